// The pacing rules of the page's picture channel: what a viewer's link is
// learnt to carry from acknowledgements, and when a part may go.

#include "server/feed/link_meter.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::server {
namespace {

using namespace std::chrono_literals;
using Clock = LinkMeter::Clock;

// A simulated link: `rate_mbps` in megabits per second, `rtt` there and back,
// parts going through it one after another.
struct Link {
  double rate_mbps;
  std::chrono::microseconds rtt;
  Clock::time_point busy_until{};  // when the link has carried what went before

  // When the page acknowledges `bytes` sent at `at`.
  Clock::time_point ack_of(std::size_t bytes, Clock::time_point at) {
    const auto start = std::max(at + rtt / 2, busy_until);
    busy_until = start + std::chrono::microseconds(static_cast<long long>(bytes * 8 / rate_mbps));
    return busy_until + rtt / 2;
  }
};

struct RateCase {
  const char* name;
  double rate_mbps;
  int rtt_ms;
  std::size_t part_bytes;
  bool back_to_back;  // two parts at once, or each after the one before is acknowledged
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
  meter.acked(id++, link.ack_of(200, now));
  now += 100ms;
  for (int i = 0; i < 12; ++i) {
    const int together = c.back_to_back ? 2 : 1;
    std::vector<std::pair<std::uint32_t, Clock::time_point>> acks;
    for (int k = 0; k < together; ++k) {
      meter.sent(id, c.part_bytes, now);
      acks.emplace_back(id++, link.ack_of(c.part_bytes, now));
    }
    for (const auto& [ack_id, at] : acks) EXPECT_TRUE(meter.acked(ack_id, at));
    now = acks.back().second + 5ms;
  }
  EXPECT_NEAR(meter.bits_per_second() / 1e6, c.rate_mbps, c.rate_mbps * 0.1);
  EXPECT_NEAR(static_cast<double>(meter.round_trip(now).count()) / 1000.0, c.rtt_ms, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkMeterRate,
    testing::Values(RateCase{"wifi20MbitOneByOne", 20, 20, 60000, false},
                    RateCase{"wifi20MbitBackToBack", 20, 20, 60000, true},
                    RateCase{"slow5MbitDistant", 5, 80, 20000, false},
                    RateCase{"loopbackLike400Mbit", 400, 1, 120000, true},
                    RateCase{"slow2MbitBackToBack", 2, 30, 15000, true}),
    [](const testing::TestParamInfo<RateCase>& p) { return std::string(p.param.name); });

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
