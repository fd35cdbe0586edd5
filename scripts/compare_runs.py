#!/usr/bin/env python3
"""Compare what two runs of the program showed and played (the Linux run and the Windows run).

usage: compare_runs.py pictures A.png B.png [TOLERANCE]
       compare_runs.py sound A.raw B.raw [TOLERANCE]
       compare_runs.py shown A.png

pictures: two screenshots (KEZ_SHOTS) of the same size whose every channel of every pixel differs
by at most TOLERANCE codes (default 1).
sound: two raw dumps (KEZ_AUDIO_DUMP: interleaved stereo 32-bit floats) that hold the same samples
from the first sound to the last (the silence before and after is left out: the two runs' devices
start and end at their own times), each within TOLERANCE (default 1e-6).
shown: a screenshot in which a pixel is not black (a picture was shown, not an empty window).
Prints one line saying what was compared and exits 0 when they match, 1 when they do not.
"""
import array
import struct
import sys
import zlib


def read_png(path):
    """Width, height, channels and the rows' bytes of an 8-bit, non-interlaced RGB(A) PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s: not a PNG file" % path)
    at, idat, head = 8, [], None
    while at + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        at += 12 + n
    if not head:
        sys.exit("%s: no IHDR" % path)
    w, h, depth, colour, _, _, interlace = head
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or not channels or interlace:
        sys.exit("%s: only 8-bit RGB or RGBA without interlacing is read" % path)
    raw = zlib.decompress(b"".join(idat))
    stride = w * channels
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(h):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif kind != 0:
                sys.exit("%s: unknown row filter %d" % (path, kind))
        rows.append(bytes(line))
        prev = line
    return w, h, channels, rows


def pictures(a, b, tol):
    wa, ha, ca, ra = read_png(a)
    wb, hb, cb, rb = read_png(b)
    if (wa, ha) != (wb, hb):
        print("pictures: %s is %dx%d, %s is %dx%d" % (a, wa, ha, b, wb, hb))
        return 1
    worst, count = 0, 0
    for y in range(ha):
        for x in range(wa):
            for k in range(3):  # the colour channels; alpha is the swapchain's, not the picture's
                d = abs(ra[y][x * ca + k] - rb[y][x * cb + k])
                if d > tol:
                    count += 1
                worst = max(worst, d)
    print("pictures: %s and %s, %dx%d: largest difference %d code(s), %d channel(s) beyond %d" %
          (a, b, wa, ha, worst, count, tol))
    return 0 if count == 0 else 1


def shown(a):
    w, h, c, rows = read_png(a)
    lit = sum(1 for row in rows for x in range(w) if any(row[x * c + k] for k in range(3)))
    print("shown: %s, %dx%d: %d pixel(s) not black" % (a, w, h, lit))
    return 0 if lit else 1


def sounding(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    if sys.byteorder != "little":
        samples.byteswap()
    first = next((i for i, v in enumerate(samples) if v != 0.0), len(samples))
    last = next((i for i in range(len(samples) - 1, -1, -1) if samples[i] != 0.0), -1)
    # Whole frames: a sound starts on its frame's left sample.
    first -= first % 2
    return samples[first:last + 1 + (last + 1) % 2] if last >= first else array.array("f")


def sound(a, b, tol):
    sa, sb = sounding(a), sounding(b)
    if not sa or not sb:
        print("sound: %s has %d sounding samples, %s has %d" % (a, len(sa), b, len(sb)))
        return 1
    if len(sa) != len(sb):
        print("sound: %s sounds for %d frames, %s for %d" % (a, len(sa) // 2, b, len(sb) // 2))
        return 1
    worst = max(abs(x - y) for x, y in zip(sa, sb))
    print("sound: %s and %s, %d frames from the first sound to the last: largest difference %.3g (at most %g)" %
          (a, b, len(sa) // 2, worst, tol))
    return 0 if worst <= tol else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "shown":
        return shown(sys.argv[2])
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("pictures", "sound"):
        sys.exit(__doc__)
    if sys.argv[1] == "pictures":
        return pictures(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) == 5 else 1)
    return sound(sys.argv[2], sys.argv[3], float(sys.argv[4]) if len(sys.argv) == 5 else 1e-6)


if __name__ == "__main__":
    sys.exit(main())
