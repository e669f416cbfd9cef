#pragma once

// The D-Bus plumbing of the Wayland sessions: synchronous calls on a private
// session-bus connection, and a GLib main loop thread that delivers its
// signals.

#include "platform/linux/wayland/glib_holders.h"

#include <exception>
#include <future>
#include <string>
#include <thread>

namespace vt::platform::wayland {

constexpr int CALL_TIMEOUT_MS = 3000;

// Calls `method` and waits for its reply (of `reply_type`, or any when
// null). Throws std::runtime_error naming the method and the remote error's
// message. `fds`, when given, receives the descriptors that came with it.
VariantPtr call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
                const char* method, GVariant* params, const char* reply_type, int timeout_ms = CALL_TIMEOUT_MS,
                GUnixFDList** fds = nullptr);

bool name_has_owner(GDBusConnection* bus, const char* name);

// A connection of our own to the session (or system) bus, which does not
// end the process when it closes. Throws std::runtime_error when there is
// none.
ConnectionPtr connect_bus(GBusType type);
ConnectionPtr connect_session_bus();

// One line on standard output, in one write, so that lines of other threads
// do not cut into it.
void log_line(const std::string& line);

// A GLib main loop on a thread of its own, for the signals of a connection
// made there.
class LoopThread {
 public:
  LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  // Stops the loop and joins its thread.
  ~LoopThread();

  GMainContext* context() const { return context_.get(); }

  // Runs `f` on the loop thread and waits for it: what is set up there (a
  // connection, its subscriptions) delivers its signals there. An exception
  // of `f` is thrown here. Never call from the loop thread itself.
  template <class F>
  void run(F&& f) {
    struct Job {
      F* f;
      std::promise<void> done;
    } job{&f, {}};
    auto future = job.done.get_future();
    g_main_context_invoke(
        context_.get(),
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

 private:
  MainContextPtr context_{g_main_context_new()};
  MainLoopPtr loop_{g_main_loop_new(context_.get(), FALSE)};
  std::thread thread_;
};

}  // namespace vt::platform::wayland
