// Kernel diagnostics: the scheduling report every 120 frames (the first multiple only starts the
// period), the wait tables of the render and main threads, and the critical-section recording
// read back from crit.bin. The test thread stands in for the render thread and calls
// kern_sched_report as presentation does; guest threads act on the guest main thread. The
// recording's settings are read on the first report of a process, so each case needs a process
// of its own (ctest runs every case alone).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "core/kern_diag.h"
#include "kern_util.h"
#include "run_util.h"
#include "start.h"

using namespace kt;
namespace fs = std::filesystem;

namespace {

struct Tracing {
    Tracing() {
        on_main([](Cpu*) {});  // the main thread exists and holds its core
        rt_trace |= RT_TRACE_SCHED;
    }
    ~Tracing() { rt_trace &= ~RT_TRACE_SCHED; }
};

std::vector<std::string> report_lines(uint64_t from, uint64_t to) {
    testing::internal::CaptureStderr();
    for (uint64_t f = from; f <= to; f++) kern_sched_report(f);
    std::vector<std::string> out;
    for (std::string& l : lines_of(testing::internal::GetCapturedStderr()))
        if (l.rfind("[host] ", 0) == 0) out.push_back(l.substr(7));
    return out;
}

bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(KernDiag, ReportEvery120FramesAfterTheFirstMultiple) {
    Tracing tr;
    std::vector<std::string> lines = report_lines(1, 239);
    EXPECT_TRUE(lines.empty()) << lines[0];
    lines = report_lines(240, 240);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(starts(lines[0], "sched: frame 240: ")) << lines[0];
    EXPECT_NE(lines[0].find(" of 6, core wait "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" (render thread is not a guest thread)"), std::string::npos) << lines[0];
    // The main thread's row and its latency line; no render row from a host thread.
    bool main_row = false;
    for (const std::string& l : lines) {
        EXPECT_FALSE(starts(l, "sched: render ")) << l;
        if (starts(l, "sched: 0x") && l.find(" p44 m3f run ") != std::string::npos &&
            l.find(" core ") != std::string::npos && l.find(" addr ") != std::string::npos &&
            l.size() > 7 && l.substr(l.size() - 6) == "(main)")
            main_row = true;
    }
    EXPECT_TRUE(main_row);
    EXPECT_TRUE(report_lines(241, 359).empty());
    lines = report_lines(360, 360);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(starts(lines[0], "sched: frame 360: ")) << lines[0];
}

// The figures of a report. Each row's state shares add up to the period at most, and the cores
// busy to what ran in it: a thread that holds a core from long before the period starts, and the
// idle main thread, count only the period's time (the frame that starts the period ends every
// open interval). The time before the start is made long on purpose, not waited for.
TEST(KernDiag, FiguresCountOnlyTheirPeriod) {
    Tracing tr;
    Worker w;
    w.body = [](Cpu* c, Worker* self) { hold_core(c, self); };
    on_main([&](Cpu* c) {
        create_started(c, &w, 44, 2);
        ASSERT_TRUE(guest_wait([&] { return w.running.load() == 1; }));
    });
    plat_sleep_ms(50);
    report_lines(120, 120);
    const std::vector<std::string> lines = report_lines(240, 240);
    on_main([&](Cpu* c) { finish(c, {&w}); });

    ASSERT_FALSE(lines.empty());
    double secs = -1, busy = -1;
    int cores = 0;
    ASSERT_EQ(sscanf(lines[0].c_str(), "sched: frame 240: %lf s, cores busy %lf of %d", &secs, &busy, &cores), 3)
        << lines[0];
    EXPECT_EQ(cores, 6);
    // The worker runs throughout; the main thread idles; the test's own thread is no guest thread.
    EXPECT_LE(busy, 1.01) << lines[0];
    int rows = 0;
    bool worker_row = false;
    for (const std::string& l : lines) {
        const size_t run = l.find(" run ");
        if (!starts(l, "sched: 0x") || run == std::string::npos) continue;
        rows++;
        int share[8];
        const char* form = " run %d%% core %d%% host %d%% sleep %d%% sync %d%% cv %d%% lock %d%% addr %d%%";
        ASSERT_EQ(sscanf(l.c_str() + run, form, &share[0], &share[1], &share[2], &share[3], &share[4], &share[5],
                         &share[6], &share[7]),
                  8)
            << l;
        int sum = 0;
        for (int v : share) sum += v;
        // Each share is rounded on its own.
        EXPECT_LE(sum, 104) << l;
        char head[32];
        snprintf(head, sizeof head, "sched: %#x p44 m4 ", w.handle);
        if (starts(l, head)) {
            worker_row = true;
            EXPECT_GE(share[0], 99) << l;
        }
    }
    EXPECT_GE(rows, 2);
    EXPECT_TRUE(worker_row);
}

// The main thread sleeps 3 ms, a worker 7 ms: only the main thread's sleep enters a wait table.
TEST(KernDiag, WaitTablesHoldOnlyTheRenderAndMainThreads) {
    Tracing tr;
    report_lines(120, 120);
    Worker w;
    w.body = [](Cpu* c, Worker*) {
        for (int i = 0; i < 3; i++) svc(c, SVC_SLEEP, {7000000});
    };
    on_main([&](Cpu* c) {
        create_started(c, &w, 44, -2);
        for (int i = 0; i < 3; i++) svc(c, SVC_SLEEP, {3000000});
        finish(c, {&w});
    });
    const std::vector<std::string> lines = report_lines(240, 240);
    bool main_sleep = false;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("on 0x6acfc0"), std::string::npos) << "the worker's sleep: " << l;
        EXPECT_FALSE(starts(l, "sched: render wait ")) << l;
        if (starts(l, "sched: main wait ") && l.find(": sleep on 0x2dc6c0: ") != std::string::npos) main_sleep = true;
    }
    EXPECT_TRUE(main_sleep);
}

// A guest thread that reported frames ends and its record is freed: the report goes on from the
// host thread without it.
TEST(KernDiag, FreedRenderThreadIsForgotten) {
    Tracing tr;
    Worker w;
    w.body = [](Cpu*, Worker*) {
        kern_sched_report(119);
        kern_sched_report(120);
    };
    on_main([&](Cpu* c) {
        create_started(c, &w, 44, -2);
        finish(c, {&w});
    });
    const std::vector<std::string> lines = report_lines(240, 240);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("(render thread is not a guest thread)"), std::string::npos) << lines[0];
    for (const std::string& l : lines) EXPECT_FALSE(starts(l, "sched: render ")) << l;
}

struct CritFile {
    uint32_t threads = 0, events = 0;
    std::vector<uint32_t> rows;  // 4 words a thread
    struct Ev {
        uint64_t ts, obj;
        uint32_t a, b;
        uint16_t kind, st;
        uint32_t pad;
    };
    std::vector<Ev> ev;
};

bool read_crit(const fs::path& p, CritFile* out) {
    const std::string b = slurp(p);
    if (b.size() < 12 || b.compare(0, 4, "CRIT") != 0) return false;
    memcpy(&out->threads, b.data() + 4, 4);
    memcpy(&out->events, b.data() + 8, 4);
    if (b.size() != 12 + 16ull * out->threads + 32ull * out->events) return false;
    out->rows.resize(4ull * out->threads);
    if (out->threads) memcpy(out->rows.data(), b.data() + 12, 16ull * out->threads);
    out->ev.resize(out->events);
    if (out->events) memcpy(out->ev.data(), b.data() + 12 + 16ull * out->threads, 32ull * out->events);
    return true;
}

TEST(KernDiag, CritRecordsFrames100To200) {
    Tracing tr;
    const fs::path dir = own_temp_dir("kez-kern-crit");
    fs::create_directories(dir);
    const fs::path out = dir / "rec.bin";
    cfg_set("KEZ_CRIT", "100-200");
    cfg_set("KEZ_CRIT_OUT", out.string().c_str());
    uint32_t main_handle = 0;
    on_main([&](Cpu* c) { main_handle = c->thread->handle; });

    std::vector<std::string> lines = report_lines(90, 150);
    EXPECT_EQ(lines.front(), "crit: recording frames 100-200");
    // Scheduling while the recording runs: a sleep of the main thread.
    on_main([](Cpu* c) { svc(c, SVC_SLEEP, {2000000}); });
    lines = report_lines(151, 210);
    EXPECT_FALSE(fs::exists(out) && lines.empty());
    unsigned events = 0, threads = 0, done = 0;
    for (const std::string& l : lines)
        if (starts(l, "crit: ")) {
            char tail[64] = "";
            EXPECT_EQ(sscanf(l.c_str(), "crit: %u events, %u threads, frames %63[^\n]", &events, &threads, tail), 3)
                << l;
            EXPECT_STREQ(tail, "100-200") << "no buffer-full note: " << l;
            done++;
        }
    EXPECT_EQ(done, 1u);

    CritFile f;
    ASSERT_TRUE(read_crit(out, &f));
    EXPECT_EQ(f.events, events) << "the log line counts the events the file holds";
    EXPECT_EQ(f.threads, threads);
    EXPECT_GE(f.threads, 1u);
    bool main_seen = false;
    for (uint32_t i = 0; i < f.threads; i++)
        if (f.rows[4 * i] == main_handle) {
            main_seen = true;
            EXPECT_EQ(f.rows[4 * i + 1], 44u);
            EXPECT_EQ(f.rows[4 * i + 2], 1u) << "the main thread, not the render thread";
            EXPECT_NE(f.rows[4 * i + 3], 0u);
        }
    EXPECT_TRUE(main_seen);
    std::vector<uint64_t> frames;
    bool main_state = false;
    for (const CritFile::Ev& e : f.ev) {
        EXPECT_EQ(e.pad, 0u);
        EXPECT_LE(e.kind, 2u);
        if (e.kind == 2) {
            frames.push_back(e.obj);
            EXPECT_EQ(e.a, 0u) << "no render thread record";
        }
        if (e.kind == 0 && e.a == main_handle && e.st == S_SLEEP) main_state = true;
    }
    ASSERT_EQ(frames.size(), 101u);
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i], 100 + i);
    EXPECT_TRUE(main_state) << "the main thread's sleep is recorded";
    for (size_t i = 1; i < f.ev.size(); i++)
        if (f.ev[i].kind != 1 && f.ev[i - 1].kind != 1) {
            EXPECT_GE(f.ev[i].ts, f.ev[i - 1].ts);
        }
    fs::remove_all(dir);
}

TEST(KernDiag, CritFullBufferSaysSo) {
    Tracing tr;
    const fs::path dir = own_temp_dir("kez-kern-crit-full");
    fs::create_directories(dir);
    kern_test_crit_cap = 50;
    cfg_set("KEZ_CRIT", "1-100");
    cfg_set("KEZ_CRIT_OUT", (dir / "full.bin").string().c_str());
    const std::vector<std::string> lines = report_lines(1, 100);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "crit: recording frames 1-100");
    EXPECT_TRUE(starts(lines[1], "crit: 50 events, ")) << lines[1];
    EXPECT_NE(lines[1].find(", frames 1-100 (buffer full: the last frames are incomplete)"), std::string::npos)
        << lines[1];
    CritFile f;
    ASSERT_TRUE(read_crit(dir / "full.bin", &f));
    EXPECT_EQ(f.events, 50u);
    fs::remove_all(dir);
}

TEST(KernDiag, CritOutEmptyWritesCritBinHere) {
    Tracing tr;
    const fs::path dir = own_temp_dir("kez-kern-crit-here");
    fs::create_directories(dir);
    const fs::path was = fs::current_path();
    fs::current_path(dir);
    cfg_set("KEZ_CRIT", "5-6");
    cfg_set("KEZ_CRIT_OUT", "");
    report_lines(1, 10);
    fs::current_path(was);
    CritFile f;
    EXPECT_TRUE(read_crit(dir / "crit.bin", &f));
    EXPECT_EQ(f.events >= 2, true);
    fs::remove_all(dir);
}

// KEZ_CRIT_OUT naming a FIFO, a link or a folder: the recording is not written there (the FIFO
// is not waited on, the link's target keeps its bytes) and its line says what is there. The
// recording's settings are read once a process: one case a process.
struct CritOutCase {
    const char* kind;
    const char* text;
};
class CritOutNotARegularFile : public testing::TestWithParam<CritOutCase> {};

TEST_P(CritOutNotARegularFile, IsLeftAsItIsWithItsLine) {
    Tracing tr;
    const CritOutCase& c = GetParam();
    const fs::path dir = own_temp_dir((std::string("kez-kern-crit-") + c.kind).c_str());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path out = dir / "crit.bin", victim = dir / "victim";
    std::ofstream(victim) << "another file";
    if (c.kind[0] == 'F') {
        ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
    }
    if (c.kind[0] == 'l') fs::create_symlink(victim, out);
    if (c.kind[0] == 'f') fs::create_directory(out);
    cfg_set("KEZ_CRIT", "5-6");
    cfg_set("KEZ_CRIT_OUT", out.string().c_str());
    const std::vector<std::string> lines = report_lines(1, 10);
    bool said = false;
    for (const std::string& l : lines) said = said || l == "crit: cannot write " + out.string() + ": " + c.text;
    EXPECT_TRUE(said) << testing::PrintToString(lines);
    EXPECT_EQ(slurp(victim), "another file");
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(out)));
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CritOutNotARegularFile,
                         testing::Values(CritOutCase{"FIFO", "it is a FIFO, not a regular file, and is left as it is"},
                                         CritOutCase{"link", "it is a symbolic link, not a regular file, and is left as it is"},
                                         CritOutCase{"folder", "it is a folder, not a regular file, and is left as it is"}),
                         [](const testing::TestParamInfo<CritOutCase>& i) { return std::string(i.param.kind); });

// A window whose end is not after its start records nothing.
TEST(KernDiag, CritBackwardsWindowRecordsNothing) {
    Tracing tr;
    cfg_set("KEZ_CRIT", "200-100");
    const std::vector<std::string> lines = report_lines(1, 300);
    for (const std::string& l : lines) EXPECT_FALSE(starts(l, "crit: ")) << l;
}

TEST(KernDiag, CritWorldSecondsNeverStartWithoutAWorldClock) {
    Tracing tr;
    cfg_set("KEZ_CRIT", "w1.5-3");
    const std::vector<std::string> lines = report_lines(1, 300);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "crit: recording world seconds 1.5-3");
    for (size_t i = 1; i < lines.size(); i++) EXPECT_FALSE(starts(lines[i], "crit: ")) << lines[i];
}

}  // namespace
