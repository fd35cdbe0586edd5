// The WebRTC peers without a connection: the small JSON reader and escaper of the signalling
// messages, the harmless calls on slots without a peer, and the media broadcast's hold-back and
// socket fallback over fake channels attached through the test seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "stream/stream_sdp.h"
#include "stream/stream_webrtc.h"

namespace {

// A strict reader of one JSON string literal (RFC 8259): raw control characters and unknown
// escapes fail, as they do in a browser's JSON.parse.
bool strict_string(const std::string& lit, std::string* out) {
    if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
    out->clear();
    for (size_t i = 1; i + 1 < lit.size(); i++) {
        const unsigned char c = (unsigned char)lit[i];
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            *out += (char)c;
            continue;
        }
        if (++i + 1 >= lit.size()) return false;
        switch (lit[i]) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                if (i + 4 >= lit.size() - 1) return false;
                const unsigned v = (unsigned)std::stoul(lit.substr(i + 1, 4), nullptr, 16);
                if (v > 0x7F) return false;  // enough for what is escaped here
                *out += (char)v;
                i += 4;
                break;
            }
            default: return false;
        }
    }
    return true;
}

TEST(WebrtcJson, EscapedTextParsesBackStrictly) {
    const struct {
        const char* in;
        const char* escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"line\r\nnext", "line\\r\\nnext"},
        {"tab\there", "tab\\u0009here"},
        {"\x01x\x1f", "\\u0001x\\u001f"},
        {"candidate:1 1 UDP 2 127.0.0.1 5000 typ host \"q\" \\", "candidate:1 1 UDP 2 127.0.0.1 5000 typ host \\\"q\\\" \\\\"},
    };
    for (const auto& c : cases) {
        const std::string e = json_escape(c.in);
        EXPECT_EQ(e, c.escaped) << c.in;
        std::string back;
        ASSERT_TRUE(strict_string("\"" + e + "\"", &back)) << e;
        EXPECT_EQ(back, c.in);
    }
    EXPECT_EQ(json_escape(nullptr), "");
}

TEST(WebrtcJson, GetStrReadsTheFirstQuotedKey) {
    const struct {
        const char* json;
        const char* key;
        const char* want;
    } cases[] = {
        {R"({"type":"answer","sdp":"v=0\r\nm=x\r\n"})", "sdp", "v=0\r\nm=x\r\n"},
        {R"({"type":"answer"})", "type", "answer"},
        {R"({"a":"q\"uote\\back"})", "a", "q\"uote\\back"},
        {R"({"a" : "spaced"})", "a", "spaced"},
        {R"({"a":"unterminated)", "a", "unterminated"},
        {R"({"a":"ends\)", "a", "ends\\"},
        {R"({"mid":"0","candidate":"c"})", "candidate", "c"},
        {R"({"a" "missing colon"})", "a", ""},
        {R"({"a":12})", "a", ""},
        {R"({"b":"x"})", "a", ""},
        {R"({a:"unquoted key"})", "a", ""},
        {"", "a", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_get_str(c.json, c.key), c.want) << c.json;
    EXPECT_EQ(json_get_str(nullptr, "a"), "");
}

// The answer's reading alone: answers as browsers write them are taken, and the library is given
// one written from what was read (the credential pair, fingerprint and role in the data channel's
// section); every malformed one names its fault. Lines are read as the library reads them (a lone
// CR ends a line too).
TEST(WebrtcAnswer, ReadingNamesTheFaultAndWritesOneSection) {
    const std::string head = "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n";
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    const std::string ice = "a=ice-ufrag:Qm9v\r\na=ice-pwd:c2VjcmV0c2VjcmV0c2VjcmV0\r\n";
    const std::string fp = "a=fingerprint:sha-256 AB:CD:EF:01\r\n";
    const std::string tail = "a=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    // What the library is given for every answer taken below.
    const std::string written = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n" + app + ice + fp +
                                "a=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    const std::string session_ice = "a=ice-ufrag:Zm9v\r\na=ice-pwd:b3RoZXJvdGhlcm90aGVyb3RoZXI\r\n";
    const struct {
        const char* name;
        std::string sdp;
        const char* fault;  // null: taken, and written as `written`
    } cases[] = {
        {"as Chromium writes it", head + app + ice + "a=ice-options:trickle\r\n" + fp + tail, nullptr},
        {"credentials and fingerprint at the session level, bare LFs",
         "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE 0\n" + ice + fp + app + tail, nullptr},
        {"the section's credentials before the session's", head + session_ice + app + ice + fp + tail, nullptr},
        {"an audio line", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + ice + fp + tail,
         "its media line is not the data channel's"},
        {"a video line", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + ice + fp + tail,
         "its media line is not the data channel's"},
        {"old SCTP line", head + "m=application 9 DTLS/SCTP 5000\r\n" + ice + fp + tail,
         "its media line is not the data channel's"},
        {"a word more", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel x\r\n" + ice + fp + tail,
         "its media line is not the data channel's"},
        {"port 0", head + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + ice + fp + tail,
         "its media line is not the data channel's"},
        {"port 65536", head + "m=application 65536 UDP/DTLS/SCTP webrtc-datachannel\r\n" + ice + fp + tail,
         "its media line is not the data channel's"},
        {"audio behind a lone CR", head + app + ice + fp + tail + "a=x\rm=audio 9 RTP/AVP 0\r\n",
         "more than one media line"},
        {"two data channel lines", head + app + ice + fp + tail + app, "more than one media line"},
        {"no media line", head + ice + fp + "a=mid:0\r\n", "no data channel line"},
        {"mid only at the session level", head + "a=mid:0\r\n" + app + ice + fp, "its mid is not the offer's"},
        {"another mid", head + app + ice + fp + "a=mid:1\r\n", "its mid is not the offer's"},
        {"two mids", head + app + ice + fp + tail + "a=mid:0\r\n", "its mid is not the offer's"},
        {"a bundle of another mid", "v=0\r\ns=-\r\na=group:BUNDLE 1\r\n" + app + ice + fp + tail,
         "its bundle group is not the offer's"},
        {"a bundle of two", "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\n" + app + ice + fp + tail,
         "its bundle group is not the offer's"},
        {"no fingerprint", head + app + ice + tail, "no DTLS fingerprint"},
        {"fingerprint without a value", head + app + ice + "a=fingerprint:sha-256\r\n" + tail, "a malformed fingerprint"},
        {"fingerprint not in hex pairs", head + app + ice + "a=fingerprint:sha-256 AB:C:EF\r\n" + tail,
         "a malformed fingerprint"},
        {"two fingerprints in the section", head + app + ice + fp + fp + tail, "two DTLS fingerprints at one level"},
        {"no ufrag", head + app + "a=ice-pwd:c2VjcmV0c2VjcmV0c2VjcmV0\r\n" + fp + tail, "no ICE credentials"},
        {"empty password", head + app + "a=ice-ufrag:Qm9v\r\na=ice-pwd:\r\n" + fp + tail, "a malformed ICE password"},
        {"a short password", head + app + "a=ice-ufrag:Qm9v\r\na=ice-pwd:c2VjcmV0\r\n" + fp + tail,
         "a malformed ICE password"},
        {"a blank in the ufrag", head + app + "a=ice-ufrag:Qm9v x\r\na=ice-pwd:c2VjcmV0c2VjcmV0c2VjcmV0\r\n" + fp + tail,
         "a malformed ICE user fragment"},
        {"two ufrags at the session level", head + "a=ice-ufrag:Zm9v\r\n" + session_ice + app + fp + tail,
         "two ICE user fragments at one level"},
        {"two passwords at the session level",
         head + "a=ice-pwd:b3RoZXJvdGhlcm90aGVyb3RoZXI\r\n" + session_ice + app + fp + tail,
         "two ICE passwords at one level"},
        {"two ufrags in the section", head + app + ice + "a=ice-ufrag:Zm9v\r\n" + fp + tail,
         "two ICE user fragments at one level"},
        {"no role", head + app + ice + fp + "a=mid:0\r\n", "no DTLS role"},
        {"the offer's role", head + app + ice + fp + "a=setup:actpass\r\na=mid:0\r\n", "a DTLS role an answer cannot take"},
        {"two roles", head + app + ice + fp + "a=setup:active\r\n" + tail, "two DTLS roles at one level"},
        {"a malformed SCTP port", head + app + ice + fp + "a=setup:active\r\na=mid:0\r\na=sctp-port:x\r\n",
         "a malformed SCTP port"},
        {"not SDP", "hello", "not a session description"},
        {"empty", "", "not a session description"},
        {"a NUL inside", head + app + ice + fp + tail + std::string(1, '\0') + "m=audio 9 RTP/AVP 0", "a NUL byte in the text"},
    };
    for (const auto& c : cases) {
        SdpAnswer a;
        const char* f = sdp_answer_rebuild(c.sdp.data(), c.sdp.size(), "0", &a);
        EXPECT_STREQ(f, c.fault) << c.name;
        EXPECT_EQ(a.text, f ? "" : written) << c.name;
        EXPECT_TRUE(a.candidates.empty()) << c.name;
    }
    // Left out: the SCTP port is 5000, no largest message, no bundle; candidates in the answer are
    // handed back as trickled ones.
    const std::string bare = "v=0\r\n" + app + ice + fp + "a=setup:passive\r\na=mid:0\r\n" +
                             "a=candidate:1 1 udp 2122252543 192.0.2.7 40000 typ host\r\na=end-of-candidates\r\n";
    SdpAnswer a;
    ASSERT_EQ(sdp_answer_rebuild(bare.data(), bare.size(), "0", &a), nullptr);
    EXPECT_EQ(a.text, "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + app + ice + fp +
                          "a=setup:passive\r\na=mid:0\r\na=sctp-port:5000\r\n");
    EXPECT_EQ(a.candidates, std::vector<std::string>{"candidate:1 1 udp 2122252543 192.0.2.7 40000 typ host"});

    const std::string ok = head + app + ice + fp + tail;
    EXPECT_STREQ(sdp_answer_rebuild(ok.data(), ok.size(), "", &a), "no offer to answer");
    EXPECT_STREQ(sdp_answer_rebuild(ok.data(), ok.size(), nullptr, &a), "no offer to answer");
    EXPECT_STREQ(sdp_answer_rebuild(ok.data(), ok.size(), "0\r\nm=audio", &a), "no offer to answer");
    EXPECT_STREQ(sdp_answer_rebuild(nullptr, 0, "0", &a), "no offer to answer");
    // The length bounds the text: the reading never reads past it.
    EXPECT_STREQ(sdp_answer_rebuild(ok.data(), ok.find("a=mid:0"), "0", &a), "its mid is not the offer's");
}

TEST(WebrtcSlots, CallsWithoutAPeerAreHarmless) {
    EXPECT_EQ(webrtc_peer_is_open(3), 0);
    EXPECT_EQ(webrtc_peer_is_open(-1), 0);
    EXPECT_EQ(webrtc_peer_is_open(0), 0);
    webrtc_peer_close(1);  // never started
    webrtc_peer_close(3);
    webrtc_peer_close(-1);
    webrtc_peer_handle_signal(0, R"({"type":"answer","sdp":"v=0"})");
    webrtc_peer_handle_signal(3, R"({"type":"answer","sdp":"v=0"})");
    webrtc_peer_handle_signal(0, nullptr);
    webrtc_shutdown();
    EXPECT_EQ(webrtc_peer_start(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(webrtc_broadcast_media(nullptr, 0), 0);
}

// ---- the broadcast over fake channels ----
// A fake channel is used by its peer's sender thread and looked at by the test: its fields are
// under its lock, and the test waits for what the sender does (a minute at most, a hang's bound).

struct FakeChannel {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    uint64_t buffered = 0;
    uint64_t max = 0;
    bool refuse = false;
    bool gate = false;  // a send waits while set: the library's lock held by its own threads
    bool in_send = false;
    std::vector<std::vector<uint8_t>> sent;

    template <class F>
    void set(F f) {
        std::lock_guard<std::mutex> l(m);
        f();
        cv.notify_all();
    }
    template <class P>
    bool wait(P pred) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), pred);
    }
    // The first bytes (kind and flags) of what was sent, as "1/0 1/1 2/0".
    std::string heads() {
        std::lock_guard<std::mutex> l(m);
        std::string h;
        for (const auto& v : sent) h += (h.empty() ? "" : " ") + std::to_string(v[0]) + "/" + std::to_string(v[1]);
        return h;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return sent.size();
    }
};
const WebRtcChannelOps k_fake = {
    [](void* c) {
        FakeChannel* f = (FakeChannel*)c;
        std::lock_guard<std::mutex> l(f->m);
        return f->open ? 1 : 0;
    },
    [](void* c) {
        FakeChannel* f = (FakeChannel*)c;
        std::lock_guard<std::mutex> l(f->m);
        return f->buffered;
    },
    [](void* c) {
        FakeChannel* f = (FakeChannel*)c;
        std::lock_guard<std::mutex> l(f->m);
        return f->max;
    },
    [](void* c, const uint8_t* d, size_t n) {
        FakeChannel* f = (FakeChannel*)c;
        std::unique_lock<std::mutex> l(f->m);
        f->in_send = true;
        f->cv.notify_all();
        f->cv.wait(l, [&] { return !f->gate; });
        f->in_send = false;
        // The library refuses what exceeds the peer's limit.
        if (f->refuse || (f->max && n > f->max)) return 0;
        f->sent.emplace_back(d, d + n);
        f->cv.notify_all();
        return 1;
    },
};

std::vector<uint8_t> video(int codec, bool key, size_t size = 64) {
    std::vector<uint8_t> m(size, 0x5A);
    m[0] = 1;
    m[1] = (uint8_t)(codec * 16 + (key ? 1 : 0));
    return m;
}
std::vector<uint8_t> audio() {
    std::vector<uint8_t> m(100, 0);
    m[0] = 2;
    return m;
}

struct Broadcast : ::testing::Test {
    FakeChannel ch[3];
    void TearDown() override { webrtc_shutdown(); }
    int send(const std::vector<uint8_t>& m, unsigned* mask = nullptr) {
        unsigned dummy;
        return webrtc_broadcast_media_ex(m.data(), m.size(), mask ? mask : &dummy);
    }
    // Audio as a marker: once it is out on every channel named, their senders have dealt with
    // everything before it.
    void flush(std::initializer_list<int> slots) {
        static uint32_t serial;
        std::vector<uint8_t> marker = audio();
        serial++;
        memcpy(&marker[4], &serial, 4);
        send(marker);
        for (int s : slots)
            ASSERT_TRUE(ch[s].wait([&] {
                return std::find(ch[s].sent.begin(), ch[s].sent.end(), marker) != ch[s].sent.end();
            })) << s;
    }
    void clear(std::initializer_list<int> slots) {
        for (int s : slots) ch[s].set([&] { ch[s].sent.clear(); });
    }
    // Broadcasts pictures, each with the sound that keeps the senders looking at their channels,
    // until one reports the key frame owed; how many that took (0: never, within a minute).
    int until_key_owed() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 1; std::chrono::steady_clock::now() < until; i++) {
            if (send(video(0, false))) return i;
            send(audio());
            plat_sleep_ms(1);
        }
        return 0;
    }
};

// The broadcasting thread (the present thread's video, the audio thread's sound) never waits on a
// channel, not even one whose every call would block: the channel's sender alone does.
TEST_F(Broadcast, NeverWaitsOnAChannel) {
    webrtc_test_attach(0, &k_fake, &ch[0]);
    ch[0].set([&] { ch[0].gate = true; });
    send(video(0, true));
    ASSERT_TRUE(ch[0].wait([&] { return ch[0].in_send; }));
    // Held up in that send, the channel costs the broadcasts nothing: they all return while it is
    // blocked (unmended, the first of them blocks with it).
    std::atomic<bool> done{false};
    std::thread present([&] {
        for (int i = 0; i < 50; i++) {
            send(video(0, false));
            send(audio());
        }
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) plat_sleep_ms(1);
    EXPECT_TRUE(done) << "a broadcast waited on the blocked channel";
    ch[0].set([&] { ch[0].gate = false; });
    present.join();
    // The key frame, then what the queue kept: the first pictures after it (the rest dropped with
    // every delta after them) and all the sound.
    flush({0});
    const std::string h = ch[0].heads();
    EXPECT_EQ(h.rfind("1/1 1/0 2/0 1/0 2/0 1/0 2/0 2/0", 0), 0u) << h;
    size_t deltas = 0;
    for (size_t at = 0; (at = h.find("1/0", at)) != std::string::npos; at++) deltas++;
    EXPECT_EQ(deltas, 3u) << h;
    EXPECT_EQ(ch[0].count(), 1u + 3u + 51u);
    // Drained: a picture asks for the key frame the channel's browser needs, once.
    EXPECT_GT(until_key_owed(), 0);
    EXPECT_EQ(send(video(0, false)), 0);
}

// A channel holding more than 384 KiB: a delta frame of any codec is dropped there and the ones
// after it until a key frame; key frames and sound still go. Once the channel has drained, the
// next picture asks for the key frame. The other channel gets everything.
TEST_F(Broadcast, DeltasDroppedBehindAFullChannelAndAKeyAskedOnceItDrains) {
    webrtc_test_attach(0, &k_fake, &ch[0]);
    webrtc_test_attach(1, &k_fake, &ch[1]);
    EXPECT_EQ(webrtc_peer_is_open(0), 1);
    for (int codec = 0; codec < 3; codec++) {
        SCOPED_TRACE(codec);
        const std::string d = "1/" + std::to_string(codec * 16), k = "1/" + std::to_string(codec * 16 + 1);
        clear({0, 1});
        ch[0].set([&] { ch[0].buffered = 400 * 1024; });
        EXPECT_EQ(send(video(codec, false)), 0);
        flush({0, 1});
        EXPECT_EQ(send(video(codec, true)), 0);
        EXPECT_EQ(send(video(codec, false)), 0);
        flush({0, 1});
        EXPECT_EQ(ch[0].heads(), "2/0 " + k + " 2/0");
        EXPECT_EQ(ch[1].heads(), d + " 2/0 " + k + " " + d + " 2/0");
        // The delta dropped with no key frame behind it: the deltas after it go too, and while
        // the channel stays full no key frame is asked for.
        clear({0, 1});
        for (int i = 0; i < 3; i++) EXPECT_EQ(send(video(codec, false)), 0);
        flush({0, 1});
        EXPECT_EQ(ch[0].heads(), "2/0");
        EXPECT_EQ(ch[1].heads(), d + " " + d + " " + d + " 2/0");
        EXPECT_EQ(send(video(codec, false)), 0);
        // Drained: a picture asks for it; the key frame and what follows go out again.
        ch[0].set([&] { ch[0].buffered = 0; });
        EXPECT_GT(until_key_owed(), 0);
        flush({0, 1});
        clear({0, 1});
        send(video(codec, true));
        send(video(codec, false));
        flush({0, 1});
        EXPECT_EQ(ch[0].heads(), k + " " + d + " 2/0");
    }
    // At exactly 384 KiB the delta still goes.
    clear({0});
    ch[0].set([&] { ch[0].buffered = 0x60000; });
    send(video(0, false));
    flush({0});
    EXPECT_EQ(ch[0].heads(), "1/0 2/0");
    // A closed channel gets nothing and asks nothing.
    ch[0].set([&] { ch[0].sent.clear(), ch[0].open = false, ch[0].buffered = 400 * 1024; });
    for (int i = 0; i < 3; i++) EXPECT_EQ(send(video(0, false)), 0);
    flush({1});
    EXPECT_EQ(ch[0].count(), 0u);
}

TEST_F(Broadcast, OversizedKeyFrameMovesThatSlotsVideoToTheSocketUntilAKeyFits) {
    ch[0].max = 256 * 1024;  // what Chromium announces
    ch[2].max = 0;           // nothing known: everything tried on the channel
    webrtc_test_attach(0, &k_fake, &ch[0]);
    webrtc_test_attach(2, &k_fake, &ch[2]);
    unsigned mask = 0;
    EXPECT_EQ(send(video(0, true, 300 * 1024), &mask), 0);
    EXPECT_EQ(mask, 1u);
    // The channel that named no limit was given it.
    ASSERT_TRUE(ch[2].wait([&] { return ch[2].sent.size() == 1; }));
    EXPECT_EQ(ch[2].heads(), "1/1");
    webrtc_peer_close(2);
    // Its deltas follow it on the socket, whatever the channel holds; audio stays on the channel.
    ch[0].set([&] { ch[0].buffered = 400 * 1024; });
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(send(video(0, false), &mask), 0);
        EXPECT_EQ(mask, 1u);
    }
    EXPECT_EQ(send(audio(), &mask), 0);
    EXPECT_EQ(mask, 0u);
    flush({0});
    EXPECT_EQ(ch[0].heads(), "2/0 2/0");
    // A key frame that fits brings the video back to the channel.
    clear({0});
    ch[0].set([&] { ch[0].buffered = 0; });
    EXPECT_EQ(send(video(0, true, 1000), &mask), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(send(video(0, false), &mask), 0);
    EXPECT_EQ(mask, 0u);
    flush({0});
    EXPECT_EQ(ch[0].heads(), "1/1 1/0 2/0");
    // A key frame the channel refuses for another reason: the key frame is asked for again, and
    // it and the video after it go to the socket.
    ch[0].set([&] { ch[0].refuse = true; });
    // The sender may refuse it before the broadcast returns: then that call asks already.
    const int asked = send(video(0, true), &mask);
    EXPECT_EQ(mask, 0u);
    if (!asked) {
        EXPECT_GT(until_key_owed(), 0);
    }
    EXPECT_EQ(send(video(0, true), &mask), 0);
    EXPECT_EQ(mask, 1u);
    EXPECT_EQ(send(video(0, false), &mask), 0);
    EXPECT_EQ(mask, 1u);
}

TEST_F(Broadcast, CloseEndsATestChannelAndANewAttachStartsClean) {
    ch[1].max = 1000;
    webrtc_test_attach(1, &k_fake, &ch[1]);
    unsigned mask = 0;
    send(video(0, true, 2000), &mask);
    EXPECT_EQ(mask, 2u);
    webrtc_peer_close(1);
    EXPECT_EQ(webrtc_peer_is_open(1), 0);
    EXPECT_EQ(send(video(0, false), &mask), 0);
    EXPECT_EQ(mask, 0u);
    webrtc_test_attach(1, &k_fake, &ch[1]);
    EXPECT_EQ(send(video(0, false), &mask), 0);
    EXPECT_EQ(mask, 0u);  // the new peer's video starts on its channel
    webrtc_peer_close_owned(1, (void*)1);  // not its owner: stays
    EXPECT_EQ(webrtc_peer_is_open(1), 1);
}

// Broadcasts from two threads (video and audio) while a third replaces and closes the peers: the
// table's references keep every channel alive while it is used (ThreadSanitizer's case).
TEST_F(Broadcast, ConcurrentBroadcastAndClose) {
    struct Counting {
        std::atomic<int> n{0};
    } cnt[3];
    static const WebRtcChannelOps ops = {
        [](void*) { return 1; },
        [](void*) { return (uint64_t)0; },
        [](void*) { return (uint64_t)0; },
        [](void* c, const uint8_t*, size_t) {
            ((Counting*)c)->n++;
            return 1;
        },
    };
    std::atomic<bool> stop{false};
    std::thread v([&] {
        const auto m = video(0, false);
        while (!stop) webrtc_broadcast_media(m.data(), m.size());
    });
    std::thread a([&] {
        const auto m = audio();
        while (!stop) webrtc_broadcast_media(m.data(), m.size());
    });
    for (int round = 0; round < 200; round++) {
        webrtc_test_attach(round % 3, &ops, &cnt[round % 3]);
        if (round % 2) webrtc_peer_close((round + 1) % 3);
    }
    // Every slot gets a peer and sees traffic before the end.
    for (int s = 0; s < 3; s++) webrtc_test_attach(s, &ops, &cnt[s]);
    for (int s = 0; s < 3; s++) {
        const int before = cnt[s].n;
        while (cnt[s].n < before + 2) std::this_thread::yield();
    }
    stop = true;
    v.join();
    a.join();
    webrtc_shutdown();
    for (int s = 0; s < 3; s++) EXPECT_EQ(webrtc_peer_is_open(s), 0);
}

}  // namespace
