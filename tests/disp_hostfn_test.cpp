// Host functions: slots in the guest window, registration before and after sealing, the return
// sentinel, rt_call's registers and floating-point mode, observers and rt_original, the link-time
// override and observer tables, the overrides by qualified name, and the per-thread call counters.
#include "core/hostfn.h"

#include <gtest/gtest.h>

#include <immintrin.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/host.h"
#include "core/kernel.h"
#include "platform/platform.h"
#include "start.h"

namespace {

constexpr uint64_t MAIN = 0x100000000ull;  // never touched: dispatch only compares addresses

// Translated functions of the fake module.
// Copies x0..x7 to x8..x15 and notes x30 and pc as the guest saw them.
void g_record(Cpu* c) {
    for (int i = 0; i < 8; i++) c->x[8 + i] = c->x[i];
    c->x[16] = c->x[30];
    c->x[17] = c->pc;
    c->x[0] = 0x5a;
}
// Reports the host's MXCSR, then leaves it with rounding toward zero.
void g_mxcsr(Cpu* c) {
    c->x[0] = _mm_getcsr();
    _mm_setcsr(_mm_getcsr() | 0x6000);
}
// Returns to its caller the way guest code does: a branch to x30.
void g_return_via_lr(Cpu* c) {
    c->x[0] = 0x2a;
    c->pc = c->x[30];
    rt_dispatch(c);
}
// The guest definition an observer wraps: doubles x0.
void g_double(Cpu* c) {
    c->x[0] *= 2;
    c->x[1] = c->x[30];
}

const uint64_t addrs[] = {MAIN + 0x100, MAIN + 0x200, MAIN + 0x300, MAIN + 0x400};
const GuestFn fns[] = {g_record, g_mxcsr, g_return_via_lr, g_double};
const RtModule module = {"main", MAIN, 0x10000, addrs, fns, 4};
constexpr uint64_t G_RECORD = MAIN + 0x100, G_MXCSR = MAIN + 0x200, G_RETURN = MAIN + 0x300, G_DOUBLE = MAIN + 0x400;

// Host functions.
void h_answer(Cpu* c) { ret_x(c, 42); }
void h_other(Cpu* c) { ret_x(c, 43); }
void h_depth(Cpu* c) { ret_x(c, c->thread ? (uint64_t)c->thread->host_depth : ~0ull); }
// Observer of g_double: adds 1 to the argument, runs the original, adds 100 to its result.
void h_observer(Cpu* c) {
    uint64_t pc = c->pc, lr = c->x[30];
    c->x[0] += 1;
    uint64_t r = rt_original(c);
    c->x[2] = (c->pc == pc && c->x[30] == lr);  // registers back as the observer had them
    ret_x(c, r + 100);
}
void h_original_in_override(Cpu* c) { rt_original(c); }

uint64_t a_answer, a_observer, a_depth, a_bad_original;

// One sealed window per process, the way the boot leaves it.
void setup() {
    if (hostfn_sealed()) return;
    a_answer = hostfn_register("_ZN4kezt6answerEv", h_answer);
    a_observer = hostfn_register_observer("_ZN4kezt6doubleEm", h_observer, G_DOUBLE);
    a_depth = hostfn_register("_ZN4kezt5depthEv", h_depth);
    a_bad_original = hostfn_register("_ZN4kezt3badEv", h_original_in_override);
    hostfn_seal_modules(&module, 1);
}

struct alignas(64) CpuBox {
    Cpu c;
};

// Death tests re-run the test in a fresh process: the window and the table are built once per
// process. Set after the flags are parsed, which a static initialiser would precede.
struct FreshDeaths : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const fresh_deaths = testing::AddGlobalTestEnvironment(new FreshDeaths);

}  // namespace

TEST(DispHostfn, SlotsAndTheirAddresses) {
    setup();
    uint64_t a = hostfn_register("_ZN4kezt5firstEv", h_answer);
    uint64_t b = hostfn_register("_ZN4kezt6secondEv", h_answer);
    EXPECT_EQ(a % 16, 0u);
    EXPECT_GE(a, HOSTFN_BASE);
    EXPECT_EQ(b, a + 16);
    // Idempotent for the same name and function; another function gets a slot of its own.
    EXPECT_EQ(hostfn_register("_ZN4kezt5firstEv", h_answer), a);
    uint64_t c = hostfn_register("_ZN4kezt5firstEv", h_other);
    EXPECT_EQ(c, b + 16);
    EXPECT_EQ(hostfn_register_observer("_ZN4kezt5firstEv", h_answer, G_DOUBLE), c + 16);

    EXPECT_STREQ(hostfn_name(a), "_ZN4kezt5firstEv");
    EXPECT_STREQ(hostfn_name(b), "_ZN4kezt6secondEv");
    EXPECT_STREQ(hostfn_name(HOSTFN_RETURN), "<return to host>");
    const uint64_t unnamed[] = {a + 8, a + 4, HOSTFN_BASE - 16, HOSTFN_BASE + 16 * (uint64_t)hostfn_count(), 0};
    for (uint64_t x : unnamed) EXPECT_EQ(hostfn_name(x), nullptr) << std::hex << x;

    // Every slot address dispatches to the entry, and nothing between slots does.
    EXPECT_EQ(rt_dispatch_lookup(a), hostfn_entry);
    EXPECT_EQ(rt_dispatch_lookup(a + 8), nullptr);
    EXPECT_EQ(rt_dispatch_lookup(a + 4), nullptr);
    EXPECT_NE(rt_dispatch_lookup(HOSTFN_RETURN), nullptr);

    CpuBox box{};
    EXPECT_EQ(rt_call(&box.c, a, 0), 42u);
    EXPECT_EQ(rt_call(&box.c, c, 0), 43u);
}

TEST(DispHostfn, LateLimitAfterSealing) {
    // The late limit is 2,048 above the slots at sealing, but never past 4,095 so the slots and
    // the return sentinel fit the dispatch hash.
    struct Case {
        int before;
        bool seal;
        int limit;
    } cases[] = {{1000, true, 3048}, {2047, true, 4095}, {2500, true, 4095}, {4095, true, 4095}, {4095, false, 4095}};
    for (const Case& k : cases) {
        EXPECT_EXIT(
            {
                char name[32];
                // Counted from the slots the start-up registration already took (the NVN
                // procedures hold the first 746).
                for (int i = hostfn_count(); i < k.before; i++) {
                    snprintf(name, sizeof name, "f%d", i);
                    hostfn_register(name, h_answer);
                }
                if (k.seal) {
                    hostfn_seal_modules(&module, 1);
                    if (hostfn_limit() != k.limit) plat_exit(3);
                    uint64_t last = 0;
                    for (int i = k.before; i < k.limit; i++) {
                        snprintf(name, sizeof name, "late%d", i);
                        last = hostfn_register(name, h_other);
                    }
                    // A late slot runs through the address registered in advance.
                    CpuBox box{};
                    if (last && rt_call(&box.c, last, 0) != 43) plat_exit(4);
                }
                hostfn_register("one_too_many", h_answer);
                plat_exit(5);
            },
            testing::ExitedWithCode(70), "more than " + std::to_string(k.limit) + " host functions")
            << k.before << " before sealing";
    }
}

TEST(DispHostfn, StopsInsideTheWindow) {
    // Between slots, the sentinel and slots not yet registered each stop with their own message.
    struct Case {
        const char* what;
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {"8 bytes into a slot",
         [] {
             CpuBox box{};
             rt_call(&box.c, a_answer + 8, 0);
         },
         "rt_dispatch: no function at guest pc 0x7020[0-9a-f]*8: outside every module, no host function registered"},
        {"guest returns through the sentinel",
         [] {
             CpuBox box{};
             box.c.pc = G_RETURN;
             box.c.x[30] = HOSTFN_RETURN;
             rt_dispatch(&box.c);
         },
         R"(guest code jumped to the host return address 0x70200ff000 \(x0 0x2a\))"},
        {"late slot not registered yet",
         [] {
             CpuBox box{};
             rt_call(&box.c, HOSTFN_BASE + 16 * (uint64_t)hostfn_count(), 0);
         },
         "host function call at 0x7020[0-9a-f]*0: no host function registered there"},
        {"entry off a slot boundary",
         [] {
             CpuBox box{};
             box.c.pc = a_answer + 8;
             hostfn_entry(&box.c);
         },
         "host function call at 0x7020[0-9a-f]*8: no host function registered there"},
        {"empty name", [] { hostfn_register(nullptr, h_answer); }, "hostfn_register: empty entry"},
        {"empty function", [] { hostfn_register("x", nullptr); }, "hostfn_register: empty entry"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(
            {
                setup();
                c.run();
            },
            testing::ExitedWithCode(70), c.message)
            << c.what;
}

TEST(DispHostfn, RtCallPassesArgumentsAndRestoresRegisters) {
    setup();
    CpuBox box{};
    Cpu& c = box.c;
    for (int i = 0; i < 8; i++) c.x[i] = 0x1000 + i;
    c.x[30] = 0x7777;
    c.pc = 0x8888;

    // Narrow and signed arguments arrive as full 64-bit values.
    int32_t minus_one = -1;
    uint8_t byte = 0xfe;
    int* ptr = &minus_one;
    EXPECT_EQ(rt_call(&c, G_RECORD, 8, minus_one, byte, ptr, 3ull, 4u, 5, 0x8000000000000006ull, 7), 0x5au);
    const uint64_t want[] = {~0ull, 0xfe, (uint64_t)(uintptr_t)ptr, 3, 4, 5, 0x8000000000000006ull, 7};
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.x[8 + i], want[i]) << "x" << i;
    EXPECT_EQ(c.x[16], HOSTFN_RETURN);  // the guest's link register
    EXPECT_EQ(c.x[17], G_RECORD);       // the guest's pc
    EXPECT_EQ(c.x[30], 0x7777u);
    EXPECT_EQ(c.pc, 0x8888u);

    // Without arguments x0..x7 stay as they were.
    for (int i = 0; i < 8; i++) c.x[i] = 0x2000 + i;
    rt_call(&c, G_RECORD, 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.x[8 + i], 0x2000u + i) << "x" << i;

    // A host function reached through rt_call.
    EXPECT_EQ(rt_call(&c, a_answer, 1, 7), 42u);

    EXPECT_EXIT(rt_call(&c, G_RECORD, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9), testing::ExitedWithCode(70), "rt_call: 9 arguments");
    EXPECT_EXIT(rt_call(&c, G_RECORD, 2, 1), testing::ExitedWithCode(70), "rt_call: 2 arguments");
}

TEST(DispHostfn, RtCallAppliesTheGuestFloatingPointMode) {
    setup();
    constexpr uint32_t FTZ = 0x8000, DAZ = 0x40, RC = 0x6000;
    const uint32_t saved = _mm_getcsr();
    struct Case {
        uint64_t fpcr;
        uint32_t host_before;
        uint32_t flush;  // FTZ and DAZ the guest must see
    } cases[] = {
        {0, 0x1f80 | FTZ | DAZ | RC, 0},
        {CPU_FPCR_FZ, 0x1f80 | 0x2000, FTZ | DAZ},
        {0x400000, 0x1f80 | FTZ | DAZ | 0x4000, 0},          // rounding toward +inf: still nearest
        {CPU_FPCR_FZ | 0xc00000, 0x1f80 | RC, FTZ | DAZ},  // toward zero and FZ
    };
    for (const Case& k : cases) {
        CpuBox box{};
        box.c.fpcr = k.fpcr;
        _mm_setcsr(k.host_before);
        uint32_t seen = (uint32_t)rt_call(&box.c, G_MXCSR, 0);
        uint32_t after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_EQ(seen & RC, 0u) << std::hex << k.fpcr;
        EXPECT_EQ(seen & (FTZ | DAZ), k.flush) << std::hex << k.fpcr;
        EXPECT_EQ(seen & 0x1f80, 0x1f80u) << "exception masks kept";
        // Left as the guest left it.
        EXPECT_EQ(after & RC, RC) << std::hex << k.fpcr;
    }
}

TEST(DispHostfn, ObserversRunTheGuestDefinition) {
    setup();
    CpuBox box{};
    box.c.x[30] = 0x1234;
    EXPECT_EQ(rt_call(&box.c, a_observer, 1, 5), (5u + 1) * 2 + 100);
    EXPECT_EQ(box.c.x[1], HOSTFN_RETURN) << "the original returns to the host";
    EXPECT_EQ(box.c.x[2], 1u) << "x30 and pc restored after rt_original";
    EXPECT_EQ(box.c.x[30], 0x1234u);

    EXPECT_EXIT(
        {
            CpuBox b{};
            rt_call(&b.c, a_bad_original, 0);
        },
        testing::ExitedWithCode(70), "rt_original at 0x7020[0-9a-f]*: not inside an observer with a guest definition");
}

// Rows of the link-time tables. The runtime's own modules add theirs to the same sections.
namespace {
void t_one(Cpu*) {}
void t_dup_a(Cpu*) {}
void t_dup_b(Cpu*) {}
void t_watch(Cpu*) {}
}  // namespace
RT_OVERRIDE("_ZN4kezt3oneEv", t_one);
RT_OVERRIDE("_ZN4kezt3dupEv", t_dup_a);
RT_OVERRIDE(nullptr, t_one);
RT_OVERRIDE("_ZN4kezt3dupEv", t_dup_b);
RT_OBSERVER("_ZN4kezt5watchEv", t_watch);

extern "C" const RtHostEntry __start_kez_override[], __stop_kez_override[];
extern "C" const RtHostEntry __start_kez_override_named[], __stop_kez_override_named[];

TEST(DispHostfn, OverrideAndObserverTables) {
    EXPECT_EQ(hostfn_override("_ZN4kezt3oneEv"), t_one);
    EXPECT_EQ(hostfn_observer("_ZN4kezt5watchEv"), t_watch);
    EXPECT_EQ(hostfn_override("_ZN4kezt5watchEv"), nullptr);
    EXPECT_EQ(hostfn_observer("_ZN4kezt3oneEv"), nullptr);
    EXPECT_EQ(hostfn_override("_ZN4kezt3one"), nullptr);
    EXPECT_EQ(hostfn_override(nullptr), nullptr);

    // Of two rows with one name, the first in the table is used.
    GuestFn first = nullptr;
    for (const RtHostEntry* e = __start_kez_override; e < __stop_kez_override && !first; e++)
        if (e->name && strcmp(e->name, "_ZN4kezt3dupEv") == 0) first = e->fn;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(hostfn_override("_ZN4kezt3dupEv"), first);

    // The numbered view lists each named row once, in table order, and skips unnamed rows.
    for (int obs : {0, 1}) {
        int n = hostfn_table_size(obs);
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) {
            const char* s = hostfn_table_name(obs, i);
            ASSERT_NE(s, nullptr) << i;
            names.push_back(s);
        }
        EXPECT_EQ(hostfn_table_name(obs, n), nullptr);
        EXPECT_EQ(hostfn_table_name(obs, -1), nullptr);
        auto count = [&](const char* s) { return std::count(names.begin(), names.end(), std::string(s)); };
        if (obs) {
            EXPECT_EQ(count("_ZN4kezt5watchEv"), 1);
        } else {
            EXPECT_EQ(count("_ZN4kezt3oneEv"), 1);
            EXPECT_EQ(count("_ZN4kezt3dupEv"), 2);
        }
    }
}

namespace {
void t_set(Cpu*) {}
void t_box_set(Cpu*) {}
void t_get_any(Cpu*) {}
void t_get_a(Cpu*) {}
void t_get_a_int(Cpu*) {}
void t_named_dup_a(Cpu*) {}
void t_named_dup_b(Cpu*) {}
void t_global(Cpu*) {}
}  // namespace
RT_OVERRIDE_NAMED("kezt::named::Set", t_set);
RT_OVERRIDE_NAMED("kezt::Box::Set", t_box_set);
RT_OVERRIDE_NAMED("kezt::named::Get(kezt::named::A*, int", t_get_a_int);
RT_OVERRIDE_NAMED("kezt::named::Get", t_get_any);
RT_OVERRIDE_NAMED("kezt::named::Get(kezt::named::A*", t_get_a);
RT_OVERRIDE_NAMED("kezt::named::Dup", t_named_dup_a);
RT_OVERRIDE_NAMED(nullptr, t_set);
RT_OVERRIDE_NAMED("kezt::named::Dup", t_named_dup_b);
RT_OVERRIDE_NAMED("Global", t_global);

// A by-name row serves every overload of its name, const and ref-qualified methods too; a key with
// leading parameters serves only the overloads that start so, and the longest key wins; data,
// templates, nested names, look-alikes and special names never match.
TEST(DispHostfn, ByNameRowsServeEveryOverloadOfTheirName) {
    struct Case {
        const char* mangled;
        GuestFn fn;
        const char* key;
    };
    // Of two rows with one key, the first in the table is used.
    GuestFn dup = nullptr;
    for (const RtHostEntry* e = __start_kez_override_named; e < __stop_kez_override_named && !dup; e++)
        if (e->name && strcmp(e->name, "kezt::named::Dup") == 0) dup = e->fn;
    ASSERT_TRUE(dup == t_named_dup_a || dup == t_named_dup_b);
    const Case cases[] = {
        {"_ZN4kezt5named3SetEv", t_set, "kezt::named::Set"},
        {"_ZN4kezt5named3SetEiPKc", t_set, "kezt::named::Set"},
        {"_ZN4kezt5namedL3SetEv", t_set, "kezt::named::Set"},
        {"_ZN4kezt5named3SetEv.cold", t_set, "kezt::named::Set"},
        {"_ZN4kezt3Box3SetEi", t_box_set, "kezt::Box::Set"},
        {"_ZNK4kezt3Box3SetEi", t_box_set, "kezt::Box::Set"},
        {"_ZNR4kezt3Box3SetEv", t_box_set, "kezt::Box::Set"},
        {"_ZNVK4kezt3Box3SetEv", t_box_set, "kezt::Box::Set"},
        {"_ZN4kezt5named3GetEv", t_get_any, "kezt::named::Get"},
        {"_ZN4kezt5named3GetEPNS0_1AE", t_get_a, "kezt::named::Get(kezt::named::A*"},
        {"_ZN4kezt5named3GetEPNS0_1AEl", t_get_a, "kezt::named::Get(kezt::named::A*"},
        {"_ZN4kezt5named3GetEPNS0_1AEi", t_get_a_int, "kezt::named::Get(kezt::named::A*, int"},
        {"_ZN4kezt5named3GetEPNS0_1AEij", t_get_a_int, "kezt::named::Get(kezt::named::A*, int"},
        {"_ZN4kezt5named3GetEPNS0_2ABE", t_get_any, "kezt::named::Get"},
        {"_ZN4kezt5named3GetEPKNS0_1AE", t_get_any, "kezt::named::Get"},
        {"_ZN4kezt5named3DupEv", dup, "kezt::named::Dup"},
        {"_Z6Globali", t_global, "Global"},
        {"_ZN4kezt5named6SetFooEv", nullptr, nullptr},
        {"_ZN4kezt5named2SeEv", nullptr, nullptr},
        {"_ZN4kezt5named3SetIiEEvT_", nullptr, nullptr},
        {"_ZN4kezt5named3SetE", nullptr, nullptr},
        {"_ZN4kezt5named3Set3FooEv", nullptr, nullptr},
        {"_ZN4kezt5named3SetC1Ev", nullptr, nullptr},
        {"_ZN4kezt5named3SetB5cxx11Ev", nullptr, nullptr},
        {"_ZZN4kezt5named3SetEvE1x", nullptr, nullptr},
        {"_ZN4kezt5named99SetEv", nullptr, nullptr},
        {"_ZN4kezt5named3Se", nullptr, nullptr},
        {"_Z6Global", nullptr, nullptr},
        {"kezt::named::Set", nullptr, nullptr},
        {"Global", nullptr, nullptr},
        {"_Z", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& k : cases) {
        int row = 7;
        EXPECT_EQ(hostfn_override_by_name(k.mangled, &row), k.fn) << k.mangled;
        if (k.key) {
            EXPECT_STREQ(hostfn_table_name(HOSTFN_BY_NAME, row), k.key) << k.mangled;
            EXPECT_EQ(hostfn_table_fn(HOSTFN_BY_NAME, row), k.fn) << k.mangled;
        } else {
            EXPECT_EQ(row, -1) << k.mangled;
        }
        // Only the mangled table names a symbol exactly.
        EXPECT_EQ(hostfn_override(k.mangled), nullptr) << k.mangled;
    }
    EXPECT_EQ(hostfn_override_by_name(nullptr, nullptr), nullptr);
    EXPECT_EQ(hostfn_override_by_name("_ZN4kezt5named3SetEv", nullptr), t_set);
    EXPECT_EQ(hostfn_table_name(HOSTFN_BY_NAME, hostfn_table_size(HOSTFN_BY_NAME)), nullptr);
}

namespace {
struct Caller {
    CpuBox box;
    uint64_t target;
    int calls;
};
void call_many(void* p) {
    Caller* k = (Caller*)p;
    for (int i = 0; i < k->calls; i++) rt_call(&k->box.c, k->target, 0);
}
}  // namespace

TEST(DispHostfn, CallCountersAddUpOverThreads) {
    setup();
    uint64_t before = hostfn_calls();
    static Caller callers[4];
    PlatThread* t[4];
    for (int i = 0; i < 4; i++) {
        callers[i] = Caller{};
        callers[i].target = a_answer;
        callers[i].calls = 1000 * (i + 1);
        t[i] = plat_thread_new(call_many, &callers[i], "caller");
        ASSERT_NE(t[i], nullptr);
    }
    for (PlatThread* x : t) plat_thread_join(x);
    CpuBox box{};
    rt_call(&box.c, a_answer, 0);
    EXPECT_EQ(hostfn_calls() - before, 10001u);
}

TEST(DispHostfn, HostDepthIsKeptWhileTrackingIsOn) {
    setup();
    CpuBox box{};
    RtThread thread{};
    box.c.thread = &thread;
    struct Case {
        int track;
        uint64_t depth_inside;
    } cases[] = {{0, 0}, {1, 1}};
    for (const Case& k : cases) {
        kern_host_track = k.track;
        EXPECT_EQ(rt_call(&box.c, a_depth, 0), k.depth_inside) << k.track;
        EXPECT_EQ(thread.host_depth, 0);
    }
    kern_host_track = 0;
}

TEST(DispHostfn, HostTraceLogsTheFirstCallOfEachSlot) {
    setup();
    uint64_t a = hostfn_register("_ZN4kezt6tracedEv", h_answer);
    CpuBox box{};
    uint32_t saved = rt_trace;
    rt_trace |= RT_TRACE_HOST;
    testing::internal::CaptureStderr();
    rt_call(&box.c, a, 0);
    rt_call(&box.c, a, 0);
    std::string err = testing::internal::GetCapturedStderr();
    rt_trace = saved;
    const std::string line = "[host] host call _ZN4kezt6tracedEv from ";
    size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + line.size()), std::string::npos) << err;
}
