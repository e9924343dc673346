#!/usr/bin/python3
"""Writes a two-page A4 PDF with python3-cairo: page 1 draws words as filled
outlines (text_path + fill, one path per word, as exporters that turn text to
curves do), page 2 shows the same words as text. Prints one JSON line per
word: {"word", "box": [x0, y0, x1, y1]} in PDF points (y up) of its ink.
Usage: gen_lettering.py OUT.pdf"""
import json, sys

import cairo

WIDTH, HEIGHT = 595.0, 842.0
LINES = [
    ('DejaVu Sans', 14, 'Gate valve flange drawing revision'),
    ('DejaVu Sans', 14, 'Pressure rating steel bolt pattern'),
    ('DejaVu Sans', 11, 'Weld all around before final assembly'),
    ('Noto Sans CJK SC', 16, '阀门法兰 图纸修订'),
    ('Noto Sans CJK SC', 16, '压力 等级 钢制 螺栓'),
]


def draw(ctx, as_text, words):
    y = 120.0
    for face, size, line in LINES:
        ctx.select_font_face(face, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
        ctx.set_font_size(size)
        x = 60.0
        for word in line.split(' '):
            ctx.move_to(x, y)
            if as_text:
                ctx.show_text(word)
            else:
                ctx.text_path(word)
                x0, y0, x1, y1 = ctx.fill_extents()
                words.append({'word': word, 'box': [round(x0, 3), round(HEIGHT - y1, 3),
                                                    round(x1, 3), round(HEIGHT - y0, 3)]})
                ctx.fill()
            x += ctx.text_extents(word).x_advance + ctx.text_extents(' ').x_advance
        y += size * 2.2


def main():
    surface = cairo.PDFSurface(sys.argv[1], WIDTH, HEIGHT)
    ctx = cairo.Context(surface)
    words = []
    draw(ctx, False, words)
    ctx.show_page()
    draw(ctx, True, [])
    ctx.show_page()
    surface.finish()
    for w in words:
        print(json.dumps(w, ensure_ascii=False))


main()
