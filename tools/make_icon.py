#!/usr/bin/env python3
"""Draws the watcher's icon (an eye on a rounded blue tile) into an .ico file.

Six sizes, 256 to 16 pixels, each a 32-bit BGRA bitmap with alpha and its AND mask:
no PNG images, so that every Windows version and resource tool reads them.
Usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys

SIZES = [256, 128, 64, 48, 32, 16]
SUPERSAMPLE = 4


def coverage_color(u, v):
    """Colour and opacity at a point of the unit square (0..1, y down)."""
    # Rounded tile.
    r = 0.2
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    if math.hypot(dx, dy) > r - 0.02:
        return None
    # Eye: the intersection of two circles, white, with an iris and a pupil.
    cx, cy = u - 0.5, v - 0.5
    top = math.hypot(cx, cy + 0.42) < 0.62
    bottom = math.hypot(cx, cy - 0.42) < 0.62
    dist = math.hypot(cx, cy)
    if top and bottom:
        if dist < 0.07:
            return (20, 24, 40)
        if dist < 0.17:
            return (40, 160, 200)
        return (250, 250, 250)
    # Tile: a vertical blue gradient.
    return (int(30 + 30 * v), int(70 + 40 * v), int(150 + 60 * (1 - v)))


def render(size):
    pixels = []
    n = SUPERSAMPLE
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = coverage_color((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            if acc[3]:
                a = acc[3] * 255 // (n * n)
                row.append((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], a))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    return pixels


def bitmap(size):
    pixels = render(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    color = bytearray()
    for row in reversed(pixels):  # bottom-up
        for r, g, b, a in row:
            color += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return bytes(header + color + mask)


def main():
    images = [bitmap(s) for s in SIZES]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dim = 0 if size == 256 else size
        out += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
