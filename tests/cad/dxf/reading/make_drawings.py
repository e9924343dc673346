"""Writes test drawings and prints, as JSON, what an independent reader sees.

usage: make_drawings.py ezdxf OUTDIR     drawings written and read back by ezdxf
       make_drawings.py codepages OUTDIR one small drawing per legacy code page
"""
import json
import os
import re
import sys

TYPES = {"TEXT", "MTEXT", "ATTRIB", "ATTDEF", "DIMENSION", "MULTILEADER"}
LONG_CN = "长文本" * 150 + "结束"


def build(version, codepage):
    import ezdxf
    from ezdxf.math import Vec2
    doc = ezdxf.new(version)
    if codepage:
        doc.header["$DWGCODEPAGE"] = codepage
    msp = doc.modelspace()
    msp.add_text("中文标题 Title", dxfattribs={"layer": "注释", "height": 2.5}).set_placement((1, 2))
    msp.add_text("plain ascii", dxfattribs={"style": "STANDARD"})
    blk = doc.blocks.new("TITLE_BLOCK")
    blk.add_attdef("DRAWN", (0, 0), text="设计人", dxfattribs={"prompt": "请输入"})
    blk.add_text("块内文字", dxfattribs={"layer": "0"})
    ref = msp.add_blockref("TITLE_BLOCK", (10, 10))
    ref.add_attrib("DRAWN", "张三 Zhang", (10, 10))
    msp.add_line((0, 0), (100, 0))
    if version != "R12":
        msp.add_lwpolyline([(0, 0), (10, 0), (10, 10), (0, 10)], close=True)
        msp.add_mtext("多行文字{\\fSimSun;第一行}\\P第二行", dxfattribs={"char_height": 3})
        msp.add_mtext(LONG_CN, dxfattribs={"char_height": 3})
        dim = msp.add_linear_dim(base=(0, 5), p1=(0, 0), p2=(30, 0), text="长度 <>")
        dim.render()
    if version in ("R2010", "R2018"):
        ml = msp.add_multileader_mtext("Standard")
        ml.set_content("引线说明")
        from ezdxf.render import mleader
        ml.add_leader_line(mleader.ConnectionSide.left, [Vec2(5, 5)])
        ml.build(insert=Vec2(20, 20))
    return doc


def ezdxf_texts(path):
    import ezdxf
    doc = ezdxf.readfile(path)
    texts = {}
    for entity in doc.entitydb.values():
        kind = entity.dxftype()
        if kind not in TYPES:
            continue
        if kind == "MTEXT":
            text = entity.text
        elif kind == "MULTILEADER":
            text = entity.context.mtext.default_content if entity.context.mtext else ""
        else:
            text = entity.dxf.get("text", "")
        if kind == "ATTDEF" and entity.get_layout() is not None and entity.get_layout().name == "Model":
            text = entity.dxf.tag
        if text.strip() if kind in ("DIMENSION", "MULTILEADER") else text:
            # ezdxf keeps \U+ escapes as written; the reader under test resolves them.
            text = re.sub(r"\\U\+([0-9A-Fa-f]{4})", lambda m: chr(int(m.group(1), 16)), text)
            texts[entity.dxf.handle.upper()] = {"type": kind, "text": text}
    return texts


def make_ezdxf(outdir):
    cases = [("R12", "ANSI_936", "lf"), ("R2000", "ANSI_1252", "lf"), ("R2000", "ANSI_1252", "crlf"),
             ("R2004", "ANSI_936", "crlf"), ("R2010", None, "lf"), ("R2018", None, "crlf")]
    report = []
    for version, codepage, ending in cases:
        path = os.path.join(outdir, f"{version}_{codepage or 'utf8'}_{ending}.dxf")
        build(version, codepage).saveas(path)
        if ending == "crlf":
            with open(path, "rb") as f:
                data = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            with open(path, "wb") as f:
                f.write(data)
        report.append({"path": path, "version": version, "texts": ezdxf_texts(path)})
    print(json.dumps(report, ensure_ascii=False))


SAMPLES = [
    ("ANSI_936", "gb18030", "简体中文测试"),
    ("ANSI_950", "cp950", "繁體中文測試"),
    ("ANSI_932", "cp932", "日本語テキスト"),
    ("ANSI_949", "cp949", "한국어 텍스트"),
    ("ANSI_1250", "cp1250", "Žluťoučký kůň"),
    ("ANSI_1251", "cp1251", "Привет мир"),
    ("ANSI_1252", "cp1252", "Café déjà vu"),
    ("ANSI_1253", "cp1253", "Ελληνικά"),
    ("ANSI_1254", "cp1254", "Türkçe ğış"),
    ("ANSI_1255", "cp1255", "עברית"),
    ("ANSI_1256", "cp1256", "العربية"),
    ("ANSI_1257", "cp1257", "Ąžuolas"),
    ("ANSI_1258", "cp1258", "Đà Nẵng"[:3]),
    ("ANSI_874", "cp874", "ภาษาไทย"),
    ("dos437", "cp437", "Café ÄÖÜ"),
    ("dos850", "cp850", "Straße à côté"),
    ("dos852", "cp852", "Žluťoučký kůň"),
    ("dos855", "cp855", "Привет мир"),
    ("dos857", "cp857", "Türkçe ğış"),
    ("dos860", "cp860", "Ação"),
    ("dos861", "cp861", "Íslenska þð"),
    ("dos862", "cp862", "עברית"),
    ("dos863", "cp863", "Québec"),
    ("dos864", "cp864", "ﺎﺑ"),
    ("dos865", "cp865", "Søren Ørsted"),
    ("dos866", "cp866", "Привет мир"),
    ("dos869", "cp869", "Ελληνικά"),
    ("dos932", "cp932", "日本語テキスト"),
    ("dos936", "gbk", "简体中文测试"),
    ("dos949", "cp949", "한국어 텍스트"),
    ("dos950", "cp950", "繁體中文測試"),
    ("mac-roman", "mac_roman", "Café déjà vu"),
    ("big5", "big5", "繁體中文"),
    ("gb2312", "gb2312", "简体中文"),
    ("ksc5601", "euc_kr", "한국어"),
    ("johab", "johab", "한국어"),
]


# \M+n escapes: n picks the code page of the two bytes that follow.
ESCAPE_CODECS = [("1", "shift_jis", "日本"), ("2", "big5", "繁體"), ("3", "cp949", "한국"),
                 ("4", "johab", "한국어漢字※"), ("5", "gb18030", "简体")]


def escaped_sample():
    value, expected = "M:", "M:"
    for digit, codec, chars in ESCAPE_CODECS:
        for ch in chars:
            value += "\\M+" + digit + ch.encode(codec).hex().upper()
            expected += ch
    return value, expected


def make_codepages(outdir):
    report = []
    samples = list(SAMPLES)
    value, expected = escaped_sample()
    samples.append(("ANSI_1252", "ascii", value))
    for page, codec, text in samples:
        lines = ["0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", "AC1015", "9", "$DWGCODEPAGE", "3", page,
                 "0", "ENDSEC", "0", "SECTION", "2", "ENTITIES", "0", "TEXT", "5", "2A", "8", "0", "1", text,
                 "0", "ENDSEC", "0", "EOF"]
        path = os.path.join(outdir, page + ("-escapes" if text == value else "") + ".dxf")
        with open(path, "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n").encode(codec))
        report.append({"path": path, "codepage": page, "text": expected if text == value else text})
    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    {"ezdxf": make_ezdxf, "codepages": make_codepages}[sys.argv[1]](sys.argv[2])
