// The virtual pad as a uinput device made with libevdev. It carries the USB
// identity, keys, axes and ranges of the kernel's own driver for a wired
// Xbox 360 pad, so that SDL, Steam, Wine and browsers map it as that pad
// without a mapping of their own. Used on the event-loop thread only.

#include "platform/gamepad.h"
#include "platform/linux/evdev_pad_report.h"
#include "platform/linux/uinput_access.h"

#include <array>
#include <memory>

namespace vt::platform {
namespace {

constexpr std::array<unsigned, 11> KEYS{BTN_A,      BTN_B,     BTN_X,    BTN_Y,      BTN_TL,    BTN_TR,
                                        BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR};

struct AxisRange {
  unsigned code;
  int minimum, maximum, fuzz, flat;
};
constexpr std::array<AxisRange, 8> AXES{{
    {ABS_X, -32768, 32767, 16, 128},
    {ABS_Y, -32768, 32767, 16, 128},
    {ABS_RX, -32768, 32767, 16, 128},
    {ABS_RY, -32768, 32767, 16, 128},
    {ABS_Z, 0, 255, 0, 0},
    {ABS_RZ, 0, 255, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0},
    {ABS_HAT0Y, -1, 1, 0, 0},
}};

EvdevPtr pad_template() {
  EvdevPtr dev = evdev_description("Microsoft X-Box 360 pad");
  libevdev_set_id_bustype(dev.get(), BUS_USB);
  libevdev_set_id_vendor(dev.get(), 0x045e);
  libevdev_set_id_product(dev.get(), 0x028e);
  libevdev_set_id_version(dev.get(), 0x0110);
  libevdev_enable_event_type(dev.get(), EV_KEY);
  for (unsigned key : KEYS) libevdev_enable_event_code(dev.get(), EV_KEY, key, nullptr);
  libevdev_enable_event_type(dev.get(), EV_ABS);
  for (const AxisRange& a : AXES) {
    input_absinfo info{};
    info.minimum = a.minimum;
    info.maximum = a.maximum;
    info.fuzz = a.fuzz;
    info.flat = a.flat;
    libevdev_enable_event_code(dev.get(), EV_ABS, a.code, &info);
  }
  return dev;
}

class UinputGamepad final : public VirtualGamepad {
 public:
  UinputGamepad() : device_(*pad_template(), "the virtual pad") {}

  void left_stick(double x, double y) override {
    pending_.lx = x;
    pending_.ly = y;
  }
  void right_stick(double x, double y) override {
    pending_.rx = x;
    pending_.ry = y;
  }
  void left_trigger(double value) override { pending_.lt = value; }
  void right_trigger(double value) override { pending_.rt = value; }
  void press(PadButton button) override { pending_.buttons |= static_cast<std::uint16_t>(button); }
  void release(PadButton button) override {
    pending_.buttons &= static_cast<std::uint16_t>(~static_cast<std::uint16_t>(button));
  }

  // Only what changed since the last report is written, then one
  // SYN_REPORT: one message gives one report. After a failed write the
  // device's state is unknown, so the next submit writes every value.
  void submit() override {
    const evdev_pad::EvdevValues next = evdev_pad::to_evdev(pending_);
    const evdev_pad::EvdevValues& last = written_;
    write_if(EV_ABS, ABS_X, last.abs_x, next.abs_x);
    write_if(EV_ABS, ABS_Y, last.abs_y, next.abs_y);
    write_if(EV_ABS, ABS_RX, last.abs_rx, next.abs_rx);
    write_if(EV_ABS, ABS_RY, last.abs_ry, next.abs_ry);
    write_if(EV_ABS, ABS_Z, last.abs_z, next.abs_z);
    write_if(EV_ABS, ABS_RZ, last.abs_rz, next.abs_rz);
    write_if(EV_ABS, ABS_HAT0X, last.hat_x, next.hat_x);
    write_if(EV_ABS, ABS_HAT0Y, last.hat_y, next.hat_y);
    write_if(EV_KEY, BTN_A, last.btn_a, next.btn_a);
    write_if(EV_KEY, BTN_B, last.btn_b, next.btn_b);
    write_if(EV_KEY, BTN_X, last.btn_x, next.btn_x);
    write_if(EV_KEY, BTN_Y, last.btn_y, next.btn_y);
    write_if(EV_KEY, BTN_TL, last.btn_tl, next.btn_tl);
    write_if(EV_KEY, BTN_TR, last.btn_tr, next.btn_tr);
    write_if(EV_KEY, BTN_SELECT, last.btn_select, next.btn_select);
    write_if(EV_KEY, BTN_START, last.btn_start, next.btn_start);
    write(EV_SYN, SYN_REPORT, 0);
    written_ = next;
    rewrite_all_ = false;
  }

 private:
  void write_if(unsigned type, unsigned code, int before, int after) {
    if (rewrite_all_ || before != after) write(type, code, after);
  }

  void write(unsigned type, unsigned code, int value) {
    try {
      device_.write(type, code, value);
    } catch (...) {
      rewrite_all_ = true;
      throw;
    }
  }

  UinputDevice device_;
  evdev_pad::PadReport pending_;
  evdev_pad::EvdevValues written_;  // the device starts with every axis at 0 and every key up
  bool rewrite_all_ = false;
};

}  // namespace

std::unique_ptr<VirtualGamepad> make_virtual_gamepad() { return std::make_unique<UinputGamepad>(); }

}  // namespace vt::platform
