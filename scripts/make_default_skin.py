#!/usr/bin/env python3
"""Draws the default skin's pictures (24-bit BMP files) into resources/skin/.
The skin itself is resources/skin/skin.txt, which the build packs into the
program folder's quorix.ksk. Run again after changing a picture here."""
import math
import os

import picture_files

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "skin")
MAGENTA = (255, 0, 255)
FRAME = (44, 52, 66)
EDGE = (70, 82, 102)


def bmp(name, pixels):
    picture_files.write(os.path.join(OUT, name), picture_files.bmp_bytes(pixels))


def shade(y, height, top=(62, 74, 94), bottom=FRAME):
    t = y / max(1, height - 1)
    return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))


def border(w, h, vertical_shade):
    return [[shade(y, h) if vertical_shade else FRAME for _ in range(w)] for y in range(h)]


def corner(w, h, cx, cy, radius, vertical_shade):
    px = border(w, h, vertical_shade)
    for y in range(h):
        for x in range(w):
            dx, dy = x + 0.5 - cx, y + 0.5 - cy
            inside_box = (dx < 0 if cx == radius else dx > 0) and (dy < 0 if cy == radius else dy > 0)
            if inside_box and math.hypot(dx, dy) > radius:
                px[y][x] = MAGENTA
    return px


def button(glyph, w=22, h=18):
    frames = []
    for f in range(5):
        bg = {0: FRAME, 1: (30, 36, 46), 2: FRAME, 3: FRAME, 4: EDGE}[f]
        fg = {0: (205, 212, 224), 1: (255, 255, 255), 2: (110, 118, 130), 3: (205, 212, 224), 4: (255, 255, 255)}[f]
        px = [[bg for _ in range(w)] for _ in range(h)]
        glyph(px, fg, f)
        frames.append(px)
    return [sum((fr[y] for fr in frames), []) for y in range(h)]


def g_close(px, fg, _):
    for i in range(5, 13):
        for d in (0, 1):
            px[i][i + 2 + d] = fg
            px[i][19 - i + d - 1] = fg


def g_max(px, fg, _):
    for x in range(6, 16):
        px[4][x] = px[5][x] = px[13][x] = fg
    for y in range(4, 14):
        px[y][6] = px[y][15] = fg


def g_send(px, fg, f):
    on = (90, 200, 110) if f == 1 else fg
    for y in range(18):
        for x in range(22):
            if math.hypot(x + 0.5 - 11, y + 0.5 - 9) <= 5:
                px[y][x] = on


def g_camera(px, fg, _):
    for y in range(6, 14):
        for x in range(4, 15):
            px[y][x] = fg
    for y in range(7, 13):
        for x in range(15, 19):
            if abs(y + 0.5 - 10) <= (x - 14) * 0.8:
                px[y][x] = fg


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    bmp("border_top_left.bmp", corner(12, 26, 12, 12, 12, True))
    bmp("border_top_middle.bmp", border(4, 26, True))
    bmp("border_top_right.bmp", corner(12, 26, 0, 12, 12, True))
    bmp("border_left.bmp", border(6, 4, False))
    bmp("border_right.bmp", border(6, 4, False))
    bmp("border_bottom_left.bmp", corner(12, 30, 12, 18, 12, False))
    bmp("border_bottom_middle.bmp", border(4, 30, False))
    bmp("border_bottom_right.bmp", corner(12, 30, 0, 18, 12, False))
    bmp("btn_close.bmp", button(g_close))
    bmp("btn_maximize_restore.bmp", button(g_max))
    bmp("chk_start_video.bmp", button(g_send))
    bmp("btn_adjust_camera.bmp", button(g_camera))
