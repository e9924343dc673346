#!/usr/bin/python3
"""PDFs for the PDF translator's page analysis, text-line units and output checks
(Debian python3-cairo, python3-pikepdf, python3-pil, python3-skimage, img2pdf, qpdf).

make_translation_pdfs.py [OUT_DIR [NAME...]] writes each NAME.pdf (all but
"huge-image" by default) into OUT_DIR (default: translation/ beside this file,
where the outputs are committed). Fixed content: the same pages every run.

  english-sheet    A4 sheet in DejaVu Sans: a ruled title block with left,
                   centred and right labels, a four-line note, a label turned
                   90 degrees, DN50-PN16, M12x1.5, P-101A, an e-mail address,
                   ACME Holdings Ltd., grid labels X1-X5 and Y1-Y3, AB, QTY,
                   "Windows OLE Object" and an invisible (render mode 3) text;
                   page 2 is turned by qpdf --rotate=+90:2
  chinese-sheet    the same sheet in Noto Sans CJK SC
  form-text        a label, and text in a form inside a form
  scan-only        the OCR set's zh-en-a6 scan (tests/data/ocr/make_scans.py)
  scan-mixed       that scan, then a page of native text
  line-drawing     a 300-dpi 1-bit line drawing (frame, rules, dimension
                   lines, labels) wrapped by img2pdf
  photo            skimage's coffee photo wrapped by img2pdf
  no-pages         qpdf --empty
  huge-image       one page holding a 30000 x 30000 RGB Flate image (2.7 GB
                   decoded, 2.6 MB on disk); not committed, made on demand

Inputs of the pipeline's failure paths, made on demand (not committed; each
but the last two is made from english-sheet):
  encrypted-user   qpdf --encrypt with user password "user" (AES-256)
  encrypted-owner  qpdf --encrypt with an owner password only
  truncated-repairable  the sheet cut before "startxref" (qpdf rebuilds
                   the cross-reference from the objects and the trailer)
  truncated-broken the first 600 bytes only (nothing to rebuild)
  text-named-pdf   a text file named .pdf
  many-pages       2,000 pages of one line each (DejaVu Sans)
  signed           the sheet with a signature field whose /V is a signature
  no-text          a page of lines and a filled box, no text at all
"""
import io
import os
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SANS = "DejaVu Sans"
CJK = "Noto Sans CJK SC"
A4 = (595.0, 842.0)

# Text of the sheet in both languages: key -> (English, Chinese).
WORDS = {
    "title": ("PUMP STATION", "泵站"),
    "subtitle": ("General arrangement", "总体布置"),
    "sheet": ("Sheet 1 of 2", "第1页 共2页"),
    "drawn": ("Drawn by", "设计"),
    "checked": ("Checked by", "校对"),
    "approved": ("Approved", "审核"),
    "scale": ("Scale 1:50", "比例 1:50"),
    "rev": ("Rev. C", "版本 C"),
    "date": ("Date 2026-01-15", "日期 2026-01-15"),
    "notes": ("NOTES", "说明"),
    "note1": ("1. All dimensions are in millimetres.", "1. 所有尺寸单位均为毫米。"),
    "note2": ("2. Flanges to EN 1092-1, DN50-PN16.", "2. 法兰按 EN 1092-1, DN50-PN16。"),
    "note3": ("3. Anchor bolts M12x1.5, grade 8.8.", "3. 地脚螺栓 M12x1.5, 8.8级。"),
    "note4": ("4. Pump P-101A runs on duty.", "4. 泵 P-101A 为工作泵。"),
    "turned": ("Section A-A", "剖面 A-A"),
    "contact": ("E-mail: info@example.com", "电子邮件: info@example.com"),
    "owner": ("ACME Holdings Ltd.", "ACME 控股有限公司"),
    "ole": ("Windows OLE Object", "Windows OLE Object"),
    "invisible": ("Invisible layer text", "隐藏图层文字"),
    "page2": ("Sheet 2: pump details", "第2页: 泵详图"),
}


def out_path(folder, name):
    return os.path.join(folder, name + ".pdf")


def settle(path):
    """img2pdf dates its output and picks a random /ID: drop both so that
    every run writes the same bytes."""
    import pikepdf
    with pikepdf.open(path, allow_overwriting_input=True) as pdf:
        for key in ("/Info", "/ID"):
            if key in pdf.trailer:
                del pdf.trailer[key]
        pdf.save(path, static_id=True)


def show(cr, x, y, text, size, align="left", angle=0):
    """One text object at baseline (x, y) in page points (y down, as cairo)."""
    import cairo
    cr.save()
    cr.set_font_size(size)
    width = cr.text_extents(text).x_advance
    dx = {"left": 0, "centre": -width / 2, "right": -width}[align]
    cr.translate(x, y)
    cr.rotate(angle)
    cr.move_to(dx, 0)
    cr.show_text(text)
    cr.restore()
    return width


def draw_sheet(cr, lang, face):
    import cairo
    w = lambda key: WORDS[key][lang]
    cr.select_font_face(face, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    cr.set_line_width(0.8)
    # Frame and grid references along the top and the left edge.
    cr.rectangle(40, 40, 515, 762)
    cr.stroke()
    for k in range(5):
        show(cr, 90 + 100 * k, 34, "X%d" % (k + 1), 8, "centre")
    for k in range(3):
        show(cr, 26, 200 + 200 * k, "Y%d" % (k + 1), 8)
    # Title block: three columns of three rows, ruled; the first column's
    # labels start at their cell, the second's are centred, the third's end.
    left, top, col, row = 60, 700, 160, 24
    for r in range(4):
        cr.move_to(left, top + r * row)
        cr.line_to(left + 3 * col, top + r * row)
    for c in range(4):
        cr.move_to(left + c * col, top)
        cr.line_to(left + c * col, top + 3 * row)
    cr.stroke()
    for r, (a, b, c) in enumerate([("drawn", "title", "scale"), ("checked", "subtitle", "rev"),
                                   ("approved", "sheet", "date")]):
        y = top + r * row + 16
        show(cr, left + 6, y, w(a), 10)
        show(cr, left + col + col / 2, y, w(b), 10, "centre")
        show(cr, left + 3 * col - 6, y, w(c), 10, "right")
    # A four-line note under its heading.
    show(cr, 60, 120, w("notes"), 12)
    for k in range(4):
        show(cr, 60, 140 + 15 * k, w("note%d" % (k + 1)), 10)
    # Equipment and contact labels, a turned label, codes and a placeholder.
    show(cr, 320, 300, w("contact"), 10)
    show(cr, 320, 330, w("owner"), 10)
    # The turned label is two text objects on one baseline (a size change
    # keeps cairo from joining them), so that it forms a two-piece line.
    first, second = w("turned").split(" ", 1)
    advance = show(cr, 500, 520, first, 12, angle=-1.5707963267948966)
    show(cr, 500, 520 - advance - 4, second, 11, angle=-1.5707963267948966)
    # On separate baselines: cairo joins labels on one baseline into one object.
    show(cr, 120, 420, "AB", 10)
    show(cr, 120, 450, "QTY", 10)
    show(cr, 120, 600, w("ole"), 10)


def add_invisible_text(path, lang):
    """Appends a render-mode-3 text to page 1 (cairo cannot write one)."""
    import pikepdf
    with pikepdf.open(path, allow_overwriting_input=True) as pdf:
        page = pdf.pages[0]
        fonts = page.obj.Resources.get("/Font", pikepdf.Dictionary())
        fonts["/FInv"] = pdf.make_indirect(pikepdf.Dictionary(
            Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1, BaseFont=pikepdf.Name.Helvetica,
            Encoding=pikepdf.Name.WinAnsiEncoding))
        page.obj.Resources["/Font"] = fonts
        text = WORDS["invisible"][0]  # the standard font has no CJK glyphs
        page.contents_add(pdf.make_stream(("q BT 3 Tr /FInv 10 Tf 60 40 Td (%s) Tj ET Q" % text).encode()))
        pdf.save(path, static_id=True)


def sheet(folder, name, lang, face):
    import cairo
    path = out_path(folder, name)
    surface = cairo.PDFSurface(path, *A4)
    surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, "2026-01-01T00:00:00Z")
    cr = cairo.Context(surface)
    draw_sheet(cr, lang, face)
    cr.show_page()
    cr.select_font_face(face, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    show(cr, 60, 100, WORDS["page2"][lang], 14)
    show(cr, 60, 130, WORDS["note4"][lang], 10)
    cr.show_page()
    surface.finish()
    add_invisible_text(path, lang)
    subprocess.run(["qpdf", "--rotate=+90:2", "--replace-input", "--deterministic-id", path], check=True)


def form_text(folder):
    import pikepdf
    pdf = pikepdf.new()
    font = pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                                                BaseFont=pikepdf.Name.Helvetica,
                                                Encoding=pikepdf.Name.WinAnsiEncoding))
    fonts = pikepdf.Dictionary(F1=font)

    def form(content, resources):
        stream = pdf.make_stream(content)
        stream.Type = pikepdf.Name.XObject
        stream.Subtype = pikepdf.Name.Form
        stream.BBox = [0, 0, 595, 842]
        stream.Resources = resources
        return stream

    inner = form(b"BT /F1 12 Tf 72 500 Td (Text in a nested form) Tj ET", pikepdf.Dictionary(Font=fonts))
    outer = form(b"q /Inner Do Q", pikepdf.Dictionary(XObject=pikepdf.Dictionary(Inner=inner)))
    page = pikepdf.Dictionary(
        Type=pikepdf.Name.Page, MediaBox=[0, 0, 595, 842],
        Resources=pikepdf.Dictionary(Font=fonts, XObject=pikepdf.Dictionary(Outer=outer)),
        Contents=pdf.make_stream(b"BT /F1 12 Tf 72 700 Td (Pump house) Tj ET q /Outer Do Q"))
    pdf.pages.append(pikepdf.Page(page))
    pdf.save(out_path(folder, "form-text"), static_id=True)


def ocr_scan_pdf(folder):
    """The OCR set's zh-en-a6 scan as a one-page PDF; its path."""
    sys.path.insert(0, os.path.join(HERE, "..", "ocr"))
    import make_scans
    make_scans.write(folder, "zh-en-a6", make_scans.PAGES["zh-en-a6"]())
    os.remove(os.path.join(folder, "zh-en-a6.tsv"))
    path = os.path.join(folder, "zh-en-a6.pdf")
    settle(path)
    return path


def scans(folder):
    import cairo
    import pikepdf
    scan = ocr_scan_pdf(folder)
    os.replace(scan, out_path(folder, "scan-only"))
    with tempfile.TemporaryDirectory() as scratch:
        text_page = os.path.join(scratch, "text.pdf")
        surface = cairo.PDFSurface(text_page, 298, 420)
        surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, "2026-01-01T00:00:00Z")
        cr = cairo.Context(surface)
        cr.select_font_face(SANS, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
        show(cr, 30, 60, "Native text after the scan", 10)
        surface.finish()
        with pikepdf.open(out_path(folder, "scan-only")) as pdf, pikepdf.open(text_page) as extra:
            pdf.pages.extend(extra.pages)
            pdf.save(out_path(folder, "scan-mixed"), static_id=True)


def line_drawing(folder):
    import img2pdf
    from PIL import Image, ImageDraw, ImageFont
    width, height = 2480, 1754  # A5 landscape at 300 dpi
    image = Image.new("1", (width, height), 1)
    draw = ImageDraw.Draw(image)
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 34)
    draw.rectangle((60, 60, width - 60, height - 60), outline=0, width=6)
    draw.rectangle((1500, 1400, width - 60, height - 60), outline=0, width=4)
    for y in (1480, 1560):
        draw.line((1500, y, width - 60, y), fill=0, width=3)
    for x in (1900,):
        draw.line((x, 1400, x, height - 60), fill=0, width=3)
    # A plan: walls, a pipe run, dimension lines with ticks and values.
    draw.rectangle((300, 300, 1300, 1100), outline=0, width=8)
    draw.rectangle((500, 500, 900, 800), outline=0, width=4)
    draw.line((300, 700, 1300, 700), fill=0, width=3)
    for (x0, y0, x1, y1, label) in ((300, 220, 1300, 220, "5000"), (1400, 300, 1400, 1100, "4000"),
                                    (500, 900, 900, 900, "2000")):
        draw.line((x0, y0, x1, y1), fill=0, width=2)
        for (x, y) in ((x0, y0), (x1, y1)):
            draw.line((x - 15, y + 15, x + 15, y - 15), fill=0, width=2)
        draw.text(((x0 + x1) / 2 - 40, (y0 + y1) / 2 - 50), label, font=font, fill=0)
    for (x, y, text) in ((1530, 1420, "PUMP HOUSE PLAN"), (1530, 1500, "Scale 1:50"), (1930, 1500, "Sheet 1"),
                         (1530, 1600, "Drawn: J. Smith"), (600, 620, "Pump room"), (320, 1130, "Ground floor")):
        draw.text((x, y), text, font=font, fill=0)
    png = io.BytesIO()
    image.save(png, "PNG", dpi=(300, 300))
    with open(out_path(folder, "line-drawing"), "wb") as f:
        f.write(img2pdf.convert(png.getvalue(), nodate=True))
    settle(out_path(folder, "line-drawing"))


def photo(folder):
    import img2pdf
    from PIL import Image
    from skimage import data
    jpeg = io.BytesIO()
    Image.fromarray(data.coffee()).save(jpeg, "JPEG", quality=85, dpi=(150, 150))
    with open(out_path(folder, "photo"), "wb") as f:
        f.write(img2pdf.convert(jpeg.getvalue(), nodate=True))
    settle(out_path(folder, "photo"))


def no_pages(folder):
    subprocess.run(["qpdf", "--empty", "--deterministic-id", out_path(folder, "no-pages")], check=True)


def huge_image(folder, side=30000):
    """A side x side RGB image of one grey, Flate-encoded without running zlib
    over 2.7 GB: one fully flushed raw deflate block of 100 rows is repeated,
    closed by an empty final block, and the Adler-32 is summed chunk by chunk."""
    row = b"\xc8" * (3 * side)
    rows_per_chunk = 100
    chunk = row * rows_per_chunk
    squeeze = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = squeeze.compress(chunk) + squeeze.flush(zlib.Z_FULL_FLUSH)
    chunks, rest = divmod(side, rows_per_chunk)
    tail = row * rest
    adler = 1
    for _ in range(chunks):
        adler = zlib.adler32(chunk, adler)
    parts = [b"\x78\xda", block * chunks]
    if tail:
        squeeze = zlib.compressobj(9, zlib.DEFLATED, -15)
        parts.append(squeeze.compress(tail) + squeeze.flush(zlib.Z_FULL_FLUSH))
        adler = zlib.adler32(tail, adler)
    parts.append(b"\x03\x00")  # an empty final block (fixed codes, end of block)
    parts.append(adler.to_bytes(4, "big"))
    data = b"".join(parts)
    content = b"q 595 0 0 842 0 0 cm /Im Do Q"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im 5 0 R >> >>"
        b" /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8"
        b" /Filter /FlateDecode /Length %d >>\nstream\n" % (side, side, len(data)) + data + b"\nendstream",
    ]
    pdf = bytearray(b"%PDF-1.7\n")
    offsets = []
    for k, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n" % (k + 1) + body + b"\nendobj\n"
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        pdf += b"%010d 00000 n \n" % offset
    pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(out_path(folder, "huge-image"), "wb") as f:
        f.write(pdf)


def made_sheet(folder):
    """english-sheet.pdf in `folder` (made there when absent); its path."""
    path = out_path(folder, "english-sheet")
    if not os.path.exists(path):
        sheet(folder, "english-sheet", 0, SANS)
    return path


def encrypted(folder, name, user):
    subprocess.run(["qpdf", "--static-id", "--encrypt", user, "owner-secret", "256", "--",
                    made_sheet(folder), out_path(folder, name)], check=True)


def truncated(folder, name, keep):
    with open(made_sheet(folder), "rb") as f:
        data = f.read()
    data = data[:keep] if keep > 0 else data[:data.rfind(b"startxref")]
    with open(out_path(folder, name), "wb") as f:
        f.write(data)


def text_named_pdf(folder):
    with open(out_path(folder, "text-named-pdf"), "w") as f:
        f.write("This is a plain text file, not a PDF.\n")


def many_pages(folder, pages=2000):
    import cairo
    surface = cairo.PDFSurface(out_path(folder, "many-pages"), 420.0, 297.0)
    surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, "2026-01-01T00:00:00Z")
    cr = cairo.Context(surface)
    cr.select_font_face(SANS, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    for k in range(pages):
        show(cr, 40, 60, "Inspection record %d: valve checked and sealed" % (k + 1), 11)
        cr.show_page()
    surface.finish()


def signed(folder):
    """A signature field with a (dummy) signature value: enough for a reader
    to count one signature."""
    import pikepdf
    with pikepdf.open(made_sheet(folder)) as pdf:
        value = pdf.make_indirect(pikepdf.Dictionary(
            Type=pikepdf.Name.Sig, Filter=pikepdf.Name("/Adobe.PPKLite"), SubFilter=pikepdf.Name("/adbe.pkcs7.detached"),
            ByteRange=[0, 0, 0, 0], Contents=pikepdf.String(b"\x00" * 64), M=pikepdf.String("D:20260101000000Z")))
        field = pdf.make_indirect(pikepdf.Dictionary(
            Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Widget, FT=pikepdf.Name.Sig, T=pikepdf.String("Signature1"),
            V=value, Rect=[0, 0, 0, 0], F=132, P=pdf.pages[0].obj))
        pdf.pages[0].obj.Annots = pdf.make_indirect(pikepdf.Array([field]))
        pdf.Root.AcroForm = pdf.make_indirect(pikepdf.Dictionary(Fields=pikepdf.Array([field]), SigFlags=3))
        pdf.save(out_path(folder, "signed"), static_id=True)


def no_text(folder):
    import cairo
    surface = cairo.PDFSurface(out_path(folder, "no-text"), *A4)
    surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, "2026-01-01T00:00:00Z")
    cr = cairo.Context(surface)
    cr.set_line_width(1.0)
    cr.rectangle(40, 40, 515, 762)
    cr.stroke()
    for k in range(10):
        cr.move_to(60, 100 + 60 * k)
        cr.line_to(535, 100 + 60 * k)
    cr.stroke()
    cr.set_source_rgb(0.2, 0.4, 0.8)
    cr.rectangle(200, 300, 120, 80)
    cr.fill()
    cr.show_page()
    surface.finish()


MAKERS = {
    "english-sheet": lambda folder: sheet(folder, "english-sheet", 0, SANS),
    "chinese-sheet": lambda folder: sheet(folder, "chinese-sheet", 1, CJK),
    "form-text": form_text,
    "scans": scans,  # scan-only and scan-mixed
    "line-drawing": line_drawing,
    "photo": photo,
    "no-pages": no_pages,
    "huge-image": huge_image,
    "encrypted-user": lambda folder: encrypted(folder, "encrypted-user", "user"),
    "encrypted-owner": lambda folder: encrypted(folder, "encrypted-owner", ""),
    "truncated-repairable": lambda folder: truncated(folder, "truncated-repairable", 0),
    "truncated-broken": lambda folder: truncated(folder, "truncated-broken", 600),
    "text-named-pdf": text_named_pdf,
    "many-pages": many_pages,
    "signed": signed,
    "no-text": no_text,
}

# Made only when named: not committed.
ON_DEMAND = {"huge-image", "encrypted-user", "encrypted-owner", "truncated-repairable", "truncated-broken",
             "text-named-pdf", "many-pages", "signed", "no-text"}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "translation")
    os.makedirs(folder, exist_ok=True)
    names = sys.argv[2:] or [name for name in MAKERS if name not in ON_DEMAND]
    for name in names:
        maker = MAKERS.get("scans" if name in ("scan-only", "scan-mixed") else name)
        if maker is None:
            sys.exit("unknown fixture %s; known: %s" % (name, " ".join(MAKERS)))
        maker(folder)


if __name__ == "__main__":
    main()
