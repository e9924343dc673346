"""Drawings for the bilingual rendering test, and how far each translation's
ink keeps from its source's ink once rendered.

usage: bilingual_render.py make OUTDIR
           writes the drawings; prints [{"path", "translations": {handle: text}}]
       bilingual_render.py measure MANIFEST.json
           MANIFEST.json: [{"output", "pairs": [[source handle, translation handle], ...]}];
           prints per output a list of {"source", "translation", "overlap", "clearance",
           "inkHeight"} (pixels at 30 pixels per translation height), or {"missing": ...}
       bilingual_render.py handleless OUT.dxf
           an R12 drawing of TEXT records without group 5, ENTITIES section only
       bilingual_render.py texts DRAWING
           prints [[type, text, x, y], ...] of the model-space texts in file order
       bilingual_render.py dense OUT.dxf
           a dense title block without cell lines: rows of labels and values 1.6 heights apart;
           prints {handle: translation}
       bilingual_render.py others MANIFEST.json
           as measure, but each translation against every other text of the drawing (its source
           and the other new texts left out; a pair of one handle twice is an inline translation,
           measured as that text): {"source", "translation", "overlap", "inkHeight"}
"""
import json
import math
import re
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import render_dxf  # noqa: E402

VERSIONS = ["R2000", "R2004", "R2007", "R2010", "R2013", "R2018"]


def build(version, chinese_sources):
    import ezdxf
    from ezdxf.enums import TextEntityAlignment as A
    doc = ezdxf.new(version)
    doc.styles.new("LATIN", dxfattribs={"font": "arial.ttf"})
    doc.styles.new("HZ", dxfattribs={"font": "txt.shx", "bigfont": "gbcbig.shx"})
    msp = doc.modelspace()
    tr = {}

    def text(value, at, height=2.5, translation=None, **attribs):
        attribs.setdefault("style", "LATIN")
        entity = msp.add_text(value, dxfattribs=dict(height=height, **attribs))
        entity.set_placement(at[:2], align=at[2] if len(at) > 2 else None)
        tr[entity.dxf.handle] = translation or default_translation(value)
        return entity

    def mtext(value, at, height=2.5, translation=None, **attribs):
        entity = msp.add_mtext(value, dxfattribs=dict(char_height=height, **attribs))
        entity.set_location(at)
        tr[entity.dxf.handle] = translation or default_translation(value)
        return entity

    def default_translation(value):
        if chinese_sources:
            return "Pump body and gearing"
        return "中文译文 " + re.sub(r"\\S[^;]*;", "", value).replace("\\P", " ")[:16].strip()

    if chinese_sources:
        text("泵体总成", (0, 100), style="HZ")
        text("齿轮箱盖", (40, 100), rotation=30, style="HZ")
        mtext("技术要求\\P1. 未注圆角半径\\P2. 去毛刺", (80, 100), height=2.5)
        mtext("孔深 \\S1/2;", (130, 100), height=3)
        text("标题", (0, 80, A.MIDDLE_CENTER), height=3.5, style="HZ")
    else:
        text("Pump housing", (0, 100))
        text("gearing qty", (40, 100), height=1.8)
        text("Rotated spigot", (80, 100), rotation=30)
        text("Upright gauge", (120, 100), rotation=90)
        text("Upside down", (140, 110), rotation=180)
        text("Centered label", (0, 80, A.MIDDLE_CENTER), height=3)
        text("Top aligned jig", (40, 80, A.TOP_LEFT))
        text("Bottom aligned", (80, 80, A.BOTTOM_LEFT))
        text("Middle typology", (120, 80, A.MIDDLE))
        mtext("Assembly notes\\Pgrinding quality yields\\Pkeep dry", (0, 65))
        mtext("Centered notes\\Psecond paragraph", (60, 65), attachment_point=5)
        mtext("Bottom notes\\Plast line gap", (120, 60), attachment_point=7)
        mtext("Bore depth \\S1/2;", (0, 45))
        mtext("Thread pitch\\Pengagement \\S3#4; typ", (40, 45))
        mtext("Tolerance \\S+0.1^-0.2;", (90, 45), height=2)
        mtext("Slanted notes\\Pon a skew", (120, 45), rotation=45)
        directed = mtext("Directed note", (160, 45))
        directed.dxf.text_direction = (0, 1, 0)
        mtext("A long paragraph that wraps inside its reference rectangle of twenty units", (160, 80),
              width=20)
    # A title block: cells drawn with lines, some roomy, some tight.
    for y in (0, 6, 12, 30):
        msp.add_line((0, y), (120, y))
    for x in (0, 40, 80, 120):
        msp.add_line((x, 0), (x, 30))
    if chinese_sources:
        text("图号", (2, 26), style="HZ")
        text("比例", (42, 8), style="HZ")
        text("审核", (82, 2.5), height=2, style="HZ")
    else:
        text("Drawing number", (2, 26))
        text("Scale", (42, 8))
        text("Approved by", (82, 2.5), height=2)
        mtext("Material\\Pgrey iron", (42, 29), height=2.2)
        text("Project", (2, 13.5), height=2.5)
    return doc, tr


def make(outdir):
    out = []
    for i, version in enumerate(VERSIONS):
        # Latin and Chinese sources take turns across the versions.
        for chinese in [i % 2 == 1]:
            doc, translations = build(version, chinese)
            path = os.path.join(outdir, f"{version}_{'zh' if chinese else 'en'}.dxf")
            doc.header["$DWGCODEPAGE"] = "ANSI_936"
            # Before R2007 the text goes out in the code page, not as \\U+ escapes.
            doc.saveas(path, encoding="utf-8" if version >= "R2007" else "gbk")
            out.append({"path": path, "translations": translations})
    print(json.dumps(out, ensure_ascii=False))


def handleless(path):
    lines = ["0", "SECTION", "2", "ENTITIES"]
    texts = [("Pump housing", 0, 0), ("Valve body", 0, 10), ("Flange gasket", 30, 0)]
    for value, x, y in texts:
        lines += ["0", "TEXT", "8", "0", "10", str(x), "20", str(y), "30", "0.0", "40", "2.5", "1", value]
    lines += ["0", "ENDSEC", "0", "EOF"]
    with open(path, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")


def texts(path):
    doc = render_dxf.load(path)
    out = []
    for e in doc.modelspace():
        if e.dxftype() in render_dxf.TEXT_TYPES:
            p = e.dxf.insert
            out.append([e.dxftype(), render_dxf._plain(e), p.x, p.y])
    print(json.dumps(out, ensure_ascii=False))


def dense(path):
    import ezdxf
    doc = ezdxf.new("R2000")
    msp = doc.modelspace()
    rows = [("Drawn by", "J. Smith", "设计", "史密斯"), ("Checked by", "P. Jones", "校核", "琼斯"),
            ("Approved", "K. Lee", "批准", "李工"), ("Scale", "Full size", "比例", "原尺寸"),
            ("Sheet", "Three of seven", "图幅", "第三张共七张")]
    tr = {}
    for i, (label, value, label_zh, value_zh) in enumerate(rows):
        y = 4.0 * (len(rows) - 1 - i)
        for text, x, zh in ((label, 0, label_zh), (value, 25, value_zh)):
            entity = msp.add_text(text, dxfattribs={"height": 2.5})
            entity.set_placement((x, y))
            tr[entity.dxf.handle] = zh
    doc.saveas(path)
    print(json.dumps(tr, ensure_ascii=False))


def others(manifest_path):
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    out = []
    for item in manifest:
        doc = render_dxf.load(item["output"])
        renderer = render_dxf.Renderer(doc)
        new = {handle for _, handle in item["pairs"]}
        report = []
        for key, handle in item["pairs"]:
            translation = doc.entitydb.get(handle)
            rest = [e for e in doc.modelspace() if e.dxftype() in render_dxf.TEXT_TYPES
                    and e.dxf.handle != key and e.dxf.handle not in new]
            height = render_dxf.text_height(translation)
            window = render_dxf.pair_window([translation], 1.5 * height)
            scale = render_dxf.pair_scale(window, height)
            a = renderer.mask(rest, window, scale)
            b = renderer.mask([translation], window, scale)
            report.append({"source": key, "translation": handle, "overlap": int((a & b).sum()),
                           "inkHeight": float(height * scale)})
        out.append(report)
    print(json.dumps(out))


def boundary(mask):
    import numpy as np
    inner = mask.copy()
    inner[1:, :] &= mask[:-1, :]
    inner[:-1, :] &= mask[1:, :]
    inner[:, 1:] &= mask[:, :-1]
    inner[:, :-1] &= mask[:, 1:]
    return np.argwhere(mask & ~inner)


def min_distance(a, b, cap):
    """Smallest distance in pixels between the inks of masks a and b, at most cap."""
    import numpy as np
    pa, pb = boundary(a), boundary(b)
    if len(pa) == 0 or len(pb) == 0:
        return cap
    # Only the facing edges can be nearest.
    pa = pa[np.all((pa >= pb.min(axis=0) - cap) & (pa <= pb.max(axis=0) + cap), axis=1)]
    if len(pa) == 0:
        return cap
    pb = pb[np.all((pb >= pa.min(axis=0) - cap) & (pb <= pa.max(axis=0) + cap), axis=1)]
    if len(pb) == 0:
        return cap
    pa = pa.astype(np.float32)
    pb = pb.astype(np.float32)
    best = float(cap * cap)
    for start in range(0, len(pa), 256):
        chunk = pa[start:start + 256]
        d = ((chunk[:, None, :] - pb[None, :, :]) ** 2).sum(axis=2)
        best = min(best, float(d.min()))
    return min(cap, math.sqrt(best))


def up_vector(entity):
    if entity.dxftype() == "MTEXT" and entity.dxf.hasattr("text_direction"):
        d = entity.dxf.text_direction
        angle = math.atan2(d.y, d.x)
    else:
        angle = math.radians(entity.dxf.get("rotation", 0.0))
    # image rows grow downwards
    return (-math.cos(angle), -math.sin(angle))  # (row, column) of the text's up direction


def measure_drawing(output, pairs):
    import numpy as np
    doc = render_dxf.load(output)
    renderer = render_dxf.Renderer(doc)
    report = []
    for key, handle in pairs:
        source, translation = doc.entitydb.get(key), doc.entitydb.get(handle)
        if source is None or translation is None:
            report.append({"source": key, "translation": handle, "missing": True})
            continue
        height = render_dxf.text_height(translation)
        window = render_dxf.pair_window([source, translation], 1.5 * height)
        scale = render_dxf.pair_scale(window, height)
        a = renderer.mask([source], window, scale)
        b = renderer.mask([translation], window, scale)
        up = np.array(up_vector(translation))
        pts = np.argwhere(b)
        ink = 0.0
        if len(pts):
            along = pts @ up
            ink = float(along.max() - along.min() + 1)
        # One line's ink, for a translation of several lines.
        ink = min(ink, 1.5 * height * scale)
        report.append({"source": key, "translation": handle, "overlap": int((a & b).sum()),
                       "clearance": min_distance(a, b, max(4.0, ink)), "inkHeight": ink,
                       "sourceInk": int(a.sum()), "translationInk": int(b.sum())})
    return report


def measure(manifest_path):
    """manifest: [{"output": path, "pairs": [[source handle, translation handle], ...]}, ...]"""
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    out = []
    for item in manifest:
        started = time.time()
        out.append(measure_drawing(item["output"], item["pairs"]))
        if os.environ.get("ZVK_RENDER_TIMES"):
            print(f"{item['output']}: {len(item['pairs'])} pairs, {time.time() - started:.2f} s", file=sys.stderr)
    print(json.dumps(out))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "make":
        make(sys.argv[2])
    elif command == "measure":
        measure(sys.argv[2])
    elif command == "handleless":
        handleless(sys.argv[2])
    elif command == "texts":
        texts(sys.argv[2])
    elif command == "dense":
        dense(sys.argv[2])
    elif command == "others":
        others(sys.argv[2])
