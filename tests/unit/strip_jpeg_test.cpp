// The JPEG of a feed part, made in strips on several threads and joined:
// it must be one file that decodes to exactly the picture a one-piece
// encode gives, whatever the size, the team or the JPEG library's settings;
// each strip is a file of its own showing its rows, and a strip whose pixels
// did not change is not encoded again.

#include "server/feed/strip_jpeg.h"
#include "server/feed/work_team.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace vt::server {
namespace {

// A BGRX picture with what makes JPEG work hard: gradients, hard edges and
// noise, different in every 16-row band, so that each strip's DC values
// differ from the band above.
struct Picture {
  int width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
};

Picture make_picture(int width, int height) {
  Picture p{width, height, static_cast<std::size_t>(width) * 4 + 12, {}};  // padded rows, as X may give them
  p.bytes.assign(p.stride * static_cast<std::size_t>(height), 0);
  std::mt19937 random(static_cast<unsigned>(width * 7919 + height));
  std::uniform_int_distribution<int> noise(0, 40);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &p.bytes[static_cast<std::size_t>(y) * p.stride + static_cast<std::size_t>(x) * 4];
      const bool edge = ((x / 37) + (y / 23)) % 2 == 0;
      px[0] = static_cast<std::uint8_t>((x * 255 / std::max(1, width - 1) + noise(random)) & 0xFF);
      px[1] = static_cast<std::uint8_t>(edge ? 230 : 20);
      px[2] = static_cast<std::uint8_t>(((y / 16) * 53 + noise(random)) & 0xFF);
      px[3] = 0x77;  // the X byte carries nothing
    }
  }
  return p;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> bgr;
};

std::optional<Decoded> decode(const std::vector<unsigned char>& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0;
  int h = 0;
  int sub = 0;
  int colours = 0;
  Decoded d;
  bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &colours) == 0;
  if (ok) {
    d.width = w;
    d.height = h;
    d.bgr.resize(static_cast<std::size_t>(w) * h * 3);
    ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), d.bgr.data(), w, 0, h, TJPF_BGR, 0) == 0;
  }
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return d;
}

// The library's one-piece encode the strips must match.
std::vector<unsigned char> whole_encode(const Picture& p, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = tjCompress2(tj, p.bytes.data(), p.width, static_cast<int>(p.stride), p.height, TJPF_BGRX, &buffer,
                              &size, TJSAMP_420, quality, 0) == 0;
  EXPECT_TRUE(ok);
  std::vector<unsigned char> out(buffer, buffer + (ok ? size : 0));
  tjFree(buffer);
  tjDestroy(tj);
  return out;
}

// The rows [top, top + rows) of a decoded picture.
std::vector<unsigned char> rows_of(const Decoded& d, int top, int rows) {
  const auto at = d.bgr.begin() + static_cast<std::ptrdiff_t>(top) * d.width * 3;
  return {at, at + static_cast<std::ptrdiff_t>(rows) * d.width * 3};
}

// How a strip decoded alone differs from its rows decoded within the whole
// picture: the rows inside it not at all. Its first and last rows, whose
// colour the decoder interpolates from the rows beyond (which it does not
// have alone), differ; they must be about as near the picture's own pixels
// as the whole decode's are (mean difference of their channels from the
// source, on a picture whose colour jumps at every 16 rows).
struct Seam {
  bool inside_same = true;
  double edge_error = 0;        // alone
  double whole_edge_error = 0;  // within the whole
};
Seam compare_strip(const Decoded& alone, const Decoded& whole, const Picture& source, int top) {
  Seam seam;
  const std::size_t row = static_cast<std::size_t>(alone.width) * 3;
  const auto expected = rows_of(whole, top, alone.height);
  std::size_t edge_bytes = 0;
  for (int y = 0; y < alone.height; ++y) {
    const bool edge = y == 0 || y == alone.height - 1;
    const std::uint8_t* src = source.bytes.data() + static_cast<std::size_t>(top + y) * source.stride;
    for (std::size_t x = 0; x < row; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * row + x;
      const int original = src[(x / 3) * 4 + x % 3];
      if (edge) {
        seam.edge_error += std::abs(static_cast<int>(alone.bgr[i]) - original);
        seam.whole_edge_error += std::abs(static_cast<int>(expected[i]) - original);
        ++edge_bytes;
      } else if (alone.bgr[i] != expected[i]) {
        seam.inside_same = false;
      }
    }
  }
  if (edge_bytes) {
    seam.edge_error /= static_cast<double>(edge_bytes);
    seam.whole_edge_error /= static_cast<double>(edge_bytes);
  }
  return seam;
}

int restart_markers(const std::vector<unsigned char>& jpeg) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) ++n;
  }
  return n;
}

struct Case {
  int width, height, team;
  int strips;  // what the picture is cut into
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " with a team of " << c.team;
  }
};

class StripJpegSizes : public ::testing::TestWithParam<Case> {};

TEST_P(StripJpegSizes, DecodesToThePixelsOfTheOnePieceEncode) {
  const Case c = GetParam();
  const Picture picture = make_picture(c.width, c.height);
  StripJpeg strips(std::make_shared<WorkTeam>(c.team));
  ASSERT_EQ(strips.strips_for(c.width, c.height), c.strips);

  for (const int quality : {60, 95}) {
    std::vector<unsigned char> joined{'x'};  // appended to, not replaced
    ASSERT_TRUE(strips.encode(picture.bytes.data(), c.width, c.height, picture.stride, quality, joined));
    ASSERT_EQ(joined.front(), 'x');
    joined.erase(joined.begin());
    EXPECT_EQ(restart_markers(joined), c.strips - 1) << "quality " << quality;

    const auto got = decode(joined);
    const auto want = decode(whole_encode(picture, quality));
    ASSERT_TRUE(got) << "the joined file does not decode";
    ASSERT_TRUE(want);
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_TRUE(got->bgr == want->bgr) << "the joined file shows other pixels than the one-piece encode, quality "
                                        << quality;

    // A second reader (the codec behind the browsers' own) reads it as well.
    const cv::Mat other = cv::imdecode(joined, cv::IMREAD_COLOR);
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(other.cols, c.width);
    EXPECT_EQ(other.rows, c.height);
  }
}

TEST_P(StripJpegSizes, EachStripIsAFileOfItsRowsAndNeighboursJoin) {
  const Case c = GetParam();
  const Picture picture = make_picture(c.width, c.height);
  StripJpeg strips(std::make_shared<WorkTeam>(c.team));
  std::vector<unsigned char> joined;
  std::vector<JpegStrip> made;
  ASSERT_TRUE(strips.encode(picture.bytes.data(), c.width, c.height, picture.stride, 85, joined, &made));
  ASSERT_EQ(static_cast<int>(made.size()), c.strips);
  const auto whole = decode(joined);
  ASSERT_TRUE(whole);
  int next = 0;
  for (const JpegStrip& s : made) {
    EXPECT_EQ(s.top, next);
    next = s.top + s.rows;
    const auto alone = decode(*s.file);
    ASSERT_TRUE(alone) << "the strip at row " << s.top << " is no file of its own";
    EXPECT_EQ(alone->width, c.width);
    EXPECT_EQ(alone->height, s.rows);
    const Seam seam = compare_strip(*alone, *whole, picture, s.top);
    EXPECT_TRUE(seam.inside_same) << "the strip at row " << s.top;
    EXPECT_LE(seam.edge_error, seam.whole_edge_error * 1.2 + 1.0) << "the strip at row " << s.top;
  }
  EXPECT_EQ(next, c.height);
  // Two strips that follow one another, joined, show their rows as well.
  if (made.size() >= 3) {
    std::vector<unsigned char> pair;
    ASSERT_TRUE(join_strips(std::span<const JpegStrip>(made).subspan(1, 2), pair));
    const auto both = decode(pair);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->height, made[1].rows + made[2].rows);
    const Seam seam = compare_strip(*both, *whole, picture, made[1].top);
    EXPECT_TRUE(seam.inside_same);
    EXPECT_LE(seam.edge_error, seam.whole_edge_error * 1.2 + 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripJpegSizes,
    ::testing::Values(Case{1536, 864, 4, 11},   // the feed at 0.8 of 1920x1080: 54 block rows, 5 per strip
                      Case{1920, 1080, 3, 17},  // 68 block rows, 4 per strip
                      Case{641, 481, 2, 7},     // partial blocks at the right and the bottom, the last strip shorter
                      Case{3840, 2160, 4, 27},  // the largest scale of a 1080p screen
                      Case{8192, 200, 4, 3},    // as wide as a part may be: 512 blocks across
                      Case{300, 70, 4, 1},      // too few rows to be worth cutting
                      Case{1, 1, 4, 1}, Case{17, 33, 1, 1},
                      Case{1536, 864, 1, 11}),  // without helpers, one strip after the other
    [](const ::testing::TestParamInfo<Case>& param) {
      return std::to_string(param.param.width) + "x" + std::to_string(param.param.height) + "_team" +
             std::to_string(param.param.team);
    });

// A picture of which only some rows changed costs the encode of those
// strips alone; what is encoded is the same as from scratch.
TEST(StripJpeg, EncodesAgainOnlyTheStripsThatChanged) {
  Picture picture = make_picture(1920, 1080);
  StripJpeg strips(std::make_shared<WorkTeam>(4));
  std::vector<unsigned char> first;
  std::vector<JpegStrip> before;
  ASSERT_TRUE(strips.encode(picture.bytes.data(), 1920, 1080, picture.stride, 85, first, &before));
  EXPECT_EQ(strips.strips_encoded(), 17);

  std::vector<unsigned char> same;
  std::vector<JpegStrip> again;
  ASSERT_TRUE(strips.encode(picture.bytes.data(), 1920, 1080, picture.stride, 85, same, &again));
  EXPECT_EQ(strips.strips_encoded(), 0);
  EXPECT_EQ(same, first);

  // Rows 300-309 change: the strip of rows 256-319 only.
  for (int y = 300; y < 310; ++y) picture.bytes[static_cast<std::size_t>(y) * picture.stride + 40] ^= 0xFF;
  std::vector<unsigned char> changed;
  std::vector<JpegStrip> after;
  ASSERT_TRUE(strips.encode(picture.bytes.data(), 1920, 1080, picture.stride, 85, changed, &after));
  EXPECT_EQ(strips.strips_encoded(), 1);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool is_changed = after[i].top == 256;
    EXPECT_EQ(after[i].signature != before[i].signature, is_changed) << "strip at row " << after[i].top;
    EXPECT_EQ(after[i].file == before[i].file, !is_changed) << "strip at row " << after[i].top;
  }
  const auto got = decode(changed);
  const auto want = decode(whole_encode(picture, 85));
  ASSERT_TRUE(got);
  ASSERT_TRUE(want);
  EXPECT_TRUE(got->bgr == want->bgr);

  // Another quality changes every strip.
  std::vector<unsigned char> lower;
  ASSERT_TRUE(strips.encode(picture.bytes.data(), 1920, 1080, picture.stride, 60, lower));
  EXPECT_EQ(strips.strips_encoded(), 17);
}

// Settings of the JPEG library that make strips unjoinable (their own
// Huffman tables, restart markers of their own, another kind of frame)
// give a one-piece file instead: still the same picture.
class StripJpegLibrarySettings : public ::testing::TestWithParam<const char*> {};

TEST_P(StripJpegLibrarySettings, StillGiveTheSamePicture) {
  const std::string setting = GetParam();
  const auto eq = setting.find('=');
  const std::string name = setting.substr(0, eq);
  const Picture picture = make_picture(1536, 864);
  StripJpeg strips(std::make_shared<WorkTeam>(4));
  std::vector<unsigned char> joined;
  setenv(name.c_str(), setting.substr(eq + 1).c_str(), 1);
  const bool ok = strips.encode(picture.bytes.data(), picture.width, picture.height, picture.stride, 60, joined);
  const auto want = decode(whole_encode(picture, 60));
  unsetenv(name.c_str());
  ASSERT_TRUE(ok);
  const auto got = decode(joined);
  ASSERT_TRUE(got);
  ASSERT_TRUE(want);
  EXPECT_TRUE(got->bgr == want->bgr);
  // The library's setting is honoured: the file is the library's own one-piece encode.
  const std::vector<unsigned char> dri = {0xFF, 0xDD, 0x00, 0x04};
  const bool has_interval = std::search(joined.begin(), joined.end(), dri.begin(), dri.end()) != joined.end();
  EXPECT_EQ(has_interval, name == "TJ_RESTART");
  EXPECT_EQ(restart_markers(joined) > 3, name == "TJ_RESTART");
}

INSTANTIATE_TEST_SUITE_P(Table, StripJpegLibrarySettings,
                         ::testing::Values("TJ_OPTIMIZE=1", "TJ_RESTART=1", "TJ_PROGRESSIVE=1"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string n = param.param;
                           return n.substr(0, n.find('='));
                         });

}  // namespace
}  // namespace vt::server
