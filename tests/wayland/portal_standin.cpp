// A desktop portal of its own for the test desktop's session bus: the parts
// of org.freedesktop.portal.RemoteDesktop and org.freedesktop.portal.ScreenCast
// that a remote-control client uses, answered through Request objects as the
// real portal answers, and carried out by mutter's own remote-desktop and
// screen-cast interfaces, so that the pictures and the input are real.
//
// The consent dialog is a list of answers given on the command line, one
// per dialog ("allow" or "refuse", the last one repeating). A session started
// with persist_mode 2 gets a restore token; a later SelectDevices that sends
// it back starts without a dialog. What happens is printed, one line each:
//   ready | dialog shown | dialog allow | dialog refuse | restored |
//   select-devices token=<token or none> persist=<mode> |
//   start answered <code> | session closed
//
// With --rd-version 0 it has no RemoteDesktop at all, as the wlroots
// desktops' portal: ScreenCast sessions of their own (mutter's screen cast
// alone), their permission persisting through SelectSources, and the cursor
// hidden or embedded only; it then prints
//   select-sources token=<token or none> persist=<mode>
// instead of select-devices.
//
// usage: vt_portal_standin [--rd-version N] [--answers allow,refuse,...]

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// This path is both the object the two portal interfaces are exported on and the prefix of each
// request and session handle built below.
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* M_RD = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* M_RD_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* M_SC = "org.gnome.Mutter.ScreenCast";
constexpr const char* M_SC_SESSION = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* M_SC_STREAM = "org.gnome.Mutter.ScreenCast.Stream";

// The order of the two interfaces matters: main registers them by index, 0 for RemoteDesktop and 1
// for ScreenCast. GDBus checks the argument types of incoming calls against this description, so
// the handlers unpack their parameters without checking them again.
constexpr const char* PORTAL_XML = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxis"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// create_session registers one object of this shape for each session, at the session's own path.
// The Closed signal is emitted by hand in close_session.
constexpr const char* SESSION_XML = R"(<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// One portal session and the mutter objects behind it, filled in step by step: create_session sets
// the paths, the select calls the options, start the request, go the stream, and the stream signal
// the node. The sessions map owns it, so a Session pointer is good until its entry is erased.
struct Session {
  // The sender is the client's unique bus name. session_of compares it with the caller, and the
  // signals for this session are sent to it alone.
  std::string path, sender;
  // An empty rd_path means there is no remote-desktop session to start or stop, either because the
  // portal runs cast-only or because mutter has closed it. stream_path stays empty until go has
  // recorded the monitor.
  std::string rd_path, sc_path, stream_path;
  guint registration = 0;
  // Only mode 2 makes answer_start issue a restore token.
  std::uint32_t persist_mode = 0;
  // This is the token the client sent in, not the one handed out to it at the end of Start.
  std::string restore_token;
  // Kept in the portal's numbering and translated in go. The 2 (embedded) holds when SelectSources
  // is never called; a SelectSources without a cursor_mode sets 1 (hidden).
  std::uint32_t cursor_mode = 2;
  // Set once the stream has been announced. Until then input and OpenPipeWireRemote are refused,
  // and afterwards a further stream signal is ignored.
  bool started = false;
  // The PipeWire node id from mutter's signal, which the client gets in the Start results to find
  // its picture.
  std::uint32_t node = 0;
  std::string start_request;  // the Start request that waits for the stream
};

GDBusConnection* bus = nullptr;
GDBusNodeInfo* session_info = nullptr;
// 0 takes RemoteDesktop away and lets ScreenCast create sessions; 1 offers it but ignores the
// persistence options of SelectDevices; from 2 on they count.
unsigned rd_version = 2;
// Never empty, since start indexes it with size() - 1.
std::vector<std::string> answers = {"allow"};
// Counts the dialogs shown so far and so picks the next answer. A start restored from a token does
// not advance it.
std::size_t dialogs = 0;
// Tokens handed out and not yet used. They live in memory, so a token from an earlier run of this
// program leads to a dialog.
std::set<std::string> issued_tokens;
std::map<std::string, std::unique_ptr<Session>> sessions;  // by portal path
// Shared by request, session and restore tokens, so the numbers of one kind may have gaps.
unsigned token_serial = 0;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a test waiting for a line would
  // not see it in time.
  std::fflush(stdout);
}

// Turns a unique name into the form used in portal handles: ":1.42" becomes "1_42". Clients can
// work out the same path themselves and listen on it before they call.
std::string sender_part(const char* sender) {
  std::string s = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return s;
}

std::string option_string(GVariant* options, const char* key) {
  const gchar* value = nullptr;
  // "&s" lends a pointer into the options; the return copies it, so the result outlives them. A
  // value of another type counts as absent.
  if (g_variant_lookup(options, key, "&s", &value) && value != nullptr) return value;
  return {};
}

// A key that is missing or not of type "u" gives the absent value.
std::uint32_t option_u(GVariant* options, const char* key, std::uint32_t absent) {
  guint32 value = 0;
  return g_variant_lookup(options, key, "u", &value) ? value : absent;
}

// Calls mutter and waits up to five seconds. The caller owns the returned variant; on failure it
// is null and error, if given, is set. The main loop dispatches nothing while this waits, so
// signals that arrive meanwhile are handled after the calling handler has returned.
GVariant* mutter(const char* dest, const std::string& path, const char* iface, const char* method, GVariant* params,
                 GError** error) {
  return g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     5000, nullptr, error);
}

// Sends the Response signal to the one client from the request's path; no Request object needs to
// be registered for that. The codes used here are 0 for success, 1 for refused and 2 for failed. A
// floating results variant is consumed.
void respond(const std::string& sender, const std::string& request, std::uint32_t code, GVariant* results) {
  g_dbus_connection_emit_signal(bus, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", code, results), nullptr);
}

// Answers after the method's own reply, as the real portal does.
void respond_later(const std::string& sender, const std::string& request, std::uint32_t code, GVariant* results,
                   guint delay_ms) {
  // Holds copies of the strings, because the session may be closed and erased before the timer
  // fires.
  struct Later {
    std::string sender, request;
    std::uint32_t code;
    GVariant* results;
  };
  // The results arrive floating, so sinking them makes this struct an owner until the callback has
  // sent them and drops the reference.
  auto* later = new Later{sender, request, code, g_variant_ref_sink(results)};
  // The timer fires from the main loop, after the handler that set it has returned and queued its
  // method reply. G_SOURCE_REMOVE makes it fire once, which the delete depends on.
  g_timeout_add(delay_ms, [](gpointer data) -> gboolean {
    auto* l = static_cast<Later*>(data);
    respond(l->sender, l->request, l->code, l->results);
    g_variant_unref(l->results);
    delete l;
    return G_SOURCE_REMOVE;
  }, later);
}

GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// From sender ":1.42" and handle_token "abc" this gives PORTAL_PATH + "/request/1_42/abc". Without
// a handle_token a serial number such as "t1" takes its place.
std::string request_path(const char* sender, GVariant* options) {
  std::string token = option_string(options, "handle_token");
  if (token.empty()) token = "t" + std::to_string(++token_serial);
  return std::string(PORTAL_PATH) + "/request/" + sender_part(sender) + "/" + token;
}

// Stops mutter's side, tells the client if asked to, and unregisters the session object. It leaves
// the map entry alone: the caller erases that afterwards, as s must stay alive until this returns.
void close_session(Session& s, bool tell) {
  // A cast tied to a remote-desktop session is ended through that session, so only a cast-only
  // portal stops the cast directly. After on_mutter_closed has cleared rd_path neither branch
  // runs.
  if (!s.rd_path.empty()) {
    GVariant* r = mutter(M_RD, s.rd_path, M_RD_SESSION, "Stop", nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  } else if (rd_version == 0 && !s.sc_path.empty()) {
    GVariant* r = mutter(M_SC, s.sc_path, M_SC_SESSION, "Stop", nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  // Not sent when the client closed the session itself, as it already knows.
  if (tell) {
    g_dbus_connection_emit_signal(bus, s.sender.c_str(), s.path.c_str(), "org.freedesktop.portal.Session", "Closed",
                                  g_variant_new("(@a{sv})", empty_results()), nullptr);
  }
  if (s.registration != 0) g_dbus_connection_unregister_object(bus, s.registration);
  say("session closed");
}

// Close is the one method in SESSION_XML, so the name is not looked at. A path no longer in the
// map still gets an empty reply.
void session_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer) {
  auto found = sessions.find(path);
  if (found != sessions.end()) {
    close_session(*found->second, false);
    sessions.erase(found);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* session_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                           gpointer) {
  return g_variant_new_uint32(1);
}

// Finds the caller's own session. On null the invocation has already been answered with an error,
// so the caller must return without answering it again. Another client's session gives the same
// error as an unknown path.
Session* session_of(GDBusMethodInvocation* invocation, const char* path) {
  auto found = sessions.find(path);
  if (found == sessions.end() || found->second->sender != g_dbus_method_invocation_get_sender(invocation)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such session");
    return nullptr;
  }
  return found->second.get();
}

// Creates the mutter sessions, exports the portal session, stores it in the map and then answers
// in two steps: the request path as the reply, the session handle in the later Response.
void create_session(GDBusMethodInvocation* invocation, GVariant* params) {
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  GVariant* options = nullptr;
  g_variant_get(params, "(@a{sv})", &options);
  const std::string request = request_path(sender, options);
  std::string token = option_string(options, "session_handle_token");
  if (token.empty()) token = "s" + std::to_string(++token_serial);
  // Both tokens have been copied into strings by now, so the options can go.
  g_variant_unref(options);

  auto s = std::make_unique<Session>();
  s->path = std::string(PORTAL_PATH) + "/session/" + sender_part(sender) + "/" + token;
  s->sender = sender;
  GError* error = nullptr;
  GVariantBuilder sc_options;
  g_variant_builder_init(&sc_options, G_VARIANT_TYPE_VARDICT);
  GVariant* r = nullptr;
  // The remote-desktop session has to come first, because the screen cast is created with its id.
  if (rd_version != 0) {
    r = mutter(M_RD, "/org/gnome/Mutter/RemoteDesktop", M_RD, "CreateSession", nullptr, &error);
    if (r == nullptr) {
      g_dbus_method_invocation_return_gerror(invocation, error);
      g_error_free(error);
      return;
    }
    const gchar* rd = nullptr;
    g_variant_get(r, "(&o)", &rd);
    // "&o" points into the reply, so the path is copied before the reply is released.
    s->rd_path = rd;
    g_variant_unref(r);
    // The id ties the cast to the remote-desktop session: starting that one starts the cast too,
    // and absolute pointer positions can refer to its stream. Get wraps the value in a variant,
    // which is unpacked here and wrapped again for the options.
    r = mutter(M_RD, s->rd_path, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", M_RD_SESSION, "SessionId"), nullptr);
    GVariant* id = nullptr;
    g_variant_get(r, "(v)", &id);
    g_variant_builder_add(&sc_options, "{sv}", "remote-desktop-session-id", id);
    g_variant_unref(r);
    g_variant_unref(id);
  }
  // In cast-only mode the options are empty and the cast session stands on its own.
  r = mutter(M_SC, "/org/gnome/Mutter/ScreenCast", M_SC, "CreateSession", g_variant_new("(a{sv})", &sc_options),
             &error);
  if (r == nullptr) {
    g_dbus_method_invocation_return_gerror(invocation, error);
    g_error_free(error);
    return;
  }
  const gchar* sc = nullptr;
  g_variant_get(r, "(&o)", &sc);
  s->sc_path = sc;
  g_variant_unref(r);

  // GDBus copies the table on registration, so a local one is enough.
  GDBusInterfaceVTable vtable{session_method, session_property, nullptr, {}};
  s->registration = g_dbus_connection_register_object(bus, s->path.c_str(), session_info->interfaces[0], &vtable,
                                                      nullptr, nullptr, nullptr);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // The portal interface passes this handle as a string, not as an object path.
  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(s->path.c_str()));
  // The key is copied before ownership of the session moves into the map.
  const std::string session_path = s->path;
  sessions[session_path] = std::move(s);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  respond_later(sender, request, 0, g_variant_builder_end(&results), 10);
}

// Records how the session is to persist. The device types the client asks for are not read; Start
// reports keyboard and pointer in any case.
void select_devices(GDBusMethodInvocation* invocation, GVariant* params) {
  const gchar* path = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o@a{sv})", &path, &options);
  Session* s = session_of(invocation, path);
  if (s == nullptr) {
    g_variant_unref(options);
    return;
  }
  const std::string request = request_path(s->sender.c_str(), options);
  // Persistence came with version 2 of RemoteDesktop, so an older version acts as if neither
  // option had been sent: mode 0 and no token.
  s->persist_mode = rd_version >= 2 ? option_u(options, "persist_mode", 0) : 0;
  s->restore_token = rd_version >= 2 ? option_string(options, "restore_token") : std::string();
  say("select-devices token=" + (s->restore_token.empty() ? std::string("none") : s->restore_token) +
      " persist=" + std::to_string(s->persist_mode));
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  respond_later(s->sender, request, 0, empty_results(), 10);
}

// Records the cursor mode and, on a cast-only portal, the persistence that select_devices records
// otherwise. The source types are not read, as a monitor is what go records.
void select_sources(GDBusMethodInvocation* invocation, GVariant* params) {
  const gchar* path = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o@a{sv})", &path, &options);
  Session* s = session_of(invocation, path);
  if (s == nullptr) {
    g_variant_unref(options);
    return;
  }
  const std::string request = request_path(s->sender.c_str(), options);
  s->cursor_mode = option_u(options, "cursor_mode", 1);
  // Taken before the options are released, as the refusal below needs it.
  const bool persists = option_u(options, "persist_mode", 0) != 0;
  if (rd_version == 0) {
    s->persist_mode = option_u(options, "persist_mode", 0);
    s->restore_token = option_string(options, "restore_token");
    say("select-sources token=" + (s->restore_token.empty() ? std::string("none") : s->restore_token) +
        " persist=" + std::to_string(s->persist_mode));
  }
  g_variant_unref(options);
  if (persists && rd_version != 0) {
    // As the real portal: a remote-desktop session persists through its devices.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.InvalidArgument",
                                               "Remote desktop sessions cannot persist");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  respond_later(s->sender, request, 0, empty_results(), 10);
}

// Mutter's stream is there: the Start request gets its answer.
void answer_start(Session& s) {
  // The stream's size comes from mutter's Parameters property. If the call fails or the size is
  // missing it is reported as 0 by 0, and the start still succeeds.
  GVariant* r = mutter(M_SC, s.stream_path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", M_SC_STREAM, "Parameters"), nullptr);
  gint32 w = 0, h = 0;
  if (r != nullptr) {
    GVariant* p = nullptr;
    g_variant_get(r, "(v)", &p);
    g_variant_lookup(p, "size", "(ii)", &w, &h);
    g_variant_unref(p);
    g_variant_unref(r);
  }
  GVariantBuilder stream_props;
  g_variant_builder_init(&stream_props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&stream_props, "{sv}", "size", g_variant_new("(ii)", w, h));
  g_variant_builder_add(&stream_props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
  // 1 stands for a monitor, matching AvailableSourceTypes.
  g_variant_builder_add(&stream_props, "{sv}", "source_type", g_variant_new_uint32(1));
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  // An array with one entry, as a session here has one stream. Passing the builder by pointer ends
  // it and puts its contents into the tuple.
  g_variant_builder_add(&streams, "(ua{sv})", s.node, &stream_props);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
  // Keyboard (1) and pointer (2) together, the same value as AvailableDeviceTypes.
  g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
  // Mode 2 means the permission lasts until it is revoked. Each such start gives a fresh token,
  // also when it was itself restored from one.
  if (s.persist_mode == 2) {
    const std::string token = "vt-standin-token-" + std::to_string(++token_serial);
    issued_tokens.insert(token);
    g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
  }
  s.started = true;
  respond(s.sender, s.start_request, 0, g_variant_builder_end(&results));
  say("start answered 0");
}

// The subscription covers every stream object, so the session is found by the path that go stored.
// A session that has not got that far has an empty path and does not match.
void on_stream_added(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                     gpointer) {
  for (auto& [key, s] : sessions) {
    if (s->stream_path != path || s->started) continue;
    g_variant_get(params, "(u)", &s->node);
    answer_start(*s);
  }
}

// Handles mutter ending a remote-desktop session from its side. When the client closed the session
// its entry is already erased, so the signal that follows our own Stop finds nothing here.
void on_mutter_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                      gpointer) {
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->second->rd_path != path) continue;
    // Cleared first so that close_session does not send Stop to an object mutter has already
    // closed.
    it->second->rd_path.clear();
    close_session(*it->second, true);
    sessions.erase(it);
    // The erase has invalidated the iterator, so the loop must not go on.
    return;
  }
}

// After the dialog (or the restore): mutter records the monitor and starts.
void go(Session& s) {
  // Portal cursor modes (1 hidden, 2 embedded, 4 metadata) in mutter's numbers.
  const std::uint32_t mode = s.cursor_mode == 4 ? 2 : s.cursor_mode == 1 ? 0 : 1;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Portal mode 1 becomes 0, 4 becomes 2, and 2 or anything else becomes 1, the embedded cursor.
  g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(mode));
  GError* error = nullptr;
  GVariant* r = mutter(M_SC, s.sc_path, M_SC_SESSION, "RecordMonitor", g_variant_new("(sa{sv})", "", &options), &error);
  if (r == nullptr) {
    say(std::string("record failed: ") + error->message);
    g_error_free(error);
    // The Start call has had its reply by now, so a failure can reach the client only through the
    // Response, here with code 2.
    respond(s.sender, s.start_request, 2, empty_results());
    return;
  }
  const gchar* stream = nullptr;
  g_variant_get(r, "(&o)", &stream);
  // Must be stored before the signal for this stream is handled, as on_stream_added finds the
  // session by it.
  s.stream_path = stream;
  g_variant_unref(r);
  // Starting the remote-desktop session starts the cast tied to it; without one the cast is
  // started itself. Success is not answered here: the Response waits for PipeWireStreamAdded,
  // which brings the node id.
  r = s.rd_path.empty() ? mutter(M_SC, s.sc_path, M_SC_SESSION, "Start", nullptr, &error)
                        : mutter(M_RD, s.rd_path, M_RD_SESSION, "Start", nullptr, &error);
  if (r == nullptr) {
    say(std::string("start failed: ") + error->message);
    g_error_free(error);
    respond(s.sender, s.start_request, 2, empty_results());
    return;
  }
  g_variant_unref(r);
}

// Replies with the request path, then decides between token and dialog. An accepted start
// continues in go and on_stream_added, while a refused one is answered from here.
void start(GDBusMethodInvocation* invocation, GVariant* params) {
  const gchar* path = nullptr;
  const gchar* parent = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o&s@a{sv})", &path, &parent, &options);
  Session* s = session_of(invocation, path);
  if (s == nullptr) {
    g_variant_unref(options);
    return;
  }
  // Kept in the session because the Response is sent from a later callback, when the invocation is
  // gone.
  s->start_request = request_path(s->sender.c_str(), options);
  g_variant_unref(options);
  // Must come before go, which may send a failure Response at once; the client should have its
  // reply first.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", s->start_request.c_str()));
  // A token that is unknown or already used is no error: the start falls through to the dialog.
  if (!s->restore_token.empty() && issued_tokens.count(s->restore_token) != 0) {
    // A token is good once, as the real portal's: the answer brings a new one.
    issued_tokens.erase(s->restore_token);
    say("restored");
    go(*s);
    return;
  }
  say("dialog shown");
  // With the answers allow,refuse the first dialog takes index 0 and the second index 1; the third
  // gives min(2, 1) = 1, so the last answer repeats.
  const std::string answer = answers[std::min(dialogs, answers.size() - 1)];
  ++dialogs;
  say("dialog " + answer);
  // Any other word lets the session start.
  if (answer == "refuse") {
    // The Response follows 200 ms later, so the line printed below appears before the client has
    // its answer.
    respond_later(s->sender, s->start_request, 1, empty_results(), 200);
    say("start answered 1");
    return;
  }
  go(*s);
}

void open_pipewire_remote(GDBusMethodInvocation* invocation, GVariant* params) {
  const gchar* path = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o@a{sv})", &path, &options);
  // path points into params, not into the options, so it is still good after this.
  g_variant_unref(options);
  Session* s = session_of(invocation, path);
  if (s == nullptr) return;
  if (!s->started) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "not started");
    return;
  }
  // Connects to the PipeWire socket of the same runtime directory mutter uses in the test session
  // and hands the open connection to the client, which picks its stream by node id.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipewire-0", runtime != nullptr ? runtime : "/tmp");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "no PipeWire");
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  // The "h" value is an index into the descriptor list, not a descriptor, hence 0 for the first
  // entry.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
  g_object_unref(fds);
}

// Input: the portal's call, mutter's call on the session's own stream.
void forward(GDBusMethodInvocation* invocation, const char* method, GVariant* params) {
  // In the Notify calls child 0 is the session and child 1 the options, so the values start at
  // child 2.
  const gchar* path = nullptr;
  g_variant_get_child(params, 0, "&o", &path);
  Session* s = session_of(invocation, path);
  if (s == nullptr) return;
  if (!s->started) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "not started");
    return;
  }
  GVariant* args = nullptr;
  const char* target = method;
  const std::string m = method;
  if (m == "NotifyPointerMotion") {
    gdouble dx = 0, dy = 0;
    g_variant_get_child(params, 2, "d", &dx);
    g_variant_get_child(params, 3, "d", &dy);
    // The one call whose name differs on mutter's side; the others keep theirs.
    target = "NotifyPointerMotionRelative";
    args = g_variant_new("(dd)", dx, dy);
  } else if (m == "NotifyPointerMotionAbsolute") {
    gdouble x = 0, y = 0;
    g_variant_get_child(params, 3, "d", &x);
    g_variant_get_child(params, 4, "d", &y);
    // Child 2, the stream id the client names, is passed over, since a session has one stream. A
    // call with 640.0 and 360.0 becomes (stream_path, 640.0, 360.0).
    args = g_variant_new("(sdd)", s->stream_path.c_str(), x, y);
  } else if (m == "NotifyPointerButton" || m == "NotifyKeyboardKeysym" || m == "NotifyKeyboardKeycode") {
    gint32 code = 0;
    guint32 state = 0;
    g_variant_get_child(params, 2, "i", &code);
    g_variant_get_child(params, 3, "u", &state);
    // The portal sends the state as a number and mutter takes a boolean: left button 272 with
    // state 1 becomes (272, true). Mutter takes button codes signed and key codes unsigned, hence
    // the cast.
    args = m == "NotifyPointerButton" ? g_variant_new("(ib)", code, state != 0)
                                      : g_variant_new("(ub)", static_cast<guint32>(code), state != 0);
  } else if (m == "NotifyPointerAxisDiscrete") {
    guint32 axis = 0;
    gint32 steps = 0;
    g_variant_get_child(params, 2, "u", &axis);
    g_variant_get_child(params, 3, "i", &steps);
    args = g_variant_new("(ui)", axis, steps);
  } else {
    // What is left is NotifyPointerAxis, because GDBus passes on no method that PORTAL_XML does
    // not list. Mutter's version takes a flags word as well, sent as 0.
    gdouble dx = 0, dy = 0;
    g_variant_get_child(params, 2, "d", &dx);
    g_variant_get_child(params, 3, "d", &dy);
    args = g_variant_new("(ddu)", dx, dy, 0u);
  }
  GError* error = nullptr;
  // The call waits for mutter, so the client's reply tells whether the event was accepted, and
  // events go on in the order they came.
  GVariant* r = mutter(M_RD, s->rd_path, M_RD_SESSION, target, args, &error);
  if (r == nullptr) {
    say(std::string("forward failed: ") + error->message);
    g_dbus_method_invocation_return_gerror(invocation, error);
    g_error_free(error);
    return;
  }
  g_variant_unref(r);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Serves both interfaces. Start exists in each and does the same in both, so apart from
// CreateSession the method name alone decides.
void portal_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  const bool screen_cast = std::strcmp(iface, "org.freedesktop.portal.ScreenCast") == 0;
  // With the variable set to anything, each call is also printed, in addition to the usual lines.
  if (std::getenv("VT_STANDIN_TRACE") != nullptr) say("call " + m);
  if (m == "CreateSession") {
    // With RemoteDesktop on offer, sessions are created there, and SelectSources and
    // OpenPipeWireRemote then work on those same sessions.
    if (screen_cast && rd_version != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotAllowed",
                                                 "this stand-in casts remote-desktop sessions only");
      return;
    }
    create_session(invocation, params);
  } else if (m == "SelectDevices") {
    select_devices(invocation, params);
  } else if (m == "SelectSources") {
    select_sources(invocation, params);
  } else if (m == "Start") {
    start(invocation, params);
  } else if (m == "OpenPipeWireRemote") {
    open_pipewire_remote(invocation, params);
  } else {
    forward(invocation, method, params);
  }
}

GVariant* portal_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                          GError**, gpointer) {
  const std::string n = name;
  const bool screen_cast = std::strcmp(iface, "org.freedesktop.portal.ScreenCast") == 0;
  // ScreenCast has had persist_mode and restore_token since version 4, which the cast-only mode
  // relies on.
  if (n == "version") return g_variant_new_uint32(screen_cast ? 4 : rd_version);
  if (n == "AvailableDeviceTypes") return g_variant_new_uint32(3);
  if (n == "AvailableSourceTypes") return g_variant_new_uint32(1);
  // AvailableCursorModes: hidden, embedded and metadata; a cast-only portal
  // as the wlroots desktops' has no metadata.
  return g_variant_new_uint32(rd_version == 0 ? 3 : 7);
}

}  // namespace

int main(int argc, char** argv) {
  // Options are read in pairs of name and value. An unknown pair is skipped, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--rd-version") {
      rd_version = static_cast<unsigned>(std::atoi(argv[i + 1]));
    } else if (opt == "--answers") {
      // The list replaces the default answer instead of adding to it.
      answers.clear();
      std::string list = argv[i + 1];
      std::size_t start = 0;
      // "allow,refuse" gives "allow" up to the comma at 5, then starts again at 6 and takes the
      // rest. At least one entry is pushed even for an empty argument, which keeps answers from
      // being empty.
      while (start <= list.size()) {
        const std::size_t end = list.find(',', start);
        answers.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  GError* error = nullptr;
  // GDBus ends the process when a connection obtained this way is closed, so this program goes
  // away with the test's bus.
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* portal_info = g_dbus_node_info_new_for_xml(PORTAL_XML, nullptr);
  session_info = g_dbus_node_info_new_for_xml(SESSION_XML, nullptr);
  const GDBusInterfaceVTable vtable{portal_method, portal_property, nullptr, {}};
  // Starting at 1 leaves RemoteDesktop out entirely, so a client sees that the interface is
  // missing, not a version of 0.
  for (int i = rd_version == 0 ? 1 : 0; i < 2; ++i) {
    if (g_dbus_connection_register_object(bus, PORTAL_PATH, portal_info->interfaces[i], &vtable, nullptr, nullptr,
                                          &error) == 0) {
      std::fprintf(stderr, "cannot register: %s\n", error->message);
      return 1;
    }
  }
  // No object path is given, because the stream paths are not known until mutter makes them;
  // on_stream_added sorts them out.
  g_dbus_connection_signal_subscribe(bus, M_SC, M_SC_STREAM, "PipeWireStreamAdded", nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_stream_added, nullptr, nullptr);
  g_dbus_connection_signal_subscribe(bus, M_RD, M_RD_SESSION, "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_mutter_closed, nullptr, nullptr);
  // The name is requested after the objects and the subscriptions are in place, so a client that
  // sees it appear can call at once.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  say("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The handlers and timers all run on this thread, one at a time, which is why the shared state
  // above needs no lock. Nothing quits the loop; the program runs until it is ended from outside.
  g_main_loop_run(loop);
  return 0;
}
