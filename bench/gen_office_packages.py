# The Office benchmark inputs: an openpyxl workbook of 200,000 strings or a
# 10,000-paragraph python-docx document.
# usage: gen_office_packages.py xlsx|docx PATH
import sys, docx, openpyxl
kind, path = sys.argv[1], sys.argv[2]
if kind == 'xlsx':
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet('Strings')
    for row in range(50000):
        ws.append(['Part %d: centrifugal pump housing, cast iron, painted' % row,
                   'Werkstoff Stahl verzinkt, Reihe %d, geprueft nach Norm' % row,
                   'Pump housing gasket %d, replace at every service interval' % row,
                   'Notes for row %d: check torque values before assembly' % row])
    wb.save(path)
else:
    d = docx.Document()
    for i in range(10000):
        d.add_paragraph('Paragraph %d: the pump must be checked every %d hours.' % (i, i))
    d.save(path)
