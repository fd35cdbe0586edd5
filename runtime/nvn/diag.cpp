// The diagnostic write watch. The settings are read once by diag_watch_init. The write hook runs
// on whatever thread wrote, guest or host, in signal context: it takes no lock and only reads
// (the translated-function map is built with the dispatch, before the boot arms the watch). The
// marked command buffers and the kept handles are guarded by the watch lock; the line count and
// the uniform bank's armed flag change with atomic operations.
#include "nvn/diag.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "core/dispatch.h"
#include "nvn/gfx.h"
#include "nvn/nvn_submit.h"

int32_t diag_watch_on;
int (*diag_watch_arm)(const uint64_t* addr, const int* len, int n, PlatWatchFn fn) = plat_hw_watch;

namespace {

// A slot covers 8 aligned bytes, so a range spans at most 4 * 8 = 32 bytes.
constexpr int SLOTS = 4;
constexpr int MARKS = 64;
constexpr int CHAIN_MAX = 432;
constexpr int SUBMIT_LIST_MAX = 255;
constexpr int NOTE_MAX = 511;

struct Watch {
    uint64_t base = 0, end = 0;  // base 0: nothing armed
    int key = 0;
    int frames = 2;
    uint64_t from = 0;
    int limit = 4000;
    // Set by diag_watch_key. key_last 0 means no window is open, so key mode logs nothing before
    // the first F12.
    uint64_t key_first = 0, key_last = 0;
    int bank = -1;  // bank number minus 3; -1 when no bank is watched
    int32_t bank_armed = 0;
    int32_t lines = 0;
    PlatMutex lock = {};
    const void* marked[MARKS] = {};
    int nmarked = 0;
    uint64_t kept[MARKS] = {};  // oldest first
    int nkept = 0;
};
Watch W;

// The frame in progress is one past the counter: while the counter is 99, lines carry f100.
uint64_t frame_now() { return __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1; }

// In key mode the window is key_first..key_last, both included; otherwise it starts at W.from and
// has no end.
bool in_window(uint64_t f) {
    if (W.key) {
        const uint64_t first = __atomic_load_n(&W.key_first, __ATOMIC_ACQUIRE);
        const uint64_t last = __atomic_load_n(&W.key_last, __ATOMIC_ACQUIRE);
        return f >= first && f <= last && last != 0;
    }
    return f >= W.from;
}

// Logs one counted watch line; the one that reaches the limit says so instead.
void emit(uint64_t frame, const char* text) {
    // may_log only reads the count, so several threads can pass it together. The atomic increment
    // gives each its own number, which keeps the limit exact and the notice single.
    const int32_t n = plat_inc32(&W.lines);
    if (n > W.limit) return;
    if (n == W.limit) {
        rt_log("watch: %d lines written, the rest of the run is not logged (KEZ_WATCH_LOG)", W.limit);
        return;
    }
    rt_log("watch: f%llu s%llu %s", (unsigned long long)frame, (unsigned long long)nvn_submit_count(), text);
}

// Lets callers skip the formatting when the line would be dropped. It hands back the frame it
// tested, so that emit labels the line with that same frame, and it leaves the count alone.
bool may_log(uint64_t* frame) {
    *frame = frame_now();
    return in_window(*frame) && __atomic_load_n(&W.lines, __ATOMIC_RELAXED) < W.limit;
}

// A whole number in base 10, 16 after "0x" or 8 after a leading "0"; 0 when text is left over.
bool parse_number(const char* s, uint64_t* out) {
    if (!s || !*s) return false;
    char* end;
    unsigned long long v = strtoull(s, &end, 0);
    // strtoull accepts "-1" and wraps it to a huge value, so a leading sign is refused, as is
    // trailing text such as the k of "8k".
    if (*end || *s == '-' || *s == '+') return false;
    *out = v;
    return true;
}

// Widens the range to whole 8-byte slots and arms them. For 0x1004+8, base is 0x1000 and end is
// 0x1013 rounded down to 0x1010, so two slots are watched.
bool arm_range(uint64_t addr, uint64_t len) {
    const uint64_t base = addr & ~7ull;
    const uint64_t end = (addr + len + 7) & ~7ull;
    const uint64_t asked = (end - base) / 8;
    int slots = (int)(asked > SLOTS ? SLOTS : asked);
    if (asked > SLOTS)
        rt_log("watch: the range covers %d slots, the first 4 are watched (32 bytes)",
               asked > 0x7fffffff ? 0x7fffffff : (int)asked);
    uint64_t a[SLOTS];
    int l[SLOTS];
    for (int i = 0; i < slots; i++) {
        a[i] = base + 8ull * (uint64_t)i;
        l[i] = 8;
    }
    // The range is published before any write can reach the hook.
    __atomic_store_n(&W.end, base + 8ull * (uint64_t)slots, __ATOMIC_RELEASE);
    // base goes last because a non-zero base is what tells the hook and diag_watch_hits that the
    // range is armed; a reader that acquires it also sees the end stored before it.
    __atomic_store_n(&W.base, base, __ATOMIC_RELEASE);
    if (!diag_watch_arm(a, l, slots, diag_watch_hit)) {
        __atomic_store_n(&W.base, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&W.end, 0, __ATOMIC_RELEASE);
        rt_log("[RED] watch: the hardware watchpoints could not be set up");
        return false;
    }
    __atomic_store_n(&diag_watch_on, 1, __ATOMIC_RELEASE);
    if (W.key)
        rt_log("watch: writes to %#llx..%#llx; each F12 in the game window logs the next %d frame(s)",
               (unsigned long long)base, (unsigned long long)W.end, W.frames);
    else
        rt_log("watch: writes to %#llx..%#llx from frame %llu", (unsigned long long)base, (unsigned long long)W.end,
               (unsigned long long)W.from);
    return true;
}

// Appends to a bounded text; stops growing at cap.
struct Text {
    char s[CHAIN_MAX + 64];
    int n;
    int cap;
};
void put(Text* t, const char* fmt, ...) RT_PRINTF(2, 3);
void put(Text* t, const char* fmt, ...) {
    // vsnprintf returns the length it wanted, not what fitted, so n is clamped. With n 430, cap
    // 432 and 10 characters to add, two are written plus the terminator and n becomes 432.
    if (t->n >= t->cap) return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(t->s + t->n, (size_t)(t->cap - t->n + 1), fmt, ap);
    va_end(ap);
    if (k > 0) t->n = t->n + k > t->cap ? t->cap : t->n + k;
}

}  // namespace

void diag_watch_init() {
    const char* v = cfg_get("KEZ_WATCH");
    if (!v || !*v) return;
    W.key = cfg_bool("KEZ_WATCH_KEY");
    W.frames = (int)cfg_num("KEZ_WATCH_FRAMES", 2, 1, 1000000);
    W.from = (uint64_t)cfg_num("KEZ_WATCH_FROM", 0, 0, 1ll << 48);
    W.limit = (int)cfg_num("KEZ_WATCH_LOG", 4000, 0, 0x7fffffff);

    // A c followed by a decimal digit is taken as a bank, so a hex address that begins that way
    // needs the 0x prefix: "c8" is bank 8, "0xc8" is an address.
    if (v[0] == 'c' && v[1] >= '0' && v[1] <= '9') {
        char* end;
        long bank = strtol(v + 1, &end, 10);
        if (*end || bank < 3 || bank > 20) {
            rt_log("[RED] watch: KEZ_WATCH=%s: uniform banks are c3..c20", v);
            return;
        }
        W.bank = (int)bank - 3;
        // The watch must be on before any range is armed: the recorder tests this flag before
        // calling the hooks, and diag_watch_uniform, which does the arming, is one of them.
        __atomic_store_n(&diag_watch_on, 1, __ATOMIC_RELEASE);
        rt_log("watch: waiting for the first uniform buffer bound at c%ld", bank);
        return;
    }
    char* end;
    const uint64_t addr = strtoull(v, &end, 16);
    uint64_t len = 8;
    // The address is hex with or without 0x, while the length follows parse_number: "+16" and
    // "+0x10" both mean 16 bytes. Without a length, 8 bytes are watched.
    bool ok = end != v && v[0] != '-' && v[0] != '+' && addr != 0;
    if (ok && *end == '+') ok = parse_number(end + 1, &len) && len != 0;
    else if (ok) ok = *end == 0;
    // A range that wraps past the top of the address space names no memory.
    if (ok) ok = addr + len + 7 > addr;
    if (!ok) {
        rt_log("[RED] watch: KEZ_WATCH=%s: expected <hex address>[+<length>] or c<bank>", v);
        return;
    }
    arm_range(addr, len);
}

void diag_watch_uniform(int bank_index, uint64_t address, uint64_t size) {
    if (!address || W.bank < 0 || bank_index != W.bank) return;
    // Only the first matching bind gets past this, even when several threads bind at once; later
    // binds leave the range where it is.
    if (plat_cas32(&W.bank_armed, 1, 0) != 0) return;
    rt_log("watch: c%d first bound at %#llx+%#llx", bank_index + 3, (unsigned long long)address,
           (unsigned long long)size);
    // A size of 0 or above 32 becomes 32, so that a large buffer is cut to its start without the
    // message about uncovered slots for an aligned address.
    arm_range(address, size == 0 || size > 32 ? 32 : size);
}

int diag_watch_hits(uint64_t address, uint64_t size) {
    const uint64_t base = __atomic_load_n(&W.base, __ATOMIC_ACQUIRE);
    if (!base) return 0;
    const uint64_t end = __atomic_load_n(&W.end, __ATOMIC_ACQUIRE);
    const uint64_t n = size ? size : 1;
    // The second half accepts a range whose end wraps past the top of the address space. Touching
    // is not overlap: with base 0x1000, address 0xff8 and size 8 end exactly at base and give 0.
    return address < end && (address + n > base || address + n < address);
}

// Remembers a command buffer once, however often it touches the range. When all 64 places are
// taken, further buffers are not remembered and their handles will not be kept.
void diag_watch_mark_cmd(const void* cmdbuf) {
    plat_mutex_lock(&W.lock);
    bool have = false;
    for (int i = 0; i < W.nmarked && !have; i++) have = W.marked[i] == cmdbuf;
    if (!have && W.nmarked < MARKS) W.marked[W.nmarked++] = cmdbuf;
    plat_mutex_unlock(&W.lock);
}

// Moves a marked buffer from the marked list to the kept handles; an unmarked one changes nothing.
// The mark is dropped, so the same buffer must touch the range again in its next recording to
// count.
void diag_watch_end_cmd(const void* cmdbuf, uint64_t handle) {
    plat_mutex_lock(&W.lock);
    int at = -1;
    for (int i = 0; i < W.nmarked && at < 0; i++)
        if (W.marked[i] == cmdbuf) at = i;
    if (at >= 0) {
        // The last entry fills the gap, so the marked list has no order.
        W.marked[at] = W.marked[--W.nmarked];
        if (W.nkept == MARKS) {
            // A full list gives up its oldest handle, at the front, to make room for the new one.
            memmove(W.kept, W.kept + 1, sizeof W.kept[0] * (MARKS - 1));
            W.nkept--;
        }
        W.kept[W.nkept++] = handle;
    }
    plat_mutex_unlock(&W.lock);
    if (at >= 0) diag_watch_note("end cmdbuf %p -> handle %#llx", cmdbuf, (unsigned long long)handle);
}

// Lists the submitted handles that diag_watch_end_cmd kept, each with its index in the submission.
// Handles stay kept afterwards, so a later submission of the same handle is listed again.
void diag_watch_submit(const uint64_t* handles, int n) {
    uint64_t frame;
    if (!may_log(&frame)) return;
    Text list = {{}, 0, SUBMIT_LIST_MAX};
    plat_mutex_lock(&W.lock);
    for (int i = 0; i < n && handles; i++) {
        bool kept = false;
        for (int k = 0; k < W.nkept && !kept; k++) kept = W.kept[k] == handles[i];
        if (kept) put(&list, " [%d]=%#llx", i, (unsigned long long)handles[i]);
    }
    plat_mutex_unlock(&W.lock);
    // The number is one past the submissions counted so far, so "submit #8" stands on a line
    // labelled s7.
    diag_watch_note("submit #%llu: %d handles, marked:%s", (unsigned long long)nvn_submit_count() + 1, n,
                    list.n ? list.s : " none");
}

void diag_watch_note(const char* fmt, ...) {
    uint64_t frame;
    if (!may_log(&frame)) return;
    // Longer text is cut to 511 characters.
    char text[NOTE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    emit(frame, text);
}

void diag_watch_key() {
    if (!W.key) return;
    const uint64_t counter = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    // The window opens with the next full frame. With the counter at 99 and W.frames 2, frame 100
    // is in progress and frames 101..102 are logged.
    const uint64_t first = counter + 2, last = counter + (uint64_t)W.frames + 1;
    // Closing the window before moving its start keeps a reader, which loads key_first and then
    // key_last, from pairing the new start with the old end.
    __atomic_store_n(&W.key_last, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&W.key_first, first, __ATOMIC_RELEASE);
    __atomic_store_n(&W.key_last, last, __ATOMIC_RELEASE);
    rt_log("watch: F12: frames %llu..%llu", (unsigned long long)first, (unsigned long long)last);
}

// Runs in signal context, so the text is built in stack buffers. A hit that finds base 0 or a slot
// outside 0..3 is ignored.
void diag_watch_hit(int slot, uint64_t rip, const uint64_t* starts, int count) {
    uint64_t frame;
    const uint64_t base = __atomic_load_n(&W.base, __ATOMIC_ACQUIRE);
    if (!base || slot < 0 || slot >= SLOTS || !may_log(&frame)) return;
    const uint64_t addr = base + 8ull * (uint64_t)slot;
    uint64_t value;
    // This is what memory holds now, so a write by another thread since the hit may show instead.
    // The whole slot is read, whatever the width of the write, and also shown as two floats.
    __atomic_load((const uint64_t*)(uintptr_t)addr, &value, __ATOMIC_RELAXED);
    float f[2];
    memcpy(f, &value, sizeof f);

    Text chain = {{}, 0, CHAIN_MAX};
    bool last_host = false;
    // Runs of host functions after the innermost collapse into one entry: guest A, host, host,
    // guest B reads "A (+offset) < host < B".
    for (int i = 0; i < count && chain.n < CHAIN_MAX; i++) {
        const uint64_t g = rt_lifted_function(starts[i]);
        if (i == 0) {
            if (g)
                put(&chain, "%#llx", (unsigned long long)g);
            else
                put(&chain, "host");
            // rip is past the writing instruction, so the offset points just after the write,
            // counted from the start of the host function.
            put(&chain, " (+%#llx)", (unsigned long long)(rip - starts[0]));
        } else if (g) {
            put(&chain, " < %#llx", (unsigned long long)g);
        } else if (!last_host) {
            put(&chain, " < host");
        }
        last_host = g == 0;
    }
    char text[sizeof chain.s + 128];
    snprintf(text, sizeof text, "write %#llx = %016llx (%g %g) by %s", (unsigned long long)addr,
             (unsigned long long)value, (double)f[0], (double)f[1], chain.n ? chain.s : "?");
    emit(frame, text);
}

// Clears the software state only: the hardware slots are not released here, but with base 0 a late
// hit is ignored. diag_watch_arm keeps its value.
void diag_watch_reset() {
    plat_mutex_lock(&W.lock);
    W.base = W.end = 0;
    W.key = 0;
    W.frames = 2;
    W.from = 0;
    W.limit = 4000;
    W.key_first = W.key_last = 0;
    W.bank = -1;
    W.bank_armed = 0;
    W.lines = 0;
    W.nmarked = W.nkept = 0;
    diag_watch_on = 0;
    plat_mutex_unlock(&W.lock);
}
