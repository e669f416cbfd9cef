#!/usr/bin/env python3
"""Runs inside a terminal window: puts the terminal in raw mode and appends
every byte the terminal hands it to the file named by the first argument, as
hex, one read a line, after a first line "ready". So a test sees exactly
what a program in the terminal would read (0x03 for Ctrl+C, UTF-8 text,
0x7f for a backspace)."""
import os
import sys
import tty


def main():
    fd = sys.stdin.fileno()
    tty.setraw(fd)
    with open(sys.argv[1], "ab", buffering=0) as out:
        out.write(b"ready\n")
        while True:
            data = os.read(fd, 256)
            if not data:
                return 0
            out.write(data.hex().encode() + b"\n")


if __name__ == "__main__":
    sys.exit(main())
