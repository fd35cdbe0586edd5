#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root) and configures and builds one build tree.
# usage: scripts/setup.sh [--configure-only] BUILD_DIR [cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_too=1
if [ "${1:-}" = --configure-only ]; then
  build_too=0
  shift
fi
build=${1:?build directory}
shift

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  case "$pkg" in \#*) continue ;; esac
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$here/scripts/deps.txt"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The stream's browser test drives the system's Chromium with playwright-core, pinned by the lock
# file in tests/e2e. Node comes from Debian only where none is installed (its packages conflict
# with other builds of Node).
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
e2e="$here/tests/e2e"
if ! cmp -s "$e2e/package-lock.json" "$e2e/node_modules/.kez-lock"; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.kez-lock)
fi

cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs (ninja picks its own number otherwise).
if [ "$build_too" = 1 ]; then
  cmake --build "$build"
fi
