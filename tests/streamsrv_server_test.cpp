// The stream server over loopback, with a small WebSocket client (reading frames through
// stream_client.h, sending its own) and a fake clock: the HTTP answers, slots and notices, input,
// broadcast through each browser's sender, slow and congested peers, the stop, the listening
// address, the socket ownership, the per-source code throttle, the random-source mend and a churn
// of joins that must leave no file or thread behind. Its connections are the platform layer's
// sockets: the cases that look at the process's files, threads and listeners through /proc, or at
// the server's end of a connection, are Linux's alone; the rest run on Windows too.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "platform/platform.h"
#include "stream_client.h"
#include "stream/stream_host.h"
#include "stream/stream_tunnel.h"
#include "stream/stream_webrtc.h"
#include "stream/stream_wire.h"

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

// A TCP connection to the server from 127.0.0.x (last byte `from`), receives bounded at 10 s; the
// small window of rcvbuf is set before connecting, so that the window the peer sees stays small.
int dial(int from = 1, int rcvbuf = 0) {
    const int fd = stream_client::dial(rcvbuf, from);
    EXPECT_NE(fd, -1);
    return fd;
}

void send_str(int fd, const std::string& s) { ASSERT_TRUE(stream_client::send_all(fd, s.data(), s.size())); }

std::string upgrade_req(const std::string& code_part, bool key = true) {
    std::string r = "GET /ws?code=" + code_part + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (key) r += std::string("Sec-WebSocket-Key: ") + kKey + "\r\n";
    return r + "\r\n";
}

// Everything up to the peer's close (or a failed receive).
std::string read_all(int fd) {
    std::string s;
    char b[4096];
    for (int64_t r; (r = plat_tcp_recv(fd, b, sizeof b)) > 0;) s.append(b, (size_t)r);
    return s;
}

std::string read_head(int fd) {
    std::string s;
    char c;
    while (s.find("\r\n\r\n") == std::string::npos && plat_tcp_recv(fd, &c, 1) == 1) s += c;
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
    stream_client::send_all(fd, f.data(), f.size());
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
        plat_sock_close(fd);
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

// Waits until pred holds; the bound (a minute) only stops a hang.
bool wait_until(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        plat_sleep_ms(1);
    }
    return true;
}

// Waits (bounded) until the slot of player index `player` reads `connected`.
bool wait_connected(int player, int connected) {
    return wait_until([&] { return stream_host_remote_connected(player) == connected; });
}

// 1 when the server ended the connection (its end, or a reset), 0 when it stays open for the
// receive bound of 10 s; what it sent before goes to *got.
bool ended_by_server(int fd, std::string* got = nullptr) {
    char b[4096];
    for (;;) {
        const int64_t r = plat_tcp_recv(fd, b, sizeof b);
        if (r > 0) {
            if (got) got->append(b, (size_t)r);
            continue;
        }
        return r == 0 || plat_net_error() == PLAT_NET_RESET;
    }
}

#ifndef _WIN32
StreamSlotCounts slot_counts(int player) {
    StreamSlotCounts c;
    stream_host_slot_counts(player, &c);
    return c;
}

// This process's open files.
int open_files() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;  // the folder's own
}

// This process's threads named "stream ...": the stream's own (other threads, a library's pool,
// come and go by themselves).
int stream_threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(f, name);
            n += name.rfind("stream ", 0) == 0;
        }
        closedir(d);
    }
    return n;
}

// The local address of the listening TCP socket on `port`, as /proc/net/tcp writes it
// ("0100007F" for 127.0.0.1, "00000000" for every interface); empty when none.
std::string listen_address(int port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        char local[64], remote[64], st[8];
        if (sscanf(line.c_str(), " %*d: %63s %63s %7s", local, remote, st) != 3) continue;
        const std::string l = local;
        if (std::string(st) == "0A" && l.size() == 13 && l.substr(8) == want) return l.substr(0, 8);
    }
    return "";
}
#endif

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
        plat_sock_close(fd);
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
    for (int fd : held) plat_sock_close(fd);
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
    plat_sock_close(extra);
    plat_sock_close(fd[1]);
    ASSERT_TRUE(wait_connected(2, 0));
    int again;
    EXPECT_EQ(join(&again), 2);  // the lowest free slot
    const std::vector<std::pair<int, int>> want = {{2, 1}, {3, 1}, {4, 1}, {3, 0}, {3, 1}};
    EXPECT_EQ(toasts(), want);
    for (int f : {fd[0], fd[2], again}) plat_sock_close(f);
    // 17 notices without a pop keep the first 15.
    ASSERT_TRUE(wait_connected(1, 0) && wait_connected(3, 0) && wait_connected(2, 0));
    toasts();
    for (int i = 0; i < 9; i++) {
        int f;
        ASSERT_EQ(join(&f), 1);
        plat_sock_close(f);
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
    plat_sock_close(fd);
    // A 2^63 length ends the connection before any payload arrives.
    ASSERT_EQ(join(&fd), 1);
    uint8_t huge[14] = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    stream_client::send_all(fd, huge, sizeof huge);
    EXPECT_FALSE(read_frame(fd, &op, &p));
    EXPECT_TRUE(wait_connected(1, 0));
    plat_sock_close(fd);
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
    // Counted once the sender has written them.
    EXPECT_TRUE(wait_until([&] { return info().bytes_sent == total; })) << info().bytes_sent << " of " << total;
    plat_sock_close(fd);
}

#ifndef _WIN32
// The present thread hands its pictures and sound over and never touches a socket: beside a
// browser that reads everything, one that reads nothing costs no push any wait (no socket call on
// the pushing thread at all). The reading one gets every picture in order; the other loses
// pictures, and a key frame is asked for once it has drained, not for each picture it lost: the
// other browser does not get a key frame every second picture meanwhile.
TEST_F(StreamServer, CongestedBrowserCostsThePresentThreadNothing) {
    // The congested browser's stuck message may wait as long as this test runs (real time, however
    // slow the machine) without the browser counting as behind.
    ASSERT_EQ(stream_client::restart(fake_now, 600000), 1);
    int fast, slow;
    ASSERT_EQ(join(&fast), 1);
    ASSERT_EQ(join(&slow, 1, 4096), 2);
    stream_host_take_keyframe();  // the joins' own requests
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> fast_seq;
    bool fast_key = false;
    std::thread reader([&] {
        int op;
        std::vector<uint8_t> p;
        while (read_frame(fast, &op, &p)) {
            if (p.size() < 6 || p[0] != 1) continue;  // sound
            int seq;
            memcpy(&seq, &p[2], 4);
            std::lock_guard<std::mutex> l(mu);
            if (p[1] & 1) fast_key = true;
            else fast_seq.push_back(seq);
            cv.notify_all();
            if (fast_key) break;
        }
    });
    constexpr int PICTURES = 200;
    std::vector<uint8_t> pic(30000, 0), sound(300, 0);
    pic[0] = 1;
    sound[0] = 2;
    int said_dropped = 0;
    // The congested browser's socket, of a fixed size (the kernel grows one it sizes itself).
    const int end = stream_client::server_end(slow);
    ASSERT_GE(end, 0);
    ASSERT_TRUE(plat_tcp_buffers(end, 0, 65536));
    auto slow_sent_all = [] {
        const StreamSlotCounts c = slot_counts(2);
        return c.sent >= c.queued;
    };
    const uint64_t calls = plat_net_thread_calls();
    for (int i = 0; i < PICTURES; i++) {
        {
            // The game's pace: the next picture once the reading browser has the last one. The
            // other one's pictures pile up only once its socket is full: before, its sender has
            // sent everything, so that no picture is lost while it could still drain (its sender
            // may not have run yet on a loaded machine).
            std::unique_lock<std::mutex> l(mu);
            ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return (int)fast_seq.size() >= i; }));
            l.unlock();
            ASSERT_TRUE(wait_until([&] { return slow_sent_all() || !stream_client::writable(end); }));
        }
        memcpy(&pic[2], &i, 4);
        said_dropped += ws_broadcast_bin(pic.data(), pic.size());
        said_dropped += ws_broadcast_bin(sound.data(), sound.size());
    }
    EXPECT_EQ(plat_net_thread_calls() - calls, 0u) << "the pushing thread touched a socket";
    EXPECT_EQ(said_dropped, 0);
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return (int)fast_seq.size() == PICTURES; }));
    }
    EXPECT_EQ(slot_counts(1).dropped_pictures, 0u);
    EXPECT_GT(slot_counts(2).dropped_pictures, 0u);
    EXPECT_EQ(slot_counts(2).key_asks, 0u);
    EXPECT_EQ(stream_host_take_keyframe(), 0) << "a key frame asked for while the congested browser cannot take one";

    // The congested one reads now: once it has drained it asks for one key frame.
    std::vector<int> slow_seq;
    bool slow_key = false;
    std::thread slow_reader([&] {
        int op;
        std::vector<uint8_t> p;
        while (read_frame(slow, &op, &p)) {
            if (p.size() < 6 || p[0] != 1) continue;
            if (p[1] & 1) {
                slow_key = true;
                break;
            }
            int seq;
            memcpy(&seq, &p[2], 4);
            slow_seq.push_back(seq);
        }
    });
    // The sender raises the request before it counts it: the count says both are done.
    EXPECT_TRUE(wait_until([] { return slot_counts(2).key_asks != 0; }));
    EXPECT_EQ(slot_counts(2).key_asks, 1u);
    EXPECT_EQ(stream_host_take_keyframe(), 1);
    pic[1] = 1;
    EXPECT_EQ(ws_broadcast_bin(pic.data(), pic.size()), 0);
    reader.join();
    slow_reader.join();
    EXPECT_TRUE(fast_key);
    ASSERT_EQ((int)fast_seq.size(), PICTURES);
    for (int i = 0; i < PICTURES; i++) ASSERT_EQ(fast_seq[i], i);
    EXPECT_TRUE(slow_key);
    EXPECT_LT((int)slow_seq.size(), PICTURES);
    for (size_t i = 0; i < slow_seq.size(); i++) ASSERT_EQ(slow_seq[i], (int)i);  // a prefix, in order
    EXPECT_EQ(info().clients, 2);
    plat_sock_close(fast);
    plat_sock_close(slow);
}

#endif

// A browser that reads, but too slowly for a message to go out within its deadline, has fallen
// behind and is dropped, however much progress each send makes; the other stays.
TEST_F(StreamServer, BrowserThatStaysBehindIsDropped) {
    // The deadline is real time: long enough for the reading browser to take a megabyte on a
    // loaded machine, far short of the trickle's forty seconds.
    ASSERT_EQ(stream_client::restart(fake_now, 2000), 1);
    int fast, slow;
    ASSERT_EQ(join(&fast), 1);
    ASSERT_EQ(join(&slow, 1, 4096), 2);
    toasts();
    std::atomic<bool> done{false};
    // At most about 25 KB a second: a megabyte takes forty.
    std::thread trickle([&] {
        char b[512];
        while (!done && plat_tcp_recv(slow, b, sizeof b) > 0) plat_sleep_ms(20);
    });
    std::thread reader([&] {
        int op;
        std::vector<uint8_t> p;
        while (read_frame(fast, &op, &p)) {
        }
    });
    std::vector<uint8_t> key(1 << 20, 0);
    key[0] = 1, key[1] = 1;
    ws_broadcast_bin(key.data(), key.size());
    EXPECT_TRUE(wait_connected(2, 0)) << "the slow browser was never dropped";
    EXPECT_EQ(stream_host_remote_connected(1), 1);
    const std::vector<std::pair<int, int>> want = {{3, 0}};
    EXPECT_EQ(toasts(), want);
    done = true;
    plat_sock_shutdown(fast, 2);
    plat_sock_shutdown(slow, 2);
    trickle.join();
    reader.join();
    plat_sock_close(fast);
    plat_sock_close(slow);
}

// Requests are served side by side, each within its own deadline: ten idle requests and one that
// trickles hold no join back (all still open when it is answered), and the trickling one is closed
// unanswered once its head is late, however often its bytes come.
TEST_F(StreamServer, SlowRequestsHoldNothingBackAndEndAtTheirDeadline) {
    std::vector<int> idle;
    for (int i = 0; i < 10; i++) {
        idle.push_back(dial());
        send_str(idle.back(), "GET / HTTP/1.1\r\n");
    }
    const int trickler = dial();
    send_str(trickler, "G");
    int fd;
    ASSERT_EQ(join(&fd), 1) << "a join waited behind the slow requests";
    for (int s : idle) {
        EXPECT_EQ(plat_sock_ready(s, PLAT_POLL_IN), 0) << "answered or closed before the join";
    }
    // A byte each (fake) second: the whole head is due 2 s after the connection.
    for (const char c : std::string("ET / HTTP/1.1\r\nHost: x\r\n")) {
        advance_ms(1000);
        if (plat_tcp_send(trickler, &c, 1) != 1) break;
    }
    std::string answer;
    EXPECT_TRUE(ended_by_server(trickler, &answer)) << "a late request stays open";
    EXPECT_EQ(answer, "") << "a late request was answered";
    // The idle ones are late too by now.
    for (int s : idle) {
        EXPECT_TRUE(ended_by_server(s));
        plat_sock_close(s);
    }
    plat_sock_close(trickler);
    EXPECT_TRUE(ping(fd));
    plat_sock_close(fd);
}

// The stop ends every request and browser without waiting for any of them: a browser that reads
// nothing while its sender waits for room, a request that keeps trickling (a byte each 50 ms,
// until the test tells it to end or for a minute; the first request after the join, so that a
// server serving one request at a time would be reading it), an idle request and a page nobody
// reads.
TEST_F(StreamServer, StopWaitsOnNoPeer) {
    int stuck;
    ASSERT_EQ(join(&stuck, 1, 4096), 1);
    std::vector<uint8_t> key(1 << 20, 0);
    key[0] = 1, key[1] = 1;
    ws_broadcast_bin(key.data(), key.size());
    const int trickler = dial(4);
    std::atomic<bool> told{false}, ran_out{false};
    std::thread t([&] {
        for (int i = 0; i < 1200 && !told; i++) {
            if (plat_tcp_send(trickler, "x", 1) != 1) return;
            plat_sleep_ms(50);
        }
        ran_out = !told;
    });
    const int idle = dial(3);
    send_str(idle, "GET /");
    const int page = dial(2, 4096);
    send_str(page, "GET / HTTP/1.1\r\n\r\n");
    // Everything has reached the server once the page's answer has begun.
    char c;
    EXPECT_EQ(plat_tcp_recv(page, &c, 1), 1) << "the page was not answered beside the others";
    stream_host_stop();
    const bool trickling = !ran_out;
    told = true;
    t.join();
    EXPECT_TRUE(trickling) << "the stop waited for the trickling peer";
    for (int s : {stuck, page, idle, trickler}) {
        EXPECT_TRUE(ended_by_server(s));
        plat_sock_close(s);
    }
}

#ifndef _WIN32
// Local Host (and the tunnel's server, which its client reaches from this PC) listen on this PC
// alone: the page needs a secure context, which a LAN address is not. Only WebRTC without the
// tunnel, which serves other machines, listens on every interface.
TEST_F(StreamServer, ListensOnThisPcUnlessWebRtcServesOthers) {
    const bool tunnel = stream_host_has_cloudflared();
    const struct {
        int mode;
        const char* address;
    } rows[] = {
        {STREAM_MODE_LOCAL, "0100007F"},
        {STREAM_MODE_CLOUDFLARE, "0100007F"},
        {STREAM_MODE_WEBRTC, tunnel ? "0100007F" : "00000000"},
    };
    for (const auto& r : rows) {
        stream_host_stop();
        ASSERT_EQ(stream_host_start_mode(r.mode), 1);
        EXPECT_EQ(listen_address(info().port), r.address) << "mode " << r.mode;
    }
}

TEST_F(StreamServer, PeerResetRaisesNoSignalAndFreesTheSlot) {
    int fd;
    ASSERT_EQ(join(&fd), 1);
    // Half a frame, then a reset.
    const uint8_t half[3] = {0x82, 0x8D, 1};
    send(fd, half, sizeof half, MSG_NOSIGNAL);
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    plat_sock_close(fd);
    std::vector<uint8_t> key(1000, 0);
    key[0] = 1, key[1] = 1;
    // Sends to the reset peer fail without SIGPIPE (which would end this process).
    for (int i = 0; i < 50 && stream_host_remote_connected(1); i++) ws_broadcast_bin(key.data(), key.size());
    EXPECT_TRUE(wait_connected(1, 0));
    const std::vector<std::pair<int, int>> want = {{2, 1}, {2, 0}};
    EXPECT_EQ(toasts(), want);
}

#endif

// A browser dropped by its sender (its message could not go out in time) loses its slot while its
// client thread still reads; the next browser takes the slot, and the old thread's clean-up must
// leave the new connection alone.
TEST_F(StreamServer, DroppedBrowserLeavesTheNextOccupantsSocket) {
    ASSERT_EQ(stream_client::restart(fake_now, 200), 1);
    int stuck;
    ASSERT_EQ(join(&stuck, 1, 2048), 1);
    // More than its socket holds, to a browser that reads nothing.
    std::vector<uint8_t> key(1 << 20, 0);
    key[0] = 1, key[1] = 1;
    ws_broadcast_bin(key.data(), key.size());
    ASSERT_TRUE(wait_connected(1, 0));
    int next;
    ASSERT_EQ(join(&next), 1);
    // The old client thread now sees its browser leave and cleans up.
    plat_sock_close(stuck);
    ASSERT_TRUE(stream_host_wait_threads(1, 20000000000ull));
    EXPECT_EQ(stream_host_remote_connected(1), 1);
    EXPECT_TRUE(ping(next));
    plat_sock_close(next);
    ASSERT_TRUE(wait_connected(1, 0));
    ASSERT_TRUE(stream_host_wait_threads(0, 20000000000ull));
}

// One attempt to join from 127.0.0.`from`, with extra header lines: the answer's status line.
std::string attempt(int from, bool right, const std::string& headers = "") {
    const int fd = dial(from);
    std::string r = upgrade_req(right ? std::string(info().code) : "WRONG2");
    r.insert(r.size() - 2, headers.empty() ? "" : headers + "\r\n");
    send_str(fd, r);
    const std::string head = read_head(fd);
    plat_sock_close(fd);
    if (head.rfind("HTTP/1.1 101", 0) == 0) wait_connected(1, 0);
    return head.substr(0, 12);
}

// Wrong codes lock their own source out, doubling; sources never share a lock-out while the table
// has room for them, and those it has none for share one record.
TEST_F(StreamServer, WrongCodeThrottle) {
    struct Step {
        int from;
        bool right;
        uint64_t advance_ms;  // before the attempt
        const char* want;
        const char* headers = "";
    };
    const Step steps[] = {
        {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"},
        {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"},
        {2, true, 0, "HTTP/1.1 403"},     // locked for 2 s: not even the right code
        {3, true, 0, "HTTP/1.1 101"},     // another source is not
        // Without the tunnel an edge's address header is nobody's to trust.
        {2, true, 0, "HTTP/1.1 403", "Cf-Connecting-Ip: 198.51.100.7"},
        {2, true, 1999, "HTTP/1.1 403"},
        {2, true, 1, "HTTP/1.1 101"},     // lock over; the right code clears the source
        {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"}, {2, false, 0, "HTTP/1.1 403"},
        {2, false, 0, "HTTP/1.1 403"},
        {2, true, 0, "HTTP/1.1 101"},     // four wrong then right: cleared, no lock
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& s = steps[i];
        advance_ms(s.advance_ms);
        EXPECT_EQ(attempt(s.from, s.right, s.headers), s.want) << "step " << i;
    }
    // Doubling: 5 wrong, locked 2 s; 5 more after it, locked 4 s.
    for (int i = 0; i < 5; i++) attempt(4, false);
    advance_ms(2000);
    for (int i = 0; i < 5; i++) attempt(4, false);
    advance_ms(3999);
    EXPECT_EQ(attempt(4, true), "HTTP/1.1 403");
    advance_ms(1);
    EXPECT_EQ(attempt(4, true), "HTTP/1.1 101");
    // Many wrong codes from many sources lock none of the others out.
    advance_ms(61000);
    for (int i = 0; i < 40; i++) attempt(10 + i % 20, false);
    EXPECT_EQ(attempt(50, true), "HTTP/1.1 101");

    // A full table: 64 sources with a wrong code each, a millisecond apart. A newcomer's wrong code
    // forgets the oldest record and locks nobody else out: after five newcomers' a sixth address
    // joins, while the newest sources keep their counts.
    advance_ms(600000);
    int next = 100;  // 127.0.0.100 up: addresses not seen yet
    for (int i = 0; i < 64; i++) {
        advance_ms(1);
        attempt(next++, false);
    }
    for (int i = 0; i < 5; i++) {
        advance_ms(1);
        attempt(next++, false);
    }
    EXPECT_EQ(attempt(next++, true), "HTTP/1.1 101");
    const int newest_of_64 = 163;
    for (int i = 0; i < 4; i++) attempt(newest_of_64, false);
    EXPECT_EQ(attempt(newest_of_64, true), "HTTP/1.1 403");
    // A lock-out keeps its record while it lasts: 64 newcomers forget every other one.
    for (int i = 0; i < 64; i++) {
        advance_ms(1);
        attempt(next++, false);
    }
    EXPECT_EQ(attempt(newest_of_64, true), "HTTP/1.1 403");
    advance_ms(2000);
    EXPECT_EQ(attempt(newest_of_64, true), "HTTP/1.1 101");
    // Ten minutes after their last wrong code the counts start afresh.
    for (int i = 0; i < 4; i++) attempt(next, false);
    advance_ms(600000);
    attempt(next, false);
    EXPECT_EQ(attempt(next, true), "HTTP/1.1 101");
}

// The first lock-out lasts its two seconds also when the server's clock is young (a machine
// started a minute ago).
TEST_F(StreamServer, WrongCodesLockOutRightAfterStartUp) {
    stream_host_stop();
    g_clock = 60000000000ull;
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(attempt(2, false), "HTTP/1.1 403");
    EXPECT_EQ(attempt(2, true), "HTTP/1.1 403");
    advance_ms(2000);
    EXPECT_EQ(attempt(2, true), "HTTP/1.1 101");
}

// A crowd of 65 addresses guessing in turn, 2,400 codes a second: the full table forgets each
// record just before its address comes back, so none is ever locked out. Past each address's first
// wrong code, their codes are checked only within the budget of ten wrong codes a second (twenty at
// once): a crowd member's right code finds it spent, while a newcomer's is checked at once and gets
// in; once the crowd has stopped for two seconds the budget is back.
TEST_F(StreamServer, ACrowdGuessesNoFasterThanTheBudget) {
    const int crowd = 65, first = 100;
    const uint64_t before = stream_host_wrong_codes();
    for (int i = 0; i < 2400; i++) {
        g_clock += 416667;
        ASSERT_EQ(attempt(first + i % crowd, false), "HTTP/1.1 403");
    }
    const uint64_t checked = stream_host_wrong_codes() - before;
    EXPECT_LE(checked, (uint64_t)crowd + 20 + 10) << "wrong codes checked in the crowd's second";
    EXPECT_GE(checked, (uint64_t)crowd);
    // The next in turn, whose record the table has just forgotten.
    const int next = first + 2400 % crowd;
    EXPECT_EQ(attempt(next, true), "HTTP/1.1 403");
    EXPECT_EQ(attempt(250, true), "HTTP/1.1 101");
    advance_ms(2000);
    EXPECT_EQ(attempt(next, true), "HTTP/1.1 101");
}

// Through the tunnel every request comes from 127.0.0.1: wrong codes count per address the tunnel's
// edge saw (its Cf-Connecting-Ip header, the last one; an IPv6 address by its /64), so one player's
// guesses never lock the others out.
TEST_F(StreamServer, TunnelledGuessesCountPerEdgeAddress) {
    stream_host_stop();
    if (stream_host_has_cloudflared()) GTEST_SKIP() << "a tunnel client is installed here: this run would start it";
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_CLOUDFLARE), 1);
    const std::string a = "Cf-Connecting-Ip: 203.0.113.5";
    const struct {
        std::string headers;
        bool right;
        const char* want;
    } steps[] = {
        {a, false, "HTTP/1.1 403"}, {a, false, "HTTP/1.1 403"}, {a, false, "HTTP/1.1 403"},
        {a, false, "HTTP/1.1 403"}, {a, false, "HTTP/1.1 403"},
        {a, true, "HTTP/1.1 403"},                              // locked
        {"Cf-Connecting-Ip: 203.0.113.6", true, "HTTP/1.1 101"},  // another player, same tunnel
        {"", true, "HTTP/1.1 101"},                             // the tunnel's own address
        {"Cf-Connecting-Ip: 198.51.100.1\r\n" + a, true, "HTTP/1.1 403"},  // the last is the edge's
        {a + "\r\nCf-Connecting-Ip: 198.51.100.1", true, "HTTP/1.1 101"},
        {"cf-connecting-ip:2001:db8:1:2::1", false, "HTTP/1.1 403"},
        {"CF-Connecting-IP: 2001:db8:1:2::1", false, "HTTP/1.1 403"},
        {"Cf-Connecting-Ip: 2001:db8:1:2::1", false, "HTTP/1.1 403"},
        {"Cf-Connecting-Ip: 2001:db8:1:2::1", false, "HTTP/1.1 403"},
        {"Cf-Connecting-Ip: 2001:db8:1:2::1", false, "HTTP/1.1 403"},
        {"Cf-Connecting-Ip: 2001:db8:1:2:ffff::9", true, "HTTP/1.1 403"},  // the same /64
        {"Cf-Connecting-Ip: 2001:db8:1:3::1", true, "HTTP/1.1 101"},
        {"Cf-Connecting-Ip: not-an-address", true, "HTTP/1.1 101"},  // counts as the tunnel's own
    };
    for (size_t i = 0; i < std::size(steps); i++)
        EXPECT_EQ(attempt(1, steps[i].right, steps[i].headers), steps[i].want) << "step " << i;
}

// WebRTC asked for: a build that makes peers offers one in the hello; one without (the Windows
// program) runs Local Host instead and its hello offers none, so the page never waits for an offer.
TEST_F(StreamServer, HelloOffersAPeerOnlyWhereOneIsMade) {
    stream_host_stop();
    if (stream_host_has_cloudflared()) GTEST_SKIP() << "a tunnel client is installed here: this run would start it";
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_WEBRTC), 1);
    const bool none = stream_host_webrtc_missing() != nullptr;
    const StreamHostInfo i = info();
    EXPECT_EQ(i.mode, none ? STREAM_MODE_LOCAL : STREAM_MODE_WEBRTC);
    EXPECT_STREQ(i.status_msg, none ? "Local Host active" : "WebRTC local signaling active");
    const int fd = dial();
    send_str(fd, upgrade_req(i.code));
    ASSERT_EQ(read_head(fd).substr(0, 12), "HTTP/1.1 101");
    int op;
    std::vector<uint8_t> hello;
    ASSERT_TRUE(read_frame(fd, &op, &hello));
    EXPECT_EQ(hello, (std::vector<uint8_t>{3, 1, (uint8_t)(none ? 0 : 1)}));
    // Media go to the socket all the same.
    std::vector<uint8_t> m(50, 0);
    m[0] = 2;
    ws_broadcast_bin(m.data(), m.size());
    std::vector<uint8_t> p;
    while (read_frame(fd, &op, &p) && op != WS_BINARY) {
    }  // (a peer's signalling text comes first where one is made)
    EXPECT_EQ(p, m);
    plat_sock_close(fd);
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
    else EXPECT_STREQ(i.status_msg, PLAT_PROGRAM("cloudflared") " not found (local URL active)");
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
                plat_sock_close(fd);
            });
        ASSERT_TRUE(wait_connected(1, 1) && wait_connected(2, 1) && wait_connected(3, 1));
        // (A build without WebRTC runs its rounds as Local Host.)
        const bool rtc = (round & 1) && !stream_host_webrtc_missing();
        if (rtc) {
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
        if (rtc) {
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

// 2,000 joins and leaves, with a page and a refused join every twentieth round, end with the open
// files and the stream threads the process had before the server started.
#ifndef _WIN32
TEST_F(StreamServer, ChurnLeavesNoFilesOrThreads) {
    stream_host_stop();
    ASSERT_TRUE(stream_host_wait_threads(0, 20000000000ull));
    ASSERT_TRUE(wait_until([] { return stream_threads() == 0; }));
    const int files = open_files();
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
    const std::string req = upgrade_req(info().code);
    // A join read in few receives: the 101 answer and the 5-byte hello after it.
    auto quick_join = [&] {
        const int fd = dial();
        send_str(fd, req);
        std::string got;
        char buf[512];
        for (size_t end; (end = got.find("\r\n\r\n")) == std::string::npos || got.size() < end + 4 + 5;) {
            const int64_t r = plat_tcp_recv(fd, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, (size_t)r);
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u);
        return fd;
    };
    for (int i = 0; i < 2000; i += 2) {
        const int a = quick_join(), b = quick_join();
        ASSERT_TRUE(stream_host_remote_connected(1) && stream_host_remote_connected(2)) << i;
        if (i % 40 == 0) {
            const int fd = dial();
            send_str(fd, "GET / HTTP/1.1\r\n\r\n");
            EXPECT_EQ(read_all(fd).rfind("HTTP/1.1 200 OK", 0), 0u);
            plat_sock_close(fd);
            EXPECT_EQ(attempt(5, false), "HTTP/1.1 403");
        }
        plat_sock_close(b);
        plat_sock_close(a);
        // Both connections' threads ended: their slots are free.
        ASSERT_TRUE(stream_host_wait_threads(0, 60000000000ull)) << i;
    }
    stream_host_stop();
    ASSERT_TRUE(stream_host_wait_threads(0, 20000000000ull));
    EXPECT_TRUE(wait_until([&] { return open_files() == files && stream_threads() == 0; }))
        << "files " << open_files() << " of " << files << ", stream threads " << stream_threads();
}
#endif

}  // namespace
