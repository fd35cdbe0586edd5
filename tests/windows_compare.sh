#!/usr/bin/env bash
# The sample game's normal run on Linux and under Wine: both end with exit code 0, write kez.log
# beside the program and the save into their profile folders, and play the same sound from the
# first sound to the last (scripts/compare_runs.py; two Linux runs give exactly the same samples).
# Both run without a device (KEZ_AUDIO_OFF), so that the renderers keep the same clock, and without
# a GPU (KEZ_GPU=null).
#
# usage: tests/windows_compare.sh LINUX_BIN WINDOWS_BIN WORK_DIR   (Wine's settings in the environment)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lin=$1 win=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
export KEZ_GPU=null KEZ_AUDIO_OFF=1 KEZ_UPDATE_CHECK=0
rm -f "$lin/logs/kez.log" "$win/logs/kez.log"
rc=0
(cd "$lin" && KEZ_AUDIO_DUMP="$work/linux.raw" ./kez-vantor --profile "$work/linux-profile") >"$work/linux.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || { tail -n 20 "$work/linux.log"; echo "the Linux run ended with $rc"; exit 1; }
(cd "$win" && KEZ_AUDIO_DUMP="$work/windows.raw" wine ./kez-vantor.exe --profile "$work/windows-profile") \
  >"$work/windows.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || { tail -n 20 "$work/windows.log"; echo "the Windows run ended with $rc"; exit 1; }
for f in "$win/logs/kez.log" "$work/windows-profile/account.uid"; do
  [ -s "$f" ] || { echo "the Windows run left no $f"; exit 1; }
done
grep -q "fs commit save: " "$win/logs/kez.log" || { echo "the Windows run's log names no save commit"; exit 1; }
python3 "$here/scripts/compare_runs.py" sound "$work/linux.raw" "$work/windows.raw"
