#include "platform/linux/wayland/desktop_layout.h"

#include "platform/linux/wayland/dbus_calls.h"
#include "platform/linux/wayland/glib_holders.h"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace vt::platform::wayland {
namespace {

constexpr const char* INPUT_SOURCES = "org.gnome.desktop.input-sources";

// "de+nodeadkeys" as GNOME writes an xkb source: the layout and its variant.
KeymapNames from_source(const std::string& id) {
  KeymapNames names;
  const auto plus = id.find('+');
  names.layout = id.substr(0, plus);
  if (plus != std::string::npos) names.variant = id.substr(plus + 1);
  return names;
}

std::optional<KeymapNames> gnome_source() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (schemas == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, INPUT_SOURCES, TRUE);
  if (schema == nullptr) return std::nullopt;
  // The most recently used source is the one in use; older GNOME keeps the
  // current one first in its sources.
  std::vector<const char*> keys;
  if (g_settings_schema_has_key(schema, "mru-sources")) keys.push_back("mru-sources");
  if (g_settings_schema_has_key(schema, "sources")) keys.push_back("sources");
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new(INPUT_SOURCES);
  std::optional<KeymapNames> found;
  for (const char* key : keys) {
    VariantPtr list(g_settings_get_value(settings, key));
    if (!g_variant_is_of_type(list.get(), G_VARIANT_TYPE("a(ss)"))) continue;
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const gchar* type = nullptr;
    const gchar* id = nullptr;
    while (!found && g_variant_iter_next(&iter, "(&s&s)", &type, &id)) {
      if (std::string(type) == "xkb" && id[0] != '\0') found = from_source(id);
    }
    if (found) break;
  }
  g_object_unref(settings);
  return found;
}

std::string locale_property(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.locale1", "/org/freedesktop/locale1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.locale1", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (reply == nullptr) return {};
  VariantPtr held(reply);
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  VariantPtr value(inner);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) return {};
  std::string text = g_variant_get_string(inner, nullptr);
  return text.substr(0, text.find(','));
}

std::optional<KeymapNames> system_layout() {
  ConnectionPtr bus;
  try {
    bus = connect_bus(G_BUS_TYPE_SYSTEM);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  KeymapNames names;
  names.layout = locale_property(bus.get(), "X11Layout");
  names.variant = locale_property(bus.get(), "X11Variant");
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (names.layout.empty()) return std::nullopt;
  return names;
}

}  // namespace

KeymapNames desktop_keymap_names() {
  if (auto names = gnome_source()) return *names;
  if (auto names = system_layout()) return *names;
  return session_keymap_names();
}

}  // namespace vt::platform::wayland
