#!/usr/bin/env python3
"""Draws the notification-area icons, one PNG per connection state, in the app
icon's shape: a rounded square in the state's colour with a white mark. Standard
library only, like the app icon, and the same bytes on every run."""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
import make_icon  # noqa: E402

# State: (top-left colour, bottom-right colour, mark).
STATES = {
    "disconnected": ((0x59, 0x61, 0x73), (0x3A, 0x41, 0x50), "power"),
    "connecting": ((0xE0, 0xA9, 0x3B), (0xB9, 0x86, 0x2A), "power"),
    "connected": ((0x1E, 0xC9, 0xA0), (0x12, 0x9C, 0x7B), "power"),
    "blocked": ((0xF0, 0x60, 0x60), (0xC0, 0x3E, 0x3E), "lock"),
    "failed": ((0xE2, 0x6A, 0x4A), (0xB8, 0x4A, 0x30), "alert"),
}


def on_lock(x, y):
    # A padlock: the body, and the shackle's upper half-ring above it.
    body = 0.30 <= x <= 0.70 and 0.46 <= y <= 0.78
    d = math.hypot(x - 0.5, y - 0.46)
    shackle = 0.11 <= d <= 0.17 and y <= 0.46
    return body or shackle


def on_alert(x, y):
    # An exclamation mark: a bar with round ends and a dot under it.
    bar = abs(x - 0.5) <= 0.055 and 0.22 <= y <= 0.58
    caps = math.hypot(x - 0.5, y - 0.22) <= 0.055 or math.hypot(x - 0.5, y - 0.58) <= 0.055
    dot = math.hypot(x - 0.5, y - 0.76) <= 0.07
    return bar or caps or dot


MARKS = {"power": make_icon.on_mark, "lock": on_lock, "alert": on_alert}


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_tray_icons.py OUT_DIR SIZE")
    out, size = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    for name, (start, end, mark) in STATES.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            # Eight samples a side at every size (the app icon takes four from 64 px up).
            f.write(make_icon.draw(size, start, end, MARKS[mark], ss=8))


if __name__ == "__main__":
    main()
