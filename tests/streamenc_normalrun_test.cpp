// The program's normal run with a browser watching, all in one process: on lavapipe, in a window
// on the test's X server, with SDL's disk driver as its own sound device, the game runs its 40
// frames while the stream server runs in local mode, started as the menu starts it once the run
// is under way. A loopback browser of the test's own takes a slot and decodes what it is sent:
// the chime (440 Hz, then 660 Hz) and the window's frames, each one of the pictures computed from
// the scenario's numbers on its flat regions. The boot's start and the process's exit are wrapped
// at link time: the first starts the server and the browser, the second waits for the browser's
// verdict, which becomes the exit code.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "platform/platform.h"
#include "start.h"
#include "stream_client.h"
#include "stream/stream_enc.h"
#include "stream/stream_host.h"
#include "stream_signals.h"
#include "ui/menu.h"
#include "run_util.h"
#include "gpu/device/vk_device.h"
#include "present/vk_swapchain.h"

#include "../sample/window_scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t FRAMES = 40;
constexpr int WIN_W = 640, WIN_H = 360;

// The window's picture of frame f, RGBA, as the window shows it: the clear, then bar 0 across and
// bar 1 down over it. The window shows the game's 8-bit bytes as they are, as the console's display
// does (the game's 128 stays 128).
std::vector<uint8_t> window_picture(uint32_t f) {
    std::vector<uint8_t> px((size_t)WINDOW_IMAGE * WINDOW_IMAGE * 4);
    auto rgba8 = [](const float c[4], uint8_t out[4]) {
        for (int i = 0; i < 4; i++) out[i] = (uint8_t)std::lround(c[i] * 255.0);
    };
    uint8_t clear[4];
    rgba8(WINDOW_CLEAR, clear);
    for (size_t i = 0; i < px.size(); i += 4) memcpy(&px[i], clear, 4);
    for (uint32_t k = 0; k < 2; k++) {
        uint8_t c[4];
        rgba8(WINDOW_BAR_COLOURS[k], c);
        uint32_t vp[4];
        window_bar_rect(f, k, vp);
        for (uint32_t y = vp[1]; y < vp[1] + vp[3]; y++)
            for (uint32_t x = vp[0]; x < vp[0] + vp[2]; x++) memcpy(&px[4 * ((size_t)y * WINDOW_IMAGE + x)], c, 4);
    }
    return px;
}

// A decoded picture's best computed frame and the share of its flat regions shown right.
struct Match {
    int frame;
    double share;
};

// What the browser saw, filled by its thread.
struct Watch {
    int fd = -1;
    std::thread reader;
    std::atomic<int> ended{0};   // the run reached its exit
    std::vector<float> left;     // the decoded sound's left channel
    std::vector<Match> frames;   // each decoded picture's best computed frame
    std::string fault;
    int sent_at_end = 0;
};
Watch W;

// The picture's YUV at the stream pixel (x, y).
struct Yuv {
    int y, u, v;
};
Yuv yuv_at(const vpx_image_t* img, int x, int y) {
    return {img->planes[0][y * img->stride[0] + x], img->planes[1][(y / 2) * img->stride[1] + x / 2],
            img->planes[2][(y / 2) * img->stride[2] + x / 2]};
}
// An RGBA colour as the encoder converts it.
Yuv yuv_of(const uint8_t* rgba) {
    uint8_t px[16], out[6];
    for (int p = 0; p < 4; p++) px[4 * p] = rgba[2], px[4 * p + 1] = rgba[1], px[4 * p + 2] = rgba[0], px[4 * p + 3] = 255;
    bgra_to_i420(px, 8, 2, 2, out, 2, out + 4, 1, out + 5, 1);
    return {out[0], out[4], out[5]};
}

// A decoded picture against the computed frames: the frame with the most flat-region texels
// (those whose eight neighbours share their colour) shown within 8 per channel.
// The game's 64 x 64 picture is fitted into the 640 x 360 window, whose image the stream scales
// to its own size.
Match matching_frame(const vpx_image_t* img) {
    int box[4];
    gfx_fit_rect(WINDOW_IMAGE, WINDOW_IMAGE, WIN_W, WIN_H, box);
    const double sx = (double)img->d_w / WIN_W, sy = (double)img->d_h / WIN_H;
    Match best{-1, 0};
    for (uint32_t f = 0; f < FRAMES; f++) {
        static std::vector<std::vector<uint8_t>> pictures;
        if (pictures.size() <= f) pictures.push_back(window_picture(f));
        const std::vector<uint8_t>& want = pictures[f];
        auto at = [&](int x, int y) { return &want[4 * ((size_t)y * WINDOW_IMAGE + x)]; };
        int flat = 0, good = 0;
        for (int ty = 1; ty < (int)WINDOW_IMAGE - 1; ty++)
            for (int tx = 1; tx < (int)WINDOW_IMAGE - 1; tx++) {
                bool same = true;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) same = same && !memcmp(at(tx + dx, ty + dy), at(tx, ty), 4);
                if (!same) continue;
                flat++;
                const int x = (int)((box[0] + (tx + 0.5) * box[2] / WINDOW_IMAGE) * sx);
                const int y = (int)((box[1] + (ty + 0.5) * box[3] / WINDOW_IMAGE) * sy);
                const Yuv g = yuv_at(img, x, y), w = yuv_of(at(tx, ty));
                good += std::abs(g.y - w.y) <= 8 && std::abs(g.u - w.u) <= 8 && std::abs(g.v - w.v) <= 8;
            }
        const double share = flat ? (double)good / flat : 0;
        if (share > best.share) best = {(int)f, share};
    }
    return best;
}

// The browser's thread: decodes every picture and sound block until, after the run's end, one
// and a half seconds more of sound came (the chime's tail through the output ring), or the
// socket went quiet for a minute.
void browse() {
    vpx_codec_ctx_t dec;
    if (vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
        W.fault += "no VP8 decoder; ";
        return;
    }
    int err = 0;
    OpusDecoder* od = opus_decoder_create(48000, 2, &err);
    size_t at_end = 0;
    bool first = true;
    int op;
    std::vector<uint8_t> p;
    while (stream_client::read_frame(W.fd, &op, &p)) {
        if (W.ended.load() && !at_end) at_end = W.left.size() + 1;
        if (at_end && W.left.size() >= at_end + 72000) break;
        if (op != 2) continue;
        const stream_client::Media m = stream_client::parse_media(p);
        if (m.kind == 1) {
            if (m.codec != 0 || (first && !m.key)) W.fault += "a picture not VP8, or no key frame first; ";
            first = false;
            if (vpx_codec_decode(&dec, m.data.data(), (unsigned)m.data.size(), nullptr, 0) != VPX_CODEC_OK) {
                W.fault += "a picture did not decode; ";
                continue;
            }
            vpx_codec_iter_t it = nullptr;
            const vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
            if (!img || (int)img->d_w != m.w || (int)img->d_h != m.h) {
                W.fault += "a picture of the wrong size; ";
                continue;
            }
            W.frames.push_back(matching_frame(img));
        } else if (m.kind == 2) {
            std::vector<int16_t> blk(960 * 2);
            const int n = opus_decode(od, m.data.data(), (int)m.data.size(), blk.data(), 960, 0);
            if (n != 960) {
                W.fault += "a sound block did not decode; ";
                continue;
            }
            for (int i = 0; i < n; i++) W.left.push_back(blk[2 * i] / 32768.0f);
        }
    }
    opus_decoder_destroy(od);
    vpx_codec_destroy(&dec);
}

// The verdict on what the browser saw; "" when all is well.
std::string verdict() {
    std::string v = W.fault;
    // The chime: half a second of each note (ten blocks), one block at the change may hold both;
    // a block the stream dropped under load leaves a silent gap, skipped.
    const std::string notes = stream_notes(W.left);
    fprintf(stderr, "stream test: notes %s\n", notes.c_str());
    std::string heard;
    for (char c : notes)
        if (c != '.') heard += c;
    if (heard.find("LLLLLLLLHHHHHHHH") == std::string::npos && heard.find("LLLLLLLL?HHHHHHHH") == std::string::npos)
        v += "no chime, 440 Hz then 660 Hz; ";
    // The window frames: all sent arrive, each closest to the next computed frame, nearly all of
    // its flat regions within 8 per channel. The first pictures after the key frame may still miss
    // a little where the bars moved (the rate control catching up: up to eighteen pictures on a loaded
    // machine, so the run is 40 frames long); the last five miss nothing.
    std::string seen;
    for (const Match& m : W.frames) seen += " " + std::to_string(m.frame) + ":" + std::to_string((int)(m.share * 1000));
    fprintf(stderr, "stream test: %zu pictures, %d sent; their frames (and share right, per mille):%s\n",
            W.frames.size(), W.sent_at_end, seen.c_str());
    const size_t n = W.frames.size();
    // The stream's video thread runs below the game's threads: on a loaded machine most pictures
    // give way to later ones, and those sent must all arrive, the first and a later one at least.
    if (n < 2 || (int)n != W.sent_at_end) v += "pictures missing; ";
    for (size_t i = 0; i < n; i++) {
        const Match& m = W.frames[i];
        if (m.frame < 0 || (i && m.frame <= W.frames[i - 1].frame) || m.share < 0.9 || (i + 5 >= n && m.share < 1)) {
            v += "a picture that does not show the next window frame; ";
            break;
        }
    }
    return v;
}

}  // namespace

// Once start-up is done, as the menu does during a run: the stream server in local mode and the
// browser in its slot, before the game's first instruction.
extern "C" [[noreturn]] void __real__Z7rt_bootv();
extern "C" [[noreturn]] void __wrap__Z7rt_bootv() {
    if (stream_host_start_mode(STREAM_MODE_LOCAL) != 1) {
        fprintf(stderr, "stream test: the server did not start\n");
        __real__Z7rt_bootv();
    }
    W.fd = stream_client::join();
    if (W.fd < 0) {
        W.fault += "no slot; ";
    } else {
        // Nothing comes until the game's sound and pictures start: the boot may take a while.
        timeval tv{60, 0};
        setsockopt(W.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        W.reader = std::thread(browse);
    }
    __real__Z7rt_bootv();
}

// The run's end: the browser finishes and its verdict is the exit code.
extern "C" [[noreturn]] void __real__Z9plat_exiti(int code);
extern "C" [[noreturn]] void __wrap__Z9plat_exiti(int code) {
    if (code != 0 || !W.reader.joinable()) __real__Z9plat_exiti(code ? code : 3);
    // The picture the video thread still encodes goes out before the count is taken.
    if (!stream_video_wait_idle(60000000000ull)) W.fault += "the video thread never finished; ";
    StreamHostInfo info;
    stream_host_info(&info);
    W.sent_at_end = (int)info.frames_sent;
    W.ended = 1;
    W.reader.join();
    if (vk_validation_errors_total()) W.fault += "validation errors; ";
    const std::string v = verdict();
    fprintf(stderr, "stream test: %s\n", v.empty() ? "all seen" : v.c_str());
    __real__Z9plat_exiti(v.empty() ? 0 : 4);
}

namespace {

// The menu's clock, a hundred times faster: the "Player 2 connected" notice (the overlay's tests
// check it) stays 3.6 s, longer than this whole run on an idle machine, and would cover the top of
// every picture; so it is gone after the first frames.
uint64_t streamenc_normalrun_fast_clock() { return plat_now_ns() * 100; }

// The normal run, as scripts/run.sh starts it, on the sample game in this process.
[[noreturn]] void normal_run(const fs::path& tmp) {
    static const MenuSeams fast{streamenc_normalrun_fast_clock, nullptr, nullptr};
    menu_seams(&fast);
    const std::pair<const char*, std::string> env[] = {
        {"VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
        {"KEZ_VK_VALIDATION", "1"},
        {"KEZ_GPU", "vulkan"},
        {"KEZ_WINDOW_SIZE", std::to_string(WIN_W) + "x" + std::to_string(WIN_H)},
        {"KEZ_SAMPLE_FRAMES", std::to_string(FRAMES)},
        // Every draw's pipeline is built before it: no frame is drawn without its bars.
        {"KEZ_PIPE_SYNC", "1"},
        {"KEZ_PIPELINE_CACHE", test_run_dir() + "/pipeline-cache.bin"},
        {"MESA_SHADER_CACHE_DIR", test_run_dir() + "/mesa-cache"},
        {"KEZ_INPUT", "none"},
        {"KEZ_UPDATE_CHECK", "0"},
        {"KEZ_STREAM_QUALITY", "balanced"},
        {"KEZ_AUDIO_CHANNELS", "stereo"},
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILE", (tmp / "sound.raw").string()},
    };
    // The settings store may have read the environment already: both get them.
    for (const auto& [k, v] : env) {
        setenv(k, v.c_str(), 1);
        if (!strncmp(k, "KEZ_", 4)) cfg_set(k, v.c_str());
    }
    std::string args[] = {"kez-vantor", "--exefs", (bin_dir() / "sample-game" / "exefs").string(), "--romfs",
                          (bin_dir() / "sample-game" / "romfs").string(), "--profile", (tmp / "profile").string()};
    char* argv[7];
    for (int i = 0; i < 7; i++) argv[i] = args[i].data();
    rt_main(7, argv);
    exit(5);
}

}  // namespace

TEST(StreamNormalRun, TheBrowserDecodesTheChimeAndTheWindowFrames) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path tmp = own_temp_dir("kez-stream-normal");
    fs::create_directories(tmp);
    EXPECT_EXIT(normal_run(tmp), ::testing::ExitedWithCode(0), "stream test: all seen\n");
    fs::remove_all(tmp);
}
