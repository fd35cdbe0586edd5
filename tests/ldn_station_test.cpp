// Local play, this process as a station: a fake host on 127.0.0.1 answers the join; datagrams
// from strangers, with spoiled network infos or wrong shapes leave the joined state as it was; a
// join answer that comes after the connect gave up is dropped; the station announces its bound
// sockets; a scan's requests go to KEZ_LDN_HOST, the broadcast address and 127.0.0.1 in that
// order, the first two only recorded by the loopback-only seam. Each check waits for a probe
// (a sync from the host, handled in order after the datagram before it).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "ldn_util.h"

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
    for (int i = 0; i < 400; ++i) {
        ldn_snapshot(got);
        if (got->ports[0][0].real_port == k) return true;
        plat_sleep_ms(5);
    }
    return false;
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
    const std::vector<uint8_t> req = host.recv(PKT_JOIN_REQ, 3000, &sp);
    ASSERT_EQ(req.size(), 60u);
    EXPECT_EQ((int8_t)req[5], -1);
    const SyncPayload view = host_view(1, host.port, sp);
    host.send(sp, ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, &view, sizeof view));
    connect.join();
    ASSERT_EQ(res, LDN_RES_OK);
    EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_CONNECTED);
    EXPECT_EQ(ldn_my_node(), 1);
    // The station's bound socket is announced to the host.
    const std::vector<uint8_t> map = host.recv(PKT_PORT_MAP);
    ASSERT_EQ(map.size(), 12u);
    PktHdr h;
    memcpy(&h, map.data(), sizeof h);
    EXPECT_EQ(h.node_id, 1);
    EXPECT_EQ(h.port_a, 7200);
    EXPECT_EQ(h.port_b, 43210);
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
    ASSERT_FALSE(host.recv(PKT_JOIN_REQ, 1000, &sp).empty());
    const SyncPayload view = host_view(2, host.port, sp);
    host.send(sp, ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, &view, sizeof view));
    SyncPayload got{};
    ASSERT_TRUE(probe(host, sp, view, 9, &got));
    EXPECT_EQ(ldn_get_state(), LDN_STATE_STATION_OPENED);
    EXPECT_EQ(ldn_my_node(), -1);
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
    const std::vector<uint8_t> req = host.recv(PKT_SCAN_REQ, 1000);
    ASSERT_EQ(req.size(), 12u);
    PktHdr h;
    memcpy(&h, req.data(), sizeof h);
    EXPECT_EQ(h.node_id, -1);
    EXPECT_EQ(h.port_a, ldn_ctrl_port());
    EXPECT_TRUE(host.recv(PKT_SCAN_REQ, 100).empty());
}

}  // namespace
