// The socket, nifm and local-play overrides: the socket and event-descriptor tables, the 10.114
// translation against fake members on 127.0.0.1, Poll and the nifm answers. Every datagram goes
// to 127.0.0.1; the loopback-only seam records any other destination instead of sending it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/hostfn.h"
#include "services/ldn.h"
#include "ldn_util.h"
#include "core/game_host.h"
#include "core/mem.h"
#include "override_util.h"
#include "services/ov_ldn.h"
#include "platform/platform.h"

namespace {

// Zeroing the struct first matters: the copy takes at most 32 bytes and leaves out the terminator,
// so a short name relies on the zeros already there to end it.
LdnUserConfig named(const char* name) {
    LdnUserConfig u{};
    memcpy(u.user_name, name, strnlen(name, 32));
    return u;
}

// A guest socket address.
std::vector<uint8_t> gaddr(uint32_t ip, uint16_t port) {
    // Port and address are split into bytes with the high byte first, whatever the host's byte
    // order. gaddr(0x0A720002, 7000) gives 16, 2, 0x1B, 0x58, 10, 114, 0, 2 and eight zero bytes,
    // since 7000 is 0x1B58.
    return {16, 2, (uint8_t)(port >> 8), (uint8_t)port, (uint8_t)(ip >> 24), (uint8_t)(ip >> 16), (uint8_t)(ip >> 8),
            (uint8_t)ip, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Calls an override the way a guest would: the arguments go into x0 upwards, the remaining
// registers are zero, and the answer is read back from x0. A missing override is recorded as a
// test failure instead of being called through a null pointer. The answer is 64 bits wide, so
// tests that expect -1 cast it to int first.
uint64_t call(const char* sym, std::initializer_list<uint64_t> args) {
    Cpu c{};
    int i = 0;
    for (uint64_t a : args) c.x[i++] = a;
    GuestFn f = hostfn_override(sym);
    EXPECT_NE(f, nullptr) << sym;
    if (f) f(&c);
    return c.x[0];
}

// The result is not checked here, so the test for a full table can use this helper and look at the
// -1 itself.
int udp_socket() { return ldn_sock_socket(2, 2, 0); }

// Port 0 leaves the choice of port to the system; ldn_sock_ports then tells which one it was. The
// caller owns the descriptor and has to close it, because other tests count on finding the table
// empty.
int bound_socket(uint16_t port) {
    const int fd = udp_socket();
    const std::vector<uint8_t> a = gaddr(0, port);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(ldn_sock_bind(fd, a.data(), 16), 0);
    return fd;
}

// A member on 127.0.0.1: a control socket that joined the network and a game socket whose real
// port it mapped game port 7000 to.
struct Member {
    FakePeer ctrl;
    FakePeer game;
    // Stays -1 until join() has read the node number out of the reply.
    int node = -1;
};

// Makes this process the host of a fresh network for each test. Members then join it over its
// control port, and the socket calls under test look up the members' addresses and port maps in
// that shared network state.
struct SockNetTest : ::testing::Test {
    uint16_t port = 0;
    void SetUp() override {
        // By default, a write to a pipe or stream whose other end has closed would end the whole
        // test process.
        signal(SIGPIPE, SIG_IGN);
        plat_udp_loopback_only(1);
        // A free port is put into the environment only while there is no control port yet, and
        // this is done ahead of ldn_initialize and the creation of the network.
        if (!ldn_ctrl_port()) plat_setenv("KEZ_LDN_PORT", std::to_string(ldn_free_port()).c_str());
        ASSERT_EQ(ldn_initialize(), LDN_RES_OK);
        LdnNetworkConfig cfg{};
        // The text is exactly 16 characters long, so the copy takes all of it and no terminator.
        memcpy(cfg.intent_id, "kez-sock-test-ap", 16);
        const LdnUserConfig me = named("host");
        ASSERT_EQ(ldn_create_network(&cfg, nullptr, &me), LDN_RES_OK);
        // Read after the network has been created; join() sends to this port, so a zero here stops
        // the test before any member tries.
        port = ldn_ctrl_port();
        ASSERT_NE(port, 0);
    }
    // Runs even when an ASSERT has ended the test early, so the next SetUp does not meet a network
    // left over from this one.
    void TearDown() override { ldn_destroy_network(); }
    // Joins in two steps that cannot be swapped: the reply to the join request brings the node
    // number, and the port map packet has to carry that number. A fatal failure in here only
    // leaves this helper, not the calling test.
    void join(Member& m, const char* name) {
        const LdnUserConfig u = named(name);
        m.ctrl.send(port, ldn_pkt(PKT_JOIN_REQ, -1, m.ctrl.port, 0, &u, sizeof u));
        const std::vector<uint8_t> r = m.ctrl.recv(PKT_JOIN_RSP);
        ASSERT_FALSE(r.empty());
        // Byte 5 of the reply holds the node number, read as a signed byte.
        m.node = (int8_t)r[5];
        m.ctrl.send(port, ldn_pkt(PKT_PORT_MAP, (int8_t)m.node, 7000, m.game.port));
        // The port map gets no reply that this helper waits for, so it polls snapshots of the
        // network until the pair (7000, the member's real port) shows up. Returning earlier would
        // let a test send to the member before its port can be translated.
        const bool taken = ldn_poll_until([&] {
            SyncPayload s;
            ldn_snapshot(&s);
            for (const PortMapping& p : s.ports[m.node])
                if (p.game_port == 7000 && p.real_port == m.game.port) return true;
            return false;
        });
        if (!taken) FAIL() << "port map of member " << m.node << " not taken";
    }
};

// Datagrams waiting on a fake socket right now.
int pending(const FakePeer& f) {
    // Counts by receiving, so the datagrams are gone afterwards and a second call counts only
    // newer ones. The wait time is 0, so a datagram still on its way is missed; callers that
    // expect one wait for it first.
    int n = 0;
    uint8_t buf[256];
    while (plat_sock_wait(f.s, 0) && plat_udp_recv(f.s, buf, sizeof buf, nullptr, nullptr) >= 0) n++;
    return n;
}

TEST_F(SockNetTest, MemberAddressesGoToTheRealPortAndComeBackTranslated) {
    Member m1;
    join(m1, "one");
    // The addresses below are written out for node 1, so the test cannot go on with another
    // number.
    ASSERT_EQ(m1.node, 1);
    const int fd = bound_socket(7000);
    uint16_t game = 0, real = 0;
    // The real port may differ from 7000 if that port was already taken on this machine, so the
    // checks below compare with the value reported here.
    ASSERT_TRUE(ldn_sock_ports(fd, &game, &real));

    const std::vector<uint8_t> to = gaddr(0x0A720002, 7000);
    ASSERT_EQ(ldn_sock_sendto(fd, "ping", 4, 0, to.data()), 4);
    ASSERT_TRUE(plat_sock_wait(m1.game.s, 2000));
    char buf[16];
    uint16_t from_port = 0;
    ASSERT_EQ(plat_udp_recv(m1.game.s, buf, sizeof buf, nullptr, &from_port), 4);
    EXPECT_EQ(from_port, real);

    // The member answers from its mapped game socket: seen as 10.114.0.2, game port 7000.
    plat_udp_send(m1.game.s, "pong!", 5, PLAT_IP_LOOPBACK, real);
    // Filled with 0xEE so that the comparison with a whole guest address also proves that the
    // eight trailing zero bytes were written.
    std::vector<uint8_t> src(16, 0xEE);
    uint32_t len = 16;
    ASSERT_EQ(ldn_sock_recvfrom(fd, buf, sizeof buf, 0, src.data(), &len), 5);
    EXPECT_EQ(src, gaddr(0x0A720002, 7000));
    EXPECT_EQ(len, 16u);

    // An inactive member's address is used as given, so the seam records it.
    const int before = plat_udp_dropped(nullptr, 0);
    const std::vector<uint8_t> three = gaddr(0x0A720003, 7000);
    // The send still reports its one byte as sent, although the datagram was only recorded.
    EXPECT_EQ(ldn_sock_sendto(fd, "x", 1, 0, three.data()), 1);
    PlatUdpDropped d[64];
    const int after = plat_udp_dropped(d, 64);
    ASSERT_EQ(after, before + 1);
    // The array holds 64 entries, so the index has to be below 64 before d[before] is read.
    ASSERT_LT(before, 64);
    // The record keeps the address in network byte order but the port as a plain number, so only
    // the address is swapped: 0x0A720003 becomes 0x0300720A.
    EXPECT_EQ(d[before].ip, __builtin_bswap32(0x0A720003u));
    EXPECT_EQ(d[before].port, 7000);
    // The datagram for the absent member must not have ended up at the one member that is there.
    EXPECT_EQ(pending(m1.game), 0);
    EXPECT_EQ(ldn_sock_close(fd), 0);
}

// 0x0A72FFFF is 10.114.255.255. One send to it has to become one datagram for each joined member,
// addressed to the real port that member mapped to game port 7000.
TEST_F(SockNetTest, BroadcastReachesEachOtherMemberOnce) {
    Member m1, m2;
    join(m1, "one");
    join(m2, "two");
    ASSERT_EQ(m2.node, 2);
    const int fd = bound_socket(0);
    const std::vector<uint8_t> all = gaddr(0x0A72FFFF, 7000);
    EXPECT_EQ(ldn_sock_sendto(fd, "hello", 5, 0, all.data()), 5);
    // Both waits have to succeed before counting. They show that each member has at least one
    // datagram, so a total of 2 can only mean exactly one each.
    ASSERT_TRUE(plat_sock_wait(m1.game.s, 2000));
    ASSERT_TRUE(plat_sock_wait(m2.game.s, 2000));
    EXPECT_EQ(pending(m1.game) + pending(m2.game), 2);
    EXPECT_EQ(ldn_sock_close(fd), 0);
}

// With no port asked for, there is no separate game port to remember, so both numbers reported for
// the socket are the one the system picked.
TEST(SockTable, BindingPortZeroRecordsTheRealPortAsTheGamePort) {
    const int fd = bound_socket(0);
    uint16_t game = 0, real = 0;
    ASSERT_TRUE(ldn_sock_ports(fd, &game, &real));
    EXPECT_NE(real, 0);
    EXPECT_EQ(game, real);
    EXPECT_EQ(ldn_sock_close(fd), 0);
}

// A taken port falls back to any port under the game's port; with address reuse on both (level
// 0xFFFF, option 4) the second bind gets the port itself.
TEST(SockTable, ATakenPortFallsBackUnlessBothReuseIt) {
    for (const int32_t reuse : {0, 1}) {
        SCOPED_TRACE(reuse);
        // Both sockets are made before either is bound, because the reuse option has to be set
        // ahead of the bind to have an effect on it.
        const int a = udp_socket(), b = udp_socket();
        EXPECT_EQ(ldn_sock_setsockopt(a, 0xFFFF, 4, &reuse, 4), 0);
        EXPECT_EQ(ldn_sock_setsockopt(b, 0xFFFF, 4, &reuse, 4), 0);
        const std::vector<uint8_t> any = gaddr(0, 0);
        // Binding the first socket to port 0 yields a port that is certainly in use, without
        // relying on a fixed number being free.
        ASSERT_EQ(ldn_sock_bind(a, any.data(), 16), 0);
        uint16_t game = 0, taken = 0;
        ASSERT_TRUE(ldn_sock_ports(a, &game, &taken));
        const std::vector<uint8_t> same = gaddr(0, taken);
        ASSERT_EQ(ldn_sock_bind(b, same.data(), 16), 0);
        uint16_t real = 0;
        ASSERT_TRUE(ldn_sock_ports(b, &game, &real));
        EXPECT_EQ(game, taken);
        // Without reuse the second socket sits on some other real port while still reporting the
        // taken one as its game port; with reuse both numbers are the same.
        EXPECT_EQ(real == taken, reuse == 1);
        EXPECT_EQ(ldn_sock_close(a), 0);
        EXPECT_EQ(ldn_sock_close(b), 0);
    }
}

// Relies on the table being empty at the start: the first descriptor must be SK_FD_BASE and the
// following ones must count up without a gap. A socket leaked by an earlier test in the same
// process would fail here.
TEST(SockTable, ASixtyFifthSocketGivesError24) {
    std::vector<int> fds;
    for (int i = 0; i < LDN_SOCKS; ++i) {
        fds.push_back(udp_socket());
        ASSERT_EQ(fds.back(), SK_FD_BASE + i);
    }
    EXPECT_EQ(udp_socket(), -1);
    EXPECT_EQ(ldn_sock_last_errno(), SK_EMFILE);
    // Checked for each descriptor, so that the table is empty again for the tests that follow.
    for (int fd : fds) EXPECT_EQ(ldn_sock_close(fd), 0);
    // The lowest free entry comes back.
    const int fd = udp_socket();
    EXPECT_EQ(fd, SK_FD_BASE);
    EXPECT_EQ(ldn_sock_close(fd), 0);
}

TEST(SockTable, ConsoleNumbersOutsideTheTableAreRefused) {
    struct Case {
        int family, type, protocol;
        bool ok;
    };
    // Family 2 or 0 with type 2 is accepted, here with protocol 0 and 17. Each refused row differs
    // from the first row in a single value, which shows that family, type and protocol are each
    // checked.
    const Case cases[] = {
        {2, 2, 0, true},  {0, 2, 17, true}, {28, 2, 0, false}, {10, 2, 0, false},
        {2, 2, 6, false}, {2, 3, 0, false}, {2, 1, 0, false},
    };
    for (const Case& k : cases) {
        const int fd = ldn_sock_socket(k.family, k.type, k.protocol);
        EXPECT_EQ(fd >= 0, k.ok) << k.family << " " << k.type << " " << k.protocol;
        if (fd >= 0) EXPECT_EQ(ldn_sock_close(fd), 0);
        else EXPECT_EQ(ldn_sock_last_errno(), SK_EINVAL);
    }
}

// The same bad descriptors go through the socket calls, the event calls and the guest's Close, so
// that none of them indexes a table with an unchecked number.
TEST(SockTable, DescriptorsOutsideTheTablesAreRefusedEverywhere) {
    const std::vector<uint8_t> a = gaddr(0x7F000001, 7000);
    uint8_t buf[8];
    uint32_t len = 16;
    std::vector<uint8_t> src(16);
    int32_t one = 1;
    // The last two numbers do belong to the tables but have not been opened, so an unused entry
    // must be refused just like a number outside.
    for (int fd : {8191, 8256, 16448, SK_FD_BASE + 5, SK_EFD_BASE + 5}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(ldn_sock_bind(fd, a.data(), 16), -1);
        EXPECT_EQ(ldn_sock_last_errno(), SK_EBADF);
        EXPECT_EQ(ldn_sock_setsockopt(fd, 0xFFFF, 4, &one, 4), -1);
        EXPECT_EQ(ldn_sock_sendto(fd, buf, 1, 0, a.data()), -1);
        EXPECT_EQ(ldn_sock_recvfrom(fd, buf, sizeof buf, 0, src.data(), &len), -1);
        EXPECT_EQ(ldn_sock_last_errno(), SK_EBADF);
        EXPECT_EQ(ldn_sock_shutdown(fd, 2), -1);
        EXPECT_EQ(ldn_sock_close(fd), -1);
        EXPECT_FALSE(ldn_sock_is_fd(fd));
        // The marker 0x55 shows that the readiness check leaves the caller's value alone when the
        // descriptor is not one of its own.
        int16_t rev = 0x55;
        EXPECT_EQ(ldn_sock_poll_ready(fd, 0x1, &rev), 0);
        EXPECT_EQ(rev, 0x55);
        uint64_t v = 0;
        EXPECT_EQ(sk_eventfd_take(fd, &v), -1);
        EXPECT_EQ(sk_eventfd_add(fd, 1), -1);
        EXPECT_EQ((int)call("_ZN2nn6socket5CloseEi", {(uint64_t)fd}), -1);
    }
}

TEST(SockTable, NonBlockingReceiveWithNothingWaitingGives35AndPollSeesTheDatagram) {
    const int fd = bound_socket(0);
    int32_t on = 1;
    // Has to be on before the receive below, which finds an empty queue and is expected to return
    // at once with an error.
    EXPECT_EQ(ldn_sock_setsockopt(fd, 0xFFFF, 0x1022, &on, 4), 0);
    uint8_t buf[8];
    // Null is accepted for the sender's address and its length when the caller does not want them.
    EXPECT_EQ(ldn_sock_recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ldn_sock_last_errno(), SK_EWOULDBLOCK);

    uint16_t game = 0, real = 0;
    ASSERT_TRUE(ldn_sock_ports(fd, &game, &real));
    // Both results start as 0x7F, so reading 0 afterwards proves that Poll overwrote them,
    // including the one for 16448, which is not an open descriptor.
    PollFd p[2] = {{fd, 0x1, 0x7F}, {16448, 0x1, 0x7F}};
    EXPECT_EQ(sk_poll_fds(p, 2, 0), 0);
    EXPECT_EQ(p[0].revents, 0);
    EXPECT_EQ(p[1].revents, 0);
    const std::vector<uint8_t> self = gaddr(0x7F000001, real);
    EXPECT_EQ(ldn_sock_sendto(fd, "abc", 3, 0, self.data()), 3);
    // The result counts the ready entries. The entry that is not open adds nothing and does not
    // make the whole call fail.
    EXPECT_EQ(sk_poll_fds(p, 2, 1000), 1);
    EXPECT_EQ(p[0].revents, 0x1);
    std::vector<uint8_t> src(16);
    uint32_t len = 16;
    EXPECT_EQ(ldn_sock_recvfrom(fd, buf, sizeof buf, 0, src.data(), &len), 3);
    // Not a member: the real sender as it is.
    EXPECT_EQ(src, gaddr(0x7F000001, real));
    EXPECT_EQ(ldn_sock_close(fd), 0);
}

// A negative time does not mean waiting for ever here: with nothing ready the call comes back with
// 0. Only the lower limit of the wait is checked, since a busy machine may take longer.
TEST(SockPoll, NegativeTimeOutWaitsAtLeast100MsAndZeroMakesOnePass) {
    const int e = sk_eventfd_make(0, 0);
    PollFd p{e, 0x1, 0};
    const uint64_t t0 = plat_now_ns();
    EXPECT_EQ(sk_poll_fds(&p, 1, -1), 0);
    // 100000000 nanoseconds are 100 ms.
    EXPECT_GE(plat_now_ns() - t0, 100000000u);
    EXPECT_EQ(sk_poll_fds(&p, 1, 0), 0);
    // An empty list may be passed as null.
    EXPECT_EQ(sk_poll_fds(nullptr, 0, 0), 0);
    EXPECT_EQ(sk_eventfd_add(e, 1), 0);
    // The count of 1 is already there, so the negative time no longer matters and the entry is
    // reported.
    EXPECT_EQ(sk_poll_fds(&p, 1, -1), 1);
    EXPECT_EQ(p.revents, 0x1);
    // The event still holds its count, but only 0x1 reports that; asking for 0x4 alone finds
    // nothing ready.
    p.events = 0x4;
    EXPECT_EQ(sk_poll_fds(&p, 1, 0), 0);
    // The guest closes event descriptors and sockets through the same Close call.
    EXPECT_EQ((int)call("_ZN2nn6socket5CloseEi", {(uint64_t)e}), 0);
}

TEST(SockEventFd, SemaphoreAndNormalModes) {
    struct Case {
        uint32_t flags;
        std::vector<int64_t> reads;  // value read, or -1 for a refusal
    };
    // Both cases start with a count of 3. With flag 1 each read takes 1, giving 1, 1, 1 and then a
    // refusal; with flag 0 the first read takes all 3 and the second is refused.
    const Case cases[] = {{1, {1, 1, 1, -1}}, {0, {3, -1}}};
    for (const Case& k : cases) {
        const int e = sk_eventfd_make(3, k.flags);
        ASSERT_GE(e, SK_EFD_BASE);
        for (int64_t want : k.reads) {
            uint64_t v = 0;
            const int r = sk_eventfd_take(e, &v);
            EXPECT_EQ(r == 0 ? (int64_t)v : -1, want);
        }
        // Adding after the count has run out makes the descriptor readable again. Of the 2 added,
        // the next read gets 1 with the flag and 2 without it.
        EXPECT_EQ(sk_eventfd_add(e, 2), 0);
        uint64_t v = 0;
        EXPECT_EQ(sk_eventfd_take(e, &v), 0);
        EXPECT_EQ(v, k.flags ? 1u : 2u);
        EXPECT_EQ((int)call("_ZN2nn6socket5CloseEi", {(uint64_t)e}), 0);
    }
}

// Like the socket table, this one has to be empty at the start, since the first descriptor is
// expected to be SK_EFD_BASE and the last one 63 above it.
TEST(SockEventFd, ASixtyFifthGivesMinusOne) {
    std::vector<int> e;
    for (int i = 0; i < SK_EFDS; ++i) e.push_back(sk_eventfd_make(0, 0));
    EXPECT_EQ(e.front(), SK_EFD_BASE);
    EXPECT_EQ(e.back(), SK_EFD_BASE + 63);
    EXPECT_EQ(sk_eventfd_make(0, 0), -1);
    for (int fd : e) EXPECT_EQ((int)call("_ZN2nn6socket5CloseEi", {(uint64_t)fd}), 0);
}

// The hold answer is state kept between calls: a submit sets it, the first read returns 1 and
// clears it, and a cancel clears it unread. The first check needs that state to be clear, so no
// earlier test may leave a submit unread.
TEST(SockNifm, HoldReadsOnceAfterASubmitAndLookUpsAreRefused) {
    EXPECT_EQ(call("_ZN2nn4nifm22IsNetworkRequestOnHoldEv", {}), 0u);
    call("_ZN2nn4nifm20SubmitNetworkRequestEv", {});
    EXPECT_EQ(call("_ZN2nn4nifm22IsNetworkRequestOnHoldEv", {}), 1u);
    EXPECT_EQ(call("_ZN2nn4nifm22IsNetworkRequestOnHoldEv", {}), 0u);
    call("_ZN2nn4nifm20SubmitNetworkRequestEv", {});
    call("_ZN2nn4nifm20CancelNetworkRequestEv", {});
    EXPECT_EQ(call("_ZN2nn4nifm22IsNetworkRequestOnHoldEv", {}), 0u);

    for (const char* sym : {"_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_",
                            "_ZN2nn6socket11GetAddrInfoEPKcS2_PKNS0_8AddrInfoEPPS3_"}) {
        // Starts out as its own address, which is not null, so the check below proves that the
        // refused look-up really stored null in it.
        void* list = (void*)&list;
        EXPECT_EQ(call(sym, {(uint64_t)(uintptr_t) "example", 0, 0, (uint64_t)(uintptr_t)&list}), 4u);
        EXPECT_EQ(list, nullptr);
        // A null place for the result list must be tolerated and gives the same answer.
        EXPECT_EQ(call(sym, {0, 0, 0, 0}), 4u);
    }
}

// Guest memory is set up first because the returned text has to live there.
TEST(SockNifm, GaiStrErrorIsOneTextInGuestMemory) {
    game_host_load();
    mem_init();
    const uint64_t text = call("_ZN2nn6socket11GAIStrErrorENS0_7AiErrnoE", {4});
    // Fatal, because the address is used directly as a host pointer further down.
    ASSERT_NE(text, 0u);
    EXPECT_EQ(text % 16, 0u);
    EXPECT_STREQ((const char*)(uintptr_t)text, "network unavailable");
    // A different error number gives back the very same address, so the text does not depend on
    // the number and is not placed again for each call.
    EXPECT_EQ(call("_ZN2nn6socket11GAIStrErrorENS0_7AiErrnoE", {8}), text);
}

// Switches modes in the middle of the test, so it also shows that KEZ_NET takes effect on the next
// call and is not fixed at the first use.
TEST(SockOffline, SocketsFailWith50AndLocalPlayAnswers674) {
    plat_setenv("KEZ_NET", "offline");
    EXPECT_EQ((int)call("_ZN2nn6socket6SocketEiii", {2, 2, 0}), -1);
    EXPECT_EQ(call("_ZN2nn6socket12GetLastErrnoEv", {}), 50u);
    EXPECT_EQ(call("_ZN2nn3ldn10InitializeEv", {}), 674u);
    EXPECT_EQ(call("_ZN2nn3ldn6RejectENS0_11Ipv4AddressE", {}), 674u);
    EXPECT_EQ(call("_ZN2nn4nifm18IsNetworkAvailableEv", {}), 0u);
    // Both start as 7, so the zeros checked below prove that the outputs are cleared even though
    // the call itself answers 674.
    uint32_t ip = 7, mask = 7;
    EXPECT_EQ(call("_ZN2nn4nifm22GetCurrentIpConfigInfoEPNS_6socket6InAddrES3_S3_S3_S3_",
                   {(uint64_t)(uintptr_t)&ip, (uint64_t)(uintptr_t)&mask, 0, 0, 0}),
              674u);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(mask, 0u);
    // The environment belongs to the whole process, so tests running after this one would see
    // offline answers if this were left out.
    plat_setenv("KEZ_NET", "");
    EXPECT_EQ(call("_ZN2nn3ldn6RejectENS0_11Ipv4AddressE", {}), 0u);
    const int fd = (int)call("_ZN2nn6socket6SocketEiii", {2, 2, 0});
    EXPECT_GE(fd, SK_FD_BASE);
    EXPECT_EQ((int)call("_ZN2nn6socket5CloseEi", {(uint64_t)fd}), 0);
}

TEST(SockRows, EveryRowIsRegisteredUnderItsSignature) {
    // Each pair is the mangled symbol and its readable signature. Long texts are split into
    // neighbouring literals that the compiler joins, so a comma slipped in between would break the
    // pair. Calls such as Socket and SendTo appear twice, since plain integer and enum parameters
    // mangle differently and each form needs its own row.
    const char* rows[][2] = {
        {"_ZN2nn3ldn10InitializeEv", "nn::ldn::Initialize()"},
        {"_ZN2nn3ldn8FinalizeEv", "nn::ldn::Finalize()"},
        {"_ZN2nn3ldn8GetStateEv", "nn::ldn::GetState()"},
        {"_ZN2nn3ldn22AttachStateChangeEventEPNS_2os15SystemEventTypeE",
         "nn::ldn::AttachStateChangeEvent(nn::os::SystemEventType*)"},
        {"_ZN2nn3ldn11OpenStationEv", "nn::ldn::OpenStation()"},
        {"_ZN2nn3ldn12CloseStationEv", "nn::ldn::CloseStation()"},
        {"_ZN2nn3ldn15OpenAccessPointEv", "nn::ldn::OpenAccessPoint()"},
        {"_ZN2nn3ldn16CloseAccessPointEv", "nn::ldn::CloseAccessPoint()"},
        {"_ZN2nn3ldn10DisconnectEv", "nn::ldn::Disconnect()"},
        {"_ZN2nn3ldn14DestroyNetworkEv", "nn::ldn::DestroyNetwork()"},
        {"_ZN2nn3ldn4ScanEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi",
         "nn::ldn::Scan(nn::ldn::NetworkInfo*, int*, int, nn::ldn::ScanFilter const&, int)"},
        {"_ZN2nn3ldn11ScanPrivateEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi",
         "nn::ldn::ScanPrivate(nn::ldn::NetworkInfo*, int*, int, nn::ldn::ScanFilter const&, int)"},
        {"_ZN2nn3ldn13CreateNetworkERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_10UserConfigE",
         "nn::ldn::CreateNetwork(nn::ldn::NetworkConfig const&, nn::ldn::SecurityConfig const&, nn::ldn::UserConfig "
         "const&)"},
        {"_ZN2nn3ldn20CreateNetworkPrivateERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_"
         "17SecurityParameterERKNS0_10UserConfigEiPKNS0_12AddressEntryE",
         "nn::ldn::CreateNetworkPrivate(nn::ldn::NetworkConfig const&, nn::ldn::SecurityConfig const&, "
         "nn::ldn::SecurityParameter const&, nn::ldn::UserConfig const&, int, nn::ldn::AddressEntry const*)"},
        {"_ZN2nn3ldn7ConnectERKNS0_11NetworkInfoERKNS0_14SecurityConfigERKNS0_10UserConfigEiNS0_13ConnectOptionE",
         "nn::ldn::Connect(nn::ldn::NetworkInfo const&, nn::ldn::SecurityConfig const&, nn::ldn::UserConfig const&, "
         "int, nn::ldn::ConnectOption)"},
        {"_ZN2nn3ldn14GetNetworkInfoEPNS0_11NetworkInfoE", "nn::ldn::GetNetworkInfo(nn::ldn::NetworkInfo*)"},
        {"_ZN2nn3ldn14GetIpv4AddressEPNS0_11Ipv4AddressEPNS0_10SubnetMaskE",
         "nn::ldn::GetIpv4Address(nn::ldn::Ipv4Address*, nn::ldn::SubnetMask*)"},
        {"_ZN2nn3ldn20GetSecurityParameterEPNS0_17SecurityParameterE",
         "nn::ldn::GetSecurityParameter(nn::ldn::SecurityParameter*)"},
        {"_ZN2nn3ldn16SetAdvertiseDataEPKvm", "nn::ldn::SetAdvertiseData(void const*, unsigned long)"},
        {"_ZN2nn3ldn19GetDisconnectReasonEv", "nn::ldn::GetDisconnectReason()"},
        {"_ZN2nn3ldn11SetProtocolENS0_8ProtocolE", "nn::ldn::SetProtocol(nn::ldn::Protocol)"},
        {"_ZN2nn3ldn20AddAcceptFilterEntryENS0_10MacAddressE", "nn::ldn::AddAcceptFilterEntry(nn::ldn::MacAddress)"},
        {"_ZN2nn3ldn22SetStationAcceptPolicyENS0_12AcceptPolicyE",
         "nn::ldn::SetStationAcceptPolicy(nn::ldn::AcceptPolicy)"},
        {"_ZN2nn3ldn6RejectENS0_11Ipv4AddressE", "nn::ldn::Reject(nn::ldn::Ipv4Address)"},
        {"_ZN2nn4nifm10InitializeEv", "nn::nifm::Initialize()"},
        {"_ZN2nn4nifm18IsNetworkAvailableEv", "nn::nifm::IsNetworkAvailable()"},
        {"_ZN2nn4nifm20SubmitNetworkRequestEv", "nn::nifm::SubmitNetworkRequest()"},
        {"_ZN2nn4nifm20CancelNetworkRequestEv", "nn::nifm::CancelNetworkRequest()"},
        {"_ZN2nn4nifm22IsNetworkRequestOnHoldEv", "nn::nifm::IsNetworkRequestOnHold()"},
        {"_ZN2nn4nifm22GetCurrentIpConfigInfoEPNS_6socket6InAddrES3_S3_S3_S3_",
         "nn::nifm::GetCurrentIpConfigInfo(nn::socket::InAddr*, nn::socket::InAddr*, nn::socket::InAddr*, "
         "nn::socket::InAddr*, nn::socket::InAddr*)"},
        {"_ZN2nn4nifm22GetCurrentProxySettingEPNS0_12ProxySettingE",
         "nn::nifm::GetCurrentProxySetting(nn::nifm::ProxySetting*)"},
        {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", "nn::nifm::HandleNetworkRequestErrorResult()"},
        {"_ZN2nn4nifm19SetLocalNetworkModeEb", "nn::nifm::SetLocalNetworkMode(bool)"},
        {"_ZN2nn6socket10InitializeERKNS0_6ConfigE", "nn::socket::Initialize(nn::socket::Config const&)"},
        {"_ZN2nn6socket8FinalizeEv", "nn::socket::Finalize()"},
        {"_ZN2nn6socket13IsInitializedEv", "nn::socket::IsInitialized()"},
        {"_ZN2nn6socket12GetLastErrnoEv", "nn::socket::GetLastErrno()"},
        {"_ZN2nn6socket12GetLastErrorEv", "nn::socket::GetLastError()"},
        {"_ZN2nn6socket6SocketENS0_6FamilyENS0_4TypeENS0_8ProtocolE",
         "nn::socket::Socket(nn::socket::Family, nn::socket::Type, nn::socket::Protocol)"},
        {"_ZN2nn6socket6SocketEiii", "nn::socket::Socket(int, int, int)"},
        {"_ZN2nn6socket4BindEiPK8sockaddrj", "nn::socket::Bind(int, sockaddr const*, unsigned int)"},
        {"_ZN2nn6socket4BindEiPKNS0_8SockAddrEj", "nn::socket::Bind(int, nn::socket::SockAddr const*, unsigned int)"},
        {"_ZN2nn6socket10SetSockOptEiNS0_5LevelENS0_6OptionEPKvj",
         "nn::socket::SetSockOpt(int, nn::socket::Level, nn::socket::Option, void const*, unsigned int)"},
        {"_ZN2nn6socket6SendToEiPKvmiPK8sockaddrj",
         "nn::socket::SendTo(int, void const*, unsigned long, int, sockaddr const*, unsigned int)"},
        {"_ZN2nn6socket6SendToEiPKvmNS0_7MsgFlagEPKNS0_8SockAddrEj",
         "nn::socket::SendTo(int, void const*, unsigned long, nn::socket::MsgFlag, nn::socket::SockAddr const*, "
         "unsigned int)"},
        {"_ZN2nn6socket8RecvFromEiPvmiP8sockaddrPj",
         "nn::socket::RecvFrom(int, void*, unsigned long, int, sockaddr*, unsigned int*)"},
        {"_ZN2nn6socket8RecvFromEiPvmNS0_7MsgFlagEPNS0_8SockAddrEPj",
         "nn::socket::RecvFrom(int, void*, unsigned long, nn::socket::MsgFlag, nn::socket::SockAddr*, unsigned "
         "int*)"},
        {"_ZN2nn6socket8ShutdownEii", "nn::socket::Shutdown(int, int)"},
        {"_ZN2nn6socket5CloseEi", "nn::socket::Close(int)"},
        {"_ZN2nn6socket4PollEP6pollfdmi", "nn::socket::Poll(pollfd*, unsigned long, int)"},
        {"_ZN2nn6socket7EventFdEmNS0_12EventFdFlagsE", "nn::socket::EventFd(unsigned long, nn::socket::EventFdFlags)"},
        {"_ZN2nn6socket11EventFdReadEiPm", "nn::socket::EventFdRead(int, unsigned long*)"},
        {"_ZN2nn6socket12EventFdWriteEim", "nn::socket::EventFdWrite(int, unsigned long)"},
        {"_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_",
         "nn::socket::GetAddrInfo(char const*, char const*, addrinfo const*, addrinfo**)"},
        {"_ZN2nn6socket11GetAddrInfoEPKcS2_PKNS0_8AddrInfoEPPS3_",
         "nn::socket::GetAddrInfo(char const*, char const*, nn::socket::AddrInfo const*, nn::socket::AddrInfo**)"},
        {"_ZN2nn6socket12FreeAddrInfoEP8addrinfo", "nn::socket::FreeAddrInfo(addrinfo*)"},
        {"_ZN2nn6socket11GAIStrErrorENS0_7AiErrnoE", "nn::socket::GAIStrError(nn::socket::AiErrno)"},
        {"_ZN2nn6socket12FreeAddrInfoEPNS0_8AddrInfoE", "nn::socket::FreeAddrInfo(nn::socket::AddrInfo*)"},
    };
    for (const auto& r : rows) expect_override_row(r[0], r[1]);
}

}  // namespace
