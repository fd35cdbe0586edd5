#!/usr/bin/env bash
# Builds and runs every test: once with UndefinedBehaviorSanitizer over everything, once with
# ThreadSanitizer over the modules that never reserve guest memory (that build makes only their
# tests and what those run). Ends with the table of each phase's wall and CPU time and the
# slowest build steps and tests (scripts/ci-times.sh), and the reason of every skipped test.
#
# usage: scripts/test.sh [--quick]
#   --quick   the UndefinedBehaviorSanitizer build and its tests alone (no ThreadSanitizer run)
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs, and the tests run at once to twice that
# (default: the processors this process may use).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# One line a phase: name, wall seconds, CPU seconds (user + system of everything it waited for).
times_dir="$here/build-times"
mkdir -p "$times_dir"
phases="$times_dir/phases.tsv"
: >"$phases"
builds=()
# The table never changes the run's exit status.
trap 'bash "$here/scripts/ci-times.sh" "$phases" "${builds[@]}" || true' EXIT

phase() {
  local name=$1 out rc=0
  shift
  out=$(mktemp)
  local TIMEFORMAT='%R %U %S'
  { time "$@" 2>&3; } 3>&2 2>"$out" || rc=$?
  awk -v n="$name" '{ printf "%s\t%.1f\t%.1f\n", n, $1, $2 + $3 }' "$out" >>"$phases"
  rm -f "$out"
  return "$rc"
}

run_tests() {
  local build=$1 rc=0
  shift
  # Twice as many tests as jobs: most of them wait on child processes and events, and one a job
  # left the processors half idle. The label fullmodes (suites again under the check modes) is
  # left out.
  (cd "$build" && env "$@" ctest --output-on-failure -LE '^fullmodes$' -j "$((jobs * 2))" --timeout 300) || rc=$?
  bash "$here/scripts/ci-times.sh" --skips "$build" || true
  return "$rc"
}

builds+=("$here/build-ubsan")
phase "set-up (UBSan configure)" "$here/scripts/setup.sh" --configure-only "$here/build-ubsan" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=undefined
phase "build UBSan" cmake --build "$here/build-ubsan" -j "$jobs"
phase "tests UBSan" run_tests "$here/build-ubsan" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
[ "$quick" = 1 ] && exit 0

builds+=("$here/build-tsan")
phase "set-up (TSan configure)" "$here/scripts/setup.sh" --configure-only "$here/build-tsan" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=thread -DKEZ_TESTS_ONLY=ON
phase "build TSan" cmake --build "$here/build-tsan" -j "$jobs"
phase "tests TSan" run_tests "$here/build-tsan" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
