#!/usr/bin/env python3
"""Check that runtime/ keeps its layers: calls go down only.

usage: scripts/check_layers.py [--root DIR] [--allow DIR] [--objects DIR] [--self-test]

1. runtime/ holds at its top only the few files of TOP, the layer folders and shaders/.
2. Every layer folder has a README.md whose "May call:" line names exactly what MAY gives it.
3. Every include in runtime/ (shaders/ aside), quoted or in angle brackets, resolved as the
   compiler does, names a runtime header with its folder ("gpu/vk_device.h"), and that folder is the
   includer's own or one it may call; a top header is included from the top only. Headers that are not the runtime's
   (system, generated shader words) are skipped; profiles/ may be included from services and nvn.
   A runtime header reached through the tree's root ("runtime/gpu/...", which the include path
   also finds) is refused, and judged as the header it names.
5. The systems' sides stay in the platform layer: only runtime/platform/ includes an OS header
   (POSIX's and Linux's own, the X server's, Windows') or holds a file of one system's side
   (linux*.cpp / windows*.cpp and their headers); an assembly file of one system's calling
   convention (NAME_linux.S, NAME_windows.S) stands beside its counterpart for the other
   (NAME.S or NAME_<other>.S).
4. A layer of SUBLAYERS holds its files in the folders of its sub-layers, each with a README.md
   whose "May call:" line names the lower sub-layers and the layers below; a sub-layer's file
   includes and calls its own folder, the lower sub-layers and the layers below, never a higher
   sub-layer (the layers above see the layer whole).
--allow DIR: lines "runtime/<includer> -> <header>" in DIR/*.txt are upward includes still to be
replaced by a registration; a listed line that no longer occurs is named too, so the lists only
shrink. Each complaint is one line; the exit code is 1 when there is any.

A layer is a folder path: a key of MAY may name a sub-folder ("gpu/mem"), and a file belongs to the
longest key its folder starts with; a sub-folder without a key of its own is its parent's.

--objects DIR (a non-unity build's CMakeFiles/kez_rt.dir) checks the calls in place of the
includes, as the linker sees them: every symbol an object of runtime/<layer>/ leaves undefined is
mapped to the object defining it (a strong definition first, else a lone weak one), and that
object's layer must be one the referrer may call; a weak definition that a higher layer's strong one
replaces at link time is an upward call too. This finds what no include shows: a declaration in a
low header defined high up, a weak stand-in overridden from above. Lines "runtime/<source> =>
<symbol>" of the --allow lists are the upward calls still to go. Unity batches hide which source
holds what: the check then answers 77 (skipped).
"""
import os
import re
import shutil
import subprocess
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
# The sub-layers of a layer, lowest first.
SUBLAYERS = {"gpu": ["device", "mem", "tex", "pipe", "replay"]}
PROFILES_FROM = {"services", "nvn"}
SOURCE_EXT = (".cpp", ".h", ".S", ".def", ".inc", ".c")
# Headers of an operating system's interface, which only the platform layer includes: POSIX's
# beyond ISO C, Linux's, the X server's, and Windows' (any case).
OS_HEADER = re.compile(
    r"^(?:(?:sys|netinet|arpa|net|linux|asm|X11|xcb)/.*|wayland-.*"
    r"|(?:unistd|fcntl|dlfcn|pthread|poll|dirent|spawn|sched|ucontext|link|netdb|strings|termios|syslog"
    r"|pwd|grp|semaphore|execinfo|fnmatch|ifaddrs|malloc|io)\.h"
    r"|(?i:(?:windows|win[a-z0-9]+|ws2[a-z0-9]*|mswsock|iphlpapi|mmsystem|timeapi|avrt|tlhelp32|psapi|pdh"
    r"|pdhmsg|dbghelp|objbase|combaseapi|initguid|shlobj|shellapi|shlwapi|knownfolders|bcrypt|ntstatus"
    r"|processthreadsapi|synchapi|restartmanager|powrprof|userenv|mf[a-z]*|codecapi|strmif|dwmapi|dxgi"
    r"|d3d[0-9]*|mmdeviceapi|audioclient|xinput|setupapi|hidsdi|versionhelpers|sddl|aclapi|direct"
    r"|process|conio|ntdef)\.h))$")
SIDE_FILE = re.compile(r"^(?:linux|windows)(?:_.*)?\.(?:cpp|h|c|inc)$")
SIDE_ASM = re.compile(r"^(.*)_(linux|windows)\.S$")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
MAY_LINE = re.compile(r"^May call:\s*(.*)$", re.M)


def layer_of(folder):
    """The layer of a folder path under runtime/ ("gpu/mem/x" -> the longest key of MAY it starts
    with), "" for the top, None for a folder outside the layers (shaders/)."""
    if folder == "":
        return ""
    parts = folder.split("/")
    if parts[0] in NOT_LAYERS:
        return None
    for n in range(len(parts), 0, -1):
        key = "/".join(parts[:n])
        if key in MAY:
            return key
    return parts[0]  # no layer: reported as such by the top's check


def is_layer_folder(name):
    """Whether a top folder of runtime/ is a layer or holds layers."""
    return name in MAY or any(k.startswith(name + "/") for k in MAY)


def may_text(layer):
    return ", ".join(MAY[layer]) if MAY[layer] else "nothing"


def scope(relpath):
    """Where a path from runtime/ lives for the check: its layer, or "layer/sub" in a layer of
    SUBLAYERS ("layer/" for a file outside its sub-layers), "" at the top."""
    parts = relpath.replace(os.sep, "/").split("/")
    if len(parts) == 1:
        return ""
    if parts[0] in SUBLAYERS:
        return f"{parts[0]}/{parts[1]}" if len(parts) > 2 else f"{parts[0]}/"
    return layer_of("/".join(parts[:-1])) or parts[0]


def scope_may(sc):
    """What a scope may use besides its own folder: a sub-layer the lower sub-layers, lowest last,
    then its layer's."""
    if sc in MAY:
        return list(MAY[sc])
    layer, _, sub = sc.partition("/")
    if not sub:
        return list(MAY.get(layer, []))
    subs = SUBLAYERS[layer]
    return (subs[:subs.index(sub)][::-1] if sub in subs else []) + MAY[layer]


def rt_rel(src):
    """A source path from the tree's root as a path from runtime/."""
    return src[len("runtime/"):] if src.startswith("runtime/") else src


def sub_ok(a, b):
    """Whether a file at runtime path A may use one at B as far as sub-layers go."""
    sa, sb = scope(a), scope(b)
    if "/" not in sa or sa.split("/")[0] != sb.split("/")[0]:
        return True
    return sa == sb or sb.split("/")[1] in scope_may(sa)


def read_allow(allow_dir, sep):
    """The lines of DIR/*.txt holding SEP (" -> " for includes, " => " for calls)."""
    allowed = set()
    if allow_dir and os.path.isdir(allow_dir):
        for name in sorted(os.listdir(allow_dir)):
            if name.endswith(".txt"):
                with open(os.path.join(allow_dir, name), encoding="utf-8") as f:
                    allowed |= {ln.strip() for ln in f if sep in ln and not ln.startswith("#")}
    return allowed


def check(root, allow_dir=None):
    rt = os.path.join(root, "runtime")
    out = []
    # 1. the top
    for f in sorted(os.listdir(rt)):
        p = os.path.join(rt, f)
        if os.path.isdir(p):
            if not is_layer_folder(f) and f not in NOT_LAYERS:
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
    for layer, subs in SUBLAYERS.items():
        d = os.path.join(rt, layer)
        for f in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if f == "README.md":
                continue
            if f not in subs:
                out.append(f"runtime/{layer}/{f}: outside the sub-layers of {layer} ({', '.join(subs)})")
                continue
            readme = os.path.join(d, f, "README.md")
            want = scope_may(f"{layer}/{f}")
            said = None
            if os.path.exists(readme):
                with open(readme, encoding="utf-8") as r:
                    m = MAY_LINE.search(r.read())
                said = [x.strip() for x in m.group(1).rstrip(".").split(",")] if m else None
            if said is None or sorted(said) != sorted(want or ["nothing"]):
                out.append(f"runtime/{layer}/{f}/README.md: \"May call:\" must read: "
                           f"{', '.join(want) or 'nothing'}")
    # 3. the includes
    allowed = read_allow(allow_dir, " -> ")
    seen = set()
    for d, dirs, files in os.walk(rt):
        rel = os.path.relpath(d, rt)
        folder = layer_of("" if rel == "." else rel.replace(os.sep, "/"))
        if folder is None:
            dirs[:] = []
            continue
        for fn in sorted(files):
            if not fn.endswith(SOURCE_EXT):
                continue
            path = os.path.join(d, fn)
            relpath = os.path.relpath(path, root)
            # 5. the systems' sides
            if folder != "platform" and SIDE_FILE.match(fn):
                out.append(f"{relpath}: a file of one system's side outside runtime/platform/")
            m = SIDE_ASM.match(fn)
            if m:
                other = "windows" if m.group(2) == "linux" else "linux"
                if not any(os.path.exists(os.path.join(d, f"{m.group(1)}{x}.S")) for x in ("", "_" + other)):
                    out.append(f"{relpath}: no counterpart for {other} beside it "
                               f"({m.group(1)}.S or {m.group(1)}_{other}.S)")
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                lines = f.read().split("\n")
            for n, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = m.group(1) or m.group(2)
                if (folder != "platform" and OS_HEADER.match(inc) and not os.path.exists(os.path.join(rt, inc))
                        and not (m.group(1) and os.path.exists(os.path.join(d, inc)))):
                    out.append(f"{relpath}:{n}: <{inc}> is an OS header: only runtime/platform/ includes one")
                    continue
                what = check_include(rt, root, folder, d, inc, angle=m.group(2) is not None)
                if not what:
                    continue
                key = f"{relpath} -> {inc}"
                if key in allowed:
                    seen.add(key)
                    continue
                sc = scope(os.path.relpath(path, rt))
                may = ", ".join(scope_may(sc)) or "nothing" if folder else "everything"
                out.append(f"{relpath}:{n}: {what}; {sc or 'the top'} may include: {may}")
    for key in sorted(allowed - seen):
        out.append(f"{key}: listed as allowed but no longer included: take it off the list")
    return out


def check_include(rt, root, folder, here, inc, angle=False):
    """Why an include is wrong, or None."""
    if inc.startswith("profiles/"):
        if os.path.exists(os.path.join(root, inc)):
            return None if folder in PROFILES_FROM else f"\"{inc}\" is a game profile, taken by services and nvn only"
        return None
    # The tree's root is on the runtime's include path too (for profiles/): "runtime/..." reaches a
    # runtime header round the layers' spelling, and is judged as that header and refused.
    if inc.startswith("runtime/") and os.path.exists(os.path.join(root, inc)):
        short = inc[len("runtime/"):]
        why = check_include(rt, root, folder, here, short, angle=True)
        if why:
            return why.replace(f'"{short}"', f'"{inc}"', 1)
        return f"\"{inc}\" is reached through the tree's root: spell it \"{short}\""
    # As the compiler resolves it: a quoted one beside the includer first, then runtime/.
    beside = os.path.normpath(os.path.join(here, inc))
    target = None
    if not angle and os.path.exists(beside) and beside.startswith(rt + os.sep):
        target = os.path.relpath(beside, rt)
        if "/" not in inc and folder:
            return f"\"{inc}\" must be spelt with its folder: \"{target}\""
    elif os.path.exists(os.path.join(rt, inc)):
        target = os.path.normpath(inc)
    if target is None:
        return None  # a system or generated header
    tf = layer_of(os.path.dirname(target).replace(os.sep, "/"))
    if tf is None:
        return None
    if tf == "":
        return None if folder == "" else f"\"{inc}\" is a top header, included from the top only"
    if tf == folder and not sub_ok(os.path.relpath(os.path.join(here, "x"), rt), target):
        return f"\"{inc}\" is of a higher sub-layer ({scope(target)})"
    if folder == "" or tf == folder or tf in MAY.get(folder, []):
        return None
    return f"\"{inc}\" is of a higher layer ({tf})"


SKIP = 77
STRONG = set("TDBRCGSu")  # global definitions (u: GNU unique)
WEAK = set("WV")
UNDEF = set("Uwv")


def may_call(folder, target):
    """Whether an object of FOLDER ("" for the top) may use one of TARGET."""
    if target is None:  # defined outside runtime/ (profiles, generated code)
        return True
    if target == "":
        return folder == ""
    return folder == "" or target == folder or target in MAY.get(folder, [])


def object_sources(objdir, root=None):
    """{object path: (source path "runtime/...", layer folder or "" for the top)}, or None for unity
    batches. With root, an object whose source is gone (a build folder that outlived a move) is
    left out."""
    objs = {}
    for d, _, files in os.walk(objdir):
        for fn in files:
            if not fn.endswith(".o"):
                continue
            path = os.path.join(d, fn)
            src = os.path.relpath(path, objdir)[:-2].replace(os.sep, "/")
            if src.startswith("Unity/") or "/unity_" in src or fn.startswith("unity_"):
                return None
            if root and src.startswith("runtime/") and not os.path.exists(os.path.join(root, src)):
                continue
            if src.startswith("runtime/"):
                folder = layer_of("/".join(src.split("/")[1:-1]))
            else:
                folder = None
            objs[path] = (src, folder)
    return objs


def nm_symbols(paths):
    """{object path: [(symbol, type letter)]} of global symbols, names mangled."""
    nm = os.environ.get("NM", "nm")
    out = {p: [] for p in paths}
    paths = sorted(paths)
    for i in range(0, len(paths), 200):
        chunk = paths[i:i + 200]
        text = subprocess.run([nm, "-A", "-P", "-g"] + chunk, check=True, capture_output=True,
                              text=True, errors="surrogateescape").stdout
        for line in text.splitlines():
            # "path: symbol type [value size]"
            head, _, rest = line.partition(": ")
            fields = rest.split()
            if head in out and len(fields) >= 2:
                out[head].append((fields[0], fields[1]))
    return out


def demangle(names):
    names = sorted(names)
    if not names or not shutil.which("c++filt"):
        return {n: n for n in names}
    text = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True, capture_output=True,
                          text=True).stdout
    return dict(zip(names, text.splitlines()))


def check_calls(objdir, allow_dir=None, root=None):
    """The complaints about upward calls, or None when the objects cannot tell (unity batches)."""
    if not os.path.isdir(objdir):
        return None
    objs = object_sources(objdir, root)
    if not objs:
        return None
    syms = nm_symbols(objs)
    strong, weak = {}, {}
    for path, rows in syms.items():
        for name, t in rows:
            if t in STRONG:
                strong.setdefault(name, []).append(path)
            elif t in WEAK:
                weak.setdefault(name, []).append(path)

    def definer(name):
        if name in strong:
            return strong[name]
        if len(weak.get(name, [])) == 1:
            return weak[name]
        return []  # outside kez_rt, or an inline copy in many objects

    found = []  # (referrer source, its folder, symbol, definer source, definer folder)
    for path, rows in syms.items():
        src, folder = objs[path]
        if folder is None:
            continue
        for name, t in rows:
            if t in UNDEF:
                defs = definer(name)
            elif t in WEAK:
                defs = strong.get(name, [])  # a stand-in replaced at link time
            else:
                continue
            if not defs or any(may_call(folder, objs[d][1]) and sub_ok(rt_rel(src), rt_rel(objs[d][0]))
                               for d in defs):
                continue
            found.append((src, folder, name, objs[defs[0]][0], objs[defs[0]][1]))
    plain = demangle({f[2] for f in found})
    allowed = read_allow(allow_dir, " => ")
    seen = set()
    out = []
    for src, folder, name, dsrc, dfolder in sorted(found, key=lambda f: (f[0], plain[f[2]])):
        key = f"{src} => {plain[name]}"
        if key in allowed:
            seen.add(key)
            continue
        if dfolder == folder:  # a higher sub-layer
            sc, dsc = scope(rt_rel(src)), scope(rt_rel(dsrc))
            out.append(f"{src}: uses {plain[name]} of {dsrc}, a higher sub-layer ({dsc}); "
                       f"{sc} may call: {', '.join(scope_may(sc))}")
            continue
        may = may_text(folder) if folder else "everything"
        out.append(f"{src}: uses {plain[name]} of {dsrc}, a higher layer ({dfolder or 'the top'}); "
                   f"{folder} may call: {may}")
    for key in sorted(allowed - seen):
        out.append(f"{key}: listed as allowed but no longer used: take it off the list")
    return out


def self_test_calls():
    """Complaints wanted and got from a few compiled objects, or None without a C compiler."""
    cc = shutil.which(os.environ.get("CC", "cc"))
    if not cc:
        return None
    with tempfile.TemporaryDirectory() as objdir:
        files = {
            "runtime/core/kern.c": "int vk_draw(void); __attribute__((weak)) void note(void) {}\n"
                                   "int kern(void) { note(); return vk_draw(); }\n",
            "runtime/gpu/vk.c": "int kern(void); int vk_draw(void) { return kern(); }\n",
            "runtime/present/post.c": "void note(void) {}\n",
            "runtime/base/log.c": "int boot_done(void); int log_up(void) { return boot_done(); }\n",
            "runtime/boot.c": "int kern(void); int boot_done(void) { return kern(); }\n",
            "runtime/core/sched/tick.c": "int vk_draw(void); int kern(void);\n"
                                         "int tick(void) { return vk_draw() + kern(); }\n",
        }
        for src, text in files.items():
            c = os.path.join(objdir, "src", src)
            os.makedirs(os.path.dirname(c), exist_ok=True)
            with open(c, "w", encoding="utf-8") as f:
                f.write(text)
            o = os.path.join(objdir, "obj", src + ".o")
            os.makedirs(os.path.dirname(o), exist_ok=True)
            subprocess.run([cc, "-c", "-O0", "-o", o, c], check=True)
        allow = os.path.join(objdir, "allow")
        os.makedirs(allow)
        with open(os.path.join(allow, "calls.txt"), "w", encoding="utf-8") as f:
            f.write("runtime/base/log.c => boot_done\nruntime/gpu/vk.c => gone\n")
        got = check_calls(os.path.join(objdir, "obj"), allow)
        os.makedirs(os.path.join(objdir, "obj", "Unity"))
        os.rename(os.path.join(objdir, "obj", "runtime", "gpu", "vk.c.o"),
                  os.path.join(objdir, "obj", "Unity", "unity_0_c.c.o"))
        if check_calls(os.path.join(objdir, "obj"), allow) is not None:
            got.append("unity batches not skipped")
    return got


def self_test_sublayers():
    """The complaints got and wanted from a small tree of gpu's sub-layers (the calls when a C
    compiler is there)."""
    with tempfile.TemporaryDirectory() as root:
        rt = os.path.join(root, "runtime")
        files = {
            "gpu/README.md": "May call: nvn, services, core, base, platform\n",
            "gpu/device/README.md": "May call: nvn, services, core, base, platform\n",
            "gpu/mem/README.md": "May call: services\n",
            "gpu/stray.c": "",
            "gpu/device/dev.c": '#include "gpu/mem/pool.h"\nint pool_n(void); int dev(void) { return pool_n(); }\n',
            "gpu/mem/pool.h": '#pragma once\n#include "gpu/device/dev.h"\n',
            "gpu/device/dev.h": "#pragma once\n",
            "gpu/mem/pool.c": "int dev(void); int pool_n(void) { return dev(); }\n",
            "present/post.c": '#include "gpu/mem/pool.h"\nint pool_n(void); int post(void) { return pool_n(); }\n',
        }
        for path, text in files.items():
            p = os.path.join(rt, path)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w", encoding="utf-8") as f:
                f.write(text)
        got = [g for g in check(root) if g.startswith("runtime/gpu/")]
        want = [
            "runtime/gpu/stray.c: outside the sub-layers of gpu",
            "runtime/gpu/mem/README.md: \"May call:\" must read: device, nvn, services, core, base, platform",
            "runtime/gpu/device/dev.c:1: \"gpu/mem/pool.h\" is of a higher sub-layer (gpu/mem); "
            "gpu/device may include: nvn",
        ]
        cc = shutil.which(os.environ.get("CC", "cc"))
        if cc:
            for path in ("gpu/device/dev.c", "gpu/mem/pool.c", "present/post.c"):
                o = os.path.join(root, "obj", "runtime", path + ".o")
                os.makedirs(os.path.dirname(o), exist_ok=True)
                subprocess.run([cc, "-c", "-O0", "-I", rt, "-o", o, os.path.join(rt, path)], check=True)
            got += check_calls(os.path.join(root, "obj"))
            want.append("runtime/gpu/device/dev.c: uses pool_n of runtime/gpu/mem/pool.c, a higher sub-layer "
                        "(gpu/mem); gpu/device may call: nvn")
    return got, want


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
        put("core/mem.cpp", '#include "core/mem.h"\n#include "gpu/device/vk.h"\n#include "mem.h"\n#include <vector>\n')
        put("gpu/device/vk.h", "#pragma once\n")
        for sub in SUBLAYERS["gpu"]:
            put(f"gpu/{sub}/README.md", f"May call: {', '.join(scope_may('gpu/' + sub))}\n")
        put("stray.cpp", "int x;\n")
        # The systems' sides: OS headers and side files in the platform layer only; an assembly
        # variant beside its counterpart.
        put("platform/linux_fs.cpp", "#include <unistd.h>\n#include <sys/stat.h>\n")
        put("platform/windows_fs.cpp", "#include <Windows.h>\n#include <winhttp.h>\n")
        put("platform/fiber_linux.S", "")
        put("platform/fiber_windows.S", "")
        put("core/stub.S", "")
        put("core/stub_windows.S", "")
        put("core/lone_windows.S", "")
        put("base/windows_time.cpp", "")
        put("base/clock.cpp", "#include <ctime>\n#include <csignal>\n#include <sys/time.h>\n#include <windows.h>\n"
            "#include <strings.h>\n#include <vulkan/vulkan.h>\n")
        # A sub-folder is its layer's; angle brackets are no way round.
        # Nor is the tree's root, which the runtime's include path holds too.
        put("core/sched/run.cpp", '#include "core/mem.h"\n#include <gpu/device/vk.h>\n#include <vector>\n'
            '#include "runtime/gpu/device/vk.h"\n#include <runtime/base/log.h>\n')
        # A sub-folder with a key of its own is a layer of its own, below its parent here (a layer
        # without sub-layers, so that the folder is not taken for a stray one).
        put("stream/low/README.md", "Holds sockets.\nMay call: services, core, base, platform\n")
        put("stream/README.md", f"Holds the server.\nMay call: stream/low, {may_text('stream')}\n")
        put("stream/low/sock.h", "#pragma once\n")
        put("stream/low/sock.cpp", '#include "stream/low/sock.h"\n#include "stream/host.h"\n')
        put("stream/host.h", "#pragma once\n")
        put("stream/host.cpp", '#include "stream/low/sock.h"\n')
        saved = dict(MAY), list(ORDER)
        MAY["stream/low"] = ["services", "core", "base", "platform"]
        MAY["stream"] = MAY["stream"] + ["stream/low"]
        ORDER.insert(ORDER.index("stream"), "stream/low")
        try:
            got = check(root)
        finally:
            MAY.clear()
            MAY.update(saved[0])
            ORDER[:] = saved[1]
    want = [
        "runtime/stray.cpp: a file at the top",
        "runtime/ui/README.md: \"May call:\" must read",
        "runtime/core/mem.cpp:2: \"gpu/device/vk.h\" is of a higher layer (gpu)",
        "runtime/core/mem.cpp:3: \"mem.h\" must be spelt with its folder",
        "runtime/core/sched/run.cpp:2: \"gpu/device/vk.h\" is of a higher layer (gpu)",
        "runtime/core/sched/run.cpp:4: \"runtime/gpu/device/vk.h\" is of a higher layer (gpu)",
        "runtime/core/sched/run.cpp:5: \"runtime/base/log.h\" is reached through the tree's root: "
        "spell it \"base/log.h\"",
        "runtime/stream/low/sock.cpp:2: \"stream/host.h\" is of a higher layer (stream)",
        "runtime/core/lone_windows.S: no counterpart for linux beside it",
        "runtime/base/windows_time.cpp: a file of one system's side outside runtime/platform/",
        "runtime/base/clock.cpp:3: <sys/time.h> is an OS header",
        "runtime/base/clock.cpp:4: <windows.h> is an OS header",
        "runtime/base/clock.cpp:5: <strings.h> is an OS header",
    ]
    ok = len(got) == len(want) and all(any(g.startswith(w) for g in got) for w in want)
    sub_got, sub_want = self_test_sublayers()
    ok = ok and len(sub_got) == len(sub_want) and all(any(g.startswith(w) for g in sub_got) for w in sub_want)
    got, want = got + sub_got, want + sub_want
    calls = self_test_calls()
    if calls is None:
        print("self-test: no C compiler, the calls check is not tried")
    else:
        want_calls = [
            "runtime/core/kern.c: uses note of runtime/present/post.c, a higher layer (present)",
            "runtime/core/kern.c: uses vk_draw of runtime/gpu/vk.c, a higher layer (gpu)",
            "runtime/core/sched/tick.c: uses vk_draw of runtime/gpu/vk.c, a higher layer (gpu)",
            "runtime/gpu/vk.c => gone: listed as allowed but no longer used",
        ]
        ok = ok and len(calls) == len(want_calls) and all(
            any(c.startswith(w) for c in calls) for w in want_calls)
        got = got + calls
        want = want + want_calls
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
    if "--objects" in args:
        out = check_calls(args[args.index("--objects") + 1], allow, root)
        if out is None:
            print("no per-source objects of the runtime there (unity batches?): calls not checked")
            return SKIP
    else:
        out = check(root, allow)
    for line in out:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
