// Local play over UDP: the state machine, the "LDN1" control protocol and the "ldn_ctrl" thread.
//
// Lock: one PlatMutex g_lock guards every field of `L` (state, network, members, port maps, the
// scan cache, the socket table). The operations take it themselves and never wait while holding
// it: scan and connect release it and give the virtual core up for their waits. The control
// thread waits in poll without the lock and holds it only while it handles one datagram, its
// replies and syncs included. The state event is signalled after the lock is released. Under
// g_lock only the platform's UDP calls are made (the loopback seam's lock nests inside).
//
// The control socket's handle never changes once made: the thread reads it once. An instance
// that hosts after it scanned or joined on a port of its own puts a socket bound to the base
// port behind the same handle, so that other instances' scans find its network.
//
// Peers are not trusted with memory: every datagram goes through ldn_parse (no state) first, so
// a member number always indexes within the tables and a network info from a peer never claims
// more nodes, SSID bytes or advertise data than the records hold. Nor with bandwidth: scan
// answers, joins and port maps are answered within a budget per source. Trust is the LAN's (see
// the header): a host's syncs steer a station's game traffic to the endpoints they list. Member 0
// is entered as 127.0.0.1, which is right for instances on one machine.
#include "services/ldn.h"

#include <algorithm>
#include <cstring>

#include "base/cfg.h"
#include "core/kernel.h"
#include "base/log.h"

namespace {

constexpr size_t RECV_BUF = 2316;
constexpr uint32_t SCAN_WAIT_MS = 200;
constexpr int CONNECT_TRIES = 50;
constexpr uint32_t CONNECT_WAIT_MS = 20;
constexpr uint32_t CTRL_POLL_MS = 5;
// A station's wait for the host to confirm its port pairs: the host's control thread answers a
// port map at once; the bound is for a host that is gone.
constexpr int CONFIRM_TRIES = 100;
constexpr uint32_t CONFIRM_WAIT_MS = 20;
constexpr int CONFIRM_RESEND = 10;  // waits between announcements (a port map can be lost)

struct ScanEntry {
    LdnNetworkInfo net;
    uint32_t host_ip;  // network order
    uint16_t host_port;
};

struct Ldn {
    uint32_t state;
    int8_t my_node = -1;
    uint64_t state_event;
    PlatSock ctrl_sock = PLAT_SOCK_NONE;
    uint16_t ctrl_port;
    int ctrl_started;
    int wsa_ok;
    LdnNetworkInfo net;
    PeerEndpoint peers[LDN_NODES];
    PortMapping ports[LDN_NODES][LDN_PORT_PAIRS];
    PortMapping host_row[LDN_PORT_PAIRS];  // a station's own pairs as the host's last sync carried them
    ScanEntry scan_cache[LDN_SCAN_CACHE];
    int scan_n;
    uint32_t host_ip;
    uint16_t host_port;
    int join_wait;  // a connect waits for its join response
    LdnRate rate;      // scan answers
    LdnRate ctl_rate;  // joins and port maps, each answered with a sync to every member
    int refusals_logged;
    LdnSock socks[LDN_SOCKS];
    uint8_t out[sizeof(PktHdr) + sizeof(SyncPayload)];  // datagram being sent
};

PlatMutex g_lock;
Ldn L;

bool offline() {
    return strcmp(cfg_word("KEZ_NET"), "offline") == 0;
}

void signal_state(uint64_t ev) {
    if (ev) kern_signal_system_event(ev);
}

// Peer names are logged cut inside their 33 bytes and with control bytes shown as '?'.
void name_of(const char* raw, char out[LDN_NAME_BYTES + 1]) {
    size_t i = 0;
    for (; i < (size_t)LDN_NAME_BYTES && raw[i]; ++i) {
        unsigned char c = (unsigned char)raw[i];
        out[i] = c < 0x20 || c == 0x7F ? '?' : (char)c;
    }
    out[i] = 0;
}

void send_locked(uint32_t ip, uint16_t port, uint8_t type, int8_t node, uint16_t a, uint16_t b,
                 const void* payload, uint16_t len) {
    if (L.ctrl_sock == PLAT_SOCK_NONE) return;
    PktHdr h{LDN_MAGIC, type, node, a, b, len};
    memcpy(L.out, &h, sizeof h);
    if (len) memcpy(L.out + sizeof h, payload, len);
    plat_udp_send(L.ctrl_sock, L.out, sizeof h + len, ip, port);  // failures are ignored
}

void snapshot_locked(SyncPayload* p) {
    memcpy(&p->net, &L.net, sizeof L.net);
    memcpy(p->peers, L.peers, sizeof L.peers);
    memcpy(p->ports, L.ports, sizeof L.ports);
}

void broadcast_sync_locked() {
    static SyncPayload snap;  // guarded by g_lock
    snapshot_locked(&snap);
    for (int n = 1; n < LDN_NODES; ++n)
        if (snap.net.ldn.nodes[n].is_connected && snap.peers[n].active)
            send_locked(snap.peers[n].real_ip, snap.peers[n].ctrl_port, PKT_SYNC, (int8_t)n, 0, 0, &snap,
                        sizeof snap);
}

void ctrl_thread(void*);

// A non-blocking broadcast UDP socket bound to port (0: any); PLAT_SOCK_NONE when it cannot be.
PlatSock ctrl_socket(uint16_t port, uint16_t* bound) {
    PlatSock s = plat_udp_open();
    if (s == PLAT_SOCK_NONE) return s;
    plat_sock_broadcast(s, 1);
    plat_sock_nonblocking(s, 1);
    if (!plat_udp_bind(s, port, bound)) {
        plat_sock_close(s);
        return PLAT_SOCK_NONE;
    }
    return s;
}

void ensure_ctrl_started_locked(bool prefer_host_port) {
    if (!L.wsa_ok) L.wsa_ok = plat_net_start();
    if (!L.wsa_ok) return;
    const uint16_t base = ldn_base_port();
    uint16_t port = 0;
    if (L.ctrl_sock != PLAT_SOCK_NONE) {
        // An instance that scanned or joined before it hosts holds a port of its own, where no
        // scan looks: it takes the base port now, as if it had hosted first. The control thread
        // keeps its handle, which names the new socket from now on.
        if (!prefer_host_port || L.ctrl_port == base) return;
        PlatSock s = ctrl_socket(base, &port);
        if (s == PLAT_SOCK_NONE || !plat_sock_replace(L.ctrl_sock, s)) return;  // another host has it
    } else {
        PlatSock s = ctrl_socket(prefer_host_port ? base : 0, &port);
        if (s == PLAT_SOCK_NONE && prefer_host_port) s = ctrl_socket(0, &port);
        if (s == PLAT_SOCK_NONE) return;
        __atomic_store_n(&L.ctrl_sock, s, __ATOMIC_RELEASE);
        if (!L.ctrl_started) L.ctrl_started = plat_thread_spawn(ctrl_thread, nullptr, "ldn_ctrl", 0);
    }
    L.ctrl_port = port;
    rt_log("ldn: control UDP socket bound on port %u", (unsigned)port);
}

void recount_locked() {
    int n = 0;
    for (const LdnNodeInfo& node : L.net.ldn.nodes) n += node.is_connected != 0;
    L.net.ldn.node_count = (uint8_t)n;
}

bool from_member_locked(int node, uint32_t ip, uint16_t port) {
    const PeerEndpoint& p = L.peers[node];
    return p.active && p.real_ip == ip && p.ctrl_port == port;
}

// Joins and port maps of one source within its budget: each draws a sync to every member, so an
// unbounded stream of 12-byte datagrams would turn into a thousand times as many bytes. The first
// refusal of each source is logged (a few dozen sources at most: forged ones can be endless).
bool ctl_allowed_locked(uint32_t ip, uint16_t port) {
    int first = 0;
    if (ldn_rate_allow(&L.ctl_rate, ip, plat_now_ns(), port, &first)) return true;
    if (first && L.refusals_logged < LDN_RATE_SOURCES) {
        ++L.refusals_logged;
        const uint8_t* b = (const uint8_t*)&ip;
        rt_log("ldn: dropping joins and port maps from %u.%u.%u.%u:%u beyond %d a second", b[0], b[1], b[2], b[3],
               (unsigned)port, (int)LDN_RATE_PER_SOURCE);
    }
    return false;
}

// Handles one parsed datagram under g_lock; returns whether the state event is to be signalled.
bool handle_locked(const LdnPacket& pk, uint32_t ip, uint16_t port) {
    const PktHdr& h = pk.hdr;
    switch (h.type) {
    case PKT_SCAN_REQ:
        if (L.state != LDN_STATE_ACCESS_POINT_CREATED || !ldn_rate_allow(&L.rate, ip, plat_now_ns())) return false;
        send_locked(ip, port, PKT_SCAN_RSP, 0, L.ctrl_port, 0, &L.net, sizeof L.net);
        return false;
    case PKT_SCAN_RSP: {
        LdnNetworkInfo net;
        memcpy(&net, pk.payload, sizeof net);
        int at = 0;
        while (at < L.scan_n && memcmp(&L.scan_cache[at].net.network_id, &net.network_id, sizeof net.network_id))
            ++at;
        if (at == L.scan_n) {
            if (L.scan_n == LDN_SCAN_CACHE) return false;
            ++L.scan_n;
        }
        ScanEntry& e = L.scan_cache[at];
        e.net = net;
        e.host_ip = ip;
        e.host_port = h.port_a ? h.port_a : port;
        return false;
    }
    case PKT_JOIN_REQ: {
        if (L.state != LDN_STATE_ACCESS_POINT_CREATED || L.net.ldn.node_count_max <= 1) return false;
        if (!ctl_allowed_locked(ip, port)) return false;
        const int limit = std::min<int>(L.net.ldn.node_count_max, LDN_NODES);
        int n = -1;
        for (int i = 1; i < limit && n < 0; ++i)
            if (from_member_locked(i, ip, port)) n = i;
        for (int i = 1; i < limit && n < 0; ++i)
            if (!L.net.ldn.nodes[i].is_connected) n = i;
        if (n < 0) return false;
        LdnUserConfig user;
        memcpy(&user, pk.payload, sizeof user);
        L.peers[n] = PeerEndpoint{ip, port, 1, 0};
        LdnNodeInfo& node = L.net.ldn.nodes[n];
        node = LdnNodeInfo{};
        node.ipv4_addr = LDN_NET_BASE | (uint32_t)(n + 1);
        const uint8_t mac[6] = {2, 0, 0, 0, 0, (uint8_t)(n + 1)};
        memcpy(node.mac, mac, 6);
        node.node_id = (int8_t)n;
        node.is_connected = 1;
        memcpy(node.user_name, user.user_name, sizeof node.user_name);
        recount_locked();
        static SyncPayload snap;  // guarded by g_lock
        snapshot_locked(&snap);
        send_locked(ip, port, PKT_JOIN_RSP, (int8_t)n, 0, 0, &snap, sizeof snap);
        broadcast_sync_locked();
        char name[LDN_NAME_BYTES + 1];
        name_of(node.user_name, name);
        const uint8_t* b = (const uint8_t*)&ip;
        rt_log("ldn: node %d (%s) joined from %u.%u.%u.%u:%u", n, name, b[0], b[1], b[2], b[3], (unsigned)port);
        return true;
    }
    case PKT_JOIN_RSP:
    case PKT_SYNC: {
        if (ip != L.host_ip || port != L.host_port) return false;
        // A join response only answers a connect that still waits for it; a sync only reaches a
        // member (one that left, or never joined, would take the old members back).
        if (h.type == PKT_JOIN_RSP && !L.join_wait) return false;
        if (h.type == PKT_SYNC && L.state != LDN_STATE_STATION_CONNECTED) return false;
        SyncPayload p;
        memcpy(&p, pk.payload, sizeof p);
        L.net = p.net;
        memcpy(L.peers, p.peers, sizeof L.peers);
        memcpy(L.ports, p.ports, sizeof L.ports);
        memcpy(L.host_row, p.ports[h.node_id], sizeof L.host_row);
        if (h.type == PKT_JOIN_RSP) {
            L.my_node = h.node_id;
            L.state = LDN_STATE_STATION_CONNECTED;
            L.join_wait = 0;
        }
        return true;
    }
    case PKT_LEAVE: {
        const int n = h.node_id;
        if (L.state != LDN_STATE_ACCESS_POINT_CREATED || !from_member_locked(n, ip, port)) return false;
        L.net.ldn.nodes[n] = LdnNodeInfo{};
        L.peers[n] = PeerEndpoint{};
        memset(L.ports[n], 0, sizeof L.ports[n]);
        recount_locked();
        broadcast_sync_locked();
        return true;
    }
    case PKT_PORT_MAP: {
        const int n = h.node_id;
        if (L.state != LDN_STATE_ACCESS_POINT_CREATED || !from_member_locked(n, ip, port)) return false;
        if (!ctl_allowed_locked(ip, port)) return false;
        PortMapping* pairs = L.ports[n];
        int at = -1;
        for (int k = 0; k < LDN_PORT_PAIRS && at < 0; ++k)
            if (pairs[k].game_port == h.port_a) at = k;
        for (int k = 0; k < LDN_PORT_PAIRS && at < 0; ++k)
            if (pairs[k].game_port == 0) at = k;
        if (at >= 0) pairs[at] = PortMapping{h.port_a, h.port_b};
        broadcast_sync_locked();
        return false;
    }
    }
    return false;
}

void ctrl_thread(void*) {
    static uint8_t buf[RECV_BUF];
    const PlatSock s = __atomic_load_n(&L.ctrl_sock, __ATOMIC_ACQUIRE);
    for (;;) {
        if (!plat_sock_wait(s, CTRL_POLL_MS)) continue;
        uint32_t ip = 0;
        uint16_t port = 0;
        const int64_t n = plat_udp_recv(s, buf, sizeof buf, &ip, &port);
        LdnPacket pk;
        if (n < 0 || !ldn_parse(buf, (size_t)n, &pk)) continue;
        plat_mutex_lock(&g_lock);
        const bool changed = handle_locked(pk, ip, port);
        const uint64_t ev = L.state_event;
        plat_mutex_unlock(&g_lock);
        if (changed) signal_state(ev);
    }
}

// Sets the state (and optionally the member number) under the lock, then signals.
void transition(uint32_t state, bool clear_node) {
    plat_mutex_lock(&g_lock);
    L.state = state;
    if (clear_node) L.my_node = -1;
    const uint64_t ev = L.state_event;
    plat_mutex_unlock(&g_lock);
    signal_state(ev);
}

}  // namespace

uint16_t ldn_base_port() {
    return (uint16_t)cfg_num("KEZ_LDN_PORT", LDN_DEFAULT_PORT, 1, 65534);
}

int ldn_enabled() { return offline() ? 0 : 1; }
int ldn_nifm_available() { return ldn_enabled(); }

uint32_t ldn_initialize() {
    if (offline()) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    if (!L.wsa_ok) L.wsa_ok = plat_net_start();
    plat_mutex_unlock(&g_lock);
    transition(LDN_STATE_INITIALIZED, true);
    rt_log("ldn: initialized (local play over UDP active)");
    return LDN_RES_OK;
}

void ldn_finalize() {
    plat_mutex_lock(&g_lock);
    L.state = LDN_STATE_NONE;
    L.my_node = -1;
    plat_mutex_unlock(&g_lock);
}

uint32_t ldn_get_state() {
    plat_mutex_lock(&g_lock);
    const uint32_t s = L.state;
    plat_mutex_unlock(&g_lock);
    return s;
}

void ldn_attach_state_event(uint64_t event_addr) {
    plat_mutex_lock(&g_lock);
    L.state_event = event_addr;
    plat_mutex_unlock(&g_lock);
}

uint32_t ldn_open_access_point() {
    if (offline()) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    ensure_ctrl_started_locked(true);
    plat_mutex_unlock(&g_lock);
    transition(LDN_STATE_ACCESS_POINT_OPENED, false);
    return LDN_RES_OK;
}

uint32_t ldn_close_access_point() {
    transition(LDN_STATE_INITIALIZED, true);
    return LDN_RES_OK;
}

uint32_t ldn_close_station() {
    transition(LDN_STATE_INITIALIZED, true);
    return LDN_RES_OK;
}

uint32_t ldn_open_station() {
    if (offline()) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    ensure_ctrl_started_locked(false);
    plat_mutex_unlock(&g_lock);
    transition(LDN_STATE_STATION_OPENED, false);
    return LDN_RES_OK;
}

uint32_t ldn_create_network(const LdnNetworkConfig* config, const LdnSecurityConfig* security,
                            const LdnUserConfig* user) {
    if (offline()) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    ensure_ctrl_started_locked(true);
    L.net = LdnNetworkInfo{};
    memset(L.peers, 0, sizeof L.peers);
    memset(L.ports, 0, sizeof L.ports);
    LdnNetworkInfo& net = L.net;
    net.ldn.node_count_max = LDN_NODES;
    if (config) {
        memcpy(net.network_id.raw, config->intent_id, sizeof net.network_id.raw);
        const uint64_t now = plat_now_ns();
        memcpy(net.network_id.session_id, &now, sizeof now);
        net.common.channel = config->channel ? config->channel : 6;
        // The records hold 8 members; a larger count would be refused by every station.
        if (config->node_count_max) net.ldn.node_count_max = std::min<uint8_t>(config->node_count_max, LDN_NODES);
        net.ldn.nodes[0].local_comm_version = (int16_t)config->local_comm_version;
    }
    if (security) net.ldn.security_mode = security->security_mode;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    memcpy(net.common.bssid, mac, 6);
    net.common.link_level = 3;
    net.common.network_type = 2;
    net.ldn.node_count = 1;
    LdnNodeInfo& me = net.ldn.nodes[0];
    me.ipv4_addr = LDN_NET_BASE | 1;
    memcpy(me.mac, mac, 6);
    me.node_id = 0;
    me.is_connected = 1;
    if (user) memcpy(me.user_name, user->user_name, sizeof me.user_name);
    L.peers[0] = PeerEndpoint{PLAT_IP_LOOPBACK, L.ctrl_port, 1, 0};
    L.my_node = 0;
    L.state = LDN_STATE_ACCESS_POINT_CREATED;
    (void)ldn_announce_ports_locked();
    const uint64_t ev = L.state_event;
    const unsigned port = L.ctrl_port, max = net.ldn.node_count_max;
    char name[LDN_NAME_BYTES + 1];
    name_of(me.user_name, name);
    plat_mutex_unlock(&g_lock);
    signal_state(ev);
    rt_log("ldn: network created on port %u (max %u nodes, user '%s')", port, max, name);
    return LDN_RES_OK;
}

uint32_t ldn_destroy_network() {
    plat_mutex_lock(&g_lock);
    L.state = LDN_STATE_ACCESS_POINT_OPENED;
    L.my_node = -1;
    L.net = LdnNetworkInfo{};
    const uint64_t ev = L.state_event;
    plat_mutex_unlock(&g_lock);
    signal_state(ev);
    return LDN_RES_OK;
}

uint32_t ldn_set_advertise_data(const void* data, uint64_t size) {
    if (offline()) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    const uint16_t n = (uint16_t)std::min<uint64_t>(size, LDN_ADVERTISE_MAX);
    L.net.ldn.advertise_data_size = n;
    if (data && n) memcpy(L.net.ldn.advertise_data, data, n);
    broadcast_sync_locked();
    plat_mutex_unlock(&g_lock);
    return LDN_RES_OK;
}

uint32_t ldn_scan(LdnNetworkInfo* out, int32_t* count, int32_t max_count, const LdnScanFilter*) {
    if (offline()) {
        if (count) *count = 0;
        return LDN_RES_UNAVAILABLE;
    }
    // The extra host is looked up before the lock and without the core: a name look-up may take
    // long.
    uint32_t extra_ip = 0;
    const char* extra = cfg_get("KEZ_LDN_HOST");
    bool have_extra = false;
    if (extra) {
        int away = kern_core_away();
        have_extra = plat_net_resolve4(extra, &extra_ip);
        kern_core_back(&away);
    }
    plat_mutex_lock(&g_lock);
    ensure_ctrl_started_locked(false);
    L.scan_n = 0;
    const uint16_t base = ldn_base_port();
    if (have_extra) send_locked(extra_ip, base, PKT_SCAN_REQ, -1, L.ctrl_port, 0, nullptr, 0);
    send_locked(PLAT_IP_BROADCAST, base, PKT_SCAN_REQ, -1, L.ctrl_port, 0, nullptr, 0);
    send_locked(PLAT_IP_LOOPBACK, base, PKT_SCAN_REQ, -1, L.ctrl_port, 0, nullptr, 0);
    plat_mutex_unlock(&g_lock);
    int away = kern_core_away();
    plat_sleep_ms(SCAN_WAIT_MS);
    kern_core_back(&away);
    plat_mutex_lock(&g_lock);
    const int n = max_count < 1 ? 0 : std::min(L.scan_n, max_count);
    if (out)
        for (int i = 0; i < n; ++i) memcpy(&out[i], &L.scan_cache[i].net, sizeof(LdnNetworkInfo));
    plat_mutex_unlock(&g_lock);
    if (count) *count = n;
    return LDN_RES_OK;
}

uint32_t ldn_connect(const LdnNetworkInfo* info, const LdnSecurityConfig*, const LdnUserConfig* user) {
    if (!info || offline()) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    ensure_ctrl_started_locked(false);
    uint32_t ip = PLAT_IP_LOOPBACK;
    uint16_t port = ldn_base_port();
    for (int i = 0; i < L.scan_n; ++i)
        if (memcmp(&L.scan_cache[i].net.network_id, &info->network_id, sizeof info->network_id) == 0) {
            ip = L.scan_cache[i].host_ip;
            port = L.scan_cache[i].host_port;
            break;
        }
    L.host_ip = ip;
    L.host_port = port;
    L.join_wait = 1;
    LdnUserConfig u{};
    if (user) u = *user;
    send_locked(ip, port, PKT_JOIN_REQ, -1, L.ctrl_port, 0, &u, sizeof u);
    plat_mutex_unlock(&g_lock);
    for (int i = 0; i <= CONNECT_TRIES; ++i) {
        plat_mutex_lock(&g_lock);
        // After the last wait the answer is taken only if it came; later ones are dropped.
        const bool done = L.state == LDN_STATE_STATION_CONNECTED;
        if (done || i == CONNECT_TRIES) {
            L.join_wait = 0;
            const bool announced = done && ldn_announce_ports_locked();
            plat_mutex_unlock(&g_lock);
            if (announced) ldn_await_ports_confirmed();
            return done ? LDN_RES_OK : LDN_RES_CONNECTION_FAILED;
        }
        plat_mutex_unlock(&g_lock);
        int away = kern_core_away();
        plat_sleep_ms(CONNECT_WAIT_MS);
        kern_core_back(&away);
    }
    return LDN_RES_CONNECTION_FAILED;
}

uint32_t ldn_disconnect() {
    plat_mutex_lock(&g_lock);
    if (L.my_node > 0 && L.host_port)
        send_locked(L.host_ip, L.host_port, PKT_LEAVE, L.my_node, 0, 0, nullptr, 0);
    L.state = LDN_STATE_STATION_OPENED;
    L.my_node = -1;
    L.net = LdnNetworkInfo{};
    // The members' endpoints go too: game datagrams to 10.114 addresses no longer reach them.
    memset(L.peers, 0, sizeof L.peers);
    memset(L.ports, 0, sizeof L.ports);
    const uint64_t ev = L.state_event;
    plat_mutex_unlock(&g_lock);
    signal_state(ev);
    return LDN_RES_OK;
}

uint32_t ldn_get_network_info(LdnNetworkInfo* out) {
    if (!out) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    const bool ok = L.state == LDN_STATE_ACCESS_POINT_CREATED || L.state == LDN_STATE_STATION_CONNECTED;
    if (ok) memcpy(out, &L.net, sizeof L.net);
    plat_mutex_unlock(&g_lock);
    return ok ? LDN_RES_OK : LDN_RES_INVALID_STATE;
}

uint32_t ldn_get_ipv4_address(uint32_t* addr, uint32_t* mask) {
    plat_mutex_lock(&g_lock);
    const bool ok = (L.state == LDN_STATE_ACCESS_POINT_CREATED || L.state == LDN_STATE_STATION_CONNECTED) &&
                    L.my_node >= 0;
    const uint32_t a = ok ? LDN_NET_BASE | (uint32_t)(L.my_node + 1) : 0;
    plat_mutex_unlock(&g_lock);
    if (addr) *addr = a;
    if (mask) *mask = ok ? 0xFFFF0000u : 0;
    return ok ? LDN_RES_OK : LDN_RES_INVALID_STATE;
}

uint32_t ldn_get_security_parameter(void* out) {
    if (!out) return LDN_RES_UNAVAILABLE;
    plat_mutex_lock(&g_lock);
    memcpy(out, (const uint8_t*)&L.net + offsetof(LdnNetworkInfo, ldn.security_param), 32);
    plat_mutex_unlock(&g_lock);
    return LDN_RES_OK;
}

uint32_t ldn_nifm_ip_info(uint32_t* ip, uint32_t* mask, uint32_t* gateway, uint32_t* dns1, uint32_t* dns2) {
    plat_mutex_lock(&g_lock);
    const bool member = (L.state == LDN_STATE_ACCESS_POINT_CREATED || L.state == LDN_STATE_STATION_CONNECTED) &&
                        L.my_node >= 0;
    const uint32_t me = LDN_NET_BASE | (uint32_t)(member ? L.my_node + 1 : 1);
    plat_mutex_unlock(&g_lock);
    if (ip) *ip = __builtin_bswap32(me);
    if (mask) *mask = __builtin_bswap32(0xFFFF0000u);
    if (gateway) *gateway = __builtin_bswap32(LDN_NET_BASE | 1);
    if (dns1) *dns1 = __builtin_bswap32(LDN_NET_BASE | 1);
    if (dns2) *dns2 = 0;
    return LDN_RES_OK;
}

uint16_t ldn_ctrl_port() {
    plat_mutex_lock(&g_lock);
    const uint16_t p = L.ctrl_sock == PLAT_SOCK_NONE ? 0 : L.ctrl_port;
    plat_mutex_unlock(&g_lock);
    return p;
}

int ldn_my_node() {
    plat_mutex_lock(&g_lock);
    const int n = L.my_node;
    plat_mutex_unlock(&g_lock);
    return n;
}

void ldn_snapshot(SyncPayload* out) {
    plat_mutex_lock(&g_lock);
    snapshot_locked(out);
    plat_mutex_unlock(&g_lock);
}

void ldn_lock() { plat_mutex_lock(&g_lock); }
void ldn_unlock() { plat_mutex_unlock(&g_lock); }
LdnSock* ldn_socks_locked() { return L.socks; }
int ldn_my_node_locked() { return L.my_node; }
const LdnNetworkInfo* ldn_net_locked() { return &L.net; }
const PeerEndpoint* ldn_peers_locked() { return L.peers; }
PortMapping (*ldn_ports_locked())[LDN_PORT_PAIRS] { return L.ports; }

int ldn_announce_ports_locked() {
    if (L.my_node < 0 || L.my_node >= LDN_NODES) return 0;
    int sent = 0;
    for (const LdnSock& s : L.socks) {
        if (!s.used || !s.game_port || !s.real_port) continue;
        if (L.state == LDN_STATE_ACCESS_POINT_CREATED) {
            broadcast_sync_locked();
            return 0;
        }
        if (L.state == LDN_STATE_STATION_CONNECTED && L.host_port) {
            send_locked(L.host_ip, L.host_port, PKT_PORT_MAP, L.my_node, s.game_port, s.real_port, nullptr, 0);
            ++sent;
        }
    }
    return sent;
}

namespace {

// Under g_lock: whether the host's last sync holds every bound socket's pair in this station's
// row, or can never hold it (its 32 pairs are taken by other ports).
bool host_has_my_ports_locked() {
    for (const LdnSock& s : L.socks) {
        if (!s.used || !s.game_port || !s.real_port) continue;
        bool found = false, room = false;
        for (const PortMapping& m : L.host_row) {
            found = found || (m.game_port == s.game_port && m.real_port == s.real_port);
            room = room || m.game_port == 0 || m.game_port == s.game_port;
        }
        if (!found && room) return false;
    }
    return true;
}

}  // namespace

void ldn_await_ports_confirmed() {
    for (int i = 1;; ++i) {
        plat_mutex_lock(&g_lock);
        const bool member = L.state == LDN_STATE_STATION_CONNECTED && L.my_node > 0 && L.my_node < LDN_NODES;
        const bool done = !member || host_has_my_ports_locked();
        if (!done && i % CONFIRM_RESEND == 0) (void)ldn_announce_ports_locked();
        plat_mutex_unlock(&g_lock);
        if (done || i == CONFIRM_TRIES) return;
        int away = kern_core_away();
        plat_sleep_ms(CONFIRM_WAIT_MS);
        kern_core_back(&away);
    }
}
