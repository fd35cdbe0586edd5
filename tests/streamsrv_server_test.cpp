// The stream server over loopback, with a small WebSocket client (reading frames through
// stream_client.h, sending its own) and a fake clock: the HTTP answers, slots and notices, input,
// broadcast, and the socket ownership, code throttle and random-source mends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "platform/platform.h"
#include "stream_client.h"
#include "stream_host.h"
#include "stream_webrtc.h"
#include "stream_wire.h"

#if defined(__SANITIZE_THREAD__)
// GStreamer's threads are not instrumented: under ThreadSanitizer the WebRTC slots make no peers
// and stay on their sockets (the peers' own tests run without it).
static const int g_no_peers = (webrtc_test_library(0), 0);
#endif

namespace {

std::atomic<uint64_t> g_clock{1000000000000ull};
uint64_t fake_now() { return g_clock.load(); }
void advance_ms(uint64_t ms) { g_clock += ms * 1000000ull; }

const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nInvalid code";
const std::string k503 = "HTTP/1.1 503 Room Full\r\nContent-Length: 9\r\nConnection: close\r\n\r\nRoom full";

using stream_client::info;
using stream_client::read_exact;
using stream_client::read_frame;

// A TCP connection to the server from 127.0.0.x (last byte `from`), receives bounded at 10 s.
int dial(int from = 1, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, so that the window the peer sees stays small.
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | (uint32_t)from);
    EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    a.sin_port = htons((uint16_t)info().port);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_str(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

std::string upgrade_req(const std::string& code_part, bool key = true) {
    std::string r = "GET /ws?code=" + code_part + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (key) r += std::string("Sec-WebSocket-Key: ") + kKey + "\r\n";
    return r + "\r\n";
}

// Everything up to the peer's close (or a failed receive).
std::string read_all(int fd) {
    std::string s;
    char b[4096];
    for (ssize_t r; (r = recv(fd, b, sizeof b, 0)) > 0;) s.append(b, (size_t)r);
    return s;
}

std::string read_head(int fd) {
    std::string s;
    char c;
    while (s.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) s += c;
    return s;
}

void send_frame(int fd, int op, const std::vector<uint8_t>& p, bool masked = true, int b1_extra_len = -1) {
    std::vector<uint8_t> f{(uint8_t)(0x80 | op)};
    const uint8_t m = masked ? 0x80 : 0;
    const uint64_t len = b1_extra_len >= 0 ? (uint64_t)b1_extra_len : p.size();
    if (len <= 125) f.push_back(m | (uint8_t)len);
    else if (len <= 65535) f.insert(f.end(), {(uint8_t)(m | 126), (uint8_t)(len >> 8), (uint8_t)len});
    else {
        f.push_back(m | 127);
        for (int i = 0; i < 8; i++) f.push_back((uint8_t)(len >> (56 - 8 * i)));
    }
    const uint8_t key[4] = {9, 8, 7, 6};
    if (masked) f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < p.size(); i++) f.push_back(p[i] ^ (masked ? key[i & 3] : 0));
    send(fd, f.data(), f.size(), MSG_NOSIGNAL);
}

// Round trip: the server handles frames in order, so its pong says all before it was handled.
bool ping(int fd) {
    send_frame(fd, WS_PING, {'h', 'i'});
    int op;
    std::vector<uint8_t> p;
    while (read_frame(fd, &op, &p))
        if (op == WS_PONG) return p == std::vector<uint8_t>{'h', 'i'};
    return false;
}

// Joins with the right code; the hello's player index, or -1.
int join(int* fd_out, int from = 1, int rcvbuf = 0) {
    const int fd = dial(from, rcvbuf);
    send_str(fd, upgrade_req(info().code));
    const std::string head = read_head(fd);
    int op;
    std::vector<uint8_t> hello;
    if (head.rfind("HTTP/1.1 101", 0) != 0 || !read_frame(fd, &op, &hello) || hello.size() != 3) {
        close(fd);
        return -1;
    }
    *fd_out = fd;
    return hello[1];
}

std::vector<std::pair<int, int>> toasts() {
    std::vector<std::pair<int, int>> v;
    int p, c;
    while (stream_host_pop_toast(&p, &c)) v.push_back({p, c});
    return v;
}

// Waits (bounded) until the slot of player index `player` reads `connected`.
bool wait_connected(int player, int connected) {
    for (int i = 0; i < 20000; i++) {
        if (stream_host_remote_connected(player) == connected) return true;
        plat_sleep_ms(1);
    }
    return false;
}

class StreamServer : public ::testing::Test {
protected:
    void SetUp() override {
        StreamHostSeams s{};
        s.now_ns = fake_now;
        stream_host_seams(&s);
        ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
        toasts();
    }
    void TearDown() override {
        stream_host_stop();
        EXPECT_TRUE(stream_host_wait_threads(0, 20000000000ull));
        stream_host_seams(nullptr);
        toasts();
    }
};

TEST_F(StreamServer, HttpAnswers) {
    cfg_set("KEZ_STREAM_STUN", "stun:127.0.0.1:3478");
    const std::string code = info().code;
    std::string lower = code;
    for (char& c : lower) c = (char)tolower(c);
    struct Case {
        const char* what;
        std::string req;
        std::string want;  // "page", "101" or the exact answer
    };
    const Case cases[] = {
        {"plain GET", "GET /any/where HTTP/1.1\r\n\r\n", "page"},
        {"ws path without upgrade", "GET /ws?code=" + code + " HTTP/1.1\r\n\r\n", "page"},
        {"wrong code", upgrade_req("ZZZZZZ"), k403},
        {"missing code", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n", k403},
        {"32 characters", upgrade_req(code + std::string(26, 'A')), k403},
        {"no key", upgrade_req(code, false), ""},
        {"lower case", upgrade_req(lower), "101"},
        {"ends at &", upgrade_req(code + "&view=1"), "101"},
        {"ends at a blank", "GET /?code=" + code + " x HTTP/1.1\r\nupgrade: WEBSOCKET\r\nsec-websocket-key:" + kKey + "\r\n\r\n",
         "101"},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        const int fd = dial();
        send_str(fd, c.req);
        if (c.want == "101") {
            const std::string head = read_head(fd);
            EXPECT_EQ(head, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"))
                << c.what;
            held.push_back(fd);
            continue;
        }
        const std::string got = read_all(fd);
        close(fd);
        if (c.want == "page") {
            // The page names the STUN server of the setting.
            std::vector<char> page(k_html_page_len + 256);
            const size_t pl = stream_page_build("stun:127.0.0.1:3478", page.data(), page.size());
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(pl) + "\r\nConnection: close\r\n\r\n";
            EXPECT_EQ(got, head + std::string(page.data(), pl)) << c.what;
            EXPECT_NE(got.find("const STUN='stun:127.0.0.1:3478';"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(got, c.want) << c.what;
        }
    }
    EXPECT_EQ(info().clients, 3);
    for (int fd : held) close(fd);
    cfg_set("KEZ_STREAM_STUN", nullptr);
}

TEST_F(StreamServer, StartStopAndIndexes) {
    const StreamHostInfo a = info();
    EXPECT_EQ(a.state, STREAM_STATE_LOCAL_ONLY);
    EXPECT_STREQ(a.status_msg, "Local Host active");
    EXPECT_EQ(strlen(a.code), 6u);
    EXPECT_EQ(strspn(a.code, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), 6u);
    EXPECT_EQ(std::string(a.local_url), "http://127.0.0.1:" + std::to_string(a.port) + "/?code=" + a.code);
    // Starting while running changes nothing, even in another mode.
    EXPECT_EQ(stream_host_start_mode(STREAM_MODE_WEBRTC), 1);
    const StreamHostInfo b = info();
    EXPECT_EQ(b.mode, STREAM_MODE_LOCAL);
    EXPECT_STREQ(b.code, a.code);
    EXPECT_EQ(b.port, a.port);
    for (int p : {0, 4, -1}) {
        uint64_t bt = 7;
        EXPECT_EQ(stream_host_remote_connected(p), 0);
        EXPECT_EQ(stream_host_remote_poll(p, &bt, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(bt, 7u);
    }
    stream_host_stop();
    const StreamHostInfo c = info();
    EXPECT_EQ(c.state, STREAM_STATE_OFF);
    EXPECT_STREQ(c.status_msg, "Stopped");
    EXPECT_EQ(stream_host_active(), 0);
    // A second stop does nothing.
    stream_host_stop();
    const StreamHostInfo d = info();
    EXPECT_EQ(memcmp(&c, &d, sizeof c), 0);
}

TEST_F(StreamServer, TakenPortGivesAnotherInTheLink) {
    stream_host_stop();
    // Hold 11455 (unless another process has it already: taken either way).
    const PlatSock mine = plat_tcp_listen(0, 11455, 1, nullptr);
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
    const StreamHostInfo i = info();
    EXPECT_NE(i.port, 11455);
    EXPECT_NE(std::string(i.local_url).find(":" + std::to_string(i.port) + "/"), std::string::npos);
    plat_sock_close(mine);
}

TEST_F(StreamServer, SlotsRoomFullAndNotices) {
    int fd[3];
    for (int i = 0; i < 3; i++) ASSERT_EQ(join(&fd[i]), i + 1);
    const int extra = dial();
    send_str(extra, upgrade_req(info().code));
    EXPECT_EQ(read_all(extra), k503);
    close(extra);
    close(fd[1]);
    ASSERT_TRUE(wait_connected(2, 0));
    int again;
    EXPECT_EQ(join(&again), 2);  // the lowest free slot
    const std::vector<std::pair<int, int>> want = {{2, 1}, {3, 1}, {4, 1}, {3, 0}, {3, 1}};
    EXPECT_EQ(toasts(), want);
    for (int f : {fd[0], fd[2], again}) close(f);
    // 17 notices without a pop keep the first 15.
    ASSERT_TRUE(wait_connected(1, 0) && wait_connected(3, 0) && wait_connected(2, 0));
    toasts();
    for (int i = 0; i < 9; i++) {
        int f;
        ASSERT_EQ(join(&f), 1);
        close(f);
        ASSERT_TRUE(wait_connected(1, 0));
    }
    const std::vector<std::pair<int, int>> got = toasts();
    ASSERT_EQ(got.size(), 15u);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], std::make_pair(2, i % 2 == 0 ? 1 : 0)) << i;
}

TEST_F(StreamServer, InputFramesAndLimits) {
    int fd;
    ASSERT_EQ(join(&fd), 1);
    uint64_t bt = 0;
    int32_t lx = 1, ly = 1, rx = 1, ry = 1;
    // A joined browser reads neutral before any input.
    EXPECT_EQ(stream_host_remote_poll(1, &bt, &lx, &ly, &rx, &ry), 1);
    EXPECT_EQ(bt | (uint64_t)(lx | ly | rx | ry), 0u);
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        bool masked;
        uint64_t buttons;  // after the message
        int32_t lx;
    };
    const Case cases[] = {
        {"masked 13", {0x11, 1, 0, 0, 0, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0}, true, 1, 32767},
        {"12 bytes ignored", {0x11, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 1, 32767},
        {"other first byte", {0x12, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 1, 32767},
        {"unmasked 20 use 13", {0x11, 4, 0, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9}, false, 4, -32767},
    };
    for (const Case& c : cases) {
        send_frame(fd, WS_BINARY, c.msg, c.masked);
        ASSERT_TRUE(ping(fd)) << c.what;
        ASSERT_EQ(stream_host_remote_poll(1, &bt, &lx, &ly, &rx, &ry), 1);
        EXPECT_EQ(bt, c.buttons) << c.what;
        EXPECT_EQ(lx, c.lx) << c.what;
    }
    // Silent for 500 ms: neutral, still connected.
    advance_ms(499);
    stream_host_remote_poll(1, &bt, &lx, nullptr, nullptr, nullptr);
    EXPECT_EQ(bt, 4u);
    advance_ms(1);
    EXPECT_EQ(stream_host_remote_poll(1, &bt, &lx, &ly, &rx, &ry), 1);
    EXPECT_EQ(bt | (uint64_t)(uint32_t)lx, 0u);
    // The largest payload is taken (its pong comes back whole), one byte more ends the connection.
    std::vector<uint8_t> big(8191, 'x');
    send_frame(fd, WS_PING, big);
    int op;
    std::vector<uint8_t> p;
    ASSERT_TRUE(read_frame(fd, &op, &p));
    EXPECT_EQ(op, WS_PONG);
    EXPECT_EQ(p, big);
    send_frame(fd, WS_BINARY, std::vector<uint8_t>(8192, 'x'));
    EXPECT_FALSE(read_frame(fd, &op, &p));
    EXPECT_TRUE(wait_connected(1, 0));
    close(fd);
    // A 2^63 length ends the connection before any payload arrives.
    ASSERT_EQ(join(&fd), 1);
    uint8_t huge[14] = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    send(fd, huge, sizeof huge, MSG_NOSIGNAL);
    EXPECT_FALSE(read_frame(fd, &op, &p));
    EXPECT_TRUE(wait_connected(1, 0));
    close(fd);
}

TEST_F(StreamServer, BroadcastHeadersAndCounters) {
    int fd;
    ASSERT_EQ(join(&fd), 1);
    size_t total = 0;
    for (size_t n : {125u, 126u, 65536u}) {
        std::vector<uint8_t> m(n, 0);
        m[0] = 2;
        ASSERT_EQ(ws_broadcast_bin(m.data(), n), 0);
        total += n + (n <= 125 ? 2 : n <= 65535 ? 4 : 10);
        int op;
        std::vector<uint8_t> p;
        ASSERT_TRUE(read_frame(fd, &op, &p));
        EXPECT_EQ(op, WS_BINARY);
        EXPECT_EQ(p, m);
    }
    EXPECT_EQ(info().bytes_sent, total);
    close(fd);
}

// One congested browser loses delta frames only; the other gets every frame; both get the key.
TEST_F(StreamServer, CongestedBrowserLosesDeltaFramesOnly) {
    int fast, slow;
    ASSERT_EQ(join(&fast), 1);
    ASSERT_EQ(join(&slow, 1, 4096), 2);
    std::atomic<int> fast_n{0};
    std::thread reader([&] {
        int op;
        std::vector<uint8_t> p;
        while (read_frame(fast, &op, &p) && !(p.size() > 1 && p[1] & 1)) fast_n++;
    });
    std::vector<uint8_t> m(30000, 0);
    m[0] = 1;  // video, delta
    int sent = 0, dropped = 0;
    while (!dropped && sent < 20000) {
        memcpy(&m[2], &sent, 4);
        dropped = ws_broadcast_bin(m.data(), m.size());
        sent++;
    }
    ASSERT_EQ(dropped, 1);
    // Now drain the slow one while the key frame goes out.
    std::vector<int> slow_seq;
    bool slow_key = false;
    std::thread slow_reader([&] {
        int op;
        std::vector<uint8_t> p;
        while (read_frame(slow, &op, &p)) {
            if (p[1] & 1) {
                slow_key = true;
                break;
            }
            int seq;
            memcpy(&seq, &p[2], 4);
            slow_seq.push_back(seq);
        }
    });
    m[1] = 1;
    EXPECT_EQ(ws_broadcast_bin(m.data(), m.size()), 0);
    reader.join();
    slow_reader.join();
    EXPECT_EQ(fast_n.load(), sent);
    EXPECT_TRUE(slow_key);
    EXPECT_LT((int)slow_seq.size(), sent);
    for (size_t i = 0; i < slow_seq.size(); i++) ASSERT_EQ(slow_seq[i], (int)i);  // a prefix, in order
    EXPECT_EQ(info().clients, 2);
    close(fast);
    close(slow);
}

TEST_F(StreamServer, PeerResetRaisesNoSignalAndFreesTheSlot) {
    int fd;
    ASSERT_EQ(join(&fd), 1);
    // Half a frame, then a reset.
    const uint8_t half[3] = {0x82, 0x8D, 1};
    send(fd, half, sizeof half, MSG_NOSIGNAL);
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    std::vector<uint8_t> key(1000, 0);
    key[0] = 1, key[1] = 1;
    // Sends to the reset peer fail without SIGPIPE (which would end this process).
    for (int i = 0; i < 50 && stream_host_remote_connected(1); i++) ws_broadcast_bin(key.data(), key.size());
    EXPECT_TRUE(wait_connected(1, 0));
    const std::vector<std::pair<int, int>> want = {{2, 1}, {2, 0}};
    EXPECT_EQ(toasts(), want);
}

// A failed broadcast frees the slot while its client thread still reads; the next browser takes
// the slot, and the old thread's clean-up must leave the new connection alone.
TEST_F(StreamServer, FailedBroadcastLeavesTheNextOccupantsSocket) {
    {
        const int round = 0;
        int stuck;
        ASSERT_EQ(join(&stuck, 1, 2048), 1);
        // Key frames wait for the socket; the one that cannot go in time fails and frees the slot.
        std::vector<uint8_t> key(65536, 0);
        key[0] = 1, key[1] = 1;
        for (int i = 0; i < 1000 && stream_host_remote_connected(1); i++) ws_broadcast_bin(key.data(), key.size());
        ASSERT_EQ(stream_host_remote_connected(1), 0);
        int next;
        ASSERT_EQ(join(&next), 1);
        // The old client thread now sees its browser leave and cleans up.
        close(stuck);
        ASSERT_TRUE(stream_host_wait_threads(1, 20000000000ull));
        EXPECT_EQ(stream_host_remote_connected(1), 1) << round;
        EXPECT_TRUE(ping(next)) << round;
        close(next);
        ASSERT_TRUE(wait_connected(1, 0));
        ASSERT_TRUE(stream_host_wait_threads(0, 20000000000ull));
    }
}

// Wrong codes lock their source out, doubling; everybody is locked out after 20 a minute.
TEST_F(StreamServer, WrongCodeThrottle) {
    auto attempt = [](int from, bool right) {
        const int fd = dial(from);
        send_str(fd, upgrade_req(right ? std::string(info().code) : "WRONG2", true));
        std::string head = read_head(fd);
        close(fd);
        if (head.rfind("HTTP/1.1 101", 0) == 0) wait_connected(1, 1), wait_connected(1, 0);
        return head.substr(0, 12);
    };
    struct Step {
        int from;
        bool right;
        uint64_t advance_ms;  // before the attempt
        const char* want;
    };
    const Step steps[] = {
        {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"},
        {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"},
        {2, true, 0, "HTTP/1.1 403"},     // locked for 2 s: not even the right code
        {3, true, 0, "HTTP/1.1 101"},     // another source is not
        {2, true, 1999, "HTTP/1.1 403"},
        {2, true, 1, "HTTP/1.1 101"},     // lock over; the right code clears the source
        {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"},
        {2, false, 0, "HTTP/1.1 403"},
        {2, true, 0, "HTTP/1.1 101"},     // four wrong then right: cleared, no lock
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& s = steps[i];
        advance_ms(s.advance_ms);
        EXPECT_EQ(attempt(s.from, s.right), s.want) << "step " << i;
    }
    // Doubling: 5 wrong, locked 2 s; 5 more after it, locked 4 s.
    for (int i = 0; i < 5; i++) attempt(4, false);
    advance_ms(2000);
    for (int i = 0; i < 5; i++) attempt(4, false);
    advance_ms(3999);
    EXPECT_EQ(attempt(4, true), "HTTP/1.1 403");
    advance_ms(1);
    EXPECT_EQ(attempt(4, true), "HTTP/1.1 101");
    // 20 wrong in a minute from many sources lock everybody out.
    advance_ms(61000);
    for (int i = 0; i < 20; i++) attempt(10 + i, false);
    EXPECT_EQ(attempt(50, true), "HTTP/1.1 403");
    advance_ms(2000);
    EXPECT_EQ(attempt(50, true), "HTTP/1.1 101");
}

int failing_random(void*, size_t) { return 0; }

TEST_F(StreamServer, FailingRandomSourceStartsNothing) {
    stream_host_stop();
    StreamHostSeams s{};
    s.now_ns = fake_now;
    s.random = failing_random;
    stream_host_seams(&s);
    EXPECT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 0);
    const StreamHostInfo i = info();
    EXPECT_EQ(i.state, STREAM_STATE_ERROR);
    EXPECT_STREQ(i.status_msg, "Random generator failed");
    EXPECT_EQ(stream_host_active(), 0);
    EXPECT_EQ(stream_host_remote_connected(1), 0);
    // The stop clears the error; a sound source starts again.
    stream_host_stop();
    EXPECT_EQ(info().state, STREAM_STATE_OFF);
    s.random = nullptr;
    stream_host_seams(&s);
    EXPECT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
}

// The tunnel's own outcomes (the link, a missing or ended client) are the tunnel tests'.
TEST_F(StreamServer, TunnelModeStartsWithoutALink) {
    stream_host_stop();
    ASSERT_EQ(stream_host_start(), 1);
    const StreamHostInfo i = info();
    EXPECT_EQ(i.mode, STREAM_MODE_CLOUDFLARE);
    EXPECT_EQ(i.use_cf, 1);
    if (i.state == STREAM_STATE_STARTING) EXPECT_STREQ(i.status_msg, "Starting Cloudflare tunnel...");
    else EXPECT_STREQ(i.status_msg, "cloudflared not found (local URL active)");
    EXPECT_STREQ(i.public_url, "");
}

// Start/stop loops with three browsers and threads that broadcast and poll meanwhile.
TEST_F(StreamServer, StartStopLoopsWithClientsAndPushers) {
    std::atomic<bool> done{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 2; t++)
        pushers.emplace_back([&, t] {
            std::vector<uint8_t> m(2000, 0);
            m[0] = 1;
            m[1] = (uint8_t)t;
            while (!done) {
                ws_broadcast_bin(m.data(), m.size());
                uint64_t b;
                stream_host_remote_poll(1 + t, &b, nullptr, nullptr, nullptr, nullptr);
                StreamHostInfo i;
                stream_host_info(&i);
                stream_host_pop_toast(nullptr, nullptr);
            }
        });
    for (int round = 0; round < 4; round++) {
        if (round) {
            ASSERT_EQ(stream_host_start_mode(round & 1 ? STREAM_MODE_WEBRTC : STREAM_MODE_LOCAL), 1);
        }
        std::vector<std::thread> clients;
        // Each slot's client thread starts its peer (closing the slot first) after the slot is
        // held; the test's channel must replace that peer, not be closed by it.
        const int starts_before = webrtc_test_starts_done();
        for (int c = 0; c < 3; c++)
            clients.emplace_back([] {
                int fd;
                if (join(&fd) < 0) return;
                send_frame(fd, WS_BINARY, {0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                send_frame(fd, WS_TEXT, {'{', '"', 'k', 'f', '"', '}'});
                int op;
                std::vector<uint8_t> p;
                while (read_frame(fd, &op, &p)) {
                }
                close(fd);
            });
        ASSERT_TRUE(wait_connected(1, 1) && wait_connected(2, 1) && wait_connected(3, 1));
        if (round & 1) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (webrtc_test_starts_done() < starts_before + 3 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            ASSERT_EQ(webrtc_test_starts_done(), starts_before + 3);
        }
        // In WebRTC mode slot 1's media go to an open channel of the test's own meanwhile.
        static std::atomic<int> channel_sends{0};
        static const WebRtcChannelOps ops = {
            [](void*) { return 1; }, [](void*) { return (uint64_t)0; }, [](void*) { return (uint64_t)0; },
            [](void*, const uint8_t*, size_t) { return channel_sends++, 1; }};
        if (round & 1) {
            webrtc_test_attach(1, &ops, nullptr);
            const int before = channel_sends;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (channel_sends < before + 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            ASSERT_GE(channel_sends, before + 3);
        }
        stream_host_stop();
        EXPECT_EQ(webrtc_peer_is_open(1), 0);
        for (auto& c : clients) c.join();
        ASSERT_TRUE(stream_host_wait_threads(0, 20000000000ull));
    }
    done = true;
    for (auto& p : pushers) p.join();
}

}  // namespace
