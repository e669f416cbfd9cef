#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace vt::server {

// What one viewer's link carries, learnt from the page's acknowledgements,
// and the pacing rule built on it: a part goes only while at most one other
// is unacknowledged, and a second one only when both arrive within a round
// trip or so, so that parts never wait in the network for the ones before.
//
// Every message the channel sends is numbered and acknowledged by the page
// when it arrives. Small messages (the link reports) sent while no part is
// in flight measure the round trip (behind a part they would measure its
// transfer too). Parts measure the rate: the bytes of a run of parts that
// kept the link busy, over the time from when the first could start
// arriving (a round trip after it went) until the last had (its
// acknowledgement). Every such measure is at most the link's rate: a page
// slow to answer, or answers that come bunched, make it lower, never
// higher; so is a part that waited behind the ones before it.
//
// A part back sooner than the round trip measured shows that measure too
// long (the page was busy when it answered): it is forgotten. The part's own
// time bounds the round trip from above, but includes its transfer, so it
// stands for the round trip in reports and in the pacing rule only, never
// in the rate, which it would make look far faster than the link.
//
// Not thread-safe: one viewer's, on the event loop.
class LinkMeter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t SMALL_MESSAGE = 2048;  // bytes; below this, a message measures the round trip
  static constexpr int MAX_PARTS_IN_FLIGHT = 2;
  // A second part in flight is allowed when both arrive within this, or the
  // round trip when longer.
  static constexpr std::chrono::milliseconds PIPELINE_BUDGET{60};

  // A message of `bytes` numbered `id` went out at `at`. A part is any
  // message of SMALL_MESSAGE bytes or more.
  void sent(std::uint32_t id, std::size_t bytes, Clock::time_point at);

  // The page acknowledged `id` at `at`. False (and nothing learnt) for an id
  // that is not in flight.
  bool acked(std::uint32_t id, Clock::time_point at);

  // Whether a part of `bytes` may go at `now`.
  bool may_send(std::size_t bytes, Clock::time_point now) const;

  int parts_in_flight() const { return parts_in_flight_; }
  // When the oldest message still unacknowledged went out.
  std::optional<Clock::time_point> oldest_unacked() const;

  // The smallest round trip within the last 10 s (of a small message, or
  // the bound a quick part set); zero before the first.
  std::chrono::microseconds round_trip(Clock::time_point now) const;
  // The link's rate in bits per second, the middle one of the last few
  // measures; zero before the first part's acknowledgement.
  double bits_per_second() const;

 private:
  struct InFlight {
    std::uint32_t id;
    std::size_t bytes;
    Clock::time_point at;
    bool idle_link;  // no part was in flight when it went
  };
  struct RoundTrip {
    Clock::time_point at;
    std::chrono::microseconds value;
    bool bound;  // from a part: the round trip was at most this
  };
  struct RunPart {
    Clock::time_point sent;
    std::size_t bytes;
  };
  // The round trip that rates are measured against: the smallest measured
  // by a small message lately, zero when there is none.
  std::chrono::microseconds path_round_trip(Clock::time_point now) const;
  // The smallest round trip of the last 10 s (the last one, if older), of
  // small messages only or with the bounds that parts set too.
  std::chrono::microseconds least_round_trip(Clock::time_point now, bool measured_only) const;
  void remember_round_trip(Clock::time_point at, std::chrono::microseconds value, bool bound);
  void measure_rate(const InFlight& part, Clock::time_point at);

  std::deque<InFlight> in_flight_;
  int parts_in_flight_ = 0;
  std::size_t part_bytes_in_flight_ = 0;
  std::optional<Clock::time_point> last_part_ack_;
  std::deque<RoundTrip> round_trips_;
  // The parts of the run that keeps the link busy, the oldest first (those
  // of its last second or so); their bytes.
  std::deque<RunPart> run_;
  std::size_t run_bytes_ = 0;
  std::deque<double> rates_;  // bits per second, the last few measures
  struct SmallPart {
    double rate;
    std::chrono::microseconds span;
  };
  std::deque<SmallPart> small_;  // the last few parts too small to measure the link
};

}  // namespace vt::server
