// The nn::ldn, nn::nifm and nn::socket overrides. Sockets are host UDP sockets in the local-play
// core's table (guarded by its lock, which the control thread shares); a datagram for 10.114.0.x
// goes to that member's real endpoint and game port mapping, and a received one is shown as
// coming from the member's emulated address. Console numbers never reach the host as they are:
// families, types, options, poll flags and error numbers go through explicit tables.
//
// State: the event-descriptor table under its own lock, the hold flag, and a per-thread error
// number.
#include "services/ov_ldn.h"

#include <cstring>

#include "core/host.h"
#include "core/kernel.h"
#include "services/ldn.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"

namespace {

// Gives the game its local-play, network-state and UDP socket calls by binding SDK symbol names to
// handlers that take arguments from the guest registers and leave the result in x0. Local-play
// handlers pass straight to the core, while socket handlers go through functions that turn a
// descriptor into a host socket and work on it outside the table lock. Binding a socket records a
// game-to-real port pair, which sending looks up and receiving applies in reverse. Failures of
// socket calls store a per-thread number that the last-error call reads back. Polling covers
// sockets and event descriptors, taking their two locks one after the other.
struct Efd {
    int used;
    uint64_t count;
    int semaphore;
};

// A used field of 0 marks a free entry, so the zeroed static table starts out empty. The lock
// covers the entries and their counts.
struct Efds {
    PlatMutex lock;
    Efd e[SK_EFDS];
};
Efds E;

// Set to 1 by a submit and dropped to 0 by a cancel or by the first on-hold query after it.
int nifm_hold;
// The last availability answer written to the log. It starts at -1 so that the first answer, 0 or
// 1, counts as a change.
int nifm_logged = -1;
// Kept per thread so that a failure on one game thread does not replace the number another thread
// is about to read. Success does not reset it.
thread_local int t_errno;

// Stores the number and returns -1, so a failing path can leave in a single return statement.
int fail(int e) {
    t_errno = e;
    return -1;
}

// Reads the platform layer's last network error, so call it straight after the failed operation,
// before another network call can replace that error. Kinds without a case become SK_EINVAL.
int map_wsa_errno() {
    switch (plat_net_error()) {
    case PLAT_NET_WOULD_BLOCK: return SK_EWOULDBLOCK;
    case PLAT_NET_IN_USE: return SK_EADDRINUSE;
    case PLAT_NET_DOWN: return SK_ENETDOWN;
    case PLAT_NET_RESET: return SK_ECONNRESET;
    case PLAT_NET_NOT_CONNECTED: return SK_ENOTCONN;
    default: return SK_EINVAL;
    }
}

// Console poll flags to this layer's and back (the same bits today, kept explicit).
struct Flag {
    int16_t console;
    int plat;
};
// Read in both directions by ldn_sock_poll_ready: requested console bits become platform bits, and
// the answer is turned back. A bit without a row here is dropped.
constexpr Flag POLL_MAP[] = {{0x1, PLAT_POLL_IN},   {0x2, PLAT_POLL_PRI}, {0x4, PLAT_POLL_OUT},
                             {0x8, PLAT_POLL_ERR},  {0x10, PLAT_POLL_HUP}, {0x20, PLAT_POLL_NVAL}};

// The socket entry of fd under g_lock, or null.
LdnSock* sock_locked(int fd) {
    // The slot is the descriptor minus the base, so 8195 is slot 3. The returned pointer holds
    // only while the lock does, because a close on another thread may clear the entry.
    if (fd < SK_FD_BASE || fd >= SK_FD_BASE + (int)LDN_SOCKS) return nullptr;
    LdnSock* s = &ldn_socks_locked()[fd - SK_FD_BASE];
    return s->used ? s : nullptr;
}

// The host socket of fd, or PLAT_SOCK_NONE.
PlatSock host_sock(int fd) {
    // Only the handle leaves the lock. A receive that blocks on it therefore does not keep the
    // control thread out of the shared table.
    ldn_lock();
    LdnSock* s = sock_locked(fd);
    const PlatSock h = s ? s->s : PLAT_SOCK_NONE;
    ldn_unlock();
    return h;
}

// Needs E.lock held. Descriptor 16384 is entry 0 and 16447 is entry 63; other numbers, and entries
// not in use, give null.
Efd* efd_locked(int fd) {
    if (fd < SK_EFD_BASE || fd >= SK_EFD_BASE + SK_EFDS) return nullptr;
    Efd* e = &E.e[fd - SK_EFD_BASE];
    return e->used ? e : nullptr;
}

// Reads byte by byte, so the guest address needs no alignment and the host's byte order does not
// matter. Bytes 0x13 0x88 give 5000.
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

bool peer_active_locked(int n) { return ldn_peers_locked()[n].active != 0; }

// Turns the port the game addresses into the one member n really bound. With a pair of 5000 and
// 61000, port 5000 gives 61000, while a port without a pair comes back unchanged. A real port of 0
// counts as no pair.
uint16_t lookup_real_port_locked(int n, uint16_t port) {
    const PortMapping* pairs = ldn_ports_locked()[n];
    for (int k = 0; k < LDN_PORT_PAIRS; ++k)
        if (pairs[k].game_port == port && pairs[k].real_port) return pairs[k].real_port;
    return port;
}

}  // namespace

int ldn_sock_last_errno() { return t_errno; }

// True for sockets in use only; event descriptors live in the other table and give 0 here.
int ldn_sock_is_fd(int fd) {
    ldn_lock();
    const int r = sock_locked(fd) != nullptr;
    ldn_unlock();
    return r;
}

int ldn_sock_socket(int family, int type, int protocol) {
    // Local play being switched off and a host network that does not start look the same to the
    // game: the network is down.
    if (!ldn_enabled()) return fail(SK_ENETDOWN);
    if (!plat_net_start()) return fail(SK_ENETDOWN);
    // Only IPv4 datagram sockets (UDP) exist here; the console's numbers are not the host's.
    if (family != 0 && family != 2) return fail(SK_EINVAL);
    if (type != 2 || (protocol != 0 && protocol != 17)) return fail(SK_EINVAL);
    // The host socket is opened before the table lock is taken, so the lock covers only the search
    // for a slot.
    const PlatSock h = plat_udp_open();
    if (h == PLAT_SOCK_NONE) return fail(map_wsa_errno());
    // Broadcast is switched on from the start; the game can still change it through option 32.
    plat_sock_broadcast(h, 1);
    ldn_lock();
    LdnSock* t = ldn_socks_locked();
    int at = -1;
    for (int i = 0; i < LDN_SOCKS && at < 0; ++i)
        if (!t[i].used) at = i;
    // Both ports stay 0 until ldn_sock_bind fills them in.
    if (at >= 0) t[at] = LdnSock{1, h, 0, 0};
    ldn_unlock();
    if (at < 0) {
        // With the table full no descriptor can refer to the new host socket, so it is closed here
        // or it would leak.
        plat_sock_close(h);
        return fail(SK_EMFILE);
    }
    return SK_FD_BASE + at;
}

int ldn_sock_bind(int fd, const void* addr, uint32_t) {
    const PlatSock h = host_sock(fd);
    if (h == PLAT_SOCK_NONE || !addr) return fail(SK_EBADF);
    // Only the port, bytes 2 and 3 in big-endian order, is used. The address the game asks to bind
    // to is not passed on.
    const uint16_t want = be16((const uint8_t*)addr + 2);
    uint16_t real = 0;
    // If the wanted port cannot be had, for example because another program holds it, a second try
    // with 0 lets the host choose. Wanting 5000 may then give a real port of 61000, and the pair
    // recorded below hides the difference from the game. The bind fails only if both tries do.
    if (!plat_udp_bind(h, want, &real) && !plat_udp_bind(h, 0, &real)) return fail(map_wsa_errno());
    bool announced = false;
    ldn_lock();
    LdnSock* s = sock_locked(fd);
    // The lock was released since host_sock, so the descriptor may have been closed or given to a
    // new socket meanwhile. Comparing handles keeps these ports from being written to the wrong
    // entry.
    if (s && s->s == h) {
        // A game that asked for port 0 sees the port the host chose, so both halves of the pair
        // are equal.
        s->game_port = want ? want : real;
        s->real_port = real;
        const int me = ldn_my_node_locked();
        // Without a valid node index there is no row of pairs to fill, and only the socket entry
        // keeps the ports.
        if (me >= 0 && me < LDN_NODES) {
            PortMapping* pairs = ldn_ports_locked()[me];
            // Takes the first pair that is free or already has this game port, so binding 5000
            // again replaces its old real port instead of adding a second pair.
            for (int k = 0; k < LDN_PORT_PAIRS; ++k)
                if (pairs[k].game_port == 0 || pairs[k].game_port == s->game_port) {
                    pairs[k] = PortMapping{s->game_port, real};
                    break;
                }
        }
        // Announcing needs the lock, but the wait comes after the unlock: the control thread
        // shares this lock and would be shut out for as long as the wait lasts.
        announced = ldn_announce_ports_locked() > 0;
    }
    ldn_unlock();
    // The host must know the pair before the game's first datagram from this socket reaches it.
    if (announced) ldn_await_ports_confirmed();
    return 0;
}

int ldn_sock_setsockopt(int fd, int level, int name, const void* value, uint32_t length) {
    const PlatSock h = host_sock(fd);
    if (h == PLAT_SOCK_NONE) return fail(SK_EBADF);
    // Options at other levels, or with a missing or short value, are reported as set but change
    // nothing. The same goes for names not handled below.
    if (level != 0xFFFF || !value || length < 4) return 0;
    int32_t v;
    // Copied rather than read through a cast pointer, since the guest's value need not be aligned
    // for an int32_t.
    memcpy(&v, value, 4);
    if (name == 0x1022) plat_sock_nonblocking(h, v != 0);
    else if (name == 32) plat_sock_broadcast(h, v != 0);
    else if (name == 4) plat_sock_reuse(h, v != 0);
    return 0;
}

int64_t ldn_sock_sendto(int fd, const void* buf, uint64_t len, int, const void* addr) {
    const PlatSock h = host_sock(fd);
    if (h == PLAT_SOCK_NONE || !addr) return fail(SK_EBADF);
    const uint8_t* a = (const uint8_t*)addr;
    const uint16_t port = be16(a + 2);
    const uint32_t ip = be32(a + 4);
    // The address was read in host order for the range tests, while the send takes it in network
    // order, hence the swap. This destination stands unless an emulated member address replaces it
    // below.
    uint32_t to_ip = __builtin_bswap32(ip);
    uint16_t to_port = port;
    if ((ip & 0xFFFF0000u) == LDN_NET_BASE) {
        const uint32_t low = ip & 0xFFFFu;
        // The emulated broadcast address becomes one datagram for each connected, active member
        // other than this console. Each copy uses that member's own real port, since two members
        // may have bound the same game port differently.
        if (low == 0xFFFFu) {
            ldn_lock();
            const int me = ldn_my_node_locked();
            const LdnNetworkInfo* net = ldn_net_locked();
            for (int n = 0; n < LDN_NODES; ++n) {
                if (n == me || !net->ldn.nodes[n].is_connected || !peer_active_locked(n)) continue;
                plat_udp_send(h, buf, len, ldn_peers_locked()[n].real_ip, lookup_real_port_locked(n, port));
            }
            ldn_unlock();
            // Reports the full length whatever the single sends returned, even if there was no
            // member to send to.
            return (int64_t)len;
        }
        // Node numbers start at 0 and host addresses at 1, so low - 1 is the node. If that member
        // is not active, the address and port stay as the game gave them.
        if (low >= 1 && low <= LDN_NODES) {
            const int n = (int)low - 1;
            ldn_lock();
            if (peer_active_locked(n)) {
                to_ip = ldn_peers_locked()[n].real_ip;
                to_port = lookup_real_port_locked(n, port);
            }
            ldn_unlock();
        }
    }
    const int64_t r = plat_udp_send(h, buf, len, to_ip, to_port);
    if (r < 0) return fail(map_wsa_errno());
    return r;
}

int64_t ldn_sock_recvfrom(int fd, void* buf, uint64_t len, int, void* addr, uint32_t* addrlen) {
    // The handle is fetched and the table lock released before the receive, which may wait a long
    // time.
    const PlatSock h = host_sock(fd);
    if (h == PLAT_SOCK_NONE) return fail(SK_EBADF);
    uint32_t ip = 0;
    uint16_t port = 0;
    // A blocking socket keeps its core while it waits, as the console's does.
    const int64_t r = plat_udp_recv(h, buf, len, &ip, &port);
    if (r < 0) return fail(map_wsa_errno());
    // Without room for the 16-byte address the datagram is still delivered and its size returned;
    // only the sender is left out.
    if (!addr || !addrlen || *addrlen < 16) return r;
    // Until a member matches, the sender is shown under its real address and port.
    uint32_t src = __builtin_bswap32(ip);
    uint16_t src_port = port;
    ldn_lock();
    bool found = false;
    for (int n = 0; n < LDN_NODES && !found; ++n) {
        // The address alone does not settle the member, because several may share one, as when
        // they run on the same machine. The search goes on until the real port matches too.
        if (!peer_active_locked(n) || ldn_peers_locked()[n].real_ip != ip) continue;
        const PortMapping* pairs = ldn_ports_locked()[n];
        for (int k = 0; k < LDN_PORT_PAIRS; ++k)
            if (pairs[k].real_port == port) {
                src = LDN_NET_BASE + (uint32_t)n + 1;
                src_port = pairs[k].game_port;
                found = true;
                break;
            }
    }
    ldn_unlock();
    uint8_t* o = (uint8_t*)addr;
    // Builds the console's address by hand: a length byte of 16, family 2, then port and address
    // in big-endian order. The last eight bytes stay zero.
    memset(o, 0, 16);
    o[0] = 16;
    o[1] = 2;
    o[2] = (uint8_t)(src_port >> 8);
    o[3] = (uint8_t)src_port;
    o[4] = (uint8_t)(src >> 24);
    o[5] = (uint8_t)(src >> 16);
    o[6] = (uint8_t)(src >> 8);
    o[7] = (uint8_t)src;
    *addrlen = 16;
    return r;
}

int ldn_sock_shutdown(int fd, int how) {
    const PlatSock h = host_sock(fd);
    if (h == PLAT_SOCK_NONE) return fail(SK_EBADF);
    return plat_sock_shutdown(h, how) ? 0 : -1;
}

int ldn_sock_close(int fd) {
    // The entry is cleared under the lock before the host socket is closed. Of two threads closing
    // the same descriptor only one gets the handle, and no later lookup can find it.
    ldn_lock();
    LdnSock* s = sock_locked(fd);
    PlatSock h = PLAT_SOCK_NONE;
    if (s) {
        h = s->s;
        *s = LdnSock{0, PLAT_SOCK_NONE, 0, 0};
    }
    ldn_unlock();
    if (h == PLAT_SOCK_NONE) return -1;
    plat_sock_close(h);
    return 0;
}

// Leaves both outputs untouched when the descriptor is not a socket in use. Before a bind the
// ports read 0.
int ldn_sock_ports(int fd, uint16_t* game_port, uint16_t* real_port) {
    ldn_lock();
    LdnSock* s = sock_locked(fd);
    if (s) {
        *game_port = s->game_port;
        *real_port = s->real_port;
    }
    ldn_unlock();
    return s != nullptr;
}

int ldn_sock_poll_ready(int fd, int events, int16_t* revents) {
    const PlatSock h = host_sock(fd);
    // Returns without writing revents, so a caller must set it beforehand, as sk_poll_fds does.
    if (h == PLAT_SOCK_NONE) return 0;
    int want = 0;
    for (const Flag& f : POLL_MAP)
        if (events & f.console) want |= f.plat;
    const int got = plat_sock_ready(h, want);
    int16_t out = 0;
    for (const Flag& f : POLL_MAP)
        if (got & f.plat) out |= f.console;
    *revents = out;
    return out != 0;
}

int sk_poll_fds(PollFd* fds, uint64_t count, int timeout_ms) {
    const uint64_t start = kern_now_ns();
    // A negative timeout is taken as 100 ms and a timeout of 0 allows exactly one pass. The limit
    // is in nanoseconds: 5 ms becomes 5000000.
    const uint64_t limit = (uint64_t)(timeout_ms < 0 ? 100 : timeout_ms) * 1000000;
    for (;;) {
        int ready = 0;
        // With a null array nothing is examined, and the call merely waits out its timeout and
        // returns 0.
        for (uint64_t i = 0; fds && i < count; ++i) {
            PollFd& p = fds[i];
            plat_mutex_lock(&E.lock);
            Efd* e = efd_locked(p.fd);
            const bool is_efd = e != nullptr;
            // An event descriptor answers only the read bit, 0x1, and only while its count is
            // above zero. Looking does not use up the count.
            if (e) p.revents = (e->count != 0 && (p.events & 0x1)) ? 0x1 : 0;
            plat_mutex_unlock(&E.lock);
            // Event descriptors were settled above; anything else is tried as a socket, after
            // E.lock is released so that it is not held while the socket table's lock is taken. A
            // number found in neither table gets 0 events.
            if (!is_efd) {
                int16_t rv = 0;
                p.revents = ldn_sock_poll_ready(p.fd, p.events, &rv) ? rv : 0;
            }
            if (p.revents) ready++;
        }
        const uint64_t spent = kern_now_ns() - start;
        // Readiness is tested before time, so a descriptor that becomes ready in the last pass is
        // still reported.
        if (ready || spent >= limit) return ready;
        uint64_t nap = limit - spent;
        // Nothing wakes this sleep, so it is cut into naps of at most 2 ms, which bounds how late
        // a change is noticed. A 5 ms timeout naps about 2, 2 and 1 ms.
        if (nap > 2000000) nap = 2000000;
        // Only the sleep is bracketed as time away from the core. The matching back call must
        // follow on the same thread before the next pass.
        int away = kern_core_away();
        plat_sleep_ns(nap);
        kern_core_back(&away);
    }
}

// Takes the lowest free entry, so numbers of closed descriptors are used again. Bit 0 of the flags
// selects semaphore mode, other bits are ignored, and -1 means that all 64 entries are taken.
int sk_eventfd_make(uint64_t initial, uint32_t flags) {
    plat_mutex_lock(&E.lock);
    int at = -1;
    for (int i = 0; i < SK_EFDS && at < 0; ++i)
        if (!E.e[i].used) at = i;
    if (at >= 0) E.e[at] = Efd{1, initial, (int)(flags & 1)};
    plat_mutex_unlock(&E.lock);
    return at < 0 ? -1 : SK_EFD_BASE + at;
}

int sk_eventfd_take(int fd, uint64_t* out) {
    plat_mutex_lock(&E.lock);
    Efd* e = efd_locked(fd);
    int r = -1;
    if (e && e->count) {
        // With a count of 3, a plain descriptor hands out 3 and drops to 0, while a semaphore
        // hands out 1 and keeps 2. An empty count returns -1 at once instead of waiting.
        const uint64_t v = e->semaphore ? 1 : e->count;
        e->count -= v;
        if (out) *out = v;
        r = 0;
    }
    plat_mutex_unlock(&E.lock);
    return r;
}

// Wakes nobody directly: a thread in sk_poll_fds sees the new count on its next pass. After the
// unlock the pointer is only compared with null, not followed.
int sk_eventfd_add(int fd, uint64_t value) {
    plat_mutex_lock(&E.lock);
    Efd* e = efd_locked(fd);
    if (e) e->count += value;
    plat_mutex_unlock(&E.lock);
    return e ? 0 : -1;
}

// These five stand outside the unnamed namespace because other services bind their rows to them as
// well.
void nothing(Cpu*) {}
void zero(Cpu* c) { ret_x(c, 0); }
void ok(Cpu* c) { ret_x(c, 0); }
void one(Cpu* c) { ret_x(c, 1); }
void unavailable(Cpu* c) { ret_x(c, LDN_RES_UNAVAILABLE); }

namespace {

// Sign-extends, so a result of -1 fills the whole of x0 with ones and reads as -1 at either width.
void ret_i(Cpu* c, int64_t v) { ret_x(c, (uint64_t)v); }

void ldn_ov_init(Cpu* c) {
    const uint32_t r = ldn_initialize();
    rt_log("ldn: Initialize() -> %#x", r);
    ret_x(c, r);
}
void ldn_ov_fini(Cpu*) {
    rt_log("ldn: Finalize()");
    ldn_finalize();
}
void ldn_ov_state(Cpu* c) { ret_x(c, ldn_get_state()); }
void ldn_ov_attach(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    rt_log("ldn: AttachStateChangeEvent(%#llx)", (unsigned long long)ev);
    // The event is bound, with manual clear, before the core learns of it, so the core cannot
    // signal an event that is not yet set up.
    kern_bind_system_event(c, ev, 0);
    ldn_attach_state_event(ev);
}

// Stamps out handlers for core operations that take no arguments: run, log the result, return it
// in x0.
#define LDN_OP(fn, op, text)                \
    void fn(Cpu* c) {                       \
        const uint32_t r = op();            \
        rt_log("ldn: " text "() -> %#x", r); \
        ret_x(c, r);                        \
    }
LDN_OP(ldn_ov_open_station, ldn_open_station, "OpenStation")
LDN_OP(ldn_ov_close_station, ldn_close_station, "CloseStation")
LDN_OP(ldn_ov_open_ap, ldn_open_access_point, "OpenAccessPoint")
LDN_OP(ldn_ov_close_ap, ldn_close_access_point, "CloseAccessPoint")
LDN_OP(ldn_ov_disconnect, ldn_disconnect, "Disconnect")
LDN_OP(ldn_ov_destroy, ldn_destroy_network, "DestroyNetwork")
#undef LDN_OP

void ldn_ov_scan(Cpu* c) {
    int32_t* count = (int32_t*)arg_p(c, 1);
    const int32_t max = (int32_t)arg_x(c, 4);
    const uint32_t r = ldn_scan((LdnNetworkInfo*)arg_p(c, 0), count, max, (const LdnScanFilter*)arg_p(c, 3));
    // Logs found=-1 when the game passed no count pointer, since there is nothing to read.
    rt_log("ldn: Scan(max=%d) -> %#x (found=%d)", max, r, count ? *count : -1);
    ret_x(c, r);
}
void ldn_ov_create(Cpu* c) {
    const uint32_t r = ldn_create_network((const LdnNetworkConfig*)arg_p(c, 0), (const LdnSecurityConfig*)arg_p(c, 1),
                                          (const LdnUserConfig*)arg_p(c, 2));
    rt_log("ldn: CreateNetwork() -> %#x", r);
    ret_x(c, r);
}
// The private form has a security parameter in x2, which pushes the user config to x3. That
// parameter, and the arguments after the user config, are not handed to the core.
void ldn_ov_create_priv(Cpu* c) {
    const uint32_t r = ldn_create_network((const LdnNetworkConfig*)arg_p(c, 0), (const LdnSecurityConfig*)arg_p(c, 1),
                                          (const LdnUserConfig*)arg_p(c, 3));
    rt_log("ldn: CreateNetworkPrivate() -> %#x", r);
    ret_x(c, r);
}
void ldn_ov_connect(Cpu* c) {
    const uint32_t r = ldn_connect((const LdnNetworkInfo*)arg_p(c, 0), (const LdnSecurityConfig*)arg_p(c, 1),
                                   (const LdnUserConfig*)arg_p(c, 2));
    rt_log("ldn: Connect() -> %#x", r);
    ret_x(c, r);
}
void ldn_ov_get_net_info(Cpu* c) { ret_x(c, ldn_get_network_info((LdnNetworkInfo*)arg_p(c, 0))); }
void ldn_ov_ip(Cpu* c) { ret_x(c, ldn_get_ipv4_address((uint32_t*)arg_p(c, 0), (uint32_t*)arg_p(c, 1))); }
void ldn_ov_get_sec(Cpu* c) { ret_x(c, ldn_get_security_parameter(arg_p(c, 0))); }
void ldn_ov_set_adv(Cpu* c) { ret_x(c, ldn_set_advertise_data(arg_p(c, 0), arg_x(c, 1))); }
// For settings that have no effect here: the call succeeds while local play is on and is otherwise
// unavailable.
void ldn_ov_ok_if_enabled(Cpu* c) { ret_x(c, ldn_enabled() ? 0u : (uint32_t)LDN_RES_UNAVAILABLE); }

void nifm_available(Cpu* c) {
    const int a = ldn_nifm_available();
    // Games may ask often, so only a change is logged. The atomic exchange lets just one of
    // several threads asking at once see the old value.
    if (__atomic_exchange_n(&nifm_logged, a, __ATOMIC_ACQ_REL) != a) rt_log("nifm: IsNetworkAvailable() -> %d", a);
    ret_x(c, (uint64_t)a);
}
void nifm_submit(Cpu*) {
    rt_log("nifm: SubmitNetworkRequest()");
    __atomic_store_n(&nifm_hold, 1, __ATOMIC_RELEASE);
}
void nifm_cancel(Cpu*) {
    rt_log("nifm: CancelNetworkRequest()");
    __atomic_store_n(&nifm_hold, 0, __ATOMIC_RELEASE);
}
// Reads and clears in one step: the first query after a submit returns 1 and the next returns 0,
// so a game looping on this call gets past it without a real request.
void nifm_on_hold(Cpu* c) { ret_x(c, __atomic_exchange_n(&nifm_hold, 0, __ATOMIC_ACQ_REL) > 0 ? 1 : 0); }
void nifm_ip(Cpu* c) {
    // All five outputs are fetched before the branch; in the disabled case those that are not null
    // are zeroed, so the game does not read leftover memory as an address.
    uint32_t* p[5];
    for (int i = 0; i < 5; ++i) p[i] = (uint32_t*)arg_p(c, i);
    if (ldn_enabled()) {
        ldn_nifm_ip_info(p[0], p[1], p[2], p[3], p[4]);
        ret_x(c, 0);
        return;
    }
    for (uint32_t* q : p)
        if (q) *q = 0;
    ret_x(c, LDN_RES_UNAVAILABLE);
}

// With local play off this reports the network as down, whatever the thread stored last.
void sk_errno(Cpu* c) { ret_x(c, (uint64_t)(ldn_enabled() ? t_errno : SK_ENETDOWN)); }
void sk_socket(Cpu* c) {
    const int fam = (int)arg_x(c, 0), type = (int)arg_x(c, 1), proto = (int)arg_x(c, 2);
    const int r = ldn_sock_socket(fam, type, proto);
    rt_log("socket: Socket(fam=%d, type=%d, proto=%d) -> %d", fam, type, proto, r);
    ret_i(c, r);
}
void sk_bind(Cpu* c) { ret_i(c, ldn_sock_bind((int)arg_x(c, 0), arg_p(c, 1), (uint32_t)arg_x(c, 2))); }
void sk_setsockopt(Cpu* c) {
    ret_i(c, ldn_sock_setsockopt((int)arg_x(c, 0), (int)arg_x(c, 1), (int)arg_x(c, 2), arg_p(c, 3), (uint32_t)arg_x(c, 4)));
}
void sk_sendto(Cpu* c) {
    ret_i(c, ldn_sock_sendto((int)arg_x(c, 0), arg_p(c, 1), arg_x(c, 2), (int)arg_x(c, 3), arg_p(c, 4)));
}
void sk_recvfrom(Cpu* c) {
    ret_i(c, ldn_sock_recvfrom((int)arg_x(c, 0), arg_p(c, 1), arg_x(c, 2), (int)arg_x(c, 3), arg_p(c, 4),
                               (uint32_t*)arg_p(c, 5)));
}
void sk_shutdown(Cpu* c) { ret_i(c, ldn_sock_shutdown((int)arg_x(c, 0), (int)arg_x(c, 1))); }
void sk_close(Cpu* c) {
    const int fd = (int)arg_x(c, 0);
    plat_mutex_lock(&E.lock);
    // Close serves both kinds of descriptor. The event table is tried first, and its lock is
    // released before ldn_sock_close takes the socket table's lock.
    Efd* e = efd_locked(fd);
    if (e) *e = Efd{};
    plat_mutex_unlock(&E.lock);
    ret_i(c, e ? 0 : ldn_sock_close(fd));
}
void sk_poll(Cpu* c) { ret_i(c, sk_poll_fds((PollFd*)arg_p(c, 0), arg_x(c, 1), (int)arg_x(c, 2))); }
void sk_eventfd(Cpu* c) { ret_i(c, sk_eventfd_make(arg_x(c, 0), (uint32_t)arg_x(c, 1))); }
void sk_eventfd_read(Cpu* c) { ret_i(c, sk_eventfd_take((int)arg_x(c, 0), (uint64_t*)arg_p(c, 1))); }
void sk_eventfd_write(Cpu* c) { ret_i(c, sk_eventfd_add((int)arg_x(c, 0), arg_x(c, 1))); }
void sk_gai(Cpu* c) {
    void** res = (void**)arg_p(c, 3);
    // Names are not resolved: each lookup gives an empty list and a non-zero code. As no list is
    // built, the matching free calls can do nothing.
    if (res) *res = nullptr;
    ret_x(c, 4);
}

// Holds the guest-visible address of the one error text, made on first use.
struct GaiText {
    PlatOnce once;
    uint64_t addr;
};
GaiText G;

void make_gai_text(void*) {
    static const char text[] = "network unavailable";
    // The game gets an address, so the text is copied into memory from mem_kernel_alloc. The size
    // counts the closing zero: 19 characters make 20 bytes.
    void* p = mem_kernel_alloc(sizeof text, 16);
    memcpy(p, text, sizeof text);
    G.addr = (uint64_t)(uintptr_t)p;
}
void sk_gai_str(Cpu* c) {
    // Returns the same text for whatever error code was passed; the once guard keeps two threads
    // from making two copies.
    plat_once(&G.once, make_gai_text, nullptr);
    ret_x(c, G.addr);
}

}  // namespace

// Each row ties a mangled SDK symbol to a handler. The parameter list in the symbol tells which
// register holds what, so check a handler's argument numbers against it.
RT_OVERRIDE("_ZN2nn3ldn10InitializeEv", ldn_ov_init);
RT_OVERRIDE("_ZN2nn3ldn8FinalizeEv", ldn_ov_fini);
RT_OVERRIDE("_ZN2nn3ldn8GetStateEv", ldn_ov_state);
RT_OVERRIDE("_ZN2nn3ldn22AttachStateChangeEventEPNS_2os15SystemEventTypeE", ldn_ov_attach);
RT_OVERRIDE("_ZN2nn3ldn11OpenStationEv", ldn_ov_open_station);
RT_OVERRIDE("_ZN2nn3ldn12CloseStationEv", ldn_ov_close_station);
RT_OVERRIDE("_ZN2nn3ldn15OpenAccessPointEv", ldn_ov_open_ap);
RT_OVERRIDE("_ZN2nn3ldn16CloseAccessPointEv", ldn_ov_close_ap);
RT_OVERRIDE("_ZN2nn3ldn10DisconnectEv", ldn_ov_disconnect);
RT_OVERRIDE("_ZN2nn3ldn14DestroyNetworkEv", ldn_ov_destroy);
RT_OVERRIDE("_ZN2nn3ldn4ScanEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi", ldn_ov_scan);
RT_OVERRIDE("_ZN2nn3ldn11ScanPrivateEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi", ldn_ov_scan);
RT_OVERRIDE("_ZN2nn3ldn13CreateNetworkERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_10UserConfigE", ldn_ov_create);
RT_OVERRIDE("_ZN2nn3ldn20CreateNetworkPrivateERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_17SecurityParameterERKNS0_10UserConfigEiPKNS0_12AddressEntryE",
            ldn_ov_create_priv);
RT_OVERRIDE("_ZN2nn3ldn7ConnectERKNS0_11NetworkInfoERKNS0_14SecurityConfigERKNS0_10UserConfigEiNS0_13ConnectOptionE", ldn_ov_connect);
RT_OVERRIDE("_ZN2nn3ldn14GetNetworkInfoEPNS0_11NetworkInfoE", ldn_ov_get_net_info);
RT_OVERRIDE("_ZN2nn3ldn14GetIpv4AddressEPNS0_11Ipv4AddressEPNS0_10SubnetMaskE", ldn_ov_ip);
RT_OVERRIDE("_ZN2nn3ldn20GetSecurityParameterEPNS0_17SecurityParameterE", ldn_ov_get_sec);
RT_OVERRIDE("_ZN2nn3ldn16SetAdvertiseDataEPKvm", ldn_ov_set_adv);
RT_OVERRIDE("_ZN2nn3ldn19GetDisconnectReasonEv", zero);
// No result is written for this call, so x0 keeps what the game passed in.
RT_OVERRIDE("_ZN2nn3ldn11SetProtocolENS0_8ProtocolE", nothing);
RT_OVERRIDE("_ZN2nn3ldn20AddAcceptFilterEntryENS0_10MacAddressE", ldn_ov_ok_if_enabled);
RT_OVERRIDE("_ZN2nn3ldn22SetStationAcceptPolicyENS0_12AcceptPolicyE", ldn_ov_ok_if_enabled);
RT_OVERRIDE("_ZN2nn3ldn6RejectENS0_11Ipv4AddressE", ldn_ov_ok_if_enabled);
RT_OVERRIDE_NAMED("nn::ldn::ScanPrivate", ldn_ov_scan);
RT_OVERRIDE_NAMED("nn::ldn::ConnectPrivate", unavailable);

RT_OVERRIDE("_ZN2nn4nifm10InitializeEv", ok);
RT_OVERRIDE("_ZN2nn4nifm18IsNetworkAvailableEv", nifm_available);
RT_OVERRIDE("_ZN2nn4nifm20SubmitNetworkRequestEv", nifm_submit);
RT_OVERRIDE("_ZN2nn4nifm20CancelNetworkRequestEv", nifm_cancel);
RT_OVERRIDE("_ZN2nn4nifm22IsNetworkRequestOnHoldEv", nifm_on_hold);
RT_OVERRIDE("_ZN2nn4nifm22GetCurrentIpConfigInfoEPNS_6socket6InAddrES3_S3_S3_S3_", nifm_ip);
// Reports failure without touching the game's proxy structure.
RT_OVERRIDE("_ZN2nn4nifm22GetCurrentProxySettingEPNS0_12ProxySettingE", unavailable);
RT_OVERRIDE("_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", zero);
RT_OVERRIDE("_ZN2nn4nifm19SetLocalNetworkModeEb", nothing);

// Nothing has to be set up at this point, because ldn_sock_socket starts the host network itself
// when it opens a socket.
RT_OVERRIDE("_ZN2nn6socket10InitializeERKNS0_6ConfigE", ok);
RT_OVERRIDE("_ZN2nn6socket8FinalizeEv", ok);
RT_OVERRIDE("_ZN2nn6socket13IsInitializedEv", one);
RT_OVERRIDE("_ZN2nn6socket12GetLastErrnoEv", sk_errno);
RT_OVERRIDE("_ZN2nn6socket12GetLastErrorEv", sk_errno);
// Enumerations and plain integers arrive in the same registers, so one handler serves both forms
// of a call. The same holds for the other paired rows below.
RT_OVERRIDE("_ZN2nn6socket6SocketENS0_6FamilyENS0_4TypeENS0_8ProtocolE", sk_socket);
RT_OVERRIDE("_ZN2nn6socket6SocketEiii", sk_socket);
RT_OVERRIDE("_ZN2nn6socket4BindEiPK8sockaddrj", sk_bind);
RT_OVERRIDE("_ZN2nn6socket4BindEiPKNS0_8SockAddrEj", sk_bind);
RT_OVERRIDE("_ZN2nn6socket10SetSockOptEiNS0_5LevelENS0_6OptionEPKvj", sk_setsockopt);
RT_OVERRIDE("_ZN2nn6socket6SendToEiPKvmiPK8sockaddrj", sk_sendto);
RT_OVERRIDE("_ZN2nn6socket6SendToEiPKvmNS0_7MsgFlagEPKNS0_8SockAddrEj", sk_sendto);
RT_OVERRIDE("_ZN2nn6socket8RecvFromEiPvmiP8sockaddrPj", sk_recvfrom);
RT_OVERRIDE("_ZN2nn6socket8RecvFromEiPvmNS0_7MsgFlagEPNS0_8SockAddrEPj", sk_recvfrom);
RT_OVERRIDE("_ZN2nn6socket8ShutdownEii", sk_shutdown);
RT_OVERRIDE("_ZN2nn6socket5CloseEi", sk_close);
RT_OVERRIDE("_ZN2nn6socket4PollEP6pollfdmi", sk_poll);
RT_OVERRIDE("_ZN2nn6socket7EventFdEmNS0_12EventFdFlagsE", sk_eventfd);
RT_OVERRIDE("_ZN2nn6socket11EventFdReadEiPm", sk_eventfd_read);
RT_OVERRIDE("_ZN2nn6socket12EventFdWriteEim", sk_eventfd_write);
RT_OVERRIDE("_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_", sk_gai);
RT_OVERRIDE("_ZN2nn6socket11GetAddrInfoEPKcS2_PKNS0_8AddrInfoEPPS3_", sk_gai);
// There is nothing to free, since sk_gai leaves the result pointer null.
RT_OVERRIDE("_ZN2nn6socket12FreeAddrInfoEP8addrinfo", nothing);
RT_OVERRIDE("_ZN2nn6socket11GAIStrErrorENS0_7AiErrnoE", sk_gai_str);
RT_OVERRIDE("_ZN2nn6socket12FreeAddrInfoEPNS0_8AddrInfoE", nothing);
// The forms known by name only; the rows above are the two forms each of the usual manglings.
RT_OVERRIDE_NAMED("nn::socket::SendTo", sk_sendto);
RT_OVERRIDE_NAMED("nn::socket::RecvFrom", sk_recvfrom);
RT_OVERRIDE_NAMED("nn::socket::GetAddrInfo", sk_gai);
RT_OVERRIDE_NAMED("nn::socket::FreeAddrInfo", nothing);
