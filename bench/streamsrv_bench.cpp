// The stream's broadcast of a 30 KB video delta frame to three loopback browsers that read all
// the time, beside three plain sends of the same bytes on loopback TCP; and the input layer's
// read of a browser player beside a bare lock and unlock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "stream_host.h"

namespace {

constexpr size_t SIZE = 30000;

// Three browsers joined to a running server, each drained by its own thread.
struct Browsers {
    PlatSock fd[3] = {PLAT_SOCK_NONE, PLAT_SOCK_NONE, PLAT_SOCK_NONE};
    std::vector<std::thread> readers;
    int ok = 0;
    Browsers() {
        if (!stream_host_start_mode(STREAM_MODE_LOCAL)) return;
        StreamHostInfo i;
        stream_host_info(&i);
        for (PlatSock& s : fd) {
            s = plat_tcp_connect(PLAT_IP_LOOPBACK, (uint16_t)i.port);
            const std::string req = std::string("GET /ws?code=") + i.code +
                                    " HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V6\r\n\r\n";
            plat_tcp_send(s, req.data(), req.size());
            readers.emplace_back([s] {
                char b[65536];
                while (plat_tcp_recv(s, b, sizeof b) > 0) {
                }
            });
        }
        // Ready once a small audio message reaches all three (each after its hello).
        const uint8_t audio[10] = {2};
        for (int tries = 0; tries < 10000 && !ok; tries++) {
            StreamHostInfo a, z;
            stream_host_info(&a);
            ws_broadcast_bin(audio, sizeof audio);
            stream_host_info(&z);
            ok = z.bytes_sent - a.bytes_sent == 3 * (sizeof audio + 2);
            if (!ok) plat_sleep_ms(1);
        }
    }
    ~Browsers() {
        stream_host_stop();
        for (PlatSock s : fd) plat_sock_shutdown(s, 2);
        for (auto& t : readers) t.join();
        for (PlatSock s : fd) plat_sock_close(s);
        stream_host_wait_threads(0, 10000000000ull);
    }
};

void BM_WsBroadcastBin(benchmark::State& st) {
    Browsers b;
    if (!b.ok) {
        st.SkipWithError("no server");
        return;
    }
    std::vector<uint8_t> m(SIZE, 0x55);
    m[0] = 1, m[1] = 0;  // VP8 delta frame
    StreamHostInfo before, after;
    stream_host_info(&before);
    int64_t dropped = 0;
    for (auto _ : st) dropped += ws_broadcast_bin(m.data(), m.size());
    stream_host_info(&after);
    const uint64_t sent = after.bytes_sent - before.bytes_sent;
    if (sent == 0) st.SkipWithError("nothing reached a browser");
    st.SetBytesProcessed((int64_t)sent);
    st.counters["dropped"] = (double)dropped;
}
BENCHMARK(BM_WsBroadcastBin)->UseRealTime();

// The anchor: header and payload sent to three drained loopback connections.
void BM_ThreePlainSends(benchmark::State& st) {
    uint16_t port = 0;
    const PlatSock l = plat_tcp_listen(PLAT_IP_LOOPBACK, 0, 8, &port);
    PlatSock c[3], s[3];
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) {
        c[i] = plat_tcp_connect(PLAT_IP_LOOPBACK, port);
        s[i] = plat_tcp_accept(l, nullptr);
        readers.emplace_back([fd = c[i]] {
            char b[65536];
            while (plat_tcp_recv(fd, b, sizeof b) > 0) {
            }
        });
    }
    std::vector<uint8_t> m(SIZE, 0x55);
    const uint8_t h[4] = {0x82, 126, (uint8_t)(SIZE >> 8), (uint8_t)SIZE};
    int64_t sent = 0;
    for (auto _ : st)
        for (PlatSock fd : s)
            if (plat_tcp_send(fd, h, 4) == 4 && plat_tcp_send(fd, m.data(), SIZE) == (int64_t)SIZE) sent += SIZE + 4;
    if (sent == 0) st.SkipWithError("nothing sent");
    st.SetBytesProcessed(sent);
    for (PlatSock fd : s) plat_sock_shutdown(fd, 2);
    for (auto& t : readers) t.join();
    for (int i = 0; i < 3; i++) plat_sock_close(s[i]), plat_sock_close(c[i]);
    plat_sock_close(l);
}
BENCHMARK(BM_ThreePlainSends)->UseRealTime();

void BM_StreamHostRemotePoll(benchmark::State& st) {
    Browsers b;
    if (!b.ok) {
        st.SkipWithError("no server");
        return;
    }
    int64_t held = 0;
    for (auto _ : st) {
        uint64_t buttons;
        int32_t lx, ly, rx, ry;
        held += stream_host_remote_poll(1, &buttons, &lx, &ly, &rx, &ry);
        benchmark::DoNotOptimize(buttons);
    }
    if (held == 0) st.SkipWithError("the slot never read as held");
    st.SetItemsProcessed(held);
}
BENCHMARK(BM_StreamHostRemotePoll);

// The anchor: the lock the read takes, alone.
void BM_BareLockUnlock(benchmark::State& st) {
    static PlatMutex m;
    for (auto _ : st) {
        plat_mutex_lock(&m);
        benchmark::ClobberMemory();
        plat_mutex_unlock(&m);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareLockUnlock);

}  // namespace
