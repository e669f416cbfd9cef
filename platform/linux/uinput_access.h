#pragma once

// A uinput device made with libevdev, shared by the virtual pad and the
// virtual pointer and keyboard.

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <memory>
#include <string>

namespace vt::platform {

inline constexpr const char* UINPUT_PATH = "/dev/uinput";

// Why /dev/uinput could not be opened (`error` is the errno of the open) and
// what the user can do about it, in the words of a start-up line.
std::string uinput_open_failure(int error);

struct EvdevFree {
  void operator()(libevdev* d) const { libevdev_free(d); }
};
using EvdevPtr = std::unique_ptr<libevdev, EvdevFree>;

// A new, empty description; throws when out of memory.
EvdevPtr evdev_description(const char* name);

class UinputDevice {
 public:
  // Creates the device that `description` describes. Throws
  // std::runtime_error with uinput_open_failure's text, or naming `what`
  // ("the virtual pad") when the kernel refuses the device.
  UinputDevice(const libevdev& description, const std::string& what);
  UinputDevice(const UinputDevice&) = delete;
  UinputDevice& operator=(const UinputDevice&) = delete;
  ~UinputDevice();

  // One event; throws std::runtime_error naming `what` when it fails.
  void write(unsigned type, unsigned code, int value);

  // The next event sent to the device by its readers (a compositor setting
  // a keyboard's LEDs), without waiting; false when there is none.
  bool returned(input_event& event);

 private:
  int fd_ = -1;
  libevdev_uinput* device_ = nullptr;
  std::string what_;
};

}  // namespace vt::platform
