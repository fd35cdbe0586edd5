// NVN command buffers and recording memory.
//
// A command buffer is recorded by one guest thread at a time: cmd_t has no lock. Records go to a
// host buffer that grows by doubling, is reused by every recording of the buffer and, through a
// cache of 16 spare buffers (at most 4 MiB each), by later command buffers, so a steady game
// allocates nothing per frame. The game's command and control memory are never written; their
// emulated accounts drive the game's memory callback as the console's driver would.
//
// Locks: pool_lock guards the spare-buffer cache; cb_lock (reader-writer) guards cb_off, the
// callback switches. Neither is held while guest code runs: the memory callback is guest code
// that re-enters the front end (AddCommandMemory), so it is called before anything is reserved
// and with no lock held. realloc_wait takes pool_lock (and the copy cache's lock): its callers
// hold neither. Counters shared between threads are atomic.
#include "nvn/nvn_cmd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_copy.h"
#include "nvn/nvn_hmap.h"
#include "nvn/nvn_pin.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

constexpr int POOL_MAX = 16;
constexpr size_t POOL_KEEP_MAX = 4u << 20;  // larger buffers are freed at Finalize
constexpr size_t BUF_FIRST = 64u << 10;
// Spare bytes kept past every request: cmd_reserve and rec both compare the room left with the
// record's size plus this.
constexpr size_t BUF_SLACK = 24;
constexpr uint64_t CB_MARK = 0x100;  // keeps a stored set of disabled kinds non-null
constexpr uint64_t WAIT_MS = 30000;
constexpr int LOG_FIRST = 8;

// A free recording buffer with its full capacity. While it sits in the pool the pool owns it;
// pool_take hands ownership to the caller.
struct Spare {
    uint8_t* buf;
    size_t size;
};

struct CmdState {
    PlatMutex pool_lock;
    Spare pool[POOL_MAX];
    int npool;
    PlatMutex cb_lock;
    // Keyed by the command buffer's address. The value is not a pointer but a bit set of disabled
    // callback kinds; no entry means both kinds are enabled.
    nvn_hmap cb_off = {nullptr, nullptr, 8, 0, 0};
    std::atomic<int> mem_cb{-1};  // KEZ_CMD_MEM_CB, -1 until first read
    std::atomic<uint64_t> alloc_failures{0};
    uint32_t reinit_logs = 0;  // nvn_log_first
    std::atomic<nvn_realloc_fn> alloc{nullptr};
    std::atomic<uint64_t> wait_ms{0};
    std::atomic<nvn_cb_call_fn> call{nullptr};
};
CmdState M;

// Reads the setting once and keeps it. Relaxed order is enough: threads that race on the first
// call each read the configuration and store their own 0 or 1, and no other data depends on it.
int mem_cb_on() {
    int v = M.mem_cb.load(std::memory_order_relaxed);
    if (v < 0) {
        v = cfg_bool("KEZ_CMD_MEM_CB") ? 1 : 0;
        M.mem_cb.store(v, std::memory_order_relaxed);
    }
    return v;
}

cmd_t* obj(const Cpu* c) { return (cmd_t*)arg_p(c, 0); }

// A header-only record (BEGIN, END): not counted in the emulated account.
void put_marker(cmd_t* o, uint32_t op) {
    // On a command buffer's first recording this also obtains the buffer, since BeginRecording has
    // just set cur from a null seg.
    cmd_reserve(o, 8);
    op_hdr* h = (op_hdr*)o->cur;
    h->op = op;
    h->size = 8;
    o->cur += 8;
    o->cmd_used += 8;
}

// Takes ownership of buf. A full cache keeps the larger buffers: the newcomer replaces the
// smallest entry only if it is bigger, otherwise it is freed itself. The loser is freed after the
// lock is released, and drop is null when nothing lost.
void pool_offer(uint8_t* buf, size_t size) {
    uint8_t* drop = buf;
    plat_mutex_lock(&M.pool_lock);
    if (M.npool < POOL_MAX) {
        M.pool[M.npool++] = {buf, size};
        drop = nullptr;
    } else {
        int s = 0;
        for (int i = 1; i < POOL_MAX; i++)
            if (M.pool[i].size < M.pool[s].size) s = i;
        if (M.pool[s].size < size) {
            drop = M.pool[s].buf;
            M.pool[s] = {buf, size};
        }
    }
    plat_mutex_unlock(&M.pool_lock);
    free(drop);
}

// Hands out the largest spare, which makes a later growth least likely, and fills its slot with
// the last entry, so the pool stays dense but unordered. An empty pool gives a null buf.
Spare pool_take() {
    Spare got{nullptr, 0};
    plat_mutex_lock(&M.pool_lock);
    if (M.npool) {
        int b = 0;
        for (int i = 1; i < M.npool; i++)
            if (M.pool[i].size > M.pool[b].size) b = i;
        got = M.pool[b];
        M.pool[b] = M.pool[--M.npool];
    }
    plat_mutex_unlock(&M.pool_lock);
    return got;
}

void default_call(Cpu* cpu, uint64_t fn, uint64_t o, uint64_t event, uint64_t min, uint64_t data) {
    rt_call(cpu, fn, 4, o, event, min, data);
}

}  // namespace

[[gnu::weak]] void copy_cache_free() {}

int nvn_cmd_mem_cb_on() { return mem_cb_on(); }

void nvn_cmd_alloc_seam(nvn_realloc_fn fn, uint64_t timeout_ms) {
    M.alloc = fn;
    M.wait_ms = timeout_ms;
}

void nvn_cmd_call_seam(nvn_cb_call_fn fn) { M.call = fn; }

// The returned count can exceed max; only the first max entries of sizes are then written.
int nvn_cmd_cached(size_t* sizes, int max) {
    plat_mutex_lock(&M.pool_lock);
    const int n = M.npool;
    for (int i = 0; i < n && i < max; i++) sizes[i] = M.pool[i].size;
    plat_mutex_unlock(&M.pool_lock);
    return n;
}

// Copies the entries out and empties the pool under the lock, then frees them with the lock
// released, so other threads do not wait on free.
void nvn_cmd_cache_clear() {
    Spare v[POOL_MAX];
    plat_mutex_lock(&M.pool_lock);
    const int n = M.npool;
    memcpy(v, M.pool, sizeof v);
    M.npool = 0;
    plat_mutex_unlock(&M.pool_lock);
    for (int i = 0; i < n; i++) free(v[i].buf);
}

// Tries once, then empties both caches and polls until the allocator succeeds or the time limit
// passes. On null the old block is still allocated and still the caller's, as with realloc.
void* realloc_wait(void* old, size_t n, const char* what) {
    nvn_realloc_fn fn = M.alloc.load();
    if (!fn) fn = realloc;
    void* p = fn(old, n);
    if (p) return p;
    nvn_cmd_cache_clear();
    copy_cache_free();
    // fetch_add returns the count before this failure, so the first 8 failures are logged, and
    // only those report their later success.
    const bool logged = M.alloc_failures.fetch_add(1) < LOG_FIRST;
    if (logged) {
        double proc = 0, used = 0, limit = 0;
        plat_commit_info(&proc, &used, &limit);
        rt_log("nvn: %s of %zu bytes failed (memory commit: this process %.0f MB, the system %.0f of %.0f MB); "
               "waiting for memory",
               what, n, proc, used, limit);
    }
    const uint64_t limit_ms = M.wait_ms.load() ? M.wait_ms.load() : WAIT_MS;
    const uint64_t t0 = plat_now_ms();
    while (!p) {
        if (plat_now_ms() - t0 >= limit_ms) return nullptr;
        plat_sleep_ms(10);
        p = fn(old, n);
    }
    if (logged)
        rt_log("nvn: %s of %zu bytes succeeded after %llu ms", what, n, (unsigned long long)(plat_now_ms() - t0));
    return p;
}

// Ensures need + 24 free bytes at cur. A command buffer without a buffer first takes a spare; if
// that is too small it becomes seg anyway and is grown below like any other.
void cmd_reserve(cmd_t* o, size_t need) {
    if (o->seg && (size_t)(o->end - o->cur) >= need + BUF_SLACK) return;
    if (!o->seg) {
        const Spare s = pool_take();
        if (s.buf) {
            o->seg = o->cur = s.buf;
            o->end = s.buf + s.size;
            if (need + BUF_SLACK <= s.size) return;
        }
    }
    const size_t old_cap = o->seg ? (size_t)(o->end - o->seg) : 0;
    const size_t used = o->seg ? (size_t)(o->cur - o->seg) : 0;
    // Doubling starts from the present capacity. With 65,000 bytes used and 1,000 asked, 66,024
    // exceeds 65,536, so the capacity becomes 131,072.
    size_t cap = old_cap ? old_cap : BUF_FIRST;
    while (cap < used + need + BUF_SLACK) cap *= 2;
    uint8_t* nb = (uint8_t*)realloc_wait(o->seg, cap, "command recording buffer");
    if (!nb)
        rt_fatal("nvn: command recording buffer of %zu bytes (command buffer %p, magic %#x, buffer %p of %zu bytes, "
                 "%zu used, %zu asked)",
                 cap, (void*)o, o->magic, (void*)o->seg, old_cap, used, need);
    // The block may have moved, so all three pointers are rebuilt from the saved offset. Payload
    // pointers returned by earlier rec calls are invalid from here on.
    o->seg = nb;
    o->cur = nb + used;
    o->end = nb + cap;
}

void* rec(cmd_t* o, uint32_t op, size_t payload) {
    uint64_t hw = o->hw_next;
    // Cleared before the callback can run, so the override applies to this record alone and not to
    // one recorded later.
    o->hw_next = 0;
    const uint32_t size = nvn_op_size(payload);
    if (!hw) hw = size;
    else if (hw == NVN_HW_NONE) hw = 0;
    // The callback must come before space is reserved and counted: AddCommandMemory inside it
    // restarts hw_used. With 4,096 bytes added, 4,080 used and a record of 32, 4,112 is too much
    // and the game is asked for at least 512. The record is written even if the game adds nothing.
    if (o->recording && o->game_size && o->hw_used + hw > o->game_size && mem_cb_on()) {
        if (Cpu* cpu = kern_cpu()) memory_event(cpu, o, 0, hw > 512 ? hw : 512);
    }
    if ((size_t)(o->end - o->cur) < size + BUF_SLACK) cmd_reserve(o, size);
    op_hdr* h = (op_hdr*)o->cur;
    h->op = op;
    h->size = size;
    // Recording buffers are reused, so old record bytes may lie here; callers rely on unset fields
    // being zero.
    memset(h + 1, 0, size - sizeof(op_hdr));
    o->cur += size;
    o->cmd_used += size;
    o->hw_used += hw;
    return h + 1;
}

void memory_event(Cpu* cpu, cmd_t* o, int event, size_t min) {
    if (!o->cb) return;
    const uint64_t key = (uint64_t)(uintptr_t)o;
    plat_mutex_lock_shared(&M.cb_lock);
    const uint64_t off = (uint64_t)(uintptr_t)nvn_hm_get(&M.cb_off, &key);
    plat_mutex_unlock_shared(&M.cb_lock);
    // Event 0 tests bit 1 and event 1 tests bit 2; the mark bit in the stored value matches
    // neither.
    if (off & (event ? 2u : 1u)) return;
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: command buffer %p: memory callback %p (%s memory, %llu bytes)", (void*)o, (void*)(uintptr_t)o->cb,
               event ? "control" : "command", (unsigned long long)min);
    // The procedure that ran out of memory returns to the game with the registers it came with.
    uint64_t x[31];
    CpuV128 v[32];
    memcpy(x, cpu->x, sizeof x);
    memcpy(v, cpu->v, sizeof v);
    const uint64_t nzcv = cpu->nzcv;
    nvn_cb_call_fn call = M.call.load();
    (call ? call : default_call)(cpu, o->cb, key, (uint64_t)event, min, o->cb_data);
    memcpy(cpu->x, x, sizeof x);
    memcpy(cpu->v, v, sizeof v);
    cpu->nzcv = nzcv;
}

// Disabling kind 1 and then kind 2 stores 0x103. Enabling 1 again leaves 0x102, and enabling 2
// empties the set, which removes the entry. The exclusive lock covers the read and the write, so
// concurrent changes are not lost.
void cb_set_disabled(cmd_t* o, uint32_t kind, int disabled) {
    const uint64_t key = (uint64_t)(uintptr_t)o;
    plat_mutex_lock(&M.cb_lock);
    uint64_t set = (uint64_t)(uintptr_t)nvn_hm_get(&M.cb_off, &key) & ~CB_MARK;
    set = disabled ? (set | kind) : (set & ~(uint64_t)kind);
    if (set)
        nvn_hm_put(&M.cb_off, &key, (void*)(uintptr_t)(set | CB_MARK));
    else
        nvn_hm_del(&M.cb_off, &key);
    plat_mutex_unlock(&M.cb_lock);
}

// ---- procedures ----

NVN_ENTRY(nvnCommandBufferInitialize) {
    cmd_t* o = obj(c);
    if (o->magic == NVN_MAGIC_CMDB && o->seg && nvn_log_first(&M.reinit_logs, LOG_FIRST))
        rt_log("nvn: Initialize over the command buffer %p, which was not finalized; its %zu-byte recording buffer %p "
               "is dropped",
               (void*)o, (size_t)(o->end - o->seg), (void*)o->seg);
    nvn_pin_rec_close(o);
    memset((void*)o, 0, sizeof *o);
    o->magic = NVN_MAGIC_CMDB;
    o->dev = arg_p(c, 1);
    o->inline_cur = ~0ull;
    o->inline_end = 0;
    // The switches live outside cmd_t, so the memset does not reach them; entries left by an
    // earlier command buffer at this address must go.
    cb_set_disabled(o, 3, 0);
    ret_x(c, 1);
}

NVN_ENTRY(nvnCommandBufferFinalize) {
    cmd_t* o = obj(c);
    if (o->seg) {
        const size_t cap = (size_t)(o->end - o->seg);
        // A buffer of exactly 4 MiB is still kept.
        if (cap <= POOL_KEEP_MAX)
            pool_offer(o->seg, cap);
        else
            free(o->seg);
    }
    o->end = o->cur = o->seg = nullptr;
    o->magic = 0;
    nvn_pin_rec_close(o);
    cb_set_disabled(o, 3, 0);
}

NVN_ENTRY(nvnCommandBufferSetMemoryCallback) { obj(c)->cb = arg_x(c, 1); }
NVN_ENTRY(nvnCommandBufferSetMemoryCallbackData) { obj(c)->cb_data = arg_x(c, 1); }
NVN_ENTRY(nvnCommandBufferGetMemoryCallback) { ret_x(c, obj(c)->cb); }
NVN_ENTRY(nvnCommandBufferGetMemoryCallbackData) { ret_x(c, obj(c)->cb_data); }

NVN_ENTRY(nvnCommandBufferSetCommandMemoryCallbackEnabled) { cb_set_disabled(obj(c), 1, !nvn_arg_bool(c, 1)); }
NVN_ENTRY(nvnCommandBufferSetControlMemoryCallbackEnabled) { cb_set_disabled(obj(c), 2, !nvn_arg_bool(c, 1)); }

NVN_ENTRY(nvnCommandBufferAddCommandMemory) {
    cmd_t* o = obj(c);
    const pool_t* p = (const pool_t*)arg_p(c, 1);
    // Without a pool the offset alone is taken as the address.
    o->cmd_base = (p ? (uint64_t)(uintptr_t)p->mem : 0) + arg_x(c, 2);
    o->game_size = arg_x(c, 3);
    // Both accounts count from the newest memory, so they restart here, even when the callback
    // adds memory in the middle of a recording.
    o->cmd_used = 0;
    o->hw_used = 0;
}

NVN_ENTRY(nvnCommandBufferAddControlMemory) {
    cmd_t* o = obj(c);
    // Recordings whose control slots lie in this range end their life when the game hands the
    // range over again, so they are released before new ones take slots there. A zero size names
    // no range and is skipped, because copy_release computes its last page from the end minus one.
    if (arg_x(c, 2)) copy_release(arg_x(c, 1), arg_x(c, 2));
    o->ctl = arg_x(c, 1);
    o->ctl_size = arg_x(c, 2);
    o->ctl_used = 0;
}

NVN_ENTRY(nvnCommandBufferGetCommandMemorySize) { ret_x(c, obj(c)->game_size); }
NVN_ENTRY(nvnCommandBufferGetCommandMemoryUsed) {
    const cmd_t* o = obj(c);
    // hw_used can run past the memory added, so it is capped here; used and free then add up to
    // the size.
    ret_x(c, o->hw_used < o->game_size ? o->hw_used : o->game_size);
}
NVN_ENTRY(nvnCommandBufferGetCommandMemoryFree) {
    const cmd_t* o = obj(c);
    ret_x(c, o->game_size > o->hw_used ? o->game_size - o->hw_used : 0);
}
NVN_ENTRY(nvnCommandBufferGetControlMemorySize) { ret_x(c, obj(c)->ctl_size); }
NVN_ENTRY(nvnCommandBufferGetControlMemoryUsed) {
    const cmd_t* o = obj(c);
    ret_x(c, o->ctl_used < o->ctl_size ? o->ctl_used : o->ctl_size);
}
NVN_ENTRY(nvnCommandBufferGetControlMemoryFree) {
    const cmd_t* o = obj(c);
    ret_x(c, o->ctl_size > o->ctl_used ? o->ctl_size - o->ctl_used : 0);
}

NVN_ENTRY(nvnCommandBufferBeginRecording) {
    cmd_t* o = obj(c);
    if (o->recording) rt_log("nvn: BeginRecording on command buffer %p while it records", (void*)o);
    o->recording = 1;
    // Rewinds to reuse the buffer; the previous recording survives in the copy EndRecording made.
    o->cur = o->seg;
    o->rec_start = o->cmd_used;
    o->hw_next = 0;
    nvn_pin_rec_open(o);
    put_marker(o, OP_BEGIN);
    // rec does not check for space while game_size is 0, so memory is requested here, whatever
    // KEZ_CMD_MEM_CB says.
    if (!o->game_size) memory_event(c, o, 0, 512);
}

NVN_ENTRY(nvnCommandBufferEndRecording) {
    cmd_t* o = obj(c);
    if (!o->recording || !o->seg) rt_fatal("nvn: EndRecording on command buffer %p, which does not record", (void*)o);
    // Asked before the copy is made, because copy_end_recording takes its 64-byte slot from the
    // current control memory. With 256 bytes added, four recordings fit; at the fifth, 256 + 64
    // exceeds 256 and the callback runs if KEZ_CMD_MEM_CB allows it.
    if (!o->ctl_size || (o->ctl_used + 64 > o->ctl_size && mem_cb_on())) memory_event(c, o, 1, 256);
    o->hw_next = 0;
    put_marker(o, OP_END);
    o->recording = 0;
    // The copy must include the END marker, where walks over the records stop. The handle is the
    // address of the copy's first record.
    const uint64_t handle = copy_end_recording(o);
    // After the copy has taken its pin references.
    nvn_pin_rec_close(o);
    ret_x(c, handle);
}

NVN_ENTRY(nvnCommandBufferIsRecording) { ret_x(c, obj(c)->recording ? 1 : 0); }
