#!/usr/bin/env bash
# Where the test run's time went, in one table: each phase's wall and CPU time (as recorded by
# scripts/test.sh; a phase "beside" another runs during it and adds no wall time to the total), then
# per build tree its ten slowest build steps (.ninja_log) and ten slowest tests (ctest's last run).
#
# usage: scripts/ci-times.sh [PHASES_FILE] [BUILD_DIR...]
#        scripts/ci-times.sh --skips BUILD_DIR     the skipped tests of the last ctest run and why
# Without arguments: build-times/phases.tsv, build-ubsan and build-tsan of the source tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# Prints "name<TAB>seconds<TAB>skip reason" for every test of ctest's last run in BUILD_DIR.
# GoogleTest prints a skip as "file:line: Skipped", the message, then "[  SKIPPED ] name".
last_tests() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); why = ""; inskip = 0; skipped = 0; next }
    /: Skipped$/ { inskip = 1; next }
    /^\[  SKIPPED \]/ { skipped = 1; inskip = 0; next }
    inskip { why = why (why == "" ? "" : " ") $0; next }
    /^Test time = / { t = $4 }
    /^".*" time elapsed: / {
      printf "%s\t%s\t%s\n", name, t, (skipped ? (why == "" ? "(no message)" : why) : "")
    }' "$log"
}

if [ "${1:-}" = --skips ]; then
  build=${2:?build directory}
  skips=$(last_tests "$build" | awk -F'\t' '$3 != ""')
  if [ -z "$skips" ]; then
    echo "skipped tests in $(basename "$build"): none"
  else
    echo "skipped tests in $(basename "$build"): $(printf '%s\n' "$skips" | wc -l)"
    printf '%s\n' "$skips" | awk -F'\t' '{ printf "  %-60s %s\n", $1, $3 }'
  fi
  exit 0
fi

phases=${1:-$here/build-times/phases.tsv}
[ $# -gt 0 ] && shift
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=("$here/build-ubsan" "$here/build-tsan")

echo
echo "== phases (seconds) =="
if [ -s "$phases" ]; then
  awk -F'\t' '
    BEGIN { printf "%-36s %10s %10s\n", "phase", "wall", "CPU" }
    { printf "%-36s %10.1f %10.1f\n", $1, $2, $3; c += $3; if ($1 !~ /\(beside/) w += $2 }
    END { printf "%-36s %10.1f %10.1f   (%dm %02ds wall)\n", "total", w, c, int(w / 60), int(w) % 60 }' "$phases"
else
  echo "(no phases recorded in $phases)"
fi

for b in "${builds[@]}"; do
  [ -d "$b" ] || continue
  name=$(basename "$b")
  if [ -f "$b/.ninja_log" ]; then
    echo
    echo "== $name: ten slowest build steps (seconds) =="
    # .ninja_log: start end mtime output hash, in ms; the last entry of each output counts, and a
    # step with several outputs (a link's program and its test list) counts once.
    awk -F'\t' '!/^#/ { t[$4] = ($2 - $1) / 1000; k[$4] = $1 " " $2 " " $5 }
      END { for (o in t) if (!seen[k[o]]++) printf "%.1f\t%s\n", t[o], o }' \
      "$b/.ninja_log" | sort -t$'\t' -k1,1nr | awk 'NR <= 10' | awk -F'\t' '{ printf "%8.1f  %s\n", $1, $2 }'
    awk -F'\t' '!/^#/ { t[$4] = ($2 - $1) / 1000; k[$4] = $1 " " $2 " " $5 }
      END { for (o in t) { if (seen[k[o]]++) continue
                           if (o ~ /\.o$/) { co += t[o]; cn++ } else if (o !~ /\.gch$/) { ln += t[o]; lc++ } }
            printf "  compiles: %d steps, %.0f s; links and other steps: %d, %.0f s\n", cn, co, lc, ln }' \
      "$b/.ninja_log"
  fi
  if [ -f "$b/Testing/Temporary/LastTest.log" ]; then
    echo
    echo "== $name: ten slowest tests (seconds) =="
    last_tests "$b" | sort -t$'\t' -k2,2nr | awk 'NR <= 10' | awk -F'\t' '{ printf "%8.1f  %s\n", $2, $1 }'
    last_tests "$b" | awk -F'\t' '{ n++; s += $2; if ($3 != "") k++ }
      END { printf "  %d tests, %.0f s in all, %d skipped\n", n, s, k }'
  fi
done
