#!/usr/bin/python3
"""A set of office-scan pages with their truth, for the scanned-page OCR bench
(Debian python3-pil, python3-numpy, img2pdf, fonts-noto-cjk).

gen_scan_set.py OUT_DIR [NAME...] writes, for each page NAME (all by default),
NAME.pdf (one JPEG filling an A4 or A5 page at the page's DPI, as a scanner
writes it) and NAME.tsv, the truth of its lines: text<TAB>x0<TAB>y0<TAB>x1<TAB>y1
in image pixels (x1, y1 exclusive, turned with the page's skew).
`gen_scan_set.py --list` prints the names. Fixed seeds: the same bytes every run.

Every line is set in Noto Sans CJK SC: Chinese, English and mixed lines.
Styles: clean (no noise, no skew), framed (a drawing frame and title block),
table (a ruled grid with a text in each cell), copier (0.6-1.2 degree skew,
Gaussian blur 1.2, noise sigma 18), mild (blur 0.6, noise 5, slight skew).
"""
import io
import os
import random
import sys

import img2pdf
import numpy
from PIL import Image, ImageDraw, ImageFilter, ImageFont

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ocr"))
from make_scans import turned_truth  # noqa: E402  (the truth boxes turn as the fixtures' do)

CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
CJK_SC = 2  # Noto Sans CJK SC inside the collection
SIZES_MM = {"a5": (148, 210), "a4": (210, 297)}

ZH = ["技术要求", "管道安装前应清除内部杂物", "焊缝表面不得有裂纹和气孔", "所有螺栓按对角顺序拧紧",
      "未注倒角均为 C1", "设备基础应在安装前验收合格", "阀门安装前应做强度试验", "保温层厚度为 50 毫米"]
EN = ["General Notes", "Remove all burrs and sharp edges", "Surface roughness Ra 3.2 unless noted",
      "Tighten bolts in a cross pattern", "Hydrostatic test pressure 1.6 MPa", "Paint with two coats of primer",
      "All dimensions are in millimetres", "Check flange alignment before welding"]
MIXED = ["材料 Material: Q235B 钢板 12 mm", "图纸编号 ZX-2024-015 比例 1:2", "法兰 Flange DN50 PN16",
         "螺栓 BOLT M12x30 数量 8", "试验压力 Test pressure 1.6 MPa", "涂漆 Paint: 两遍底漆 primer",
         "管道安装前 check alignment", "焊接 Welding per GB 50236"]


def font(px):
    return ImageFont.truetype(CJK, px, index=CJK_SC)


class Page:
    def __init__(self, size, dpi):
        w_mm, h_mm = SIZES_MM[size]
        self.dpi = dpi
        self.width, self.height = round(w_mm / 25.4 * dpi), round(h_mm / 25.4 * dpi)
        self.image = Image.new("RGB", (self.width, self.height), (255, 255, 255))
        self.draw = ImageDraw.Draw(self.image)
        self.truth = []

    def px(self, mm):
        return round(mm / 25.4 * self.dpi)

    def pt(self, points):
        return round(points / 72 * self.dpi)

    def text(self, x, y, text, points):
        f = font(self.pt(points))
        self.draw.text((x, y), text, font=f, fill=(0, 0, 0))
        box = self.draw.textbbox((x, y), text, font=f)
        self.truth.append((text, box))
        return box

    def rule(self, box, width_mm=0.35):
        self.draw.rectangle(box, outline=(0, 0, 0), width=max(2, self.px(width_mm)))

    def line(self, a, b, width_mm=0.35):
        self.draw.line((a, b), fill=(0, 0, 0), width=max(2, self.px(width_mm)))


def lines_page(size, dpi, lines, points=11.0, framed=False):
    page = Page(size, dpi)
    margin = page.px(25 if size == "a4" else 16)
    y = margin
    page.text(margin, y, lines[0], points * 1.4)
    y += page.pt(points * 1.4 * 2.2)
    for text in lines[1:]:
        page.text(margin, y, text, points)
        y += page.pt(points * 2.0)
    if framed:
        inner = page.px(10)
        page.rule((inner, inner, page.width - inner, page.height - inner), 0.5)
        # A title block in the lower right corner, its cells ruled and filled.
        bw, bh = page.px(120 if size == "a4" else 90), page.px(24)
        x0, y0 = page.width - inner - bw, page.height - inner - bh
        page.rule((x0, y0, page.width - inner, page.height - inner))
        page.line((x0, y0 + bh // 2), (page.width - inner, y0 + bh // 2))
        page.line((x0 + bw // 2, y0), (x0 + bw // 2, page.height - inner))
        pad = page.px(2)
        page.text(x0 + pad, y0 + pad, "设计 Design", 9)
        page.text(x0 + bw // 2 + pad, y0 + pad, "审核 Check", 9)
        page.text(x0 + pad, y0 + bh // 2 + pad, "ZX-2024-015", 9)
        page.text(x0 + bw // 2 + pad, y0 + bh // 2 + pad, "比例 1:2", 9)
    return page


def table_page(size, dpi, points=11.0):
    page = Page(size, dpi)
    margin = page.px(20 if size == "a4" else 14)
    page.text(margin, margin, "材料表 Bill of Materials", points * 1.4)
    rows = [("序号", "名称 Name", "规格 Spec", "数量 Qty"), ("1", "法兰 Flange", "DN50 PN16", "4"),
            ("2", "螺栓 Bolt", "M12x30", "16"), ("3", "垫片 Gasket", "DN50", "4"),
            ("4", "弯头 Elbow", "90度 DN50", "2"), ("5", "阀门 Valve", "Z41H-16C", "1")]
    widths = [0.1, 0.36, 0.32, 0.22]
    table_w = page.width - 2 * margin
    row_h = page.pt(points * 2.4)
    top = margin + page.pt(points * 1.4 * 2.6)
    pad = page.pt(points * 0.5)
    for r, row in enumerate(rows):
        x = margin
        for c, cell in enumerate(row):
            page.text(x + pad, top + r * row_h + pad, cell, points)
            x += round(widths[c] * table_w)
    bottom = top + len(rows) * row_h
    page.rule((margin, top, margin + table_w, bottom))
    for r in range(1, len(rows)):
        page.line((margin, top + r * row_h), (margin + table_w, top + r * row_h))
    x = margin
    for w in widths[:-1]:
        x += round(w * table_w)
        page.line((x, top), (x, bottom))
    y = bottom + page.pt(points * 2.5)
    for text in MIXED[5:8]:
        page.text(margin, y, text, points)
        y += page.pt(points * 2.0)
    return page


def degrade(page, seed, angle=0.0, blur=0.0, noise=0.0, speckle=0):
    """Turns the page by `angle` degrees about its centre (counter-clockwise,
    the truth boxes with it), blurs it, adds Gaussian noise and dark speckles."""
    rng = random.Random(seed)
    image = page.image
    if angle:
        image = image.rotate(angle, resample=Image.BICUBIC, fillcolor=(255, 255, 255))
    if blur:
        image = image.filter(ImageFilter.GaussianBlur(blur))
    if noise:
        pixels = numpy.asarray(image.convert("L"), dtype=numpy.float32)
        pixels += numpy.random.default_rng(seed).normal(0.0, noise, pixels.shape).astype(numpy.float32)
        image = Image.fromarray(numpy.clip(pixels, 0, 255).astype(numpy.uint8)).convert("RGB")
    if speckle:
        draw = ImageDraw.Draw(image)
        for _ in range(speckle):
            x, y, r = rng.randrange(image.width), rng.randrange(image.height), rng.choice([1, 1, 2])
            draw.ellipse((x, y, x + r, y + r), fill=(60, 60, 60))
    page.image, page.truth = image, turned_truth(page.truth, page.width, page.height, angle)
    return page


def copier(page, seed, angle):
    return degrade(page, seed, angle=angle, blur=1.2, noise=18)


def mild(page, seed, angle):
    return degrade(page, seed, angle=angle, blur=0.6, noise=5)


PAGES = {
    "clean-a4-300": lambda: lines_page("a4", 300, MIXED),
    "clean-zh-a4-200": lambda: lines_page("a4", 200, ZH),
    "framed-a4-300": lambda: lines_page("a4", 300, MIXED, framed=True),
    "table-a4-200": lambda: table_page("a4", 200),
    "copier-a4-300": lambda: copier(lines_page("a4", 300, MIXED), 11, 0.9),
    "copier-zh-a4-200": lambda: copier(lines_page("a4", 200, ZH), 12, -1.2),
    "copier-table-a5-300": lambda: copier(table_page("a5", 300), 13, 0.6),
    "mild-a4-300": lambda: mild(lines_page("a4", 300, ZH[:4] + EN[4:]), 14, 0.3),
    "mild-en-a5-200": lambda: mild(lines_page("a5", 200, EN), 15, 1.5),
    "speckled-zh-a5-300": lambda: degrade(lines_page("a5", 300, ZH), 16, angle=0.4, blur=0.5, speckle=400),
    "framed-a5-200": lambda: mild(lines_page("a5", 200, MIXED, framed=True), 17, -0.8),
}


def write(out, name, page):
    with open(f"{out}/{name}.tsv", "w", encoding="utf-8") as f:
        for text, (x0, y0, x1, y1) in page.truth:
            f.write(f"{text}\t{int(x0)}\t{int(y0)}\t{int(x1)}\t{int(y1)}\n")
    jpeg = io.BytesIO()
    page.image.save(jpeg, "JPEG", quality=90, dpi=(page.dpi, page.dpi))
    with open(f"{out}/{name}.pdf", "wb") as f:
        f.write(img2pdf.convert(jpeg.getvalue()))


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(PAGES))
        return
    if len(sys.argv) < 2:
        sys.exit("usage: gen_scan_set.py OUT_DIR [NAME...] | --list")

    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name in sys.argv[2:] or list(PAGES):
        if name not in PAGES:
            sys.exit(f"unknown page {name}; known: {' '.join(PAGES)}")
        write(out, name, PAGES[name]())


if __name__ == "__main__":
    main()
