// Sockets of the platform layer on the loopback address: the same behaviour on every system
// (Winsock's differences from BSD sockets are the layer's to hide).
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Udp {
    PlatSock s = PLAT_SOCK_NONE;
    uint16_t port = 0;
    Udp(int reuse = 0) {
        s = plat_udp_open();
        EXPECT_NE(s, PLAT_SOCK_NONE);
        if (reuse) {
            EXPECT_EQ(plat_sock_reuse(s, 1), 1);
        }
    }
    ~Udp() { plat_sock_close(s); }
    bool bind(uint16_t at = 0) { return plat_udp_bind(s, at, &port) == 1; }
};

TEST(PlatNet, DatagramsOnTheLoopback) {
    ASSERT_EQ(plat_net_start(), 1);
    Udp a, b;
    ASSERT_TRUE(a.bind());
    ASSERT_TRUE(b.bind());
    EXPECT_NE(a.port, 0);
    const uint64_t calls = plat_net_thread_calls();
    EXPECT_EQ(plat_udp_send(a.s, "hello", 5, PLAT_IP_LOOPBACK, b.port), 5);
    ASSERT_EQ(plat_sock_wait(b.s, 5000), 1);
    char buf[16] = {};
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(plat_udp_recv(b.s, buf, sizeof buf, &ip, &port), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(ip, PLAT_IP_LOOPBACK);
    EXPECT_EQ(port, a.port);
    EXPECT_EQ(plat_net_thread_calls(), calls + 3);

    // A longer datagram is cut at the buffer, not failed.
    EXPECT_EQ(plat_udp_send(a.s, "0123456789", 10, PLAT_IP_LOOPBACK, b.port), 10);
    ASSERT_EQ(plat_sock_wait(b.s, 5000), 1);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(plat_udp_recv(b.s, buf, 4, &ip, &port), 4);
    EXPECT_STREQ(buf, "0123");

    // Nothing waiting: a non-blocking receive says so at once.
    ASSERT_EQ(plat_sock_nonblocking(b.s, 1), 1);
    EXPECT_EQ(plat_udp_recv(b.s, buf, sizeof buf, &ip, &port), -1);
    EXPECT_EQ(plat_net_error(), PLAT_NET_WOULD_BLOCK);
    EXPECT_EQ(plat_sock_wait(b.s, 0), 0);
    EXPECT_EQ(plat_sock_ready(b.s, PLAT_POLL_IN | PLAT_POLL_OUT), PLAT_POLL_OUT);
}

// A datagram sent to a port nobody listens on is refused by the peer's system; an unconnected
// socket does not learn of it (Windows would fail the next receive with a reset).
TEST(PlatNet, ARefusedDatagramDoesNotFailTheNextReceive) {
    Udp a, gone;
    ASSERT_TRUE(a.bind());
    ASSERT_TRUE(gone.bind());
    const uint16_t closed = gone.port;
    plat_sock_close(gone.s);
    gone.s = PLAT_SOCK_NONE;
    ASSERT_EQ(plat_sock_nonblocking(a.s, 1), 1);
    EXPECT_EQ(plat_udp_send(a.s, "x", 1, PLAT_IP_LOOPBACK, closed), 1);
    plat_sleep_ms(50);
    char buf[4];
    EXPECT_EQ(plat_udp_recv(a.s, buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(plat_net_error(), PLAT_NET_WOULD_BLOCK);
    // And a datagram that comes afterwards arrives.
    Udp b;
    ASSERT_TRUE(b.bind());
    EXPECT_EQ(plat_udp_send(b.s, "y", 1, PLAT_IP_LOOPBACK, a.port), 1);
    ASSERT_EQ(plat_sock_wait(a.s, 5000), 1);
    EXPECT_EQ(plat_udp_recv(a.s, buf, sizeof buf, nullptr, nullptr), 1);
}

// A port taken without reuse cannot be taken again, with or without; two sockets that both ask
// for reuse share one.
TEST(PlatNet, APortIsSharedOnlyWhenEveryOneAsks) {
    Udp a;
    ASSERT_TRUE(a.bind());
    Udp plain, reusing(1);
    EXPECT_FALSE(plain.bind(a.port));
    EXPECT_EQ(plat_net_error(), PLAT_NET_IN_USE);
    EXPECT_FALSE(reusing.bind(a.port)) << "reuse does not take a port from a socket that did not ask";
    Udp r1(1), r2(1);
    ASSERT_TRUE(r1.bind());
    EXPECT_TRUE(r2.bind(r1.port));
}

// The number a socket has stays while another socket takes its place.
TEST(PlatNet, ReplaceKeepsTheNumber) {
    Udp a, b, sender;
    ASSERT_TRUE(a.bind());
    ASSERT_TRUE(b.bind());
    const PlatSock was = a.s;
    ASSERT_EQ(plat_sock_replace(a.s, b.s), 1);
    b.s = PLAT_SOCK_NONE;  // closed with the replace
    EXPECT_EQ(a.s, was);
    uint16_t now = 0;
    ASSERT_TRUE(sender.bind());
    EXPECT_EQ(plat_udp_send(sender.s, "z", 1, PLAT_IP_LOOPBACK, b.port), 1);
    ASSERT_EQ(plat_sock_wait(a.s, 5000), 1) << "the number names the new socket";
    char buf[4];
    EXPECT_EQ(plat_udp_recv(a.s, buf, sizeof buf, nullptr, &now), 1);
    EXPECT_EQ(now, sender.port);
}

TEST(PlatNet, AWakeUpIsReadyUntilLowered) {
    const PlatSock w = plat_wake_open();
    ASSERT_NE(w, PLAT_SOCK_NONE);
    PlatSockWait v{w, PLAT_POLL_IN, 0};
    EXPECT_EQ(plat_sock_poll(&v, 1, 0), 0);
    plat_wake_raise(w);
    plat_wake_raise(w);
    EXPECT_EQ(plat_sock_poll(&v, 1, 5000), 1);
    EXPECT_EQ(v.ready, PLAT_POLL_IN);
    plat_wake_lower(w);
    EXPECT_EQ(plat_sock_poll(&v, 1, 0), 0) << "one lowering takes every raise";
    // Raised from another thread while this one waits.
    PlatThread* t = plat_thread_new(
        [](void* p) {
            plat_sleep_ms(20);
            plat_wake_raise((PlatSock)(intptr_t)p);
        },
        (void*)(intptr_t)w, "raiser");
    EXPECT_EQ(plat_sock_poll(&v, 1, -1), 1);
    plat_thread_join(t);
    plat_sock_close(w);
    // A number that names nothing is reported, not waited on.
    PlatSockWait gone{w, PLAT_POLL_IN, 0};
    EXPECT_EQ(plat_sock_poll(&gone, 1, 0), 1);
    EXPECT_EQ(gone.ready, PLAT_POLL_NVAL);
}

TEST(PlatNet, StreamsOnTheLoopback) {
    uint16_t port = 0;
    const PlatSock l = plat_tcp_listen(PLAT_IP_LOOPBACK, 0, 4, &port);
    ASSERT_NE(l, PLAT_SOCK_NONE);
    ASSERT_NE(port, 0);
    ASSERT_EQ(plat_sock_nonblocking(l, 1), 1);
    const PlatSock c = plat_tcp_connect(PLAT_IP_LOOPBACK, port);
    ASSERT_NE(c, PLAT_SOCK_NONE);
    PlatSockWait v{l, PLAT_POLL_IN, 0};
    ASSERT_EQ(plat_sock_poll(&v, 1, 5000), 1);
    uint32_t peer = 0;
    const PlatSock s = plat_tcp_accept(l, &peer);
    ASSERT_NE(s, PLAT_SOCK_NONE);
    EXPECT_EQ(peer, PLAT_IP_LOOPBACK);
    EXPECT_EQ(plat_tcp_nodelay(c, 1), 1);
    EXPECT_EQ(plat_tcp_timeouts(s, 5000, 5000), 1);
    EXPECT_EQ(plat_tcp_send(c, "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(plat_tcp_recv(s, buf, sizeof buf), 4) << "the accepted socket blocks, whatever the listener does";
    EXPECT_STREQ(buf, "ping");

    // A send that would wait gives up at once, on a blocking socket too.
    EXPECT_EQ(plat_tcp_buffers(c, 0, 4096), 1);
    std::vector<char> big(1 << 16, 'x');
    int64_t r = 0;
    for (int i = 0; i < 4096 && (r = plat_tcp_send_now(c, big.data(), big.size())) > 0; i++) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(plat_net_error(), PLAT_NET_WOULD_BLOCK);
    plat_sock_close(s);

    // A peer that went away reads as input, and the read gives 0 or a reset.
    PlatSockWait w{c, PLAT_POLL_IN, 0};
    ASSERT_EQ(plat_sock_poll(&w, 1, 5000), 1);
    EXPECT_TRUE(w.ready & PLAT_POLL_IN) << w.ready;
    EXPECT_LE(plat_tcp_recv(c, buf, sizeof buf), 0);
    plat_sock_close(c);
    plat_sock_close(l);
}

// A receive on a blocking socket waits for its input while another thread's sends on the same
// socket give up at once (Winsock has no per-call flag for that: the socket's mode is switched).
TEST(PlatNet, AReceiveWaitsBesideSendsThatDoNot) {
    uint16_t port = 0;
    const PlatSock l = plat_tcp_listen(PLAT_IP_LOOPBACK, 0, 4, &port);
    ASSERT_NE(l, PLAT_SOCK_NONE);
    const PlatSock c = plat_tcp_connect(PLAT_IP_LOOPBACK, port);
    ASSERT_NE(c, PLAT_SOCK_NONE);
    const PlatSock s = plat_tcp_accept(l, nullptr);
    ASSERT_NE(s, PLAT_SOCK_NONE);
    ASSERT_EQ(plat_tcp_timeouts(c, 60000, 0), 1);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done.load()) plat_tcp_send_now(c, "x", 1);
    });
    // The peer answers one byte for every 64 it gets: the receives below wait meanwhile.
    std::thread peer([&] {
        char b[256];
        int64_t got = 0, answered = 0;
        for (int64_t r; (r = plat_tcp_recv(s, b, sizeof b)) > 0;) {
            got += r;
            for (; answered < got / 64; answered++)
                if (plat_tcp_send(s, "y", 1) != 1) return;
        }
    });
    int received = 0, err = 0;
    for (; received < 100; received++) {
        char ch = 0;
        if (plat_tcp_recv(c, &ch, 1) != 1) {
            err = plat_net_error();
            break;
        }
    }
    done = true;
    sender.join();
    plat_sock_shutdown(c, 2);
    peer.join();
    EXPECT_EQ(received, 100) << "a receive failed (error " << err << ") while a send did not wait";
    plat_sock_close(s);
    plat_sock_close(c);
    plat_sock_close(l);
}

// A connection from a chosen loopback address (the stream's tests play many sources so), with a
// receive buffer set before it is made; an address not this machine's is refused.
TEST(PlatNet, StreamFromAChosenAddress) {
    uint16_t port = 0;
    const PlatSock l = plat_tcp_listen(0, 0, 4, &port);
    ASSERT_NE(l, PLAT_SOCK_NONE);
    const uint32_t from = __builtin_bswap32(0x7F000005u);  // 127.0.0.5
    const PlatSock c = plat_tcp_connect_from(from, PLAT_IP_LOOPBACK, port, 4096);
    ASSERT_NE(c, PLAT_SOCK_NONE);
    uint32_t peer = 0;
    const PlatSock s = plat_tcp_accept(l, &peer);
    ASSERT_NE(s, PLAT_SOCK_NONE);
    EXPECT_EQ(peer, from);
    EXPECT_EQ(plat_tcp_send(s, "pong", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(plat_tcp_recv(c, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "pong");
    plat_sock_close(s);
    plat_sock_close(c);
    EXPECT_EQ(plat_tcp_connect_from(__builtin_bswap32(0xC0000201u), PLAT_IP_LOOPBACK, port, 0), PLAT_SOCK_NONE)
        << "192.0.2.1 is no address of this machine";
    plat_sock_close(l);
}

TEST(PlatNet, AddressesAndLookUps) {
    uint8_t a[16];
    ASSERT_EQ(plat_ip_parse("192.168.1.20", a), 1);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20};
    EXPECT_EQ(memcmp(a, mapped, 16), 0);
    ASSERT_EQ(plat_ip_parse("::1", a), 1);
    EXPECT_EQ(a[15], 1);
    EXPECT_EQ(plat_ip_parse("example", a), 0);
    uint32_t ip = 0;
    ASSERT_EQ(plat_net_resolve4("127.0.0.1", &ip), 1);
    EXPECT_EQ(ip, PLAT_IP_LOOPBACK);
    EXPECT_EQ(plat_net_resolve4("", &ip), 0);
}

TEST(PlatNet, TheLoopbackSeamDropsEverySendOffTheMachine) {
    Udp a;
    ASSERT_TRUE(a.bind());
    const int before = plat_udp_dropped(nullptr, 0);
    plat_udp_loopback_only(1);
    EXPECT_EQ(plat_udp_send(a.s, "abc", 3, PLAT_IP_BROADCAST, 11452), 3);
    plat_udp_loopback_only(0);
    PlatUdpDropped d[64];
    const int n = plat_udp_dropped(d, 64);
    ASSERT_EQ(n, before + 1);
    if (n <= 64) {
        EXPECT_EQ(d[n - 1].ip, PLAT_IP_BROADCAST);
        EXPECT_EQ(d[n - 1].port, 11452);
        EXPECT_EQ(d[n - 1].n, 3u);
    }
}

TEST(PlatNet, AStreamToNoListenerFails) {
#ifdef _WIN32
    const std::string path = "\\\\.\\pipe\\kez-no-such-launcher-" + std::to_string(plat_process_id());
#else
    const std::string path = "/tmp/kez-no-such-launcher-" + std::to_string(plat_process_id());
#endif
    PlatSock s = 7;
    EXPECT_EQ(plat_stream_connect(path.c_str(), 100, &s), PLAT_STREAM_FAILED);
    EXPECT_EQ(s, PLAT_SOCK_NONE);
    const std::string long_path(400, 'p');
    EXPECT_EQ(plat_stream_connect(long_path.c_str(), 100, &s), PLAT_STREAM_TOO_LONG);
}

// Where a launcher's session (VL_SESSION's value) listens: a name joins the system's place for
// such links; a whole path is taken as it is, never one that leaves that place (Windows).
TEST(PlatNet, TheLauncherSessionNamesItsPlace) {
    struct Row {
        std::string name;
        int result;
        std::string path;
    };
#ifdef _WIN32
    const std::string at = "\\\\.\\pipe\\ZedozoDodereva-";
    const std::vector<Row> rows = {
        {"abc", PLAT_STREAM_OK, at + "abc"},
        {"a..b", PLAT_STREAM_OK, at + "a..b"},
        {"/tmp/x", PLAT_STREAM_OK, at + "/tmp/x"},
        {"\\\\.\\pipe\\launcher-7", PLAT_STREAM_OK, "\\\\.\\pipe\\launcher-7"},
        {"\\\\.\\pipe\\..\\C:\\Windows\\win.ini", PLAT_STREAM_FAILED, ""},
        {"\\\\.\\pipe\\a\\.\\b", PLAT_STREAM_FAILED, ""},
        {"\\\\.\\pipe\\", PLAT_STREAM_FAILED, ""},
        {"..", PLAT_STREAM_FAILED, ""},
        {"x/../../C:/y", PLAT_STREAM_FAILED, ""},
        {"x\\..", PLAT_STREAM_FAILED, ""},
        // A pipe's path holds 255 characters at most.
        {std::string(255 - at.size(), 'p'), PLAT_STREAM_OK, at + std::string(255 - at.size(), 'p')},
        {std::string(256 - at.size(), 'p'), PLAT_STREAM_TOO_LONG, ""},
    };
#else
    char old_dir[PLAT_PATH_MAX] = {};
    plat_getenv("XDG_RUNTIME_DIR", old_dir, sizeof old_dir);
    plat_setenv("XDG_RUNTIME_DIR", "/run/user/1000");
    const std::vector<Row> rows = {
        {"abc", PLAT_STREAM_OK, "/run/user/1000/ZedozoDodereva-abc"},
        {"/home/p/launcher.sock", PLAT_STREAM_OK, "/home/p/launcher.sock"},
    };
#endif
    for (const Row& r : rows) {
        char out[PLAT_PATH_MAX] = "unchanged";
        EXPECT_EQ(plat_stream_session_path(r.name.c_str(), out, sizeof out), r.result) << r.name;
        if (r.result == PLAT_STREAM_OK) {
            EXPECT_EQ(out, r.path) << r.name;
        }
    }
#ifndef _WIN32
    plat_setenv("XDG_RUNTIME_DIR", nullptr);
    char out[PLAT_PATH_MAX];
    EXPECT_EQ(plat_stream_session_path("abc", out, sizeof out), PLAT_STREAM_OK);
    EXPECT_STREQ(out, "/tmp/ZedozoDodereva-abc");
    plat_setenv("XDG_RUNTIME_DIR", old_dir[0] ? old_dir : nullptr);
#endif
    char small[8];
    EXPECT_EQ(plat_stream_session_path("abc", small, sizeof small), PLAT_STREAM_TOO_LONG);
    EXPECT_EQ(plat_stream_session_path("", small, sizeof small), PLAT_STREAM_FAILED);
    EXPECT_EQ(plat_stream_session_path(nullptr, small, sizeof small), PLAT_STREAM_FAILED);
}

}  // namespace
