# Cross build of the Windows program with Debian's mingw-w64 (GCC, POSIX thread model, msvcrt):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKEZ_WIN_CACHE=...
# scripts/windows.sh drives it, and builds the third-party libraries with the same file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KEZ_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEZ_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEZ_MINGW}-g++-posix)
set(CMAKE_ASM_COMPILER ${KEZ_MINGW}-gcc-posix)
set(CMAKE_RC_COMPILER ${KEZ_MINGW}-windres)
set(CMAKE_AR /usr/bin/${KEZ_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${KEZ_MINGW}-ranlib CACHE FILEPATH "")
set(CMAKE_NM /usr/bin/${KEZ_MINGW}-nm CACHE FILEPATH "")
set(CMAKE_DLLTOOL /usr/bin/${KEZ_MINGW}-dlltool CACHE FILEPATH "")

# Libraries and headers only from the cross tree and the cache of cross-built libraries (never the
# build machine's /usr/include: glibc's headers would take the place of the C runtime's); the
# build's own tools (glslangValidator, python3) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KEZ_MINGW})
if(KEZ_WIN_CACHE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KEZ_WIN_CACHE})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Passed on to try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEZ_WIN_CACHE)

# printf and its kin as on Linux (%zu, %lld, %llu, C99 rounding), and math.h's constants (M_PI)
# in the strict C++ mode, as glibc gives them: in every compile.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -D_USE_MATH_DEFINES")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -D_USE_MATH_DEFINES")
# GCC's and the C++ library's support code linked into each program and library: nothing beside
# the executable but the libraries the program loads itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
