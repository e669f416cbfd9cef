#include "server/feed/link_meter.h"

#include <algorithm>
#include <vector>

namespace vt::server {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr std::chrono::seconds ROUND_TRIP_MEMORY{10};
constexpr std::size_t RATE_SAMPLES = 5;
// A part's own transfer time is never counted below this: an
// acknowledgement that comes with the one before says little.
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
  const auto took = duration_cast<microseconds>(at - message.at);
  if (message.bytes < SMALL_MESSAGE) {
    if (!message.idle_link) return true;
    round_trips_.push_back({at, std::max(took, microseconds{0})});
    while (round_trips_.size() > 1 && at - round_trips_.front().at > ROUND_TRIP_MEMORY) round_trips_.pop_front();
    return true;
  }
  --parts_in_flight_;
  part_bytes_in_flight_ -= message.bytes;
  // A part back sooner than the round trip measured shows that measure too
  // long (taken while the page was busy starting, say): the part's own
  // round trip is the better bound, and its transfer time is unknown.
  if (const auto rtt = round_trip(at); rtt.count() > 0 && took <= rtt) {
    round_trips_.push_back({at, std::max(took, microseconds{0})});
    last_part_ack_ = at;
    return true;
  }
  // The part's bytes took the link from when they could start arriving (a
  // round trip's half after going out, or once the part before had arrived)
  // until they had (a half round trip before the acknowledgement).
  auto start = message.at + round_trip(at);
  if (last_part_ack_ && *last_part_ack_ > start) start = *last_part_ack_;
  const auto transfer = std::max(duration_cast<microseconds>(at - start), SHORTEST_TRANSFER);
  rates_.push_back({message.bytes, transfer});
  if (rates_.size() > RATE_SAMPLES) rates_.pop_front();
  last_part_ack_ = at;
  return true;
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

std::chrono::microseconds LinkMeter::round_trip(Clock::time_point now) const {
  std::optional<microseconds> least;
  for (const RoundTrip& r : round_trips_) {
    if (now - r.at > ROUND_TRIP_MEMORY && &r != &round_trips_.back()) continue;
    if (!least || r.value < *least) least = r.value;
  }
  return least.value_or(microseconds{0});
}

// A sample is below the link's rate when the page or the path was slow to
// answer (small pictures suffer most from that), and above it when
// acknowledgements came bunched; the middle one of the last few is the
// measure.
double LinkMeter::bits_per_second() const {
  std::vector<double> rates;
  rates.reserve(rates_.size());
  for (const RateSample& s : rates_) {
    rates.push_back(static_cast<double>(s.bytes) * 8.0 * 1e6 / static_cast<double>(s.took.count()));
  }
  if (rates.empty()) return 0;
  std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
  return rates[rates.size() / 2];
}

}  // namespace vt::server
