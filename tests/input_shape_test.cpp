// The input module's pure pieces: the stick's scaled radial dead zone, SDL's motion axes turned
// into the console's and fed to the filter, and the characters of the punctuation keys.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>

#include "services/input.h"
#include "services/motion.h"

namespace {

TEST(InputShape, StickDeadZoneTable) {
    struct Case {
        int32_t x, y;
        int dz;
        int32_t ox, oy;
    };
    const Case cases[] = {
        {2621, 0, 8, 0, 0},            // inside the default dead zone
        {2622, 0, 8, 1, 0},            // just past it: scaled from the edge
        {3000, 0, 8, 412, 0},
        {0, -3000, 8, 0, 412},         // SDL's y grows downward
        {32767, 32767, 8, 23170, -23170},
        {-32768, -32768, 8, -23170, 23170},  // -32768 counts as full tilt, not past it
        {-32768, 0, 8, -32767, 0},
        {0, -32768, 8, 0, 32767},
        {32767, 0, 0, 32767, 0},
        {1, 0, 0, 1, 0},               // no dead zone: values pass unchanged
        {-1, 0, 0, -1, 0},
        {0, 0, 0, 0, 0},
        {16383, 0, 50, 0, 0},
        {20000, 0, 50, 7233, 0},
        {32767, 0, 50, 32767, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " dz " << c.dz);
        int32_t ox = -9, oy = -9;
        input_stick(c.x, c.y, c.dz, &ox, &oy);
        EXPECT_EQ(ox, c.ox);
        EXPECT_EQ(oy, c.oy);
    }
}

TEST(InputShape, MotionAxesAndThePadAtRest) {
    struct Case {
        float acc[3], gyro[3];
        double want_acc[3], want_gyro[3];
    };
    const Case cases[] = {
        {{0, 9.80665f, 0}, {0, 0, 0}, {0, 0, -1}, {0, 0, 0}},      // at rest, face up
        {{9.80665f, 0, 0}, {1, 2, 3}, {-1, 0, 0}, {1, -3, 2}},
        {{0, 0, 9.80665f}, {-1, 0, 0}, {0, 1, 0}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        double a[3], g[3];
        input_motion_convert(c.acc, c.gyro, a, g);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(a[i], c.want_acc[i], 1e-6) << i;
            EXPECT_DOUBLE_EQ(g[i], c.want_gyro[i]) << i;
        }
    }
    // A pad at rest through the filter: the console's (0, 0, -1) g and an upright orientation.
    static MotionFusion* f = motion_new();
    const float rest[3] = {0, 9.80665f, 0}, still[3] = {0, 0, 0};
    double a[3], g[3];
    input_motion_convert(rest, still, a, g);
    motion_feed(f, a, g, 1000000000);
    MotionState s;
    ASSERT_EQ(motion_read(f, &s, 1, 1000000000), 1);
    EXPECT_FLOAT_EQ(s.acc[0], 0);
    EXPECT_FLOAT_EQ(s.acc[1], 0);
    EXPECT_FLOAT_EQ(s.acc[2], -1);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(s.dir[i], i % 4 == 0 ? 1 : 0, 1e-6) << i;
}

TEST(InputShape, PunctuationKeyCharacters) {
    // The keyboard's layout comes with SDL's video; the dummy driver gives the default one.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    const struct {
        int key;
        int ch;
    } cases[] = {
        {KEY_MINUS, '-'}, {KEY_EQUALS, '='}, {KEY_LBRACKET, '['}, {KEY_RBRACKET, ']'},
        {KEY_SEMICOLON, ';'}, {KEY_APOSTROPHE, '\''}, {KEY_COMMA, ','}, {KEY_PERIOD, '.'},
        {KEY_SLASH, '/'}, {KEY_BACKSLASH, '\\'}, {KEY_GRAVE, '`'},
        {KEY_A, 0}, {KEY_SPACE, 0}, {KEY_NUM_DECIMAL, 0}, {KEY_NONE, 0}, {KEY_COUNT, 0}, {-1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(input_key_char(c.key), c.ch) << c.key;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
