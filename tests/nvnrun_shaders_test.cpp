// The sample game's programs find their translated shaders: the frame scenario runs on the guest
// main thread and sets up its programs; then every stage, as the replay asks for it (the
// program's private control copy and the code in the game's pool), finds its shader in the store
// folder bin/shaders, while the game's own control sections stay as the game wrote them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "kern_util.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_records.h"
#include "run_util.h"

#include "../sample/frame_scenario.h"
#include "../sample/shader_set.h"

using namespace kt;

namespace {

#include "sample_shaders.inc"

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

int gfx_stage_of(const uint8_t* code) {
    uint32_t w;
    memcpy(&w, code, 4);
    // The shader program header's type; compute code carries none.
    switch ((w >> 10) & 15) {
        case 1: return GFX_STAGE_VS;
        case 5: return GFX_STAGE_FS;
        case 0: return GFX_STAGE_CS;
        default: return -1;
    }
}

TEST(NvnrunShaders, EveryStageOfTheFramesProgramsFindsItsShader) {
    ASSERT_TRUE(g_sample);
    gfx_backend_use(&gfx_null_backend);
    setup();
    void* lib = plat_lib_open((bin_dir() / "kez-game.so").string().c_str());
    ASSERT_NE(lib, nullptr) << plat_lib_error();
    auto* programs = (SamplePrograms**)plat_lib_sym(lib, SAMPLE_PROGRAMS_SYMBOL);
    ASSERT_NE(programs, nullptr) << plat_lib_error();
    uint64_t r = ~0ull;
    testing::internal::CaptureStderr();
    on_main([&](Cpu* c) { r = rt_call(c, SCENARIO, 1, SCN_GFX_FRAME); });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0u) << "the step that failed\n" << err;
    ASSERT_NE(*programs, nullptr);
    const SamplePrograms& s = **programs;
    EXPECT_EQ(s.set, (uint32_t)SAMPLE_PROGRAMS);

    testing::internal::CaptureStderr();
    int found = 0;
    for (int p = 0; p < SAMPLE_PROGRAMS; p++) {
        const prog_t* o = (const prog_t*)s.programs[p];
        ASSERT_EQ(o->nstage, p == 3 ? 1u : 2u) << p;
        for (uint32_t i = 0; i < o->nstage; i++) {
            const uint8_t* game_ctl = (const uint8_t*)(uintptr_t)s.stages[p][i][1];
            uint8_t* copy = (uint8_t*)const_cast<void*>(o->sd[i].control);
            const uint8_t* code = (const uint8_t*)(uintptr_t)o->sd[i].data;
            ASSERT_NE((const void*)copy, (const void*)game_ctl) << "the program keeps a copy";
            const int stage = gfx_stage_of(code);
            ASSERT_GE(stage, 0);
            const GfxShader* sh = gfx_shader_get(stage, copy, code, 0, nullptr, nullptr);
            ASSERT_NE(sh, nullptr) << "program " << p << " stage " << i;
            EXPECT_EQ(gfx_shader_stage(sh), stage);
            EXPECT_EQ(copy[NVN2_KEY_STATE_AT], 1);
            EXPECT_EQ(memcmp(copy + NVN2_KEY_HASH_AT, gfx_shader_key(sh), 8), 0);
            // Found in the cache the next time, from the cached hash.
            EXPECT_EQ(gfx_shader_get(stage, copy, code, 0, nullptr, nullptr), sh);
            // The game's section matches the generated one it copied: nothing written into it.
            bool same = false;
            for (const SampleShader& g : SAMPLE_SHADERS)
                same = same || memcmp(g.control, game_ctl, SAMPLE_NVN2_CONTROL_SIZE) == 0;
            EXPECT_TRUE(same);
            found++;
        }
    }
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, 9);
    EXPECT_NE(err.find("gfx_shader: NVN2 shaders from " + (bin_dir() / "shaders").string()), std::string::npos) << err;
    EXPECT_EQ(err.find("[RED]"), std::string::npos) << err;
}

}  // namespace
