#!/usr/bin/env python3
"""Draws updater.png, the progress window's icon: a blue rounded tile with a
white down arrow over a half-filled bar. Run it to regenerate the committed PNG:
    python3 updater/progress/make_icon.py updater/progress/updater.png
Standard library only; 4x4 supersampling gives the edges their smoothness."""
import struct
import sys
import zlib

SIZE = 64
SS = 4  # subsamples per axis


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arrow(x, y):
    # Shaft and head of a down arrow in the upper part of the tile.
    if 27 <= x <= 37 and 10 <= y <= 30:
        return True
    # Head: triangle with apex at (32, 42), base from (18, 28) to (46, 28).
    if 28 <= y <= 42:
        half = 42 - y
        return 32 - half <= x <= 32 + half
    return False


def shade(x, y):
    """RGBA of one subsample (floats 0..255)."""
    if not inside_round_rect(x, y, 2, 2, 62, 62, 12):
        return (0, 0, 0, 0)
    t = y / SIZE
    bg = (52 + 40 * (1 - t), 120 + 50 * (1 - t), 200 + 40 * (1 - t))
    if inside_round_rect(x, y, 10, 47, 54, 56, 4.5):
        # Bar track with a white border, half filled in green.
        if not inside_round_rect(x, y, 11.5, 48.5, 52.5, 54.5, 3):
            return (255, 255, 255, 255)
        if x <= 32:
            return (110, 215, 110, 255)
        return (30, 60, 110, 255)
    if inside_arrow(x, y):
        return (255, 255, 255, 255)
    return (*bg, 255)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type None
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [c / acc[3] for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row += bytes(int(round(min(255, max(0, v)))) for v in (*rgb, alpha))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "updater.png"
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
           chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b""))
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
