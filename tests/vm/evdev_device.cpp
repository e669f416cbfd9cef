#include "tests/vm/evdev_device.h"

#include <libevdev/libevdev.h>

#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace vt::test {

struct EvdevDevice::Impl {
  libevdev* dev = nullptr;
};

std::string describe(const InputEvent& e) {
  const char* type = libevdev_event_type_get_name(e.type);
  const char* code = libevdev_event_code_get_name(e.type, e.code);
  return std::string(type ? type : "?") + " " + (code ? code : std::to_string(e.code)) + " " +
         std::to_string(e.value);
}

std::string describe(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "\n  " + describe(e);
  return out.empty() ? " (none)" : out;
}

std::unique_ptr<EvdevDevice> EvdevDevice::find(const std::string& name) {
  std::vector<std::string> nodes;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/input")) {
    if (entry.path().filename().string().rfind("event", 0) == 0) nodes.push_back(entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) {
    try {
      auto device = std::make_unique<EvdevDevice>(node);
      if (device->name() == name) return device;
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

EvdevDevice::EvdevDevice(const std::string& node) : node_(node), impl_(std::make_unique<Impl>()) {
  fd_ = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + node + ": " + std::strerror(errno));
  const int rc = libevdev_new_from_fd(fd_, &impl_->dev);
  if (rc < 0) {
    ::close(fd_);
    throw std::runtime_error("libevdev on " + node + ": " + std::strerror(-rc));
  }
}

EvdevDevice::~EvdevDevice() {
  libevdev_free(impl_->dev);
  ::close(fd_);
}

std::string EvdevDevice::name() const { return libevdev_get_name(impl_->dev); }
int EvdevDevice::bustype() const { return libevdev_get_id_bustype(impl_->dev); }
int EvdevDevice::vendor() const { return libevdev_get_id_vendor(impl_->dev); }
int EvdevDevice::product() const { return libevdev_get_id_product(impl_->dev); }
int EvdevDevice::version() const { return libevdev_get_id_version(impl_->dev); }
bool EvdevDevice::has(unsigned type, unsigned code) const { return libevdev_has_event_code(impl_->dev, type, code); }
bool EvdevDevice::has_type(unsigned type) const { return libevdev_has_event_type(impl_->dev, type); }

std::vector<unsigned> EvdevDevice::codes(unsigned type) const {
  std::vector<unsigned> out;
  const int max = libevdev_event_type_get_max(type);
  for (int code = 0; code <= max; ++code) {
    if (libevdev_has_event_code(impl_->dev, type, static_cast<unsigned>(code))) out.push_back(static_cast<unsigned>(code));
  }
  return out;
}

std::optional<AxisInfo> EvdevDevice::axis(unsigned code) const {
  const input_absinfo* info = libevdev_get_abs_info(impl_->dev, code);
  if (info == nullptr) return std::nullopt;
  return AxisInfo{info->minimum, info->maximum, info->fuzz, info->flat};
}

int EvdevDevice::value(unsigned type, unsigned code) const { return libevdev_get_event_value(impl_->dev, type, code); }

void EvdevDevice::send(unsigned type, unsigned code, int value) {
  const int fd = ::open(node_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + node_ + " for writing: " + std::strerror(errno));
  input_event events[2]{};
  events[0].type = static_cast<__u16>(type);
  events[0].code = static_cast<__u16>(code);
  events[0].value = value;
  events[1].type = EV_SYN;
  events[1].code = SYN_REPORT;
  const ssize_t n = ::write(fd, events, sizeof events);
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof events)) throw std::runtime_error("write " + node_ + ": " + std::strerror(error));
}

std::optional<InputEvent> EvdevDevice::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    input_event ev{};
    const int rc = libevdev_next_event(impl_->dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
    if (rc == LIBEVDEV_READ_STATUS_SUCCESS) return InputEvent{ev.type, ev.code, ev.value};
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      // The kernel dropped events: report the drop itself, so a test fails on it.
      return InputEvent{EV_SYN, SYN_DROPPED, 0};
    }
    if (rc != -EAGAIN) throw std::runtime_error("reading " + node_ + ": " + std::strerror(-rc));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace vt::test
