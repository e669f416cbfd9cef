#pragma once

// Shared Xlib plumbing for the X11 platform files. Include only from .cpp
// files: Xlib's macros (Bool, Status, None) clash with other headers.
//
// Error policy. Xlib's own handlers end the process: on any protocol error,
// and when a connection breaks (the X server went away: the user logged out,
// the display restarted). open_display() installs the platform's handlers
// before its first connection, once per process:
// - a protocol error is kept for its display, for take_error() to return;
// - a broken connection marks its display lost(); Xlib then turns every
//   request on it unsafe (see throw_if_lost). Its holder fails its call and
//   opens a new connection once the display is back (Connection).
// The first loss of an outage, and the first connection after it, are each
// logged as one line on standard output.

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vt::platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by $DISPLAY; throws with a readable text otherwise.
DisplayPtr open_display();

// True once the connection of `d` broke. Any thread.
bool lost(Display* d);

// Throws std::runtime_error when `d` is lost. Once a connection broke, a
// further request on it may crash inside Xlib or an extension library, so
// a call that can find the break (one that waits for a reply, a flush, an
// event read) is followed by this before the next request.
void throw_if_lost(Display* d);

// The first protocol error that arrived on `d` since the last call, as text,
// and forgets it. Errors arrive with the reply or event that follows them:
// after an XSync at the latest.
std::optional<std::string> take_error(Display* d);

// One display connection that its holder uses from one thread at a time and
// that survives the X server going away: calls on the lost connection fail,
// and get() opens a new one, at most once a second, until one succeeds.
class Connection {
 public:
  // Opens the first connection; throws when there is no display.
  Connection();

  // The connection to use now. After a loss, tries a new connection (at
  // most once a second); throws std::runtime_error while there is none.
  // `reopened` is set when the connection is a new one, so that the holder
  // reads again what it keeps of the old X server (maps, extensions).
  Display* get(bool* reopened = nullptr);

  // Throws std::runtime_error naming `what` when the connection was lost or
  // an X error arrived on it during the calls before.
  void check(std::string_view what);

  bool lost() const;

 private:
  DisplayPtr display_;
  std::chrono::steady_clock::time_point last_attempt_{};
};

struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The primary monitor of the default screen (XRandR), else the first
// monitor, else the whole screen.
MonitorRect primary_monitor(Display* d);

// Where the pointer is on `root`'s screen; `same_screen` is false when it is
// on another screen (x and y are still root coordinates then).
struct PointerOnRoot {
  int x = 0;
  int y = 0;
  bool same_screen = false;
};
PointerOnRoot query_pointer(Display* d, Window root);

}  // namespace vt::platform::x11
