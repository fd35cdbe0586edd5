// The output resolution. The lines are decided once; the sizes are plain ints that game threads
// write and the present thread reads. The hooks reach the game's memory only through its
// profile's places, each checked readable first (a cell's 8 bytes, then its target); a missing
// place skips that one write. The camera state belongs to the present thread alone.
#include "services/ov_resolution.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "core/host.h"
#include "services/input.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"

#include "profiles/0400B7E5A19C2000/display.h"

// The scene share's table: one empty row so that the section exists in every link.
RES_SCENE_SHARE({});
RT_ROWS(kez_res_scene, ResSceneShare);

namespace {

constexpr RtSlotName k_share_slots[] = {RT_SLOT(ResSceneShare, share)};
RtSlotTable<ResSceneShare> g_share = {RT_SLOT_ROWS(kez_res_scene, k_share_slots)};

int scene_share() {
    const auto f = rt_slots_once(&g_share)->share;
    return f ? f() : 0;
}

struct Resolution {
    PlatOnce lines_once;
    int32_t lines;
    int32_t out_w, out_h, scene_w, scene_h;
    int32_t scene_logged;
    const ResProfile* test_profile;
    // The camera hook's own (present thread).
    uint64_t last_camera;
    // The field of view the game had when this camera was first taken. Each change of the setting
    // scales from here, so changes do not compound.
    float base_fov;
    uint32_t applied_version;
};
Resolution R;

// The target behind a cell, or 0 when the cell or size bytes behind it are not readable.
uint64_t cell_target(uint64_t cell, uint64_t size) {
    if (!cell || !mem_guest_readable(cell, 8)) return 0;
    uint64_t p;
    memcpy(&p, (const void*)(uintptr_t)cell, 8);
    if (!p || !mem_guest_readable(p, size)) return 0;
    return p;
}

void write_cell(uint64_t cell, int32_t v) {
    if (const uint64_t p = cell_target(cell, 4)) memcpy((void*)(uintptr_t)p, &v, 4);
}

// A whole positive integer, else 0.
long whole(const char* s) {
    // The whole word must parse: "1080" gives 1080, while "1080p", "0" and "-5" give 0.
    if (!s || !*s) return 0;
    char* end;
    const long v = strtol(s, &end, 10);
    return *end || v < 1 ? 0 : v;
}

// The display is asked only when OUTPUT_RES leaves the choice to it.
void decide_lines(void*) {
    // For a whole number res_lines_for returns before it looks at the display height, so 0 can
    // stand in for it. Any other word, not just "auto", takes the automatic path and needs the
    // real height.
    const int fixed = strcmp(cfg_word("KEZ_OUTPUT_RES"), "auto") != 0 && whole(cfg_word("KEZ_OUTPUT_RES"));
    rt_store_relaxed(&R.lines, res_lines_for(fixed ? 0 : input_display_height()));
}

// The 0 for a line count missing from the table sends res_output_size to its formula.
int fixed_width(int r, const int (*table)[2], int n) {
    for (int i = 0; i < n; ++i)
        if (table[i][0] == r) return table[i][1];
    return 0;
}

int output_size(int* w, int* h) { return res_output_size(ov_resolution_lines(), cfg_word("KEZ_ULTRAWIDE"), w, h); }

}  // namespace

int res_lines_for(int display_h) {
    const char* v = cfg_word("KEZ_OUTPUT_RES");
    if (strcmp(v, "auto") != 0) {
        if (long n = whole(v)) {
            const long used = n < 480 ? 480 : n > 4320 ? 4320 : n;
            if (used != n && cfg_refused_first("KEZ_OUTPUT_RES", v))
                rt_log("cfg: KEZ_OUTPUT_RES=%s is %s %ld; %ld is used", v, n < 480 ? "below" : "above", used, used);
            // Clearing the lowest bit keeps the line count even: 1081 becomes 1080.
            return (int)(used & ~1L);
        }
    }
    int target = display_h > 0 ? display_h : 0;
    if (!cfg_on("KEZ_FULLSCREEN")) {
        int ww = 0, wh = 0;
        // The window counts only from 360 lines up, and only when it is shorter than the display
        // or the display is unknown. A 1280x720 window on a 1440-line display gives target 720.
        if (sscanf(cfg_word("KEZ_WINDOW_SIZE"), "%dx%d", &ww, &wh) == 2 && wh >= 360 && (wh < display_h || display_h <= 0))
            target = wh;
    }
    // Targets from 1080 to 1439 keep this value; above that the highest step reached wins, so 1600
    // gives 1440. Target 0, with neither display nor window known, gives 720.
    int lines = 1080;
    if (target > 4319) lines = 4320;
    else if (target > 2879) lines = 2880;
    else if (target > 2159) lines = 2160;
    else if (target > 1439) lines = 1440;
    else if (target < 1080) lines = 720;
    rt_log("resolution: output %d lines (auto: target %d)", lines, target);
    return lines;
}

int res_output_size(int r, const char* ultrawide, int* w, int* h) {
    static const int W32[][2] = {{720, 2560}, {1080, 3840}, {1440, 5120}, {2160, 7680}};
    // These widths are not all what the formula gives: 1440 lines would come to 3360, not 3440.
    static const int W21[][2] = {{720, 1680}, {1080, 2560}, {1440, 3440}, {2160, 5120}};
    static const int W16[][2] = {{720, 1280}, {1080, 1920}, {2160, 3840}, {2880, 5120}, {4320, 7680}};
    int width;
    if (ultrawide && strcmp(ultrawide, "32:9") == 0) {
        width = fixed_width(r, W32, 4);
        if (!width) width = ((r * 32 + 4) / 9 + 1) & ~1;
    } else if (ultrawide && strcmp(ultrawide, "21:9") == 0) {
        width = fixed_width(r, W21, 4);
        if (!width) width = ((r * 21 + 4) / 9 + 1) & ~1;
    } else {
        // w and h stay unwritten here, so a caller must test the result before using them; the
        // hooks then keep the game's own size.
        if (r == 1440) return 0;
        width = fixed_width(r, W16, 5);
        // Adding 8 rounds the division up, and the outer step lifts an odd width to the next even
        // one: 1000 lines give 16008 / 9 = 1778, which stays 1778.
        if (!width) width = ((r * 16 + 8) / 9 + 1) & ~1;
    }
    *w = width > 7680 ? 7680 : width;
    *h = r;
    return 1;
}

int ov_resolution_lines() {
    // A decided count is never below 480, so nonzero means done and the once-call is skipped. A
    // count planted by res_test_reset takes the same path.
    if (const int32_t l = rt_load_relaxed(&R.lines)) return l;
    plat_once(&R.lines_once, decide_lines, nullptr);
    return rt_load_relaxed(&R.lines);
}

// Four separate relaxed loads: a width and its height are not guaranteed to come from the same
// write.
void ov_resolution_sizes(int* out, int* scene) {
    out[0] = rt_load_relaxed(&R.out_w);
    out[1] = rt_load_relaxed(&R.out_h);
    scene[0] = rt_load_relaxed(&R.scene_w);
    scene[1] = rt_load_relaxed(&R.scene_h);
}

const ResProfile* res_profile() {
    // The acquire pairs with the release in res_profile_set, so the profile's fields are visible
    // once its pointer is.
    if (const ResProfile* t = __atomic_load_n(&R.test_profile, __ATOMIC_ACQUIRE)) return t;
    const ResProfile* p = &RES_PROFILE_0400B7E5A19C2000;
    for (int i = 0; i < ldr_count(); ++i) {
        const RtLoaded* m = ldr_module(i);
        if (strcmp(m->name, "main") == 0 && p->layer_call_site >= m->base && p->layer_call_site < m->base + m->size)
            return p;
    }
    return nullptr;
}

// Only the pointer is kept, so the profile must outlive its use here.
void res_profile_set(const ResProfile* p) { __atomic_store_n(&R.test_profile, p, __ATOMIC_RELEASE); }

// With 0 the line count already decided stays. The sizes are cleared by plain writes, so no other
// thread may be using them.
void res_test_reset(int lines) {
    if (lines) rt_store_relaxed(&R.lines, lines);
    R.out_w = R.out_h = R.scene_w = R.scene_h = 0;
    R.scene_logged = 0;
    R.last_camera = 0;
    R.base_fov = 0;
    R.applied_version = 0;
}

void ov_resolution_layer(Cpu* c) {
    const ResProfile* p = res_profile();
    int w, h;
    // The return address singles out one call site; calls from elsewhere leave the settings
    // untouched.
    if (!p || c->x[30] != p->layer_call_site || !output_size(&w, &h)) return;
    const uint64_t rec = c->x[0];
    if (!rec || !mem_guest_readable(rec + p->settings_w, 4) || !mem_guest_readable(rec + p->settings_h, 4)) return;
    int32_t* gw = (int32_t*)(uintptr_t)(rec + p->settings_w);
    int32_t* gh = (int32_t*)(uintptr_t)(rec + p->settings_h);
    rt_log("resolution: output %dx%d (the game's is %dx%d)", w, h, *gw, *gh);
    *gw = w;
    *gh = h;
    write_cell(p->width_cell, w);
    write_cell(p->height_cell, h);
    // Widths come out even, as do the lines from res_lines_for, so halving them loses nothing.
    write_cell(p->half_width_cell, w / 2);
    write_cell(p->half_height_cell, h / 2);
}

void ov_resolution_apply(Cpu* c) {
    const ResProfile* p = res_profile();
    // Keeps the register index within x0 to x30.
    if (!p || p->buffer_reg > 30) return;
    const uint64_t rec = c->x[p->buffer_reg];
    if (!rec || !mem_guest_readable(rec + p->buffer_w, 2) || !mem_guest_readable(rec + p->buffer_h, 2)) return;
    uint16_t* bw = (uint16_t*)(uintptr_t)(rec + p->buffer_w);
    uint16_t* bh = (uint16_t*)(uintptr_t)(rec + p->buffer_h);
    if (*bw == 0 || *bh == 0) return;
    int w, h;
    if (output_size(&w, &h)) {
        *bw = (uint16_t)w;
        *bh = (uint16_t)h;
    }
    // Taken before the record is overwritten with the scene size below. When there is no output
    // size for the setting, these are the game's own dimensions.
    const int width = *bw, height = *bh;
    rt_store_relaxed(&R.out_w, width);
    rt_store_relaxed(&R.out_h, height);

    int k = scene_share();
    if (k == 0) {
        const char* v = cfg_word("KEZ_RENDER_SCALE");
        // The record keeps the output size and the game's mode stays in force; the stored scene
        // size is not updated.
        if (strcmp(v, "game") == 0) return;
        const int scale = atoi(v);  // 1 to 200, as the word's row takes it
        // Percent to thousandths, the unit of scene_share: 75 becomes 750.
        k = scale * 10;
    }
    const uint64_t mode = cell_target(p->mode_cell, 4);
    // Leaves before the scene size is written, because that size and the mode reset below go
    // together.
    if (!mode) return;
    // Truncates, then lifts an odd result to even: a share of 333 on 1920x1080 gives 639 and 359,
    // so 640x360.
    int sw = (int)((((int64_t)k * width) / 1000 + 1) & ~1LL);
    int sh = (int)((((int64_t)k * height) / 1000 + 1) & ~1LL);
    if (sw > 7680) sw = 7680;
    if (sh > 4320) sh = 4320;
    *bw = (uint16_t)sw;
    *bh = (uint16_t)sh;
    uint32_t* m = (uint32_t*)(uintptr_t)mode;
    // The exchange lets the line be logged once, and it must come before the mode is cleared to
    // show what the game asked for.
    if (!__atomic_exchange_n(&R.scene_logged, 1, __ATOMIC_RELAXED))
        rt_log("resolution: scene %dx%d of the output %dx%d (the game asked for mode %u)", sw, sh, width, height, *m);
    *m = 0;
    rt_store_relaxed(&R.scene_w, sw);
    rt_store_relaxed(&R.scene_h, sh);
}

void res_fov_live() {
    // Read before the settings: a change arriving during this call leaves applied_version behind,
    // so the next frame applies it.
    const uint32_t version = cfg_version();
    const ResProfile* p = res_profile();
    if (!p) return;
    const uint64_t cam = cell_target(p->camera_cell, 1);
    if (!cam || !mem_guest_readable(cam + 64, 16) || !mem_guest_readable(cam + p->cam_fov, 4) ||
        !mem_guest_readable(cam + p->cam_aspect, 4) || !mem_guest_readable(cam + p->cam_near, 4))
        return;
    float* aspect = (float*)(uintptr_t)(cam + p->cam_aspect);
    const float near_plane = *(const float*)(uintptr_t)(cam + p->cam_near);
    float* fov = (float*)(uintptr_t)(cam + p->cam_fov);
    // A new camera is remembered only once its values are plausible; until then each frame tries
    // again without writing to it.
    if (cam != R.last_camera) {
        // Written so that a NaN fails too.
        if (!(near_plane > 0.01f && near_plane < 10.0f && *fov > 0.05f && *fov < 3.0f)) return;
        R.last_camera = cam;
        R.base_fov = *fov;
    } else if (version == R.applied_version) {
        return;
    }
    R.applied_version = version;
    const int ow = rt_load_relaxed(&R.out_w), oh = rt_load_relaxed(&R.out_h);
    if (ow > 0 && oh > 0 && strcmp(cfg_word("KEZ_ULTRAWIDE"), "off") != 0) *aspect = (float)ow / (float)oh;
    const int f = (int)cfg_num("KEZ_FOV", 100, 70, 140);
    // The setting is a percentage of the game's own value: a base of 0.8 at 120 gives 0.96.
    if (R.base_fov > 0) *fov = R.base_fov * (float)f / 100.0f;
}
