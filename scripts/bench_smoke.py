#!/usr/bin/env python3
"""Run one bench once, briefly, and say whether it worked.

usage: scripts/bench_smoke.py BENCH [ARGS...]

A Google Benchmark bench runs each of its rows for one iteration (rows with a fixed number of
iterations or a minimum time of their own keep it); a bench with a main of its own runs as it is. BENCH_SMOKE=1 in its
environment asks a bench whose rows have sizes and counts of their own for a short form
(bench/bench_smoke.h). It fails (exit 1, naming why)
when it does not exit 0 (an abort, a crash, its own check of its counter), when a row reports an
error (a bench that finds its counter at 0 skips the row with one) or ran no iteration, or when a
Google Benchmark bench ran no row at all. Its output is passed on.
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
        rc = subprocess.run(cmd, env=dict(os.environ, BENCH_SMOKE="1")).returncode
        if rc != 0:
            how = f"signal {-rc}" if rc < 0 else f"exit code {rc}"
            return [f"{name}: ended with {how}"]
        if not gbench:
            return []
        try:
            with open(out, encoding="utf-8") as f:
                rows = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as e:
            return [f"{name}: no rows written ({e})"]
        if not rows:
            return [f"{name}: ran no row"]
        bad = []
        for r in rows:
            if r.get("error_occurred"):
                bad.append(f"{name}: {r.get('name')}: {r.get('error_message', 'error')}")
            elif r.get("run_type") == "iteration" and not r.get("iterations"):
                bad.append(f"{name}: {r.get('name')}: no iteration ran")
        return bad


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    bad = smoke(sys.argv[1], sys.argv[2:])
    for line in bad:
        print("bench smoke: " + line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
