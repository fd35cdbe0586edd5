// Local play, this process hosting a network: fake members and a stranger on 127.0.0.1 send
// malformed, foreign and wrong-sized control datagrams, and the state, the network, the peers
// and the port maps stay as they were; a flood of scan requests, joins or port maps from one
// source gets no more answers than its budget. Each check waits for a probe (a port map of a
// member, handled in order after the datagram before it) instead of waiting for time to pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "ldn_util.h"

namespace {

LdnUserConfig user_named(const char* name) {
    LdnUserConfig u{};
    memcpy(u.user_name, name, strnlen(name, 32));
    return u;
}

struct LdnHostTest : ::testing::Test {
    uint16_t port = 0;
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        plat_udp_loopback_only(1);
        if (!ldn_ctrl_port()) plat_setenv("KEZ_LDN_PORT", std::to_string(ldn_free_port()).c_str());
        ASSERT_EQ(ldn_initialize(), LDN_RES_OK);
        LdnNetworkConfig cfg{};
        memcpy(cfg.intent_id, "kez-host-test-ap", 16);
        const LdnUserConfig me = user_named("host");
        ASSERT_EQ(ldn_create_network(&cfg, nullptr, &me), LDN_RES_OK);
        port = ldn_ctrl_port();
        ASSERT_NE(port, 0);
    }
    int join(const FakePeer& f, const char* name) {
        const LdnUserConfig u = user_named(name);
        f.send(port, ldn_pkt(PKT_JOIN_REQ, -1, f.port, 0, &u, sizeof u));
        const std::vector<uint8_t> r = f.recv(PKT_JOIN_RSP);
        return r.empty() ? -1 : (int8_t)r[5];
    }
};

// Waits until member 1's pair of game port 9000 holds real port k; the snapshot then.
bool probe(const FakePeer& m1, uint16_t port, uint16_t k, SyncPayload* out) {
    m1.send(port, ldn_pkt(PKT_PORT_MAP, 1, 9000, k));
    return ldn_poll_until([&] {
        ldn_snapshot(out);
        return out->ports[1][1].game_port == 9000 && out->ports[1][1].real_port == k;
    });
}

TEST_F(LdnHostTest, ForeignAndMalformedDatagramsChangeNothing) {
    FakePeer m1, m2, stranger;
    ASSERT_EQ(join(m1, "one"), 1);
    ASSERT_EQ(join(m2, "two"), 2);
    m1.send(port, ldn_pkt(PKT_PORT_MAP, 1, 7000, 51000));
    m2.send(port, ldn_pkt(PKT_PORT_MAP, 2, 7000, 52000));
    SyncPayload want{};
    ASSERT_TRUE(probe(m1, port, 1, &want));
    ASSERT_EQ(+want.ports[2][0].real_port, 52000);
    ASSERT_EQ(want.net.ldn.node_count, 3);

    LdnUserConfig u = user_named("intruder");
    SyncPayload sane = want;
    sane.net.ldn.node_count = 5;
    auto spoiled = [&](void (*f)(LdnNetworkInfo&)) {
        SyncPayload p = want;
        f(p.net);
        return p;
    };
    const SyncPayload big_max = spoiled([](LdnNetworkInfo& n) { n.ldn.node_count_max = 9; });
    const SyncPayload big_count = spoiled([](LdnNetworkInfo& n) { n.ldn.node_count = 9; });
    const SyncPayload big_ssid = spoiled([](LdnNetworkInfo& n) { n.common.ssid_len = 33; });
    const SyncPayload big_adv = spoiled([](LdnNetworkInfo& n) { n.ldn.advertise_data_size = 385; });
    std::vector<uint8_t> eleven = ldn_pkt(PKT_PORT_MAP, 1, 9000, 77);
    eleven.resize(11);
    std::vector<uint8_t> magic = ldn_pkt(PKT_PORT_MAP, 1, 7000, 77);
    magic[0] = 'X';
    std::vector<uint8_t> cut_join = ldn_pkt(PKT_JOIN_REQ, -1, 0, 0, &u, sizeof u);
    cut_join.resize(12 + 20);
    const uint8_t zeros[64] = {};
    struct Case {
        const char* what;
        const FakePeer* from;
        std::vector<uint8_t> d;
    } cases[] = {
        {"eleven bytes", &m1, eleven},
        {"wrong magic", &m1, magic},
        {"join request shorter than its length", &stranger, cut_join},
        {"join request of 47 bytes", &stranger, ldn_pkt(PKT_JOIN_REQ, -1, 0, 0, &u, 47)},
        {"join request of 49 bytes", &stranger, ldn_pkt(PKT_JOIN_REQ, -1, 0, 0, zeros, 49)},
        {"port map with a payload", &m1, ldn_pkt(PKT_PORT_MAP, 1, 7000, 77, zeros, 4)},
        {"leave with a payload", &m1, ldn_pkt(PKT_LEAVE, 1, 0, 0, zeros, 1)},
        {"type 0", &m1, ldn_pkt(0, 1, 7000, 77)},
        {"type 8", &m1, ldn_pkt(8, 1, 7000, 77)},
        {"port map of member -1", &m1, ldn_pkt(PKT_PORT_MAP, -1, 7000, 77)},
        {"port map of member 8", &m1, ldn_pkt(PKT_PORT_MAP, 8, 7000, 77)},
        {"port map of member 127", &m1, ldn_pkt(PKT_PORT_MAP, 127, 7000, 77)},
        {"leave of member -1", &m1, ldn_pkt(PKT_LEAVE, -1)},
        {"leave of member 8", &m1, ldn_pkt(PKT_LEAVE, 8)},
        {"leave of member 127", &m1, ldn_pkt(PKT_LEAVE, 127)},
        {"leave of member 2 from member 1", &m1, ldn_pkt(PKT_LEAVE, 2)},
        {"port map of member 2 from member 1", &m1, ldn_pkt(PKT_PORT_MAP, 2, 7000, 77)},
        {"leave of member 2 from a stranger", &stranger, ldn_pkt(PKT_LEAVE, 2)},
        {"port map of member 2 from a stranger", &stranger, ldn_pkt(PKT_PORT_MAP, 2, 7000, 77)},
        {"join answer from a stranger", &stranger, ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, &sane, sizeof sane)},
        {"sync from a stranger", &stranger, ldn_pkt(PKT_SYNC, 1, 0, 0, &sane, sizeof sane)},
        {"sync with node_count_max 9", &stranger, ldn_pkt(PKT_SYNC, 1, 0, 0, &big_max, sizeof big_max)},
        {"join answer with node_count 9", &stranger, ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, &big_count, sizeof big_count)},
        {"sync with ssid_len 33", &stranger, ldn_pkt(PKT_SYNC, 1, 0, 0, &big_ssid, sizeof big_ssid)},
        {"scan answer with advertise size 385", &stranger, ldn_pkt(PKT_SCAN_RSP, 0, 0, 0, &big_adv.net, 1152)},
    };
    uint16_t k = 2;
    for (const Case& c : cases) {
        c.from->send(port, c.d);
        SyncPayload got{};
        ASSERT_TRUE(probe(m1, port, k, &got)) << c.what;
        want.ports[1][1].real_port = k++;
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << c.what;
        EXPECT_EQ(ldn_get_state(), LDN_STATE_ACCESS_POINT_CREATED) << c.what;
        EXPECT_EQ(ldn_my_node(), 0) << c.what;
    }
    // A well-formed leave of member 2 from its own endpoint still works afterwards.
    m2.send(port, ldn_pkt(PKT_LEAVE, 2));
    SyncPayload got{};
    ASSERT_TRUE(probe(m1, port, 1000, &got));
    EXPECT_EQ(got.net.ldn.node_count, 2);
    EXPECT_EQ(got.net.ldn.nodes[2].is_connected, 0);
    EXPECT_EQ(+got.ports[2][0].game_port, 0);
}

TEST_F(LdnHostTest, AddressesOfTheHost) {
    uint32_t addr = 0, mask = 0;
    EXPECT_EQ(ldn_get_ipv4_address(&addr, &mask), LDN_RES_OK);
    EXPECT_EQ(addr, 0x0A720001u);
    EXPECT_EQ(mask, 0xFFFF0000u);
    uint32_t ip[5] = {1, 1, 1, 1, 1};
    EXPECT_EQ(ldn_nifm_ip_info(&ip[0], &ip[1], &ip[2], &ip[3], &ip[4]), LDN_RES_OK);
    const uint32_t want[5] = {__builtin_bswap32(0x0A720001u), __builtin_bswap32(0xFFFF0000u),
                              __builtin_bswap32(0x0A720001u), __builtin_bswap32(0x0A720001u), 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ip[i], want[i]) << i;
    LdnNetworkInfo net{};
    EXPECT_EQ(ldn_get_network_info(&net), LDN_RES_OK);
    EXPECT_EQ(net.ldn.node_count_max, 8);
    EXPECT_STREQ(net.ldn.nodes[0].user_name, "host");
    EXPECT_EQ(ldn_destroy_network(), LDN_RES_OK);
    EXPECT_EQ(ldn_get_network_info(&net), LDN_RES_INVALID_STATE);
    EXPECT_EQ(ldn_get_ipv4_address(&addr, &mask), LDN_RES_INVALID_STATE);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(ldn_get_network_info(nullptr), LDN_RES_UNAVAILABLE);
}

TEST_F(LdnHostTest, AdvertiseDataReachesTheMembersCutAt384Bytes) {
    FakePeer m1;
    ASSERT_EQ(join(m1, "one"), 1);
    m1.recv(PKT_SYNC);  // the sync that follows the join
    struct Case {
        uint64_t size;
        uint16_t want;
    } cases[] = {{10, 10}, {384, 384}, {385, 384}, {1u << 20, 384}, {0, 0}};
    std::vector<uint8_t> data(1u << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7 + 1);
    for (const Case& c : cases) {
        EXPECT_EQ(ldn_set_advertise_data(data.data(), c.size), LDN_RES_OK);
        const SyncPayload p = ldn_sync_of(m1.recv(PKT_SYNC));
        EXPECT_EQ(+p.net.ldn.advertise_data_size, c.want) << c.size;
        EXPECT_EQ(memcmp(p.net.ldn.advertise_data, data.data(), c.want), 0) << c.size;
    }
}

// A peer's name is logged within its 33 bytes, even without a terminating zero, and cannot
// start a log line of its own.
TEST_F(LdnHostTest, JoinLogCutsThePeersName) {
    FakePeer m;
    LdnUserConfig u{};
    memset(u.user_name, 'n', sizeof u.user_name);
    u.user_name[4] = '\n';
    memset(u.reserved, 'X', sizeof u.reserved);
    ::testing::internal::CaptureStderr();
    m.send(port, ldn_pkt(PKT_JOIN_REQ, -1, m.port, 0, &u, sizeof u));
    const bool joined = !m.recv(PKT_JOIN_RSP).empty();
    // A reply to a later datagram comes after the join's log line.
    m.send(port, ldn_pkt(PKT_PORT_MAP, 1, 1, 1));
    m.recv(PKT_SYNC);
    const bool answered = !m.recv(PKT_SYNC).empty();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(joined && answered);
    const std::string want = "ldn: node 1 (nnnn?" + std::string(28, 'n') + ") joined from 127.0.0.1:" +
                             std::to_string(m.port) + "\n";
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(err.find('X'), std::string::npos) << err;
}

TEST_F(LdnHostTest, AThousandScansFromOneSourceStayWithinTheBudget) {
    FakePeer scanner;
    const std::vector<uint8_t> req = ldn_pkt(PKT_SCAN_REQ, -1, scanner.port);
    const uint64_t t0 = plat_now_ns();
    for (int i = 0; i < 1000; ++i) scanner.send(port, req);
    // The first answer is waited for (the host may be slow to get going); then until no answer
    // came for 300 ms (at most 10 s), which can only make the count smaller.
    int answers = scanner.recv(PKT_SCAN_RSP).empty() ? 0 : 1;
    for (uint64_t quiet = plat_now_ns();
         answers && plat_now_ns() - quiet < 300000000 && plat_now_ns() - t0 < 10000000000ull;) {
        if (!scanner.recv(PKT_SCAN_RSP, 20).empty()) {
            ++answers;
            quiet = plat_now_ns();
        }
    }
    const double secs = (double)(plat_now_ns() - t0) / 1e9;
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, LDN_RATE_PER_SOURCE + (int)((double)LDN_RATE_PER_SOURCE * secs) + 1) << secs << " s";
}

// A member whose control socket is bound to 127.0.0.2: the host's sends to it are recorded and
// counted by the loopback-only seam instead of being sent, so the syncs it is sent can be
// counted exactly, however busy the machine.
struct CountedMember {
    int fd = -1;
    uint16_t port = 0;
    CountedMember() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000002);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~CountedMember() { close(fd); }
    void send(uint16_t to, const std::vector<uint8_t>& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        a.sin_port = htons(to);
        sendto(fd, d.data(), d.size(), 0, (sockaddr*)&a, sizeof a);
    }
};

int sends_to_others() {
    PlatUdpDropped none[1];
    return plat_udp_dropped(none, 0);
}

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Mend: joins and port maps had no budget, and each draws a sync to every member: 24 KB of
// port maps drew 26.5 MB of syncs. Two thousand of either from one source now draw no more
// syncs than the source's budget allows, a refusal is logged once for the source, and another
// member's port map is still handled.
TEST_F(LdnHostTest, AFloodOfJoinsOrPortMapsFromOneSourceStaysWithinItsBudget) {
    FakePeer m1;
    CountedMember watcher;
    ASSERT_NE(watcher.port, 0);
    ASSERT_EQ(join(m1, "one"), 1);
    const LdnUserConfig w = user_named("watcher");
    watcher.send(port, ldn_pkt(PKT_JOIN_REQ, -1, watcher.port, 0, &w, sizeof w));
    SyncPayload got{};
    ldn_poll_until([&] {
        ldn_snapshot(&got);
        return got.net.ldn.nodes[2].is_connected;
    });
    ASSERT_EQ(got.peers[2].real_ip, __builtin_bswap32(0x7F000002u));

    const LdnUserConfig u = user_named("flood");
    FakePeer joiner;
    struct Case {
        const char* what;
        const FakePeer* from;
        std::vector<uint8_t> d;
    } cases[] = {
        {"port maps", &m1, ldn_pkt(PKT_PORT_MAP, 1, 7000, 7001)},
        {"joins", &joiner, ldn_pkt(PKT_JOIN_REQ, -1, joiner.port, 0, &u, sizeof u)},
    };
    uint16_t k = 1;
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const int before = sends_to_others();
        const uint64_t t0 = plat_now_ns();
        for (int i = 0; i < 2000; ++i) c.from->send(port, c.d);
        // The watcher's own port map, handled after the flood (or what of it the host's socket
        // kept); sent again every 50 ms, as a full socket drops it too.
        const std::vector<uint8_t> probe = ldn_pkt(PKT_PORT_MAP, 2, 9000, k);
        int probes = 0;
        bool seen = false;
        for (int i = 0; !seen && plat_now_ns() - t0 < LDN_TEST_HANG_MS * 1000000ull; ++i) {
            if (i % 10 == 0) {
                watcher.send(port, probe);
                ++probes;
            }
            plat_sleep_ms(5);
            ldn_snapshot(&got);
            seen = got.ports[2][0].game_port == 9000 && got.ports[2][0].real_port == k;
        }
        const double secs = (double)(plat_now_ns() - t0) / 1e9;
        const int syncs = sends_to_others() - before;
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(seen) << c.what;
        // Each datagram let through draws one sync to the watcher, and so does each probe.
        EXPECT_GE(syncs, 2) << c.what;
        EXPECT_LE(syncs, LDN_RATE_PER_SOURCE + (int)((double)LDN_RATE_PER_SOURCE * secs) + 1 + probes)
            << c.what << ", " << secs << " s";
        const std::string refused = "ldn: dropping joins and port maps from 127.0.0.1:" + std::to_string(c.from->port) +
                                    " beyond " + std::to_string(LDN_RATE_PER_SOURCE) + " a second\n";
        EXPECT_EQ(count_lines(err, refused), 1) << c.what << "\n" << err;
        ++k;
    }
}

}  // namespace
