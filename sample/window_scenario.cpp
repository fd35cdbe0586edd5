// The sample game's window scenario, translated code like the rest of the game: every NVN
// procedure is reached through the address the game was given for its name and keeps in its
// SDK module's BSS, as a game keeps its procedure table in its own data.
#include "window_scenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "display_scenario.h"
#include "gfx_call.h"
#include "gfx_scenario.h"
#include "hid_scenario.h"
#include "translated.h"

using namespace gfx_call;

uint32_t sample_frames_setting() {
    // Read once, as the runtime's checked readers read a number: decimal digits only, within the
    // range, else the default and one line that says so.
    static const uint32_t frames = [] {
        const char* v = getenv("KEZ_SAMPLE_FRAMES");
        if (!v || !*v) return WINDOW_PRESENTS;
        uint64_t n = 0;
        const char* p = v;
        for (; *p >= '0' && *p <= '9' && n <= SAMPLE_FRAMES_MAX; p++) n = n * 10 + (uint64_t)(*p - '0');
        if (!*p && p != v && n <= SAMPLE_FRAMES_MAX) return (uint32_t)n;
        fprintf(stderr, "sample game: KEZ_SAMPLE_FRAMES=%s is not a whole number from 0 to %u; %u is used\n", v,
                SAMPLE_FRAMES_MAX, WINDOW_PRESENTS);
        return WINDOW_PRESENTS;
    }();
    return frames;
}

uint32_t sample_window_frames() {
    const uint32_t n = sample_frames_setting();
    return n ? n : WINDOW_PRESENTS;
}

int sample_window_crop(int32_t crop[4]) {
    const char* v = getenv("KEZ_SAMPLE_CROP");
    long long n[4];
    if (!v || sscanf(v, "%lli,%lli,%lli,%lli", &n[0], &n[1], &n[2], &n[3]) != 4) return 0;
    for (int i = 0; i < 4; i++) crop[i] = (int32_t)(uint32_t)n[i];
    return 1;
}

uint64_t sample_window_scenario(Cpu* c, uint64_t base, int scene) {
    const uint64_t at = base + WINDOW_AT;
    WindowState& s = guest<WindowState>(at);
    memset(&s, 0, sizeof s);
    guest<uint64_t>(WINDOW_TABLE_AT) = WINDOW_PROCS_AT;
    uint64_t* p = &guest<uint64_t>(WINDOW_PROCS_AT);
    const auto addr = [&](const void* q) { return at + (uint64_t)((const uint8_t*)q - (const uint8_t*)&s); };
    static const char* const names[] = {
#define SAMPLE_WINDOW_NAME(id, name) name,
        SAMPLE_WINDOW_PROCS(SAMPLE_WINDOW_NAME)
#undef SAMPLE_WINDOW_NAME
    };
    for (uint32_t i = 0; i < WP_COUNT; i++) snprintf(s.names[i], sizeof s.names[i], "%s", names[i]);
    snprintf(s.names[WP_COUNT], sizeof s.names[0], "%s", "nvnDeviceGetProcAddress");
    const uint64_t loader = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_GFX_SLOT_OFF);
    const uint64_t get_proc = branch(c, loader, {addr(s.names[WP_COUNT])});
    if (!get_proc) return WINDOW_STEP_PROCS;
    for (uint32_t i = 0; i < WP_COUNT; i++) {
        p[i] = branch(c, get_proc, {addr(s.device), addr(s.names[i])});
        if (!p[i]) return WINDOW_STEP_PROCS;
    }
    const uint64_t dev = addr(s.device), pool = addr(s.pool), gpu_pool = addr(s.gpu_pool), pb = addr(s.pool_builder);
    const uint64_t queue = addr(s.queue), sync = addr(s.sync), cb = addr(s.cmdbuf);

    // A device, a CPU pool holding the command memory, a GPU-only pool for the images, a queue,
    // a sync and a command buffer.
    branch(c, p[WP_DEV_DEFAULTS], {addr(s.dev_builder)});
    branch(c, p[WP_DEV_FLAGS], {addr(s.dev_builder), 0});
    bool ok = (branch(c, p[WP_DEV_INIT], {dev, addr(s.dev_builder)}) & 0xff) == 1;
    branch(c, p[WP_POOLB_DEFAULTS], {pb});
    branch(c, p[WP_POOLB_DEVICE], {pb, dev});
    branch(c, p[WP_POOLB_STORAGE], {pb, addr(s.command), sizeof s.command});
    branch(c, p[WP_POOLB_FLAGS], {pb, POOL_CPU});
    ok = ok && (branch(c, p[WP_POOL_INIT], {pool, pb}) & 0xff) == 1;
    const uint64_t image_slot = scene == 2 ? UPSCALE_IMAGE_SLOT : IMAGE_BYTES;
    branch(c, p[WP_POOLB_STORAGE], {pb, 0, scene == 2 ? WINDOW_TEXTURES * UPSCALE_IMAGE_SLOT : WINDOW_POOL_SIZE});
    branch(c, p[WP_POOLB_FLAGS], {pb, POOL_GPU_ONLY});
    ok = ok && (branch(c, p[WP_POOL_INIT], {gpu_pool, pb}) & 0xff) == 1;
    branch(c, p[WP_QB_DEVICE], {addr(s.queue_builder), dev});
    branch(c, p[WP_QB_DEFAULTS], {addr(s.queue_builder)});
    ok = ok && (branch(c, p[WP_QUEUE_INIT], {queue, addr(s.queue_builder)}) & 0xff) == 1;
    ok = ok && (branch(c, p[WP_SYNC_INIT], {sync}) & 0xff) == 1;
    ok = ok && (branch(c, p[WP_SYNC_INIT], {addr(s.window_sync)}) & 0xff) == 1;
    ok = ok && (branch(c, p[WP_CB_INIT], {cb, dev}) & 0xff) == 1;
    // The window's images: three 64 x 64 RGBA8 textures side by side in the GPU-only pool (the
    // output's size in the upscaled variant).
    const uint64_t tb = addr(s.texture_builder);
    branch(c, p[WP_TB_DEFAULTS], {tb});
    branch(c, p[WP_TB_DEVICE], {tb, dev});
    branch(c, p[WP_TB_TARGET], {tb, 1});
    branch(c, p[WP_TB_FORMAT], {tb, 37});
    if (scene == 2)
        branch(c, p[WP_TB_SIZE], {tb, UPSCALE_OUT_W, UPSCALE_OUT_H});
    else
        branch(c, p[WP_TB_SIZE], {tb, 64, 64});
    for (uint32_t i = 0; i < WINDOW_TEXTURES; i++) {
        branch(c, p[WP_TB_STORAGE], {tb, gpu_pool, i * image_slot});
        ok = ok && (branch(c, p[WP_TEX_INIT], {addr(s.textures[i]), tb}) & 0xff) == 1;
        s.texture_list[i] = addr(s.textures[i]);
    }
    if (!ok) return WINDOW_STEP_OBJECTS;

    // The window: three textures, two of them active.
    const uint64_t wb = addr(s.window_builder), win = addr(s.window);
    branch(c, p[WP_WB_DEFAULTS], {wb});
    branch(c, p[WP_WB_DEVICE], {wb, dev});
    branch(c, p[WP_WB_TEXTURES], {wb, WINDOW_TEXTURES, addr(s.texture_list)});
    branch(c, p[WP_WB_ACTIVE], {wb, WINDOW_ACTIVE});
    if ((branch(c, p[WP_WIN_INIT], {win, wb}) & 0xff) != 1) return WINDOW_STEP_WINDOW;
    int32_t crop[4];
    if (sample_window_crop(crop))
        branch(c, p[WP_WIN_CROP], {win, (uint32_t)crop[0], (uint32_t)crop[1], (uint32_t)crop[2], (uint32_t)crop[3]});

    // The pictures' procedures and programs: the shader set in a CPU pool of its own.
    static const char* const dnames[] = {
#define SAMPLE_WINDOW_NAME(id, name) name,
        SAMPLE_WINDOW_DRAW_PROCS(SAMPLE_WINDOW_NAME)
#undef SAMPLE_WINDOW_NAME
    };
    for (uint32_t i = 0; i < WD_COUNT; i++) {
        snprintf(s.dnames[i], sizeof s.dnames[i], "%s", dnames[i]);
        s.dp[i] = branch(c, get_proc, {dev, addr(s.dnames[i])});
        if (!s.dp[i]) return WINDOW_STEP_PROCS;
    }
    const uint64_t spool = addr(s.shader_pool);
    branch(c, p[WP_POOLB_STORAGE], {pb, addr(s.shader_mem), sizeof s.shader_mem});
    branch(c, p[WP_POOLB_FLAGS], {pb, POOL_CPU});
    if ((branch(c, p[WP_POOL_INIT], {spool, pb}) & 0xff) != 1) return WINDOW_STEP_OBJECTS;
    if (sample_set_programs(c, get_proc, dev, spool, s.shader_mem, WINDOW_SHADERS, sizeof s.shader_mem, &s.programs,
                            PC + 4))
        return WINDOW_STEP_PROGRAMS;
    const uint64_t c3 = branch(c, s.dp[WD_POOL_ADDRESS], {spool});
    uint32_t sw = SCENE_W, sh = SCENE_H;
    if (scene == 2) {
        // The scene's size from the resolution override, as the game asks for it: a profile of
        // the game's places (its display buffer record in x20, its mode cell), then
        // QueryDisplayBufferMaxResolution, after which the record holds the scene's size.
        s.res_buffer = UpscaleBuffer{(uint16_t)UPSCALE_OUT_W, (uint16_t)UPSCALE_OUT_H, {}};
        s.res_mode = 1;
        s.res_mode_cell = addr(&s.res_mode);
        s.res_profile = ResProfile{};
        s.res_profile.buffer_reg = 20;
        s.res_profile.buffer_w = 0;
        s.res_profile.buffer_h = 2;
        s.res_profile.mode_cell = addr(&s.res_mode_cell);
        res_profile_set(&s.res_profile);
        c->x[20] = addr(&s.res_buffer);
        branch(c, guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_DSP_SLOTS_OFF + 8 * (uint64_t)DSP_BUFFER_MAX),
               {addr(&s.res_max), 0});
        sw = s.res_buffer.w;
        sh = s.res_buffer.h;
        if (!sw || !sh || sw > UPSCALE_OUT_W || sh > UPSCALE_OUT_H) return WINDOW_STEP_SCENE_SIZE;
    }
    if (scene) {
        // The scene's targets in a GPU-only pool of their own: G-buffer x3, depth, light, tone-mapped
        // (and the tone-mapped picture of the upscaled variant).
        static const uint32_t formats[UPSCALE_TEXTURES] = {37, 37, 37, 52, 41, 37, 37};  // RGBA8, DEPTH32F, RGBA16F
        const uint32_t n = scene == 2 ? UPSCALE_TEXTURES : SCENE_TEXTURES;
        const uint64_t slot = scene == 2 ? UPSCALE_SLOT : SCENE_SLOT;
        branch(c, p[WP_POOLB_STORAGE], {pb, 0, n * slot});
        branch(c, p[WP_POOLB_FLAGS], {pb, POOL_GPU_ONLY});
        if ((branch(c, p[WP_POOL_INIT], {addr(s.scene_pool), pb}) & 0xff) != 1) return WINDOW_STEP_OBJECTS;
        branch(c, p[WP_TB_SIZE], {tb, sw, sh});
        for (uint32_t i = 0; i < n; i++) {
            branch(c, p[WP_TB_FORMAT], {tb, formats[i]});
            branch(c, p[WP_TB_STORAGE], {tb, addr(s.scene_pool), i * slot});
            if ((branch(c, p[WP_TEX_INIT], {addr(s.scene_tex[i]), tb}) & 0xff) != 1) return WINDOW_STEP_OBJECTS;
            s.scene_list[i] = addr(s.scene_tex[i]);
        }
        // The camera: a view-projection matrix (the identity) at the block's start.
        float* cam = (float*)(s.shader_mem + SCENE_CAMERA);
        for (int i = 0; i < 16; i++) cam[i] = i % 5 == 0 ? 1.0f : 0.0f;
    }
    memcpy(s.bars, WINDOW_BAR_COLOURS, sizeof s.bars);
    memcpy(s.sky, UPSCALE_SKY, sizeof s.sky);
    memcpy(s.regions, UPSCALE_REGION_COLOURS, sizeof s.regions);
    memcpy(s.background, UPSCALE_BACKGROUND, sizeof s.background);
    memcpy(s.hud, UPSCALE_HUD_COLOUR, sizeof s.hud);

    memcpy(s.clear, WINDOW_CLEAR, sizeof s.clear);
    // Player 1's npad through the main module's HID imports.
    const auto hid = [&](uint32_t which) { return guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_HID_SLOTS_OFF + 8 * (uint64_t)which); };
    branch(c, hid(HID_INIT_NPAD), {});
    branch(c, hid(HID_SET_STYLES), {1 | 2});
    const uint32_t frames = sample_window_frames();
    const auto read_pad = [&] {
        branch(c, hid(HID_FULL_KEY), {addr(s.pad_state), addr(&s.npad0)});
        uint64_t buttons;
        memcpy(&buttons, s.pad_state + 8, 8);
        if ((buttons & 1) && !(s.pad_prev & 1)) s.a_presses++;
        s.pad_prev = buttons;
    };
    for (uint32_t f = 0; f < frames; f++) {
        read_pad();
        if (branch(c, p[WP_WIN_ACQUIRE], {win, addr(s.window_sync), addr(&s.index)}) != 0) return WINDOW_STEP_ACQUIRE;
        if (s.index < 0 || s.index >= (int32_t)WINDOW_ACTIVE) return WINDOW_STEP_ACQUIRE;
        if (f < WINDOW_IMAGES_REPORTED) s.images[f] = (uint32_t)s.index;
        // The previous frame was waited for, so its command and control memory are free again.
        branch(c, p[WP_CB_ADD_COMMAND], {cb, pool, 0, sizeof s.command});
        branch(c, p[WP_CB_ADD_CONTROL], {cb, addr(s.control), sizeof s.control});
        s.targets[0] = s.texture_list[s.index];
        branch(c, p[WP_CB_BEGIN], {cb});
        if (scene) {
            // G-buffer: three targets on the depth, cleared, one quad with the camera bound.
            branch(c, p[WP_CB_TARGETS], {cb, 3, addr(&s.scene_list[0]), 0, s.scene_list[3], 0});
            for (uint32_t t = 0; t < 3; t++) branch(c, p[WP_CB_CLEAR], {cb, t, addr(s.clear), 0xF});
            branch(c, s.dp[WD_CB_PROGRAM], {cb, addr(s.programs.programs[2]), 3});
            branch(c, s.dp[WD_CB_UBO], {cb, 1, 0, c3, 256});
            branch(c, s.dp[WD_CB_UBO], {cb, 0, 2, c3 + SCENE_CAMERA, SCENE_CAMERA_BYTES});
            branch(c, s.dp[WD_CB_UNIFORM], {cb, c3, 256, 0, 16, addr(s.bars[0])});
            branch(c, s.dp[WD_CB_VIEWPORT], {cb, 0, 0, sw, sh});
            branch(c, s.dp[WD_CB_DRAW], {cb, 4, 0, 3});
            // The light pass on that depth, then the tone map into an RGBA8 target, a quad each
            // (a pass of clears alone opens no pass).
            branch(c, p[WP_CB_TARGETS], {cb, 1, addr(&s.scene_list[4]), 0, s.scene_list[3], 0});
            branch(c, p[WP_CB_CLEAR], {cb, 0, addr(s.clear), 0xF});
            branch(c, s.dp[WD_CB_DRAW], {cb, 4, 0, 3});
            branch(c, p[WP_CB_TARGETS], {cb, 1, addr(&s.scene_list[5]), 0, 0, 0});
            branch(c, p[WP_CB_CLEAR], {cb, 0, addr(s.clear), 0xF});
            branch(c, s.dp[WD_CB_DRAW], {cb, 4, 0, 3});
        }
        if (scene == 2) {
            // The tone-mapped picture: the sky and two flat regions.
            branch(c, p[WP_CB_TARGETS], {cb, 1, addr(&s.scene_list[6]), 0, 0, 0});
            branch(c, p[WP_CB_CLEAR], {cb, 0, addr(s.sky), 0xF});
            for (uint32_t k = 0; k < 2; k++) {
                uint32_t r[4];
                upscale_region(k, sw, sh, r);
                branch(c, s.dp[WD_CB_UNIFORM], {cb, c3, 256, 0, 16, addr(s.regions[k])});
                branch(c, s.dp[WD_CB_VIEWPORT], {cb, r[0], r[1], r[2], r[3]});
                branch(c, s.dp[WD_CB_DRAW], {cb, 4, 0, 3});
            }
        }
        branch(c, p[WP_CB_TARGETS], {cb, 1, addr(s.targets), 0, 0, 0});
        branch(c, p[WP_CB_CLEAR], {cb, 0, addr(scene == 2 ? s.background : s.clear), 0xF});
        branch(c, s.dp[WD_CB_PROGRAM], {cb, addr(s.programs.programs[2]), 3});
        branch(c, s.dp[WD_CB_UBO], {cb, 1, 0, c3, 256});
        if (scene == 2) {
            // The HUD over the output.
            branch(c, s.dp[WD_CB_UNIFORM], {cb, c3, 256, 0, 16, addr(s.hud)});
            branch(c, s.dp[WD_CB_VIEWPORT], {cb, UPSCALE_HUD[0], UPSCALE_HUD[1], UPSCALE_HUD[2], UPSCALE_HUD[3]});
            branch(c, s.dp[WD_CB_DRAW], {cb, 4, 0, 3});
        }
        for (uint32_t k = 0; k < 2 && scene != 2; k++) {
            uint32_t vp[4];
            window_bar_rect(f, k, vp);
            branch(c, s.dp[WD_CB_UNIFORM], {cb, c3, 256, 0, 16, addr(s.bars[k])});
            branch(c, s.dp[WD_CB_VIEWPORT], {cb, vp[0], vp[1], vp[2], vp[3]});
            branch(c, s.dp[WD_CB_DRAW], {cb, 4, 0, 3});
        }
        s.handle = branch(c, p[WP_CB_END], {cb});
        if (!s.handle) return WINDOW_STEP_HANDLE;
        branch(c, p[WP_SUBMIT], {queue, 1, addr(&s.handle)});
        branch(c, p[WP_FENCE], {queue, sync, 0, 0});
        // Already signalled (0) or signalled while waiting (1). Up to 10 s: on a loaded machine a
        // frame may queue behind the game window's start (and lavapipe's first pipelines). The
        // wait is cut into 5 ms steps, between which the npad is read, so that a slow frame
        // misses no press.
        s.wait_result = 2;
        for (uint32_t step = 0; step < 2000 && s.wait_result == 2; step++) {
            s.wait_result = (uint32_t)branch(c, p[WP_WAIT], {sync, 5000000});
            if (s.wait_result == 2) read_pad();
        }
        if (s.wait_result > 1) return WINDOW_STEP_WAIT;
        branch(c, p[WP_PRESENT], {queue, win, (uint64_t)(uint32_t)s.index});
    }

    if (scene == 2) res_profile_set(nullptr);
    char line[200];
    int n = snprintf(line, sizeof line, WINDOW_REPORT_PREFIX "%u presents, images", frames);
    for (uint32_t i = 0; i < WINDOW_IMAGES_REPORTED && i < frames; i++)
        n += snprintf(line + n, sizeof line - (size_t)n, "%s%u", i ? ", " : " ", s.images[i]);
    n += snprintf(line + n, sizeof line - (size_t)n, "\n");
    n += snprintf(line + n, sizeof line - (size_t)n, WINDOW_PRESSES_FORMAT, s.a_presses);
    const uint64_t text = at + sizeof s;
    memcpy(&guest<char>(text), line, (size_t)n);
    c->x[0] = text;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, PC + 8);
    return c->x[0] == 0 ? 0 : (uint64_t)WINDOW_STEP_REPORT;
}
