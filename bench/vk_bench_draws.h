// The draw benches' submission: the sample's vertex-colour program drawing into a 64x64 RGBA8
// target, its vertices in one GPU-only pool, then n triangle draws, with the cull mode changed
// before each draw (none, back, none...) in the alternating run. Replayed once for real before
// any timing: the pipelines are built and the target's image made.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdlog.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_program.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "replay_util.h"
#include "shader_set.h"
#include "gpu/device/vk.h"
#include "present/vk_backend.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"

#include "sample_shaders.inc"
#include "sample_program.h"

struct BenchDraws {
    static constexpr uint64_t GPU = 0x8040000000ull;
    static constexpr uint64_t VERTICES = GPU + 0x100000;
    static constexpr int PRIM_TRIANGLES = 4;

    // The sample's vertex-colour program.
    struct Program : SampleColourProgram {
        Program() : SampleColourProgram(5150) {}
    };

    int n;
    pool_t pool{};
    tex_t target{};
    Program prog;
    RecWriter one, two;
    uint64_t h_one = 0, h_two = 0;
    std::string two_cmds;  // the commands between two draws in the middle of the alternating run

    explicit BenchDraws(int draws) : n(draws), one{(size_t)draws * 96 + 4096}, two{(size_t)draws * 96 + 4096} {}

    void write(RecWriter& w, bool alternate) {
        const float clear[4] = {0, 0, 0, 0};
        colour_setup([&](uint32_t op, const auto& p) { w.put(op, p); }, &target, clear, &prog.p, VERTICES, 0x1000);
        for (int i = 0; i < n; i++) {
            if (alternate) {
                p_bind_state b{};
                b.kind = 4;
                const poly_st poly = NVN_POLY_DEFAULT | (i & 1 ? 2u : 0u);  // cull none, cull back
                memcpy(b.bytes, &poly, sizeof poly);
                w.put(OP_BIND_STATE, b);
            }
            w.put(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        }
        w.end();
    }

    static void run(uint64_t h) {
        const uint64_t f = gfx_vulkan_backend.submit(&h, 1);
        gfx_vulkan_backend.fence_wait(f, ~0ull);
    }

    // The device and the records; each submission replayed once; the alternating run's commands a
    // draw from the command log.
    void setup(const char* bench) {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        // The pipeline is built at the first draw, so that no draw is skipped while it builds.
        plat_setenv("KEZ_PIPE_SYNC", "1");
        vk_sync_start();
        const uint32_t gpu_only = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
        pool.magic = NVN_MAGIC_POOL;
        pool.flags = gpu_only;
        pool.mem = (uint8_t*)GPU;
        pool.size = 0x200000;
        if (vk_pool_init(&pool) != 1) {
            fprintf(stderr, "%s: pool refused\n", bench);
            exit(1);
        }
        tex_t& t = target;
        t.magic = NVN_MAGIC_TEX;
        t.d.target = NVN_TEXTURE_TARGET_2D;
        t.d.format = 37;  // RGBA8
        t.d.width = t.d.height = 64;
        t.d.depth = t.d.levels = 1;
        t.pool = &pool;
        t.pool_flags = (uint16_t)gpu_only;
        t.mem = pool.mem;
        t.serial = 1;
        nvn_tex_layout(&t.d, &t.L);
        h_one = one.addr();
        write(one, false);
        h_two = two.addr();
        write(two, true);
        run(h_one);
        run(h_two);
        cmdlog_start(1);
        run(h_two);
        const std::vector<CmdLogEntry> log = cmdlog_take();
        cmdlog_stop();
        std::vector<size_t> draws;
        for (size_t i = 0; i < log.size(); i++)
            if (!strcmp(log[i].name, "vkCmdDraw")) draws.push_back(i);
        if ((int)draws.size() > n / 2 && n >= 4)
            for (size_t i = draws[(size_t)n / 2 - 1] + 1; i <= draws[(size_t)n / 2]; i++)
                two_cmds += std::string(log[i].name) + " ";
    }
};

// What the anchors record for each draw of the alternating run.
inline const char* bench_draws_two_cmds() { return "vkCmdSetCullMode vkCmdDraw "; }
inline void bench_draws_cull_and_draw(VkCommandBuffer cb, int i) {
    vkCmdSetCullMode(cb, i & 1 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
    vkCmdDraw(cb, 3, 1, 0, 0);
}
