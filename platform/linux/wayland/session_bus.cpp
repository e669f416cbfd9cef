#include "platform/linux/wayland/session_bus.h"

#include <utility>

namespace vt::platform::wayland {

SessionBus::SessionBus(const char* service, const char* session_iface,
                       std::function<std::vector<guint>(GDBusConnection*)> subscribe, std::function<void()> reset)
    : service_(service), session_iface_(session_iface), subscribe_(std::move(subscribe)), reset_(std::move(reset)) {}

SessionBus::~SessionBus() { drop(); }

void SessionBus::open() {
  if (is_open()) return;
  drop();
  {
    std::lock_guard lock(news_.mutex);
    news_.closed.clear();
    news_.owner_left = 0;
    news_.bus_closed = false;
    reset_();
  }
  owner_left_seen_ = 0;
  loop_.run([&] {
    bus_ = connect_session_bus();
    GDBusConnection* b = bus_.get();
    closed_handler_ = g_signal_connect(b, "closed", G_CALLBACK(&SessionBus::on_bus_closed), &news_);
    subscriptions_ = subscribe_(b);
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        b, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", service_,
        G_DBUS_SIGNAL_FLAGS_NONE, &SessionBus::on_owner_changed, &news_, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(b, service_, session_iface_, "Closed", nullptr,
                                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &SessionBus::on_session_closed, &news_, nullptr));
  });
}

void SessionBus::drop() {
  if (!bus_) return;
  loop_.run([&] {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    if (closed_handler_ != 0) g_signal_handler_disconnect(bus_.get(), closed_handler_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    bus_.reset();
  });
  subscriptions_.clear();
  closed_handler_ = 0;
}

SessionBus::Change SessionBus::take_change() {
  std::lock_guard lock(news_.mutex);
  const bool left = news_.owner_left != owner_left_seen_;
  owner_left_seen_ = news_.owner_left;
  if (news_.bus_closed) return Change::bus_closed;
  return left ? Change::owner_left : Change::none;
}

bool SessionBus::session_closed(const std::string& path) {
  std::lock_guard lock(news_.mutex);
  return !path.empty() && news_.closed.count(path) != 0;
}

void SessionBus::forget_session(const std::string& path) {
  std::lock_guard lock(news_.mutex);
  news_.closed.erase(path);
}

bool SessionBus::service_gone() {
  if (!is_open()) return true;
  try {
    return !name_has_owner(bus_.get(), service_);
  } catch (const std::exception&) {
    return true;
  }
}

void SessionBus::on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* params, gpointer data) {
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (old_owner == nullptr || old_owner[0] == '\0') return;
  auto* news = static_cast<BusNews*>(data);
  std::lock_guard lock(news->mutex);
  ++news->owner_left;
  news->changed.notify_all();
}

void SessionBus::on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                   GVariant*, gpointer data) {
  auto* news = static_cast<BusNews*>(data);
  std::lock_guard lock(news->mutex);
  news->closed.insert(path);
  news->changed.notify_all();
}

void SessionBus::on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* news = static_cast<BusNews*>(data);
  std::lock_guard lock(news->mutex);
  news->bus_closed = true;
  news->changed.notify_all();
}

}  // namespace vt::platform::wayland
