// Local play without sockets: which control datagrams pass the checks before any state is
// touched (ldn_parse), the scan-answer budgets at given clock values, and the base port setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ldn_util.h"

namespace {

// A scan answer carries the network info alone (1152 bytes), while a join answer and a sync carry
// a whole SyncPayload (2240 bytes), so the info is placed in an otherwise zeroed one. The info is
// not checked here, which lets the tests build datagrams with bad fields.
std::vector<uint8_t> with_net(uint8_t type, int8_t node, const LdnNetworkInfo& net) {
    if (type == PKT_SCAN_RSP) return ldn_pkt(type, node, 0, 0, &net, sizeof net);
    SyncPayload p{};
    p.net = net;
    return ldn_pkt(type, node, 0, 0, &p, sizeof p);
}

// The counts and lengths are the largest that pass: 8 members, 32 ssid bytes, 384 bytes of
// advertise data. DropsNetworkInfosBeyondTheRecords takes each one step further, so the two tests
// together pin the limits.
TEST(LdnParse, AcceptsEachTypeInItsShape) {
    LdnNetworkInfo net{};
    net.ldn.node_count_max = 8;
    net.ldn.node_count = 8;
    net.common.ssid_len = 32;
    net.ldn.advertise_data_size = 384;
    LdnUserConfig user{};
    const std::vector<std::vector<uint8_t>> good = {
        ldn_pkt(PKT_SCAN_REQ, -1, 1234),
        with_net(PKT_SCAN_RSP, 0, net),
        ldn_pkt(PKT_JOIN_REQ, -1, 1234, 0, &user, sizeof user),
        with_net(PKT_JOIN_RSP, 1, net),
        with_net(PKT_SYNC, 7, net),
        ldn_pkt(PKT_LEAVE, 1),
        ldn_pkt(PKT_PORT_MAP, 7, 7000, 51000),
    };
    for (size_t i = 0; i < good.size(); ++i) {
        LdnPacket pk{};
        EXPECT_EQ(ldn_parse(good[i].data(), good[i].size(), &pk), 1) << i;
        // The type byte follows the four magic bytes.
        EXPECT_EQ(pk.hdr.type, good[i][4]) << i;
        // The payload pointer points into the datagram just behind the 12-byte header. Nothing is
        // copied, so the buffer must outlive the packet.
        EXPECT_EQ(pk.payload, good[i].data() + 12) << i;
    }
    // Bytes beyond the payload are ignored.
    std::vector<uint8_t> longer = ldn_pkt(PKT_LEAVE, 3);
    longer.resize(40, 0xEE);
    // A null packet is allowed when only the verdict is wanted.
    EXPECT_EQ(ldn_parse(longer.data(), longer.size(), nullptr), 1);
}

// Each row is refused by the return value alone. Sizes are tried one byte to either side of the
// right one (1151 and 1153 around 1152), and member numbers just outside 1 to 7 for the types a
// joined member sends.
TEST(LdnParse, DropsMalformedDatagrams) {
    LdnUserConfig user{};
    SyncPayload sync{};
    std::vector<uint8_t> wrong_magic = ldn_pkt(PKT_SCAN_REQ, -1);
    wrong_magic[3] = '2';
    std::vector<uint8_t> cut = ldn_pkt(PKT_JOIN_REQ, -1, 0, 0, &user, sizeof user);
    // The header still announces 48 payload bytes, but only 47 follow it.
    cut.resize(12 + 47);
    std::vector<uint8_t> cut_sync = ldn_pkt(PKT_SYNC, 1, 0, 0, &sync, sizeof sync);
    cut_sync.resize(1000);
    std::vector<uint8_t> eleven = ldn_pkt(PKT_SCAN_REQ, -1);
    eleven.resize(11);
    // Must hold at least the longest payload taken from it below, 2241 bytes.
    const uint8_t big[2300] = {};
    struct Case {
        const char* what;
        std::vector<uint8_t> d;
    } cases[] = {
        {"empty", {}},
        {"eleven bytes", eleven},
        {"wrong magic", wrong_magic},
        {"payload shorter than its length", cut},
        {"sync payload shorter than its length", cut_sync},
        {"type 0", ldn_pkt(0, 1)},
        {"type 8", ldn_pkt(8, 1)},
        {"type 255", ldn_pkt(255, 1)},
        {"scan request with payload", ldn_pkt(PKT_SCAN_REQ, -1, 0, 0, big, 4)},
        {"scan answer 1151", ldn_pkt(PKT_SCAN_RSP, 0, 0, 0, big, 1151)},
        {"scan answer 1153", ldn_pkt(PKT_SCAN_RSP, 0, 0, 0, big, 1153)},
        {"join request 47", ldn_pkt(PKT_JOIN_REQ, -1, 0, 0, big, 47)},
        {"join request 49", ldn_pkt(PKT_JOIN_REQ, -1, 0, 0, big, 49)},
        {"join answer 2239", ldn_pkt(PKT_JOIN_RSP, 1, 0, 0, big, 2239)},
        {"sync 2241", ldn_pkt(PKT_SYNC, 1, 0, 0, big, 2241)},
        {"leave with payload", ldn_pkt(PKT_LEAVE, 1, 0, 0, big, 1)},
        {"port map with payload", ldn_pkt(PKT_PORT_MAP, 1, 7000, 1, big, 4)},
        {"leave member -1", ldn_pkt(PKT_LEAVE, -1)},
        {"leave member 0", ldn_pkt(PKT_LEAVE, 0)},
        {"leave member 8", ldn_pkt(PKT_LEAVE, 8)},
        {"port map member 127", ldn_pkt(PKT_PORT_MAP, 127, 7000, 1)},
        {"port map member -128", ldn_pkt(PKT_PORT_MAP, -128, 7000, 1)},
        {"join answer member 0", with_net(PKT_JOIN_RSP, 0, LdnNetworkInfo{})},
        {"join answer member 8", with_net(PKT_JOIN_RSP, 8, LdnNetworkInfo{})},
        {"sync member -1", with_net(PKT_SYNC, -1, LdnNetworkInfo{})},
    };
    for (const Case& c : cases) EXPECT_EQ(ldn_parse(c.d.data(), c.d.size(), nullptr), 0) << c.what;
}

TEST(LdnParse, DropsNetworkInfosBeyondTheRecords) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*spoil)(LdnNetworkInfo&);
    } cases[] = {
        {"node_count_max 9", [](LdnNetworkInfo& n) { n.ldn.node_count_max = 9; }},
        {"node_count_max 255", [](LdnNetworkInfo& n) { n.ldn.node_count_max = 255; }},
        {"node_count 9", [](LdnNetworkInfo& n) { n.ldn.node_count = 9; }},
        {"ssid_len 33", [](LdnNetworkInfo& n) { n.common.ssid_len = 33; }},
        {"advertise_data_size 385", [](LdnNetworkInfo& n) { n.ldn.advertise_data_size = 385; }},
        {"advertise_data_size 65535", [](LdnNetworkInfo& n) { n.ldn.advertise_data_size = 65535; }},
    };
    for (const Case& c : cases)
        for (uint8_t type : {PKT_SCAN_RSP, PKT_JOIN_RSP, PKT_SYNC}) {
            // A fresh record for each type, so exactly one field is out of range at a time.
            LdnNetworkInfo net{};
            c.spoil(net);
            EXPECT_EQ(ldn_net_sane(&net), 0) << c.what;
            // The member number suits the type, since a join answer for member 0 would be refused
            // for its number and hide the check meant here.
            const std::vector<uint8_t> d = with_net(type, type == PKT_SCAN_RSP ? 0 : 1, net);
            EXPECT_EQ(ldn_parse(d.data(), d.size(), nullptr), 0) << c.what << " type " << (int)type;
        }
}

// The limiter's clock counts nanoseconds and is passed in, so the tests choose the time and never
// sleep.
constexpr uint64_t SEC = 1000000000;
constexpr uint32_t IP_A = 0x0100007F, IP_B = 0x0200007F;

// Returns how many of the tries were allowed. They all share one clock value, so nothing refills
// between them.
int allow_n(LdnRate* r, uint32_t ip, uint64_t now, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += ldn_rate_allow(r, ip, now);
    return n;
}

TEST(LdnRate, OneSourceGetsItsBurstThenItsRate) {
    LdnRate r{};
    EXPECT_EQ(allow_n(&r, IP_A, 5 * SEC, 1000), LDN_RATE_PER_SOURCE);
    // One answer per 1/40 s comes back; a full second refills the burst but never more.
    EXPECT_EQ(allow_n(&r, IP_A, 5 * SEC + SEC / LDN_RATE_PER_SOURCE, 10), 1);
    // The 55 idle seconds would be worth 2200 answers at 40 a second, but the budget stops at one
    // burst of 40.
    EXPECT_EQ(allow_n(&r, IP_A, 60 * SEC, 1000), LDN_RATE_PER_SOURCE);
    // A clock that steps back gives nothing new.
    EXPECT_EQ(allow_n(&r, IP_A, 59 * SEC, 10), 0);
    // Another address has its own budget.
    EXPECT_EQ(allow_n(&r, IP_B, 60 * SEC, 1000), LDN_RATE_PER_SOURCE);
}

TEST(LdnRate, TheHostAsAWholeIsCapped) {
    LdnRate r{};
    int answered = 0;
    // Many forged sources at one instant, more than the table keeps: the total cap holds.
    for (uint32_t ip = 1; ip <= 100; ++ip) answered += allow_n(&r, ip, SEC, 1000);
    EXPECT_EQ(answered, LDN_RATE_TOTAL);
    // An address not heard before is refused as well, because the total is spent.
    EXPECT_EQ(allow_n(&r, 5000, SEC, 10), 0);
    // A tenth of a second brings back a tenth of the total.
    EXPECT_EQ(allow_n(&r, 5000, SEC + SEC / 10, 1000), LDN_RATE_TOTAL / 10);
}

TEST(LdnRate, TheSourceHeardFromLongestAgoMakesRoom) {
    LdnRate r{};
    // The sources arrive 1000 ns apart, so source 1 is the oldest. The table must stay below 100
    // entries for the later time of SEC + 100000 to be the newest.
    for (uint32_t ip = 1; ip <= LDN_RATE_SOURCES; ++ip) EXPECT_EQ(allow_n(&r, ip, SEC + ip * 1000, 1), 1);
    EXPECT_EQ(allow_n(&r, 1, SEC + 100000, 1), 1);  // source 1 is now the newest
    // The table is full, so source 999 takes the place of source 2, the oldest since source 1 was
    // heard again.
    EXPECT_EQ(allow_n(&r, 999, SEC + 200000, 1), 1);
    std::vector<uint32_t> kept;
    for (int i = 0; i < r.nsrc; ++i) kept.push_back(r.src[i].ip);
    EXPECT_EQ(r.nsrc, LDN_RATE_SOURCES);
    EXPECT_NE(std::find(kept.begin(), kept.end(), 1u), kept.end());
    EXPECT_EQ(std::find(kept.begin(), kept.end(), 2u), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), 999u), kept.end());
}

// Joins and port maps are budgeted per endpoint; a source's first refusal is reported once.
TEST(LdnRate, EachEndpointHasItsBudgetAndItsFirstRefusalIsReportedOnce) {
    LdnRate r{};
    // Starts at a value the limiter does not report, so the 0 below shows that it was written.
    int first = -1;
    for (int i = 0; i < LDN_RATE_PER_SOURCE; ++i) {
        EXPECT_EQ(ldn_rate_allow(&r, IP_A, SEC, 7000, &first), 1) << i;
        EXPECT_EQ(first, 0) << i;
    }
    EXPECT_EQ(ldn_rate_allow(&r, IP_A, SEC, 7000, &first), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(ldn_rate_allow(&r, IP_A, SEC, 7000, &first), 0);
    EXPECT_EQ(first, 0);
    // Another port of the same address is another source.
    EXPECT_EQ(ldn_rate_allow(&r, IP_A, SEC, 7001, &first), 1);
    // allow_n passes no port, which makes a third endpoint with a full budget of its own.
    EXPECT_EQ(allow_n(&r, IP_A, SEC, 1000), LDN_RATE_PER_SOURCE);
    // Refilled, then refused again: already reported.
    EXPECT_EQ(ldn_rate_allow(&r, IP_A, 2 * SEC, 7000, &first), 1);
    EXPECT_EQ(first, 0);
    int refused = 0, reported = 0;
    for (int i = 0; i < 100; ++i) {
        refused += !ldn_rate_allow(&r, IP_A, 2 * SEC, 7000, &first);
        reported += first;
    }
    // The call above took one of the 40 refilled, so 39 of these 100 pass and 61 are refused.
    EXPECT_EQ(refused, 100 - (LDN_RATE_PER_SOURCE - 1));
    EXPECT_EQ(reported, 0);
}

// The accepted range is 1 to 65534, and anything else gives the default of 11452. A value like
// 70000 is not cut down to 16 bits, which would give 4464, and trailing characters spoil the
// number, but hexadecimal is read. The setting is looked up on each call, so one process can try
// every case.
TEST(LdnPort, BasePortFromTheSetting) {
    struct Case {
        const char* value;  // null: unset
        uint16_t port;
    } cases[] = {{nullptr, 11452}, {"65535", 11452}, {"0", 11452}, {"65534", 65534}, {"1", 1},
                 {"-5", 11452},    {"70000", 11452}, {"12x", 11452}, {"0x10", 16}};
    for (const Case& c : cases) {
        plat_setenv("KEZ_LDN_PORT", c.value);
        EXPECT_EQ(ldn_base_port(), c.port) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, so a value left here would reach later tests.
    plat_setenv("KEZ_LDN_PORT", nullptr);
}

}  // namespace
