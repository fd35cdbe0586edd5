# The Windows program's libraries (cmake/mingw-w64.cmake's build): those cross-built from Debian's
# sources into the cache KEZ_WIN_CACHE (scripts/windows.sh, one folder a library, version and
# recipe, each named by KEZ_WIN_<LIBRARY>, for those scripts/windows-libs.txt pins), the
# header-only and source-only ones from the build machine's Debian packages, copied into the
# build's include folder so that no folder of the build machine's own headers (/usr/include) is
# searched. Each takes the name its Linux counterpart has in CMakeLists.txt.
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/windows-libs.txt kez_win_libs REGEX "^[a-z]")
foreach(line ${kez_win_libs})
  string(REPLACE " " ";" line "${line}")
  list(GET line 0 folder)
  list(GET line 2 version)
  string(TOUPPER ${folder} name)
  set(KEZ_WIN_${name} "" CACHE PATH "${folder} ${version} as scripts/windows.sh built it")
  if(NOT EXISTS "${KEZ_WIN_${name}}/.kez-built")
    message(FATAL_ERROR "KEZ_WIN_${name} names no built ${folder} ${version} ('${KEZ_WIN_${name}}'): "
      "scripts/windows.sh builds the Windows program")
  endif()
endforeach()

# The build's include folder: Vulkan's headers (the loader is found at run time) and stb's.
set(KEZ_WIN_INCLUDE ${CMAKE_BINARY_DIR}/include)
foreach(d vulkan vk_video stb)
  file(COPY /usr/include/${d} DESTINATION ${KEZ_WIN_INCLUDE})
endforeach()
add_library(Vulkan::Headers INTERFACE IMPORTED)
set_target_properties(Vulkan::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KEZ_WIN_INCLUDE})

# SDL2: its headers at build time; SDL2.dll, loaded when first used, beside the program.
add_library(SDL2::SDL2 SHARED IMPORTED)
set_target_properties(SDL2::SDL2 PROPERTIES
  IMPORTED_LOCATION ${KEZ_WIN_SDL2}/bin/SDL2.dll
  IMPORTED_IMPLIB ${KEZ_WIN_SDL2}/lib/libSDL2.dll.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEZ_WIN_SDL2}/include/SDL2)
file(COPY ${KEZ_WIN_SDL2}/bin/SDL2.dll DESTINATION ${KEZ_BIN_DIR})

add_library(PkgConfig::VPX STATIC IMPORTED)
set_target_properties(PkgConfig::VPX PROPERTIES IMPORTED_LOCATION ${KEZ_WIN_VPX}/lib/libvpx.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEZ_WIN_VPX}/include)
add_library(PkgConfig::OPUS STATIC IMPORTED)
set_target_properties(PkgConfig::OPUS PROPERTIES IMPORTED_LOCATION ${KEZ_WIN_OPUS}/lib/libopus.a
  INTERFACE_INCLUDE_DIRECTORIES "${KEZ_WIN_OPUS}/include;${KEZ_WIN_OPUS}/include/opus")
add_library(PkgConfig::IMGUI STATIC IMPORTED)
set_target_properties(PkgConfig::IMGUI PROPERTIES IMPORTED_LOCATION ${KEZ_WIN_IMGUI}/lib/libimgui.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEZ_WIN_IMGUI}/include/imgui)
add_library(SPIRV-Tools-static STATIC IMPORTED)
set_target_properties(SPIRV-Tools-static PROPERTIES IMPORTED_LOCATION ${KEZ_WIN_SPIRVTOOLS}/lib/libSPIRV-Tools.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEZ_WIN_SPIRVTOOLS}/include)
set(KEZ_LIBYUV ${KEZ_WIN_YUV}/lib/libyuv.a)
set(KEZ_LIBYUV_INCLUDE ${KEZ_WIN_YUV}/include)

# stb's implementations, as Debian's libstb holds them for the Linux program: the rectangle packer
# of the menu's atlas (before the fonts, which then pack with it), the fonts, the image reader and
# the PNG and JPEG writers.
string(CONCAT kez_stb_c
  "#define STB_RECT_PACK_IMPLEMENTATION\n#include <stb_rect_pack.h>\n"
  "#define STB_TRUETYPE_IMPLEMENTATION\n#include <stb_truetype.h>\n"
  "#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n"
  "#define STB_IMAGE_WRITE_IMPLEMENTATION\n#include <stb_image_write.h>\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/stb/stb.c CONTENT "${kez_stb_c}" @ONLY)
add_library(kez_stb STATIC ${CMAKE_BINARY_DIR}/stb/stb.c)
target_include_directories(kez_stb PRIVATE ${KEZ_WIN_INCLUDE}/stb)
target_compile_options(kez_stb PRIVATE -w)
set(KEZ_LIBSTB kez_stb)
set(KEZ_STB_INCLUDE ${KEZ_WIN_INCLUDE}/stb)

# GoogleTest as the cache builds it: gtest (with Windows' own threads) and gtest_main.
add_library(GTest::gtest STATIC IMPORTED)
set_target_properties(GTest::gtest PROPERTIES IMPORTED_LOCATION ${KEZ_WIN_GTEST}/lib/libgtest.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEZ_WIN_GTEST}/include INTERFACE_COMPILE_DEFINITIONS GTEST_HAS_PTHREAD=0)
add_library(GTest::gtest_main STATIC IMPORTED)
set_target_properties(GTest::gtest_main PROPERTIES IMPORTED_LOCATION ${KEZ_WIN_GTEST}/lib/libgtest_main.a
  INTERFACE_LINK_LIBRARIES GTest::gtest)

# One build type: the Linux program's optimisation, without debug information (a crash report
# names functions from the symbol table).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# Images above every guest range and the GPU-only window (the guest's addresses are the process's
# own, reserved at start): the executable and the game library are mapped before the reservations.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--image-base=0x7ff700000000>"
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,--image-base=0x7ff600000000>")
