#!/usr/bin/python3
# Writes cairo-table.pdf: a valve schedule as cairo writes table rows, one TJ
# per row with each jump to the next cell as a large adjustment. Needs
# python3-cairo and the Noto Sans CJK fonts (Debian fonts-noto-cjk).
import cairo
import os

here = os.path.dirname(os.path.abspath(__file__))
surface = cairo.PDFSurface(os.path.join(here, "cairo-table.pdf"), 420, 220)
surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, "2024-01-01T00:00:00Z")
context = cairo.Context(surface)
context.select_font_face("Noto Sans CJK SC")
context.set_font_size(9)
rows = [
    ("序号", "名称", "型号", "规格", "数量", "备注"),
    ("1", "闸阀", "Z41H-16C", "DN100", "2", "法兰连接"),
    ("2", "截止阀", "J41H-25", "DN80", "4", "M16x65 螺栓"),
    ("3", "止回阀", "H44H-16C", "DN50", "6", "水平安装"),
]
columns = [30, 70, 130, 210, 270, 310]
y = 50
for row in rows:
    for x, text in zip(columns, row):
        context.move_to(x, y)
        context.show_text(text)
    y += 16
surface.finish()
