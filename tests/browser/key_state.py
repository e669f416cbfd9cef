#!/usr/bin/env python3
"""Prints the names of the keys that the X server holds down right now, one a
line (from XQueryKeymap), so a test can see a modifier left held. DISPLAY
names the screen."""
import ctypes
import ctypes.util
import sys


def main():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
    x.XKeycodeToKeysym.restype = ctypes.c_ulong
    x.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
    x.XKeysymToString.restype = ctypes.c_char_p
    x.XKeysymToString.argtypes = [ctypes.c_ulong]
    display = x.XOpenDisplay(None)
    if not display:
        print("cannot open display", file=sys.stderr)
        return 1
    keys = (ctypes.c_char * 32)()
    x.XQueryKeymap(display, keys)
    for code in range(8, 256):
        if keys.raw[code // 8] & (1 << (code % 8)):
            name = x.XKeysymToString(x.XKeycodeToKeysym(display, code, 0))
            print(name.decode() if name else f"keycode-{code}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
