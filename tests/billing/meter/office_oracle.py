#!/usr/bin/python3
"""Counts billable characters of Office packages the way the meter must.

usage: office_oracle.py FILE...
Prints one JSON line per file: {"file": NAME, "docx": C} for a DOCX (the
visible characters of every w:t of the body) or {"file": NAME, "sheets": [K...]}
for a workbook (per sheet in sorted part order, cells with a letter only).
"""
import io
import json
import os
import re
import sys
import unicodedata
import xml.etree.ElementTree as ET
import zipfile

SPACE = set('\t\n\v\f\r \x85\xa0')


def visible(text):
    n = 0
    letter = False
    for ch in text:
        if ch in SPACE or unicodedata.category(ch) in ('Zs', 'Zl', 'Zp'):
            continue
        n += 1
        letter = letter or unicodedata.category(ch) in ('Lu', 'Ll', 'Lt', 'Lm', 'Lo')
    return n, letter


def local(tag):
    return tag.rsplit('}', 1)[-1]


def whole_text(element):
    return ''.join(element.itertext())


def docx(z):
    count = 0
    for event, element in ET.iterparse(io.BytesIO(z.read('word/document.xml')), events=('end',)):
        if local(element.tag) == 't':
            count += visible(whole_text(element))[0]
    return count


def workbook(z):
    names = z.namelist()
    table = []
    if 'xl/sharedStrings.xml' in names:
        for event, element in ET.iterparse(io.BytesIO(z.read('xl/sharedStrings.xml')), events=('end',)):
            if local(element.tag) == 'si':
                text = ''.join(whole_text(t) for t in element.iter() if local(t.tag) == 't')
                table.append(text.replace('_x000D_', '\n'))
    sheets = sorted(n for n in names if re.fullmatch(r'xl/worksheets/sheet\d+\.xml', n))
    result = []
    for sheet in sheets:
        k = 0
        for event, element in ET.iterparse(io.BytesIO(z.read(sheet)), events=('end',)):
            if local(element.tag) != 'c':
                continue
            kind = element.get('t')
            value = ''.join(whole_text(v) for v in element if local(v.tag) == 'v')
            text = ''
            if kind == 'str':
                text = value
            elif kind == 's':
                try:
                    index = int(value.strip())
                except ValueError:
                    index = -1
                if 0 <= index < len(table) and -2**31 <= index < 2**31:
                    text = table[index]
            elif kind == 'inlineStr':
                text = ''.join(whole_text(t) for t in element.iter() if local(t.tag) == 't')
            n, letter = visible(text.replace('_x000D_', '\n'))
            if letter:
                k += n
            element.clear()
        result.append(k)
    return result


def main():
    for path in sys.argv[1:]:
        with zipfile.ZipFile(path) as z:
            row = {'file': os.path.basename(path)}
            if path.lower().endswith('.docx'):
                row['docx'] = docx(z)
            else:
                row['sheets'] = workbook(z)
        print(json.dumps(row))


if __name__ == '__main__':
    main()
