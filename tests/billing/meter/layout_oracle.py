#!/usr/bin/python3
"""The layout key of every text entity of a drawing, by ezdxf.

usage: layout_oracle.py FILE...
Prints one JSON line per file: {"file": NAME, "keys": {HANDLE: KEY}} with KEY
"tab:<layout name, lower case>" for text in a paper-space layout, "" for
model space and block definitions. An ATTRIB takes its INSERT's key.
Invisible entities are left out.
"""
import json
import os
import sys

import ezdxf

TEXTS = {'TEXT', 'MTEXT', 'ATTRIB', 'ATTDEF', 'INSERT', 'DIMENSION', 'MULTILEADER', 'MLEADER', 'ACAD_TABLE'}


def key_of(doc, entity):
    owner = entity.dxf.get('owner')
    if entity.dxftype() == 'ATTRIB' and owner:
        insert = doc.entitydb.get(owner)
        if insert is not None and insert.dxftype() == 'INSERT':
            entity = insert
            owner = entity.dxf.get('owner')
    if entity.dxf.is_supported('invisible') and entity.dxf.get('invisible', 0) == 1:
        return None
    record = doc.entitydb.get(owner) if owner else None
    if doc.dxfversion <= 'AC1009':
        return 'block:*paper_space' if entity.dxf.get('paperspace', 0) == 1 else ''
    if record is None or record.dxftype() != 'BLOCK_RECORD':
        return ''
    name = record.dxf.name.lower()
    if name == '*model_space' or not name.startswith('*paper_space'):
        return ''
    layout = doc.entitydb.get(record.dxf.get('layout')) if record.dxf.get('layout') else None
    if layout is not None and layout.dxf.name.lower() != 'model':
        return 'tab:' + layout.dxf.name.lower()
    return 'block:' + name


def main():
    for path in sys.argv[1:]:
        doc = ezdxf.readfile(path)
        keys = {}
        for entity in doc.entitydb.values():
            if entity.dxftype() not in TEXTS or entity.is_virtual:
                continue
            key = key_of(doc, entity)
            if key is not None:
                keys[entity.dxf.handle.upper()] = key
        print(json.dumps({'file': os.path.basename(path), 'keys': keys}, ensure_ascii=False))


if __name__ == '__main__':
    main()
