// The memory census's lines and counters on lavapipe with the validation layer, each case in a
// child of its own (vkdev_util.h). A fake frame clock drives the census: the test calls
// vk_mem_census with frames 1 to 3600 itself, logging "test: frame N" before each, so that every
// "mem: " line is known by the frame that wrote it. Imported pools lie in host memory mapped at
// fixed addresses below 512 GiB, physical and virtual ones in the GPU-only window; the write watch
// is scripted (only the test's own stores mark pages) and submissions go through the replay walk
// over hand-laid uniform-buffer binds, read where a test asks as a draw reads them (vkbind_use.h).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "re_util.h"
#include "start.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "vkbind_use.h"
#include "vkmirror_util.h"
#include "vkpool_util.h"
#include "vkwatch_util.h"

namespace {

typedef unsigned long long ull;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4 * KiB;
constexpr uint64_t TRACKED = scripted_watch::BASE;  // watched: [64 GiB, 65 GiB)
constexpr uint64_t UNTRACKED = 128 * GiB;
constexpr uint64_t HOST = 256 * GiB;
constexpr uint64_t GPU = 512 * GiB;
constexpr uint32_t UNC = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
constexpr uint32_t CACHED = NVN_MEMORY_POOL_FLAGS_CPU_CACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
constexpr uint32_t PHYS = NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS | NVN_MEMORY_POOL_FLAGS_PHYSICAL;
constexpr uint32_t VIRT = NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS | NVN_MEMORY_POOL_FLAGS_VIRTUAL;

using mirror_fixture::host_at;

void submit_binds(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    mirror_fixture::submit_binds(OP_BIND_UBO, ranges);
}

// A pool record made by the back end; imported pools get fresh host memory unless it is mapped.
struct Pool {
    pool_t p{};
    Pool(uint32_t flags, uint64_t addr, uint64_t size, bool map = true) {
        const bool cpu = !(flags & (NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_VIRTUAL));
        if (cpu && map) host_at(addr, size);
        p.magic = NVN_MAGIC_POOL;
        p.flags = flags;
        p.mem = p.game_mem = (uint8_t*)addr;
        p.size = size;
        CHILD_CHECK(vk_pool_init(&p) == 1);
    }
};

// A CPU store the scripted write watch sees, on every page of [a, a + n).
void store(uint64_t a, uint64_t n) {
    for (uint64_t p = a; p < a + n; p += PAGE) {
        *(volatile uint8_t*)p = 1;
        scripted_watch::written.insert(p);
    }
}

// Starts the device with the scripted write watch and the given trace mask.
void start(uint32_t trace) {
    rt_trace = trace;
    vk_mem_watch_calls_set(&scripted_watch::CALLS);
    vk_sync_start();
}

// Runs the census for frames from..to, logging "test: frame N" before each, with each(frame)
// before that.
template <class F> void frames(uint64_t from, uint64_t to, F each) {
    for (uint64_t f = from; f <= to; f++) {
        each(f);
        rt_log("test: frame %llu", (ull)f);
        vk_mem_census(f);
    }
}
void frames(uint64_t from, uint64_t to) {
    frames(from, to, [](uint64_t) {});
}

// The "mem: " lines logged after the first frame marker, each with the frame that wrote it.
struct Line {
    uint64_t frame;
    std::string text;
};
std::vector<Line> census_lines(const std::string& err) {
    std::vector<Line> out;
    std::istringstream in(err);
    uint64_t frame = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("[host] test: frame ", 0) == 0) {
            frame = std::stoull(l.substr(19));
            continue;
        }
        if (frame && l.rfind("[host] mem: ", 0) == 0) out.push_back({frame, l.substr(7)});
    }
    return out;
}

// A line's kind: its text up to the first digit (sub-lines of a census or traffic line are "  ").
std::string kind_of(const std::string& text) {
    if (text.rfind("mem:   ", 0) == 0) return "  ";
    const size_t d = text.find_first_of("0123456789");
    return text.substr(0, d == std::string::npos ? text.size() : d);
}

// Kind -> frame -> lines of that kind the frame wrote.
std::map<std::string, std::map<uint64_t, int>> schedule(const std::vector<Line>& lines) {
    std::map<std::string, std::map<uint64_t, int>> s;
    for (const Line& l : lines) s[kind_of(l.text)][l.frame]++;
    return s;
}

// The schedule of frames 1..last with the perf bit and one setting, no pools.
std::map<std::string, std::map<uint64_t, int>> perf_schedule(const char* key, const char* value, uint64_t last) {
    const ChildRun r = in_child({{key, value}}, [last] {
        start(RT_TRACE_PERF);
        frames(1, last);
    });
    expect_clean(r);
    return schedule(census_lines(r.err));
}

std::map<uint64_t, int> every(uint64_t step, uint64_t last, int n, std::set<uint64_t> skip = {}) {
    std::map<uint64_t, int> m;
    for (uint64_t f = step; f <= last; f += step)
        if (!skip.count(f)) m[f] = n;
    return m;
}

std::string joined(const std::vector<Line>& lines) {
    std::string s;
    for (const Line& l : lines) s += std::to_string(l.frame) + "| " + l.text + "\n";
    return s;
}

// Bytes counted per frame into the traffic counters: 1 MiB of device vertex data and 512 KiB of
// uncached uniform data up to frame 600, 3 MiB of vertex data up to 1200 (zeroed unreported),
// then 2 MiB of vertex data and 128 KiB of cached indirect data. Frames 1200 and 1201, either side
// of the zeroing, each count 600 MiB of device index data: only the second one's is reported.
void traffic_for(uint64_t f) {
    if (f == 1200 || f == 1201) vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_IB, 600 * MiB);
    if (f <= 600) {
        vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, MiB);
        vk_mem_count(VK_MCLS_HOST_UNC, VK_MUSE_UBO, 512 * KiB);
    } else if (f <= 1200) {
        vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, 3 * MiB);
    } else {
        vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, 2 * MiB);
        vk_mem_count(VK_MCLS_HOST_CACHED, VK_MUSE_IND, 128 * KiB);
    }
}

const char* const TRAFFIC_HEAD = "mem: traffic per frame over %llu frames, MiB (bound ranges, not bytes read): class: "
                                 "vertex index uniform storage indirect copy-src gpu-write cpu-read";

std::string traffic_head(uint64_t frames) {
    char b[256];
    snprintf(b, sizeof b, TRAFFIC_HEAD, (ull)frames);
    return b;
}

// One imported, one physical and one virtual pool, 1, 1 and 2 MiB, kept for the process.
void three_pools() {
    new Pool(UNC, HOST, MiB);
    new Pool(PHYS, GPU, MiB);
    new Pool(VIRT, GPU + 16 * MiB, 2 * MiB);
}

const std::vector<std::string> CENSUS_OF_THREE = {
    "mem: census at frame %F: import 1 pools 1.0 MiB (0 without a GPU buffer), physical 1 pools 1.0 MiB, virtual 1 "
    "pools 2.0 MiB of address space; 0 objects deferred off the recording thread during a recording",
    "mem:   import 0x22 CPU_UNCACHED|GPU_CACHED: 1 pools, 1.0 MiB",
    "mem:   physical 0x101 CPU_NO_ACCESS|PHYSICAL: 1 pools, 1.0 MiB",
    "mem:   virtual 0x201 CPU_NO_ACCESS|VIRTUAL: 1 pools, 2.0 MiB",
};

std::vector<std::string> census_of_three(uint64_t frame) {
    std::vector<std::string> v = CENSUS_OF_THREE;
    v[0].replace(v[0].find("%F"), 2, std::to_string(frame));
    return v;
}

std::vector<std::string> traffic_at(uint64_t frame) {
    if (frame == 600)
        return {traffic_head(600),
                "mem:   host CPU_NO_ACCESS: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
                "mem:   host CPU_UNCACHED: 0.00 0.00 0.50 0.00 0.000 0.00 0.00 0.000",
                "mem:   host CPU_CACHED: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
                "mem:   device: 1.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
                "mem:   scratch: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000"};
    return {traffic_head(frame == 1800 ? 600 : 1800),
            "mem:   host CPU_NO_ACCESS: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
            "mem:   host CPU_UNCACHED: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
            "mem:   host CPU_CACHED: 0.00 0.00 0.00 0.00 0.125 0.00 0.00 0.000",
            frame == 1800 ? "mem:   device: 2.00 1.00 0.00 0.00 0.000 0.00 0.00 0.000"
                          : "mem:   device: 2.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000",
            "mem:   scratch: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000"};
}

// The census and traffic lines of a frame, in order.
std::vector<std::string> census_and_traffic(uint64_t frame) {
    std::vector<std::string> v = census_of_three(frame), t = traffic_at(frame);
    v.insert(v.end(), t.begin(), t.end());
    return v;
}

std::vector<std::string> texts_at(const std::vector<Line>& lines, uint64_t frame, const std::string& prefix = "") {
    std::vector<std::string> v;
    bool in = false;
    for (const Line& l : lines) {
        if (l.frame != frame) continue;
        if (!prefix.empty()) {
            if (l.text.rfind("mem:   ", 0) != 0) in = l.text.rfind(prefix, 0) == 0;
            if (!in) continue;
        }
        v.push_back(l.text);
    }
    return v;
}

// Without the perf bit, in import mode, the whole log of 3600 frames: the census and traffic lines
// at frames 600 and 1800 and nothing else; the traffic window covers frames 0 to 600, then 1200 to
// 1800 (zeroed at 1200).
TEST(VkTraffic, WithoutPerfOnlyTheCensusAndTrafficAt600And1800) {
    const ChildRun r = in_child({}, [] {
        start(0);
        three_pools();
        frames(1, 3600, traffic_for);
    });
    expect_clean(r);
    const std::vector<Line> lines = census_lines(r.err);
    std::vector<std::string> want = census_and_traffic(600), at1800 = census_and_traffic(1800), got;
    want.insert(want.end(), at1800.begin(), at1800.end());
    for (const Line& l : lines) got.push_back(l.text);
    EXPECT_EQ(got, want) << joined(lines);
    EXPECT_EQ(texts_at(lines, 600).size(), 10u) << joined(lines);
}

// With the perf bit in import mode: the dirty and write-watch lines every 60th frame, the video
// memory line and the texture cache's released lines every 600th, the census and traffic lines at 600, 1800 and 3600, whose window is 600
// frames at 600 and 1800 and 1800 frames at 3600.
TEST(VkTraffic, WithPerfEverySixtiethFrame) {
    const ChildRun r = in_child({}, [] {
        start(RT_TRACE_PERF);
        three_pools();
        frames(1, 3600, traffic_for);
    });
    expect_clean(r);
    const std::vector<Line> lines = census_lines(r.err);
    const auto s = schedule(lines);
    EXPECT_EQ(s.at("mem: dirty frame "), every(60, 3600, 1)) << joined(lines);
    EXPECT_EQ(s.at("mem: dirty frames KiB cached/uncached/other: "), every(60, 3600, 1));
    EXPECT_EQ(s.at("mem: write-watch frame "), every(60, 3600, 1));
    EXPECT_EQ(s.at("mem: vram frame "), every(600, 3600, 1));
    EXPECT_EQ(s.at("mem: released frame "), every(600, 3600, 4));  // the texture cache's lines follow
    const std::map<uint64_t, int> census{{600, 1}, {1800, 1}, {3600, 1}};
    EXPECT_EQ(s.at("mem: census at frame "), census);
    EXPECT_EQ(s.at("mem: traffic per frame over "), census);
    EXPECT_EQ(s.at("  "), (std::map<uint64_t, int>{{600, 8}, {1800, 8}, {3600, 8}}));
    EXPECT_EQ(s.size(), 8u) << joined(lines);
    for (uint64_t f : {600, 1800, 3600}) {
        std::vector<std::string> got = texts_at(lines, f, "mem: census at frame "),
                                 t = texts_at(lines, f, "mem: traffic per frame over ");
        got.insert(got.end(), t.begin(), t.end());
        EXPECT_EQ(got, census_and_traffic(f)) << f;
    }
    // Nothing was bound, queried or frozen: the dirty and write-watch lines read zero.
    EXPECT_NE(r.err.find("mem: write-watch frame 120: per frame, every consumer: 0.0 queries over 0.0 MiB, 0.000 ms "
                         "(0.0 found 0 written pages, 0.000 ms); frozen 0 MiB; since the last line: freezes 0, thaws "
                         "by a write 0, by a file read or mapping change 0, refused 0\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("mem: vram frame 1200: vma "), std::string::npos);
    std::string zeros;
    for (int i = 0; i < 60; i++) zeros += " 0/0/0";
    EXPECT_NE(r.err.find("mem: dirty frames KiB cached/uncached/other:" + zeros + "\n"), std::string::npos);
}

// Mirror mode without the perf bit: the two mirror lines join the census at 600 and 1800, each
// over the frames since the previous one (flush counts as the sample); no dirty lines. With the
// perf bit, the mirror and write-watch lines every 60th frame and still no dirty census.
TEST(VkTraffic, MirrorLinesOnTheirSchedule) {
    const ChildRun r = in_child({{"KEZ_MEMORY", "mirror"}}, [] {
        start(0);
        three_pools();
        static Pool flushed(UNC, HOST + 64 * MiB, MiB);
        frames(1, 1800, [](uint64_t f) {
            traffic_for(f);
            if (f <= 300) nvn_pool_flushed(&flushed.p, 0, 64 * KiB);
            if (f > 600) nvn_pool_flushed(&flushed.p, 0, MiB);
        });
    });
    expect_clean(r);
    const std::vector<Line> lines = census_lines(r.err);
    const auto s = schedule(lines);
    const std::map<uint64_t, int> two{{600, 2}, {1800, 2}}, one{{600, 1}, {1800, 1}};
    EXPECT_EQ(s.at("mem: mirror frame "), two) << joined(lines);
    EXPECT_EQ(s.at("mem: census at frame "), one);
    EXPECT_EQ(s.at("mem: traffic per frame over "), one);
    EXPECT_EQ(s.size(), 4u) << joined(lines);
    const char* mirror = "mem: mirror frame %d: pools 0, 0.0 MiB device-local; stay imported: budget 0 (0.0 MiB), "
                         "untracked 0, overlapping 0, failed 0; per frame: submits 0.00, syncs 0.0, upload 0.000 MiB "
                         "in 0.0 ranges, first use 0.00 pools 0.000 MiB, write-back 0.000 MiB in 0.0 ranges, merge "
                         "0.000 MiB in 0.0 dispatches (snapshots 0.000 MiB, new buffers 0.00), flush calls %s, queries "
                         "0.0 pre-snap (0.0 MiB) + 0.0 sync, prologues 0.00, tracking cpu 0.000 ms (pre-snap 0.000, "
                         "syncs 0.000)";
    char a[1024], b[1024];
    snprintf(a, sizeof a, mirror, 600, "0.5 (0.031 MiB)");
    snprintf(b, sizeof b, mirror, 1800, "1.0 (1.000 MiB)");
    EXPECT_EQ(texts_at(lines, 600, "mem: mirror frame ")[0], a);
    EXPECT_EQ(texts_at(lines, 1800, "mem: mirror frame ")[0], b);
    EXPECT_EQ(texts_at(lines, 1800, "mem: mirror frame ")[1],
              "mem: mirror frame 1800: upload sources per frame, overlaps counted twice: written pages 0.000 MiB; "
              "flush ranges 0.00, 0.000 MiB, from 0.0 flushes of 0.000 MiB");
    std::vector<std::string> got = texts_at(lines, 1800, "mem: census at frame "),
                             t = texts_at(lines, 1800, "mem: traffic per frame over ");
    got.insert(got.end(), t.begin(), t.end());
    std::vector<std::string> want = census_and_traffic(1800);
    want[0] = "mem: census at frame 1800: import 2 pools 2.0 MiB (0 without a GPU buffer), physical 1 pools 1.0 MiB, "
              "virtual 1 pools 2.0 MiB of address space; 0 objects deferred off the recording thread during a "
              "recording";
    want[1] = "mem:   import 0x22 CPU_UNCACHED|GPU_CACHED: 2 pools, 2.0 MiB";
    EXPECT_EQ(got, want);

    const auto ps = perf_schedule("KEZ_MEMORY", "mirror", 1800);
    EXPECT_EQ(ps.at("mem: mirror frame "), every(60, 1800, 2));
    EXPECT_EQ(ps.at("mem: write-watch frame "), every(60, 1800, 1));
    EXPECT_EQ(ps.count("mem: dirty frame "), 0u);
}

// Shadow storage without the perf bit: the shadow line joins the census at 600 and 1800; with it,
// the shadow line every 60th frame beside the dirty census, which runs in shadow mode too.
TEST(VkTraffic, ShadowLineOnItsSchedule) {
    const ChildRun r = in_child({{"KEZ_SHADOW", "1"}}, [] {
        start(0);
        three_pools();
        frames(1, 1800, traffic_for);
    });
    expect_clean(r);
    const std::vector<Line> lines = census_lines(r.err);
    const auto s = schedule(lines);
    const std::map<uint64_t, int> one{{600, 1}, {1800, 1}};
    EXPECT_EQ(s.at("mem: shadow at frame "), one) << joined(lines);
    EXPECT_EQ(s.at("mem: census at frame "), one);
    EXPECT_EQ(s.at("mem: traffic per frame over "), one);
    EXPECT_EQ(s.size(), 4u) << joined(lines);
    EXPECT_EQ(texts_at(lines, 1800, "mem: shadow at frame ")[0],
              "mem: shadow at frame 1800: 1 pools 1.0 MiB; since the last: 0 pool syncs, 0 queries, 0.0 MiB copied in "
              "(0 untracked), 0.0 MiB written back, 0.00 ms, 0 GPU writes pending");

    const auto ps = perf_schedule("KEZ_SHADOW", "1", 600);
    EXPECT_EQ(ps.at("mem: shadow at frame "), every(60, 600, 1));
    EXPECT_EQ(ps.at("mem: dirty frame "), every(60, 600, 1));
}

// The 65th distinct (kind, flags) combination counts in its kind without a group line of its own;
// a pool of an existing combination still joins its group.
TEST(VkTraffic, SixtyFifthCombinationCountsOnlyInItsKind) {
    const ChildRun r = in_child({}, [] {
        start(0);
        host_at(HOST, 66 * 64 * KiB);
        for (uint32_t i = 0; i < 65; i++) new Pool(UNC | i << 12, HOST + i * 64 * KiB, 64 * KiB, false);
        new Pool(UNC, HOST + 65 * 64 * KiB, 64 * KiB, false);
        rt_log("test: frame 600");
        vk_mem_census(600);
    });
    expect_clean(r);
    const std::vector<std::string> got = texts_at(census_lines(r.err), 600, "mem: census at frame ");
    ASSERT_EQ(got.size(), 65u) << r.err;
    EXPECT_EQ(got[0], "mem: census at frame 600: import 66 pools 4.1 MiB (0 without a GPU buffer), physical 0 pools "
                      "0.0 MiB, virtual 0 pools 0.0 MiB of address space; 0 objects deferred off the recording thread "
                      "during a recording");
    EXPECT_EQ(got[1], "mem:   import 0x22 CPU_UNCACHED|GPU_CACHED: 2 pools, 0.1 MiB");
    for (uint32_t i = 1; i < 64; i++) {
        char want[128];
        snprintf(want, sizeof want, "mem:   import %#x CPU_UNCACHED|GPU_CACHED: 1 pools, 0.1 MiB", UNC | i << 12);
        EXPECT_EQ(got[1 + i], want);
    }
    char last[32];
    snprintf(last, sizeof last, " %#x ", UNC | 64u << 12);
    EXPECT_EQ(r.err.find(last), std::string::npos) << r.err;
}

// Counting: a class of 6 or a use of 8 (or below 0) is ignored, a quiet thread counts nothing, and
// four threads adding a million ranges each to one counter give the exact total.
TEST(VkTraffic, CountsExactlyFromFourThreads) {
    const ChildRun r = in_child({}, [] {
        vk_mem_count(6, 0, 5);
        vk_mem_count(0, 8, 5);
        vk_mem_count(-1, 0, 5);
        vk_mem_count(0, -1, 5);
        std::thread([] {
            vk_mem_count_quiet(1);
            vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, 7);
            vk_mem_count_quiet(0);
            vk_mem_count(VK_MCLS_SCRATCH, VK_MUSE_CPU_READ, 3);
        }).join();
        std::vector<std::thread> t;
        for (int i = 0; i < 4; i++)
            t.emplace_back([i] {
                for (int k = 0; k < 1000000; k++) {
                    vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, 3);
                    vk_mem_count(VK_MCLS_HOST_NOACC + i, VK_MUSE_SSBO, 1);
                }
            });
        for (std::thread& th : t) th.join();
        for (int c = 0; c < VK_MCLS_N; c++)
            for (int u = 0; u < VK_MUSE_N; u++) {
                uint64_t want = 0;
                if (c == VK_MCLS_DEVICE && u == VK_MUSE_VB) want = 12000000;
                if (c >= VK_MCLS_HOST_NOACC && c <= VK_MCLS_DEVICE && u == VK_MUSE_SSBO) want = 1000000;
                if (c == VK_MCLS_SCRATCH && u == VK_MUSE_CPU_READ) want = 3;
                CHILD_CHECK(vk_mem_traffic(c, u) == want);
            }
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The dirty line's figures, scan time left out.
std::string dirty_line(const std::string& err, uint64_t frame) {
    const std::string head = "[host] mem: dirty frame " + std::to_string(frame) + ":";
    const size_t at = err.find(head);
    if (at == std::string::npos) return "";
    std::string l = err.substr(at + 7, err.find('\n', at) - at - 7);
    return re_replace(l, "scan_ms_per_frame [0-9.]+", "scan_ms_per_frame -");
}

// The dirty census over three submissions with generations past 2^32: the first binds a cached and
// an uncached pool near each other (one write-watch run) and an untracked one (a run queried
// again alone); the second, their first census, binds the cached pool again; between the second
// and the third the CPU writes the cached pool whole and half of the uncached one. Pages written
// before the second submission's census are not counted again by the third (a generation cut to
// 32 bits would count them). Uniform snapshots are off, so the draws read the pools' own buffers
// (with them, each range would be read from its snapshot copy and no pool bound).
TEST(VkTraffic, DirtyCensusCountsWhatTheCpuWroteBetweenSubmissions) {
    const ChildRun r = in_child({{"KEZ_UBO_SNAPSHOT", "0"}}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        start(RT_TRACE_PERF);
        vk_mem_track_gen_advance((1ull << 32) + 100);
        Pool a(CACHED, TRACKED, MiB), b(UNC, TRACKED + MiB + MiB / 2, MiB), c(UNC, UNTRACKED, MiB);
        rt_log("test: frame 1");
        submit_binds({{TRACKED, 256}, {TRACKED + MiB + MiB / 2, 256}, {UNTRACKED, 256}});
        vk_mem_census(1);
        store(TRACKED + MiB + MiB / 2 + MiB / 2, 256 * KiB);  // before the second's census
        submit_binds({{TRACKED, 256}});
        store(TRACKED, MiB);
        store(TRACKED + MiB + MiB / 2, MiB / 2);
        submit_binds({});
        frames(2, 60);
    });
    expect_clean(r);
    std::string kib = " 0/0/0 1024/512/0";
    for (int i = 0; i < 58; i++) kib += " 0/0/0";
    EXPECT_EQ(dirty_line(r.err, 60),
              "mem: dirty frame 60: frames 60 submits_per_frame 0.05; per frame, cached/uncached/other: eager_mib "
              "0.017/0.008/0.000 lazy_mib 0.017/0.000/0.000 first_mib 0.017/0.033/0.000 flush_pool_calls 0.0/0.0/0.0 "
              "flush_pool_mib 0.000/0.000/0.000 flush_buf_calls 0.0/0.0/0.0 flush_buf_mib 0.000/0.000/0.000; per "
              "submit: avg_mib 0.500 max_mib 1.500; mirror: live_pools 1/2/0 live_mib 1.0/2.0/0.0 ever_pools 1/2/0 "
              "ever_mib 1.0/2.0/0.0 untracked_mib 1.0; cost: queries_per_frame 0.1 scan_ms_per_frame -")
        << r.err;
    EXPECT_NE(r.err.find("[host] mem: dirty frames KiB cached/uncached/other:" + kib + "\n"), std::string::npos)
        << r.err;
}

// Overlapping pools count their shared pages once; a pool bound again in one submission is noted
// once; without the perf bit there is no dirty census at all. Uniform snapshots are off, as above.
TEST(VkTraffic, DirtyCensusCountsSharedPagesOnce) {
    for (uint32_t trace : {(uint32_t)RT_TRACE_PERF, 0u}) {
        const ChildRun r = in_child({{"KEZ_UBO_SNAPSHOT", "0"}}, [trace] {
            draw_reads::on = true;  // its binds are read as a draw reads them
            start(trace);
            host_at(TRACKED, 2 * MiB);
            Pool d(UNC, TRACKED, MiB, false), e(UNC, TRACKED + MiB / 2, MiB, false);
            submit_binds({{TRACKED, 64}, {TRACKED + MiB / 2 + 64, 64}, {TRACKED + 128, 64}});
            submit_binds({});
            store(TRACKED, MiB + MiB / 2);
            submit_binds({});
            frames(1, 60);
        });
        expect_clean(r);
        if (!trace) {
            EXPECT_EQ(r.err.find("mem: dirty"), std::string::npos) << r.err;
            continue;
        }
        const std::string l = dirty_line(r.err, 60);
        EXPECT_NE(l.find(" eager_mib 0.000/0.025/0.000 "), std::string::npos) << l;
        EXPECT_NE(l.find(" max_mib 1.500;"), std::string::npos) << l;
        EXPECT_NE(l.find(" first_mib 0.000/0.033/0.000 "), std::string::npos) << l;
        EXPECT_NE(l.find(" ever_pools 0/2/0 "), std::string::npos) << l;
    }
}

}  // namespace
