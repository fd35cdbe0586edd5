// Datagrams a second through the socket overrides' SendTo and RecvFrom, with the destination
// 10.114.0.2 translated to a member's real endpoint, beside raw loopback UDP sendto/recvfrom of
// the same size. Every datagram goes to 127.0.0.1 (the loopback-only seam drops anything else).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "services/ldn.h"
#include "services/ov_ldn.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("items_per_second");

namespace {

constexpr size_t SIZE = 256;

// A guest socket address.
void gaddr(uint8_t* a, uint32_t ip, uint16_t port) {
    memset(a, 0, 16);
    a[0] = 16;
    a[1] = 2;
    a[2] = (uint8_t)(port >> 8);
    a[3] = (uint8_t)port;
    for (int i = 0; i < 4; ++i) a[4 + i] = (uint8_t)(ip >> (24 - 8 * i));
}

// This process hosts a network; a control socket joins it as member 1 and maps member 1's game
// port 7000 to the real port of socket to. 0 when the network could not be made.
int host_with_member(int to, PlatSock* ctrl) {
    plat_udp_loopback_only(1);
    PlatSock probe = plat_udp_open();
    uint16_t free_port = 0;
    plat_udp_bind(probe, 0, &free_port);
    plat_sock_close(probe);
    plat_setenv("KEZ_LDN_PORT", std::to_string(free_port).c_str());
    if (ldn_initialize() != LDN_RES_OK) return 0;
    LdnNetworkConfig cfg{};
    memcpy(cfg.intent_id, "kez-sock-bench-a", 16);
    LdnUserConfig me{};
    memcpy(me.user_name, "host", 4);
    if (ldn_create_network(&cfg, nullptr, &me) != LDN_RES_OK) return 0;
    const uint16_t host = ldn_ctrl_port();
    *ctrl = plat_udp_open();
    uint16_t cport = 0;
    plat_udp_bind(*ctrl, 0, &cport);
    uint8_t pkt[sizeof(PktHdr) + sizeof(LdnUserConfig)];
    const PktHdr join{LDN_MAGIC, PKT_JOIN_REQ, -1, cport, 0, (uint16_t)sizeof(LdnUserConfig)};
    LdnUserConfig u{};
    memcpy(u.user_name, "one", 3);
    memcpy(pkt, &join, sizeof join);
    memcpy(pkt + sizeof join, &u, sizeof u);
    plat_udp_send(*ctrl, pkt, sizeof pkt, PLAT_IP_LOOPBACK, host);
    uint16_t game = 0, real = 0;
    ldn_sock_ports(to, &game, &real);
    const PktHdr map{LDN_MAGIC, PKT_PORT_MAP, 1, 7000, real, 0};
    for (int i = 0; i < 400; ++i) {
        plat_udp_send(*ctrl, &map, sizeof map, PLAT_IP_LOOPBACK, host);
        plat_sleep_ms(5);
        SyncPayload s;
        ldn_snapshot(&s);
        if (s.peers[1].active && s.ports[1][0].game_port == 7000 && s.ports[1][0].real_port == real) return 1;
    }
    return 0;
}

void BM_SockSendRecvTranslated(benchmark::State& st) {
    const int from = ldn_sock_socket(2, 2, 17), to = ldn_sock_socket(2, 2, 17);
    uint8_t any[16];
    gaddr(any, 0, 0);
    ldn_sock_bind(from, any, 16);
    ldn_sock_bind(to, any, 16);
    // Loopback delivers at once; a datagram that went astray ends the run instead of a wait.
    const int32_t on = 1;
    ldn_sock_setsockopt(to, 0xFFFF, 0x1022, &on, 4);
    PlatSock ctrl = PLAT_SOCK_NONE;
    if (!host_with_member(to, &ctrl)) {
        st.SkipWithError("no local-play network");
        return;
    }
    uint8_t dst[16], src[16], buf[SIZE] = {};
    gaddr(dst, 0x0A720002, 7000);
    for (auto _ : st) {
        if (ldn_sock_sendto(from, buf, SIZE, 0, dst) != (int64_t)SIZE) st.SkipWithError("send");
        uint32_t len = 16;
        if (ldn_sock_recvfrom(to, buf, SIZE, 0, src, &len) != (int64_t)SIZE) st.SkipWithError("receive");
    }
    st.SetItemsProcessed(st.iterations());
    ldn_sock_close(from);
    ldn_sock_close(to);
    ldn_destroy_network();
    plat_sock_close(ctrl);
}
BENCHMARK(BM_SockSendRecvTranslated);

void BM_RawLoopbackSendRecv(benchmark::State& st) {
    const int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(b, (sockaddr*)&to, sizeof to);
    socklen_t tl = sizeof to;
    getsockname(b, (sockaddr*)&to, &tl);
    uint8_t buf[SIZE] = {};
    for (auto _ : st) {
        if (sendto(a, buf, SIZE, 0, (sockaddr*)&to, sizeof to) != (ssize_t)SIZE) st.SkipWithError("send");
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        if (recvfrom(b, buf, SIZE, 0, (sockaddr*)&from, &fl) != (ssize_t)SIZE) st.SkipWithError("receive");
    }
    st.SetItemsProcessed(st.iterations());
    close(a);
    close(b);
}
BENCHMARK(BM_RawLoopbackSendRecv);

}  // namespace
