"""Drawings for the bilingual writer tests, and what an independent reader
sees in a bilingual output.

usage: contrast_drawings.py make OUTDIR        one drawing per version and code page; prints their paths
       contrast_drawings.py r12 PATH [nohandles|noseed]  an AutoCAD R12 drawing in ANSI_936 with Chinese
                                                 texts and attributes (nohandles: handles off, no $HANDSEED;
                                                 noseed: handles kept, no $HANDSEED)
       contrast_drawings.py crowded PATH GAP           a block holding two texts on one row GAP apart,
                                                 inserted once scaled and rotated, with two attributes
                                                 on one row 2 x GAP apart in the drawing
       contrast_drawings.py check SOURCE OUTPUT  prints a JSON report on OUTPUT against SOURCE
"""
import json
import os
import sys

VERSIONS = ["R12", "R2000", "R2004", "R2007", "R2010", "R2018"]
CODEPAGES = {"ANSI_936": "gbk", "ANSI_1251": "cp1251"}
TEXT_TYPES = {"TEXT", "MTEXT"}


def build(version, codepage):
    import ezdxf
    doc = ezdxf.new(version)
    doc.header["$DWGCODEPAGE"] = codepage
    layer = "Слой" if codepage == "ANSI_1251" else "图层"
    doc.layers.add(layer)
    doc.styles.new("LATIN", dxfattribs={"font": "arial.ttf"})
    msp = doc.modelspace()
    msp.add_text("Title block", dxfattribs={"style": "LATIN", "height": 2.5, "layer": layer}).set_placement((0, 40))
    msp.add_text("Rotated note", dxfattribs={"height": 2, "rotation": 30}).set_placement((40, 40))
    msp.add_text("Centered label", dxfattribs={"height": 2}).set_placement(
        (0, 30), align=ezdxf.enums.TextEntityAlignment.MIDDLE_CENTER)
    # A table cell drawn with lines around a text.
    for y in (0, 10, 20):
        msp.add_line((0, y), (60, y))
    for x in (0, 30, 60):
        msp.add_line((x, 0), (x, 20))
    msp.add_text("Pump", dxfattribs={"height": 2.5}).set_placement((2, 14))
    msp.add_text("Valve body", dxfattribs={"height": 2.5}).set_placement((32, 14))
    msp.add_text("Flange", dxfattribs={"height": 2.5}).set_placement((2, 4))
    msp.add_text("12.5", dxfattribs={"height": 2.5}).set_placement((32, 4))
    blk = doc.blocks.new("TAG")
    blk.add_attdef("NAME", (0, 0), text="designer")
    blk.add_text("inside block")
    ref = msp.add_blockref("TAG", (80, 0))
    ref.add_attrib("NAME", "Engineer", (80, 0))
    if version != "R12":
        msp.add_mtext("Assembly notes\\Psecond line of notes", dxfattribs={"char_height": 2, "layer": layer}) \
            .set_location((80, 40))
        msp.add_mtext("Short", dxfattribs={"char_height": 2, "attachment_point": 5}).set_location((120, 40))
    return doc


def make(outdir):
    paths = []
    for version in VERSIONS:
        for codepage in CODEPAGES:
            path = os.path.join(outdir, f"{version}_{codepage}.dxf")
            # Before R2007 the text goes out in the code page itself, not as escapes.
            encoding = "utf-8" if version in ("R2007", "R2010", "R2013", "R2018") else CODEPAGES[codepage]
            build(version, codepage).saveas(path, encoding=encoding)
            paths.append(path)
    print(json.dumps(paths))


def r12(path, handles="all"):
    """An R12 title block as AutoCAD R12 writes it: GBK bytes, no MTEXT, no subclass markers."""
    import ezdxf
    doc = ezdxf.new("R12")
    doc.encoding = "gbk"  # written as $DWGCODEPAGE ANSI_936
    msp = doc.modelspace()
    msp.add_text("技术要求", dxfattribs={"height": 3.5}).set_placement((0, 60))
    msp.add_text("未注圆角半径为2", dxfattribs={"height": 2.5}).set_placement((0, 52))
    msp.add_text("材料", dxfattribs={"height": 2.5}).set_placement((0, 40))
    msp.add_text("审核", dxfattribs={"height": 2.5, "rotation": 90}).set_placement((80, 40))
    blk = doc.blocks.new("TB")
    blk.add_attdef("NAME", (0, 0), text="设计", dxfattribs={"height": 2.5})
    ref = msp.add_blockref("TB", (40, 20))
    ref.add_attrib("NAME", "设计人员", (40, 20), dxfattribs={"height": 2.5})
    doc.saveas(path)
    if handles != "all":
        # Handles off: no $HANDLING, no $HANDSEED, no group 5 or 105 anywhere;
        # or only the header's $HANDSEED left out.
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        out, i = [], 0
        while i + 1 < len(lines):
            code, value = lines[i], lines[i + 1]
            if code.strip() == b"9" and value.strip() in (b"$HANDSEED", b"$HANDLING"):
                i += 4
                continue
            if handles == "nohandles" and code.strip() in (b"5", b"105"):
                i += 2
                continue
            out += [code, value]
            i += 2
        with open(path, "wb") as f:
            f.write(b"\n".join(out) + b"\n")
    print(json.dumps(path))


def crowded(path, gap):
    import math
    import ezdxf
    doc = ezdxf.new("R2010")
    msp = doc.modelspace()
    blk = doc.blocks.new("ROW")
    blk.add_text("Drawn by", dxfattribs={"height": 2.5}).set_placement((0, 10))
    blk.add_text("Approved", dxfattribs={"height": 2.5}).set_placement((gap, 10))
    scale, turn = 2.0, 30.0
    origin = (100.0, 50.0)
    ref = msp.add_blockref("ROW", origin, dxfattribs={"xscale": scale, "yscale": scale, "zscale": scale,
                                                      "rotation": turn})
    along = (math.cos(math.radians(turn)), math.sin(math.radians(turn)))
    for tag, value, offset in (("LEFT", "Checked", 0.0), ("RIGHT", "Reviewed", scale * gap)):
        at = (origin[0] + offset * along[0], origin[1] + offset * along[1])
        ref.add_attrib(tag, value, at, dxfattribs={"height": 2.5 * scale, "rotation": turn})
    doc.saveas(path)
    print(json.dumps(path))


def pairs(path):
    """The file's records: lists of (code, raw value line), each from a group 0 to the next."""
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    out = [(int(lines[i].strip()), lines[i + 1]) for i in range(0, len(lines) - 1, 2)]
    records, current = [], []
    for code, value in out:
        if code == 0 and current:
            records.append(current)
            current = []
        current.append((code, value))
    if current:
        records.append(current)
    return records


def record_handle(record):
    if any(code == 9 for code, _ in record):
        return None  # the header: its group 5 is $HANDSEED, not a handle
    for code, value in record:
        if code in (5, 105) and value.strip():
            return value.strip().decode("latin-1").upper()
    return None


def record_label(record):
    """The handle, or "#TYPE" for a record without one."""
    handle = record_handle(record)
    if handle is not None:
        return handle
    return "#" + record[0][1].strip().decode("latin-1")


def check(source, output):
    import ezdxf
    from ezdxf import recover
    report = {"errors": [], "changed": [], "newTexts": {}}
    doc, auditor = recover.readfile(output)
    report["recoverErrors"] = len(auditor.errors)
    report["auditErrors"] = len(doc.audit().errors)
    try:
        ezdxf.readfile(output)
        report["readError"] = ""
    except Exception as error:  # what a user opening the file would see
        report["readError"] = str(error) or type(error).__name__
    report["subclassMarkers"] = sum(1 for r in pairs(output) for code, _ in r if code == 100)
    report["textTypes"] = sorted({r[0][1].strip().decode("latin-1") for r in pairs(output)
                                  if r[0][1].strip() in (b"TEXT", b"MTEXT")})

    src = pairs(source)
    # The Chinese text styles the writer adds are not source records.
    def added_style(record):
        return record[0][1].strip() == b"STYLE" and any(
            code == 2 and value.strip().upper().startswith(b"ZVK_CN_") for code, value in record)
    report["newStyles"] = sum(1 for r in pairs(output) if added_style(r))
    out = [r for r in pairs(output) if not added_style(r)]
    src_handles = {record_handle(r) for r in src} - {None}
    max_src = max((int(h, 16) for h in src_handles), default=0)
    kept = [r for r in out if record_handle(r) is None or record_handle(r) in src_handles]
    new = [r for r in out if record_handle(r) is not None and record_handle(r) not in src_handles]
    header = next((r for r in src if any(code == 9 for code, _ in r)), [])
    no_seed = not any(code == 9 and value.strip() == b"$HANDSEED" for code, value in header)
    if not src_handles or (no_seed and doc.dxfversion <= "AC1009"):
        # Without handles (or an R12 $HANDSEED) the new texts have none either: a record that does
        # not continue the source's sequence (type, pair count, text) is new.
        def shape(record):
            body = [p for p in record if p[0] != 7]
            return (record[0][1].strip(), len(body), [v for c, v in body if c == 1])
        kept, added, i = [], 0, 0
        for r in out:
            if i < len(src) and shape(r)[:2] == shape(src[i])[:2] and \
                    (r[0][1].strip() not in (b"TEXT", b"MTEXT") or shape(r)[2] == shape(src[i])[2]):
                kept.append(r)
                i += 1
            else:
                added += 1
        report["handlelessNew"] = added
    if len(kept) != len(src):
        report["errors"].append(f"{len(src)} source records, {len(kept)} kept in the output")
    else:
        for a, b in zip(src, kept):
            if len(a) != len(b):
                # A text style pair the source lacked may be added (group 7).
                a = [p for p in a if p[0] != 7]
                b = [p for p in b if p[0] != 7]
                report["changed"].append([record_label(a), 7])
            if len(a) != len(b):
                report["errors"].append(f"record {record_label(a)} changed its pair count")
                continue
            for (ca, va), (cb, vb) in zip(a, b):
                if ca != cb:
                    report["errors"].append(f"record {record_label(a)} changed a group code")
                elif va != vb:
                    report["changed"].append([record_label(a), ca])
    new_handles = [int(record_handle(r), 16) for r in new]
    if any(h <= max_src for h in new_handles):
        report["errors"].append("a new record reuses a source handle range")
    if len(set(new_handles)) != len(new_handles):
        report["errors"].append("new handles are not unique")
    seed = doc.header.get("$HANDSEED")
    all_handles = [int(h, 16) for h in src_handles] + new_handles
    if seed is not None and all_handles and int(seed, 16) <= max(all_handles):
        report["errors"].append(f"$HANDSEED {seed} is not above every handle")
    layers = {layer.dxf.name for layer in doc.layers}
    for record in new:
        handle = record_handle(record)
        entity = doc.entitydb.get(handle)
        if entity is None or entity.dxftype() not in TEXT_TYPES:
            continue
        if entity.dxf.layer not in layers:
            report["errors"].append(f"new text {handle} is on a missing layer {entity.dxf.layer!r}")
        if entity.dxf.style not in doc.styles:
            report["errors"].append(f"new text {handle} uses a missing style {entity.dxf.style!r}")
        text = entity.plain_text() if entity.dxftype() == "MTEXT" else entity.dxf.text
        report["newTexts"][handle] = {"type": entity.dxftype(), "text": text, "layer": entity.dxf.layer,
                                      "y": entity.dxf.insert.y}
    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "crowded":
        crowded(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "r12":
        r12(sys.argv[2], handles=sys.argv[3] if len(sys.argv) > 3 else "all")
    else:
        check(sys.argv[2], sys.argv[3])
