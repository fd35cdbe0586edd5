#!/bin/sh
# usage: run_seeded.sh CORPUS SEED_FOLDER... -- FUZZER [ARGS...]
# Copies the seed folders into a fresh CORPUS folder and runs the fuzzer on it: it reads the
# folders below CORPUS too, and writes what it finds into CORPUS alone, so the seeds stay as the
# build wrote them.
set -eu
corpus=$1
shift
rm -rf "$corpus"
mkdir -p "$corpus"
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  cp -R "$1" "$corpus"/
  shift
done
[ "$#" -gt 1 ] || { echo "run_seeded.sh: no fuzzer after --" >&2; exit 2; }
shift
exec "$@" "$corpus"
