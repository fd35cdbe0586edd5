#!/usr/bin/env bash
# The Windows program, cross-built with mingw-w64 into build-win/ and run under Wine as
# scripts/run.sh runs the Linux one: without arguments a normal run of the sample game; arguments
# go to kez-vantor.exe; the working folder is build-win/bin; an X server of its own (Xvfb) when
# there is no DISPLAY; a Wine prefix of its own, made once, in build-win/wine-prefix.
#
# Installs the cross compiler and Wine when they are missing. The libraries Debian ships for Linux
# only are built from Debian's own source packages, pinned by version in scripts/windows-libs.txt,
# into a cache outside the clone (KEZ_WIN_CACHE, default /var/cache/kez-vantor/win64), once for
# each version; a second build reuses them. The build-time tools (the sample game's ExeFS, shader
# and movie writers, the SMAA tables) are the build machine's own, built in build-win/host.
#
# usage: scripts/windows.sh [--build-only] [kez-vantor arguments...]
#        scripts/windows.sh package
#   --build-only   the libraries, the program, its tests and the Wine prefix, no run (scripts/test.sh)
#   package        the program and the packages for players, no tests and no run:
#                  build-win/kez-vantor-win64.zip and build-win/kez-vantor-win64-sample.zip (with the
#                  sample game), made by scripts/windows_package.py, which lists what goes in
# KEZ_LINUX_BIN names the bin folder of a Linux build of the same tree, whose normal run a test of
# the Windows build compares the Windows run with.
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs (default: the processors this process may use).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-win"
cache=${KEZ_WIN_CACHE:-/var/cache/kez-vantor/win64}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
toolchain="$here/cmake/mingw-w64.cmake"
. "$here/scripts/xvfb.sh"

build_only=0 package=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
elif [ "${1:-}" = package ] && [ $# = 1 ]; then
  package=1
  shift
fi

say() { echo "windows: $*" >&2; }
now() { date +%s; }

# ---- packages ----

# The cross compiler (GCC 12, POSIX threads), its tools, Wine, NASM for libvpx's assembly,
# dpkg-source for unpacking Debian's sources and SPIR-V's headers for SPIRV-Tools.
win_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 nasm dpkg-dev spirv-headers)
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
  local s=$1 b=$2 d=$3
  shift 3
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$d" -DCMAKE_INSTALL_LIBDIR=lib "$@"
}

# One builder a library: the source in ./src, the result in the install folder $1. Only what the
# program uses, nothing of the libraries' own programs, tests or documents.
build_sdl2() {
  # Window and input (Win32 video, XInput, DirectInput, HIDAPI, raw input), sound (WASAPI,
  # DirectSound, disk and dummy), sensors, Vulkan surfaces; no renderer and no OpenGL.
  cmake_lib src b "$1" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL_TESTS=OFF \
    -DSDL2_DISABLE_SDL2MAIN=ON -DSDL2_DISABLE_UNINSTALL=ON -DSDL_RENDER=OFF -DSDL_RENDER_D3D=OFF \
    -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF \
    -DSDL_FILESYSTEM=OFF -DSDL_VULKAN=ON -DSDL_CCACHE=OFF
  cmake --build b -j "$jobs"
  cmake --install b
}

build_vpx() {
  # VP8 and VP9 decoding (the movies), VP8 encoding (the stream); the processor's SIMD chosen at
  # run time.
  mkdir b
  (cd b && CROSS=x86_64-w64-mingw32- CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    ../src/configure --target=x86_64-win64-gcc --prefix="$1" --as=nasm --enable-runtime-cpu-detect \
    --disable-vp9-encoder --disable-examples --disable-tools --disable-docs --disable-unit-tests \
    --disable-install-bins --disable-dependency-tracking && make -j "$jobs" && make install)
}

build_opus() {
  # Debian's configuration (custom modes); the release's CMake files are incomplete. The C runtime
  # has no stack-protector or fortified-call support of its own (configure adds fortified calls
  # unless _FORTIFY_SOURCE is set).
  mkdir b
  (cd b && ../src/configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix CPPFLAGS=-D_FORTIFY_SOURCE=0 --prefix="$1" \
    --enable-custom-modes --disable-shared --enable-static --disable-doc --disable-extra-programs \
    --disable-stack-protector --disable-hardening --disable-dependency-tracking && make -j "$jobs" && make install)
}

build_yuv() {
  # The static library alone (Debian's Linux build links it the same way).
  cmake_lib src b "$1"
  cmake --build b -j "$jobs" --target yuv
  mkdir -p "$1/lib" "$1/include"
  cp b/libyuv.a "$1/lib/"
  cp -r src/include/. "$1/include/"
}

build_imgui() {
  # As Debian builds it: the core, its stb text and packing code taken from the stb library
  # (the runtime links stb's implementations), headers in include/imgui. Without its Win32
  # clipboard and input-method calls, which would import user32 at the program's start: the
  # clipboard stays in-process, as on Linux.
  mkdir -p b/inc "$1/lib" "$1/include/imgui"
  cp -r /usr/include/stb b/inc/
  local f objs=()
  for f in imgui imgui_draw imgui_tables imgui_widgets imgui_demo misc/cpp/imgui_stdlib; do
    x86_64-w64-mingw32-g++-posix -O2 -Isrc -Ib/inc -DIMGUI_DISABLE_WIN32_FUNCTIONS -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION \
      '-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>' -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION \
      '-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>' -c "src/$f.cpp" -o "b/$(basename "$f").o" &
    objs+=("b/$(basename "$f").o")
  done
  wait
  x86_64-w64-mingw32-ar rcs "$1/lib/libimgui.a" "${objs[@]}"
  cp src/*.h src/misc/cpp/*.h "$1/include/imgui/"
}

build_spirvtools() {
  # The validator's static library the shader store links, with SPIR-V's headers and grammar
  # from Debian's spirv-headers; no tools, tests or optimiser programs.
  mkdir -p spirv-headers/include
  cp -r /usr/include/spirv spirv-headers/include/
  cmake_lib src b "$1" -DSPIRV-Headers_SOURCE_DIR="$PWD/spirv-headers" -DSPIRV_SKIP_TESTS=ON \
    -DSPIRV_SKIP_EXECUTABLES=ON -DSPIRV_WERROR=OFF -DSKIP_SPIRV_TOOLS_INSTALL=OFF -DBUILD_SHARED_LIBS=OFF
  cmake --build b -j "$jobs" --target SPIRV-Tools-static
  mkdir -p "$1/lib" "$1/include"
  cp b/source/libSPIRV-Tools.a "$1/lib/"
  cp -r src/include/spirv-tools "$1/include/"
}

build_gtest() {
  cmake_lib /usr/src/googletest b "$1" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  cmake --build b -j "$jobs"
  cmake --install b
}

# Builds every library missing from the cache, all at once (their configure steps take one
# processor each), each into a temporary folder renamed when it is whole.
build_cache() {
  local line folder src ver extra have dst recipe t0 pids=() names=() work rc=0 i
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  t0=$(now)
  work=$(mktemp -d "$cache/.work.XXXXXX")
  for line in "${libs[@]}"; do
    read -r folder src ver extra <<<"$line"
    dst="$cache/$folder-$ver"
    # A library is built again when its recipe changed, or the toolchain file its CMake build reads.
    recipe=$(declare -f "build_$folder")$extra
    case "$recipe" in *cmake_lib*) recipe+=$(cat "$toolchain") ;; esac
    recipe=$(printf '%s' "$recipe" | sha256sum | cut -c1-16)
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
    (
      set -e
      cd "$work/$folder"
      "build_$folder" "$dst.tmp"
      echo "$recipe" >"$dst.tmp/.kez-built"
    ) >"$work/$folder.log" 2>&1 &
    pids+=($!)
    names+=("$folder $ver")
  done
  for i in "${!pids[@]}"; do
    read -r folder ver <<<"${names[$i]}"
    if wait "${pids[$i]}"; then
      rm -rf "$cache/$folder-$ver"
      mv "$cache/$folder-$ver.tmp" "$cache/$folder-$ver"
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

make_prefix() {
  [ -f "$prefix/.kez-ready" ] && return 0
  local t0
  t0=$(now)
  say "making the Wine prefix $prefix"
  rm -rf "$prefix"
  mkdir -p "$build"
  wineboot -i >/dev/null 2>&1 || return 1
  # A crash ends the program with its code; no dialog waits for a click.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || return 1
  wineserver -w
  touch "$prefix/.kez-ready"
  say "Wine prefix made in $(($(now) - t0)) s"
}

# ---- the build ----

build_cache

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The build machine's tools that write the sample game's files and the shaders' tables.
t0=$(now)
"$here/scripts/setup.sh" --configure-only "$build/host" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DKEZ_BUILD_TESTS=OFF -DKEZ_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build "$build/host" -j "$jobs" --target kez_host_tools

# The runtime's modules in the batches of KEZ_RT_BATCHES, as the sanitizer builds compile them.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DKEZ_WIN_CACHE="$cache" -DKEZ_HOST_TOOLS="$build/host" -DKEZ_RT_UNITY=ON "-DKEZ_LINUX_BIN=${KEZ_LINUX_BIN:-}" \
  "${launcher[@]}" >/dev/null
if [ "$package" = 1 ]; then
  cmake --build "$build" -j "$jobs" --target windows-package
  say "packages made in $(($(now) - t0)) s"
  exit 0
fi
# The prefix is made beside the build: wineboot mostly waits.
make_prefix >"$build/wine-prefix.log" 2>&1 &
prefix_job=$!
if [ "$build_only" = 1 ]; then
  cmake --build "$build" -j "$jobs"
else
  cmake --build "$build" -j "$jobs" --target kez-vantor kez-game
fi
say "program built in $(($(now) - t0)) s"
if ! wait "$prefix_job"; then
  cat "$build/wine-prefix.log" >&2
  say "the Wine prefix could not be made"
  exit 1
fi
cat "$build/wine-prefix.log" >&2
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
