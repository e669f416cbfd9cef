// A remote-desktop session through the desktop portals, made as their
// documentation says: RemoteDesktop.CreateSession, SelectDevices (keyboard
// and pointer), ScreenCast.SelectSources on the same session (one monitor),
// Start (the dialog on the PC), then OpenPipeWireRemote for a PipeWire
// connection that can read the node Start named.
//
// Each of those but the last answers through a Request object: the call
// names a handle_token, the portal's Response signal comes on the object
// path made of our unique name and that token, and the subscription to it
// is in place (one for every request, made with the connection) before any
// call is made. The signal handlers only note what they heard; the
// hand-shake thread waits for it.
//
// The session is a remote-desktop one, so the permission persists through
// SelectDevices (RemoteDesktop version 2 and later); the portal refuses
// persist_mode on the screen-cast sources of such a session, so none is
// asked there. A portal that cannot persist asks every session.
//
// A portal without RemoteDesktop (the wlroots desktops' backend offers only
// ScreenCast) gets a screen-cast session of its own: ScreenCast's
// CreateSession, SelectSources and Start, the permission persisting through
// SelectSources (ScreenCast version 4 and later). Its input goes elsewhere.

#include "platform/linux/wayland/portal_remote.h"

#include "engine/config.h"
#include "platform/linux/wayland/dbus_calls.h"
#include "platform/linux/wayland/glib_holders.h"
#include "platform/linux/wayland/restore_token_file.h"
#include "platform/linux/wayland/session_bus.h"

#include <X11/keysym.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vt::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* RD_IFACE = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* SC_IFACE = "org.freedesktop.portal.ScreenCast";
constexpr const char* REQUEST_IFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_IFACE = "org.freedesktop.portal.Session";

constexpr std::uint32_t DEVICE_KEYBOARD = 1;
constexpr std::uint32_t DEVICE_POINTER = 2;
constexpr std::uint32_t SOURCE_MONITOR = 1;
constexpr std::uint32_t CURSOR_EMBEDDED = 2;
constexpr std::uint32_t CURSOR_METADATA = 4;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr std::uint32_t RESPONSE_OK = 0;
constexpr std::uint32_t RESPONSE_CANCELLED = 1;

// How long stream() waits for a hand-shake under way; the dialog itself may
// take as long as the person at the PC likes.
constexpr auto STREAM_WAIT = 1500ms;
// The requests before and after the dialog are answered at once.
constexpr auto REQUEST_TIMEOUT = 10s;
// Takers that come with the one whose dialog was refused (the page's second
// channel, a screen-text crop) do not ask again.
constexpr auto REASK_AFTER = 2s;

struct Response {
  std::uint32_t code = 2;
  VariantPtr results;
};

GVariant* lookup(GVariant* dict, const char* key, const GVariantType* type) {
  return dict != nullptr ? g_variant_lookup_value(dict, key, type) : nullptr;
}

std::uint32_t portal_property(GDBusConnection* bus, const char* iface, const char* name, std::uint32_t absent) {
  try {
    auto reply = call(bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", iface, name), "(v)");
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    return g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : absent;
  } catch (const std::exception&) {
    return absent;
  }
}

// What one hand-shake ended with.
struct Outcome {
  enum Kind { started, refused, failed, aborted } kind = failed;
  std::string why;
  std::string session;
  CastStream cast;
  bool restored = false;  // a kept permission was sent
};

}  // namespace

struct PortalRemote::Impl {
  struct Aborted {};

  explicit Impl(std::filesystem::path token_file) : tokens(std::move(token_file)) {}

  RestoreTokenFile tokens;
  // Its loop thread is stopped last of all: the handlers below run on it.
  SessionBus bus{PORTAL_NAME, SESSION_IFACE,
                 [this](GDBusConnection* b) {
                   std::string unique = g_dbus_connection_get_unique_name(b);
                   if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
                   std::replace(unique.begin(), unique.end(), '.', '_');
                   sender = unique;
                   return std::vector<guint>{g_dbus_connection_signal_subscribe(
                       b, PORTAL_NAME, REQUEST_IFACE, "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                       &Impl::on_response, this, nullptr)};
                 },
                 [this] { responses.clear(); }};
  std::map<std::string, Response> responses;  // request path -> its answer, under bus.news().mutex

  mutable std::mutex mutex;  // everything below
  std::condition_variable settled;  // a hand-shake ended
  std::string sender;  // our unique name as request paths spell it

  std::thread handshake_thread;
  bool asking = false;
  std::atomic<bool> quitting{false};  // read by the hand-shake thread under the news mutex
  std::atomic<unsigned> request_count{0};

  std::string session;  // the portal session; empty when none
  bool running = false;
  CastStream cast;
  std::uint64_t generation = 0;

  DesktopConsent consent = DesktopConsent::not_asked;
  std::optional<Clock::time_point> refused_at;
  Backoff backoff;
  std::string down_reason;  // why there is no session; empty while one runs
  bool said_down = false;
  bool ever_ran = false;

  ~Impl() {
    quitting = true;
    {
      std::lock_guard lock(bus.news().mutex);
      bus.news().changed.notify_all();
    }
    settled.notify_all();
    if (handshake_thread.joinable()) handshake_thread.join();
    std::lock_guard lock(mutex);
    end_session();
    bus.drop();
  }

  // --- the session (mutex held) ---------------------------------------

  // Takes in what the bus said since: a session that ended there is over.
  void absorb() {
    std::string why;
    bool by_the_pc = false;
    switch (bus.take_change()) {
      case SessionBus::Change::bus_closed: why = "the session bus closed"; break;
      case SessionBus::Change::owner_left: why = "the desktop portal left the session bus"; break;
      case SessionBus::Change::none: by_the_pc = bus.session_closed(session); break;
    }
    if (asking || (!running && session.empty())) return;
    if (by_the_pc) {
      // Someone at the PC stopped it (or the desktop did): asking again at
      // once would put the dialog straight back, so the next viewer does.
      end_session();
      consent = DesktopConsent::refused;
      refused_at = Clock::now();
      down_reason = "the PC ended the remote control";
      log_line("Desktop portal: the PC ended the remote control (asked again for the next viewer)");
    } else if (!why.empty()) {
      ended(why);
    }
  }

  CastStream ensure(std::unique_lock<std::mutex>& lock) {
    absorb();
    if (running) return cast;
    if (!asking) {
      if (refused_at) throw std::runtime_error("the PC refused the remote control");
      if (!backoff.due()) throw std::runtime_error(down_reason);
      begin_handshake();
    }
    settled.wait_for(lock, STREAM_WAIT, [&] { return !asking || quitting; });
    if (running) return cast;
    if (asking) throw std::runtime_error("waiting for the PC to allow the remote control");
    throw std::runtime_error(refused_at ? std::string("the PC refused the remote control") : down_reason);
  }

  void begin_handshake() {
    if (handshake_thread.joinable()) handshake_thread.join();  // ended already: asking is false
    bus.open();
    asking = true;
    ConnectionPtr b(G_DBUS_CONNECTION(g_object_ref(bus.get())));
    handshake_thread = std::thread([this, b = std::move(b), from = sender]() mutable {
      Outcome outcome = handshake(b.get(), from);
      finish(outcome);
    });
  }

  // Runs on the hand-shake thread, without the mutex.
  Outcome handshake(GDBusConnection* b, const std::string& from) {
    Outcome out;
    try {
      if (!name_has_owner(b, PORTAL_NAME)) throw std::runtime_error("no desktop portal on the session bus");
      const std::uint32_t rd_version = portal_property(b, RD_IFACE, "version", 0);
      const std::uint32_t sc_version = portal_property(b, SC_IFACE, "version", 0);
      if (sc_version == 0) throw std::runtime_error("the desktop portal offers no screen cast");
      // Where the portal has a remote desktop, the session is one; otherwise
      // it only casts.
      const bool remote = rd_version != 0;
      const char* session_iface = remote ? RD_IFACE : SC_IFACE;
      const std::uint32_t cursors = portal_property(b, SC_IFACE, "AvailableCursorModes", CURSOR_EMBEDDED);

      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(("vts" + std::to_string(++request_count)).c_str()));
      Response created = ask(b, from, session_iface, "CreateSession", "", options, REQUEST_TIMEOUT);
      if (created.code != RESPONSE_OK) throw std::runtime_error("the portal made no session");
      {
        const gchar* handle = nullptr;
        if (!g_variant_lookup(created.results.get(), "session_handle", "&s", &handle) || handle == nullptr ||
            !g_variant_is_object_path(handle)) {
          throw std::runtime_error("the portal named no session");
        }
        out.session = handle;
        std::lock_guard lock(mutex);
        session = out.session;
      }

      const bool persist = remote ? rd_version >= 2 : sc_version >= 4;
      const std::string token = persist ? tokens.load() : std::string();
      const auto ask_to_persist = [&] {
        if (!persist) return;
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        if (!token.empty()) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      };
      if (remote) {
        const std::uint32_t devices =
            portal_property(b, RD_IFACE, "AvailableDeviceTypes", DEVICE_KEYBOARD | DEVICE_POINTER);
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types",
                              g_variant_new_uint32((DEVICE_KEYBOARD | DEVICE_POINTER) & devices));
        ask_to_persist();
        if (ask(b, from, RD_IFACE, "SelectDevices", out.session, options, REQUEST_TIMEOUT).code != RESPONSE_OK) {
          throw std::runtime_error("the portal offers no keyboard and pointer");
        }
      }

      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      if (!remote) ask_to_persist();
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_MONITOR));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      // The feed draws its own marker where the cursor data says; a portal
      // without that draws the cursor into the picture instead.
      if (sc_version >= 2) {
        g_variant_builder_add(&options, "{sv}", "cursor_mode",
                              g_variant_new_uint32((cursors & CURSOR_METADATA) != 0 ? CURSOR_METADATA : CURSOR_EMBEDDED));
      }
      if (ask(b, from, SC_IFACE, "SelectSources", out.session, options, REQUEST_TIMEOUT).code != RESPONSE_OK) {
        throw std::runtime_error("the portal offers no monitor to cast");
      }

      {
        std::lock_guard lock(mutex);
        consent = DesktopConsent::waiting;
      }
      log_line(token.empty() ? "Desktop portal: waiting for the PC to allow the remote control (a dialog asks there)"
                             : "Desktop portal: asking with the permission kept from last time (the PC asks again "
                               "if it no longer holds)");
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      Response started = ask(b, from, session_iface, "Start", out.session, options, std::nullopt);
      if (started.code == RESPONSE_CANCELLED) {
        // A token that did not spare the dialog is no use any more.
        if (!token.empty()) tokens.drop();
        out.kind = Outcome::refused;
        return out;
      }
      if (started.code != RESPONSE_OK) throw std::runtime_error("the portal could not start the remote control");
      read_streams(started.results.get(), out.cast);
      if (remote) warm_up_devices(b, out.session);
      if (persist) {
        const gchar* given = nullptr;
        if (g_variant_lookup(started.results.get(), "restore_token", "&s", &given) && given != nullptr &&
            given[0] != '\0') {
          if (!tokens.save(given)) tokens.drop();
        } else {
          tokens.drop();
        }
      }
      out.restored = !token.empty();
      out.kind = Outcome::started;
    } catch (const Aborted&) {
      out.kind = Outcome::aborted;
    } catch (const std::exception& e) {
      out.kind = Outcome::failed;
      out.why = e.what();
    }
    return out;
  }

  // Calls a method that answers through a Request object and waits for the
  // Response; `wait` unset waits as long as the person at the PC takes.
  Response ask(GDBusConnection* b, const std::string& from, const char* iface, const char* method,
               const std::string& on_session, GVariantBuilder& options, std::optional<Clock::duration> wait) {
    const std::string token = "vt" + std::to_string(++request_count);
    const std::string expected = std::string(PORTAL_PATH) + "/request/" + from + "/" + token;
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant* params = nullptr;
    if (on_session.empty()) {
      params = g_variant_new("(a{sv})", &options);
    } else if (std::string_view(method) == "Start") {
      params = g_variant_new("(osa{sv})", on_session.c_str(), "", &options);
    } else {
      params = g_variant_new("(oa{sv})", on_session.c_str(), &options);
    }
    auto reply = call(b, PORTAL_NAME, PORTAL_PATH, iface, method, params, "(o)");
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    const std::string path = handle != nullptr ? handle : expected;

    BusNews& news = bus.news();
    std::unique_lock lock(news.mutex);
    const std::uint64_t owner_left = news.owner_left;
    const auto answered = [&] { return responses.count(path) != 0 || responses.count(expected) != 0; };
    const auto over = [&] {
      return answered() || news.bus_closed || news.owner_left != owner_left ||
             (!on_session.empty() && news.closed.count(on_session) != 0) || stopping();
    };
    if (wait) {
      news.changed.wait_for(lock, *wait, over);
    } else {
      news.changed.wait(lock, over);
    }
    if (stopping()) throw Aborted{};
    if (!answered()) {
      if (news.bus_closed) throw std::runtime_error("the session bus closed");
      if (news.owner_left != owner_left) throw std::runtime_error("the desktop portal left the session bus");
      if (!on_session.empty() && news.closed.count(on_session) != 0) {
        throw std::runtime_error("the desktop ended the remote control");
      }
      throw std::runtime_error(std::string(method) + ": the portal did not answer");
    }
    auto found = responses.find(path);
    if (found == responses.end()) found = responses.find(expected);
    Response r = std::move(found->second);
    responses.erase(found);
    return r;
  }

  bool stopping() const { return quitting; }

  // A compositor may drop the first key and pointer events of a new session
  // (its virtual devices are still being set up): a Shift tap, which types
  // nothing, and a pointer motion by nothing take their place.
  static void warm_up_devices(GDBusConnection* b, const std::string& on_session) {
    try {
      for (const std::uint32_t state : {1u, 0u}) {
        call(b, PORTAL_NAME, PORTAL_PATH, RD_IFACE, "NotifyKeyboardKeysym",
             g_variant_new("(o@a{sv}iu)", on_session.c_str(), no_options(), XK_Shift_L, state), nullptr);
      }
      call(b, PORTAL_NAME, PORTAL_PATH, RD_IFACE, "NotifyPointerMotion",
           g_variant_new("(o@a{sv}dd)", on_session.c_str(), no_options(), 0.0, 0.0), nullptr);
    } catch (const std::exception&) {
      // The session's first real input may then be lost; nothing worse.
    }
  }

  static void read_streams(GVariant* results, CastStream& cast) {
    VariantPtr streams(lookup(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0) throw std::runtime_error("the portal casts no monitor");
    guint32 node = 0;
    GVariant* props = nullptr;
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &props);
    VariantPtr held(props);
    gint32 w = 0, h = 0;
    if (!g_variant_lookup(props, "size", "(ii)", &w, &h) || w <= 0 || h <= 0) {
      throw std::runtime_error("the monitor's stream has no size");
    }
    cast.node = node;
    cast.width = w;
    cast.height = h;
  }

  // The hand-shake thread's last act: what it found becomes the state.
  void finish(Outcome& out) {
    std::lock_guard lock(mutex);
    asking = false;
    if (quitting || out.kind == Outcome::aborted) {
      settled.notify_all();
      return;
    }
    switch (out.kind) {
      case Outcome::started:
        running = true;
        cast = out.cast;
        cast.generation = ++generation;
        consent = DesktopConsent::allowed;
        backoff.reset();
        refused_at.reset();
        if (said_down && ever_ran) log_line("Desktop portal remote control is back");
        log_line(out.restored ? "Desktop portal: remote control allowed (with the permission kept from last time)"
                              : "Desktop portal: the PC allowed the remote control");
        said_down = false;
        down_reason.clear();
        ever_ran = true;
        break;
      case Outcome::refused:
        end_session();
        consent = DesktopConsent::refused;
        refused_at = Clock::now();
        down_reason = "the PC refused the remote control";
        log_line("Desktop portal: the PC refused the remote control (asked again for the next viewer)");
        break;
      case Outcome::failed:
      case Outcome::aborted:
        end_session();
        if (consent == DesktopConsent::waiting) consent = DesktopConsent::not_asked;
        went_down(out.why);
        backoff.failed();
        break;
    }
    settled.notify_all();
  }

  // Closes and forgets the session, if any.
  void end_session() {
    running = false;
    if (bus.is_open() && !session.empty()) {
      try {
        call(bus.get(), PORTAL_NAME, session, SESSION_IFACE, "Close", nullptr, nullptr, 1000);
      } catch (const std::exception&) {
        // Closed already, or the portal is gone: nothing left to close.
      }
    }
    bus.forget_session(session);
    session.clear();
  }

  void went_down(const std::string& why) {
    if (!said_down) log_line("Desktop portal unavailable: " + why + " (retrying)");
    said_down = true;
    down_reason = why;
  }

  // A session that ended on its own: the next use makes a new one at once,
  // and the PC is asked again.
  void ended(const std::string& why) {
    end_session();
    went_down(why);
    consent = DesktopConsent::not_asked;
    backoff.reset();
  }

  // Sends one input call of the running session, its arguments made by
  // `params(session, node)`; never starts a session, so that input never
  // waits for the dialog.
  template <class Params>
  void notify(const char* method, Params&& params) {
    std::lock_guard lock(mutex);
    absorb();
    if (!running) {
      throw std::runtime_error(asking ? "the PC has not allowed the remote control yet"
                                      : (down_reason.empty() ? "no remote control session" : down_reason));
    }
    try {
      call(bus.get(), PORTAL_NAME, PORTAL_PATH, RD_IFACE, method, params(session.c_str(), cast.node), nullptr);
    } catch (const std::exception& e) {
      if (bus.service_gone()) ended(e.what());
      throw;
    }
  }

  static GVariant* no_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  // --- on the loop thread ----------------------------------------------

  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    auto* impl = static_cast<Impl*>(data);
    Response r;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &r.code, &results);
    r.results.reset(results);
    BusNews& news = impl->bus.news();
    std::lock_guard lock(news.mutex);
    impl->responses[path] = std::move(r);
    news.changed.notify_all();
  }
};

PortalRemote::PortalRemote(std::filesystem::path token_file) : impl_(std::make_unique<Impl>(std::move(token_file))) {
  std::lock_guard lock(impl_->mutex);
  impl_->bus.open();
}

PortalRemote::~PortalRemote() = default;

namespace {

// Whether the session bus's desktop portal has each of `ifaces`. Portals are
// usually started by the bus when first called: this call may start it.
bool portal_has(std::initializer_list<const char*> ifaces) {
  try {
    auto bus = connect_session_bus();
    bool all = true;
    for (const char* iface : ifaces) {
      ErrorSlot error;
      GVariant* reply = g_dbus_connection_call_sync(bus.get(), PORTAL_NAME, PORTAL_PATH,
                                                    "org.freedesktop.DBus.Properties", "Get",
                                                    g_variant_new("(ss)", iface, "version"), G_VARIANT_TYPE("(v)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out());
      if (reply == nullptr) {
        all = false;
        break;
      }
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return all;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool PortalRemote::offered() { return portal_has({RD_IFACE, SC_IFACE}); }

bool PortalRemote::screen_cast_offered() { return portal_has({SC_IFACE}); }

CastStream PortalRemote::stream() {
  std::unique_lock lock(impl_->mutex);
  return impl_->ensure(lock);
}

int PortalRemote::pipewire_remote(std::uint64_t generation) {
  std::lock_guard lock(impl_->mutex);
  impl_->absorb();
  if (!impl_->running || impl_->cast.generation != generation) throw std::runtime_error("the remote control ended");
  GUnixFDList* fds = nullptr;
  auto reply = call(impl_->bus.get(), PORTAL_NAME, PORTAL_PATH, SC_IFACE, "OpenPipeWireRemote",
                    g_variant_new("(o@a{sv})", impl_->session.c_str(), Impl::no_options()), "(h)",
                    CALL_TIMEOUT_MS, &fds);
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  int fd = -1;
  if (fds != nullptr) {
    fd = g_unix_fd_list_get(fds, index, nullptr);  // a copy of our own; the list closes its own
    g_object_unref(fds);
  }
  if (fd < 0) throw std::runtime_error("the portal gave no PipeWire connection");
  return fd;
}

void PortalRemote::taker_arrived() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->refused_at && Clock::now() - *impl_->refused_at >= REASK_AFTER) {
    impl_->refused_at.reset();
    impl_->backoff.reset();
  }
}

bool PortalRemote::current(std::uint64_t generation) {
  std::lock_guard lock(impl_->mutex);
  impl_->absorb();
  return impl_->running && impl_->cast.generation == generation;
}

void PortalRemote::lost(std::uint64_t generation, const std::string& why) {
  std::lock_guard lock(impl_->mutex);
  impl_->absorb();
  if (impl_->running && impl_->cast.generation == generation) impl_->ended(why);
}

void PortalRemote::pointer_to(double x, double y) {
  impl_->notify("NotifyPointerMotionAbsolute", [&](const char* session, std::uint32_t node) {
    return g_variant_new("(o@a{sv}udd)", session, Impl::no_options(), node, x, y);
  });
  placed_pointer(static_cast<int>(x), static_cast<int>(y));
}

void PortalRemote::pointer_by(double dx, double dy) {
  impl_->notify("NotifyPointerMotion", [&](const char* session, std::uint32_t) {
    return g_variant_new("(o@a{sv}dd)", session, Impl::no_options(), dx, dy);
  });
  pointer_moved_by(dx, dy);
}

void PortalRemote::button(std::int32_t evdev_code, bool down) {
  impl_->notify("NotifyPointerButton", [&](const char* session, std::uint32_t) {
    return g_variant_new("(o@a{sv}iu)", session, Impl::no_options(), evdev_code, down ? 1u : 0u);
  });
}

void PortalRemote::axis_steps(bool horizontal, int steps) {
  impl_->notify("NotifyPointerAxisDiscrete", [&](const char* session, std::uint32_t) {
    return g_variant_new("(o@a{sv}ui)", session, Impl::no_options(), horizontal ? 1u : 0u, steps);
  });
}

void PortalRemote::keysym(std::uint32_t sym, bool down) {
  impl_->notify("NotifyKeyboardKeysym", [&](const char* session, std::uint32_t) {
    return g_variant_new("(o@a{sv}iu)", session, Impl::no_options(), static_cast<std::int32_t>(sym), down ? 1u : 0u);
  });
}

ScreenSize PortalRemote::screen_size() {
  std::lock_guard lock(impl_->mutex);
  impl_->absorb();
  if (!impl_->running) throw std::runtime_error("the PC has not allowed the remote control yet");
  return {impl_->cast.width, impl_->cast.height};
}

DesktopConsent PortalRemote::consent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->consent;
}

std::shared_ptr<PortalRemote> shared_portal_remote() {
  static std::mutex mutex;
  static std::weak_ptr<PortalRemote> instance;
  std::lock_guard lock(mutex);
  auto held = instance.lock();
  if (!held) {
    std::filesystem::path token_file;
    try {
      token_file = Config::get_app_data_dir() / "portal_restore_token";
    } catch (const std::exception&) {
      // No folder to keep it in: the PC asks every session.
    }
    held = std::make_shared<PortalRemote>(token_file);
    instance = held;
  }
  return held;
}

}  // namespace vt::platform::wayland
