#!/usr/bin/python3
"""Pages for the page-writing tests (Debian python3-cairo, python3-pikepdf, qpdf).

make_pages.py vector OUT.pdf
    an A6 vector page: a frame, rules, a filled block and a small image, and
    two text lines ("ALPHA OLD TEXT", "BRAVO OLD TEXT") as text objects.
make_pages.py gray|tinted SCAN.pdf OUT.pdf
    the image of SCAN.pdf's page 1 as an 8-bit gray scan, or in colour with a
    red stamp in its lower right corner (Pillow, img2pdf), at the same size
    and resolution.
make_pages.py jpeg-gray SCAN.pdf OUT.pdf
    the image of SCAN.pdf's page 1 as a gray JPEG of quality 75 (Pillow,
    img2pdf), at the same size and resolution.
make_pages.py icc-gray|icc-rgb SCAN.pdf OUT.pdf
    the jpeg-gray page, or SCAN.pdf itself, with its image in an ICCBased
    space (Ghostscript's sgray.icc or srgb.icc), as scanners that tag their
    pages write them.
make_pages.py palette SCAN.pdf OUT.pdf
    the image of SCAN.pdf's page 1 thresholded onto a two-colour palette
    (white paper, dark blue ink) as a 1-bit palette PNG through img2pdf (an
    Indexed space over DeviceRGB).
make_pages.py palette-gray SCAN.pdf OUT.pdf
    the palette page with its palette over DeviceGray (white paper, gray 40
    ink), as a scanner storing a two-tone gray page writes it (pikepdf).
make_pages.py jpeg-cmyk|flate-cmyk|icc-cmyk SCAN.pdf OUT.pdf
    the image of SCAN.pdf's page 1 in CMYK (Pillow's conversion, a blue
    stamp in its lower right corner): a CMYK JPEG of quality 75 through
    img2pdf (Adobe-style, inverted samples, /Decode [1 0 ...]), an
    uncompressed CMYK TIFF through img2pdf (CMYK Flate), or the JPEG page
    with Ghostscript's default_cmyk.icc as an ICCBased space of four
    components.
make_pages.py g4|flate1|jbig2 SCAN.pdf OUT.pdf
    the image of SCAN.pdf's page 1 thresholded to 1 bit, as office scanners
    store a page: a Group 4 fax TIFF through img2pdf, a 1-bit PNG through
    img2pdf (1-bit Flate), or a JBIG2 generic region coded MMR (the Group 4
    rows in JBIG2's embedded form, PDF written with pikepdf).
make_pages.py turned SCAN.pdf OUT.pdf
    SCAN.pdf with a Square annotation (rectangle 10 20 50 40, an appearance
    stream) on page 1, then turned by qpdf --rotate=+90.
"""
import io
import struct
import subprocess
import sys
import tempfile

import cairo
import img2pdf
import pikepdf
from PIL import Image, TiffImagePlugin
from pikepdf import PdfImage

A6 = (297.6, 419.52)


def vector(out):
    surface = cairo.PDFSurface(out, *A6)
    cr = cairo.Context(surface)
    cr.set_source_rgb(1, 1, 1)
    cr.paint()
    cr.set_source_rgb(0, 0, 0)
    cr.set_line_width(1.5)
    cr.rectangle(12, 12, A6[0] - 24, A6[1] - 24)
    cr.stroke()
    for y in (150, 250, 330):
        cr.move_to(20, y)
        cr.line_to(A6[0] - 20, y)
        cr.stroke()
    cr.set_source_rgb(0.2, 0.3, 0.8)
    cr.rectangle(200, 280, 60, 30)
    cr.fill()
    image = cairo.ImageSurface(cairo.FORMAT_RGB24, 16, 16)
    ic = cairo.Context(image)
    for i in range(16):
        ic.set_source_rgb(i / 15, 0.5, 1 - i / 15)
        ic.rectangle(i, 0, 1, 16)
        ic.fill()
    cr.save()
    cr.translate(40, 280)
    cr.scale(3, 3)
    cr.set_source_surface(image, 0, 0)
    cr.paint()
    cr.restore()
    cr.set_source_rgb(0, 0, 0)
    cr.select_font_face("DejaVu Sans")
    cr.set_font_size(14)
    cr.move_to(40, 100)
    cr.show_text("ALPHA OLD TEXT")
    cr.move_to(40, 200)
    cr.show_text("BRAVO OLD TEXT")
    surface.finish()


def turned(scan, out):
    with pikepdf.open(scan) as pdf:
        page = pdf.pages[0]
        ap = pdf.make_stream(b"0 0 1 rg 0 0 40 20 re f")
        ap.Type = pikepdf.Name.XObject
        ap.Subtype = pikepdf.Name.Form
        ap.BBox = [0, 0, 40, 20]
        annot = pdf.make_indirect(pikepdf.Dictionary(
            Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Square, Rect=[10, 20, 50, 40],
            AP=pikepdf.Dictionary(N=ap)))
        page.obj.Annots = pdf.make_indirect([annot])
        with tempfile.NamedTemporaryFile(suffix=".pdf") as tmp:
            pdf.save(tmp.name)
            subprocess.run(["qpdf", "--rotate=+90", tmp.name, out], check=True)


def recoloured(mode, scan, out):
    with pikepdf.open(scan) as pdf:
        page = pdf.pages[0]
        name, raw = next(iter(page.images.items()))
        image = PdfImage(raw).as_pil_image()
        dpi = round(image.width * 72 / float(page.mediabox[2]))
    if mode in ("gray", "jpeg-gray"):
        image = image.convert("L")
    else:
        image = image.convert("RGB")
        image.paste((200, 30, 30), (image.width - 60, image.height - 60, image.width - 20, image.height - 20))
    png = io.BytesIO()
    if mode == "jpeg-gray":
        image.save(png, "JPEG", quality=75)
    else:
        image.save(png, "PNG")
    layout = img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))
    with open(out, "wb") as f:
        f.write(img2pdf.convert(png.getvalue(), layout_fun=layout))


def palette(scan, out):
    image, dpi = source_image(scan)
    ink = image.convert("L").point(lambda v: 1 if v < 128 else 0)
    indexed = ink.convert("P")
    indexed.putpalette([255, 255, 255, 20, 30, 120] + [0, 0, 0] * 254)
    data = io.BytesIO()
    indexed.save(data, "PNG", bits=1, dpi=(dpi, dpi))
    layout = img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))
    with open(out, "wb") as f:
        f.write(img2pdf.convert(data.getvalue(), layout_fun=layout))


def icc_tagged(mode, scan, out):
    if mode == "icc-gray":
        recoloured("jpeg-gray", scan, out)
        scan = out
    profile = "/usr/share/color/icc/ghostscript/" + ("sgray.icc" if mode == "icc-gray" else "srgb.icc")
    with pikepdf.open(scan, allow_overwriting_input=True) as pdf:
        _, image = next(iter(pdf.pages[0].images.items()))
        with open(profile, "rb") as f:
            icc = pdf.make_stream(f.read())
        icc.N = 1 if mode == "icc-gray" else 3
        icc.Alternate = pikepdf.Name.DeviceGray if mode == "icc-gray" else pikepdf.Name.DeviceRGB
        image.ColorSpace = pikepdf.Array([pikepdf.Name.ICCBased, icc])
        pdf.save(out)


def cmyk(mode, scan, out):
    image, dpi = source_image(scan)
    image = image.convert("RGB")
    image.paste((30, 60, 200), (image.width - 60, image.height - 60, image.width - 20, image.height - 20))
    image = image.convert("CMYK")
    data = io.BytesIO()
    if mode == "flate-cmyk":
        image.save(data, "TIFF", compression="raw", dpi=(dpi, dpi))
    else:
        image.save(data, "JPEG", quality=75, dpi=(dpi, dpi))
    layout = img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))
    with open(out, "wb") as f:
        f.write(img2pdf.convert(data.getvalue(), layout_fun=layout))
    if mode == "icc-cmyk":
        with pikepdf.open(out, allow_overwriting_input=True) as pdf:
            _, xobject = next(iter(pdf.pages[0].images.items()))
            with open("/usr/share/color/icc/ghostscript/default_cmyk.icc", "rb") as f:
                icc = pdf.make_stream(f.read())
            icc.N = 4
            icc.Alternate = pikepdf.Name.DeviceCMYK
            xobject.ColorSpace = pikepdf.Array([pikepdf.Name.ICCBased, icc])
            pdf.save(out)


def gray_palette(scan, out):
    palette(scan, out)
    with pikepdf.open(out, allow_overwriting_input=True) as pdf:
        _, xobject = next(iter(pdf.pages[0].images.items()))
        xobject.ColorSpace = pikepdf.Array([pikepdf.Name.Indexed, pikepdf.Name.DeviceGray, 1,
                                            pikepdf.String(bytes([255, 40]))])
        pdf.save(out)


def source_image(scan):
    with pikepdf.open(scan) as pdf:
        page = pdf.pages[0]
        name, raw = next(iter(page.images.items()))
        image = PdfImage(raw).as_pil_image()
        dpi = round(image.width * 72 / float(page.mediabox[2]))
    return image, dpi


def jbig2_segment(number, kind, data):
    # Segment header: number, type (4-byte page association off), no
    # referred-to segments, page 1, data length.
    return struct.pack(">IBBBI", number, kind, 0, 1, len(data)) + data


def bilevel(mode, scan, out):
    image, dpi = source_image(scan)
    image = image.convert("L").point(lambda v: 255 if v >= 128 else 0).convert("1", dither=Image.NONE)
    layout = img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))
    if mode in ("g4", "flate1"):
        data = io.BytesIO()
        if mode == "g4":
            image.save(data, "TIFF", compression="group4", dpi=(dpi, dpi))
        else:
            image.save(data, "PNG", dpi=(dpi, dpi))
        with open(out, "wb") as f:
            f.write(img2pdf.convert(data.getvalue(), layout_fun=layout))
        return
    # The MMR data of a generic region is the Group 4 code of its rows, in
    # which a set bit is black: Pillow codes a mode "1" image's set bits, its
    # white, so it codes the inverse.
    tiff = io.BytesIO()
    TiffImagePlugin.STRIP_SIZE = 1 << 30  # one strip: the rows in one code
    image.point(lambda v: 255 - v).save(tiff, "TIFF", compression="group4")
    with Image.open(io.BytesIO(tiff.getvalue())) as t:
        offset, length = t.tag_v2[273][0], t.tag_v2[279][0]
    mmr = tiff.getvalue()[offset:offset + length]
    w, h = image.size
    page_info = struct.pack(">IIIIBH", w, h, 0, 0, 0, 0)
    region = struct.pack(">IIIIB", w, h, 0, 0, 0) + bytes([1]) + mmr
    stream = jbig2_segment(0, 48, page_info) + jbig2_segment(1, 38, region) + jbig2_segment(2, 49, b"")
    pdf = pikepdf.new()
    width_pt, height_pt = w * 72 / dpi, h * 72 / dpi
    xobject = pdf.make_stream(stream)
    xobject.Type = pikepdf.Name.XObject
    xobject.Subtype = pikepdf.Name.Image
    xobject.Width = w
    xobject.Height = h
    xobject.ColorSpace = pikepdf.Name.DeviceGray
    xobject.BitsPerComponent = 1
    xobject.Filter = pikepdf.Name.JBIG2Decode
    content = pdf.make_stream(b"q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q" % (width_pt, height_pt))
    page = pikepdf.Dictionary(Type=pikepdf.Name.Page, MediaBox=[0, 0, width_pt, height_pt], Contents=content,
                              Resources=pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im0=xobject)))
    pdf.pages.append(pikepdf.Page(page))
    pdf.save(out)


if __name__ == "__main__":
    if sys.argv[1] == "vector":
        vector(sys.argv[2])
    elif sys.argv[1] == "turned":
        turned(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "palette":
        palette(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "palette-gray":
        gray_palette(sys.argv[2], sys.argv[3])
    elif sys.argv[1] in ("jpeg-cmyk", "flate-cmyk", "icc-cmyk"):
        cmyk(sys.argv[1], sys.argv[2], sys.argv[3])
    elif sys.argv[1] in ("icc-gray", "icc-rgb"):
        icc_tagged(sys.argv[1], sys.argv[2], sys.argv[3])
    elif sys.argv[1] in ("g4", "flate1", "jbig2"):
        bilevel(sys.argv[1], sys.argv[2], sys.argv[3])
    elif sys.argv[1] in ("gray", "tinted", "jpeg-gray"):
        recoloured(sys.argv[1], sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: make_pages.py vector OUT.pdf | turned SCAN.pdf OUT.pdf | gray|tinted|jpeg-gray|g4|flate1|jbig2|icc-gray|icc-rgb|palette|palette-gray|jpeg-cmyk|flate-cmyk|icc-cmyk SCAN.pdf OUT.pdf")
