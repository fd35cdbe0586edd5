#!/usr/bin/env python3
"""Write the definitions of the Vulkan commands that the system's loader exports (core 1.0 to 1.3,
VK_KHR_surface, VK_KHR_swapchain), each one forwarding to the loader's own command through a slot
that runtime/gpu/device/vk_loader.cpp fills when the command is first called.

usage: vk_commands.py VULKAN_CORE_H OUT_H OUT_INC
OUT_H: VKL_COUNT and VKL_NAMES (the commands' names in slot order); OUT_INC: the definitions.
"""
import re
import sys

SECTIONS = {"VK_VERSION_1_0", "VK_VERSION_1_1", "VK_VERSION_1_2", "VK_VERSION_1_3", "VK_KHR_surface",
            "VK_KHR_swapchain"}
SECTION = re.compile(r"^#define (VK_[A-Za-z0-9_]+) 1$")
PROTO = re.compile(r"^VKAPI_ATTR (.+?) VKAPI_CALL (vk\w+)\((.*?)\);", re.S | re.M)
PARAM = re.compile(r"^(.*?)\b(\w+)\s*(\[\w+\])?$", re.S)


def commands(text):
    # Each prototype belongs to the last feature or extension defined above it.
    pos = 0
    marks = []
    for line in text.splitlines(keepends=True):
        m = SECTION.match(line.rstrip("\n"))
        if m:
            marks.append((pos, m.group(1)))
        pos += len(line)
    out = []
    for m in PROTO.finditer(text):
        section = None
        for at, name in marks:
            if at > m.start():
                break
            section = name
        if section not in SECTIONS:
            continue
        params = []
        raw = " ".join(m.group(3).split())
        if raw and raw != "void":
            for p in raw.split(","):
                pm = PARAM.match(p.strip())
                if not pm:
                    sys.exit("vk_commands.py: cannot read the parameter '%s' of %s" % (p, m.group(2)))
                params.append((pm.group(1).strip(), pm.group(3) or ""))
        out.append((" ".join(m.group(1).split()), m.group(2), params))
    return out


def write(path, text):
    # Unchanged files keep their time: nothing that includes them is built again.
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        cmds = commands(f.read())
    if not cmds:
        sys.exit("vk_commands.py: no command found in %s" % sys.argv[1])
    head = "// Made by cmake/vk_commands.py from %s." % sys.argv[1].rsplit("/", 1)[-1]
    lines = [head, "#pragma once", "#define VKL_COUNT %d" % len(cmds), "#define VKL_NAMES \\"]
    lines += ['    "%s", \\' % name for _, name, _ in cmds]
    write(sys.argv[2], "\n".join(lines) + "\n\n")
    lines = [head]
    for i, (ret, name, params) in enumerate(cmds):
        decl = ", ".join("%s a%d%s" % (t, k, arr) for k, (t, arr) in enumerate(params))
        args = ", ".join("a%d" % k for k in range(len(params)))
        call = "((PFN_%s)vkl_fn(%d))(%s)" % (name, i, args)
        lines.append("VKAPI_ATTR %s VKAPI_CALL %s(%s) {" % (ret, name, decl or "void"))
        lines.append("    %s%s;" % ("" if ret == "void" else "return ", call))
        lines.append("}")
    write(sys.argv[3], "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
