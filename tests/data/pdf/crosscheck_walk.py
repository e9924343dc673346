#!/usr/bin/python3
"""Compares the page reader's walk (doctool pdf walk) with python3-pdfminer:
each text run's origin (e, f) with the (e, f) of an LTChar of the run's first
character, each painted sub-path's box with an LTCurve/LTLine/LTRect box, each
image's placement box with an LTImage box. pdfminer applies /Rotate as well.
Usage: crosscheck_walk.py DOCTOOL FILE [TOLERANCE_PT] [PAGE...]
(pages counted from 1; none for all).
Prints one JSON line per page; exits 1 when a count differs or an item is
off by more than the tolerance, or when nothing was compared."""
import json, subprocess, sys

from pdfminer.high_level import extract_pages
from pdfminer.layout import LTChar, LTCurve, LTImage


def items_of(item, chars, paths, images):
    # LTLine and LTRect are LTCurves.
    if isinstance(item, LTChar):
        chars.append(item)
    elif isinstance(item, LTCurve):
        paths.append(item.bbox)
    elif isinstance(item, LTImage):
        images.append(item.bbox)
    for child in getattr(item, '_objs', []) or []:
        items_of(child, chars, paths, images)


def text_of(c):
    # pdfminer writes a code without text as "(cid:N)"; the reader lets the
    # code stand for itself.
    t = c.get_text()
    if t.startswith('(cid:') and t.endswith(')') and t[5:-1].isdigit():
        n = int(t[5:-1])
        return chr(n) if n < 0x110000 else ''
    return t


def box(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return (min(xs), min(ys), max(xs), max(ys))


def subpath_boxes(ops):
    """The box of each sub-path as pdfminer draws it: end points only (no
    control points), a sub-path of a lone move-to left out."""
    out, current = [], []

    def flush():
        if len(current) > 1:
            out.append(box(current))

    for kind, x1, y1, x2, y2, x3, y3 in ops:
        if kind in (0, 3):
            flush()
            current = []
        if kind in (0, 1):
            current.append((x1, y1))
        elif kind == 2:
            current.append((x3, y3))
        elif kind == 3:
            current += [(x1, y1), (x2, y2), (x1, y2)]
    flush()
    return out


def distance(a, b):
    return max(abs(u - v) for u, v in zip(a, b))


def match(mine, theirs):
    """Pairs each of ours with the nearest unused of theirs; the worst
    distance (inf when one is missing)."""
    left = list(theirs)
    worst = 0.0
    for a in mine:
        if not left:
            return float('inf')
        i = min(range(len(left)), key=lambda k: distance(a, left[k]))
        worst = max(worst, distance(a, left.pop(i)))
    return worst


def main():
    doctool, path = sys.argv[1], sys.argv[2]
    tolerance = float(sys.argv[3]) if len(sys.argv) > 3 else 0.05
    pages = [int(p) for p in sys.argv[4:]]
    ours = {}
    for n in pages or [0]:
        only = ['--page', str(n)] if n else []
        for line in subprocess.run([doctool, 'pdf', 'walk'] + only + [path], check=True,
                                   capture_output=True, text=True).stdout.splitlines():
            c = json.loads(line)
            if c['call'] == 'begin_page':
                page = ours.setdefault(c['page'], {'runs': [], 'paths': [], 'images': []})
            elif c['call'] == 'add_text' and c['text']:
                page['runs'].append((c['text'][0], c['matrix'][4], c['matrix'][5]))
            elif c['call'] == 'add_path' and (c['stroke'] or c['fill']):
                page['paths'] += subpath_boxes(c['ops'])
            elif c['call'] == 'add_image':
                o, x, y = c['origin'], c['xAxis'], c['yAxis']
                page['images'].append(box([o, (o[0] + x[0], o[1] + x[1]), (o[0] + y[0], o[1] + y[1]),
                                           (o[0] + x[0] + y[0], o[1] + x[1] + y[1])]))
    ok = True
    compared = 0
    numbers = [p - 1 for p in pages] if pages else None
    layouts = extract_pages(path, laparams=None, page_numbers=numbers)
    for n, layout in zip(pages, layouts) if pages else enumerate(layouts, start=1):
        chars, paths, images = [], [], []
        items_of(layout, chars, paths, images)
        mine = ours.get(n, {'runs': [], 'paths': [], 'images': []})
        by_cp = {}
        for c in chars:
            t = text_of(c)
            if t:
                by_cp.setdefault(t[0], []).append((c.matrix[4], c.matrix[5]))
        run_worst = 0.0
        for cp, e, f in mine['runs']:
            candidates = by_cp.get(cp, [])
            off = min((distance((e, f), p) for p in candidates), default=float('inf'))
            run_worst = max(run_worst, off)
        path_worst = match(mine['paths'], paths)
        image_worst = match(mine['images'], images)
        counts_ok = len(mine['paths']) == len(paths) and len(mine['images']) == len(images)
        worst = max(run_worst, path_worst, image_worst)
        ok_page = counts_ok and worst <= tolerance
        ok = ok and ok_page
        compared += len(mine['runs']) + len(paths) + len(images)

        def shown(v):
            return round(v, 4) if v != float('inf') else -1

        print(json.dumps({'page': n, 'runs': len(mine['runs']), 'paths': [len(mine['paths']), len(paths)],
                          'images': [len(mine['images']), len(images)], 'runWorst': shown(run_worst),
                          'pathWorst': shown(path_worst), 'imageWorst': shown(image_worst), 'ok': ok_page}))
    # Nothing to compare is a failure too: pdfminer may have lost the page.
    sys.exit(0 if ok and compared else 1)


main()
