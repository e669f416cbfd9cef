#include "tests/wayland/gnome_session.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* TEST_USER = "vt-wayland";
constexpr const char* MUTTER_WAYLAND_NAME = "wayland-vt";
// sway takes the first free name from wayland-1 on, in a runtime folder of
// its own always this one.
constexpr const char* SWAY_WAYLAND_NAME = "wayland-1";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The test user, made when missing; false when that is not possible.
bool test_user(uid_t& uid, gid_t& gid) {
  passwd* pw = getpwnam(TEST_USER);
  if (pw == nullptr) {
    ChildProcess add({{"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", TEST_USER}});
    const auto rc = add.wait_exit(30s);
    pw = getpwnam(TEST_USER);
    if (pw == nullptr || !rc) return false;
  }
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// The group of a GPU's render node that wlroots can render with; none
// without one.
std::optional<gid_t> render_node_group() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    struct stat st {};
    if (entry.path().filename().string().rfind("renderD", 0) == 0 && stat(entry.path().c_str(), &st) == 0) {
      return st.st_gid;
    }
  }
  return std::nullopt;
}

}  // namespace

GnomeSession::GnomeSession(int width, int height, const std::string& layout, Compositor compositor)
    : width_(width),
      height_(height),
      compositor_kind_(compositor),
      wayland_name_(compositor == Compositor::sway ? SWAY_WAYLAND_NAME : MUTTER_WAYLAND_NAME),
      render_group_(compositor == Compositor::sway ? render_node_group() : std::nullopt) {
  const char* compositor_program = compositor == Compositor::sway ? "sway" : "mutter";
  for (const char* program : {compositor_program, "pipewire", "wireplumber", "dbus-daemon", "gdbus"}) {
    if (!on_path(program)) {
      skip_reason_ = std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
      return;
    }
  }
  switch_user_ = geteuid() == 0;
  if (switch_user_) {
    if (!on_path("setpriv")) {
      skip_reason_ = "setpriv is missing: cannot run the desktop as a user other than root";
      return;
    }
    if (!test_user(uid_, gid_)) {
      skip_reason_ = std::string("cannot make the user ") + TEST_USER + " that the compositor runs as";
      return;
    }
  }
  dir_ = std::make_unique<TempDir>("vt-wayland");
  runtime_ = (dir_->path() / "run").string();
  home_ = (dir_->path() / "home").string();
  for (const auto& d : {runtime_, home_}) {
    fs::create_directory(d);
    chmod(d.c_str(), 0700);
    if (switch_user_ && chown(d.c_str(), uid_, gid_) != 0) {
      skip_reason_ = "cannot hand the session's folders to " + std::string(TEST_USER);
      return;
    }
  }
  if (switch_user_) chmod(dir_->path().c_str(), 0755);
  bus_address_ = "unix:path=" + runtime_ + "/bus";
  system_bus_address_ = "unix:path=" + runtime_ + "/system_bus";

  // A session bus that also lets root in, for a server that only root may
  // run (see run_program).
  const std::string bus_config = (dir_->path() / "session-bus.conf").string();
  {
    std::ofstream conf(bus_config);
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n"
            "  <policy context=\"default\"><allow user=\"root\"/></policy>\n</busconfig>\n";
  }
  chmod(bus_config.c_str(), 0644);
  bus_ = run({"dbus-daemon", "--config-file=" + bus_config, "--nofork", "--nopidfile", "--address=" + bus_address_});
  // The desktop's own system bus, for what mutter reads there: only a bus
  // that lets anyone own any name, with the layout's stand-in on it.
  system_bus_ = run({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + system_bus_address_});
  if (!wait_for_file(runtime_ + "/bus", 10s) || !wait_for_file(runtime_ + "/system_bus", 10s)) {
    skip_reason_ = "the session bus did not start: " + bus_->output() + system_bus_->output();
    return;
  }
  if (compositor == Compositor::mutter) {
    locale_ = run({VT_LOCALE_STANDIN, layout});
    if (!locale_->wait_for_output("ready\n", 10s)) {
      skip_reason_ = "the keyboard layout's stand-in did not start: " + locale_->output();
      return;
    }
  }
  pipewire_ = run({"pipewire"});
  if (!wait_for_file(runtime_ + "/pipewire-0", 10s)) {
    skip_reason_ = "PipeWire did not start: " + pipewire_->output();
    return;
  }
  wireplumber_ = run({"wireplumber"});
  if (!start_compositor()) {
    skip_reason_ = std::string(compositor_program) + " did not start here: " + compositor_output();
  }
}

GnomeSession::~GnomeSession() {
  // Clients first, the bus last, each by its own id.
  compositor_.reset();
  wireplumber_.reset();
  pipewire_.reset();
  locale_.reset();
  system_bus_.reset();
  bus_.reset();
}

ChildOptions GnomeSession::options(std::vector<std::string> args, bool as_user) const {
  ChildOptions o;
  if (switch_user_ && as_user) {
    // The render node's group lets the user render on the GPU, as a
    // desktop's user may.
    o.args = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
              render_group_ ? "--groups=" + std::to_string(*render_group_) : std::string("--clear-groups"), "--"};
  }
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"XDG_RUNTIME_DIR", runtime_},
           {"HOME", home_},
           {"XDG_CONFIG_HOME", home_ + "/.config"},
           {"XDG_DATA_HOME", home_ + "/.local/share"},
           {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
           {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_address_},
           {"XDG_SESSION_TYPE", "wayland"},
           {"XDG_CURRENT_DESKTOP", compositor_kind_ == Compositor::sway ? "sway" : "GNOME"},
           {"GSETTINGS_BACKEND", "memory"},
           {"WAYLAND_DISPLAY", wayland_name_}};
  o.unset_env = {"DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
  return o;
}

std::unique_ptr<ChildProcess> GnomeSession::run(std::vector<std::string> args,
                                                const std::map<std::string, std::string>& env) const {
  ChildOptions o = options(std::move(args));
  for (const auto& [k, v] : env) o.env[k] = v;
  return std::make_unique<ChildProcess>(o);
}

std::unique_ptr<ChildProcess> GnomeSession::run_program(const std::string& program, std::vector<std::string> args,
                                                        const std::map<std::string, std::string>& env) const {
  bool reachable = true;
  if (switch_user_) {
    auto probe = run({"test", "-x", program});
    const auto rc = probe->wait_exit(10s);
    reachable = rc && *rc == 0;
  }
  args.insert(args.begin(), program);
  ChildOptions o = options(std::move(args), reachable);
  for (const auto& [k, v] : env) o.env[k] = v;
  return std::make_unique<ChildProcess>(o);
}

std::string GnomeSession::add_script(const std::string& name, const std::string& text) const {
  const std::string path = (dir_->path() / name).string();
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
  return path;
}

bool GnomeSession::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
  auto waiter = run({"gdbus", "wait", "--session", "--timeout", std::to_string(timeout.count() / 1000), name});
  const auto rc = waiter->wait_exit(timeout + 5s);
  return rc && *rc == 0;
}

bool GnomeSession::start_compositor() {
  std::error_code ec;
  fs::remove(runtime_ + "/" + wayland_name_, ec);
  fs::remove(runtime_ + "/" + wayland_name_ + ".lock", ec);
  if (compositor_kind_ == Compositor::sway) return start_sway();
  // mutter makes the display it is told; one named in its environment
  // would be taken for a parent compositor.
  ChildOptions o = options({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                            std::to_string(width_) + "x" + std::to_string(height_),
                            std::string("--wayland-display=") + MUTTER_WAYLAND_NAME});
  o.unset_env.push_back("WAYLAND_DISPLAY");
  compositor_ = std::make_unique<ChildProcess>(o);
  return wait_for_file(runtime_ + "/" + wayland_name_, 20s) &&
         wait_for_name("org.gnome.Mutter.RemoteDesktop", 20s) && wait_for_name("org.gnome.Mutter.ScreenCast", 10s) &&
         compositor_->running();
}

bool GnomeSession::start_sway() {
  // Only the output and nothing of the system's own configuration (no bar,
  // no background, no XWayland).
  const std::string config = (dir_->path() / "sway.conf").string();
  std::ofstream(config) << "xwayland disable\noutput HEADLESS-1 mode --custom " << width_ << "x" << height_
                        << "\n";
  chmod(config.c_str(), 0644);
  ChildOptions o = options({"sway", "--config", config});
  o.unset_env.push_back("WAYLAND_DISPLAY");
  o.env["WLR_BACKENDS"] = "headless";
  o.env["WLR_LIBINPUT_NO_DEVICES"] = "1";
  // Without a GPU, wlroots renders in software only when told.
  if (!render_group_) o.env["WLR_RENDERER"] = "pixman";
  compositor_ = std::make_unique<ChildProcess>(o);
  return wait_for_file(runtime_ + "/" + wayland_name_, 20s) && compositor_->running();
}

void GnomeSession::kill_compositor() {
  if (!compositor_) return;
  compositor_->signal(SIGKILL);
  compositor_->wait_exit(10s);
}

std::string GnomeSession::compositor_output() const { return compositor_ ? compositor_->output() : std::string(); }

}  // namespace vt::test
