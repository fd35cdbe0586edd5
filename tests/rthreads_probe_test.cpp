// The vertex probe as the recording threads reach it: draw preparation calls it on the replay
// thread and on every slice worker at once. Eight threads probe draws of two vertex shaders (one
// with an unsigned input at location 7, one without) over a stream in host memory, and count what
// became of them. However they interleave, six draws are probed in all, each shader is logged
// once, and the skinned draws are counted once each. Each case runs in a child of its own: the
// settings are read once a process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "vkdev_util.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A vertex shader record with a key of its own and inputs at locations 0 and, skinned, 7 (uint).
GfxShader shader(uint8_t id, bool skinned) {
    GfxShader s;
    memset(&s, 0, sizeof s);
    s.key[0] = id;
    memcpy(s.key + 8, "NVN2 prebuilt", 13);
    s.in_mask = 1u | (skinned ? 1u << 7 : 0);
    s.in[0] = {GFX_TYPE_FLOAT, 4, 0};
    if (skinned) s.in[7] = {GFX_TYPE_UINT, 4, 0};
    return s;
}

TEST(RthreadsProbe, EightThreadsProbeSixDrawsInAll) {
    const ChildRun r = in_child({{"KEZ_PROBE_VS", "skinned"}}, [] {
        static std::vector<uint8_t> stream(64 * 16);
        for (size_t i = 0; i < stream.size(); i++) stream[i] = (uint8_t)(i % 40);
        static GfxShader skinned = shader(0x51, true), plain = shader(0x52, false);
        VkExec ex{};
        ex.pipe.vattr[0] = 46;
        ex.pipe.vattr[7] = 27 | 12u << 8;
        ex.pipe.vstream[0] = {16, 0};
        ex.vbuf[0] = {(uint64_t)(uintptr_t)stream.data(), stream.size()};
        std::atomic<int> go{0};
        std::vector<std::thread> th;
        for (int t = 0; t < 8; t++)
            th.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 500; i++) {
                    vk_draw_probe(&ex, (i + t) % 2 ? &skinned : &plain, 4, 3);
                    vk_draw_probe_outcome(i % 3);
                }
            });
        go = 1;
        for (auto& t : th) t.join();
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] probe-vs: 5100000000000000 inputs 0x81 loc7 type 2\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] probe-vs: 5200000000000000 inputs 0x1 loc7 type -1\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] probe: vertex shader 5100000000000000\n"), 6) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] probe: vertex shader "), 6) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] probe:   largest bone index 39 (needs 1920 bytes of the palette)\n"), 6) << r.err;
    // 2,000 skinned draws (i + t odd), their outcomes by i % 3: the count is logged once, whole.
    EXPECT_EQ(count_of(r.err, "probe: skinned draws:"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] probe: skinned draws: 668 drawn, 668 pending, 664 failed\n"), 1) << r.err;
}

}  // namespace
