#!/usr/bin/env python3
"""Draws the app's icon (the power mark on the accent gradient) into a Windows
.ico with PNG images of every size Windows asks for. Standard library only, so
the build needs no image tools; the output is the same on every run."""
import math
import struct
import sys
import zlib

VIOLET = (0x8B, 0x5C, 0xF6)
VIOLET_DARK = (0x6D, 0x3B, 0xE0)
WHITE = (0xFF, 0xFF, 0xFF)
SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)


def inside_rounded_square(x, y, r):
    # Unit square [0,1]^2 with corner radius r.
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_mark(x, y):
    # A ring open at the top, and a bar through the gap: the connect button's mark.
    dx, dy = x - 0.5, y - 0.53
    d = math.hypot(dx, dy)
    angle = math.degrees(math.atan2(dx, -dy))  # 0 at the top, clockwise
    ring = 0.20 <= d <= 0.27 and abs(angle) >= 38
    bar = abs(dx) <= 0.036 and 0.19 <= y <= 0.50
    # Round ends for the bar.
    cap = math.hypot(dx, y - 0.19) <= 0.036 or math.hypot(dx, y - 0.50) <= 0.036
    return ring or bar or cap


def draw(size, start=VIOLET, end=VIOLET_DARK, mark_fn=on_mark, ss=None):
    # The rounded square on a start-to-end gradient, with mark_fn's pixels in white.
    if ss is None:
        ss = 4 if size >= 64 else 8  # more samples where pixels are few
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            cover = mark = 0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    if inside_rounded_square(x, y, 0.22):
                        cover += 1
                        if mark_fn(x, y):
                            mark += 1
            n = ss * ss
            if cover == 0:
                row += bytes(4)
                continue
            t = ((px + py) / (2 * size))  # top left to bottom right
            bg = [start[i] + (end[i] - start[i]) * t for i in range(3)]
            f = mark / cover
            rgb = [round(bg[i] * (1 - f) + WHITE[i] * f) for i in range(3)]
            row += bytes(rgb + [round(255 * cover / n)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + data


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_icon.py OUT.ico [OUT-256.png]")
    images = [(s, draw(s)) for s in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))
    if len(sys.argv) == 3:
        with open(sys.argv[2], "wb") as f:
            f.write(images[-1][1])


if __name__ == "__main__":
    main()
