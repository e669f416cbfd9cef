#include "platform/linux/wayland/dbus_calls.h"

#include <gio/gunixfdlist.h>

#include <iostream>
#include <stdexcept>

namespace vt::platform::wayland {

VariantPtr call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
                const char* method, GVariant* params, const char* reply_type, int timeout_ms, GUnixFDList** fds) {
  ErrorSlot error;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, dest, path.c_str(), iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, fds, nullptr, error.out());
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

ConnectionPtr connect_bus(GBusType type) {
  const char* which = type == G_BUS_TYPE_SYSTEM ? "system" : "session";
  ErrorSlot error;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, error.out());
  if (address == nullptr) throw std::runtime_error(std::string("no ") + which + " bus: " + error.message());
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  g_free(address);
  if (bus == nullptr) {
    throw std::runtime_error(std::string("cannot connect to the ") + which + " bus: " + error.message());
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return ConnectionPtr(bus);
}

ConnectionPtr connect_session_bus() { return connect_bus(G_BUS_TYPE_SESSION); }

void log_line(const std::string& line) { std::cout << (line + "\n") << std::flush; }

LoopThread::LoopThread() {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_.get());
    g_main_context_pop_thread_default(context_.get());
  });
}

LoopThread::~LoopThread() {
  g_main_loop_quit(loop_.get());
  g_main_context_wakeup(context_.get());
  thread_.join();
}

}  // namespace vt::platform::wayland
