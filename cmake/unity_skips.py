#!/usr/bin/env python3
"""Prints the files of one target that must not share a unity batch.

A unity batch compiles several .cpp files as one, so the names a file keeps
to itself (anonymous namespace, static) meet those of the files before it and
of every header they include. A file is kept out of the batches when such a
name of it was already taken, or when it defines a macro it does not undefine.
A using-directive at namespace scope holds for the rest of the batch, headers
included. With --directives-last N (files per batch) a file with one is batched
only where it comes last in its batch; without, such files are batched as any.
Arguments: [--directives-last N], the project's source folder, then the
target's .cpp files in the target's order.
"""
import os
import re
import sys

DECL = re.compile(r"^(?:template\s*<.*>\s*)?(?:(?:static|inline|constexpr|const|constinit|thread_local)\s+)*"
                  r"(?:enum(?:\s+class)?|struct|class|union|using)\s+(\w+)")
NAMED = re.compile(r"^(?!return\b|else\b|case\b|namespace\b|template\b|#)"
                   r"[\w:<>,\*&\s]*?(?<![:\w~])(\w+)\s*(?:\(|=|\[|\{|;)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)")
NAMESPACE = re.compile(r"^\s*(?:inline\s+)?namespace\s*(\w[\w:]*)?\s*\{\s*(?://.*)?$")
METATYPE = re.compile(r"^\s*Q_DECLARE_METATYPE\((.*)\)")
UNDEF = re.compile(r"^\s*#\s*undef\s+(\w+)")
DIRECTIVE = re.compile(r"^\s*using\s+namespace\b")
SKIPPED = {"main", "Q_OBJECT", "Q_DECLARE_METATYPE", "QTEST_MAIN", "QTEST_GUILESS_MAIN", "QTEST_APPLESS_MAIN",
           "Q_DECLARE_FLAGS", "Q_DECLARE_OPERATORS_FOR_FLAGS", "Q_ENUM", "Q_NAMESPACE"}


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def declared(line):
    """The name a line at file scope declares, or None."""
    if not line or line[0] in " \t}/#*{":
        return None
    line = re.sub(r"^(?:\[\[[^\]]*\]\]\s*)+", "", line)
    if line.startswith("using namespace"):
        return None  # a directive names nothing, wherever it stands
    m = DECL.match(line) or NAMED.match(line)
    if m and m.group(1) not in SKIPPED:
        return m.group(1)
    return None


def header_names(path, cache):
    """(every name the header declares, the names of the definitions not closed on their line)"""
    if path not in cache:
        lines = read(path)
        cache[path] = ({n for n in map(declared, lines) if n},
                       {n for n in map(declared, (l for l in lines if not l.rstrip().endswith(";"))) if n})
    return cache[path]


def scan(path, roots, cache):
    """(names the file keeps to itself, names of the headers it includes, defines a macro,
    has a using-directive at namespace scope)"""
    local, headers = set(), {}
    directive = False
    macros = set()
    scopes = []  # the braces open at this line: "named", "anonymous" namespace or "block"
    for line in read(path):
        m = INCLUDE.match(line)
        if m:
            for root in [os.path.dirname(path)] + roots:
                candidate = os.path.join(root, m.group(1))
                if os.path.isfile(candidate):
                    headers[os.path.realpath(candidate)] = header_names(candidate, cache)
                    break
            continue
        m = DEFINE.match(line)
        if m:
            macros.add(m.group(1))
            continue
        m = UNDEF.match(line)
        if m:
            macros.discard(m.group(1))
            continue
        m = METATYPE.match(line)
        if m:
            local.add("Q_DECLARE_METATYPE " + re.sub(r"\s", "", m.group(1)))
            continue
        m = NAMESPACE.match(line)
        if m:
            scopes.append("named" if m.group(1) else "anonymous")
            continue
        at_namespace_scope = all(scope != "block" for scope in scopes)
        if at_namespace_scope and DIRECTIVE.match(line):
            directive = True
        name = declared(line) if at_namespace_scope else None
        if name and ("anonymous" in scopes or line.startswith("static ")):
            local.add(name)
        code = re.sub(r"//.*", "", re.sub(r"'(?:\\.|[^'\\])'|\"(?:\\.|[^\"\\])*\"", "", line))
        for brace in re.findall(r"[{}]", code):
            if brace == "{":
                scopes.append("block")
            elif scopes:
                scopes.pop()
    return local, headers, bool(macros), directive


def main(batch, source_dir, files):
    """batch: files per batch when a using-directive must end its batch, else None"""
    roots = [os.path.join(source_dir, "src"), os.path.join(source_dir, "tests"), source_dir]
    cache = {}
    taken = set()
    owners = {}  # a name a header of the batches declares -> that header
    scanned = [(path, *scan(path, roots, cache)) for path in files]
    every_header_name = set().union(*(n[0] for _, _, h, _, _ in scanned for n in h.values()))
    kept = 0
    for path, local, headers, macro, directive in scanned:
        # Two headers that declare the same name: fine apart, ambiguous together,
        # whether the file includes both or another file of its batch one of them.
        defined = [name for names in headers.values() for name in names[1]]
        clash = len(defined) != len(set(defined)) or any(
            owners.get(name, header) != header for header, names in headers.items() for name in names[1])
        if macro or clash or local & taken or local & every_header_name or (directive and batch and kept % batch != batch - 1):
            print(path)
            continue
        kept += 1
        taken |= local
        for header, names in headers.items():
            for name in names[1]:
                owners.setdefault(name, header)


if len(sys.argv) > 2 and sys.argv[1] == "--directives-last":
    main(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
else:
    main(None, sys.argv[1], sys.argv[2:])
