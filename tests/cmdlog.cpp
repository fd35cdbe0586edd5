// The command log behind link-time wraps of the recorder's wrappers. Arguments: handles and
// scalars as their values, floats as their bits; blend enables and write masks one element each,
// equations six values each (source and destination colour factor, colour op, the same for
// alpha), barriers their memory and image barrier counts and each image barrier's old and new
// layout, vertex bindings four (binding, stride, rate, divisor) and attributes four (location,
// binding, format, offset). Other arrays (copies, writes) are not expanded.
#include "cmdlog.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <vulkan/vulkan.h>

#include "gpu/device/vk.h"

namespace {

// Switch that the wraps read first. At 0 a call goes on to the real recorder wrapper; at 1 it is
// counted or logged instead and the real wrapper is not called, so what is issued meanwhile does
// not reach the command buffer through these functions.
std::atomic<int> g_on{0};
// Looked at only while g_on is 1. Zero means a call just adds to the counters; any other value
// means it also leaves an entry in g_log.
std::atomic<int> g_keep{0};
// Counted per thread, so that slice workers counting draws do not share one cache line.
struct alignas(64) CountSlot {
    // Atomic even though a slot is meant for one thread, because threads beyond the 64th share
    // slots and cmdlog_count reads them from outside. The struct's alignment rounds its size up to
    // 64 bytes, so neighbouring array elements do not overlap within a 64-byte line.
    std::atomic<uint64_t> n{0};
};
// Bounds the array, not the number of threads: slot numbers wrap around at this value, so more
// threads cost some sharing but lose no counts.
constexpr int COUNT_SLOTS = 64;
CountSlot g_counts[COUNT_SLOTS];
// Ticket counter for handing out slots. cmdlog_start does not reset it, since threads that already
// hold a slot keep it for life and restarting at 0 would make new threads double up with them
// sooner.
std::atomic<int> g_next_slot{0};
// Index of this thread's slot in g_counts, with -1 meaning that the thread has not counted
// anything yet. It survives from one log to the next.
thread_local int t_slot = -1;
// Guards g_log alone. The counters and the two switches are atomics and are used without it, which
// keeps the counting path free of locking.
std::mutex g_lock;
// Entries in the order in which their threads got g_lock. The command buffer is not part of an
// entry, so when several threads record at once their commands are interleaved here with nothing
// to tell them apart.
std::vector<CmdLogEntry> g_log;

uint64_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    // The 32 bits are widened without sign extension, so the upper half of the result is zero.
    return u;
}

// Adds one to the calling thread's own slot. It takes no lock and builds no entry, so it disturbs
// the timing of the code under test far less than keep does.
void count_only() {
    // Runs once per thread, at its first counted call. Tickets 0 to 63 get slots of their own;
    // ticket 64 gives 64 % 64 = 0 and so shares slot 0 with the first thread.
    if (t_slot < 0) t_slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % COUNT_SLOTS;
    // Relaxed order is enough because only the total matters: the increment is still atomic, so
    // two threads on one slot do not lose a count.
    g_counts[t_slot].n.fetch_add(1, std::memory_order_relaxed);
}

// Stores an entry and counts it as well, so cmdlog_count gives the number of commands in both
// modes. The entry is moved from; the wraps do not use theirs after the call.
void keep(CmdLogEntry&& e) {
    count_only();
    // Taken after the count, so the lock is held just for the append, which may reallocate the
    // vector.
    std::lock_guard<std::mutex> g(g_lock);
    g_log.push_back(std::move(e));
}

// Flattens one equation into six values with no separator, so a reader has to step by six.
// Ordinary alpha blending, with source alpha and one minus source alpha for colour and one and one
// minus source alpha for alpha, both added, gives 6 7 0 1 7 0.
void add_equation(CmdLogEntry& e, const VkColorBlendEquationEXT& q) {
    e.args.insert(e.args.end(), {(uint64_t)q.srcColorBlendFactor, (uint64_t)q.dstColorBlendFactor,
                                 (uint64_t)q.colorBlendOp, (uint64_t)q.srcAlphaBlendFactor,
                                 (uint64_t)q.dstAlphaBlendFactor, (uint64_t)q.alphaBlendOp});
}

// Appends four values; the structure's sType and pNext are left out. Binding 0 with a stride of 20
// bytes, per-vertex rate and divisor 1 becomes 0 20 0 1, and an instance rate would turn the third
// value into 1.
void add_binding(CmdLogEntry& e, const VkVertexInputBindingDescription2EXT& b) {
    e.args.insert(e.args.end(), {b.binding, b.stride, (uint64_t)b.inputRate, b.divisor});
}

// Appends four values, with the format as its Vulkan number. Location 1 in binding 0, two 32-bit
// floats (format 103) at byte 12, becomes 1 0 103 12.
void add_attribute(CmdLogEntry& e, const VkVertexInputAttributeDescription2EXT& a) {
    e.args.insert(e.args.end(), {a.location, a.binding, (uint64_t)a.format, a.offset});
}

// rec_bool serves two commands: the entry point tells which.
const char* bool_name(PFN_vkCmdSetDepthClampEnableEXT fn) {
    // May be null, in which case no entry point can be looked up and the caller gets the general
    // name at the end.
    VkCtx* c = vk_ctx();
    // Compares addresses: fn matches if it was obtained for the same device through the same
    // lookup. The cast only gives both sides one type.
    if (c && fn == (PFN_vkCmdSetDepthClampEnableEXT)vkGetDeviceProcAddr(c->device, "vkCmdSetDepthClampEnableEXT"))
        return "vkCmdSetDepthClampEnableEXT";
    // This command has the same signature as the depth clamp one, a command buffer and a VkBool32,
    // which is why a single function pointer type can carry either.
    if (c && fn == (PFN_vkCmdSetDepthClampEnableEXT)vkGetDeviceProcAddr(c->device, "vkCmdSetAlphaToCoverageEnableEXT"))
        return "vkCmdSetAlphaToCoverageEnableEXT";
    // Fallback for an entry point that matches neither name. It lacks the vkCmd prefix, so
    // cmdlog_names prints it whole and cmdlog_count_of finds it under this text.
    return "rec_bool";
}

}  // namespace

// Begins a new log: what an earlier one left behind, entries and counts alike, is dropped. With
// keep_entries 0 the log stays empty and only cmdlog_count has a result. The wraps read the
// switches with relaxed loads, which order nothing between threads, so call this while no other
// thread is recording.
void cmdlog_start(int keep_entries) {
    {
        // The inner block ends the lock before the counters and switches are set, as these do not
        // need it.
        std::lock_guard<std::mutex> g(g_lock);
        g_log.clear();
    }
    // Zeroes all slots, including those of threads that have ended, since their counts would
    // otherwise be part of the next total.
    for (CountSlot& c : g_counts) c.n.store(0);
    // Set before g_on, so that on this thread recording never starts with the previous log's mode.
    g_keep.store(keep_entries);
    // Last step: calls are diverted from here on, when the log is already empty and the counters
    // are at zero.
    g_on.store(1);
}

// Lets calls through to the recorder again. Entries and counts stay as they are, so cmdlog_take
// and cmdlog_count can follow; the next cmdlog_start discards whatever was not taken.
void cmdlog_stop() { g_on.store(0); }

// Hands the entries over and leaves the log empty, so a second call with nothing recorded between
// returns an empty vector. It does not touch the counters or the switches: recording goes on if it
// was on, and cmdlog_count still includes the entries taken.
std::vector<CmdLogEntry> cmdlog_take() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<CmdLogEntry> out;
    // Swapping exchanges the buffers instead of copying entries, so the lock is held briefly
    // however long the log is.
    out.swap(g_log);
    return out;
}

// Adds up all slots. The sum is exact once the recording threads have finished; while they run,
// slots already added may grow before the loop ends. It includes kept entries too, as keep counts
// them.
uint64_t cmdlog_count() {
    uint64_t n = 0;
    for (const CountSlot& c : g_counts) n += c.n.load();
    return n;
}

// One line per entry, the name followed by its values in decimal, so that two logs can be compared
// as text. A draw of three vertices and one instance reads vkCmdDraw 3 1 0 0. The entry point
// stored with some commands is not printed. Handles appear as their values, which need not be the
// same from one process to the next.
std::string cmdlog_text(const std::vector<CmdLogEntry>& log) {
    std::string s;
    for (const CmdLogEntry& e : log) {
        s += e.name;
        for (uint64_t a : e.args) s += " " + std::to_string(a);
        s += "\n";
    }
    return s;
}

// Needs the full name with its vkCmd prefix and compares all of it, so vkCmdDraw does not count
// vkCmdDrawIndexed. An empty log gives 0.
int cmdlog_count_of(const std::vector<CmdLogEntry>& log, const char* name) {
    int n = 0;
    // strcmp returns 0 on a match, and the negation turns that into the 1 that is added.
    for (const CmdLogEntry& e : log) n += !strcmp(e.name, name);
    return n;
}

// Compact form for checking the sequence alone, without arguments: a barrier, a draw and the end
// of rendering read "B Draw EndRendering ". Each name is followed by a space, the last one
// included, so an expected string must end with one too.
std::string cmdlog_names(const std::vector<CmdLogEntry>& log) {
    std::string s;
    for (const CmdLogEntry& e : log) {
        // Skips the five characters of the prefix where it is present; strncmp gives 0 for a
        // match, which selects the 5.
        const char* n = e.name + (strncmp(e.name, "vkCmd", 5) ? 0 : 5);
        // Compared after the prefix is gone, so the short name is the right one here. Other
        // commands keep their names.
        s += !strcmp(n, "PipelineBarrier2") ? "B" : n;
        s += ' ';
    }
    return s;
}

// ---- the wraps: one per recorder wrapper, by its mangled name ----

extern "C" void __real__Z22rc_vkCmdBeginRenderingP17VkCommandBuffer_TPK15VkRenderingInfo(
    VkCommandBuffer cb, const VkRenderingInfo* info);
// The linker's wrap option sends calls of the named symbol to __wrap_ plus that symbol and
// resolves __real_ plus the symbol to the original. C linkage keeps these names from being mangled
// a second time. The symbol encodes name length and parameter types (22 is the length of
// rc_vkCmdBeginRendering), so changing the recorder function's signature means changing both names
// here and in the link options.
extern "C" void __wrap__Z22rc_vkCmdBeginRenderingP17VkCommandBuffer_TPK15VkRenderingInfo(
    VkCommandBuffer cb, const VkRenderingInfo* info) {
    // The same three steps open the other wraps: pass the call on while the log is off, count it
    // if entries are not wanted, else build an entry. This check comes first so that an idle log
    // costs one relaxed load.
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z22rc_vkCmdBeginRenderingP17VkCommandBuffer_TPK15VkRenderingInfo(cb, info);
    // Leaves before an entry exists, so counting allocates nothing and does not read what the
    // pointer arguments point to.
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    // No arguments are taken from the rendering info, so attachments, load operations and the
    // render area cannot be compared through the log. The null pointer marks a command that was
    // not given its entry point by the caller.
    CmdLogEntry e{"vkCmdBeginRendering", {}, nullptr};
    keep(std::move(e));
}

extern "C" void __real__Z20rc_vkCmdEndRenderingP17VkCommandBuffer_T(VkCommandBuffer cb);
// With the real call skipped here as in the begin wrap, a pair issued while the log is on leaves
// neither half in the command buffer.
extern "C" void __wrap__Z20rc_vkCmdEndRenderingP17VkCommandBuffer_T(VkCommandBuffer cb) {
    if (!g_on.load(std::memory_order_relaxed)) return __real__Z20rc_vkCmdEndRenderingP17VkCommandBuffer_T(cb);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdEndRendering", {}, nullptr};
    keep(std::move(e));
}

extern "C" void __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(
    VkCommandBuffer cb, const VkDependencyInfo* dep);
// Turning one undefined image (layout 0) into a transfer destination (layout 7) logs 0 1 0 7: no
// memory barrier, one image barrier, then its two layouts. Stages, access masks and the image
// handles are not part of the entry.
extern "C" void __wrap__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(
    VkCommandBuffer cb, const VkDependencyInfo* dep) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(cb, dep);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdPipelineBarrier2", {}, nullptr};
    // The dependency info is read only in this mode. Buffer barriers are not counted, so a
    // dependency made up of those alone logs 0 0.
    e.args.push_back(dep->memoryBarrierCount);
    e.args.push_back(dep->imageMemoryBarrierCount);
    // Two values per image barrier follow the two counts, so an entry has 2 + 2 * count values,
    // and just the two counts when there are no image barriers.
    for (uint32_t i = 0; i < dep->imageMemoryBarrierCount; i++) {
        e.args.push_back((uint64_t)dep->pImageMemoryBarriers[i].oldLayout);
        e.args.push_back((uint64_t)dep->pImageMemoryBarriers[i].newLayout);
    }
    keep(std::move(e));
}

extern "C" void __real__Z24rc_vkCmdClearAttachmentsP17VkCommandBuffer_TjPK17VkClearAttachmentjPK11VkClearRect(
    VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr, const VkClearRect* r);
// Keeps the two array lengths, first attachments and then rectangles. Clears that differ only in
// colour or area give equal entries.
extern "C" void __wrap__Z24rc_vkCmdClearAttachmentsP17VkCommandBuffer_TjPK17VkClearAttachmentjPK11VkClearRect(
    VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr, const VkClearRect* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z24rc_vkCmdClearAttachmentsP17VkCommandBuffer_TjPK17VkClearAttachmentjPK11VkClearRect(cb, na, a, nr, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdClearAttachments", {}, nullptr};
    e.args.push_back((uint64_t)na);
    e.args.push_back((uint64_t)nr);
    keep(std::move(e));
}

extern "C" void __real__Z23rc_vkCmdClearColorImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK17VkClearColorValuejPK23VkImageSubresourceRange(
    VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n, const VkImageSubresourceRange* r);
// The clear colour and the ranges are left out; only the number of ranges shows how much of the
// image was named.
extern "C" void __wrap__Z23rc_vkCmdClearColorImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK17VkClearColorValuejPK23VkImageSubresourceRange(
    VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n, const VkImageSubresourceRange* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z23rc_vkCmdClearColorImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK17VkClearColorValuejPK23VkImageSubresourceRange(cb, i, l, v, n, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdClearColorImage", {}, nullptr};
    e.args.push_back((uint64_t)i);
    e.args.push_back((uint64_t)l);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z30rc_vkCmdClearDepthStencilImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK24VkClearDepthStencilValuejPK23VkImageSubresourceRange(
    VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearDepthStencilValue* v, uint32_t n, const VkImageSubresourceRange* r);
// Same layout of values as the colour clear, so the command name is what separates the two in a
// log.
extern "C" void __wrap__Z30rc_vkCmdClearDepthStencilImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK24VkClearDepthStencilValuejPK23VkImageSubresourceRange(
    VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearDepthStencilValue* v, uint32_t n, const VkImageSubresourceRange* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z30rc_vkCmdClearDepthStencilImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK24VkClearDepthStencilValuejPK23VkImageSubresourceRange(cb, i, l, v, n, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdClearDepthStencilImage", {}, nullptr};
    e.args.push_back((uint64_t)i);
    e.args.push_back((uint64_t)l);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z17rc_vkCmdCopyImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutS2_S3_jPK11VkImageCopy(
    VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n, const VkImageCopy* r);
// S2_ and S3_ in the symbol stand for the image and layout types already spelled out, as the
// destination repeats the source's types. The entry lists source and layout, destination and
// layout, then the number of regions.
extern "C" void __wrap__Z17rc_vkCmdCopyImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutS2_S3_jPK11VkImageCopy(
    VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n, const VkImageCopy* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z17rc_vkCmdCopyImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutS2_S3_jPK11VkImageCopy(cb, s, sl, d, dl, n, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdCopyImage", {}, nullptr};
    e.args.push_back((uint64_t)s);
    e.args.push_back((uint64_t)sl);
    e.args.push_back((uint64_t)d);
    e.args.push_back((uint64_t)dl);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z18rc_vkCmdCopyBufferP17VkCommandBuffer_TP10VkBuffer_TS2_jPK12VkBufferCopy(
    VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r);
// Source comes before destination. Both have the same type, so exchanging them would compile and
// show up only in the logged values.
extern "C" void __wrap__Z18rc_vkCmdCopyBufferP17VkCommandBuffer_TP10VkBuffer_TS2_jPK12VkBufferCopy(
    VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z18rc_vkCmdCopyBufferP17VkCommandBuffer_TP10VkBuffer_TS2_jPK12VkBufferCopy(cb, s, d, n, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdCopyBuffer", {}, nullptr};
    e.args.push_back((uint64_t)s);
    e.args.push_back((uint64_t)d);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z25rc_vkCmdCopyBufferToImageP17VkCommandBuffer_TP10VkBuffer_TP9VkImage_T13VkImageLayoutjPK17VkBufferImageCopy(
    VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n, const VkBufferImageCopy* r);
// The layout belongs to the destination image and therefore follows it; the last value is the
// number of regions, whose offsets and extents are not logged.
extern "C" void __wrap__Z25rc_vkCmdCopyBufferToImageP17VkCommandBuffer_TP10VkBuffer_TP9VkImage_T13VkImageLayoutjPK17VkBufferImageCopy(
    VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n, const VkBufferImageCopy* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z25rc_vkCmdCopyBufferToImageP17VkCommandBuffer_TP10VkBuffer_TP9VkImage_T13VkImageLayoutjPK17VkBufferImageCopy(cb, s, d, l, n, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdCopyBufferToImage", {}, nullptr};
    e.args.push_back((uint64_t)s);
    e.args.push_back((uint64_t)d);
    e.args.push_back((uint64_t)l);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z25rc_vkCmdCopyImageToBufferP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutP10VkBuffer_TjPK17VkBufferImageCopy(
    VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n, const VkBufferImageCopy* r);
// Here the layout is the second value, next to the source image, whereas in the buffer-to-image
// entry it is the third. Code that picks values by index has to tell the two commands apart.
extern "C" void __wrap__Z25rc_vkCmdCopyImageToBufferP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutP10VkBuffer_TjPK17VkBufferImageCopy(
    VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n, const VkBufferImageCopy* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z25rc_vkCmdCopyImageToBufferP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutP10VkBuffer_TjPK17VkBufferImageCopy(cb, s, l, d, n, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdCopyImageToBuffer", {}, nullptr};
    e.args.push_back((uint64_t)s);
    e.args.push_back((uint64_t)l);
    e.args.push_back((uint64_t)d);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z18rc_vkCmdFillBufferP17VkCommandBuffer_TP10VkBuffer_Tmmj(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v);
// The letters mm in the symbol are the two VkDeviceSize parameters as unsigned long, so this name
// fits platforms where a 64-bit integer has that type. A fill up to the end of the buffer,
// VK_WHOLE_SIZE, is logged as 18446744073709551615.
extern "C" void __wrap__Z18rc_vkCmdFillBufferP17VkCommandBuffer_TP10VkBuffer_Tmmj(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z18rc_vkCmdFillBufferP17VkCommandBuffer_TP10VkBuffer_Tmmj(cb, b, o, n, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdFillBuffer", {}, nullptr};
    e.args.push_back((uint64_t)b);
    e.args.push_back((uint64_t)o);
    e.args.push_back((uint64_t)n);
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z20rc_vkCmdBindPipelineP17VkCommandBuffer_T19VkPipelineBindPointP12VkPipeline_T(
    VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p);
// The bind point comes first, 0 for graphics and 1 for compute, which tells apart binds made for
// different kinds of work.
extern "C" void __wrap__Z20rc_vkCmdBindPipelineP17VkCommandBuffer_T19VkPipelineBindPointP12VkPipeline_T(
    VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z20rc_vkCmdBindPipelineP17VkCommandBuffer_T19VkPipelineBindPointP12VkPipeline_T(cb, bp, p);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdBindPipeline", {}, nullptr};
    e.args.push_back((uint64_t)bp);
    e.args.push_back((uint64_t)p);
    keep(std::move(e));
}

extern "C" void __real__Z26rc_vkCmdBindDescriptorSetsP17VkCommandBuffer_T19VkPipelineBindPointP18VkPipelineLayout_TjjPKP17VkDescriptorSet_TjPKj(
    VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first, uint32_t n, const VkDescriptorSet* s, uint32_t nd, const uint32_t* d);
// Neither the set handles nor the dynamic offsets are stored, just how many of each there are. Two
// binds that differ only in an offset therefore look the same in the log.
extern "C" void __wrap__Z26rc_vkCmdBindDescriptorSetsP17VkCommandBuffer_T19VkPipelineBindPointP18VkPipelineLayout_TjjPKP17VkDescriptorSet_TjPKj(
    VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first, uint32_t n, const VkDescriptorSet* s, uint32_t nd, const uint32_t* d) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z26rc_vkCmdBindDescriptorSetsP17VkCommandBuffer_T19VkPipelineBindPointP18VkPipelineLayout_TjjPKP17VkDescriptorSet_TjPKj(cb, bp, l, first, n, s, nd, d);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdBindDescriptorSets", {}, nullptr};
    e.args.push_back((uint64_t)bp);
    e.args.push_back((uint64_t)l);
    e.args.push_back((uint64_t)first);
    e.args.push_back((uint64_t)n);
    e.args.push_back((uint64_t)nd);
    keep(std::move(e));
}

extern "C" void __real__Z26rc_vkCmdBindVertexBuffers2P17VkCommandBuffer_TjjPKP10VkBuffer_TPKmS6_S6_(
    VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b, const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st);
// Only the range of bindings is kept. Buffers, offsets, sizes and strides are not read, so it does
// not matter here whether the optional arrays are present.
extern "C" void __wrap__Z26rc_vkCmdBindVertexBuffers2P17VkCommandBuffer_TjjPKP10VkBuffer_TPKmS6_S6_(
    VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b, const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z26rc_vkCmdBindVertexBuffers2P17VkCommandBuffer_TjjPKP10VkBuffer_TPKmS6_S6_(cb, first, n, b, o, sz, st);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdBindVertexBuffers2", {}, nullptr};
    e.args.push_back((uint64_t)first);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z23rc_vkCmdBindIndexBufferP17VkCommandBuffer_TP10VkBuffer_Tm11VkIndexType(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t);
// Index type 0 means 16-bit and 1 means 32-bit indices; the offset before it is in bytes.
extern "C" void __wrap__Z23rc_vkCmdBindIndexBufferP17VkCommandBuffer_TP10VkBuffer_Tm11VkIndexType(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z23rc_vkCmdBindIndexBufferP17VkCommandBuffer_TP10VkBuffer_Tm11VkIndexType(cb, b, o, t);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdBindIndexBuffer", {}, nullptr};
    e.args.push_back((uint64_t)b);
    e.args.push_back((uint64_t)o);
    e.args.push_back((uint64_t)t);
    keep(std::move(e));
}

extern "C" void __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n, const void* v);
// Records where the constants go, not what they are: layout, stages, offset and size. Stages are a
// bit mask, so vertex (1) with fragment (16) is logged as 17.
extern "C" void __wrap__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n, const void* v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(cb, l, st, o, n, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdPushConstants", {}, nullptr};
    e.args.push_back((uint64_t)l);
    e.args.push_back((uint64_t)st);
    e.args.push_back((uint64_t)o);
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z12rc_vkCmdDrawP17VkCommandBuffer_Tjjjj(
    VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, uint32_t fi);
// All four values are scalars, so the entry describes the draw completely apart from the command
// buffer. This is also the path slice workers take in count mode, where the slots keep them from
// contending.
extern "C" void __wrap__Z12rc_vkCmdDrawP17VkCommandBuffer_Tjjjj(
    VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, uint32_t fi) {
    if (!g_on.load(std::memory_order_relaxed)) return __real__Z12rc_vkCmdDrawP17VkCommandBuffer_Tjjjj(cb, n, i, f, fi);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdDraw", {}, nullptr};
    e.args.push_back((uint64_t)n);
    e.args.push_back((uint64_t)i);
    e.args.push_back((uint64_t)f);
    e.args.push_back((uint64_t)fi);
    keep(std::move(e));
}

extern "C" void __real__Z19rc_vkCmdDrawIndexedP17VkCommandBuffer_Tjjjij(
    VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, int32_t v, uint32_t fi);
// Has a signed parameter among unsigned ones, the vertex offset, which the symbol shows as the i
// between the j letters.
extern "C" void __wrap__Z19rc_vkCmdDrawIndexedP17VkCommandBuffer_Tjjjij(
    VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, int32_t v, uint32_t fi) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z19rc_vkCmdDrawIndexedP17VkCommandBuffer_Tjjjij(cb, n, i, f, v, fi);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdDrawIndexed", {}, nullptr};
    e.args.push_back((uint64_t)n);
    e.args.push_back((uint64_t)i);
    e.args.push_back((uint64_t)f);
    // The cast extends the sign, so a negative vertex offset becomes a huge number: -4 is logged
    // as 18446744073709551612. Casting the value back to int32_t restores it.
    e.args.push_back((uint64_t)v);
    e.args.push_back((uint64_t)fi);
    keep(std::move(e));
}

extern "C" void __real__Z27rc_vkCmdDrawIndexedIndirectP17VkCommandBuffer_TP10VkBuffer_Tmjj(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s);
// Counts as one command whatever its number of draws. The parameters of those draws lie in the
// buffer, so the log shows only where they would be read from.
extern "C" void __wrap__Z27rc_vkCmdDrawIndexedIndirectP17VkCommandBuffer_TP10VkBuffer_Tmjj(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z27rc_vkCmdDrawIndexedIndirectP17VkCommandBuffer_TP10VkBuffer_Tmjj(cb, b, o, n, s);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdDrawIndexedIndirect", {}, nullptr};
    e.args.push_back((uint64_t)b);
    e.args.push_back((uint64_t)o);
    e.args.push_back((uint64_t)n);
    e.args.push_back((uint64_t)s);
    keep(std::move(e));
}

extern "C" void __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(
    VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
// The three group counts are logged as given; a zero among them still makes an entry, as the call
// itself was made.
extern "C" void __wrap__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(
    VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
    if (!g_on.load(std::memory_order_relaxed)) return __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(cb, x, y, z);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdDispatch", {}, nullptr};
    e.args.push_back((uint64_t)x);
    e.args.push_back((uint64_t)y);
    e.args.push_back((uint64_t)z);
    keep(std::move(e));
}

extern "C" void __real__Z24rc_vkCmdDispatchIndirectP17VkCommandBuffer_TP10VkBuffer_Tm(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o);
// The group counts are in the buffer and do not appear; the entry holds the buffer and the byte
// offset.
extern "C" void __wrap__Z24rc_vkCmdDispatchIndirectP17VkCommandBuffer_TP10VkBuffer_Tm(
    VkCommandBuffer cb, VkBuffer b, VkDeviceSize o) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z24rc_vkCmdDispatchIndirectP17VkCommandBuffer_TP10VkBuffer_Tm(cb, b, o);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdDispatchIndirect", {}, nullptr};
    e.args.push_back((uint64_t)b);
    e.args.push_back((uint64_t)o);
    keep(std::move(e));
}

extern "C" void __real__Z23rc_vkCmdWriteTimestamp2P17VkCommandBuffer_TmP13VkQueryPool_Tj(
    VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q);
// The stage mask is a 64-bit flag type and fits an argument element without loss. While the log is
// on the real call is skipped, so no timestamp is recorded for the query.
extern "C" void __wrap__Z23rc_vkCmdWriteTimestamp2P17VkCommandBuffer_TmP13VkQueryPool_Tj(
    VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z23rc_vkCmdWriteTimestamp2P17VkCommandBuffer_TmP13VkQueryPool_Tj(cb, s, p, q);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdWriteTimestamp2", {}, nullptr};
    e.args.push_back((uint64_t)s);
    e.args.push_back((uint64_t)p);
    e.args.push_back((uint64_t)q);
    keep(std::move(e));
}

extern "C" void __real__Z28rc_vkCmdSetViewportWithCountP17VkCommandBuffer_TjPK10VkViewport(
    VkCommandBuffer cb, uint32_t n, const VkViewport* v);
// Stores the number of viewports but not their rectangles or depth ranges, so a changed viewport
// with the same count leaves the entry unchanged.
extern "C" void __wrap__Z28rc_vkCmdSetViewportWithCountP17VkCommandBuffer_TjPK10VkViewport(
    VkCommandBuffer cb, uint32_t n, const VkViewport* v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z28rc_vkCmdSetViewportWithCountP17VkCommandBuffer_TjPK10VkViewport(cb, n, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetViewportWithCount", {}, nullptr};
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z27rc_vkCmdSetScissorWithCountP17VkCommandBuffer_TjPK8VkRect2D(
    VkCommandBuffer cb, uint32_t n, const VkRect2D* r);
// As with viewports, the count alone is kept, and a test of scissor rectangles needs another
// source than this log.
extern "C" void __wrap__Z27rc_vkCmdSetScissorWithCountP17VkCommandBuffer_TjPK8VkRect2D(
    VkCommandBuffer cb, uint32_t n, const VkRect2D* r) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z27rc_vkCmdSetScissorWithCountP17VkCommandBuffer_TjPK8VkRect2D(cb, n, r);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetScissorWithCount", {}, nullptr};
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z20rc_vkCmdSetDepthBiasP17VkCommandBuffer_Tfff(VkCommandBuffer cb, float c, float cl, float s);
extern "C" void __wrap__Z20rc_vkCmdSetDepthBiasP17VkCommandBuffer_Tfff(VkCommandBuffer cb, float c, float cl, float s) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z20rc_vkCmdSetDepthBiasP17VkCommandBuffer_Tfff(cb, c, cl, s);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetDepthBias", {}, nullptr};
    e.args.push_back(fbits(c));
    e.args.push_back(fbits(cl));
    e.args.push_back(fbits(s));
    keep(std::move(e));
}

extern "C" void __real__Z25rc_vkCmdSetBlendConstantsP17VkCommandBuffer_TPKf(VkCommandBuffer cb, const float *c);
// The parameter is a pointer because an array parameter decays to one, which is also how the
// symbol spells it.
extern "C" void __wrap__Z25rc_vkCmdSetBlendConstantsP17VkCommandBuffer_TPKf(VkCommandBuffer cb, const float *c) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z25rc_vkCmdSetBlendConstantsP17VkCommandBuffer_TPKf(cb, c);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetBlendConstants", {}, nullptr};
    // Reads exactly four floats, the red, green, blue and alpha constants, so in this mode the
    // pointer must refer to at least four.
    for (int i = 0; i < 4; i++) e.args.push_back(fbits(c[i]));
    keep(std::move(e));
}

extern "C" void __real__Z29rc_vkCmdSetStencilCompareMaskP17VkCommandBuffer_Tjj(
    VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
// The face mask precedes the value: 1 is front, 2 is back and 3 both. Setting both faces at once
// gives one entry, while setting them separately gives two, though the resulting state is the
// same.
extern "C" void __wrap__Z29rc_vkCmdSetStencilCompareMaskP17VkCommandBuffer_Tjj(
    VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z29rc_vkCmdSetStencilCompareMaskP17VkCommandBuffer_Tjj(cb, f, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetStencilCompareMask", {}, nullptr};
    e.args.push_back((uint64_t)f);
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z27rc_vkCmdSetStencilWriteMaskP17VkCommandBuffer_Tjj(
    VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
// Has the same parameter types as the compare mask and reference wraps. Only the name in the
// symbol and the entry keeps the three apart, so they must be changed together when one is copied.
extern "C" void __wrap__Z27rc_vkCmdSetStencilWriteMaskP17VkCommandBuffer_Tjj(
    VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z27rc_vkCmdSetStencilWriteMaskP17VkCommandBuffer_Tjj(cb, f, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetStencilWriteMask", {}, nullptr};
    e.args.push_back((uint64_t)f);
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z27rc_vkCmdSetStencilReferenceP17VkCommandBuffer_Tjj(
    VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
// A reference of 1 for both faces is logged as 3 1, with the face mask in front as for the two
// stencil masks.
extern "C" void __wrap__Z27rc_vkCmdSetStencilReferenceP17VkCommandBuffer_Tjj(
    VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z27rc_vkCmdSetStencilReferenceP17VkCommandBuffer_Tjj(cb, f, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetStencilReference", {}, nullptr};
    e.args.push_back((uint64_t)f);
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z19rc_vkCmdSetCullModeP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkCullModeFlags v);
// The flags type is a plain 32-bit integer, hence the j in the symbol. 0 culls nothing, 1 the
// front, 2 the back and 3 both.
extern "C" void __wrap__Z19rc_vkCmdSetCullModeP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkCullModeFlags v) {
    if (!g_on.load(std::memory_order_relaxed)) return __real__Z19rc_vkCmdSetCullModeP17VkCommandBuffer_Tj(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetCullMode", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z20rc_vkCmdSetFrontFaceP17VkCommandBuffer_T11VkFrontFace(VkCommandBuffer cb, VkFrontFace v);
// Unlike the cull flags this is an enum, so the symbol contains its type name. Counter-clockwise
// is logged as 0 and clockwise as 1.
extern "C" void __wrap__Z20rc_vkCmdSetFrontFaceP17VkCommandBuffer_T11VkFrontFace(VkCommandBuffer cb, VkFrontFace v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z20rc_vkCmdSetFrontFaceP17VkCommandBuffer_T11VkFrontFace(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetFrontFace", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z28rc_vkCmdSetPrimitiveTopologyP17VkCommandBuffer_T19VkPrimitiveTopology(
    VkCommandBuffer cb, VkPrimitiveTopology v);
// Logs the enum's number, for example 3 for a triangle list and 4 for a triangle strip.
extern "C" void __wrap__Z28rc_vkCmdSetPrimitiveTopologyP17VkCommandBuffer_T19VkPrimitiveTopology(
    VkCommandBuffer cb, VkPrimitiveTopology v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z28rc_vkCmdSetPrimitiveTopologyP17VkCommandBuffer_T19VkPrimitiveTopology(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetPrimitiveTopology", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z26rc_vkCmdSetDepthTestEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v);
// VkBool32 is an unsigned integer, so the value is logged as passed, 0 or 1 for VK_FALSE and
// VK_TRUE.
extern "C" void __wrap__Z26rc_vkCmdSetDepthTestEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v) {
    if (!g_on.load(std::memory_order_relaxed)) return __real__Z26rc_vkCmdSetDepthTestEnableP17VkCommandBuffer_Tj(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetDepthTestEnable", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z27rc_vkCmdSetDepthWriteEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v);
// Separate from the depth test switch, so a change of both makes two entries, in the order in
// which the recorder was called.
extern "C" void __wrap__Z27rc_vkCmdSetDepthWriteEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z27rc_vkCmdSetDepthWriteEnableP17VkCommandBuffer_Tj(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetDepthWriteEnable", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z25rc_vkCmdSetDepthCompareOpP17VkCommandBuffer_T11VkCompareOp(
    VkCommandBuffer cb, VkCompareOp v);
// Less is logged as 1, less or equal as 3 and greater or equal as 6, the numbers of VkCompareOp.
extern "C" void __wrap__Z25rc_vkCmdSetDepthCompareOpP17VkCommandBuffer_T11VkCompareOp(
    VkCommandBuffer cb, VkCompareOp v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z25rc_vkCmdSetDepthCompareOpP17VkCommandBuffer_T11VkCompareOp(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetDepthCompareOp", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z28rc_vkCmdSetStencilTestEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v);
// Covers the switch only; the masks, reference and operations reach the log through their own
// wraps.
extern "C" void __wrap__Z28rc_vkCmdSetStencilTestEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z28rc_vkCmdSetStencilTestEnableP17VkCommandBuffer_Tj(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetStencilTestEnable", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z20rc_vkCmdSetStencilOpP17VkCommandBuffer_Tj11VkStencilOpS1_S1_11VkCompareOp(
    VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp x, VkStencilOp y, VkStencilOp z, VkCompareOp d);
// Three of the parameters share the type VkStencilOp, so a swap would compile unnoticed. The entry
// keeps them in parameter order between the face mask and the compare operation.
extern "C" void __wrap__Z20rc_vkCmdSetStencilOpP17VkCommandBuffer_Tj11VkStencilOpS1_S1_11VkCompareOp(
    VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp x, VkStencilOp y, VkStencilOp z, VkCompareOp d) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z20rc_vkCmdSetStencilOpP17VkCommandBuffer_Tj11VkStencilOpS1_S1_11VkCompareOp(cb, f, x, y, z, d);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetStencilOp", {}, nullptr};
    e.args.push_back((uint64_t)f);
    e.args.push_back((uint64_t)x);
    e.args.push_back((uint64_t)y);
    e.args.push_back((uint64_t)z);
    e.args.push_back((uint64_t)d);
    keep(std::move(e));
}

extern "C" void __real__Z26rc_vkCmdSetDepthBiasEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v);
// The switch is logged apart from the bias values, so turning the bias on without new factors
// shows as this entry alone.
extern "C" void __wrap__Z26rc_vkCmdSetDepthBiasEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v) {
    if (!g_on.load(std::memory_order_relaxed)) return __real__Z26rc_vkCmdSetDepthBiasEnableP17VkCommandBuffer_Tj(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetDepthBiasEnable", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z34rc_vkCmdSetRasterizerDiscardEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v);
// The real call is skipped like the others, so the command buffer's state does not follow the
// value logged here.
extern "C" void __wrap__Z34rc_vkCmdSetRasterizerDiscardEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z34rc_vkCmdSetRasterizerDiscardEnableP17VkCommandBuffer_Tj(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetRasterizerDiscardEnable", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z33rc_vkCmdSetPrimitiveRestartEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v);
// Last of the wraps with a null entry point: the rec_ functions below are handed a function
// pointer as first argument and store it.
extern "C" void __wrap__Z33rc_vkCmdSetPrimitiveRestartEnableP17VkCommandBuffer_Tj(VkCommandBuffer cb, VkBool32 v) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z33rc_vkCmdSetPrimitiveRestartEnableP17VkCommandBuffer_Tj(cb, v);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetPrimitiveRestartEnable", {}, nullptr};
    e.args.push_back((uint64_t)v);
    keep(std::move(e));
}

extern "C" void __real__Z8rec_pushPFvP17VkCommandBuffer_T19VkPipelineBindPointP18VkPipelineLayout_TjjPK20VkWriteDescriptorSetES0_S1_S3_jjS6_(
    PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, uint32_t n, const VkWriteDescriptorSet* writes);
// The recorder passes in the entry point to call, and the entry keeps that pointer next to its
// fixed name, so a test can see which function would have been used.
extern "C" void __wrap__Z8rec_pushPFvP17VkCommandBuffer_T19VkPipelineBindPointP18VkPipelineLayout_TjjPK20VkWriteDescriptorSetES0_S1_S3_jjS6_(
    PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, uint32_t n, const VkWriteDescriptorSet* writes) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z8rec_pushPFvP17VkCommandBuffer_T19VkPipelineBindPointP18VkPipelineLayout_TjjPK20VkWriteDescriptorSetES0_S1_S3_jjS6_(fn, cb, bind_point, layout, set, n, writes);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdPushDescriptorSetKHR", {}, (const void*)fn};
    e.args.push_back((uint64_t)bind_point);
    e.args.push_back((uint64_t)layout);
    e.args.push_back((uint64_t)set);
    // Number of descriptor writes. The writes themselves, with their bindings and resources, are
    // not expanded.
    e.args.push_back((uint64_t)n);
    keep(std::move(e));
}

extern "C" void __real__Z12rec_push_tplPFvP17VkCommandBuffer_TP28VkDescriptorUpdateTemplate_TP18VkPipelineLayout_TjPKvES0_S2_S4_jS6_m(
    PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb, VkDescriptorUpdateTemplate tpl, VkPipelineLayout layout, uint32_t set, const void* data, size_t bytes);
// The size in bytes is an argument of the recorder's function, not of the Vulkan command, which
// takes just the data pointer. It is logged as the only trace of the data, whose contents are not
// read here.
extern "C" void __wrap__Z12rec_push_tplPFvP17VkCommandBuffer_TP28VkDescriptorUpdateTemplate_TP18VkPipelineLayout_TjPKvES0_S2_S4_jS6_m(
    PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb, VkDescriptorUpdateTemplate tpl, VkPipelineLayout layout, uint32_t set, const void* data, size_t bytes) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z12rec_push_tplPFvP17VkCommandBuffer_TP28VkDescriptorUpdateTemplate_TP18VkPipelineLayout_TjPKvES0_S2_S4_jS6_m(fn, cb, tpl, layout, set, data, bytes);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdPushDescriptorSetWithTemplateKHR", {}, (const void*)fn};
    e.args.push_back((uint64_t)tpl);
    e.args.push_back((uint64_t)layout);
    e.args.push_back((uint64_t)set);
    e.args.push_back((uint64_t)bytes);
    keep(std::move(e));
}

extern "C" void __real__Z16rec_vertex_inputPFvP17VkCommandBuffer_TjPK35VkVertexInputBindingDescription2EXTjPK37VkVertexInputAttributeDescription2EXTES0_jS3_jS6_(
    PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings, const VkVertexInputBindingDescription2EXT* bindings, uint32_t n_attributes, const VkVertexInputAttributeDescription2EXT* attributes);
// Both lists go into one flat row of values, each preceded by its length so that the row can be
// split again. One binding of stride 20 with a three-float and a two-float attribute gives 1, 0 20
// 0 1, 2, 0 0 106 0, 1 0 103 12: 14 values in all.
extern "C" void __wrap__Z16rec_vertex_inputPFvP17VkCommandBuffer_TjPK35VkVertexInputBindingDescription2EXTjPK37VkVertexInputAttributeDescription2EXTES0_jS3_jS6_(
    PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings, const VkVertexInputBindingDescription2EXT* bindings, uint32_t n_attributes, const VkVertexInputAttributeDescription2EXT* attributes) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z16rec_vertex_inputPFvP17VkCommandBuffer_TjPK35VkVertexInputBindingDescription2EXTjPK37VkVertexInputAttributeDescription2EXTES0_jS3_jS6_(fn, cb, n_bindings, bindings, n_attributes, attributes);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetVertexInputEXT", {}, (const void*)fn};
    e.args.push_back((uint64_t)n_bindings);
    // With a count of zero the array is not read, so only the zero itself is logged.
    for (uint32_t i = 0; i < n_bindings; i++) add_binding(e, bindings[i]);
    // Its position depends on the bindings before it: index 1 + 4 * n_bindings, which is 5 for one
    // binding.
    e.args.push_back((uint64_t)n_attributes);
    for (uint32_t i = 0; i < n_attributes; i++) add_attribute(e, attributes[i]);
    keep(std::move(e));
}

extern "C" void __real__Z8rec_boolPFvP17VkCommandBuffer_TjES0_j(
    PFN_vkCmdSetDepthClampEnableEXT fn, VkCommandBuffer cb, VkBool32 value);
// Logs under the name of the command that fn stands for rather than under one fixed name, since
// the recorder uses this function for more than one state.
extern "C" void __wrap__Z8rec_boolPFvP17VkCommandBuffer_TjES0_j(
    PFN_vkCmdSetDepthClampEnableEXT fn, VkCommandBuffer cb, VkBool32 value) {
    if (!g_on.load(std::memory_order_relaxed)) return __real__Z8rec_boolPFvP17VkCommandBuffer_TjES0_j(fn, cb, value);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    // The name lookup may ask the driver twice, and it happens only for kept entries, so count
    // mode and an idle log do not pay for it. The literals it returns live as long as the program,
    // so the entry can hold the bare pointer.
    CmdLogEntry e{bool_name(fn), {}, (const void*)fn};
    e.args.push_back((uint64_t)value);
    keep(std::move(e));
}

extern "C" void __real__Z16rec_polygon_modePFvP17VkCommandBuffer_T13VkPolygonModeES0_S1_(
    PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode);
// Fill is logged as 0, line as 1 and point as 2.
extern "C" void __wrap__Z16rec_polygon_modePFvP17VkCommandBuffer_T13VkPolygonModeES0_S1_(
    PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z16rec_polygon_modePFvP17VkCommandBuffer_T13VkPolygonModeES0_S1_(fn, cb, mode);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetPolygonModeEXT", {}, (const void*)fn};
    e.args.push_back((uint64_t)mode);
    keep(std::move(e));
}

extern "C" void __real__Z16rec_blend_enablePFvP17VkCommandBuffer_TjjPKjES0_jjS2_(
    PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBool32* enables);
// For attachments 0 and 1 with blending on for the first only, the values are 0 2 1 0: first
// attachment, count, then one switch per attachment.
extern "C" void __wrap__Z16rec_blend_enablePFvP17VkCommandBuffer_TjjPKjES0_jjS2_(
    PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBool32* enables) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z16rec_blend_enablePFvP17VkCommandBuffer_TjjPKjES0_jjS2_(fn, cb, first, count, enables);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetColorBlendEnableEXT", {}, (const void*)fn};
    e.args.push_back((uint64_t)first);
    e.args.push_back((uint64_t)count);
    // Elements are read from index 0, not from first: the array starts with the value for
    // attachment number first.
    for (uint32_t i = 0; i < count; i++) e.args.push_back(enables[i]);
    keep(std::move(e));
}

extern "C" void __real__Z18rec_blend_equationPFvP17VkCommandBuffer_TjjPK23VkColorBlendEquationEXTES0_jjS3_(
    PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count, const VkColorBlendEquationEXT* equations);
// The row has 2 + 6 * count values, so two attachments give 14. The equation of the attachment at
// position i starts at index 2 + 6 * i.
extern "C" void __wrap__Z18rec_blend_equationPFvP17VkCommandBuffer_TjjPK23VkColorBlendEquationEXTES0_jjS3_(
    PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count, const VkColorBlendEquationEXT* equations) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z18rec_blend_equationPFvP17VkCommandBuffer_TjjPK23VkColorBlendEquationEXTES0_jjS3_(fn, cb, first, count, equations);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetColorBlendEquationEXT", {}, (const void*)fn};
    e.args.push_back((uint64_t)first);
    e.args.push_back((uint64_t)count);
    for (uint32_t i = 0; i < count; i++) add_equation(e, equations[i]);
    keep(std::move(e));
}

extern "C" void __real__Z14rec_write_maskPFvP17VkCommandBuffer_TjjPKjES0_jjS2_(
    PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count, const VkColorComponentFlags* masks);
// Each mask is a set of bits with red 1, green 2, blue 4 and alpha 8. Writing all channels of
// attachment 0 but no alpha to attachment 1 is logged as 0 2 15 7.
extern "C" void __wrap__Z14rec_write_maskPFvP17VkCommandBuffer_TjjPKjES0_jjS2_(
    PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count, const VkColorComponentFlags* masks) {
    if (!g_on.load(std::memory_order_relaxed))
        return __real__Z14rec_write_maskPFvP17VkCommandBuffer_TjjPKjES0_jjS2_(fn, cb, first, count, masks);
    if (!g_keep.load(std::memory_order_relaxed)) return count_only();
    CmdLogEntry e{"vkCmdSetColorWriteMaskEXT", {}, (const void*)fn};
    e.args.push_back((uint64_t)first);
    e.args.push_back((uint64_t)count);
    for (uint32_t i = 0; i < count; i++) e.args.push_back(masks[i]);
    keep(std::move(e));
}
