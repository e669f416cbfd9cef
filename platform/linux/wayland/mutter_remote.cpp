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
#include "platform/linux/wayland/glib_holders.h"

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
using Clock = std::chrono::steady_clock;

constexpr const char* RD_NAME = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* RD_PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* RD_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* SC_NAME = "org.gnome.Mutter.ScreenCast";
constexpr const char* SC_PATH = "/org/gnome/Mutter/ScreenCast";
constexpr const char* SC_SESSION = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* SC_STREAM = "org.gnome.Mutter.ScreenCast.Stream";
constexpr int CALL_TIMEOUT_MS = 3000;
constexpr auto NODE_TIMEOUT = 5s;
constexpr auto BACKOFF_FIRST = 500ms;
constexpr auto BACKOFF_MAX = 5s;
// The cursor drawn by the feed, as on X11: the stream carries it as metadata.
constexpr std::uint32_t CURSOR_AS_METADATA = 2;

VariantPtr call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface, const char* method,
                GVariant* params, const char* reply_type, int timeout_ms = CALL_TIMEOUT_MS) {
  ErrorSlot error;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, error.out());
  if (reply == nullptr) {
    std::string text = error.message();
    // The remote error's own name adds nothing a reader needs.
    if (error) {
      if (gchar* stripped = g_dbus_error_get_remote_error(*error.out()); stripped != nullptr) {
        g_dbus_error_strip_remote_error(*error.out());
        text = (*error.out())->message;
        g_free(stripped);
      }
    }
    throw std::runtime_error(std::string(method) + ": " + text);
  }
  return VariantPtr(reply);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name), "(b)", 1000);
  gboolean has = FALSE;
  g_variant_get(reply.get(), "(b)", &has);
  return has != FALSE;
}

ConnectionPtr connect_session_bus() {
  ErrorSlot error;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (address == nullptr) throw std::runtime_error("no session bus: " + error.message());
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  g_free(address);
  if (bus == nullptr) throw std::runtime_error("cannot connect to the session bus: " + error.message());
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return ConnectionPtr(bus);
}

void log_line(const std::string& line) {
  // One write, so that lines of other threads do not cut into it.
  std::cout << (line + "\n") << std::flush;
}

}  // namespace

// What the bus said, as the loop thread heard it. The signal handlers touch
// only this (under its own mutex), never the session, so that the session's
// owner may wait for the loop thread while holding the session's mutex.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::uint32_t> nodes;  // stream path -> PipeWire node
  std::set<std::string> closed;                // remote-desktop sessions that ended
  std::uint64_t owner_left = 0;                // times the compositor left the bus
  bool bus_closed = false;
};

struct MutterRemote::Impl {
  std::mutex mutex;  // the bus and the session

  MainContextPtr context{g_main_context_new()};
  MainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
  std::thread loop_thread;
  Heard heard;

  ConnectionPtr bus;
  gulong bus_closed_handler = 0;
  std::vector<guint> subscriptions;
  std::uint64_t owner_left_seen = 0;

  // The session; empty paths when there is none.
  std::string rd_path, sc_path, stream_path;
  bool running = false;
  CastStream cast;
  std::uint64_t generation = 0;

  Clock::time_point next_attempt{};
  std::chrono::milliseconds backoff = BACKOFF_FIRST;
  std::string down_reason;  // why there is no session; empty while one runs
  bool ever_ran = false;

  mutable std::mutex pointer_mutex;
  std::optional<Point> pointer;
  bool pointer_visible = true;

  Impl() {
    loop_thread = std::thread([this] {
      g_main_context_push_thread_default(context.get());
      g_main_loop_run(loop.get());
      g_main_context_pop_thread_default(context.get());
    });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      end_session();
      drop_bus();
    }
    g_main_loop_quit(loop.get());
    g_main_context_wakeup(context.get());
    loop_thread.join();
  }

  // Runs `f` on the loop thread and waits for it: what is set up there
  // (the connection, its subscriptions) delivers its signals there.
  template <class F>
  void on_loop(F&& f) {
    struct Job {
      F* f;
      std::promise<void> done;
    } job{&f, {}};
    auto future = job.done.get_future();
    g_main_context_invoke(
        context.get(),
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          try {
            (*j->f)();
            j->done.set_value();
          } catch (...) {
            j->done.set_exception(std::current_exception());
          }
          return G_SOURCE_REMOVE;
        },
        &job);
    future.get();
  }

  // --- the bus (mutex held) -------------------------------------------

  void open_bus() {
    if (bus && !g_dbus_connection_is_closed(bus.get())) return;
    drop_bus();
    {
      std::lock_guard lock(heard.mutex);
      heard.nodes.clear();
      heard.closed.clear();
      heard.owner_left = 0;
      heard.bus_closed = false;
    }
    owner_left_seen = 0;
    on_loop([&] {
      bus = connect_session_bus();
      GDBusConnection* b = bus.get();
      bus_closed_handler = g_signal_connect(b, "closed", G_CALLBACK(&Impl::on_bus_closed), &heard);
      subscriptions = {
          g_dbus_connection_signal_subscribe(b, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                             "/org/freedesktop/DBus", RD_NAME, G_DBUS_SIGNAL_FLAGS_NONE,
                                             &Impl::on_owner_changed, &heard, nullptr),
          g_dbus_connection_signal_subscribe(b, SC_NAME, SC_STREAM, "PipeWireStreamAdded", nullptr, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_node, &heard, nullptr),
          g_dbus_connection_signal_subscribe(b, RD_NAME, RD_SESSION, "Closed", nullptr, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_session_closed, &heard, nullptr),
      };
    });
  }

  void drop_bus() {
    if (!bus) return;
    on_loop([&] {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
      if (bus_closed_handler != 0) g_signal_handler_disconnect(bus.get(), bus_closed_handler);
      g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
      bus.reset();
    });
    subscriptions.clear();
    bus_closed_handler = 0;
  }

  // --- the session (mutex held) ---------------------------------------

  // Takes in what the bus said since: a session that ended there is over.
  void absorb() {
    std::string why;
    {
      std::lock_guard lock(heard.mutex);
      if (heard.bus_closed) {
        why = "the session bus closed";
      } else if (heard.owner_left != owner_left_seen) {
        why = "the compositor left the session bus";
      } else if (!rd_path.empty() && heard.closed.count(rd_path) != 0) {
        why = "the desktop ended the remote session";
      }
      owner_left_seen = heard.owner_left;
    }
    if (why.empty()) return;
    if (heard.bus_closed) drop_bus();
    if (running || !rd_path.empty()) ended(why);
  }

  CastStream ensure() {
    absorb();
    if (running) return cast;
    const auto now = Clock::now();
    if (now < next_attempt) throw std::runtime_error(down_reason);
    try {
      open_session();
    } catch (const std::exception& e) {
      end_session();
      went_down(e.what());
      next_attempt = Clock::now() + backoff;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, BACKOFF_MAX);
      throw std::runtime_error(down_reason);
    }
    running = true;
    backoff = BACKOFF_FIRST;
    if (!down_reason.empty() && ever_ran) log_line("GNOME remote desktop is back");
    down_reason.clear();
    ever_ran = true;
    return cast;
  }

  void open_session() {
    open_bus();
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
      std::unique_lock lock(heard.mutex);
      const bool announced = heard.changed.wait_for(lock, NODE_TIMEOUT, [&] {
        return heard.nodes.count(stream_path) != 0 || heard.bus_closed || heard.closed.count(rd_path) != 0;
      });
      if (!announced || heard.nodes.count(stream_path) == 0) {
        throw std::runtime_error("the compositor announced no stream of the monitor");
      }
      cast.node = heard.nodes[stream_path];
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
    if (bus && !rd_path.empty() && !g_dbus_connection_is_closed(bus.get())) {
      try {
        call(bus.get(), RD_NAME, rd_path, RD_SESSION, "Stop", nullptr, nullptr, 1000);
      } catch (const std::exception&) {
        // Ended already, or the compositor is gone: nothing left to stop.
      }
    }
    {
      std::lock_guard lock(heard.mutex);
      heard.nodes.erase(stream_path);
      heard.closed.erase(rd_path);
    }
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
    next_attempt = Clock::now();
    backoff = BACKOFF_FIRST;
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
      bool gone = g_dbus_connection_is_closed(bus.get());
      try {
        gone = gone || !name_has_owner(bus.get(), RD_NAME);
      } catch (const std::exception&) {
        gone = true;
      }
      if (gone) ended(e.what());
      throw;
    }
  }

  // --- signal handlers, on the loop thread ----------------------------

  static void on_node(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
    auto* h = static_cast<Heard*>(data);
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    std::lock_guard lock(h->mutex);
    h->nodes[path] = id;
    h->changed.notify_all();
  }

  static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                GVariant*, gpointer data) {
    auto* h = static_cast<Heard*>(data);
    std::lock_guard lock(h->mutex);
    h->closed.insert(path);
    h->changed.notify_all();
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (old_owner == nullptr || old_owner[0] == '\0') return;
    auto* h = static_cast<Heard*>(data);
    std::lock_guard lock(h->mutex);
    ++h->owner_left;
    h->changed.notify_all();
  }

  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* h = static_cast<Heard*>(data);
    std::lock_guard lock(h->mutex);
    h->bus_closed = true;
    h->changed.notify_all();
  }
};

MutterRemote::MutterRemote() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(impl_->mutex);
  impl_->open_bus();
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
  std::lock_guard lock(impl_->pointer_mutex);
  impl_->pointer = Point{static_cast<int>(x), static_cast<int>(y)};
}

void MutterRemote::pointer_by(double dx, double dy) {
  impl_->notify("NotifyPointerMotionRelative", [&](const std::string&) { return g_variant_new("(dd)", dx, dy); });
  std::lock_guard lock(impl_->pointer_mutex);
  if (impl_->pointer) {
    impl_->pointer->x += static_cast<int>(dx);
    impl_->pointer->y += static_cast<int>(dy);
  }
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

bool MutterRemote::pointer(Point& at, bool* visible) const {
  std::lock_guard lock(impl_->pointer_mutex);
  if (!impl_->pointer) return false;
  at = *impl_->pointer;
  if (visible != nullptr) *visible = impl_->pointer_visible;
  return true;
}

void MutterRemote::saw_pointer(int x, int y, bool visible) {
  std::lock_guard lock(impl_->pointer_mutex);
  impl_->pointer = Point{x, y};
  impl_->pointer_visible = visible;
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
