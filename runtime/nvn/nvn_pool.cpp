// NVN memory pools and buffers.
//
// State: the pool index (GPU address ranges to pool records) and the spans of the GPU-only
// window, both guarded by pool_lock, a reader-writer lock: exclusive for span and index changes,
// shared for nvn_pool_find, which the null back end calls for every address it resolves. The
// lock is never held across a back-end call. Pool Initialize, Finalize and MapVirtual give the
// virtual core up for the whole call, since the back end may allocate or map GPU memory. The
// flush counters are changed and drained atomically. Pool records themselves live in the game's
// storage and are read without a lock, as the game owns their lifetime.
#include "nvn/nvn_pool.h"

#include <algorithm>
#include <cstring>

#include "core/host.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "base/pidx.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

using ull = unsigned long long;

// Granule for placed pools: place() checks pool sizes against it, and nvn_pool_map_virtual checks
// every request's size and both of its offsets.
constexpr uint64_t K64 = 64 * 1024;

// Half-open range: hi is the first address after the span, so neighbours may share a boundary
// value without overlapping.
struct Span {
    uint64_t lo, hi;
};

// The first ngva entries of gva are sorted by address and do not overlap. gva_alloc's gap search
// depends on that order, so inserting and removing shift the tail instead of swapping entries.
struct PoolState {
    PlatMutex lock;  // pool_lock
    pidx index;      // pool_index
    Span gva[GVA_MAX];
    int32_t ngva;
    // Indexed by kind (0 pool flush, 1 buffer flush), then by cpu_class, then 0 for the number of
    // calls and 1 for their bytes.
    uint64_t flush_stat[2][3][2];
};
PoolState P;

bool has(uint32_t flags, uint32_t f) { return (flags & f) != 0; }

// CPU class of a pool for the flush statistics: 0 cached, 1 uncached, 2 other.
int cpu_class(const pool_t* p) {
    // Tested first, so the no-access flag wins over a caching flag set beside it. A flush without
    // a pool also lands in class 2.
    if (!p || has(p->flags, NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS)) return 2;
    if (has(p->flags, NVN_MEMORY_POOL_FLAGS_CPU_CACHED)) return 0;
    if (has(p->flags, NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED)) return 1;
    return 2;
}

// Counts only while performance tracing is on. Relaxed order is enough because no other data is
// published through these counters.
void count_flush(int kind, const pool_t* p, uint64_t bytes) {
    if (!(rt_trace & RT_TRACE_PERF)) return;
    uint64_t* s = P.flush_stat[kind][cpu_class(p)];
    __atomic_add_fetch(&s[0], 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&s[1], bytes, __ATOMIC_RELAXED);
}

// First fit from the window's start; 0 when the window is full (by count or by room).
uint64_t gva_alloc(uint64_t size) {
    plat_mutex_lock(&P.lock);
    uint64_t a = NVN_GPU_ONLY_LO;
    int at = P.ngva;
    // Here a is the end of the span before entry i, or the window's start. With spans at window
    // offsets 0-0x20000 and 0x30000-0x50000, a request for 0x10000 finds no gap before entry 0,
    // then fits exactly before entry 1 and gets offset 0x20000. A request for 0x20000 passes both,
    // leaving at equal to ngva and a at offset 0x50000.
    for (int i = 0; i < P.ngva; i++) {
        if (P.gva[i].lo - a >= size) {
            at = i;
            break;
        }
        a = P.gva[i].hi;
    }
    uint64_t got = 0;
    // The count is tested because the insertion below needs a free slot in the array. The room
    // test matters when no gap was found and a is the end of the last span; a gap between spans
    // has already proved large enough.
    if (P.ngva < GVA_MAX && NVN_GPU_ONLY_HI - a >= size) {
        memmove(&P.gva[at + 1], &P.gva[at], (size_t)(P.ngva - at) * sizeof(Span));
        P.gva[at] = Span{a, a + size};
        P.ngva++;
        got = a;
    }
    plat_mutex_unlock(&P.lock);
    return got;
}

// Frees the pool's own span, found by its start and length: a pool whose game storage merely lies
// in the window holds no span, and must never free the one another live pool holds there.
void gva_free(const pool_t* o) {
    // span is nonzero only after place() reserved a range, so pools that kept the game's storage
    // leave here.
    if (!o->span) return;
    const uint64_t lo = (uint64_t)o->mem;
    plat_mutex_lock(&P.lock);
    for (int i = 0; i < P.ngva; i++) {
        if (P.gva[i].lo != lo || P.gva[i].hi - lo != o->span) continue;
        // Closes the hole so the remaining spans stay contiguous and in address order.
        memmove(&P.gva[i], &P.gva[i + 1], (size_t)(P.ngva - i - 1) * sizeof(Span));
        P.ngva--;
        break;
    }
    plat_mutex_unlock(&P.lock);
}

void index_remove(const pool_t* o) {
    plat_mutex_lock(&P.lock);
    pidx_remove(&P.index, o, nullptr);
    plat_mutex_unlock(&P.lock);
}

// Makes the pool findable by address over the half-open range from mem to mem + size. Any entry
// the pool already has is taken out under the same lock hold, so a reader never sees the moment
// between the two.
void index_put(pool_t* o) {
    const uintptr_t lo = (uintptr_t)o->mem;
    plat_mutex_lock(&P.lock);
    pidx_remove(&P.index, o, nullptr);
    if (!pidx_insert(&P.index, pidx_ent{lo, lo + o->size, lo, nullptr, lo, o, 0})) {
        // Unlocked first, so the lock is not held while rt_fatal runs.
        plat_mutex_unlock(&P.lock);
        rt_fatal("nvn: out of memory for the pool index");
    }
    plat_mutex_unlock(&P.lock);
}

// Undoes nvn_pool_initialize in reverse. The index entry goes first, so nvn_pool_find stops
// returning the pool before the back end drops it. The span goes back only after pool_fini, or
// another thread could be given the same addresses while the back end still held them. The flags
// decide whether an index entry exists, so they must be the ones the pool was initialised with.
void finalize_live(pool_t* o) {
    if (!has(o->flags, NVN_MEMORY_POOL_FLAGS_GPU_NO_ACCESS)) index_remove(o);
    gfx_backend()->pool_fini(o);
    gva_free(o);
    // Must follow gva_free, which finds the span through mem and span. Clearing magic makes a
    // later Finalize do nothing.
    o->mem = o->game_mem;
    o->span = 0;
    o->magic = 0;
}

// Placement of step 2 and 3; false (logged) when the pool is refused.
bool place(pool_t* o) {
    const uint32_t f = o->flags;
    const bool phys = has(f, NVN_MEMORY_POOL_FLAGS_PHYSICAL), virt = has(f, NVN_MEMORY_POOL_FLAGS_VIRTUAL);
    const bool no_cpu = has(f, NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS);
    const char* kind = phys ? "physical" : "virtual";
    // An ordinary pool stays in the game's storage: mem already equals game_mem, and no span is
    // taken.
    if (!phys && !virt) {
        if (o->game_mem) return true;
        rt_log("nvn: MemoryPoolInitialize: pool without storage, flags %#x size %#llx", f, (ull)o->size);
        return false;
    }
    if (phys && virt) {
        rt_log("nvn: pool flags %#x are both PHYSICAL and VIRTUAL", f);
        return false;
    }
    // Applies to physical and virtual pools alike: 0x20000 passes, while 0x18000 leaves a
    // remainder of 0x8000 and is refused.
    if (!o->size || o->size % K64) {
        rt_log("nvn: %s pool size %#llx is not a multiple of 64 KiB", kind, (ull)o->size);
        return false;
    }
    if (virt) {
        if (o->game_mem) {
            rt_log("nvn: virtual pool given storage %p", (void*)o->game_mem);
            return false;
        }
        if (!no_cpu) {
            rt_log("nvn: CPU-visible virtual pool (flags %#x, size %#llx) refused", f, (ull)o->size);
            return false;
        }
    } else {
        if (!o->game_mem) {
            rt_log("nvn: physical pool without storage");
            return false;
        }
        // Accepted without a window address, so span stays 0 and mem remains the pointer the CPU
        // uses.
        if (!no_cpu) {
            rt_log("nvn: CPU-visible physical pool %p (flags %#x, size %#llx) keeps the game's storage",
                   (void*)o->game_mem, f, (ull)o->size);
            return true;
        }
    }
    // Reached only by pools the CPU cannot access, virtual or physical. The lock is taken and
    // released inside gva_alloc, so it is not held during the back-end call that follows
    // placement.
    const uint64_t a = gva_alloc(o->size);
    if (!a) {
        rt_log("nvn: GPU address window full, %s pool of %#llx bytes refused", kind, (ull)o->size);
        return false;
    }
    // mem now holds a window address, while game_mem keeps the game's pointer so that
    // finalize_live can restore it.
    o->mem = (uint8_t*)a;
    o->span = o->size;
    return true;
}

}  // namespace

// Returns null when the index has no match. The lock covers only the lookup, so the returned
// record is usable only as long as the game keeps that pool alive.
pool_t* nvn_pool_find(uint64_t addr, uint64_t len) {
    plat_mutex_lock_shared(&P.lock);
    const pidx_ent* e = pidx_find(&P.index, addr, len);
    pool_t* p = e ? (pool_t*)e->key : nullptr;
    plat_mutex_unlock_shared(&P.lock);
    return p;
}

// Each counter is read and zeroed in one atomic step, so an addition lands either in this drain or
// in the next. The twelve are not drained as one unit: a flush counted meanwhile can have its call
// and its bytes in different drains.
void nvn_flush_stats(uint64_t out[2][3][2]) {
    for (int k = 0; k < 2; k++)
        for (int c = 0; c < 3; c++)
            for (int i = 0; i < 2; i++) out[k][c][i] = __atomic_exchange_n(&P.flush_stat[k][c][i], 0, __ATOMIC_RELAXED);
}

void nvn_guest_written(uint64_t addr, uint64_t size) {
    if (size) gfx_backend()->guest_written(addr, size);
}

void nvn_pool_invalidate(const pool_t* pool, uint64_t off, uint64_t size) {
    const uint64_t mem = (uint64_t)pool->mem;
    // The offset test also keeps the subtraction below from wrapping. For a pool of 0x1000 bytes,
    // offset 0xC00 with size 0x800 is cut to 0x400 bytes.
    if (!mem || nvn_gpu_only(mem) || !size || off >= pool->size) return;
    gfx_backend()->guest_read(mem + off, std::min(size, pool->size - off));
}

bool nvn_pool_initialize(pool_t* o, const pool_builder_t* b) {
    KernCoreAway core;
    // A live pool initialised again first gives back its span and index entry, as Finalize
    // would; otherwise every such call would keep a span reserved for good.
    if (o->magic == NVN_MAGIC_POOL) finalize_live(o);
    *o = pool_t{};
    o->magic = NVN_MAGIC_POOL;
    o->flags = b->flags;
    // Both start as the game's pointer; place() may replace mem alone.
    o->mem = o->game_mem = b->mem;
    o->size = b->size;
    bool ok = place(o);
    // Placement comes first because the back end receives the record with its final address.
    if (ok && !gfx_backend()->pool_init(o)) {
        rt_log("nvn: MemoryPoolInitialize: the %s back end refused pool %p (flags %#x, size %#llx)", gfx_backend()->name,
               (void*)o->mem, o->flags, (ull)o->size);
        ok = false;
    }
    // Indexed only once the back end has accepted the pool, so a refused pool is never found by
    // address. Pools the GPU cannot access stay out of the index.
    if (ok && !has(o->flags, NVN_MEMORY_POOL_FLAGS_GPU_NO_ACCESS)) index_put(o);
    // Covers a refusal by either step. mem is still the window address here, which gva_free needs;
    // no index entry has to be removed, since index_put runs only on success.
    if (!ok) {
        gva_free(o);
        o->span = 0;
        o->magic = 0;
    }
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: MemoryPool %p mem %p size %#llx flags %#x storage %p%s", (void*)o, (void*)o->mem, (ull)o->size,
               o->flags, (void*)o->game_mem, ok ? "" : " failed");
    return ok;
}

void nvn_pool_finalize(pool_t* o) {
    KernCoreAway core;
    if (o->magic == NVN_MAGIC_POOL) finalize_live(o);
}

// Checks the whole list before the back end receives it, so a bad request anywhere returns false
// with no mapping changed. Once the list has passed, a back-end failure is fatal rather than
// reported to the game.
bool nvn_pool_map_virtual(pool_t* v, int32_t count, const nvn_mapping_t* rq) {
    KernCoreAway core;
    if (v->magic != NVN_MAGIC_POOL || !has(v->flags, NVN_MEMORY_POOL_FLAGS_VIRTUAL) || !v->mem) {
        rt_log("nvn: MapVirtual target %p is not a virtual pool", (void*)v);
        return false;
    }
    // A count of 0 passes even with a null list.
    if (count < 0 || (count > 0 && !rq)) {
        rt_log("nvn: MapVirtual with %d requests at %p", count, (const void*)rq);
        return false;
    }
    for (int32_t i = 0; i < count; i++) {
        const nvn_mapping_t& r = rq[i];
        if (r.virtual_offset < 0 || r.physical_offset < 0 || !r.size) {
            rt_log("nvn: MapVirtual request %d has a negative or empty range", i);
            return false;
        }
        // Converted only after the sign test above, since a negative offset would turn into a huge
        // unsigned one.
        const uint64_t vo = (uint64_t)r.virtual_offset, po = (uint64_t)r.physical_offset;
        if (r.size % K64 || vo % K64 || po % K64) {
            rt_log("nvn: MapVirtual request %d not 64 KiB aligned (v %#llx p %#llx n %#llx)", i, (ull)vo, (ull)po,
                   (ull)r.size);
            return false;
        }
        const uint64_t vend = vo + r.size;
        // The first half catches wrap-around: offset 0x10000 with size 0xFFFFFFFFFFFF0000 gives an
        // end of 0, which the size comparison alone would accept.
        if (vend < vo || vend > v->size) {
            rt_log("nvn: MapVirtual request %d exceeds the virtual pool (%#llx > %#llx)", i, (ull)vend, (ull)v->size);
            return false;
        }
        // Skips only the source checks; sign and alignment of the physical offset have been tested
        // even for this case.
        if (!r.physical_pool) continue;  // an unmap request
        const pool_t* p = (const pool_t*)r.physical_pool;
        if (p->magic != NVN_MAGIC_POOL || !has(p->flags, NVN_MEMORY_POOL_FLAGS_PHYSICAL)) {
            rt_log("nvn: MapVirtual request %d source %p is not a physical pool", i, r.physical_pool);
            return false;
        }
        const uint64_t pend = po + r.size;
        if (pend < po || pend > p->size) {
            rt_log("nvn: MapVirtual request %d exceeds the physical pool (%#llx > %#llx)", i, (ull)pend, (ull)p->size);
            return false;
        }
    }
    if (!gfx_backend()->pool_map_virtual(v, count, rq))
        rt_fatal("nvn: MapVirtual of %d requests failed after validation; virtual pool %p is inconsistent", count,
                 (void*)v);
    if (rt_trace & RT_TRACE_GFX) rt_log("nvn: MapVirtual pool %p, %d requests", (void*)v->mem, count);
    return true;
}

// Counted before the range check, so the statistics hold the size the game asked for, including
// ignored or shortened flushes and those with a null pool.
void nvn_pool_flush(pool_t* o, int64_t off, uint64_t size) {
    count_flush(0, o, size);
    if (!o || off < 0 || (uint64_t)off >= o->size) return;
    // Cuts the range at the pool's end; the test above guarantees that at least one byte remains
    // before it.
    nvn_pool_flushed(o, (uint64_t)off, std::min(size, o->size - (uint64_t)off));
}

bool nvn_buffer_initialize(buf_t* b, const buf_builder_t* bb) {
    // The offset is compared first so that the subtraction cannot wrap. In a pool of 0x10000
    // bytes, offset 0xF000 takes a size up to 0x1000. On refusal the buffer record is left
    // untouched.
    pool_t* p = bb->pool;
    if (!p || p->magic != NVN_MAGIC_POOL || bb->off < 0 || (uint64_t)bb->off > p->size ||
        bb->size > p->size - (uint64_t)bb->off)
        return false;
    *b = buf_t{NVN_MAGIC_BUF, p, bb->size, p->mem ? (uint64_t)p->mem + (uint64_t)bb->off : 0, bb->off};
    return true;
}

void nvn_buffer_flush(buf_t* b, int64_t off, uint64_t size) {
    // Unlike a pool flush, which is shortened to fit, a range outside the buffer stops the
    // process. An empty range exactly at the end is allowed.
    if (off < 0 || (uint64_t)off > b->size || size > b->size - (uint64_t)off)
        rt_fatal("nvn: BufferFlushMappedRange %#llx+%#llx outside the buffer (%#llx bytes)", (ull)off, (ull)size,
                 (ull)b->size);
    count_flush(1, b->pool, size);
    if (size && b->addr && !nvn_gpu_only(b->addr)) nvn_guest_written(b->addr + (uint64_t)off, size);
}

void ov_memcpy(Cpu* c) {
    void* dst = arg_p(c, 0);
    const void* src = arg_p(c, 1);
    const uint64_t n = arg_x(c, 2);
    // Announced before the copy because it concerns the source bytes the copy is about to read.
    // Copies of 1023 bytes or fewer skip the call.
    if (n >= 1024) gfx_backend()->guest_read((uint64_t)(uintptr_t)src, n);
    if (n) memmove(dst, src, n);  // a count of 0 may come with null pointers
    ret_x(c, (uint64_t)(uintptr_t)dst);
}
RT_OVERRIDE("memcpy", ov_memcpy);

// ---- entry points ----

namespace {
pool_builder_t* pb(const Cpu* c) { return (pool_builder_t*)arg_p(c, 0); }
pool_t* pool(const Cpu* c) { return (pool_t*)arg_p(c, 0); }
buf_builder_t* bb(const Cpu* c) { return (buf_builder_t*)arg_p(c, 0); }
buf_t* buf(const Cpu* c) { return (buf_t*)arg_p(c, 0); }
}  // namespace

NVN_ENTRY(nvnMemoryPoolBuilderSetDefaults) { *pb(c) = pool_builder_t{}; }
NVN_ENTRY(nvnMemoryPoolBuilderSetDevice) { pb(c)->dev = arg_p(c, 1); }
NVN_ENTRY(nvnMemoryPoolBuilderSetStorage) {
    pb(c)->mem = (uint8_t*)arg_p(c, 1);
    pb(c)->size = arg_x(c, 2);
}
NVN_ENTRY(nvnMemoryPoolBuilderSetFlags) { pb(c)->flags = (uint32_t)arg_x(c, 1); }
NVN_ENTRY(nvnMemoryPoolBuilderGetDevice) { ret_x(c, (uint64_t)(uintptr_t)pb(c)->dev); }
NVN_ENTRY(nvnMemoryPoolBuilderGetMemory) { ret_x(c, (uint64_t)(uintptr_t)pb(c)->mem); }
NVN_ENTRY(nvnMemoryPoolBuilderGetSize) { ret_x(c, pb(c)->size); }
NVN_ENTRY(nvnMemoryPoolBuilderGetFlags) { ret_x(c, pb(c)->flags); }

NVN_ENTRY(nvnMemoryPoolInitialize) { ret_x(c, nvn_pool_initialize(pool(c), (const pool_builder_t*)arg_p(c, 1))); }
NVN_ENTRY(nvnMemoryPoolFinalize) { nvn_pool_finalize(pool(c)); }
NVN_ENTRY(nvnMemoryPoolGetFlags) { ret_x(c, pool(c)->flags); }
NVN_ENTRY(nvnMemoryPoolGetBufferAddress) { ret_x(c, (uint64_t)(uintptr_t)pool(c)->mem); }
NVN_ENTRY(nvnMemoryPoolMap) {
    const pool_t* p = pool(c);
    // The game gets 0 for a pool that is not initialised or that the CPU may not access, which
    // includes every pool placed in the window.
    const bool ok = p->magic == NVN_MAGIC_POOL && !has(p->flags, NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS);
    ret_x(c, ok ? (uint64_t)(uintptr_t)p->mem : 0);
}
NVN_ENTRY(nvnMemoryPoolFlushMappedRange) { nvn_pool_flush(pool(c), (int64_t)arg_x(c, 1), arg_x(c, 2)); }
NVN_ENTRY(nvnMemoryPoolMapVirtual) {
    // The count is cut to a signed 32-bit value, so a negative one reaches the callee's check as
    // negative.
    ret_x(c, nvn_pool_map_virtual(pool(c), (int32_t)arg_x(c, 1), (const nvn_mapping_t*)arg_p(c, 2)));
}

// Leaves the device as it was, whereas the pool builder's defaults reset the whole record.
NVN_ENTRY(nvnBufferBuilderSetDefaults) {
    bb(c)->pool = nullptr;
    bb(c)->off = 0;
    bb(c)->size = 0;
}
NVN_ENTRY(nvnBufferBuilderSetDevice) { bb(c)->dev = arg_p(c, 1); }
NVN_ENTRY(nvnBufferBuilderSetStorage) {
    bb(c)->pool = (pool_t*)arg_p(c, 1);
    bb(c)->off = (int64_t)arg_x(c, 2);
    bb(c)->size = arg_x(c, 3);
}
NVN_ENTRY(nvnBufferInitialize) { ret_x(c, nvn_buffer_initialize(buf(c), (const buf_builder_t*)arg_p(c, 1))); }
NVN_ENTRY(nvnBufferFinalize) { *buf(c) = buf_t{}; }
NVN_ENTRY(nvnBufferMap) {
    const uint64_t a = buf(c)->addr;
    // A buffer inside a window-placed pool has an address for the GPU but none the CPU can map, so
    // the game gets 0.
    ret_x(c, nvn_gpu_only(a) ? 0 : a);
}
NVN_ENTRY(nvnBufferGetAddress) { ret_x(c, buf(c)->addr); }
NVN_ENTRY(nvnBufferGetMemoryPool) { ret_x(c, (uint64_t)(uintptr_t)buf(c)->pool); }
NVN_ENTRY(nvnBufferGetMemoryOffset) { ret_x(c, (uint64_t)buf(c)->off); }
NVN_ENTRY(nvnBufferGetSize) { ret_x(c, buf(c)->size); }
NVN_ENTRY(nvnBufferFlushMappedRange) { nvn_buffer_flush(buf(c), (int64_t)arg_x(c, 1), arg_x(c, 2)); }

// Three procedures of the stateless "debug" group live here beside the pool code they use; the
// module of the rest of that group leaves them out.
NVN_ENTRY(nvnMemoryPoolGetSize) { ret_x(c, pool(c)->size); }
NVN_ENTRY(nvnMemoryPoolInvalidateMappedRange) {
    const int64_t off = (int64_t)arg_x(c, 1);
    // Negative offsets are dropped here because nvn_pool_invalidate takes the offset unsigned.
    if (off >= 0) nvn_pool_invalidate(pool(c), (uint64_t)off, arg_x(c, 2));
}
NVN_ENTRY(nvnBufferInvalidateMappedRange) {}
