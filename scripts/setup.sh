#!/usr/bin/env bash
# Installs what the program needs (Debian 12, as root) and configures and builds one build tree.
# usage: scripts/setup.sh [--configure-only] [--tests] BUILD_DIR [cmake options...]
#   --tests   also what the tests and benches need (scripts/deps-tests.txt) and the browser tests'
#             Node packages (tests/e2e); the tree is configured with the tests.
# Without --tests only the program's packages are installed (scripts/deps-program.txt), so that a
# player's run needs no more than that; a tree is then configured without the tests unless their
# packages are all installed already.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_too=1
tests=0
while [ $# -gt 0 ]; do
  case "$1" in
    --configure-only) build_too=0 ;;
    --tests) tests=1 ;;
    *) break ;;
  esac
  shift
done
build=${1:?build directory}
shift

# The packages of a list that are not installed.
missing_of() {
  local pkg
  while read -r pkg; do
    [ -z "$pkg" ] && continue
    case "$pkg" in \#*) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
  done <"$1"
}
apt_install() {
  echo "setup: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
mapfile -t missing < <(missing_of "$here/scripts/deps-program.txt")
mapfile -t missing_tests < <(missing_of "$here/scripts/deps-tests.txt")
tests_flag=()
if [ "$tests" = 1 ]; then
  missing+=("${missing_tests[@]}")
  tests_flag=(-DKEZ_BUILD_TESTS=ON)
elif [ ${#missing_tests[@]} -gt 0 ]; then
  echo "setup: the tests' packages are not installed, so $build is configured without the tests" \
    "(bash scripts/setup.sh --tests $build installs them and builds the tests)"
  tests_flag=(-DKEZ_BUILD_TESTS=OFF)
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
fi

if [ "$tests" = 1 ]; then
  # The stream's browser test drives the system's Chromium with playwright-core, pinned by the lock
  # file in tests/e2e. Node comes from Debian only where none is installed (its packages conflict
  # with other builds of Node).
  command -v npm >/dev/null 2>&1 || apt_install nodejs npm
  e2e="$here/tests/e2e"
  if ! cmp -s "$e2e/package-lock.json" "$e2e/node_modules/.kez-lock"; then
    (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.kez-lock)
  fi
fi

cmake -S "$here" -B "$build" -G Ninja "${tests_flag[@]}" "$@" >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs (ninja picks its own number otherwise).
if [ "$build_too" = 1 ]; then
  cmake --build "$build"
fi
