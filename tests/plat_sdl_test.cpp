// SDL2 opened on first use: two threads opening it at once get one complete table (the
// ThreadSanitizer build runs this), and a process where the library cannot be loaded takes its
// no-window, no-sound and no-gamepad paths, each saying why.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#define KEZ_SDL_TABLE_ONLY
#include "platform/sdl_lib.h"

#include "audio/audio_output.h"
#include "present/gfx_window.h"
#include "services/input.h"
#include "services/input_bind.h"
#include "platform/platform.h"
#include "vkdev_util.h"

namespace {

TEST(PlatSdl, TwoThreadsOpenItAtOnce) {
    EXPECT_EQ(plat_sdl_ready(), 0);  // nothing in this program opens it before
    std::atomic<int> go{0};
    int opened[2] = {};
    PlatSdl seen[2];
    std::thread threads[2];
    for (int i = 0; i < 2; i++)
        threads[i] = std::thread([&, i] {
            while (!go.load()) std::this_thread::yield();
            opened[i] = plat_sdl_open();
            seen[i] = plat_sdl;
        });
    go = 1;
    for (auto& t : threads) t.join();
    ASSERT_EQ(opened[0], 1) << plat_sdl_error();
    ASSERT_EQ(opened[1], 1) << plat_sdl_error();
    EXPECT_EQ(memcmp(&seen[0], &seen[1], sizeof(PlatSdl)), 0);
    EXPECT_EQ(plat_sdl_ready(), 1);
    EXPECT_STREQ(plat_sdl_error(), "");
#define X(f) EXPECT_NE(plat_sdl.f, nullptr) << #f;
    KEZ_SDL_FNS(X)
#undef X
    EXPECT_NE(plat_sdl.SDL_GetWindowWMInfo, nullptr);
    // The table reaches the library's own state.
    EXPECT_EQ(plat_sdl.SDL_SetHint("KEZ_TEST_HINT", "1"), SDL_TRUE);
    EXPECT_STREQ(plat_sdl.SDL_GetError(), "");
}

TEST(PlatSdl, MissingLibraryTakesTheNoSdlPaths) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(plat_sdl_open_file("libkez-missing-sdl.so.0") == 0);
        CHILD_CHECK(plat_sdl_open() == 0 && plat_sdl_ready() == 0);  // the first open decided
        CHILD_CHECK(strstr(plat_sdl_error(), "libkez-missing-sdl.so.0") != nullptr);
        CHILD_CHECK(wsys_open() == 0);
        uint64_t buttons = 1;
        int32_t lx = 1, ly = 1, rx = 1, ry = 1;
        input_poll(&buttons, &lx, &ly, &rx, &ry);
        CHILD_CHECK(buttons == 0 && lx == 0 && ly == 0 && rx == 0 && ry == 0);
        InputPadInfo info{};
        CHILD_CHECK(input_pad_info(&info) == 0 && input_key_char(KEY_MINUS) == 0);
        Mixer* m = audio_output_open(48000, 240);
        CHILD_CHECK(__atomic_load_n(&m->device_ok, __ATOMIC_ACQUIRE) == 0 && m->stream == 0);
        output_close(m);
        free(m);
    });
    expect_clean(r);
    const std::string why = " (the SDL library could not be loaded (libkez-missing-sdl.so.0: ";
    EXPECT_TRUE(has_text(r.err, "[host] gfx: SDL video could not start" + why)) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] input: SDL gamepad init failed" + why)) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] audio: SDL audio init failed" + why)) << r.err;
}

}  // namespace
