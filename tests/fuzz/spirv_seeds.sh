#!/bin/sh
# usage: spirv_seeds.sh OUT_FOLDER SPIRV_FILE...
# Writes one seed of the shader-load fuzz target per module: a reflection text naming resources
# of every kind, its NUL, then the module's words.
set -eu
out=$1
shift
mkdir -p "$out"
for spv in "$@"; do
  name=$(basename "$spv" .spv)
  {
    printf '%s' '{"stage":"ps","mvprev_banks":1,"tex_queried":[0,5,40],"img_queried":[2],'
    printf '%s' '"cbufs":[{"binding":1,"slot":3}],"sbufs":[{"binding":2,"cb_slot":0,"cb_offset":16}],'
    printf '%s' '"textures":[{"binding":3,"cbuf_slot":2,"handle":10,"format":"R8G8B8A8Unorm","array":2}],'
    printf '%s' '"images":[{"binding":4,"handle":74,"separate":true}]}'
    printf '\000'
    cat "$spv"
  } > "$out/$name"
done
