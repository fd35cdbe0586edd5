#!/usr/bin/env bash
# The sample game's normal run on Linux and under Wine, its 130 frames presented in the game window
# through Vulkan on lavapipe (Wine's vulkan-1.dll hands them to the same driver): both end with exit
# code 0, write kez.log beside the program and the save into their profile folders, show the same
# pictures (the screenshots of frames 1, 65 and 130 within 1 code a channel) and play the same
# sounds (scripts/compare_runs.py: the same samples within 1e-6, the silences between sounds of any
# length, as the game's thread takes its own time to start and stop them; two Linux runs give
# exactly the same, loaded or not). Both mix without a sound device (KEZ_AUDIO_OFF), so that the
# renderers keep their own clock. Needs an X server (DISPLAY).
#
# usage: tests/windows_compare.sh LINUX_BIN WINDOWS_BIN WORK_DIR   (Wine's settings in the environment)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lin=$1 win=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
# A window that fits the work area both systems report under the X server (Wine reports a smaller one).
export KEZ_GPU=vulkan KEZ_AUDIO_OFF=1 KEZ_UPDATE_CHECK=0 KEZ_SHOTS=1,65,130 KEZ_WINDOW_SIZE=960x540
shots=(shot-1.png shot-65.png shot-130.png)
for d in "$lin" "$win"; do
  rm -f "$d/logs/kez.log" "${shots[@]/#/$d/}"
done
rc=0
(cd "$lin" && KEZ_AUDIO_DUMP="$work/linux.raw" ./kez-vantor --profile "$work/linux-profile") >"$work/linux.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || { tail -n 20 "$work/linux.log"; echo "the Linux run ended with $rc"; exit 1; }
# The prefix's services keep the standard handles of the Wine process that starts them: started
# here when none run yet, off the pipe below, which they would hold open.
wine wineboot </dev/null >/dev/null 2>&1 || true
# Its standard error through a pipe: a normal run writes kez.log only where that is no disk file.
(cd "$win" && KEZ_AUDIO_DUMP="$work/windows.raw" wine ./kez-vantor.exe --profile "$work/windows-profile" 2>&1 |
  cat >"$work/windows.log") || rc=$?
[ "$rc" = 0 ] || { tail -n 20 "$work/windows.log"; echo "the Windows run ended with $rc"; exit 1; }
for f in "$win/logs/kez.log" "$work/windows-profile/account.uid"; do
  [ -s "$f" ] || { echo "the Windows run left no $f"; exit 1; }
done
grep -q "fs commit save: " "$win/logs/kez.log" || { echo "the Windows run's log names no save commit"; exit 1; }
grep -q "sample: window 130 presents" "$work/windows.log" || { echo "the Windows run presented no 130 frames"; exit 1; }
for s in "${shots[@]}"; do
  mv "$lin/$s" "$work/linux-$s"
  mv "$win/$s" "$work/windows-$s"
  python3 "$here/scripts/compare_runs.py" pictures "$work/linux-$s" "$work/windows-$s" || rc=1
done
python3 "$here/scripts/compare_runs.py" sound "$work/linux.raw" "$work/windows.raw" || rc=1
exit "$rc"
