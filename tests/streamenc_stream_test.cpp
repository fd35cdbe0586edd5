// The stream's encoders behind the server, seen by a loopback browser of the test's own on a fake
// clock: VP8 pictures that decode close to the source, key frames on request and after a drop,
// the preset switch, the 10 ms limit, nothing without a browser; Opus blocks; the sound callback
// that never waits for a slow browser; the codec choice with a fake hardware encoder.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "base/cfg.h"
#include "platform/platform.h"
#include "stream_client.h"
#include "stream/stream_enc.h"
#include "stream_signals.h"
#include "stream/stream_host.h"
#include "stream/stream_hwenc.h"

#include "../sample/sdk_audio.h"

using namespace stream_client;

namespace {

std::atomic<uint64_t> g_clock{5000000000000ull};
uint64_t fake_now() { return g_clock.load(); }
void advance_ms(uint64_t ms) { g_clock += ms * 1000000ull; }

// Waits until pred holds; the bound (a minute) only stops a hang.
bool wait_until_true(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        plat_sleep_ms(1);
    }
    return true;
}

std::vector<uint8_t> noise(int w, int h, uint32_t seed) {
    std::vector<uint8_t> v((size_t)w * h * 4);
    for (auto& b : v) b = (uint8_t)((seed = seed * 1664525u + 1013904223u) >> 24);
    return v;
}

// The server on the fake clock, VP8 and balanced unless a test says otherwise.
class StreamEnc : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_set("KEZ_STREAM_QUALITY", nullptr);
        cfg_set("KEZ_STREAM_CODEC", nullptr);
        StreamHostSeams s{};
        s.now_ns = fake_now;
        stream_host_seams(&s);
        ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        stream_host_stop();
        EXPECT_TRUE(stream_host_wait_threads(0, 20000000000ull));
        stream_host_seams(nullptr);
        stream_hwenc_seams(nullptr);
        cfg_set("KEZ_STREAM_QUALITY", nullptr);
        cfg_set("KEZ_STREAM_CODEC", nullptr);
        while (stream_host_pop_toast(nullptr, nullptr)) {
        }
    }
    int browser(int rcvbuf = 0) {
        const int fd = join(rcvbuf);
        EXPECT_GE(fd, 0);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // One picture 10 ms after the last, encoded and sent by the time this returns.
    void push(const std::vector<uint8_t>& px, int w, int h) {
        advance_ms(10);
        stream_host_push_video(px.data(), w, h, w * 4);
        EXPECT_TRUE(stream_video_wait_idle(60000000000ull));
    }
    std::vector<int> fds;
};

uint64_t dropped_pictures(int player) {
    StreamSlotCounts c;
    stream_host_slot_counts(player, &c);
    return c.dropped_pictures;
}

// Broadcasts droppable messages of codec 7 until the server's end of the browser `slow` (player
// index `player`, which reads nothing) is full and its queue has dropped 200 of them. A reading
// browser (player index `paced`, 0: none) takes each before the next goes, so that it loses none.
// False when that state never came.
bool fill_socket(int slow, int player, int paced = 0) {
    const int end = server_end(slow);
    EXPECT_GE(end, 0);
    if (end < 0) return false;
    // A send buffer of a fixed size: one that the kernel grows after the flood has room again.
    EXPECT_TRUE(plat_tcp_buffers(end, 0, 65536));
    std::vector<uint8_t> junk(30000, 0);
    junk[0] = 1, junk[1] = 0x70;
    const uint64_t before = dropped_pictures(player);
    // Each message goes out whole before the next, to the slow one until its socket is full: its
    // queue holds pictures only once nothing more fits, and so never drains by itself.
    auto sent_all = [](int p) {
        StreamSlotCounts c;
        return !stream_host_slot_counts(p, &c) || c.sent >= c.queued;
    };
    for (int n = 0; n < 50000 && (dropped_pictures(player) - before < 200 || writable(end)); n++) {
        while (!(paced == 0 || sent_all(paced)) || !(sent_all(player) || !writable(end))) std::this_thread::yield();
        ws_broadcast_bin(junk.data(), junk.size());
    }
    return dropped_pictures(player) - before >= 200 && !writable(end);
}

double psnr(const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
    double se = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const double d = (double)a[(size_t)j * as + i] - b[(size_t)j * bs + i];
            se += d * d;
        }
    const double mse = se / ((double)w * h);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(StreamEnc, Vp8BarsDecodeCloseToTheSource) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "encoding alone, long under this sanitizer: the build without it runs this";
#endif
    const int fd = browser();
    const int W = 1280, H = 720;
    const auto px = stream_bars(W, H);
    std::vector<uint8_t> y((size_t)W * H), u((size_t)W * H / 4), v((size_t)W * H / 4);
    bgra_to_i420(px.data(), W * 4, W, H, y.data(), W, u.data(), W / 2, v.data(), W / 2);

    vpx_codec_ctx_t dec;
    ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    for (int f = 0; f < 3; f++) {
        push(px, W, H);
        const Media m = next_media(fd, 1);
        ASSERT_EQ(m.kind, 1);
        EXPECT_EQ(m.codec, 0);
        EXPECT_EQ(m.key, f == 0 ? 1 : 0) << f;  // the join asked for a key frame, once
        EXPECT_EQ(m.w, W);
        EXPECT_EQ(m.h, H);
        EXPECT_EQ(m.ms, (uint32_t)(g_clock.load() / 1000000ull));
        ASSERT_EQ(vpx_codec_decode(&dec, m.data.data(), (unsigned)m.data.size(), nullptr, 0), VPX_CODEC_OK);
        vpx_codec_iter_t it = nullptr;
        vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ((int)img->d_w, W);
        EXPECT_GE(psnr(img->planes[0], img->stride[0], y.data(), W, W, H), 30.0) << f;
        EXPECT_GE(psnr(img->planes[1], img->stride[1], u.data(), W / 2, W / 2, H / 2), 30.0) << f;
        EXPECT_GE(psnr(img->planes[2], img->stride[2], v.data(), W / 2, W / 2, H / 2), 30.0) << f;
    }
    vpx_codec_destroy(&dec);
    EXPECT_EQ(info().frames_sent, 3u);
    int hw = -1, active = -1;
    stream_host_codec_info(&hw, &active);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(active, 0);
}

// A picture larger than the stream's size (the presenter's whole read-back where the device is the
// processor) goes out at the stream's size, scaled; a smaller one as it is.
TEST_F(StreamEnc, LargerPicturesAreScaledToTheStreamSize) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "encoding alone, long under this sanitizer: the build without it runs this";
#endif
    const int fd = browser();
    const auto big = stream_bars(1920, 1080);
    push(big, 1920, 1080);
    Media m = next_media(fd, 1);
    ASSERT_EQ(m.kind, 1);
    EXPECT_EQ(m.w, 1280);
    EXPECT_EQ(m.h, 720);
    vpx_codec_ctx_t dec;
    ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_decode(&dec, m.data.data(), (unsigned)m.data.size(), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
    ASSERT_NE(img, nullptr);
    // The middle of each bar keeps its colour.
    const auto small = stream_bars(1280, 720);
    std::vector<uint8_t> y((size_t)1280 * 720), u((size_t)640 * 360), v((size_t)640 * 360);
    bgra_to_i420(small.data(), 1280 * 4, 1280, 720, y.data(), 1280, u.data(), 640, v.data(), 640);
    for (int bar = 0; bar < 8; bar++) {
        const int x = bar * 160 + 80;
        EXPECT_NEAR(img->planes[0][360 * img->stride[0] + x], y[360 * 1280 + x], 8) << bar;
        EXPECT_NEAR(img->planes[1][180 * img->stride[1] + x / 2], u[180 * 640 + x / 2], 8) << bar;
        EXPECT_NEAR(img->planes[2][180 * img->stride[2] + x / 2], v[180 * 640 + x / 2], 8) << bar;
    }
    vpx_codec_destroy(&dec);
    push(stream_bars(640, 400), 640, 400);
    m = next_media(fd, 1);
    EXPECT_EQ(m.w, 640);
    EXPECT_EQ(m.h, 400);
}

TEST_F(StreamEnc, KeyFramesOnRequestAndAfterADrop) {
    ASSERT_EQ(restart(fake_now, 600000), 1);
    const int fast = browser();
    const auto a = noise(320, 180, 1);
    push(a, 320, 180);
    EXPECT_EQ(next_media(fast, 1).key, 1);
    push(a, 320, 180);
    EXPECT_EQ(next_media(fast, 1).key, 0);
    // The page asks for one: the next picture is a key frame, the one after it not.
    send_text(fast, "{\"type\":\"kf\"}");
    ASSERT_TRUE(ping(fast));
    push(a, 320, 180);
    EXPECT_EQ(next_media(fast, 1).key, 1);
    push(a, 320, 180);
    EXPECT_EQ(next_media(fast, 1).key, 0);

    // A second browser that reads nothing: its join's key frame, then fill its socket. Its
    // messages may wait as long as this test runs without it counting as behind.
    const int slow = browser(4096);
    push(a, 320, 180);
    EXPECT_EQ(next_media(fast, 1).key, 1);
    std::atomic<int> first_key{-1};
    std::thread drain([&] {
        int op;
        std::vector<uint8_t> p;
        // The flood's messages carry codec 7: the reader stops at the first real picture.
        while (read_frame(fast, &op, &p) && p.size() > 1 && (p[1] >> 4) == 7) {
        }
        first_key = p.size() > 1 ? p[1] & 1 : -1;
    });
    ASSERT_TRUE(fill_socket(slow, 2, 1));
    push(a, 320, 180);
    drain.join();
    EXPECT_EQ(first_key, 0);  // nothing asked for a key frame
    // While the slow browser can take nothing, the pictures it loses ask for no key frame (the
    // auto key frames are 45 pictures apart): the other one is not sent a key frame every second
    // picture on its account.
    for (int i = 0; i < 10; i++) {
        push(a, 320, 180);
        EXPECT_EQ(next_media(fast, 1).key, 0) << i;
    }
    // Once it has read everything its queue asks for one, which everybody gets next (its first
    // key frame is its join's, still unread).
    std::atomic<int> slow_keys{0};
    std::thread slow_drain([&] {
        for (Media m; slow_keys < 2 && (m = next_media(slow, 1)).kind;) slow_keys += m.codec == 0 && m.key;
    });
    StreamSlotCounts c;
    for (int i = 0; i < 60000 && stream_host_slot_counts(2, &c) && !c.key_asks; i++) plat_sleep_ms(1);
    EXPECT_EQ(c.key_asks, 1u);
    push(a, 320, 180);
    EXPECT_EQ(next_media(fast, 1).key, 1);
    slow_drain.join();
    EXPECT_EQ(slow_keys, 2);
    push(a, 320, 180);
    EXPECT_EQ(next_media(fast, 1).key, 0);
}

TEST_F(StreamEnc, PresetSwitchRebuildsAtTheNewSize) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "encoding alone, long under this sanitizer: the build without it runs this";
#endif
    const int fd = browser();
    push(stream_bars(1280, 720), 1280, 720);
    Media m = next_media(fd, 1);
    EXPECT_EQ(m.w, 1280);
    EXPECT_EQ(m.h, 720);
    cfg_set("KEZ_STREAM_QUALITY", "performance");
    int w = 0, h = 0;
    stream_host_target_size(&w, &h);
    ASSERT_EQ(w, 960);
    ASSERT_EQ(h, 540);
    push(stream_bars(w, h), w, h);
    m = next_media(fd, 1);
    EXPECT_EQ(m.w, 960);
    EXPECT_EQ(m.h, 540);
    EXPECT_EQ(m.key, 1);  // a new encoder starts with one
    vpx_codec_ctx_t dec;
    ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_decode(&dec, m.data.data(), (unsigned)m.data.size(), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ((int)img->d_w, 960);
    EXPECT_EQ((int)img->d_h, 540);
    vpx_codec_destroy(&dec);
}

TEST_F(StreamEnc, PicturesCloserThan10MsEncodeOnce) {
    const int fd = browser();
    const auto px = stream_bars(64, 32);
    push(px, 64, 32);
    advance_ms(5);
    stream_host_push_video(px.data(), 64, 32, 256);  // 5 ms later: not encoded
    ASSERT_TRUE(stream_video_wait_idle(60000000000ull));
    EXPECT_EQ(info().frames_sent, 1u);
    advance_ms(5);
    stream_host_push_video(px.data(), 64, 32, 256);  // 10 ms after the first
    ASSERT_TRUE(stream_video_wait_idle(60000000000ull));
    EXPECT_EQ(info().frames_sent, 2u);
    EXPECT_EQ(next_media(fd, 1).key, 1);
    EXPECT_EQ(next_media(fd, 1).key, 0);
}

TEST_F(StreamEnc, NoBrowserNothingEncoded) {
    const auto px = stream_bars(64, 32);
    std::vector<float> pcm(960 * 2 * 4, 0.25f);
    StreamAudioCounts before, after;
    stream_audio_counts(&before);
    for (int i = 0; i < 4; i++) {
        push(px, 64, 32);
        stream_host_push_audio(pcm.data(), 960, 2, 48000);
    }
    ASSERT_TRUE(stream_audio_wait_idle(10000000000ull));
    stream_audio_counts(&after);
    EXPECT_EQ(info().frames_sent, 0u);
    EXPECT_EQ(after.packets, before.packets);
    // Bad arguments are ignored too.
    const int fd = browser();
    (void)fd;
    stream_host_push_video(nullptr, 64, 32, 256);
    stream_host_push_video(px.data(), 0, 32, 256);
    stream_host_push_video(px.data(), 64, -1, 256);
    EXPECT_EQ(info().frames_sent, 0u);
}

// Decodes one audio message's Opus packet: 960 stereo frames.
std::vector<int16_t> opus_decode(const Media& m) {
    int err = 0;
    OpusDecoder* d = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> pcm(960 * 2);
    const int n = opus_decode(d, m.data.data(), (int)m.data.size(), pcm.data(), 960, 0);
    opus_decoder_destroy(d);
    pcm.resize(n > 0 ? (size_t)n * 2 : 0);
    return pcm;
}

std::vector<float> sine(int frames, int channels, double hz, int first = 0) {
    std::vector<float> v((size_t)frames * channels);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[(size_t)i * channels + c] = (float)(0.5 * std::sin(2 * M_PI * hz * (first + i) / 48000.0) * (c ? 0.5 : 1));
    return v;
}

TEST_F(StreamEnc, OpusBlocks) {
    const int fd = browser();
    StreamAudioCounts c0, c1;
    stream_audio_counts(&c0);
    // 44.1 kHz is not resampled: nothing.
    const auto s441 = sine(4410, 2, 440);
    stream_host_push_audio(s441.data(), 4410, 2, 44100);
    // Four 5 ms blocks of mono: one packet, both channels equal.
    for (int b = 0; b < 4; b++) {
        const auto mono = sine(240, 1, 440, 240 * b);
        stream_host_push_audio(mono.data(), 240, 1, 48000);
    }
    const Media m = next_media(fd, 2);
    ASSERT_EQ(m.kind, 2);
    ASSERT_TRUE(stream_audio_wait_idle(10000000000ull));
    stream_audio_counts(&c1);
    EXPECT_EQ(c1.packets - c0.packets, 1u);
    EXPECT_LE(m.data.size(), 1492u);
    const auto pcm = opus_decode(m);
    ASSERT_EQ(pcm.size(), 960u * 2);
    double energy = 0;
    for (size_t i = 0; i < pcm.size(); i += 2) {
        EXPECT_EQ(pcm[i], pcm[i + 1]) << i;
        energy += std::fabs((double)pcm[i]);
    }
    EXPECT_GT(energy / 960, 500.0);  // sound, not silence
    // Six channels at 48 kHz: the first two are taken; a partial block waits for the rest.
    const auto six = sine(480, 6, 660);
    stream_host_push_audio(six.data(), 480, 6, 48000);
    ASSERT_TRUE(stream_audio_wait_idle(10000000000ull));
    stream_audio_counts(&c1);
    EXPECT_EQ(c1.packets - c0.packets, 1u);
    stream_host_push_audio(six.data(), 480, 6, 48000);
    const Media m2 = next_media(fd, 2);
    ASSERT_EQ(m2.kind, 2);
    const auto pcm2 = opus_decode(m2);
    ASSERT_EQ(pcm2.size(), 960u * 2);
    int differ = 0;
    for (size_t i = 0; i < pcm2.size(); i += 2) differ += pcm2[i] != pcm2[i + 1];
    EXPECT_GT(differ, 100);  // left at full level, right at half
}

// The sound device's callback hands its blocks over and returns at once, whatever the browser
// does: with a browser whose socket is full, the output ring never runs short; every block is
// encoded or, when the stream's ring is full, dropped.
TEST_F(StreamEnc, NeverReadingBrowserCannotStallTheSoundCallback) {
    // The browser must stay for the whole test, its stuck message waiting however slow the
    // machine: one dropped for being behind takes no sound at all.
    ASSERT_EQ(restart(fake_now, 600000), 1);
    const int slow = browser(4096);
    ASSERT_TRUE(fill_socket(slow, 1));
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    m->frame = 240, m->rate = 48000, m->channels = 2, m->prefill = 1, m->playing = 1, m->device_ok = 1;
    output_set_period(m, 480);
    StreamAudioCounts c0, c1;
    stream_audio_counts(&c0);
    std::vector<float> out(480 * 2);
    // Two seconds of sound, written and pulled as the device would, as fast as they go.
    for (int i = 0; i < 200; i++) {
        const auto s = sine(480, 2, 440, 480 * i);
        audio_output_write(m, s.data(), 480);
        output_pull(m, out.data(), 480, (uint64_t)i * 10000000ull);
    }
    stream_audio_counts(&c1);
    EXPECT_EQ(m->underruns, 0u);
    EXPECT_EQ(c1.blocks - c0.blocks + (c1.dropped - c0.dropped), 100u);
    free(m);
    (void)slow;
}

// The sample game's chime through the sound output's ring, as its device pulls it, reaches the
// browser: decoded in order, 440 Hz and then 660 Hz. Each 20 ms is handed over once the audio
// thread took the one before (as a device's pace would), so no block is dropped.
TEST_F(StreamEnc, TheChimeThroughTheOutputRingDecodesInOrder) {
    const int fd = browser();
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    m->frame = 240, m->rate = 48000, m->channels = 2, m->prefill = 1, m->playing = 1, m->device_ok = 1;
    output_set_period(m, 480);
    StreamAudioCounts c0, c1;
    stream_audio_counts(&c0);
    constexpr int FRAMES = 2 * CHIME_NOTE_FRAMES, BLOCKS = FRAMES / 960;
    std::vector<float> in(240 * 2), out(240 * 2);
    for (int at = 0; at < FRAMES; at += 240) {
        for (int i = 0; i < 240; i++) in[2 * i] = in[2 * i + 1] = chime_sample((uint32_t)(at + i)) / 32768.0f;
        audio_output_write(m, in.data(), 240);
        output_pull(m, out.data(), 240, (uint64_t)at * 20833ull);
        if ((at + 240) % 960 == 0) {
            ASSERT_TRUE(stream_audio_wait_idle(10000000000ull));
        }
    }
    stream_audio_counts(&c1);
    EXPECT_EQ(m->underruns, 0u);
    EXPECT_EQ(c1.dropped, c0.dropped);
    free(m);

    int err = 0;
    OpusDecoder* d = opus_decoder_create(48000, 2, &err);
    std::vector<float> pcm;
    for (int b = 0; b < BLOCKS; b++) {
        const Media a = next_media(fd, 2);
        ASSERT_EQ(a.kind, 2) << b;
        std::vector<int16_t> blk(960 * 2);
        ASSERT_EQ(opus_decode(d, a.data.data(), (int)a.data.size(), blk.data(), 960, 0), 960);
        for (int i = 0; i < 960; i++) pcm.push_back(blk[2 * i] / 32768.0f);
    }
    opus_decoder_destroy(d);
    // 50 ms blocks: which note each holds, in order.
    const std::string notes = stream_notes(pcm);
    // 20 blocks: ten of each note, one at the change may hold both.
    EXPECT_TRUE(notes == "LLLLLLLLLLHHHHHHHHHH" || notes == "LLLLLLLLLL?HHHHHHHHH") << notes;
}

// ---- the codec choice with a fake hardware encoder ----

struct FakeHw {
    std::atomic<int> mask{6};
    std::atomic<int> open_ok{6};  // codecs that open
    int opens[3] = {};
    int open_codec = 0;
    int extra = 0;  // packets drained after each encoded one
    std::vector<std::vector<uint8_t>> queue;
    std::vector<uint8_t> out;
    // With hold set, an encode waits until it is cleared (a busy encoder); `held` counts the
    // encodes that waited. `lumas` is each encoded picture's first luma byte.
    std::mutex mtx;
    std::condition_variable cv;
    bool hold = false;
    int held = 0;
    std::vector<int> lumas;
} g_hw;

void hw_hold(bool on) {
    std::lock_guard<std::mutex> l(g_hw.mtx);
    g_hw.hold = on;
    g_hw.cv.notify_all();
}
std::vector<int> hw_lumas() {
    std::lock_guard<std::mutex> l(g_hw.mtx);
    return g_hw.lumas;
}

int fake_probe() { return g_hw.mask; }
int fake_open(int codec, int, int, int, int, int) {
    g_hw.opens[codec]++;
    g_hw.open_codec = codec;
    return (g_hw.open_ok >> codec) & 1;
}
int fake_take(const uint8_t** out, size_t* len, int* kf) {
    if (g_hw.queue.empty()) return 0;
    g_hw.out = g_hw.queue.front();
    g_hw.queue.erase(g_hw.queue.begin());
    *kf = g_hw.out[0] == 'K';
    *out = g_hw.out.data();
    *len = g_hw.out.size();
    return 1;
}
int fake_encode(const uint8_t* nv12, int, int, int force_kf, const uint8_t** out, size_t* len, int* kf) {
    {
        std::unique_lock<std::mutex> l(g_hw.mtx);
        g_hw.lumas.push_back(nv12[0]);
        if (g_hw.hold) {
            g_hw.held++;
            g_hw.cv.notify_all();
            // The bound only stops a hang.
            g_hw.cv.wait_for(l, std::chrono::seconds(120), [] { return !g_hw.hold; });
        }
    }
    g_hw.queue.push_back({(uint8_t)(force_kf ? 'K' : 'D'), (uint8_t)('0' + g_hw.open_codec), 0});
    for (int i = 1; i <= g_hw.extra; i++) g_hw.queue.push_back({'D', (uint8_t)('0' + g_hw.open_codec), (uint8_t)i});
    return fake_take(out, len, kf);
}
void fake_close() {}

class StreamCodec : public StreamEnc {
protected:
    void SetUp() override {
        g_hw.mask = 6;
        g_hw.open_ok = 6;
        g_hw.extra = 0;
        memset(g_hw.opens, 0, sizeof g_hw.opens);
        g_hw.queue.clear();
        g_hw.hold = false;
        g_hw.held = 0;
        g_hw.lumas.clear();
        const StreamHwencSeams s{fake_probe, fake_open, fake_encode, fake_take, fake_close};
        stream_hwenc_seams(&s);
        StreamEnc::SetUp();
    }
    int frame_codec(int fd, int* key = nullptr) {
        push(px, 64, 32);
        const Media m = next_media(fd, 1);
        if (key) *key = m.key;
        return m.kind ? m.codec : -1;
    }
    std::vector<uint8_t> px = stream_bars(64, 32);
};

TEST_F(StreamCodec, ChoiceFollowsTheBrowsersDecoders) {
    const int a = browser();
    EXPECT_EQ(frame_codec(a), 0);  // caps unknown: VP8
    send_text(a, "{\"type\":\"caps\",\"av1\":true,\"h264\":true}");
    ASSERT_TRUE(ping(a));
    int key = 0;
    EXPECT_EQ(frame_codec(a, &key), 2);  // everybody can: AV1 wins
    EXPECT_EQ(key, 1);
    int active = -1;
    stream_host_codec_info(nullptr, &active);
    EXPECT_EQ(active, 2);

    // A newcomer: VP8 with a key frame for everybody until it reports.
    const int b = browser();
    EXPECT_EQ(frame_codec(a, &key), 0);
    EXPECT_EQ(key, 1);
    EXPECT_EQ(next_media(b, 1).codec, 0);
    send_text(b, "{\"type\":\"caps\",\"av1\":false,\"h264\":true}");
    ASSERT_TRUE(ping(b));
    EXPECT_EQ(frame_codec(a, &key), 1);  // H.264 is what both can
    EXPECT_EQ(key, 1);
    EXPECT_EQ(next_media(b, 1).codec, 1);
    // The one that could not leaves: AV1 again.
    close(b);
    fds.pop_back();
    ASSERT_TRUE(stream_host_wait_threads(1, 10000000000ull));
    EXPECT_EQ(frame_codec(a), 2);

    // Forced choices: "vp8" always; a forced codec without its encoder counts as automatic.
    cfg_set("KEZ_STREAM_CODEC", "vp8");
    EXPECT_EQ(frame_codec(a), 0);
    g_hw.mask = 4;
    cfg_set("KEZ_STREAM_CODEC", "h264");
    EXPECT_EQ(frame_codec(a), 2);
    g_hw.mask = 6;
    EXPECT_EQ(frame_codec(a), 1);
    send_text(a, "{\"type\":\"caps\",\"av1\":false,\"h264\":false}");
    ASSERT_TRUE(ping(a));
    EXPECT_EQ(frame_codec(a), 1);  // forced: whatever the browsers said
}

TEST_F(StreamCodec, OpenFailureFallsBackToVp8AndIsNeverRetried) {
    g_hw.open_ok = 4;  // H.264 fails to open
    g_hw.mask = 2;
    const int a = browser();
    send_text(a, "{\"type\":\"caps\",\"av1\":true,\"h264\":true}");
    ASSERT_TRUE(ping(a));
    int key = 0;
    EXPECT_EQ(frame_codec(a, &key), 0);  // this frame as VP8, with the key frame asked for
    EXPECT_EQ(key, 1);
    EXPECT_EQ(frame_codec(a), 0);
    EXPECT_EQ(frame_codec(a), 0);
    EXPECT_EQ(g_hw.opens[1], 1);
    int hw = -1;
    stream_host_codec_info(&hw, nullptr);
    EXPECT_EQ(hw, 0);
    // A stop keeps the failure.
    stream_host_stop();
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
    close(a);
    fds.clear();
    const int b = browser();
    send_text(b, "{\"type\":\"caps\",\"av1\":true,\"h264\":true}");
    ASSERT_TRUE(ping(b));
    EXPECT_EQ(frame_codec(b), 0);
    EXPECT_EQ(g_hw.opens[1], 1);
}

TEST_F(StreamCodec, DrainedPacketsGoOutInOrder) {
    g_hw.extra = 2;
    const int a = browser();
    send_text(a, "{\"type\":\"caps\",\"av1\":true,\"h264\":false}");
    ASSERT_TRUE(ping(a));
    push(px, 64, 32);
    for (int i = 0; i < 3; i++) {
        const Media m = next_media(a, 1);
        ASSERT_EQ(m.codec, 2);
        ASSERT_EQ(m.data.size(), 3u);
        EXPECT_EQ(m.data[2], i);
        EXPECT_EQ(m.key, i == 0);
    }
    EXPECT_EQ(info().frames_sent, 3u);
}

std::vector<uint8_t> grey(int w, int h, uint8_t v) {
    std::vector<uint8_t> px((size_t)w * h * 4, v);
    return px;
}

// The present thread hands its pictures over and goes on while the encoder is busy: a picture
// still waiting when the next comes gives way to it and is counted, and the latest is encoded
// once the encoder is free. A browser that joins meanwhile asks for a key frame, which that
// picture brings to both browsers.
TEST_F(StreamCodec, PresentThreadNeverWaitsForTheEncoder) {
    EXPECT_EQ(stream_enc_wants_video(), 0) << "a picture wanted with nobody watching";
    const int a = browser();
    send_text(a, "{\"type\":\"caps\",\"av1\":true,\"h264\":false}");
    ASSERT_TRUE(ping(a));
    ASSERT_EQ(frame_codec(a), 2);
    StreamVideoCounts c0, c1;
    stream_video_counts(&c0);
    hw_hold(true);
    // The game's present thread: six pictures of six greys, 10 ms apart.
    std::atomic<int> pushed{0};
    std::thread present([&] {
        for (int i = 0; i < 6; i++) {
            const auto px = grey(64, 32, (uint8_t)(20 + 30 * i));
            advance_ms(10);
            stream_host_push_video(px.data(), 64, 32, 64 * 4);
            pushed++;
            // The first one is with the encoder before the next comes.
            if (i == 0) {
                std::unique_lock<std::mutex> l(g_hw.mtx);
                g_hw.cv.wait_for(l, std::chrono::seconds(60), [] { return g_hw.held > 0; });
            }
        }
    });
    const bool went_on = wait_until_true([&] { return pushed == 6; });
    // A picture waits: the presenter need not read another back.
    EXPECT_EQ(stream_enc_wants_video(), 0);
    // A browser joins while the encoder is still busy.
    const int b = browser();
    send_text(b, "{\"type\":\"caps\",\"av1\":true,\"h264\":false}");
    ASSERT_TRUE(ping(b));
    hw_hold(false);
    present.join();
    EXPECT_TRUE(went_on) << "the present thread waited for the encoder";
    ASSERT_TRUE(stream_video_wait_idle(60000000000ull));
    EXPECT_EQ(stream_enc_wants_video(), 1);
    stream_video_counts(&c1);
    EXPECT_EQ(c1.handed - c0.handed, 6u);
    EXPECT_EQ(c1.dropped - c0.dropped, 4u);
    EXPECT_EQ(c1.encoded - c0.encoded, 2u);
    // The first and the last grey were encoded (the conversion may round by one).
    const std::vector<int> l = hw_lumas();
    ASSERT_GE(l.size(), 2u);
    EXPECT_NEAR(l[l.size() - 2], 20, 1);
    EXPECT_NEAR(l.back(), 170, 1);
    // The last one is the key frame the newcomer asked for, and reaches both (before it, the held
    // picture may have given way to it in a browser's queue).
    for (int fd : {a, b}) {
        Media m;
        do m = next_media(fd, 1);
        while (m.kind && !m.key);
        EXPECT_EQ(m.key, 1) << "no key frame came";
        EXPECT_EQ(m.data.empty() ? 0 : m.data[0], 'K');
    }
}

// A video thread whose pictures take long (here 120 ms each, as on two processors the game keeps
// busy) makes them cheaper before more give way: at under half the floor of 20 a second it goes
// straight to the cheapest level (VP8's fastest speed at 960 x 540, key frames rarer) and runs at
// the game's priority; the browser gets 960 x 540 pictures of the 1280 x 720 ones presented.
TEST_F(StreamEnc, PicturesBehindAreMadeCheaperAndKeepTheirFloor) {
    const int fd = browser();
    std::atomic<bool> quit{false};
    std::atomic<int> w{0}, h{0};
    std::thread reader([&] {
        while (!quit) {
            const Media m = next_media(fd, 1);
            if (!m.kind) break;
            w = m.w, h = m.h;
        }
    });
    stream_video_test_slow(120000000ull);
    const auto px = stream_bars(1280, 720);
    StreamVideoCounts c{};
    // The game's presents, 60 a second, until the stream is at its cheapest with its floor kept
    // and a cheapened picture has reached the browser (a minute bounds a hang).
    for (int i = 0; i < 3600; i++) {
        stream_video_counts(&c);
        if (c.level == 3 && c.raised && w == 960) break;
        advance_ms(17);
        stream_host_push_video(px.data(), 1280, 720, 1280 * 4);
        plat_sleep_ms(16);
    }
    stream_video_test_slow(0);
    EXPECT_EQ(c.level, 3);
    EXPECT_EQ(c.raised, 1);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 540);
    quit = true;
    stream_host_stop();
    reader.join();
}

// Pictures handed over from the present thread while the video thread encodes them and another
// thread stops and starts the stream: each is encoded or dropped, and nothing is left behind.
TEST_F(StreamCodec, HandOverWhileEncodingStopsAndStarts) {
    // The real clock: the pictures' 10 ms limit paces the hand-over, and the server's own
    // deadlines stay where they are.
    ASSERT_EQ(restart(nullptr, 0), 1);
    StreamVideoCounts c0, c1;
    stream_video_counts(&c0);
    std::atomic<bool> done{false};
    std::thread present([&] {
        for (int i = 0; !done; i++) {
            const auto px = grey(64, 32, (uint8_t)i);
            stream_host_push_video(px.data(), 64, 32, 64 * 4);
            plat_yield();
        }
    });
    for (int round = 0; round < 4; round++) {
        if (round) {
            stream_host_stop();
            ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
        }
        const int a = browser();
        send_text(a, "{\"type\":\"caps\",\"av1\":true,\"h264\":true}");
        ASSERT_TRUE(ping(a));
        // Some pictures go through in each round.
        StreamVideoCounts c;
        stream_video_counts(&c);
        const uint64_t at = c.encoded;
        EXPECT_TRUE(wait_until_true([&] { return stream_video_counts(&c), c.encoded >= at + 20; }));
    }
    done = true;
    present.join();
    ASSERT_TRUE(stream_video_wait_idle(60000000000ull));
    stream_video_counts(&c1);
    EXPECT_GE(c1.encoded - c0.encoded, 80u);
    EXPECT_EQ(c1.handed - c0.handed, c1.dropped - c0.dropped + c1.encoded - c0.encoded);
}

}  // namespace

namespace {

void add_bytes(void* user, int, int, int, int, const uint8_t*, size_t n) { *(uint64_t*)user += n; }

// Pictures 10 ms apart cost the preset's bit rate, not the 1.7 times of a 60th of a second each:
// the time stamps come from the capture clock. Grain over a gradient, new each picture, makes the
// rate control work for every frame.
TEST(StreamEncRate, HundredPicturesASecondKeepThePresetsRate) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "encoding alone, long under this sanitizer: the build without it runs this";
#endif
    const int W = 320, H = 180, q = STREAM_PRESET_PERFORMANCE;
    std::vector<std::vector<uint8_t>> pics(8, std::vector<uint8_t>((size_t)W * H * 4));
    uint32_t seed = 7;
    for (auto& px : pics)
        for (int j = 0; j < H; j++)
            for (int i = 0; i < W; i++) {
                uint8_t* p = &px[((size_t)j * W + i) * 4];
                const int grain = (int)((seed = seed * 1664525u + 1013904223u) >> 27);
                p[0] = (uint8_t)(i * 200 / W + grain), p[1] = (uint8_t)(j * 200 / H + grain), p[2] = (uint8_t)(100 + grain);
            }
    uint64_t now = 1000000000ull, bytes = 0, counted = 0;
    for (int f = 0; f < 130; f++, now += 10000000ull) {
        bytes = 0;
        ASSERT_TRUE(stream_vp8_encode(pics[f % 8].data(), W, H, W * 4, q, now, f == 0, add_bytes, &bytes));
        if (f >= 30) counted += bytes;
    }
    const double kbps = (double)counted * 8 / 1000.0;  // the last 100 pictures: one second
    EXPECT_LT(kbps, 1.3 * stream_preset(q).kbps);
    EXPECT_GT(kbps, 0.5 * stream_preset(q).kbps);
}

}  // namespace
