#!/usr/bin/python3
"""Compares doctool's page text with pdftotext -raw: NFKC, white space removed,
difflib ratio per page. Usage: crosscheck_text.py DOCTOOL FILE [MIN_RATIO].
Prints one JSON line per page and exits 1 when a page falls below MIN_RATIO."""
import difflib, json, subprocess, sys, unicodedata


def norm(text):
    return ''.join(unicodedata.normalize('NFKC', text).split())


def main():
    doctool, path = sys.argv[1], sys.argv[2]
    floor = float(sys.argv[3]) if len(sys.argv) > 3 else 0.99
    ours = [json.loads(line) for line in subprocess.run(
        [doctool, 'pdf', 'text', path], check=True, capture_output=True, text=True).stdout.splitlines()]
    # One pdftotext run; its pages end with a form feed.
    pages = subprocess.run(['pdftotext', '-raw', path, '-'], check=True, capture_output=True,
                           text=True).stdout.split('\f')
    worst = 1.0
    for page in ours:
        n = page['page']
        theirs = pages[n - 1] if n - 1 < len(pages) else ''
        a, b = norm(page['text']), norm(theirs)
        ratio = 1.0 if a == b else difflib.SequenceMatcher(None, a, b, autojunk=False).ratio()
        worst = min(worst, ratio)
        print(json.dumps({'page': n, 'ratio': round(ratio, 4), 'equal': a == b}))
    sys.exit(0 if worst >= floor else 1)


main()
