#!/usr/bin/python3
"""The CAD billing weight of texts, computed apart from the meter.

usage: weight_twin.py FILE
FILE holds a JSON array of texts; prints a JSON array of their weights:
white space 0, a Han code point 2, any other code point 1; 0 for a text
without a letter.
"""
import json
import sys
import unicodedata

import regex

HAN = regex.compile(r'\p{Han}')
SPACE = set('\t\n\v\f\r \x85\xa0')


def weight(text):
    total = 0
    letter = False
    for ch in text:
        category = unicodedata.category(ch)
        if ch in SPACE or category in ('Zs', 'Zl', 'Zp'):
            continue
        letter = letter or category in ('Lu', 'Ll', 'Lt', 'Lm', 'Lo')
        total += 2 if HAN.match(ch) else 1
    return total if letter else 0


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        texts = json.load(f)
    print(json.dumps([weight(t) for t in texts]))


if __name__ == '__main__':
    main()
