#pragma once

// Reads an input device on its /dev/input/eventN node as a game would, with
// libevdev (kept inside the .cpp).

#include <chrono>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace vt::test {

struct InputEvent {
  unsigned type = 0, code = 0;
  int value = 0;
  bool operator==(const InputEvent&) const = default;
};
std::string describe(const InputEvent& e);  // "EV_ABS ABS_X 32767"
// One event a line, each after a line break; " (none)" for none.
std::string describe(const std::vector<InputEvent>& events);

struct AxisInfo {
  int minimum = 0, maximum = 0, fuzz = 0, flat = 0;
  bool operator==(const AxisInfo&) const = default;
};

class EvdevDevice {
 public:
  // The first /dev/input/event* whose name is `name`, or nullptr.
  static std::unique_ptr<EvdevDevice> find(const std::string& name);
  explicit EvdevDevice(const std::string& node);
  EvdevDevice(const EvdevDevice&) = delete;
  EvdevDevice& operator=(const EvdevDevice&) = delete;
  ~EvdevDevice();

  const std::string& node() const { return node_; }
  std::string name() const;
  int bustype() const;
  int vendor() const;
  int product() const;
  int version() const;
  bool has(unsigned type, unsigned code) const;
  bool has_type(unsigned type) const;
  // Every code of `type` that the device declares, in code order.
  std::vector<unsigned> codes(unsigned type) const;
  std::optional<AxisInfo> axis(unsigned code) const;
  // The device's current value of a key or axis as the events so far left it.
  int value(unsigned type, unsigned code) const;
  // Writes `value` and a SYN_REPORT to the device, as a compositor sets a
  // keyboard's LEDs; throws when the node cannot be written.
  void send(unsigned type, unsigned code, int value);
  // The next event, or nothing when none came within `timeout`.
  std::optional<InputEvent> next(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  struct Impl;
  std::string node_;
  int fd_ = -1;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::test
