#!/usr/bin/env python3
"""Check that runtime/ keeps its layers: calls go down only.

usage: scripts/check_layers.py [--root DIR] [--allow DIR] [--self-test]

1. runtime/ holds at its top only the few files of TOP, the layer folders and shaders/.
2. Every layer folder has a README.md whose "May call:" line names exactly what MAY gives it.
3. Every quoted include in runtime/ (shaders/ aside), resolved as the compiler does, names a
   runtime header with its folder ("gpu/vk_device.h"), and that folder is the includer's own or
   one it may call; a top header is included from the top only. Headers that are not the runtime's
   (system, generated shader words) are skipped; profiles/ may be included from services and nvn.
--allow DIR: lines "runtime/<includer> -> <header>" in DIR/*.txt are upward includes still to be
replaced by a registration; a listed line that no longer occurs is named too, so the lists only
shrink. Each complaint is one line; the exit code is 1 when there is any.
"""
import os
import re
import sys
import tempfile

ORDER = ["platform", "base", "core", "services", "audio", "nvn", "gpu", "present", "stream", "ui"]
MAY = {  # besides its own folder
    "platform": [],
    "base": ["platform"],
    "core": ["base", "platform"],
    "services": ["core", "base", "platform"],
    "audio": ["services", "core", "base", "platform"],
    "nvn": ["services", "core", "base", "platform"],
    "gpu": ["nvn", "services", "core", "base", "platform"],
    "present": ["gpu", "nvn", "services", "core", "base", "platform"],
    "stream": ["present", "audio", "gpu", "nvn", "services", "core", "base", "platform"],
    "ui": ["stream", "present", "gpu", "nvn", "audio", "services", "core", "base", "platform"],
}
TOP = {"main.cpp", "boot.cpp", "boot.h", "start.cpp", "start.h", "selftest.cpp", "selftest.h", "exports.list",
       "README.md"}
NOT_LAYERS = {"shaders"}
PROFILES_FROM = {"services", "nvn"}
SOURCE_EXT = (".cpp", ".h", ".S", ".def", ".inc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
MAY_LINE = re.compile(r"^May call:\s*(.*)$", re.M)


def may_text(layer):
    return ", ".join(MAY[layer]) if MAY[layer] else "nothing"


def check(root, allow_dir=None):
    rt = os.path.join(root, "runtime")
    out = []
    # 1. the top
    for f in sorted(os.listdir(rt)):
        p = os.path.join(rt, f)
        if os.path.isdir(p):
            if f not in MAY and f not in NOT_LAYERS:
                out.append(f"runtime/{f}: a folder that is no layer; layers: {', '.join(ORDER)}")
        elif f not in TOP:
            out.append(f"runtime/{f}: a file at the top; it belongs in its layer's folder ({', '.join(ORDER)})")
    # 2. the READMEs
    for layer in ORDER:
        d = os.path.join(rt, layer)
        if not os.path.isdir(d):
            continue
        readme = os.path.join(d, "README.md")
        if not os.path.exists(readme):
            out.append(f"runtime/{layer}/README.md: missing; its \"May call:\" line would say: {may_text(layer)}")
            continue
        with open(readme, encoding="utf-8") as f:
            m = MAY_LINE.search(f.read())
        said = [x.strip() for x in m.group(1).rstrip(".").split(",")] if m else None
        want = MAY[layer] or ["nothing"]
        if said is None or sorted(said) != sorted(want):
            out.append(f"runtime/{layer}/README.md: \"May call:\" must read: {may_text(layer)}")
    # 3. the includes
    allowed = set()
    if allow_dir and os.path.isdir(allow_dir):
        for name in sorted(os.listdir(allow_dir)):
            if name.endswith(".txt"):
                with open(os.path.join(allow_dir, name), encoding="utf-8") as f:
                    allowed |= {ln.strip() for ln in f if ln.strip() and not ln.startswith("#")}
    seen = set()
    for d, dirs, files in os.walk(rt):
        rel = os.path.relpath(d, rt)
        folder = "" if rel == "." else rel.split(os.sep)[0]
        if folder in NOT_LAYERS:
            dirs[:] = []
            continue
        for fn in sorted(files):
            if not fn.endswith(SOURCE_EXT):
                continue
            path = os.path.join(d, fn)
            relpath = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                lines = f.read().split("\n")
            for n, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = m.group(1)
                what = check_include(rt, root, folder, d, inc)
                if not what:
                    continue
                key = f"{relpath} -> {inc}"
                if key in allowed:
                    seen.add(key)
                    continue
                may = may_text(folder) if folder else "everything"
                out.append(f"{relpath}:{n}: {what}; {folder or 'the top'} may include: {may}")
    for key in sorted(allowed - seen):
        out.append(f"{key}: listed as allowed but no longer included: take it off the list")
    return out


def check_include(rt, root, folder, here, inc):
    """Why an include is wrong, or None."""
    if inc.startswith("profiles/"):
        if os.path.exists(os.path.join(root, inc)):
            return None if folder in PROFILES_FROM else f"\"{inc}\" is a game profile, taken by services and nvn only"
        return None
    # As the compiler resolves it: beside the includer first, then runtime/.
    beside = os.path.normpath(os.path.join(here, inc))
    target = None
    if os.path.exists(beside) and beside.startswith(rt + os.sep):
        target = os.path.relpath(beside, rt)
        if "/" not in inc and folder:
            return f"\"{inc}\" must be spelt with its folder: \"{target}\""
    elif os.path.exists(os.path.join(rt, inc)):
        target = os.path.normpath(inc)
    if target is None:
        return None  # a system or generated header
    tf = target.split(os.sep)[0] if os.sep in target else ""
    if tf in NOT_LAYERS:
        return None
    if tf == "":
        return None if folder == "" else f"\"{inc}\" is a top header, included from the top only"
    if folder == "" or tf == folder or tf in MAY.get(folder, []):
        return None
    return f"\"{inc}\" is of a higher layer ({tf})"


def self_test():
    with tempfile.TemporaryDirectory() as root:
        rt = os.path.join(root, "runtime")

        def put(path, text):
            p = os.path.join(rt, path)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w", encoding="utf-8") as f:
                f.write(text)

        for layer in ORDER:
            put(f"{layer}/README.md", f"Holds things.\nMay call: {may_text(layer)}\n")
        put("ui/README.md", "Holds the menu.\nMay call: base, platform\n")
        put("base/log.h", "#pragma once\n")
        put("base/cfg.h", "#pragma once\n")
        put("core/mem.h", '#pragma once\n#include "base/log.h"\n')
        put("core/mem.cpp", '#include "core/mem.h"\n#include "gpu/vk.h"\n#include "mem.h"\n#include <vector>\n')
        put("gpu/vk.h", "#pragma once\n")
        put("stray.cpp", "int x;\n")
        got = check(root)
    want = [
        "runtime/stray.cpp: a file at the top",
        "runtime/ui/README.md: \"May call:\" must read",
        "runtime/core/mem.cpp:2: \"gpu/vk.h\" is of a higher layer (gpu)",
        "runtime/core/mem.cpp:3: \"mem.h\" must be spelt with its folder",
    ]
    ok = len(got) == len(want) and all(any(g.startswith(w) for g in got) for w in want)
    for g in got:
        print(g)
    print("self-test: " + ("passed" if ok else f"failed: wanted exactly {len(want)} complaints"))
    return 0 if ok else 1


def main():
    args = sys.argv[1:]
    if "--self-test" in args:
        return self_test()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    allow = None
    if "--root" in args:
        root = args[args.index("--root") + 1]
    if "--allow" in args:
        allow = args[args.index("--allow") + 1]
    out = check(root, allow)
    for line in out:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
