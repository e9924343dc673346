#!/usr/bin/python3
"""Compares doctool's character origins with python3-pdfminer's LTChar (e, f):
the drawn characters of each page, in order, matched by code point.
Usage: crosscheck_origins.py DOCTOOL FILE [TOLERANCE_PT] [LAST_PAGE] [FIRST_PAGE]
(pages counted from 1; LAST_PAGE 0 for all).
Prints one JSON line per page; exits 1 when an origin is off by more than the
tolerance or the characters differ."""
import json, subprocess, sys

from pdfminer.high_level import extract_pages
from pdfminer.layout import LAParams, LTChar


def chars_of(item, out):
    if isinstance(item, LTChar):
        out.append(item)
        return
    for child in getattr(item, '_objs', []) or []:
        chars_of(child, out)


def main():
    doctool, path = sys.argv[1], sys.argv[2]
    tolerance = float(sys.argv[3]) if len(sys.argv) > 3 else 0.05
    max_pages = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    first = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    ours = {}
    only = ['--page', str(first)] if first > 1 and max_pages == first else []
    for line in subprocess.run([doctool, 'pdf', 'text', '--chars'] + only + [path], check=True,
                               capture_output=True, text=True).stdout.splitlines():
        c = json.loads(line)
        # Control codes stand for codes without text, which pdfminer leaves out.
        if not c['generated'] and c['cp'] >= 32 and chr(c['cp']).strip():
            ours.setdefault(c['page'], []).append(c)
    ok = True
    # No layout analysis: the characters in content order.
    numbers = range(first - 1, max_pages) if max_pages else None
    for n, layout in enumerate(extract_pages(path, laparams=None, maxpages=0 if numbers else max_pages,
                                             page_numbers=numbers), start=first):
        theirs = []
        chars_of(layout, theirs)
        # A ligature's text is several code points at one origin, as ours.
        # Matched by code point and nearest origin: the two may order a page's
        # text objects differently.
        # pdfminer writes a code without text as "(cid:N)"; ours lets the code
        # stand for itself, so N is the character (controls left out on both sides).
        def text_of(c):
            t = c.get_text()
            if t.startswith('(cid:') and t.endswith(')') and t[5:-1].isdigit():
                n = int(t[5:-1])
                return chr(n) if 32 <= n < 0x110000 else ''
            return t
        by_cp = {}
        for c in theirs:
            for ch in text_of(c):
                if ch.strip():
                    by_cp.setdefault(ch, []).append((c.matrix[4], c.matrix[5]))
        mine = ours.get(n, [])
        worst, matched = 0.0, 0
        for a in mine:
            candidates = by_cp.get(chr(a['cp']), [])
            if not candidates:
                worst = float('inf')
                continue
            x, y = a['origin']
            off = min(max(abs(x - e), abs(y - f)) for e, f in candidates)
            matched += off <= tolerance
            worst = max(worst, off)
        theirs = [ch for c in theirs for ch in text_of(c) if ch.strip()]
        page_ok = worst <= tolerance and len(mine) == len(theirs)
        ok = ok and page_ok
        print(json.dumps({'page': n, 'ours': len(mine), 'theirs': len(theirs), 'matched': matched,
                          'worst': round(worst, 4) if worst != float('inf') else -1, 'ok': page_ok}))
    sys.exit(0 if ok else 1)


main()
