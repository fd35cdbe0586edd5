// Helpers of the local-play tests: a free base port, raw control datagrams from a fake peer on
// 127.0.0.1, and ldn_peer instances driven through pipes. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/ldn.h"
#include "platform/platform.h"

extern char** environ;

// The bound of a wait for what must come (a datagram, a member, a state): a hang's only, far past
// what a loaded machine holds a thread or a peer process back.
inline constexpr uint32_t LDN_TEST_HANG_MS = 60000;

// Polls done() every 5 ms until it holds or the hang's bound passes; whether it held.
template <typename F>
bool ldn_poll_until(F done) {
    for (const uint64_t end = plat_now_ms() + LDN_TEST_HANG_MS;;) {
        if (done()) return true;
        if (plat_now_ms() >= end) return false;
        plat_sleep_ms(5);
    }
}

// A UDP port nobody holds right now (taken and given back).
inline uint16_t ldn_free_port() {
    PlatSock s = plat_udp_open();
    uint16_t port = 0;
    plat_udp_bind(s, 0, &port);
    plat_sock_close(s);
    return port;
}

inline std::vector<uint8_t> ldn_pkt(uint8_t type, int8_t node, uint16_t a = 0, uint16_t b = 0,
                                    const void* payload = nullptr, uint16_t len = 0) {
    PktHdr h{LDN_MAGIC, type, node, a, b, len};
    std::vector<uint8_t> v(sizeof h + len);
    memcpy(v.data(), &h, sizeof h);
    if (len) memcpy(v.data() + sizeof h, payload, len);
    return v;
}

// A fake peer: one UDP socket on any port, speaking to 127.0.0.1 only.
struct FakePeer {
    PlatSock s = PLAT_SOCK_NONE;
    uint16_t port = 0;
    explicit FakePeer(uint16_t want = 0) {
        s = plat_udp_open();
        if (!plat_udp_bind(s, want, &port)) port = 0;
    }
    ~FakePeer() { plat_sock_close(s); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;
    void send(uint16_t to, const std::vector<uint8_t>& d) const {
        plat_udp_send(s, d.data(), d.size(), PLAT_IP_LOOPBACK, to);
    }
    // The next datagram of the given type (others are skipped) within ms; empty when none. The
    // default is a hang's bound, for a datagram that must come however loaded the machine.
    std::vector<uint8_t> recv(uint8_t type, uint32_t ms = LDN_TEST_HANG_MS, uint16_t* from = nullptr) const {
        const uint64_t end = plat_now_ns() + ms * 1000000ull;
        std::vector<uint8_t> buf(4096);
        while (plat_now_ns() < end) {
            if (!plat_sock_wait(s, 10)) continue;
            uint32_t ip;
            uint16_t p;
            int64_t n = plat_udp_recv(s, buf.data(), buf.size(), &ip, &p);
            if (n >= (int64_t)sizeof(PktHdr) && buf[4] == type) {
                if (from) *from = p;
                buf.resize((size_t)n);
                return buf;
            }
        }
        return {};
    }
};

inline SyncPayload ldn_sync_of(const std::vector<uint8_t>& d) {
    SyncPayload p{};
    if (d.size() >= sizeof(PktHdr) + sizeof p) memcpy(&p, d.data() + sizeof(PktHdr), sizeof p);
    return p;
}

// One ldn_peer process with its standard input and output on pipes.
struct LdnPeer {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string pending;

    explicit LdnPeer(const std::vector<std::string>& env) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from[1], 1);
        posix_spawn_file_actions_addclose(&fa, to[1]);
        posix_spawn_file_actions_addclose(&fa, from[0]);
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "KEZ_", 4) != 0) vars.push_back(*e);
        for (const std::string& v : env) vars.push_back(v);
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        char* argv[] = {(char*)KEZ_LDN_PEER, nullptr};
        if (posix_spawn(&pid, KEZ_LDN_PEER, &fa, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
    }
    ~LdnPeer() {
        if (in >= 0) {
            (void)!write(in, "quit\n", 5);
            close(in);
        }
        if (pid > 0) {
            // Bounded: a peer that does not end within 2 s is killed.
            for (int i = 0; i < 200; ++i) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                plat_sleep_ms(10);
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (out >= 0) close(out);
    }
    LdnPeer(const LdnPeer&) = delete;
    LdnPeer& operator=(const LdnPeer&) = delete;

    // The next line of output, within ms; "" on time-out.
    std::string line(uint32_t ms = 20000) {
        const uint64_t end = plat_now_ns() + ms * 1000000ull;
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            const uint64_t now = plat_now_ns();
            if (now >= end) return "";
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, (int)((end - now) / 1000000 + 1)) <= 0) continue;
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, (size_t)n);
        }
    }
    // Sends one command and returns its first answer line.
    std::string cmd(const std::string& c, uint32_t ms = 20000) {
        std::string l = c + "\n";
        (void)!write(in, l.data(), l.size());
        return line(ms);
    }
    // Lines up to "end" (excluded).
    std::vector<std::string> until_end() {
        std::vector<std::string> v;
        for (std::string l = line(); !l.empty() && l != "end"; l = line()) v.push_back(l);
        return v;
    }
};
