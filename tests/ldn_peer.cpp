// One local-play instance per process, scripted on standard input one command a line; each
// command answers one line (or a few, ended by "end") on standard output. Sends to any address
// but 127.0.0.1 are dropped (the platform's loopback-only seam).
//
//   init | open_ap | open_station | create <max> <name> | destroy | leave | state | base | port
//   scan <max>              networks heard: "scan <res> <n>", then "net <i> <name> <count>/<max>"
//   connect <i|-1> <name>   to scan entry i, or to an unknown network (-1)
//   net                     the members as the syncs carry them, then "end"
//   wait_count <n>          waits (at most 60 s, a hang's bound) until the network has n members
//   quit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/ldn.h"
#include "platform/platform.h"

namespace {

LdnNetworkInfo g_found[LDN_SCAN_CACHE];
int g_nfound;

std::string name33(const char* raw) { return std::string(raw, strnlen(raw, LDN_NAME_BYTES)); }

void print_net() {
    SyncPayload p;
    ldn_snapshot(&p);
    printf("count %u max %u adv %u\n", p.net.ldn.node_count, p.net.ldn.node_count_max, p.net.ldn.advertise_data_size);
    for (int n = 0; n < LDN_NODES; ++n) {
        const LdnNodeInfo& node = p.net.ldn.nodes[n];
        if (!node.is_connected) continue;
        printf("node %d %s ip %08x peer %d:%u", n, name33(node.user_name).c_str(), node.ipv4_addr, p.peers[n].active,
               p.peers[n].ctrl_port);
        for (const PortMapping& m : p.ports[n])
            if (m.game_port) printf(" %u>%u", m.game_port, m.real_port);
        printf("\n");
    }
    printf("end\n");
}

}  // namespace

int main() {
    plat_udp_loopback_only(1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0}, name[64] = {0};
        int a = 0;
        const int got = sscanf(line, "%31s %d %63s", cmd, &a, name);
        if (got < 1) continue;
        const std::string c = cmd;
        if (c == "quit") break;
        if (c == "init") {
            printf("init %u\n", ldn_initialize());
        } else if (c == "open_ap") {
            printf("open_ap %u\n", ldn_open_access_point());
        } else if (c == "open_station") {
            printf("open_station %u\n", ldn_open_station());
        } else if (c == "create") {
            LdnNetworkConfig cfg{};
            memcpy(cfg.intent_id, "kez-ldn-peer-app", 16);
            cfg.node_count_max = (uint8_t)a;
            LdnUserConfig user{};
            memcpy(user.user_name, name, strnlen(name, sizeof user.user_name - 1));
            const uint32_t r = ldn_create_network(&cfg, nullptr, &user);
            printf("create %u port %u\n", r, ldn_ctrl_port());
        } else if (c == "destroy") {
            printf("destroy %u\n", ldn_destroy_network());
        } else if (c == "leave") {
            const uint32_t r = ldn_disconnect();
            printf("leave %u state %u\n", r, ldn_get_state());
        } else if (c == "state") {
            printf("state %u node %d\n", ldn_get_state(), ldn_my_node());
        } else if (c == "base") {
            printf("base %u\n", ldn_base_port());
        } else if (c == "port") {
            printf("port %u\n", ldn_ctrl_port());
        } else if (c == "scan") {
            int32_t n = -1;
            const uint32_t r = ldn_scan(g_found, &n, a, nullptr);
            g_nfound = n > 0 ? n : 0;
            printf("scan %u %d\n", r, n);
            for (int i = 0; i < g_nfound; ++i)
                printf("net %d %s %u/%u\n", i, name33(g_found[i].ldn.nodes[0].user_name).c_str(),
                       g_found[i].ldn.node_count, g_found[i].ldn.node_count_max);
        } else if (c == "connect") {
            LdnNetworkInfo unknown{};
            const LdnNetworkInfo* info = a >= 0 && a < g_nfound ? &g_found[a] : &unknown;
            LdnUserConfig user{};
            memcpy(user.user_name, name, strnlen(name, sizeof user.user_name - 1));
            const uint32_t r = ldn_connect(info, nullptr, &user);
            printf("connect %u state %u node %d\n", r, ldn_get_state(), ldn_my_node());
        } else if (c == "net") {
            print_net();
        } else if (c == "wait_count") {
            SyncPayload p;
            for (int i = 0; i < 6000; ++i) {
                ldn_snapshot(&p);
                if (p.net.ldn.node_count == a) break;
                plat_sleep_ms(10);
            }
            printf("count %u\n", p.net.ldn.node_count);
        } else {
            printf("unknown %s\n", cmd);
        }
    }
    return 0;
}
