# The Office benchmark inputs: an openpyxl workbook of 200,000 strings or a
# 10,000-paragraph python-docx document; for the memory runs, a python-docx
# document of COUNT one-letter paragraphs (771,000: a 25 MiB document.xml;
# 250,000: 8.1 MiB), an openpyxl workbook of COUNT cells of distinct short
# strings, an openpyxl workbook whose shared-string table (81 MB) holds a
# million strings no cell shows; or a python-docx document of COUNT paragraphs
# of some 1,000 letters each (28,000: a 28 MiB document.xml, 28.4 million characters).
# usage: gen_office_packages.py xlsx|docx|tiny-docx|tiny-xlsx|long-docx|unshown-xlsx PATH [COUNT]
import os, sys, zipfile, docx, openpyxl


def replace_part(path, name, data):
    temp = path + '.tmp'
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(temp, 'w', zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            target.writestr(info, data if info.filename == name else source.read(info.filename))
    os.replace(temp, path)


def docx_of_paragraphs(path, texts):
    """A python-docx document whose body is one plain paragraph per text."""
    d = docx.Document()
    d.add_paragraph('x')
    d.save(path)
    with zipfile.ZipFile(path) as archive:
        xml = archive.read('word/document.xml').decode('utf-8')
    head, tail = xml.split('<w:p>', 1)[0], '<w:sectPr' + xml.split('<w:sectPr', 1)[1]
    body = ''.join('<w:p><w:r><w:t>%s</w:t></w:r></w:p>' % text for text in texts)
    replace_part(path, 'word/document.xml', (head + body + tail).encode('utf-8'))


kind, path = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 771000


def short_text(i):
    letters = ''
    while True:
        letters += chr(ord('a') + i % 26)
        i //= 26
        if i == 0:
            return letters

if kind == 'xlsx':
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet('Strings')
    for row in range(50000):
        ws.append(['Part %d: centrifugal pump housing, cast iron, painted' % row,
                   'Werkstoff Stahl verzinkt, Reihe %d, geprueft nach Norm' % row,
                   'Pump housing gasket %d, replace at every service interval' % row,
                   'Notes for row %d: check torque values before assembly' % row])
    wb.save(path)
elif kind == 'docx':
    d = docx.Document()
    for i in range(10000):
        d.add_paragraph('Paragraph %d: the pump must be checked every %d hours.' % (i, i))
    d.save(path)
elif kind == 'tiny-docx':
    docx_of_paragraphs(path, (chr(ord('a') + i % 26) for i in range(count)))
elif kind == 'long-docx':
    words = ['pump', 'housing', 'valve', 'steel', 'bolt', 'check', 'torque', 'assembly', 'flange', 'gasket']

    def paragraph(i):
        picked, length, k = [], 0, i
        while length < 1000:
            picked.append(words[k % len(words)])
            length += len(picked[-1]) + 1
            k = k * 7 + 3
        return 'Item %d %s' % (i, ' '.join(picked))
    docx_of_paragraphs(path, (paragraph(i) for i in range(count)))
elif kind == 'tiny-xlsx':
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet('Strings')
    for row in range(0, count, 10):
        ws.append([short_text(i) for i in range(row, min(count, row + 10))])
    wb.save(path)
else:
    # openpyxl writes inline strings; the table is added the way Excel keeps it.
    import re
    wb = openpyxl.Workbook()
    ws = wb.active
    for row in range(1, 101):
        ws.cell(row=row, column=1, value='Shown string %d of the sheet' % row)
    wb.save(path)
    with zipfile.ZipFile(path) as archive:
        sheet = archive.read('xl/worksheets/sheet1.xml').decode('utf-8')
        rels = archive.read('xl/_rels/workbook.xml.rels').decode('utf-8')
        types = archive.read('[Content_Types].xml').decode('utf-8')
    shown = re.findall(r'<is><t>([^<]*)</t></is>', sheet)
    index = iter(range(len(shown)))
    sheet = re.sub(r't="inlineStr"><is><t>[^<]*</t></is>', lambda m: 't="s"><v>%d</v>' % next(index), sheet)
    strings = ['<si><t>%s</t></si>' % text for text in shown]
    strings += ['<si><t>Catalogue entry %07d no cell shows, left over from an old import</t></si>' % i for i in range(1000000)]
    table = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<sst xmlns="http://schemas.openxmlformats.org/'
             'spreadsheetml/2006/main" count="%d" uniqueCount="%d">%s</sst>' % (len(shown), len(strings), ''.join(strings)))
    rels = rels.replace('</Relationships>', '<Relationship Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                        'relationships/sharedStrings" Target="sharedStrings.xml" Id="rId9"/></Relationships>')
    types = types.replace('</Types>', '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                          'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    replace_part(path, 'xl/worksheets/sheet1.xml', sheet.encode('utf-8'))
    replace_part(path, 'xl/_rels/workbook.xml.rels', rels.encode('utf-8'))
    replace_part(path, '[Content_Types].xml', types.encode('utf-8'))
    with zipfile.ZipFile(path, 'a', zipfile.ZIP_DEFLATED) as archive:
        archive.writestr('xl/sharedStrings.xml', table)
