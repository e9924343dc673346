#!/usr/bin/python3
"""Makes the small PDFs the PDF layer's tests read, into this folder:
  cairo-shapes.pdf    python3-cairo: fills, strokes, dashes, curves, a clip,
                      alpha, an image, turned text in an embedded font;
  reportlab-text.pdf  python3-reportlab: paragraphs, turned and scaled text in
                      an embedded TrueType subset, a table's rules, an inline image;
  type3.pdf, vertical.pdf, usecmap.pdf, userunit.pdf
                      written object by object and made whole by the qpdf CLI:
                      a Type 3 font, vertical writing through UniGB-UCS2-V,
                      an embedded CMap whose parents nest, /UserUnit 2.
Run from anywhere: /usr/bin/python3 tests/data/pdf/gen_fixtures.py"""
import io, os, subprocess, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SANS = '/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf'


def out(name):
    return os.path.join(HERE, name)


def cairo_shapes():
    import cairo
    surface = cairo.PDFSurface(out('cairo-shapes.pdf'), 300, 200)
    surface.set_metadata(cairo.PDFMetadata.CREATE_DATE, '2024-01-01T00:00:00Z')
    cr = cairo.Context(surface)
    cr.set_source_rgb(0.9, 0.2, 0.1)
    cr.rectangle(20, 20, 80, 50)
    cr.fill()
    cr.set_source_rgb(0.1, 0.3, 0.8)
    cr.set_line_width(4)
    cr.set_dash([8, 4])
    cr.move_to(120, 20)
    cr.curve_to(180, 10, 200, 90, 280, 60)
    cr.stroke()
    cr.set_dash([])
    cr.save()
    cr.rectangle(20, 100, 60, 60)
    cr.clip()
    cr.set_source_rgba(0.2, 0.7, 0.2, 0.5)
    cr.arc(50, 130, 40, 0, 6.283)
    cr.fill()
    cr.restore()
    image = cairo.ImageSurface(cairo.FORMAT_RGB24, 8, 4)
    data = image.get_data()
    for y in range(4):
        for x in range(8):
            i = y * image.get_stride() + x * 4
            data[i:i + 4] = bytes([x * 30, y * 60, 200, 255])
    image.mark_dirty()
    cr.save()
    cr.translate(100, 110)
    cr.scale(8, 8)
    cr.set_source_surface(image, 0, 0)
    cr.get_source().set_filter(cairo.FILTER_NEAREST)
    cr.paint()
    cr.restore()
    cr.select_font_face('Liberation Sans')
    cr.set_font_size(14)
    cr.set_source_rgb(0, 0, 0)
    cr.move_to(190, 180)
    cr.save()
    cr.rotate(-0.5236)
    cr.show_text('Turned 30')
    cr.restore()
    cr.move_to(20, 190)
    cr.show_text('Flange DN50')
    surface.finish()


def reportlab_text():
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas
    from reportlab.lib.utils import ImageReader
    pdfmetrics.registerFont(TTFont('Sans', SANS))
    c = canvas.Canvas(out('reportlab-text.pdf'), pagesize=(400, 300), invariant=1, pageCompression=1)
    c.setFont('Sans', 12)
    lines = ['Pipe flange PN16, bolt circle 125 mm.', 'Valve body: cast steel; gasket 3 mm.',
             'Torque the bolts in a cross pattern.']
    for i, line in enumerate(lines):
        c.drawString(30, 260 - 16 * i, line)
    c.setFont('Sans', 9)
    c.drawString(30, 200, 'Small print: tolerances per drawing note 4.')
    c.saveState()
    c.translate(350, 60)
    c.rotate(90)
    c.setFont('Sans', 11)
    c.drawString(0, 0, 'Side label')
    c.restoreState()
    c.setLineWidth(0.8)
    for i in range(4):
        c.line(30, 150 - 20 * i, 250, 150 - 20 * i)
    for x in (30, 140, 250):
        c.line(x, 150, x, 90)
    c.setFont('Sans', 10)
    for i, (a, b) in enumerate([('Item', 'Qty'), ('Bolt M16', '8'), ('Nut M16', '8')]):
        c.drawString(36, 136 - 20 * i, a)
        c.drawString(146, 136 - 20 * i, b)
    import PIL.Image
    img = PIL.Image.new('RGB', (6, 3))
    img.putdata([(x * 40, y * 80, 120) for y in range(3) for x in range(6)])
    c.drawInlineImage(img, 280, 200, width=60, height=30)
    c.showPage()
    c.save()


def raw_pdf(name, objects):
    """Objects 1.. in order, no cross-reference table: qpdf rebuilds it."""
    body = b'%PDF-1.7\n'
    for i, o in enumerate(objects, 1):
        body += b'%d 0 obj\n' % i + o + b'\nendobj\n'
    body += b'trailer\n<< /Root 1 0 R /Size %d >>\n%%%%EOF\n' % (len(objects) + 1)
    raw = out(name + '.raw')
    with open(raw, 'wb') as f:
        f.write(body)
    # Exit 3: the warnings about the missing table, which is what qpdf mends.
    r = subprocess.run(['qpdf', '--static-id', '--object-streams=disable', raw, out(name)],
                       capture_output=True)
    os.remove(raw)
    if r.returncode not in (0, 3):
        raise SystemExit(r.stderr.decode())


def stream(data, extra=b''):
    return b'<< /Length %d %s >>\nstream\n' % (len(data), extra) + data + b'\nendstream'


def page_objects(width, height, content, resources, page_extra=b''):
    return [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
            b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents 4 0 R /Resources %s %s >>'
            % (width, height, resources, page_extra), stream(content)]


def type3():
    square = b'750 0 50 0 700 650 d1 50 0 650 650 re f'
    triangle = b'750 0 0 0 750 700 d1 0 0 m 750 0 l 375 700 l f'
    objs = page_objects(200, 100, b'BT /T3 20 Tf 20 40 Td (ABA) Tj ET', b'<< /Font << /T3 5 0 R >> >>')
    objs += [b'<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 700] /FontMatrix [0.001 0 0 0.001 0 0]'
             b' /CharProcs << /square 6 0 R /triangle 7 0 R >> /Encoding << /Type /Encoding'
             b' /Differences [65 /square /triangle] >> /FirstChar 65 /LastChar 66 /Widths [750 750]'
             b' /ToUnicode 8 0 R >>',
             stream(square), stream(triangle),
             stream(b'/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange'
                    b' <00> <FF> endcodespacerange 2 beginbfchar <41> <0041> <42> <0042> endbfchar'
                    b' endcmap CMapName currentdict /CMap defineresource pop end end')]
    raw_pdf('type3.pdf', objs)


def vertical():
    # 管道法兰 as UCS-2 codes, down a column from (100, 180).
    text = '管道法兰'.encode('utf-16-be')
    content = b'BT /V1 20 Tf 100 180 Td <' + text.hex().encode() + b'> Tj ET'
    objs = page_objects(200, 200, content, b'<< /Font << /V1 5 0 R >> >>')
    objs += [b'<< /Type /Font /Subtype /Type0 /BaseFont /NotoSansCJKsc-Regular /Encoding /UniGB-UCS2-V'
             b' /DescendantFonts [6 0 R] >>',
             b'<< /Type /Font /Subtype /CIDFontType0 /BaseFont /NotoSansCJKsc-Regular'
             b' /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /DW 1000'
             b' /DW2 [880 -1000] /FontDescriptor 7 0 R >>',
             b'<< /Type /FontDescriptor /FontName /NotoSansCJKsc-Regular /Flags 4 /FontBBox [-1000 -300 2000 1100]'
             b' /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>']
    raw_pdf('vertical.pdf', objs)


def usecmap():
    # Codes A..D: A in the font's own CMap, B and C in its parent, D only in
    # the parent's parent; /W tells them apart.
    def cmap(name, body, parent=b''):
        return stream(b'/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /' + name
                      + b' def 1 begincodespacerange <00> <FF> endcodespacerange ' + body
                      + b' endcmap CMapName currentdict /CMap defineresource pop end end',
                      b'/Type /CMap /CMapName /' + name + b' /CIDSystemInfo << /Registry (Adobe)'
                      b' /Ordering (Identity) /Supplement 0 >>' + parent)
    content = b'BT /U1 10 Tf 10 50 Td (ABCD) Tj ET'
    objs = page_objects(200, 100, content, b'<< /Font << /U1 5 0 R >> >>')
    objs += [b'<< /Type /Font /Subtype /Type0 /BaseFont /Helvetica /Encoding 7 0 R /DescendantFonts [6 0 R]'
             b' /ToUnicode 10 0 R >>',
             b'<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Helvetica /CIDSystemInfo << /Registry (Adobe)'
             b' /Ordering (Identity) /Supplement 0 >> /DW 1000 /W [10 [100] 20 [200 210] 30 [300]] >>',
             cmap(b'Child', b'1 begincidchar <41> 10 endcidchar', b' /UseCMap 8 0 R'),
             cmap(b'Parent', b'1 begincidrange <42> <43> 20 endcidrange', b' /UseCMap 9 0 R'),
             cmap(b'Grandparent', b'1 begincidchar <44> 30 endcidchar'),
             stream(b'/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange'
                    b' <00> <FF> endcodespacerange 1 beginbfrange <41> <44> <0041> endbfrange'
                    b' endcmap CMapName currentdict /CMap defineresource pop end end')]
    raw_pdf('usecmap.pdf', objs)


def userunit():
    objs = page_objects(200, 100, b'0 0 1 rg 10 10 50 30 re f', b'<< >>', b'/UserUnit 2')
    raw_pdf('userunit.pdf', objs)


cairo_shapes()
reportlab_text()
type3()
vertical()
usecmap()
userunit()
