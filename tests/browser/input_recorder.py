#!/usr/bin/env python3
"""A plain X window over the whole screen that holds the keyboard focus and
prints what reaches it, one event a line, flushed at once:

    ready
    key <keysym>          a key press and the name of its key symbol ("a", "Return")
    button <n> <x> <y> <wx> <wy>
                          a button press at root coordinates, then in the window's own

With `--mark X,Y` it also paints a 15x15 magenta square centred on that
point, a target that a test can find in a picture of the screen.

Uses libX11 through ctypes, so it needs no Python X bindings. Runs until
killed. The DISPLAY environment variable names the screen.
"""
import ctypes
import ctypes.util
import sys

KEY_PRESS, BUTTON_PRESS, EXPOSE, MAP_NOTIFY = 2, 4, 12, 19
KEY_PRESS_MASK, BUTTON_PRESS_MASK, EXPOSURE_MASK, STRUCTURE_NOTIFY_MASK = 1 << 0, 1 << 2, 1 << 15, 1 << 17
MARK_SIZE = 15
REVERT_TO_PARENT, CURRENT_TIME = 2, 0


class InputEvent(ctypes.Structure):
    # The fields that XKeyEvent and XButtonEvent share, in Xlib's order.
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("root", ctypes.c_ulong),
        ("subwindow", ctypes.c_ulong),
        ("time", ctypes.c_ulong),
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("x_root", ctypes.c_int),
        ("y_root", ctypes.c_int),
        ("state", ctypes.c_uint),
        ("detail", ctypes.c_uint),  # keycode or button
        ("same_screen", ctypes.c_int),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("input", InputEvent), ("pad", ctypes.c_long * 24)]


def main():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                      ctypes.c_ulong]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XLookupString.argtypes = [ctypes.POINTER(XEvent), ctypes.c_char_p, ctypes.c_int,
                                ctypes.POINTER(ctypes.c_ulong), ctypes.c_void_p]
    x.XKeysymToString.restype = ctypes.c_char_p
    x.XKeysymToString.argtypes = [ctypes.c_ulong]

    x.XCreateGC.restype = ctypes.c_void_p
    x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_uint, ctypes.c_uint]
    mark = None
    if len(sys.argv) == 3 and sys.argv[1] == "--mark":
        mark = tuple(int(v) for v in sys.argv[2].split(","))

    display = x.XOpenDisplay(None)
    if not display:
        print("cannot open display", file=sys.stderr)
        return 1
    root = x.XDefaultRootWindow(display)
    window = x.XCreateSimpleWindow(display, root, 0, 0, x.XDisplayWidth(display, 0),
                                   x.XDisplayHeight(display, 0), 0, 0, 0x202020)
    x.XSelectInput(display, window, KEY_PRESS_MASK | BUTTON_PRESS_MASK | EXPOSURE_MASK | STRUCTURE_NOTIFY_MASK)
    gc = x.XCreateGC(display, window, 0, None)
    x.XSetForeground(display, gc, 0xFF00FF)
    x.XMapWindow(display, window)

    event = XEvent()
    text = ctypes.create_string_buffer(32)
    keysym = ctypes.c_ulong()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        if event.type == EXPOSE and mark:
            x.XFillRectangle(display, window, gc, mark[0] - MARK_SIZE // 2, mark[1] - MARK_SIZE // 2, MARK_SIZE,
                             MARK_SIZE)
            x.XSync(display, 0)
        if event.type == MAP_NOTIFY:
            x.XSetInputFocus(display, window, REVERT_TO_PARENT, CURRENT_TIME)
            x.XSync(display, 0)
            print("ready", flush=True)
        elif event.type == KEY_PRESS:
            x.XLookupString(ctypes.byref(event), text, len(text), ctypes.byref(keysym), None)
            name = x.XKeysymToString(keysym.value)
            print("key", name.decode() if name else hex(keysym.value), flush=True)
        elif event.type == BUTTON_PRESS:
            e = event.input
            print("button", e.detail, e.x_root, e.y_root, e.x, e.y, flush=True)


if __name__ == "__main__":
    sys.exit(main())
