#!/usr/bin/python3
"""Compares word extents: doctool's characters joined into words (split at
generated characters and white space, each word the union of its characters'
pen boxes) against `pdftotext -bbox`. Each of our words is matched with the
nearest word of the same text on the page.
Usage: crosscheck_words.py DOCTOOL FILE [TOLERANCE_PT] [MAX_PAGES] [MIN_MATCHED].
Prints one JSON line per page; exits 1 when a matched word is off by more than
the tolerance or fewer than MIN_MATCHED (a share, default 0.95) of our words
find a word of the same text."""
import json, re, subprocess, sys
from bisect import bisect_left, bisect_right
from html import unescape


GATE = 5.0


def ours_by_page(doctool, path, max_pages):
    pages = {}
    word, box = [], None

    def flush(page):
        nonlocal word, box
        if word:
            pages.setdefault(page, []).append((''.join(word), box))
        word, box = [], None

    page = None
    for line in subprocess.run([doctool, 'pdf', 'text', '--chars', path], check=True,
                               capture_output=True, text=True).stdout.splitlines():
        c = json.loads(line)
        if max_pages and c['page'] > max_pages:
            break  # the pages come in order; later ones are not compared
        if c['page'] != page:
            flush(page)
            page = c['page']
        ch = chr(c['cp'])
        if c['generated'] or not ch.strip() or not c['loose']:
            flush(page)
            continue
        l, b, r, t = c['loose']
        box = [l, b, r, t] if box is None else [min(box[0], l), min(box[1], b), max(box[2], r), max(box[3], t)]
        word.append(ch)
    flush(page)
    return pages


def theirs_by_page(path, max_pages):
    args = ['pdftotext', '-bbox']
    if max_pages:
        args += ['-l', str(max_pages)]
    html = subprocess.run(args + [path, '-'], check=True, capture_output=True, text=True).stdout
    pages = []
    for page in re.finditer(r'<page width="([\d.]+)" height="([\d.]+)">(.*?)</page>', html, re.S):
        height = float(page.group(2))
        words = []
        for w in re.finditer(r'<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">(.*?)</word>',
                             page.group(3)):
            x0, y0, x1, y1 = (float(w.group(i)) for i in range(1, 5))
            words.append((unescape(w.group(5)), [x0, height - y1, x1, height - y0]))
        pages.append(words)
    return pages


def main():
    doctool, path = sys.argv[1], sys.argv[2]
    tolerance = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    max_pages = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    min_matched = float(sys.argv[5]) if len(sys.argv) > 5 else 0.95
    ours = ours_by_page(doctool, path, max_pages)
    theirs = theirs_by_page(path, max_pages)
    ok = True
    for n, their_words in enumerate(theirs, start=1):
        by_text = {}
        for text, box in their_words:
            by_text.setdefault(text, []).append(box)
        # Sorted by left edge: a word whose left edge is farther than the gate
        # is off by more than the gate, so only the ones within it are measured.
        lefts = {}
        for text, boxes in by_text.items():
            boxes.sort(key=lambda c: c[0])
            lefts[text] = [c[0] for c in boxes]
        mine = ours.get(n, [])
        worst, matched = 0.0, 0
        for text, box in mine:
            candidates = by_text.get(text)
            if not candidates:
                continue
            edges = lefts[text]
            near = [c for c in candidates[bisect_left(edges, box[0] - GATE - 1e-6):
                                          bisect_right(edges, box[0] + GATE + 1e-6)]
                    if abs(c[1] - box[1]) <= GATE + 1e-6]
            if not near:
                continue
            off = min(max(abs(a - b) for a, b in zip(box, c)) for c in near)
            if off > GATE:
                continue
            matched += 1
            worst = max(worst, off)
        share = matched / len(mine) if mine else 1.0
        page_ok = worst <= tolerance and share >= min_matched
        ok = ok and page_ok
        print(json.dumps({'page': n, 'words': len(mine), 'matched': matched, 'worst': round(worst, 3),
                          'ok': page_ok}))
    sys.exit(0 if ok else 1)


main()
