#pragma once

#include "platform/linux/wayland/remote_session.h"
#include "platform/screen_grabber.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vt::platform::wayland {

// A remote-desktop session through the desktop portals of the session bus
// (org.freedesktop.portal.RemoteDesktop with keyboard and pointer, and
// org.freedesktop.portal.ScreenCast's primary monitor on the same session),
// for the Wayland desktops other than GNOME; a screen-cast session alone
// where the portal has no RemoteDesktop. Starting it shows a dialog on
// the PC, which the person there answers; where the portal can persist the
// permission, the restore token it gives is kept in `token_file` and sent
// the next time, so that the dialog is not shown again.
//
// The hand-shake runs on a thread of its own, since the dialog may wait for
// its answer as long as the person likes: stream() waits only a moment for
// it. A refused dialog is said once and asked again only when a new taker
// arrives; other failures are retried at a back-off (0.5 s doubling to
// 5 s), each outage said once.
//
// Thread-safety: every member may be called from any thread.
class PortalRemote final : public RemoteSession {
 public:
  // Connects to the session bus; throws std::runtime_error when there is none.
  explicit PortalRemote(std::filesystem::path token_file);
  PortalRemote(const PortalRemote&) = delete;
  PortalRemote& operator=(const PortalRemote&) = delete;
  ~PortalRemote() override;

  // True when the session bus offers the desktop portal with both the
  // RemoteDesktop and the ScreenCast interfaces (starting it if the bus
  // can).
  static bool offered();
  // True when it offers ScreenCast, with or without RemoteDesktop. Without
  // it, the session only casts and the input methods below fail: input
  // must go another way.
  static bool screen_cast_offered();

  CastStream stream() override;
  int pipewire_remote(std::uint64_t generation) override;
  void taker_arrived() override;
  bool current(std::uint64_t generation) override;
  void lost(std::uint64_t generation, const std::string& why) override;
  void pointer_to(double x, double y) override;
  void pointer_by(double dx, double dy) override;
  void button(std::int32_t evdev_code, bool down) override;
  void axis_steps(bool horizontal, int steps) override;
  void keysym(std::uint32_t keysym, bool down) override;
  // Only while a session runs: input never waits for the dialog.
  ScreenSize screen_size() override;

  DesktopConsent consent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one instance of the process, made on first call, with its token kept
// in the app data folder.
std::shared_ptr<PortalRemote> shared_portal_remote();

}  // namespace vt::platform::wayland
