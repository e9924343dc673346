#!/usr/bin/python3
"""Writes the drawings of the CAD layout cases with ezdxf.

usage: make_layout_dxfs.py OUT_DIR
"""
import os
import sys

import ezdxf

LATIN = ' '.join(['valve'] * 20)          # 100 letters
HAN = '\u9600\u95e8' * 50                  # 100 Han characters


def model_only(out):
    doc = ezdxf.new('R2000')
    msp = doc.modelspace()
    for i in range(20):
        msp.add_text(LATIN, dxfattribs={'insert': (0, i)})
    for i in range(5):
        msp.add_text(HAN, dxfattribs={'insert': (10, i)})
    doc.saveas(os.path.join(out, 'model-only.dxf'))


def two_layouts(out):
    doc = ezdxf.new('R2000')
    msp = doc.modelspace()
    for i in range(500):
        msp.add_text(LATIN, dxfattribs={'insert': (0, i)})
    doc.layouts.get('Layout1').add_line((0, 0), (10, 10))
    doc.layouts.new('Sheet B').add_circle((5, 5), 2)
    doc.saveas(os.path.join(out, 'two-layouts.dxf'))


def one_layout(out):
    doc = ezdxf.new('R2000')
    doc.modelspace().add_text(LATIN)
    paper = doc.layouts.get('Layout1')
    for i in range(21):
        paper.add_text(LATIN, dxfattribs={'insert': (0, i)})
    doc.saveas(os.path.join(out, 'one-layout-2100.dxf'))


def han_layout(out):
    doc = ezdxf.new('R2010')
    doc.layouts.new('\u5e03\u5c402').add_text('pump cover')
    doc.layouts.get('Layout1').add_text('gear box')
    doc.modelspace().add_text('model note')
    doc.saveas(os.path.join(out, 'han-layout.dxf'))


def attribs(out):
    doc = ezdxf.new('R2000')
    block = doc.blocks.new('TAG')
    block.add_attdef('NAME', (0, 0), dxfattribs={'height': 1})
    block.add_text('block text')
    for space, name in ((doc.modelspace(), 'model'), (doc.layouts.get('Layout1'), 'paper')):
        ref = space.add_blockref('TAG', (0, 0))
        ref.add_attrib('NAME', 'valve ' + name, (0, 0))
        ref.add_attrib('NOTE', 'hidden ' + name, (0, 1)).dxf.flags = 1
    doc.saveas(os.path.join(out, 'attribs.dxf'))


def invisible(out):
    doc = ezdxf.new('R2000')
    doc.modelspace().add_text('model text')
    first = doc.layouts.get('Layout1')
    first.add_line((0, 0), (1, 1))
    hidden = [first.add_text('hidden one'), doc.layouts.new('Empty').add_text('hidden two')]
    path = os.path.join(out, 'invisible.dxf')
    doc.saveas(path)
    # ezdxf does not write group 60 for these: add it by hand.
    text = open(path, encoding='utf-8').read()
    for entity in hidden:
        head = '  0\nTEXT\n  5\n%s\n' % entity.dxf.handle
        at = text.index(head)
        marker = text.index('100\nAcDbEntity\n', at) + len('100\nAcDbEntity\n')
        text = text[:marker] + ' 60\n1\n' + text[marker:]
    open(path, 'w', encoding='utf-8', newline='').write(text)


def r12(out):
    doc = ezdxf.new('R12')
    doc.modelspace().add_text('model text')
    doc.layouts.get('Layout1').add_text('paper text')
    doc.saveas(os.path.join(out, 'r12-paper.dxf'))


def insert_after_entity_marker(text, entity_type, handle, pairs):
    head = '  0\n%s\n  5\n%s\n' % (entity_type, handle)
    at = text.index(head)
    marker = text.index('100\nAcDbEntity\n', at) + len('100\nAcDbEntity\n')
    return text[:marker] + pairs + text[marker:]


def hand_edited(out):
    """A paper-space block that no layout names, whose entities carry 410;
    a model text whose reactor group names the paper-space block record."""
    for name, layouts in (('paper-block-one.dxf', ('Alpha', 'Alpha')), ('paper-block-two.dxf', ('Alpha', 'Beta'))):
        doc = ezdxf.new('R2000')
        model = doc.modelspace().add_text('model note')
        second = doc.layouts.new('Second')
        texts = [second.add_text('first sheet'), second.add_text('second sheet')]
        layout = doc.objects.query('LAYOUT')
        record = second.block_record_handle
        paper_record = doc.layouts.get('Layout1').block_record_handle
        path = os.path.join(out, name)
        doc.saveas(path)
        text = open(path, encoding='utf-8').read()
        # The LAYOUT object of "Second" no longer names its block record.
        at = text.index('AcDbLayout\n  1\nSecond\n')
        link = text.index('330\n%s\n' % record, at)
        text = text[:link] + '330\nFFFFF\n' + text[link + len('330\n%s\n' % record):]
        for entity, layout_name in zip(texts, layouts):
            text = insert_after_entity_marker(text, 'TEXT', entity.dxf.handle, '410\n%s\n' % layout_name)
        head = '  0\nTEXT\n  5\n%s\n' % model.dxf.handle
        at = text.index(head) + len(head)
        text = text[:at] + '102\n{ACAD_REACTORS\n330\n%s\n 67\n1\n102\n}\n' % paper_record + text[at:]
        open(path, 'w', encoding='utf-8', newline='').write(text)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for make in (model_only, two_layouts, one_layout, han_layout, attribs, invisible, r12, hand_edited):
        make(out)


if __name__ == '__main__':
    main()
