#!/usr/bin/env python3
"""Draws the pictures of the small windows around the phone into
resources/graphics/: the phone window's logo and the about box's picture
(PNG), the buzzer's background and its five-frame button (24-bit BMP,
magenta is cut out). The default settings carry them. Run again after
changing a picture here."""
import math
import os

import picture_files

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "graphics")
MAGENTA = (255, 0, 255)
WHITE = (255, 255, 255)
BLUE_TOP = (40, 100, 200)
BLUE_BOTTOM = (16, 50, 120)

# A 5x7 pixel font for the name.
GLYPHS = {
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
}


def canvas(w, h, color):
    return [[color for _ in range(w)] for _ in range(h)]


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def vertical(px, top, bottom):
    h = len(px)
    for y in range(h):
        c = mix(top, bottom, y / max(1, h - 1))
        for x in range(len(px[0])):
            if px[y][x] != MAGENTA:
                px[y][x] = c


def ring(px, cx, cy, r_out, r_in, color, tail=True):
    """The mark: a ring with a short tail to the lower right (a Q and a handset cord)."""
    for y in range(len(px)):
        for x in range(len(px[0])):
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            # Soft edges by coverage.
            cover = min(r_out - d + 0.5, d - r_in + 0.5)
            if tail:
                # A bar from the ring's lower right outwards.
                ux, uy = (x + 0.5 - cx) / r_out, (y + 0.5 - cy) / r_out
                along = (ux + uy) / math.sqrt(2)
                across = abs(ux - uy) / math.sqrt(2)
                if 0.55 < along < 1.35:
                    cover = max(cover, ((r_out - r_in) / 2 / r_out - across) * r_out + 0.5)
            if cover > 0:
                px[y][x] = mix(px[y][x], color, cover)


def text(px, x0, y0, word, scale, color):
    for i, ch in enumerate(word):
        g = GLYPHS[ch]
        for gy, row in enumerate(g):
            for gx, bit in enumerate(row):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            x, y = x0 + (i * 6 + gx) * scale + dx, y0 + gy * scale + dy
                            if 0 <= y < len(px) and 0 <= x < len(px[0]):
                                px[y][x] = color


def text_width(word, scale):
    return (len(word) * 6 - 1) * scale


def png(name, px):
    picture_files.write(os.path.join(OUT, name), picture_files.png_bytes(px))


def bmp(name, px):
    picture_files.write(os.path.join(OUT, name), picture_files.bmp_bytes(px))


def rounded_cut(px, radius):
    """Magenta outside a rectangle with rounded corners."""
    h, w = len(px), len(px[0])
    for y in range(h):
        for x in range(w):
            cx = min(max(x + 0.5, radius), w - radius)
            cy = min(max(y + 0.5, radius), h - radius)
            if math.hypot(x + 0.5 - cx, y + 0.5 - cy) > radius:
                px[y][x] = MAGENTA


def logo():
    w, h = 107, 61
    px = canvas(w, h, WHITE)
    ring(px, 17, 28, 15, 10, BLUE_TOP)
    text(px, 36, 21, "QUORIX", 2, BLUE_BOTTOM)
    for x in range(36, 36 + text_width("QUORIX", 2)):
        px[38][x] = BLUE_TOP
    png("logo.png", px)


def about():
    w, h = 350, 202
    px = canvas(w, h, WHITE)
    vertical(px, (232, 241, 255), (190, 212, 245))
    ring(px, 70, 70, 42, 29, BLUE_TOP)
    text(px, 135, 52, "QUORIX", 5, BLUE_BOTTOM)
    # A band for the version line (at y 120 by default).
    for y in range(114, 142):
        for x in range(w):
            px[y][x] = mix(px[y][x], WHITE, 0.7)
    png("about.png", px)


def buzzer_back():
    w, h = 213, 165
    px = canvas(w, h, WHITE)
    vertical(px, BLUE_TOP, BLUE_BOTTOM)
    rounded_cut(px, 14)
    # A thin light frame inside the edge.
    for y in range(h):
        for x in range(w):
            if px[y][x] == MAGENTA:
                continue
            near = any(px[yy][xx] == MAGENTA
                       for yy in range(max(0, y - 2), min(h, y + 3))
                       for xx in range(max(0, x - 2), min(w, x + 3))) or x < 2 or y < 2 or x >= w - 2 or y >= h - 2
            if near:
                px[y][x] = mix(px[y][x], WHITE, 0.5)
    ring(px, 150, 96, 38, 27, mix(BLUE_TOP, WHITE, 0.35))
    text(px, 62, 138, "QUORIX", 2, WHITE)
    bmp("BuzzerBack.bmp", px)


def buzzer_button():
    side = 41
    frames = []
    # up, hover, down, disabled, focused
    looks = [((60, 180, 90), WHITE), ((90, 210, 120), WHITE), ((30, 130, 60), (220, 220, 220)),
             ((150, 150, 150), (210, 210, 210)), ((60, 180, 90), (255, 255, 160))]
    for disc, sign in looks:
        px = canvas(side, side, MAGENTA)
        for y in range(side):
            for x in range(side):
                d = math.hypot(x + 0.5 - side / 2, y + 0.5 - side / 2)
                if d <= side / 2 - 1:
                    px[y][x] = mix(disc, mix(disc, WHITE, 0.3), 1 - (y / side))
        # A handset: an arc with two ear pieces.
        cx, cy = side / 2, side / 2 + 4
        for y in range(side):
            for x in range(side):
                if px[y][x] == MAGENTA:
                    continue
                dx, dy = x + 0.5 - cx, y + 0.5 - cy
                d = math.hypot(dx, dy)
                if 10 <= d <= 13.5 and dy < -2:
                    px[y][x] = sign
                for ex in (-11.5, 11.5):
                    if abs(dx - ex) <= 4 and -3 <= dy <= 2:
                        px[y][x] = sign
        frames.append(px)
    px = [sum((f[y] for f in frames), []) for y in range(side)]
    bmp("BuzzerButton.bmp", px)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    logo()
    about()
    buzzer_back()
    buzzer_button()
