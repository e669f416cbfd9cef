#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vt::bench {

// The floor the server is compared with: a bare client of mutter's own
// interfaces, as its remote-desktop service uses them (a session, a cast of
// the primary monitor with the cursor in the picture, a PipeWire consumer
// that only counts buffers with pixels, no copy). Uses the session bus and
// PipeWire of this process's environment.
class BareClient {
 public:
  BareClient();
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;
  ~BareClient();

  // Arrival times of the buffers with pixels so far.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  std::size_t count() const;
  // NotifyPointerMotionAbsolute on the cast stream, in monitor pixels.
  void pointer_to(double x, double y);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::bench
