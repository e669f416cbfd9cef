#include "bench/wayland/bare_client.h"

#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace vt::bench {
namespace {

GVariant* call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
               const char* method, GVariant* params, const char* type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, params,
                                                type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  if (reply == nullptr) {
    const std::string text = std::string(method) + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  return reply;
}

std::string object_path(GVariant* reply) {
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

}  // namespace

struct BareClient::Impl {
  GDBusConnection* bus = nullptr;
  std::string rd, stream_path;
  std::uint32_t node = 0;
  bool have_node = false;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_stream_events events{};

  mutable std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;

  static void on_node(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    g_variant_get(params, "(u)", &impl->node);
    impl->have_node = true;
  }

  static void on_process(void* self) {
    auto* impl = static_cast<Impl*>(self);
    while (pw_buffer* b = pw_stream_dequeue_buffer(impl->stream)) {
      const spa_data& d = b->buffer->datas[0];
      if (d.chunk != nullptr && d.chunk->size > 0) {
        std::lock_guard lock(impl->mutex);
        impl->times.push_back(std::chrono::steady_clock::now());
      }
      pw_stream_queue_buffer(impl->stream, b);
    }
  }
};

BareClient::BareClient() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  GError* error = nullptr;
  i.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (i.bus == nullptr) throw std::runtime_error(std::string("session bus: ") + error->message);
  i.rd = object_path(call(i.bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                          "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)"));
  GVariant* id_reply = call(i.bus, "org.gnome.Mutter.RemoteDesktop", i.rd, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
  GVariant* id = nullptr;
  g_variant_get(id_reply, "(v)", &id);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", id);
  const std::string sc = object_path(call(i.bus, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                                          "org.gnome.Mutter.ScreenCast", "CreateSession",
                                          g_variant_new("(a{sv})", &options), "(o)"));
  g_variant_unref(id_reply);
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(1));
  i.stream_path = object_path(call(i.bus, "org.gnome.Mutter.ScreenCast", sc, "org.gnome.Mutter.ScreenCast.Session",
                                   "RecordMonitor", g_variant_new("(sa{sv})", "", &options), "(o)"));
  // Signals come to the default main context, iterated here until the node is known.
  const guint sub = g_dbus_connection_signal_subscribe(
      i.bus, "org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
      i.stream_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_node, &i, nullptr);
  g_variant_unref(call(i.bus, "org.gnome.Mutter.RemoteDesktop", i.rd, "org.gnome.Mutter.RemoteDesktop.Session",
                       "Start", nullptr, nullptr));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!i.have_node && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  g_dbus_connection_signal_unsubscribe(i.bus, sub);
  if (!i.have_node) throw std::runtime_error("no PipeWireStreamAdded");

  pw_init(nullptr, nullptr);
  i.loop = pw_thread_loop_new("bare", nullptr);
  i.context = pw_context_new(pw_thread_loop_get_loop(i.loop), nullptr, 0);
  pw_thread_loop_start(i.loop);
  pw_thread_loop_lock(i.loop);
  i.core = pw_context_connect(i.context, nullptr, 0);
  if (i.core == nullptr) {
    pw_thread_loop_unlock(i.loop);
    throw std::runtime_error("no PipeWire");
  }
  i.stream = pw_stream_new(i.core, "bare", pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", nullptr));
  i.events.version = PW_VERSION_STREAM_EVENTS;
  i.events.process = &Impl::on_process;
  pw_stream_add_listener(i.stream, &i.listener, &i.events, &i);
  std::uint8_t storage[512];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof storage);
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRA);
  spa_pod_builder_pop(&b, &choice);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
  pw_stream_connect(i.stream, PW_DIRECTION_INPUT, i.node,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(i.loop);
}

BareClient::~BareClient() {
  Impl& i = *impl_;
  if (i.loop != nullptr) {
    pw_thread_loop_lock(i.loop);
    if (i.stream != nullptr) pw_stream_destroy(i.stream);
    if (i.core != nullptr) pw_core_disconnect(i.core);
    pw_thread_loop_unlock(i.loop);
    pw_thread_loop_stop(i.loop);
    pw_context_destroy(i.context);
    pw_thread_loop_destroy(i.loop);
  }
  if (i.bus != nullptr) {
    if (!i.rd.empty()) {
      GVariant* r = g_dbus_connection_call_sync(i.bus, "org.gnome.Mutter.RemoteDesktop", i.rd.c_str(),
                                                "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    g_object_unref(i.bus);
  }
}

std::vector<std::chrono::steady_clock::time_point> BareClient::arrivals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->times;
}

std::size_t BareClient::count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->times.size();
}

void BareClient::pointer_to(double x, double y) {
  g_variant_unref(call(impl_->bus, "org.gnome.Mutter.RemoteDesktop", impl_->rd,
                       "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionAbsolute",
                       g_variant_new("(sdd)", impl_->stream_path.c_str(), x, y), nullptr));
}

}  // namespace vt::bench
