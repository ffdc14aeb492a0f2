#!/usr/bin/env python3
# Draws Tarvilo's icon: a photo's frame on a dark tile, with the accent's
# round pick mark over its lower right corner. Writes the window icon
# (icons/icon.png, 512 x 512) and the top bar's logo mark
# (ui/src/assets/app-icon.png, 64 x 64), both 8-bit RGBA. Plain Python, so
# the pictures can be made again anywhere: python3 icons/make_icons.py
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The drawing, in units of a 512 x 512 canvas.
TILE = (24, 24, 488, 488, 104)  # left, top, right, bottom, corner radius
TILE_TOP, TILE_BOTTOM = (0x34, 0x39, 0x44), (0x1c, 0x1f, 0x26)
FRAME = (104, 124, 372, 356, 28, 30)  # left, top, right, bottom, radius, stroke
FRAME_COLOUR = (0xe8, 0xe8, 0xe8)
HILL = [(128, 330), (196, 250), (250, 300), (300, 230), (350, 300)]  # a ridge line inside the frame
HILL_COLOUR = (0x9a, 0x9a, 0x9a)
HILL_STROKE = 22
BADGE = (360, 360, 104)  # centre and radius of the pick mark
BADGE_RING = 16  # the tile's colour around it, parting it from the frame
BADGE_COLOUR = (0x4a, 0x90, 0xe2)
CHECK = [(310, 362), (346, 398), (412, 326)]
CHECK_STROKE = 30
CHECK_COLOUR = (0xff, 0xff, 0xff)


def rounded_box(x, y, box):
    # Signed distance to a rounded rectangle (negative inside).
    left, top, right, bottom, r = box
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - r, (bottom - top) / 2 - r
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0), max(dy, 0))
    return outside + min(max(dx, dy), 0) - r


def polyline(x, y, points):
    # Distance to a polyline.
    best = float('inf')
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
        best = min(best, math.hypot(x - ax - t * vx, y - ay - t * vy))
    return best


def colour_at(x, y):
    # The colour (RGBA, 0..1 alpha) of one point of the 512 canvas.
    if rounded_box(x, y, TILE[:4] + (TILE[4],)) > 0:
        return None
    t = (y - TILE[1]) / (TILE[3] - TILE[1])
    colour = tuple(a + (b - a) * t for a, b in zip(TILE_TOP, TILE_BOTTOM))
    left, top, right, bottom, r, stroke = FRAME
    d = rounded_box(x, y, (left, top, right, bottom, r))
    if abs(d) <= stroke / 2:
        colour = FRAME_COLOUR
    elif d < 0 and polyline(x, y, HILL) <= HILL_STROKE / 2:
        colour = HILL_COLOUR
    bx, by, br = BADGE
    db = math.hypot(x - bx, y - by)
    if db <= br:
        colour = CHECK_COLOUR if polyline(x, y, CHECK) <= CHECK_STROKE / 2 else BADGE_COLOUR
    elif db <= br + BADGE_RING:
        colour = tuple(a + (b - a) * t for a, b in zip(TILE_TOP, TILE_BOTTOM))
    return colour


def render(size, samples):
    scale = 512 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) * scale, (py + (sy + 0.5) / samples) * scale)
                    if c is None:
                        continue
                    r += c[0]
                    g += c[1]
                    b += c[2]
                    a += 1
            n = samples * samples
            if a == 0:
                row += bytes(4)
            else:
                # straight (not premultiplied) alpha, as PNG keeps it
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
        rows.append(bytes(row))
    return rows


def write_png(path, size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)

    raw = b''.join(b'\x00' + row for row in rows)
    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(raw, 9))
    png += chunk(b'IEND', b'')
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(png)


if __name__ == '__main__':
    for path, size, samples in [
        (os.path.join(ROOT, 'icons', 'icon.png'), 512, 3),
        (os.path.join(ROOT, 'ui', 'src', 'assets', 'app-icon.png'), 64, 8),
    ]:
        write_png(path, size, render(size, samples))
        print(path)
