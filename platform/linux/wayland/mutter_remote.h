#pragma once

#include "platform/linux/wayland/remote_session.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vt::platform::wayland {

// One remote-desktop session of GNOME's compositor on the session bus
// (org.gnome.Mutter.RemoteDesktop with a screen-cast of the primary monitor,
// cursor as metadata), shared by the screen grabber and the input
// controllers: input goes to the stream that is captured.
//
// The session is made on first use and made again after it ended (the
// compositor went away, the user ended it, the bus closed), at most once per
// back-off step (0.5 s doubling to 5 s): each loss is logged once, with why,
// and so is the return.
//
// Thread-safety: every member may be called from any thread.
class MutterRemote final : public RemoteSession {
 public:
  // Connects to the session bus; throws std::runtime_error when there is none.
  MutterRemote();
  MutterRemote(const MutterRemote&) = delete;
  MutterRemote& operator=(const MutterRemote&) = delete;
  ~MutterRemote() override;

  // True when the session bus has both of mutter's remote interfaces.
  static bool offered();

  CastStream stream() override;
  int pipewire_remote(std::uint64_t) override { return -1; }
  bool current(std::uint64_t generation) override;
  void lost(std::uint64_t generation, const std::string& why) override;
  void pointer_to(double x, double y) override;
  void pointer_by(double dx, double dy) override;
  void button(std::int32_t evdev_code, bool down) override;
  void axis_steps(bool horizontal, int steps) override;
  void keysym(std::uint32_t keysym, bool down) override;
  // Makes the session first when there is none (waiting up to a few seconds
  // for the compositor): no one has to allow it.
  ScreenSize screen_size() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one instance of the process, made on first call.
std::shared_ptr<MutterRemote> shared_mutter_remote();

}  // namespace vt::platform::wayland
