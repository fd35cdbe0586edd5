// UDP and TCP sockets on BSD sockets. The console's socket library needs a start-up call on the other
// OS; here there is nothing to start. Control sockets get no SO_REUSEADDR, so a second bind of
// a taken port fails and the caller can fall back to another. The launcher's named pipe is a
// Unix stream socket here; its sends never raise SIGPIPE and give up after a time-out, so a
// launcher that stops reading cannot stall the caller for long.
//
// The loopback-only seam (tests) records and drops sends to any address but 127.0.0.1 under
// its own lock, which is taken with no other lock of this layer held.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Wraps BSD sockets as plain descriptors with integer results, for UDP, TCP, wake-up events, name
// lookup and local stream sockets. Failed UDP and TCP opens, binds, connects and transfers leave
// their kind in a thread-local that plat_net_error reads back, so it must be asked on the same
// thread. Option, poll, wake and local stream calls report through their return value alone. IPv4
// addresses stay in network byte order throughout, while ports are in host order at the interface.
constexpr int DROP_KEEP = 64;

struct Seam {
    // Accessed atomically and outside the lock, so a send with the seam off never touches the
    // lock.
    int on;
    PlatMutex lock;
    // Counts all drops, also those past DROP_KEEP: after 70 drops it is 70 while kept holds the
    // first 64.
    int n;
    PlatUdpDropped kept[DROP_KEEP];
};
Seam seam;

// A later success does not clear this, so it means something only right after a call that reported
// failure.
thread_local int t_err;
thread_local uint64_t t_calls;  // socket calls of this thread

// Records the kind of errno for plat_net_error; returns 0.
int failed() {
    // Callers run this before close(), which could overwrite errno.
    const int e = errno;
    t_err = (e == EAGAIN || e == EWOULDBLOCK) ? PLAT_NET_WOULD_BLOCK
            : e == EADDRINUSE                 ? PLAT_NET_IN_USE
            : (e == ENETDOWN || e == ENETUNREACH) ? PLAT_NET_DOWN
            // Linux reports refusals (ICMP) instead of resets on an unconnected UDP socket.
            : (e == ECONNRESET || e == ECONNREFUSED) ? PLAT_NET_RESET
            : e == ENOTCONN ? PLAT_NET_NOT_CONNECTED
                            : PLAT_NET_OTHER;
    return 0;
}

struct PollFlag {
    int plat;
    short host;
};
// Used in both directions by plat_sock_poll; a bit without a row here is dropped silently.
constexpr PollFlag POLL_FLAGS[] = {
    {PLAT_POLL_IN, POLLIN},   {PLAT_POLL_PRI, POLLPRI}, {PLAT_POLL_OUT, POLLOUT},
    {PLAT_POLL_ERR, POLLERR}, {PLAT_POLL_HUP, POLLHUP}, {PLAT_POLL_NVAL, POLLNVAL},
};

// The address is stored as given, already in network order; only the port is swapped.
sockaddr_in addr_of(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    return a;
}

}  // namespace

int plat_net_start() { return 1; }

PlatSock plat_udp_open() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) failed();
    return fd < 0 ? PLAT_SOCK_NONE : fd;
}

int plat_udp_bind(PlatSock s, uint16_t port, uint16_t* bound) {
    sockaddr_in a = addr_of(htonl(INADDR_ANY), port);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0) return failed();
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a free port, and only getsockname tells which one.
    if (getsockname(s, (sockaddr*)&a, &len) != 0) return failed();
    if (bound) *bound = ntohs(a.sin_port);
    return 1;
}

int plat_sock_nonblocking(PlatSock s, int on) {
    // The current flags are read first so that nothing but O_NONBLOCK changes.
    int fl = fcntl(s, F_GETFL);
    if (fl < 0) return 0;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, fl) == 0;
}

int plat_sock_broadcast(PlatSock s, int on) {
    int v = on ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

int64_t plat_udp_send(PlatSock s, const void* buf, size_t n, uint32_t ip, uint16_t port) {
    t_calls++;
    // The acquire load pairs with the release store in plat_udp_loopback_only. A dropped send
    // still returns n, so the caller carries on as if the datagram had gone out.
    if (__atomic_load_n(&seam.on, __ATOMIC_ACQUIRE) && ip != PLAT_IP_LOOPBACK) {
        plat_mutex_lock(&seam.lock);
        if (seam.n < DROP_KEEP) seam.kept[seam.n] = PlatUdpDropped{ip, port, (uint32_t)n};
        seam.n++;
        plat_mutex_unlock(&seam.lock);
        return (int64_t)n;
    }
    sockaddr_in a = addr_of(ip, port);
    ssize_t r;
    do r = sendto(s, buf, n, MSG_NOSIGNAL, (sockaddr*)&a, sizeof a);
    while (r < 0 && errno == EINTR);
    if (r < 0) failed();
    return r < 0 ? -1 : (int64_t)r;
}

int64_t plat_udp_recv(PlatSock s, void* buf, size_t cap, uint32_t* ip, uint16_t* port) {
    t_calls++;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t r;
    // A datagram longer than cap is cut to cap and the rest is lost. A result of 0 is an empty
    // datagram, not an end of stream.
    do r = recvfrom(s, buf, cap, 0, (sockaddr*)&a, &len);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        failed();
        return -1;
    }
    if (ip) *ip = a.sin_family == AF_INET ? a.sin_addr.s_addr : 0;
    if (port) *port = a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
    return r;
}

int plat_sock_wait(PlatSock s, uint32_t ms) {
    t_calls++;
    pollfd p{s, POLLIN, 0};
    // poll takes a signed count and waits forever on a negative one, so large values are clamped:
    // 0xFFFFFFFF becomes 0x7FFFFFFF, about 24.8 days.
    int r = poll(&p, 1, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)ms);
    // A pending error counts too: the receive that follows takes it, instead of every later
    // wait returning at once.
    return r > 0 && p.revents;
}

void plat_sock_close(PlatSock s) {
    if (s != PLAT_SOCK_NONE) close(s);
}

// Afterwards s keeps its number but refers to the socket of `with`. `with` is closed whether or
// not the swap worked, so the caller must not use it again; on failure s keeps its old socket.
int plat_sock_replace(PlatSock s, PlatSock with) {
    // dup3 swaps the descriptor's file in one step: no other socket can take the number between.
    int r;
    do r = dup3(with, s, O_CLOEXEC);
    while (r < 0 && errno == EINTR);
    close(with);
    return r >= 0;
}

int plat_sock_reuse(PlatSock s, int on) {
    int v = on ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0;
}

int plat_sock_shutdown(PlatSock s, int how) {
    // An unknown `how` maps to -1 and fails without reaching shutdown.
    const int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    return h >= 0 && shutdown(s, h) == 0;
}

// Asks without waiting. A poll failure and nothing being ready both give 0, and the result can
// hold error or hang-up bits that were not in events.
int plat_sock_ready(PlatSock s, int events) {
    PlatSockWait w{s, events, 0};
    return plat_sock_poll(&w, 1, 0) > 0 ? w.ready : 0;
}

int plat_sock_poll(PlatSockWait* v, int n, int ms) {
    t_calls++;
    constexpr int MOST = 64;
    // The poll array lives on the stack with a fixed size, so a larger set is refused, not cut
    // short.
    if (n < 0 || n > MOST) return -1;
    pollfd p[MOST];
    for (int i = 0; i < n; i++) {
        p[i] = pollfd{v[i].s, 0, 0};
        for (const PollFlag& f : POLL_FLAGS)
            if (v[i].events & f.plat) p[i].events |= f.host;
        v[i].ready = 0;
    }
    const int r = poll(p, (nfds_t)n, ms < 0 ? -1 : ms);
    // A signal reads as a time-out with every ready field 0. The wait is not resumed, so a caller
    // that needs the full time must check the clock itself.
    if (r < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; i++)
        for (const PollFlag& f : POLL_FLAGS)
            if (p[i].revents & f.host) v[i].ready |= f.plat;
    return r;
}

// The event is a kernel counter that polls as readable while above zero, so it can wait in
// plat_sock_poll beside real sockets.
PlatSock plat_wake_open() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? PLAT_SOCK_NONE : fd;
}

void plat_wake_raise(PlatSock w) {
    const uint64_t one = 1;
    // Non-blocking: a counter that is full is raised already.
    while (write(w, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void plat_wake_lower(PlatSock w) {
    uint64_t v;
    // One read takes the whole counter, so a single lower undoes three raises. With nothing raised
    // the read fails with EAGAIN and the loop ends.
    while (read(w, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

uint64_t plat_net_thread_calls() { return t_calls; }

int plat_ip_parse(const char* text, uint8_t out[16]) {
    if (!text) return 0;
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        memcpy(out + 12, &a4, 4);
        return 1;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, text, &a6) != 1) return 0;
    memcpy(out, &a6, 16);
    return 1;
}

PlatSock plat_tcp_listen(uint32_t ip, uint16_t port, int backlog, uint16_t* bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        failed();
        return PLAT_SOCK_NONE;
    }
    int one = 1;
    // Lets the port be bound again while old connections linger in TIME_WAIT; on Linux a second
    // live listener on the same address and port still fails.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr_of(ip, port);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr*)&a, &len) != 0) {
        failed();
        close(fd);
        return PLAT_SOCK_NONE;
    }
    if (bound) *bound = ntohs(a.sin_port);
    return fd;
}

PlatSock plat_tcp_accept(PlatSock listener, uint32_t* peer_ip) {
    t_calls++;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd;
    // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
    // here.
    do fd = accept4(listener, (sockaddr*)&a, &len, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failed();
        return PLAT_SOCK_NONE;
    }
    if (peer_ip) *peer_ip = a.sin_addr.s_addr;
    return fd;
}

PlatSock plat_tcp_connect(uint32_t ip, uint16_t port) { return plat_tcp_connect_from(0, ip, port, 0); }

// A `from` of 0 leaves the source address to the kernel, and recv_bytes of 0 or less keeps the
// default buffer. The buffer is set before connecting because the TCP window scale is settled in
// the handshake.
PlatSock plat_tcp_connect_from(uint32_t from, uint32_t ip, uint16_t port, int recv_bytes) {
    t_calls++;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        failed();
        return PLAT_SOCK_NONE;
    }
    sockaddr_in a = addr_of(from, 0);
    if ((recv_bytes > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_bytes, sizeof recv_bytes) != 0) ||
        (from && bind(fd, (sockaddr*)&a, sizeof a) != 0)) {
        failed();
        close(fd);
        return PLAT_SOCK_NONE;
    }
    a = addr_of(ip, port);
    int r;
    do r = connect(fd, (sockaddr*)&a, sizeof a);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        failed();
        close(fd);
        return PLAT_SOCK_NONE;
    }
    return fd;
}

int plat_tcp_timeouts(PlatSock s, uint32_t recv_ms, uint32_t send_ms) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. Zero means no
    // time-out; an expired one surfaces as PLAT_NET_WOULD_BLOCK.
    timeval r{(time_t)(recv_ms / 1000), (suseconds_t)(recv_ms % 1000) * 1000};
    timeval w{(time_t)(send_ms / 1000), (suseconds_t)(send_ms % 1000) * 1000};
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

int plat_tcp_nodelay(PlatSock s, int on) {
    int v = on ? 1 : 0;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

// A size of 0 or less leaves that buffer alone. Both are tried even if the first fails, and the
// result is 1 only if none failed.
int plat_tcp_buffers(PlatSock s, int recv_bytes, int send_bytes) {
    int ok = 1;
    if (recv_bytes > 0) ok &= setsockopt(s, SOL_SOCKET, SO_RCVBUF, &recv_bytes, sizeof recv_bytes) == 0;
    if (send_bytes > 0) ok &= setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) == 0;
    return ok;
}

// May accept fewer than n bytes; the caller must send the rest.
int64_t plat_tcp_send(PlatSock s, const void* buf, size_t n) {
    t_calls++;
    ssize_t r;
    do r = send(s, buf, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    if (r < 0) failed();
    return r;
}

int64_t plat_tcp_send_now(PlatSock s, const void* buf, size_t n) {
    t_calls++;
    ssize_t r;
    // MSG_DONTWAIT affects this call alone, so a blocking socket stays blocking for its other
    // calls. A full send buffer gives -1 with PLAT_NET_WOULD_BLOCK.
    do r = send(s, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) failed();
    return r;
}

int64_t plat_tcp_recv(PlatSock s, void* buf, size_t cap) {
    t_calls++;
    ssize_t r;
    // For a non-zero cap, 0 means the peer has closed its sending side.
    do r = recv(s, buf, cap, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) failed();
    return r;
}

int plat_net_error() { return t_err; }

int plat_net_resolve4(const char* host, uint32_t* ip) {
    if (!host || !*host) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    for (addrinfo* r = res; r; r = r->ai_next)
        if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
            if (ip) *ip = ((const sockaddr_in*)r->ai_addr)->sin_addr.s_addr;
            ok = 1;
            break;
        }
    freeaddrinfo(res);
    return ok;
}

void plat_udp_loopback_only(int on) { __atomic_store_n(&seam.on, on ? 1 : 0, __ATOMIC_RELEASE); }

// Returns the total dropped, which can exceed the entries written: after 70 drops with max 100, 64
// are filled and 70 is returned. Reading does not reset the count.
int plat_udp_dropped(PlatUdpDropped* out, int max) {
    plat_mutex_lock(&seam.lock);
    int n = seam.n;
    for (int i = 0; i < max && i < n && i < DROP_KEEP; ++i) out[i] = seam.kept[i];
    plat_mutex_unlock(&seam.lock);
    return n;
}

// ---- local stream sockets ----

int plat_stream_session_path(const char* name, char* out, size_t cap) {
    if (!name || !*name || !out || !cap) return PLAT_STREAM_FAILED;
    int w;
    // An absolute name is taken as the whole path; any other is placed in the session's runtime
    // directory, or /tmp without one.
    if (name[0] == '/') {
        w = snprintf(out, cap, "%s", name);
    } else {
        char dir[PLAT_PATH_MAX];
        if (!plat_getenv("XDG_RUNTIME_DIR", dir, sizeof dir)) snprintf(dir, sizeof dir, "/tmp");
        w = snprintf(out, cap, "%s/ZedozoDodereva-%s", dir, name);
    }
    // snprintf returns the length it wanted, so w equal to cap already means the last character
    // was lost to the terminator.
    return w > 0 && (size_t)w < cap ? PLAT_STREAM_OK : PLAT_STREAM_TOO_LONG;
}

int plat_stream_connect(const char* path, uint32_t send_ms, PlatSock* out) {
    *out = PLAT_SOCK_NONE;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t n = strlen(path);
    // The terminator must fit too: Linux's 108-byte sun_path takes at most 107 characters. An
    // empty path gets the same answer.
    if (n == 0 || n >= sizeof a.sun_path) return PLAT_STREAM_TOO_LONG;
    memcpy(a.sun_path, path, n + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return PLAT_STREAM_FAILED;
    // The time-out bounds both the connect to a full queue (EAGAIN then) and every send.
    timeval tv{(time_t)(send_ms / 1000), (suseconds_t)(send_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        close(fd);
        return PLAT_STREAM_FAILED;
    }
    int r;
    do r = connect(fd, (sockaddr*)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1));
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved first, since close may change errno.
        const int e = errno;
        close(fd);
        return e == EAGAIN ? PLAT_STREAM_BUSY : PLAT_STREAM_FAILED;
    }
    *out = fd;
    return PLAT_STREAM_OK;
}

// Succeeds only if all n bytes were taken. A 0 can follow a partial send, so it does not prove
// that the peer received nothing.
int plat_stream_send(PlatSock s, const void* buf, size_t n) {
    ssize_t r;
    do r = send(s, buf, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r >= 0 && (size_t)r == n;
}
