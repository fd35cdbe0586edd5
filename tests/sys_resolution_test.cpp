// The output resolution: the lines from OUTPUT_RES and from a display of a given height, the
// widths by aspect, and the layer, scene and camera hooks on a profile that points at the test's
// own buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "base/cfg.h"
#include "core/cpu.h"
#include "services/ov_resolution.h"

namespace {

// One setting for apply(). The key goes without the KEZ_ prefix that the messages on stderr show.
struct Setting {
    const char* key;
    const char* value;
};

// Sets the values in list order. They stay set for the tests that follow, so each test sets those
// it depends on.
void apply(std::initializer_list<Setting> s) {
    for (const Setting& x : s) cfg_set(x.key, x.value);
}

// The display height of 1440 is passed throughout and must not matter while OUTPUT_RES is a
// number: 5000 gives 4320, not 1440. An odd number goes down to the even one below, 1441 to 1440.
TEST(SysResolution, OutputResIsClampedAndEven) {
    const struct {
        const char* value;
        int lines;
    } cases[] = {{"1000", 1000}, {"5000", 4320}, {"300", 480}, {"1441", 1440}, {"720", 720}, {"1", 480}};
    for (const auto& c : cases) {
        cfg_set("OUTPUT_RES", c.value);
        // The capture surrounds the one call, so err holds only the message for this value.
        testing::internal::CaptureStderr();
        EXPECT_EQ(res_lines_for(1440), c.lines) << c.value;
        const std::string err = testing::internal::GetCapturedStderr();
        // A number brought into 480..4320 is named with what is used.
        const long n = atol(c.value);
        if (n < 480 || n > 4320) {
            EXPECT_NE(err.find(std::string("cfg: KEZ_OUTPUT_RES=") + c.value + " is " + (n < 480 ? "below " : "above ")),
                      std::string::npos)
                << err;
        }
    }
}

// The result is a line count chosen from the window or the display. It is not just made even: a
// display of 1079 lines gives 720, not 1078.
TEST(SysResolution, AutoTakesTheWindowOrTheDisplay) {
    const struct {
        const char* fullscreen;
        const char* window;
        int display;
        int lines;
    } cases[] = {
        {"0", "1920x1080", 1440, 1080},  // windowed below the display: the window
        {"1", "1920x1080", 1440, 1440},  // fullscreen: the display
        {"0", "3840x2160", 1440, 1440},  // a window as tall as the display or taller: the display
        // A size the window refuses opens it at 1920x1080 (named once), and the target follows it.
        {"0", "1920x300", 2160, 1080},
        {"0", "bogus", 4320, 1080},
        {"0", "1920x1080", 0, 1080},     // headless: the window
        {"1", "1920x1080", 0, 720},      // headless fullscreen: nothing to go by
        {"0", "1280x720", 1080, 720},
        {"1", "", 2880, 2880},
        {"1", "", 1079, 720},
    };
    // Replaces a number that an earlier test may have left, which would win over window and
    // display.
    cfg_set("OUTPUT_RES", "auto");
    for (const auto& c : cases) {
        apply({{"FULLSCREEN", c.fullscreen}, {"WINDOW_SIZE", c.window}});
        EXPECT_EQ(res_lines_for(c.display), c.lines) << c.fullscreen << " " << c.window << " " << c.display;
    }
}

TEST(SysResolution, WidthsByAspect) {
    const struct {
        int lines;
        const char* aspect;
        int has, w;
    } cases[] = {
        {1080, "off", 1, 1920},  {1080, "21:9", 1, 2560}, {1080, "32:9", 1, 3840}, {1440, "off", 0, 0},
        {1440, "21:9", 1, 3440}, {1440, "32:9", 1, 5120}, {720, "off", 1, 1280},   {2880, "off", 1, 5120},
        {4320, "off", 1, 7680},  {4320, "32:9", 1, 7680}, {1000, "off", 1, 1778},  {1000, "21:9", 1, 2334},
        {1000, "32:9", 1, 3556}, {2880, "21:9", 1, 6720},
    };
    for (const auto& c : cases) {
        int w = -1, h = -1;
        EXPECT_EQ(res_output_size(c.lines, c.aspect, &w, &h), c.has) << c.lines << " " << c.aspect;
        if (c.has) {
            EXPECT_EQ(w, c.w) << c.lines << " " << c.aspect;
            EXPECT_EQ(h, c.lines);
        }
    }
}

// The game's memory as the profile names it, in the test's own buffers.
struct Game {
    int32_t settings[10] = {};
    int32_t width = 0, height = 0, half_w = 0, half_h = 0;
    // The profile does not name a value directly but a cell that holds the value's address, so a
    // hook follows two pointers. A cell of 0 plays the null pointer.
    uint64_t width_cell, height_cell, half_w_cell, half_h_cell;
    uint8_t buffer[32] = {};
    // Starts at a value other than 0, so the 0 that the scene hook writes can be seen.
    uint32_t mode = 7;
    uint64_t mode_cell;
    float camera[20] = {};
    uint64_t camera_cell;
    ResProfile profile;

    // The cells and the profile hold addresses inside this very object, so a Game must stay where
    // it was built and not be copied.
    Game() {
        width_cell = (uint64_t)(uintptr_t)&width;
        height_cell = (uint64_t)(uintptr_t)&height;
        half_w_cell = (uint64_t)(uintptr_t)&half_w;
        half_h_cell = (uint64_t)(uintptr_t)&half_h;
        mode_cell = (uint64_t)(uintptr_t)&mode;
        camera_cell = (uint64_t)(uintptr_t)camera;
        // The offsets are in bytes: 32 and 36 are settings[8] and settings[9], 28 and 30 the two
        // 16-bit sizes in buffer, and 64, 68 and 76 are camera[16], camera[17] and camera[19]. The
        // 20 matches the register that scene() loads.
        profile = ResProfile{0x700305F258ull, 32, 36, a(&width_cell), a(&height_cell), a(&half_w_cell), a(&half_h_cell),
                             20, 28, 30, a(&mode_cell), a(&camera_cell), 64, 68, 76};
        res_profile_set(&profile);
    }
    // Takes the profile away before its buffers die, so no later hook call writes to them.
    ~Game() { res_profile_set(nullptr); }
    static uint64_t a(const void* p) { return (uint64_t)(uintptr_t)p; }
    uint16_t buf16(int off) const {
        uint16_t v;
        memcpy(&v, buffer + off, 2);
        return v;
    }
    void set_buffer(uint16_t w, uint16_t h) {
        memcpy(buffer + 28, &w, 2);
        memcpy(buffer + 30, &h, 2);
    }
    // Plays a call of the layer hook: x0 points at the settings and x30 holds the return address
    // by which the hook knows its call site.
    void layer(uint64_t ret) {
        Cpu c{};
        c.x[0] = a(settings);
        c.x[30] = ret;
        ov_resolution_layer(&c);
    }
    void scene() {
        Cpu c{};
        c.x[20] = a(buffer);
        ov_resolution_apply(&c);
    }
    void set_camera(float near_plane, float fov) {
        camera[68 / 4] = near_plane;
        camera[76 / 4] = fov;
    }
};

// The reset fixes the output lines without going through OUTPUT_RES; the aspect and the render
// scale still come from the settings.
void set_output(int lines, const char* aspect, const char* scale) {
    res_test_reset(lines);
    apply({{"ULTRAWIDE", aspect}, {"RENDER_SCALE", scale}});
}

TEST(SysResolution, LayerHookWritesTheOutputSizeAtItsCallSiteOnly) {
    Game g;
    set_output(1080, "21:9", "100");
    g.settings[8] = 1280;
    g.settings[9] = 720;
    // Four bytes, one instruction, past the profile's call site: nothing may be written.
    g.layer(0x700305F25C);  // another call
    EXPECT_EQ(g.settings[8], 1280);
    EXPECT_EQ(g.width, 0);
    g.layer(0x700305F258);
    EXPECT_EQ(g.settings[8], 2560);
    EXPECT_EQ(g.settings[9], 1080);
    EXPECT_EQ(g.width, 2560);
    EXPECT_EQ(g.height, 1080);
    EXPECT_EQ(g.half_w, 1280);
    EXPECT_EQ(g.half_h, 540);
}

TEST(SysResolution, NullCellSkipsThatWriteOnly) {
    Game g;
    set_output(1080, "off", "100");
    // The profile holds the cell's address, not its content, so this change after construction is
    // seen by the hook.
    g.height_cell = 0;
    g.layer(0x700305F258);
    EXPECT_EQ(g.width, 1920);
    EXPECT_EQ(g.height, 0);
    EXPECT_EQ(g.half_h, 540);
}

TEST(SysResolution, RenderScale67Of1080p) {
    Game g;
    set_output(1080, "off", "67");
    g.set_buffer(1280, 720);
    g.scene();
    // The share is taken of the output, not of the 1280 x 720 in the record: 1920 * 0.67 = 1286.4
    // gives 1286, and 1080 * 0.67 = 723.6 gives 724.
    EXPECT_EQ(g.buf16(28), 1286);
    EXPECT_EQ(g.buf16(30), 724);
    EXPECT_EQ(g.mode, 0u);
    int out[2], scene[2];
    ov_resolution_sizes(out, scene);
    EXPECT_EQ(out[0], 1920);
    EXPECT_EQ(out[1], 1080);
    EXPECT_EQ(scene[0], 1286);
    EXPECT_EQ(scene[1], 724);
}

// 1440 lines in 16:9 have no output size of their own (see WidthsByAspect), so the layer hook
// leaves the settings and cells alone. The scene hook still applies the 50 % and halves 1920 x
// 1080.
TEST(SysResolution, At1440In16by9TheGameKeepsItsSizesButTheShareApplies) {
    Game g;
    set_output(1440, "off", "50");
    g.settings[8] = 1920;
    g.settings[9] = 1080;
    g.layer(0x700305F258);
    EXPECT_EQ(g.settings[8], 1920);
    EXPECT_EQ(g.width, 0);
    g.set_buffer(1920, 1080);
    g.scene();
    EXPECT_EQ(g.buf16(28), 960);
    EXPECT_EQ(g.buf16(30), 540);
    int out[2], scene[2];
    ov_resolution_sizes(out, scene);
    EXPECT_EQ(out[0], 1920);
    EXPECT_EQ(out[1], 1080);
}

TEST(SysResolution, SceneHookLeavesTheRecordAlone) {
    const struct {
        const char* scale;
        uint16_t w, h;
        bool mode_cell;
        uint16_t want_w, want_h;
    } cases[] = {
        {"game", 1280, 720, true, 1920, 1080},  // the output size only
        {"0", 1280, 720, true, 1920, 1080},     // outside 1..200: refused, the default 100 %
        {"100", 0, 720, true, 0, 720},          // an empty record: nothing
        {"100", 1280, 720, false, 1920, 1080},  // no mode cell: the scene share stops
        {"200", 1280, 720, true, 3840, 2160},   // at most 200 %
        {"300", 1280, 720, true, 1920, 1080},
    };
    for (const auto& c : cases) {
        // A new Game for each row, so the record, the mode and the cells start afresh.
        Game g;
        set_output(1080, "off", c.scale);
        if (!c.mode_cell) g.mode_cell = 0;
        g.set_buffer(c.w, c.h);
        g.scene();
        EXPECT_EQ(g.buf16(28), c.want_w) << c.scale;
        EXPECT_EQ(g.buf16(30), c.want_h) << c.scale;
    }
}

TEST(SysResolution, CameraWithFovZeroIsIgnoredUntilAValidOne) {
    Game g;
    set_output(1080, "21:9", "100");
    g.set_buffer(1280, 720);
    // The scene hook has to run before the camera is touched, because the aspect checked below is
    // that of the output it sets up.
    g.scene();  // output 2560 x 1080
    cfg_set("FOV", "120");
    g.set_camera(0.1f, 0.0f);
    g.camera[16] = 1.0f;
    // A field of view of 0 marks the camera as not ready: neither it nor the aspect in camera[16]
    // may change.
    res_fov_live();
    EXPECT_EQ(g.camera[19], 0.0f);
    EXPECT_EQ(g.camera[16], 1.0f);
    g.set_camera(0.1f, 1.0f);
    res_fov_live();
    // FOV is a percentage of the camera's own value: 1.0 * 120 / 100 = 1.2.
    EXPECT_FLOAT_EQ(g.camera[19], 1.2f);
    EXPECT_FLOAT_EQ(g.camera[16], 2560.0f / 1080.0f);
    // The same camera: applied again only when a setting changed, from the base.
    g.camera[19] = 0.5f;
    res_fov_live();
    EXPECT_FLOAT_EQ(g.camera[19], 0.5f);
    cfg_set("FOV", "200");  // out of range: 100
    res_fov_live();
    // Computed from the remembered base of 1.0, not from the 0.5 now in the camera, which at 100 %
    // would have stayed 0.5.
    EXPECT_FLOAT_EQ(g.camera[19], 1.0f);
}

}  // namespace
