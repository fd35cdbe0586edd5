#!/usr/bin/env bash
# Builds and runs every test: once with UndefinedBehaviorSanitizer over everything, once with
# ThreadSanitizer over the modules that never reserve guest memory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$here/scripts/setup.sh" "$here/build-ubsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=undefined
(cd "$here/build-ubsan" && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300)

"$here/scripts/setup.sh" "$here/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_SANITIZE=thread
(cd "$here/build-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300)
