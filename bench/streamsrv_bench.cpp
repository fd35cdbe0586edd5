// The stream's broadcast of a 30 KB video delta frame to three loopback browsers that read all
// the time, beside three plain sends of the same bytes on loopback TCP; the same message on three
// open WebRTC media channels (in-process peers playing the browsers) beside the socket broadcast;
// and the input layer's read of a browser player beside a bare lock and unlock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "stream_host.h"
#include "stream_webrtc.h"
#include "webrtc_browser_peer.h"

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

// Three host peers with their channels open to three in-process browser peers, which drain them.
void BM_WebrtcBroadcastMedia(benchmark::State& st) {
    BrowserPeer b[3];
    int open = 0;
    for (int s = 0; s < 3; s++) {
        b[s].slot = s;
        b[s].start();
        if (webrtc_peer_start(s, nullptr, nullptr, BrowserPeer::host_signal, &b[s], nullptr, nullptr, nullptr) &&
            b[s].wait([&] { return b[s].media_open; }))
            open++;
    }
    const auto opened = [] { return webrtc_peer_is_open(0) + webrtc_peer_is_open(1) + webrtc_peer_is_open(2); };
    for (int tries = 0; tries < 2000 && opened() < 3; tries++) plat_sleep_ms(5);
    if (open < 3 || opened() < 3) {
        st.SkipWithError("the channels did not open");
        webrtc_shutdown();
        return;
    }
    std::vector<uint8_t> m(SIZE, 0x55);
    m[0] = 1, m[1] = 0;  // VP8 delta frame: held back while a channel holds more than 384 KiB
    int64_t held = 0;
    for (auto _ : st) held += webrtc_broadcast_media(m.data(), m.size());
    webrtc_shutdown();
    uint64_t got = 0;
    for (BrowserPeer& p : b) {
        std::lock_guard<std::mutex> l(p.mtx);
        got += p.media_bytes;
    }
    if (got == 0) st.SkipWithError("nothing reached a browser");
    st.SetBytesProcessed((int64_t)got);
    st.counters["held"] = (double)held;
}
BENCHMARK(BM_WebrtcBroadcastMedia)->UseRealTime()->Iterations(3000);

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
