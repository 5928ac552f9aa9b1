#!/usr/bin/env python3
"""Draws the application icons (a light "M" on a dark rounded square) and writes them as PNGs.

Run once after changing the design; the PNGs are committed. Standard library only.
    python3 config/tools/make_icons.py config/icons
"""
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND = (0x0B, 0x0F, 0x17)
GLYPH = (0xE8, 0xEC, 0xF4)
ACCENT = (0x2E, 0xC4, 0xB6)
SUPERSAMPLE = 8

# The "M", in unit coordinates (y grows downwards).
M_GLYPH = [
    (0.22, 0.72), (0.22, 0.24), (0.35, 0.24), (0.50, 0.46), (0.65, 0.24),
    (0.78, 0.24), (0.78, 0.72), (0.66, 0.72), (0.66, 0.44), (0.54, 0.62),
    (0.46, 0.62), (0.34, 0.44), (0.34, 0.72),
]
# A receipt-strip bar under the glyph.
ACCENT_BAR = [(0.22, 0.78), (0.78, 0.78), (0.78, 0.84), (0.22, 0.84)]


def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def inside_rounded_square(x, y, margin, radius):
    lo, hi = margin, 1.0 - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def render(size):
    margin = 0.5 / size  # keep the edge pixels partly clear so the shape reads as rounded
    radius = 0.22
    pixels = bytearray()
    n = SUPERSAMPLE
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if not inside_rounded_square(x, y, margin, radius):
                        continue
                    cover += 1
                    if inside_polygon(x, y, M_GLYPH):
                        colour = GLYPH
                    elif size >= 32 and inside_polygon(x, y, ACCENT_BAR):
                        colour = ACCENT
                    else:
                        colour = BACKGROUND
                    for k in range(3):
                        acc[k] += colour[k]
            if cover == 0:
                pixels += bytes(4)
            else:
                pixels += bytes(round(acc[k] / cover) for k in range(3))
                pixels.append(round(255 * cover / (n * n)))
    return bytes(pixels)


def png_bytes(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[row * stride:(row + 1) * stride] for row in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "config/icons")
    out.mkdir(parents=True, exist_ok=True)
    for name, size in [("16x16.png", 16), ("32x32.png", 32), ("tray.png", 32),
                       ("128x128.png", 128), ("128x128@2x.png", 256)]:
        (out / name).write_bytes(png_bytes(size, render(size)))
        print(f"{out / name}: {size}x{size}")


if __name__ == "__main__":
    main()
