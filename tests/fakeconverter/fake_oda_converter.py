#!/usr/bin/python3
"""Scripted fake of the external DWG converter, for the failure paths.

Same command line as the vendor's converter:
  <input folder> <output folder> <version> DXF|DWG <recurse> <audit> <filter>

Behaviour per input file comes from the JSON file named by
ZVK_FAKE_ODA_SCRIPT:
  {"log": "/path/runs.log",               # one line per run: the arguments
   "files": {"name.dwg": {...}, "*": {...}}}
A file's entry (the "*" entry when the name has none) may hold:
  output        "dxf" (default: a small drawing holding `text`), "copy" (the
                input's bytes), "binary", "missingEof", "headerOnly", "dwg"
                ("AC1032" + payload), "none"
  text          the TEXT value of the generated drawing
  proxyEntities number of ACAD_PROXY_ENTITY records in a generated drawing
  xrefBlock     true: the generated drawing holds an empty external reference
  delayMs       pause before writing
  waitFile      wait (at most 30 s) until this file exists before writing;
                on time-out the drawing's text becomes "never released"
  chunks, chunkDelayMs   write the output in pieces with pauses between
  background    true: return at once and let a child write the output
  doneFile      with background: a file the child creates once it has
                stopped writing, for tests that must wait for it
  err           text of a ".err" file beside the output
  stdout, stderr texts printed by the run
  exitCode      exit code (default 0)
  crash         true: die by SIGSEGV after writing
  hang          true: never return
  allocateMiB   take (and touch) this much memory before writing, as a
                converter lost in a damaged drawing does
  audit         an entry merged over this one when the audit flag is "1"
"""
import fnmatch
import json
import os
import signal
import sys
import time


def drawing(text, proxies, xref):
    pairs = ["0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", "AC1032",
             "0", "ENDSEC", "0", "SECTION", "2", "BLOCKS"]
    if xref:
        pairs += ["0", "BLOCK", "2", "XREF1", "70", "4", "1", "other.dwg", "0", "ENDBLK"]
    pairs += ["0", "ENDSEC", "0", "SECTION", "2", "ENTITIES",
              "0", "TEXT", "5", "2A", "8", "0", "10", "0.0", "20", "0.0", "40", "2.5", "1", text]
    for i in range(proxies):
        pairs += ["0", "ACAD_PROXY_ENTITY", "5", "1%02X" % i, "92", "16", "93", "8"]
    pairs += ["0", "ENDSEC", "0", "EOF"]
    return ("\r\n".join(pairs) + "\r\n").encode("utf-8")


def product(spec, source):
    kind = spec.get("output", "dxf")
    text = spec.get("text", os.path.basename(source))
    if kind == "copy":
        with open(source, "rb") as f:
            return f.read()
    if kind == "binary":
        return b"AutoCAD Binary DXF\r\n\x1a\x00" + b"\x00" * 64
    if kind == "missingEof":
        return drawing(text, 0, False)[: -len(b"0\r\nEOF\r\n")]
    if kind == "headerOnly":
        body = "0\r\nSECTION\r\n2\r\nHEADER\r\n9\r\n$ACADVER\r\n1\r\nAC1032\r\n0\r\nENDSEC\r\n"
        body += "0\r\nSECTION\r\n2\r\nBLOCKS\r\n0\r\nBLOCK\r\n2\r\nA\r\n0\r\nENDBLK\r\n0\r\nENDSEC\r\n"
        body += "0\r\nSECTION\r\n2\r\nENTITIES\r\n0\r\nENDSEC\r\n0\r\nEOF\r\n"
        return body.encode("ascii")
    if kind == "dwg":
        return b"AC1032" + b"\x00" * 128
    return drawing(text, int(spec.get("proxyEntities", 0)), bool(spec.get("xrefBlock")))


def write(path, data, spec):
    chunks = max(1, int(spec.get("chunks", 1)))
    pause = int(spec.get("chunkDelayMs", 0)) / 1000.0
    step = max(1, (len(data) + chunks - 1) // chunks)
    with open(path, "wb") as f:
        for i in range(0, len(data), step):
            f.write(data[i:i + step])
            f.flush()
            if i + step < len(data):
                time.sleep(pause)


def main(argv):
    if len(argv) != 7:
        sys.stderr.write("usage: fake_oda_converter.py in out version type recurse audit filter\n")
        return 2
    in_dir, out_dir, _version, out_type, _recurse, audit, pattern = argv
    script = {}
    if os.environ.get("ZVK_FAKE_ODA_SCRIPT"):
        with open(os.environ["ZVK_FAKE_ODA_SCRIPT"], encoding="utf-8") as f:
            script = json.load(f)
    if script.get("log"):
        with open(script["log"], "a", encoding="utf-8") as f:
            f.write("\t".join(argv) + "\n")

    files = script.get("files", {})
    exit_code = 0
    for name in sorted(os.listdir(in_dir)):
        source = os.path.join(in_dir, name)
        if not os.path.isfile(source) or not fnmatch.fnmatch(name, pattern):
            continue
        spec = dict(files.get(name, files.get("*", {})))
        if audit == "1" and isinstance(spec.get("audit"), dict):
            spec.update(spec.pop("audit"))
        if spec.get("stdout"):
            sys.stdout.write(spec["stdout"])
        if spec.get("stderr"):
            sys.stderr.write(spec["stderr"])
        sys.stdout.flush()
        sys.stderr.flush()
        if spec.get("hang"):
            while True:
                time.sleep(1)
        if spec.get("allocateMiB"):
            hog = bytearray(int(spec["allocateMiB"]) * 1048576)
            hog[::4096] = b"x" * len(hog[::4096])
        time.sleep(int(spec.get("delayMs", 0)) / 1000.0)
        if spec.get("waitFile"):
            deadline = time.monotonic() + 30
            while not os.path.exists(spec["waitFile"]):
                if time.monotonic() > deadline:
                    spec["text"] = "never released"
                    break
                time.sleep(0.02)
        suffix = "dwg" if out_type.upper() == "DWG" else "dxf"
        target = os.path.join(out_dir, os.path.splitext(name)[0] + "." + suffix)
        if spec.get("err"):
            with open(target + ".err", "w", encoding="utf-8") as f:
                f.write(spec["err"])
        if spec.get("output", "dxf") != "none":
            data = product(spec, source)
            if spec.get("background"):
                if os.fork() == 0:
                    os.setsid()
                    try:
                        write(target, data, spec)
                    finally:
                        if spec.get("doneFile"):
                            open(spec["doneFile"], "w").close()
                        os._exit(0)
            else:
                write(target, data, spec)
        if spec.get("crash"):
            os.kill(os.getpid(), signal.SIGSEGV)
        exit_code = max(exit_code, int(spec.get("exitCode", 0)))
    return exit_code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
