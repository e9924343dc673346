#!/usr/bin/python3
"""Renders a DXF drawing to PNG with ezdxf's drawing add-on and matplotlib,
with a CJK font so that Chinese translations show as text, not boxes.

usage: render_dxf.py IN.dxf [OUT.png] [--window X0 Y0 X1 Y1] [--size INCHES] [--dpi N]
                     [--pairs OUT_DIR [--source SOURCE.dxf]]

--pairs writes one zoomed PNG per translated text of a bilingual drawing: the
source text in blue, its translation in red, both at 30 pixels per
translation height. With --source the new texts are those the source drawing
does not hold; without it, a text that follows another text in the file and
whose handle is above its neighbours' and above every non-text handle.
"""
import argparse
import os
import re
import sys

TEXT_TYPES = ("TEXT", "MTEXT")
PIXELS_PER_HEIGHT = 30.0
MAX_PIXELS = 2400


def setup_fonts():
    """Every text goes out in Noto Sans CJK (fonts-noto-cjk), which covers Latin
    too: the drawings' own fonts (PingFang, simsun, SHX) are not on this machine."""
    import matplotlib
    matplotlib.use("Agg")
    from ezdxf.addons.drawing import matplotlib as drawing_matplotlib
    from ezdxf.tools import fonts
    cjk = fonts.FontFace(ttf="NotoSansCJK-Regular.ttc", family="Noto Sans CJK JP")
    matplotlib.rcParams["font.family"] = "Noto Sans CJK JP"
    fonts.get_font_face = lambda *_args, **_kwargs: cjk
    drawing_matplotlib.fonts.get_font_face = fonts.get_font_face
    # Styles named by family and MTEXT font codes (\\Fsimplex.shx,gbcbig.shx;)
    # too, else matplotlib falls back to a font without ideographs.
    fonts.find_font_face_by_family = lambda *_args, **_kwargs: cjk
    fonts.find_ttf_path = lambda *_args, **_kwargs: cjk.ttf
    from ezdxf.addons.drawing import mpl_text_renderer
    renderer = mpl_text_renderer.MplTextRenderer
    if not getattr(renderer, "_cjk_only", False):
        original = renderer.get_font_properties
        renderer.get_font_properties = lambda self, _font: original(self, cjk)
        renderer._cjk_only = True


def load(path):
    from ezdxf import recover
    setup_fonts()
    doc, auditor = recover.readfile(path)
    if auditor.has_errors:
        print(f"{path}: {len(auditor.errors)} recover errors", file=sys.stderr)
    return doc


class Renderer:
    """Draws chosen entities of one drawing into ink masks with the drawing
    add-on's Pillow backend, at a fixed scale; glyph outlines are filled."""

    def __init__(self, doc):
        from ezdxf.addons.drawing import RenderContext
        self.doc = doc
        self.ctx = RenderContext(doc)
        self.ctx.set_current_layout(doc.modelspace())
        self.ctx.current_layout_properties.set_colors("#ffffff")

    def mask(self, entities, window, scale):
        """Boolean array (rows from the top) of the entities' ink inside window
        (x0, y0, x1, y1), at scale pixels per drawing unit."""
        import numpy as np
        from ezdxf.addons.drawing import Frontend
        from ezdxf.addons.drawing.config import Configuration
        from ezdxf.math import BoundingBox2d
        x0, y0, x1, y1 = window
        backend = _FilledTextBackend(BoundingBox2d([(x0, y0), (x1, y1)]), resolution=scale, margin=0)
        frontend = Frontend(self.ctx, backend, config=Configuration.defaults())
        backend.set_background("#ffffff")
        frontend.draw_entities(entities)
        return np.asarray(backend.image.convert("L")) < 205

    def image(self, sources, translations, window, scale):
        """RGB picture of a pair: source ink blue, translation red, shared ink black."""
        import numpy as np
        a = self.mask(sources, window, scale)
        b = self.mask(translations, window, scale)
        img = np.full(a.shape + (3,), 255, dtype=np.uint8)
        img[a] = (40, 80, 220)
        img[b] = (220, 40, 40)
        img[a & b] = (0, 0, 0)
        return img


def _filled_text_backend():
    from ezdxf.addons.drawing.pillow import PillowBackend
    from ezdxf.math import Matrix44

    class FilledTextBackend(PillowBackend):
        def draw_text(self, text, transform, properties, cap_height):
            tr = self.text_renderer
            text = self._prepare_text(text)
            font = tr.get_font_properties(properties.font)
            m = Matrix44.scale(tr.get_scale(cap_height, font)) @ transform
            path = tr.get_ezdxf_path(text, font)
            if len(path) == 0:
                return
            for sub in path.transform(m).sub_paths():
                points = [self.pixel_loc(_V(v)) for v in _outline(sub)]
                if len(points) > 2:
                    self.draw.polygon(points, fill=properties.color, outline=properties.color)

    return FilledTextBackend


def _outline(path, steps=5):
    """Vertices of a path, each curve cut into a few straight pieces: a glyph
    outline at pair-crop scale needs no finer cut (ezdxf's own flattening
    is the slow part of the rendering)."""
    from ezdxf.path import Command
    x, y = path.start.x, path.start.y
    out = [(x, y)]
    ts = [i / steps for i in range(1, steps + 1)]
    for cmd in path.commands():
        e = cmd.end
        if cmd.type == Command.CURVE4_TO:
            c1, c2 = cmd.ctrl1, cmd.ctrl2
            for t in ts:
                u = 1 - t
                a, b, c, d = u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t
                out.append((a * x + b * c1.x + c * c2.x + d * e.x, a * y + b * c1.y + c * c2.y + d * e.y))
        elif cmd.type == Command.CURVE3_TO:
            c1 = cmd.ctrl
            for t in ts:
                u = 1 - t
                out.append((u * u * x + 2 * u * t * c1.x + t * t * e.x, u * u * y + 2 * u * t * c1.y + t * t * e.y))
        else:
            out.append((e.x, e.y))
        x, y = e.x, e.y
    return out


def _FilledTextBackend(*args, **kwargs):
    global _backend_class
    if _backend_class is None:
        _backend_class = _filled_text_backend()
    return _backend_class(*args, **kwargs)


_backend_class = None


class _V:
    __slots__ = ("x", "y")

    def __init__(self, v):
        self.x, self.y = v


def text_height(entity):
    return float(entity.dxf.char_height if entity.dxftype() == "MTEXT" else entity.dxf.height) or 1.0


def pair_window(entities, margin):
    """Model-space box around the entities' ink, grown by margin."""
    from ezdxf import bbox
    box = bbox.extents(entities)
    if not box.has_data:
        return None
    # ezdxf's text boxes come from a rough width estimate, short for
    # ideographs: leave room.
    slack = 0.1 * max(box.size.x, box.size.y)
    wide = 0.3 * box.size.x
    return (box.extmin.x - margin - slack - wide, box.extmin.y - margin - slack,
            box.extmax.x + margin + slack + wide, box.extmax.y + margin + slack)


def pair_scale(window, translation_height):
    x0, y0, x1, y1 = window
    scale = PIXELS_PER_HEIGHT / translation_height
    longest = max(x1 - x0, y1 - y0)
    if longest * scale > MAX_PIXELS:
        scale = MAX_PIXELS / longest
    return scale


def _handle(entity):
    try:
        return int(entity.dxf.handle, 16)
    except (TypeError, ValueError):
        return -1


def _plain(entity):
    return entity.plain_text() if entity.dxftype() == "MTEXT" else entity.dxf.text


def find_pairs(doc, source_doc=None):
    """(source entity, translation entity) for every new text of a bilingual drawing."""
    entities = list(doc.modelspace())
    pairs = []
    if source_doc is not None:
        src = list(source_doc.modelspace())
        handles = {e.dxf.handle for e in src if e.dxf.hasattr("handle")}
        with_handles = bool(handles) and all(e.dxf.handle in handles for e in src)
        i = 0
        last = None
        for entity in entities:
            if with_handles:
                original = entity.dxf.handle in handles
            else:
                # Handle-less sources: the output keeps every source entity in
                # order, the new texts come in between.
                original = i < len(src) and src[i].dxftype() == entity.dxftype() and \
                    (entity.dxftype() not in TEXT_TYPES or _plain(src[i]) == _plain(entity))
            if original:
                i += 1
                last = entity
            elif entity.dxftype() in TEXT_TYPES and last is not None and last.dxftype() in TEXT_TYPES:
                pairs.append((last, entity))
        return pairs
    non_text = max((_handle(e) for e in entities if e.dxftype() not in TEXT_TYPES), default=-1)
    for i in range(1, len(entities)):
        prev, entity = entities[i - 1], entities[i]
        if entity.dxftype() not in TEXT_TYPES or prev.dxftype() not in TEXT_TYPES:
            continue
        h = _handle(entity)
        following = _handle(entities[i + 1]) if i + 1 < len(entities) else -1
        if h > non_text and h > _handle(prev) and h > following:
            pairs.append((prev, entity))
    return pairs


def write_pairs(doc, pairs, out_dir):
    from PIL import Image
    os.makedirs(out_dir, exist_ok=True)
    renderer = Renderer(doc)
    written = []
    for number, (source, translation) in enumerate(pairs, 1):
        margin = 1.5 * text_height(translation)
        window = pair_window([source, translation], margin)
        if window is None:
            continue
        scale = pair_scale(window, text_height(translation))
        img = renderer.image([source], [translation], window, scale)
        label = re.sub(r"[^0-9A-Za-z]+", "_", f"{source.dxf.handle}_{translation.dxf.handle}")
        name = os.path.join(out_dir, f"pair_{number:03d}_{label}.png")
        Image.fromarray(img).save(name)
        written.append(name)
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output", nargs="?")
    parser.add_argument("--window", nargs=4, type=float, metavar=("X0", "Y0", "X1", "Y1"),
                        help="model-space region to show (default: the whole drawing)")
    parser.add_argument("--size", type=float, default=12.0, help="figure width and height in inches")
    parser.add_argument("--dpi", type=int, default=100)
    parser.add_argument("--pairs", metavar="OUT_DIR", help="one zoomed PNG per translated text")
    parser.add_argument("--source", metavar="SOURCE.dxf", help="the untranslated drawing, for --pairs")
    args = parser.parse_args()
    if not args.output and not args.pairs:
        parser.error("give OUT.png, --pairs OUT_DIR or both")

    doc = load(args.input)
    if args.pairs:
        source = load(args.source) if args.source else None
        for name in write_pairs(doc, find_pairs(doc, source), args.pairs):
            print(name)
    if not args.output:
        return
    import matplotlib.pyplot as plt
    from ezdxf.addons.drawing import Frontend, RenderContext
    from ezdxf.addons.drawing.config import Configuration
    from ezdxf.addons.drawing.matplotlib import MatplotlibBackend
    fig = plt.figure(figsize=(args.size, args.size))
    ax = fig.add_axes([0, 0, 1, 1])
    ctx = RenderContext(doc)
    backend = MatplotlibBackend(ax)
    Frontend(ctx, backend, config=Configuration.defaults()).draw_layout(doc.modelspace(), finalize=True)
    if args.window:
        x0, y0, x1, y1 = args.window
        ax.set_xlim(x0, x1)
        ax.set_ylim(y0, y1)
    fig.savefig(args.output, dpi=args.dpi)
    print(args.output)


if __name__ == "__main__":
    main()
