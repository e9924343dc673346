#!/usr/bin/python3
"""Writes a small drawing for the translate tests with Debian's ezdxf.

usage: make_drawing.py OUT.dxf TEXTS.json
TEXTS.json is a list of strings: even positions become TEXT, odd ones MTEXT.
"""
import json
import sys

import ezdxf


def main():
    out, texts_file = sys.argv[1], sys.argv[2]
    with open(texts_file, encoding="utf-8") as f:
        texts = json.load(f)
    doc = ezdxf.new("R2010", setup=True)
    msp = doc.modelspace()
    for i, text in enumerate(texts):
        if i % 2 == 0:
            msp.add_text(text, dxfattribs={"height": 2.5, "layer": "NOTES", "insert": (0, i * 5)})
        else:
            msp.add_mtext(text, dxfattribs={"char_height": 2.5, "layer": "NOTES", "insert": (100, i * 5)})
    doc.saveas(out, encoding="utf-8")


if __name__ == "__main__":
    main()
