// The renderer service as the game reaches it: "audren:u" through the service manager, its
// "IAudioRenderer" and "IAudioDevice" sessions through request messages (tests/ipc_client.h), on
// renderers without a device (KEZ_AUDIO_OFF), so each renderer keeps its own clock. Covers every
// command of both sessions, the buffers an update may come in, the open's refusals, a stopped
// renderer's periods, updates and start/stop from several threads while periods run (for
// ThreadSanitizer), and 1,000 open, update and close cycles that leave nothing behind. Client
// buffers lie below 2^39 as IPC requires, in a mapping of the test's own (no guest address space
// is reserved, so ThreadSanitizer runs these too).
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "audio/audren.h"
#include "audio/audren_encode.h"
#include "audren_util.h"
#include "guest_mem.h"
#include "ipc_client.h"
#include "platform/platform.h"

// Its own namespace: the files of its batch compile as one source.
namespace audren_service_test {

namespace {

const int g_no_device = (plat_setenv("KEZ_AUDIO_OFF", "1"), 0);
const int g_waves = (au::wave_source = [] { return guest::alloc(au::WAVE_MEMORY, 4096); }, 0);

// Client memory: a bump allocator over a mapping below 2^39; test threads take their own slices.
struct ClientMemory {
    uint8_t* base = nullptr;
    std::atomic<uint64_t> used{0};
    static constexpr uint64_t SIZE = 16 << 20;
    ClientMemory() {
        for (uint64_t at = 0x6000000000ull; at < 0x7F00000000ull && !base; at += 0x100000000ull) {
            void* p = mmap((void*)at, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED) base = (uint8_t*)p;
        }
    }
    uint8_t* take(uint64_t n) {
        const uint64_t at = used.fetch_add((n + 63) & ~63ull);
        if (!base || at + n > SIZE) {
            ADD_FAILURE() << "client memory used up";
            return nullptr;
        }
        return base + at;
    }
};
ClientMemory g_mem;

uint64_t addr(const void* p) { return (uint64_t)(uintptr_t)p; }

// A client with its own message buffer, "sm:" and "audren:u" open.
struct Client {
    IpcClient c;
    uint32_t sm = 0, audren = 0;
    Client() {
        sm = c.connect("sm:");
        audren = sm ? c.get_service(sm, "audren:u") : 0;
        EXPECT_NE(0u, audren);
    }
    ~Client() {
        if (audren) c.close(audren);
        if (sm) c.close(sm);
    }
    // A renderer session on a new transfer memory of the work size (closed again: the renderer
    // keeps nothing of it); 0 when the open failed.
    uint32_t open(const AudrenParameter& p) {
        c.cpu.x[1] = 0x3000000;
        c.cpu.x[2] = AUDREN_WORK_BUFFER_SIZE;
        c.cpu.x[3] = 0;
        if (c.svc(0x15) != 0) return 0;
        const uint32_t tmem = (uint32_t)c.cpu.x[1];
        struct {
            AudrenParameter p;
            uint32_t pad;
            uint64_t work;
        } a{p, 0, AUDREN_WORK_BUFFER_SIZE};
        IpcEncRequest r{};
        r.type = 4;
        r.cmd = 0;
        r.data = &a;
        r.data_size = sizeof a;
        r.ncopy = 1;
        r.copy[0] = tmem;
        const uint64_t rc = c.send(audren, r);
        c.close(tmem);
        return rc == 0 && c.reply.nmove == 1 ? c.reply.move[0] : 0;
    }
    uint32_t device(unsigned cmd = 2) { return c.cmif(audren, cmd) == 0 && c.reply.nmove == 1 ? c.reply.move[0] : 0; }
    // RequestUpdate (command 4) with the input in A 0 and the report in B 0.
    uint64_t update(uint32_t h, const uint8_t* in, uint64_t n, uint8_t* out, uint64_t out_n) {
        IpcEncRequest r{};
        r.type = 4;
        r.cmd = 4;
        r.na = 1;
        r.a[0] = IpcBuffer{addr(in), n, 0};
        r.nb = 1;
        r.b[0] = IpcBuffer{addr(out), out_n, 0};
        return c.send(h, r);
    }
    // ResetSignal: 0 when the readable event h was signalled.
    uint64_t reset(uint32_t h) {
        c.cpu.x[0] = h;
        EXPECT_TRUE(kern_svc(&c.cpu, 0x17));
        return c.cpu.x[0];
    }
    // Waits for the next signal of h (and clears it); false after 10 s.
    bool next_signal(uint32_t h) {
        const uint64_t end = plat_now_ns() + 10000000000ull;
        while (reset(h) != 0)
            if (plat_now_ns() > end) return false;
            else plat_yield();
        return true;
    }
    uint32_t event_of(uint32_t renderer) {
        return c.cmif(renderer, 7) == 0 && c.reply.ncopy == 1 ? c.reply.copy[0] : 0;
    }
};

// An update in client memory with its report buffer.
struct Wire {
    uint8_t* in;
    uint64_t n;
    uint8_t* out;
    uint64_t out_n;
};
Wire wire(const std::vector<uint8_t>& bytes, uint64_t out_n = 4096) {
    Wire w{g_mem.take(bytes.size()), bytes.size(), g_mem.take(out_n), out_n};
    memcpy(w.in, bytes.data(), bytes.size());
    return w;
}

// Periods rendered so far, as an update's report tells.
uint64_t rendered(Client& cl, uint32_t h, const Wire& w, const AudrenParameter& p) {
    EXPECT_EQ(0u, cl.update(h, w.in, w.n, w.out, w.out_n));
    AudrenEncReport rep;
    EXPECT_EQ(0, audren_enc_report(w.out, w.out_n, (uint32_t)(p.effect_count + 4 * p.voice_count),
                                   (uint32_t)p.voice_count, (uint32_t)p.effect_count, (uint32_t)p.sink_count, &rep));
    return rep.rendered;
}

TEST(AudrenService, RendererCommandsAnswer) {
    Client cl;
    IpcClient& c = cl.c;
    AudrenParameter p = au::params(2, 1, 1);
    p.mix_buffer_count = 6;
    testing::internal::CaptureStderr();
    const uint32_t h = cl.open(p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(0u, h);
    EXPECT_STREQ("IAudioRenderer", ipc_session_of(h)->name);
    EXPECT_NE(err.find("[host] audren: renderer open 48000 Hz x240, mix buffers 6, voices 2, effects 1, submixes 0, "
                       "sinks 1, splitters 0/0, REV1, work buffer 0x3000000+0x10000\n"),
              std::string::npos)
        << err;
    struct Case {
        unsigned cmd;
        uint32_t arg;
        int64_t answer;  // -1: none
    };
    const Case cases[] = {
        {0, 0, 48000}, {1, 0, 240}, {2, 0, 6},  {3, 0, 1},   {9, 0, 100}, {8, 7, -1}, {9, 0, 7},
        {8, 0, -1},    {9, 0, 100}, {5, 0, -1}, {3, 0, 0},   {5, 0, -1},  {3, 0, 0},  {6, 0, -1},
        {3, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd);
        ASSERT_EQ(0u, c.cmif(h, k.cmd, &k.arg, 4));
        if (k.answer < 0) continue;
        ASSERT_GE(c.reply.data_size, 4u);
        EXPECT_EQ(k.answer, c.out<int32_t>());
    }
    const uint32_t ev = cl.event_of(h);
    EXPECT_NE(nullptr, kern_handle_get(ev, O_EVENT_R));
    EXPECT_TRUE(cl.next_signal(ev));
    c.close(ev);
    testing::internal::CaptureStderr();
    c.close(h);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[host] audren: renderer closed after "), std::string::npos);
}

// The update's buffers: A 0 else X 0 in, B 0 else C 0 out; with command 10 every receive-list
// buffer without a receive buffer in its place goes back as an out pointer.
TEST(AudrenService, UpdateBuffersOfBothCommands) {
    Client cl;
    const AudrenParameter p = au::params(2, 1, 1);
    const uint32_t h = cl.open(p);
    ASSERT_NE(0u, h);
    const std::vector<uint8_t> bytes = au::full_update(p, 1).bytes();
    struct Case {
        const char* what;
        unsigned cmd;
        bool a;          // the input in A 0, else in X 0
        unsigned nb;     // receive buffers: B 0 the report's, B 1 the performance buffer's
        unsigned nc;     // receive-list buffers, each with a size
        int report_in;   // 'b' or 'c'
        std::vector<unsigned> listed;  // the out pointers' indices
    };
    const Case cases[] = {
        {"A in, B out", 4, true, 1, 0, 'b', {}},
        {"X in, C out", 10, false, 0, 1, 'c', {0}},
        {"B 0 out, C 0 and C 1 too", 10, true, 1, 2, 'b', {1}},
        {"B 0 and B 1, C 0 and C 1", 10, true, 2, 2, 'b', {}},
        {"command 4 lists nothing", 4, false, 0, 2, 'c', {}},
    };
    bool first = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Wire w = wire(bytes, 1024);
        uint8_t* b[2] = {w.out, g_mem.take(64)};
        uint8_t* cbuf[2] = {g_mem.take(1024), g_mem.take(64)};
        IpcEncRequest r{};
        r.type = 4;
        r.cmd = k.cmd;
        if (k.a) {
            r.na = 1;
            r.a[0] = IpcBuffer{addr(w.in), w.n, 0};
        } else {
            r.nx = 1;
            r.x[0] = IpcBuffer{addr(w.in), w.n, 0};
        }
        r.nb = k.nb;
        for (unsigned i = 0; i < k.nb; i++) r.b[i] = IpcBuffer{addr(b[i]), i ? 64u : 1024u, 0};
        r.nc = k.nc;
        for (unsigned i = 0; i < k.nc; i++) r.c[i] = IpcBuffer{addr(cbuf[i]), i ? 64u : 1024u, i};
        if (first) testing::internal::CaptureStderr();
        ASSERT_EQ(0u, cl.c.send(h, r));
        if (first) {
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("[host] audren: RequestUpdate cmd 4 in="), std::string::npos) << err;
            EXPECT_NE(err.find("(a1 b1 x0 c0)\n[host] audren: update REV1 sizes behavior=16 pools=288 voices=736 "
                               "channels=224 effects=192 mixes=2352 sinks=320 perf=0 splitters=0 render=0 total=4192 "
                               "out=1024 perf_out=0\n"),
                      std::string::npos)
                << err;
            first = false;
        }
        AudrenEncReport rep;
        EXPECT_EQ(0, audren_enc_report(k.report_in == 'b' ? b[0] : cbuf[0], 1024, 9, 2, 1, 1, &rep));
        ASSERT_EQ(k.listed.size(), cl.c.reply.nx);
        for (size_t i = 0; i < k.listed.size(); i++) {
            const unsigned at = k.listed[i];
            EXPECT_EQ(addr(cbuf[at]), cl.c.reply.x[i].addr);
            EXPECT_EQ(at ? 64u : 1024u, cl.c.reply.x[i].size);
            EXPECT_EQ(at, cl.c.reply.x[i].index);
        }
    }
    cl.c.close(h);
}

TEST(AudrenService, DeviceCommandsAnswer) {
    Client cl;
    IpcClient& c = cl.c;
    const uint32_t dev = cl.device(4);
    ASSERT_NE(0u, dev);
    EXPECT_STREQ("IAudioDevice", ipc_session_of(dev)->name);
    const char name[] = "AudioTvOutput";
    // A command with a name buffer of size bytes in B 0 or C 0; the buffer, filled with 0xAA first.
    const auto with_buffer = [&](unsigned cmd, bool in_c, uint64_t size) {
        uint8_t* buf = g_mem.take(size + 16);
        memset(buf, 0xAA, size + 16);
        IpcEncRequest r{};
        r.type = 4;
        r.cmd = cmd;
        if (in_c) {
            r.nc = 1;
            r.c[0] = IpcBuffer{addr(buf), size, 0};
        } else {
            r.nb = 1;
            r.b[0] = IpcBuffer{addr(buf), size, 0};
        }
        EXPECT_EQ(0u, c.send(dev, r));
        return buf;
    };
    for (unsigned cmd : {0u, 6u, 14u}) {
        SCOPED_TRACE(cmd);
        for (bool in_c : {false, true}) {
            const uint8_t* b = with_buffer(cmd, in_c, 300);
            EXPECT_EQ(1u, c.out<uint32_t>());
            EXPECT_STREQ(name, (const char*)b);
            for (int i = (int)sizeof name; i < 300; i++) ASSERT_EQ(0, b[i]) << i;
            EXPECT_EQ(0xAA, b[300]);
            EXPECT_EQ(in_c ? 1u : 0u, c.reply.nx);
            if (in_c) {
                EXPECT_EQ(addr(b), c.reply.x[0].addr);
            }
        }
        const uint8_t* small = with_buffer(cmd, false, 255);
        EXPECT_EQ(0u, c.out<uint32_t>());
        EXPECT_EQ(0xAA, small[0]);
        ASSERT_EQ(0u, c.cmif(dev, cmd));
        EXPECT_EQ(0u, c.out<uint32_t>()) << "no buffer";
    }
    for (unsigned cmd : {3u, 10u, 13u}) {
        SCOPED_TRACE(cmd);
        const uint8_t* cut = with_buffer(cmd, false, 5);
        EXPECT_EQ(0, memcmp(cut, "Audio", 5));
        EXPECT_EQ(0xAA, cut[5]);
        const uint8_t* whole = with_buffer(cmd, true, 32);
        EXPECT_STREQ(name, (const char*)whole);
        for (int i = (int)sizeof name; i < 32; i++) ASSERT_EQ(0, whole[i]) << i;
        EXPECT_EQ(1u, c.reply.nx);
    }
    struct Volume {
        unsigned set, get;
        float v, want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Volume volumes[] = {{1, 2, 0.25f, 0.25f}, {7, 8, nan, 0.0f}, {1, 8, inf, 0.0f}, {7, 2, -inf, 0.0f},
                              {1, 2, -2.0f, -2.0f}, {7, 8, 1.0f, 1.0f}};
    for (const Volume& k : volumes) {
        ASSERT_EQ(0u, c.cmif(dev, k.set, &k.v, 4));
        ASSERT_EQ(0u, c.cmif(dev, k.get));
        EXPECT_EQ(k.want, c.out<float>()) << k.v;
        EXPECT_EQ(k.want, audio_device_volume());
    }
    // The change event: one event for every request, never signalled.
    std::vector<uint32_t> events;
    for (unsigned cmd : {4u, 11u, 12u}) {
        ASSERT_EQ(0u, c.cmif(dev, cmd));
        ASSERT_EQ(1u, c.reply.ncopy);
        events.push_back(c.reply.copy[0]);
        EXPECT_EQ(kern_handle_get(events[0], O_EVENT_R), kern_handle_get(events.back(), O_EVENT_R));
        EXPECT_NE(0u, cl.reset(events.back()));
    }
    for (uint32_t e : events) c.close(e);
    ASSERT_EQ(0u, c.cmif(dev, 5));
    EXPECT_EQ(output_channels(), c.out<int32_t>());
    c.close(dev);
}

TEST(AudrenServiceDeathTest, OpenRefusesParametersInOrder) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "each case's child stops at its first check, racing nothing: run without ThreadSanitizer";
#endif
    Client cl;
    struct Case {
        const char* what;
        void (*edit)(AudrenParameter&);
        const char* message;
    };
    const Case cases[] = {
        {"44100 Hz", [](AudrenParameter& p) { p.sample_rate = 44100; p.sample_count = 0; },
         "FATAL: audren: unsupported output rate"},
        {"no samples", [](AudrenParameter& p) { p.sample_count = 0; p.voice_count = 0; }, "FATAL: audren: sample count"},
        {"4801 samples", [](AudrenParameter& p) { p.sample_count = 4801; }, "FATAL: audren: sample count"},
        {"no voice", [](AudrenParameter& p) { p.voice_count = 0; }, "FATAL: audren: renderer counts"},
        {"1025 voices", [](AudrenParameter& p) { p.voice_count = 1025; }, "FATAL: audren: renderer counts"},
        {"no sink", [](AudrenParameter& p) { p.sink_count = 0; }, "FATAL: audren: renderer counts"},
        {"257 sinks", [](AudrenParameter& p) { p.sink_count = 257; }, "FATAL: audren: renderer counts"},
        {"-1 effects", [](AudrenParameter& p) { p.effect_count = -1; }, "FATAL: audren: renderer counts"},
        {"4097 effects", [](AudrenParameter& p) { p.effect_count = 4097; }, "FATAL: audren: renderer counts"},
        {"-1 submixes", [](AudrenParameter& p) { p.submix_count = -1; }, "FATAL: audren: renderer counts"},
        {"256 submixes", [](AudrenParameter& p) { p.submix_count = 256; }, "FATAL: audren: renderer counts"},
        {"1025 samples", [](AudrenParameter& p) { p.sample_count = 1025; }, "FATAL: audio mixer frame / buffer count"},
        {"no mix buffer", [](AudrenParameter& p) { p.mix_buffer_count = 0; }, "FATAL: audio mixer frame / buffer count"},
        {"513 mix buffers", [](AudrenParameter& p) { p.mix_buffer_count = 513; }, "FATAL: audio mixer frame / buffer count"},
    };
    for (const Case& k : cases) {
        AudrenParameter p = au::params();
        k.edit(p);
        EXPECT_EXIT(cl.open(p), testing::ExitedWithCode(70), k.message) << k.what;
    }
    // The limits themselves are taken.
    for (int32_t samples : {1, 1024}) {
        AudrenParameter p = au::params(1024, 4096, 256, 255);
        p.sample_count = samples;
        p.mix_buffer_count = 512;
        const uint32_t h = cl.open(p);
        EXPECT_NE(0u, h);
        cl.c.close(h);
    }
}

TEST(AudrenServiceDeathTest, UpdateWithoutItsBuffersStops) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "each case's child stops at its first check, racing nothing: run without ThreadSanitizer";
#endif
    // The open renderer's thread runs while the children are made: each starts afresh, or one
    // forked while that thread held a lock could wait for it for ever.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Client cl;
    const AudrenParameter p = au::params(1, 0, 1);
    const uint32_t h = cl.open(p);
    ASSERT_NE(0u, h);
    Wire w = wire(au::full_update(p, 1).bytes());
    EXPECT_EXIT(cl.update(h, w.in, w.n, w.out, 0), testing::ExitedWithCode(70),
                "audren: RequestUpdate cmd 4 in=0x[0-9a-f]+\\+0x[0-9a-f]+ out=0\\+0 perf=0\\+0 \\(a1 b1 x0 c0\\)\n"
                "(.|\n)*FATAL: audren: RequestUpdate buffers");
    EXPECT_EXIT(cl.update(h, w.in, 0, w.out, w.out_n), testing::ExitedWithCode(70), "FATAL: audren: RequestUpdate buffers");
    // What the game's buffers hold is checked like a host update: the report past its buffer.
    EXPECT_EXIT(cl.update(h, w.in, w.n, w.out, 100), testing::ExitedWithCode(70), "FATAL: audren: update output size");
    cl.c.close(h);
}

// A stopped renderer signals its event every period and answers updates, rendering nothing;
// started it renders, stopped again it stops counting while the signals go on.
TEST(AudrenService, StoppedRendererSignalsAndAnswers) {
    Client cl;
    const AudrenParameter p = au::params(1, 0, 1);
    const uint32_t h = cl.open(p);
    ASSERT_NE(0u, h);
    const uint32_t ev = cl.event_of(h);
    ASSERT_NE(0u, ev);
    Wire w = wire(au::full_update(p, 1).bytes());
    for (int i = 0; i < 10; i++) ASSERT_TRUE(cl.next_signal(ev)) << i;
    EXPECT_EQ(0u, rendered(cl, h, w, p));

    ASSERT_EQ(0u, cl.c.cmif(h, 5));
    uint64_t n = 0;
    for (int i = 0; i < 1000 && (n = rendered(cl, h, w, p)) < 10; i++) ASSERT_TRUE(cl.next_signal(ev));
    EXPECT_GE(n, 10u);
    ASSERT_EQ(0u, cl.c.cmif(h, 6));
    const uint64_t at_stop = rendered(cl, h, w, p);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(cl.next_signal(ev));
    EXPECT_EQ(at_stop, rendered(cl, h, w, p));
    cl.c.close(ev);
    cl.c.close(h);
}

// Updates from two threads, start and stop from a third, while periods of 1 ms run: each report
// whole, and the close joins the thread.
TEST(AudrenService, UpdatesAndPeriodsFromManyThreads) {
    AudrenParameter p = au::params(4, 2, 1, 1, 2, 4);
    p.sample_count = 48;
    Client owner;
    const uint32_t h = owner.open(p);
    ASSERT_NE(0u, h);
    au::Update u = au::full_update(p, 15);
    static const uint32_t ids[] = {0, 1};
    const AudrenEncSplitInfo info{1, 2, ids};
    AudrenEncSplitDest d[2] = {};
    d[0].id = 0;
    d[1].id = 1;
    d[0].used = d[1].used = 1;
    u.splitters.resize(audren_enc_splitter_size(15, &info, 1, 2, 0));
    audren_enc_splitters(15, &info, 1, d, 2, 0, u.splitters.data(), u.splitters.size());
    const std::vector<uint8_t> bytes = u.bytes();
    std::atomic<int> bad{0}, done{0};
    const auto updater = [&] {
        Client cl;
        Wire w = wire(bytes);
        for (int i = 0; i < 100; i++) {
            if (cl.update(h, w.in, w.n, w.out, w.out_n) != 0) bad++;
            AudrenEncReport rep;
            if (audren_enc_report(w.out, w.out_n, 2 + 16, 4, 2, 1, &rep) != 0) bad++;
        }
        done++;
    };
    std::thread a(updater), b(updater);
    std::thread toggler([&] {
        Client cl;
        for (unsigned i = 0; done < 2; i++) {
            if (cl.c.cmif(h, 5 + i % 2) != 0) bad++;
            if (cl.c.cmif(h, 3) != 0) bad++;
        }
    });
    a.join();
    b.join();
    toggler.join();
    EXPECT_EQ(0, bad.load());
    owner.c.close(h);
}

// The lowest free handle: a transfer memory takes it and gives it back.
uint32_t lowest_free_handle() {
    IpcTransferMemory* t = (IpcTransferMemory*)calloc(1, sizeof(IpcTransferMemory));
    t->refs = 1;
    const uint32_t h = kern_handle_new(KERN_TMEM, t);
    kern_handle_close(h);
    return h;
}

int threads() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

uint64_t allocated() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

TEST(AudrenService, OpenUpdateCloseCyclesLeaveNothingBehind) {
#if defined(__SANITIZE_THREAD__)
    // Its allocator is not the one mallinfo2 counts, and each renderer's Mixer (450 KiB) costs it
    // tens of milliseconds; the races of open, update and close are the test above's.
    GTEST_SKIP() << "allocation counted without ThreadSanitizer only";
#endif
    AudrenParameter p = au::params(2, 1, 1);
    p.sample_count = 24;  // 0.5 ms periods: each close joins soon
    Client cl;
    Wire w = wire(au::full_update(p, 1).bytes());
    const auto cycles = [&](int n) {
        for (int i = 0; i < n; i++) {
            const uint32_t h = cl.open(p);
            ASSERT_NE(0u, h);
            ASSERT_EQ(0u, cl.update(h, w.in, w.n, w.out, w.out_n));
            cl.c.close(h);
        }
    };
    testing::internal::CaptureStderr();
    cycles(100);
    const uint32_t handle = lowest_free_handle();
    const int nthreads = threads();
    const uint64_t bytes = allocated();
    cycles(1000);
    const uint64_t after = allocated();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(handle, lowest_free_handle());
    EXPECT_EQ(nthreads, threads());
    EXPECT_LE(after, bytes + 8192) << "allocated " << bytes << " before, " << after << " after";
}

}  // namespace

}  // namespace audren_service_test
