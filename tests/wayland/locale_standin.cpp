// A stand-in for systemd-localed on the test desktop's system bus: mutter
// takes its keyboard layout from org.freedesktop.locale1's X11Layout, as a
// PC's own set-up gives it. Prints "ready" once the name is owned.
//
// usage: vt_locale_standin LAYOUT

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.locale1">
    <property name="X11Layout" type="s" access="read"/>
    <property name="X11Model" type="s" access="read"/>
    <property name="X11Variant" type="s" access="read"/>
    <property name="X11Options" type="s" access="read"/>
  </interface>
</node>)";

const char* layout = "us";

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
  if (std::strcmp(name, "X11Layout") == 0) return g_variant_new_string(layout);
  if (std::strcmp(name, "X11Model") == 0) return g_variant_new_string("pc105");
  return g_variant_new_string("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LAYOUT\n", argv[0]);
    return 2;
  }
  layout = argv[1];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no system bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  const GDBusInterfaceVTable vtable{nullptr, get_property, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/locale1", node->interfaces[0], &vtable, nullptr,
                                        nullptr, &error) == 0) {
    std::fprintf(stderr, "cannot register: %s\n", error->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.locale1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
