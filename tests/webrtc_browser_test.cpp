// The stream server in WebRTC mode with headless Chromium on the client page, driven over the
// DevTools protocol on a pipe: the page's peer connection opens both channels, video that fits the
// channel never reaches the WebSocket, keys arrive over the "input" channel, a key frame too large
// for the channel reaches the page over the socket with no key-frame loop, and the page closing
// its peer falls back to the socket. The host sends VP8 made here with libvpx (the encoders are
// not this program's subject). One browser for all cases; ctest runs this program in a network
// namespace with only loopback up. A missing browser fails.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream_host.h"
#include "stream/stream_webrtc.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- VP8 made here: a moving picture, a key frame every 30 ----
std::vector<std::vector<uint8_t>> g_frames;  // key at 0 and 30
constexpr int W = 160, H = 96;

void encode_clip() {
    vpx_codec_enc_cfg_t cfg;
    ASSERT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
    cfg.g_w = W, cfg.g_h = H, cfg.g_timebase = {1, 30}, cfg.rc_target_bitrate = 500, cfg.g_lag_in_frames = 0;
    cfg.kf_mode = VPX_KF_DISABLED;
    vpx_codec_ctx_t enc;
    ASSERT_EQ(vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
    vpx_image_t* img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, W, H, 1);
    for (int f = 0; f < 60; f++) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) img->planes[0][y * img->stride[0] + x] = (uint8_t)((x + y + f * 4) & 255);
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < H / 2; y++) memset(img->planes[p] + y * img->stride[p], 128, W / 2);
        ASSERT_EQ(vpx_codec_encode(&enc, img, f, 1, f % 30 ? 0 : VPX_EFLAG_FORCE_KF, VPX_DL_REALTIME), VPX_CODEC_OK);
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc, &it))
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT)
                g_frames.emplace_back((const uint8_t*)pkt->data.frame.buf,
                                      (const uint8_t*)pkt->data.frame.buf + pkt->data.frame.sz);
    }
    vpx_img_free(img);
    vpx_codec_destroy(&enc);
    ASSERT_EQ(g_frames.size(), 60u);
}

std::vector<uint8_t> video_msg(const std::vector<uint8_t>& frame, bool key, size_t pad_to = 0) {
    std::vector<uint8_t> m(10);
    m[0] = 1, m[1] = key ? 1 : 0;
    m[2] = W & 255, m[3] = W >> 8, m[4] = H & 255, m[5] = H >> 8;
    m.insert(m.end(), frame.begin(), frame.end());
    // VP8 decoders stop at the frame's own partitions: padding makes a key frame of any size.
    if (pad_to > m.size()) m.resize(pad_to, 0);
    return m;
}

// Sends the clip at 30 pictures a second until stopped; `big` pads the next key frame to 300 KiB.
struct Pusher {
    std::atomic<bool> stop{false};
    std::atomic<bool> big{false};
    std::atomic<int> sent{0};
    std::thread t;
    void start() {
        t = std::thread([this] {
            for (int i = 0; !stop; i++) {
                const int f = i % 60;
                const bool key = f % 30 == 0;
                const size_t pad = key && big.exchange(false) ? 300 * 1024 : 0;
                const auto m = video_msg(g_frames[f], key, pad);
                ws_broadcast_bin(m.data(), m.size());
                sent++;
                std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the stream's pace, not a wait
            }
        });
    }
    ~Pusher() {
        stop = true;
        if (t.joinable()) t.join();
    }
};

// ---- Chromium over --remote-debugging-pipe: JSON messages ending in NUL, fd 3 in, fd 4 out ----
// How long an answer of the browser may take: a hang's bound. Its start alone costs about 4 s of
// CPU before the first answer, which took over 30 s on two cores shared with a test run.
constexpr int kAnswerMs = 120000;

struct Browser {
    pid_t pid = -1;
    int to = -1, from = -1;
    int next_id = 1;
    std::string session;
    std::string pending;
    std::string why;  // why the last command got no answer
    char dir[64] = "/tmp/kez-webrtc-chromium-XXXXXX";

    bool launch() {
        if (!mkdtemp(dir)) return false;
        int in[2], out[2];
        if (pipe(in) || pipe(out)) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 3);
        posix_spawn_file_actions_adddup2(&fa, out[1], 4);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const std::string udd = std::string("--user-data-dir=") + dir;
        const char* argv[] = {"chromium", "--headless=new", "--no-sandbox", "--allow-loopback-in-peer-connection",
                              "--disable-features=WebRtcHideLocalIpsWithMdns", "--remote-debugging-pipe",
                              "--no-first-run", "--disable-gpu", "--disable-dev-shm-usage", udd.c_str(),
                              "about:blank", nullptr};
        // A browser that ends fails the command written to it, not the whole program.
        signal(SIGPIPE, SIG_IGN);
        const int r = posix_spawnp(&pid, "chromium", &fa, nullptr, (char**)argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]), close(out[1]);
        to = in[1], from = out[0];
        return r == 0;
    }
    ~Browser() {
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::string rm = std::string("rm -rf ") + dir;
        if (system(rm.c_str())) {}
    }

    // One command; returns its answer (the message with its id), skipping events; empty, with the
    // reason in `why`, when the browser ends or gives none within kAnswerMs.
    std::string call(const std::string& method, const std::string& params, bool in_session = true) {
        const int id = next_id++;
        std::string m = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
        if (in_session && !session.empty()) m += ",\"sessionId\":\"" + session + "\"";
        m += "}";
        m.push_back('\0');
        if (write(to, m.data(), m.size()) != (ssize_t)m.size()) {
            why = method + ": the browser's pipe is closed";
            return "";
        }
        const std::string want = "{\"id\":" + std::to_string(id) + ",";
        const auto due = Clock::now() + std::chrono::milliseconds(kAnswerMs);
        for (;;) {
            size_t z;
            while ((z = pending.find('\0')) != std::string::npos) {
                std::string msg = pending.substr(0, z);
                pending.erase(0, z + 1);
                if (msg.rfind(want, 0) == 0) return msg;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            pollfd p{from, POLLIN, 0};
            const int r = left > 0 ? poll(&p, 1, (int)left) : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r != 1) {
                why = method + ": no answer from the browser within " + std::to_string(kAnswerMs / 1000) + " s";
                return "";
            }
            char b[65536];
            const ssize_t n = read(from, b, sizeof b);
            if (n <= 0) {
                why = method + ": the browser closed its pipe";
                return "";
            }
            pending.append(b, (size_t)n);
        }
    }
    // Evaluates an expression in the page; its value as text (the expression makes it a string).
    std::string eval(const std::string& expr) {
        const std::string r = call("Runtime.evaluate", "{\"expression\":\"" + json_escape(expr.c_str()) +
                                                           "\",\"returnByValue\":true}");
        return json_get_str(r.c_str(), "value");
    }
    // Waits until the expression gives "1"; false after `ms`.
    bool until(const std::string& expr, int ms = 20000) {
        const auto due = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < due) {
            if (eval("String(" + expr + ")") == "true") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the page, bounded by `ms`
        }
        return false;
    }
};

// Counts, kept by the page's own window before its script runs: binary messages in by path,
// binary sends on the WebSocket, decoded pictures, decoder errors and key chunks' sizes.
const char k_probe[] = R"JS(
window.__ws_bin = 0; window.__ws_send_bin = 0; window.__dc_bin = 0; window.__decoded = 0;
window.__dec_err = 0; window.__big_keys = 0;
const WSo = WebSocket;
window.WebSocket = function(u, p) { const s = new WSo(u, p);
  s.addEventListener('message', e => { if (typeof e.data !== 'string') window.__ws_bin++; });
  const send = s.send.bind(s); s.send = d => { if (typeof d !== 'string') window.__ws_send_bin++; send(d); };
  return s; };
window.WebSocket.prototype = WSo.prototype;
const PCo = RTCPeerConnection;
window.RTCPeerConnection = function(c) { const pc = new PCo(c);
  pc.addEventListener('datachannel', e => { if (e.channel.label === 'media')
    e.channel.addEventListener('message', () => window.__dc_bin++); });
  return pc; };
window.RTCPeerConnection.prototype = PCo.prototype;
const VDo = VideoDecoder;
window.VideoDecoder = function(init) {
  const d = new VDo({ output: f => { window.__decoded++; init.output(f); },
                      error: e => { window.__dec_err++; init.error(e); } });
  const dec = d.decode.bind(d);
  d.decode = c => { if (c.type === 'key' && c.byteLength >= 300 * 1024 - 10) window.__big_keys++; dec(c); };
  return d; };
window.VideoDecoder.isConfigSupported = VDo.isConfigSupported.bind(VDo);
)JS";

int g_port;

class WebrtcBrowser : public ::testing::Test {
protected:
    static Browser* b;
    static Pusher* push;
    static void SetUpTestSuite() {
        encode_clip();
        ASSERT_EQ(stream_host_start_mode(STREAM_MODE_WEBRTC), 1);
        StreamHostInfo i;
        stream_host_info(&i);
        g_port = i.port;
        b = new Browser;
        ASSERT_TRUE(b->launch()) << "chromium is not installed";
        const std::string targets = b->call("Target.createTarget", "{\"url\":\"about:blank\"}", false);
        const std::string target = json_get_str(targets.c_str(), "targetId");
        ASSERT_FALSE(target.empty()) << (targets.empty() ? b->why : targets);
        const std::string att =
            b->call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", false);
        b->session = json_get_str(att.c_str(), "sessionId");
        ASSERT_FALSE(b->session.empty()) << (att.empty() ? b->why : att);
        b->call("Page.enable", "{}");
        b->call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":\"" + json_escape(k_probe) + "\"}");
        push = new Pusher;
        push->start();
        b->call("Page.navigate", "{\"url\":\"" + std::string(i.local_url) + "\"}");
    }
    static void TearDownTestSuite() {
        delete push;
        delete b;
        stream_host_stop();
    }
};
Browser* WebrtcBrowser::b;
Pusher* WebrtcBrowser::push;

TEST_F(WebrtcBrowser, ChannelOpensAndCarriesTheVideoAndTheInput) {
    ASSERT_TRUE(b->until("document.getElementById('st').textContent.includes('(WebRTC UDP)')"))
        << b->eval("document.getElementById('st').textContent");
    // Pictures come over the channel, and once they do none reaches the socket. The host marks the
    // channel open only once the page's acknowledgement has passed its sender thread, which may come
    // after the page shows it: the pictures on the channel say the host has seen it.
    ASSERT_TRUE(b->until("window.__dc_bin > 5"));
    EXPECT_EQ(webrtc_peer_is_open(0), 1);
    const std::string ws0 = b->eval("String(window.__ws_bin)");
    ASSERT_TRUE(b->until("window.__dc_bin > 40 && window.__decoded > 20"))
        << b->eval("JSON.stringify([__dc_bin, __decoded, __dec_err])");
    EXPECT_EQ(b->eval("String(window.__ws_bin)"), ws0);
    EXPECT_EQ(b->eval("String(window.__dec_err)"), "0");

    // J is A: it reaches the host over the "input" channel, none of it over the socket.
    const std::string sends0 = b->eval("String(window.__ws_send_bin)");
    b->eval("dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyJ'})), ''");
    const auto due = Clock::now() + std::chrono::seconds(10);
    uint64_t buttons = 0;
    while (!(buttons & 1) && Clock::now() < due) {
        int32_t lx, ly, rx, ry;
        stream_host_remote_poll(1, &buttons, &lx, &ly, &rx, &ry);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the host, bounded
    }
    EXPECT_EQ(buttons & 1, 1u);
    b->eval("dispatchEvent(new KeyboardEvent('keyup', {code: 'KeyJ'})), ''");
    EXPECT_EQ(b->eval("String(window.__ws_send_bin)"), sends0);
}

TEST_F(WebrtcBrowser, KeyFrameTooLargeForTheChannelGoesOverTheSocketWithoutAKeyFrameLoop) {
    ASSERT_TRUE(b->until("document.getElementById('st').textContent.includes('(WebRTC UDP)')"));
    const int ws0 = std::stoi(b->eval("String(window.__ws_bin)"));
    push->big = true;
    ASSERT_TRUE(b->until("window.__big_keys >= 1")) << "the large key frame never reached the decoder";
    EXPECT_GT(std::stoi(b->eval("String(window.__ws_bin)")), ws0);
    // Pictures keep coming after it, without decoder errors (which would ask for key frames).
    const int dec0 = std::stoi(b->eval("String(window.__decoded)"));
    ASSERT_TRUE(b->until("window.__decoded > " + std::to_string(dec0 + 40)));
    EXPECT_EQ(b->eval("String(window.__dec_err)"), "0");
    // The next key frame fits: the video is back on the channel.
    const int dc0 = std::stoi(b->eval("String(window.__dc_bin)"));
    ASSERT_TRUE(b->until("window.__dc_bin > " + std::to_string(dc0 + 40)));
}

TEST_F(WebrtcBrowser, PageClosingItsPeerFallsBackToTheSocket) {
    ASSERT_TRUE(b->until("document.getElementById('st').textContent.includes('(WebRTC UDP)')"));
    b->eval("pc.close(), ''");
    ASSERT_TRUE(b->until("document.getElementById('st').textContent.includes('(WebSocket fallback)')"))
        << b->eval("document.getElementById('st').textContent");
    // The host hears of it and pictures resume over the socket.
    const int ws0 = std::stoi(b->eval("String(window.__ws_bin)"));
    const int dec0 = std::stoi(b->eval("String(window.__decoded)"));
    ASSERT_TRUE(b->until("window.__ws_bin > " + std::to_string(ws0 + 40) + " && window.__decoded > " +
                         std::to_string(dec0 + 20)));
    EXPECT_EQ(webrtc_peer_is_open(0), 0);
}

}  // namespace
