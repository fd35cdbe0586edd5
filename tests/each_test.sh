#!/bin/sh
# Runs every test of a GoogleTest program in a process of its own, as ctest runs the discovered
# tests: a whole suite re-run under other settings then sees what each test sees alone (a line
# logged once per process, a service set up on first use). Prints the output of failures only.
# usage: each_test.sh <test program> [GoogleTest filter]
set -u
prog=$1
filter=${2:-*}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail=0
n=0
for t in $("$prog" --gtest_list_tests --gtest_filter="$filter" | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'); do
  n=$((n + 1))
  if ! "$prog" --gtest_filter="$t" >"$out" 2>&1; then
    echo "FAILED: $t"
    cat "$out"
    fail=$((fail + 1))
  fi
done
echo "$n tests, $fail failed"
[ "$n" -gt 0 ] && [ "$fail" = 0 ]
