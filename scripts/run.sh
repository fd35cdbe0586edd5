#!/usr/bin/env bash
# The main job: build kez-vantor with the sample game and run it. Without arguments it is a normal
# run (log file, prewarm, boot, the game to its end); extra arguments go to kez-vantor. Without a
# DISPLAY it starts an X server of its own for the game window (Xvfb, scripts/xvfb.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
. "$here/scripts/xvfb.sh"
"$here/scripts/setup.sh" --configure-only "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the run needs: the program brings the sample game, its files and shaders; the updater
# is the program's to start. The tests and benches build on request (and in CI).
cmake --build "$build" --target kez-vantor kez-updater
if [ -z "${DISPLAY:-}" ]; then
  trap xvfb_stop EXIT
  xvfb_start
fi
cd "$build/bin"
# The Vulkan back end: the boot's prewarm brings the GPU device and the pipeline module up (Mesa's
# lavapipe where there is no GPU), builds the pipelines earlier runs recorded beside the program
# and logs what it found; the game's frames are submitted to it (textures uploaded, buffer copies on
# the GPU, each picture presented in the game window). KEZ_GPU=null runs without a device.
export KEZ_GPU="${KEZ_GPU:-vulkan}"
# A child of its own (not exec): the program measures its start-up from its own process start.
./kez-vantor "$@"
