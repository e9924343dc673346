#!/usr/bin/python3
"""Writes the Office packages of the meter's edge cases with zipfile.

usage: make_office_cases.py OUT_DIR [--limit]

With --limit also: limit-exact.docx (a body of exactly 128 MiB) and
limit-over.docx (one byte more).
"""
import os
import struct
import sys
import zipfile

W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
S = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
TYPES = ('<?xml version="1.0" encoding="UTF-8"?>'
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="xml" ContentType="application/xml"/></Types>')


def package(path, parts):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr('[Content_Types].xml', TYPES)
        for name, data in parts.items():
            z.writestr(name, data)


def app(pages):
    return ('<?xml version="1.0"?><Properties xmlns="http://schemas.openxmlformats.org/'
            'officeDocument/2006/extended-properties"><Pages>%d</Pages></Properties>' % pages)


def body(paragraphs, extra=''):
    runs = ''.join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r>%s</w:p>' % (p, extra) for p in paragraphs)
    return '<?xml version="1.0"?><w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (W, runs)


def docx_cases(out):
    # 2400 visible characters: 24 paragraphs of 100 letters, spaces between words.
    text = [' '.join(['abcdefghij'] * 10) for _ in range(24)]
    plain = body(text)
    package(os.path.join(out, 'body2400.docx'), {'word/document.xml': plain})
    breaks = body(text[:5], '<w:r><w:lastRenderedPageBreak/></w:r>')[:-len('</w:body></w:document>')]
    breaks += body(text[5:])[len('<?xml version="1.0"?><w:document xmlns:w="%s"><w:body>' % W):]
    package(os.path.join(out, 'rendered5.docx'), {'word/document.xml': breaks})
    package(os.path.join(out, 'stored2.docx'), {'word/document.xml': plain, 'docProps/app.xml': app(2)})
    package(os.path.join(out, 'stored9.docx'), {'word/document.xml': plain, 'docProps/app.xml': app(9)})
    explicit = body(['a'], '<w:r><w:br w:type="PAGE"/><w:br/><w:br w:type="page"/></w:r>')
    package(os.path.join(out, 'explicit2.docx'), {'word/document.xml': explicit})
    cut = plain[:len(plain) // 2]
    package(os.path.join(out, 'cut-stored4.docx'), {'word/document.xml': cut, 'docProps/app.xml': app(4)})
    package(os.path.join(out, 'cut.docx'), {'word/document.xml': cut})
    package(os.path.join(out, 'nobody.docx'), {'docProps/app.xml': app(3)})
    package(os.path.join(out, 'blank.docx'), {'word/document.xml': body(['   \u3000 \u00a0'])})
    # Text in child elements, Han, a supplementary character; headers are not read.
    mixed = ('<?xml version="1.0"?><w:document xmlns:w="%s"><w:body><w:p><w:r>'
             '<w:t>\u6c49\u5b57<w:x>ab</w:x> \U0001F600</w:t></w:r></w:p></w:body></w:document>' % W)
    package(os.path.join(out, 'MIXED.DOCX'), {'word/document.xml': mixed,
                                             'word/header1.xml': body(['not counted'])})


def sheet(cells):
    row = ''.join(cells)
    return '<?xml version="1.0"?><worksheet xmlns="%s"><sheetData><row r="1">%s</row></sheetData></worksheet>' % (S, row)


def shared(strings):
    items = ''.join('<si><t xml:space="preserve">%s</t></si>' % s for s in strings)
    return '<?xml version="1.0"?><sst xmlns="%s">%s</sst>' % (S, items)


def xlsx_cases(out):
    strings = ['a' * 1001, 'x_x000D_y', '2024-01-02', 'a1', '\u6c49\u5b57 12 a1']
    cells = [
        '<c r="A1" t="s"><v>0</v></c>',                                   # 1001
        '<c r="B1" t="s"><v> 2 </v></c>',                                 # date: 0
        '<c r="C1" t="s"><v>-1</v></c><c r="D1" t="s"><v>5</v></c><c r="E1" t="s"><v>1e0</v></c>',
        '<c r="F1"><v>12</v></c><c r="G1" t="n"><v>3.5</v></c><c r="H1" t="b"><v>1</v></c>',
    ]
    second = ['<c r="A1" t="s"><v>3</v></c>',                             # a1: 2
              '<c r="B1" t="s"><v>4</v></c>',                             # 6
              '<c r="C1" t="inlineStr"><is><r><t>x</t></r></is></c>',      # 1
              '<c r="D1" t="str"><v>y</v></c>']                           # 1
    package(os.path.join(out, 'sheets.xlsx'), {
        'xl/sharedStrings.xml': shared(strings),
        'xl/worksheets/sheet1.xml': sheet(cells),
        'xl/worksheets/sheet2.xml': sheet(second),
    })
    package(os.path.join(out, 'numbers.xlsx'), {
        'xl/worksheets/sheet1.xml': sheet(['<c r="A1"><v>1</v></c><c r="B1" t="n"><v>2</v></c>'])})
    package(os.path.join(out, 'crlf.xlsm'), {
        'xl/sharedStrings.xml': shared(['ab_x000D_cd']),
        'xl/worksheets/sheet1.xml': sheet(['<c r="A1" t="s"><v>0</v></c>'])})
    package(os.path.join(out, 'badsheet.xlsx'), {'xl/worksheets/sheet1.xml': sheet(['<c r="A1">'])[:-20]})
    package(os.path.join(out, 'badshared.xlsx'), {'xl/sharedStrings.xml': '<sst><si>',
                                                  'xl/worksheets/sheet1.xml': sheet([])})


def pptx_cases(out):
    slide = '<?xml version="1.0"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"/>'
    package(os.path.join(out, 'two.pptx'), {'ppt/slides/slide1.xml': slide, 'ppt/slides/slide2.xml': slide,
                                            'ppt/slides/_rels/slide1.xml.rels': '<Relationships/>'})
    package(os.path.join(out, 'none.pptx'), {'ppt/presentation.xml': slide})


def lying_size(out):
    """A body that inflates to far more than its entry declares."""
    path = os.path.join(out, 'lying.docx')
    big = body(['a' * 1000] * 10000)
    package(path, {'word/document.xml': big})
    data = bytearray(open(path, 'rb').read())
    name = b'word/document.xml'
    # Patch the uncompressed size in both the local and the central header.
    local = data.find(b'PK\x03\x04' + data[4:4])  # first local header
    pos = 0
    while True:
        pos = data.find(b'PK\x03\x04', pos)
        if pos < 0:
            break
        n = struct.unpack_from('<H', data, pos + 26)[0]
        if bytes(data[pos + 30:pos + 30 + n]) == name:
            struct.pack_into('<I', data, pos + 22, 100)
        pos += 4
    pos = 0
    while True:
        pos = data.find(b'PK\x01\x02', pos)
        if pos < 0:
            break
        n = struct.unpack_from('<H', data, pos + 28)[0]
        if bytes(data[pos + 46:pos + 46 + n]) == name:
            struct.pack_into('<I', data, pos + 24, 100)
        pos += 4
    open(path, 'wb').write(bytes(data))


def limit_cases(out):
    limit = 128 << 20
    head = ('<?xml version="1.0"?><w:document xmlns:w="%s"><w:body><w:p><w:r><w:t>ab</w:t></w:r></w:p>' % W).encode()
    tail = b'</w:body></w:document>'
    unit = b'<w:p/>' + b' ' * 58
    block = unit * 16384                      # 1 MiB
    for name, size in (('limit-exact.docx', limit), ('limit-over.docx', limit + 1)):
        filler = size - len(head) - len(tail)
        with zipfile.ZipFile(os.path.join(out, name), 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr('[Content_Types].xml', TYPES)
            with z.open('word/document.xml', 'w', force_zip64=True) as part:
                part.write(head)
                while filler >= len(block):
                    part.write(block)
                    filler -= len(block)
                elements, spaces = divmod(filler, len(unit))
                part.write(unit * elements + b' ' * spaces + tail)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    docx_cases(out)
    xlsx_cases(out)
    pptx_cases(out)
    lying_size(out)
    if '--limit' in sys.argv:
        limit_cases(out)


if __name__ == '__main__':
    main()
