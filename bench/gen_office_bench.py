#!/usr/bin/python3
"""Writes the Office benchmark files: an openpyxl workbook of 200,000 inline
strings, or a python-docx document of 10,000 paragraphs.

usage: gen_office_bench.py xlsx|docx PATH
"""
import sys

import docx
import openpyxl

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
