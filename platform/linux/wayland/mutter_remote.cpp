// A remote-desktop session of mutter, made the way GNOME's own remote
// desktop service makes one: RemoteDesktop.CreateSession, a ScreenCast
// session bound to it by its id, RecordMonitor of the primary monitor (the
// empty connector), Start, and the stream's PipeWireStreamAdded signal with
// the node to read. No consent dialog is involved.
//
// D-Bus calls are synchronous on a private connection of our own; its
// signals (the node, the session's end, the compositor leaving the bus, the
// bus closing) arrive on a GLib main loop thread of this object.

#include "platform/linux/wayland/mutter_remote.h"
#include "platform/linux/wayland/dbus_calls.h"
#include "platform/linux/wayland/glib_holders.h"
#include "platform/linux/wayland/session_bus.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <vector>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vt::platform::wayland {
namespace {

using namespace std::chrono_literals;

constexpr const char* RD_NAME = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* RD_PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* RD_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* SC_NAME = "org.gnome.Mutter.ScreenCast";
constexpr const char* SC_PATH = "/org/gnome/Mutter/ScreenCast";
constexpr const char* SC_SESSION = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* SC_STREAM = "org.gnome.Mutter.ScreenCast.Stream";
constexpr auto NODE_TIMEOUT = 5s;
// The cursor drawn by the feed, as on X11: the stream carries it as metadata.
constexpr std::uint32_t CURSOR_AS_METADATA = 2;

}  // namespace

struct MutterRemote::Impl {
  std::mutex mutex;  // the bus and the session

  // Its loop thread is stopped last of all: the handlers below run on it.
  SessionBus bus{RD_NAME, RD_SESSION,
                 [this](GDBusConnection* b) {
                   return std::vector<guint>{g_dbus_connection_signal_subscribe(
                       b, SC_NAME, SC_STREAM, "PipeWireStreamAdded", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                       &Impl::on_node, this, nullptr)};
                 },
                 [this] { nodes.clear(); }};
  std::map<std::string, std::uint32_t> nodes;  // stream path -> PipeWire node, under bus.news().mutex

  // The session; empty paths when there is none.
  std::string rd_path, sc_path, stream_path;
  bool running = false;
  CastStream cast;
  std::uint64_t generation = 0;

  Backoff backoff;
  std::string down_reason;  // why there is no session; empty while one runs
  bool ever_ran = false;

  ~Impl() {
    std::lock_guard lock(mutex);
    end_session();
    bus.drop();
  }

  // --- the session (mutex held) ---------------------------------------

  // Takes in what the bus said since: a session that ended there is over.
  void absorb() {
    std::string why;
    switch (bus.take_change()) {
      case SessionBus::Change::bus_closed:
        why = "the session bus closed";
        bus.drop();
        break;
      case SessionBus::Change::owner_left: why = "the compositor left the session bus"; break;
      case SessionBus::Change::none:
        if (bus.session_closed(rd_path)) why = "the desktop ended the remote session";
        break;
    }
    if (!why.empty() && (running || !rd_path.empty())) ended(why);
  }

  CastStream ensure() {
    absorb();
    if (running) return cast;
    if (!backoff.due()) throw std::runtime_error(down_reason);
    try {
      open_session();
    } catch (const std::exception& e) {
      end_session();
      went_down(e.what());
      backoff.failed();
      throw std::runtime_error(down_reason);
    }
    running = true;
    backoff.reset();
    if (!down_reason.empty() && ever_ran) log_line("GNOME remote desktop is back");
    down_reason.clear();
    ever_ran = true;
    return cast;
  }

  void open_session() {
    bus.open();
    GDBusConnection* b = bus.get();
    if (!name_has_owner(b, RD_NAME) || !name_has_owner(b, SC_NAME)) {
      throw std::runtime_error("GNOME's compositor offers no remote desktop on the session bus");
    }
    {
      auto reply = call(b, RD_NAME, RD_PATH, "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      rd_path = path;
    }
    std::string session_id;
    {
      auto reply = call(b, RD_NAME, rd_path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", RD_SESSION, "SessionId"), "(v)");
      GVariant* inner = nullptr;
      g_variant_get(reply.get(), "(v)", &inner);
      VariantPtr value(inner);
      if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) throw std::runtime_error("the session has no id");
      session_id = g_variant_get_string(inner, nullptr);
    }
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", g_variant_new_string(session_id.c_str()));
      auto reply = call(b, SC_NAME, SC_PATH, "org.gnome.Mutter.ScreenCast", "CreateSession",
                        g_variant_new("(a{sv})", &options), "(o)");
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      sc_path = path;
    }
    {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(CURSOR_AS_METADATA));
      // The empty connector is the primary monitor.
      auto reply =
          call(b, SC_NAME, sc_path, SC_SESSION, "RecordMonitor", g_variant_new("(sa{sv})", "", &options), "(o)");
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      stream_path = path;
    }
    call(b, RD_NAME, rd_path, RD_SESSION, "Start", nullptr, nullptr);
    {
      BusNews& news = bus.news();
      std::unique_lock lock(news.mutex);
      const bool announced = news.changed.wait_for(lock, NODE_TIMEOUT, [&] {
        return nodes.count(stream_path) != 0 || news.bus_closed || news.closed.count(rd_path) != 0;
      });
      if (!announced || nodes.count(stream_path) == 0) {
        throw std::runtime_error("the compositor announced no stream of the monitor");
      }
      cast.node = nodes[stream_path];
    }
    read_stream_size(b);
    cast.generation = ++generation;
    warm_up_devices(b);
  }

  void read_stream_size(GDBusConnection* b) {
    auto reply = call(b, SC_NAME, stream_path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", SC_STREAM, "Parameters"), "(v)");
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr parameters(inner);
    gint32 w = 0, h = 0;
    if (!g_variant_lookup(inner, "size", "(ii)", &w, &h) || w <= 0 || h <= 0) {
      throw std::runtime_error("the monitor's stream has no size");
    }
    cast.width = w;
    cast.height = h;
  }

  // The compositor drops the first key and pointer events of a new session
  // (its virtual devices are still being set up then): a Shift tap, which
  // types nothing, and a pointer motion by nothing take their place.
  void warm_up_devices(GDBusConnection* b) {
    for (const bool down : {true, false}) {
      call(b, RD_NAME, rd_path, RD_SESSION, "NotifyKeyboardKeysym", g_variant_new("(ub)", XK_Shift_L, down),
           nullptr);
    }
    call(b, RD_NAME, rd_path, RD_SESSION, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0), nullptr);
  }

  // Stops and forgets the session, if any.
  void end_session() {
    running = false;
    if (bus.is_open() && !rd_path.empty()) {
      try {
        call(bus.get(), RD_NAME, rd_path, RD_SESSION, "Stop", nullptr, nullptr, 1000);
      } catch (const std::exception&) {
        // Ended already, or the compositor is gone: nothing left to stop.
      }
    }
    {
      std::lock_guard lock(bus.news().mutex);
      nodes.erase(stream_path);
    }
    bus.forget_session(rd_path);
    rd_path.clear();
    sc_path.clear();
    stream_path.clear();
  }

  void went_down(const std::string& why) {
    // Said once per outage, however many attempts it takes.
    if (down_reason.empty()) log_line("GNOME remote desktop unavailable: " + why + " (retrying)");
    down_reason = why;
  }

  // A session that ended on its own: the next use makes a new one at once.
  void ended(const std::string& why) {
    end_session();
    went_down(why);
    backoff.reset();
  }

  // Sends one input call of the session, its arguments made by
  // `params(stream_path)`; a failure ends the session when it came from the
  // session being gone.
  template <class Params>
  void notify(const char* method, Params&& params) {
    std::lock_guard lock(mutex);
    ensure();
    try {
      call(bus.get(), RD_NAME, rd_path, RD_SESSION, method, params(stream_path), nullptr);
    } catch (const std::exception& e) {
      if (bus.service_gone()) ended(e.what());
      throw;
    }
  }

  // --- on the loop thread ----------------------------------------------

  static void on_node(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    BusNews& news = impl->bus.news();
    std::lock_guard lock(news.mutex);
    impl->nodes[path] = id;
    news.changed.notify_all();
  }
};

MutterRemote::MutterRemote() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(impl_->mutex);
  impl_->bus.open();
}

MutterRemote::~MutterRemote() = default;

bool MutterRemote::offered() {
  try {
    auto bus = connect_session_bus();
    const bool both = name_has_owner(bus.get(), RD_NAME) && name_has_owner(bus.get(), SC_NAME);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return both;
  } catch (const std::exception&) {
    return false;
  }
}

CastStream MutterRemote::stream() {
  std::lock_guard lock(impl_->mutex);
  return impl_->ensure();
}

bool MutterRemote::current(std::uint64_t generation) {
  std::lock_guard lock(impl_->mutex);
  impl_->absorb();
  return impl_->running && impl_->cast.generation == generation;
}

void MutterRemote::lost(std::uint64_t generation, const std::string& why) {
  std::lock_guard lock(impl_->mutex);
  impl_->absorb();
  if (impl_->running && impl_->cast.generation == generation) impl_->ended(why);
}

void MutterRemote::pointer_to(double x, double y) {
  impl_->notify("NotifyPointerMotionAbsolute",
                [&](const std::string& path) { return g_variant_new("(sdd)", path.c_str(), x, y); });
  placed_pointer(static_cast<int>(x), static_cast<int>(y));
}

void MutterRemote::pointer_by(double dx, double dy) {
  impl_->notify("NotifyPointerMotionRelative", [&](const std::string&) { return g_variant_new("(dd)", dx, dy); });
  pointer_moved_by(dx, dy);
}

void MutterRemote::button(std::int32_t evdev_code, bool down) {
  impl_->notify("NotifyPointerButton", [&](const std::string&) { return g_variant_new("(ib)", evdev_code, down); });
}

void MutterRemote::axis_steps(bool horizontal, int steps) {
  impl_->notify("NotifyPointerAxisDiscrete", [&](const std::string&) { return g_variant_new("(ui)", horizontal ? 1u : 0u, steps); });
}

void MutterRemote::keysym(std::uint32_t sym, bool down) {
  impl_->notify("NotifyKeyboardKeysym", [&](const std::string&) { return g_variant_new("(ub)", sym, down); });
}

ScreenSize MutterRemote::screen_size() {
  const CastStream s = stream();
  return {s.width, s.height};
}

std::shared_ptr<MutterRemote> shared_mutter_remote() {
  static std::mutex mutex;
  static std::weak_ptr<MutterRemote> instance;
  std::lock_guard lock(mutex);
  auto held = instance.lock();
  if (!held) {
    held = std::make_shared<MutterRemote>();
    instance = held;
  }
  return held;
}

}  // namespace vt::platform::wayland
