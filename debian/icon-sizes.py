#!/usr/bin/env python3
"""Writes each picture of a Windows icon file as <dir>/<N>x<N>/apps/<name>.png.

The window icon (assets/icon.ico) holds the artwork drawn at every small size,
so the menu icon sizes come from it rather than from scaling the 256 px logo.
Entries may be PNG or 32-bit DIBs (bottom-up BGRA followed by a 1-bit mask).

    icon-sizes.py ICON.ico HICOLOR_DIR NAME
"""
import os
import struct
import sys
import zlib


def png(side, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib_to_png(data):
    size, width, height2, _planes, bpp = struct.unpack_from("<IiiHH", data)
    if bpp != 32 or height2 != 2 * width:
        raise ValueError(f"unsupported icon entry: {width}x{height2 // 2}, {bpp} bits")
    side = width
    stride = side * 4
    rows = []
    for y in range(side - 1, -1, -1):
        bgra = data[size + y * stride:size + (y + 1) * stride]
        rgba = bytearray(stride)
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = bgra[2::4], bgra[1::4], bgra[0::4], bgra[3::4]
        rows.append(bytes(rgba))
    return side, png(side, rows)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    icon, out_dir, name = sys.argv[1:]
    with open(icon, "rb") as f:
        data = f.read()
    _reserved, kind, count = struct.unpack_from("<HHH", data)
    if kind != 1:
        sys.exit(f"{icon}: not an icon file")
    for i in range(count):
        w, _h, _colors, _res, _planes, _bpp, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        entry = data[offset:offset + length]
        if entry.startswith(b"\x89PNG"):
            side, picture = w or 256, entry
        else:
            side, picture = dib_to_png(entry)
        target = os.path.join(out_dir, f"{side}x{side}", "apps", f"{name}.png")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(picture)


if __name__ == "__main__":
    main()
