// GPU memory pools and address resolution.
//
// Locks: pool_lock (reader-writer) guards the index, the physical-pool list and every page table;
// resolutions take it shared, pool set-up, removal and remapping take it exclusively. retire_lock
// guards the list of removed records and is taken alone. The upload lock and the queue lock are
// taken only with pool_lock released, never inside it.
//
// The resolution cache is the calling thread's own (512 slots) and needs no lock: a slot carries
// the pool_gen that filled it, and pool_gen moves (atomically, under pool_lock) with every change
// of the index or of a page table, so a slot of an older layout never hits. A pool that overlaps
// another, and any virtual pool, is never cached: an address inside it may resolve differently
// for different ranges.
//
// A removed record leaves the index at once; pool_retire frees its buffer and memory on the
// completion thread once every submission issued or being recorded at the removal has completed.
#include "gpu/mem/vk_mem_pool.h"

#include <atomic>
#include <cstdlib>

#include "base/cfg.h"
#include "base/log.h"
#include "core/mem.h"
#include "base/pidx.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_res_gen.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/mem/vk_memory.h"

namespace {

typedef unsigned long long ull;

// One slot of a thread's resolution cache.
struct ResolveHit {
    uint64_t gen;       // pool_gen when filled; 0 never matches
    uint64_t lo, hi;    // the pool's index range
    uint64_t base, end; // address of buffer offset 0, end of what the buffer maps
    VkBuffer buf;
    VmaAllocation alloc;
    int cls;
    void* pool;
};

constexpr int RHIT_SLOTS = 512;
thread_local ResolveHit rhit[RHIT_SLOTS];

inline int rhit_slot(uint64_t addr) { return (int)(((addr >> 12) ^ (addr >> 21)) & (RHIT_SLOTS - 1)); }

struct Pools {
    PlatMutex pool_lock;
    uint64_t pool_gen = 1;
    pidx index;
    PoolRec** phys_list;
    int nphys, cap_phys;
    volatile int32_t n_imports, n_import_failures;
    PlatOnce host_once;
    PFN_vkGetMemoryHostPointerPropertiesEXT p_host_props;
    PlatMutex retire_lock;
    PoolRec** retiring;
    int nretiring, cretiring;
    int check = -1;     // KEZ_RESOLVE_CHECK, read once
    int fix_zero = -1;  // KEZ_FIX_ZERO, read once
    int hide_import;    // tests: the device offers no host-pointer import
};
Pools g_pools;

// ---- the import calls ----

void look_up_host_props(void* ctx) {
    g_pools.p_host_props = (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(
        ((VkCtx*)ctx)->device, "vkGetMemoryHostPointerPropertiesEXT");
}

VkResult device_host_props(VkDevice d, VkExternalMemoryHandleTypeFlagBits t, const void* host,
                           VkMemoryHostPointerPropertiesEXT* out) {
    return g_pools.p_host_props ? g_pools.p_host_props(d, t, host, out) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

constexpr VkPoolImportCalls DEVICE_CALLS = {device_host_props, vkCreateBuffer, vkAllocateMemory};
std::atomic<const VkPoolImportCalls*> g_calls{&DEVICE_CALLS};

// ---- settings ----

int read_once(int* slot, int (*read)()) {
    int v = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (v < 0) {
        v = read();
        __atomic_store_n(slot, v, __ATOMIC_RELAXED);
    }
    return v;
}

int read_check() {
    return cfg_bool("KEZ_RESOLVE_CHECK");
}

int read_fix_zero() { return cfg_on("KEZ_FIX_ZERO"); }

// ---- backing ----

bool has(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool back_virtual(PoolRec* r) {
    r->kind = POOL_VIRT;
    r->npages = r->size / VK_POOL_PAGE;
    r->pt = (VPage*)calloc(r->npages ? r->npages : 1, sizeof(VPage));
    return r->pt != nullptr;
}

// Zeroes the whole buffer in an upload batch, visible to every later command.
void zero_fill(VkBuffer buf) {
    VkCommandBuffer cb = vk_upload_begin();
    vkCmdFillBuffer(cb, buf, 0, VK_WHOLE_SIZE, 0);
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
    vk_upload_end();
}

// Dedicated device-local memory, sized and aligned so that textures can later be bound into it.
bool back_physical(VkCtx* c, PoolRec* r) {
    r->kind = POOL_PHYS;
    const VkBufferCreateInfo bi = vk_pool_buffer_info(c, r->size, nullptr);
    VkResult res = vkCreateBuffer(c->device, &bi, nullptr, &r->buf);
    if (res != VK_SUCCESS) {
        rt_log("vk: physical pool: vkCreateBuffer failed (%d)", (int)res);
        r->buf = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements br;
    vkGetBufferMemoryRequirements(c->device, r->buf, &br);
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {256, 256, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkDeviceImageMemoryRequirements iq{};
    iq.sType = VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS;
    iq.pCreateInfo = &ii;
    VkMemoryRequirements2 ir{};
    ir.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    vkGetDeviceImageMemoryRequirements(c->device, &iq, &ir);
    const VkMemoryRequirements& im = ir.memoryRequirements;
    VkMemoryRequirements req{};
    req.alignment = br.alignment > im.alignment ? br.alignment : im.alignment;
    if (req.alignment <= VK_POOL_PAGE) req.alignment = VK_POOL_PAGE;
    req.size = align_up(br.size, req.alignment);
    req.memoryTypeBits = br.memoryTypeBits & im.memoryTypeBits ? br.memoryTypeBits & im.memoryTypeBits : br.memoryTypeBits;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
    ai.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    res = vmaAllocateMemory(c->vma, &req, &ai, &r->alloc, nullptr);
    if (res == VK_SUCCESS) res = vmaBindBufferMemory(c->vma, r->alloc, r->buf);
    if (res != VK_SUCCESS) {
        rt_log("vk: physical pool of %#llx bytes: device-local allocation failed (%d)", (ull)r->size, (int)res);
        if (r->alloc) vmaFreeMemory(c->vma, r->alloc);
        vkDestroyBuffer(c->device, r->buf, nullptr);
        r->alloc = nullptr;
        r->buf = VK_NULL_HANDLE;
        return false;
    }
    if (vk_fix_zero()) zero_fill(r->buf);
    return true;
}

// The guest storage itself as imported host memory; false (logged) when any step fails.
uint64_t import_alignment(const VkCtx* c) {
    return __atomic_load_n(&g_pools.hide_import, __ATOMIC_RELAXED) ? 0 : c->min_imported_host_alignment;
}

bool import(VkCtx* c, PoolRec* r) {
    const uint64_t a = import_alignment(c);
    if (!a) return false;  // the device imports no host memory
    const uint64_t end = r->lo + r->size;
    if (end < r->lo || end > ~0ull - a) return false;
    mem_touch(r->lo, r->size);
    plat_once(&g_pools.host_once, look_up_host_props, c);
    r->import_lo = r->lo / a * a;
    r->import_hi = align_up(end, a);
    const uint64_t span = r->import_hi - r->import_lo;
    const VkPoolImportCalls& k = *g_calls.load(std::memory_order_acquire);
    const VkExternalMemoryHandleTypeFlagBits type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkMemoryHostPointerPropertiesEXT hp{};
    hp.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    VkResult res = k.host_props(c->device, type, (const void*)r->import_lo, &hp);
    if (res != VK_SUCCESS || !hp.memoryTypeBits) {
        rt_log("vk: pool %#llx+%#llx: host pointer not importable (%d)", (ull)r->lo, (ull)r->size, (int)res);
        return false;
    }
    VkExternalMemoryBufferCreateInfo eb{};
    eb.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    eb.handleTypes = type;
    const VkBufferCreateInfo bi = vk_pool_buffer_info(c, span, &eb);
    VkBuffer buf = VK_NULL_HANDLE;
    res = k.create_buffer(c->device, &bi, nullptr, &buf);
    if (res != VK_SUCCESS) {
        rt_log("vk: pool %#llx: vkCreateBuffer for the import failed (%d)", (ull)r->lo, (int)res);
        return false;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c->device, buf, &req);
    const uint32_t both = req.memoryTypeBits & hp.memoryTypeBits;
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int mt = -1;
    for (uint32_t i = 0; i < c->mem_props.memoryTypeCount && mt < 0; i++)
        if (both >> i & 1 && (c->mem_props.memoryTypes[i].propertyFlags & want) == want) mt = (int)i;
    for (uint32_t i = 0; i < 32 && mt < 0; i++)
        if (both >> i & 1) mt = (int)i;
    if (mt < 0 || span < req.size) {
        rt_log("vk: pool %#llx: no memory type for the import (buffer %#x, host %#x, size %#llx of %#llx)", (ull)r->lo,
               req.memoryTypeBits, hp.memoryTypeBits, (ull)req.size, (ull)span);
        vkDestroyBuffer(c->device, buf, nullptr);
        return false;
    }
    VkImportMemoryHostPointerInfoEXT ih{};
    ih.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
    ih.handleType = type;
    ih.pHostPointer = (void*)r->import_lo;
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.pNext = &ih;
    ai.allocationSize = span;
    ai.memoryTypeIndex = (uint32_t)mt;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    res = k.allocate(c->device, &ai, nullptr, &mem);
    if (res == VK_SUCCESS) res = vkBindBufferMemory(c->device, buf, mem, 0);
    if (res != VK_SUCCESS) {
        rt_log("vk: pool %#llx+%#llx: host memory import failed (%d)", (ull)r->lo, (ull)r->size, (int)res);
        if (mem) vkFreeMemory(c->device, mem, nullptr);
        vkDestroyBuffer(c->device, buf, nullptr);
        return false;
    }
    r->buf = buf;
    r->mem = mem;
    __atomic_add_fetch(&g_pools.n_imports, 1, __ATOMIC_RELAXED);
    return true;
}

void back_import(VkCtx* c, PoolRec* r) {
    r->kind = POOL_IMPORT;
    mem_thaw(r->lo, r->size);  // a frozen region is write-protected
    if (!import_alignment(c)) vk_mem_shadow_force_on();
    // Memory the host cannot read gets no buffer: a shadow would copy it, an import hand it to
    // the GPU's copies.
    const bool readable = mem_guest_readable(r->lo, r->size) != 0;
    if (readable && vk_mem_shadow_on()) {
        if (vk_mem_shadow_create(c, r)) {
            __atomic_add_fetch(&g_pools.n_imports, 1, __ATOMIC_RELAXED);
            return;
        }
    } else if (readable && import(c, r)) {
        return;
    }
    const int32_t n = __atomic_add_fetch(&g_pools.n_import_failures, 1, __ATOMIC_RELAXED);
    if (n <= 8)
        rt_log("vk: pool %p (flags %#x, %#llx bytes) has no GPU buffer (%ld so far)", (void*)r->lo, r->flags,
               (ull)r->size, (long)n);
}

// ---- the index (pool_lock held exclusively) ----

void gen_bump() {
    __atomic_add_fetch(&g_pools.pool_gen, 1, __ATOMIC_RELEASE);
    vk_res_gen_bump();
}

void phys_add(PoolRec* r) {
    if (g_pools.nphys == g_pools.cap_phys) {
        const int cap = g_pools.cap_phys ? g_pools.cap_phys * 2 : 16;
        PoolRec** l = (PoolRec**)realloc(g_pools.phys_list, (size_t)cap * sizeof(PoolRec*));
        if (!l) rt_fatal("vk: out of memory for the physical pool list");
        g_pools.phys_list = l;
        g_pools.cap_phys = cap;
    }
    g_pools.phys_list[g_pools.nphys++] = r;
}

PoolRec* phys_find(const void* key) {
    for (int i = 0; i < g_pools.nphys; i++)
        if (g_pools.phys_list[i]->key == key) return g_pools.phys_list[i];
    return nullptr;
}

// Takes a record out of the index: a physical pool leaves the list and every virtual page that
// maps it becomes unmapped.
PoolRec* unindex(const void* key) {
    pidx_ent e;
    if (!pidx_remove(&g_pools.index, key, &e)) return nullptr;
    PoolRec* r = (PoolRec*)e.buf;
    if (__atomic_load_n(&r->mstate, __ATOMIC_ACQUIRE) == MS_ON) mirror_forget(r);
    if (r->kind != POOL_PHYS) return r;
    for (int i = 0; i < g_pools.nphys; i++)
        if (g_pools.phys_list[i] == r) {
            g_pools.phys_list[i] = g_pools.phys_list[--g_pools.nphys];
            break;
        }
    for (int32_t i = 0; i < g_pools.index.n; i++) {
        PoolRec* v = (PoolRec*)g_pools.index.e[i].buf;
        if (v->kind != POOL_VIRT) continue;
        for (uint64_t k = 0; k < v->npages; k++)
            if (v->pt[k].phys == r) v->pt[k] = VPage{nullptr, 0};
    }
    return r;
}

// ---- removal ----

// After a record left the index: waits for the GPU when the pool was used, then has the record
// freed once every submission issued or being recorded now has completed.
void retire_later(VkCtx* c, PoolRec* r) {
    vk_mem_shadow_forget(r);
    if (r->kind == POOL_IMPORT) mem_thaw(r->lo, r->size);
    // Images in the pool's range or memory go before it.
    if (const auto gone = vk_mem_clients()->tex_range_gone) gone(r->lo, r->size, r->alloc);
    if (__atomic_load_n(&r->used, __ATOMIC_ACQUIRE) && r->kind != POOL_VIRT) {
        vk_upload_flush(1);
        vk_queue_lock();
        (void)vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
    }
    vk_mem_collect();
    plat_mutex_lock(&g_pools.retire_lock);
    if (g_pools.nretiring == g_pools.cretiring) {
        const int cap = g_pools.cretiring ? g_pools.cretiring * 2 : 16;
        PoolRec** l = (PoolRec**)realloc(g_pools.retiring, (size_t)cap * sizeof(PoolRec*));
        if (!l) {
            plat_mutex_unlock(&g_pools.retire_lock);
            rt_fatal("vk: out of memory for the retiring pool list");
        }
        g_pools.retiring = l;
        g_pools.cretiring = cap;
    }
    g_pools.retiring[g_pools.nretiring++] = r;
    plat_mutex_unlock(&g_pools.retire_lock);
    vk_completion_add(vk_mem_retire_value(), pool_retire, r);
}

// ---- resolution (pool_lock held, shared or exclusive) ----

void mark_used(PoolRec* r) {
    if (!__atomic_load_n(&r->used, __ATOMIC_RELAXED)) __atomic_exchange_n(&r->used, 1, __ATOMIC_RELEASE);
}

// No other pool shares any byte of entry i.
bool alone(int32_t i) {
    const pidx& x = g_pools.index;
    return (i == 0 || x.e[i].lo >= x.maxhi[i - 1]) && (i == x.n - 1 || x.e[i + 1].lo >= x.e[i].hi);
}

int cls_of(uint32_t flags) {
    if (has(flags, NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS)) return VK_MCLS_HOST_NOACC;
    if (has(flags, NVN_MEMORY_POOL_FLAGS_CPU_CACHED)) return VK_MCLS_HOST_CACHED;
    return VK_MCLS_HOST_UNC;
}

// A virtual range: the run of pages from addr's page on that map one physical pool at
// consecutive offsets, never past that pool's end.
int virt_answer(PoolRec* r, uint64_t addr, uint64_t size, VkMemSpan* out) {
    const uint64_t rel = addr - r->lo, i = rel / VK_POOL_PAGE;
    if (i >= r->npages || !r->pt[i].phys) return 0;
    PoolRec* ph = r->pt[i].phys;
    const uint64_t off = r->pt[i].off + rel % VK_POOL_PAGE;
    uint64_t j = i;
    while (j + 1 < r->npages && r->pt[j + 1].phys == ph && r->pt[j + 1].off == r->pt[j].off + VK_POOL_PAGE) j++;
    uint64_t run_end = r->pt[j].off + VK_POOL_PAGE;
    if (run_end > ph->size) run_end = ph->size;
    if (off >= run_end || run_end - off < size) return 0;
    out->buffer = ph->buf;
    out->offset = out->alloc_offset = off;
    out->avail = run_end - off;
    out->alloc = ph->alloc;
    out->cls = VK_MCLS_DEVICE;
    mark_used(r);
    mark_used(ph);
    return 1;
}

// The answer from the index alone; with fill, a pool that overlaps no other goes into the
// calling thread's cache.
int lookup(uint64_t addr, uint64_t size, VkMemSpan* out, bool fill) {
    *out = VkMemSpan{};
    const pidx_ent* e = pidx_find(&g_pools.index, addr, size);
    if (!e) return 0;
    PoolRec* r = (PoolRec*)e->buf;
    if (!r || (r->kind == POOL_IMPORT && !r->buf)) return 0;
    if (r->kind == POOL_VIRT) return virt_answer(r, addr, size, out);
    const bool phys = r->kind == POOL_PHYS;
    const uint64_t base = phys ? r->lo : r->import_lo, end = phys ? r->lo + r->size : r->import_hi;
    out->buffer = r->buf;
    out->offset = addr - base;
    out->avail = end - addr;
    out->alloc = phys ? r->alloc : nullptr;
    out->alloc_offset = phys ? out->offset : 0;
    out->cls = phys ? VK_MCLS_DEVICE : cls_of(r->flags);
    out->pool = phys ? nullptr : r;
    if (!phys && r->smap && !__atomic_load_n(&r->stouched, __ATOMIC_RELAXED)) shadow_touch(r);
    if (fill && alone((int32_t)(e - g_pools.index.e)))
        rhit[rhit_slot(addr)] = ResolveHit{__atomic_load_n(&g_pools.pool_gen, __ATOMIC_ACQUIRE),
                                           e->lo,
                                           e->hi,
                                           base,
                                           end,
                                           out->buffer,
                                           out->alloc,
                                           out->cls,
                                           out->pool};
    mark_used(r);
    return 1;
}

int resolve_locked(uint64_t addr, uint64_t size, VkMemSpan* out) {
    plat_mutex_lock_shared(&g_pools.pool_lock);
    const int ok = lookup(addr, size, out, true);
    plat_mutex_unlock_shared(&g_pools.pool_lock);
    return ok;
}

bool same(const VkMemSpan& a, const VkMemSpan& b) {
    return a.buffer == b.buffer && a.offset == b.offset && a.avail == b.avail && a.alloc == b.alloc &&
           a.alloc_offset == b.alloc_offset && a.cls == b.cls && a.pool == b.pool;
}

// KEZ_RESOLVE_CHECK: a cache hit must be what the index answers. A layout that changed since the
// hit's generation has nothing to compare with.
void check_hit(uint64_t addr, uint64_t size, const VkMemSpan& hit, uint64_t gen) {
    VkMemSpan idx;
    plat_mutex_lock_shared(&g_pools.pool_lock);
    const bool current = __atomic_load_n(&g_pools.pool_gen, __ATOMIC_ACQUIRE) == gen;
    const int ok = current ? lookup(addr, size, &idx, false) : 1;
    plat_mutex_unlock_shared(&g_pools.pool_lock);
    if (current && (!ok || !same(hit, idx))) rt_fatal("vk: resolve cache of 0x%llx differs from the pool index", (ull)addr);
}

// Applies request i to virtual pool r (pool_lock held exclusively); false, with its line logged,
// when it cannot.
bool map_one(PoolRec* r, int i, const nvn_mapping_t& q) {
    PoolRec* ph = nullptr;
    if (q.physical_pool && !(ph = phys_find(q.physical_pool))) {
        rt_log("vk: MapVirtual request %d names physical pool %p that has no Vulkan memory", i, q.physical_pool);
        return false;
    }
    const uint64_t first = (uint64_t)q.virtual_offset / VK_POOL_PAGE, np = q.size / VK_POOL_PAGE;
    if (first > r->npages || np > r->npages - first) return false;
    const uint64_t po = (uint64_t)q.physical_offset;
    if (ph && (po > ph->size || q.size > ph->size - po)) {
        // Its pages would answer bytes past the end of the physical pool's buffer.
        rt_log("vk: MapVirtual request %d runs past the end of physical pool %p (%#llx + %#llx > %#llx)", i,
               q.physical_pool, (ull)po, (ull)q.size, (ull)ph->size);
        return false;
    }
    for (uint64_t k = 0; k < np; k++) r->pt[first + k] = ph ? VPage{ph, po + k * VK_POOL_PAGE} : VPage{nullptr, 0};
    return true;
}

}  // namespace

VkBufferUsageFlags vk_pool_buffer_usage(const VkCtx* c) {
    VkBufferUsageFlags u = 0x1FF;
    if (c->has_transform_feedback) u |= 0x1800;
    if (c->has_conditional_rendering) u |= 0x200;
    return u;
}

VkBufferCreateInfo vk_pool_buffer_info(const VkCtx* c, uint64_t size, const void* next) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = next;
    bi.size = size;
    bi.usage = vk_pool_buffer_usage(c);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return bi;
}

int vk_fix_zero() { return read_once(&g_pools.fix_zero, read_fix_zero); }

int vk_pool_init(pool_t* p) {
    VkCtx* c = vk_ctx();
    if (!c) {
        rt_log("vk: MemoryPoolInitialize before vk_init");
        return 0;
    }
    const uint32_t f = p->flags;
    if ((has(f, NVN_MEMORY_POOL_FLAGS_GPU_NO_ACCESS) && !has(f, NVN_MEMORY_POOL_FLAGS_PHYSICAL)) || !p->size) return 1;
    PoolRec* r = (PoolRec*)calloc(1, sizeof(PoolRec));
    if (!r) rt_fatal("vk: out of memory for a pool record");
    r->key = p;
    r->flags = f;
    r->lo = (uint64_t)p->mem;
    r->size = p->size;
    if (has(f, NVN_MEMORY_POOL_FLAGS_VIRTUAL)) {
        if (!back_virtual(r)) {
            free(r);
            return 0;
        }
    } else if (has(f, NVN_MEMORY_POOL_FLAGS_PHYSICAL)) {
        if (!back_physical(c, r)) {
            free(r);
            return 0;
        }
    } else {
        back_import(c, r);
    }
    plat_mutex_lock(&g_pools.pool_lock);
    gen_bump();
    PoolRec* prev = unindex(p);
    if (!pidx_insert(&g_pools.index, pidx_ent{r->lo, r->lo + r->size, r->lo, r, r->lo, p, 0})) {
        plat_mutex_unlock(&g_pools.pool_lock);
        rt_fatal("vk: out of memory for the pool index");
    }
    if (r->kind == POOL_PHYS) phys_add(r);
    plat_mutex_unlock(&g_pools.pool_lock);
    if (prev) retire_later(c, prev);
    return 1;
}

void vk_pool_fini(pool_t* p) {
    VkCtx* c = vk_ctx();
    if (!c) return;
    plat_mutex_lock(&g_pools.pool_lock);
    gen_bump();
    PoolRec* r = unindex(p);
    plat_mutex_unlock(&g_pools.pool_lock);
    if (r) retire_later(c, r);
}

void pool_retire(void* rec) {
    PoolRec* r = (PoolRec*)rec;
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&g_pools.retire_lock);
    for (int i = 0; i < g_pools.nretiring; i++)
        if (g_pools.retiring[i] == r) {
            g_pools.retiring[i] = g_pools.retiring[--g_pools.nretiring];
            break;
        }
    plat_mutex_unlock(&g_pools.retire_lock);
    if (r->mbuf) vmaDestroyBuffer(c->vma, r->mbuf, r->malloc_);
    if (r->buf) {
        if (r->salloc)
            vmaDestroyBuffer(c->vma, r->buf, r->salloc);
        else
            vkDestroyBuffer(c->device, r->buf, nullptr);
    }
    if (r->mem) vkFreeMemory(c->device, r->mem, nullptr);
    if (r->alloc) vmaFreeMemory(c->vma, r->alloc);
    free(r->pt);
    free(r);
}

int vk_pool_map_virtual(pool_t* v, int n, const nvn_mapping_t* rq) {
    const uint64_t mem = (uint64_t)v->mem;
    plat_mutex_lock(&g_pools.pool_lock);
    gen_bump();
    const pidx_ent* e = pidx_find(&g_pools.index, mem, 0);
    PoolRec* r = e && e->key == v ? (PoolRec*)e->buf : nullptr;
    int i = 0;
    if (r && r->kind == POOL_VIRT)
        while (i < n && map_one(r, i, rq[i])) i++;
    plat_mutex_unlock(&g_pools.pool_lock);
    if (r && r->kind == POOL_VIRT && i >= n) return 1;
    rt_log("vk: MapVirtual on pool %p failed", (void*)mem);
    return 0;
}

int vk_mem_resolve(uint64_t addr, uint64_t size, VkMemSpan* out) {
    const uint64_t end = addr + size;
    if (end >= addr) {
        const ResolveHit& h = rhit[rhit_slot(addr)];
        const uint64_t gen = __atomic_load_n(&g_pools.pool_gen, __ATOMIC_ACQUIRE);
        if (h.gen == gen && h.lo <= addr && end <= h.hi) {
            out->buffer = h.buf;
            out->offset = addr - h.base;
            out->avail = h.end - addr;
            out->alloc = h.alloc;
            out->alloc_offset = h.alloc ? out->offset : 0;
            out->cls = h.cls;
            out->pool = h.pool;
            if (h.pool) {
                PoolRec* r = (PoolRec*)h.pool;
                if (r->smap && !__atomic_load_n(&r->stouched, __ATOMIC_RELAXED)) shadow_touch(r);
            }
            if (read_once(&g_pools.check, read_check)) check_hit(addr, size, *out, gen);
            return 1;
        }
    }
    return resolve_locked(addr, size, out);
}

uint64_t vk_mem_gen() { return __atomic_load_n(&g_pools.pool_gen, __ATOMIC_ACQUIRE) + vk_mem_mirror_gen(); }

void vk_mem_pool_lock() { plat_mutex_lock(&g_pools.pool_lock); }
void vk_mem_pool_unlock() { plat_mutex_unlock(&g_pools.pool_lock); }
void vk_mem_pool_lock_shared() { plat_mutex_lock_shared(&g_pools.pool_lock); }
void vk_mem_pool_unlock_shared() { plat_mutex_unlock_shared(&g_pools.pool_lock); }

int vk_pool_overlaps_locked(const PoolRec* r) {
    const pidx& x = g_pools.index;
    for (int32_t i = pidx_upper(&x, r->lo) - 1; i >= 0; i--)
        if (x.e[i].buf == r) return alone(i) ? 0 : 1;
    return -1;
}

PoolRec* vk_pool_covering_locked(uint64_t addr, uint64_t size) {
    const pidx_ent* e = pidx_find(&g_pools.index, addr, size);
    return e ? (PoolRec*)e->buf : nullptr;
}

PoolRec* vk_pool_record_locked(const pool_t* p) {
    const pidx_ent* e = pidx_find(&g_pools.index, (uint64_t)p->mem, 0);
    return e && e->key == p ? (PoolRec*)e->buf : nullptr;
}

int32_t vk_pool_count_locked() { return g_pools.index.n; }

PoolRec* vk_pool_at_locked(int32_t i) { return (PoolRec*)g_pools.index.e[i].buf; }

void vk_pool_import_counts(int32_t* imports, int32_t* failures) {
    if (imports) *imports = __atomic_load_n(&g_pools.n_imports, __ATOMIC_RELAXED);
    if (failures) *failures = __atomic_load_n(&g_pools.n_import_failures, __ATOMIC_RELAXED);
}

void vk_pool_host_import_hide(int hide) { __atomic_store_n(&g_pools.hide_import, hide, __ATOMIC_RELAXED); }

void vk_pool_import_calls_set(const VkPoolImportCalls* calls) {
    g_calls.store(calls ? calls : &DEVICE_CALLS, std::memory_order_release);
}
