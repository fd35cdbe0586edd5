#!/usr/bin/env python3
"""Writes update packages for the updater's tests with Python's zipfile.

usage: updater_zip.py < specs   (one JSON object a line, a package each)

spec: {"out": PATH, "entries": [ENTRY...], "declare": {NAME: SIZE}, "cut": N}
ENTRY: {"name": str, "type": "file" | "dir" | "symlink" | "chr", "mode": int (permission bits),
        "data": str (bytes as Latin-1; a link's target), "zeros": int (that many zero bytes instead)}
"declare" rewrites the uncompressed size an entry declares in both of its headers; "cut" drops the
package's last N bytes. Files are deflated.
"""
import json
import stat
import struct
import sys
import zipfile

KINDS = {"file": stat.S_IFREG, "dir": stat.S_IFDIR, "symlink": stat.S_IFLNK, "chr": stat.S_IFCHR}


def write(spec):
    out = spec["out"]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in spec["entries"]:
            kind = e.get("type", "file")
            info = zipfile.ZipInfo(e["name"], (2024, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the mode is in the upper half of the external attributes
            info.external_attr = (KINDS[kind] | e.get("mode", 0o644)) << 16
            if kind == "dir":
                info.external_attr |= 0x10
            info.compress_type = zipfile.ZIP_DEFLATED
            data = b"\0" * e["zeros"] if "zeros" in e else e.get("data", "").encode("latin-1")
            z.writestr(info, data)
    raw = bytearray(open(out, "rb").read())
    for name, size in spec.get("declare", {}).items():
        key = name.encode("latin-1")
        # Local header: size at 22, name length at 26, name at 30; central header: 24, 28, 46.
        for sig, size_at, len_at, name_at in ((b"PK\3\4", 22, 26, 30), (b"PK\1\2", 24, 28, 46)):
            at = raw.find(sig)
            while at >= 0:
                n = struct.unpack_from("<H", raw, at + len_at)[0]
                if raw[at + name_at:at + name_at + n] == key:
                    struct.pack_into("<I", raw, at + size_at, size)
                at = raw.find(sig, at + 4)
    if spec.get("cut"):
        del raw[-spec["cut"]:]
    open(out, "wb").write(raw)


for line in sys.stdin:
    if line.strip():
        write(json.loads(line))
