#!/usr/bin/env python3
"""Draws the six 512x512 application icon variants into src/desktop/icons/.

Each icon is a dark rounded tile (every channel at most 63) carrying a "V"
glyph in a bright colour far from the tile's, the make-up the tray's glyph
outliner looks for. Pure Python (zlib only): 4x4 supersampling for the
anti-aliased edges, PNG written by hand. Run it again after changing a colour;
the build embeds whatever PNG files are there.
"""

import os
import struct
import sys
import zlib

SIZE = 512
SUPER = 4
# variant name -> (tile colour, glyph colour)
VARIANTS = {
    "default": ((17, 20, 28), (236, 240, 247)),
    "ocean": ((8, 30, 48), (56, 189, 248)),
    "amber": ((36, 24, 8), (251, 191, 36)),
    "violet": ((28, 16, 46), (196, 161, 255)),
    "crimson": ((44, 10, 16), (251, 113, 133)),
    "terminal": ((6, 24, 12), (74, 222, 128)),
}


def in_tile(x, y):
    # A square with rounded corners, 24 px in from each edge, corner radius 96.
    lo, hi, r = 24, SIZE - 24, 96
    if x < lo or x >= hi or y < lo or y >= hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width * half_width


def in_glyph(x, y):
    # A "V": two strokes meeting at the bottom.
    return near_segment(x, y, 150, 150, 256, 372, 30) or near_segment(x, y, 362, 150, 256, 372, 30)


def coverage(px, py, inside):
    hits = 0
    for sy in range(SUPER):
        for sx in range(SUPER):
            if inside(px + (sx + 0.5) / SUPER, py + (sy + 0.5) / SUPER):
                hits += 1
    return hits / (SUPER * SUPER)


def edge_aware(px, py, inside, probe):
    # Only pixels whose corners disagree need supersampling.
    corners = [inside(px + ox, py + oy) for ox in (0.0, 1.0) for oy in (0.0, 1.0)]
    if all(corners) and probe:
        return 1.0
    if not any(corners) and probe:
        return 0.0
    return coverage(px, py, inside)


def render(tile, glyph):
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter type: none
        for x in range(SIZE):
            t = edge_aware(x, y, in_tile, True)
            g = edge_aware(x, y, in_glyph, True) if t > 0 else 0.0
            r, gr, b = (round(tile[c] * (1 - g) + glyph[c] * g) for c in range(3))
            row += bytes((r, gr, b, round(255 * t)))
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "desktop", "icons")
    os.makedirs(out, exist_ok=True)
    for name, (tile, glyph) in VARIANTS.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png(render(tile, glyph)))


if __name__ == "__main__":
    main()
