// What a page that takes its pictures strip by strip is sent: the strips
// that differ from those it holds, however many pictures went by unsent.

#include "server/feed/sent_strips.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vt::server {
namespace {

// A picture of 4 strips of 64 rows, by the signature of each.
std::vector<JpegStrip> picture(std::vector<std::uint64_t> signatures, int rows = 64) {
  std::vector<JpegStrip> out;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    out.push_back({static_cast<int>(i) * rows, rows, signatures[i], nullptr});
  }
  return out;
}

struct Step {
  std::vector<std::uint64_t> signatures;
  int height = 256;
  bool sent = true;     // the picture goes (else the page skips it: paced)
  bool forget = false;  // before it: the page asked for everything again
  std::vector<std::size_t> missing;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class SentStripsRule : public ::testing::TestWithParam<Case> {};

TEST_P(SentStripsRule, SendsWhatThePageLacks) {
  SentStrips held;
  int n = 0;
  for (const Step& step : GetParam().steps) {
    if (step.forget) held.forget();
    const auto strips = picture(step.signatures, step.height / static_cast<int>(step.signatures.size()));
    const auto missing = held.missing(1024, step.height, strips);
    EXPECT_EQ(missing, step.missing) << "picture " << n;
    if (step.sent) held.sent(1024, step.height, strips, missing);
    ++n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SentStripsRule,
    ::testing::Values(
        Case{"first_picture_whole", {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}}}},
        Case{"unchanged_nothing", {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}}, {{1, 2, 3, 4}, 256, true, false, {}}}},
        Case{"one_strip_changed", {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}}, {{1, 9, 3, 4}, 256, true, false, {1}}}},
        // The page skipped the picture that changed strip 0: it still lacks it.
        Case{"union_over_skipped",
             {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}},
              {{5, 2, 3, 4}, 256, false, false, {0}},
              {{5, 2, 3, 8}, 256, true, false, {0, 3}},
              {{5, 2, 3, 8}, 256, true, false, {}}}},
        // A strip that changed and changed back while skipped is what the page holds.
        Case{"changed_back_while_skipped",
             {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}},
              {{1, 7, 3, 4}, 256, false, false, {1}},
              {{1, 2, 3, 4}, 256, true, false, {}}}},
        Case{"new_size_whole",
             {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}}, {{1, 2, 3, 4}, 320, true, false, {0, 1, 2, 3}}}},
        Case{"new_cut_whole",
             {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}}, {{1, 2, 3, 4, 5}, 320, true, false, {0, 1, 2, 3, 4}},
              {{1, 2, 3, 4, 5}, 320, true, false, {}}}},
        Case{"asked_again_whole",
             {{{1, 2, 3, 4}, 256, true, false, {0, 1, 2, 3}}, {{1, 2, 3, 4}, 256, true, true, {0, 1, 2, 3}},
              {{1, 2, 3, 6}, 256, true, false, {3}}}}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// Part of a picture of a new cut tells nothing of the rest: it all goes next time.
TEST(SentStrips, PartOfANewCutLeavesTheRestMissing) {
  SentStrips held;
  const auto strips = picture({1, 2, 3, 4});
  const std::vector<std::size_t> some{1};
  held.sent(1024, 256, strips, some);
  EXPECT_EQ(held.missing(1024, 256, strips), (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace vt::server
