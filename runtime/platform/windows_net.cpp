// UDP and TCP sockets on Winsock 2, loaded from ws2_32.dll when the first socket is made (a DLL of
// its own, which may only come after the guest's ranges are reserved) and started once. A PlatSock
// is a number of this layer's own, as a descriptor is on Linux: it names a slot that holds the
// socket, so that plat_sock_replace can put another socket under the same number, and so that the
// launcher's named pipe and the wake-ups go through the same calls. Sockets behave as the Linux
// side's: an unconnected UDP socket ignores the ICMP refusals that Windows would report on the next
// receive; a datagram longer than the buffer is cut, not failed; a socket without address reuse
// cannot have its port taken by one with it (SO_EXCLUSIVEADDRUSE); a peer's close reads as input.
//
// The loopback-only seam (tests) records and drops sends to any address but 127.0.0.1 under its
// own lock, which is taken with no other lock of this layer held.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// ---- the library ----

struct Ws {
    decltype(&::WSAStartup) WSAStartup;
    decltype(&::WSAGetLastError) WSAGetLastError;
    decltype(&::WSASocketW) WSASocketW;
    decltype(&::WSAIoctl) WSAIoctl;
    decltype(&::WSAPoll) WSAPoll;
    decltype(&::closesocket) closesocket;
    decltype(&::bind) bind;
    decltype(&::getsockname) getsockname;
    decltype(&::ioctlsocket) ioctlsocket;
    decltype(&::setsockopt) setsockopt;
    decltype(&::sendto) sendto;
    decltype(&::recvfrom) recvfrom;
    decltype(&::listen) listen;
    decltype(&::accept) accept;
    decltype(&::connect) connect;
    decltype(&::send) send;
    decltype(&::recv) recv;
    decltype(&::shutdown) shutdown;
    decltype(&::getaddrinfo) getaddrinfo;
    decltype(&::freeaddrinfo) freeaddrinfo;
    decltype(&::inet_pton) inet_pton;
    bool ok;
} ws;
PlatOnce ws_once;

void ws_load(void*) {
    HMODULE m = win_system_lib(L"ws2_32.dll");
    if (!m) return;
    bool all = true;
#define SYM(f) all = all && (ws.f = (decltype(ws.f))(void*)GetProcAddress(m, #f)) != nullptr;
    SYM(WSAStartup)
    SYM(WSAGetLastError)
    SYM(WSASocketW)
    SYM(WSAIoctl)
    SYM(WSAPoll)
    SYM(closesocket)
    SYM(bind)
    SYM(getsockname)
    SYM(ioctlsocket)
    SYM(setsockopt)
    SYM(sendto)
    SYM(recvfrom)
    SYM(listen)
    SYM(accept)
    SYM(connect)
    SYM(send)
    SYM(recv)
    SYM(shutdown)
    SYM(getaddrinfo)
    SYM(freeaddrinfo)
    SYM(inet_pton)
#undef SYM
    WSADATA d;
    ws.ok = all && ws.WSAStartup(MAKEWORD(2, 2), &d) == 0;
}

bool net_up() {
    plat_once(&ws_once, ws_load, nullptr);
    return ws.ok;
}

// ---- the numbers ----

enum Kind : int { FREE = 0, SOCK, WAKE, PIPE };

struct Slot {
    uintptr_t h;      // the SOCKET, or the pipe's HANDLE
    int kind;
    int nonblock;     // the socket's mode as set here
    uint32_t send_ms; // a pipe's time-out for each write
    uint32_t recv_ms; // a socket's receive time-out (0: none)
};

// The numbers start at 3, as descriptors do beside the standard streams: no socket is 0.
constexpr int FIRST = 3;
constexpr int SLOTS = 4096;
Slot slots[SLOTS];
PlatMutex slot_lock;  // taking and giving back numbers

PlatSock slot_take(uintptr_t h, int kind) {
    plat_mutex_lock(&slot_lock);
    PlatSock s = PLAT_SOCK_NONE;
    for (int i = 0; i < SLOTS; i++)
        if (slots[i].kind == FREE) {
            slots[i].nonblock = 0;
            slots[i].send_ms = 0;
            slots[i].recv_ms = 0;
            __atomic_store_n(&slots[i].h, h, __ATOMIC_RELEASE);
            __atomic_store_n(&slots[i].kind, kind, __ATOMIC_RELEASE);
            s = i + FIRST;
            break;
        }
    plat_mutex_unlock(&slot_lock);
    return s;
}

Slot* slot_of(PlatSock s) {
    if (s < FIRST || s >= SLOTS + FIRST) return nullptr;
    Slot* k = &slots[s - FIRST];
    return __atomic_load_n(&k->kind, __ATOMIC_ACQUIRE) == FREE ? nullptr : k;
}

SOCKET sock(PlatSock s) {
    Slot* k = slot_of(s);
    return k && k->kind != PIPE ? (SOCKET)__atomic_load_n(&k->h, __ATOMIC_ACQUIRE) : INVALID_SOCKET;
}

constexpr int DROP_KEEP = 64;

struct Seam {
    int on;
    PlatMutex lock;
    int n;
    PlatUdpDropped kept[DROP_KEEP];
};
Seam seam;

thread_local int t_err;
thread_local uint64_t t_calls;  // socket calls of this thread

// Records the kind of the last Winsock error for plat_net_error; returns 0.
int failed_with(int e) {
    t_err = e == WSAEWOULDBLOCK || e == WSAETIMEDOUT            ? PLAT_NET_WOULD_BLOCK
            : e == WSAEADDRINUSE                                ? PLAT_NET_IN_USE
            : e == WSAENETDOWN || e == WSAENETUNREACH           ? PLAT_NET_DOWN
            : e == WSAECONNRESET || e == WSAECONNREFUSED        ? PLAT_NET_RESET
            : e == WSAENOTCONN                                  ? PLAT_NET_NOT_CONNECTED
                                                                : PLAT_NET_OTHER;
    return 0;
}

int failed() { return failed_with(ws.ok ? ws.WSAGetLastError() : WSANOTINITIALISED); }

// Byte order by hand: htons and its kin live in ws2_32.dll, which is not linked.
uint16_t be16(uint16_t v) { return __builtin_bswap16(v); }

sockaddr_in addr_of(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = be16(port);
    a.sin_addr.s_addr = ip;
    return a;
}

int opt(SOCKET s, int level, int name, int v) {
    return ws.setsockopt(s, level, name, (const char*)&v, sizeof v) == 0;
}

// A new socket of this process alone (no child inherits it) under a number of its own.
PlatSock open_socket(int type, int proto) {
    if (!net_up()) {
        failed_with(WSANOTINITIALISED);
        return PLAT_SOCK_NONE;
    }
    SOCKET s = ws.WSASocketW(AF_INET, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        failed();
        return PLAT_SOCK_NONE;
    }
    const PlatSock n = slot_take(s, SOCK);
    if (n == PLAT_SOCK_NONE) {
        ws.closesocket(s);
        failed_with(WSAEMFILE);
    }
    return n;
}

constexpr DWORD UDP_CONNRESET = _WSAIOW(IOC_VENDOR, 12);  // SIO_UDP_CONNRESET

}  // namespace

int plat_net_start() { return net_up() ? 1 : 0; }

PlatSock plat_udp_open() {
    const PlatSock n = open_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (n == PLAT_SOCK_NONE) return n;
    const SOCKET s = sock(n);
    // An ICMP refusal of an earlier send would fail the next receive here; on Linux an
    // unconnected socket never sees it.
    BOOL off = FALSE;
    DWORD got = 0;
    ws.WSAIoctl(s, UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
    // Without reuse asked for, no other socket may take the port, not even one that asks.
    opt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
    return n;
}

int plat_udp_bind(PlatSock s, uint16_t port, uint16_t* bound) {
    sockaddr_in a = addr_of(0, port)  /* INADDR_ANY */;
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return failed_with(WSAENOTSOCK);
    if (ws.bind(k, (sockaddr*)&a, sizeof a) != 0) return failed();
    int len = sizeof a;
    if (ws.getsockname(k, (sockaddr*)&a, &len) != 0) return failed();
    if (bound) *bound = be16(a.sin_port);
    return 1;
}

int plat_sock_nonblocking(PlatSock s, int on) {
    Slot* k = slot_of(s);
    u_long v = on ? 1 : 0;
    if (!k || k->kind == PIPE || ws.ioctlsocket((SOCKET)k->h, FIONBIO, &v) != 0) return 0;
    k->nonblock = on ? 1 : 0;
    return 1;
}

int plat_sock_broadcast(PlatSock s, int on) {
    const SOCKET k = sock(s);
    return k != INVALID_SOCKET && opt(k, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

int64_t plat_udp_send(PlatSock s, const void* buf, size_t n, uint32_t ip, uint16_t port) {
    t_calls++;
    if (__atomic_load_n(&seam.on, __ATOMIC_ACQUIRE) && ip != PLAT_IP_LOOPBACK) {
        plat_mutex_lock(&seam.lock);
        if (seam.n < DROP_KEEP) seam.kept[seam.n] = PlatUdpDropped{ip, port, (uint32_t)n};
        seam.n++;
        plat_mutex_unlock(&seam.lock);
        return (int64_t)n;
    }
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return failed_with(WSAENOTSOCK), -1;
    sockaddr_in a = addr_of(ip, port);
    const int r = ws.sendto(k, (const char*)buf, n > INT_MAX ? INT_MAX : (int)n, 0, (sockaddr*)&a, sizeof a);
    if (r < 0) failed();
    return r < 0 ? -1 : (int64_t)r;
}

int64_t plat_udp_recv(PlatSock s, void* buf, size_t cap, uint32_t* ip, uint16_t* port) {
    t_calls++;
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return failed_with(WSAENOTSOCK), -1;
    sockaddr_in a{};
    int len = sizeof a;
    const int c = cap > INT_MAX ? INT_MAX : (int)cap;
    int r = ws.recvfrom(k, (char*)buf, c, 0, (sockaddr*)&a, &len);
    if (r < 0) {
        const int e = ws.WSAGetLastError();
        // A longer datagram is cut at cap and delivered, as on Linux.
        if (e != WSAEMSGSIZE) {
            failed_with(e);
            return -1;
        }
        r = c;
    }
    if (ip) *ip = a.sin_family == AF_INET ? a.sin_addr.s_addr : 0;
    if (port) *port = a.sin_family == AF_INET ? be16(a.sin_port) : 0;
    return r;
}

int plat_sock_wait(PlatSock s, uint32_t ms) {
    t_calls++;
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return 0;
    WSAPOLLFD p{k, POLLRDNORM, 0};
    const int r = ws.WSAPoll(&p, 1, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)ms);
    // A pending error counts too: the receive that follows takes it.
    return r > 0 && p.revents;
}

void plat_sock_close(PlatSock s) {
    Slot* k = slot_of(s);
    if (!k) return;
    plat_mutex_lock(&slot_lock);
    const uintptr_t h = __atomic_exchange_n(&k->h, (uintptr_t)0, __ATOMIC_ACQ_REL);
    const int kind = __atomic_exchange_n(&k->kind, (int)FREE, __ATOMIC_ACQ_REL);
    plat_mutex_unlock(&slot_lock);
    if (kind == PIPE)
        CloseHandle((HANDLE)h);
    else if (kind != FREE)
        ws.closesocket((SOCKET)h);
}

int plat_sock_replace(PlatSock s, PlatSock with) {
    Slot* to = slot_of(s);
    Slot* from = slot_of(with);
    if (!to || !from || to == from || to->kind != SOCK || from->kind != SOCK) {
        plat_sock_close(with);
        return 0;
    }
    // The number s names the new socket at once; the old one is closed after.
    plat_mutex_lock(&slot_lock);
    const uintptr_t h = __atomic_exchange_n(&from->h, (uintptr_t)0, __ATOMIC_ACQ_REL);
    __atomic_store_n(&from->kind, (int)FREE, __ATOMIC_RELEASE);
    const uintptr_t old = __atomic_exchange_n(&to->h, h, __ATOMIC_ACQ_REL);
    to->nonblock = from->nonblock;
    plat_mutex_unlock(&slot_lock);
    ws.closesocket((SOCKET)old);
    return 1;
}

int plat_sock_reuse(PlatSock s, int on) {
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return 0;
    // The two options exclude each other: the one not wanted goes first.
    if (on) return opt(k, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 0) && opt(k, SOL_SOCKET, SO_REUSEADDR, 1);
    return opt(k, SOL_SOCKET, SO_REUSEADDR, 0) && opt(k, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

int plat_sock_shutdown(PlatSock s, int how) {
    const SOCKET k = sock(s);
    const int h = how == 0 ? SD_RECEIVE : how == 1 ? SD_SEND : how == 2 ? SD_BOTH : -1;
    return k != INVALID_SOCKET && h >= 0 && ws.shutdown(k, h) == 0;
}

int plat_sock_ready(PlatSock s, int events) {
    PlatSockWait w{s, events, 0};
    return plat_sock_poll(&w, 1, 0) > 0 ? w.ready : 0;
}

int plat_sock_poll(PlatSockWait* v, int n, int ms) {
    t_calls++;
    constexpr int MOST = 64;
    if (n < 0 || n > MOST) return -1;
    if (n == 0) {
        Sleep(ms < 0 ? INFINITE : (DWORD)ms);
        return 0;
    }
    if (!net_up()) return -1;
    WSAPOLLFD p[MOST];
    int bad = 0;
    for (int i = 0; i < n; i++) {
        v[i].ready = 0;
        SOCKET k = sock(v[i].s);
        // A number that names no socket: skipped by the system, reported here.
        if (k == INVALID_SOCKET) {
            v[i].ready = PLAT_POLL_NVAL;
            bad++;
        }
        short ev = 0;
        if (v[i].events & PLAT_POLL_IN) ev |= POLLRDNORM;
        if (v[i].events & PLAT_POLL_OUT) ev |= POLLWRNORM;
        p[i] = WSAPOLLFD{k, ev, 0};
    }
    const int r = bad == n ? 0 : ws.WSAPoll(p, (ULONG)n, bad ? 0 : ms < 0 ? -1 : ms);
    if (r < 0) return -1;
    int count = 0;
    for (int i = 0; i < n; i++) {
        const short re = p[i].revents;
        if (re & (POLLRDNORM | POLLRDBAND)) v[i].ready |= PLAT_POLL_IN;
        if (re & POLLWRNORM) v[i].ready |= PLAT_POLL_OUT;
        if (re & POLLERR) v[i].ready |= PLAT_POLL_ERR;
        if (re & POLLNVAL) v[i].ready |= PLAT_POLL_NVAL;
        // A peer that closed reads as input (the receive gives 0), as on Linux.
        if (re & POLLHUP) v[i].ready |= PLAT_POLL_HUP | (v[i].events & PLAT_POLL_IN);
        if (v[i].ready) count++;
    }
    return count;
}

PlatSock plat_wake_open() {
    // A datagram socket sending to itself: raised while a datagram waits in it.
    const PlatSock n = open_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (n == PLAT_SOCK_NONE) return n;
    const SOCKET s = sock(n);
    sockaddr_in a = addr_of(PLAT_IP_LOOPBACK, 0);
    int len = sizeof a;
    u_long on = 1;
    if (ws.bind(s, (sockaddr*)&a, sizeof a) != 0 || ws.getsockname(s, (sockaddr*)&a, &len) != 0 ||
        ws.connect(s, (sockaddr*)&a, sizeof a) != 0 || ws.ioctlsocket(s, FIONBIO, &on) != 0) {
        plat_sock_close(n);
        return PLAT_SOCK_NONE;
    }
    __atomic_store_n(&slots[n - FIRST].kind, (int)WAKE, __ATOMIC_RELEASE);
    slots[n - FIRST].nonblock = 1;
    return n;
}

void plat_wake_raise(PlatSock w) {
    const SOCKET s = sock(w);
    const char one = 1;
    // Non-blocking: a full queue is raised already.
    if (s != INVALID_SOCKET) ws.send(s, &one, 1, 0);
}

void plat_wake_lower(PlatSock w) {
    const SOCKET s = sock(w);
    char b[16];
    if (s != INVALID_SOCKET)
        while (ws.recv(s, b, sizeof b, 0) > 0) {
        }
}

uint64_t plat_net_thread_calls() { return t_calls; }

int plat_ip_parse(const char* text, uint8_t out[16]) {
    if (!text || !net_up()) return 0;
    in_addr a4;
    if (ws.inet_pton(AF_INET, text, &a4) == 1) {
        memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        memcpy(out + 12, &a4, 4);
        return 1;
    }
    in6_addr a6;
    if (ws.inet_pton(AF_INET6, text, &a6) != 1) return 0;
    memcpy(out, &a6, 16);
    return 1;
}

PlatSock plat_tcp_listen(uint32_t ip, uint16_t port, int backlog, uint16_t* bound) {
    // No address reuse: here it would let another socket take the port from under the listener.
    const PlatSock n = open_socket(SOCK_STREAM, IPPROTO_TCP);
    if (n == PLAT_SOCK_NONE) return n;
    const SOCKET s = sock(n);
    sockaddr_in a = addr_of(ip, port);
    int len = sizeof a;
    if (ws.bind(s, (sockaddr*)&a, sizeof a) != 0 || ws.listen(s, backlog) != 0 ||
        ws.getsockname(s, (sockaddr*)&a, &len) != 0) {
        failed();
        plat_sock_close(n);
        return PLAT_SOCK_NONE;
    }
    if (bound) *bound = be16(a.sin_port);
    return n;
}

PlatSock plat_tcp_accept(PlatSock listener, uint32_t* peer_ip) {
    t_calls++;
    const SOCKET l = sock(listener);
    if (l == INVALID_SOCKET) return failed_with(WSAENOTSOCK), PLAT_SOCK_NONE;
    sockaddr_in a{};
    int len = sizeof a;
    const SOCKET s = ws.accept(l, (sockaddr*)&a, &len);
    if (s == INVALID_SOCKET) {
        failed();
        return PLAT_SOCK_NONE;
    }
    // A new connection is blocking and of this process alone, whatever the listener is.
    u_long off = 0;
    ws.ioctlsocket(s, FIONBIO, &off);
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    const PlatSock n = slot_take(s, SOCK);
    if (n == PLAT_SOCK_NONE) {
        ws.closesocket(s);
        failed_with(WSAEMFILE);
        return n;
    }
    if (peer_ip) *peer_ip = a.sin_addr.s_addr;
    return n;
}

PlatSock plat_tcp_connect(uint32_t ip, uint16_t port) { return plat_tcp_connect_from(0, ip, port, 0); }

PlatSock plat_tcp_connect_from(uint32_t from, uint32_t ip, uint16_t port, int recv_bytes) {
    t_calls++;
    const PlatSock n = open_socket(SOCK_STREAM, IPPROTO_TCP);
    if (n == PLAT_SOCK_NONE) return n;
    sockaddr_in a = addr_of(from, 0);
    if ((recv_bytes > 0 && !opt(sock(n), SOL_SOCKET, SO_RCVBUF, recv_bytes)) ||
        (from && ws.bind(sock(n), (sockaddr*)&a, sizeof a) != 0)) {
        failed();
        plat_sock_close(n);
        return PLAT_SOCK_NONE;
    }
    a = addr_of(ip, port);
    if (ws.connect(sock(n), (sockaddr*)&a, sizeof a) != 0) {
        failed();
        plat_sock_close(n);
        return PLAT_SOCK_NONE;
    }
    return n;
}

int plat_tcp_timeouts(PlatSock s, uint32_t recv_ms, uint32_t send_ms) {
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return 0;
    __atomic_store_n(&slot_of(s)->recv_ms, recv_ms, __ATOMIC_RELAXED);
    const DWORD r = recv_ms, w = send_ms;
    return ws.setsockopt(k, SOL_SOCKET, SO_RCVTIMEO, (const char*)&r, sizeof r) == 0 &&
           ws.setsockopt(k, SOL_SOCKET, SO_SNDTIMEO, (const char*)&w, sizeof w) == 0;
}

int plat_tcp_nodelay(PlatSock s, int on) {
    const SOCKET k = sock(s);
    return k != INVALID_SOCKET && opt(k, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int plat_tcp_buffers(PlatSock s, int recv_bytes, int send_bytes) {
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return 0;
    int ok = 1;
    if (recv_bytes > 0) ok &= opt(k, SOL_SOCKET, SO_RCVBUF, recv_bytes);
    if (send_bytes > 0) ok &= opt(k, SOL_SOCKET, SO_SNDBUF, send_bytes);
    return ok;
}

int64_t plat_tcp_send(PlatSock s, const void* buf, size_t n) {
    t_calls++;
    const SOCKET k = sock(s);
    if (k == INVALID_SOCKET) return failed_with(WSAENOTSOCK), -1;
    const int r = ws.send(k, (const char*)buf, n > INT_MAX ? INT_MAX : (int)n, 0);
    if (r < 0) failed();
    return r;
}

int64_t plat_tcp_send_now(PlatSock s, const void* buf, size_t n) {
    t_calls++;
    Slot* k = slot_of(s);
    if (!k || k->kind != SOCK) return failed_with(WSAENOTSOCK), -1;
    const SOCKET so = (SOCKET)k->h;
    // No flag asks one send not to wait: a blocking socket is made non-blocking for it.
    u_long on = 1, off = 0;
    if (!k->nonblock) ws.ioctlsocket(so, FIONBIO, &on);
    const int r = ws.send(so, (const char*)buf, n > INT_MAX ? INT_MAX : (int)n, 0);
    const int e = r < 0 ? ws.WSAGetLastError() : 0;
    if (!k->nonblock) ws.ioctlsocket(so, FIONBIO, &off);
    if (r < 0) failed_with(e);
    return r;
}

int64_t plat_tcp_recv(PlatSock s, void* buf, size_t cap) {
    t_calls++;
    Slot* k = slot_of(s);
    const SOCKET so = sock(s);
    if (so == INVALID_SOCKET) return failed_with(WSAENOTSOCK), -1;
    uint64_t due = 0;
    for (;;) {
        const int r = ws.recv(so, (char*)buf, cap > INT_MAX ? INT_MAX : (int)cap, 0);
        if (r >= 0) return r;
        const int e = ws.WSAGetLastError();
        // A blocking socket reads as non-blocking only while another thread's plat_tcp_send_now
        // has made it so (the mode is the socket's, not the call's): its receive waits on for
        // input, within its time-out, as it would have.
        if (e != WSAEWOULDBLOCK || k->nonblock) return failed_with(e), -1;
        const uint32_t limit = __atomic_load_n(&k->recv_ms, __ATOMIC_RELAXED);
        int ms = -1;
        if (limit) {
            const uint64_t now = plat_now_ns();
            if (!due) due = now + limit * 1000000ull;
            if (now >= due) return failed_with(WSAETIMEDOUT), -1;
            ms = (int)((due - now + 999999) / 1000000);
        }
        WSAPOLLFD p{so, POLLRDNORM, 0};
        if (ws.WSAPoll(&p, 1, ms) < 0) return failed(), -1;
    }
}

int plat_net_error() { return t_err; }

int plat_net_resolve4(const char* host, uint32_t* ip) {
    if (!host || !*host || !net_up()) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (ws.getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    for (addrinfo* r = res; r; r = r->ai_next)
        if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
            if (ip) *ip = ((const sockaddr_in*)r->ai_addr)->sin_addr.s_addr;
            ok = 1;
            break;
        }
    ws.freeaddrinfo(res);
    return ok;
}

void plat_udp_loopback_only(int on) { __atomic_store_n(&seam.on, on ? 1 : 0, __ATOMIC_RELEASE); }

int plat_udp_dropped(PlatUdpDropped* out, int max) {
    plat_mutex_lock(&seam.lock);
    int n = seam.n;
    for (int i = 0; i < max && i < n && i < DROP_KEEP; ++i) out[i] = seam.kept[i];
    plat_mutex_unlock(&seam.lock);
    return n;
}

// ---- the launcher's named pipe ----

int plat_stream_session_path(const char* name, char* out, size_t cap) {
    if (!name || !*name || !out || !cap) return PLAT_STREAM_FAILED;
    static const char PREFIX[] = "\\\\.\\pipe\\";
    const size_t np = sizeof PREFIX - 1;
    const bool whole = strncmp(name, PREFIX, np) == 0;
    // The name below the pipes' folder: a "." or ".." part would lead CreateFileW, which folds
    // them, to a device or a file instead.
    const char* rest = whole ? name + np : name;
    for (const char* p = rest; *p;) {
        const char* e = p;
        while (*e && *e != '\\' && *e != '/') e++;
        const size_t k = (size_t)(e - p);
        if ((k == 1 && p[0] == '.') || (k == 2 && p[0] == '.' && p[1] == '.')) return PLAT_STREAM_FAILED;
        p = *e ? e + 1 : e;
    }
    if (!*rest) return PLAT_STREAM_FAILED;
    const int w = whole ? snprintf(out, cap, "%s", name) : snprintf(out, cap, "%sZedozoDodereva-%s", PREFIX, name);
    // A pipe's path holds at most 255 characters (UTF-16 units).
    wchar_t wide[260];
    if (w <= 0 || (size_t)w >= cap || !win_wide(out, wide, 256)) return PLAT_STREAM_TOO_LONG;
    return PLAT_STREAM_OK;
}

int plat_stream_connect(const char* path, uint32_t send_ms, PlatSock* out) {
    *out = PLAT_SOCK_NONE;
    // A pipe's name holds at most 256 characters after "\\.\pipe\".
    wchar_t w[300];
    if (!path || !*path || strlen(path) >= 300 || !win_wide(path, w, 300)) return PLAT_STREAM_TOO_LONG;
    for (wchar_t* c = w; *c; c++)
        if (*c == L'/') *c = L'\\';
    if (wcslen(w) > 9 + 256) return PLAT_STREAM_TOO_LONG;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 2 && h == INVALID_HANDLE_VALUE; attempt++) {
        h = CreateFileW(w, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_PIPE_BUSY) return PLAT_STREAM_FAILED;
        // Every instance taken: wait a little for one, then once more; the caller tries again.
        if (attempt == 0 && !WaitNamedPipeW(w, 500)) return PLAT_STREAM_BUSY;
    }
    if (h == INVALID_HANDLE_VALUE) return PLAT_STREAM_BUSY;
    if (GetFileType(h) != FILE_TYPE_PIPE) {
        CloseHandle(h);
        return PLAT_STREAM_FAILED;
    }
    const PlatSock n = slot_take((uintptr_t)h, PIPE);
    if (n == PLAT_SOCK_NONE) {
        CloseHandle(h);
        return PLAT_STREAM_FAILED;
    }
    slots[n - FIRST].send_ms = send_ms;
    *out = n;
    return PLAT_STREAM_OK;
}

int plat_stream_send(PlatSock s, const void* buf, size_t n) {
    Slot* k = slot_of(s);
    if (!k || k->kind != PIPE || n > 0xFFFFFFFFu) return 0;
    HANDLE h = (HANDLE)k->h;
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!o.hEvent) return 0;
    DWORD put = 0;
    bool ok = WriteFile(h, buf, (DWORD)n, &put, &o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        // A launcher that stops reading cannot hold the caller for longer than the time-out.
        if (WaitForSingleObject(o.hEvent, k->send_ms ? k->send_ms : INFINITE) != WAIT_OBJECT_0) CancelIoEx(h, &o);
        ok = GetOverlappedResult(h, &o, &put, TRUE);
    }
    CloseHandle(o.hEvent);
    return ok && put == n;
}
