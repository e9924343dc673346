#!/usr/bin/python3
"""Writes a drawing of texts whose codes must come back as written, with Debian's ezdxf.

usage: make_kept_codes.py OUT.dxf TEXTS.json
TEXTS.json is a list of [type, text]: type MTEXT, TEXT, TOLERANCE or DIMENSION.
A DIMENSION's text is its override; its block shows the measured value with
the override's \\X (as CAD programs write it: "\\A1;50\\X..." after "<>").
"""
import json
import sys

import ezdxf


def main():
    out, texts_file = sys.argv[1], sys.argv[2]
    with open(texts_file, encoding="utf-8") as f:
        texts = json.load(f)
    doc = ezdxf.new("R2000", setup=True)
    msp = doc.modelspace()
    for i, (kind, text) in enumerate(texts):
        y = i * 10
        if kind == "MTEXT":
            msp.add_mtext(text, dxfattribs={"char_height": 2.5, "layer": "NOTES", "insert": (0, y), "width": 60})
        elif kind == "TEXT":
            msp.add_text(text, dxfattribs={"height": 2.5, "layer": "NOTES", "insert": (0, y)})
        elif kind == "TOLERANCE":
            msp.new_entity("TOLERANCE", dxfattribs={"content": text, "insert": (0, y), "dimstyle": "Standard"})
        elif kind == "DIMENSION":
            dim = msp.add_linear_dim(base=(200, y + 5), p1=(200, y), p2=(250, y), text=text)
            dim.render()
            shown = "\\A1;50" + text[2:] if text.startswith("<>") else text
            for entity in dim.dimension.get_geometry_block():
                if entity.dxftype() == "MTEXT":
                    entity.text = shown
        else:
            raise SystemExit("unknown kind " + kind)
    doc.saveas(out)


if __name__ == "__main__":
    main()
