/*
 * Creates a virtual input device from a libevdev description and passes events through it in both
 * directions. One descriptor, opened read-write, serves creation, writing and reading back, and
 * stays open until the device is destroyed. Failures to open, create or write become exceptions,
 * while a failure to read back counts as no event.
 */
#include "platform/linux/uinput_access.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vt::platform {

std::string uinput_open_failure(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return std::string(UINPUT_PATH) +
             " is missing: load the uinput module (modprobe uinput; add uinput to /etc/modules-load.d/ to "
             "load it at every boot)";
    case EACCES:
    case EPERM:
      return std::string("no permission on ") + UINPUT_PATH +
             ": install the package's udev rule (lib/udev/rules.d/70-velmora-tandrix-uinput.rules), then "
             "reload udev or restart, and log in again";
    default:
      return std::string("cannot open ") + UINPUT_PATH + ": " + std::strerror(error);
  }
}

EvdevPtr evdev_description(const char* name) {
  EvdevPtr dev(libevdev_new());
  if (!dev) throw std::runtime_error(std::string("cannot describe ") + name + ": out of memory");
  libevdev_set_name(dev.get(), name);
  return dev;
}

UinputDevice::UinputDevice(const libevdev& description, const std::string& what)
    : fd_(::open(UINPUT_PATH, O_RDWR | O_CLOEXEC)), what_(what) {
  if (fd_ < 0) throw std::runtime_error(uinput_open_failure(errno));
  const int rc = libevdev_uinput_create_from_device(&description, fd_, &device_);
  // A throwing constructor runs no destructor, so the descriptor is closed here; the message uses
  // rc, which close() cannot change as it could errno.
  if (rc < 0) {
    ::close(fd_);
    throw std::runtime_error("cannot create " + what + " on " + UINPUT_PATH + ": " + std::strerror(-rc));
  }
}

UinputDevice::~UinputDevice() {
  // The device first: it is destroyed through the descriptor.
  libevdev_uinput_destroy(device_);
  ::close(fd_);
}

void UinputDevice::write(unsigned type, unsigned code, int value) {
  const int rc = libevdev_uinput_write_event(device_, type, code, value);
  if (rc < 0) throw std::runtime_error(what_ + ": writing an event failed: " + std::strerror(-rc));
}

// The descriptor is blocking, so a poll with zero timeout comes first and read() runs only when
// data waits; the event is meaningful only on true.
bool UinputDevice::returned(input_event& event) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return false;
  return ::read(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

}  // namespace vt::platform
