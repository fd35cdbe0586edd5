// Memory pools and buffers against a spy back end that records every call in order: placement
// rules and their log lines, spans of the GPU-only window (first fit, reuse, the 1024 limit),
// the pool index, virtual mappings checked before anything is mapped, buffers, flushes,
// invalidation and the host memcpy. Fatal paths (a buffer flush outside the buffer, a mapping
// the back end refuses after validation) run as death tests.
//
// The pool module's state lives for the process: every test finalises the pools it made, so
// the window is empty again for the next one. Pool storage is host memory here (GPU addresses
// equal guest addresses, and host addresses stand in for them).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/hostfn.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn_harness.h"
#include "nvn/nvn_pool.h"
#include "start.h"

namespace {

using nvnh::log_lines;

// The 64 KiB granule: the placement and mapping cases expect PHYSICAL and VIRTUAL pool sizes, and
// both offsets and the size of a mapping, to be multiples of it.
constexpr uint64_t K64 = 0x10000;
constexpr uint32_t CPU_NO_ACCESS = NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
constexpr uint32_t CPU_CACHED = NVN_MEMORY_POOL_FLAGS_CPU_CACHED;
constexpr uint32_t GPU_NO_ACCESS = NVN_MEMORY_POOL_FLAGS_GPU_NO_ACCESS;
constexpr uint32_t PHYSICAL = NVN_MEMORY_POOL_FLAGS_PHYSICAL;
constexpr uint32_t VIRTUAL = NVN_MEMORY_POOL_FLAGS_VIRTUAL;
// Where a GPU-only pool lands when no other span is held. The window is 0x1000000000 bytes long:
// WindowFullByCountOrByRoom places one pool of that size and has one 64 KiB larger refused.
constexpr uint64_t WIN = 0x8000000000ull;

// ---- the spy back end ----

struct Spy {
    // One string per back-end call, in call order. Tests compare the whole vector, so a missing,
    // extra or reordered call fails the same check; they clear it first to drop the calls made
    // during their own preparation.
    std::vector<std::string> calls;
    // What spy_pool_init and spy_map_virtual return: 1 accepts, 0 refuses. A test that sets 0
    // affects every later call until it restores the 1 or the next SetUp does.
    int init_answer = 1, map_answer = 1;
    const uint8_t* watch = nullptr;  // a byte whose value guest_read notes
} spy;

// The # flag adds 0x to nonzero values only, so 0x10000 gives "0x10000" but zero gives plain "0".
// Expected strings elsewhere, such as "flags 0" or "p 0", have the same form.
std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}
// Plain cast from pointer to guest address, valid because the tests run with the two equal.
uint64_t u(const void* p) { return (uint64_t)(uintptr_t)p; }

// Notes p->mem as it stands during the call, so a record of 0x8000000000 also proves that the span
// was chosen before the back end was asked.
int spy_pool_init(pool_t* p) {
    spy.calls.push_back("pool_init " + hex(u(p->mem)));
    return spy.init_answer;
}
// The front end must call this before it resets p->mem to the game's storage; otherwise the record
// would not show the address that pool_init reported.
void spy_pool_fini(pool_t* p) { spy.calls.push_back("pool_fini " + hex(u(p->mem))); }
// Notes the virtual pool's address and the number of requests but not their contents, so tests can
// tell one batch of two from two single calls.
int spy_map_virtual(pool_t* v, int n, const void*) {
    spy.calls.push_back("map_virtual " + hex(u(v->mem)) + " " + std::to_string(n));
    return spy.map_answer;
}
void spy_guest_written(uint64_t a, uint64_t n) { spy.calls.push_back("guest_written " + hex(a) + " " + hex(n)); }
void spy_guest_read(uint64_t a, uint64_t n) {
    std::string s = "guest_read " + hex(a) + " " + hex(n);
    // The byte is read at the moment of the call, which lets a test prove what memory held when
    // the report arrived.
    if (spy.watch) s += " watched " + std::to_string(*spy.watch);
    spy.calls.push_back(s);
}

GfxBackend make_spy() {
    // Starting from the null back end keeps every entry that the spy does not replace filled in as
    // the null back end has it.
    GfxBackend b = gfx_null_backend;
    // The name shows up in the front end's refusal line ("the spy back end refused pool ..."),
    // which a test matches.
    b.name = "spy";
    b.pool_init = spy_pool_init;
    b.pool_fini = spy_pool_fini;
    b.pool_map_virtual = spy_map_virtual;
    b.guest_written = spy_guest_written;
    b.guest_read = spy_guest_read;
    return b;
}
// Static storage matters: gfx_backend_use gets its address, and TearDown does not install another
// back end.
const GfxBackend spy_backend = make_spy();

// Flushes handed on to the GPU memory code (this definition replaces the empty default).
std::vector<std::string> flushed;

// ---- helpers ----

struct Pools : ::testing::Test {
    // Every record handed out by rec(), refused ones included, so made.back() is the record of the
    // latest attempt even when pool() returned null.
    std::vector<pool_t*> made;
    std::vector<void*> storage;
    void SetUp() override {
        gfx_backend_use(&spy_backend);
        // Restores accepting answers, an empty call list and no watched byte, so a refusal set by
        // one test cannot reach the next.
        spy = Spy{};
        flushed.clear();
    }
    void TearDown() override {
        // Records that were refused or already finalised have magic 0, and finalising those does
        // nothing, so the whole list can be walked without tracking state. It comes first because
        // the records must still exist here.
        for (pool_t* p : made) nvn_pool_finalize(p);
        // The cast undoes the one in rec(): the memory was made as a uint8_t array and must be
        // deleted as one.
        for (pool_t* p : made) delete[] (uint8_t*)p;
        for (void* s : storage) free(s);
        // Trace bits are global and add log lines and flush counts, which would break exact
        // comparisons in later tests.
        rt_trace = 0;
    }
    pool_t* rec() {
        // The trailing () zero-fills the record. With magic 0, Initialize cannot mistake leftover
        // bytes for a live pool whose span has to be given back first. The size is the NVN storage
        // constant, not sizeof(pool_t).
        pool_t* p = (pool_t*)new uint8_t[NVN_MEMORY_POOL_STORAGE]();
        made.push_back(p);
        return p;
    }
    uint8_t* mem(uint64_t n) {
        // Rounds up to whole 64 KiB blocks, since aligned_alloc wants a size that is a multiple of
        // the alignment: 0x18000 becomes 0x20000, and 0x10000 stays as it is.
        void* s = aligned_alloc(K64, (n + K64 - 1) / K64 * K64);
        storage.push_back(s);
        return (uint8_t*)s;
    }
    // A pool record initialised with these flags, storage and size; null when refused.
    pool_t* pool(uint32_t flags, uint8_t* storage_at, uint64_t size, std::string* log = nullptr) {
        pool_t* p = rec();
        const pool_builder_t b{nullptr, storage_at, size, flags};
        // Captured even when the caller wants no log. GoogleTest allows one stderr capture at a
        // time, so a test must not be capturing when it calls pool() or window_pool().
        testing::internal::CaptureStderr();
        const bool ok = nvn_pool_initialize(p, &b);
        const std::string err = testing::internal::GetCapturedStderr();
        if (log) *log = err;
        return ok ? p : nullptr;
    }
    // The shortest way into the GPU-only window: a virtual pool without CPU access takes a span
    // and needs no storage from the test.
    pool_t* window_pool(uint64_t size = K64) { return pool(VIRTUAL | CPU_NO_ACCESS, nullptr, size); }
};

// Calls an entry point as the guest would: arguments go to x0 upwards and the answer is read from
// x0. The registers start at zero. For an entry that leaves x0 alone, the result is simply the
// first argument.
uint64_t call(void (*entry)(Cpu*), std::initializer_list<uint64_t> args) {
    Cpu c{};
    int i = 0;
    for (uint64_t a : args) c.x[i++] = a;
    entry(&c);
    return c.x[0];
}

// ---- placement ----

TEST_F(Pools, PlacementRulesAndTheirLines) {
    uint8_t* s = mem(0x20000);
    char sp[32];
    snprintf(sp, sizeof sp, "%p", (void*)s);
    struct Row {
        uint32_t flags;
        // Whether the builder gets the test's storage or a null pointer; several rows differ from
        // a good one in this alone.
        bool storage;
        uint64_t size;
        bool ok;
        int where;  // 0 the storage, 1 the window's start
        std::string line;
    } rows[] = {
        {0, true, 0x18000, true, 0, ""},  // a plain pool has no size rule
        {CPU_NO_ACCESS, true, 0x123, true, 0, ""},
        {0, false, K64, false, 0, "nvn: MemoryPoolInitialize: pool without storage, flags 0 size 0x10000\n"},
        {PHYSICAL | VIRTUAL, true, K64, false, 0, "nvn: pool flags 0x300 are both PHYSICAL and VIRTUAL\n"},
        {PHYSICAL, true, 0x18000, false, 0, "nvn: physical pool size 0x18000 is not a multiple of 64 KiB\n"},
        {VIRTUAL | CPU_NO_ACCESS, false, 0, false, 0, "nvn: virtual pool size 0 is not a multiple of 64 KiB\n"},
        {VIRTUAL | CPU_NO_ACCESS, true, K64, false, 0, std::string("nvn: virtual pool given storage ") + sp + "\n"},
        {VIRTUAL, false, K64, false, 0, "nvn: CPU-visible virtual pool (flags 0x200, size 0x10000) refused\n"},
        {PHYSICAL | CPU_NO_ACCESS, false, K64, false, 0, "nvn: physical pool without storage\n"},
        {PHYSICAL | CPU_NO_ACCESS, true, 0x20000, true, 1, ""},
        {VIRTUAL | CPU_NO_ACCESS, false, 0x20000, true, 1, ""},
        {PHYSICAL | CPU_CACHED, true, 0x20000, true, 0,
         std::string("nvn: CPU-visible physical pool ") + sp + " (flags 0x104, size 0x20000) keeps the game's storage\n"},
    };
    for (const Row& r : rows) {
        std::string log;
        spy.calls.clear();
        pool_t* p = pool(r.flags, r.storage ? s : nullptr, r.size, &log);
        SCOPED_TRACE(hex(r.flags) + " " + hex(r.size));
        EXPECT_EQ(log_lines(log), r.line);
        ASSERT_EQ(p != nullptr, r.ok);
        if (!p) {
            // The record came zeroed from rec(), so this shows that a refused Initialize leaves no
            // magic behind.
            EXPECT_EQ(made.back()->magic, 0u);
            // The placement rules are checked before the back end is asked, so a refusal here must
            // leave it without any call.
            EXPECT_TRUE(spy.calls.empty());
            continue;
        }
        EXPECT_EQ(p->magic, NVN_MAGIC_POOL);
        EXPECT_EQ(p->size, r.size);
        EXPECT_EQ(p->game_mem, r.storage ? s : nullptr);
        EXPECT_EQ(u(p->mem), r.where ? WIN : u(s));
        // A nonzero span marks a pool that owns part of the window. A pool left in the game's
        // storage has 0, which later tells the front end that there is nothing to free.
        EXPECT_EQ(p->span, r.where ? r.size : 0);
        EXPECT_EQ(spy.calls, std::vector<std::string>{"pool_init " + hex(u(p->mem))});
        nvn_pool_finalize(p);  // frees the span for the next row
        EXPECT_EQ(p->magic, 0u);
        // After Finalize the address falls back to what the game supplied: the storage for a
        // physical pool that sat in the window, null for a virtual one.
        EXPECT_EQ(p->mem, p->game_mem);
        EXPECT_EQ(p->span, 0u);
    }
}

TEST_F(Pools, BackEndRefusalFailsThePoolAndFreesItsSpan) {
    // The span is taken before the back end is asked, so a refusal has to undo the placement as
    // well as fail the call.
    spy.init_answer = 0;
    std::string log;
    EXPECT_EQ(pool(VIRTUAL | CPU_NO_ACCESS, nullptr, K64, &log), nullptr);
    EXPECT_EQ(log_lines(log), "nvn: MemoryPoolInitialize: the spy back end refused pool 0x8000000000 (flags 0x201, size 0x10000)\n");
    EXPECT_EQ(made.back()->magic, 0u);
    // A refused pool must not stay in the index, where lookups would return a record that was
    // never initialised.
    EXPECT_EQ(nvn_pool_find(WIN, 1), nullptr);
    spy.init_answer = 1;
    pool_t* p = window_pool();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(u(p->mem), WIN);  // the refused pool's span was given back
}

TEST_F(Pools, SpansAreFirstFitAndReused) {
    pool_t* a = window_pool();
    pool_t* b = window_pool();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(u(a->mem), WIN);
    EXPECT_EQ(u(b->mem), WIN + K64);
    nvn_pool_finalize(a);
    pool_t* big = window_pool(2 * K64);  // the freed gap is too small
    ASSERT_NE(big, nullptr);
    // The gap at WIN holds 0x10000 bytes and b ends at WIN + 0x20000, so that end is the first
    // place with room for 0x20000.
    EXPECT_EQ(u(big->mem), WIN + 2 * K64);
    // A 64 KiB pool fills the gap left by a exactly. First fit must return there rather than go on
    // after big.
    pool_t* c = window_pool();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(u(c->mem), WIN);
}

TEST_F(Pools, WindowFullByCountOrByRoom) {
    std::string log;
    // Exactly one granule more than the window holds, so it is refused for room even though no
    // span is in use.
    EXPECT_EQ(pool(VIRTUAL | CPU_NO_ACCESS, nullptr, 0x1000000000ull + K64, &log), nullptr);
    EXPECT_EQ(log_lines(log), "nvn: GPU address window full, virtual pool of 0x1000010000 bytes refused\n");
    pool_t* whole = window_pool(0x1000000000ull);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(u(whole->mem), WIN);
    // The whole window must be released before the loop, or its first pool would already find no
    // room.
    nvn_pool_finalize(whole);

    // 1024 pools of 0x10000 take only 0x4000000 bytes of the window, so the refusal that follows
    // comes from the number of spans and not from lack of room.
    for (int i = 0; i < GVA_MAX; i++) ASSERT_NE(window_pool(), nullptr) << i;
    uint8_t* s = mem(K64);
    // A physical pool without CPU access draws on the same spans as the virtual ones, so it is
    // refused too, with its own kind named in the line.
    EXPECT_EQ(pool(PHYSICAL | CPU_NO_ACCESS, s, K64, &log), nullptr);
    EXPECT_EQ(log_lines(log), "nvn: GPU address window full, physical pool of 0x10000 bytes refused\n");
}

TEST_F(Pools, ReinitialisingALivePoolHandsItsSpanBack) {
    pool_t* p = window_pool();
    ASSERT_NE(p, nullptr);
    // Far more than the window's 1024 spans: each call gives the old span back first.
    for (int i = 0; i < GVA_MAX + 100; i++) {
        spy.calls.clear();
        const pool_builder_t b{nullptr, nullptr, K64, VIRTUAL | CPU_NO_ACCESS};
        ASSERT_TRUE(nvn_pool_initialize(p, &b)) << i;
        // A leaked span would show in the very first round: WIN would still be taken and the pool
        // would move to WIN + 0x10000.
        ASSERT_EQ(u(p->mem), WIN);
        // The old pool must end in the back end before the new one begins, because both have the
        // same address.
        ASSERT_EQ(spy.calls, (std::vector<std::string>{"pool_fini " + hex(WIN), "pool_init " + hex(WIN)}));
    }
    EXPECT_EQ(nvn_pool_find(WIN, K64), p);
    pool_t* q = window_pool();
    ASSERT_NE(q, nullptr);
    // After all those rounds only one span is held, so the next pool sits directly behind it.
    EXPECT_EQ(u(q->mem), WIN + K64);
}

// A pool that keeps game storage lying in the window holds no span of its own: ending it (by
// Finalize, by Initialize over it, or by a back-end refusal) must leave the live pool that owns
// the span at that address alone, or the next GPU-only pool would share its range.
TEST_F(Pools, StorageInTheWindowNeverFreesAnotherPoolsSpan) {
    enum How { FINALIZE, REINIT, REFUSED };
    for (How how : {FINALIZE, REINIT, REFUSED}) {
        SCOPED_TRACE(how);
        pool_t* owner = window_pool();
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(u(owner->mem), WIN);
        uint8_t* at = (uint8_t*)WIN;  // never dereferenced by the front end
        // Set only after the owner exists, so that just the plain pool is refused; it goes back to
        // 1 before next is made.
        if (how == REFUSED) spy.init_answer = 0;
        // With flags 0 the pool keeps the given address, so plain and owner have the same mem.
        // Only the span field tells which of them owns the range.
        pool_t* plain = pool(0, at, K64);
        spy.init_answer = 1;
        if (how != REFUSED) {
            ASSERT_NE(plain, nullptr);
            EXPECT_EQ(plain->span, 0u);
            if (how == FINALIZE) nvn_pool_finalize(plain);
            const pool_builder_t b{nullptr, mem(K64), K64, 0};
            if (how == REINIT) {
                // Initialize first ends the old pool at WIN and then takes ordinary storage; the
                // ending is the step under test.
                ASSERT_TRUE(nvn_pool_initialize(plain, &b));
            }
        }
        // Had the owner's span been freed by mistake, first fit would place this pool at WIN, on
        // top of the owner.
        pool_t* next = window_pool();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(u(next->mem), WIN + K64) << "the owner's span was freed by another pool";
        EXPECT_EQ(owner->span, K64);
        // The list also holds records from earlier cases, which are finalised already and skipped.
        // Without this the next case's owner would not land at WIN.
        for (pool_t* q : made) nvn_pool_finalize(q);  // an empty window for the next case
    }
}

// ---- the index ----

TEST_F(Pools, IndexFindsCoveringPoolsOnly) {
    uint8_t* s = mem(4 * K64);
    pool_t* a = pool(0, s, 2 * K64);
    pool_t* b = pool(0, s + 2 * K64, 2 * K64);
    // GPU_NO_ACCESS is what keeps this pool out of the index; it still takes the first span, which
    // pushes w to WIN + 0x10000.
    pool_t* hidden = pool(GPU_NO_ACCESS | CPU_NO_ACCESS | VIRTUAL, nullptr, K64);
    pool_t* w = window_pool();
    ASSERT_TRUE(a && b && hidden && w);
    EXPECT_EQ(nvn_pool_find(u(s), 2 * K64), a);
    // The last 16 bytes end exactly at a's end and still count as covered; one byte more crosses
    // into b, and a range must lie within a single pool.
    EXPECT_EQ(nvn_pool_find(u(s) + 2 * K64 - 16, 16), a);
    EXPECT_EQ(nvn_pool_find(u(s) + 2 * K64 - 16, 17), nullptr);  // straddles into b
    EXPECT_EQ(nvn_pool_find(u(s) + 2 * K64, 1), b);
    EXPECT_EQ(u(hidden->mem), WIN);  // placed, but never indexed
    EXPECT_EQ(nvn_pool_find(WIN, 1), nullptr);
    EXPECT_EQ(nvn_pool_find(WIN + K64, K64), w);
    nvn_pool_finalize(a);
    EXPECT_EQ(nvn_pool_find(u(s), 1), nullptr);
}

// ---- virtual mappings ----

TEST_F(Pools, MapVirtualValidatesEveryRequestFirst) {
    uint8_t* s = mem(4 * K64);
    pool_t* v = window_pool(4 * K64);
    pool_t* ph = pool(PHYSICAL, s, 2 * K64);
    pool_t* plain = pool(0, s, K64);
    ASSERT_TRUE(v && ph && plain);
    char php[32], plp[32];
    snprintf(php, sizeof php, "%p", (void*)ph);
    snprintf(plp, sizeof plp, "%p", (void*)plain);
    // The fields start with the source pool, the physical offset, the virtual offset and the size.
    // This one maps the first 64 KiB of ph at the start of v.
    const nvn_mapping_t good{ph, 0, 0, K64, 0, 0};
    struct Row {
        // Each row breaks one rule. 0x30000 + 0x20000 gives 0x50000, past the 0x40000 pool. In the
        // wrapping row, 0x7fffffffffff0000 + 0x8000000000010000 overflows to 0, so comparing the
        // sum with the pool size alone would let it through.
        nvn_mapping_t second;
        std::string line;
    } rows[] = {
        {{ph, 0, K64, K64 / 2, 0, 0}, "nvn: MapVirtual request 1 not 64 KiB aligned (v 0x10000 p 0 n 0x8000)"},
        {{ph, 0x100, K64, K64, 0, 0}, "nvn: MapVirtual request 1 not 64 KiB aligned (v 0x10000 p 0x100 n 0x10000)"},
        {{ph, 0, -(int64_t)K64, K64, 0, 0}, "nvn: MapVirtual request 1 has a negative or empty range"},
        {{ph, -1, 0, K64, 0, 0}, "nvn: MapVirtual request 1 has a negative or empty range"},
        {{ph, 0, 0, 0, 0, 0}, "nvn: MapVirtual request 1 has a negative or empty range"},
        {{ph, 0, 3 * K64, 2 * K64, 0, 0}, "nvn: MapVirtual request 1 exceeds the virtual pool (0x50000 > 0x40000)"},
        {{ph, 0, (int64_t)0x7fffffffffff0000, 0x8000000000010000ull, 0, 0},
         "nvn: MapVirtual request 1 exceeds the virtual pool (0 > 0x40000)"},  // wraps
        {{plain, 0, 0, K64, 0, 0}, std::string("nvn: MapVirtual request 1 source ") + plp + " is not a physical pool"},
        {{ph, K64, 0, 2 * K64, 0, 0}, "nvn: MapVirtual request 1 exceeds the physical pool (0x30000 > 0x20000)"},
    };
    for (const Row& r : rows) {
        // The bad request comes second on purpose: request 0 is valid, so a front end that mapped
        // while checking would already have called the back end.
        const nvn_mapping_t rq[2] = {good, r.second};
        spy.calls.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(nvn_pool_map_virtual(v, 2, rq));
        EXPECT_EQ(log_lines(testing::internal::GetCapturedStderr()), r.line + "\n");
        EXPECT_TRUE(spy.calls.empty()) << r.line;  // the good request was not mapped either
    }
    // A null source unmaps; a good batch reaches the back end once.
    const nvn_mapping_t ok[2] = {good, {nullptr, 0, 2 * K64, 2 * K64, 7, 0}};
    spy.calls.clear();
    EXPECT_TRUE(nvn_pool_map_virtual(v, 2, ok));
    // Two requests give one back-end call. The unmapping one covers 0x20000 to 0x40000, so a range
    // ending exactly at the pool's end is accepted.
    EXPECT_EQ(spy.calls, std::vector<std::string>{"map_virtual " + hex(WIN) + " 2"});

    struct Bad {
        pool_t* target;
        int32_t n;
        const nvn_mapping_t* rq;
        std::string line;
    } bad[] = {
        {ph, 1, ok, std::string("nvn: MapVirtual target ") + php + " is not a virtual pool"},
        {v, -1, ok, "nvn: MapVirtual with -1 requests at " + std::string([&] {
             char b[32];
             snprintf(b, sizeof b, "%p", (const void*)ok);
             return std::string(b);
         }())},
        {v, 1, nullptr, "nvn: MapVirtual with 1 requests at (nil)"},
    };
    for (const Bad& b : bad) {
        spy.calls.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(nvn_pool_map_virtual(b.target, b.n, b.rq));
        EXPECT_EQ(log_lines(testing::internal::GetCapturedStderr()), b.line + "\n");
        EXPECT_TRUE(spy.calls.empty());
    }
    // With a count of 0 the null list is accepted, whereas a count of 1 with a null list is
    // refused above.
    EXPECT_TRUE(nvn_pool_map_virtual(v, 0, nullptr));  // nothing to map
}

TEST_F(Pools, MapVirtualRefusedAfterValidationStopsTheProcess) {
    pool_t* v = window_pool(2 * K64);
    ASSERT_NE(v, nullptr);
    spy.map_answer = 0;
    // An unmapping request that passes every check, so the spy's 0 is the only reason left to
    // fail.
    const nvn_mapping_t rq{nullptr, 0, 0, K64, 0, 0};
    char want[160];
    snprintf(want, sizeof want, "FATAL: nvn: MapVirtual of 1 requests failed after validation; virtual pool %p is inconsistent",
             (void*)v);
    // EXPECT_EXIT runs the call in a child process, so the pool here stays intact for TearDown.
    // The text is matched as a regular expression.
    EXPECT_EXIT(nvn_pool_map_virtual(v, 1, &rq), testing::ExitedWithCode(70), want);
}

// ---- buffers ----

TEST_F(Pools, BufferInitialisationRules) {
    uint8_t* s = mem(K64);
    pool_t* p = pool(0, s, K64);
    // Zeroed, so it lacks the pool magic: a non-null pointer is not enough to pass as a pool.
    pool_t dead{};
    ASSERT_NE(p, nullptr);
    struct Row {
        pool_t* pool;
        int64_t off;
        // Offset plus size may reach the pool's end but not pass it: 0x10000 + 0 is fine, 0x100 +
        // 0x10000 is not. In the last row 1 + ~0 wraps to 0, so the sum alone cannot decide.
        uint64_t size;
        bool ok;
    } rows[] = {
        {p, 0, K64, true},      {p, K64, 0, true},          {p, 0x100, K64 - 0x100, true},
        {nullptr, 0, 1, false}, {&dead, 0, 1, false},       {p, -1, 1, false},
        {p, K64 + 1, 0, false}, {p, 0x100, K64, false},     {p, 1, ~0ull, false},
    };
    for (const Row& r : rows) {
        buf_t b;
        // A recognisable fill makes any write by a refused Initialize visible.
        memset(&b, 0xab, sizeof b);
        const buf_builder_t bb{nullptr, r.pool, r.off, r.size};
        EXPECT_EQ(nvn_buffer_initialize(&b, &bb), r.ok) << r.off << " " << r.size;
        if (r.ok) {
            EXPECT_EQ(b.magic, NVN_MAGIC_BUF);
            EXPECT_EQ(b.addr, u(s) + (uint64_t)r.off);
            EXPECT_EQ(b.size, r.size);
        } else {
            EXPECT_EQ(b.magic, 0xababababu);  // untouched
        }
    }
}

TEST_F(Pools, BuffersInTheWindowAndFlushes) {
    pool_t* w = pool(PHYSICAL | CPU_NO_ACCESS, mem(K64), K64);
    uint8_t* s = mem(K64);
    pool_t* p = pool(CPU_CACHED, s, K64);
    ASSERT_TRUE(w && p);
    buf_t bw, bp;
    const buf_builder_t bbw{nullptr, w, 0x100, 0x200}, bbp{nullptr, p, 0x100, 0x200};
    ASSERT_TRUE(nvn_buffer_initialize(&bw, &bbw));
    ASSERT_TRUE(nvn_buffer_initialize(&bp, &bbp));
    // Map answers with a CPU address, which a GPU-only pool lacks, so it gives 0 while GetAddress
    // still gives the GPU address.
    EXPECT_EQ(call(nvnp_nvnBufferMap, {u(&bw)}), 0u);
    EXPECT_EQ(call(nvnp_nvnBufferGetAddress, {u(&bw)}), WIN + 0x100);
    EXPECT_EQ(call(nvnp_nvnBufferMap, {u(&bp)}), u(s) + 0x100);
    EXPECT_EQ(call(nvnp_nvnBufferGetMemoryPool, {u(&bp)}), u(p));
    EXPECT_EQ(call(nvnp_nvnBufferGetMemoryOffset, {u(&bp)}), 0x100u);
    EXPECT_EQ(call(nvnp_nvnBufferGetSize, {u(&bp)}), 0x200u);

    spy.calls.clear();
    rt_trace = RT_TRACE_PERF;
    nvn_buffer_flush(&bp, 0x200, 0);  // at the end, empty: accepted, nothing reported
    // The report carries the pool's address plus the buffer's offset 0x100 plus 0x10, hence s +
    // 0x110.
    nvn_buffer_flush(&bp, 0x10, 0x20);
    nvn_buffer_flush(&bw, 0, 0x200);  // GPU-only: counted, not reported
    EXPECT_EQ(spy.calls, std::vector<std::string>{"guest_written " + hex(u(s) + 0x110) + " 0x20"});
    nvn_pool_flush(p, 0x8000, 0x10000);     // clipped to the pool
    nvn_pool_flush(p, -1, 0x10);            // counted only
    nvn_pool_flush(p, (int64_t)K64, 0x10);  // at the end: counted only
    nvn_pool_flush(nullptr, 0, 0x10);       // counted under "other"
    // Only the first pool flush is handed on, cut from 0x10000 to the 0x8000 bytes left after its
    // offset.
    EXPECT_EQ(flushed, std::vector<std::string>{hex(u(p)) + " 0x8000 0x8000"});
    uint64_t st[2][3][2];
    nvn_flush_stats(st);
    // The first row is pool flushes, the second buffer flushes, as pairs of calls and bytes. Bytes
    // are counted as asked, before clipping: 0x10000 + 0x10 + 0x10 = 0x10020 for p. The null pool
    // and the GPU-only pool share the last column.
    const uint64_t want[2][3][2] = {{{3, 0x10020}, {0, 0}, {1, 0x10}}, {{2, 0x20}, {0, 0}, {1, 0x200}}};
    EXPECT_EQ(memcmp(st, want, sizeof st), 0);
    nvn_flush_stats(st);  // drained
    const uint64_t zero[2][3][2] = {};
    EXPECT_EQ(memcmp(st, zero, sizeof st), 0);
    rt_trace = 0;
    nvn_buffer_flush(&bp, 0, 1);
    nvn_flush_stats(st);
    EXPECT_EQ(memcmp(st, zero, sizeof st), 0);  // counted only under the perf bit

    call(nvnp_nvnBufferFinalize, {u(&bp)});
    EXPECT_EQ(bp.magic, 0u);
    EXPECT_EQ(bp.addr, 0u);
}

TEST_F(Pools, BufferFlushOutsideTheBufferStopsTheProcess) {
    uint8_t* s = mem(K64);
    pool_t* p = pool(0, s, K64);
    ASSERT_NE(p, nullptr);
    buf_t b;
    const buf_builder_t bb{nullptr, p, 0, 0x20};
    ASSERT_TRUE(nvn_buffer_initialize(&b, &bb));
    // 0x11 + 0x10 is 0x21, one byte past the end. The plus and the brackets are escaped because
    // the message is a regular expression.
    EXPECT_EXIT(nvn_buffer_flush(&b, 0x11, 0x10), testing::ExitedWithCode(70),
                "FATAL: nvn: BufferFlushMappedRange 0x11\\+0x10 outside the buffer \\(0x20 bytes\\)");
    // An empty flush must still start within the buffer or at its end: 0x20 would be accepted,
    // 0x21 is not.
    EXPECT_EXIT(nvn_buffer_flush(&b, 0x21, 0), testing::ExitedWithCode(70),
                "FATAL: nvn: BufferFlushMappedRange 0x21\\+0 outside the buffer \\(0x20 bytes\\)");
    // As an unsigned value the offset is the largest possible, and adding 1 wraps to 0, so the
    // check cannot rest on the sum alone.
    EXPECT_EXIT(nvn_buffer_flush(&b, -1, 1), testing::ExitedWithCode(70),
                "FATAL: nvn: BufferFlushMappedRange 0xffffffffffffffff\\+0x1 outside the buffer \\(0x20 bytes\\)");
}

// ---- invalidation and memcpy ----

TEST_F(Pools, InvalidationIsClippedToThePoolAndSkippedInTheWindow) {
    uint8_t* s = mem(K64);
    pool_t* p = pool(0, s, K64);
    pool_t* w = window_pool();
    ASSERT_TRUE(p && w);
    spy.calls.clear();
    call(nvnp_nvnMemoryPoolInvalidateMappedRange, {u(p), K64, 0x10});             // at the end
    call(nvnp_nvnMemoryPoolInvalidateMappedRange, {u(p), 0, 0});                  // empty
    call(nvnp_nvnMemoryPoolInvalidateMappedRange, {u(p), ~0ull, 0x10});           // offset -1
    call(nvnp_nvnMemoryPoolInvalidateMappedRange, {u(w), 0, K64});                // GPU-only
    call(nvnp_nvnMemoryPoolInvalidateMappedRange, {u(p), 0x100, 0x20});           // inside
    call(nvnp_nvnMemoryPoolInvalidateMappedRange, {u(p), 0, 0x100000});           // the whole pool
    buf_t b{};
    call(nvnp_nvnBufferInvalidateMappedRange, {u(&b), 0, 0x10});                  // no effect
    // Seven invalidations leave two reports, the second cut from 0x100000 to the pool's 0x10000
    // bytes.
    EXPECT_EQ(spy.calls, (std::vector<std::string>{"guest_read " + hex(u(s) + 0x100) + " 0x20",
                                                   "guest_read " + hex(u(s)) + " 0x10000"}));
    EXPECT_EQ(call(nvnp_nvnMemoryPoolGetSize, {u(p)}), K64);
    EXPECT_EQ(call(nvnp_nvnMemoryPoolGetBufferAddress, {u(w)}), WIN);
    EXPECT_EQ(call(nvnp_nvnMemoryPoolMap, {u(w)}), 0u);  // no CPU access
    EXPECT_EQ(call(nvnp_nvnMemoryPoolMap, {u(p)}), u(s));
}

TEST_F(Pools, MemcpyReportsLargeSourcesBeforeCopying) {
    EXPECT_EQ(hostfn_override("memcpy"), &ov_memcpy);
    std::vector<uint8_t> src(4096), dst(4096, 0);
    // The first source byte is 1, so the watched destination byte changes from 0 as soon as a copy
    // has run.
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 7 + 1);
    spy.watch = &dst[0];
    // 1023 bytes is the largest copy that goes unreported; the next one, of 1024, is reported.
    EXPECT_EQ(call(ov_memcpy, {u(dst.data()), u(src.data()), 1023}), u(dst.data()));
    EXPECT_TRUE(spy.calls.empty());
    EXPECT_EQ(memcmp(dst.data(), src.data(), 1023), 0);
    EXPECT_EQ(dst[1023], 0);
    // Sets the watched byte back to 0, or it would read 1 from the previous copy. The size is
    // unchanged, so the vector does not reallocate and spy.watch stays valid.
    dst.assign(4096, 0);
    EXPECT_EQ(call(ov_memcpy, {u(dst.data()), u(src.data()), 1024}), u(dst.data()));
    // Reported first: the destination still held 0 when the back end heard of the read.
    EXPECT_EQ(spy.calls, std::vector<std::string>{"guest_read " + hex(u(src.data())) + " 0x400 watched 0"});
    EXPECT_EQ(memcmp(dst.data(), src.data(), 1024), 0);
    // Overlapping ranges copy as a move does.
    std::vector<uint8_t> ref = src;
    memmove(ref.data() + 100, ref.data(), 2000);
    spy.watch = nullptr;
    // The destination starts 100 bytes into the source, so a plain forward copy would read bytes
    // it had already overwritten.
    call(ov_memcpy, {u(src.data() + 100), u(src.data()), 2000});
    EXPECT_EQ(src, ref);
    EXPECT_EQ(call(ov_memcpy, {0, 0, 0}), 0u);  // nothing to copy, null pointers allowed
}

// ---- builders and trace lines ----

TEST_F(Pools, BuildersThroughTheEntryPoints) {
    pool_builder_t pb;
    // Filled with junk so that fields which SetDefaults fails to write would show.
    memset(&pb, 0xcd, sizeof pb);
    call(nvnp_nvnMemoryPoolBuilderSetDefaults, {u(&pb)});
    EXPECT_EQ(pb.dev, nullptr);  // the whole builder, the device too
    EXPECT_EQ(call(nvnp_nvnMemoryPoolBuilderGetFlags, {u(&pb)}), 0u);
    call(nvnp_nvnMemoryPoolBuilderSetDevice, {u(&pb), 0x1234});
    call(nvnp_nvnMemoryPoolBuilderSetStorage, {u(&pb), 0x50000, 0x20000});
    // Only the low 32 bits are flags; the junk in the upper half of the register must be dropped,
    // leaving 0x104.
    call(nvnp_nvnMemoryPoolBuilderSetFlags, {u(&pb), 0xffffffff00000104ull});
    EXPECT_EQ(call(nvnp_nvnMemoryPoolBuilderGetDevice, {u(&pb)}), 0x1234u);
    EXPECT_EQ(call(nvnp_nvnMemoryPoolBuilderGetMemory, {u(&pb)}), 0x50000u);
    EXPECT_EQ(call(nvnp_nvnMemoryPoolBuilderGetSize, {u(&pb)}), 0x20000u);
    EXPECT_EQ(call(nvnp_nvnMemoryPoolBuilderGetFlags, {u(&pb)}), 0x104u);

    buf_builder_t bb;
    memset(&bb, 0xcd, sizeof bb);
    call(nvnp_nvnBufferBuilderSetDevice, {u(&bb), 0x1234});
    call(nvnp_nvnBufferBuilderSetStorage, {u(&bb), 0x5678, 0x100, 0x200});
    EXPECT_EQ(u(bb.pool), 0x5678u);
    EXPECT_EQ(bb.off, 0x100);
    EXPECT_EQ(bb.size, 0x200u);
    call(nvnp_nvnBufferBuilderSetDefaults, {u(&bb)});
    EXPECT_EQ(u(bb.dev), 0x1234u);  // the device is kept
    EXPECT_EQ(bb.pool, nullptr);
    EXPECT_EQ(bb.off, 0);
    EXPECT_EQ(bb.size, 0u);

    // Initialize and MapVirtual answer through x0; Finalize of a record without the magic is a no-op.
    pool_t* p = rec();
    const pool_builder_t vb{nullptr, nullptr, K64, VIRTUAL | CPU_NO_ACCESS};
    EXPECT_EQ(call(nvnp_nvnMemoryPoolInitialize, {u(p), u(&vb)}), 1u);
    EXPECT_EQ(call(nvnp_nvnMemoryPoolGetFlags, {u(p)}), (uint64_t)(VIRTUAL | CPU_NO_ACCESS));
    const nvn_mapping_t rq{nullptr, 0, 0, K64, 0, 0};
    // The count is taken from the low 32 bits as well: 0xffffffff00000001 means one request,
    // matching the single rq.
    EXPECT_EQ(call(nvnp_nvnMemoryPoolMapVirtual, {u(p), 0xffffffff00000001ull, u(&rq)}), 1u);
    call(nvnp_nvnMemoryPoolFinalize, {u(p)});
    // Drops the pool_fini of the first Finalize, so the check below sees only what the second one
    // does.
    spy.calls.clear();
    call(nvnp_nvnMemoryPoolFinalize, {u(p)});
    EXPECT_TRUE(spy.calls.empty());
}

TEST_F(Pools, GfxTraceLines) {
    rt_trace = RT_TRACE_GFX;
    std::string log;
    pool_t* p = pool(VIRTUAL | CPU_NO_ACCESS, nullptr, K64, &log);
    ASSERT_NE(p, nullptr);
    char want[200];
    snprintf(want, sizeof want, "nvn: MemoryPool %p mem 0x8000000000 size 0x10000 flags 0x201 storage (nil)\n", (void*)p);
    EXPECT_EQ(log_lines(log), want);
    pool_t* bad = pool(PHYSICAL, nullptr, K64, &log);
    EXPECT_EQ(bad, nullptr);
    // The reason for the refusal comes first, then the trace line, which shows the address as
    // (nil) because no placement was made.
    snprintf(want, sizeof want,
             "nvn: physical pool without storage\nnvn: MemoryPool %p mem (nil) size 0x10000 flags 0x100 storage (nil) failed\n",
             (void*)made.back());
    EXPECT_EQ(log_lines(log), want);
    const nvn_mapping_t rq{nullptr, 0, 0, K64, 0, 0};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(nvn_pool_map_virtual(p, 1, &rq));
    EXPECT_EQ(log_lines(testing::internal::GetCapturedStderr()), "nvn: MapVirtual pool 0x8000000000, 1 requests\n");
}

}  // namespace

// The front end's calls of nvn_pool_flushed, wrapped at link time (-Wl,--wrap).
extern "C" void __wrap__Z16nvn_pool_flushedP6pool_tmm(pool_t* pool, uint64_t off, uint64_t size) {
    // Stores the range as the front end passes it, after clipping. The linker matches the wrapped
    // function by its mangled name, which encodes the parameter types, so changing them means
    // changing this symbol and the link option too.
    flushed.push_back(hex(u(pool)) + " " + hex(off) + " " + hex(size));
}
