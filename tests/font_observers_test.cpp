// The font-engine observers on the sample SDK's own engine functions, reached through the sdk's
// procedure-linkage slots on the kernel tests' guest main thread: work-buffer slots, the header
// skip, the scale, the prompt glyphs in their pool and, through a recording atlas patcher in place
// of the texture module's, the redraw when the device changes.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "core/hostfn.h"
#include "services/input.h"
#include "kern_util.h"
#include "services/ov_font_engine.h"
#include "services/ov_shared_fonts.h"
#include "gpu/tex/tex_atlas.h"

#include "../sample/font_scenario.h"

using namespace kt;

// Calls the engine's methods as the game would and tells from the engine object's own fields and
// counters whether the game's function ran or the observer answered in its place. method() loads
// guest registers and dispatches through the SDK's slot. Acquired prompt glyphs are remembered,
// and ov_font_tick() redraws them after a device change and hands old and new bitmaps to the atlas
// patcher, here patch_seen(). The icon setting, the recorded patches and the patcher's answer are
// shared by the whole process, so a case sets those it depends on before it acquires or ticks.
RT_ROWS(kez_font_atlas, FontAtlasPatch);

namespace {

// The comma expression runs during static initialisation, so both flags are set before the first
// test calls setup().
const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

// One call of the patcher. The bitmaps are copied at one byte a pixel, because the caller's
// buffers may be drawn over later; of the distance field only its presence is kept.
struct Patch {
    std::vector<uint8_t> old_px, new_px;
    bool sdf;
    int w, h;
    uint64_t hint;
};
std::vector<Patch> g_patches;
// What patch_seen() answers: 0 for a glyph not found in the atlas, which makes later ticks try
// again, and 1 for one patched.
int g_patch_result;

// The texture module's patcher, recorded in its place through ov_font_engine's seam: the test decides
// whether the glyph was found.
int patch_seen(const uint8_t* old_px, const uint8_t* new_px, const uint8_t* new_sdf, int w, int h, uint64_t* hint) {
    // Recorded before the hint is written below, so a Patch holds the hint the caller passed in.
    g_patches.push_back(Patch{std::vector<uint8_t>(old_px, old_px + w * h), std::vector<uint8_t>(new_px, new_px + w * h),
                              new_sdf != nullptr, w, h, *hint});
    if (g_patch_result) *hint = 0x1234;
    return g_patch_result;
}
const int g_patch_seam = (ov_font_atlas_patch = {patch_seen}, 1);

// Guest addresses are used directly as host addresses here, with no translation, so a() can pass
// host pointers as guest arguments.
template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// The game's call of an engine method through the sdk's slot; x0 afterwards.
uint64_t method(uint32_t which, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0) {
    // Starts as all ones, so a call that never ran is not taken for one that returned 0.
    uint64_t r = ~0ull;
    on_main([&](Cpu* c) {
        const uint64_t args[5] = {a0, a1, a2, a3, a4};
        for (int i = 0; i < 5; ++i) c->x[i] = args[i];
        // x30 is the link register, so the called function returns to this place in the SDK image.
        c->x[30] = SAMPLE_SDK_BASE + 0x600;
        // Slots are 8 bytes each in the order of the FNT_ numbers, so number 3 lies 24 bytes into
        // the table. The slot is read at each call, which reaches whatever the runtime has put
        // there.
        c->pc = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_FONT_PLT_OFF + 8 * (uint64_t)which);
        rt_dispatch(c);
        r = c->x[0];
    });
    return r;
}

// setup() has to come first, as it prepares the guest space the engine is allocated from. No
// constructor runs; the tests rely on the counters reading 0 in the new memory.
SampleFontEngine* new_engine() {
    setup();
    return (SampleFontEngine*)mem_kernel_alloc(sizeof(SampleFontEngine), 16);
}

uint64_t a(const void* p) { return (uint64_t)(uintptr_t)p; }

uint16_t u16(uint64_t at) {
    uint16_t v;
    memcpy(&v, (const void*)(uintptr_t)at, 2);
    return v;
}
uint32_t u32(uint64_t at) {
    uint32_t v;
    memcpy(&v, (const void*)(uintptr_t)at, 4);
    return v;
}

TEST(FontRows, ObserverNamesDemangleToTheirSignatures) {
    const char* const sigs[FNT_COUNT] = {
        "nn::fontll::ScalableFontEngine::Initialize(void*, unsigned int)",
        "nn::fontll::ScalableFontEngine::GetPointerToWorkBuffer()",
        "nn::fontll::ScalableFontEngine::LoadFont(char*, void const*, unsigned int, unsigned int)",
        "nn::fontll::ScalableFontEngine::SetScale(int, int, int, int)",
        "nn::fontll::ScalableFontEngine::CheckGlyphExist(unsigned int)",
        "nn::fontll::ScalableFontEngine::AcquireGlyphmap(unsigned int, unsigned short)",
        "nn::fontll::ScalableFontEngine::ReleasesGlyph(void*)",
    };
    for (uint32_t i = 0; i < FNT_COUNT; ++i) {
        EXPECT_NE(hostfn_observer(FNT_NAMES[i]), nullptr) << sigs[i];
        int status = -1;
        // The demangler allocates its result, which is freed below. A name it cannot read gives
        // null, which fails the comparison and is harmless to free.
        char* d = abi::__cxa_demangle(FNT_NAMES[i], nullptr, nullptr, &status);
        EXPECT_STREQ(d, sigs[i]);
        free(d);
    }
}

// Without the seam the redraws go to the texture cache's patcher, whose row every program links.
TEST(FontRows, TextureCachePatchesTheAtlas) {
    // Walks the rows the linker gathered from the whole program. Rows without a patcher are passed
    // over, and exactly one filled row must remain. The seam set above does not change these rows.
    int rows = 0;
    for (const FontAtlasPatch* r = __start_kez_font_atlas; r < __stop_kez_font_atlas; r++) {
        if (!r->patch) continue;
        EXPECT_EQ(&vk_patch_r8_atlas, r->patch);
        rows++;
    }
    EXPECT_EQ(1, rows);
}

TEST(FontPua, PromptCharacters) {
    const struct {
        uint32_t cp;
        // kind and arg are compared only where ok is 1, so the zeros in the refused rows are no
        // expectation.
        int ok, kind, arg;
    } cases[] = {{0xE0A0, 1, PK_BTN, 0}, {0xE0E1, 1, PK_BTN, 1}, {0xE0C5, 1, PK_BTN, 5}, {0xE0B6, 1, PK_BTN, 7},
                 {0xE0F2, 1, PK_BTN, 11}, {0xE0EE, 1, PK_DPAD, 15}, {0xE0B1, 1, PK_DPAD, 1}, {0xE0ED, 1, PK_DPAD, 8},
                 {0xE0A8, 0, 0, 0},       {0xE0F3, 0, 0, 0},        {0x41, 0, 0, 0}};
    for (const auto& c : cases) {
        int32_t kind = -1, arg = -1;
        EXPECT_EQ(map_pua(c.cp, &kind, &arg), c.ok) << std::hex << c.cp;
        if (c.ok) {
            EXPECT_EQ(kind, c.kind) << std::hex << c.cp;
            EXPECT_EQ(arg, c.arg) << std::hex << c.cp;
        }
    }
}

TEST(FontGlyph, TwentyFourPixelsGiveA34By24Glyph) {
    // Fixes the icon set, so the drawing does not depend on which device was used last.
    cfg_set("BUTTON_ICONS", "nintendo");
    SampleFontEngine* e = new_engine();
    // Scales are 16.16 fixed point: 0x180000 / 65536 = 24 pixels.
    method(FNT_SET_SCALE, a(e), 0x180000, 0x180000);
    EXPECT_EQ(e->scale, 0x180000u) << "the game's function ran";
    EXPECT_EQ(ov_font_last_px(), 24);
    const uint64_t g = method(FNT_ACQUIRE_GLYPH, a(e), 0xE0A0, 0xBEEF);
    // A count still at 0 shows that the observer made the glyph and did not pass the call on.
    EXPECT_EQ(e->acquires, 0u);
    ASSERT_NE(g, 0u);
    EXPECT_EQ(g % 16, ov_font_pool() % 16);
    // A header of 40 bytes and one byte for each of 34 x 24 = 816 pixels make 856; the bitmap is
    // therefore read from g + 40 below.
    EXPECT_EQ(u32(g + 8), 856u);
    EXPECT_EQ((int16_t)u16(g + 12), -10);
    EXPECT_EQ(u16(g + 14), 18);
    for (int at : {16, 22, 28, 32}) EXPECT_EQ(u16(g + at), 34) << at;
    EXPECT_EQ(u16(g + 30), 24);
    EXPECT_EQ(u16(g + 36), 8);
    EXPECT_EQ(u16(g + 38), 0xBEEF);
    EXPECT_EQ(u32(g), 0u);
    // The bitmap: a 2-pixel border of 0, the icon inside.
    const uint8_t* px = (const uint8_t*)(uintptr_t)(g + 40);
    int inner = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 34; ++x) {
            if (x < 2 || y < 2 || x >= 32 || y >= 22) EXPECT_EQ(px[y * 34 + x], 0) << x << "," << y;
            else inner += px[y * 34 + x] > 0;
        }
    // The area inside the border is 30 x 20 = 600 pixels, so this only asks that a fair part of it
    // is drawn.
    EXPECT_GT(inner, 100);
    // The same bitmap as drawn directly.
    std::vector<uint8_t> direct(34 * 24);
    render_button_bytes(INPUT_DEV_NINTENDO, PK_BTN, 0, 34, 24, direct.data(), nullptr);
    EXPECT_EQ(memcmp(direct.data(), px, direct.size()), 0);
}

TEST(FontGlyph, ScaleOutsideTheRangeIsIgnoredAndSmallSizesGrow) {
    SampleFontEngine* e = new_engine();
    method(FNT_SET_SCALE, a(e), 0x1E0000);
    EXPECT_EQ(ov_font_last_px(), 30);
    // 8 pixels would be 0x80000, so this is the largest value below the range. The refused scale
    // leaves the last size at 30 but still reaches the game's function.
    method(FNT_SET_SCALE, a(e), 0x7FFFF);
    EXPECT_EQ(ov_font_last_px(), 30) << "just under 8 px";
    EXPECT_EQ(e->scale, 0x7FFFFu) << "the game's function still ran";
    method(FNT_SET_SCALE, a(e), 0x810000);
    EXPECT_EQ(ov_font_last_px(), 30) << "above 128 px";
    method(FNT_SET_SCALE, a(e), 0xC0000);
    EXPECT_EQ(ov_font_last_px(), 12);
    const uint64_t g = method(FNT_ACQUIRE_GLYPH, a(e), 0xE0A1, 0);
    EXPECT_EQ(u16(g + 30), 24) << "12 px gives 24 px glyphs";
    EXPECT_EQ(u16(g + 16), 34);
    // 0x800000 is exactly 128 pixels, the top of the range and still accepted.
    method(FNT_SET_SCALE, a(e), 0x800000);
    const uint64_t big = method(FNT_ACQUIRE_GLYPH, a(e), 0xE0A1, 0);
    EXPECT_EQ(u16(big + 30), 118) << "128 px gives 118";
    EXPECT_EQ(u16(big + 16), 128);
}

TEST(FontGlyph, The65thGlyphReusesTheFirstSlot) {
    SampleFontEngine* e = new_engine();
    method(FNT_SET_SCALE, a(e), 0x100000);
    std::vector<uint64_t> got;
    // Eight characters take turns, so the ninth request repeats the first character. It still gets
    // a new slot, as the equal steps checked below show: slots are handed out per request and not
    // per character.
    for (int i = 0; i < 65; ++i) got.push_back(method(FNT_ACQUIRE_GLYPH, a(e), 0xE0A0 + (uint32_t)(i % 8), 0));
    const uint64_t pool = ov_font_pool();
    // The steps are equal only if the first glyph took the pool's first slot; otherwise the wrap
    // would fall among them.
    for (int i = 1; i < 64; ++i) EXPECT_EQ(got[(size_t)i] - got[(size_t)i - 1], GLYPH_SLOT_SIZE);
    EXPECT_EQ(got[64], got[0]);
    EXPECT_GE(got[0], pool);
    // The + 1 turns less-than into at-most: the last slot may end exactly where the pool does.
    EXPECT_LT(got[63] + GLYPH_SLOT_SIZE, pool + GLYPH_POOL_SIZE + 1);
    // Pool glyphs are not released; other glyphs go to the game.
    method(FNT_RELEASE_GLYPH, a(e), got[5]);
    EXPECT_EQ(e->releases, 0u);
    // The engine's own address serves as any pointer outside the pool.
    method(FNT_RELEASE_GLYPH, a(e), a(e));
    EXPECT_EQ(e->releases, 1u);
}

TEST(FontGlyph, CheckAndAcquireOfOtherCharactersRunTheGame) {
    SampleFontEngine* e = new_engine();
    EXPECT_EQ(method(FNT_CHECK_GLYPH, a(e), 0xE0A0), 1u);
    EXPECT_EQ(e->checks, 0u);
    EXPECT_EQ(method(FNT_CHECK_GLYPH, a(e), 0x41), 0u);
    EXPECT_EQ(e->checks, 1u);
    EXPECT_EQ(method(FNT_ACQUIRE_GLYPH, a(e), 0x41, 0), 0u);
    EXPECT_EQ(e->acquires, 1u);
}

TEST(FontWork, SmallBufferIsReplacedOnceAndHandedBack) {
    SampleFontEngine* e = new_engine();  // sets the guest space up
    uint8_t* own = (uint8_t*)mem_kernel_alloc(0x1000, 16);
    method(FNT_INITIALIZE, a(e), a(own), 0x1000);
    // The game's function ran with changed arguments, so the engine's fields show the replacement:
    // a page-aligned host buffer of FONT_WORK_SIZE bytes instead of the 0x1000 given.
    const uint64_t host = e->buffer;
    EXPECT_NE(host, a(own));
    EXPECT_EQ(host % 4096, 0u);
    EXPECT_EQ(e->size, FONT_WORK_SIZE);
    EXPECT_EQ(method(FNT_WORK_BUFFER, a(e)), a(own)) << "the game's own buffer";
    // Initialising the same engine again must not use up another of the 16 slots.
    method(FNT_INITIALIZE, a(e), a(own), 0x1000);
    EXPECT_EQ(e->buffer, host) << "the same slot and buffer";
    // A large buffer is the game's.
    SampleFontEngine* big = new_engine();
    // A buffer of exactly FONT_WORK_SIZE already counts as large enough.
    method(FNT_INITIALIZE, a(big), a(own), FONT_WORK_SIZE);
    EXPECT_EQ(big->buffer, a(own));
    EXPECT_EQ(method(FNT_WORK_BUFFER, a(big)), a(own));
    EXPECT_EQ(big->size, FONT_WORK_SIZE);
}

TEST(FontWork, SeventeenthSmallEngineKeepsItsOwnBuffer) {
    setup();
    uint8_t* own = (uint8_t*)mem_kernel_alloc(0x1000, 16);
    SampleFontEngine* e = nullptr;
    std::string err;
    // Stops at the first engine that keeps its own buffer. With 16 slots that is the 17th at the
    // latest, and sooner if slots were taken earlier in the process.
    for (int i = 0; i < 17; ++i) {
        e = new_engine();
        // Captured for each call separately, so after the loop err holds the output of the refused
        // engine alone.
        testing::internal::CaptureStderr();
        method(FNT_INITIALIZE, a(e), a(own), 0x800);
        err = testing::internal::GetCapturedStderr();
        if (e->buffer == a(own)) break;
    }
    EXPECT_EQ(e->buffer, a(own));
    EXPECT_EQ(e->size, 0x800u);
    EXPECT_NE(err.find("[RED] font: more than 16 font engines with a small work buffer: this one keeps the game's"),
              std::string::npos)
        << err;
}

TEST(FontLoad, BfttfStartIsSkipped) {
    SampleFontEngine* e = new_engine();
    const uint64_t font = ov_shared_font_address(0, "GetSharedFontAddress", 0);
    // The header is 8 bytes long, so font - 8 is where the BFTTF file starts; the engine must
    // receive the font itself.
    method(FNT_LOAD_FONT, a(e), 0, font - 8, 64, 0);
    EXPECT_EQ(e->font, font);
    method(FNT_LOAD_FONT, a(e), 0, font, 64, 0);
    EXPECT_EQ(e->font, font) << "a plain font stays";
    uint8_t* other = (uint8_t*)mem_kernel_alloc(16, 16);
    // The TrueType signature is 00 01 00 00, so at offset 8 only byte 9 is not zero. The address
    // must be passed on unchanged.
    other[9] = 1;  // a signature at 8, but no header constant
    method(FNT_LOAD_FONT, a(e), 0, a(other), 16, 0);
    EXPECT_EQ(e->font, a(other));
}

TEST(FontTick, KeyPressAfterXboxRedrawsEveryPromptAsKeyCaps) {
    cfg_set("BUTTON_ICONS", "xbox");
    SampleFontEngine* e = new_engine();
    method(FNT_SET_SCALE, a(e), 0x180000);
    const uint32_t cps[3] = {0xE0A0, 0xE0A4, 0xE0AB};
    for (uint32_t cp : cps) method(FNT_ACQUIRE_GLYPH, a(e), cp, 0);
    ov_font_tick();
    EXPECT_TRUE(g_patches.empty()) << "drawn for the device in use";

    // A key press: the keyboard is the last device.
    cfg_set("BUTTON_ICONS", "auto");
    input_window_msg(nullptr, INPUT_MSG_KEY_DOWN, 4, 0, nullptr);
    ASSERT_EQ(input_last_device(), INPUT_DEV_KEYBOARD);
    g_patch_result = 0;
    // More ticks than tries: while the patcher finds nothing, each of the 3 glyphs is tried 4
    // times and then left alone, which makes 12 calls.
    for (int i = 0; i < 10; ++i) ov_font_tick();
    EXPECT_EQ(g_patches.size(), 3u * 4) << "four tries per entry and change";
    for (const Patch& p : g_patches) {
        EXPECT_TRUE(p.sdf);
        EXPECT_EQ(p.w, 34);
        EXPECT_EQ(p.h, 24);
        // All ones means that no place in the atlas is known yet; failed tries leave it so.
        EXPECT_EQ(p.hint, ~0ull);
    }
    // The old bitmap is the Xbox one, the new one the key cap.
    std::vector<uint8_t> xbox(34 * 24), key(34 * 24);
    render_button_bytes(INPUT_DEV_XBOX, PK_BTN, 0, 34, 24, xbox.data(), nullptr);
    render_button_bytes(INPUT_DEV_KEYBOARD, PK_BTN, 0, 34, 24, key.data(), nullptr);
    // The first patch belongs to 0xE0A0, the first glyph acquired, which stands for button 0.
    EXPECT_EQ(g_patches[0].old_px, xbox);
    EXPECT_EQ(g_patches[0].new_px, key);
    // Drawn once for the change; the three tries after the failed patch only patch again.
    auto redraws = [&](uint32_t cp) {
        // Looks a glyph up by character and size and returns -1 if it is not tracked, so a lost
        // entry fails the comparison.
        FontTracked t[GLYPH_SYNTH_MAX];
        const int n = ov_font_tracked(t, GLYPH_SYNTH_MAX);
        for (int i = 0; i < n; ++i)
            if (t[i].cp == cp && t[i].w == 34 && t[i].h == 24) return t[i].redraws;
        return -1;
    };
    for (uint32_t cp : cps) EXPECT_EQ(redraws(cp), 1) << std::hex << cp;

    // The patcher finds them now: a change of device back and forth patches each once.
    g_patches.clear();
    g_patch_result = 1;
    // The keyboard is already the last device, so this press changes nothing. The next two
    // settings each give 3 patches and the second tick under keyboard none, 6 in all; the redraw
    // counts go from 1 to 3.
    input_window_msg(nullptr, INPUT_MSG_KEY_DOWN, 4, 0, nullptr);
    cfg_set("BUTTON_ICONS", "nintendo");
    ov_font_tick();
    cfg_set("BUTTON_ICONS", "keyboard");
    ov_font_tick();
    ov_font_tick();
    EXPECT_EQ(g_patches.size(), 6u);
    for (uint32_t cp : cps) EXPECT_EQ(redraws(cp), 3) << "once for each of the three changes";
    FontTracked t[GLYPH_SYNTH_MAX];
    const int n = ov_font_tracked(t, GLYPH_SYNTH_MAX);
    ASSERT_GE(n, 3);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(t[i].dev, INPUT_DEV_KEYBOARD);
        EXPECT_EQ(t[i].gpu_synced, 1);
        // This is the value patch_seen() wrote through the hint, kept as the glyph's place in the
        // atlas.
        EXPECT_EQ(t[i].atlas_off, 0x1234u);
    }
}

TEST(FontTick, FixedXboxIconsNeverChange) {
    cfg_set("BUTTON_ICONS", "xbox");
    SampleFontEngine* e = new_engine();
    method(FNT_SET_SCALE, a(e), 0x180000);
    method(FNT_ACQUIRE_GLYPH, a(e), 0xE0A0, 0);
    // The press makes the keyboard the last device, but a fixed setting outranks it, so none of
    // the ticks may call the patcher.
    input_window_msg(nullptr, INPUT_MSG_KEY_DOWN, 4, 0, nullptr);
    for (int i = 0; i < 5; ++i) ov_font_tick();
    EXPECT_TRUE(g_patches.empty());
}

TEST(FontRender, DistanceFieldPutsTheEdgeAt196) {
    std::vector<uint8_t> px(64 * 54), sdf(64 * 54);
    render_button_bytes(INPUT_DEV_NINTENDO, PK_DPAD, 0, 64, 54, px.data(), sdf.data());
    // Far outside the cross, deep inside it, and the border.
    EXPECT_EQ(sdf[3 * 64 + 3], 0);
    // Pixels are indexed as y * 64 + x, so this is column 32 of row 27, the middle of the 64x54
    // picture.
    EXPECT_EQ(sdf[27 * 64 + 32], 255);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[27 * 64 + 32], 255);
    // Along the middle row the field climbs through the edge: some pixel lies within 30 of 196.
    bool edge = false;
    // Only the left half of the row is scanned, from outside the cross to its centre. 166 to 226
    // is 196 plus or minus 30, a margin because no pixel need lie exactly on the edge.
    for (int x = 0; x < 32; ++x) edge |= sdf[27 * 64 + x] >= 166 && sdf[27 * 64 + x] <= 226;
    EXPECT_TRUE(edge);
}

}  // namespace
