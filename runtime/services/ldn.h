// Local play: the console's local wireless play emulated between instances of the runtime over
// UDP. One instance hosts a network (member 0), up to seven others join it as stations; member n
// has the emulated address 10.114.0.(n + 1). The instances speak the "LDN1" control protocol on
// a control socket, answered by the "ldn_ctrl" thread. The records below are the console's and
// the wire's, byte for byte (packed, little-endian).
//
// Trust is the LAN's: anyone who can reach the control port can scan, join a hosted network and
// steer what the host announces; a station takes its host's syncs as they are, so the host
// decides which real endpoints the station's game traffic goes to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// States, in the console's numbering.
enum : uint32_t {
    LDN_STATE_NONE = 0,
    LDN_STATE_INITIALIZED = 1,
    LDN_STATE_ACCESS_POINT_OPENED = 2,
    LDN_STATE_ACCESS_POINT_CREATED = 3,
    LDN_STATE_STATION_OPENED = 4,
    LDN_STATE_STATION_CONNECTED = 5,
    LDN_STATE_ERROR = 6,
};

enum : uint32_t {
    LDN_RES_OK = 0,
    LDN_RES_UNAVAILABLE = 674,
    LDN_RES_INVALID_STATE = 8354,
    LDN_RES_CONNECTION_FAILED = 11426,
};

enum : int {
    LDN_NODES = 8,
    LDN_PORT_PAIRS = 32,
    LDN_SSID_MAX = 32,
    LDN_ADVERTISE_MAX = 384,
    LDN_NAME_BYTES = 33,
    LDN_SCAN_CACHE = 16,
    LDN_SOCKS = 64,
    LDN_DEFAULT_PORT = 11452,
};

// Control datagram types.
enum : uint8_t {
    PKT_SCAN_REQ = 1,
    PKT_SCAN_RSP = 2,
    PKT_JOIN_REQ = 3,
    PKT_JOIN_RSP = 4,
    PKT_SYNC = 5,
    PKT_LEAVE = 6,
    PKT_PORT_MAP = 7,
};
inline constexpr uint32_t LDN_MAGIC = 0x314E444Cu;  // "LDN1"
inline constexpr uint32_t LDN_NET_BASE = 0x0A720000u;  // 10.114.0.0, host order

#pragma pack(push, 1)
struct LdnNodeInfo {
    uint32_t ipv4_addr;  // host-order value: 10.114.0.1 is 0x0A720001
    uint8_t mac[6];
    int8_t node_id;
    uint8_t is_connected;
    char user_name[33];
    uint8_t reserved1;
    int16_t local_comm_version;
    uint8_t reserved2[16];
};

struct LdnNetworkId {
    uint8_t raw[16];         // the creator's intent id
    uint8_t session_id[16];  // bytes 0-7: monotonic ns at creation
};

struct LdnCommonInfo {
    uint8_t bssid[6];
    uint8_t ssid_len;
    char ssid[33];
    int16_t channel;
    int8_t link_level;
    uint8_t network_type;
    uint8_t reserved[4];
};

struct LdnInfo {
    uint8_t node_count_max;
    uint8_t node_count;
    uint8_t reserved1[2];
    uint8_t security_param[16];
    uint16_t security_mode;
    uint8_t accept_policy;
    uint8_t reserved2[3];
    uint8_t node_latest_update[8];
    LdnNodeInfo nodes[8];
    uint16_t advertise_data_size;
    uint8_t advertise_data[384];
    uint8_t reserved3[140];
};

struct LdnNetworkInfo {
    LdnNetworkId network_id;
    LdnCommonInfo common;
    LdnInfo ldn;
};

struct LdnNetworkConfig {
    uint8_t intent_id[16];
    int16_t channel;
    uint8_t node_count_max;
    uint8_t reserved1;
    uint16_t local_comm_version;
    uint8_t reserved2[10];
};

struct LdnSecurityConfig {
    uint16_t security_mode;
    uint16_t passphrase_size;
    uint8_t passphrase[64];
};

struct LdnUserConfig {
    char user_name[33];
    uint8_t reserved[15];
};

struct LdnScanFilter {
    LdnNetworkId network_id;
    uint32_t network_type;
    uint8_t bssid[6];
    uint8_t ssid_len;
    char ssid[33];
    uint8_t reserved[16];
    uint32_t flag;
};

struct PeerEndpoint {
    uint32_t real_ip;    // network order
    uint16_t ctrl_port;  // host order
    uint8_t active;
    uint8_t reserved;
};

struct PortMapping {
    uint16_t game_port;  // 0: free pair
    uint16_t real_port;
};

struct SyncPayload {
    LdnNetworkInfo net;
    PeerEndpoint peers[8];
    PortMapping ports[8][32];
};

struct PktHdr {
    uint32_t magic;
    uint8_t type;
    int8_t node_id;
    uint16_t port_a;
    uint16_t port_b;
    uint16_t payload_len;
};
#pragma pack(pop)

static_assert(sizeof(LdnNodeInfo) == 64);
static_assert(offsetof(LdnNodeInfo, mac) == 4 && offsetof(LdnNodeInfo, node_id) == 10);
static_assert(offsetof(LdnNodeInfo, is_connected) == 11 && offsetof(LdnNodeInfo, user_name) == 12);
static_assert(offsetof(LdnNodeInfo, reserved1) == 45 && offsetof(LdnNodeInfo, local_comm_version) == 46);
static_assert(offsetof(LdnNodeInfo, reserved2) == 48);
static_assert(sizeof(LdnNetworkInfo) == 1152);
static_assert(offsetof(LdnNetworkInfo, network_id.session_id) == 16);
static_assert(offsetof(LdnNetworkInfo, common.bssid) == 32 && offsetof(LdnNetworkInfo, common.ssid_len) == 38);
static_assert(offsetof(LdnNetworkInfo, common.ssid) == 39 && offsetof(LdnNetworkInfo, common.channel) == 72);
static_assert(offsetof(LdnNetworkInfo, common.link_level) == 74);
static_assert(offsetof(LdnNetworkInfo, common.network_type) == 75);
static_assert(offsetof(LdnNetworkInfo, common.reserved) == 76);
static_assert(offsetof(LdnNetworkInfo, ldn.node_count_max) == 80 && offsetof(LdnNetworkInfo, ldn.node_count) == 81);
static_assert(offsetof(LdnNetworkInfo, ldn.reserved1) == 82 && offsetof(LdnNetworkInfo, ldn.security_param) == 84);
static_assert(offsetof(LdnNetworkInfo, ldn.security_mode) == 100);
static_assert(offsetof(LdnNetworkInfo, ldn.accept_policy) == 102 && offsetof(LdnNetworkInfo, ldn.reserved2) == 103);
static_assert(offsetof(LdnNetworkInfo, ldn.node_latest_update) == 106 && offsetof(LdnNetworkInfo, ldn.nodes) == 114);
static_assert(offsetof(LdnNetworkInfo, ldn.advertise_data_size) == 626);
static_assert(offsetof(LdnNetworkInfo, ldn.advertise_data) == 628 && offsetof(LdnNetworkInfo, ldn.reserved3) == 1012);
static_assert(sizeof(LdnNetworkConfig) == 32 && offsetof(LdnNetworkConfig, channel) == 16);
static_assert(offsetof(LdnNetworkConfig, node_count_max) == 18 && offsetof(LdnNetworkConfig, local_comm_version) == 20);
static_assert(offsetof(LdnNetworkConfig, reserved2) == 22);
static_assert(sizeof(LdnSecurityConfig) == 68 && offsetof(LdnSecurityConfig, passphrase) == 4);
static_assert(sizeof(LdnUserConfig) == 48 && offsetof(LdnUserConfig, reserved) == 33);
static_assert(sizeof(LdnScanFilter) == 96 && offsetof(LdnScanFilter, network_type) == 32);
static_assert(offsetof(LdnScanFilter, bssid) == 36 && offsetof(LdnScanFilter, ssid_len) == 42);
static_assert(offsetof(LdnScanFilter, ssid) == 43 && offsetof(LdnScanFilter, reserved) == 76);
static_assert(offsetof(LdnScanFilter, flag) == 92);
static_assert(sizeof(PeerEndpoint) == 8 && offsetof(PeerEndpoint, ctrl_port) == 4 && offsetof(PeerEndpoint, active) == 6);
static_assert(sizeof(PortMapping) == 4);
static_assert(sizeof(SyncPayload) == 2240 && offsetof(SyncPayload, peers) == 1152 && offsetof(SyncPayload, ports) == 1216);
static_assert(offsetof(SyncPayload, ports[1][2]) == 1216 + 128 + 8);
static_assert(sizeof(PktHdr) == 12 && offsetof(PktHdr, type) == 4 && offsetof(PktHdr, node_id) == 5);
static_assert(offsetof(PktHdr, port_a) == 6 && offsetof(PktHdr, port_b) == 8 && offsetof(PktHdr, payload_len) == 10);

// One socket of the game (the socket overrides own the entries; the table lives here because
// g_lock guards it and port announcements walk it).
struct LdnSock {
    int used;
    PlatSock s;
    uint16_t game_port;  // the port the game asked for, or the real port when it asked for 0
    uint16_t real_port;  // the port the host socket is bound to
};

// A control datagram that passed the checks of ldn_parse.
struct LdnPacket {
    PktHdr hdr;
    const uint8_t* payload;  // inside the datagram given to ldn_parse
};

// Checks one received datagram without touching any state: header, magic, length, type, the
// payload size its type needs, member numbers, and the network info a SCAN_RSP, JOIN_RSP or
// SYNC carries. 1 when it may be handled.
int ldn_parse(const void* buf, size_t n, LdnPacket* out);
// Whether a network info from a peer is sane: node counts up to 8, an SSID of up to 32 bytes,
// advertise data of up to 384 bytes.
int ldn_net_sane(const LdnNetworkInfo* net);

// Budgets of the datagrams a host answers, per source and for the host as a whole (token
// buckets): one for scan answers (a source is an address), one for joins and port maps, each of
// which draws a sync to every member (a source is an address and port: a member's endpoint).
enum : int {
    LDN_RATE_SOURCES = 32,
    LDN_RATE_PER_SOURCE = 40,  // datagrams a second (and burst) for one source
    LDN_RATE_TOTAL = 400,      // datagrams a second (and burst) for the host
};
struct LdnRate {
    struct Src {
        uint32_t ip;
        uint16_t port;
        uint8_t refused;  // a datagram of this source was refused
        uint64_t last_ns;
        double tokens;
    } src[LDN_RATE_SOURCES];
    int nsrc;
    uint64_t total_ns;
    double total;
};
// 1 when a datagram from ip:port may be handled at now_ns (and takes it from the budgets). On a
// refusal, *first_refusal (when given) becomes 1 if it is the source's first, else 0.
int ldn_rate_allow(LdnRate* r, uint32_t ip, uint64_t now_ns, uint16_t port = 0, int* first_refusal = nullptr);

// The operations (result codes unless noted). Offline (KEZ_NET = "offline") gives 674.
int ldn_enabled();
uint32_t ldn_initialize();
void ldn_finalize();
uint32_t ldn_get_state();
void ldn_attach_state_event(uint64_t event_addr);
uint32_t ldn_open_access_point();
uint32_t ldn_close_access_point();
uint32_t ldn_open_station();
uint32_t ldn_close_station();
uint32_t ldn_create_network(const LdnNetworkConfig* config, const LdnSecurityConfig* security,
                            const LdnUserConfig* user);
uint32_t ldn_destroy_network();
uint32_t ldn_set_advertise_data(const void* data, uint64_t size);
uint32_t ldn_scan(LdnNetworkInfo* out, int32_t* count, int32_t max_count, const LdnScanFilter* filter);
uint32_t ldn_connect(const LdnNetworkInfo* info, const LdnSecurityConfig* security, const LdnUserConfig* user);
uint32_t ldn_disconnect();
uint32_t ldn_get_network_info(LdnNetworkInfo* out);
uint32_t ldn_get_ipv4_address(uint32_t* addr, uint32_t* mask);
uint32_t ldn_get_security_parameter(void* out);
int ldn_nifm_available();
uint32_t ldn_nifm_ip_info(uint32_t* ip, uint32_t* mask, uint32_t* gateway, uint32_t* dns1, uint32_t* dns2);

// KEZ_LDN_PORT when from 1 to 65534, else 11452.
uint16_t ldn_base_port();
// The control socket's port, 0 while there is none.
uint16_t ldn_ctrl_port();
// This instance's member number, or -1.
int ldn_my_node();
// g_net, g_peers and g_ports as a sync carries them.
void ldn_snapshot(SyncPayload* out);

// g_lock, for the socket overrides; the socket table is read and changed only under it.
void ldn_lock();
void ldn_unlock();
LdnSock* ldn_socks_locked();
// Under g_lock, for the socket overrides' translation: this instance's member number (or -1), the
// network, the members' endpoints and their port pairs (changeable).
int ldn_my_node_locked();
const LdnNetworkInfo* ldn_net_locked();
const PeerEndpoint* ldn_peers_locked();
PortMapping (*ldn_ports_locked())[LDN_PORT_PAIRS];
// Under g_lock: tells the network of this instance's bound sockets (a sync from the host, port
// maps from a station); the number of port maps sent.
int ldn_announce_ports_locked();
// Without g_lock, on a station: waits (giving the virtual core up) until a sync from the host
// carries the pairs of every bound socket, announcing them again now and then, for at most 2 s.
// The host translates a station's game datagrams by those pairs, and they travel apart from
// the game's datagrams, which can overtake them, or be lost.
void ldn_await_ports_confirmed();
