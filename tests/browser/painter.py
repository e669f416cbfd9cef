#!/usr/bin/env python3
"""A square window on top of everything that takes the colour it is told:
each line "R G B" on standard input fills it and, once the X server has
done so, prints "painted"; a line "noise" fills it with random pixels
instead (a picture that compresses badly). Started as
`painter.py X Y SIZE`; the DISPLAY environment variable names the screen.
Uses libX11 through ctypes.
"""
import ctypes
import ctypes.util
import os
import sys


class SetWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
        ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
        ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
        ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong),
    ]


CW_BACK_PIXEL, CW_OVERRIDE_REDIRECT = 1 << 1, 1 << 9


def main():
    x0, y0, size = (int(v) for v in sys.argv[1:4])
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDefaultVisual.restype = ctypes.c_void_p
    x.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCreateWindow.restype = ctypes.c_ulong
    x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                                ctypes.c_ulong, ctypes.POINTER(SetWindowAttributes)]
    x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCreateGC.restype = ctypes.c_void_p
    x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    x.XCreateImage.restype = ctypes.c_void_p
    x.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                               ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                            ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]

    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    screen = x.XDefaultScreen(display)
    attributes = SetWindowAttributes()
    attributes.override_redirect = 1
    attributes.background_pixel = 0
    window = x.XCreateWindow(display, x.XDefaultRootWindow(display), x0, y0, size, size, 0,
                             x.XDefaultDepth(display, screen), 1, x.XDefaultVisual(display, screen),
                             CW_BACK_PIXEL | CW_OVERRIDE_REDIRECT, ctypes.byref(attributes))
    x.XMapRaised(display, window)
    x.XSync(display, 0)
    gc = x.XCreateGC(display, window, 0, None)
    noise = ctypes.create_string_buffer(size * size * 4)
    image = x.XCreateImage(display, x.XDefaultVisual(display, screen), x.XDefaultDepth(display, screen), 2, 0,
                           noise, size, size, 32, 0)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "noise":
            ctypes.memmove(noise, os.urandom(size * size * 4), size * size * 4)
            x.XPutImage(display, window, gc, image, 0, 0, 0, 0, size, size)
            x.XSync(display, 0)
            print("painted", flush=True)
            continue
        r, g, b = (int(v) for v in line.split())
        x.XSetWindowBackground(display, window, (r << 16) | (g << 8) | b)
        x.XClearWindow(display, window)
        x.XSync(display, 0)
        print("painted", flush=True)


if __name__ == "__main__":
    main()
