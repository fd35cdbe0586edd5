// ASTC on the GPU: the mode decision, the decoder and encoder pipelines, and the recording.
//
// G belongs to one device (G.dev); a call that finds another device current starts over. g_lock
// is taken shared by the answers and by the start of a recording, exclusive by the decision and
// the release. The decode tables are uploaded by the first recording of a device, from that
// recording's upload batch; later recordings rely on that copy (the same queue, in order).
// Recording touches only the caller's command buffer and the call's own scratch buffer, which
// goes to deferred destruction.
//
// Timing (KEZ_ASTC_TIME) keeps 256 slots of two timestamps each; a call takes one slot for the
// whole and one a chunk, and finished slots are read without waiting whenever a call starts or
// the summary is asked for.
#include "gpu/tex/vk_astc.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "astc_decode.spv.h"
#include "bc3_encode.spv.h"
#include "base/cfg.h"
#include "gpu/device/vk_hooks.h"
#include "base/log.h"
#include "platform/platform.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_alloc.h"

namespace {

// At 4 bytes a texel this is 8,388,608 texels, one 4096x2048 slice. It is no upper bound on the
// scratch buffer, since a single region larger than this still gets a chunk of its own.
constexpr VkDeviceSize CHUNK_BYTES = 0x2000000;  // decoded RGBA8 a scratch chunk holds
// This is also the size of the push range in G.layout, which both pipelines share, so the
// encoder's smaller block has to fit inside it.
constexpr uint32_t PUSH_BYTES = 36;
constexpr int LOG_LIMIT = 16;

// The decoder's push constants.
struct Push {
    // The bases count elements from the start of the bound area: in_base in 16-byte ASTC blocks,
    // out_base in 4-byte texels. bx is the blocks in a row and bslice the blocks in a slice.
    uint32_t in_base, out_base, width, height, bw, bh, bx, bslice, srgb;
};
static_assert(sizeof(Push) == PUSH_BYTES);
// The encoder's.
struct BcPush {
    // Here in_base counts decoded texels and out_base counts 16-byte BC3 blocks; bx and bslice are
    // in 4x4 blocks, not in the ASTC footprint.
    uint32_t in_base, out_base, width, height, bx, bslice;
};
static_assert(sizeof(BcPush) == 24);

// vk_astc_record copies this whole struct under the shared lock and works from the copy. A handle
// added here is therefore seen by a recording as it was when the recording started.
struct State {
    VkDevice dev;
    int mode;    // -1 until decided
    int failed;  // the decoder could not be built
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipe;
    VkPipeline bc_pipe;
    // Set as the last step of create_bc_pipeline. vk_astc_bc wants both this and bc_pipe.
    int bc;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkBuffer tab;
    VmaAllocation tab_alloc;
    // Set by the recording that claims the upload, before its copy command is recorded, so a
    // second recording never uploads again.
    int tab_uploaded;
};
State G = {VK_NULL_HANDLE, -1, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, nullptr,
           VK_NULL_HANDLE, nullptr, 0};
PlatMutex g_lock;

// One-shot switches: the next build of the matching pipeline reads its switch, clears it and fails
// if it was set.
int g_break_decoder, g_break_encoder;
volatile int32_t g_logged_corner, g_logged_scratch;

// n_dispatch counts non-empty regions, not dispatch commands: a region that is decoded and then
// encoded to BC3 takes two dispatches and adds one here.
uint64_t n_dispatch, n_texels, n_chunks;  // under g_count_lock
PlatMutex g_count_lock;

// ---- timing ----

constexpr int T_SLOTS = 256;
// Call records form a ring indexed by id % 64, so call 65 overwrites call 1. Whoever reaches a
// record through a slot has to compare the ids first.
constexpr int T_CALLS = 64;
// Footprint sides go up to 12, so the highest index is 12 * 13 + 12 = 168. An 8x5 footprint is
// 109, and 109 / 13 = 8 and 109 % 13 = 5 give it back.
constexpr int T_FP = 169;  // bw * 13 + bh

struct TSlot {
    uint64_t texels;
    uint64_t id;  // the call
    int fp;
    int busy;
    int whole;  // the call's whole span, not one chunk's dispatches
};
struct TCall {
    uint64_t id;
    uint32_t w, h;  // the first region
    // done counts the call's finished slots; the call is over at chunks + 1, the extra one being
    // the whole span.
    uint32_t regions, chunks, done;
    // Cleared when a slot could not be had, because the sums would then miss a part and the call
    // must not be reported as the largest.
    int complete;  // every slot was had
    uint64_t texels;
    // Both in microseconds: us adds up the chunks' dispatches, total is the span of the whole call
    // with its copies.
    double us, total;
    int fp;
};
struct TFp {
    uint64_t texels, chunks;
    double us;
};

PlatMutex t_lock;
PlatOnce t_once;
int t_on;
VkQueryPool t_pool;
VkDevice t_dev;
double t_ns_per_tick;
// Covers the valid bits of a timestamp, so that a difference stays right when the counter wraps.
uint64_t t_mask;
TSlot t_slot[T_SLOTS];
int t_next;
TFp t_fp[T_FP];
TCall t_call[T_CALLS];
uint64_t t_id;
uint64_t t_max_texels;
double t_max_us, t_max_total;
int t_max_fp;

bool log_limited(volatile int32_t* n) { return plat_inc32(n) <= LOG_LIMIT; }

VkDevice current_device() {
    const VkCtx* c = vk_ctx();
    return c ? c->device : VK_NULL_HANDLE;
}

// Leaves t_on at 0 unless the setting is on and the graphics queue family can write timestamps.
// Host query reset is needed because time_poll_locked resets finished slots from the CPU, outside
// any command buffer.
void time_init(void*) {
    if (!cfg_bool("KEZ_ASTC_TIME")) return;
    const VkCtx* c = vk_ctx();
    if (!c) return;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    uint32_t nf = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &nf, nullptr);
    // Stays 0 when the family index is out of range or the allocation fails, and 0 turns timing
    // off below.
    uint32_t bits = 0;
    if (c->gfx_family < nf) {
        VkQueueFamilyProperties* fp = (VkQueueFamilyProperties*)calloc(nf, sizeof *fp);
        if (fp) {
            vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &nf, fp);
            bits = fp[c->gfx_family].timestampValidBits;
            free(fp);
        }
    }
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 2 * T_SLOTS;
    if (!f12.hostQueryReset || !bits || vkCreateQueryPool(c->device, &qi, nullptr, &t_pool) != VK_SUCCESS) {
        t_pool = VK_NULL_HANDLE;
        rt_log("vk: KEZ_ASTC_TIME: no hostQueryReset or no timestamps on the queue; ASTC decodes not timed");
        return;
    }
    // Vulkan wants a query reset before its first write; later resets happen slot by slot as
    // results are read.
    vkResetQueryPool(c->device, t_pool, 0, 2 * T_SLOTS);
    t_dev = c->device;
    t_ns_per_tick = c->props.limits.timestampPeriod;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 36 valid bits the
    // mask is 0xFFFFFFFFF.
    t_mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    t_on = 1;
}

// Reads the finished slots without waiting, under t_lock.
void time_poll_locked() {
    if (!t_on || t_dev != current_device()) return;
    for (int s = 0; s < T_SLOTS; s++) {
        TSlot& sl = t_slot[s];
        if (!sl.busy) continue;
        // Each query gives its value and then an availability word, 16 bytes apart: r[0] and r[1]
        // for the start, r[2] and r[3] for the end.
        uint64_t r[4] = {};
        const VkResult res = vkGetQueryPoolResults(t_dev, t_pool, (uint32_t)(2 * s), 2, sizeof r, r, 16,
                                                   VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        // VK_NOT_READY is no error here, as the availability words tell which half is missing. The
        // slot stays busy and is looked at again in the next poll.
        if ((res != VK_SUCCESS && res != VK_NOT_READY) || !r[1] || !r[3]) continue;
        // The mask is applied after the subtraction, which undoes a wrap: with 36 bits, a start of
        // 0xFFFFFFFF0 and an end of 0x10 give 0x20 ticks.
        const double us = (double)((r[2] - r[0]) & t_mask) * t_ns_per_tick / 1000.0;
        TCall& call = t_call[sl.id % T_CALLS];
        // False when a later call has taken over the ring entry. The slot's time then still counts
        // for its footprint, but not for any call.
        const bool mine = call.id == sl.id;
        if (sl.whole) {
            if (mine) call.total = us;
        } else {
            TFp& f = t_fp[sl.fp];
            f.texels += sl.texels, f.chunks++, f.us += us;
            if (mine) call.us += us;
        }
        // The slot becomes free only together with the reset of its two queries, because a query
        // may not be written twice without one.
        sl.busy = 0;
        vkResetQueryPool(t_dev, t_pool, (uint32_t)(2 * s), 2);
        // The increment runs only for a slot whose call record is still its own. A call of 3
        // chunks passes at its 4th finished slot, whichever slot that is. A call no larger than
        // the record so far is counted and not reported.
        if (!mine || ++call.done != call.chunks + 1 || !call.complete || call.texels <= t_max_texels) continue;
        t_max_texels = call.texels, t_max_us = call.us, t_max_total = call.total, t_max_fp = call.fp;
        const double mt = (double)call.texels / 1e6;
        rt_log("vk: ASTC time: largest decode so far %.2f M texels (%dx%d; %u regions, the first %ux%u; %u scratch "
               "chunks): dispatches %.0f us of GPU time (%.0f us per M texel), %.0f us with the copies",
               mt, call.fp / 13, call.fp % 13, call.regions, call.w, call.h, call.chunks, call.us,
               mt > 0 ? call.us / mt : 0.0, call.total);
    }
}

// A free slot, searched round-robin, or -1; under t_lock.
int time_take_locked(uint64_t id, int fp, uint64_t texels, int whole) {
    // The search starts behind the slot handed out last and goes round once, so slots still
    // waiting for the GPU are seldom met first. With all 256 busy the caller gets -1 and goes on
    // untimed.
    for (int i = 0; i < T_SLOTS; i++) {
        const int s = (t_next + i) % T_SLOTS;
        if (t_slot[s].busy) continue;
        t_next = (s + 1) % T_SLOTS;
        t_slot[s] = {texels, id, fp, 1, whole};
        return s;
    }
    return -1;
}

// A slot takes queries 2 * slot for the start and 2 * slot + 1 for the end. A negative slot
// records nothing, so callers need not test whether timing is on.
void stamp(VkCommandBuffer cb, int slot, int end) {
    if (slot >= 0) rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, t_pool, (uint32_t)(2 * slot + end));
}

// The caller holds t_lock and should have polled first, since only slots already read are in these
// sums. A footprint with no finished chunk is left out.
void summary_locked() {
    for (int fp = 0; fp < T_FP; fp++) {
        const TFp& f = t_fp[fp];
        if (!f.chunks) continue;
        const double mt = (double)f.texels / 1e6;
        rt_log("vk: ASTC time: %dx%d: %llu dispatch batches, %.2f M texels, %.0f us GPU (%.0f us per M texel)", fp / 13,
               fp % 13, (unsigned long long)f.chunks, mt, f.us, mt > 0 ? f.us / mt : 0.0);
    }
    if (t_max_texels)
        rt_log("vk: ASTC time: largest decode %.2f M texels (%dx%d): dispatches %.0f us GPU, %.0f us with the copies",
               (double)t_max_texels / 1e6, t_max_fp / 13, t_max_fp % 13, t_max_us, t_max_total);
}

// ---- pipelines ----

VkResult make_pipeline(VkDevice d, const uint32_t* words, size_t bytes, int broken, VkPipeline* out) {
    if (broken) return VK_ERROR_INITIALIZATION_FAILED;
    return vk_compute_pipeline_new(d, words, bytes, G.layout, out);
}

// Also cleans up after a half-finished create_pipeline, so each handle is tested first and cleared
// afterwards. mode, failed, bc and tab_uploaded are left as they are; a caller that starts over
// resets the whole State.
void destroy_objects(const VkCtx* c) {
    if (G.pipe) vkDestroyPipeline(c->device, G.pipe, nullptr);
    if (G.bc_pipe) vkDestroyPipeline(c->device, G.bc_pipe, nullptr);
    if (G.layout) vkDestroyPipelineLayout(c->device, G.layout, nullptr);
    if (G.dsl) vkDestroyDescriptorSetLayout(c->device, G.dsl, nullptr);
    if (G.tab) vmaDestroyBuffer(c->vma, G.tab, G.tab_alloc);
    G.pipe = G.bc_pipe = VK_NULL_HANDLE;
    G.layout = VK_NULL_HANDLE;
    G.dsl = VK_NULL_HANDLE;
    G.tab = VK_NULL_HANDLE;
    G.tab_alloc = nullptr;
}

// The decoder, its layouts and the table buffer; under the exclusive lock.
bool create_pipeline(const VkCtx* c) {
    const uint64_t t0 = plat_now_ns();
    G.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    // The three storage buffers are the compressed input, the decoded output and the tables, in
    // the binding order of dec_bufs. The encoder uses the first two bindings of the same layout.
    bool ok = G.push != nullptr && vk_push_layout_new(c->device, 3, PUSH_BYTES, &G.dsl, &G.layout);
    if (ok) {
        const int broken = g_break_decoder;
        g_break_decoder = 0;
        ok = make_pipeline(c->device, k_spv_astc_decode, sizeof k_spv_astc_decode, broken, &G.pipe) == VK_SUCCESS;
    }
    if (ok) {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = ASTC_TAB_SIZE;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        ok = vmaCreateBuffer(c->vma, &bi, &ai, &G.tab, &G.tab_alloc, nullptr) == VK_SUCCESS;
        // Cleared so that destroy_objects does not hand a buffer that was never created to the
        // allocator.
        if (!ok) G.tab = VK_NULL_HANDLE, G.tab_alloc = nullptr;
    }
    if (!ok) {
        destroy_objects(c);
        // Stays set until G is reset, so decide does not try the build again for this device and
        // picks the CPU outside native mode.
        G.failed = 1;
        rt_log("vk: ASTC compute decoder unavailable on %s: ASTC decodes on the CPU", c->props.deviceName);
        return false;
    }
    rt_log("vk: ASTC compute decoder ready (pipeline built in %.1f ms)", (double)(plat_now_ns() - t0) / 1e6);
    return true;
}

// The BC3 re-encode in mode GPU; under the exclusive lock.
void create_bc_pipeline(const VkCtx* c) {
    const char* v = cfg_word("KEZ_ASTC_BC");
    bool on;
    if (*v) {
        on = strcmp(v, "1") == 0;
    } else {
        VkDeviceSize largest = 0;
        for (uint32_t h = 0; h < c->mem_props.memoryHeapCount && h < 16; h++)
            if (c->mem_props.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT &&
                c->mem_props.memoryHeaps[h].size > largest)
                largest = c->mem_props.memoryHeaps[h].size;
        on = largest < (5ull << 30);
        rt_log("vk: KEZ_ASTC_BC unset: BC3 %s (largest device-local heap %llu MiB)", on ? "on" : "off",
               (unsigned long long)(largest >> 20));
    }
    if (!on) return;
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(c->phys, VK_FORMAT_BC3_SRGB_BLOCK, &fp);
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    // Both features are needed: the encoded blocks arrive by a buffer-to-image copy, and the image
    // is then sampled.
    if ((fp.optimalTilingFeatures & need) != need) {
        rt_log("vk: KEZ_ASTC_BC: the device does not sample BC3; ASTC stays RGBA8");
        return;
    }
    const int broken = g_break_encoder;
    g_break_encoder = 0;
    const VkResult r = make_pipeline(c->device, k_spv_bc3_encode, sizeof k_spv_bc3_encode, broken, &G.bc_pipe);
    if (r != VK_SUCCESS) {
        rt_log("vk: KEZ_ASTC_BC: the BC3 encoder pipeline failed (%d); ASTC stays RGBA8", (int)r);
        return;
    }
    rt_log("vk: ASTC textures are encoded to BC3 after the decode (KEZ_ASTC_BC)");
    G.bc = 1;
}

// Runs under the exclusive g_lock, as it builds pipelines into G. The answer is kept in G.mode, so
// it runs once for a device until the release.
int decide(const VkCtx* c) {
    const char* v = cfg_word("KEZ_ASTC");  // a refused value is named there, and reads as auto
    int mode;
    if (strcmp(v, "cpu") == 0) {
        mode = VK_ASTC_CPU;
    } else if (strcmp(v, "gpu") == 0) {
        mode = VK_ASTC_GPU;
    } else if (strcmp(v, "check") == 0) {
        mode = VK_ASTC_CHECK;
    } else if (strcmp(v, "native") == 0) {
        mode = c->has_astc_ldr ? VK_ASTC_NATIVE : VK_ASTC_GPU;
        if (!c->has_astc_ldr) rt_log("vk: KEZ_ASTC=native: the device lacks textureCompressionASTC_LDR; gpu");
    } else {
        mode = c->has_astc_ldr ? VK_ASTC_NATIVE : VK_ASTC_GPU;
    }
    // Native mode builds the decoder as well, which is what lets vk_astc_gpu answer 1 there.
    if (mode != VK_ASTC_CPU && !G.pipe && !G.failed) create_pipeline(c);
    // A missing decoder does not touch native mode, where the device reads ASTC by itself; gpu and
    // check cannot work without it.
    if (G.failed && mode != VK_ASTC_NATIVE) mode = VK_ASTC_CPU;
    // Only mode gpu gets an encoder; in check mode bc_pipe stays null and vk_astc_bc answers 0.
    if (mode == VK_ASTC_GPU && G.pipe && !G.bc_pipe) create_bc_pipeline(c);
    // Indexed by mode, so the order has to follow the values of the VK_ASTC_ constants.
    static const char* const NAMES[4] = {"cpu", "gpu", "native", "check"};
    rt_log("vk: ASTC textures: %s (textureCompressionASTC_LDR %d)", NAMES[mode], c->has_astc_ldr);
    return mode;
}

// ---- recording ----

VkDeviceSize round_up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

// infos[i] goes to binding i. n must not pass 3, the size of the array and the number of bindings
// in the layout.
void push_buffers(VkCommandBuffer cb, int n, const VkDescriptorBufferInfo* infos) {
    VkWriteDescriptorSet w[3]{};
    for (int i = 0; i < n; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstBinding = (uint32_t)i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[i].pBufferInfo = &infos[i];
    }
    rec_push(G.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, G.layout, 0, (uint32_t)n, w);
}

struct Sizes {
    VkDeviceSize in, out, bc;
};

// Partial blocks count as whole ones. A 10x10 region of one slice with 8x8 blocks has 2x2 of them,
// so in is 64 bytes; out is 10 * 10 * 4 = 400; bc is 3x3 blocks, 144 bytes. Starting each product
// with the 64-bit s keeps large regions from overflowing 32 bits.
Sizes sizes_of(const VkAstcRegion& r, uint32_t bw, uint32_t bh) {
    const VkDeviceSize s = r.slices;
    return {s * ((r.w + bw - 1) / bw) * ((r.h + bh - 1) / bh) * 16, s * r.w * r.h * 4,
            s * ((r.w + 3) / 4) * ((r.h + 3) / 4) * 16};
}

// Every loop over regions skips by this same test. The loops each add up their own offsets, so a
// loop that skipped differently would read or write another region's data.
bool empty(const VkAstcRegion& r) { return !r.w || !r.h || !r.slices; }

}  // namespace

// Once decided, the answer costs one shared lock. Otherwise the exclusive lock is taken and both
// the device and the mode are tested again, because another thread may have decided in between.
// Without a device it returns 0 and decides nothing.
int vk_astc_mode() {
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    plat_mutex_lock_shared(&g_lock);
    const int fast = G.dev == c->device ? G.mode : -1;
    plat_mutex_unlock_shared(&g_lock);
    if (fast >= 0) return fast;
    plat_mutex_lock(&g_lock);
    if (G.dev != c->device) {
        // Whatever G held belonged to a device that is gone.
        G = State{c->device, -1, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, nullptr,
                  VK_NULL_HANDLE, nullptr, 0};
    }
    if (G.mode < 0) G.mode = decide(c);
    const int mode = G.mode;
    plat_mutex_unlock(&g_lock);
    return mode;
}

// Mode native alone does not settle it: each format must be sampled and copied both ways with
// optimal tiling, or the answer is 0.
int vk_astc_native(VkFormat astc_format) {
    const VkCtx* c = vk_ctx();
    if (!c || vk_astc_mode() != VK_ASTC_NATIVE) return 0;
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(c->phys, astc_format, &fp);
    const VkFormatFeatureFlags need =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    return (fp.optimalTilingFeatures & need) == need;
}

int vk_astc_gpu() {
    // Asked before g_lock is taken, because vk_astc_mode takes that lock itself, possibly
    // exclusively.
    const int mode = vk_astc_mode();
    if (mode == VK_ASTC_GPU || mode == VK_ASTC_CHECK) return 1;
    if (mode != VK_ASTC_NATIVE) return 0;
    plat_mutex_lock_shared(&g_lock);
    const int built = G.pipe != VK_NULL_HANDLE;
    plat_mutex_unlock_shared(&g_lock);
    return built;
}

// The device is compared again under the lock, since the mode was answered under an earlier one
// and G may have changed since.
int vk_astc_bc() {
    if (vk_astc_mode() != VK_ASTC_GPU) return 0;
    plat_mutex_lock_shared(&g_lock);
    const int on = G.dev == current_device() && G.bc_pipe && G.bc;
    plat_mutex_unlock_shared(&g_lock);
    return on;
}

// Each return of 0 comes before the first command is recorded, so the caller may still decode
// another way. 1 with no commands means there was nothing to decode. img must be in the GENERAL
// layout. No barrier here covers earlier writes to src or later uses of img; those are left to the
// caller.
int vk_astc_record(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size, const VkAstcRegion* rg, int n,
                   uint32_t bw, uint32_t bh, int srgb, int bc, VkImage img, VkImageAspectFlags aspect,
                   VkBuffer readback) {
    const VkCtx* c = vk_ctx();
    if (!c || n < 0) return 0;
    const int mode = vk_astc_mode();
    plat_mutex_lock_shared(&g_lock);
    // A copy, so that the lock is not held through the recording.
    const State g = G;
    plat_mutex_unlock_shared(&g_lock);
    // Native mode passes when its decoder was built.
    if (mode == VK_ASTC_CPU || g.dev != c->device || !g.pipe || !astc_footprint_ok(bw, bh) || (bc && !g.bc_pipe))
        return 0;
    if (bc) {
        // The BC3 path never copies decoded rows out, so a readback buffer is ignored there.
        readback = VK_NULL_HANDLE;
        for (int i = 0; i < n; i++) {
            const VkAstcRegion& q = rg[i];
            if (q.offset.x % 4 || q.offset.y % 4) {
                if (log_limited(&g_logged_corner))
                    rt_log("vk: ASTC to BC3: region at %d,%d is not on a 4x4 block corner: texture left as it was",
                           q.offset.x, q.offset.y);
                return 0;
            }
            // A copy of whole blocks ends on a block or at the level's edge: any other end would
            // need the neighbours' texels of its last blocks.
            const uint64_t ex = (uint64_t)q.offset.x + q.w, ey = (uint64_t)q.offset.y + q.h;
            // A level size of 0 means unknown and accepts any end. Otherwise 10 texels at x = 4
            // pass in a level 14 wide, where they end at its edge, and are refused in one 16 wide,
            // where the last block would be cut.
            if ((q.w % 4 && ex != (q.level_w ? q.level_w : ex)) || (q.h % 4 && ey != (q.level_h ? q.level_h : ey))) {
                if (log_limited(&g_logged_corner))
                    rt_log("vk: ASTC to BC3: %ux%u region at %d,%d ends inside a 4x4 block of its %ux%u level: "
                           "texture left as it was",
                           q.w, q.h, q.offset.x, q.offset.y, q.level_w, q.level_h);
                return 0;
            }
        }
    }
    if (n == 0) return 1;

    // Chunks of consecutive regions of at most 32 MiB decoded; a larger region alone.
    Sizes most{0, 0, 0};
    uint64_t texels = 0;
    int chunks = 0;
    {
        // This pass counts the chunks and finds the largest areas; the recording loop below splits
        // again and must follow the same rule, or a chunk could outgrow the scratch buffer. Three
        // regions of 16 MiB each give two chunks: the first two fill exactly 32 MiB, the third
        // opens a new one.
        Sizes cur{0, 0, 0};
        bool open = false;
        for (int i = 0; i < n; i++) {
            if (empty(rg[i])) continue;
            const Sizes s = sizes_of(rg[i], bw, bh);
            // A region whose blocks lie outside its source is the caller's fault: nothing is read.
            if (rg[i].src > src_size || s.in > src_size - rg[i].src) return 0;
            if (open && cur.out + s.out > CHUNK_BYTES) open = false;
            if (!open) cur = {0, 0, 0}, open = true, chunks++;
            cur.in += s.in, cur.out += s.out, cur.bc += s.bc;
            // The three maxima are kept apart because the chunk with the most input need not be
            // the one with the most output.
            if (cur.in > most.in) most.in = cur.in;
            if (cur.out > most.out) most.out = cur.out;
            if (cur.bc > most.bc) most.bc = cur.bc;
            texels += (uint64_t)rg[i].w * rg[i].h * rg[i].slices;
        }
    }
    if (!chunks) return 1;
    // A region too large for one storage-buffer descriptor is left to the CPU.
    const VkDeviceSize range = c->props.limits.maxStorageBufferRange;
    if (most.in > range || most.out > range || most.bc > range) return 0;

    // One scratch buffer: the input area, the output area, and with bc the BC3 area.
    VkDeviceSize a = c->props.limits.minStorageBufferOffsetAlignment;
    // Offsets of at least 16 bytes also suit the copy into a BC3 image, whose buffer offset must
    // be a multiple of the 16-byte block.
    if (a < 16) a = 16;
    // With an alignment of 64, 80 bytes of input put the output at 128; 400 bytes of output round
    // up to 448 and put the BC3 area at 576.
    const VkDeviceSize out_at = round_up(most.in, a), bc_at = out_at + round_up(most.out, a);
    const VkDeviceSize scratch_size = bc ? bc_at + most.bc : out_at + most.out;
    VkBuffer scratch = VK_NULL_HANDLE;
    VmaAllocation scratch_alloc = nullptr;
    {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = scratch_size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (vmaCreateBuffer(c->vma, &bi, &ai, &scratch, &scratch_alloc, nullptr) != VK_SUCCESS) {
            if (log_limited(&g_logged_scratch))
                rt_log("vk: ASTC scratch buffer of %llu bytes failed: texture left undecoded",
                       (unsigned long long)scratch_size);
            return 0;
        }
    }

    // The per-call copy lists.
    VkBufferCopy* in_copies = (VkBufferCopy*)malloc(sizeof(VkBufferCopy) * (size_t)n);
    // Both lists have room for all n regions, the case of a single chunk, and are filled anew for
    // each chunk.
    VkBufferImageCopy* img_copies = (VkBufferImageCopy*)malloc(sizeof(VkBufferImageCopy) * (size_t)n);
    if (!in_copies || !img_copies) rt_fatal("vk: out of memory (ASTC regions)");

    // Timing slots: the whole call and each chunk.
    plat_once(&t_once, time_init, nullptr);
    uint64_t call_id = 0;
    int whole_slot = -1;
    const int fp = (int)(bw * 13 + bh);
    if (t_on) {
        plat_mutex_lock(&t_lock);
        time_poll_locked();
        if (t_dev == c->device) {
            // Ids start at 1, so a call_id of 0 marks an untimed call below.
            call_id = ++t_id;
            // The search ends inside the array, because a non-zero chunk count means that some
            // region is not empty.
            int first = 0;
            while (empty(rg[first])) first++;
            t_call[call_id % T_CALLS] = {call_id, rg[first].w, rg[first].h, (uint32_t)n, (uint32_t)chunks, 0, 1,
                                         texels, 0, 0, fp};
            whole_slot = time_take_locked(call_id, fp, texels, 1);
            if (whole_slot < 0) t_call[call_id % T_CALLS].complete = 0;
        }
        plat_mutex_unlock(&t_lock);
    }
    stamp(cb, whole_slot, 0);

    // The tables, once per device, from this batch's staging memory.
    plat_mutex_lock(&g_lock);
    // Claiming the upload under the exclusive lock lets exactly one recording do it, even when two
    // start together.
    const bool upload = G.dev == c->device && !G.tab_uploaded;
    if (upload) G.tab_uploaded = 1;
    plat_mutex_unlock(&g_lock);
    if (upload) {
        VkBuffer stg;
        void* p = vk_staging(ASTC_TAB_SIZE, &stg, nullptr);
        memcpy(p, astc_tab.bytes, ASTC_TAB_SIZE);
        const VkBufferCopy tc{0, 0, ASTC_TAB_SIZE};
        // No barrier of its own: the one after the first chunk's input copy covers copy writes in
        // general and makes the tables visible to the decoder too.
        rc_vkCmdCopyBuffer(cb, stg, g.tab, 1, &tc);
    }

    // The ranges are the largest of any chunk, so the same descriptors serve every chunk, and the
    // push constants pick the place inside them.
    const VkDescriptorBufferInfo dec_bufs[3] = {
        {scratch, 0, most.in}, {scratch, out_at, most.out}, {g.tab, 0, ASTC_TAB_SIZE}};
    const VkDescriptorBufferInfo enc_bufs[2] = {{scratch, out_at, most.out}, {scratch, bc_at, most.bc}};
    // Blocks one decoder work group takes along x: 4 for 4x4, 2 for 5x5, 1 for 6x6 and up.
    // Footprints above 64 texels are set to 1, as the division would give 0 and the group count
    // below divides by k. Ten 4x4 blocks in a row take (10 + 3) / 4 = 3 groups.
    const uint32_t k = bw * bh <= 64 ? 64 / (bw * bh) : 1;
    // Decoded chunks land in the readback buffer back to back, in region order and without the
    // gaps of skipped regions, so it must hold the sum of all decoded sizes.
    VkDeviceSize rb_at = 0;
    int chunk = 0;
    for (int i = 0; i < n;) {
        while (i < n && empty(rg[i])) i++;
        if (i == n) break;
        // The chunk: regions [i, end).
        int end = i;
        VkDeviceSize out_total = 0;
        uint64_t chunk_texels = 0;
        for (; end < n; end++) {
            if (empty(rg[end])) continue;
            const VkDeviceSize o = sizes_of(rg[end], bw, bh).out;
            // The test of out_total always lets the first region in, so a 40 MiB region forms a
            // chunk alone and the outer loop moves on.
            if (out_total && out_total + o > CHUNK_BYTES) break;
            out_total += o;
            chunk_texels += (uint64_t)rg[end].w * rg[end].h * rg[end].slices;
        }
        vk_crumb(cb, VK_CRUMB_ASTC, (uint64_t)chunk);
        // Each chunk uses the scratch areas again from their start. The previous chunk's shaders
        // and copies must have finished reading before the new input and output overwrite them.
        if (chunk > 0)
            rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                    VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        uint32_t nc = 0;
        VkDeviceSize in_off = 0;
        for (int r = i; r < end; r++) {
            if (empty(rg[r])) continue;
            const VkDeviceSize s = sizes_of(rg[r], bw, bh).in;
            // The input area lies at the start of the scratch buffer, so in_off is used as it is,
            // while the other two areas need out_at or bc_at added in copies.
            in_copies[nc++] = {rg[r].src, in_off, s};
            in_off += s;
        }
        rc_vkCmdCopyBuffer(cb, src, scratch, nc, in_copies);
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT);

        int slot = -1;
        if (call_id) {
            plat_mutex_lock(&t_lock);
            slot = time_take_locked(call_id, fp, chunk_texels, 0);
            if (slot < 0) t_call[call_id % T_CALLS].complete = 0;
            plat_mutex_unlock(&t_lock);
        }
        stamp(cb, slot, 0);
        // Bound for each chunk, because with bc the previous chunk left the encoder's pipeline and
        // descriptors in place.
        rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g.pipe);
        push_buffers(cb, 3, dec_bufs);
        VkDeviceSize out_off = 0;
        in_off = 0;
        for (int r = i; r < end; r++) {
            if (empty(rg[r])) continue;
            const Sizes s = sizes_of(rg[r], bw, bh);
            const uint32_t bx = (rg[r].w + bw - 1) / bw, by = (rg[r].h + bh - 1) / bh;
            // Byte offsets become element indices without a remainder, as the sizes are multiples
            // of 16 and 4. Behind a 10x10 region with 8x8 blocks, the next has in_base 64 / 16 = 4
            // and out_base 400 / 4 = 100.
            const Push pc{(uint32_t)(in_off / 16), (uint32_t)(out_off / 4), rg[r].w, rg[r].h, bw, bh, bx, bx * by,
                          srgb ? 1u : 0u};
            rc_vkCmdPushConstants(cb, g.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
            // One group covers k blocks of one block row in one slice.
            rc_vkCmdDispatch(cb, (bx + k - 1) / k, by, rg[r].slices);
            // The regions write to separate ranges, so the dispatches need no barrier between
            // them.
            in_off += s.in, out_off += s.out;
        }

        if (!bc) {
            // The chunk's span ends before the copy to the image, so a chunk's time holds its
            // dispatches only.
            stamp(cb, slot, 1);
            rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            nc = 0;
            out_off = 0;
            for (int r = i; r < end; r++) {
                if (empty(rg[r])) continue;
                VkBufferImageCopy& bc_ = img_copies[nc++];
                bc_ = {};
                bc_.bufferOffset = out_at + out_off;
                // The decoder writes rows without padding, so row length and image height are the
                // region's own size. Slices follow each other and go into the depth of the extent,
                // while the copy names a single array layer.
                bc_.bufferRowLength = rg[r].w;
                bc_.bufferImageHeight = rg[r].h;
                bc_.imageSubresource = {aspect, rg[r].level, rg[r].layer, 1};
                bc_.imageOffset = rg[r].offset;
                bc_.imageExtent = {rg[r].w, rg[r].h, rg[r].slices};
                out_off += sizes_of(rg[r], bw, bh).out;
            }
            rc_vkCmdCopyBufferToImage(cb, scratch, img, VK_IMAGE_LAYOUT_GENERAL, nc, img_copies);
            if (readback) {
                const VkBufferCopy rc{out_at, rb_at, out_total};
                rc_vkCmdCopyBuffer(cb, scratch, readback, 1, &rc);
                rb_at += out_total;
            }
        } else {
            // The encoder reads what the decoder has just written to the output area.
            rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
            push_buffers(cb, 2, enc_bufs);
            rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g.bc_pipe);
            VkDeviceSize bc_off = 0;
            out_off = 0;
            for (int r = i; r < end; r++) {
                if (empty(rg[r])) continue;
                const Sizes s = sizes_of(rg[r], bw, bh);
                const uint32_t bx = (rg[r].w + 3) / 4, by = (rg[r].h + 3) / 4;
                // Behind a 10x10 region, the next one starts at texel 400 / 4 = 100 and at BC3
                // block 144 / 16 = 9.
                const BcPush pc{(uint32_t)(out_off / 4), (uint32_t)(bc_off / 16), rg[r].w, rg[r].h, bx, bx * by};
                rc_vkCmdPushConstants(cb, g.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
                // One encoder group covers 8x8 blocks, or 32x32 texels, so a region 10 texels
                // wide, 3 blocks, takes one group across.
                rc_vkCmdDispatch(cb, (bx + 7) / 8, (by + 7) / 8, rg[r].slices);
                out_off += s.out, bc_off += s.bc;
            }
            stamp(cb, slot, 1);
            rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            nc = 0;
            bc_off = 0;
            for (int r = i; r < end; r++) {
                if (empty(rg[r])) continue;
                VkBufferImageCopy& bc_ = img_copies[nc++];
                bc_ = {};
                bc_.bufferOffset = bc_at + bc_off;
                // Vulkan wants the buffer row length of a block format in whole blocks, so 10
                // becomes 12. The extent below keeps the true size, which is allowed because such
                // a region ends at the level's edge.
                bc_.bufferRowLength = (rg[r].w + 3) & ~3u;
                bc_.bufferImageHeight = (rg[r].h + 3) & ~3u;
                bc_.imageSubresource = {aspect, rg[r].level, rg[r].layer, 1};
                bc_.imageOffset = rg[r].offset;
                bc_.imageExtent = {rg[r].w, rg[r].h, rg[r].slices};
                bc_off += sizes_of(rg[r], bw, bh).bc;
            }
            rc_vkCmdCopyBufferToImage(cb, scratch, img, VK_IMAGE_LAYOUT_GENERAL, nc, img_copies);
        }
        chunk++;
        i = end;
    }
    // Makes the copied rows visible to the CPU; it still has to wait until the GPU has finished
    // this work.
    if (readback)
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                VK_ACCESS_2_HOST_READ_BIT);
    stamp(cb, whole_slot, 1);
    free(in_copies);
    free(img_copies);

    int regions = 0;
    for (int i = 0; i < n; i++) regions += !empty(rg[i]);
    plat_mutex_lock(&g_count_lock);
    const uint64_t before = n_dispatch;
    n_dispatch += (uint64_t)regions, n_texels += texels, n_chunks += (uint64_t)chunks;
    // True for the first call and whenever the count passes a multiple of 1024: going from 1000 to
    // 1030 regions logs, from 1030 to 1100 does not.
    const bool say = before == 0 || before / 1024 != n_dispatch / 1024;
    const uint64_t nd = n_dispatch;
    const double mt = (double)n_texels / 1e6;
    plat_mutex_unlock(&g_count_lock);
    if (say) {
        rt_log("vk: ASTC: %llu regions, %.1f M texels decoded on the GPU so far", (unsigned long long)nd, mt);
        vk_astc_time_summary();
    }
    // The commands just recorded still refer to the scratch buffer, so it can't be destroyed here.
    vk_defer_buffer(scratch, scratch_alloc);
    return 1;
}

// Sends one 4x4 block through the whole recording path, so the first real texture does not have to
// bring the tables along or be the first to run the pipelines. It does nothing when no decoder was
// built.
void vk_astc_warm() {
    VkCtx* c = vk_ctx();
    if (!c || !vk_astc_gpu()) return;
    const uint64_t t0 = plat_now_ns();
    const int bc = vk_astc_bc();
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    // The format has to match the path taken below, since bc makes the recording copy BC3 blocks
    // into the image.
    ii.format = bc ? VK_FORMAT_BC3_UNORM_BLOCK : VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {4, 4, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation al = nullptr;
    if (vmaCreateImage(c->vma, &ii, &ai, &img, &al, nullptr) != VK_SUCCESS) return;
    // One void-extent block (opaque black) into the scratch image.
    static const uint8_t block[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    VkCommandBuffer cb = vk_upload_begin();
    VkBuffer stg;
    memcpy(vk_staging(sizeof block, &stg, nullptr), block, sizeof block);
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // The old contents do not matter, and vk_astc_record copies into an image in the GENERAL
    // layout.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &di);
    VkAstcRegion rg{};
    rg.w = rg.h = rg.level_w = rg.level_h = 4;
    rg.slices = 1;
    const int ok = vk_astc_record(cb, stg, sizeof block, &rg, 1, 4, 4, 0, bc, img, VK_IMAGE_ASPECT_COLOR_BIT,
                                  VK_NULL_HANDLE);
    vk_upload_end();
    vk_upload_flush(1);
    // Done whether or not the recording succeeded, because the layout change above already refers
    // to the image.
    vk_defer_image(img, al);
    if (ok)
        rt_log("vk: ASTC decoder%s warmed up on the device in %.1f ms", bc ? " and BC3 encoder" : "",
               (double)(plat_now_ns() - t0) / 1e6);
}

// Must be called without t_lock held, which it takes itself; vk_astc_record calls it after leaving
// its own locks.
void vk_astc_time_summary() {
    if (!t_on) return;
    plat_mutex_lock(&t_lock);
    time_poll_locked();
    summary_locked();
    plat_mutex_unlock(&t_lock);
}

// Destroys the pipelines and tables at once, not through deferred destruction, so no recording or
// GPU work may still use them. Afterwards the mode is undecided again, and the next question
// builds everything anew.
void vk_astc_release() {
    vk_astc_time_summary();
    const VkCtx* c = vk_ctx();
    plat_mutex_lock(&t_lock);
    // Objects of a device that is no longer current are not destroyed; their handles are only
    // forgotten.
    if (t_pool && c && t_dev == c->device) vkDestroyQueryPool(t_dev, t_pool, nullptr);
    if (t_pool) t_pool = VK_NULL_HANDLE, t_dev = VK_NULL_HANDLE, t_on = 0;
    // The queries went with the pool, so results still awaited can't arrive and would keep their
    // slots taken.
    for (TSlot& s : t_slot) s.busy = 0;
    plat_mutex_unlock(&t_lock);
    plat_mutex_lock(&g_lock);
    if (c && G.dev == c->device) destroy_objects(c);
    G = State{VK_NULL_HANDLE, -1, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, nullptr,
              VK_NULL_HANDLE, nullptr, 0};
    plat_mutex_unlock(&g_lock);
}

// Works only on a pipeline that is still to be built, so it has to come before the mode is decided
// or after a release. The encoder's switch stays set if its build is never reached.
void vk_astc_test_break(int decoder, int encoder) {
    plat_mutex_lock(&g_lock);
    g_break_decoder = decoder != 0;
    g_break_encoder = encoder != 0;
    plat_mutex_unlock(&g_lock);
}
