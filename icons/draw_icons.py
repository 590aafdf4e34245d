#!/usr/bin/env python3
"""Draws the program's icons: a gold "K" on dark navy, fully opaque, as icon-<size>.png: 256 (the window) and
32 (the tray) are compiled in; 48, 64 and 128 are installed beside them for menus and launchers.

Run from anywhere: python3 icons/draw_icons.py. Only the standard library is used.
"""
import os
import struct
import zlib

GOLD = (0xD4, 0xA8, 0x43)
NAVY = (0x0F, 0x1F, 0x35)

# The letter on a unit square: a stem and two diagonal strokes, as convex polygons (x right, y down).
SHAPES = [
    [(0.24, 0.18), (0.38, 0.18), (0.38, 0.82), (0.24, 0.82)],
    [(0.36, 0.52), (0.64, 0.18), (0.81, 0.18), (0.45, 0.60)],
    [(0.43, 0.46), (0.81, 0.82), (0.64, 0.82), (0.36, 0.56)],
]


def inside(poly, x, y):
    sign = 0
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        cross = (x2 - x1) * (y - y1) - (y2 - y1) * (x - x1)
        if cross != 0:
            s = 1 if cross > 0 else -1
            if sign == 0:
                sign = s
            elif s != sign:
                return False
    return True


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    if any(inside(p, x, y) for p in SHAPES):
                        hits += 1
            c = hits / (samples * samples)
            row += bytes(round(NAVY[i] + (GOLD[i] - NAVY[i]) * c) for i in range(3)) + b"\xff"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (256, 128, 64, 48, 32):
        with open(os.path.join(here, f"icon-{size}.png"), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
