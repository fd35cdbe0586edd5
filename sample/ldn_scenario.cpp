// The sample game's local-play scenarios, translated code like the rest of the game: branches
// through the main module's import slots, with every argument in the game's heap.
#include "ldn_scenario.h"

#include <cstddef>
#include <cstring>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr int WAIT_ROUNDS = 600;  // polls of POLL_MS: a minute at most for anything awaited, a hang's bound
constexpr int POLL_MS = 100;
constexpr uint16_t GAME_PORT = 7000;
// With its terminating zero this is 13 bytes, and both sides send and compare all 13.
constexpr char ECHO[] = "kez-ldn-echo";

// The console's records, by size and the offsets the scenario reads.
constexpr uint64_t NET_INFO_SIZE = 1152;
constexpr uint64_t NODE_COUNT_AT = 81;

// Calls get guest addresses formed as at + offsetof(Heap, field), while the C++ code uses the same
// bytes through a Heap reference, so a field can move freely as long as its size stays.
struct Heap {
    uint8_t nets[NET_INFO_SIZE];
    uint8_t config[32];
    uint8_t security[68];
    uint8_t user[48];
    uint8_t filter[96];
    int32_t found;
    uint32_t addrlen;
    uint8_t addr[16];
    uint8_t from[16];
    uint8_t buf[64];
    int32_t poll[2];  // fd, events and revents
};

// The guest address is used directly as a host pointer, with no translation or check.
template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// Loads all six argument registers, zeroing those not given, then dispatches to the address held
// in the import's slot and returns x0. Callers narrow x0 to int32_t where a negative result
// matters.
uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0,
                  uint64_t x4 = 0, uint64_t x5 = 0) {
    const uint64_t x[6] = {x0, x1, x2, x3, x4, x5};
    for (int i = 0; i < 6; ++i) c->x[i] = x[i];
    // Each import gets its own return address: LDN_CREATE, number 4, returns to SCENARIO + 0xF0.
    c->x[30] = SCENARIO + 0xE0 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_LDN_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

// Writes the BSD layout: length, family 2 (IPv4), then port and address in network byte order, so
// 7000 becomes 0x1B, 0x58. The tail is zeroed because callers compare all 16 bytes.
void sockaddr(uint8_t* a, uint32_t ip, uint16_t port) {
    memset(a, 0, 16);
    a[0] = 16;
    a[1] = 2;
    a[2] = (uint8_t)(port >> 8);
    a[3] = (uint8_t)port;
    a[4] = (uint8_t)(ip >> 24);
    a[5] = (uint8_t)(ip >> 16);
    a[6] = (uint8_t)(ip >> 8);
    a[7] = (uint8_t)ip;
}

// Polls fd for a datagram for up to WAIT_ROUNDS x POLL_MS; 1 when one waits.
bool await_datagram(Cpu* c, Heap& h, uint64_t at, int fd) {
    for (int i = 0; i < WAIT_ROUNDS; ++i) {
        // The record is rebuilt each round, which clears the revents left by the previous poll.
        h.poll[0] = fd;
        h.poll[1] = 0x1;  // readable, revents 0
        // Zero and negative results are treated alike: another round follows.
        if ((int32_t)sdk_call(c, SK_POLL, at + offsetof(Heap, poll), 1, POLL_MS) > 0) return true;
    }
    return false;
}

// Runs the host's side in order and returns the first step that failed, or 0.
uint64_t host(Cpu* c, Heap& h, uint64_t at) {
    const auto a = [&](size_t off) { return at + off; };
    if (sdk_call(c, LDN_INIT) != 0) return LDN_STEP_INIT;
    // Exactly 16 characters, copied without a terminator.
    memcpy(h.config, "kez-vantor-ldn-s", 16);
    h.config[18] = 8;  // members at most
    memcpy(h.user, "host", 4);
    if (sdk_call(c, LDN_OPEN_AP) != 0 ||
        sdk_call(c, LDN_CREATE, a(offsetof(Heap, config)), a(offsetof(Heap, security)), a(offsetof(Heap, user))) != 0)
        return LDN_STEP_NETWORK;
    // IPv4, datagram, UDP.
    const int fd = (int32_t)sdk_call(c, SK_SOCKET, 2, 2, 17);
    // Address 0 binds to any local address.
    sockaddr(h.addr, 0, GAME_PORT);
    if (fd < 0 || sdk_call(c, SK_BIND, (uint64_t)fd, a(offsetof(Heap, addr)), 16) != 0) return LDN_STEP_SOCKET;
    if (!await_datagram(c, h, at, fd)) return LDN_STEP_DATAGRAM;
    // The length goes in as the room in from, so it is set before the receive.
    h.addrlen = 16;
    const int64_t n = (int32_t)sdk_call(c, SK_RECVFROM, (uint64_t)fd, a(offsetof(Heap, buf)), sizeof h.buf, 0,
                                        a(offsetof(Heap, from)), a(offsetof(Heap, addrlen)));
    if (n != (int64_t)sizeof ECHO || memcmp(h.buf, ECHO, sizeof ECHO) != 0) return LDN_STEP_DATAGRAM;
    // The station as the game sees it: 10.114.0.2, its game port.
    uint8_t want[16];
    sockaddr(want, 0x0A720002, GAME_PORT);
    if (memcmp(h.from, want, 16) != 0) return LDN_STEP_SOURCE;
    // The reply is the received bytes, still in buf, sent to the address the receive stored in
    // from.
    if ((int32_t)sdk_call(c, SK_SENDTO, (uint64_t)fd, a(offsetof(Heap, buf)), (uint64_t)n, 0, a(offsetof(Heap, from)),
                          16) != n)
        return LDN_STEP_DATAGRAM;
    bool left = false;
    // A count of 1 means the host is alone again. It can be read as a departure only because the
    // station's datagram has already arrived.
    for (int i = 0; i < WAIT_ROUNDS && !left; ++i) {
        sdk_call(c, LDN_NET_INFO, a(offsetof(Heap, nets)));
        left = h.nets[NODE_COUNT_AT] == 1;
        // A poll of no descriptors serves as the 100 ms pause between looks.
        if (!left) sdk_call(c, SK_POLL, 0, 0, POLL_MS);
    }
    if (!left) return LDN_STEP_LEAVE;
    if (sdk_call(c, SK_CLOSE, (uint64_t)fd) != 0 || sdk_call(c, LDN_DESTROY) != 0 || sdk_call(c, LDN_CLOSE_AP) != 0)
        return LDN_STEP_CLOSE;
    sdk_call(c, LDN_FINI);
    return 0;
}

uint64_t station(Cpu* c, Heap& h, uint64_t at) {
    const auto a = [&](size_t off) { return at + off; };
    if (sdk_call(c, LDN_INIT) != 0) return LDN_STEP_INIT;
    if (sdk_call(c, LDN_OPEN_STATION) != 0) return LDN_STEP_NETWORK;
    memcpy(h.user, "station", 7);
    h.found = 0;
    // There is room for one record, so at most one network is asked for, and the one found is the
    // one joined.
    for (int i = 0; i < WAIT_ROUNDS && h.found < 1; ++i)
        sdk_call(c, LDN_SCAN, a(offsetof(Heap, nets)), a(offsetof(Heap, found)), 0, a(offsetof(Heap, filter)), 1);
    if (h.found < 1 ||
        sdk_call(c, LDN_CONNECT, a(offsetof(Heap, nets)), a(offsetof(Heap, security)), a(offsetof(Heap, user)), 0,
                 0) != 0)
        return LDN_STEP_NETWORK;
    const int fd = (int32_t)sdk_call(c, SK_SOCKET, 2, 2, 17);
    sockaddr(h.addr, 0, GAME_PORT);
    if (fd < 0 || sdk_call(c, SK_BIND, (uint64_t)fd, a(offsetof(Heap, addr)), 16) != 0) return LDN_STEP_SOCKET;
    memcpy(h.buf, ECHO, sizeof ECHO);
    // addr now holds the host's address and must stay untouched until the echo's source is
    // compared with it.
    sockaddr(h.addr, 0x0A720001, GAME_PORT);
    if ((int32_t)sdk_call(c, SK_SENDTO, (uint64_t)fd, a(offsetof(Heap, buf)), sizeof ECHO, 0, a(offsetof(Heap, addr)),
                          16) != (int32_t)sizeof ECHO)
        return LDN_STEP_DATAGRAM;
    if (!await_datagram(c, h, at, fd)) return LDN_STEP_DATAGRAM;
    // Clears the text this side put there to send, so that the comparison below can match only
    // received bytes.
    memset(h.buf, 0, sizeof h.buf);
    h.addrlen = 16;
    const int64_t n = (int32_t)sdk_call(c, SK_RECVFROM, (uint64_t)fd, a(offsetof(Heap, buf)), sizeof h.buf, 0,
                                        a(offsetof(Heap, from)), a(offsetof(Heap, addrlen)));
    if (n != (int64_t)sizeof ECHO || memcmp(h.buf, ECHO, sizeof ECHO) != 0) return LDN_STEP_DATAGRAM;
    if (memcmp(h.from, h.addr, 16) != 0) return LDN_STEP_SOURCE;
    if (sdk_call(c, SK_CLOSE, (uint64_t)fd) != 0 || sdk_call(c, LDN_DISCONNECT) != 0 ||
        sdk_call(c, LDN_CLOSE_STATION) != 0)
        return LDN_STEP_CLOSE;
    sdk_call(c, LDN_FINI);
    return 0;
}

}  // namespace

uint64_t sample_ldn_scenario(Cpu* c, uint64_t base, uint32_t which) {
    const uint64_t at = base + LDN_SCN_AT;
    Heap& h = guest<Heap>(at);
    // Clears what an earlier run left; the security and scan filter records are passed on as these
    // zeros.
    memset(&h, 0, sizeof h);
    // Any number other than SCN_LDN_HOST runs the station.
    return which == SCN_LDN_HOST ? host(c, h, at) : station(c, h, at);
}
