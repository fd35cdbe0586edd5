#!/usr/bin/env python3
"""Compare what two runs of the program showed and played (the Linux run and the Windows run).

usage: compare_runs.py pictures A.png B.png [TOLERANCE]
       compare_runs.py sound A.raw B.raw [TOLERANCE]
       compare_runs.py shown A.png

pictures: two screenshots (KEZ_SHOTS) of the same size whose every channel of every pixel differs
by at most TOLERANCE codes (default 1).
sound: two raw dumps (KEZ_AUDIO_DUMP: interleaved stereo 32-bit floats) that hold the same sounds,
each within TOLERANCE (default 1e-6). A sound is a stretch of samples between silences of at least
a render period (240 frames of zeros); the silences themselves are left out, whatever their length:
a dump holds every period a renderer rendered, and a renderer on its own clock renders as many
silent periods before the game starts a sound or stops it as the game's thread takes to get there.
shown: a screenshot in which a pixel is not black (a picture was shown, not an empty window).
Prints one line saying what was compared and exits 0 when they match, 1 when they do not.

usage: compare_runs.py --self-test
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


# Frames of zeros that part two sounds: one render period.
SILENCE = 240


def sounds(samples):
    """The stretches of stereo frames between silences of at least SILENCE frames, as (first frame,
    samples) pairs; a silence shorter than that stays inside its sound."""
    frames = len(samples) // 2
    out, start, last = [], None, None
    for i in range(frames):
        if samples[2 * i] != 0.0 or samples[2 * i + 1] != 0.0:
            if start is not None and i - last > SILENCE:
                out.append((start, samples[2 * start:2 * last + 2]))
                start = None
            if start is None:
                start = i
            last = i
    if start is not None:
        out.append((start, samples[2 * start:2 * last + 2]))
    return out


def read_floats(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def same_sounds(a, b, tol, name_a="A", name_b="B"):
    """0 and a line when the two dumps' samples hold the same sounds within tol, else 1 and why."""
    sa, sb = sounds(a), sounds(b)
    if not sa or not sb:
        return 1, "sound: %s has %d sounds, %s has %d" % (name_a, len(sa), name_b, len(sb))
    if len(sa) != len(sb):
        return 1, "sound: %s has %d sounds (from frames %s), %s has %d (from frames %s)" % (
            name_a, len(sa), [f for f, _ in sa], name_b, len(sb), [f for f, _ in sb])
    worst, frames = 0.0, 0
    for k, ((fa, xa), (fb, xb)) in enumerate(zip(sa, sb)):
        if len(xa) != len(xb):
            return 1, "sound: sound %d lasts %d frames in %s (from frame %d), %d in %s (from frame %d)" % (
                k + 1, len(xa) // 2, name_a, fa, len(xb) // 2, name_b, fb)
        d = max(abs(x - y) for x, y in zip(xa, xb))
        if d > tol:
            at = next(i for i in range(len(xa)) if abs(xa[i] - xb[i]) > tol) // 2
            return 1, "sound: sound %d differs by %.3g at its frame %d (frame %d of %s, %d of %s), more than %g" % (
                k + 1, d, at, fa + at, name_a, fb + at, name_b, tol)
        worst, frames = max(worst, d), frames + len(xa) // 2
    return 0, "sound: %s and %s, %d sounds of %d frames in all: largest difference %.3g (at most %g)" % (
        name_a, name_b, len(sa), frames, worst, tol)


def sound(a, b, tol):
    rc, line = same_sounds(read_floats(a), read_floats(b), tol, a, b)
    print(line)
    return rc


def self_test():
    """The comparison on small made-up dumps: what must match and what must not."""
    def dump(*parts):  # ("tone", frames, scale) or ("quiet", frames)
        out = array.array("f")
        for p in parts:
            for t in range(p[1]):
                v = p[2] * (0.5 + (t % 7) / 10.0) if p[0] == "tone" else 0.0
                out.extend((v, -v))
        return out
    tone, quiet = "tone", "quiet"
    cases = [
        # name, A, B, match
        ("the same", dump((quiet, 48), (tone, 500, 1)), dump((quiet, 48), (tone, 500, 1)), True),
        ("a longer silence before", dump((quiet, 48), (tone, 500, 1)), dump((quiet, 960), (tone, 500, 1)), True),
        ("a longer silence between two sounds",
         dump((tone, 300, 1), (quiet, 240), (tone, 300, 1)), dump((tone, 300, 1), (quiet, 720), (tone, 300, 1)), True),
        ("a short gap inside a sound is the sound's",
         dump((tone, 300, 1), (quiet, 100), (tone, 300, 1)), dump((tone, 300, 1), (quiet, 101), (tone, 300, 1)), False),
        ("a sound louder in one", dump((tone, 500, 1)), dump((tone, 500, 1.001)), False),
        ("a sound longer in one", dump((tone, 500, 1)), dump((tone, 740, 1)), False),
        ("a sound missing in one", dump((tone, 300, 1), (quiet, 480), (tone, 300, 1)), dump((tone, 300, 1)), False),
        ("no sound", dump((quiet, 500)), dump((quiet, 500)), False),
    ]
    failed = 0
    for name, a, b, want in cases:
        rc, line = same_sounds(a, b, 1e-6)
        if (rc == 0) != want:
            print("compare_runs self-test: %s: %s, expected %s" % (name, line, "a match" if want else "no match"))
            failed += 1
    print("compare_runs self-test: %d of %d cases as expected" % (len(cases) - failed, len(cases)))
    return 1 if failed else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "shown":
        return shown(sys.argv[2])
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("pictures", "sound"):
        sys.exit(__doc__)
    if sys.argv[1] == "pictures":
        return pictures(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) == 5 else 1)
    return sound(sys.argv[2], sys.argv[3], float(sys.argv[4]) if len(sys.argv) == 5 else 1e-6)


if __name__ == "__main__":
    sys.exit(main())
