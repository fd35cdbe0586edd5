#!/usr/bin/env bash
# The sample package as a player gets it: build-win/kez-vantor-win64-sample.zip unpacked into a
# folder of its own and run there under a Wine prefix made for this test alone (nothing of the
# build's prefix or bin folder helps it), with its default folders: it ends with exit code 0,
# writes its log and its profile inside the unpacked folder, and its screenshot of frame 65 shows
# a picture (a pixel that is not black). Needs an X server (DISPLAY). Making the prefix takes
# 20 to 90 s: the one test that pays for it.
#
# usage: tests/windows_package.sh PACKAGE WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
zip=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
python3 -m zipfile -e "$zip" "$work/unpacked"
dir="$work/unpacked/kez-vantor-win64"
[ -f "$dir/kez-vantor.exe" ] || { echo "the package holds no kez-vantor-win64/kez-vantor.exe"; exit 1; }

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
# Its own server ends with the test, whatever the way out.
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot -i >"$work/wineboot.log" 2>&1 || { tail -n 20 "$work/wineboot.log"; echo "the fresh prefix could not be made"; exit 1; }
# A crash ends the program with its code; no dialog waits for a click.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w

export KEZ_GPU=vulkan KEZ_UPDATE_CHECK=0 SDL_AUDIODRIVER=dummy KEZ_SHOTS=65 KEZ_WINDOW_SIZE=960x540
rc=0
# Standard error through a pipe: the log is then written as a player's run writes it, into logs\.
(cd "$dir" && wine ./kez-vantor.exe 2>&1 | cat >"$work/run.log") || rc=$?
[ "$rc" = 0 ] || { tail -n 20 "$work/run.log"; echo "the unpacked program ended with $rc"; exit 1; }
for f in "$dir/logs/kez.log" "$dir/sample-game/profile/account.uid" "$dir/shot-65.png"; do
  [ -s "$f" ] || { tail -n 20 "$work/run.log"; echo "the unpacked program left no $f"; exit 1; }
done
python3 "$here/scripts/compare_runs.py" shown "$dir/shot-65.png"
# The prefix is most of a gigabyte: gone once it has served.
wineserver -w
rm -rf "$WINEPREFIX"
