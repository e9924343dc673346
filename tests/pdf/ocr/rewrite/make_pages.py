#!/usr/bin/python3
"""Pages for the rewriter tests (Debian python3-pil, img2pdf, python3-pikepdf).

make_pages.py OUT_DIR writes:
  one-line.pdf   an A6 scan (300 dpi) with "STEEL PLATE SHEET" in black
  two-lines.pdf  the same with "BOLT" below it
  mixed.pdf      one-line.pdf's image over 70% of an A6 page beside two white
                 text objects, so the page reads as mixed
  mixed-block.pdf the same with a solid black block in place of the text
  ink-block.pdf  one-line.pdf with a solid square of ink ending its line,
                 too thick for its middle to be repainted from the paper
  huge.pdf       a scanned page 7200 pt square (a 100 px image at 1 dpi)
  signed.pdf     one-line.pdf with a signature field
  two-pages.pdf  one-line.pdf's scan on two pages
  four-pages.pdf two-lines.pdf, mixed.pdf, ink-block.pdf and one-line.pdf as
                 one document
  blank.pdf      one empty page
  mixed-blank.pdf mixed.pdf followed by an empty page
  drop-cap.pdf   an A6 scan whose line "HE STEEL PLATE" (from x 400) follows a
                 drop cap "S" four lines tall that ends 2 px before it
"""
import io
import sys

import img2pdf
import pikepdf
from PIL import Image, ImageDraw, ImageFont

LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
A6_PX = (1240, 1748)


def scan(lines, block=False, square=False):
    image = Image.new("RGB", A6_PX, (255, 255, 255))
    draw = ImageDraw.Draw(image)
    if block:
        draw.rectangle((120, 300, 520, 560), fill=(0, 0, 0))
    if square:
        draw.rectangle((820, 290, 919, 389), fill=(0, 0, 0))
    font = ImageFont.truetype(LATIN, 64)
    y = 300
    for line in lines:
        draw.text((120, y), line, fill=(0, 0, 0), font=font)
        y += 260
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


def scan_pdf(lines, square=False):
    return img2pdf.convert(scan(lines, square=square), layout_fun=img2pdf.get_fixed_dpi_layout_fun((300, 300)))


def ink_box(text, font):
    """The bounds of the ink of `text` drawn at (0, 0)."""
    scratch = Image.new("L", (font.size * (len(text) + 2), font.size * 2), 0)
    ImageDraw.Draw(scratch).text((0, 0), text, fill=255, font=font)
    return scratch.getbbox()


def drop_cap():
    image = Image.new("RGB", A6_PX, (255, 255, 255))
    draw = ImageDraw.Draw(image)
    line_left, y = 400, 300
    font = ImageFont.truetype(LATIN, 64)
    cap = ImageFont.truetype(LATIN, 300)
    line = ink_box("HE STEEL PLATE", font)
    letter = ink_box("S", cap)
    # The line's ink starts at line_left; the cap's ink ends 2 px before it
    # and starts at the line's top.
    draw.text((line_left - line[0], y - line[1]), "HE STEEL PLATE", fill=(0, 0, 0), font=font)
    draw.text((line_left - 2 - letter[2], y - letter[1]), "S", fill=(0, 0, 0), font=cap)
    out = io.BytesIO()
    image.save(out, format="PNG")
    return img2pdf.convert(out.getvalue(), layout_fun=img2pdf.get_fixed_dpi_layout_fun((300, 300)))


def mixed(path, png):
    pdf = pikepdf.new()
    width, height = 297.6, 419.52
    page = pdf.add_blank_page(page_size=(width, height))
    image = Image.open(io.BytesIO(png)).convert("RGB")
    xobject = pikepdf.Stream(pdf, image.tobytes())
    xobject.Type = pikepdf.Name.XObject
    xobject.Subtype = pikepdf.Name.Image
    xobject.Width, xobject.Height = image.size
    xobject.ColorSpace = pikepdf.Name.DeviceRGB
    xobject.BitsPerComponent = 8
    font = pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1, BaseFont=pikepdf.Name.Helvetica)
    page.Resources = pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im0=xobject), Font=pikepdf.Dictionary(F1=font))
    # The image keeps its aspect and covers about 70% of the page.
    h = height * 0.84
    w = h * image.size[0] / image.size[1]
    content = (f"q {w:.2f} 0 0 {h:.2f} 0 {height - h:.2f} cm /Im0 Do Q "
               "BT 1 1 1 rg /F1 8 Tf 200 20 Td (native one) Tj ET "
               "BT 1 1 1 rg /F1 8 Tf 200 40 Td (native two) Tj ET")
    page.Contents = pdf.make_stream(content.encode())
    pdf.save(path)


def signed(path, scan_bytes):
    pdf = pikepdf.open(io.BytesIO(scan_bytes))
    page = pdf.pages[0]
    field = pdf.make_indirect(pikepdf.Dictionary(
        Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Widget, FT=pikepdf.Name.Sig, T=pikepdf.String("Signature1"),
        Rect=[0, 0, 0, 0], F=132, P=page.obj,
        V=pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Sig, Filter=pikepdf.Name("/Adobe.PPKLite"),
                                               SubFilter=pikepdf.Name("/adbe.pkcs7.detached"),
                                               ByteRange=[0, 0, 0, 0], Contents=pikepdf.String(b"\0" * 16)))))
    page.Annots = pdf.make_indirect([field])
    pdf.Root.AcroForm = pdf.make_indirect(pikepdf.Dictionary(Fields=[field], SigFlags=3))
    pdf.save(path)


def main():
    out = sys.argv[1]
    one = scan_pdf(["STEEL PLATE SHEET"])
    with open(f"{out}/one-line.pdf", "wb") as f:
        f.write(one)
    with open(f"{out}/two-lines.pdf", "wb") as f:
        f.write(scan_pdf(["STEEL PLATE SHEET", "BOLT"]))
    with open(f"{out}/ink-block.pdf", "wb") as f:
        f.write(scan_pdf(["STEEL PLATE SHEET"], square=True))
    mixed(f"{out}/mixed.pdf", scan(["STEEL PLATE SHEET"]))
    mixed(f"{out}/mixed-block.pdf", scan([], block=True))
    tiny = io.BytesIO()
    Image.new("RGB", (100, 100), (255, 255, 255)).save(tiny, format="PNG")
    with open(f"{out}/huge.pdf", "wb") as f:
        f.write(img2pdf.convert(tiny.getvalue(), layout_fun=img2pdf.get_fixed_dpi_layout_fun((1, 1))))
    signed(f"{out}/signed.pdf", one)
    page = scan(["STEEL PLATE SHEET"])
    with open(f"{out}/two-pages.pdf", "wb") as f:
        f.write(img2pdf.convert([page, page], layout_fun=img2pdf.get_fixed_dpi_layout_fun((300, 300))))
    blank = pikepdf.new()
    blank.add_blank_page(page_size=(297.6, 419.52))
    blank.save(f"{out}/blank.pdf")
    with pikepdf.open(f"{out}/mixed.pdf") as pdf:
        pdf.add_blank_page(page_size=(297.6, 419.52))
        pdf.save(f"{out}/mixed-blank.pdf")
    with pikepdf.open(f"{out}/two-lines.pdf") as pdf:
        for name in ("mixed.pdf", "ink-block.pdf", "one-line.pdf"):
            with pikepdf.open(f"{out}/{name}") as other:
                pdf.pages.extend(other.pages)
        pdf.save(f"{out}/four-pages.pdf")
    with open(f"{out}/drop-cap.pdf", "wb") as f:
        f.write(drop_cap())


if __name__ == "__main__":
    main()
