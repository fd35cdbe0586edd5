#!/usr/bin/env python3
"""Spell every include of a runtime header with its layer folder, and every runtime path in the
build files, README.md and docs/*.md with it too.

usage: scripts/fix_includes.py [--check] [PATH...]   (default PATHs: runtime tests bench sample updater profiles)

The table comes from the tree as it stands: every file under runtime/ (shaders/ aside) by its
name, mapped to its path from runtime/ ("vk_device.h" -> "gpu/device/vk_device.h"; the top files
keep their bare names): an include or a path written with other folders (before a file moved
between them) gets the file's folders as they are. A name found twice stops the script. An
include of a header that lies beside its includer outside runtime/ (a test's own header) is left
alone, as are system and generated headers. Idempotent; --check changes nothing, prints what it would change and exits 1 if anything
would: what a branch made before a file moved runs after rebasing.
"""
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RT = os.path.join(ROOT, "runtime")
SOURCE_EXT = (".cpp", ".h", ".S", ".def", ".inc", ".c")
BUILD_FILES = ["CMakeLists.txt", "tests/CMakeLists.txt", "tests/fuzz/CMakeLists.txt", "sample/CMakeLists.txt",
               "bench/CMakeLists.txt", "README.md"]
SKIP_DIRS = {"node_modules", ".git", "shaders"}
INCLUDE = re.compile(r'^(\s*#\s*include\s*")([^"]+)(")', re.M)
# A runtime path, with whatever folders it was written with (a file may have moved between them).
RT_PATH = re.compile(r"\bruntime/((?:[a-z]+/)*)([A-Za-z0-9_]+\.(?:h|cpp|S|def|list|inc))\b")
BATCHES = re.compile(r"set\(KEZ_RT_BATCHES\n(.*?)\)", re.S)


def table():
    t = {}
    for d, dirs, files in os.walk(RT):
        rel = os.path.relpath(d, RT)
        if rel.split(os.sep)[0] == "shaders":
            dirs[:] = []
            continue
        for f in files:
            if not f.endswith(SOURCE_EXT + (".list",)):
                continue
            path = f if rel == "." else os.path.join(rel, f)
            if f in t:
                sys.exit(f"fix_includes: {f} is both runtime/{t[f]} and runtime/{path}")
            t[f] = path
    return t


def fix_include(t, includer, x):
    if x.startswith("../profiles/") or x.startswith("../../profiles/"):
        return x[x.index("profiles/"):]
    here = os.path.dirname(includer)
    if not includer.startswith(RT + os.sep) and os.path.exists(os.path.join(here, x)):
        return x
    base = os.path.basename(x)
    if base in t and (x == base or x.endswith("/" + base)):
        return t[base]
    return x


def fix_source(t, path, text):
    out = INCLUDE.sub(lambda m: m.group(1) + fix_include(t, path, m.group(2)) + m.group(3), text)
    return RT_PATH.sub(lambda m: rt_path(t, m), out)


def rt_path(t, m):
    return "runtime/" + t.get(m.group(2), m.group(1) + m.group(2))


def fix_build(t, text):
    text = RT_PATH.sub(lambda m: rt_path(t, m), text)

    def batches(m):
        # A batch names a source from runtime/ with its folders (a profile's keeps its own path).
        body = re.sub(r"(?<![/\w])((?:[a-z]+/)*)([A-Za-z0-9_]+\.cpp)\b",
                      lambda n: t.get(n.group(2), n.group(1) + n.group(2)), m.group(1))
        return "set(KEZ_RT_BATCHES\n" + body + ")"

    return BATCHES.sub(batches, text)


def main():
    args = sys.argv[1:]
    check = "--check" in args
    roots = [a for a in args if a != "--check"] or ["runtime", "tests", "bench", "sample", "updater", "profiles"]
    t = table()
    changed = []

    def visit(path, fixer):
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            old = f.read()
        new = fixer(old)
        if new != old:
            changed.append(os.path.relpath(path, ROOT))
            if not check:
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(new)

    for r in roots:
        for d, dirs, files in os.walk(os.path.join(ROOT, r)):
            dirs[:] = [x for x in dirs if x not in SKIP_DIRS and not x.startswith("build")]
            for f in files:
                if f.endswith(SOURCE_EXT):
                    p = os.path.join(d, f)
                    visit(p, lambda s, p=p: fix_source(t, p, s))
    if not sys.argv[1:] or set(args) == {"--check"}:
        docs = sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
        for b in BUILD_FILES + docs:
            p = os.path.join(ROOT, b)
            if os.path.exists(p):
                visit(p, lambda s: fix_build(t, s))
    for c in changed:
        print(("would change " if check else "changed ") + c)
    return 1 if check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
