// The stream's broadcast of a 30 KB video delta frame to three loopback browsers that read all
// the time, beside three plain sends of the same bytes on loopback TCP; the game's presents at 60
// a second handing the stream its pictures and sound beside a browser that reads 8 KB a second,
// beside the same without it; the same message on three open WebRTC media channels (in-process
// peers playing the browsers), each timed to its arrival at all three, beside the socket
// broadcast and the plain sends; the game's presents handing the stream 1280 x 720 pictures with a
// browser watching, beside the same with nobody watching; and the input layer's read of a browser
// player beside a bare lock and unlock.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.h"
#include "platform/platform.h"
#include "stream/stream_enc.h"
#include "stream/stream_host.h"
#include "stream/stream_webrtc.h"
#include "webrtc_browser_peer.h"

KEZ_BENCH_POINT("presents,delivered,bytes_per_second");

namespace {

constexpr size_t SIZE = 30000;
// A smoke run presents 10 times after 5 (at 60 a second) and broadcasts 20 times after 5.
const int WARM_PRESENTS = bench_smoke() ? 5 : 30, PACE_PRESENTS = bench_smoke() ? 10 : 300,
          HAND_PRESENTS = bench_smoke() ? 10 : 600, WARM_BROADCASTS = bench_smoke() ? 5 : 20,
          BROADCASTS = bench_smoke() ? 20 : 1000;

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
        // Ready once a small audio message has gone to all three (after the 101 answer and the
        // hello).
        for (int tries = 0; tries < 10000 && stream_host_info_clients() < 3; tries++) plat_sleep_ms(1);
        const uint8_t audio[10] = {2};
        ws_broadcast_bin(audio, sizeof audio);
        for (int tries = 0; tries < 10000 && !ok; tries++) {
            ok = 1;
            for (int p = 1; p <= 3; p++) {
                StreamSlotCounts c;
                ok &= stream_host_slot_counts(p, &c) && c.sent >= 3;
            }
            if (!ok) plat_sleep_ms(1);
        }
    }
    static int stream_host_info_clients() {
        StreamHostInfo i;
        stream_host_info(&i);
        return i.clients;
    }
    // Waits until every browser's sender has written all that was queued for it.
    static void drained() {
        for (int tries = 0; tries < 10000; tries++) {
            bool all = true;
            for (int p = 1; p <= 3; p++) {
                StreamSlotCounts c;
                if (stream_host_slot_counts(p, &c)) all &= c.sent >= c.queued;
            }
            if (all) return;
            plat_sleep_ms(1);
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

// The time is the hand-over to the three browsers' senders (the present thread's whole cost); the
// bytes are what the senders wrote meanwhile, and "dropped" the pictures their queues dropped
// while the pushes outran them.
void BM_WsBroadcastBin(benchmark::State& st) {
    Browsers b;
    if (!b.ok) {
        st.SkipWithError("no server");
        return;
    }
    std::vector<uint8_t> m(SIZE, 0x55);
    m[0] = 1, m[1] = 0;  // VP8 delta frame
    StreamHostInfo before, after;
    Browsers::drained();
    stream_host_info(&before);
    uint64_t dropped_before = 0, dropped_after = 0;
    for (int p = 1; p <= 3; p++) {
        StreamSlotCounts c;
        stream_host_slot_counts(p, &c);
        dropped_before += c.dropped_pictures;
    }
    for (auto _ : st) ws_broadcast_bin(m.data(), m.size());
    Browsers::drained();
    stream_host_info(&after);
    for (int p = 1; p <= 3; p++) {
        StreamSlotCounts c;
        stream_host_slot_counts(p, &c);
        dropped_after += c.dropped_pictures;
    }
    const uint64_t sent = after.bytes_sent - before.bytes_sent;
    if (sent == 0) st.SkipWithError("nothing reached a browser");
    st.SetBytesProcessed((int64_t)sent);
    st.counters["dropped"] = (double)(dropped_after - dropped_before);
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

// A browser joined over loopback whose reader takes `rate` bytes a second (0: all it can); its
// receive buffer is small, so that a slow one is slow at once.
struct PacedBrowser {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    std::thread reader;
    PacedBrowser(int rate) {
        StreamHostInfo i;
        stream_host_info(&i);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        if (rate) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)i.port);
        a.sin_addr.s_addr = htonl(0x7F000001u);
        if (connect(fd, (sockaddr*)&a, sizeof a) != 0) return;
        const std::string req = std::string("GET /ws?code=") + i.code +
                                " HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V6\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        reader = std::thread([this, rate] {
            char b[65536];
            const size_t chunk = rate ? (size_t)rate / 8 : sizeof b;
            auto next = std::chrono::steady_clock::now();
            for (ssize_t r; !stop && (r = recv(fd, b, chunk, 0)) > 0;) {
                got += (uint64_t)r;
                if (!rate) continue;
                next += std::chrono::milliseconds(125);  // the reading pace, not a wait
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~PacedBrowser() {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        close(fd);
    }
};

// The game's presents at 60 a second, each handing the stream a 30 KB picture (a key frame every
// 45) and its sound (a 20 ms block, as the audio thread would), with one browser that reads
// everything and, with the argument 1, one that reads 8 KB a second. Counted: presents, intervals
// between them over 100 ms, the longest interval and hand-over, and the present thread's socket
// calls. The argument 0 is the anchor of the same run.
void BM_PresentPaceBesideSlowBrowser(benchmark::State& st) {
    if (!stream_host_start_mode(STREAM_MODE_LOCAL)) {
        st.SkipWithError("no server");
        return;
    }
    {
        PacedBrowser healthy(0);
        std::unique_ptr<PacedBrowser> slow(st.range(0) ? new PacedBrowser(8192) : nullptr);
        const int want = st.range(0) ? 2 : 1;
        for (int tries = 0; tries < 10000; tries++) {
            StreamHostInfo i;
            stream_host_info(&i);
            if (i.clients == want) break;
            plat_sleep_ms(1);
        }
        std::vector<uint8_t> pic(30000, 0x55), sound(400, 0);
        pic[0] = 1;
        sound[0] = 2;
        const auto tick = std::chrono::microseconds(16667);
        auto due = std::chrono::steady_clock::now();
        auto last = due;
        int64_t n = 0, over = 0;
        double worst_ms = 0, worst_call_us = 0;
        const uint64_t calls = plat_net_thread_calls();
        auto present = [&](bool measured) {
            due += tick;
            std::this_thread::sleep_until(due);
            const auto t0 = std::chrono::steady_clock::now();
            pic[1] = n % 45 == 0 ? 1 : 0;
            ws_broadcast_bin(pic.data(), pic.size());
            ws_broadcast_bin(sound.data(), sound.size());
            const auto t1 = std::chrono::steady_clock::now();
            const double gap = std::chrono::duration<double, std::milli>(t0 - last).count();
            last = t0;
            n++;
            if (!measured) return;
            over += gap > 100;
            worst_ms = std::max(worst_ms, gap);
            worst_call_us = std::max(worst_call_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
        };
        for (int i = 0; i < WARM_PRESENTS; i++) present(false);  // warm-up: the slow one's buffers fill
        for (auto _ : st) present(true);
        st.counters["presents"] = (double)n;
        st.counters["over_100ms"] = (double)over;
        st.counters["worst_gap_ms"] = worst_ms;
        st.counters["worst_handover_us"] = worst_call_us;
        st.counters["socket_calls"] = (double)(plat_net_thread_calls() - calls);
        if (slow) {
            StreamSlotCounts c;
            if (stream_host_slot_counts(2, &c)) st.counters["slow_dropped"] = (double)c.dropped_pictures;
            st.counters["slow_connected"] = stream_host_remote_connected(2);
        }
        if (!healthy.got) st.SkipWithError("nothing reached the reading browser");
    }
    stream_host_stop();
    stream_host_wait_threads(0, 10000000000ull);
}
BENCHMARK(BM_PresentPaceBesideSlowBrowser)->Arg(0)->Arg(1)->Iterations(PACE_PRESENTS)->UseRealTime();

// The game's presents at 60 a second, each handing the stream a 1280 x 720 picture as the
// presenter's read-back does (a moving picture, so that every frame costs the encoder), with one
// browser that reads everything (argument 1), beside the same presents with nobody watching
// (argument 0, the anchor of the same run). Counted: the presents, the longest and the mean
// hand-over (the present thread's whole cost), the longest interval between presents, the
// pictures the stream's video thread encoded and those that gave way to a later one, and the
// video messages sent.
void BM_PresentHandsPicturesOver(benchmark::State& st) {
    if (!stream_host_start_mode(STREAM_MODE_LOCAL)) {
        st.SkipWithError("no server");
        return;
    }
    {
        std::unique_ptr<PacedBrowser> watching(st.range(0) ? new PacedBrowser(0) : nullptr);
        for (int tries = 0; watching && tries < 10000; tries++) {
            StreamHostInfo i;
            stream_host_info(&i);
            if (i.clients == 1) break;
            plat_sleep_ms(1);
        }
        int w = 0, h = 0;
        stream_host_target_size(&w, &h);
        std::vector<std::vector<uint8_t>> pics(8, std::vector<uint8_t>((size_t)w * h * 4));
        for (int t = 0; t < 8; t++)
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++) {
                    uint8_t* p = &pics[t][((size_t)j * w + i) * 4];
                    const bool bar = ((i + 40 * t) % w) < w / 8;
                    p[0] = (uint8_t)(i * 255 / w), p[1] = (uint8_t)(j * 255 / h);
                    p[2] = bar ? 240 : (uint8_t)((i ^ j) & 63), p[3] = 255;
                }
        StreamVideoCounts c0, c1;
        StreamHostInfo i0, i1;
        const auto tick = std::chrono::microseconds(16667);
        auto due = std::chrono::steady_clock::now();
        auto last = due;
        int64_t n = 0;
        double worst_ms = 0, worst_us = 0, sum_us = 0;
        auto present = [&](bool measured) {
            due += tick;
            std::this_thread::sleep_until(due);
            const auto t0 = std::chrono::steady_clock::now();
            stream_host_push_video(pics[n % 8].data(), w, h, w * 4);
            const auto t1 = std::chrono::steady_clock::now();
            const double gap = std::chrono::duration<double, std::milli>(t0 - last).count();
            last = t0;
            n++;
            if (!measured) return;
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            worst_ms = std::max(worst_ms, gap);
            worst_us = std::max(worst_us, us);
            sum_us += us;
        };
        for (int i = 0; i < WARM_PRESENTS; i++) present(false);  // warm-up: the encoder is made
        stream_video_counts(&c0);
        stream_host_info(&i0);
        const int64_t first = n;
        for (auto _ : st) present(true);
        stream_video_wait_idle(10000000000ull);
        stream_video_counts(&c1);
        stream_host_info(&i1);
        const double presents = (double)(n - first);
        st.counters["presents"] = presents;
        st.counters["worst_gap_ms"] = worst_ms;
        st.counters["worst_handover_us"] = worst_us;
        st.counters["mean_handover_us"] = presents ? sum_us / presents : 0;
        st.counters["encoded"] = (double)(c1.encoded - c0.encoded);
        st.counters["gave_way"] = (double)(c1.dropped - c0.dropped);
        st.counters["video_sent"] = (double)(i1.frames_sent - i0.frames_sent);
        if (watching && i1.frames_sent == i0.frames_sent) st.SkipWithError("no picture went out");
        if (watching && !watching->got) st.SkipWithError("nothing reached the browser");
    }
    stream_host_stop();
    stream_host_wait_threads(0, 10000000000ull);
}
BENCHMARK(BM_PresentHandsPicturesOver)->Arg(0)->Arg(1)->Iterations(HAND_PRESENTS)->UseRealTime();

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
    // Each broadcast is timed to its arrival at all three browsers: the push, each channel's
    // sender, SCTP, DTLS and the browsers' reading. One at a time, no channel fills, so no
    // delta frame is dropped: the time is the sends'.
    std::vector<uint8_t> m(SIZE, 0x55);
    m[0] = 1, m[1] = 0;  // VP8 delta frame
    auto got = [&] {
        uint64_t n = UINT64_MAX;
        for (BrowserPeer& p : b) {
            std::lock_guard<std::mutex> l(p.mtx);
            n = std::min(n, p.media_msgs);
        }
        return n;
    };
    auto arrive = [&](uint64_t want) {
        for (BrowserPeer& p : b)
            if (!p.wait([&] { return p.media_msgs >= want; })) return false;
        return true;
    };
    uint64_t base = got(), lost = 0;
    for (int i = 0; i < WARM_BROADCASTS; i++) {  // warm-up
        webrtc_broadcast_media(m.data(), m.size());
        lost += !arrive(++base);
    }
    const uint64_t before = got();
    int64_t asked = 0;
    for (auto _ : st) {
        asked += webrtc_broadcast_media(m.data(), m.size());
        lost += !arrive(++base);
    }
    const uint64_t delivered = got() - before;
    webrtc_shutdown();
    if (delivered == 0) st.SkipWithError("nothing reached a browser");
    st.SetBytesProcessed((int64_t)(delivered * SIZE * 3));
    st.counters["delivered"] = (double)delivered;
    st.counters["lost"] = (double)lost;
    st.counters["key_asked"] = (double)asked;
}
BENCHMARK(BM_WebrtcBroadcastMedia)->UseRealTime()->Iterations(BROADCASTS);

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
