#!/usr/bin/python3
"""Writes a text-dense ASCII DXF for the parse and write benchmarks, shaped
like a set of real plant drawings: sheets with a title block (INSERT with
ATTRIBs), tagged equipment and valves (INSERTs with ATTRIBs), material
tables (TEXT in grid cells), general notes (MTEXT with inline formatting and
group-3 chunks), labels and annotations (TEXT), dimensions (DIMENSION with
their rendered *D blocks) and detail blocks holding their own TEXT and MTEXT,
in Chinese and Latin. About 34 MB and 67,000 texts by default.

Needs Debian's python3-ezdxf (hence /usr/bin/python3). The output is
the same for the same arguments: fixed seed, fixed metadata.

usage: gen_text_dense_dxf.py OUTPUT [SHEETS]
"""
import math
import os
import random
import sys

import ezdxf

SEED = 20261217

CN_WORDS = ["阀门", "管道", "说明", "技术要求", "尺寸", "材料", "数量", "备注", "法兰", "泵", "储罐",
            "换热器", "压力", "温度", "设计", "校对", "审核", "批准", "比例", "图号", "不锈钢", "碳钢",
            "焊接", "螺栓", "垫片", "保温", "防腐", "支架", "基础", "混凝土", "钢筋", "排水", "给水",
            "消防", "通风", "电缆", "桥架", "接地", "仪表", "控制柜", "检修", "平台", "楼梯", "栏杆"]
EN_WORDS = ["Valve", "Pipe", "Flange", "Pump", "Tank", "Section A-A", "Detail", "Elevation", "Plan",
            "Note", "Material", "Qty", "Remark", "Carbon Steel", "SS304", "Gasket", "Bolt", "Support",
            "Foundation", "Drain", "Vent", "Instrument", "Cable Tray", "Grounding", "Platform", "Ladder"]
NOTE_LINES = [
    "图中尺寸单位均为毫米，标高单位为米。",
    "All dimensions are in millimetres unless otherwise noted.",
    "管道焊接应符合GB 50236的要求，焊缝须100%外观检查。",
    "Pipe supports shall be installed before hydrostatic testing.",
    "设备基础混凝土强度等级为C30，垫层为C15。",
    "Flange bolts shall be tightened in a cross pattern to the specified torque.",
    "不锈钢管道与碳钢支架之间应加隔离垫片。",
    "Insulation thickness per line list; jacketing 0.5 mm aluminium.",
    "所有钢结构表面除锈等级Sa2.5，涂底漆两道。",
    "Coordinates refer to plant north; elevations to finished floor level.",
]


def phrase(rnd, lo=1, hi=4, chinese=None):
    if chinese is None:
        chinese = rnd.random() < 0.6
    words = CN_WORDS if chinese else EN_WORDS
    sep = "" if chinese else " "
    return sep.join(rnd.choice(words) for _ in range(rnd.randint(lo, hi)))


def define_blocks(doc, rnd):
    title = doc.blocks.new("TITLE_BLOCK")
    title.add_lwpolyline([(0, 0), (180, 0), (180, 56), (0, 56)], close=True)
    for y in (8, 16, 24, 32, 40, 48):
        title.add_line((0, y), (180, y))
    for x in (20, 60, 80, 120, 140):
        title.add_line((x, 0), (x, 56))
    labels = ["设计 Designed", "校对 Checked", "审核 Reviewed", "批准 Approved", "比例 Scale", "图号 Dwg No.",
              "日期 Date"]
    for i, label in enumerate(labels):
        title.add_text(label, dxfattribs={"height": 2.5, "layer": "TITLE", "style": "HZ"}).set_placement(
            (2, 2 + 8 * i))
    tags = [("PROJECT", "项目名称"), ("TITLE", "图名"), ("DWGNO", "图号"), ("SCALE", "比例"), ("DESIGNER", "设计"),
            ("CHECKER", "校对"), ("APPROVER", "批准"), ("DATE", "日期"), ("REV", "版次"), ("SHEET", "张次")]
    for i, (tag, prompt) in enumerate(tags):
        title.add_attdef(tag, insert=(62 + 60 * (i % 2), 2 + 8 * (i // 2)),
                         dxfattribs={"height": 3.0, "prompt": prompt, "layer": "TITLE", "style": "HZ"})

    for name, fields in (("VALVE_TAG", ("TAG", "SIZE", "SPEC")), ("EQUIP_TAG", ("TAG", "NAME", "DUTY", "MATL"))):
        block = doc.blocks.new(name)
        block.add_circle((0, 0), 6)
        block.add_line((-6, 0), (6, 0))
        for i, tag in enumerate(fields):
            block.add_attdef(tag, insert=(-5, 2 - 4 * i), dxfattribs={"height": 2.0, "layer": "TAG"})

    details = []
    for d in range(120):
        name = f"DETAIL_{d:03d}"
        block = doc.blocks.new(name)
        block.add_lwpolyline([(0, 0), (80, 0), (80, 60), (0, 60)], close=True)
        for _ in range(rnd.randint(4, 10)):
            block.add_line((rnd.uniform(0, 80), rnd.uniform(0, 60)), (rnd.uniform(0, 80), rnd.uniform(0, 60)))
        for _ in range(rnd.randint(6, 14)):
            block.add_text(phrase(rnd), dxfattribs={"height": 2.5, "layer": "TEXT",
                                                    "style": rnd.choice(["HZ", "Standard"])}).set_placement(
                (rnd.uniform(0, 70), rnd.uniform(0, 58)))
        body = "\\P".join(rnd.choice(NOTE_LINES) for _ in range(rnd.randint(1, 4)))
        block.add_mtext(body, dxfattribs={"char_height": 2.5, "width": 70, "layer": "NOTES",
                                          "insert": (2, -4), "style": "HZ"})
        details.append(name)
    return details


def add_table(msp, rnd, x0, y0, rows):
    widths = [12, 40, 50, 30, 16, 30]
    heads = ["序号 No.", "名称 Name", "规格 Spec.", "材料 Material", "数量 Qty", "备注 Remark"]
    total = sum(widths)
    for r in range(rows + 2):
        msp.add_line((x0, y0 - 8 * r), (x0 + total, y0 - 8 * r), dxfattribs={"layer": "TABLE"})
    x = x0
    for w in widths + [0]:
        msp.add_line((x, y0), (x, y0 - 8 * (rows + 1)), dxfattribs={"layer": "TABLE"})
        x += w
    for r in range(rows + 1):
        x = x0
        for c, w in enumerate(widths):
            if r == 0:
                value = heads[c]
            elif c == 0:
                value = str(r)
            elif c == 4:
                value = str(rnd.randint(1, 40))
            elif c == 2:
                value = f"DN{rnd.choice([15, 25, 50, 80, 100, 150, 200])} PN{rnd.choice([16, 25, 40])}"
            else:
                value = phrase(rnd, 1, 2)
            text = msp.add_text(value, dxfattribs={"height": 2.5, "layer": "TABLE", "style": "HZ"})
            text.set_placement((x + w / 2, y0 - 8 * r - 4), align=ezdxf.enums.TextEntityAlignment.MIDDLE_CENTER)
            x += w


def add_notes(msp, rnd, x, y):
    lines = [f"{{\\fSimSun|b1|i0|c134|p2;技术要求}} \\PTECHNICAL REQUIREMENTS"]
    for i in range(rnd.randint(4, 12)):
        line = rnd.choice(NOTE_LINES)
        if rnd.random() < 0.3:
            line = f"{{\\H1.2x;{line}}}"
        lines.append(f"{i + 1}. {line}")
    msp.add_mtext("\\P".join(lines), dxfattribs={"char_height": 3.0, "width": 160, "layer": "NOTES",
                                                 "insert": (x, y), "style": "HZ",
                                                 "attachment_point": 1})


def add_dimensions(msp, rnd, x0, y0, count):
    for _ in range(count):
        x, y = x0 + rnd.uniform(0, 700), y0 + rnd.uniform(0, 400)
        length = rnd.uniform(20, 300)
        kind = rnd.random()
        if kind < 0.55:
            text = "<>"
        elif kind < 0.8:
            text = f"<> {rnd.choice(['(参考)', 'TYP.', '最小', 'MAX', '均布'])}"
        else:
            text = phrase(rnd, 1, 2)
        if rnd.random() < 0.7:
            dim = msp.add_linear_dim(base=(x, y + 10), p1=(x, y), p2=(x + length, y), text=text,
                                     dxfattribs={"layer": "DIM"})
        else:
            angle = rnd.uniform(0, math.pi)
            dim = msp.add_aligned_dim(p1=(x, y), p2=(x + length * math.cos(angle), y + length * math.sin(angle)),
                                      distance=8, text=text, dxfattribs={"layer": "DIM"})
        dim.render()


def add_sheet(doc, msp, rnd, sheet, details):
    x0 = (sheet % 8) * 1000.0
    y0 = (sheet // 8) * 700.0
    msp.add_lwpolyline([(x0, y0), (x0 + 841, y0), (x0 + 841, y0 + 594), (x0, y0 + 594)], close=True,
                       dxfattribs={"layer": "FRAME"})
    title = msp.add_blockref("TITLE_BLOCK", (x0 + 656, y0 + 5), dxfattribs={"layer": "TITLE"})
    title.add_auto_attribs({
        "PROJECT": f"{rnd.choice(['某化工厂', '某水处理厂', 'North Plant', '某电厂'])}{phrase(rnd, 1, 2, True)}工程",
        "TITLE": f"{phrase(rnd, 2, 3)} {rnd.choice(['平面布置图', '管道轴测图', 'General Arrangement', '详图'])}",
        "DWGNO": f"P-{sheet:03d}-{rnd.randint(1, 99):02d}",
        "SCALE": rnd.choice(["1:50", "1:100", "1:20", "NTS"]),
        "DESIGNER": rnd.choice(["张伟", "王芳", "李强", "J. Smith", "刘洋"]),
        "CHECKER": rnd.choice(["陈静", "杨磊", "M. Brown", "赵敏"]),
        "APPROVER": rnd.choice(["黄勇", "周杰", "K. Lee"]),
        "DATE": f"2026-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}",
        "REV": rnd.choice(["A", "B", "0", "1"]),
        "SHEET": f"{sheet + 1}/{rnd.randint(sheet + 1, sheet + 40)}",
    })
    for _ in range(rnd.randint(30, 50)):
        x, y = x0 + rnd.uniform(10, 640), y0 + rnd.uniform(80, 580)
        if rnd.random() < 0.6:
            ref = msp.add_blockref("VALVE_TAG", (x, y), dxfattribs={"layer": "TAG"})
            ref.add_auto_attribs({"TAG": f"V-{rnd.randint(100, 9999)}",
                                  "SIZE": f"DN{rnd.choice([25, 50, 80, 100, 150])}",
                                  "SPEC": rnd.choice(["闸阀 Gate", "球阀 Ball", "截止阀 Globe", "止回阀 Check"])})
        else:
            ref = msp.add_blockref("EQUIP_TAG", (x, y), dxfattribs={"layer": "TAG"})
            ref.add_auto_attribs({"TAG": f"{rnd.choice('PETVC')}-{rnd.randint(100, 999)}{rnd.choice('AB')}",
                                  "NAME": phrase(rnd, 1, 3), "DUTY": f"{rnd.randint(1, 500)} m3/h",
                                  "MATL": rnd.choice(["SS304", "碳钢", "SS316L", "玻璃钢"])})
    for _ in range(rnd.randint(4, 8)):
        msp.add_blockref(rnd.choice(details), (x0 + rnd.uniform(0, 700), y0 + rnd.uniform(80, 500)),
                         dxfattribs={"layer": "DETAIL"})
    for _ in range(rnd.randint(120, 170)):
        x, y = x0 + rnd.uniform(0, 820), y0 + rnd.uniform(0, 580)
        style = rnd.choice(["HZ", "HZ", "Standard"])
        text = msp.add_text(phrase(rnd), dxfattribs={"height": rnd.choice([2.5, 3.5, 5.0]), "layer": "TEXT",
                                                     "style": style, "rotation": rnd.choice([0, 0, 0, 90])})
        if rnd.random() < 0.3:
            text.set_placement((x, y), align=ezdxf.enums.TextEntityAlignment.MIDDLE_CENTER)
        else:
            text.set_placement((x, y))
        for _ in range(rnd.randint(1, 4)):
            msp.add_line((x, y), (x + rnd.uniform(-40, 40), y + rnd.uniform(-40, 40)), dxfattribs={"layer": "GEOM"})
    add_table(msp, rnd, x0 + 660, y0 + 200, rnd.randint(10, 18))
    add_notes(msp, rnd, x0 + 660, y0 + 580)
    if rnd.random() < 0.5:
        long_note = "\\P".join(f"{i + 1}. {rnd.choice(NOTE_LINES)}" for i in range(rnd.randint(20, 60)))
        msp.add_mtext(long_note, dxfattribs={"char_height": 2.5, "width": 180, "layer": "NOTES",
                                             "insert": (x0 + 10, y0 + 590), "style": "HZ"})
    add_dimensions(msp, rnd, x0, y0, rnd.randint(25, 45))


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    # ezdxf orders some objects by set iteration: fix the string hash seed.
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, PYTHONHASHSEED="0"))
    out = sys.argv[1]
    sheets = int(sys.argv[2]) if len(sys.argv) > 2 else 147
    ezdxf.options.write_fixed_meta_data_for_testing = True
    rnd = random.Random(SEED)
    doc = ezdxf.new("R2013", setup=True)
    doc.styles.new("HZ", dxfattribs={"font": "txt.shx", "bigfont": "gbcbig.shx"})
    for layer in ("TEXT", "NOTES", "DIM", "TITLE", "TABLE", "TAG", "GEOM", "FRAME", "DETAIL"):
        doc.layers.add(layer)
    details = define_blocks(doc, rnd)
    msp = doc.modelspace()
    for sheet in range(sheets):
        add_sheet(doc, msp, rnd, sheet, details)
    doc.saveas(out)


if __name__ == "__main__":
    main()
