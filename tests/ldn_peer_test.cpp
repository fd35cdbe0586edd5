// Local play between instances: ldn_peer processes (one instance each) and fake peers of the
// test speak the control protocol on 127.0.0.1 at a free base port per test. Covers create,
// scan, connect and leave; a host that scanned first; a full network; a second host on the same
// machine; port maps carried by the syncs; re-joins; the scan list's order; and the base port
// setting.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "ldn_util.h"

namespace {

struct LdnPeerTest : ::testing::Test {
    uint16_t base = 0;
    std::string port_env;
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        plat_udp_loopback_only(1);
        base = ldn_free_port();
        ASSERT_NE(base, 0);
        port_env = "KEZ_LDN_PORT=" + std::to_string(base);
    }
};

LdnUserConfig user_named(const char* name) {
    LdnUserConfig u{};
    memcpy(u.user_name, name, strnlen(name, 32));
    return u;
}

// A scan that hears the host: a scan waits 200 ms for answers, which a loaded machine may hold
// the host's thread back past, so the scans go on (as a game's do) up to a hang's bound.
std::string scan(LdnPeer& p) {
    std::string first;
    for (const uint64_t end = plat_now_ms() + LDN_TEST_HANG_MS; plat_now_ms() < end;) {
        first = p.cmd("scan 4");
        if (first != "scan 0 0") break;
    }
    return first;
}

// A fake station joins the host at port; returns the member number it was given (-1: none).
int fake_join(const FakePeer& f, uint16_t port, const char* name, SyncPayload* got = nullptr) {
    const LdnUserConfig u = user_named(name);
    f.send(port, ldn_pkt(PKT_JOIN_REQ, -1, f.port, 0, &u, sizeof u));
    const std::vector<uint8_t> r = f.recv(PKT_JOIN_RSP);
    if (r.empty()) return -1;
    if (got) *got = ldn_sync_of(r);
    f.recv(PKT_SYNC);  // the sync to all members that follows a join
    return (int8_t)r[5];
}

TEST_F(LdnPeerTest, CreateScanConnectLeave) {
    LdnPeer a({port_env}), b({port_env});
    EXPECT_EQ(a.cmd("init"), "init 0");
    EXPECT_EQ(a.cmd("create 8 alice"), "create 0 port " + std::to_string(base));
    EXPECT_EQ(b.cmd("init"), "init 0");
    EXPECT_EQ(b.cmd("open_station"), "open_station 0");
    EXPECT_EQ(scan(b), "scan 0 1");
    EXPECT_EQ(b.line(), "net 0 alice 1/8");
    EXPECT_EQ(b.cmd("connect 0 bob"), "connect 0 state 5 node 1");
    EXPECT_EQ(a.cmd("wait_count 2"), "count 2");
    EXPECT_EQ(a.cmd("net"), "count 2 max 8 adv 0");
    const std::vector<std::string> host_view = a.until_end();
    ASSERT_EQ(host_view.size(), 2u);
    EXPECT_EQ(host_view[0], "node 0 alice ip 0a720001 peer 1:" + std::to_string(base));
    EXPECT_EQ(host_view[1].rfind("node 1 bob ip 0a720002 peer 1:", 0), 0u) << host_view[1];
    // The station sees the host's member list, member 0 as written.
    EXPECT_EQ(b.cmd("net"), "count 2 max 8 adv 0");
    EXPECT_EQ(b.until_end(), host_view);
    EXPECT_EQ(b.cmd("leave"), "leave 0 state 4");
    EXPECT_EQ(b.cmd("state"), "state 4 node -1");
    EXPECT_EQ(a.cmd("wait_count 1"), "count 1");
    EXPECT_EQ(a.cmd("state"), "state 3 node 0");
}

// Mend: an instance that scanned first kept the control port it scanned from, where nobody
// else's scan looks, so its network was never found. It takes the base port when it opens the
// access point, as an instance that hosted first does.
TEST_F(LdnPeerTest, AnInstanceThatScannedFirstIsFoundOnceItHosts) {
    LdnPeer a({port_env}), b({port_env});
    EXPECT_EQ(a.cmd("init"), "init 0");
    EXPECT_EQ(a.cmd("open_station"), "open_station 0");
    EXPECT_EQ(a.cmd("scan 4"), "scan 0 0");
    EXPECT_NE(a.cmd("port"), "port " + std::to_string(base));
    EXPECT_EQ(a.cmd("open_ap"), "open_ap 0");
    EXPECT_EQ(a.cmd("port"), "port " + std::to_string(base));
    EXPECT_EQ(a.cmd("create 8 alice"), "create 0 port " + std::to_string(base));
    EXPECT_EQ(b.cmd("open_station"), "open_station 0");
    EXPECT_EQ(scan(b), "scan 0 1");
    EXPECT_EQ(b.line(), "net 0 alice 1/8");
    EXPECT_EQ(b.cmd("connect 0 bob"), "connect 0 state 5 node 1");
    EXPECT_EQ(a.cmd("wait_count 2"), "count 2");
}

// A second host on the machine keeps the port it scanned from: the base port is taken.
TEST_F(LdnPeerTest, ASecondHostThatScannedFirstKeepsItsPort) {
    LdnPeer a({port_env}), c({port_env});
    EXPECT_EQ(a.cmd("create 8 alice"), "create 0 port " + std::to_string(base));
    EXPECT_EQ(c.cmd("open_station"), "open_station 0");
    const std::string before = c.cmd("port");
    ASSERT_NE(before, "port " + std::to_string(base));
    EXPECT_EQ(c.cmd("create 8 carol"), "create 0 " + before);
    // The first host still answers at the base port.
    LdnPeer b({port_env});
    EXPECT_EQ(scan(b), "scan 0 1");
    EXPECT_EQ(b.line(), "net 0 alice 1/8");
}

TEST_F(LdnPeerTest, SecondHostOnOneMachineFallsBackToAnyPort) {
    LdnPeer a({port_env}), c({port_env});
    EXPECT_EQ(a.cmd("create 8 alice"), "create 0 port " + std::to_string(base));
    const std::string second = c.cmd("create 8 carol");
    ASSERT_EQ(second.rfind("create 0 port ", 0), 0u) << second;
    EXPECT_NE(second, "create 0 port " + std::to_string(base));
    EXPECT_NE(second, "create 0 port 0");
}

TEST_F(LdnPeerTest, FullNetworkLeavesTheThirdConnectFailing) {
    LdnPeer a({port_env}), b({port_env}), c({port_env});
    EXPECT_EQ(a.cmd("create 2 alice"), "create 0 port " + std::to_string(base));
    EXPECT_EQ(scan(b), "scan 0 1");
    EXPECT_EQ(b.line(), "net 0 alice 1/2");
    EXPECT_EQ(b.cmd("connect 0 bob"), "connect 0 state 5 node 1");
    EXPECT_EQ(c.cmd("open_station"), "open_station 0");
    EXPECT_EQ(scan(c), "scan 0 1");
    EXPECT_EQ(c.line(), "net 0 alice 2/2");
    EXPECT_EQ(c.cmd("connect 0 carol"), "connect 11426 state 4 node -1");
    EXPECT_EQ(a.cmd("wait_count 2"), "count 2");
}

TEST_F(LdnPeerTest, PortMapsOfAMemberTravelInTheSyncs) {
    LdnPeer a({port_env});
    EXPECT_EQ(a.cmd("create 8 alice"), "create 0 port " + std::to_string(base));
    FakePeer f;
    ASSERT_EQ(fake_join(f, base, "fake"), 1);
    struct Step {
        uint16_t game, real;
    } steps[] = {{7000, 51234}, {7000, 51300}, {7100, 52000}};
    for (const Step& s : steps) {
        f.send(base, ldn_pkt(PKT_PORT_MAP, 1, s.game, s.real));
        const SyncPayload p = ldn_sync_of(f.recv(PKT_SYNC));
        EXPECT_EQ(+p.ports[1][0].game_port, 7000);
        EXPECT_EQ(+p.ports[1][0].real_port, s.game == 7000 ? s.real : 51300);
        EXPECT_EQ(+p.ports[1][1].game_port, s.game == 7100 ? 7100 : 0);
        EXPECT_EQ(+p.ports[1][1].real_port, s.game == 7100 ? 52000 : 0);
        EXPECT_EQ(+p.ports[1][2].game_port, 0);
    }
    EXPECT_EQ(a.cmd("net"), "count 2 max 8 adv 0");
    const std::vector<std::string> v = a.until_end();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1], "node 1 fake ip 0a720002 peer 1:" + std::to_string(f.port) + " 7000>51300 7100>52000");
}

TEST_F(LdnPeerTest, ARejoinKeepsTheMemberWithAFreshRecord) {
    LdnPeer a({port_env});
    EXPECT_EQ(a.cmd("create 8 alice"), "create 0 port " + std::to_string(base));
    FakePeer f1, f2, f3;
    EXPECT_EQ(fake_join(f1, base, "one"), 1);
    EXPECT_EQ(fake_join(f2, base, "two"), 2);
    EXPECT_EQ(fake_join(f3, base, "three-with-a-long-name"), 3);
    f3.send(base, ldn_pkt(PKT_PORT_MAP, 3, 7000, 40000));
    SyncPayload p{};
    EXPECT_EQ(fake_join(f3, base, "again", &p), 3);
    EXPECT_EQ(+p.net.ldn.node_count, 4);
    EXPECT_STREQ(p.net.ldn.nodes[3].user_name, "again");
    EXPECT_EQ(+p.net.ldn.nodes[3].node_id, 3);
    EXPECT_EQ(+p.net.ldn.nodes[3].ipv4_addr, 0x0A720004u);
    EXPECT_EQ(+p.ports[3][0].real_port, 40000);
    // A member that left frees its number for the next joiner.
    f2.send(base, ldn_pkt(PKT_LEAVE, 2));
    FakePeer f4;
    EXPECT_EQ(fake_join(f4, base, "four"), 2);
}

// The scanner asks KEZ_LDN_HOST (here 127.0.0.1) and 127.0.0.1, both at the base port, where
// a fake host answers: three networks, the first heard twice.
TEST_F(LdnPeerTest, ScanListKeepsFirstArrivalOrder) {
    FakePeer host(base);
    ASSERT_EQ(host.port, base);
    LdnPeer b({port_env, "KEZ_LDN_HOST=127.0.0.1"});
    auto net = [](uint8_t id, const char* name) {
        LdnNetworkInfo n{};
        n.network_id.raw[0] = id;
        n.ldn.node_count_max = 8;
        n.ldn.node_count = 1;
        memcpy(n.ldn.nodes[0].user_name, name, strlen(name));
        return n;
    };
    EXPECT_EQ(b.cmd("state"), "state 0 node -1");  // the peer is up
    for (int round = 0; round < 2; ++round) {
        const std::string l = "scan " + std::to_string(round == 0 ? 4 : 2) + "\n";
        (void)!write(b.in, l.data(), l.size());
        uint16_t from = 0;
        ASSERT_FALSE(host.recv(PKT_SCAN_REQ, LDN_TEST_HANG_MS, &from).empty());
        const LdnNetworkInfo first = net(1, "first"), second = net(2, "second"), third = net(3, "third"),
                             again = net(1, "again");
        host.send(from, ldn_pkt(PKT_SCAN_RSP, 0, base, 0, &first, sizeof first));
        ASSERT_FALSE(host.recv(PKT_SCAN_REQ, LDN_TEST_HANG_MS, &from).empty());
        for (const LdnNetworkInfo* n : {&second, &third, &again})
            host.send(from, ldn_pkt(PKT_SCAN_RSP, 0, base, 0, n, sizeof *n));
        if (round == 0) {
            EXPECT_EQ(b.line(), "scan 0 3");
            EXPECT_EQ(b.line(), "net 0 again 1/8");
            EXPECT_EQ(b.line(), "net 1 second 1/8");
            EXPECT_EQ(b.line(), "net 2 third 1/8");
        } else {
            EXPECT_EQ(b.line(), "scan 0 2");
            EXPECT_EQ(b.line(), "net 0 again 1/8");
            EXPECT_EQ(b.line(), "net 1 second 1/8");
        }
    }
    EXPECT_EQ(b.cmd("scan 0"), "scan 0 0");
}

TEST_F(LdnPeerTest, BasePortSetting) {
    struct Case {
        const char* env;
        const char* want;
    } cases[] = {{"KEZ_LDN_PORT=65535", "base 11452"},
                 {"KEZ_LDN_PORT=0", "base 11452"},
                 {"", "base 11452"},
                 {"KEZ_LDN_PORT=65534", "base 65534"}};
    for (const Case& c : cases) {
        LdnPeer p(*c.env ? std::vector<std::string>{c.env} : std::vector<std::string>{});
        EXPECT_EQ(p.cmd("base"), c.want) << c.env;
    }
}

TEST_F(LdnPeerTest, OfflineRefusesEveryOperation) {
    LdnPeer p({port_env, "KEZ_NET=offline"});
    EXPECT_EQ(p.cmd("init"), "init 674");
    EXPECT_EQ(p.cmd("open_ap"), "open_ap 674");
    EXPECT_EQ(p.cmd("open_station"), "open_station 674");
    EXPECT_EQ(p.cmd("create 8 x"), "create 674 port 0");
    EXPECT_EQ(p.cmd("connect -1 x"), "connect 674 state 0 node -1");
    EXPECT_EQ(p.cmd("scan 4"), "scan 674 0");
    EXPECT_EQ(p.cmd("port"), "port 0");
}

}  // namespace
