#pragma once

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// A headless GNOME Wayland desktop of its own: a session bus, PipeWire,
// WirePlumber and mutter with one virtual monitor, as a user that is not
// root (mutter refuses root; when the tests run as root, the user
// `vt-wayland` is made once). Everything it starts runs as that user with
// the session's environment: the bus, XDG_RUNTIME_DIR, WAYLAND_DISPLAY,
// XDG_SESSION_TYPE=wayland, and no DISPLAY.
//
// `layout` is the PC's keyboard layout (an XKB name), which mutter reads
// from the system bus; the desktop has a private one with a stand-in there.
//
// With `Compositor::sway` the desktop is a headless sway instead (wlroots's
// headless backend with one output of `width` by `height`, software
// rendering where the machine has no GPU, XDG_CURRENT_DESKTOP=sway), with
// neither mutter's interfaces nor the layout's stand-in.
//
// When the machine lacks what it needs, skip_reason() says what.
enum class Compositor { mutter, sway };

class GnomeSession {
 public:
  GnomeSession(int width, int height, const std::string& layout = "us", Compositor compositor = Compositor::mutter);
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;
  ~GnomeSession();

  // Empty when the desktop runs.
  const std::string& skip_reason() const { return skip_reason_; }

  // Starts the compositor (again) and waits until it is there: mutter's
  // remote desktop on the bus, sway's Wayland display.
  bool start_compositor();
  // Ends the compositor by its process id, as a crash would.
  void kill_compositor();
  std::string compositor_output() const;
  // Waits until `name` is owned on the session bus.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const;

  // Starts `args` as the session's user in the session, with `env` added.
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args,
                                    const std::map<std::string, std::string>& env = {}) const;
  // Starts `program` with `args` in the session: as its user when that user
  // may run it, otherwise (a build tree in a folder only root may enter) as
  // this process's user, which the session's bus and PipeWire also let in.
  std::unique_ptr<ChildProcess> run_program(const std::string& program, std::vector<std::string> args,
                                            const std::map<std::string, std::string>& env = {}) const;
  // Writes an executable script that the session's user may run; its path.
  std::string add_script(const std::string& name, const std::string& text) const;
  // The session's environment, for a client in this process.
  std::map<std::string, std::string> environment() const { return options({}).env; }
  // A folder the session's user may write (its HOME).
  const std::string& home() const { return home_; }

 private:
  ChildOptions options(std::vector<std::string> args, bool as_user = true) const;
  bool start_sway();

  int width_, height_;
  Compositor compositor_kind_;
  std::string wayland_name_;
  std::optional<gid_t> render_group_;  // a GPU's render node's; none renders in software
  std::string skip_reason_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switch_user_ = false;
  std::unique_ptr<TempDir> dir_;
  std::string runtime_, home_, bus_address_, system_bus_address_;
  std::unique_ptr<ChildProcess> bus_, system_bus_, locale_, pipewire_, wireplumber_, compositor_;
};

}  // namespace vt::test
