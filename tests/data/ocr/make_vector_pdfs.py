#!/usr/bin/python3
"""Small PDF pages for page classification (Debian's python3-pikepdf,
python3-cairo, python3-pil and img2pdf; poppler-utils checks them).

make_vector_pdfs.py OUT_DIR writes:
  scan.pdf            two pages, each one full-page greyscale scan (img2pdf)
  scan-ocr-layer.pdf  scan.pdf with an invisible text layer (3 Tr) on page 1,
                      as OCR tools write it
  text-over-80.pdf    an image covering 80% of the page under two visible
                      text objects
  text-over-90.pdf    the same with the image covering 90%
  drawing.pdf         a vector drawing of 120 stroked paths and a small image
  empty.pdf           one empty page
  shx-labels.pdf      a CAD export: outline labels under "AutoCAD SHX Text"
                      Square annotations, native text runs (one turned 90
                      degrees) and over 80 paths
"""
import io
import math
import os
import sys

import cairo
import img2pdf
import pikepdf
from PIL import Image, ImageDraw

A4 = (595.0, 842.0)


def scan_image(seed, size=(827, 1169)):
    """A 100 dpi A4 'scan': grey paper, a frame, rules and blocks of ink."""
    image = Image.new("L", size, 236)
    draw = ImageDraw.Draw(image)
    w, h = size
    draw.rectangle([30, 30, w - 30, h - 30], outline=20, width=3)
    for k in range(12):
        y = 120 + k * 70 + seed * 5
        draw.line([60, y, w - 60, y], fill=40, width=2)
        for j in range(8):
            x = 70 + j * 85
            draw.rectangle([x, y - 30, x + 50 + (j * seed) % 20, y - 12], fill=30)
    return image


def png_bytes(image):
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


def write_scan(path):
    pages = [png_bytes(scan_image(seed)) for seed in (1, 2)]
    with open(path, "wb") as f:
        f.write(img2pdf.convert(pages, layout_fun=img2pdf.get_layout_fun((img2pdf.mm_to_pt(210), img2pdf.mm_to_pt(297)))))


def text_stream(font, mode, lines):
    parts = []
    for x, y, text in lines:
        parts.append("BT /%s 12 Tf %d Tr %g %g Td (%s) Tj ET" % (font, mode, x, y, text))
    return "\n".join(parts).encode("ascii")


def helvetica(pdf):
    return pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                                                BaseFont=pikepdf.Name.Helvetica))


def add_ocr_layer(source, path):
    with pikepdf.open(source) as pdf:
        page = pdf.pages[0]
        resources = page.obj.Resources
        if "/Font" not in resources:
            resources.Font = pikepdf.Dictionary()
        resources.Font.FOcr = helvetica(pdf)
        lines = [(60, 800 - k * 50, "RECOGNISED LINE %d OF THE SCAN" % k) for k in range(12)]
        page.contents_add(pdf.make_stream(text_stream("FOcr", 3, lines)), prepend=False)
        pdf.save(path)


def image_page(path, share):
    """One A4 page: a grey image placed over `share` of the page, two text objects."""
    pdf = pikepdf.new()
    pixels = scan_image(3, (400, 560))
    image = pikepdf.Stream(pdf, pixels.tobytes())
    image.Type = pikepdf.Name.XObject
    image.Subtype = pikepdf.Name.Image
    image.Width, image.Height = pixels.size
    image.ColorSpace = pikepdf.Name.DeviceGray
    image.BitsPerComponent = 8
    scale = share ** 0.5
    w, h = A4[0] * scale, A4[1] * scale
    x, y = (A4[0] - w) / 2, (A4[1] - h) / 2
    content = b"q %g 0 0 %g %g %g cm /Im0 Do Q\n" % (w, h, x, y)
    content += text_stream("F1", 0, [(40, 20, "Sheet 1 of 2"), (400, 20, "Rev A")])
    page = pikepdf.Dictionary(
        Type=pikepdf.Name.Page, MediaBox=[0, 0, A4[0], A4[1]],
        Resources=pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im0=image), Font=pikepdf.Dictionary(F1=helvetica(pdf))),
        Contents=pdf.make_stream(content))
    pdf.pages.append(pikepdf.Page(page))
    pdf.save(path)


def drawing(path):
    """A landscape A3 drawing: 120 separate stroked paths and a small logo image."""
    width, height = 1190.0, 842.0
    surface = cairo.PDFSurface(path, width, height)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(0, 0, 0)
    ctx.set_line_width(0.7)
    for k in range(60):
        ctx.move_to(40 + k * 18, 40)
        ctx.line_to(40 + k * 18, 780)
        ctx.stroke()
        ctx.move_to(40, 40 + k * 12)
        ctx.line_to(1120, 40 + k * 12)
        ctx.stroke()
    logo = cairo.ImageSurface(cairo.FORMAT_RGB24, 64, 32)
    lctx = cairo.Context(logo)
    lctx.set_source_rgb(0.2, 0.3, 0.8)
    lctx.paint()
    ctx.save()
    ctx.translate(1000, 790)
    ctx.set_source_surface(logo, 0, 0)
    ctx.paint()
    ctx.restore()
    surface.finish()


def empty(path):
    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=A4)
    pdf.save(path)


# Outline labels of shx-labels.pdf: (drawn text, x, baseline y in cairo
# space, annotation contents). Points, y down.
SHX_LABELS = [
    ("HOLE \u00d825", 40, 60, "HOLE %%c25"),
    ("TOL \u00b10.1 MM", 40, 100, "TOL %%p0.1 MM"),
    ("NOTES", 40, 140, "%%uNOTES%%u"),
    ("\u00d825", 250, 60, "\u00d825"),
    ("BOX", 250, 100, "BOX"),
]
SHX_SIZE = 10.0


def shx_labels(path):
    """A small landscape CAD export. Its lettering is filled glyph outlines;
    pikepdf lays the "AutoCAD SHX Text" annotations over it as CAD does."""
    width, height = 420.0, 298.0
    base = path + ".base"
    surface = cairo.PDFSurface(base, width, height)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(0, 0, 0)
    # A frame and 90 separate tick paths along the bottom and right edges.
    ctx.set_line_width(0.8)
    ctx.rectangle(10, 10, width - 20, height - 20)
    ctx.stroke()
    ctx.set_line_width(0.4)
    for k in range(45):
        ctx.move_to(20 + k * 8, height - 10)
        ctx.line_to(20 + k * 8, height - 16)
        ctx.stroke()
    for k in range(45):
        ctx.move_to(width - 10, 20 + k * 5.5)
        ctx.line_to(width - 16, 20 + k * 5.5)
        ctx.stroke()
    ctx.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    ctx.set_font_size(SHX_SIZE)
    annots = []

    ascent, descent = ctx.font_extents()[0:2]

    def outline(text, x, y):
        """Fills the glyph outlines of `text`; returns its character cell
        (ink extent across, ascent to descent down), as CAD sizes its boxes."""
        ctx.move_to(x, y)
        ctx.text_path(text)
        ctx.fill()
        e = ctx.text_extents(text)
        return (x + e.x_bearing - 0.5, y - ascent, x + e.x_bearing + e.width + 0.5, y + descent)

    def annotate(box, contents):
        x0, y0, x1, y1 = box
        annots.append(([x0, height - y1, x1, height - y0], contents))

    for text, x, y, contents in SHX_LABELS:
        box = outline(text, x, y)
        if contents == "%%uNOTES%%u":
            ctx.set_line_width(0.6)
            ctx.move_to(box[0], y + 1.5)
            ctx.line_to(box[2], y + 1.5)
            ctx.stroke()
        annotate(box, contents)
    # Two lines under one multi-line annotation.
    a = outline("FIRST LINE", 250, 140)
    b = outline("SECOND LINE", 250, 154)
    annotate((min(a[0], b[0]), a[1], max(a[2], b[2]), b[3]), "FIRST LINE\\PSECOND LINE")
    # An annotation over blank paper.
    annots.append(([250, height - 200, 330, height - 188], "GHOST LABEL"))
    # A label whose rectangle also covers a band of light hatching touching
    # its baseline: the ink reads as one band taller than a line.
    box = outline("FLANGE PLATE", 40, 190)
    ctx.set_line_width(0.25)
    for k in range(int((box[2] - box[0]) / 2.4)):
        ctx.move_to(box[0] + k * 2.4, 190.1)
        ctx.line_to(box[0] + k * 2.4 + 1.0, 196.2)
        ctx.stroke()
    annotate((box[0], box[1], box[2], 196.4), "FLANGE PLATE")
    # Native text: a title line and a revision mark turned 90 degrees.
    ctx.move_to(40, 250)
    ctx.show_text("SHEET 1 OF 1")
    ctx.save()
    ctx.move_to(380, 200)
    ctx.rotate(-math.pi / 2)
    ctx.show_text("REV B")
    ctx.restore()
    surface.finish()

    with pikepdf.open(base) as pdf:
        page = pdf.pages[0]
        page.obj.Annots = pdf.make_indirect(pikepdf.Array())
        for rect, contents in annots:
            page.obj.Annots.append(pdf.make_indirect(pikepdf.Dictionary(
                Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Square, Rect=rect, F=4,
                T=pikepdf.String("AutoCAD SHX Text"), Contents=pikepdf.String(contents),
                C=[0, 0, 0], CA=0)))
        pdf.save(path)
    os.remove(base)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_scan(os.path.join(out, "scan.pdf"))
    add_ocr_layer(os.path.join(out, "scan.pdf"), os.path.join(out, "scan-ocr-layer.pdf"))
    image_page(os.path.join(out, "text-over-80.pdf"), 0.80)
    image_page(os.path.join(out, "text-over-90.pdf"), 0.90)
    drawing(os.path.join(out, "drawing.pdf"))
    empty(os.path.join(out, "empty.pdf"))
    shx_labels(os.path.join(out, "shx-labels.pdf"))


if __name__ == "__main__":
    main()
