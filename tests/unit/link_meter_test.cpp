// The pacing rules of the page's picture channel: what a viewer's link is
// learnt to carry from acknowledgements, and when a part may go.

#include "server/feed/link_meter.h"

#include <gtest/gtest.h>

#include <deque>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vt::server {
namespace {

using namespace std::chrono_literals;
using Clock = LinkMeter::Clock;

// A simulated link: `rate_mbps` in megabits per second, `rtt` there and back,
// parts going through it one after another, and a page that answers what
// arrives at once or, when busy (`page_tick`), only every so often, all that
// arrived meanwhile together.
struct Link {
  double rate_mbps;
  std::chrono::microseconds rtt;
  std::chrono::microseconds page_tick{0};
  std::chrono::microseconds page_takes{0};  // to answer a picture, beyond the round trip
  Clock::time_point busy_until{};  // when the link has carried what went before

  // When the page's acknowledgement of `bytes` sent at `at` is back.
  Clock::time_point ack_of(std::size_t bytes, Clock::time_point at) {
    const auto start = std::max(at + rtt / 2, busy_until);
    busy_until = start + std::chrono::microseconds(static_cast<long long>(bytes * 8 / rate_mbps));
    auto answered = busy_until;
    if (page_tick.count() > 0) {
      const auto since = answered.time_since_epoch();
      answered = Clock::time_point((since + page_tick - std::chrono::microseconds{1}) / page_tick * page_tick);
    }
    return answered + (bytes >= LinkMeter::SMALL_MESSAGE ? page_takes : std::chrono::microseconds{0}) + rtt / 2;
  }
};

// How parts go in a rate case.
enum class Sending {
  oneByOne,    // each after the one before is acknowledged
  twoAtOnce,   // two together, the next two after both are acknowledged
  keptFull,    // two in flight all the time: the next the moment one is acknowledged
};

struct RateCase {
  const char* name;
  double rate_mbps;
  int rtt_ms;
  std::size_t part_bytes;
  Sending sending;
  int first_answer_late_ms = 0;  // the page, still starting, answers the first report this much later
  int page_tick_ms = 0;          // see Link
  double tolerance = 0.1;        // of the rate
  double below = 0;              // how far below the rate the measure may be, when more than `tolerance`
};

class LinkMeterRate : public testing::TestWithParam<RateCase> {};

TEST_P(LinkMeterRate, MeasuresTheLinkFromAcknowledgements) {
  const RateCase c = GetParam();
  LinkMeter meter;
  Link link{c.rate_mbps, std::chrono::milliseconds(c.rtt_ms)};
  Clock::time_point now{};
  std::uint32_t id = 1;
  // The round trip comes from a small message on the idle link.
  meter.sent(id, 200, now);
  meter.acked(id++, link.ack_of(200, now) + std::chrono::milliseconds(c.first_answer_late_ms));
  now += 100ms;
  link.page_tick = std::chrono::milliseconds(c.page_tick_ms);
  if (c.sending == Sending::keptFull) {
    std::deque<std::pair<std::uint32_t, Clock::time_point>> flight;
    const auto send = [&] {
      meter.sent(id, c.part_bytes, now);
      flight.emplace_back(id++, link.ack_of(c.part_bytes, now));
    };
    send();
    send();
    for (int i = 0; i < 40; ++i) {
      const auto [ack_id, at] = flight.front();
      flight.pop_front();
      now = at;
      EXPECT_TRUE(meter.acked(ack_id, at));
      send();
    }
  } else {
    for (int i = 0; i < 12; ++i) {
      const int together = c.sending == Sending::twoAtOnce ? 2 : 1;
      std::vector<std::pair<std::uint32_t, Clock::time_point>> acks;
      for (int k = 0; k < together; ++k) {
        meter.sent(id, c.part_bytes, now);
        acks.emplace_back(id++, link.ack_of(c.part_bytes, now));
      }
      for (const auto& [ack_id, at] : acks) EXPECT_TRUE(meter.acked(ack_id, at));
      now = acks.back().second + 5ms;
    }
  }
  const double mbps = meter.bits_per_second() / 1e6;
  EXPECT_LE(mbps, c.rate_mbps * (1 + c.tolerance));
  EXPECT_GE(mbps, c.rate_mbps * (1 - std::max(c.tolerance, c.below)));
  const double rtt_ms = static_cast<double>(meter.round_trip(now).count()) / 1000.0;
  if (c.first_answer_late_ms == 0) {
    EXPECT_NEAR(rtt_ms, c.rtt_ms, 1.0);
  } else {
    // No report goes on the busy link after the late one: the parts bound
    // the round trip, more closely than that answer did.
    EXPECT_GE(rtt_ms, c.rtt_ms);
    EXPECT_LT(rtt_ms, c.rtt_ms + c.first_answer_late_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkMeterRate,
    testing::Values(RateCase{"wifi20MbitOneByOne", 20, 20, 60000, Sending::oneByOne},
                    RateCase{"wifi20MbitBackToBack", 20, 20, 60000, Sending::twoAtOnce},
                    RateCase{"slow5MbitDistant", 5, 80, 20000, Sending::oneByOne},
                    RateCase{"loopbackLike400Mbit", 400, 1, 120000, Sending::twoAtOnce},
                    RateCase{"slow2MbitBackToBack", 2, 30, 15000, Sending::twoAtOnce},
                    RateCase{"wifi20MbitKeptFull", 20, 20, 60000, Sending::keptFull},
                    // Parts back within the late first answer's round trip
                    // must not make the round trip theirs, transfer and all:
                    // the link is not known closely until a report on the
                    // idle link measures the round trip, but never above it.
                    RateCase{"keptFullAfterALateFirstAnswer", 10, 20, 45000, Sending::keptFull, 60, 0, 0.1, 0.6},
                    RateCase{"keptFullWithBunchedAnswers", 10, 20, 45000, Sending::keptFull, 0, 30, 0.15},
                    RateCase{"twoAtOnceWithBunchedAnswers", 5, 20, 20000, Sending::twoAtOnce, 0, 30, 0.3}),
    [](const testing::TestParamInfo<RateCase>& p) { return std::string(p.param.name); });

struct SmallPartCase {
  const char* name;
  double later_mbps;  // the link's rate once the parts are small
  double low, high;   // where the measure must be then, in megabits per second
};

class LinkMeterSmallParts : public testing::TestWithParam<SmallPartCase> {};

// Small H.264 frames on a fast link, measured first with large parts: the few
// milliseconds the page takes to answer each must not read as a slow link
// (the bitrate would follow and shrink the frames further), but a link that
// did get slower shows.
TEST_P(LinkMeterSmallParts, SmallPartsShowOnlyALinkThatGotSlower) {
  const SmallPartCase c = GetParam();
  LinkMeter meter;
  Link link{20, 20ms};
  link.page_takes = 4ms;
  Clock::time_point now{};
  std::uint32_t id = 1;
  const auto part = [&](std::size_t bytes) {
    meter.sent(id, bytes, now);
    const auto at = link.ack_of(bytes, now);
    EXPECT_TRUE(meter.acked(id++, at));
    now = at + 10ms;
  };
  meter.sent(id, 200, now);
  meter.acked(id++, link.ack_of(200, now));
  now += 50ms;
  for (int i = 0; i < 8; ++i) part(60000);
  link.rate_mbps = c.later_mbps;
  for (int i = 0; i < 30; ++i) part(3500);
  EXPECT_GE(meter.bits_per_second() / 1e6, c.low);
  EXPECT_LE(meter.bits_per_second() / 1e6, c.high);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkMeterSmallParts,
                         testing::Values(SmallPartCase{"sameFastLink", 20, 14, 22},
                                         SmallPartCase{"linkDownToOneMbit", 1, 0.5, 1.1}),
                         [](const testing::TestParamInfo<SmallPartCase>& p) { return std::string(p.param.name); });

struct WindowCase {
  const char* name;
  double rate_mbps;   // of the link learnt before; 0: nothing learnt yet
  int rtt_ms;
  int in_flight;      // parts of `part_bytes` unacknowledged
  std::size_t part_bytes;
  bool may_send;
};

class LinkMeterWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(LinkMeterWindow, APartGoesOnlyWhenTheLinkCarriesItInTime) {
  const WindowCase c = GetParam();
  LinkMeter meter;
  Clock::time_point now{};
  std::uint32_t id = 1;
  Link link{c.rate_mbps > 0 ? c.rate_mbps : 1, std::chrono::milliseconds(c.rtt_ms)};
  meter.sent(id, 100, now);
  meter.acked(id++, link.ack_of(100, now));
  if (c.rate_mbps > 0) {
    for (int i = 0; i < 4; ++i) {
      now += 200ms;
      meter.sent(id, c.part_bytes, now);
      meter.acked(id++, link.ack_of(c.part_bytes, now));
    }
  }
  now += 200ms;
  for (int i = 0; i < c.in_flight; ++i) meter.sent(id++, c.part_bytes, now);
  EXPECT_EQ(meter.parts_in_flight(), c.in_flight);
  EXPECT_EQ(meter.may_send(c.part_bytes, now), c.may_send);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkMeterWindow,
    testing::Values(WindowCase{"nothingInFlight", 0, 20, 0, 100000, true},
                    WindowCase{"oneInFlightLinkUnknown", 0, 20, 1, 100000, false},
                    WindowCase{"twoSmallPartsFitTheBudget", 20, 20, 1, 30000, true},
                    WindowCase{"twoLargePartsWouldQueue", 20, 20, 1, 120000, false},
                    WindowCase{"longRoundTripHoldsTwo", 20, 200, 1, 120000, true},
                    WindowCase{"neverThree", 400, 1, 2, 10000, false}),
    [](const testing::TestParamInfo<WindowCase>& p) { return std::string(p.param.name); });

TEST(LinkMeter, AReportBehindAPartMeasuresNoRoundTripAndAQuickPartShortensATooLongOne) {
  LinkMeter meter;
  Link link{10, 20ms};
  Clock::time_point now{};
  // The first report, answered late by a page still busy starting.
  meter.sent(1, 100, now);
  meter.acked(1, now + 90ms);
  ASSERT_EQ(meter.round_trip(now + 90ms), 90ms);
  now += 100ms;
  // A report behind a part waits for the part's bytes on the link.
  meter.sent(2, 12000, now);
  meter.sent(3, 100, now);
  const auto part_back = link.ack_of(12000, now);
  meter.acked(2, part_back);
  meter.acked(3, part_back + 1ms);
  EXPECT_LE(meter.round_trip(part_back + 1ms), std::chrono::duration_cast<std::chrono::microseconds>(part_back - now))
      << "the part, back within the round trip measured, did not shorten it";
  // With the round trip right again, parts measure the link's rate.
  for (std::uint32_t id = 4; id < 14; ++id) {
    now += 50ms;
    meter.sent(id, 100, now);
    meter.acked(id, link.ack_of(100, now));
    now += 50ms;
    meter.sent(id + 100, 12000, now);
    meter.acked(id + 100, link.ack_of(12000, now));
  }
  EXPECT_NEAR(meter.round_trip(now).count() / 1000.0, 20, 1);
  EXPECT_NEAR(meter.bits_per_second() / 1e6, 10, 1.5);
}

TEST(LinkMeter, AcknowledgementOfNothingInFlightTeachesNothing) {
  LinkMeter meter;
  const Clock::time_point now{};
  meter.sent(1, 50000, now);
  EXPECT_FALSE(meter.acked(7, now + 10ms));
  EXPECT_FALSE(meter.acked(1, now + 10ms) && meter.acked(1, now + 20ms));
  EXPECT_EQ(meter.parts_in_flight(), 0);
  EXPECT_FALSE(meter.oldest_unacked());
}

TEST(LinkMeter, RoundTripForgetsWhatIsOlderThanTenSeconds) {
  LinkMeter meter;
  Clock::time_point now{};
  meter.sent(1, 100, now);
  meter.acked(1, now + 5ms);  // a short path once
  now += 11s;
  meter.sent(2, 100, now);
  meter.acked(2, now + 40ms);  // then a longer one
  EXPECT_EQ(meter.round_trip(now + 40ms), std::chrono::microseconds(40000));
  EXPECT_EQ(meter.oldest_unacked(), std::nullopt);
}

TEST(LinkMeter, UnacknowledgedMessagesAreRememberedOldestFirst) {
  LinkMeter meter;
  const Clock::time_point now{};
  meter.sent(1, 30000, now);
  meter.sent(2, 100, now + 3ms);
  EXPECT_EQ(meter.oldest_unacked(), now);
  meter.acked(1, now + 8ms);
  EXPECT_EQ(meter.oldest_unacked(), now + 3ms);
  EXPECT_EQ(meter.parts_in_flight(), 0);
}

}  // namespace
}  // namespace vt::server
