# The Windows program's tests (tests/CMakeLists.txt includes this file in the Windows build;
# scripts/windows.sh builds them, scripts/test.sh runs them under Wine on its X server). A set of
# their own: the platform layer's tests and their neighbours', which both systems' sides pass, each
# case in a process of its own, and runs of the program: the self-test and the sample game's boot
# scenarios that reach threads, preemption, fibers, IPC, the dynamic module, files and saves,
# sound, the Vulkan back end and the crash report.
include(GoogleTest)

# Every program runs under Wine in the build's own prefix (scripts/windows.sh makes it).
set(KEZ_WINE env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
  wine)

add_library(kez_test_re STATIC re_util.cpp)
target_link_libraries(kez_test_re PUBLIC GTest::gtest)

# The platform layer's test files and its neighbours' that build for both systems, one program
# each. Cases are listed when ctest starts (the prefix exists by then).
set(KEZ_WIN_TEST_FILES plat_child_test plat_crash_test plat_fiber_test plat_file_test plat_intr_test plat_jmp_test
  plat_net_test plat_proc_test plat_sync_test plat_thread_test plat_vk_test plat_watch_test mem_plat_test
  kern_landing_test plat_load_test plat_open_test plat_vendor_test streamenc_convert_test streamenc_hwenc_test
  launch_pipe_test tunnel_client_test streamsrv_server_test streamsrv_wire_test streamsrv_sendq_test)
foreach(name ${KEZ_WIN_TEST_FILES})
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE kez_rt kez_test_re GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE -O0)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${KEZ_WINE}")
  string(REGEX REPLACE "_.*" "" area ${name})
  # The stream's server listens on its own port first (another when that one is taken): the
  # browser run, whose page comes back to the same port after the host's restart, takes it alone.
  set(lock "")
  if(name MATCHES "^(streamsrv_server|tunnel_client)_test$")
    set(lock RESOURCE_LOCK stream_port)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${KEZ_BIN_DIR}
    TEST_PREFIX "win."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "windows;${area}" ${lock})
endforeach()

# The menu's text tables as the Windows program has them (what names the system differs), in one
# process: each Wine process costs seconds.
add_executable(uitext_tables_test uitext_tables_test.cpp)
target_link_libraries(uitext_tables_test PRIVATE kez_rt GTest::gtest GTest::gtest_main)
target_compile_options(uitext_tables_test PRIVATE -O0)
add_test(NAME win.UiTextTables COMMAND ${KEZ_WINE} ${KEZ_BIN_DIR}/uitext_tables_test.exe --gtest_filter=UiTextTables.*)
set_tests_properties(win.UiTextTables PROPERTIES WORKING_DIRECTORY ${KEZ_BIN_DIR} LABELS "windows;uitext")

# The stand-in hardware encoder transform that the encoder's test puts in place through the
# platform's seam, beside the test (Media Foundation's own objects make its samples and events).
add_library(kez-mft-fake SHARED mft_fake.cpp)
target_link_libraries(kez-mft-fake PRIVATE mfplat)
set_target_properties(kez-mft-fake PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${KEZ_BIN_DIR})
add_dependencies(streamenc_hwenc_test kez-mft-fake)

# The save storage's commits killed by TerminateProcess (the platform layer's kill of a child's job)
# at crash points of commits and at random moments in them, 30 times at least; the save whole after
# each (tests/save_kill_soak.cpp).
add_executable(save-kill-soak save_kill_soak.cpp)
target_link_libraries(save-kill-soak PRIVATE kez_rt)
add_test(NAME win.save_kill_soak COMMAND ${KEZ_WINE} ${KEZ_BIN_DIR}/save-kill-soak.exe --kills 30)
# The longest of the set: it starts first.
set_tests_properties(win.save_kill_soak PROPERTIES LABELS "windows;save" TIMEOUT 600 COST 1000)

# The tunnel client's stand-in, which the tunnel's test copies in as cloudflared.exe.
add_executable(kez-tunnel-fake tunnel_fake.cpp)
add_dependencies(tunnel_client_test kez-tunnel-fake)

# The stream's WebSocket mode as a browser meets it: the Linux build's browser run (tests/e2e, the
# build machine's Chromium) against the Windows host under Wine, serving on 127.0.0.1; on the
# machine's own network, where the Wine server that the other tests share makes its sockets.
add_executable(stream_e2e_host stream_e2e_host.cpp)
target_link_libraries(stream_e2e_host PRIVATE kez_rt)
add_test(NAME win.stream_web_e2e
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.sh --host-net stream_e2e.mjs ${KEZ_WINE} $<TARGET_FILE:stream_e2e_host>)
set_tests_properties(win.stream_web_e2e PROPERTIES LABELS "windows;streamweb" TIMEOUT 280 SKIP_RETURN_CODE 77
  WORKING_DIRECTORY ${KEZ_BIN_DIR} RESOURCE_LOCK stream_port)

# The updater's tests, as on Linux (tests/CMakeLists.txt): kez-updater and updater-seamed run on
# packages carrying updater-fake, under Wine without a display (so in their standard-error mode),
# the kill soak, and its window's tests on the display. Wine gives a program the display its
# parent was started with, whatever the parent's environment says, so the tests of the
# standard-error mode are started without one, and in a prefix of their own (a copy that
# scripts/windows.sh makes): a Wine desktop started by one of them has no display either, and every
# program of its Wine server met while it lasts would have none (no window, no Vulkan).
set(KEZ_WINE_NO_DISPLAY env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix-nodisplay
  WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d wine)
add_executable(updater-seamed updater_seam.cpp)
target_link_libraries(updater-seamed PRIVATE kez_updater_core)
set_target_properties(updater-seamed PROPERTIES WIN32_EXECUTABLE ON)
add_executable(updater-fake updater_fake.cpp)
target_link_libraries(updater-fake PRIVATE kez_updater_plat)
add_executable(updater_tests updater_proto_test.cpp updater_run_test.cpp)
target_link_libraries(updater_tests PRIVATE kez_updater_core ZLIB::ZLIB GTest::gtest GTest::gtest_main)
target_compile_options(updater_tests PRIVATE -O0)
add_dependencies(updater_tests kez-updater updater-seamed updater-fake)
set_target_properties(updater_tests PROPERTIES CROSSCOMPILING_EMULATOR "${KEZ_WINE_NO_DISPLAY}")
gtest_discover_tests(updater_tests
  WORKING_DIRECTORY ${KEZ_BIN_DIR}
  TEST_PREFIX "win."
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "windows;updater")
add_executable(updwin_view_test updwin_view_test.cpp)
target_link_libraries(updwin_view_test PRIVATE kez_updater_core ZLIB::ZLIB GTest::gtest GTest::gtest_main)
target_compile_options(updwin_view_test PRIVATE -O0)
add_dependencies(updwin_view_test kez-updater updater-seamed updater-fake)
set_target_properties(updwin_view_test PROPERTIES CROSSCOMPILING_EMULATOR "${KEZ_WINE}")
gtest_discover_tests(updwin_view_test
  WORKING_DIRECTORY ${KEZ_BIN_DIR}
  TEST_PREFIX "win."
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS "windows;updwin" RUN_SERIAL ON)
add_executable(updater-kill-soak updater_kill_soak.cpp)
target_link_libraries(updater-kill-soak PRIVATE kez_updater_plat ZLIB::ZLIB)
target_include_directories(updater-kill-soak PRIVATE ${CMAKE_SOURCE_DIR}/updater)
add_dependencies(updater-kill-soak kez-updater)
add_test(NAME win.updater_kill_soak COMMAND ${KEZ_WINE_NO_DISPLAY} $<TARGET_FILE:updater-kill-soak> --rounds 20)
set_tests_properties(win.updater_kill_soak PROPERTIES LABELS "windows;updater" TIMEOUT 600)

# A run of the program with a profile folder of its own (one instance runs per profile folder):
# its arguments, the exit code it must end with and a line it must write.
function(kez_win_run name code want)
  set(profile ${CMAKE_BINARY_DIR}/win-runs/${name})
  add_test(NAME win.${name}
    COMMAND ${CMAKE_COMMAND} -DCODE=${code} -DWANT=${want} -DFRESH=${profile} -P ${CMAKE_SOURCE_DIR}/cmake/run-check.cmake
      -- ${KEZ_WINE} ${KEZ_BIN_DIR}/kez-vantor.exe ${ARGN} --profile ${profile})
  set_tests_properties(win.${name} PROPERTIES WORKING_DIRECTORY ${KEZ_BIN_DIR} LABELS "windows;program" TIMEOUT 300
    ENVIRONMENT "SDL_AUDIODRIVER=dummy;KEZ_UPDATE_CHECK=0")
endfunction()

kez_win_run(selftest 0 "selftest: passed \\(0 failures\\)" --selftest)
kez_win_run(probe_loader 0 "" --probe-loader)

# Boot scenarios (sample/kern_scenario.h): each ends the boot with "end" when every step went as
# planned, and stops at the first that did not.
set(KEZ_WIN_SCENARIOS
  "threads_handover 1" "threads_cores 2" "threads_waits 6" "threads_mutex_priority 8" "preempt_spin 90"
  "preempt_held 91" "fibers 92" "dynamic_module 40" "ipc_amiibo 50" "files_save 70" "audio_renderer 163"
  "gfx_device 150")
foreach(row ${KEZ_WIN_SCENARIOS})
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 number)
  kez_win_run(boot_${name} 0 "boot: end nnMain done" --boot)
  set_property(TEST win.boot_${name} APPEND PROPERTY ENVIRONMENT KEZ_SAMPLE_SCENARIO=${number})
endforeach()
# The audio renderer's scenario played through SDL's disk driver, a device that writes what it
# plays into the run's folder: the program ends with its device closed.
kez_win_run(boot_audio_disk 0 "boot: end nnMain done" --boot)
set_property(TEST win.boot_audio_disk APPEND PROPERTY ENVIRONMENT KEZ_SAMPLE_SCENARIO=163 SDL_AUDIODRIVER=disk
  SDL_DISKAUDIOFILE=${CMAKE_BINARY_DIR}/win-runs/boot_audio_disk/sound.raw)
# A write to unmapped memory three calls deep in translated code: the crash report, exit 71.
kez_win_run(boot_crash_report 71 "access violation \\(EXCEPTION_ACCESS_VIOLATION" --boot)
set_property(TEST win.boot_crash_report APPEND PROPERTY ENVIRONMENT KEZ_SAMPLE_SCENARIO=30)

# The normal run compared with the Linux program's of the same tree (scripts/test.sh names its bin
# folder): the same sound.
set(KEZ_LINUX_BIN "" CACHE PATH "bin folder of a Linux build of the same tree, whose normal run the Windows run is compared with")
if(KEZ_LINUX_BIN)
  add_test(NAME win.normal_run_as_on_linux
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_compare.sh ${KEZ_LINUX_BIN} ${KEZ_BIN_DIR}
      ${CMAKE_BINARY_DIR}/win-runs/normal_run)
  set_tests_properties(win.normal_run_as_on_linux PROPERTIES LABELS "windows;program" TIMEOUT 600
    RUN_SERIAL ON ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=winemenubuilder.exe=d")
endif()

# The settings menu driven by keys on the game window (key messages posted to it): a setting
# changed and saved to kez.ini, "Restart now", and the instance the restart starts. The tool starts
# the program itself, from a copy of its own beside which the menu writes kez.ini.
add_executable(windows_menu_keys windows_menu_keys.cpp)
target_link_libraries(windows_menu_keys PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(windows_menu_keys kez-vantor kez-game)
add_test(NAME win.menu_keys_restart COMMAND ${KEZ_WINE} ${KEZ_BIN_DIR}/windows_menu_keys.exe)
set_tests_properties(win.menu_keys_restart PROPERTIES WORKING_DIRECTORY ${KEZ_BIN_DIR} LABELS "windows;program"
  TIMEOUT 300 ENVIRONMENT "SDL_AUDIODRIVER=dummy;KEZ_UPDATE_CHECK=0;KEZ_GPU=vulkan;KEZ_WINDOW_SIZE=640x360;KEZ_SAMPLE_FRAMES=100000")

# The release check over WinHTTP against the tests' HTTPS server, the hand-over to the updater and
# the release page given to the shell's open call (tests/windows_updcheck.sh starts the server).
add_executable(windows_updcheck windows_updcheck.cpp)
target_link_libraries(windows_updcheck PRIVATE kez_rt GTest::gtest)
target_compile_options(windows_updcheck PRIVATE -O0)
add_test(NAME win.release_check COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_updcheck.sh ${KEZ_BIN_DIR}
  ${CMAKE_BINARY_DIR}/win-runs/release_check)
set_tests_properties(win.release_check PROPERTIES LABELS "windows;updcheck" TIMEOUT 300
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=winemenubuilder.exe=d")

# The sample package unpacked and run under a Wine prefix made for the test (tests/windows_package.sh).
add_test(NAME win.package_runs_unpacked
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_package.sh ${CMAKE_BINARY_DIR}/kez-vantor-win64-sample.zip
    ${CMAKE_BINARY_DIR}/win-runs/package)
set_tests_properties(win.package_runs_unpacked PROPERTIES LABELS "windows;program" TIMEOUT 600)
