#!/usr/bin/python3
"""Renders a DXF drawing to PNG with ezdxf's drawing add-on and matplotlib,
with a CJK font so that Chinese translations show as text, not boxes.

usage: render_dxf.py IN.dxf OUT.png [--window X0 Y0 X1 Y1] [--size INCHES] [--dpi N]
"""
import argparse
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--window", nargs=4, type=float, metavar=("X0", "Y0", "X1", "Y1"),
                        help="model-space region to show (default: the whole drawing)")
    parser.add_argument("--size", type=float, default=12.0, help="figure width and height in inches")
    parser.add_argument("--dpi", type=int, default=100)
    args = parser.parse_args()

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from ezdxf import recover
    from ezdxf.addons.drawing import Frontend, RenderContext
    from ezdxf.addons.drawing.config import Configuration
    from ezdxf.addons.drawing.matplotlib import MatplotlibBackend
    from ezdxf.addons.drawing import matplotlib as drawing_matplotlib
    from ezdxf.tools import fonts

    # Every text goes out in Noto Sans CJK (fonts-noto-cjk), which covers Latin too:
    # the drawings' own fonts (PingFang, simsun, SHX) are not on this machine.
    cjk = fonts.FontFace(ttf="NotoSansCJK-Regular.ttc", family="Noto Sans CJK JP")
    matplotlib.rcParams["font.family"] = "Noto Sans CJK JP"
    fonts.get_font_face = lambda *_args, **_kwargs: cjk
    drawing_matplotlib.fonts.get_font_face = fonts.get_font_face
    doc, auditor = recover.readfile(args.input)
    if auditor.has_errors:
        print(f"{args.input}: {len(auditor.errors)} recover errors", file=sys.stderr)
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
