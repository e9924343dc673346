#!/usr/bin/python3
# Writes cairo-plot.pdf: a plant layout plotted at half scale on A5 as a CAD
# plotter writes it, lettering as filled glyph outlines (cairo text_path), no text objects.
# Black room names of several words, a red and a blue label, and a grid of
# equipment symbols. Needs python3-cairo and DejaVu Sans (fonts-dejavu-core).
import cairo
import math
import os

here = os.path.dirname(os.path.abspath(__file__))
W, H = 1190.55, 841.89  # drawing units; the sheet is half of that
surface = cairo.PDFSurface(os.path.join(here, "cairo-plot.pdf"), W / 2, H / 2)
surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, "2024-01-01T00:00:00Z")
cr = cairo.Context(surface)
cr.scale(0.5, 0.5)
cr.set_source_rgb(1, 1, 1)
cr.paint()

# Frame and room walls.
cr.set_source_rgb(0, 0, 0)
cr.set_line_width(1.2)
cr.rectangle(20, 20, W - 40, H - 40)
cr.stroke()
for x in (300, 600, 900):
    cr.move_to(x, 20)
    cr.line_to(x, H - 160)
    cr.stroke()
cr.move_to(20, H - 160)
cr.line_to(W - 20, H - 160)
cr.stroke()

# Equipment symbols: pumps (circles with a cross) and valves (bow ties),
# one path each, as a plotter sends them.
cr.set_line_width(0.5)
for row in range(6):
    for col in range(20):
        x = 45 + col * 56
        y = 330 + row * 52
        if (row + col) % 2:
            cr.arc(x, y, 9, 0, 2 * math.pi)
            cr.move_to(x - 9, y)
            cr.line_to(x + 9, y)
            cr.move_to(x, y - 9)
            cr.line_to(x, y + 9)
        else:
            cr.move_to(x - 10, y - 6)
            cr.line_to(x + 10, y + 6)
            cr.line_to(x + 10, y - 6)
            cr.line_to(x - 10, y + 6)
            cr.close_path()
        cr.stroke()
        # A pipe to the next symbol, bent twice.
        cr.move_to(x + 11, y)
        cr.line_to(x + 22, y)
        cr.line_to(x + 22, y + 20)
        cr.line_to(x + 34, y + 20)
        cr.line_to(x + 34, y)
        cr.line_to(x + 45, y)
        cr.stroke()

cr.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)


def label(x, y, text, size, rgb=(0, 0, 0)):
    cr.set_font_size(size)
    cr.move_to(x, y)
    cr.text_path(text)
    cr.set_source_rgb(*rgb)
    cr.fill()


label(60, 120, "PUMP ROOM", 22)
label(340, 120, "VALVE CHAMBER", 22)
label(640, 120, "CONTROL ROOM", 22)
label(930, 120, "STORE", 22)
label(60, 230, "FIRE HYDRANT", 20, (0.85, 0.0, 0.0))
label(640, 230, "WATER TANK", 20, (0.0, 0.2, 0.8))
label(340, 230, "EMERGENCY EXIT DOOR", 16)
label(60, 760, "MAIN PUMP STATION GENERAL ARRANGEMENT", 20)
surface.finish()
