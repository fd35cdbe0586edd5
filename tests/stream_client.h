// A small WebSocket browser of the tests' own for the stream server on loopback: joins with the
// access code, reads the server's frames and sends masked ones. Its connections are the platform
// layer's sockets (on Linux descriptors, which the Linux-only tests also use as such).
#pragma once

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "stream/stream_host.h"

namespace stream_client {

// Starts the server again (Local Host) on the clock `now` with a browser's messages given
// `deadline_ms` to go out whole; 1 when it runs.
inline int restart(uint64_t (*now)(), uint32_t deadline_ms) {
    stream_host_stop();
    StreamHostSeams s{};
    s.now_ns = now;
    s.send_deadline_ms = deadline_ms;
    stream_host_seams(&s);
    return stream_host_start_mode(STREAM_MODE_LOCAL);
}

inline StreamHostInfo info() {
    StreamHostInfo i;
    stream_host_info(&i);
    return i;
}

// A TCP connection to the server from 127.0.0.`from` (0: the system's choice); receives bounded
// at 10 s. A small rcvbuf keeps the window small. -1 when it cannot be made.
inline int dial(int rcvbuf = 0, int from = 0) {
    const uint32_t src = from ? __builtin_bswap32(0x7F000000u | (uint32_t)from) : 0;
    const int fd = plat_tcp_connect_from(src, PLAT_IP_LOOPBACK, (uint16_t)info().port, rcvbuf);
    if (fd == PLAT_SOCK_NONE) return -1;
    plat_tcp_timeouts(fd, 10000, 0);
    return fd;
}

// Sends the bytes whole; false when the connection fails first.
inline bool send_all(int fd, const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    while (n) {
        const int64_t r = plat_tcp_send(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

inline bool read_exact(int fd, void* p, size_t n) {
    uint8_t* b = (uint8_t*)p;
    while (n) {
        const int64_t r = plat_tcp_recv(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

// One unmasked frame from the server.
inline bool read_frame(int fd, int* op, std::vector<uint8_t>* payload) {
    uint8_t h[2];
    if (!read_exact(fd, h, 2)) return false;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        uint8_t e[8];
        const size_t n = len == 126 ? 2 : 8;
        if (!read_exact(fd, e, n)) return false;
        len = 0;
        for (size_t i = 0; i < n; i++) len = len << 8 | e[i];
    }
    *op = h[0] & 0x0F;
    payload->resize(len);
    return len == 0 || read_exact(fd, payload->data(), len);
}

inline void send_frame(int fd, int op, const void* data, size_t n) {
    const uint8_t* p = (const uint8_t*)data;
    std::vector<uint8_t> f{(uint8_t)(0x80 | op)};
    if (n <= 125) f.push_back((uint8_t)(0x80 | n));
    else f.insert(f.end(), {(uint8_t)(0x80 | 126), (uint8_t)(n >> 8), (uint8_t)n});
    const uint8_t key[4] = {9, 8, 7, 6};
    f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < n; i++) f.push_back(p[i] ^ key[i & 3]);
    send_all(fd, f.data(), f.size());
}
inline void send_text(int fd, const std::string& t) { send_frame(fd, 1, t.data(), t.size()); }

// Round trip: the server handles a browser's frames in order, so its pong says that all before
// it were handled. Other frames met on the way are skipped.
inline bool ping(int fd) {
    send_frame(fd, 9, "hi", 2);
    int op;
    std::vector<uint8_t> p;
    while (read_frame(fd, &op, &p))
        if (op == 10) return true;
    return false;
}

// Joins with the right code: the socket after the 101 and the hello, or -1.
inline int join(int rcvbuf = 0) {
    const int fd = dial(rcvbuf);
    if (fd < 0) return -1;
    const std::string req = std::string("GET /ws?code=") + info().code +
                            " HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    send_all(fd, req.data(), req.size());
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && plat_tcp_recv(fd, &c, 1) == 1) head += c;
    int op;
    std::vector<uint8_t> hello;
    if (head.rfind("HTTP/1.1 101", 0) != 0 || !read_frame(fd, &op, &hello) || hello.size() != 3 || hello[0] != 3) {
        plat_sock_close(fd);
        return -1;
    }
    return fd;
}

// A video or audio message as the page reads it.
struct Media {
    int kind = 0;  // 1 video, 2 audio
    int codec = 0, key = 0, w = 0, h = 0;
    uint32_t ms = 0;
    std::vector<uint8_t> data;
};
inline Media parse_media(const std::vector<uint8_t>& p) {
    Media m;
    if (p.size() >= 10 && p[0] == 1) {
        m.kind = 1;
        m.codec = p[1] >> 4, m.key = p[1] & 1;
        m.w = p[2] | p[3] << 8, m.h = p[4] | p[5] << 8;
        memcpy(&m.ms, &p[6], 4);
        m.data.assign(p.begin() + 10, p.end());
    } else if (p.size() >= 8 && p[0] == 2) {
        m.kind = 2;
        memcpy(&m.ms, &p[4], 4);
        m.data.assign(p.begin() + 8, p.end());
    }
    return m;
}
// The next message of a kind (1 video, 2 audio), skipping the rest; kind 0 when the socket ends.
inline Media next_media(int fd, int kind) {
    int op;
    std::vector<uint8_t> p;
    while (read_frame(fd, &op, &p)) {
        if (op != 2) continue;
        Media m = parse_media(p);
        if (m.kind == kind) return m;
    }
    return {};
}

#ifndef _WIN32
// The server's end of a browser's connection: the socket of this process whose addresses are the
// browser's, swapped.
inline int server_end(int fd) {
    sockaddr_in mine{}, peer{};
    socklen_t ml = sizeof mine, pl = sizeof peer;
    if (getsockname(fd, (sockaddr*)&mine, &ml) != 0 || getpeername(fd, (sockaddr*)&peer, &pl) != 0) return -1;
    for (int s = 0; s < 4096; s++) {
        sockaddr_in a{}, b{};
        socklen_t al = sizeof a, bl = sizeof b;
        if (s == fd || getsockname(s, (sockaddr*)&a, &al) != 0 || getpeername(s, (sockaddr*)&b, &bl) != 0) continue;
        if (a.sin_port == peer.sin_port && a.sin_addr.s_addr == peer.sin_addr.s_addr && b.sin_port == mine.sin_port &&
            b.sin_addr.s_addr == mine.sin_addr.s_addr)
            return s;
    }
    return -1;
}

inline int writable(int s) {
    pollfd p{s, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}
#endif

}  // namespace stream_client
