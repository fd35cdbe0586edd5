#!/usr/bin/env bash
# One sitting of the benches (docs/benchmarks.md): each bench run once, in full, one after another,
# pinned with taskset (a bench of one thread to the first of the cores, any other to both), from the
# bin folder of an unsanitised build tree, with the load average before and after each. Each
# bench's output goes to OUT_DIR/NAME.txt; OUT_DIR/sitting.tsv has a line a bench: name, cores,
# exit code, seconds, load (1, 5, 15 min) before and after. The window benches get an Xvfb of the
# sitting's own. Sound goes to SDL's dummy driver.
#
# usage: scripts/bench_sitting.sh [-b BUILD_DIR] [-c CORE,CORE] [-o OUT_DIR] [BENCH...]
# Defaults: build-bench, cores 4,5, BUILD_DIR/sitting; without names, every bench/*_bench.cpp.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-bench
cores=4,5
out=
while getopts b:c:o: opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    c) cores=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '9p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
out=${out:-$build/sitting}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The benches whose work runs on their timing thread alone (no worker, device or child process).
one_thread=" cheat_bench dispatch_bench font_bench ldr_bench mem_bench menulayout_bench menuov_bench
  nvn_copy_bench nvn_nvn2_bench nvn_rec_bench nvn_record_bench pipeline_spirv_bench romfs_bench
  sock_bench spirv_bench texcpu_bench vk_tex_atlas_bench "
windowed=" pacing_bench present_load_bench streamgame_bench vk_swapchain_bench "

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$here"/bench/*_bench.cpp; do names+=("$(basename "$src" .cpp)"); done
fi

. "$here/scripts/xvfb.sh"
xvfb_start || exit 1
display=$DISPLAY
unset DISPLAY
trap xvfb_stop EXIT

load() { cut -d' ' -f1-3 /proc/loadavg | tr ' ' ','; }

[ -f "$out/sitting.tsv" ] || printf 'bench\tcores\texit\tseconds\tload_before\tload_after\n' >"$out/sitting.tsv"
for name in "${names[@]}"; do
  bin=$build/bin/$name
  if [ ! -x "$bin" ]; then
    echo "sitting: $name is not built in $build" >&2
    printf '%s\t-\tmissing\t0\t-\t-\n' "$name" >>"$out/sitting.tsv"
    continue
  fi
  pin=$cores
  [[ " $(echo $one_thread) " == *" $name "* ]] && pin=${cores%%,*}
  envs=(KEZ_UPDATE_CHECK=0 SDL_AUDIODRIVER=dummy)
  [[ $windowed == *" $name "* ]] && envs+=(DISPLAY="$display")
  before=$(load)
  start=$(date +%s)
  echo "sitting: $name on $pin (load $before)"
  (cd "$build/bin" && env "${envs[@]}" taskset -c "$pin" "$bin") >"$out/$name.txt" 2>&1
  rc=$?
  after=$(load)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$pin" "$rc" "$(($(date +%s) - start))" "$before" "$after" \
    >>"$out/sitting.tsv"
done
