#!/usr/bin/python3
"""Compares doctool pdf render with pdftoppm -r DPI -hide-annotations at equal
pixel size: mean channel difference and the share of pixels off by more than 96.
Usage: crosscheck_render.py DOCTOOL FILE PAGES DPI MAX_MEAN MAX_PERCENT.
Prints one JSON line per page; exits 1 when a page is beyond the limits."""
import json, subprocess, sys, tempfile, os

import numpy as np
from PIL import Image


def main():
    doctool, path, pages, dpi = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    max_mean, max_percent = float(sys.argv[5]), float(sys.argv[6])
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(1, pages + 1):
            ours = os.path.join(tmp, 'ours.png')
            subprocess.run([doctool, 'pdf', 'render', '--page', str(n), '--dpi', dpi, path, ours],
                           check=True, capture_output=True)
            subprocess.run(['pdftoppm', '-r', dpi, '-f', str(n), '-l', str(n), '-hide-annotations',
                            '-singlefile', '-png', path, os.path.join(tmp, 'ref')], check=True)
            a = np.asarray(Image.open(ours).convert('RGB')).astype(int)
            b = np.asarray(Image.open(os.path.join(tmp, 'ref.png')).convert('RGB')).astype(int)
            if a.shape != b.shape:
                print(json.dumps({'page': n, 'ours': a.shape[:2], 'theirs': b.shape[:2], 'ok': False}))
                ok = False
                continue
            d = abs(a - b)
            mean, percent = float(d.mean()), float((d.max(axis=2) > 96).mean() * 100)
            page_ok = mean <= max_mean and percent <= max_percent
            ok = ok and page_ok
            print(json.dumps({'page': n, 'mean': round(mean, 3), 'percent': round(percent, 3), 'ok': page_ok}))
    sys.exit(0 if ok else 1)


main()
