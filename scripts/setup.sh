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

cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs (ninja picks its own number otherwise).
if [ "$build_too" = 1 ]; then
  cmake --build "$build"
fi
