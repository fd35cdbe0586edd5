#!/usr/bin/env python3
"""Run one bench once, briefly, and say whether it worked.

usage: scripts/bench_smoke.py BENCH [ARGS...]

A Google Benchmark bench runs each of its rows for one iteration (rows with a fixed number of
iterations or a minimum time of their own keep it); a bench with a main of its own runs as it is. BENCH_SMOKE=1 in its
environment asks a bench whose rows have sizes and counts of their own for a short form
(bench/bench_smoke.h). It fails (exit 1, naming why)
when it does not exit 0 (an abort, a crash, its own check of its counter), when a row reports an
error or ran no iteration, or when a Google Benchmark bench ran no row at all. Such a bench names
its point counter, what says that a row did its work (KEZ_BENCH_POINT, bench/bench_smoke.h): the
smoke run fails a bench that names none, one whose rows carry none of the names, and every row
where one reads 0. Its output is passed on.

usage: scripts/bench_smoke.py --self-test   checks the rows' check on rows of its own
"""
import json
import os
import subprocess
import sys
import tempfile

# A minimum time of 0 takes the first run of a row, one iteration: the least that shows the row
# runs and counts. Longer, Google Benchmark grows the iterations tenfold and calls the row again
# each time, its set-up (device, memory) included.
MIN_TIME = "0"
# Where the bench names its point counters (one or more, comma-separated) in the run's context.
POINT_KEY = "point_counter"


def uses_gbench(path):
    """Whether the bench's main is Google Benchmark's (a main of its own never runs its rows)."""
    nm = subprocess.run(["nm", path], capture_output=True, text=True, errors="replace")
    return "RunSpecifiedBenchmarks" in nm.stdout


def smoke(bench, args):
    name = os.path.basename(bench)
    with tempfile.TemporaryDirectory(prefix="bench-smoke-") as tmp:
        out = os.path.join(tmp, "rows.json")
        cmd = [bench] + args
        gbench = uses_gbench(bench)
        if gbench:
            cmd += [f"--benchmark_min_time={MIN_TIME}", "--benchmark_repetitions=1",
                    f"--benchmark_out={out}", "--benchmark_out_format=json"]
        # The bench keeps its pipeline files (and the program's, where it runs it) in test-runs/<bench>/
        # of the build, as the tests' children do: beside the executables, the benches running at
        # once would share them, one reading what another wrote while it holds their lock.
        # So does the driver's cache folder, which the program makes beside itself unless named.
        env = dict(os.environ, BENCH_SMOKE="1")
        run_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(bench))), "test-runs", name)
        if "KEZ_PIPELINE_CACHE" not in env:
            os.makedirs(run_dir, exist_ok=True)
            env["KEZ_PIPELINE_CACHE"] = os.path.join(run_dir, "pipeline-cache.bin")
        if "MESA_SHADER_CACHE_DIR" not in env:
            env["MESA_SHADER_CACHE_DIR"] = os.path.join(run_dir, "mesa-cache")
        rc = subprocess.run(cmd, env=env).returncode
        if rc != 0:
            how = f"signal {-rc}" if rc < 0 else f"exit code {rc}"
            return [f"{name}: ended with {how}"]
        if not gbench:
            return []
        try:
            with open(out, encoding="utf-8") as f:
                run = json.load(f)
        except (OSError, ValueError) as e:
            return [f"{name}: no rows written ({e})"]
        return check_rows(name, run.get("context", {}).get(POINT_KEY), run.get("benchmarks", []))


def check_rows(name, points, rows):
    """What is wrong with the rows of a Google Benchmark run whose bench named POINTS (None when it
    named nothing), one line each."""
    if not rows:
        return [f"{name}: ran no row"]
    bad = []
    names = [p.strip() for p in (points or "").split(",") if p.strip()]
    if not names:
        bad.append(f"{name}: names no point counter (KEZ_BENCH_POINT, bench/bench_smoke.h)")
    counted = False
    for r in rows:
        row = r.get("name")
        if r.get("error_occurred"):
            bad.append(f"{name}: {row}: {r.get('error_message', 'error')}")
            continue
        if r.get("run_type", "iteration") != "iteration":
            continue
        if not r.get("iterations"):
            bad.append(f"{name}: {row}: no iteration ran")
            continue
        for p in names:
            if p not in r:
                continue
            counted = True
            if r[p] == 0:
                bad.append(f"{name}: {row}: its point counter {p} reads 0")
    if names and not counted:
        bad.append(f"{name}: no row carries its point counter ({', '.join(names)})")
    return bad


def self_test():
    """The rows' check on rows of its own: (named points, rows, wanted complaints)."""
    ok_row = {"name": "BM_a", "run_type": "iteration", "iterations": 1, "glyphs": 4}
    cases = [
        ("glyphs", [ok_row, {"name": "BM_anchor", "run_type": "iteration", "iterations": 3}], []),
        ("glyphs", [dict(ok_row, glyphs=0)], ["b: BM_a: its point counter glyphs reads 0"]),
        ("glyphs, frames", [dict(ok_row, frames=0.0)], ["b: BM_a: its point counter frames reads 0"]),
        (None, [ok_row], ["b: names no point counter (KEZ_BENCH_POINT, bench/bench_smoke.h)"]),
        ("glyph", [ok_row], ["b: no row carries its point counter (glyph)"]),
        ("iterations", [dict(ok_row, iterations=0)], ["b: BM_a: no iteration ran",
                                                      "b: no row carries its point counter (iterations)"]),
        ("glyphs", [dict(ok_row, glyphs=0, error_occurred=True, error_message="no device")],
         ["b: BM_a: no device", "b: no row carries its point counter (glyphs)"]),
        ("glyphs", [], ["b: ran no row"]),
        ("glyphs", [ok_row, {"name": "BM_a_mean", "run_type": "aggregate", "glyphs": 0}], []),
    ]
    failed = 0
    for points, rows, want in cases:
        got = check_rows("b", points, rows)
        if got != want:
            failed += 1
            print(f"self-test: points {points!r}: got {got}, wanted {want}")
    # A bench with a main of its own, in the bin/ of a build, gets the pipeline files' folder of
    # its own under test-runs/ (made), not the one beside it, and the driver's cache folder there.
    with tempfile.TemporaryDirectory(prefix="bench-smoke-self-") as build:
        os.makedirs(os.path.join(build, "bin"))
        fake = os.path.join(build, "bin", "fake_bench")
        want = os.path.join(build, "test-runs", "fake_bench", "pipeline-cache.bin")
        want_mesa = os.path.join(build, "test-runs", "fake_bench", "mesa-cache")
        with open(fake, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\n[ "$KEZ_PIPELINE_CACHE" = "%s" ] && [ -d "${KEZ_PIPELINE_CACHE%%/*}" ] &&\n'
                    '  [ "$MESA_SHADER_CACHE_DIR" = "%s" ]\n' % (want, want_mesa))
        os.chmod(fake, 0o755)
        kept = {k: os.environ.pop(k, None) for k in ("KEZ_PIPELINE_CACHE", "MESA_SHADER_CACHE_DIR")}
        got = smoke(fake, [])
        for k, v in kept.items():
            if v is not None:
                os.environ[k] = v
        if got:
            failed += 1
            print(f"self-test: the pipeline files' and the driver cache's folders: got {got}, wanted {want}, {want_mesa}")
    print("self-test: " + ("passed" if not failed else f"{failed} of {len(cases) + 1} cases failed"))
    return 1 if failed else 0


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    if sys.argv[1] == "--self-test":
        return self_test()
    bad = smoke(sys.argv[1], sys.argv[2:])
    for line in bad:
        print("bench smoke: " + line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
