#!/usr/bin/env bash
# The Windows program, cross-built with mingw-w64 into build-win/ and run under Wine as
# scripts/run.sh runs the Linux one: without arguments a normal run of the sample game; arguments
# go to kez-vantor.exe; the working folder is build-win/bin; an X server of its own (Xvfb) when
# there is no DISPLAY; a Wine prefix of its own, made once, in build-win/wine-prefix.
#
# Installs the cross compiler and Wine when they are missing. The libraries Debian ships for Linux
# only are built from Debian's own source packages, pinned by version in scripts/windows-libs.txt,
# into a cache outside the clone (KEZ_WIN_CACHE, default /var/cache/kez-vantor/win64), once for
# each version and recipe (a change to one library's recipe builds that library alone); a second
# build reuses them. The build-time tools (the sample game's ExeFS, shader and movie writers, the
# SMAA tables) are the build machine's own, built in build-win/host.
#
# usage: scripts/windows.sh [--build-only] [kez-vantor arguments...]
#        scripts/windows.sh package
#        scripts/windows.sh --prepare | --sdl2-checks
#   --build-only   the libraries, the program, its tests and the Wine prefix, no run (scripts/test.sh)
#   package        the program and the packages for players, no tests and no run:
#                  build-win/kez-vantor-win64.zip and build-win/kez-vantor-win64-sample.zip (with the
#                  sample game), made by scripts/windows_package.py, which lists what goes in
#   --prepare      the libraries and the Wine prefix only (scripts/test.sh, from its start)
#   --sdl2-checks  runs SDL2's configure checks in full and keeps their results for later builds
#                  (scripts/windows-sdl2-checks.cmake), after a change of its pin or the compiler
# KEZ_LINUX_BIN names the bin folder of a Linux build of the same tree, whose normal run a test of
# the Windows build compares the Windows run with; KEZ_HOST_TOOLS a native build of the same tree
# whose build-time tools are built (scripts/test.sh names its first build), so none are built here.
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs (default: the processors this process may use).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-win"
cache=${KEZ_WIN_CACHE:-/var/cache/kez-vantor/win64}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
toolchain="$here/cmake/mingw-w64.cmake"
. "$here/scripts/xvfb.sh"

build_only=0 package=0 prepare_only=0 sdl2_checks_only=0
case "${1:-}" in
  --build-only) build_only=1; shift ;;
  package) if [ $# = 1 ]; then package=1; shift; fi ;;
  --prepare) prepare_only=1; shift ;;
  --sdl2-checks) sdl2_checks_only=1; shift ;;
esac

say() { echo "windows: $*" >&2; }
now() { date +%s; }

# ---- packages ----

# The cross compiler (GCC 12, POSIX threads), its tools, Wine, NASM for libvpx's assembly,
# dpkg-source for unpacking Debian's sources, SPIR-V's headers for SPIRV-Tools and zlib built for
# mingw-w64 (the updater's package reader).
win_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 nasm dpkg-dev spirv-headers libz-mingw-w64-dev)
missing=()
for pkg in "${win_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- the library cache ----

# folder, source package and Debian version of each library (scripts/windows-libs.txt).
libs=()
while read -r folder src ver extra; do
  case "$folder" in "" | \#*) continue ;; esac
  libs+=("$folder $src $ver $extra")
done <"$here/scripts/windows-libs.txt"

# A deb-src entry beside each deb entry of the machine's own sources (same host, suites,
# components and key), so that apt-get source fetches what the machine's packages were built from.
src_sources=/etc/apt/sources.list.d/kez-vantor-src.sources
src_list=/etc/apt/sources.list.d/kez-vantor-src.list
deb822_src() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_sources" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { deb = 0; off = 0; s = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          if ($i ~ /^Types:/) { if ((" " substr($i, 7) " ") ~ / deb /) deb = 1; $i = "Types: deb-src" }
          if ($i ~ /^Enabled: *[Nn]o/) off = 1
          s = s $i "\n"
        }
        if (deb && !off) printf "%s\n", s }' "$f"
  done
}
one_line_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
  done
}

sources_ready=0
ensure_sources() {
  [ "$sources_ready" = 1 ] && return 0
  local a b changed=0
  a=$(deb822_src)
  b=$(one_line_src)
  if [ -z "$a$b" ]; then
    say "no deb entry in the machine's APT sources to take a deb-src entry from"
    return 1
  fi
  if [ "$(cat "$src_sources" 2>/dev/null)" != "$a" ]; then
    if [ -n "$a" ]; then printf '%s\n' "$a" >"$src_sources"; else rm -f "$src_sources"; fi
    changed=1
  fi
  if [ "$(cat "$src_list" 2>/dev/null)" != "$b" ]; then
    if [ -n "$b" ]; then printf '%s\n' "$b" >"$src_list"; else rm -f "$src_list"; fi
    changed=1
  fi
  if [ "$changed" = 1 ]; then
    say "deb-src entries for the machine's suites in /etc/apt/sources.list.d/kez-vantor-src.*"
    apt-get update -qq
  fi
  sources_ready=1
}

# Fetches and unpacks SRC=VER into the folder DIR (default src) of the current folder; says the
# archive's version when it has moved on.
fetch_source() {
  local src=$1 ver=$2 dir=${3:-src} have
  if ! apt-get source --download-only -qq "$src=$ver" >/dev/null 2>&1; then
    apt-get update -qq
    if ! apt-get source --download-only -qq "$src=$ver" >/dev/null 2>&1; then
      have=$(apt-cache showsrc "$src" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u | tr '\n' ' ')
      say "the source of $src $ver is not in the archive (it has: ${have:-nothing}); update scripts/windows-libs.txt"
      return 1
    fi
  fi
  # apt checked the files against the archive's signed index; dpkg-source finds no key for the
  # uploader's own signature and says so.
  dpkg-source -q -x "./${src}_${ver#*:}.dsc" "$dir" >/dev/null 2>&1
}

cmake_lib() {  # source folder, build folder, install folder, options...
  # The program's own optimisation (-O2) in place of CMake's -O3 for a release.
  local s=$1 b=$2 d=$3
  shift 3
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$d" -DCMAKE_INSTALL_LIBDIR=lib "$@"
}

# Compiles each source after -- into folder $1 (object NAME.o for NAME.c or NAME.cc), with the
# command before --, $jobs at once; fails when one fails.
compile_each() {
  local out=$1 cc=() f n=0 rc=0
  shift
  while [ "$1" != -- ]; do cc+=("$1"); shift; done
  shift
  mkdir -p "$out"
  for f in "$@"; do
    "${cc[@]}" -c "$f" -o "$out/$(basename "${f%.*}").o" &
    n=$((n + 1))
    if [ "$n" -ge "$jobs" ]; then
      wait -n || rc=1
      n=$((n - 1))
    fi
  done
  while [ "$n" -gt 0 ]; do
    wait -n || rc=1
    n=$((n - 1))
  done
  return "$rc"
}

# SDL2's configure runs some 180 test compiles, one at a time (three minutes on two loaded cores);
# their results for this cross compiler are kept in scripts/windows-sdl2-checks.cmake, which the
# configure takes as its starting cache when it names the pinned SDL2 and the machine's compiler
# and C runtime (scripts/windows.sh --sdl2-checks writes it again).
sdl2_checks="$here/scripts/windows-sdl2-checks.cmake"
mingw_versions() {
  dpkg-query -W -f='${Package} ${Version} ' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev 2>/dev/null
}
sdl2_configure() {  # source, build folder, install folder, options...
  local s=$1 b=$2 d=$3
  shift 3
  # Window and input (Win32 video, XInput, DirectInput, HIDAPI, raw input), sound (WASAPI,
  # DirectSound, disk and dummy), sensors, Vulkan surfaces; no renderer, no OpenGL, no offscreen
  # video, and none of power, locale, misc and file-system paths, which the program does not call.
  cmake_lib "$s" "$b" "$d" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL_TESTS=OFF \
    -DSDL2_DISABLE_SDL2MAIN=ON -DSDL2_DISABLE_UNINSTALL=ON -DSDL_RENDER=OFF -DSDL_RENDER_D3D=OFF \
    -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_OFFSCREEN=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF \
    -DSDL_FILESYSTEM=OFF -DSDL_VULKAN=ON -DSDL_CCACHE=OFF "$@"
}

# One builder a library: the source in ./src, the result in the install folder $1 ($ver is the
# pinned version). Only what the program uses, nothing of the libraries' own programs, tests or
# documents.
build_sdl2() {
  local checks=()
  if [ "$(sed -n 's/^# for: //p' "$sdl2_checks" 2>/dev/null)" = "libsdl2 $ver; $(mingw_versions)" ]; then
    checks=(-C "$sdl2_checks")
  else
    echo "SDL2's configure checks run in full: $sdl2_checks is not for libsdl2 $ver; $(mingw_versions)"
  fi
  sdl2_configure src b "$1" "${checks[@]}"
  cmake --build b -j "$jobs"
  cmake --install b
}

build_vpx() {
  # VP8 and VP9 decoding (the movies), VP8 encoding in real time (the stream); the processor's
  # SIMD chosen at run time.
  mkdir b
  (cd b && CROSS=x86_64-w64-mingw32- CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    ../src/configure --target=x86_64-win64-gcc --prefix="$1" --as=nasm --enable-runtime-cpu-detect \
    --disable-vp9-encoder --enable-realtime-only --disable-examples --disable-tools --disable-docs \
    --disable-unit-tests --disable-install-bins --disable-dependency-tracking && make -j "$jobs" && make install)
}

build_opus() {
  # Debian's configuration (custom modes, the processor's SIMD chosen at run time) through the
  # release's CMake files, which lack the one that picks a default build type (the build names
  # its own). The C runtime has no stack-protector support of its own.
  [ -f src/opus_buildtype.cmake ] || : >src/opus_buildtype.cmake
  cmake_lib src b "$1" -DOPUS_CUSTOM_MODES=ON -DOPUS_STACK_PROTECTOR=OFF -DOPUS_BUILD_PROGRAMS=OFF \
    -DOPUS_BUILD_TESTING=OFF -DOPUS_INSTALL_PKG_CONFIG_MODULE=OFF -DOPUS_INSTALL_CMAKE_CONFIG_MODULE=OFF
  cmake --build b -j "$jobs"
  cmake --install b
}

build_yuv() {
  # The static library alone, as Debian's Linux build links it: every source of source/ (its
  # processor paths are chosen at run time), without libjpeg.
  compile_each b x86_64-w64-mingw32-g++-posix -O2 -DNDEBUG -Isrc/include -- src/source/*.cc
  mkdir -p "$1/lib" "$1/include"
  x86_64-w64-mingw32-ar rcs "$1/lib/libyuv.a" b/*.o
  cp -r src/include/. "$1/include/"
}

build_imgui() {
  # As Debian builds it: the core, its stb text and packing code taken from the stb library
  # (the runtime links stb's implementations), headers in include/imgui. Without its Win32
  # clipboard and input-method calls, which would import user32 at the program's start: the
  # clipboard stays in-process, as on Linux.
  mkdir -p b/inc "$1/lib" "$1/include/imgui"
  cp -r /usr/include/stb b/inc/
  compile_each b x86_64-w64-mingw32-g++-posix -O2 -Isrc -Ib/inc -DIMGUI_DISABLE_WIN32_FUNCTIONS \
    -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION '-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>' \
    -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION '-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>' -- \
    src/imgui.cpp src/imgui_draw.cpp src/imgui_tables.cpp src/imgui_widgets.cpp src/imgui_demo.cpp \
    src/misc/cpp/imgui_stdlib.cpp
  x86_64-w64-mingw32-ar rcs "$1/lib/libimgui.a" b/*.o
  cp src/*.h src/misc/cpp/*.h "$1/include/imgui/"
}

build_spirvtools() {
  # The validator's static library the shader store links, with SPIR-V's headers and grammar
  # from Debian's spirv-headers; no optimiser, reducer, linker, tools or tests.
  mkdir -p spirv-headers/include
  cp -r /usr/include/spirv spirv-headers/include/
  cmake_lib src b "$1" -DSPIRV-Headers_SOURCE_DIR="$PWD/spirv-headers" -DSPIRV_SKIP_TESTS=ON \
    -DSPIRV_SKIP_EXECUTABLES=ON -DSPIRV_WERROR=OFF -DBUILD_SHARED_LIBS=OFF
  cmake --build b -j "$jobs" --target SPIRV-Tools-static
  mkdir -p "$1/lib" "$1/include"
  cp b/source/libSPIRV-Tools.a "$1/lib/"
  cp -r src/include/spirv-tools "$1/include/"
}

build_gtest() {
  # gtest and gtest_main as googletest's CMake build makes them for this compiler (Windows' own
  # threads, not POSIX ones); no gmock, which the tests do not use.
  local g=/usr/src/googletest/googletest
  compile_each b x86_64-w64-mingw32-g++-posix -O2 -DNDEBUG -DGTEST_HAS_PTHREAD=0 -I"$g/include" -I"$g" -- \
    "$g/src/gtest-all.cc" "$g/src/gtest_main.cc"
  mkdir -p "$1/lib" "$1/include"
  x86_64-w64-mingw32-ar rcs "$1/lib/libgtest.a" b/gtest-all.o
  x86_64-w64-mingw32-ar rcs "$1/lib/libgtest_main.a" b/gtest_main.o
  cp -r "$g/include/gtest" "$1/include/"
}

# Runs SDL2's configure in full on its pinned source and keeps the checks' results.
write_sdl2_checks() {
  local line folder src ver extra w
  for line in "${libs[@]}"; do
    read -r folder src ver extra <<<"$line"
    [ "$folder" = sdl2 ] && break
  done
  ensure_sources || return 1
  w=$(mktemp -d)
  if ! (cd "$w" && fetch_source "$src" "$ver" && sdl2_configure src b "$w/out" >"$w/configure.log" 2>&1); then
    tail -n 30 "$w/configure.log" >&2
    rm -rf "$w"
    return 1
  fi
  {
    echo "# The results of SDL2's configure checks for the Windows cross build, the starting cache of its"
    echo "# configure in scripts/windows.sh when this line names the pinned SDL2 and the machine's compiler"
    echo "# and C runtime (scripts/windows.sh --sdl2-checks writes the file again)."
    echo "# for: libsdl2 $ver; $(mingw_versions)"
    awk '/^(HAVE_[A-Za-z0-9_]*|LIBC_IS_GLIBC|STDC_HEADERS):INTERNAL=/ {
        at = index($0, ":INTERNAL="); printf "set(%s \"%s\" CACHE INTERNAL \"\")\n", substr($0, 1, at - 1), substr($0, at + 10) }' \
      "$w/b/CMakeCache.txt" | sort
  } >"$sdl2_checks"
  rm -rf "$w"
  say "wrote $sdl2_checks"
}

# Builds every library missing from the cache, all at once (their configure steps take one
# processor each), each into a temporary folder renamed when it is whole; lib_dirs names each
# library's folder for the program's build.
lib_dirs=()
build_cache() {
  local line folder src ver extra have dst recipe t0 pids=() names=() work rc=0 i
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  t0=$(now)
  work=$(mktemp -d "$cache/.work.XXXXXX")
  for line in "${libs[@]}"; do
    read -r folder src ver extra <<<"$line"
    # A library is built again when its recipe changed (with the helpers it calls), or the
    # toolchain file its CMake build reads, or SDL2's kept configure checks: into a folder named
    # with the recipe's hash, so that trees of other recipes on the machine keep theirs.
    recipe=$(declare -f "build_$folder")$extra
    case "$recipe" in *sdl2_configure*) recipe+=$(declare -f sdl2_configure)$(cat "$sdl2_checks" 2>/dev/null || :) ;; esac
    case "$recipe" in *cmake_lib* | *sdl2_configure*) recipe+=$(declare -f cmake_lib)$(cat "$toolchain") ;; esac
    case "$recipe" in *compile_each*) recipe+=$(declare -f compile_each) ;; esac
    recipe=$(printf '%s' "$recipe" | sha256sum | cut -c1-16)
    dst="$cache/$folder-$ver-$recipe"
    lib_dirs+=("-DKEZ_WIN_${folder^^}=$dst")
    [ "$(cat "$dst/.kez-built" 2>/dev/null)" = "$recipe" ] && continue
    if [ "$src" = googletest ]; then
      have=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
      if [ "$have" != "$ver" ]; then
        say "googletest $ver is pinned, the machine has ${have:-none}; update scripts/windows-libs.txt"
        return 1
      fi
    else
      ensure_sources || return 1
      mkdir -p "$work/$folder"
      (cd "$work/$folder" && fetch_source "$src" "$ver") || return 1
      # A package the library builds with (headers and data), as the machine has it installed.
      if [ -n "$extra" ]; then
        have=$(dpkg-query -W -f='${Version}' "${extra%%=*}" 2>/dev/null || true)
        if [ "$have" != "${extra#*=}" ]; then
          say "$folder builds with ${extra%%=*} ${extra#*=}, the machine has ${have:-none}; update scripts/windows-libs.txt"
          return 1
        fi
      fi
    fi
    say "building $folder $ver (log: $work/$folder.log)"
    rm -rf "$dst.tmp"
    mkdir -p "$work/$folder"
    # Its wall and processor seconds in $work/$folder.time.
    (
      set -e
      cd "$work/$folder"
      TIMEFORMAT='%R %U %S'
      { time "build_$folder" "$dst.tmp" >"$work/$folder.log" 2>&1; } 2>"$work/$folder.time"
      echo "$recipe" >"$dst.tmp/.kez-built"
    ) &
    pids+=($!)
    names+=("$folder $ver $dst")
  done
  for i in "${!pids[@]}"; do
    read -r folder ver dst <<<"${names[$i]}"
    if wait "${pids[$i]}"; then
      awk -v n="$folder $ver" '{ printf "windows: built %s in %.0f s (processor %.0f s)\n", n, $1, $2 + $3 }' \
        "$work/$folder.time" >&2
      rm -rf "$dst"
      mv "$dst.tmp" "$dst"
    else
      say "building $folder $ver failed:"
      tail -n 30 "$work/$folder.log" >&2
      rc=1
    fi
  done
  if [ "$rc" = 0 ]; then
    rm -rf "$work"
    [ ${#names[@]} -gt 0 ] && say "libraries built in $(($(now) - t0)) s"
  fi
  flock -u 9
  return "$rc"
}

# ---- the Wine prefix ----

prefix="$build/wine-prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No menu entries or file associations in the build machine's desktop.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

# Makes the prefix once; a second caller meanwhile waits for the first.
make_prefix() {
  mkdir -p "$build"
  exec 8>"$build/.wine-prefix.lock"
  flock 8
  local t0
  t0=$(now)
  if [ ! -f "$prefix/.kez-ready" ]; then
    say "making the Wine prefix $prefix"
    rm -rf "$prefix" "$prefix-nodisplay"
    wineboot -i >/dev/null 2>&1 || return 1
    # A crash ends the program with its code; no dialog waits for a click.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || return 1
    wineserver -w
    touch "$prefix/.kez-ready"
  fi
  # The tests that run without a display have a copy of their own, so a Wine server of its own:
  # a desktop one of them starts has no display, and the other tests' programs would meet it.
  if [ ! -f "$prefix-nodisplay/.kez-ready" ]; then
    rm -rf "$prefix-nodisplay" "$prefix-nodisplay.part"
    cp -a "$prefix" "$prefix-nodisplay.part" && mv "$prefix-nodisplay.part" "$prefix-nodisplay" || return 1
  fi
  say "Wine prefix ready in $(($(now) - t0)) s"
  flock -u 8
}

# ---- the build ----

if [ "$sdl2_checks_only" = 1 ]; then
  write_sdl2_checks
  exit
fi
# The prefix is made beside the libraries and the program (wineboot mostly waits); packages need none.
prefix_job=
if [ "$package" = 0 ]; then
  # Its log is in the build folder, which a fresh clone has not made yet.
  mkdir -p "$build"
  make_prefix >"$build/wine-prefix.log" 2>&1 &
  prefix_job=$!
fi
prefix_made() {
  local rc=0
  wait "$prefix_job" || rc=$?
  cat "$build/wine-prefix.log" >&2
  [ "$rc" = 0 ] || say "the Wine prefix could not be made"
  return "$rc"
}
build_cache
if [ "$prepare_only" = 1 ]; then
  prefix_made
  exit
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
t0=$(now)
# The build machine's tools that write the sample game's files and the shaders' tables: a native
# build's of the same tree when KEZ_HOST_TOOLS names one whose tools are built, else built here.
host=${KEZ_HOST_TOOLS:-}
if [ -z "$host" ]; then
  host="$build/host"
  "$here/scripts/setup.sh" --configure-only "$host" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DKEZ_BUILD_TESTS=OFF -DKEZ_BUILD_BENCH=OFF "${launcher[@]}"
  cmake --build "$host" -j "$jobs" --target kez_host_tools
fi

# The runtime's modules in the batches of KEZ_RT_BATCHES, as the sanitizer builds compile them.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DKEZ_WIN_CACHE="$cache" "${lib_dirs[@]}" -DKEZ_HOST_TOOLS="$host" -DKEZ_RT_UNITY=ON "-DKEZ_LINUX_BIN=${KEZ_LINUX_BIN:-}" \
  "${launcher[@]}" >/dev/null
if [ "$package" = 1 ]; then
  cmake --build "$build" -j "$jobs" --target windows-package
  say "packages made in $(($(now) - t0)) s"
  exit 0
fi
if [ "$build_only" = 1 ]; then
  cmake --build "$build" -j "$jobs"
else
  cmake --build "$build" -j "$jobs" --target kez-vantor kez-game
fi
say "program built in $(($(now) - t0)) s"
prefix_made || exit 1
[ "$build_only" = 1 ] && exit 0

# ---- the run ----

if [ -z "${DISPLAY:-}" ]; then
  trap xvfb_stop EXIT
  xvfb_start
fi
cd "$build/bin"
export KEZ_GPU="${KEZ_GPU:-vulkan}"
rc=0
wine ./kez-vantor.exe "$@" || rc=$?
wineserver -w
exit "$rc"
