// The nn::ldn, nn::nifm and nn::socket overrides: local play handed to the local-play core, UDP
// sockets that are host sockets with the emulated network 10.114.0.0/16 translated to the real
// endpoints of the members, emulated event descriptors and a poll over both.
#pragma once

#include <cstdint>

struct Cpu;

// The shared answers of the SDK overrides, bound to rows of many services: nothing written,
// x0 = 0, result 0 (success), x0 = 1, and result 674 (unavailable).
void nothing(Cpu*);
void zero(Cpu* c);
void ok(Cpu* c);
void one(Cpu* c);
void unavailable(Cpu* c);

// Descriptor ranges.
enum : int {
    SK_FD_BASE = 8192,
    SK_EFD_BASE = 16384,
    SK_EFDS = 64,
};

// Error numbers given to the game (the console's numbering).
enum : int {
    SK_EBADF = 9,
    SK_EINVAL = 22,
    SK_EMFILE = 24,
    SK_EWOULDBLOCK = 35,
    SK_EADDRINUSE = 48,
    SK_ENETDOWN = 50,
    SK_ECONNRESET = 54,
    SK_ENOTCONN = 57,
};

// The guest's poll entry.
struct PollFd {
    int32_t fd;
    int16_t events;
    int16_t revents;
};
static_assert(sizeof(PollFd) == 8);

// addr: the guest's 16-byte socket address. Results as the game sees them (-1 with the error
// number set, unless noted).
int ldn_sock_socket(int family, int type, int protocol);
int ldn_sock_bind(int fd, const void* addr, uint32_t addrlen);
int ldn_sock_setsockopt(int fd, int level, int name, const void* value, uint32_t length);
int64_t ldn_sock_sendto(int fd, const void* buf, uint64_t len, int flags, const void* addr);
int64_t ldn_sock_recvfrom(int fd, void* buf, uint64_t len, int flags, void* addr, uint32_t* addrlen);
int ldn_sock_shutdown(int fd, int how);
int ldn_sock_close(int fd);
int ldn_sock_poll_ready(int fd, int events, int16_t* revents);
int ldn_sock_is_fd(int fd);
int ldn_sock_last_errno();
// The bound ports of a socket in use; 0 otherwise.
int ldn_sock_ports(int fd, uint16_t* game_port, uint16_t* real_port);

int sk_poll_fds(PollFd* fds, uint64_t count, int timeout_ms);
int sk_eventfd_make(uint64_t initial, uint32_t flags);
int sk_eventfd_take(int fd, uint64_t* out);
int sk_eventfd_add(int fd, uint64_t value);
