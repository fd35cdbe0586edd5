// The platform layer's memory services: reservations and their page states, lazy commits from
// the fault handler, software write watching (including writes made by a system call), the
// write-fault hook and the crash hook.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "re_util.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t PAGE = 4 * KiB;

// Every test works in its own 4 GiB slot far above anything the process maps by itself.
uint8_t* slot(int i) { return (uint8_t*)(0x4000000000ull + (uint64_t)i * 0x100000000ull); }

volatile uint8_t* at(uint8_t* p, uint64_t off) { return (volatile uint8_t*)(p + off); }

int state(const void* p, uint64_t limit, uint64_t* end) { return plat_mem_state(p, limit, end); }

// The write-fault hook of the tests: counts calls, remembers the last address and, when asked,
// opens the faulting page.
struct HookLog {
    int calls = 0;
    uint64_t last = 0;
    bool open = false;
} g_hook;

int test_hook(uint64_t addr) {
    g_hook.calls++;
    g_hook.last = addr;
    if (!g_hook.open) return 0;
    return plat_mem_protect((void*)(addr & ~(PAGE - 1)), PAGE, PLAT_PROT_RW);
}

struct MemPlat : ::testing::Test {
    void SetUp() override {
        g_hook = HookLog{};
        plat_mem_fault_hook(test_hook);
    }
};

std::vector<uint64_t> written(void* p, uint64_t n, int reset, uint64_t max = 4096) {
    std::vector<uint64_t> pages(max);
    uint64_t c = plat_mem_written(p, n, pages.data(), max, reset);
    if (c == ~0ull) return {~0ull};
    pages.resize(c);
    return pages;
}

TEST_F(MemPlat, ReserveRefusesRangesInUseAndLeavesNothingBehind) {
    uint8_t* a = slot(0);
    ASSERT_TRUE(plat_mem_reserve(a, 1 * MiB, 0));
    EXPECT_FALSE(plat_mem_reserve(a, 1 * MiB, 0));
    // Half of it free, half taken: refused, and the free half stays free.
    EXPECT_FALSE(plat_mem_reserve(a - 512 * KiB, 1 * MiB, 0));
    uint64_t end = 0;
    EXPECT_EQ(state(a - 512 * KiB, (uint64_t)a, &end), PLAT_MEM_FREE);
    EXPECT_EQ(end, (uint64_t)a);
    EXPECT_EQ(state(a, (uint64_t)a + 4 * MiB, &end), PLAT_MEM_RESERVED);
    EXPECT_EQ(end, (uint64_t)a + 1 * MiB);
    // Not page aligned.
    EXPECT_FALSE(plat_mem_reserve(a + 2 * MiB + 100, 64 * KiB, 0));
}

TEST_F(MemPlat, StatesOfCommittedProtectedAndDecommittedRuns) {
    uint8_t* a = slot(1);
    ASSERT_TRUE(plat_mem_reserve(a, 1 * MiB, 0));
    ASSERT_TRUE(plat_mem_commit(a + 64 * KiB, 256 * KiB));
    ASSERT_TRUE(plat_mem_protect(a + 128 * KiB, 64 * KiB, PLAT_PROT_READ));
    ASSERT_TRUE(plat_mem_protect(a + 192 * KiB, 16 * KiB, PLAT_PROT_NONE));
    const uint64_t lim = (uint64_t)a + 1 * MiB;
    struct Case {
        uint64_t off, limit;
        int want;
        uint64_t end;
    } cases[] = {
        {0, lim, PLAT_MEM_RESERVED, 64 * KiB},
        {64 * KiB, lim, PLAT_PROT_RW, 128 * KiB},
        {100 * KiB, lim, PLAT_PROT_RW, 128 * KiB},
        {128 * KiB, lim, PLAT_PROT_READ, 192 * KiB},
        {130 * KiB, (uint64_t)a + 160 * KiB, PLAT_PROT_READ, 160 * KiB},  // clamped to the limit
        {192 * KiB, lim, PLAT_PROT_NONE, 208 * KiB},
        {208 * KiB, lim, PLAT_PROT_RW, 320 * KiB},
        {320 * KiB, lim, PLAT_MEM_RESERVED, 1 * MiB},
    };
    for (const Case& c : cases) {
        uint64_t end = 0;
        EXPECT_EQ(state(a + c.off, c.limit, &end), c.want) << "offset " << c.off;
        EXPECT_EQ(end, (uint64_t)a + c.end) << "offset " << c.off;
    }
    // Protecting reserved pages is refused and changes nothing.
    EXPECT_FALSE(plat_mem_protect(a, 128 * KiB, PLAT_PROT_READ));
    uint64_t end = 0;
    EXPECT_EQ(state(a + 64 * KiB, lim, &end), PLAT_PROT_RW);

    // Decommitted pages are reserved again and read zero once committed again.
    memset(a + 64 * KiB, 0x5a, 64 * KiB);
    ASSERT_TRUE(plat_mem_decommit(a + 64 * KiB, 64 * KiB));
    EXPECT_EQ(state(a + 64 * KiB, lim, &end), PLAT_MEM_RESERVED);
    EXPECT_FALSE(plat_mem_readable(a + 64 * KiB, 1));
    ASSERT_TRUE(plat_mem_commit(a + 64 * KiB, 64 * KiB));
    for (uint64_t o = 0; o < 64 * KiB; o += 512) ASSERT_EQ(*at(a, 64 * KiB + o), 0) << o;
    // A commit over committed pages keeps their contents.
    *at(a, 80 * KiB) = 7;
    ASSERT_TRUE(plat_mem_commit(a + 64 * KiB, 64 * KiB));
    EXPECT_EQ(*at(a, 80 * KiB), 7);
}

TEST_F(MemPlat, ReadableFollowsPageStates) {
    uint8_t* a = slot(2);
    ASSERT_TRUE(plat_mem_reserve(a, 1 * MiB, 0));
    ASSERT_TRUE(plat_mem_commit(a, 512 * KiB));
    ASSERT_TRUE(plat_mem_protect(a + 64 * KiB, 4 * KiB, PLAT_PROT_READ));
    ASSERT_TRUE(plat_mem_protect(a + 128 * KiB, 4 * KiB, PLAT_PROT_NONE));
    plat_mem_lazy((uint64_t)a + 768 * KiB, 128 * KiB);
    struct Case {
        uint64_t off, n;
        int want;
    } cases[] = {
        {0, 64 * KiB, 1},               // read-write
        {60 * KiB, 8 * KiB, 1},         // into read-only
        {124 * KiB, 8 * KiB, 0},        // into no access
        {128 * KiB + 100, 0, 0},        // n = 0: the page at the address
        {500 * KiB, 16 * KiB, 0},       // runs into reserved pages
        {780 * KiB, 4 * KiB, 1},        // reserved inside the lazy range
        {760 * KiB, 16 * KiB, 0},       // reserved, partly outside the lazy range
        {1 * MiB - 8, 16, 0},           // past the reservation's end
    };
    for (const Case& c : cases) EXPECT_EQ(plat_mem_readable(a + c.off, c.n), c.want) << "offset " << c.off;
    plat_mem_lazy(0, 0);
    // Host memory outside the reservations is answered by the OS.
    std::vector<uint8_t> heap(64 * KiB);
    EXPECT_TRUE(plat_mem_readable(heap.data(), heap.size()));
    EXPECT_FALSE(plat_mem_readable((const void*)16, 8));
}

TEST_F(MemPlat, LazyRangeCommitsOnFirstTouchWithoutVisibleFault) {
    uint8_t* a = slot(3);
    ASSERT_TRUE(plat_mem_reserve(a, 64 * MiB, 0));
    plat_mem_lazy((uint64_t)a + 1 * MiB, 32 * MiB);
    uint64_t f0 = plat_mem_lazy_faults();

    *at(a, 1 * MiB + 200 * KiB) = 1;  // a write
    EXPECT_EQ(*at(a, 1 * MiB + 200 * KiB), 1);
    EXPECT_EQ(plat_mem_lazy_faults(), f0 + 1);
    // At least the 64 KiB block around it is committed read-write.
    uint64_t end = 0;
    EXPECT_EQ(state(a + 1 * MiB + 192 * KiB, (uint64_t)a + 64 * MiB, &end), PLAT_PROT_RW);
    EXPECT_GE(end, (uint64_t)a + 1 * MiB + 256 * KiB);
    // Never outside the lazy range.
    EXPECT_EQ(state(a + 1 * MiB - 4 * KiB, (uint64_t)a + 64 * MiB, &end), PLAT_MEM_RESERVED);
    EXPECT_EQ(state(a + 33 * MiB, (uint64_t)a + 64 * MiB, &end), PLAT_MEM_RESERVED);

    // A read commits too and reads zero; a linear walk takes one fault per 64 KiB at most.
    EXPECT_EQ(*at(a, 20 * MiB), 0);
    uint64_t f1 = plat_mem_lazy_faults();
    for (uint64_t o = 8 * MiB; o < 16 * MiB; o += PAGE) *at(a, o) = (uint8_t)o;
    EXPECT_LE(plat_mem_lazy_faults() - f1, 8 * MiB / (64 * KiB));
    EXPECT_EQ(plat_mem_lazy_failure(nullptr), 0u);
    EXPECT_EQ(g_hook.calls, 0);
    plat_mem_lazy(0, 0);
}

TEST_F(MemPlat, WriteFaultOutsideLazyRangeReachesTheHook) {
    uint8_t* a = slot(4);
    ASSERT_TRUE(plat_mem_reserve(a, 1 * MiB, 0));
    ASSERT_TRUE(plat_mem_commit(a, 64 * KiB));
    ASSERT_TRUE(plat_mem_protect(a, 64 * KiB, PLAT_PROT_READ));
    g_hook.open = true;
    *at(a, 8 * KiB + 5) = 9;
    EXPECT_EQ(*at(a, 8 * KiB + 5), 9);
    EXPECT_EQ(g_hook.calls, 1);
    EXPECT_EQ(g_hook.last, (uint64_t)a + 8 * KiB + 5);
    // Reads of read-only pages never reach it.
    EXPECT_EQ(*at(a, 16 * KiB), 0);
    EXPECT_EQ(g_hook.calls, 1);
}

TEST_F(MemPlat, WrittenPagesAfterResetAreExact) {
    uint8_t* a = slot(5);
    ASSERT_TRUE(plat_mem_reserve(a, 4 * MiB, 1));
    ASSERT_TRUE(plat_mem_commit(a, 256 * KiB));
    // Before the first reset every committed page counts as written.
    EXPECT_EQ(written(a, 256 * KiB, 0).size(), 64u);
    EXPECT_EQ(written(a, 256 * KiB, 1).size(), 64u);
    EXPECT_TRUE(written(a, 256 * KiB, 0).empty());

    *at(a, 3 * PAGE) = 1;
    *at(a, 3 * PAGE + 100) = 2;  // same page: one fault
    *at(a, 10 * PAGE) = 3;
    EXPECT_EQ(*at(a, 20 * PAGE), 0);  // a read is not a write
    std::vector<uint64_t> want = {(uint64_t)a + 3 * PAGE, (uint64_t)a + 10 * PAGE};
    EXPECT_EQ(written(a, 256 * KiB, 0), want);  // peek does not reset
    EXPECT_EQ(written(a, 256 * KiB, 1), want);
    EXPECT_TRUE(written(a, 256 * KiB, 1).empty());
    *at(a, 3 * PAGE) = 4;  // armed again by the reset
    EXPECT_EQ(written(a, 256 * KiB, 1), std::vector<uint64_t>{(uint64_t)a + 3 * PAGE});

    // At most max per call; the next call yields the rest.
    for (int p : {1, 2, 5, 6, 7}) *at(a, (uint64_t)p * PAGE) = 1;
    std::vector<uint64_t> first = written(a, 256 * KiB, 1, 2);
    EXPECT_EQ(first, (std::vector<uint64_t>{(uint64_t)a + PAGE, (uint64_t)a + 2 * PAGE}));
    EXPECT_EQ(written(a, 256 * KiB, 1).size(), 3u);
    EXPECT_TRUE(written(a, 256 * KiB, 1).empty());
    EXPECT_EQ(g_hook.calls, 0);

    // Ranges the watch does not cover, and empty questions.
    EXPECT_EQ(written(a + 3 * MiB, 2 * MiB, 0), std::vector<uint64_t>{~0ull});
    uint8_t* plain = slot(6);
    ASSERT_TRUE(plat_mem_reserve(plain, 1 * MiB, 0));
    EXPECT_EQ(written(plain, 64 * KiB, 0), std::vector<uint64_t>{~0ull});
    uint64_t page;
    EXPECT_EQ(plat_mem_written(a, 0, &page, 1, 1), 0u);
    EXPECT_EQ(plat_mem_written(a, PAGE, &page, 0, 1), 0u);
}

// A loop that writes one address after every reset faults there again and again; each fault is
// a new one, however many there are in a row.
TEST_F(MemPlat, OneAddressRewrittenAfterEveryReset) {
    uint8_t* a = slot(12);
    ASSERT_TRUE(plat_mem_reserve(a, 1 * MiB, 1));
    ASSERT_TRUE(plat_mem_commit(a, 64 * KiB));
    uint64_t page = 0;
    for (int i = 0; i < 12000; i++) {
        plat_mem_written(a, 64 * KiB, &page, 1, 1);
        *at(a, 8 * KiB + 8) = (uint8_t)i;
    }
    EXPECT_EQ(plat_mem_written(a, 64 * KiB, &page, 1, 1), 1u);
    EXPECT_EQ(page, (uint64_t)a + 8 * KiB);
}

// The same for a page that the write-fault hook opens (a granule frozen again after every
// write, as the GPU mirror does each frame): the hook's opening is a change, not a repeat.
TEST_F(MemPlat, OneAddressWrittenAfterEveryFreeze) {
    uint8_t* a = slot(14);
    ASSERT_TRUE(plat_mem_reserve(a, 1 * MiB, 1));
    ASSERT_TRUE(plat_mem_commit(a, 64 * KiB));
    g_hook.open = true;
    for (int i = 0; i < 12000; i++) {
        ASSERT_TRUE(plat_mem_protect(a, 64 * KiB, PLAT_PROT_READ));
        *at(a, 8 * KiB + 8) = (uint8_t)i;
    }
    EXPECT_EQ(g_hook.calls, 12000);
    EXPECT_EQ(*at(a, 8 * KiB + 8), (uint8_t)(11999 & 0xff));
}

// A protection change of an armed page does not lose its watch: a write after the page is made
// read-write again (the way a frozen granule is thawed) is still reported.
TEST_F(MemPlat, WriteWatchSurvivesProtectionChangesAndTheHook) {
    uint8_t* a = slot(7);
    ASSERT_TRUE(plat_mem_reserve(a, 2 * MiB, 1));
    ASSERT_TRUE(plat_mem_commit(a, 64 * KiB));
    written(a, 64 * KiB, 1);
    ASSERT_TRUE(plat_mem_protect(a, 64 * KiB, PLAT_PROT_READ));
    g_hook.open = true;
    *at(a, 5 * PAGE) = 1;
    EXPECT_EQ(g_hook.calls, 1);
    EXPECT_EQ(written(a, 64 * KiB, 1), std::vector<uint64_t>{(uint64_t)a + 5 * PAGE});

    ASSERT_TRUE(plat_mem_protect(a, 64 * KiB, PLAT_PROT_RW));
    uint64_t end;
    EXPECT_EQ(state(a, (uint64_t)a + 64 * KiB, &end), PLAT_PROT_RW);
    *at(a, 9 * PAGE) = 1;
    EXPECT_EQ(written(a, 64 * KiB, 1), std::vector<uint64_t>{(uint64_t)a + 9 * PAGE});
    // Decommitted and committed again: reported, since its contents changed.
    ASSERT_TRUE(plat_mem_decommit(a + 12 * PAGE, PAGE));
    ASSERT_TRUE(plat_mem_commit(a + 12 * PAGE, PAGE));
    EXPECT_EQ(written(a, 64 * KiB, 1), std::vector<uint64_t>{(uint64_t)a + 12 * PAGE});
}

// The kernel cannot take a write fault on our behalf: read() into an armed page fails with
// EFAULT (ReadFile with ERROR_NOACCESS where the watch is ours on Windows, under Wine; where the
// system watches writes itself the read succeeds at once). plat_mem_fault_in repairs the range,
// and the page is then reported written.
TEST_F(MemPlat, SystemCallWriteIntoWatchedPage) {
    uint8_t* a = slot(8);
    ASSERT_TRUE(plat_mem_reserve(a, 2 * MiB, 1));
    ASSERT_TRUE(plat_mem_commit(a, 64 * KiB));
    written(a, 64 * KiB, 1);

    std::string path = ::testing::TempDir() + "mem_plat_syscall." + std::to_string(plat_process_id()) + ".bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::string data(3 * PAGE, 'k');
        out.write(data.data(), (std::streamsize)data.size());
    }
    // Unbuffered: fread hands the destination to read() itself.
    auto read_into = [&](uint8_t* dst, size_t n) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return (size_t)0;
        setvbuf(f, nullptr, _IONBF, 0);
        size_t got = fread(dst, 1, n, f);
        fclose(f);
        return got;
    };
    const size_t first = read_into(a + 4 * PAGE, 2 * PAGE);
#ifdef _WIN32
    if (first == 0) {
#else
    EXPECT_EQ(first, 0u);
    {
#endif
        EXPECT_TRUE(written(a, 64 * KiB, 0).empty());
        ASSERT_TRUE(plat_mem_fault_in(a + 4 * PAGE, 2 * PAGE, 1));
        EXPECT_EQ(read_into(a + 4 * PAGE, 2 * PAGE), 2 * PAGE);
    }
    EXPECT_EQ(*at(a, 5 * PAGE + 7), 'k');
    EXPECT_EQ(written(a, 64 * KiB, 1), (std::vector<uint64_t>{(uint64_t)a + 4 * PAGE, (uint64_t)a + 5 * PAGE}));

    // Reading from and writing to lazily committed pages; no access and reserved pages stay shut.
    plat_mem_lazy((uint64_t)a + 1 * MiB, 1 * MiB);
    EXPECT_TRUE(plat_mem_fault_in(a + 1 * MiB + 8 * KiB, 16, 0));
    EXPECT_TRUE(plat_mem_readable(a + 1 * MiB + 8 * KiB, 16));
    EXPECT_FALSE(plat_mem_fault_in(a + 512 * KiB, 16, 0));
    ASSERT_TRUE(plat_mem_protect(a + 32 * KiB, PAGE, PLAT_PROT_NONE));
    EXPECT_FALSE(plat_mem_fault_in(a + 32 * KiB, 16, 1));
    plat_mem_lazy(0, 0);
    remove(path.c_str());
}

// Threads that fault on the same lazy blocks and the same armed pages at once: every write lands
// and every written page is reported.
TEST_F(MemPlat, ConcurrentFaultsOnSharedPages) {
    uint8_t* a = slot(11);
    const uint64_t size = 16 * MiB, pages = size / PAGE;
    ASSERT_TRUE(plat_mem_reserve(a, size, 1));
    ASSERT_TRUE(plat_mem_commit(a, size / 2));
    plat_mem_lazy((uint64_t)a + size / 2, size / 2);
    std::vector<uint64_t> out(pages);
    plat_mem_written(a, size, out.data(), pages, 1);

    constexpr int THREADS = 4;
    struct Arg {
        uint8_t* a;
        uint64_t pages;
        int id;
    } args[THREADS];
    PlatThread* t[THREADS];
    for (int i = 0; i < THREADS; i++) {
        args[i] = Arg{a, pages, i};
        // Each thread writes its own byte of every page, so all threads meet on every page.
        t[i] = plat_thread_new(
            [](void* p) {
                Arg* g = (Arg*)p;
                for (uint64_t k = 0; k < g->pages; k++) {
                    uint64_t page = (k * 7 + (uint64_t)g->id) % g->pages;
                    *at(g->a, page * PAGE + (uint64_t)g->id) = (uint8_t)(g->id + 1);
                }
            },
            &args[i], "faulter");
        ASSERT_NE(t[i], nullptr);
    }
    for (PlatThread* th : t) plat_thread_join(th);
    for (uint64_t p = 0; p < pages; p++)
        for (int i = 0; i < THREADS; i++) ASSERT_EQ(*at(a, p * PAGE + (uint64_t)i), i + 1) << "page " << p;
    EXPECT_EQ(plat_mem_written(a, size, out.data(), pages, 1), pages);
    EXPECT_EQ(g_hook.calls, 0);
    plat_mem_lazy(0, 0);
}

// A file read into watched pages while another thread resets the watch (the GPU mirror does so
// every frame): the reset re-arms pages in the middle of the read, and the read must still
// deliver every byte instead of stopping short.
TEST_F(MemPlat, FileReadWhileAnotherThreadResetsTheWatch) {
    uint8_t* a = slot(13);
    const uint64_t size = 1 * MiB;
    ASSERT_TRUE(plat_mem_reserve(a, 2 * size, 1));
    ASSERT_TRUE(plat_mem_commit(a, 2 * size));
    std::string path = ::testing::TempDir() + "mem_plat_reset_read." + std::to_string(plat_process_id()) + ".bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::string data(size, 'r');
        out.write(data.data(), (std::streamsize)data.size());
    }
    PlatFile* f = plat_file_open(path.c_str());
    ASSERT_NE(f, nullptr);

    struct Resetter {
        uint8_t* a;
        uint64_t n;
        volatile int stop;
    } rs{a, 2 * size, 0};
    PlatThread* t = plat_thread_new(
        [](void* p) {
            Resetter* r = (Resetter*)p;
            std::vector<uint64_t> pages(r->n / PAGE);
            while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
                plat_mem_written(r->a, r->n, pages.data(), pages.size(), 1);
                plat_sleep_ms(1);
            }
        },
        &rs, "resetter");
    ASSERT_NE(t, nullptr);
    int short_reads = 0;
    for (int i = 0; i < 300; i++) {
        uint8_t* dst = a + (uint64_t)(i % 2) * size;
        int64_t got = plat_file_pread(f, dst, (uint32_t)size, 0);
        if (got != (int64_t)size) short_reads++;
    }
    __atomic_store_n(&rs.stop, 1, __ATOMIC_RELEASE);
    plat_thread_join(t);
    plat_file_close(f);
    remove(path.c_str());
    EXPECT_EQ(short_reads, 0);
    EXPECT_EQ(*at(a, size - 1), 'r');
}

// The OS's own list of this process's mappings (under Wine, the Linux process's, on drive Z:); 0
// where there is none.
size_t count_maps() {
    for (const char* path : {"/proc/self/maps", "Z:/proc/self/maps"}) {
        std::ifstream in(path);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n++;
        if (n) return n;
    }
    return 0;
}

// Writes to every other page would split the mapping at every page; the handler coalesces so
// the process stays far below the OS limit, and no written page is lost.
TEST_F(MemPlat, ScatteredWritesStayFarBelowTheMappingLimit) {
    uint8_t* a = slot(9);
    const uint64_t size = 256 * MiB, pages = size / PAGE;
    ASSERT_TRUE(plat_mem_reserve(a, size, 1));
    ASSERT_TRUE(plat_mem_commit(a, size));
    std::vector<uint64_t> all(pages);
    ASSERT_EQ(plat_mem_written(a, size, all.data(), pages, 1), pages);
    for (uint64_t p = 0; p < pages; p += 2) *at(a, p * PAGE) = 1;
    EXPECT_LT(count_maps(), 40000u);
    EXPECT_LT(plat_mem_map_count(), 40000u);
    uint64_t got = plat_mem_written(a, size, all.data(), pages, 1);
    ASSERT_NE(got, ~0ull);
    ASSERT_GE(got, pages / 2);
    std::vector<bool> seen(pages);
    for (uint64_t i = 0; i < got; i++) seen[(all[i] - (uint64_t)a) / PAGE] = true;
    for (uint64_t p = 0; p < pages; p += 2) ASSERT_TRUE(seen[p]) << "page " << p << " written but not reported";
}

// ---- crash hook ----

// What each side of the layer reports: the signal and its code on Linux, the exception and its
// code on Windows.
#ifdef _WIN32
#define CRASH_WRITE_READ_ONLY "what=access violation signal=EXCEPTION_ACCESS_VIOLATION code=0xc0000005"
#define CRASH_CALL_NULL "what=access violation signal=EXCEPTION_ACCESS_VIOLATION code=0xc0000005"
// The walk goes on past the caller with the unwind data of the frames above it.
#define CRASH_CALL_NULL_FRAMES "frames=([1-9]|1[0-6])"
#define CRASH_ABORT "what=abort signal=SIGABRT code=signal 22"
#define CRASH_STACK_OVERFLOW "what=stack overflow signal=EXCEPTION_STACK_OVERFLOW code=0xc00000fd"
#define CRASH_C_LIBRARY "msvcrt.dll"
#else
#define CRASH_WRITE_READ_ONLY "what=segmentation fault signal=SIGSEGV code=SEGV_ACCERR"
#define CRASH_CALL_NULL "what=segmentation fault signal=SIGSEGV code=SEGV_MAPERR"
#define CRASH_CALL_NULL_FRAMES "frames=1"
#define CRASH_ABORT "what=abort signal=SIGABRT code=SI_TKILL"
#define CRASH_STACK_OVERFLOW "what=stack overflow signal=SIGSEGV code=SEGV_(MAPERR|ACCERR)"
#define CRASH_C_LIBRARY "libc.so.6"
#endif

void report_and_exit(PlatCrash* c) {
    plat_crash_frames(c);
    fprintf(stderr, "crash what=%s signal=%s code=%s access=%d addr=%#llx module=%s frames=%d\n", c->what, c->signal,
            c->code, c->access,
            (unsigned long long)c->addr, c->module ? (*c->module ? c->module : "none") : "exe", c->nframes);
    std::_Exit(71);
}

[[gnu::noinline]] void write_read_only(uint8_t* a) { *at(a, 100) = 1; }

TEST(MemPlatDeathTest, UnhandledWriteFaultReportsASegmentationFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            uint8_t* a = slot(10);
            if (!plat_mem_reserve(a, 1 * MiB, 0) || !plat_mem_commit(a, PAGE) || !plat_mem_protect(a, PAGE, PLAT_PROT_READ))
                std::_Exit(3);
            plat_mem_fault_hook(test_hook);  // answers 0
            plat_crash_hook(report_and_exit);
            write_read_only(a);
        },
        ::testing::ExitedWithCode(71), re_output("crash " CRASH_WRITE_READ_ONLY " access=1 addr=0x4a00000064 module=exe"));
}

TEST(MemPlatDeathTest, CallThroughNullPointerNamesNoModuleAndTheCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_crash_hook(report_and_exit);
            void (*volatile fn)() = nullptr;
            fn();
        },
        ::testing::ExitedWithCode(71), re_output("crash " CRASH_CALL_NULL " access=8 addr=0 module=none " CRASH_CALL_NULL_FRAMES));
}

[[gnu::noinline]] size_t crash_in_libc() {
    size_t (*volatile fn)(const char*) = strlen;
    return fn((const char*)8);
}

TEST(MemPlatDeathTest, CrashInAnotherModuleNamesItWithTheExecutablesFrames) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_crash_hook(report_and_exit);
            printf("%zu\n", crash_in_libc());
        },
        ::testing::ExitedWithCode(71), re_output("crash " CRASH_CALL_NULL " access=0 addr=0x8 module=" CRASH_C_LIBRARY
                                     " frames=([2-9]|1[0-6])"));
}

TEST(MemPlatDeathTest, AbortIsReportedWithFrames) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_crash_hook(report_and_exit);
            abort();
        },
        ::testing::ExitedWithCode(71), re_output("crash " CRASH_ABORT " access=-1 addr=0 module=exe frames=[1-9]"));
}

[[gnu::noinline]] int recurse(int n) {
    volatile char pad[512];
    pad[0] = (char)n;
    if (n < 0) return 0;  // never: the stack runs out first
    return recurse(n + 1) + pad[0];
}

// The handler runs on the thread's alternate stack, so even a thread whose stack is used up gets
// its report.
TEST(MemPlatDeathTest, StackOverflowOnAPlatformThreadIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_crash_hook(report_and_exit);
            PlatThread* t = plat_thread_new_ex([](void*) { recurse(0); }, nullptr, "deep", 256 * KiB);
            plat_thread_join(t);
        },
        ::testing::ExitedWithCode(71), re_output("crash " CRASH_STACK_OVERFLOW " access=-1 addr=0 module=exe"));
}

TEST(MemPlatAlloc, AlignedAllocAndCommitFigure) {
    for (size_t align : {1, 16, 64, 4096, 65536}) {
        void* p = plat_aligned_alloc(100, align);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % align, 0u) << align;
        memset(p, 1, 100);
        plat_aligned_free(p);
    }
    uint64_t avail = 0;
    ASSERT_TRUE(plat_mem_avail_commit(&avail));
    EXPECT_GT(avail, 0u);
    void* m = plat_mem_alloc(1 * MiB);
    ASSERT_NE(m, nullptr);
    memset(m, 3, 1 * MiB);
    EXPECT_TRUE(plat_mem_protect(m, 1 * MiB, PLAT_PROT_READ));
    uint64_t end;
    EXPECT_EQ(plat_mem_state(m, (uint64_t)m + 1 * MiB, &end), PLAT_PROT_READ);
}

}  // namespace
