// The guest frame walk that the crash report and the supervisor-call and IPC backtraces share:
// where it stops, over frame records laid out in host memory (guest addresses are host
// addresses), and the readability test it uses, which must answer without waiting and count
// what would need a commit as unreadable.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/crash.h"
#include "platform/platform.h"

namespace crash_walk_test {

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t SPAN = 64 * MiB + 64 * KiB;
// A page of the span that nobody may read.
constexpr uint64_t NO_ACCESS = 64 * KiB - 4 * KiB;

// Host memory for the records: 64 MiB and a little more, with one no-access page.
uint64_t span() {
    static uint64_t base = [] {
        auto* p = (uint8_t*)plat_mem_alloc(SPAN);
        if (!p || !plat_mem_protect(p + NO_ACCESS, 4 * KiB, PLAT_PROT_NONE)) return (uint64_t)0;
        return (uint64_t)(uintptr_t)p;
    }();
    return base;
}

// One frame record at an offset of the span: its next frame pointer (an offset of the span, or
// a raw value) and the return address the walk must report for it.
struct Rec {
    uint64_t at;
    uint64_t next;
    bool raw;
};

uint64_t ret_of(uint64_t at) { return 0x2000000000ull + at; }

void lay(uint64_t base, const std::vector<Rec>& recs) {
    for (const Rec& r : recs) {
        auto* w = (uint64_t*)(uintptr_t)(base + r.at);
        w[0] = r.raw ? r.next : base + r.next;
        w[1] = ret_of(r.at);
    }
}

TEST(CrashWalk, StopsWhereTheChainEnds) {
    const uint64_t base = span();
    ASSERT_NE(base, 0u);
    struct Case {
        const char* name;
        uint64_t fp;  // offset of the span; ~0 for x29 = 0
        uint64_t fp_add;  // added to the start (an odd or 4-aligned x29)
        std::vector<Rec> recs;
        std::vector<uint64_t> want;  // offsets of the records reported
    };
    const uint64_t Z = ~0ull;
    const Case cases[] = {
        {"x29 zero", Z, 0, {}, {}},
        {"x29 odd", 0x100, 1, {{0x100, 0, true}}, {}},
        {"x29 a multiple of 4, not of 8", 0x100, 4, {{0x100, 0, true}}, {}},
        {"a chain to a zero frame pointer", 0x100, 0, {{0x100, 0x200, false}, {0x200, 0, true}}, {0x100, 0x200}},
        {"a chain looping back to an older frame", 0x100, 0,
         {{0x100, 0x200, false}, {0x200, 0x300, false}, {0x300, 0x100, false}}, {0x100, 0x200, 0x300}},
        {"a successor equal to its frame", 0x100, 0, {{0x100, 0x100, false}}, {0x100}},
        {"a successor not a multiple of 8", 0x100, 0, {{0x100, 0x204, false}, {0x200, 0, true}}, {0x100}},
        {"a successor 64 MiB above", 0x100, 0, {{0x100, 0x100 + 64 * MiB, false}, {0x100 + 64 * MiB, 0, true}},
         {0x100}},
        {"a successor 8 bytes less than 64 MiB above", 0x100, 0,
         {{0x100, 0x100 + 64 * MiB - 8, false}, {0x100 + 64 * MiB - 8, 0, true}}, {0x100, 0x100 + 64 * MiB - 8}},
        {"an unreadable successor", 0x100, 0, {{0x100, NO_ACCESS + 0x10, false}}, {0x100}},
        {"a record running into an unreadable page", 0x100, 0, {{0x100, NO_ACCESS - 8, false}}, {0x100}},
        {"an unreadable first frame", NO_ACCESS, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay(base, c.recs);
        const uint64_t fp = c.fp == Z ? 0 : base + c.fp + c.fp_add;
        uint64_t ret[CRASH_GUEST_FRAMES];
        const int n = crash_guest_frames(fp, ret, CRASH_GUEST_FRAMES);
        std::vector<uint64_t> got(ret, ret + n), want;
        for (uint64_t at : c.want) want.push_back(ret_of(at));
        EXPECT_EQ(got, want);
    }
}

// A chain longer than any limit: the crash report's 32 frames, the supervisor-call backtrace's
// 31 and the IPC backtrace's 23, each from the innermost frame on.
TEST(CrashWalk, StopsAtItsLimit) {
    const uint64_t base = span();
    ASSERT_NE(base, 0u);
    std::vector<Rec> recs;
    for (uint64_t i = 0; i < 40; i++) recs.push_back({0x10000 + 0x40 * i, 0x10000 + 0x40 * (i + 1), false});
    lay(base, recs);
    for (int limit : {CRASH_GUEST_FRAMES, 31, 23, 1}) {
        SCOPED_TRACE(limit);
        uint64_t ret[40];
        ASSERT_EQ(crash_guest_frames(base + 0x10000, ret, limit), limit);
        for (int i = 0; i < limit; i++) EXPECT_EQ(ret[i], ret_of(0x10000 + 0x40 * (uint64_t)i)) << i;
    }
    EXPECT_EQ(CRASH_GUEST_FRAMES, 32);
}

// Inside the runtime's reservations: committed pages are readable at once; reserved pages of the
// lazy range are readable for plat_mem_readable (a touch commits them) but not here, where a
// commit would need the memory lock inside a signal handler; reserved and no-access pages never.
TEST(CrashWalk, ReadableWithoutWaitingCountsOnlyCommittedPages) {
    auto* a = (uint8_t*)(uintptr_t)0x5a00000000ull;
    ASSERT_TRUE(plat_mem_reserve(a, 4 * MiB, 0));
    ASSERT_TRUE(plat_mem_commit(a, 64 * KiB));
    ASSERT_TRUE(plat_mem_protect(a + 60 * KiB, 4 * KiB, PLAT_PROT_NONE));
    ASSERT_TRUE(plat_mem_protect(a + 56 * KiB, 4 * KiB, PLAT_PROT_READ));
    plat_mem_lazy((uint64_t)(uintptr_t)(a + 2 * MiB), 2 * MiB);
    struct Case {
        const char* name;
        uint64_t off, n;
        int readable, nowait;
    };
    const Case cases[] = {
        {"committed", 0, 16, 1, 1},
        {"read-only", 56 * KiB, 16, 1, 1},
        {"no access", 60 * KiB, 16, 0, 0},
        {"running from read-only into no access", 60 * KiB - 8, 16, 0, 0},
        {"reserved", 1 * MiB, 16, 0, 0},
        {"reserved in the lazy range", 3 * MiB, 16, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat_mem_readable(a + c.off, c.n), c.readable);
        EXPECT_EQ(plat_mem_readable_nowait(a + c.off, c.n), c.nowait);
    }
    // Host memory outside the reservations: by the process's own mappings.
    std::string s = "on the host heap";
    EXPECT_EQ(plat_mem_readable_nowait(s.data(), s.size()), 1);
    EXPECT_EQ(plat_mem_readable_nowait((const void*)16, 8), 0);
}

}  // namespace
}  // namespace crash_walk_test
