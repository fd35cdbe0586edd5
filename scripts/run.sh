#!/usr/bin/env bash
# The main job: build kez-vantor with the sample game and run it. Extra arguments go to kez-vantor.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
"$here/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$build/bin"
if [ $# -eq 0 ]; then set -- --selftest; fi
exec ./kez-vantor "$@"
