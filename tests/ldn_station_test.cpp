// Local play, this process as a station: a fake host on 127.0.0.1 answers the join; datagrams
// from strangers, with spoiled network infos or wrong shapes leave the joined state as it was; a
// join answer that comes after the connect gave up is dropped, and so is a sync from a host the
// station left; the station announces its bound sockets and waits until the host confirms them;
// a scan's requests go to KEZ_LDN_HOST, the broadcast address and 127.0.0.1 in that order, the
// first two only recorded by the loopback-only seam. Each check waits for a probe handled in
// order after the datagram before it: a sync from the host while the station is a member, else
// the host's answer to a scan.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "ldn_util.h"
#include "services/ov_ldn.h"

namespace {

LdnNetworkInfo info_with_id(uint8_t id) {
    LdnNetworkInfo n{};
    n.network_id.raw[0] = 0xA0;
    n.network_id.raw[1] = id;
    return n;
}

// The network the fake host announces: itself as member 0, the station as member 1.
SyncPayload host_view(uint8_t id, uint16_t host_port, uint16_t station_port) {
    SyncPayload p{};
    p.net = info_with_id(id);
    p.net.ldn.node_count_max = 4;
    p.net.ldn.node_count = 2;
    for (int n = 0; n < 2; ++n) {
        p.net.ldn.nodes[n].ipv4_addr = LDN_NET_BASE | (uint32_t)(n + 1);
        p.net.ldn.nodes[n].node_id = (int8_t)n;
        p.net.ldn.nodes[n].is_connected = 1;
        p.peers[n] = PeerEndpoint{PLAT_IP_LOOPBACK, n == 0 ? host_port : station_port, 1, 0};
    }
    memcpy(p.net.ldn.nodes[0].user_name, "fakehost", 8);
    memcpy(p.net.ldn.nodes[1].user_name, "me", 2);
    return p;
}

struct LdnStationTest : ::testing::Test {
    FakePeer host;
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        plat_udp_loopback_only(1);
        plat_setenv("KEZ_LDN_HOST", nullptr);
        plat_setenv("KEZ_LDN_PORT", std::to_string(host.port).c_str());
        ASSERT_EQ(ldn_initialize(), LDN_RES_OK);
        ASSERT_EQ(ldn_disconnect(), LDN_RES_OK);
        ASSERT_EQ(ldn_open_station(), LDN_RES_OK);
    }
};

// Waits until the station holds the host's view with member 0's first pair at real port k.
bool probe(const FakePeer& host, uint16_t to, SyncPayload view, uint16_t k, SyncPayload* got) {
    view.ports[0][0] = PortMapping{7000, k};
    host.send(to, ldn_pkt(PKT_SYNC, 1, 0, 0, &view, sizeof view));
    return ldn_poll_until([&] {
        ldn_snapshot(got);
        return got->ports[0][0].real_port == k;
    });
}

// Waits until the station has handled what the host sent before: the host answers the station's
// scans, and a scan that reports the answer ran after the datagrams before it were handled.
bool probe_by_scan(const FakePeer& host) {
    std::atomic<int> found{0}, done{0};
    std::thread scanner([&] {
        for (const uint64_t end = plat_now_ms() + LDN_TEST_HANG_MS; !found && plat_now_ms() < end;) {
            LdnNetworkInfo out[1];
            int32_t n = 0;
            if (ldn_scan(out, &n, 1, nullptr) == LDN_RES_OK && n == 1) found = 1;
        }
        done = 1;
    });
    const LdnNetworkInfo answer = info_with_id(0x77);
    while (!done) {
        uint16_t from = 0;
        if (!host.recv(PKT_SCAN_REQ, 50, &from).empty())
            host.send(from, ldn_pkt(PKT_SCAN_RSP, 0, host.port, 0, &answer, sizeof answer));
    }
    scanner.join();
    return found != 0;
}

// The fake host's side of a connect: the join request, the join answer with view (the station
// as member 1), and a sync that confirms each port map the station sends (up to `maps` of them).
// The station's control port.
uint16_t host_accepts(const FakePeer& host, uint8_t id, int maps = 0) {
    uint16_t sp = 0;
    if (host.recv(PKT_JOIN_REQ, LDN_TEST_HANG_MS, &sp).empty()) return 0;
    SyncPayload view = host_view(id, host.port, sp);
    host.send(sp, ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, &view, sizeof view));
    for (int k = 0; k < maps; ++k) {
        const std::vector<uint8_t> map = host.recv(PKT_PORT_MAP);
        if (map.empty()) return 0;
        PktHdr h;
        memcpy(&h, map.data(), sizeof h);
        view.ports[1][k] = PortMapping{h.port_a, h.port_b};
        host.send(sp, ldn_pkt(PKT_SYNC, 1, 0, 0, &view, sizeof view));
    }
    return sp;
}

TEST_F(LdnStationTest, JoinedStateSurvivesForeignAndMalformedDatagrams) {
    ldn_lock();
    ldn_socks_locked()[3] = LdnSock{1, PLAT_SOCK_NONE, 7200, 43210};
    ldn_unlock();
    uint32_t addr = 1, mask = 1;
    EXPECT_EQ(ldn_get_ipv4_address(&addr, &mask), LDN_RES_INVALID_STATE);
    EXPECT_EQ(addr | mask, 0u);

    const LdnNetworkInfo target = info_with_id(1);
    uint32_t res = 0;
    std::thread connect([&] { res = ldn_connect(&target, nullptr, nullptr); });
    uint16_t sp = 0;
    const std::vector<uint8_t> req = host.recv(PKT_JOIN_REQ, LDN_TEST_HANG_MS, &sp);
    ASSERT_EQ(req.size(), 60u);
    EXPECT_EQ((int8_t)req[5], -1);
    const SyncPayload view = host_view(1, host.port, sp);
    host.send(sp, ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, &view, sizeof view));
    // The station's bound socket is announced to the host, which confirms it with a sync.
    const std::vector<uint8_t> map = host.recv(PKT_PORT_MAP);
    ASSERT_EQ(map.size(), 12u);
    PktHdr h;
    memcpy(&h, map.data(), sizeof h);
    EXPECT_EQ(h.node_id, 1);
    EXPECT_EQ(h.port_a, 7200);
    EXPECT_EQ(h.port_b, 43210);
    SyncPayload confirmed = view;
    confirmed.ports[1][0] = PortMapping{7200, 43210};
    host.send(sp, ldn_pkt(PKT_SYNC, 1, 0, 0, &confirmed, sizeof confirmed));
    connect.join();
    ASSERT_EQ(res, LDN_RES_OK);
    EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_CONNECTED);
    EXPECT_EQ(ldn_my_node(), 1);
    ldn_lock();
    ldn_socks_locked()[3] = LdnSock{};
    ldn_unlock();
    EXPECT_EQ(ldn_get_ipv4_address(&addr, &mask), LDN_RES_OK);
    EXPECT_EQ(addr, 0x0A720002u);

    FakePeer stranger;
    SyncPayload other = view;
    other.net.ldn.node_count = 3;
    other.peers[1].ctrl_port = 1;
    auto spoiled = [&](void (*f)(LdnNetworkInfo&)) {
        SyncPayload p = view;
        f(p.net);
        return p;
    };
    const SyncPayload big_max = spoiled([](LdnNetworkInfo& n) { n.ldn.node_count_max = 9; });
    const SyncPayload big_count = spoiled([](LdnNetworkInfo& n) { n.ldn.node_count = 9; });
    const SyncPayload big_ssid = spoiled([](LdnNetworkInfo& n) { n.common.ssid_len = 33; });
    const SyncPayload big_adv = spoiled([](LdnNetworkInfo& n) { n.ldn.advertise_data_size = 385; });
    std::vector<uint8_t> cut = ldn_pkt(PKT_SYNC, 1, 0, 0, &other, sizeof other);
    cut.resize(1000);
    std::vector<uint8_t> magic = ldn_pkt(PKT_SYNC, 1, 0, 0, &other, sizeof other);
    magic[3] = '2';
    std::vector<uint8_t> eleven = ldn_pkt(PKT_LEAVE, 1);
    eleven.resize(11);
    struct Case {
        const char* what;
        const FakePeer* from;
        std::vector<uint8_t> d;
    } cases[] = {
        {"sync from a stranger", &stranger, ldn_pkt(PKT_SYNC, 1, 0, 0, &other, sizeof other)},
        {"join answer from a stranger", &stranger, ldn_pkt(PKT_JOIN_RSP, 3, 0, 0, &other, sizeof other)},
        {"join answer nobody waits for", &host, ldn_pkt(PKT_JOIN_RSP, 2, 0, 0, &other, sizeof other)},
        {"join answer of member -1", &host, ldn_pkt(PKT_JOIN_RSP, -1, 0, 0, &other, sizeof other)},
        {"sync of member 8", &host, ldn_pkt(PKT_SYNC, 8, 0, 0, &other, sizeof other)},
        {"sync of member 127", &host, ldn_pkt(PKT_SYNC, 127, 0, 0, &other, sizeof other)},
        {"sync with node_count_max 9", &host, ldn_pkt(PKT_SYNC, 1, 0, 0, &big_max, sizeof big_max)},
        {"sync with node_count 9", &host, ldn_pkt(PKT_SYNC, 1, 0, 0, &big_count, sizeof big_count)},
        {"sync with ssid_len 33", &host, ldn_pkt(PKT_SYNC, 1, 0, 0, &big_ssid, sizeof big_ssid)},
        {"sync with advertise size 385", &host, ldn_pkt(PKT_SYNC, 1, 0, 0, &big_adv, sizeof big_adv)},
        {"sync shorter than its length", &host, cut},
        {"sync of 2239 bytes", &host, ldn_pkt(PKT_SYNC, 1, 0, 0, &other, sizeof other - 1)},
        {"sync with the wrong magic", &host, magic},
        {"eleven bytes", &host, eleven},
        {"type 0", &host, ldn_pkt(0, 1)},
        {"type 8", &host, ldn_pkt(8, 1)},
        {"leave to a station", &host, ldn_pkt(PKT_LEAVE, 1)},
        {"port map to a station", &host, ldn_pkt(PKT_PORT_MAP, 1, 7000, 1)},
    };
    SyncPayload got{};
    ASSERT_TRUE(probe(host, sp, view, 1, &got));
    uint16_t k = 2;
    for (const Case& c : cases) {
        c.from->send(sp, c.d);
        ASSERT_TRUE(probe(host, sp, view, k, &got)) << c.what;
        SyncPayload want = view;
        want.ports[0][0] = PortMapping{7000, k++};
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << c.what;
        EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_CONNECTED) << c.what;
        EXPECT_EQ(ldn_my_node(), 1) << c.what;
    }
    // Leaving tells the host and ends the membership.
    EXPECT_EQ(ldn_disconnect(), LDN_RES_OK);
    const std::vector<uint8_t> leave = host.recv(PKT_LEAVE);
    ASSERT_EQ(leave.size(), 12u);
    EXPECT_EQ((int8_t)leave[5], 1);
    EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_OPENED);
    EXPECT_EQ(ldn_my_node(), -1);
}

TEST_F(LdnStationTest, AJoinAnswerAfterTheConnectGaveUpIsDropped) {
    const LdnNetworkInfo target = info_with_id(2);
    EXPECT_EQ(ldn_connect(&target, nullptr, nullptr), LDN_RES_CONNECTION_FAILED);
    EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_OPENED);
    uint16_t sp = 0;
    ASSERT_FALSE(host.recv(PKT_JOIN_REQ, LDN_TEST_HANG_MS, &sp).empty());
    const SyncPayload view = host_view(2, host.port, sp);
    host.send(sp, ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, &view, sizeof view));
    ASSERT_TRUE(probe_by_scan(host));
    EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_OPENED);
    EXPECT_EQ(ldn_my_node(), -1);
    SyncPayload got{};
    ldn_snapshot(&got);
    EXPECT_EQ(got.net.ldn.node_count, 0);
}

// Mend: the station's member list used to come back with a late sync from the host it had left,
// and the game's datagrams to 10.114 addresses went on to the old members.
TEST_F(LdnStationTest, ASyncFromAHostTheStationLeftIsDropped) {
    FakePeer game;  // member 0's game socket, game port 7000
    const int fd = ldn_sock_socket(2, 2, 17);
    ASSERT_GE(fd, 0);
    const LdnNetworkInfo target = info_with_id(3);
    uint32_t res = 0;
    std::thread connect([&] { res = ldn_connect(&target, nullptr, nullptr); });
    const uint16_t sp = host_accepts(host, 3);
    connect.join();
    ASSERT_NE(sp, 0);
    ASSERT_EQ(res, LDN_RES_OK);
    SyncPayload view = host_view(3, host.port, sp);
    view.ports[0][0] = PortMapping{7000, game.port};
    SyncPayload got{};
    ASSERT_TRUE(probe(host, sp, view, game.port, &got));
    ASSERT_EQ(got.net.ldn.node_count, 2);

    EXPECT_EQ(ldn_disconnect(), LDN_RES_OK);
    ASSERT_FALSE(host.recv(PKT_LEAVE).empty());
    host.send(sp, ldn_pkt(PKT_SYNC, 1, 0, 0, &view, sizeof view));
    ASSERT_TRUE(probe_by_scan(host));
    EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_OPENED);
    EXPECT_EQ(ldn_my_node(), -1);
    ldn_snapshot(&got);
    const SyncPayload none{};
    EXPECT_EQ(memcmp(&got, &none, sizeof got), 0) << "members " << +got.net.ldn.node_count;

    // A datagram to the old host's address goes to that address as given (which the seam keeps
    // from the network), not to the old host's game socket.
    PlatUdpDropped before[64];
    const int n0 = plat_udp_dropped(before, 64);
    const uint8_t to[16] = {16, 2, 0x1B, 0x58, 10, 114, 0, 1};
    EXPECT_EQ(ldn_sock_sendto(fd, "x", 1, 0, to), 1);
    PlatUdpDropped all[64];
    const int n1 = plat_udp_dropped(all, 64);
    ASSERT_EQ(n1, n0 + 1);
    if (n1 <= 64) {
        EXPECT_EQ(all[n0].ip, __builtin_bswap32(0x0A720001u));
        EXPECT_EQ(all[n0].port, 7000);
    }
    ldn_sock_close(fd);
}

// Mend: a station's port pairs travel apart from the game's datagrams, so a datagram sent right
// after the bind could reach the host before the pair did (the host then named its sender by the
// real port, as a stranger), and a lost port map was never sent again. The bind now returns once
// a sync from the host carries the pair; here the host ignores the first port map as if lost.
TEST_F(LdnStationTest, BindReturnsOnceTheHostHasThePair) {
    const LdnNetworkInfo target = info_with_id(4);
    uint32_t res = 0;
    std::thread connect([&] { res = ldn_connect(&target, nullptr, nullptr); });
    const uint16_t sp = host_accepts(host, 4);
    connect.join();
    ASSERT_NE(sp, 0);
    ASSERT_EQ(res, LDN_RES_OK);

    const int fd = ldn_sock_socket(2, 2, 17);
    ASSERT_GE(fd, 0);
    std::atomic<int> bound{0};
    std::thread bind([&] {
        const uint8_t any[16] = {16, 2};
        EXPECT_EQ(ldn_sock_bind(fd, any, 16), 0);
        bound = 1;
    });
    uint16_t game = 0, real = 0;
    const std::vector<uint8_t> lost = host.recv(PKT_PORT_MAP);
    const std::vector<uint8_t> again = host.recv(PKT_PORT_MAP);
    const int early = bound.load();
    SyncPayload view = host_view(4, host.port, sp);
    if (again.size() == 12) {
        PktHdr h;
        memcpy(&h, again.data(), sizeof h);
        game = h.port_a;
        real = h.port_b;
        view.ports[1][0] = PortMapping{game, real};
        host.send(sp, ldn_pkt(PKT_SYNC, 1, 0, 0, &view, sizeof view));
    }
    bind.join();
    ASSERT_EQ(lost.size(), 12u);
    ASSERT_EQ(again.size(), 12u) << "the port map was not sent again";
    EXPECT_EQ(early, 0) << "the bind returned before the host had the pair";
    uint16_t want_game = 0, want_real = 0;
    ASSERT_TRUE(ldn_sock_ports(fd, &want_game, &want_real));
    EXPECT_EQ(game, want_game);
    EXPECT_EQ(real, want_real);
    ldn_sock_close(fd);
}

TEST_F(LdnStationTest, ScanAsksTheExtraHostTheBroadcastAndLoopbackInOrder) {
    plat_setenv("KEZ_LDN_HOST", "192.0.2.7");
    PlatUdpDropped before[64];
    const int n0 = plat_udp_dropped(before, 64);
    int32_t count = -1;
    LdnNetworkInfo out[2];
    EXPECT_EQ(ldn_scan(out, &count, 2, nullptr), LDN_RES_OK);
    EXPECT_EQ(count, 0);
    plat_setenv("KEZ_LDN_HOST", nullptr);
    PlatUdpDropped all[64];
    const int n1 = plat_udp_dropped(all, 64);
    ASSERT_EQ(n1, n0 + 2);
    if (n1 <= 64) {
        EXPECT_EQ(all[n0].ip, __builtin_bswap32(0xC0000207u));
        EXPECT_EQ(all[n0 + 1].ip, PLAT_IP_BROADCAST);
        for (int i = n0; i < n1; ++i) {
            EXPECT_EQ(all[i].port, host.port);
            EXPECT_EQ(all[i].n, 12u);
        }
    }
    // Only the loopback request reached the machine.
    const std::vector<uint8_t> req = host.recv(PKT_SCAN_REQ, LDN_TEST_HANG_MS);
    ASSERT_EQ(req.size(), 12u);
    PktHdr h;
    memcpy(&h, req.data(), sizeof h);
    EXPECT_EQ(h.node_id, -1);
    EXPECT_EQ(h.port_a, ldn_ctrl_port());
    EXPECT_TRUE(host.recv(PKT_SCAN_REQ, 100).empty());
}

}  // namespace
