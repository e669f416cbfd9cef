/*
 * Opens one X connection, covers its screen with a focused window and turns the X events sent
 * there into InputEvent values. The constructor sets things up in a fixed order: locale, window,
 * focus, then the input context through which next() looks up typed text. collect() is a loop over
 * next(), so both consume the same event queue, while pointer() and caps_lock() ask the server for
 * its current state and take no events from it.
 */
#include "test_window.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <clocale>
#include <stdexcept>

namespace vt::test {

struct TestWindow::Impl {
  Display* d = nullptr;
  Window window = 0;
  XIM im = nullptr;
  XIC ic = nullptr;
};

std::string describe(const InputEvent& e) {
  switch (e.kind) {
    case InputEvent::Kind::key_press: return "key_press keysym=" + std::to_string(e.keysym) + " text='" + e.text + "'";
    case InputEvent::Kind::key_release: return "key_release keysym=" + std::to_string(e.keysym);
    case InputEvent::Kind::button_press: return "button_press " + std::to_string(e.button);
    case InputEvent::Kind::button_release: return "button_release " + std::to_string(e.button);
  }
  return "?";
}

TestWindow::TestWindow(const std::string& display) : impl_(std::make_unique<Impl>()) {
  // UTF-8 lookups need a UTF-8 locale and Xlib's built-in input method.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) throw std::runtime_error("no C.UTF-8 locale");
  // XOpenIM below reads the locale and these modifiers when it is called, so both must be set
  // before it.
  XSetLocaleModifiers("@im=none");
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open display " + display);
  impl_->d = d;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  // A window manager, if one runs, is bypassed, so it can neither delay nor resize this window.
  attributes.override_redirect = True;
  // StructureNotifyMask is what makes the server send the MapNotify awaited below; without it that
  // loop would never end.
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  impl_->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(d, impl_->window);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify && ev.xmap.window == impl_->window) break;
  }
  // X answers a focus request for a window that is not yet viewable with a BadMatch error, hence
  // the wait for MapNotify first.
  XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
  impl_->im = XOpenIM(d, nullptr, nullptr, nullptr);
  if (impl_->im == nullptr) throw std::runtime_error("no X input method");
  impl_->ic = XCreateIC(impl_->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, impl_->window,
                        XNFocusWindow, impl_->window, nullptr);
  if (impl_->ic == nullptr) throw std::runtime_error("no X input context");
  XSync(d, False);
}

TestWindow::~TestWindow() {
  // The input context belongs to the input method and both use the connection, so they are freed
  // in that order, before the display closes.
  if (impl_->ic != nullptr) XDestroyIC(impl_->ic);
  if (impl_->im != nullptr) XCloseIM(impl_->im);
  XDestroyWindow(impl_->d, impl_->window);
  XCloseDisplay(impl_->d);
}

std::optional<InputEvent> TestWindow::next(std::chrono::milliseconds timeout) {
  Display* d = impl_->d;
  // Fixed once, so that ignored events such as MappingNotify cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Xlib may already have read events off the socket, where poll() would not see them, so its
    // queue is emptied before each wait. Even a zero timeout therefore returns an event that is
    // already there.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      InputEvent out;
      switch (ev.type) {
        case KeyPress: {
          out.kind = InputEvent::Kind::key_press;
          char text[64] = {};
          KeySym sym = NoSymbol;
          Status status = 0;
          const int n = Xutf8LookupString(impl_->ic, &ev.xkey, text, sizeof text - 1, &sym, &status);
          out.keysym = sym;
          if (n > 0 && (status == XLookupChars || status == XLookupBoth)) out.text.assign(text, static_cast<std::size_t>(n));
          // The first lookup makes Xlib load the map and ask for map change
          // events, requests that would wait in its buffer until the next
          // read; a key mapped before they reach the server is never
          // announced to this window, and would look up to nothing.
          XSync(d, False);
          return out;
        }
        case KeyRelease:
          out.kind = InputEvent::Kind::key_release;
          // Column 1 is the shifted symbol, so releasing the A key gives "A" with Shift down and
          // "a" without; Caps Lock plays no part.
          out.keysym = XLookupKeysym(&ev.xkey, (ev.xkey.state & ShiftMask) ? 1 : 0);
          return out;
        case ButtonPress:
        case ButtonRelease:
          out.kind = ev.type == ButtonPress ? InputEvent::Kind::button_press : InputEvent::Kind::button_release;
          out.button = ev.xbutton.button;
          return out;
        default:
          break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The result is not needed: after data, a timeout or a signal, the loop looks at the queue and
    // the deadline again.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::vector<InputEvent> TestWindow::collect(std::chrono::milliseconds quiet) {
  // The quiet time starts anew after each event, so a steady stream of events keeps this running.
  std::vector<InputEvent> events;
  while (auto e = next(quiet)) events.push_back(*e);
  return events;
}

std::pair<int, int> TestWindow::pointer() {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(impl_->d, DefaultRootWindow(impl_->d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

bool TestWindow::caps_lock() {
  XkbStateRec state{};
  XkbGetState(impl_->d, XkbUseCoreKbd, &state);
  return (state.locked_mods & LockMask) != 0;
}

}  // namespace vt::test
