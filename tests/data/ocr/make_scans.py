#!/usr/bin/python3
"""Scanned-page fixtures for the OCR tests and benches (Debian python3-pil, img2pdf;
python3-reportlab and poppler-utils for the typed pages).

make_scans.py OUT_DIR [NAME...] writes, for each page NAME (all by default),
NAME.pdf (one JPEG at 300 dpi filling the page) and NAME.tsv, the truth of its
lines: text<TAB>x0<TAB>y0<TAB>x1<TAB>y1 in image pixels (x1, y1 exclusive).
"six-lines" is a PNG image with its TSV only. Fixed seed: the same bytes every run.

Pages: zh-en-a6 (tests), zh-en-a5 and zh-en-a4 (benches), zh-en-a5-noisy
(0.6 degree turn, blur, speckles, grey paper), ru-a6 and ru-a5, six-lines,
skimage-page (the photographed page of real/ as it stands, a 100-dpi page;
its hand-typed truth scaled to 300 dpi), latin-columns-a6 (a typed page:
a reportlab text PDF in DejaVu Serif, two columns on an A6 sheet turned
landscape, rendered by pdftoppm at 300 dpi and saved as JPEG, as a scanner
writes it) and latin-columns-a6-smudged (the same with one line blurred and
speckled, its truth row marked "smudged" in a sixth column).
"""
import io
import math
import os
import random
import subprocess
import sys
import tempfile

import img2pdf
from PIL import Image, ImageDraw, ImageFilter, ImageFont

DPI = 300
LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
CJK_SC = 2  # Noto Sans CJK SC inside the collection
SIZES_MM = {"a6": (105, 148), "a5": (148, 210), "a4": (210, 297)}


def font(size, cjk):
    return ImageFont.truetype(CJK, size, index=CJK_SC) if cjk else ImageFont.truetype(LATIN, size)


def has_cjk(text):
    return any(ord(c) >= 0x2E80 for c in text)


class Page:
    def __init__(self, width, height, paper=255):
        self.image = Image.new("RGB", (width, height), (paper, paper, paper))
        self.draw = ImageDraw.Draw(self.image)
        self.truth = []

    def text(self, x, y, text, size, record=True):
        """Draws text run by run (CJK in Noto Sans CJK SC, the rest in DejaVu Sans)."""
        runs, current = [], ""
        for ch in text:
            if current and has_cjk(ch) != has_cjk(current[-1]) and ch != " " and current[-1] != " ":
                runs.append(current)
                current = ""
            current += ch
        runs.append(current)
        left, boxes = x, []
        for run in runs:
            f = font(size, has_cjk(run))
            self.draw.text((left, y), run, font=f, fill=(0, 0, 0))
            if run.strip():
                boxes.append(self.draw.textbbox((left, y), run, font=f))
            left += self.draw.textlength(run, font=f)
        box = (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))
        if record:
            self.truth.append((text, box))
        return box


def zh_en_page(size_name, noisy=False):
    w_mm, h_mm = SIZES_MM[size_name]
    width, height = round(w_mm / 25.4 * DPI), round(h_mm / 25.4 * DPI)
    page = Page(width, height, paper=226 if noisy else 255)
    s = width / 1240  # A6 is 1240 px wide
    fs = max(int(34 * s), 20)
    x, y, step = int(70 * s), int(80 * s), int(fs * 2.0)
    page.text(int(width / 2 - 2 * fs), y, "技术要求", int(fs * 1.4))
    y += int(step * 1.4)
    for line in ["Material: Q235 steel, thickness 12 mm", "图纸编号 ZX-2024-015 比例 1:2",
                 "BOLT M12-30A  DN50MM  2024-02-29"]:
        page.text(x, y, line, fs)
        y += step
    # A drawn diameter sign before "25MM".
    d = int(fs * 0.8)
    page.draw.ellipse((x, y + fs * 0.25, x + d, y + fs * 0.25 + d), outline=(0, 0, 0), width=max(2, fs // 12))
    page.draw.line((x - d * 0.15, y + fs * 0.25 + d * 1.15, x + d * 1.15, y + fs * 0.25 - d * 0.15), fill=(0, 0, 0),
                   width=max(2, fs // 12))
    box = page.text(x + int(d * 1.3), y, "25MM", fs, record=False)
    page.truth.append(("Ø25MM", (x - int(d * 0.15), min(box[1], y + int(fs * 0.1)), box[2], box[3])))
    y += step
    # A circled "12".
    box = page.text(x + int(fs * 0.35), y, "12", fs, record=False)
    r = (box[2] - box[0]) * 0.9
    cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
    page.draw.ellipse((cx - r, cy - r, cx + r, cy + r), outline=(0, 0, 0), width=max(2, fs // 14))
    page.truth.append(("(12)", (int(cx - r), int(cy - r), int(cx + r) + 1, int(cy + r) + 1)))
    y += int(step * 1.2)
    for line in ["Notes: 1. Remove all burrs.", "2. Surface roughness Ra 3.2.", "3. 未注倒角 C1。"]:
        page.text(x, y, line, fs)
        y += step
    # Two columns.
    col2 = x + int(width * 0.45)
    for left, right in [("Part No.", "零件号"), ("Qty 4", "数量 4")]:
        page.text(x, y, left, fs)
        page.text(col2, y, right, fs)
        y += step
    # A table whose rules cross the text.
    top = y
    for row in ["Item  Spec", "Flange  DN50"]:
        page.text(x + fs // 2, y, row, fs)
        y += step
    table = (x, top - fs // 3, int(width * 0.8), y)
    page.draw.rectangle(table, outline=(0, 0, 0), width=3)
    page.draw.line((table[0], top + step - fs // 2, table[2], top + step - fs // 2), fill=(0, 0, 0), width=3)
    page.draw.line((x + int(fs * 3.2), table[1], x + int(fs * 3.2), table[3]), fill=(0, 0, 0), width=3)
    if noisy:
        return noisy_copy(page)
    return page


def ru_page(size_name):
    w_mm, h_mm = SIZES_MM[size_name]
    width, height = round(w_mm / 25.4 * DPI), round(h_mm / 25.4 * DPI)
    page = Page(width, height)
    s = width / 1240
    fs = max(int(34 * s), 20)
    x, y, step = int(70 * s), int(90 * s), int(fs * 2.0)
    for line in ["Технические требования", "Общий вид изделия", "1. Сталь 45 ГОСТ 1050-88",
                 "2. Шероховатость Ra 3,2 ГОСТ 2789-73", "3. Неуказанные предельные отклонения",
                 "размеров по ГОСТ 25347-82"]:
        page.text(x, y, line, fs)
        y += step
    return page


def six_lines():
    page = Page(1163, 817)
    page.text(470, 60, "技术要求", 56)
    y = 190
    for line in ["Material: Q235 steel, thickness 12 mm", "图纸编号 ZX-2024-015 比例 1:2",
                 "BOLT M12-30A  DN50MM  2024-02-29", "Технические требования", "表面处理 镀锌 Ra 3.2"]:
        page.text(60, y, line, 46)
        y += 120
    return page


def noisy_copy(page):
    rng = random.Random(7)
    angle = 0.6
    image = page.image.rotate(angle, resample=Image.BICUBIC, fillcolor=(226, 226, 226))
    image = image.filter(ImageFilter.GaussianBlur(0.8))
    draw = ImageDraw.Draw(image)
    for _ in range(image.width * image.height // 4000):
        px, py = rng.randrange(image.width), rng.randrange(image.height)
        r = rng.choice([1, 1, 2])
        draw.ellipse((px, py, px + r, py + r), fill=(40, 40, 40))
    page.truth = turned_truth(page.truth, page.image.width, page.image.height, angle)
    page.image = image
    return page


def turned_truth(truth, width, height, angle):
    """Truth boxes turned with a width x height page by `angle` degrees about
    its centre (counter-clockwise, as PIL's Image.rotate turns it)."""
    cx, cy = width / 2, height / 2
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    turned = []
    for text, (x0, y0, x1, y1) in truth:
        pts = [((px - cx) * c + (py - cy) * s + cx, -(px - cx) * s + (py - cy) * c + cy)
               for px, py in [(x0, y0), (x1, y0), (x0, y1), (x1, y1)]]
        turned.append((text, (int(min(p[0] for p in pts)), int(min(p[1] for p in pts)),
                              int(math.ceil(max(p[0] for p in pts))), int(math.ceil(max(p[1] for p in pts))))))
    return turned


def skimage_page():
    real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "real")
    page = Page(1, 1)
    with open(os.path.join(real, "skimage-page.png"), "rb") as f:
        page.source = f.read()
    page.dpi = 100
    scale = DPI / page.dpi
    with open(os.path.join(real, "skimage-page.tsv"), encoding="utf-8") as f:
        for row in f.read().splitlines():
            text, *box = row.split("\t")
            page.truth.append((text, tuple(round(int(v) * scale) for v in box)))
    return page


SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"
LATIN_PROSE = [
    "Scanned pages are read line by line. Each line of ink is replaced once, and the text layer keeps "
    "every word of the page in its reading order.",
    "A reader that is unsure of a line leaves it as it was drawn, so that nothing on the page changes "
    "its meaning.",
    "The second column carries on with notes about the pump, the valves and the pipe supports that the "
    "drawing shows.",
    "Check the flange faces before the gasket is fitted, and tighten the bolts evenly in a cross pattern "
    "until the joint is tight.",
    "Keep the suction line short and straight, with no high points where air could gather. Vent the "
    "casing before the first start and turn the shaft by hand.",
    "Record the pressure at the inlet and the outlet once the flow has settled.",
]
SMUDGED_LINE = 11  # "valves and the pipe supports that": no line beside it in the other column


def latin_columns_page(smudged=False):
    """Typed two-column prose as a text PDF, rendered and scanned; the truth
    boxes are the ink of each typed line."""
    from reportlab.lib.utils import simpleSplit
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas

    pdfmetrics.registerFont(TTFont("DejaVuSerif", SERIF))
    width_pt, height_pt = 148 / 25.4 * 72, 105 / 25.4 * 72
    size, leading, margin, gap = 10, 14, 30, 20
    column = (width_pt - 2 * margin - gap) / 2
    scale = DPI / 72
    with tempfile.TemporaryDirectory() as tmp:
        pdf = os.path.join(tmp, "typed.pdf")
        c = canvas.Canvas(pdf, pagesize=(width_pt, height_pt), invariant=1)
        c.setFont("DejaVuSerif", size)
        lines, col, y = [], 0, height_pt - margin - size
        for paragraph in LATIN_PROSE:
            for line in simpleSplit(paragraph, "DejaVuSerif", size, column):
                if y < margin:
                    col, y = col + 1, height_pt - margin - size
                x = margin + col * (column + gap)
                c.drawString(x, y, line)
                lines.append((line, x, y))
                y -= leading
            y -= leading / 2
        c.save()
        subprocess.run(["pdftoppm", "-r", str(DPI), "-png", "-singlefile", pdf, os.path.join(tmp, "page")],
                       check=True)
        with Image.open(os.path.join(tmp, "page.png")) as rendered:
            image = rendered.convert("RGB")
    page = Page(1, 1)
    page.image = image
    page.draw = ImageDraw.Draw(image)
    ink = image.convert("L").point(lambda v: 255 if v < 160 else 0)
    for n, (text, x, y) in enumerate(lines):
        # The line's slot: from an ascender above its baseline to a descender
        # below, across its column.
        base = (height_pt - y) * scale
        slot = (int(x * scale) - 4, int(base - size * scale), int((x + column) * scale) + 4, int(base + 0.4 * size * scale))
        box = ink.crop(slot).getbbox()
        box = (slot[0] + box[0], slot[1] + box[1], slot[0] + box[2], slot[1] + box[3])
        if smudged and n == SMUDGED_LINE:
            smudge(page.image, box)
            page.truth.append((text, box, "smudged"))
        else:
            page.truth.append((text, box))
    return page


def smudge(image, box):
    """One line blurred and speckled, as a worn copy shows it."""
    rng = random.Random(11)
    grown = (box[0] - 6, box[1] - 6, box[2] + 6, box[3] + 6)
    part = image.crop(grown).filter(ImageFilter.GaussianBlur(3.2))
    draw = ImageDraw.Draw(part)
    for _ in range(part.width * part.height // 12):
        px, py = rng.randrange(part.width), rng.randrange(part.height)
        shade = rng.randrange(90, 200)
        draw.point((px, py), fill=(shade, shade, shade))
    image.paste(part, grown[:2])


PAGES = {
    "zh-en-a6": lambda: zh_en_page("a6"),
    "zh-en-a5": lambda: zh_en_page("a5"),
    "zh-en-a4": lambda: zh_en_page("a4"),
    "zh-en-a5-noisy": lambda: zh_en_page("a5", noisy=True),
    "ru-a6": lambda: ru_page("a6"),
    "ru-a5": lambda: ru_page("a5"),
    "six-lines": six_lines,
    "skimage-page": skimage_page,
    "zh-en-a6-turned": lambda: turned_pages(zh_en_page("a6")),
    "latin-columns-a6": latin_columns_page,
    "latin-columns-a6-smudged": lambda: latin_columns_page(smudged=True),
}


def turned_pages(page):
    """The page four times, as a scanner fed it upright, then turned a
    quarter counter-clockwise, upside down and a quarter clockwise; the
    truth keeps the upright boxes."""
    page.pages = [page.image.rotate(angle, expand=True) for angle in (0, 90, 180, 270)]
    return page


def write(out, name, page):
    with open(os.path.join(out, name + ".tsv"), "w", encoding="utf-8") as f:
        for text, (x0, y0, x1, y1), *mark in page.truth:
            f.write("\t".join([text, str(int(x0)), str(int(y0)), str(int(x1)), str(int(y1))] + mark) + "\n")
    if name == "six-lines":
        page.image.save(os.path.join(out, name + ".png"))
        return
    if getattr(page, "source", None):
        layout = img2pdf.get_fixed_dpi_layout_fun((page.dpi, page.dpi))
        with open(os.path.join(out, name + ".pdf"), "wb") as f:
            f.write(img2pdf.convert(page.source, layout_fun=layout))
        return
    if getattr(page, "pages", None):
        jpegs = []
        for image in page.pages:
            jpeg = io.BytesIO()
            image.save(jpeg, "JPEG", quality=90, dpi=(DPI, DPI))
            jpegs.append(jpeg.getvalue())
        with open(os.path.join(out, name + ".pdf"), "wb") as f:
            f.write(img2pdf.convert(jpegs))
        return
    jpeg = io.BytesIO()
    page.image.save(jpeg, "JPEG", quality=90, dpi=(DPI, DPI))
    with open(os.path.join(out, name + ".pdf"), "wb") as f:
        f.write(img2pdf.convert(jpeg.getvalue()))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    names = sys.argv[2:] or list(PAGES)
    for name in names:
        if name not in PAGES:
            sys.exit(f"unknown page {name}; known: {' '.join(PAGES)}")
        write(out, name, PAGES[name]())


if __name__ == "__main__":
    main()
