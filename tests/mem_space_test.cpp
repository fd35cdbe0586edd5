// The guest address space on the sample game: layout, heap, physical memory, stack moves,
// QueryMemory on every kind of region, module data permissions, the kernel-region allocator,
// the host area, freezing and thawing, written pages, lazy heap touches and readability.
//
// The space is laid out once per process with a 4 GiB pool (a KEZ_APP_POOL that needs 64 bits)
// and the sample's modules loaded; every test leaves the heap empty and unmaps what it mapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/game_host.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "platform/platform.h"

namespace mem_space_test {

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4 * KiB;
constexpr uint64_t POOL = 0x100000000;

volatile uint8_t& b8(uint64_t a) { return *(volatile uint8_t*)a; }
volatile uint64_t& u64(uint64_t a) { return *(volatile uint64_t*)a; }

const RtGuestLayout& L() { return *mem_layout(); }
uint64_t B() { return L().aslr.base; }
uint64_t A() { return L().alias.base; }

const RtLoaded* module(const char* name) {
    for (int i = 0; i < ldr_count(); i++)
        if (!strcmp(ldr_module(i)->name, name)) return ldr_module(i);
    return nullptr;
}

uint64_t modules_bytes() {
    uint64_t sum = 0;
    for (int i = 0; i < ldr_count(); i++) sum += ldr_module(i)->size;
    return (sum + PAGE - 1) & ~(PAGE - 1);
}

uint64_t info(uint32_t id) {
    uint64_t v = 0xdead;
    EXPECT_EQ(mem_info(id, &v), 1) << id;
    return v;
}

RtMemoryInfo query(uint64_t a) {
    RtMemoryInfo mi;
    memset(&mi, 0xcc, sizeof mi);
    EXPECT_EQ(mem_query(a, &mi), 0u);
    return mi;
}

std::string describe(const RtMemoryInfo& m) {
    char buf[160];
    snprintf(buf, sizeof buf, "{%#llx, %#llx, state %u, attr %u, perm %u}", (unsigned long long)m.base,
             (unsigned long long)m.size, m.state, m.attribute, m.permission);
    return buf;
}

void expect_query(uint64_t a, uint64_t base, uint64_t size, uint32_t state, uint32_t attr, uint32_t perm) {
    RtMemoryInfo m = query(a);
    RtMemoryInfo want{base, size, state, attr, perm, 0, 0, 0};
    EXPECT_EQ(describe(m), describe(want)) << "at " << std::hex << a;
    EXPECT_EQ(m.ipc_count, 0u);
    EXPECT_EQ(m.device_count, 0u);
}

std::vector<uint64_t> written(uint64_t a, uint64_t n, bool reset) {
    std::vector<uint64_t> pages(4096);
    uint64_t c = reset ? mem_written_pages(a, n, pages.data(), pages.size()) : mem_written_peek(a, n, pages.data(), pages.size());
    if (c == ~0ull) return {~0ull};
    pages.resize(c);
    return pages;
}

struct Mem : ::testing::Test {
    static void SetUpTestSuite() {
        if (mem_layout()->pool) return;
        plat_setenv("KEZ_APP_POOL", "0x100000000");
        game_host_load();
        mem_init();
        ldr_load("sample-game/exefs");
    }
    void TearDown() override {
        uint64_t hb;
        mem_set_heap_size(0, &hb);
    }
};

TEST_F(Mem, LayoutAndGetInfo) {
    // The sample's modules sit at 128 GiB: the block goes to 4 GiB, the alias region to 12 GiB.
    EXPECT_EQ(B(), 4 * GiB);
    EXPECT_EQ(L().aslr.size, (1ull << 39) - 4 * GiB);
    EXPECT_EQ(L().stack.base, B() + 256 * MiB);
    EXPECT_EQ(L().heap.base, B() + 0xa0000000);
    EXPECT_EQ(A(), 12 * GiB);
    EXPECT_EQ(L().pool, POOL);
    mem_init();  // a second call changes nothing
    EXPECT_EQ(A(), 12 * GiB);

    uint64_t hb;
    ASSERT_EQ(mem_set_heap_size(4 * MiB, &hb), 0u);
    ASSERT_EQ(mem_map_physical(A(), 128 * KiB), 0u);
    struct Row {
        uint32_t id;
        uint64_t want;
    } rows[] = {
        {2, A()},
        {3, 64 * GiB},
        {4, L().heap.base},
        {5, 4 * GiB},
        {6, POOL},
        {21, POOL},
        {7, modules_bytes() + 0x420000},
        {22, modules_bytes() + 0x420000},
        {12, B()},
        {13, (1ull << 39) - B()},
        {14, L().stack.base},
        {15, 2 * GiB},
        {16, 0x2000000},
        {17, 0x1018000},
        {28, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(info(r.id), r.want) << "GetInfo " << r.id;
    uint64_t v = 77;
    EXPECT_EQ(mem_info(1, &v), 0);
    EXPECT_EQ(mem_info(8, &v), 0);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(mem_unmap_physical(A(), 128 * KiB), 0u);
}

TEST_F(Mem, HeapSizeRulesAndLazyCommits) {
    uint64_t hb = 0;
    ASSERT_EQ(mem_set_heap_size(64 * MiB, &hb), 0u);
    EXPECT_EQ(hb, L().heap.base);
    struct Case {
        uint64_t size;
        uint32_t want;
    } cases[] = {
        {3 * MiB, MEM_ERR_STATE},
        {4 * GiB + 2 * MiB, MEM_ERR_STATE},
        {POOL - modules_bytes() + 2 * MiB, MEM_ERR_STATE},  // with the modules beyond the pool
        {1, MEM_ERR_STATE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mem_set_heap_size(c.size, &hb), c.want) << std::hex << c.size;
        EXPECT_EQ(info(7), modules_bytes() + 64 * MiB) << "the heap keeps its size";
    }

    // Lazily committed: nothing is committed until touched, and the first touch is invisible.
    uint64_t e;
    EXPECT_EQ(plat_mem_state((void*)(hb + 10 * MiB), hb + 64 * MiB, &e), PLAT_MEM_RESERVED);
    uint64_t f0 = plat_mem_lazy_faults();
    b8(hb + 10 * MiB + 5) = 0x42;
    EXPECT_EQ(b8(hb + 10 * MiB + 5), 0x42);
    EXPECT_EQ(plat_mem_lazy_faults(), f0 + 1);
    expect_query(hb + 10 * MiB, hb, 64 * MiB, MEM_STATE_NORMAL, 0, MEM_PERM_RW);

    // Shrinking gives the pages back; growing again reads zero.
    ASSERT_EQ(mem_set_heap_size(2 * MiB, &hb), 0u);
    expect_query(hb + 10 * MiB, hb + 2 * MiB, B() + MEM_BLOCK_SIZE - hb - 2 * MiB, MEM_STATE_FREE, 0, 0);
    EXPECT_FALSE(mem_guest_readable(hb + 10 * MiB, 8));
    ASSERT_EQ(mem_set_heap_size(64 * MiB, &hb), 0u);
    EXPECT_EQ(b8(hb + 10 * MiB + 5), 0);
    // The largest heap that fits beside the modules.
    EXPECT_EQ(mem_set_heap_size((POOL - modules_bytes()) & ~(2 * MiB - 1), &hb), 0u);
}

TEST_F(Mem, PhysicalMemoryKeepsMappedPagesAndCountsThePool) {
    const uint64_t a = A() + 16 * MiB;
    ASSERT_EQ(mem_map_physical(a, 64 * KiB), 0u);
    u64(a + 8) = 0x1234;
    u64(a + 60 * KiB) = 0x5678;
    // Over a range whose first half is mapped: the first half keeps its contents, the second
    // half reads zero.
    ASSERT_EQ(mem_map_physical(a, 128 * KiB), 0u);
    EXPECT_EQ(u64(a + 8), 0x1234u);
    EXPECT_EQ(u64(a + 60 * KiB), 0x5678u);
    for (uint64_t o = 64 * KiB; o < 128 * KiB; o += 8) ASSERT_EQ(u64(a + o), 0u) << o;
    expect_query(a + 100 * KiB, a, 128 * KiB, MEM_STATE_NORMAL, 0, MEM_PERM_RW);
    expect_query(a - PAGE, A(), 16 * MiB, MEM_STATE_FREE, 0, 0);
    EXPECT_EQ(info(7), modules_bytes() + 128 * KiB);

    struct Bad {
        uint64_t addr, size;
        uint32_t want;
    } bad[] = {
        {a, 0, MEM_ERR_ADDRESS},
        {a + 100, PAGE, MEM_ERR_ADDRESS},
        {a, PAGE + 1, MEM_ERR_ADDRESS},
        {A() - PAGE, 2 * PAGE, MEM_ERR_REGION},
        {A() + 64 * GiB - PAGE, 2 * PAGE, MEM_ERR_REGION},
        {L().heap.base, PAGE, MEM_ERR_REGION},
    };
    for (const Bad& c : bad) {
        EXPECT_EQ(mem_map_physical(c.addr, c.size), c.want) << std::hex << c.addr << "+" << c.size;
        EXPECT_EQ(mem_unmap_physical(c.addr, c.size), c.want) << std::hex << c.addr << "+" << c.size;
    }
    // Beyond the pool, counting the heap, the modules and what is mapped already.
    uint64_t hb;
    ASSERT_EQ(mem_set_heap_size(1 * GiB, &hb), 0u);
    uint64_t room = POOL - modules_bytes() - 1 * GiB - 128 * KiB;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mem_map_physical(A() + 1 * GiB, room + PAGE), MEM_ERR_LIMIT);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("MapPhysicalMemory 0x340000000+"), std::string::npos) << log;
    // Pages mapped already are not counted twice: exactly the room left fits.
    EXPECT_EQ(mem_map_physical(a, room + 128 * KiB), 0u);
    EXPECT_EQ(info(7), POOL);
    ASSERT_EQ(mem_unmap_physical(a, room + 128 * KiB), 0u);
    EXPECT_EQ(info(7), modules_bytes() + 1 * GiB);
    expect_query(a, A(), 64 * GiB, MEM_STATE_FREE, 0, 0);
}

TEST_F(Mem, StackMovesCopyAndHideTheSource) {
    const uint64_t S = L().stack.base;
    uint64_t hb;
    ASSERT_EQ(mem_set_heap_size(8 * MiB, &hb), 0u);
    const uint64_t src = hb + 1 * MiB, dst = S + 16 * MiB, n = 64 * KiB;
    for (uint64_t o = 0; o < n; o += 8) u64(src + o) = o ^ 0x5a5a;

    // A source half inside the heap: refused, logged for the first four times only.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) EXPECT_EQ(mem_map(dst, hb + 8 * MiB - 32 * KiB, n), MEM_ERR_REGION);
    std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("[RED] mem: MapMemory of a stack from ", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 4u) << log;

    struct Bad {
        uint64_t dst, src, size;
        uint32_t want;
    } bad[] = {
        {dst, src, 0, MEM_ERR_ADDRESS},
        {dst + 8, src, n, MEM_ERR_ADDRESS},
        {dst, src + 8, n, MEM_ERR_ADDRESS},
        {hb + 4 * MiB, src, n, MEM_ERR_REGION},          // destination outside the stack region
        {S + 2 * GiB - PAGE, src, 2 * PAGE, MEM_ERR_REGION},
        {dst, A() + 1 * MiB, n, MEM_ERR_REGION},         // alias pages not mapped
        {dst, MEM_KERNEL_BASE, n, MEM_ERR_REGION},
    };
    for (const Bad& c : bad) EXPECT_EQ(mem_map(c.dst, c.src, c.size), c.want) << std::hex << c.dst << " " << c.src;

    ASSERT_EQ(mem_map(dst, src, n), 0u);
    for (uint64_t o = 0; o < n; o += 8) ASSERT_EQ(u64(dst + o), o ^ 0x5a5a) << o;
    EXPECT_FALSE(plat_mem_readable((void*)src, 8));
    EXPECT_FALSE(mem_guest_readable(src + 100, 8)) << "a moved stack's source is not readable";
    EXPECT_TRUE(mem_guest_readable(src - 16, 8));
    expect_query(dst + 4 * KiB, dst, n, MEM_STATE_STACK, 0, MEM_PERM_RW);
    expect_query(src + 4 * KiB, src, n, MEM_STATE_NORMAL, MEM_ATTR_MOVED, MEM_PERM_NONE);
    // The answers around them stop at them.
    expect_query(B(), B(), dst - B(), MEM_STATE_FREE, 0, 0);
    expect_query(dst + n, dst + n, hb - dst - n, MEM_STATE_FREE, 0, 0);
    expect_query(hb, hb, src - hb, MEM_STATE_NORMAL, 0, MEM_PERM_RW);
    expect_query(src + n, src + n, hb + 8 * MiB - src - n, MEM_STATE_NORMAL, 0, MEM_PERM_RW);

    // Overlapping a moved stack's destination or source, or unmapping what is not mapped.
    EXPECT_EQ(mem_map(dst + 32 * KiB, src + 2 * MiB, n), MEM_ERR_STATE);
    EXPECT_EQ(mem_map(dst + 1 * MiB, src + 32 * KiB, n), MEM_ERR_STATE);
    EXPECT_EQ(mem_unmap(dst, src, n / 2), MEM_ERR_STATE);
    EXPECT_EQ(mem_unmap(dst + 1 * MiB, src, n), MEM_ERR_STATE);

    // The heap cannot shrink from under a moved stack's source.
    EXPECT_EQ(mem_set_heap_size(0, &hb), MEM_ERR_STATE);
    EXPECT_EQ(info(7), modules_bytes() + 8 * MiB);

    // Unmapping copies the stack back, source readable again, destination gone.
    u64(dst + 16) = 0xfeed;
    ASSERT_EQ(mem_unmap(dst, src, n), 0u);
    EXPECT_EQ(u64(src + 16), 0xfeedu);
    EXPECT_EQ(u64(src + 24), 24u ^ 0x5a5a);
    EXPECT_TRUE(mem_guest_readable(src + 100, 8));
    uint64_t e;
    EXPECT_EQ(plat_mem_state((void*)dst, dst + n, &e), PLAT_MEM_RESERVED);
    expect_query(dst, B(), hb - B(), MEM_STATE_FREE, 0, 0);

    // An alias source: its physical memory cannot be unmapped while a stack sits on it.
    ASSERT_EQ(mem_map_physical(A() + 1 * MiB, 128 * KiB), 0u);
    ASSERT_EQ(mem_map(dst, A() + 1 * MiB, n), 0u);
    EXPECT_EQ(mem_unmap_physical(A() + 1 * MiB + 64 * KiB - PAGE, 2 * PAGE), MEM_ERR_REGION);
    expect_query(A() + 1 * MiB + 64 * KiB, A() + 1 * MiB + 64 * KiB, 64 * KiB, MEM_STATE_NORMAL, 0, MEM_PERM_RW);
    ASSERT_EQ(mem_unmap(dst, A() + 1 * MiB, n), 0u);
    EXPECT_EQ(mem_unmap_physical(A() + 1 * MiB, 128 * KiB), 0u);
}

TEST_F(Mem, QueryMemoryOnEveryKindOfRegion) {
    const RtLoaded* m = module("main");
    const RtLoaded* s = module("sdk");
    ASSERT_TRUE(m && s);
    uint64_t hb;
    ASSERT_EQ(mem_set_heap_size(6 * MiB, &hb), 0u);
    const uint64_t text = (m->text_end + PAGE - 1) & ~(PAGE - 1);
    const uint64_t top = 1ull << 39;
    struct Row {
        const char* what;
        uint64_t addr, base, size;
        uint32_t state, attr, perm;
    } rows[] = {
        {"above 2^39", top + 5, top, 0 - top, MEM_STATE_INACCESSIBLE, 0, 0},
        {"below the block", 0x1000, 0, B(), MEM_STATE_FREE, 0, 0},
        {"stack region", L().stack.base + 5 * MiB, B(), hb - B(), MEM_STATE_FREE, 0, 0},
        {"heap", hb + 5 * MiB, hb, 6 * MiB, MEM_STATE_NORMAL, 0, MEM_PERM_RW},
        {"after the heap", hb + 6 * MiB, hb + 6 * MiB, B() + MEM_BLOCK_SIZE - hb - 6 * MiB, MEM_STATE_FREE, 0, 0},
        {"host area", B() + MEM_HOST_AREA_OFF, hb + 6 * MiB, B() + MEM_BLOCK_SIZE - hb - 6 * MiB, MEM_STATE_FREE, 0, 0},
        {"alias", A() + 5 * GiB, A(), 64 * GiB, MEM_STATE_FREE, 0, 0},
        {"module text", m->base + 8, m->base, text, MEM_STATE_CODE, 0, MEM_PERM_RX},
        {"module rodata", m->base + text, m->base + text, m->data_off - text, MEM_STATE_CODE, 0, MEM_PERM_R},
        {"module data", s->base + s->data_off + 8, s->base + s->data_off, s->size - s->data_off, MEM_STATE_CODE_DATA, 0,
         MEM_PERM_RW},
        {"kernel region", MEM_KERNEL_BASE + 77, MEM_KERNEL_BASE, MEM_KERNEL_SIZE, MEM_STATE_THREAD_LOCAL, 0, MEM_PERM_RW},
        {"host functions", MEM_HOSTFN_BASE + 0x40, MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE, MEM_STATE_INACCESSIBLE, 0, 0},
        {"between block and alias", B() + MEM_BLOCK_SIZE + 4 * KiB, B() + MEM_BLOCK_SIZE, A() - B() - MEM_BLOCK_SIZE,
         MEM_STATE_CODE, 0, MEM_PERM_RX},
        {"after the alias", A() + 64 * GiB + 4 * KiB, A() + 64 * GiB, m->base - A() - 64 * GiB, MEM_STATE_CODE, 0,
         MEM_PERM_RX},
        {"unloaded module place", s->base + s->size, s->base + s->size, MEM_KERNEL_BASE - s->base - s->size,
         MEM_STATE_CODE, 0, MEM_PERM_RX},
        {"after the host functions", MEM_HOSTFN_BASE + MEM_HOSTFN_SIZE, MEM_HOSTFN_BASE + MEM_HOSTFN_SIZE,
         top - MEM_HOSTFN_BASE - MEM_HOSTFN_SIZE, MEM_STATE_CODE, 0, MEM_PERM_RX},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        expect_query(r.addr, r.base, r.size, r.state, r.attr, r.perm);
    }
    // Mapped alias pages form runs of their own.
    ASSERT_EQ(mem_map_physical(A() + 8 * MiB, 64 * KiB), 0u);
    expect_query(A() + 8 * MiB + 64 * KiB, A() + 8 * MiB + 64 * KiB, 64 * GiB - 8 * MiB - 64 * KiB, MEM_STATE_FREE, 0, 0);
    expect_query(A() + 8 * MiB, A() + 8 * MiB, 64 * KiB, MEM_STATE_NORMAL, 0, MEM_PERM_RW);
    ASSERT_EQ(mem_unmap_physical(A() + 8 * MiB, 64 * KiB), 0u);
}

// QueryMemory's alias runs skip whole 2 MiB chunks and 8 pages at a time: runs that start or end
// on and beside those boundaries, and at both ends of the region, answer exactly as a page walk.
TEST_F(Mem, QueryMemoryAliasRunsAtChunkEdges) {
    const uint64_t end = A() + 64 * GiB;
    struct Range {
        uint64_t at, size;
    } const mapped[] = {
        {A(), PAGE},                                // the region's first page
        {A() + 2 * MiB - PAGE, 2 * MiB + 2 * PAGE},  // one page before a chunk to one page after the next
        {A() + 8 * MiB, 2 * MiB},                   // exactly one chunk
        {A() + 12 * MiB + 8 * PAGE, 8 * PAGE},      // one 8-page word
        {A() + 12 * MiB + 17 * PAGE, 9 * PAGE},
        {end - 6 * MiB - 3 * PAGE, 6 * MiB + 3 * PAGE},  // to the region's end
    };
    for (const Range& r : mapped) ASSERT_EQ(mem_map_physical(r.at, r.size), 0u) << std::hex << r.at;
    // The ranges neither touch nor overlap: a mapped address answers its range, a free one the
    // gap between its neighbours.
    auto expect_run = [&](uint64_t a) {
        uint64_t lo = A(), hi = end;
        for (const Range& r : mapped) {
            if (a >= r.at && a < r.at + r.size) return expect_query(a, r.at, r.size, MEM_STATE_NORMAL, 0, MEM_PERM_RW);
            if (r.at + r.size <= a && r.at + r.size > lo) lo = r.at + r.size;
            if (r.at > a && r.at < hi) hi = r.at;
        }
        expect_query(a, lo, hi - lo, MEM_STATE_FREE, 0, 0);
    };
    const uint64_t probes[] = {
        A(), A() + PAGE, A() + 2 * MiB - PAGE, A() + 2 * MiB, A() + 4 * MiB, A() + 4 * MiB + PAGE,
        A() + 4 * MiB + 2 * PAGE, A() + 8 * MiB - PAGE, A() + 9 * MiB, A() + 10 * MiB, A() + 12 * MiB + 8 * PAGE + 7,
        A() + 12 * MiB + 16 * PAGE, A() + 12 * MiB + 25 * PAGE, A() + 12 * MiB + 26 * PAGE, A() + 5 * GiB,
        end - 6 * MiB - 4 * PAGE, end - 6 * MiB - 3 * PAGE, end - PAGE,
    };
    for (uint64_t a : probes) {
        SCOPED_TRACE(testing::Message() << "alias + " << std::hex << a - A());
        expect_run(a);
    }
    for (const Range& r : mapped) ASSERT_EQ(mem_unmap_physical(r.at, r.size), 0u);
    expect_query(end - PAGE, A(), 64 * GiB, MEM_STATE_FREE, 0, 0);
}

TEST_F(Mem, ModuleDataPermissionsAndAttributes) {
    const RtLoaded* m = module("main");
    ASSERT_TRUE(m);
    const uint64_t data = m->base + m->data_off, dsize = m->size - m->data_off;
    ASSERT_GE(dsize, 4 * PAGE);
    const uint64_t p = data + PAGE;
    struct Bad {
        uint64_t addr, size;
        uint32_t perm, want;
    } bad[] = {
        {p + 8, PAGE, 1, MEM_ERR_ADDRESS},
        {p, 0, 1, MEM_ERR_SIZE},
        {p, PAGE + 8, 1, MEM_ERR_SIZE},
        {p, PAGE, 2, MEM_ERR_PERMISSION},
        {p, PAGE, 5, MEM_ERR_PERMISSION},
        {m->base, PAGE, 1, MEM_ERR_STATE},               // the code part
        {data + dsize - PAGE, 2 * PAGE, 1, MEM_ERR_STATE},  // past the module's end
        {L().heap.base, PAGE, 1, MEM_ERR_STATE},
    };
    for (const Bad& c : bad) EXPECT_EQ(mem_set_permission(c.addr, c.size, c.perm), c.want) << std::hex << c.addr;

    testing::internal::CaptureStderr();
    ASSERT_EQ(mem_set_permission(p, PAGE, MEM_PERM_R), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    char line[128];
    snprintf(line, sizeof line, "main data permission +%#llx size 0x1000 perm 1", (unsigned long long)(p - m->base));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    uint64_t e;
    EXPECT_EQ(plat_mem_state((void*)p, p + PAGE, &e), PLAT_PROT_READ);
    expect_query(p, p, PAGE, MEM_STATE_CODE_DATA, 0, MEM_PERM_R);
    expect_query(data, data, PAGE, MEM_STATE_CODE_DATA, 0, MEM_PERM_RW);
    expect_query(p + PAGE, p + PAGE, dsize - 2 * PAGE, MEM_STATE_CODE_DATA, 0, MEM_PERM_RW);

    // No access: the host page is shut and host code is told not to read it.
    ASSERT_EQ(mem_set_permission(p, PAGE, MEM_PERM_NONE), 0u);
    EXPECT_EQ(plat_mem_state((void*)p, p + PAGE, &e), PLAT_PROT_NONE);
    EXPECT_FALSE(mem_guest_readable(p + 16, 8));
    EXPECT_FALSE(mem_guest_readable(data, 2 * PAGE));
    EXPECT_TRUE(mem_guest_readable(data, PAGE));
    EXPECT_TRUE(mem_guest_readable(m->base, 16));
    // A stack cannot be moved out of it (the copy would fault); from readable data it can.
    const uint64_t dst = L().stack.base + 64 * MiB;
    EXPECT_EQ(mem_map(dst, p - PAGE, 2 * PAGE), MEM_ERR_STATE);
    ASSERT_EQ(mem_map(dst, p + PAGE, PAGE), 0u);
    EXPECT_FALSE(mem_guest_readable(p + PAGE, 8));
    expect_query(p + PAGE, p + PAGE, PAGE, MEM_STATE_NORMAL, MEM_ATTR_MOVED, MEM_PERM_NONE);
    ASSERT_EQ(mem_unmap(dst, p + PAGE, PAGE), 0u);
    EXPECT_TRUE(mem_guest_readable(p + PAGE, 8));
    ASSERT_EQ(mem_set_permission(p, PAGE, MEM_PERM_RW), 0u);
    EXPECT_TRUE(mem_guest_readable(p + 16, 8));
    u64(p + 16) = 1;

    // The attribute: only mask and value 0x10; afterwards the permission stays.
    EXPECT_EQ(mem_set_attribute(p, PAGE, 0x8, 0x8), MEM_ERR_PERMISSION);
    EXPECT_EQ(mem_set_attribute(p, PAGE, 0x10, 0), MEM_ERR_PERMISSION);
    EXPECT_EQ(mem_set_attribute(p + 8, PAGE, 0x10, 0x10), MEM_ERR_ADDRESS);
    EXPECT_EQ(mem_set_attribute(m->base, PAGE, 0x10, 0x10), MEM_ERR_STATE);
    ASSERT_EQ(mem_set_attribute(p, PAGE, 0x10, 0x10), 0u);
    expect_query(p, p, PAGE, MEM_STATE_CODE_DATA, MEM_ATTR_LOCKED, MEM_PERM_RW);
    EXPECT_EQ(mem_set_permission(p - PAGE, 2 * PAGE, MEM_PERM_R), MEM_ERR_STATE);
    EXPECT_EQ(plat_mem_state((void*)(p - PAGE), p, &e), PLAT_PROT_RW) << "a refused change changes nothing";
}

TEST_F(Mem, KernelRegionAllocator) {
    uint8_t* z = (uint8_t*)mem_kernel_alloc(0, 0);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ((uint64_t)z % 64, 0u);
    uint8_t* a = (uint8_t*)mem_kernel_alloc(100, 4096);
    EXPECT_EQ((uint64_t)a % 4096, 0u);
    uint8_t* b = (uint8_t*)mem_kernel_alloc(512, 16);
    uint8_t* c = (uint8_t*)mem_kernel_alloc(64 * KiB, 64 * KiB);
    EXPECT_EQ((uint64_t)c % (64 * KiB), 0u);
    for (uint8_t* p : {z, a, b, c}) {
        EXPECT_GE((uint64_t)p, MEM_KERNEL_BASE);
        EXPECT_LT((uint64_t)p, MEM_KERNEL_BASE + MEM_KERNEL_SIZE);
    }
    // Blocks never overlap: a 4 KiB-class block holds 4 KiB.
    EXPECT_TRUE((uint64_t)b >= (uint64_t)a + 4096 || (uint64_t)b + 512 <= (uint64_t)a);
    memset(b, 0xee, 512);
    mem_kernel_free(b, 512);
    uint8_t* again = (uint8_t*)mem_kernel_alloc(512, 16);
    EXPECT_EQ(again, b);
    for (int i = 0; i < 512; i++) ASSERT_EQ(again[i], 0) << i;
    mem_kernel_free(nullptr, 100);  // ignored
    expect_query((uint64_t)again, MEM_KERNEL_BASE, MEM_KERNEL_SIZE, MEM_STATE_THREAD_LOCAL, 0, MEM_PERM_RW);
    EXPECT_TRUE(mem_guest_readable((uint64_t)again, 512));
}

TEST_F(Mem, KernelRegionAllocatorStopsOnMisuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mem_kernel_alloc(64, 3), testing::ExitedWithCode(70), "FATAL: mem_kernel_alloc: alignment 0x3");
    EXPECT_EXIT(mem_kernel_alloc(64, 128 * KiB), testing::ExitedWithCode(70), "FATAL: mem_kernel_alloc: alignment 0x20000");
    EXPECT_EXIT(mem_kernel_alloc(32 * GiB, 0), testing::ExitedWithCode(70), "FATAL: mem_kernel_alloc: 0x800000000 bytes");
    EXPECT_EXIT(mem_kernel_alloc(512 * MiB, 0), testing::ExitedWithCode(70), "FATAL: kernel region exhausted \\(0x20000000 bytes\\)");
    EXPECT_EXIT(mem_kernel_free((void*)0x1000, 64), testing::ExitedWithCode(70),
                "FATAL: mem_kernel_free\\(0x1000\\): not in the kernel region");
}

TEST_F(Mem, HostArea) {
    const uint64_t area = B() + MEM_HOST_AREA_OFF;
    EXPECT_EQ(mem_host_alloc(0, 0), 0u);
    uint64_t a = mem_host_alloc(100, 0);
    ASSERT_NE(a, 0u);
    EXPECT_GE(a, area);
    EXPECT_EQ(a % PAGE, 0u);
    uint64_t e;
    EXPECT_EQ(plat_mem_state((void*)a, a + PAGE, &e), PLAT_PROT_RW);
    EXPECT_EQ(b8(a + 99), 0);
    b8(a + 99) = 1;
    uint64_t b = mem_host_alloc(0x80000, 64 * KiB);
    EXPECT_EQ(b % (64 * KiB), 0u);
    EXPECT_GE(b, a + PAGE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mem_host_alloc(512 * MiB, 0), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("memory: host area full (0x20000000 bytes asked)"), std::string::npos) << log;
}

TEST_F(Mem, FreezeAndThaw) {
    const uint64_t g = A() + 32 * MiB;  // two granules of mapped alias pages
    ASSERT_EQ(mem_map_physical(g, 4 * MiB), 0u);
    uint64_t frozen, freezes, fault_thaws, other;
    mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);

    EXPECT_EQ(mem_freeze(g + 4 * KiB), 0);  // not a granule's start
    EXPECT_EQ(mem_freeze(MEM_KERNEL_BASE), 0);  // outside the block and the alias region
    EXPECT_EQ(mem_freeze(g), 1);
    EXPECT_EQ(mem_freeze(g), 1);
    EXPECT_TRUE(mem_frozen(g + 1 * MiB));
    EXPECT_FALSE(mem_frozen(g + 2 * MiB));
    mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);
    EXPECT_EQ(frozen, 1u);
    EXPECT_EQ(freezes, 1u) << "freezing twice counts once";
    uint64_t e;
    EXPECT_EQ(plat_mem_state((void*)g, g + MEM_GRANULE, &e), PLAT_PROT_READ);

    // A guest write thaws it once; the write lands, and is among the written pages.
    written(g, MEM_GRANULE, true);
    u64(g + 12 * KiB) = 0xabc;
    u64(g + 20 * KiB) = 0xdef;
    EXPECT_EQ(u64(g + 12 * KiB), 0xabcu);
    EXPECT_FALSE(mem_frozen(g));
    mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);
    EXPECT_EQ(frozen, 0u);
    EXPECT_EQ(fault_thaws, 1u);
    EXPECT_EQ(written(g, MEM_GRANULE, true), (std::vector<uint64_t>{g + 12 * KiB, g + 20 * KiB}));

    // mem_thaw of a granule that is not frozen still keeps it from freezing for 5 seconds.
    mem_thaw(g + 2 * MiB + 100, 1);
    EXPECT_EQ(mem_freeze(g + 2 * MiB), 0);
    mem_thaw(g, 0);  // nothing
    EXPECT_EQ(mem_freeze(g), 1);
    mem_thaw(g + 1 * MiB, 1);
    EXPECT_FALSE(mem_frozen(g));
    mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);
    EXPECT_EQ(freezes, 1u);
    EXPECT_EQ(fault_thaws, 0u);
    EXPECT_EQ(other, 1u);

    // A memory change thaws first (the fourth kind, counted with the other thaws).
    const uint64_t h = A() + 40 * MiB;
    ASSERT_EQ(mem_map_physical(h, 1 * MiB), 0u);
    ASSERT_EQ(mem_freeze(h), 1);
    ASSERT_EQ(mem_map_physical(h + 1 * MiB, 1 * MiB), 0u);
    EXPECT_FALSE(mem_frozen(h));
    EXPECT_EQ(plat_mem_state((void*)h, h + MEM_GRANULE, &e), PLAT_PROT_RW);
    mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);
    EXPECT_EQ(other, 1u);

    // Lazily committed heap pages refuse a freeze until touched; then it holds.
    uint64_t hb;
    ASSERT_EQ(mem_set_heap_size(4 * MiB, &hb), 0u);
    EXPECT_EQ(mem_freeze(hb), 0);
    mem_touch(hb, MEM_GRANULE);
    EXPECT_EQ(mem_freeze(hb), 1);
    b8(hb + 5) = 5;
    EXPECT_FALSE(mem_frozen(hb));

    EXPECT_EQ(mem_unmap_physical(g, 4 * MiB), 0u);
    EXPECT_EQ(mem_unmap_physical(h, 2 * MiB), 0u);
}

// A granule beyond the heap's end has nothing committed, so it freezes without a protection.
// When the lazy heap grows over it, its pages are opened by a guest write or mem_touch without
// a commit of ours: the growth thaws it, and it can be frozen again (and watches) afterwards.
TEST_F(Mem, HeapGrowthThawsWhatItOpens) {
    struct Case {
        const char* what;
        void (*open)(uint64_t a);
    } cases[] = {
        {"guest write", [](uint64_t a) { b8(a + 5) = 5; }},
        {"mem_touch", [](uint64_t a) { mem_touch(a, MEM_GRANULE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t hb, frozen, freezes, fault_thaws, other;
        ASSERT_EQ(mem_set_heap_size(4 * MiB, &hb), 0u);
        const uint64_t g = hb + 4 * MiB;
        mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);
        ASSERT_EQ(mem_freeze(g), 1);
        ASSERT_EQ(mem_set_heap_size(8 * MiB, &hb), 0u);
        EXPECT_FALSE(mem_frozen(g)) << "the growth opens the granule";
        c.open(g);
        EXPECT_FALSE(mem_frozen(g));
        mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);
        EXPECT_EQ(frozen, 0u);
        EXPECT_EQ(other, 1u);
        // Committed now: a freeze protects it, and the next write thaws it by its fault.
        ASSERT_EQ(mem_freeze(g), 1);
        b8(g + 64 * KiB) = 6;
        EXPECT_FALSE(mem_frozen(g));
        mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other);
        EXPECT_EQ(fault_thaws, 1u);
        ASSERT_EQ(mem_set_heap_size(0, &hb), 0u);
    }
}

TEST_F(Mem, WrittenPagesAfterAResetIncludingSystemCallWrites) {
    uint64_t hb;
    ASSERT_EQ(mem_set_heap_size(8 * MiB, &hb), 0u);
    mem_touch(hb, 4 * MiB);
    written(hb, 8 * MiB, true);
    EXPECT_TRUE(written(hb, 8 * MiB, false).empty());

    b8(hb + 3 * PAGE) = 1;
    b8(hb + 4 * MiB) = 1;  // a lazy commit: the whole committed block counts as written
    std::vector<uint64_t> w = written(hb, 8 * MiB, false);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0], hb + 3 * PAGE);
    EXPECT_NE(std::find(w.begin(), w.end(), hb + 4 * MiB), w.end());
    mem_touch(hb, 8 * MiB);  // what is committed now counts as written too
    written(hb, 8 * MiB, true);

    // A read system call into watched pages.
    std::string path = ::testing::TempDir() + "mem_space_syscall." + std::to_string(plat_process_id()) + ".bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::string data(2 * PAGE, 'q');
        out.write(data.data(), (std::streamsize)data.size());
    }
    PlatFile* f = plat_file_open(path.c_str());
    ASSERT_NE(f, nullptr);
    void* dst = (void*)(hb + 6 * PAGE);
    // The kernel cannot take the write fault itself: the read opens the pages as a fault would.
    EXPECT_EQ(plat_file_pread(f, dst, 2 * PAGE, 0), (int64_t)(2 * PAGE));
    plat_file_close(f);
    remove(path.c_str());
    EXPECT_EQ(b8(hb + 7 * PAGE + 9), 'q');
    EXPECT_EQ(written(hb, 8 * MiB, true), (std::vector<uint64_t>{hb + 6 * PAGE, hb + 7 * PAGE}));

    // Questions outside the watched regions, or crossing their ends.
    struct Out {
        uint64_t addr, size;
    } out[] = {
        {A() + 64 * GiB - PAGE, 2 * PAGE},
        {B() - PAGE, 2 * PAGE},
        {MEM_KERNEL_BASE, PAGE},
        {L().heap.base, 1ull << 40},
    };
    for (const Out& o : out) EXPECT_EQ(written(o.addr, o.size, false), std::vector<uint64_t>{~0ull}) << std::hex << o.addr;
    uint64_t page;
    EXPECT_EQ(mem_written_pages(hb, 0, &page, 1), 0u);
    EXPECT_EQ(mem_written_pages(hb, PAGE, &page, 0), 0u);
}

TEST_F(Mem, TouchAndReadability) {
    uint64_t hb;
    ASSERT_EQ(mem_set_heap_size(16 * MiB, &hb), 0u);
    uint64_t e;
    mem_touch(hb + 5 * MiB, 0);
    EXPECT_EQ(plat_mem_state((void*)(hb + 5 * MiB), hb + 16 * MiB, &e), PLAT_MEM_RESERVED);
    // Widened to 64 KiB boundaries and cut to the heap.
    mem_touch(hb + 5 * MiB + 100, 10);
    EXPECT_EQ(plat_mem_state((void*)(hb + 5 * MiB), hb + 16 * MiB, &e), PLAT_PROT_RW);
    EXPECT_GE(e, hb + 5 * MiB + 64 * KiB);
    mem_touch(hb + 16 * MiB - 4, 1 * MiB);
    EXPECT_EQ(plat_mem_state((void*)(hb + 16 * MiB), hb + 17 * MiB, &e), PLAT_MEM_RESERVED);

    const RtLoaded* m = module("sdk");
    ASSERT_TRUE(m);
    struct Case {
        const char* what;
        uint64_t addr, size;
        int want;
    } cases[] = {
        {"heap", hb + 9 * MiB, 64, 1},
        {"heap end", hb + 16 * MiB - 8, 8, 1},
        {"past the heap", hb + 16 * MiB - 8, 16, 0},
        {"module", m->base + 16, 64, 1},
        {"host functions", MEM_HOSTFN_BASE, 16, 0},
        {"kernel region, never allocated", MEM_KERNEL_BASE + 200 * MiB, 16, 0},
        {"wraps", ~0ull - 8, 16, 0},
        {"alias, unmapped", A() + 5 * MiB, 8, 0},
        {"above 2^39", 1ull << 39, 8, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(mem_guest_readable(c.addr, c.size), c.want) << c.what;
}

std::string run(const std::string& env) {
    std::string cmd = env + " ./kez-vantor --selftest 2>&1; echo \"exit=$?\"";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// The module window and the other fixed ranges must be free; when they are not, the process runs
// itself again, counting in KEZ_REEXEC. At 20 it stops at once without starting another copy.
TEST(MemProcess, StopsAtTheTwentiethAttemptWithoutAnotherCopy) {
    std::string out = run("KEZ_SAMPLE_VARIANT=layout_low KEZ_REEXEC=20");
    EXPECT_NE(out.find("FATAL: memory: a 7 GiB stack and heap block below 2^39 is not free after 20 attempts\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("FATAL"), out.rfind("FATAL")) << "one copy, one stop:\n" << out;
    EXPECT_NE(out.find("exit=70"), std::string::npos) << out;
}

TEST(MemProcess, ApplicationPoolOfZeroStops) {
    std::string out = run("KEZ_APP_POOL=0");
    EXPECT_NE(out.find("FATAL: memory: KEZ_APP_POOL '0' is not a byte count above 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=70"), std::string::npos) << out;
}

}  // namespace
}  // namespace mem_space_test
