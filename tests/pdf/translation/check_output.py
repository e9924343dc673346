#!/usr/bin/python3
"""Checks a translated PDF against its input with Debian tools only (qpdf,
poppler-utils, tesseract-ocr-chi-sim, python3-pil, python3-pikepdf).

check_output.py --input IN --output OUT --log LOG [options]

LOG holds JSON Lines {"id": "p0001-r0001", "text": source, "translation":
what the service answered}, one per unit the service saw (repeats ignored).
A unit whose translation equals its text was kept as source by the service
(e-mail addresses, company names, codes).

Options:
  --result FILE    the {"event":"result"} line of doctool pdf pipeline (or a
                   JSON Lines file holding it): regions that did not end
                   "translated" are checked as source, and pages of the
                   native-stream route take their boxes from `pdf units --native`
  --stage FILE     take unit boxes from this PDF instead of IN (the OCR stage)
  --doctool PATH   doctool (default: beside this build, or on PATH)
  --units-arg A    passed to doctool pdf units (repeatable: --protect, ...)
  --pages LIST     1-based pages to check, e.g. 1,3 (default all)
  --no-pixels      skip the pixel comparison (pages rewritten by OCR)
  --no-cjk         skip the Chinese read-back
  --tmp DIR        keep renders there instead of a temporary folder

Prints one line per check ("ok name" / "FAIL name: why") and exits 0 when
every check passed, 1 otherwise, 2 on usage.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageFilter

HAN = re.compile("[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]")
WORD = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>')
LINE = re.compile(r'<line xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</line>', re.S)
PAGE = re.compile(r'<page width="([\d.]+)" height="([\d.]+)">(.*?)</page>', re.S)


def squeeze(text):
    return re.sub(r"\s+", "", text)


def unescape(text):
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&apos;", "'").replace(
        "&amp;", "&")


def run(args, check=True):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr.decode()[-400:]))
    return done


class Report:
    def __init__(self):
        self.failed = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            shown = problems[:8] + (["... %d more" % (len(problems) - 8)] if len(problems) > 8 else [])
            print("FAIL %s: %s" % (name, "; ".join(shown)))
        else:
            print("ok %s" % name)


def page_geometry(pdf):
    """1-based page -> (crop box, rotation) from pdfinfo."""
    out = run(["pdfinfo", "-box", "-f", "1", "-l", "100000", pdf]).stdout.decode("utf-8", "replace")
    pages = {}
    for m in re.finditer(r"Page\s+(\d+) rot:\s+(-?\d+)", out):
        pages.setdefault(int(m.group(1)), {})["rot"] = int(m.group(2)) % 360
    for m in re.finditer(r"Page\s+(\d+) CropBox:\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)", out):
        pages.setdefault(int(m.group(1)), {})["crop"] = tuple(float(m.group(k)) for k in range(2, 6))
    return pages


def to_display(box, geometry):
    """A user-space box (x0, y0, x1, y1, y up) in poppler's display space
    (points, origin top-left, y down, /Rotate applied)."""
    cx0, cy0, cx1, cy1 = geometry["crop"]
    rot = geometry.get("rot", 0)
    corners = [(box[0], box[1]), (box[2], box[1]), (box[0], box[3]), (box[2], box[3])]
    mapped = []
    for x, y in corners:
        if rot == 90:
            mapped.append((y - cy0, x - cx0))
        elif rot == 180:
            mapped.append((cx1 - x, y - cy0))
        elif rot == 270:
            mapped.append((cy1 - y, cx1 - x))
        else:
            mapped.append((x - cx0, cy1 - y))
    xs = [p[0] for p in mapped]
    ys = [p[1] for p in mapped]
    return (min(xs), min(ys), max(xs), max(ys))


def grow(box, by):
    return (box[0] - by, box[1] - by, box[2] + by, box[3] + by)


def inside(word_box, box):
    cx = (word_box[0] + word_box[2]) / 2
    cy = (word_box[1] + word_box[3]) / 2
    return box[0] <= cx <= box[2] and box[1] <= cy <= box[3]


def bbox_layout(pdf):
    """1-based page -> (words [(box, text)], lines [(box, text)])."""
    out = run(["pdftotext", "-bbox-layout", pdf, "-"]).stdout.decode("utf-8", "replace")
    pages = {}
    for number, m in enumerate(PAGE.finditer(out), start=1):
        body = m.group(3)
        words = [((float(w.group(1)), float(w.group(2)), float(w.group(3)), float(w.group(4))), unescape(w.group(5)))
                 for w in WORD.finditer(body)]
        lines = []
        for l in LINE.finditer(body):
            text = " ".join(unescape(w.group(5)) for w in WORD.finditer(l.group(5)))
            lines.append(((float(l.group(1)), float(l.group(2)), float(l.group(3)), float(l.group(4))), text))
        pages[number] = (words, lines)
    return pages


def units_of(doctool, pdf, extra, native):
    args = [doctool, "pdf", "units"] + extra + (["--native"] if native else []) + [pdf]
    done = run(args, check=False)
    units = {}
    page = 0
    for raw in done.stdout.decode("utf-8", "replace").splitlines():
        try:
            line = json.loads(raw)
        except ValueError:
            continue
        if "page" in line and "id" not in line:
            page = line["page"]
        if "id" in line and "box" in line:
            units[line["id"]] = line
    return units


def page_of(unit_id):
    return int(unit_id[1:5])


def read_log(path):
    units = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            raw = raw.strip()
            if raw:
                entry = json.loads(raw)
                units.setdefault(entry["id"], entry)
    return units


def read_result(path):
    with open(path, encoding="utf-8") as f:
        for raw in f:
            raw = raw.strip()
            if raw:
                line = json.loads(raw)
                if line.get("event", "result") == "result" and "pages" in line:
                    return line
    return None


def pdffonts(pdf):
    out = run(["pdffonts", pdf]).stdout.decode("utf-8", "replace").splitlines()
    fonts = []
    for row in out[2:]:
        parts = row.split()
        if len(parts) < 7:
            continue
        # name type [type...] encoding emb sub uni object gen
        name = parts[0]
        emb, sub, uni = parts[-5], parts[-4], parts[-3]
        middle = " ".join(parts[1:-5])
        fonts.append((name, middle, emb, sub, uni))
    return fonts


def check_fonts(report, input_pdf, output_pdf, growth_allowance):
    before = pdffonts(input_pdf)
    after = pdffonts(output_pdf)
    problems = []
    remaining = list(after)
    for font in before:
        if font in remaining:
            remaining.remove(font)
        else:
            problems.append("input font %s missing or changed" % font[0])
    tagged = [f for f in remaining if re.match(r"^[A-Z]{6}\+", f[0])]
    bases = {f[0][7:] for f in tagged}
    if not tagged:
        problems.append("no embedded subset of the output font")
    elif len(bases) != 1:
        problems.append("more than one new font: %s" % ", ".join(sorted(bases)))
    for f in remaining:
        if f not in tagged:
            problems.append("new font %s is not a tagged subset" % f[0])
        elif (f[2], f[3], f[4]) != ("yes", "yes", "yes"):
            problems.append("new font %s has emb/sub/uni %s/%s/%s" % (f[0], f[2], f[3], f[4]))
    report.check("fonts", problems)
    # Growth: no more than the new font programs and the new text.
    problems = []
    grown = os.path.getsize(output_pdf) - os.path.getsize(input_pdf)
    font_bytes = new_font_bytes(output_pdf, bases)
    limit = font_bytes + growth_allowance
    if grown > limit:
        problems.append("file grew by %d bytes, more than the subset (%d) and the new text (%d)"
                        % (grown, font_bytes, growth_allowance))
    report.check("growth (%+d bytes; subset %d)" % (grown, font_bytes), problems)


def new_font_bytes(pdf, bases):
    """Bytes of the embedded font programs (and their ToUnicode maps) of the
    subsets named `bases`, as stored."""
    import pikepdf
    total = 0
    seen = set()
    with pikepdf.open(pdf) as doc:
        for obj in doc.objects:
            if not isinstance(obj, pikepdf.Dictionary) or obj.get("/Type") != "/Font":
                continue
            name = str(obj.get("/BaseFont", ""))[1:]
            if name[7:] not in bases:
                continue
            for part in [obj] + list(obj.get("/DescendantFonts", [])):
                for key in ("/ToUnicode",):
                    stream = part.get(key)
                    if stream is not None and stream.objgen not in seen:
                        seen.add(stream.objgen)
                        total += len(stream.read_raw_bytes())
                descriptor = part.get("/FontDescriptor")
                if descriptor is None:
                    continue
                for key in ("/FontFile", "/FontFile2", "/FontFile3", "/CIDSet"):
                    stream = descriptor.get(key)
                    if stream is not None and stream.objgen not in seen:
                        seen.add(stream.objgen)
                        total += len(stream.read_raw_bytes())
                widths = part.get("/W")
                if widths is not None:
                    total += 16 * len(widths)
    return total


def render(tool, pdf, page, dpi, prefix):
    if tool == "pdftoppm":
        run(["pdftoppm", "-r", str(dpi), "-f", str(page), "-l", str(page), "-singlefile", "-png", pdf, prefix])
    else:
        run([tool, "pdf", "render", "--page", str(page), "--dpi", str(dpi), pdf, prefix + ".png"])
    return Image.open(prefix + ".png").convert("RGB")


def pixel_problems(before, after, boxes, dpi, margin):
    if before.size != after.size:
        return ["page size changed %s -> %s" % (before.size, after.size)]
    diff = ImageChops.difference(before, after).convert("L").point(lambda v: 255 if v > 0 else 0)
    mask = Image.new("L", diff.size, 0)
    scale = dpi / 72.0
    paste = Image.new("L", diff.size, 0)
    for box in boxes:
        x0 = max(0, int(box[0] * scale) - margin)
        y0 = max(0, int(box[1] * scale) - margin)
        x1 = min(diff.size[0], int(box[2] * scale + 0.999) + margin)
        y1 = min(diff.size[1], int(box[3] * scale + 0.999) + margin)
        if x1 > x0 and y1 > y0:
            mask.paste(255, (x0, y0, x1, y1))
    # A unit's box is its text objects' box, and glyphs reach past it (TeX
    # descenders in the source, the output font's deeper descent): ink of
    # either rendering within a quarter of the box's height of it belongs to
    # the unit's text. Elsewhere every pixel must be equal.
    ink = ImageChops.darker(before.convert("L"), after.convert("L"))
    ink = ink.point(lambda v: 255 if v < 250 else 0).filter(ImageFilter.MaxFilter(3))
    for box in boxes:
        reach = max(margin, int((box[3] - box[1]) * scale / 4 + 0.999))
        rect = (max(0, int(box[0] * scale) - reach), max(0, int(box[1] * scale) - reach),
                min(diff.size[0], int(box[2] * scale + 0.999) + reach),
                min(diff.size[1], int(box[3] * scale + 0.999) + reach))
        if rect[2] > rect[0] and rect[3] > rect[1]:
            paste.paste(ink.crop(rect), rect[:2])
    mask = ImageChops.lighter(mask, paste)
    outside = ImageChops.subtract(diff, mask)
    bbox = outside.getbbox()
    if bbox is None:
        return []
    count = sum(1 for v in outside.getdata() if v)
    return ["%d pixels differ outside the translated boxes, within %s px" % (count, bbox)]


def han_recall(expected, read):
    want = HAN.findall(expected)
    if not want:
        return 1.0
    pool = HAN.findall(read)
    hits = 0
    for ch in want:
        if ch in pool:
            pool.remove(ch)
            hits += 1
    return hits / len(want)


def main():
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--result")
    parser.add_argument("--stage")
    parser.add_argument("--doctool")
    parser.add_argument("--units-arg", action="append", default=[])
    parser.add_argument("--pages")
    parser.add_argument("--no-pixels", action="store_true")
    parser.add_argument("--no-cjk", action="store_true")
    parser.add_argument("--tmp")
    try:
        args = parser.parse_args()
    except SystemExit:
        return 2
    doctool = args.doctool or shutil.which("doctool") or "doctool"
    report = Report()
    tmp = args.tmp or tempfile.mkdtemp(prefix="check-output-")
    os.makedirs(tmp, exist_ok=True)
    try:
        return check(args, doctool, tmp, report)
    finally:
        if not args.tmp:
            shutil.rmtree(tmp, ignore_errors=True)


def check(args, doctool, tmp, report):
    done = run(["qpdf", "--check", args.output], check=False)
    text = (done.stdout + done.stderr).decode("utf-8", "replace")
    report.check("qpdf --check", [] if done.returncode == 0 and "WARNING" not in text.upper() else
                 [text.strip().splitlines()[-1] if text.strip() else "exit %d" % done.returncode])

    log = read_log(args.log)
    result = read_result(args.result) if args.result else None
    statuses = {}
    native_pages = set()
    if result:
        for page in result["pages"]:
            if page.get("route") == "native-stream-vector":
                native_pages.add(page["page"] + 1)
            for region in page.get("regions", []):
                statuses[(page["page"] + 1, region["id"])] = region["status"]

    box_source = args.stage or args.input
    units = units_of(doctool, box_source, args.units_arg, False)
    native_units = units_of(doctool, box_source, args.units_arg, True) if native_pages else {}
    geometry = page_geometry(args.output)
    wanted_pages = {int(p) for p in args.pages.split(",")} if args.pages else None

    # Which units were written as translations, which were kept as source.
    # With a result, its regions name every unit (the client answers repeated
    # texts from memory, so the log may lack them); the log vouches for the
    # translation written.
    entries = dict(log)
    if result:
        by_text = {e["text"]: e["translation"] for e in log.values()}
        problems = []
        entries = {}
        for page in result["pages"]:
            for region in page.get("regions", []):
                unit_id = region["id"]
                answer = by_text.get(region["source"])
                if region["status"] == "translated" and answer is not None and answer != region["candidate"]:
                    problems.append("%s: service answered %r, %r written" % (unit_id, answer, region["candidate"]))
                if region["status"] == "translated" and answer is None and region["candidate"] != region["source"]:
                    problems.append("%s: %r was never sent to the service" % (unit_id, region["source"]))
                entries[unit_id] = {"id": unit_id, "text": region["source"],
                                    "translation": region["candidate"] or region["source"]}
        report.check("translations as answered", problems)

    translated, kept = [], []
    new_text_bytes = 0
    for unit_id, entry in sorted(entries.items()):
        page = page_of(unit_id)
        if wanted_pages and page not in wanted_pages:
            continue
        unit = (native_units if page in native_pages else units).get(unit_id)
        if unit is None:
            report.check("unit %s box" % unit_id, ["not among the units of %s" % box_source])
            continue
        # Without a result, a unit the service left unchanged counts as kept;
        # with one, every region that ended "translated" was drawn anew.
        status = statuses.get((page, unit_id))
        written = status == "translated" if status is not None else entry["translation"] != entry["text"]
        box = to_display(unit["box"], geometry[page])
        (translated if written else kept).append((page, unit_id, box, entry, unit))
        if written:
            new_text_bytes += len(entry["translation"].encode("utf-8"))

    # Fonts and growth: a subset of the output font and the text drawn with it
    # (a glyph show, positioning and the page's share of the font resources).
    pages_touched = len({t[0] for t in translated})
    check_fonts(report, args.input, args.output, 24 * new_text_bytes + 640 * len(translated) + 2048 * pages_touched)

    layout = bbox_layout(args.output)
    problems = []
    for page, unit_id, box, entry, unit in translated + kept:
        words, _ = layout.get(page, ([], []))
        line_height = max(box[3] - box[1], 1.0) if abs(unit.get("angle", 0)) < 45 else max(box[2] - box[0], 1.0)
        area = grow(box, line_height / 2)
        found = squeeze("".join(text for wbox, text in words if inside(wbox, area)))
        expected = entry["translation"] if (page, unit_id, box, entry, unit) in translated else entry["text"]
        if squeeze(expected) not in found:
            problems.append("%s: %r not in %r" % (unit_id, squeeze(expected), found[:80]))
    report.check("text in place (%d translated, %d kept)" % (len(translated), len(kept)), problems)

    pages = sorted({t[0] for t in translated + kept} | (wanted_pages or set()))
    if not args.no_pixels:
        for tool in ("pdftoppm", doctool):
            problems = []
            for page in pages:
                boxes = [t[2] for t in translated if t[0] == page]
                before = render(tool, args.input, page, 150, os.path.join(tmp, "in-%d" % page))
                after = render(tool, args.output, page, 150, os.path.join(tmp, "out-%d" % page))
                problems += ["page %d: %s" % (page, p) for p in pixel_problems(before, after, boxes, 150, 2)]
            report.check("pixels outside translated boxes (%s)" % os.path.basename(tool), problems)

    if not args.no_cjk:
        problems = []
        crops = []
        for page in pages:
            _, lines = layout.get(page, ([], []))
            boxes = [grow(t[2], max(t[2][3] - t[2][1], 1.0) / 2) for t in translated if t[0] == page]
            chinese = [(lbox, text) for lbox, text in lines
                       if HAN.search(text) and any(inside(lbox, b) for b in boxes)]
            if not chinese:
                continue
            image = render("pdftoppm", args.output, page, 300, os.path.join(tmp, "cjk-%d" % page))
            scale = 300 / 72.0
            for n, (lbox, text) in enumerate(chinese):
                width, height = lbox[2] - lbox[0], lbox[3] - lbox[1]
                upright = not (height > width * 1.5 and len(squeeze(text)) > 1)
                size = height if upright else width
                if size < 5:
                    problems.append("page %d line %r is %.1f pt high" % (page, text, size))
                pad = 6
                crop = image.crop((max(0, int(lbox[0] * scale) - pad), max(0, int(lbox[1] * scale) - pad),
                                   min(image.size[0], int(lbox[2] * scale) + pad),
                                   min(image.size[1], int(lbox[3] * scale) + pad)))
                # A turned line reads upright one way or the other; both are tried.
                turns = [0] if upright else [90, -90]
                paths = []
                for turn in turns:
                    path = os.path.join(tmp, "line-%d-%d%s.png" % (page, n, "" if not turn else "-%d" % (turn % 360)))
                    (crop.rotate(turn, expand=True) if turn else crop).save(path)
                    paths.append(path)
                crops.append((page, text, paths))
        # One tesseract process for all lines: loading chi_sim dominates a line's time.
        reads = []
        if crops:
            listing = os.path.join(tmp, "lines.txt")
            with open(listing, "w") as f:
                f.write("".join(path + "\n" for _, _, paths in crops for path in paths))
            out = run(["tesseract", listing, "-", "-l", "chi_sim", "--psm", "7"], check=False).stdout.decode(
                "utf-8", "replace")
            reads = out.split("\f")
        k = 0
        for page, text, paths in crops:
            best = (-1.0, "")
            for _ in paths:
                read = reads[k] if k < len(reads) else ""
                k += 1
                best = max(best, (han_recall(text, read), read))
            recall, read = best
            if recall < 0.9:
                problems.append("page %d line %r read as %r (%.0f%%)" % (page, text, read.strip(), recall * 100))
        report.check("Chinese lines readable (%d lines)" % len(crops), problems)
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
