#pragma once

// What the remote-desktop sessions of mutter and of the desktop portal share
// on the session bus: a private connection with its own GLib loop thread,
// the news every session watches there (the bus closing, the service leaving
// it, its session objects' Closed signal), and the back-off of a session
// that cannot be had.

#include "platform/linux/wayland/dbus_calls.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vt::platform::wayland {

// What the bus said, as the loop thread heard it. Signal handlers touch only
// this (under its mutex), never the session, so that the session's owner may
// wait for the loop thread while holding the session's own mutex. A side's
// own news (its nodes, its answers) go under the same mutex and wake the
// same waiters.
struct BusNews {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> closed;  // session objects whose Closed signal came
  std::uint64_t owner_left = 0;  // times the service left the bus
  bool bus_closed = false;
};

// The connection; every member but the handlers' news is used under the
// owner's mutex.
class SessionBus {
 public:
  // `service` is the bus name whose leaving ends the sessions;
  // `session_iface` the interface whose Closed signal ends one;
  // `subscribe` makes the side's own subscriptions on a new connection (on
  // the loop thread) and returns their ids; `reset` clears the side's own
  // news (under news().mutex) before that.
  SessionBus(const char* service, const char* session_iface,
             std::function<std::vector<guint>(GDBusConnection*)> subscribe, std::function<void()> reset);
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus();

  // Connects when there is no open connection; throws std::runtime_error
  // when there is no session bus.
  void open();
  void drop();
  GDBusConnection* get() const { return bus_.get(); }
  bool is_open() const { return bus_ && !g_dbus_connection_is_closed(bus_.get()); }
  BusNews& news() { return news_; }

  enum class Change { none, bus_closed, owner_left };
  // What happened on the bus since the last look, the bus closing first.
  Change take_change();
  bool session_closed(const std::string& path);
  void forget_session(const std::string& path);
  // After a failed call: whether it failed because the bus closed or the
  // service left it, rather than refusing the call.
  bool service_gone();

 private:
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data);
  static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                GVariant*, gpointer data);
  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data);

  const char* service_;
  const char* session_iface_;
  std::function<std::vector<guint>(GDBusConnection*)> subscribe_;
  std::function<void()> reset_;
  LoopThread loop_;  // stopped last: the handlers run on it
  BusNews news_;
  ConnectionPtr bus_;
  gulong closed_handler_ = 0;
  std::vector<guint> subscriptions_;
  std::uint64_t owner_left_seen_ = 0;
};

// When a session may be tried again: 0.5 s after a failure, doubling to 5 s.
class Backoff {
 public:
  bool due() const { return std::chrono::steady_clock::now() >= next_; }
  void failed() {
    next_ = std::chrono::steady_clock::now() + step_;
    step_ = std::min<std::chrono::milliseconds>(step_ * 2, MAX);
  }
  // A session ran, or ended on its own: the next try may come at once.
  void reset() {
    next_ = std::chrono::steady_clock::now();
    step_ = FIRST;
  }

 private:
  static constexpr std::chrono::milliseconds FIRST{500};
  static constexpr std::chrono::milliseconds MAX{5000};
  std::chrono::steady_clock::time_point next_{};
  std::chrono::milliseconds step_ = FIRST;
};

}  // namespace vt::platform::wayland
