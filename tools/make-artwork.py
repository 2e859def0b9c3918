#!/usr/bin/env python3
"""Draws the Tovra mark and writes the start page logo and the bundle icons.

The mark is a rounded square in the brand green with a dark "T". It is drawn
from signed distance fields with one-pixel analytic anti-aliasing, so every
size is rendered directly instead of being scaled from a large master, and
the output is the same bytes on every run. Only the standard library is used.

Run by hand from the repository root after changing the artwork; the outputs
are committed:

    python3 tools/make-artwork.py
"""

import json
import math
import os
import struct
import sys
import zlib

GREEN = (0xC4, 0xDA, 0x62)
INK = (0x26, 0x25, 0x22)
PAPER = (0xFC, 0xFC, 0xFA)

# The bundle icon leaves a margin round the square, as desktop icon grids
# expect; the start page logo fills its whole image because the page rounds
# and sizes it itself.
ICON_MARGIN = 100 / 1024
ICON_RADIUS = 185 / 1024
LOGO_RADIUS = 16 / 72

# The "T", in coordinates relative to the square it sits on (0..1).
BAR = (0.27, 0.26, 0.73, 0.385)  # left, top, right, bottom
STEM = (0.435, 0.26, 0.565, 0.76)
GLYPH_RADIUS = 0.025


def box_distance(x, y, box, radius):
    """Signed distance from (x, y) to a rounded box; negative inside."""
    left, top, right, bottom = box
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def coverage(distance, pixel):
    """Fraction of a pixel covered, from the distance at its centre."""
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def mix(a, b, t):
    return tuple(round(p + (q - p) * t) for p, q in zip(a, b))


def render(size, *, square, radius, background=None, plate=True, glyph=INK):
    """Returns rows of RGBA or, with a background colour, RGB pixels.

    `square` is the plate's box in image coordinates (0..1) and `radius` its
    corner radius in the same units. Without a plate only the glyph is drawn.
    """
    pixel = 1.0 / size
    left, top, right, bottom = square
    side = right - left
    bar = tuple(v * side + o for v, o in zip(BAR, (left, top, left, top)))
    stem = tuple(v * side + o for v, o in zip(STEM, (left, top, left, top)))
    glyph_radius = GLYPH_RADIUS * side
    rows = []
    for j in range(size):
        y = (j + 0.5) * pixel
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * pixel
            plate_cover = coverage(box_distance(x, y, square, radius), pixel) if plate else 1.0
            glyph_distance = min(
                box_distance(x, y, bar, glyph_radius), box_distance(x, y, stem, glyph_radius)
            )
            glyph_cover = coverage(glyph_distance, pixel)
            if plate:
                colour = mix(GREEN, glyph, glyph_cover)
                alpha = plate_cover
            else:
                colour = glyph
                alpha = glyph_cover
            if background is None:
                row += bytes(colour) + bytes([round(alpha * 255)])
            else:
                row += bytes(mix(background, colour, alpha))
        rows.append(bytes(row))
    return rows


def png(rows, size, *, alpha):
    """Encodes rows as a non-interlaced 8-bit PNG (RGBA, or RGB without alpha)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    colour_type = 6 if alpha else 2
    header = struct.pack(">IIBBBBB", size, size, 8, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def icon_png(size):
    square = (ICON_MARGIN, ICON_MARGIN, 1 - ICON_MARGIN, 1 - ICON_MARGIN)
    return png(render(size, square=square, radius=ICON_RADIUS), size, alpha=True)


def icon_rgba(size):
    square = (ICON_MARGIN, ICON_MARGIN, 1 - ICON_MARGIN, 1 - ICON_MARGIN)
    return render(size, square=square, radius=ICON_RADIUS)


def icns(entries):
    """An Apple icon file: a list of (type, PNG data) entries."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(sizes):
    """A Windows icon file. Small sizes are stored as 32-bit bitmaps, which
    every reader understands; large ones as PNG, which keeps the file small."""
    images = []
    for size in sizes:
        if size >= 128:
            images.append(icon_png(size))
            continue
        rows = icon_rgba(size)
        pixels = bytearray()
        for row in reversed(rows):  # bitmaps are stored bottom-up, as BGRA
            for k in range(0, len(row), 4):
                r, g, b, a = row[k : k + 4]
                pixels += bytes((b, g, r, a))
        mask_stride = ((size + 31) // 32) * 4
        mask = bytes(mask_stride * size)  # alpha decides; the mask shows all
        info = struct.pack(
            "<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0
        )
        images.append(info + bytes(pixels) + mask)
    directory = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        edge = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + b"".join(images)


def srgb(colour):
    return "srgb:" + ",".join(f"{c / 255:.5f}" for c in colour) + ",1.00000"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    print(f"wrote {path} ({len(data)} bytes)")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    os.chdir(root)

    # The start page logo has no alpha channel: it sits on the page's own
    # light paper colour and the page clips its corners.
    logo = render(144, square=(0, 0, 1, 1), radius=LOGO_RADIUS, background=PAPER)
    write("ui/logo.png", png(logo, 144, alpha=False))

    icons = "app/icons"
    write(f"{icons}/32x32.png", icon_png(32))
    write(f"{icons}/128x128.png", icon_png(128))
    write(f"{icons}/128x128@2x.png", icon_png(256))

    by_size = {size: icon_png(size) for size in (32, 64, 128, 256, 512, 1024)}
    write(
        f"{icons}/icon.icns",
        icns(
            [
                (b"ic11", by_size[32]),
                (b"ic12", by_size[64]),
                (b"ic07", by_size[128]),
                (b"ic13", by_size[256]),
                (b"ic08", by_size[256]),
                (b"ic14", by_size[512]),
                (b"ic09", by_size[512]),
                (b"ic10", by_size[1024]),
            ]
        ),
    )
    write(f"{icons}/icon.ico", ico([16, 24, 32, 48, 64, 128, 256]))

    # The layered icon: the plate is the document's fill, the glyph its one
    # layer, drawn full size on transparency.
    glyph = render(1024, square=(0, 0, 1, 1), radius=0, plate=False)
    write(f"{icons}/Icon.icon/Assets/mark.png", png(glyph, 1024, alpha=True))
    document = {
        "fill": {"solid": srgb(GREEN)},
        "groups": [
            {
                "layers": [{"name": "mark", "image-name": "mark.png", "glass": False}],
                "shadow": {"kind": "neutral", "opacity": 0.5},
            }
        ],
        "supported-platforms": {"squares": ["macOS"]},
    }
    write(f"{icons}/Icon.icon/icon.json", (json.dumps(document, indent=2) + "\n").encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
