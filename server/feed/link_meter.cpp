#include "server/feed/link_meter.h"

#include <algorithm>
#include <vector>

namespace vt::server {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr std::chrono::seconds ROUND_TRIP_MEMORY{10};
constexpr std::size_t RATE_SAMPLES = 5;
// A run's measure spans at most about this: long enough that a late or
// bunched acknowledgement changes it little, short enough to follow a link
// that slows down.
constexpr std::chrono::milliseconds RUN_SPAN{1000};
// A round trip this much (and an eighth) longer than a part's time was
// measured while the page was slow.
constexpr microseconds TOO_LONG_BY{2000};
// A run of parts measures the link only when the link takes at least this
// long to carry it, by the rate measured so far.
constexpr std::chrono::milliseconds SHORTEST_MEASURE{10};
constexpr std::chrono::milliseconds SLOW_LINK_SPAN{30};
// How late the page's answer may be, by what a busy page costs.
constexpr std::chrono::milliseconds LATE_ANSWER{3};
// A measure's time is never taken below this.
constexpr microseconds SHORTEST_TRANSFER{1000};

}  // namespace

void LinkMeter::sent(std::uint32_t id, std::size_t bytes, Clock::time_point at) {
  // A small message behind a part waits for the part's bytes on the link:
  // its round trip says nothing of the link's own.
  in_flight_.push_back({id, bytes, at, parts_in_flight_ == 0});
  if (bytes >= SMALL_MESSAGE) {
    ++parts_in_flight_;
    part_bytes_in_flight_ += bytes;
  }
}

bool LinkMeter::acked(std::uint32_t id, Clock::time_point at) {
  const auto found = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const InFlight& m) { return m.id == id; });
  if (found == in_flight_.end()) return false;
  const InFlight message = *found;
  in_flight_.erase(found);
  const auto took = std::max(duration_cast<microseconds>(at - message.at), microseconds{0});
  if (message.bytes < SMALL_MESSAGE) {
    if (message.idle_link) remember_round_trip(at, took, false);
    return true;
  }
  --parts_in_flight_;
  part_bytes_in_flight_ -= message.bytes;
  // A part takes at least the round trip, whatever waited before it.
  if (const auto rtt = round_trip(at); rtt.count() == 0 || took < rtt) remember_round_trip(at, took, true);
  measure_rate(message, at);
  last_part_ack_ = at;
  return true;
}

void LinkMeter::remember_round_trip(Clock::time_point at, microseconds value, bool bound) {
  // What is clearly longer than a bound was measured while the page or the
  // path was slow: it is forgotten. (A part comes back a little sooner than
  // a report now and then: the page answers it without reading it first.)
  if (bound) {
    std::erase_if(round_trips_, [&](const RoundTrip& r) { return r.value > value + TOO_LONG_BY + value / 8; });
  }
  round_trips_.push_back({at, value, bound});
  while (round_trips_.size() > 1 && at - round_trips_.front().at > ROUND_TRIP_MEMORY) round_trips_.pop_front();
}

void LinkMeter::measure_rate(const InFlight& part, Clock::time_point at) {
  const auto rtt = path_round_trip(at);
  // The part's bytes could start arriving half a round trip after it went,
  // or once the part before had arrived (half a round trip before its
  // acknowledgement), if that was later: then it is one more part of the
  // run that keeps the link busy. A run of parts that did not keep it busy
  // would measure how fast they came, not the link: when unsure (no round
  // trip measured lately, or an answer a little late would have made it
  // look so), the part starts a run of its own.
  if (run_.empty() || !last_part_ack_ || part.at + round_trip(at) + LATE_ANSWER >= *last_part_ack_) {
    run_.clear();
    run_bytes_ = 0;
  }
  run_.push_back({part.at, part.bytes});
  run_bytes_ += part.bytes;
  while (run_.size() > 1 && at - run_.front().sent > RUN_SPAN) {
    run_bytes_ -= run_.front().bytes;
    run_.pop_front();
  }
  // From when the oldest part of the run could start arriving until the
  // last one had; a part of the run that waited behind the one before it
  // makes this longer than the link took, never shorter.
  const auto span = std::max(duration_cast<microseconds>(at - run_.front().sent - rtt), SHORTEST_TRANSFER);
  // A few milliseconds of every answer are the page's and the path's, not
  // the link's: a part that the link carries in less time than that
  // (a small H.264 frame on a fast link) would measure them, and the
  // bitrate that follows the measure would shrink the parts further. Such
  // parts measure the link only when most of the last few took far longer
  // (the link got slower; one now and then is a page that was busy).
  const double bits = static_cast<double>(run_bytes_) * 8.0;
  double rate = bits * 1e6 / static_cast<double>(span.count());
  if (!rates_.empty() && bits / bits_per_second() < std::chrono::duration<double>(SHORTEST_MEASURE).count()) {
    small_.push_back({rate, span});
    if (small_.size() > RATE_SAMPLES) small_.pop_front();
    if (small_.size() < RATE_SAMPLES) return;
    std::vector<SmallPart> sorted(small_.begin(), small_.end());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end(),
                     [](const SmallPart& a, const SmallPart& b) { return a.span < b.span; });
    if (middle->span < SLOW_LINK_SPAN) return;
    rate = middle->rate;
    small_.clear();
  }
  rates_.push_back(rate);
  if (rates_.size() > RATE_SAMPLES) rates_.pop_front();
}

bool LinkMeter::may_send(std::size_t bytes, Clock::time_point now) const {
  if (parts_in_flight_ == 0) return true;
  if (parts_in_flight_ >= MAX_PARTS_IN_FLIGHT) return false;
  const double rate = bits_per_second();
  if (rate <= 0) return false;
  const auto budget = std::max<microseconds>(PIPELINE_BUDGET, round_trip(now));
  const double seconds = static_cast<double>(part_bytes_in_flight_ + bytes) * 8.0 / rate;
  return seconds * 1e6 <= static_cast<double>(budget.count());
}

std::optional<LinkMeter::Clock::time_point> LinkMeter::oldest_unacked() const {
  if (in_flight_.empty()) return std::nullopt;
  return in_flight_.front().at;
}

std::chrono::microseconds LinkMeter::round_trip(Clock::time_point now) const { return least_round_trip(now, false); }

std::chrono::microseconds LinkMeter::path_round_trip(Clock::time_point now) const { return least_round_trip(now, true); }

std::chrono::microseconds LinkMeter::least_round_trip(Clock::time_point now, bool measured_only) const {
  std::optional<microseconds> least;
  for (const RoundTrip& r : round_trips_) {
    if ((measured_only && r.bound) || (now - r.at > ROUND_TRIP_MEMORY && &r != &round_trips_.back())) continue;
    if (!least || r.value < *least) least = r.value;
  }
  return least.value_or(microseconds{0});
}

// A measure is below the link's rate when the page or the path was slow to
// answer, or when the run was short (small pictures suffer most from that);
// the middle one of the last few is the rate.
double LinkMeter::bits_per_second() const {
  if (rates_.empty()) return 0;
  std::vector<double> rates(rates_.begin(), rates_.end());
  std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
  return rates[rates.size() / 2];
}

}  // namespace vt::server
