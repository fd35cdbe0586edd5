// Two webrtcbin peers in one process over loopback: the stream's host peer of a slot and a second
// peer playing the browser (webrtc_browser_peer.h). The channels open, media flows host to browser
// and input browser to host, and the browser closing its channel reaches the state callback. ctest
// runs this program in a network namespace of its own with only the loopback interface up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "platform/platform.h"
#include "stream_client.h"
#include "stream_signals.h"
#include "stream/stream_host.h"
#include "stream/stream_webrtc.h"
#include "webrtc_browser_peer.h"

namespace {

int count_dir(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
int open_files() { return count_dir("/proc/self/fd") - 1; }  // less the folder's own
// What the open files are (the reading folder's own among them), for a failure's message.
std::string file_kinds() {
    std::map<std::string, int> kinds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char to[256] = {0};
            if (e->d_name[0] == '.' || readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), to, 255) <= 0)
                continue;
            std::string k = to;
            kinds[k.substr(0, k.find(':'))]++;
        }
        closedir(d);
    }
    std::string out;
    for (const auto& [k, n] : kinds) out += " " + k + " x" + std::to_string(n);
    return out;
}
int thread_count() { return count_dir("/proc/self/task"); }

// Waits for pred, a minute at most (a hang's bound).
bool wait_until(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        plat_sleep_ms(1);
    }
    return true;
}

struct HostEvents {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<int> states;  // connected values in order
    std::vector<std::vector<uint8_t>> inputs;
    int slot_seen = -1;

    static void on_input(void* user, int slot, const uint8_t* d, size_t n) {
        HostEvents* h = (HostEvents*)user;
        std::lock_guard<std::mutex> l(h->mtx);
        h->slot_seen = slot;
        h->inputs.emplace_back(d, d + n);
        h->cv.notify_all();
    }
    static void on_state(void* user, int slot, int connected) {
        HostEvents* h = (HostEvents*)user;
        std::lock_guard<std::mutex> l(h->mtx);
        h->slot_seen = slot;
        h->states.push_back(connected);
        h->cv.notify_all();
    }
    template <class P>
    bool wait(P pred, int ms = 20000) {
        std::unique_lock<std::mutex> l(mtx);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
};

TEST(WebrtcPeers, ChannelsOpenMediaAndInputFlowAndClosingReachesTheState) {
    BrowserPeer b;
    b.slot = 1;
    // An answer with an empty sdp before the real one changes nothing; so does an empty candidate.
    b.answer_prefix = R"({"type":"answer","sdp":""})";
    b.answer_after_candidate = true;
    b.start();
    HostEvents h;
    ASSERT_EQ(webrtc_peer_start(1, "", nullptr, BrowserPeer::host_signal, &b, HostEvents::on_input,
                                HostEvents::on_state, &h),
              1);
    webrtc_peer_handle_signal(1, R"({"type":"candidate","candidate":"","mid":"0"})");

    ASSERT_TRUE(h.wait([&] { return !h.states.empty(); })) << "media channel never opened";
    EXPECT_EQ(h.states[0], 1);
    EXPECT_EQ(h.slot_seen, 1);
    EXPECT_EQ(webrtc_peer_is_open(1), 1);
    EXPECT_EQ(webrtc_peer_is_open(0), 0);
    ASSERT_TRUE(b.wait([&] { return b.media_open && b.input_open; }));

    // What the host said: first the offer, then candidates with their mid, all strict JSON.
    {
        std::lock_guard<std::mutex> l(b.mtx);
        ASSERT_FALSE(b.host_msgs.empty());
        EXPECT_EQ(b.host_msgs[0].rfind("{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n", 0), 0u) << b.host_msgs[0];
        int cands = 0;
        for (const std::string& m : b.host_msgs) {
            if (m.rfind("{\"type\":\"candidate\",\"candidate\":\"", 0) != 0) continue;
            cands++;
            EXPECT_NE(m.find("\",\"mid\":\""), std::string::npos) << m;
            EXPECT_FALSE(json_get_str(m.c_str(), "mid").empty());
        }
        EXPECT_GT(cands, 0);
        EXPECT_FALSE(b.mids.empty());
    }

    // Media: a 30 KB key frame and an audio message arrive whole, in order.
    std::vector<uint8_t> key(30000);
    for (size_t i = 0; i < key.size(); i++) key[i] = (uint8_t)(i * 7);
    key[0] = 1, key[1] = 1;
    std::vector<uint8_t> aud(200, 0x33);
    aud[0] = 2;
    unsigned mask = 7;
    EXPECT_EQ(webrtc_broadcast_media_ex(key.data(), key.size(), &mask), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(webrtc_broadcast_media(aud.data(), aud.size()), 0);
    ASSERT_TRUE(b.wait([&] { return b.media_msgs >= 2; }));
    {
        std::lock_guard<std::mutex> l(b.mtx);
        EXPECT_EQ(b.media_bytes, key.size() + aud.size());
        EXPECT_EQ(b.last_media, aud);
    }

    // Input: a 13-byte message on the "input" channel.
    const uint8_t in[13] = {0x11, 1, 0, 0, 0, 0xFF, 0x7F, 0, 0x80, 0, 0, 0, 0};
    b.send_input(in, sizeof in);
    ASSERT_TRUE(h.wait([&] { return !h.inputs.empty(); }));
    EXPECT_EQ(h.inputs[0], std::vector<uint8_t>(in, in + sizeof in));

    // The browser closes its media channel: the host hears it, and the slot is no longer open.
    b.close_media();
    ASSERT_TRUE(h.wait([&] { return h.states.size() >= 2; })) << "close never reached the host";
    EXPECT_EQ(h.states[1], 0);
    EXPECT_EQ(webrtc_peer_is_open(1), 0);
    webrtc_peer_close(1);
    b.stop();
    // A closed peer calls back no more.
    EXPECT_EQ(h.states.size(), 2u);
}

// A second start on a slot replaces its peer; closing the peer from the host side is quiet.
TEST(WebrtcPeers, RestartReplacesThePeer) {
    for (int round = 0; round < 2; round++) {
        BrowserPeer b;
        b.slot = 2;
        b.start();
        HostEvents h;
        ASSERT_EQ(webrtc_peer_start(2, nullptr, nullptr, BrowserPeer::host_signal, &b, HostEvents::on_input,
                                    HostEvents::on_state, &h),
                  1);
        ASSERT_TRUE(h.wait([&] { return !h.states.empty(); })) << round;
        EXPECT_EQ(webrtc_peer_is_open(2), 1);
        webrtc_peer_close(2);
        EXPECT_EQ(webrtc_peer_is_open(2), 0);
        b.stop();
    }
}

// The host's signalling, kept: the offer's text once it came.
struct Offers {
    std::mutex mtx;
    std::condition_variable cv;
    std::string sdp;
    static void on_signal(void* user, const char* json) {
        Offers* o = (Offers*)user;
        if (json_get_str(json, "type") != "offer") return;
        std::lock_guard<std::mutex> l(o->mtx);
        o->sdp = json_get_str(json, "sdp");
        o->cv.notify_all();
    }
    std::string wait() {
        std::unique_lock<std::mutex> l(mtx);
        cv.wait_for(l, std::chrono::seconds(60), [&] { return !sdp.empty(); });
        return sdp;
    }
};

std::string offer_mid(const std::string& sdp) {
    const size_t p = sdp.find("a=mid:");
    return p == std::string::npos ? "" : sdp.substr(p + 6, sdp.find_first_of("\r\n", p) - p - 6);
}

// Answers a browser could send, made from the offer's mid. Unread, the library takes every one of
// them to set-remote-description; the audio and video lines and the doubled credentials end the
// process inside it.
TEST(WebrtcPeers, MalformedAnswersDropThePeerAndTheProcessGoesOn) {
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n";
    const std::string fp =
        "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:"
        "CC:DD:EE:FF\r\n";
    const struct {
        const char* name;
        bool kept;
        std::function<std::string(const std::string& mid)> sdp;
    } rows[] = {
        {"audio line", false,
         [&](const std::string& m) {
             return "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + ice + fp + "a=setup:active\r\na=mid:" + m +
                    "\r\na=rtpmap:111 opus/48000/2\r\n";
         }},
        {"video line", false,
         [&](const std::string& m) {
             return "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + ice + fp + "a=setup:active\r\na=mid:" + m +
                    "\r\na=rtpmap:96 VP8/90000\r\n";
         }},
        {"audio line behind a lone CR", false,
         [&](const std::string& m) {
             return app + ice + fp + "a=setup:active\r\na=mid:" + m + "\r\na=x\rm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
         }},
        {"two lines", false,
         [&](const std::string& m) {
             return app + ice + fp + "a=mid:" + m + "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n";
         }},
        {"another mid", false, [&](const std::string&) { return app + ice + fp + "a=mid:zz\r\n"; }},
        {"no fingerprint", false, [&](const std::string& m) { return app + ice + "a=mid:" + m + "\r\n"; }},
        {"no ICE password", false,
         [&](const std::string& m) { return app + "a=ice-ufrag:abcd\r\n" + fp + "a=mid:" + m + "\r\n"; }},
        {"not SDP", false, [&](const std::string&) { return std::string("garbage"); }},
        {"two user fragments at the session level", false,
         [&](const std::string& m) {
             return "a=ice-ufrag:abcd\r\na=ice-ufrag:efgh\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" + app + fp +
                    "a=setup:active\r\na=mid:" + m + "\r\na=sctp-port:5000\r\n";
         }},
        {"two passwords at the session level", false,
         [&](const std::string& m) {
             return "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-pwd:abcdefghijklmnopqrstuvwy\r\n" +
                    app + fp + "a=setup:active\r\na=mid:" + m + "\r\na=sctp-port:5000\r\n";
         }},
        {"well formed", true,
         [&](const std::string& m) { return app + ice + fp + "a=setup:active\r\na=mid:" + m + "\r\na=sctp-port:5000\r\n"; }},
        {"credentials and fingerprint at the session level", true,
         [&](const std::string& m) {
             return ice + fp + app + "a=setup:passive\r\na=mid:" + m + "\r\na=sctp-port:5000\r\n";
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Offers o;
        ASSERT_EQ(webrtc_peer_start(0, nullptr, nullptr, Offers::on_signal, &o, nullptr, nullptr, nullptr), 1);
        const std::string mid = offer_mid(o.wait());
        ASSERT_FALSE(mid.empty());
        const std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + r.sdp(mid);
        const std::string answer = "{\"type\":\"answer\",\"sdp\":\"" + json_escape(sdp.c_str()) + "\"}";
        webrtc_peer_handle_signal(0, answer.c_str());
        EXPECT_EQ(webrtc_test_has_peer(0), r.kept ? 1 : 0);
        // What the library was given, it took.
        if (r.kept) {
            EXPECT_TRUE(wait_until([] { return webrtc_test_answer_set(0) == 1; }));
        }
        // A second answer to the same offer is not taken either.
        webrtc_peer_handle_signal(0, answer.c_str());
        webrtc_peer_close(0);
    }
}

// A browser's candidates are held until its answer, a few dozen of them: one that sends more (be
// they under an mDNS name or an address) loses its peer, and stays on the WebSocket.
TEST(WebrtcPeers, CandidatesPastAFewDozenDropThePeer) {
    Offers o;
    ASSERT_EQ(webrtc_peer_start(0, nullptr, nullptr, Offers::on_signal, &o, nullptr, nullptr, nullptr), 1);
    const std::string mid = offer_mid(o.wait());
    ASSERT_FALSE(mid.empty());
    const std::string pad(7000, 'x');
    int sent = 0;
    while (webrtc_test_has_peer(0) && sent < 1000) {
        const std::string addr = sent % 2 ? "10.0.0." + std::to_string(sent % 250) : "host" + std::to_string(sent) + ".local";
        const std::string c = "{\"type\":\"candidate\",\"candidate\":\"candidate:" + std::to_string(sent) +
                              " 1 UDP 2122252543 " + addr + " 40000 typ host generation 0 " + pad +
                              "\",\"mid\":\"" + mid + "\"}";
        webrtc_peer_handle_signal(0, c.c_str());
        sent++;
    }
    EXPECT_EQ(sent, 49);
    webrtc_peer_close(0);
}

// An answer a browser could send to `offer`: its own ICE credentials, fingerprint and setup, the
// offer's mid.
std::string answer_to(const std::string& offer) {
    const std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + offer_mid(offer) +
                            "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                            "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                            "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:"
                            "66:77:88:99:AA:BB:CC:DD:EE:FF\r\na=setup:active\r\na=mid:" +
                            offer_mid(offer) + "\r\na=sctp-port:5000\r\n";
    return "{\"type\":\"answer\",\"sdp\":\"" + json_escape(sdp.c_str()) + "\"}";
}

// One browser through the server: it joins, takes the host's offer and leaves (the ICE agent
// still gathering, webrtcbin still setting the offer up); with `mdns` it first answers and, once
// its answer is set, trickles a host candidate under an mDNS name as desktop browsers do.
void join_and_leave(bool mdns) {
    const int fd = stream_client::join();
    ASSERT_GE(fd, 0);
    // The first offer waits for GStreamer to load and start: a minute bounds only a hang.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    int op;
    std::vector<uint8_t> p;
    std::string offer;
    while (offer.empty() && stream_client::read_frame(fd, &op, &p)) {
        const std::string t(p.begin(), p.end());
        if (op == 1 && json_get_str(t.c_str(), "type") == "offer") offer = json_get_str(t.c_str(), "sdp");
    }
    ASSERT_FALSE(offer.empty());
    if (mdns) {
        stream_client::send_text(fd, answer_to(offer));
        ASSERT_TRUE(wait_until([] { return webrtc_test_answer_set(0) == 1; }));
        stream_client::send_text(fd, "{\"type\":\"candidate\",\"candidate\":\"candidate:3 1 UDP 2122252543 "
                                     "0b9e4a52-8f39-4c56-9d1e-6a0f4f3b2c71.local 40000 typ host\",\"mid\":\"" +
                                         offer_mid(offer) + "\"}");
        ASSERT_TRUE(stream_client::ping(fd));
    }
}

// One browser's visit; the server has let go of it when this returns.
void visit(bool mdns) {
    join_and_leave(mdns);
    ASSERT_TRUE(stream_host_wait_threads(0, 60000000000ull));
}

// 300 browsers join one after another, each leaving soon after: the peers' pipelines, ICE agents,
// sockets, eventfds and threads all go with them, whether the browser left at the offer or after
// its answer and an mDNS candidate, whose name the library looks up. The STUN server is named
// (localhost, found without a network), as the default one is. The count is taken after a few
// joins, once the libraries have made what they keep for the process.
TEST(WebrtcChurn, JoinsAndLeavesLeaveNoFilesOrThreads) {
    cfg_set("KEZ_STREAM_STUN", "stun:localhost:3478");
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_WEBRTC), 1);
    for (bool mdns : {false, true}) {
        SCOPED_TRACE(mdns ? "answered, an mDNS candidate" : "left at the offer");
        for (int i = 0; i < 3; i++) visit(mdns);
        if (HasFatalFailure()) return;
        const int files = open_files(), threads = thread_count();
        const std::string kinds = file_kinds();
        for (int i = 0; i < 300; i++) {
            visit(mdns);
            if (HasFatalFailure()) return;
        }
        // A peer's last threads (its pipeline's, its ICE agent's) end just after its close returns.
        EXPECT_TRUE(wait_until([&] { return open_files() <= files && thread_count() <= threads; }))
            << "files " << open_files() << " of " << files << ", threads " << thread_count() << " of " << threads
            << "\nfiles before:" << kinds << "\nfiles now:" << file_kinds();
    }
    stream_host_stop();
    cfg_set("KEZ_STREAM_STUN", nullptr);
}

// ---- a peer's steps held ----

// The step to hold; the first thread to reach it waits there until let go.
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    std::string step;
    bool held = false, let_go = false;
    void set(const char* name) {
        std::lock_guard<std::mutex> l(m);
        step = name, held = false, let_go = false;
    }
    static void at(const char* name);
    bool wait_held() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        let_go = true;
        cv.notify_all();
    }
} g_hold;
void Hold::at(const char* name) {
    std::unique_lock<std::mutex> l(g_hold.m);
    if (g_hold.held || g_hold.step != name) return;
    g_hold.held = true;
    g_hold.cv.notify_all();
    g_hold.cv.wait_for(l, std::chrono::seconds(120), [] { return g_hold.let_go; });  // a hang's bound
}

// A peer's set-up that outlives the stream's stop (held at its STUN server's look-up, as a look-up
// that hangs holds it) takes no slot when it ends: not the empty slot the stop left, nor the slot
// of the next browser, whose channels stay open and carry its media. Its pipeline and threads go,
// and the next browser's go when it leaves.
TEST(WebrtcStall, ASetUpOvertakenByAStopTakesNoSlot) {
    // The libraries' threads for the process come with the first peer.
    {
        BrowserPeer b;
        b.start();
        HostEvents h;
        ASSERT_EQ(webrtc_peer_start(0, "", nullptr, BrowserPeer::host_signal, &b, HostEvents::on_input,
                                    HostEvents::on_state, &h),
                  1);
        ASSERT_TRUE(h.wait([&] { return !h.states.empty(); }));
        webrtc_peer_close(0);
        b.stop();
    }
    const int threads = thread_count();
    webrtc_test_steps(Hold::at);
    for (bool next_browser : {false, true}) {
        SCOPED_TRACE(next_browser ? "stop, start, the next browser joins" : "stop");
        g_hold.set("lookup");
        Offers late;
        std::atomic<int> late_rc{-1};
        std::thread first([&] {
            late_rc = webrtc_peer_start(0, "stun:127.0.0.1:3478", nullptr, Offers::on_signal, &late, nullptr, nullptr,
                                        nullptr);
        });
        struct Let {
            std::thread& t;
            ~Let() {
                g_hold.release();
                if (t.joinable()) t.join();
            }
        } let{first};
        ASSERT_TRUE(g_hold.wait_held());
        webrtc_shutdown_detached();  // the menu's stop
        BrowserPeer b;
        HostEvents h;
        if (next_browser) {
            b.start();
            ASSERT_EQ(webrtc_peer_start(0, "", nullptr, BrowserPeer::host_signal, &b, HostEvents::on_input,
                                        HostEvents::on_state, &h),
                      1);
            ASSERT_TRUE(h.wait([&] { return !h.states.empty(); }));
        }
        g_hold.release();
        first.join();
        EXPECT_EQ(late_rc, 0);
        EXPECT_EQ(webrtc_test_has_peer(0), next_browser ? 1 : 0);
        if (next_browser) {
            EXPECT_EQ(webrtc_peer_is_open(0), 1);
            std::vector<uint8_t> key(2000, 7);
            key[0] = 1, key[1] = 1;
            EXPECT_EQ(webrtc_broadcast_media(key.data(), key.size()), 0);
            EXPECT_TRUE(b.wait([&] { return b.media_msgs >= 1; })) << "the next browser's channel carries nothing";
            EXPECT_EQ(h.states.size(), 1u) << "the next browser's channel went down";
        }
        webrtc_peer_close(0);
        if (next_browser) b.stop();
        webrtc_shutdown();
        EXPECT_TRUE(late.sdp.empty()) << "the late set-up offered";
        EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }))
            << "threads " << thread_count() << " of " << threads;
    }
    webrtc_test_steps(nullptr);
}

// The present thread's calls into the stream, over and over: a picture handed over, the menu's
// status and notices, the input layer's poll of the browser players; and the menu's stop when
// asked.
struct Presents {
    std::atomic<uint64_t> n{0};
    std::atomic<bool> quit{false}, stop_asked{false}, stopped{false};
    std::thread t;
    Presents() {
        t = std::thread([this] {
            const std::vector<uint8_t> pic = stream_bars(320, 180);
            while (!quit) {
                stream_host_push_video(pic.data(), 320, 180, 320 * 4);
                StreamHostInfo i;
                stream_host_info(&i);
                while (stream_host_pop_toast(nullptr, nullptr)) {
                }
                for (int p = 1; p <= 3; p++) {
                    uint64_t b;
                    int32_t x;
                    stream_host_remote_poll(p, &b, &x, &x, &x, &x);
                }
                if (stop_asked.exchange(false)) {
                    stream_host_stop();
                    stopped = true;
                }
                n++;
                std::this_thread::yield();
            }
        });
    }
    ~Presents() {
        quit = true;
        t.join();
    }
    // True once `more` further rounds went by.
    bool go_on(uint64_t more) {
        const uint64_t at = n;
        return wait_until([&] { return n >= at + more; });
    }
    bool stop() {
        stopped = false;
        stop_asked = true;
        return wait_until([&] { return stopped.load(); });
    }
};

// Every step of a WebRTC peer's set-up and tear-down is held in turn while a browser joins,
// answers and the stream stops from the menu: the present thread's calls, the menu's stop among
// them, go on meanwhile. The browser answers as the malformed-answer rows' well-formed one, with
// a candidate before its answer, which the host holds until the answer is set.
TEST(WebrtcStall, PresentsGoOnWhileEachPeerStepIsHeld) {
    cfg_set("KEZ_STREAM_STUN", "stun:127.0.0.1:3478");
    webrtc_test_steps(Hold::at);
    Presents pr;
    const char* setup[] = {"lookup", "pipeline", "channels", "offer"};
    const char* teardown[] = {"sender", "close", "settle", "stop"};
    std::vector<const char*> steps(setup, setup + 4);
    steps.push_back("answer");
    steps.push_back("candidate");
    steps.insert(steps.end(), teardown, teardown + 4);
    for (const char* st : steps) {
        SCOPED_TRACE(st);
        const std::string name = st;
        const bool at_setup = std::find(setup, setup + 4, name) != setup + 4;
        const bool at_close = std::find(teardown, teardown + 4, name) != teardown + 4;
        g_hold.set(st);
        ASSERT_EQ(stream_host_start_mode(STREAM_MODE_WEBRTC), 1);
        const int fd = stream_client::join();
        ASSERT_GE(fd, 0);
        if (!at_setup) {
            // The offer, then (for the answer's steps) a candidate and the answer.
            int op;
            std::vector<uint8_t> p;
            std::string offer;
            while (offer.empty() && stream_client::read_frame(fd, &op, &p)) {
                const std::string t(p.begin(), p.end());
                if (op == 1 && json_get_str(t.c_str(), "type") == "offer") offer = json_get_str(t.c_str(), "sdp");
            }
            ASSERT_FALSE(offer.empty());
            if (!at_close) {
                const std::string mid = offer_mid(offer);
                stream_client::send_text(fd, "{\"type\":\"candidate\",\"candidate\":\"candidate:1 1 UDP 2122252543 "
                                             "127.0.0.1 40000 typ host\",\"mid\":\"" + mid + "\"}");
                const std::string sdp =
                    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
                    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
                    "a=setup:active\r\na=mid:" + mid + "\r\na=sctp-port:5000\r\n";
                stream_client::send_text(fd, "{\"type\":\"answer\",\"sdp\":\"" + json_escape(sdp.c_str()) + "\"}");
            }
        }
        // A close is reached through the menu's stop; the other steps through the browser.
        if (at_close) {
            EXPECT_TRUE(pr.stop()) << "the menu's stop waited for the peer's close";
        }
        ASSERT_TRUE(g_hold.wait_held()) << "the step was never reached";
        EXPECT_TRUE(pr.go_on(50)) << "the present thread waited while the step was held";
        if (!at_close) {
            EXPECT_TRUE(pr.stop()) << "the menu's stop waited for the held step";
            EXPECT_TRUE(pr.go_on(50));
        }
        g_hold.release();
        close(fd);
        ASSERT_TRUE(stream_host_wait_threads(0, 60000000000ull));
        webrtc_shutdown();
    }
    webrtc_test_steps(nullptr);
    cfg_set("KEZ_STREAM_STUN", nullptr);
}

}  // namespace
