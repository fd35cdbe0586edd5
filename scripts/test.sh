#!/usr/bin/env bash
# Builds and runs every test, each once, under UndefinedBehaviorSanitizer: the programs that start
# threads and never reserve guest memory (ThreadSanitizer's set, tests/CMakeLists.txt) in a build
# with ThreadSanitizer too, which makes only them and what they run; the rest in a build without
# it, which also makes the program, the sample game, the updater and the benches and runs each
# bench once briefly (label bench). A third build compiles the runtime's modules one by one,
# unoptimised, as scripts/run.sh's build compiles them, and links the program and the updater
# from them as that build does; the layers' call check reads its objects. So every program, batch
# and module of the other configurations (scripts/run.sh's, --quick) is compiled here. The Windows
# program is cross-built beside all of them and its tests run under Wine last (scripts/windows.sh,
# tests/windows.cmake). A build or test run that fails stops none after it: the run ends with
# what failed, the table of each phase's wall and CPU time and the slowest build steps and tests
# (scripts/ci-times.sh), and the reason of every skipped test. The tests run against an X server of
# their own (Xvfb, scripts/xvfb.sh), started once for the whole run.
#
# usage: scripts/test.sh [--quick]
#   --quick   every test under UndefinedBehaviorSanitizer alone (no ThreadSanitizer build)
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs, and the tests run at once to twice that
# (default: the processors this process may use).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/xvfb.sh"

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
trap 'xvfb_stop; bash "$here/scripts/ci-times.sh" "$phases" "${builds[@]}" || true' EXIT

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
  if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "test.sh: $(basename "$build") has no tests to run: its configure failed (above)" >&2
    return 1
  fi
  # Twice as many tests as jobs: most of them wait on child processes and events, and one a job
  # left the processors half idle. The whole suites re-run in other replay modes (label fullmodes)
  # are left to whoever asks for them.
  (cd "$build" && env "$@" ctest --output-on-failure -j "$((jobs * 2))" --timeout 300 -LE '^fullmodes$') || rc=$?
  bash "$here/scripts/ci-times.sh" --skips "$build" || true
  return "$rc"
}

ubsan_env=UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Sound goes to SDL's dummy driver, which plays nothing at the pace of a device; a test that
# captures what was played names the disk driver itself.
export SDL_AUDIODRIVER=dummy
tsan_elsewhere=ON
[ "$quick" = 1 ] && tsan_elsewhere=OFF

# A failed build or test run does not stop the builds and runs after it: the run goes on, ends with
# the list of what failed (and the whole time table), and fails. Only a first configure that fails
# ends it at once, as nothing can be built then.
failed=()
finish() {
  if [ ${#failed[@]} -gt 0 ]; then
    local IFS=,
    echo "test.sh: failed:${failed[*]/#/ } (above)" >&2
    exit 1
  fi
  exit 0
}

# The sanitizer builds compile the runtime's modules in the batches of KEZ_RT_BATCHES
# (CMakeLists.txt): most of a module's compile is parsing the headers it shares with the others.
builds+=("$here/build-ubsan")
phase "set-up (UBSan configure)" "$here/scripts/setup.sh" --configure-only --tests "$here/build-ubsan" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=undefined -DKEZ_TESTS_TSAN_ELSEWHERE=$tsan_elsewhere \
  -DKEZ_BUILD_BENCH=ON -DKEZ_RT_UNITY=ON
# The Windows program (scripts/windows.sh), at the lowest priority beside the Linux builds and
# tests, whose idle time it takes: from here on the libraries it builds from Debian's sources
# (cached outside the clone, once a machine) and its Wine prefix; after the first build the program
# and its tests, with the build-time tools that build made. Its tests run under Wine at the end,
# beside nothing. Not in --quick.
win_prep= win_job=
kill_windows() {
  [ -n "$win_prep" ] && kill -- -"$win_prep" 2>/dev/null
  [ -n "$win_job" ] && kill -- -"$win_job" 2>/dev/null
  return 0
}
if [ "$quick" = 0 ]; then
  builds+=("$here/build-win")
  set -m
  (phase "Windows libraries and Wine prefix (beside the others)" nice -n 19 bash "$here/scripts/windows.sh" --prepare) \
    >"$times_dir/windows-prepare.log" 2>&1 &
  win_prep=$!
  set +m
  trap 'kill_windows; xvfb_stop; bash "$here/scripts/ci-times.sh" "$phases" "${builds[@]}" || true' EXIT
fi
ubsan_built=0
phase "build UBSan" cmake --build "$here/build-ubsan" -j "$jobs" && ubsan_built=1 || failed+=("the UBSan build")
if [ "$quick" = 0 ]; then
  set -m
  (
    export KEZ_LINUX_BIN="$here/build-ubsan/bin"
    # A failed first build may lack its tools: the Windows build then builds its own.
    [ "$ubsan_built" = 1 ] && export KEZ_HOST_TOOLS="$here/build-ubsan"
    phase "Windows build (beside the tests)" nice -n 19 bash "$here/scripts/windows.sh" --build-only
  ) >"$times_dir/windows-build.log" 2>&1 &
  win_job=$!
  set +m
fi
# The game window's tests need a display; the rest run the same with one.
xvfb_start
if [ "$quick" = 1 ]; then
  phase "tests UBSan" run_tests "$here/build-ubsan" "$ubsan_env" || failed+=("the UBSan tests")
  finish
fi

# The builds after the first go on at a lower priority beside the tests, which leave the
# processors a third idle (they wait on child processes and events): ThreadSanitizer's beside the
# first build's tests, the runtime's modules one by one beside ThreadSanitizer's. Each runs in a
# process group of its own, which an early end stops whole; its output follows the tests'.
behind=
trap '[ -n "$behind" ] && kill -- -"$behind" 2>/dev/null; kill_windows; xvfb_stop; bash "$here/scripts/ci-times.sh" "$phases" "${builds[@]}" || true' EXIT
beside() {
  local log=$1
  shift
  set -m
  ("$@") >"$log" 2>&1 &
  behind=$!
  set +m
}
# Waits for the build beside the tests and shows what it printed; fails as it did. The wait is a
# phase of its own, with no CPU time (the build's is its own phase's): the run's wall time is the
# sum of the phases not beside another.
behind_done() {
  local log=$1 rc=0 t0
  t0=$(date +%s.%N)
  wait "$behind" || rc=$?
  awk -v n="waiting for $(basename "$log" .log)" -v t0="$t0" -v t1="$(date +%s.%N)" \
    'BEGIN { printf "%s\t%.1f\t0.0\n", n, t1 - t0 }' >>"$phases"
  behind=
  cat "$log"
  [ "$rc" = 0 ] || echo "test.sh: the build beside the tests failed" >&2
  return "$rc"
}

builds+=("$here/build-tsan")
tsan_build() {
  phase "TSan configure (beside the tests)" "$here/scripts/setup.sh" --configure-only --tests "$here/build-tsan" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=thread,undefined -DKEZ_TESTS_ONLY=ON -DKEZ_RT_UNITY=ON &&
    phase "build TSan (beside the tests)" nice -n 10 cmake --build "$here/build-tsan" -j "$jobs"
}
beside "$times_dir/tsan-build.log" tsan_build
phase "tests UBSan" run_tests "$here/build-ubsan" "$ubsan_env" || failed+=("the UBSan tests")
behind_done "$times_dir/tsan-build.log" || failed+=("the TSan build")

# The runtime, each module compiled by itself as scripts/run.sh's build does, unoptimised, without
# sanitizers or debug information, and linked into the program and the updater as that build links
# them (the sample game, which the other builds compile, left out): what is checked is that it
# compiles and links (a template defined in one module and used from another of a sanitizer build's
# batch links there only), and whom it calls.
builds+=("$here/build-calls")
calls_build() {
  phase "modules configure (beside the tests)" cmake -S "$here" -B "$here/build-calls" -G Ninja -DCMAKE_BUILD_TYPE=None \
    "-DCMAKE_CXX_FLAGS=-O0 -g0" -DKEZ_BUILD_TESTS=OFF -DKEZ_BUILD_BENCH=OFF -DKEZ_BUILD_SAMPLE=OFF -DKEZ_RT_UNITY=OFF >/dev/null &&
    phase "build modules (beside the tests)" nice -n 10 cmake --build "$here/build-calls" -j "$jobs" --target kez-vantor kez-updater
}
beside "$times_dir/calls-build.log" calls_build
phase "tests TSan" run_tests "$here/build-tsan" "$ubsan_env" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ||
  failed+=("the TSan tests")
behind_done "$times_dir/calls-build.log" || failed+=("the modules' build")
# A call into a higher layer, as the linker sees it (scripts/check_layers.py).
phase "layers' calls" python3 "$here/scripts/check_layers.py" --objects "$here/build-calls/CMakeFiles/kez_rt.dir" \
  --allow "$here/scripts/layers-allow" || failed+=("the layers' call check")

# The Windows program's tests under Wine (tests/windows.cmake), on the same X server, with one Wine
# server for the phase. The wait for its build is a phase of its own, as behind_done's.
windows_done() {
  local rc=0 t0
  t0=$(date +%s.%N)
  wait "$win_prep" || rc=$?
  wait "$win_job" || rc=$?
  awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "waiting for windows-build\t%.1f\t0.0\n", t1 - t0 }' >>"$phases"
  win_prep= win_job=
  cat "$times_dir/windows-prepare.log" "$times_dir/windows-build.log"
  return "$rc"
}
run_windows_tests() {
  local rc=0
  export WINEPREFIX="$here/build-win/wine-prefix" WINEDEBUG=-all
  wineserver -p 30 2>/dev/null || true
  # The prefix's services start with the first Wine process and keep its standard handles: started
  # here, off the tests' pipes, or the first test (or ctest's listing of a test program's cases)
  # would wait on a pipe they hold open.
  wine wineboot </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$WINEPREFIX-nodisplay" wineserver -p 30 2>/dev/null || true
  env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$WINEPREFIX-nodisplay" wine wineboot </dev/null >/dev/null 2>&1 || true
  (cd "$here/build-win" && ctest --output-on-failure -j "$((jobs * 2))" --timeout 300 -L '^windows$') || rc=$?
  wineserver -k 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX-nodisplay" wineserver -k 2>/dev/null || true
  return "$rc"
}
if windows_done; then
  phase "tests under Wine" run_windows_tests || failed+=("the tests under Wine")
else
  failed+=("the Windows build")
fi
finish
