"""Drawings for the writer tests, and what an independent reader sees in a
written drawing.

usage: write_drawings.py make OUTDIR         one drawing per version and code page; prints their paths
       write_drawings.py check DXF EXPECTED  EXPECTED: JSON {handle: text}; prints a JSON report
       write_drawings.py styles DXF          prints the version, styles and model space TEXTs as JSON
"""
import json
import os
import re
import sys

VERSIONS = ["R12", "R2000", "R2004", "R2007", "R2010", "R2013", "R2018"]
CODEPAGES = ["ANSI_936", "ANSI_1251"]
TYPES = {"TEXT", "MTEXT", "ATTRIB", "ATTDEF"}
LONG = "长文本 long text " * 40 + "end"


def build(version, codepage):
    import ezdxf
    doc = ezdxf.new(version)
    doc.header["$DWGCODEPAGE"] = codepage
    doc.styles.new("LATIN", dxfattribs={"font": "arial.ttf"})
    doc.styles.new("SHAPES", dxfattribs={"font": "romans.shx"})
    doc.styles.new("CJK", dxfattribs={"font": "simsun.ttc"})
    msp = doc.modelspace()
    msp.add_text("Title Заголовок", dxfattribs={"style": "LATIN", "height": 2.5}).set_placement((1, 2))
    msp.add_text("plain ascii", dxfattribs={"style": "SHAPES"})
    msp.add_text("already 中文", dxfattribs={"style": "CJK"})
    msp.add_text("kept as is")
    blk = doc.blocks.new("TITLE_BLOCK")
    blk.add_attdef("DRAWN", (0, 0), text="designer", dxfattribs={"prompt": "who"})
    blk.add_text("inside block", dxfattribs={"style": "LATIN"})
    ref = msp.add_blockref("TITLE_BLOCK", (10, 10))
    ref.add_attrib("DRAWN", "Zhang", (10, 10))
    if version != "R12":
        msp.add_mtext("{\\fArial|b1;Bold} normal\\Psecond line", dxfattribs={"char_height": 3, "style": "LATIN"})
        msp.add_mtext(LONG, dxfattribs={"char_height": 3})
    return doc


def make(outdir):
    paths = []
    for version in VERSIONS:
        for codepage in CODEPAGES:
            path = os.path.join(outdir, f"{version}_{codepage}.dxf")
            build(version, codepage).saveas(path)
            paths.append(path)
    print(json.dumps(paths))


def unescape(text):
    return re.sub(r"\\U\+([0-9A-Fa-f]{4})", lambda m: chr(int(m.group(1), 16)), text)


def file_handles(path):
    """Every group 5 / 105 handle of the file, and the $HANDSEED value."""
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    handles, seed = [], None
    for i in range(0, len(lines) - 1, 2):
        code, value = lines[i].strip(), lines[i + 1].strip()
        if value == b"$HANDSEED" and code == b"9":
            seed = int(lines[i + 3].strip(), 16)
        elif code in (b"5", b"105") and value:
            handles.append(int(value, 16))
    return handles, seed


def check(path, expected_path):
    from ezdxf import recover
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    report = {"errors": []}
    doc, auditor = recover.readfile(path)
    report["recoverErrors"] = len(auditor.errors)
    report["auditErrors"] = len(doc.audit().errors)
    seen = {}
    for entity in doc.entitydb.values():
        if entity.dxftype() in TYPES:
            text = entity.text if entity.dxftype() == "MTEXT" else entity.dxf.get("text", "")
            seen[entity.dxf.handle.upper()] = unescape(text)
    for handle, text in expected.items():
        got = seen.get(handle.upper())
        if got is not None and got != text and got != text + "{}":
            report["errors"].append(f"{handle}: ezdxf reads {got!r}, expected {text!r}")
    handles, seed = file_handles(path)
    if seed is not None and handles and seed <= max(h for h in handles if h != seed):
        report["errors"].append(f"$HANDSEED {seed:X} is not above every handle")
    new_styles = [s for s in doc.styles if s.dxf.name.upper().startswith("ZVK_CN_")]
    style_handles = [s.dxf.handle for s in new_styles]
    if len(set(style_handles)) != len(style_handles) or handles.count(0) or len(set(handles)) != len(handles):
        report["errors"].append("handles are not unique")
    for style in new_styles:
        # Before R13: an SHX font with the GB 2312 big font.
        legacy = doc.dxfversion <= "AC1009" and style.dxf.get("bigfont", "") == "gbcbig.shx" \
            and not style.dxf.font.lower().endswith((".ttf", ".ttc", ".otf"))
        if style.dxf.font != "PingFang.ttc" and not legacy:
            report["errors"].append(f"style {style.dxf.name} has font {style.dxf.font}")
    report["newStyles"] = [s.dxf.name for s in new_styles]
    print(json.dumps(report, ensure_ascii=False))


def styles(path):
    import ezdxf
    doc = ezdxf.readfile(path)
    print(json.dumps({
        "version": doc.dxfversion,
        "styles": {s.dxf.name.upper(): [s.dxf.font, s.dxf.get("bigfont", "")] for s in doc.styles},
        "texts": [[e.dxf.text, e.dxf.get("style", "STANDARD").upper()]
                  for e in doc.modelspace() if e.dxftype() in ("TEXT", "ATTDEF")],
    }, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "styles":
        styles(sys.argv[2])
    else:
        check(sys.argv[2], sys.argv[3])
