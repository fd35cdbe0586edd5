// Guest dispatch: the flat table and its lookups, the checks of the module tables, the fatal
// stops of rt_dispatch, and guest branch chains that must run in constant host stack.
#include "core/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/hostfn.h"
#include "core/kernel.h"
#include "platform/platform.h"

// A translated function that keeps branching: x0 counts the hops left; each hop swaps x1 and x2
// and continues at the old x1 through rt_dispatch in tail position, as translated code does.
// x3 and x4 keep the lowest and highest stack pointer seen on entry.
asm(R"(
    .text
    .globl  disp_test_chain
    .type   disp_test_chain, @function
disp_test_chain:
    cmpq    %rsp, 24(%rdi)
    jbe     1f
    movq    %rsp, 24(%rdi)
1:  cmpq    %rsp, 32(%rdi)
    jae     2f
    movq    %rsp, 32(%rdi)
2:  subq    $1, 0(%rdi)
    jz      3f
    movq    8(%rdi), %rax
    movq    16(%rdi), %rcx
    movq    %rcx, 8(%rdi)
    movq    %rax, 16(%rdi)
    movq    %rax, 264(%rdi)
    jmp     rt_dispatch@PLT
3:  ret
    .size   disp_test_chain, .-disp_test_chain
)");
extern "C" void disp_test_chain(Cpu* cpu);

namespace {

constexpr uint64_t MAIN = 0x100000000ull;  // never touched: dispatch only compares addresses
constexpr uint64_t SDK = 0x100100000ull;
constexpr uint64_t EMPTY = 0x100200000ull;
constexpr uint64_t CHAIN_HOST = 0x7030000000ull;  // the chain's second stop, found in the hash

void f_a(Cpu* c) { c->x[0] = 0xa; }
void f_b(Cpu* c) { c->x[0] = 0xb; }
void f_c(Cpu* c) { c->x[0] = 0xc; }
void f_d(Cpu* c) { c->x[0] = 0xd; }
void f_e(Cpu* c) { c->x[0] = 0xe; }

const uint64_t main_addrs[] = {MAIN + 0x100, MAIN + 0x104, MAIN + 0x200, MAIN + 0x300};
const GuestFn main_fns[] = {f_a, f_b, disp_test_chain, f_c};
const uint64_t sdk_addrs[] = {SDK + 0x0, SDK + 0xff0};
const GuestFn sdk_fns[] = {f_d, f_e};

// Listed out of base order on purpose: the list is sorted when it is built.
const RtModule modules[] = {
    {"sdk", SDK, 0x10000, sdk_addrs, sdk_fns, 2},
    {"empty", EMPTY, 0x1000, nullptr, nullptr, 0},
    {"main", MAIN, 0x10000, main_addrs, main_fns, 4},
};

void build() {
    if (rt_dispatch_ready()) return;
    rt_register_host(CHAIN_HOST, disp_test_chain);
    hostfn_seal_modules(modules, 3);
}

// Death tests re-run the test in a fresh process: the window and the table are built once per
// process. Set after the flags are parsed, which a static initialiser would precede.
struct FreshDeaths : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const fresh_deaths = testing::AddGlobalTestEnvironment(new FreshDeaths);

}  // namespace

TEST(DispDispatch, TableFindsFunctionStartsOnly) {
    build();
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(rt_dispatch_lookup(main_addrs[i]), main_fns[i]) << i;
    for (size_t i = 0; i < 2; i++) EXPECT_EQ(rt_dispatch_lookup(sdk_addrs[i]), sdk_fns[i]) << i;
    EXPECT_EQ(rt_dispatch_lookup(CHAIN_HOST), disp_test_chain);

    const uint64_t misses[] = {
        MAIN + 0x102,     // 2 bytes into a function
        MAIN + 0x108,     // 4 bytes past a function, no function starts there
        MAIN + 0x101,     // misaligned
        MAIN + 0xfc,      // 4 bytes below the first function
        MAIN,             // the module's base, not a function
        SDK + 0xff4,      // just past the last function: outside the span
        EMPTY,            // a module without functions
        CHAIN_HOST + 4,   // beside a host function
        0,
        ~0ull,
        ~0ull - 3,
    };
    for (uint64_t a : misses) EXPECT_EQ(rt_dispatch_lookup(a), nullptr) << std::hex << a;

    RtDispatchStats st = rt_dispatch_stats();
    EXPECT_EQ(st.lo, MAIN + 0x100);
    EXPECT_EQ(st.hi, SDK + 0xff4);
    EXPECT_EQ(st.slots, (SDK + 0xff4 - (MAIN + 0x100)) / 4);
    EXPECT_EQ(st.functions, 6u);
    EXPECT_EQ(st.table_bytes % 0x10000, 0u);
    EXPECT_GE(st.table_bytes, st.slots * 4);
}

TEST(DispDispatch, GuestNamesAndLiftedFunctions) {
    build();
    char buf[128];
    EXPECT_STREQ(rt_guest_name(MAIN + 0x104, buf, sizeof buf), "0x100000104 (main+0x104)");
    EXPECT_STREQ(rt_guest_name(EMPTY + 8, buf, sizeof buf), "0x100200008 (empty+0x8)");
    EXPECT_STREQ(rt_guest_name(0x7020000000ull, buf, sizeof buf), "0x7020000000");

    // Host code inside a translated function maps back to its guest address.
    struct {
        GuestFn fn;
        uint64_t guest;
    } fns[] = {{f_a, MAIN + 0x100}, {f_b, MAIN + 0x104}, {f_c, MAIN + 0x300}, {f_d, SDK}, {f_e, SDK + 0xff0}};
    uint64_t lowest = ~0ull, highest = 0;
    for (auto& f : fns) {
        uint64_t h = (uint64_t)(uintptr_t)f.fn;
        EXPECT_EQ(rt_lifted_function(h), f.guest);
        lowest = std::min(lowest, h);
        highest = std::max(highest, h);
    }
    uint64_t chain = (uint64_t)(uintptr_t)disp_test_chain;
    lowest = std::min(lowest, chain);
    highest = std::max(highest, chain);
    EXPECT_EQ(rt_lifted_function(lowest - 1), 0u);
    EXPECT_EQ(rt_lifted_function(highest + 1), 0u);
    EXPECT_EQ(rt_lifted_function(chain + 1), MAIN + 0x200);
}

namespace {

struct ChainRun {
    alignas(64) Cpu cpu;
    RtThread thread;
    uint64_t hops;
    int with_thread;
};

void run_chain(void* p) {
    ChainRun* r = (ChainRun*)p;
    memset(&r->cpu, 0, sizeof r->cpu);
    r->cpu.x[3] = ~0ull;
    r->cpu.x[4] = 0;
    if (r->with_thread) r->cpu.thread = &r->thread;
    // Alternates between the table (main+0x200) and the hash (CHAIN_HOST).
    rt_call(&r->cpu, MAIN + 0x200, 3, r->hops, CHAIN_HOST, MAIN + 0x200);
}

}  // namespace

TEST(DispDispatch, LongBranchChainsKeepTheHostStackFlat) {
    build();
    // Two million hops on a 256 KiB stack: a frame of even 8 bytes per hop would need 16 MiB.
    for (int with_thread : {0, 1}) {
        static ChainRun r;
        r.hops = 2000000;
        r.with_thread = with_thread;
        r.thread = RtThread{};
        PlatThread* t = plat_thread_new_ex(run_chain, &r, "chain", 256 << 10);
        ASSERT_NE(t, nullptr);
        plat_thread_join(t);
        EXPECT_EQ(r.cpu.x[0], 0u) << "with_thread " << with_thread;
        // Every hop, through the table or the hash, entered at the same stack depth.
        EXPECT_EQ(r.cpu.x[3], r.cpu.x[4]) << "with_thread " << with_thread;
        EXPECT_EQ(r.cpu.x[30], 0u);
    }
}

TEST(DispDispatch, UnknownTargetsStopWithBothAddressesNamed) {
    struct Case {
        uint64_t pc, lr;
        const char* message;
    } cases[] = {
        {MAIN + 0x108, MAIN + 0x10,
         R"(rt_dispatch: no function at guest pc 0x100000108 \(main\+0x108\): not a function start \(lr 0x100000010 \(main\+0x10\)\))"},
        {MAIN + 0x102, 0, R"(0x100000102 \(main\+0x102\): misaligned address)"},
        {0x7040000000ull, 0x7020000010ull,
         R"(no function at guest pc 0x7040000000: outside every module, no host function registered \(lr 0x7020000010\))"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                build();
                alignas(64) static Cpu cpu;
                cpu.pc = c.pc;
                cpu.x[30] = c.lr;
                rt_dispatch(&cpu);
            },
            testing::ExitedWithCode(70), c.message);
    }
    EXPECT_EXIT(
        {
            alignas(64) static Cpu cpu;
            cpu.pc = MAIN + 0x100;
            rt_dispatch(&cpu);
        },
        testing::ExitedWithCode(70), "rt_dispatch to 0x100000100 before rt_dispatch_init");
}

namespace {

const uint64_t one_addr[] = {MAIN};
const GuestFn one_fn[] = {f_a};
const GuestFn null_fn[] = {nullptr};

void init_with(std::vector<RtModule> mods) { rt_dispatch_init(mods.data(), (int)mods.size()); }

}  // namespace

TEST(DispDispatch, BrokenModuleTablesStopTheBuild) {
    static const uint64_t misaligned[] = {MAIN + 2};
    static const uint64_t outside[] = {MAIN + 0x10000};
    static const uint64_t unordered[] = {MAIN + 8, MAIN + 8};
    static const GuestFn two_fns[] = {f_a, f_b};
    static const uint64_t far_addr[] = {MAIN + 0x40000000};
    static const GuestFn far_host[] = {(GuestFn)(uintptr_t)0x1000, (GuestFn)(uintptr_t)0x200001000ull};
    static const uint64_t two_addrs[] = {MAIN, MAIN + 4};
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* message;
    } cases[] = {
        {"no modules", [] { init_with({}); }, "rt_dispatch_init: 0 modules"},
        {"17 modules", [] { init_with(std::vector<RtModule>(17, RtModule{"m", MAIN, 0x10, nullptr, nullptr, 0})); },
         "rt_dispatch_init: 17 modules"},
        {"overlap",
         [] { init_with({{"b", MAIN + 0x1000, 0x1000, one_addr, one_fn, 0}, {"a", MAIN, 0x1001, one_addr, one_fn, 1}}); },
         "dispatch: modules a and b overlap"},
        {"misaligned", [] { init_with({{"main", MAIN, 0x10000, misaligned, one_fn, 1}}); },
         R"(dispatch: main_fn_addrs\[0\] = 0x100000002 is misaligned or outside the module)"},
        {"outside", [] { init_with({{"main", MAIN, 0x10000, outside, one_fn, 1}}); },
         R"(main_fn_addrs\[0\] = 0x100010000 is misaligned or outside the module)"},
        {"not ascending", [] { init_with({{"main", MAIN, 0x10000, unordered, two_fns, 2}}); },
         R"(dispatch: main_fn_addrs is not strictly ascending at \[1\] = 0x100000008)"},
        {"null function", [] { init_with({{"main", MAIN, 0x10000, one_addr, null_fn, 1}}); },
         R"(dispatch: main_fn_ptrs\[0\] is NULL)"},
        {"no functions", [] { init_with({{"main", MAIN, 0x10000, nullptr, nullptr, 0}}); },
         "dispatch: no functions in any module"},
        {"span over 1 GiB",
         [] { init_with({{"main", MAIN, 0x1000, one_addr, one_fn, 1}, {"far", MAIN + 0x40000000, 0x1000, far_addr, one_fn, 1}}); },
         "dispatch: modules span 0x40000004 guest bytes, over the 0x40000000 the flat table allows"},
        {"host code over 4 GiB", [] { init_with({{"main", MAIN, 0x1000, two_addrs, far_host, 2}}); },
         R"(dispatch: lifted code spans 0x200000010 host bytes; slots hold 32-bit offsets \(4 GiB\))"},
        {"host function in a module",
         [] {
             rt_register_host(MAIN + 0x800, f_b);
             init_with({{"main", MAIN, 0x1000, one_addr, one_fn, 1}});
         },
         "dispatch: host function at 0x100000800 lies inside module main"},
        {"built twice",
         [] {
             init_with({{"main", MAIN, 0x1000, one_addr, one_fn, 1}});
             init_with({{"main", MAIN, 0x1000, one_addr, one_fn, 1}});
         },
         "rt_dispatch_init called twice"},
    };
    for (const Case& c : cases) EXPECT_EXIT(c.run(), testing::ExitedWithCode(70), c.message) << c.what;
}

TEST(DispDispatch, HostRegistrationsAreChecked) {
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* message;
    } cases[] = {
        {"address 0", [] { rt_register_host(0, f_a); }, "rt_register_host: bad entry 0"},
        {"misaligned", [] { rt_register_host(0x7030000002ull, f_a); }, "rt_register_host: bad entry 0x7030000002"},
        {"no function", [] { rt_register_host(0x7030000000ull, nullptr); }, "rt_register_host: bad entry 0x7030000000"},
        {"twice",
         [] {
             rt_register_host(0x7030000000ull, f_a);
             rt_register_host(0x7030000000ull, f_b);
         },
         "rt_register_host: 0x7030000000 registered twice"},
        {"4,097th",
         [] {
             for (uint64_t i = 0; i <= 4096; i++) rt_register_host(0x7030000000ull + 4 * i, f_a);
         },
         "rt_register_host: more than 4096 host functions"},
        {"after the build",
         [] {
             init_with({{"main", MAIN, 0x1000, one_addr, one_fn, 1}});
             rt_register_host(0x7030000000ull, f_a);
         },
         R"(rt_register_host\(0x7030000000\) after rt_dispatch_init)"},
    };
    for (const Case& c : cases) EXPECT_EXIT(c.run(), testing::ExitedWithCode(70), c.message) << c.what;
}

TEST(DispDispatch, FullHashStillFindsEveryAddress) {
    // 4,096 addresses in 8,192 entries, many of them colliding: each is found, nothing else is.
    // The start-up registration holds one entry per host-function slot (the 746 NVN procedures)
    // already; the test fills the rest.
    EXPECT_EXIT(
        {
            const uint64_t room = 4096 - (uint64_t)hostfn_count();
            for (uint64_t i = 0; i < room; i++) rt_register_host(0x7030000000ull + 0x40 * i, (GuestFn)(uintptr_t)(0x1000 + 16 * i));
            init_with({{"main", MAIN, 0x1000, one_addr, one_fn, 1}});
            int bad = 0;
            for (uint64_t i = 0; i < room; i++) {
                bad += rt_dispatch_lookup(0x7030000000ull + 0x40 * i) != (GuestFn)(uintptr_t)(0x1000 + 16 * i);
                bad += rt_dispatch_lookup(0x7030000000ull + 0x40 * i + 4) != nullptr;
            }
            plat_exit(bad ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}
