// Two webrtcbin peers in one process over loopback: the stream's host peer of a slot and a second
// peer playing the browser (webrtc_browser_peer.h). The channels open, media flows host to browser
// and input browser to host, and the browser closing its channel reaches the state callback. ctest
// runs this program in a network namespace of its own with only the loopback interface up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "stream_webrtc.h"
#include "webrtc_browser_peer.h"

namespace {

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

}  // namespace
