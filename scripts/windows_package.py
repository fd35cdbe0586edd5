#!/usr/bin/env python3
"""The Windows program's packages, made from the Windows build's bin folder.

usage: windows_package.py BIN_DIR README OUT_DIR

Writes OUT_DIR/kez-vantor-win64.zip (the program, its DLLs and README as README.txt) and
OUT_DIR/kez-vantor-win64-sample.zip (the same with the sample game: kez-game.dll, its ExeFS and
RomFS folders and its shader store). Each holds one folder, kez-vantor-win64/, that runs as
unpacked. FILES is the one list of what goes in. A zip is written beside its name and then put in
its place, so a failed run leaves no half package.
"""
import os
import sys
import zipfile

PROGRAM, SAMPLE = "program", "sample"
TOP = "kez-vantor-win64"

# (path in BIN_DIR, the package it starts in, required). A folder goes in whole; the sample
# package holds everything the program package holds.
FILES = [
    ("kez-vantor.exe", PROGRAM, True),
    ("kez-updater.exe", PROGRAM, False),  # when the Windows build has the updater
    ("SDL2.dll", PROGRAM, True),  # loaded at run time from the program's folder
    ("kez-game.dll", SAMPLE, True),
    ("sample-game/exefs", SAMPLE, True),
    ("sample-game/romfs", SAMPLE, True),
    ("shaders", SAMPLE, True),  # the sample game's translated shaders, named by their keys
]


def entries(bin_dir, path):
    """(file on disk, name in the zip) of a file or of every file under a folder, sorted."""
    full = os.path.join(bin_dir, path)
    if os.path.isfile(full):
        return [(full, path)]
    out = []
    for root, dirs, files in os.walk(full):
        dirs.sort()
        for f in sorted(files):
            on_disk = os.path.join(root, f)
            out.append((on_disk, os.path.relpath(on_disk, bin_dir).replace(os.sep, "/")))
    return out


def write_zip(target, readme_text, items):
    part = target + ".part"
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr(TOP + "/README.txt", readme_text)
        for on_disk, name in items:
            z.write(on_disk, TOP + "/" + name)
    os.replace(part, target)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    bin_dir, readme, out_dir = sys.argv[1:4]
    with open(readme, encoding="utf-8") as f:
        # For Notepad and the like: CR LF line ends.
        readme_text = f.read().replace("\r\n", "\n").replace("\n", "\r\n")
    program, sample, missing = [], [], []
    for path, package, required in FILES:
        found = entries(bin_dir, path) if os.path.exists(os.path.join(bin_dir, path)) else []
        if not found:
            if required:
                missing.append(path)
            else:
                print("windows_package: %s is not built; the packages go without it" % path)
            continue
        (program if package == PROGRAM else sample).extend(found)
    if missing:
        sys.exit("windows_package: not in %s: %s" % (bin_dir, ", ".join(missing)))
    for name, items in (("kez-vantor-win64.zip", program), ("kez-vantor-win64-sample.zip", program + sample)):
        target = os.path.join(out_dir, name)
        write_zip(target, readme_text, items)
        print("windows_package: %s, %d files, %d bytes" % (target, len(items) + 1, os.path.getsize(target)))


if __name__ == "__main__":
    main()
