// The stream's host for the browser end-to-end run: the server in Local Host mode, 60 pictures a
// second of colour bars and a 440 Hz sine at 48 kHz. It prints JSON lines on standard output:
// {"link":...} once listening (again after a restart), {"clients":n} when the count of browsers
// changes, {"input":{...}} when a player's buttons or sticks change, {"kf":1} when a browser has
// asked for a key frame, {"video":{...}} every two seconds with the video thread's counts (pictures
// encoded and given way, its cost level, its raised priority). Commands on standard input, one a line: "corrupt" sends a broken VP8
// delta frame, "restart" stops and starts the server (same access code), "quit" ends. With
// "tunnel" after the time bound it runs in the tunnel mode and also prints {"public":...} when the
// tunnel's link arrives and {"status":...} when the status line changes.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "stream_signals.h"
#include "stream/stream_enc.h"
#include "stream/stream_host.h"

namespace {

uint8_t g_code_bytes[6];
// The code is drawn once: a restarted server keeps it, so the open pages can come back.
int same_code(void* out, size_t n) {
    memcpy(out, g_code_bytes, n < 6 ? n : 6);
    return 1;
}

// Standard input's lines, read on a thread of their own so that the loop below waits for the next
// picture's time or a command, whichever comes first, on every system. An empty line that was
// never sent ("" with `gone`) says the driver is gone.
struct Commands {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool gone = false;
} g_cmd;

void read_commands() {
    char buf[256];
    std::string line;
    while (fgets(buf, sizeof buf, stdin)) {
        line += buf;
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> l(g_cmd.m);
        g_cmd.lines.push_back(line);
        g_cmd.cv.notify_one();
        line.clear();
    }
    std::lock_guard<std::mutex> l(g_cmd.m);
    g_cmd.gone = true;
    g_cmd.cv.notify_one();
}

// The next command, waiting at most ms for one; false when none came (or the driver is gone).
bool next_command(int ms, std::string* cmd, bool* gone) {
    std::unique_lock<std::mutex> l(g_cmd.m);
    g_cmd.cv.wait_for(l, std::chrono::milliseconds(ms), [] { return !g_cmd.lines.empty() || g_cmd.gone; });
    *gone = g_cmd.lines.empty() && g_cmd.gone;
    if (g_cmd.lines.empty()) return false;
    *cmd = g_cmd.lines.front();
    g_cmd.lines.pop_front();
    return true;
}

void print_link() {
    StreamHostInfo i;
    stream_host_info(&i);
    printf("{\"link\":\"%s\",\"port\":%d,\"code\":\"%s\"}\n", i.local_url, i.port, i.code);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // A bound on the whole run, so that a test that loses its driver never leaves it behind.
    const uint64_t limit_ns = (uint64_t)(argc > 1 ? atoi(argv[1]) : 120) * 1000000000ull;
    const int mode = argc > 2 && strcmp(argv[2], "tunnel") == 0 ? STREAM_MODE_CLOUDFLARE : STREAM_MODE_LOCAL;
    std::string public_url, status;
    if (!plat_random(g_code_bytes, sizeof g_code_bytes)) return 1;
    StreamHostSeams s{};
    s.random = same_code;
    stream_host_seams(&s);
    if (!stream_host_start_mode(mode)) return 1;
    print_link();

    int w = 0, h = 0;
    stream_host_target_size(&w, &h);
    const std::vector<uint8_t> pic = stream_bars(w, h);
    constexpr int AUDIO_PER_TICK = 800;  // 48 kHz over 60 ticks a second
    std::vector<float> pcm(AUDIO_PER_TICK * 2);
    uint64_t phase = 0;
    const uint64_t start = plat_now_ns();
    uint64_t due = start;
    int clients = -1;
    uint64_t kf_seen = 0;
    uint64_t video_due = start;
    struct Pad {
        uint64_t b = 0;
        int32_t lx = 0, ly = 0, rx = 0, ry = 0;
        int on = 0;
    } pads[3];
    std::thread(read_commands).detach();
    for (;;) {
        const uint64_t now = plat_now_ns();
        if (now - start > limit_ns) break;
        // Commands are read every round, also when encoding leaves no time to wait.
        {
            const int ms = now < due ? (int)((due - now) / 1000000ull) : 0;
            std::string cmd;
            bool gone = false;
            if (next_command(ms, &cmd, &gone)) {
                if (cmd == "quit") goto done;
                if (cmd == "restart") {
                    stream_host_stop();
                    stream_host_wait_threads(0, 10000000000ull);
                    if (!stream_host_start_mode(mode)) plat_exit(1);
                    print_link();
                } else if (cmd == "corrupt") {
                    std::vector<uint8_t> m(10 + 400);
                    m[0] = 1, m[1] = 0;  // VP8, delta
                    m[2] = (uint8_t)w, m[3] = (uint8_t)(w >> 8), m[4] = (uint8_t)h, m[5] = (uint8_t)(h >> 8);
                    uint32_t x = 12345;
                    for (size_t i = 10; i < m.size(); i++) m[i] = (uint8_t)((x = x * 1103515245u + 12345u) >> 16);
                    // An inter frame, shown, whose first partition claims more bytes than there are.
                    m[10] = 0xF1, m[11] = 0xFF, m[12] = 0xFF;
                    ws_broadcast_bin(m.data(), m.size());
                    printf("{\"corrupted\":1}\n");
                    fflush(stdout);
                }
            }
            if (gone) break;  // the driver is gone
            if (plat_now_ns() < due) continue;
        }
        due += 16666667ull;
        if (due < now) due = now + 16666667ull;

        // A key frame a page asked for (the encoder's own thread takes the request itself).
        uint64_t kf_asks = 0;
        for (int p = 1; p <= 3; p++) {
            StreamSlotCounts c;
            if (stream_host_slot_counts(p, &c)) kf_asks += c.page_key_asks;
        }
        if (kf_asks > kf_seen) printf("{\"kf\":1}\n");
        kf_seen = kf_asks;
        stream_host_push_video(pic.data(), w, h, w * 4);
        for (int i = 0; i < AUDIO_PER_TICK; i++, phase++) {
            const float v = (float)(0.3 * std::sin(2 * M_PI * 440.0 * (double)(phase % 48000) / 48000.0));
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        stream_host_push_audio(pcm.data(), AUDIO_PER_TICK, 2, 48000);

        StreamHostInfo info;
        stream_host_info(&info);
        if (info.clients != clients) {
            clients = info.clients;
            printf("{\"clients\":%d}\n", clients);
        }
        if (mode == STREAM_MODE_CLOUDFLARE && public_url != info.public_url) {
            public_url = info.public_url;
            if (!public_url.empty()) printf("{\"public\":\"%s\"}\n", info.public_url);
        }
        if (mode == STREAM_MODE_CLOUDFLARE && status != info.status_msg) {
            status = info.status_msg;
            printf("{\"status\":\"%s\"}\n", info.status_msg);
        }
        if (now >= video_due) {
            video_due = now + 2000000000ull;
            StreamVideoCounts v;
            stream_video_counts(&v);
            printf("{\"video\":{\"encoded\":%llu,\"dropped\":%llu,\"level\":%d,\"raised\":%d}}\n",
                   (unsigned long long)v.encoded, (unsigned long long)v.dropped, v.level, v.raised);
        }
        for (int p = 1; p <= 3; p++) {
            Pad n;
            n.on = stream_host_remote_poll(p, &n.b, &n.lx, &n.ly, &n.rx, &n.ry);
            Pad& o = pads[p - 1];
            if (n.on && (n.b != o.b || n.lx != o.lx || n.ly != o.ly || n.rx != o.rx || n.ry != o.ry))
                printf("{\"input\":{\"player\":%d,\"buttons\":%llu,\"lx\":%d,\"ly\":%d,\"rx\":%d,\"ry\":%d}}\n", p,
                       (unsigned long long)n.b, n.lx, n.ly, n.rx, n.ry);
            o = n;
        }
        fflush(stdout);
    }
done:
    stream_host_stop();
    // Without the C runtime's exit: the reader may hold standard input, which exit would flush.
    fflush(stdout);
    plat_exit(0);
}
