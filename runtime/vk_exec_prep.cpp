// Draw preparation and shader lookup of the draw code. Not built yet: a draw opens its pass and
// looks up what it binds, and is then skipped.
#include <cstring>

#include "cfg.h"
#include "vk_exec_draw_int.h"

// An unset or empty setting gives def. Otherwise only the exact string "0" is false, so "00" or
// "false" reads as true.
int draw_setting_bool(const char* name, int def) {
    const char* v = cfg_get(name);
    if (!v || !*v) return def;
    return strcmp(v, "0") != 0;
}

// Returns 0 on both paths; with rendering disabled it does so before any target or buffer is
// looked up.
int prepare_draw(VkExec* ex, int, int32_t, int) {
    if (ex->render_disabled) return 0;
    cb_res(ex);
    dummies_init_once();
    vk_exec_pass_begin(ex);
    // All 16 slots can be walked without a bound count, because vk_exec_need_range returns at once
    // for address 0.
    for (int i = 0; i < 16; i++)
        vk_exec_need_range("vertex buffer", VK_MUSE_VB, ex->vbuf[i].address, ex->vbuf[i].size, true);
    bind_resources(ex, nullptr);
    return 0;
}
void bind_pipeline(VkExec*, VkPipelineBindPoint, VkPipeline) {}
void record_fixed(VkExec* ex) { ex->dirty = 0; }
VkViewport viewport_at(VkExec*, uint32_t) { return VkViewport{}; }
VkViewport draw_viewport(VkExec*) { return VkViewport{}; }
uint32_t pass_viewports(const VkExec*) { return 1; }
void repeat_stats(const VkExec*, const VkPipeInfo*) {}
// Reads 8 bytes from k and writes up to 17 to out, terminator included. Each byte gives two
// lowercase digits, high nibble first: 0x3a becomes "3a". Eight zero bytes give "-".
void fmt_k8(char* out, const uint8_t* k) {
    static const char hex[] = "0123456789abcdef";
    bool zero = true;
    for (int i = 0; i < 8; i++) zero = zero && !k[i];
    if (zero) {
        strcpy(out, "-");
        return;
    }
    for (int i = 0; i < 8; i++) out[2 * i] = hex[k[i] >> 4], out[2 * i + 1] = hex[k[i] & 15];
    out[16] = 0;
}
int restart_for(const VkExec*, int, int) { return 0; }
int pipe_memo_on() { return 1; }
int find_stage(const prog_t*, int, const uint8_t**, const uint8_t**, uint32_t*) { return 0; }
// Either out pointer may be null; those given are set to 0, so callers never read stale flags
// beside the null result.
const GfxShader* shader_for(VkExec*, int, int* present, int* pending, int) {
    if (present) *present = 0;
    if (pending) *pending = 0;
    return nullptr;
}
int shader_memo_on() { return 1; }
