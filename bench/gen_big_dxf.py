#!/usr/bin/env python3
"""Writes a large ASCII DXF for the parse benchmark: tens of thousands of
texts (TEXT, MTEXT with group-3 chunks, Chinese and ASCII) among much more
geometry (LINE, LWPOLYLINE, CIRCLE, ARC, SPLINE, HATCH), in the mix of a
detailed plan drawing.

usage: gen_big_dxf.py OUTPUT [TARGET_MB]
"""
import random
import sys


def main():
    out = sys.argv[1]
    target = int(float(sys.argv[2]) if len(sys.argv) > 2 else 100) * 1000 * 1000
    rnd = random.Random(20240601)
    handle = 0x100
    size = 0
    with open(out, "w", encoding="utf-8", newline="\r\n") as f:
        def emit(*pairs):
            nonlocal size
            text = "".join(f"{code:>3}\n{value}\n" for code, value in pairs)
            size += len(text.encode("utf-8")) + text.count("\n")
            f.write(text)

        emit((0, "SECTION"), (2, "HEADER"), (9, "$ACADVER"), (1, "AC1027"), (9, "$DWGCODEPAGE"), (3, "ANSI_936"),
             (9, "$HANDSEED"), (5, "FFFFFF"), (0, "ENDSEC"), (0, "SECTION"), (2, "ENTITIES"))
        words = ["阀门", "管道", "说明", "技术要求", "Valve", "Pipe", "Section A-A", "尺寸", "材料", "Note"]
        n = 0
        while size < target:
            n += 1
            handle += 1
            kind = n % 40
            x, y = rnd.uniform(0, 1e5), rnd.uniform(0, 1e5)
            if kind in (2, 3, 4):
                kind = 0
            if kind == 0:
                text = " ".join(rnd.choice(words) for _ in range(rnd.randint(1, 6)))
                emit((0, "TEXT"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "TEXT"), (100, "AcDbText"),
                     (10, f"{x:.4f}"), (20, f"{y:.4f}"), (30, "0.0"), (40, "2.5"), (1, text), (50, "0.0"))
            elif kind == 1:
                body = "\\P".join(" ".join(rnd.choice(words) for _ in range(8)) for _ in range(rnd.randint(1, 20)))
                chunks = [body[i:i + 250] for i in range(0, len(body), 250)]
                pairs = [(0, "MTEXT"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "NOTES"), (100, "AcDbMText"),
                         (10, f"{x:.4f}"), (20, f"{y:.4f}"), (30, "0.0"), (40, "3.5"), (41, "120.0"), (71, "1")]
                pairs += [(3, c) for c in chunks[:-1]] + [(1, chunks[-1])]
                emit(*pairs)
            elif kind < 14:
                emit((0, "LINE"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "GEOM"), (100, "AcDbLine"),
                     (10, f"{x:.6f}"), (20, f"{y:.6f}"), (30, "0.0"),
                     (11, f"{x + rnd.uniform(-50, 50):.6f}"), (21, f"{y + rnd.uniform(-50, 50):.6f}"), (31, "0.0"))
            elif kind < 18:
                count = rnd.randint(3, 12)
                pairs = [(0, "LWPOLYLINE"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "GEOM"),
                         (100, "AcDbPolyline"), (90, str(count)), (70, str(n % 2))]
                for _ in range(count):
                    pairs += [(10, f"{x + rnd.uniform(-80, 80):.6f}"), (20, f"{y + rnd.uniform(-80, 80):.6f}")]
                emit(*pairs)
            elif kind < 24:
                count = rnd.randint(8, 40)
                pairs = [(0, "SPLINE"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "CURVES"), (100, "AcDbSpline"),
                         (70, "8"), (71, "3"), (72, str(count + 4)), (73, str(count)), (74, "0")]
                pairs += [(40, f"{k:.1f}") for k in range(count + 4)]
                for _ in range(count):
                    pairs += [(10, f"{x + rnd.uniform(-80, 80):.6f}"), (20, f"{y + rnd.uniform(-80, 80):.6f}"),
                              (30, "0.0")]
                emit(*pairs)
            elif kind < 30:
                count = rnd.randint(4, 24)
                pairs = [(0, "HATCH"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "HATCH"), (100, "AcDbHatch"),
                         (10, "0.0"), (20, "0.0"), (30, "0.0"), (2, "ANSI31"), (70, "0"), (71, "0"), (91, "1"),
                         (92, "2"), (72, "0"), (73, "1"), (93, str(count))]
                for _ in range(count):
                    pairs += [(10, f"{x + rnd.uniform(-80, 80):.6f}"), (20, f"{y + rnd.uniform(-80, 80):.6f}")]
                pairs += [(97, "0"), (75, "0"), (76, "1"), (52, "0.0"), (41, "1.0"), (77, "0"), (78, "1"),
                          (53, "45.0"), (43, "0.0"), (44, "0.0"), (45, "-0.0883883"), (46, "0.0883883"), (79, "0")]
                emit(*pairs)
            elif kind < 34:
                emit((0, "ARC"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "GEOM"), (100, "AcDbCircle"),
                     (10, f"{x:.6f}"), (20, f"{y:.6f}"), (30, "0.0"), (40, f"{rnd.uniform(1, 40):.6f}"),
                     (100, "AcDbArc"), (50, f"{rnd.uniform(0, 360):.6f}"), (51, f"{rnd.uniform(0, 360):.6f}"))
            else:
                emit((0, "CIRCLE"), (5, f"{handle:X}"), (100, "AcDbEntity"), (8, "GEOM"), (100, "AcDbCircle"),
                     (10, f"{x:.6f}"), (20, f"{y:.6f}"), (30, "0.0"), (40, f"{rnd.uniform(1, 40):.6f}"))
        emit((0, "ENDSEC"), (0, "EOF"))


if __name__ == "__main__":
    main()
