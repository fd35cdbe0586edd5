// Core diagnostics in a real boot: the sample game's spin scenario with KEZ_ASYNC_PREEMPT=2 (no
// interruption) starves a core for about a second, while a better thread waits for it. With
// KEZ_CORE_DIAG=1 the waiter samples the spinning owner once after 2 ms, and its long wait is
// explained when it finally gets the core; without the setting nothing of this is logged.
//
// In this process, with the same settings: an owner that cannot be stopped at the waiter's first
// look (it holds the interruption signal, as a thread the machine does not run for 10 ms would
// not answer) is sampled at a later look, and the failed stop is logged.
#include <gtest/gtest.h>

#include <string>

#include "kern_util.h"
#include "run_util.h"

#include "../sample/spin_scenario.h"

namespace {

// Read when the kernel decides its gate, on the first core request of this process.
const int g_env = plat_setenv("KEZ_ASYNC_PREEMPT", "2") + plat_setenv("KEZ_CORE_DIAG", "1");

std::string line_with(const std::string& err, const std::string& what) {
    for (const std::string& l : lines_of(err))
        if (l.find(what) != std::string::npos) return l;
    return "";
}

const std::string SPIN = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_SPIN) + " KEZ_ASYNC_PREEMPT=2";

TEST(KernCoreDiag, StarvedCoreIsSampledAndExplained) {
    const ProgramRun r = run_program(bin_dir(), "--boot", SPIN + " KEZ_CORE_DIAG=1");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[host] core-diag: on (KEZ_CORE_DIAG)"), std::string::npos) << r.err;
    const std::string sample = line_with(r.err, "core-diag: sample owner ");
    ASSERT_FALSE(sample.empty()) << r.err;
    EXPECT_NE(sample.find(" p59 depth 0 rip kez-game.so+0x"), std::string::npos) << sample;
    EXPECT_NE(sample.find(" p30, game, "), std::string::npos) << sample;
    const std::string wait = line_with(r.err, "core-diag: wait ");
    ASSERT_FALSE(wait.empty()) << r.err;
    EXPECT_NE(wait.find(" p30 mask 8; released by 0x"), std::string::npos) << wait;
    EXPECT_NE(wait.find(" p59 (preempted) at sdk+0x"), std::string::npos) << wait;
    // The sample comes while the waiter still waits, the explanation once it has the core.
    EXPECT_LT(r.err.find("core-diag: sample owner "), r.err.find("core-diag: wait "));
    EXPECT_LT(r.err.find("core-diag: wait "), r.err.find("sample: spin: start, deadline, better")) << r.err;
}

TEST(KernCoreDiag, OffByDefaultAndWithZero) {
    for (const std::string& extra : {std::string(""), std::string(" KEZ_CORE_DIAG=0")}) {
        const ProgramRun r = run_program(bin_dir(), "--boot", SPIN + extra);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("core-diag"), std::string::npos) << r.err;
    }
}

// The handshake word of a thread's interruption handle: generation << 2 | phase.
constexpr uint32_t PHASE_GO = 2, PHASE_SETTLED = 3;
uint32_t intr_state(const PlatIntr* h) { return __atomic_load_n(&h->state, __ATOMIC_SEQ_CST); }

TEST(KernCoreDiag, OwnerThatDoesNotStopIsSampledAtALaterLook) {
    (void)g_env;
    std::atomic<int> sampled{0};
    kt::Worker owner, waiter;
    owner.body = [&](Cpu* c, kt::Worker* w) {
        plat_intr_hold(1);
        const PlatIntr* me = c->thread->hthr;
        w->running = 1;
        const uint64_t end = plat_now_ns() + 60000000000ull;
        const auto reached = [me](uint32_t generation, uint32_t phase) {
            const uint32_t s = intr_state(me);
            return s >> 2 >= generation && (s & 3) == phase;
        };
        // The first stop asked for cannot be answered: it times out.
        while (plat_now_ns() < end && !reached(1, PHASE_SETTLED)) plat_pause();
        plat_intr_hold(0);
        // A later one is answered, and the owner goes on unchanged.
        while (plat_now_ns() < end && !reached(2, PHASE_GO)) plat_pause();
        sampled = intr_state(me) >> 2 >= 2;
        kt::cur_core(c);  // a checkpoint: the waiter gets the core
    };
    waiter.body = [](Cpu*, kt::Worker* w) { w->running = 1; };
    testing::internal::CaptureStderr();
    kt::on_main([&](Cpu* c) {
        kt::create_started(c, &owner, 59, 3);
        ASSERT_TRUE(kt::guest_wait([&] { return owner.running.load() == 1; }));
        kt::create_started(c, &waiter, 30, 3);
        ASSERT_TRUE(kt::guest_wait([&] { return waiter.running.load() == 1; }));
        kt::finish(c, {&owner, &waiter});
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sampled.load(), 1) << err;
    char who[64], no[64];
    snprintf(who, sizeof who, "core-diag: sample owner %#x p59", owner.handle);
    snprintf(no, sizeof no, "core-diag: no sample of owner %#x p59", owner.handle);
    const size_t failed = err.find(std::string(no) + ": it did not stop within 10 ms (waiter ");
    ASSERT_NE(failed, std::string::npos) << err;
    const std::string failed_line = err.substr(failed, err.find('\n', failed) - failed);
    EXPECT_NE(failed_line.find(" p30, game, "), std::string::npos) << failed_line;
    const std::string again = "; trying again";
    EXPECT_TRUE(failed_line.size() > again.size() &&
                failed_line.compare(failed_line.size() - again.size(), again.size(), again) == 0)
        << failed_line;
    const size_t taken = err.find(std::string(who) + " depth 0 rip ", failed);
    EXPECT_NE(taken, std::string::npos) << err;
    EXPECT_NE(err.find("core-diag: wait ", taken), std::string::npos) << err;
}

}  // namespace
