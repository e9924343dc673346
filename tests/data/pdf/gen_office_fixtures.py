#!/usr/bin/python3
"""Makes the office-producer PDFs the text-line and table tests read, into office/:
  lo-table.pdf     LibreOffice Writer (HTML table with a title row over all
                   columns, so the column rules are drawn row by row):
                   a valve list of five ruled columns;
  lo-sheet.pdf     LibreOffice Calc of a .csv, printed without grid lines:
                   date columns that only line up;
  rl-grid.pdf      reportlab Table with GRID: cells whose texts nearly touch;
  lo-fonts.pdf     LibreOffice Writer: regular, bold and italic runs that meet
                   at spaces, a Han run and a Latin run in two fonts;
  lo-symbols.pdf   LibreOffice Writer: the diameter sign, superscript and
                   subscript digits, which LibreOffice draws from fallback fonts
                   as text objects of their own in the gaps of their lines
                   (or right after the line's last word);
  rl-symbols.pdf   reportlab in DejaVu Sans: the same signs within their lines,
                   in one text object each.
Needs soffice and python3-reportlab. Run from anywhere:
/usr/bin/python3 tests/data/pdf/gen_office_fixtures.py"""
import os, shutil, subprocess, tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'office')

TABLE = """<html><head><meta charset="utf-8"></head><body style="font-family:'Noto Sans CJK SC'">
<table cellspacing="0" cellpadding="3">
<tr><td colspan="5" style="border:1px solid black">阀门及管件表</td></tr>
<tr><td style="border:1px solid black">名称</td><td style="border:1px solid black">型号</td>
<td style="border:1px solid black">规格</td><td style="border:1px solid black">数量</td>
<td style="border:1px solid black">材料</td></tr>
<tr><td style="border:1px solid black">闸阀</td><td style="border:1px solid black">Z41H-16C</td>
<td style="border:1px solid black">DN100</td><td style="border:1px solid black">2</td>
<td style="border:1px solid black">WCB</td></tr>
<tr><td style="border:1px solid black">垫片</td><td style="border:1px solid black">缠绕垫</td>
<td style="border:1px solid black">DN100 PN16</td><td style="border:1px solid black">6</td>
<td style="border:1px solid black">304+石墨</td></tr>
</table></body></html>
"""

SHEET = """Date,Start,End,Qty
01/11/2017,01/11/2017,05/11/2017,12
02/11/2017,03/11/2017,07/11/2017,4
03/11/2017,04/11/2017,09/11/2017,8
"""

FONTS = """<html><head><meta charset="utf-8"></head><body style="font-family:'Liberation Serif'">
<p>This is your <b>total </b>effectively connected income</p>
<p>Torque 120 <i>N·m</i> in each bolt</p>
<p><span style="font-family:'Noto Sans CJK SC'">法兰连接 </span><span style="font-family:'Liberation Sans'">GB/T 9119</span></p>
</body></html>
"""

SYMBOLS = """<html><head><meta charset="utf-8"></head><body style="font-family:'Noto Sans CJK SC'">
<p>Bolt hole ⌀18, four places</p>
<p>Note⁵: see page 5</p>
<p>Vent the CO₂ line</p>
<p>CO₂ content</p>
<p>Purge with CO₂</p>
</body></html>
"""


def convert(name, text, out_name):
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, name)
        with open(source, 'w', encoding='utf-8') as f:
            f.write(text)
        profile = 'file://' + os.path.join(work, 'profile')
        # HTML through Writer itself (not Writer/Web, which adds a blank page).
        infilter = ['--infilter=HTML (StarWriter)'] if name.endswith('.html') else []
        subprocess.run(['soffice', '-env:UserInstallation=' + profile, '--headless'] + infilter
                       + ['--convert-to', 'pdf', '--outdir', work, source],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copyfile(os.path.splitext(source)[0] + '.pdf', os.path.join(HERE, out_name))


def reportlab_grid():
    from reportlab.lib import colors
    from reportlab.lib.pagesizes import A5
    from reportlab.platypus import SimpleDocTemplate, Table, TableStyle
    rows = [['Item', 'Size', 'Rating', 'Qty', 'Material'],
            ['Gate valve', 'DN100', 'PN16', '6', 'WCB'],
            ['Gasket', 'DN100', 'PN16', '12', '304+graphite'],
            ['Stud bolt', 'M16x70', 'PN16', '16', 'Carbon steel']]
    table = Table(rows, colWidths=[62, 44, 26, 18, 64])
    table.setStyle(TableStyle([('GRID', (0, 0), (-1, -1), 0.5, colors.black),
                               ('FONT', (0, 0), (-1, -1), 'Helvetica', 9),
                               ('LEFTPADDING', (0, 0), (-1, -1), 1),
                               ('RIGHTPADDING', (0, 0), (-1, -1), 1),
                               ('ALIGN', (2, 0), (2, -1), 'RIGHT')]))
    doc = SimpleDocTemplate(os.path.join(HERE, 'rl-grid.pdf'), pagesize=A5, invariant=1)
    doc.build([table])


def reportlab_symbols():
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas
    pdfmetrics.registerFont(TTFont('DejaVuSans', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'))
    c = canvas.Canvas(os.path.join(HERE, 'rl-symbols.pdf'), pagesize=(420, 200), invariant=1)
    c.setFont('DejaVuSans', 11)
    for k, line in enumerate(['Bolt hole ⌀18, four places', 'Note⁵: see page 5', 'Vent the CO₂ line']):
        c.drawString(30, 160 - 30 * k, line)
    c.showPage()
    c.save()


os.makedirs(HERE, exist_ok=True)
convert('table.html', TABLE, 'lo-table.pdf')
convert('sheet.csv', SHEET, 'lo-sheet.pdf')
convert('fonts.html', FONTS, 'lo-fonts.pdf')
convert('symbols.html', SYMBOLS, 'lo-symbols.pdf')
reportlab_grid()
reportlab_symbols()
