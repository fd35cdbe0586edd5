#!/usr/bin/env bash
# The main job: build kez-vantor with the sample game and run it. Without arguments it is a normal
# run (log file, prewarm, boot, the game to its end); extra arguments go to kez-vantor.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
"$here/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$build/bin"
# No GPU back end is built: the null one replays the game's graphics on the CPU.
export KEZ_GPU="${KEZ_GPU:-null}"
# A child of its own (not exec): the program measures its start-up from its own process start.
./kez-vantor "$@"
