// The in-process renderer's shared state under ThreadSanitizer, on a fake SDK (sdkrender_fake.h)
// instead of the game's: four game threads at once open renderers in automatic mode, take the
// capture over from each other, update and set their downmix while the render threads render,
// then close; each close ends its render thread before the SDK's close, so no renderer is
// rendered once closed, the slots serve four more, and the capture is wholly the last taker's.
// The kept parameter, read for a capture while another thread's configuration overwrites it. And
// a takeover of the capture while the old configuration's update is still draining, forced by
// holding that drain's read until the new configuration's update came: the two drains take
// turns. A game that stops updating while its render thread runs on: the thread waits once the
// capture's ring is full, and the next update reads every period, none written over; a takeover
// or a close wakes a held thread too. A taken-over capture's ring goes back to the game only once
// the renderers that write into it have closed, and a refused pool's at once. No sound device
// (KEZ_AUDIO=none).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/audio_output.h"
#include "core/host.h"
#include "core/hostfn.h"
#include "platform/platform.h"
#include "sdkrender_fake.h"

namespace {

const int g_env = plat_setenv("KEZ_AUDIO", "none");

template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

uint64_t ov(Cpu* c, int fn, std::initializer_list<uint64_t> args) {
    const GuestFn f = hostfn_override(AUDIO_RENDER_SDK_SYMBOLS[fn]);
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    f(c);
    return c->x[0];
}

// One game thread's renderer.
struct Game {
    uint8_t param[64] = {};
    uint64_t handle[2] = {};
    uint64_t config[8] = {};
    uint8_t final_mix[64] = {}, device_sink[64] = {};
    int8_t inputs[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    float downmix[4] = {1.0f, 0.707f, 0.251f, 0.707f};

    explicit Game(int mode) {
        const int32_t fields[][2] = {{PARAM_RATE, 48000}, {PARAM_SAMPLES, 240}, {PARAM_MIX_BUFFERS, 6},
                                     {PARAM_VOICES, 1},   {PARAM_SINKS, 1},     {PARAM_MODE, mode}};
        for (const auto& f : fields) memcpy(param + f[0], &f[1], 4);
    }
    void open(Cpu* c) {
        ov(c, SDK_WORK_SIZE, {p(param)});
        ASSERT_EQ(ov(c, SDK_OPEN, {p(handle), 0, p(param), 0, 4096}), 0u);
        ov(c, SDK_CONFIG_SIZE, {p(param)});
        ASSERT_EQ(ov(c, SDK_CONFIG_INIT, {p(config), p(param), 0, 4096}), 0u);
    }
    void sink(Cpu* c, int channels) {
        ASSERT_EQ(ov(c, SDK_ADD_DEVICE_SINK, {p(config), p(device_sink), p(final_mix), p(inputs), (uint64_t)channels, 0}), 0u);
    }
    void update(Cpu* c) { ASSERT_EQ(ov(c, SDK_UPDATE, {handle[0], handle[1], p(config)}), 0u); }
    fake_sdk::Renderer& renderer() { return *fake_sdk::renderer_of(handle[0], handle[1]); }
};

void game_thread(Game* g, int channels) {
    Cpu c{};
    g->open(&c);
    g->sink(&c, channels);
    ov(&c, SDK_SET_DOWNMIX, {p(g->device_sink), p(g->downmix)});
    for (int updates = 0; updates < 20 || g->renderer().renders < 6; ++updates) {
        g->update(&c);
        std::this_thread::yield();
    }
    ov(&c, SDK_CLOSE, {g->handle[0], g->handle[1]});
}

TEST(SdkRenderThreads, FourGameThreadsOpenUpdateAndCloseAtOnce) {
    for (int round = 0; round < 2; ++round) {
        Game games[4] = {Game(0), Game(0), Game(0), Game(0)};
        std::thread ts[4];
        for (int i = 0; i < 4; ++i) ts[i] = std::thread(game_thread, &games[i], i % 2 ? 6 : 2);
        for (std::thread& t : ts) t.join();
        EXPECT_EQ(audio_render_threads(), 0) << "round " << round;
        fake_sdk::join_threads();
        for (Game& g : games) {
            EXPECT_GE(g.renderer().renders.load(), 6u);
            EXPECT_EQ(g.renderer().after_close.load(), 0u) << "a rendering after the close";
        }
    }
    EXPECT_EQ(fake_sdk::S.freed_writes.load(), 0u) << "a rendering into a ring given back";
    const AudioCaptureView v = audio_render_capture();
    ASSERT_NE(v.out, nullptr);
    EXPECT_GT(v.out->wr, 0u) << "the captured configurations' updates drained";
    // The last taker's fields, not a mix of two device sinks added at once.
    bool found = false;
    for (const fake_sdk::Sink& s : fake_sdk::S.sinks) {
        if (s.object != v.sink) continue;
        found = true;
        EXPECT_EQ(s.config, v.config);
        EXPECT_EQ(s.channels, v.channels);
        EXPECT_EQ(v.scratch_bytes, 2u * 1920 * (uint64_t)v.channels);
    }
    EXPECT_TRUE(found);
}

// A hundred renderers opened in automatic mode and closed, one after another: each close waits
// for its render thread, destroys it and gives its stack and thread object back, so the game's
// heap holds what it held before, and the slots serve them all.
TEST(SdkRenderThreads, OpenAndCloseLeaveTheGamesHeapAsItWas) {
    fake_sdk::join_threads();
    const int64_t before = fake_sdk::S.heap_blocks.load();
    const int waited = fake_sdk::S.waited.load(), destroyed = fake_sdk::S.destroyed.load();
    Cpu c{};
    for (int i = 0; i < 100; ++i) {
        Game g(0);
        g.open(&c);
        EXPECT_EQ(fake_sdk::S.heap_blocks.load(), before + 2) << "a thread object and a stack, open " << i;
        ov(&c, SDK_CLOSE, {g.handle[0], g.handle[1]});
    }
    EXPECT_EQ(fake_sdk::S.heap_blocks.load(), before);
    EXPECT_EQ(fake_sdk::S.waited.load(), waited + 100);
    EXPECT_EQ(fake_sdk::S.destroyed.load(), destroyed + 100);
    EXPECT_EQ(audio_render_threads(), 0);
    fake_sdk::join_threads();
}

// Configuration after configuration takes the capture over while the renderer of the one before
// still renders into its ring, then that renderer closes: each ring, with its pool, sink and
// input blocks, goes back only then, so no rendering writes into a ring given back and the
// game's heap and the kernel region hold after every round what they held after the first. A
// ring whose renderer closed before the takeover goes back at the takeover.
TEST(SdkRenderThreads, TakeoversAndClosesGiveTheRingsBack) {
    fake_sdk::join_threads();
    const uint64_t freed_writes = fake_sdk::S.freed_writes.load();
    Cpu c{};
    Game games[2] = {Game(1), Game(1)};
    const auto render = [&](Game& g) {
        const uint64_t h[2] = {g.handle[0], g.handle[1]};
        fake_sdk::call(&c, SDK_EXECUTE, h);
    };
    int64_t heap = 0, kernel = 0;
    for (int round = 0; round < 12; ++round) {
        Game& g = games[round % 2];
        Game& before = games[(round + 1) % 2];
        g = Game(1);
        g.open(&c);
        g.sink(&c, round % 3 ? 2 : 6);
        ASSERT_EQ(audio_render_capture().config, p(g.config));
        g.update(&c);
        render(g);
        if (round > 0) {
            // The taken-over renderer still writes into its ring until its close.
            render(before);
            ov(&c, SDK_CLOSE, {before.handle[0], before.handle[1]});
        }
        if (round == 0) {
            heap = fake_sdk::S.heap_blocks.load();
            kernel = fake_sdk::S.kernel_blocks.load();
        }
        EXPECT_EQ(fake_sdk::S.heap_blocks.load(), heap) << "round " << round;
        EXPECT_EQ(fake_sdk::S.kernel_blocks.load(), kernel) << "round " << round;
    }
    // Closed before the next takeover: that takeover gives its ring back.
    Game& last = games[11 % 2];
    ov(&c, SDK_CLOSE, {last.handle[0], last.handle[1]});
    Game& next = games[0];
    next = Game(1);
    next.open(&c);
    next.sink(&c, 2);
    EXPECT_EQ(fake_sdk::S.heap_blocks.load(), heap);
    EXPECT_EQ(fake_sdk::S.kernel_blocks.load(), kernel);
    EXPECT_EQ(fake_sdk::S.freed_writes.load(), freed_writes) << "a rendering into a ring given back";
    ov(&c, SDK_CLOSE, {next.handle[0], next.handle[1]});
}

// A capture whose memory pool the SDK refuses is not taken, and its ring goes back to the game.
TEST(SdkRenderThreads, ARefusedPoolGivesTheRingBack) {
    Cpu c{};
    Game g(1);
    g.open(&c);
    const int64_t heap = fake_sdk::S.heap_blocks.load(), kernel = fake_sdk::S.kernel_blocks.load();
    const uint64_t captured = audio_render_capture().config;
    fake_sdk::S.refuse_pool = true;
    g.sink(&c, 2);
    fake_sdk::S.refuse_pool = false;
    EXPECT_EQ(audio_render_capture().config, captured);
    EXPECT_EQ(fake_sdk::S.heap_blocks.load(), heap);
    EXPECT_EQ(fake_sdk::S.kernel_blocks.load(), kernel);
    ov(&c, SDK_CLOSE, {g.handle[0], g.handle[1]});
}

// One game thread configures renderer after renderer while another adds device sinks: the
// kept parameter is written by the one while the capture reads it for the other.
TEST(SdkRenderThreads, AConfigurationOnOneThreadWhileAnotherTakesTheCapture) {
    Game takers[2] = {Game(1), Game(1)}, other(1);
    Cpu c{};
    for (Game& g : takers) g.open(&c);
    other.open(&c);
    // Relaxed: the counter orders nothing between the threads.
    std::atomic<int> configured{0};
    std::atomic<bool> stop{false};
    std::thread configures([&] {
        Cpu oc{};
        while (!stop.load(std::memory_order_relaxed)) {
            ASSERT_EQ(ov(&oc, SDK_CONFIG_INIT, {p(other.config), p(other.param), 0, 4096}), 0u);
            configured.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (configured.load(std::memory_order_relaxed) < 2) std::this_thread::yield();
    for (int i = 0; i < 16 || configured.load(std::memory_order_relaxed) < 100; ++i) {
        Game& g = takers[i % 2];
        ASSERT_EQ(ov(&c, SDK_CONFIG_INIT, {p(g.config), p(g.param), 0, 4096}), 0u);
        g.sink(&c, 2);
        EXPECT_EQ(audio_render_capture().config, p(g.config)) << i;
        EXPECT_EQ(audio_render_capture().scratch_bytes, 2u * 1920 * 2) << i;
    }
    stop = true;
    configures.join();
}

TEST(SdkRenderThreads, ATakeoverWhileTheOldCaptureDrainsWaitsItsTurn) {
    Game old_game(1), new_game(1);
    Cpu c{};
    old_game.open(&c);
    old_game.sink(&c, 2);
    old_game.update(&c);
    new_game.open(&c);
    const uint64_t old_sink = audio_render_capture().sink, new_config = p(new_game.config);
    const uint64_t wr0 = audio_render_capture().out->wr;

    // The old configuration's drain waits in its read until the new configuration's update came.
    std::mutex m;
    std::condition_variable cv;
    bool reading = false, new_updated = false;
    fake_sdk::S.read_hook = [&](uint64_t sink) {
        if (sink != old_sink) return;
        std::unique_lock<std::mutex> hold(m);
        reading = true;
        cv.notify_all();
        cv.wait_for(hold, std::chrono::seconds(30), [&] { return new_updated; });
    };
    fake_sdk::S.update_hook = [&](uint64_t config) {
        if (config != new_config) return;
        std::lock_guard<std::mutex> hold(m);
        new_updated = true;
        cv.notify_all();
    };
    fake_sdk::render_into(p(old_game.config), 480);
    std::thread old_thread([&] {
        Cpu oc{};
        old_game.update(&oc);
    });
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(30), [&] { return reading; }));
    }
    new_game.sink(&c, 2);
    EXPECT_NE(audio_render_capture().sink, old_sink) << "the new configuration took the capture over";
    fake_sdk::render_into(new_config, 480);
    std::thread new_thread([&] {
        Cpu nc{};
        new_game.update(&nc);
    });
    new_thread.join();
    old_thread.join();
    EXPECT_EQ(audio_render_capture().out->wr - wr0, 960u) << "both drains wrote their frames";
}

// Waits (bounded only against a hang) until done() holds; whether it did.
template <typename F>
bool wait_until(F done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::yield();
    }
    return true;
}

// The fake sink's record, copied under its lock.
fake_sdk::Sink sink_now(uint64_t object) {
    std::lock_guard<std::mutex> hold(fake_sdk::S.lock);
    for (const fake_sdk::Sink& s : fake_sdk::S.sinks)
        if (s.object == object) return s;
    return fake_sdk::Sink{};
}

TEST(SdkRenderThreads, AGameLateWithItsUpdatesLosesNoPeriod) {
    Game g(0);
    Cpu c{};
    g.open(&c);
    g.sink(&c, 2);
    g.update(&c);  // the renderings go into the capture from here on
    const uint64_t object = audio_render_capture().sink;
    Mixer* out = audio_render_capture().out;
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(sink_now(object).frames, 32u * 240);

    // No update comes: the thread renders until the ring is full, then waits.
    ASSERT_TRUE(wait_until([&] { return audio_render_held() == 1 || sink_now(object).overwritten > 0; }));
    const fake_sdk::Sink full = sink_now(object);
    EXPECT_EQ(full.overwritten, 0u) << "periods written over before the game's update";
    EXPECT_EQ(audio_render_held(), 1);
    EXPECT_GE(full.rendered - full.read, 16u * 240) << "it held back long before the ring was full";

    // The late update reads every period rendered before it, in one drain.
    const uint64_t wr0 = out->wr, renders = g.renderer().renders;
    g.update(&c);
    const fake_sdk::Sink after = sink_now(object);
    EXPECT_EQ(after.overwritten, 0u);
    EXPECT_EQ(after.read, after.readable);
    EXPECT_GE(after.read, full.rendered);
    EXPECT_EQ(out->wr - wr0, after.read - full.read) << "every frame read reached the output";

    // And the thread renders on.
    EXPECT_TRUE(wait_until([&] { return g.renderer().renders > renders + 2; }));
    EXPECT_EQ(ov(&c, SDK_CLOSE, {g.handle[0], g.handle[1]}), 0u);
    EXPECT_EQ(audio_render_held(), 0);
    fake_sdk::join_threads();
}

// A held thread sleeps until something it waits for is announced: another configuration taking
// the capture over lets it render on, and a close while it is held ends it.
TEST(SdkRenderThreads, AHeldThreadWakesForATakeoverAndForAClose) {
    Game g(0), other(0);
    Cpu c{};
    g.open(&c);
    g.sink(&c, 2);
    g.update(&c);
    ASSERT_TRUE(wait_until([&] { return audio_render_held() == 1; }));
    // Another configuration takes the capture over: the held thread renders on.
    other.open(&c);
    other.sink(&c, 2);
    const uint64_t renders = g.renderer().renders;
    EXPECT_TRUE(wait_until([&] { return g.renderer().renders > renders + 2; })) << "still held";
    // The other renderer's thread is held in its turn, and its close ends it.
    other.update(&c);
    ASSERT_TRUE(wait_until([&] { return audio_render_held() == 1; }));
    EXPECT_EQ(ov(&c, SDK_CLOSE, {other.handle[0], other.handle[1]}), 0u);
    EXPECT_EQ(audio_render_held(), 0);
    EXPECT_EQ(audio_render_threads(), 1);
    EXPECT_EQ(ov(&c, SDK_CLOSE, {g.handle[0], g.handle[1]}), 0u);
    EXPECT_EQ(audio_render_threads(), 0);
    fake_sdk::join_threads();
}

// An SDK whose read claims more bytes than it was asked for ends the process before a byte
// beyond the scratch block is converted.
TEST(SdkRenderThreadsDeathTest, AReadClaimingMoreThanAskedStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Game g(1);
            Cpu c{};
            g.open(&c);
            g.sink(&c, 2);
            fake_sdk::render_into(p(g.config), 480);
            fake_sdk::S.read_claims_more = 8000;
            g.update(&c);
            exit(0);
        },
        testing::ExitedWithCode(70), "FATAL: audio: ReadCircularBufferSink copied 9920 bytes of 7680 asked\n");
}

}  // namespace
