// Browser streaming's host side. One server thread accepts connections and handles each request
// inline; every held slot has a client thread that reads its browser's frames. Sockets belong to
// the thread that reads them: the broadcast path and the stop only shut a socket down and free
// its slot, and the client thread closes it, so a number that Linux hands to the next accepted
// connection never still names the old one anywhere. Each slot counts its occupants (`gen`); a
// client thread frees its slot only while it is still the occupant it joined as.
#include "stream_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "gfx_window.h"
#include "log.h"
#include "platform/platform.h"
#include "stream_enc.h"
#include "stream_tunnel.h"
#include "stream_webrtc.h"
#include "stream_wire.h"
#include "vk_swapchain.h"

namespace {

constexpr int SLOTS = 3;
constexpr int TOASTS = 16;
constexpr uint16_t DEFAULT_PORT = 11455;
constexpr char ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr uint64_t MS = 1000000ull;
constexpr uint64_t INPUT_STALE_NS = 499999999ull;

// Wrong codes: a source is locked out after this many in a row, everybody after ALL_FAILS in a
// minute; the lock-out doubles from LOCK_MIN up to LOCK_MAX.
constexpr int SRC_FAILS = 5;
constexpr int ALL_FAILS = 20;
constexpr uint64_t ALL_WINDOW = 60000 * MS;
constexpr uint64_t LOCK_MIN = 2000 * MS;
constexpr uint64_t LOCK_MAX = 60000 * MS;
constexpr int SOURCES = 16;

const char k_403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nInvalid code";
const char k_503[] = "HTTP/1.1 503 Room Full\r\nContent-Length: 9\r\nConnection: close\r\n\r\nRoom full";

struct StreamClient {
    PlatSock sock;
    int32_t active;
    int32_t player_idx;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint64_t last_input_ns;
    int32_t need_keyframe;
    int32_t caps_known, caps_av1, caps_h264;
    uint32_t gen;     // occupants so far; changes whenever the slot is freed
    int32_t greeted;  // the hello went out: broadcasts may follow it
};

struct StreamToast {
    int32_t player;
    int32_t connected;
};

struct Source {
    uint32_t ip;
    int fails;
    uint64_t until;      // locked out before this time
    uint64_t next_lock;  // length of the next lock-out
    uint64_t seen;
};

struct Host {
    PlatMutex lock;       // everything below but the counters
    PlatMutex send_lock;  // every write to a client socket
    PlatCond idle;        // a client thread ended
    int32_t running;
    int32_t state;
    int32_t mode = STREAM_MODE_CLOUDFLARE;
    int32_t use_cf;
    int32_t port = DEFAULT_PORT;
    PlatSock listen = PLAT_SOCK_NONE;
    PlatThread* srv_thread;
    char code[16];
    char local_url[128];
    char public_url[256];
    char status_msg[160];
    uint64_t frames_sent;  // atomics
    uint64_t bytes_sent;
    int atexit_registered;
    int threads;  // client threads running
    StreamClient clients[SLOTS];
    StreamToast toast_q[TOASTS];
    uint32_t toast_head, toast_tail;
    Source src[SOURCES];
    uint64_t all_start, all_until, all_next;
    int all_n;
};
Host g;
StreamHostSeams g_seams;

uint64_t now_ns() { return g_seams.now_ns ? g_seams.now_ns() : plat_now_ns(); }
int random_bytes(void* out, size_t n) { return g_seams.random ? g_seams.random(out, n) : plat_random(out, n); }

int running() { return __atomic_load_n(&g.running, __ATOMIC_ACQUIRE); }

void set_status(int32_t state, const char* msg) {
    g.state = state;
    snprintf(g.status_msg, sizeof g.status_msg, "%s", msg);
}

// Under g.lock.
void push_toast(int player, int connected) {
    uint32_t next = (g.toast_tail + 1) % TOASTS;
    if (next == g.toast_head % TOASTS) return;
    g.toast_q[g.toast_tail % TOASTS] = {player, connected};
    g.toast_tail = next;
}

// Under g.lock: frees a held slot for its next occupant and queues the "left" notice.
void free_slot(int s) {
    StreamClient& c = g.clients[s];
    c.sock = PLAT_SOCK_NONE;
    c.buttons = 0;
    c.gen++;
    if (c.active) push_toast(s + 2, 0);
    c.active = 0;
}

int send_all(PlatSock s, const void* buf, size_t n) {
    const uint8_t* p = (const uint8_t*)buf;
    while (n) {
        int64_t r = plat_tcp_send(s, p, n);
        if (r <= 0) return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

int recv_exact(void* ctx, void* buf, size_t n) {
    const PlatSock s = (PlatSock)(intptr_t)ctx;
    uint8_t* p = (uint8_t*)buf;
    while (n) {
        int64_t r = plat_tcp_recv(s, p, n);
        if (r <= 0) return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

// One unmasked frame under the send lock; stops at the first failed send.
void ws_send_frame(PlatSock s, int opcode, const uint8_t* payload, size_t len) {
    if (s == PLAT_SOCK_NONE) return;
    uint8_t h[10];
    size_t hl = ws_frame_header(opcode, len, h);
    plat_mutex_lock(&g.send_lock);
    if (send_all(s, h, hl) && len) send_all(s, payload, len);
    plat_mutex_unlock(&g.send_lock);
}

// ---- wrong-code throttle (under g.lock, server thread) ----

Source* source_of(uint32_t ip, uint64_t now, int make) {
    Source* spare = nullptr;
    for (Source& e : g.src) {
        if (e.next_lock && e.ip == ip) return &e;
        // A free entry, else the least recently seen one that is not locked out.
        if (!e.next_lock) {
            if (!spare || spare->next_lock) spare = &e;
        } else if (e.until <= now && (!spare || (spare->next_lock && e.seen < spare->seen))) {
            spare = &e;
        }
    }
    if (!make || !spare) return nullptr;
    *spare = {ip, 0, 0, LOCK_MIN, now};
    return spare;
}

int locked_out(uint32_t ip, uint64_t now) {
    if (g.all_until > now) return 1;
    Source* e = source_of(ip, now, 0);
    return e && e->until > now;
}

void count_wrong(uint32_t ip, uint64_t now) {
    if (Source* e = source_of(ip, now, 1)) {
        e->seen = now;
        if (++e->fails >= SRC_FAILS) {
            e->fails = 0;
            e->until = now + e->next_lock;
            e->next_lock = e->next_lock * 2 > LOCK_MAX ? LOCK_MAX : e->next_lock * 2;
        }
    }
    if (!g.all_next) g.all_next = LOCK_MIN;
    if (now - g.all_start >= ALL_WINDOW) {
        // A quiet minute forgets earlier lock-outs.
        if (g.all_n < ALL_FAILS && now - g.all_until >= ALL_WINDOW) g.all_next = LOCK_MIN;
        g.all_start = now;
        g.all_n = 0;
    }
    if (++g.all_n >= ALL_FAILS) {
        g.all_until = now + g.all_next;
        g.all_next = g.all_next * 2 > LOCK_MAX ? LOCK_MAX : g.all_next * 2;
        g.all_n = 0;
        g.all_start = now;
    }
}

void clear_source(uint32_t ip) {
    for (Source& e : g.src)
        if (e.next_lock && e.ip == ip) e = {};
}

// ---- client threads ----

void apply_input(int slot, const uint8_t* p, size_t n) {
    WsInput in;
    if (!ws_parse_input(p, n, &in)) return;
    plat_mutex_lock(&g.lock);
    StreamClient& c = g.clients[slot];
    c.buttons = in.buttons;
    c.lx = in.lx, c.ly = in.ly, c.rx = in.rx, c.ry = in.ry;
    c.last_input_ns = now_ns();
    plat_mutex_unlock(&g.lock);
}

// ---- WebRTC slots ----
// The peer's callbacks carry the occupant they were started for (slot and gen, as the client
// thread's argument), so that a late callback never reaches the slot's next browser.

int occupant_slot(void* user) { return (int)((uintptr_t)user & 3); }
uint32_t occupant_gen(void* user) { return (uint32_t)((uintptr_t)user >> 2); }

// Signalling text to the browser, as one text frame on its socket. The send lock keeps the
// socket from being freed meanwhile.
void on_rtc_signal(void* user, const char* json_msg) {
    const int slot = occupant_slot(user);
    if (slot >= SLOTS || !json_msg) return;
    plat_mutex_lock(&g.send_lock);
    plat_mutex_lock(&g.lock);
    const StreamClient& c = g.clients[slot];
    const PlatSock sock = c.gen == occupant_gen(user) && c.active && c.greeted ? c.sock : PLAT_SOCK_NONE;
    plat_mutex_unlock(&g.lock);
    if (sock != PLAT_SOCK_NONE) {
        uint8_t h[10];
        const size_t len = strlen(json_msg);
        const size_t hl = ws_frame_header(WS_TEXT, len, h);
        if (send_all(sock, h, hl)) send_all(sock, json_msg, len);
    }
    plat_mutex_unlock(&g.send_lock);
}

void on_rtc_input(void* user, int slot, const uint8_t* data, size_t len) {
    if (slot != occupant_slot(user)) return;
    plat_mutex_lock(&g.lock);
    const int mine = g.clients[slot].gen == occupant_gen(user);
    plat_mutex_unlock(&g.lock);
    if (mine) apply_input(slot, data, len);
}

void on_rtc_state(void* user, int slot, int connected) {
    if (slot != occupant_slot(user)) return;
    plat_mutex_lock(&g.lock);
    StreamClient& c = g.clients[slot];
    const int mine = c.gen == occupant_gen(user);
    if (mine && connected) {
        c.need_keyframe = 1;
        c.last_input_ns = now_ns();
    }
    plat_mutex_unlock(&g.lock);
    if (!mine) return;
    if (connected) rt_log("stream: Player %d WebRTC UDP DataChannel open", slot + 2);
    else rt_log("stream: Player %d WebRTC UDP closed", slot + 2);
}

// The STUN server of the peers, the one the page names too; empty: none.
const char* stun_url() {
    const char* v = cfg_word("KEZ_STREAM_STUN");
    return v ? v : "";
}

void client_thread(void* arg) {
    const uintptr_t a = (uintptr_t)arg;
    const int slot = (int)(a & 3);
    const uint32_t gen = (uint32_t)(a >> 2);
    plat_mutex_lock(&g.lock);
    const PlatSock sock = g.clients[slot].sock;
    const int webrtc = g.mode == STREAM_MODE_WEBRTC;
    plat_mutex_unlock(&g.lock);

    const uint8_t hello[3] = {3, (uint8_t)(slot + 1), (uint8_t)webrtc};
    uint8_t hh[10];
    const size_t hl = ws_frame_header(WS_BINARY, sizeof hello, hh);
    plat_mutex_lock(&g.send_lock);
    if (send_all(sock, hh, hl)) send_all(sock, hello, sizeof hello);
    plat_mutex_lock(&g.lock);
    if (g.clients[slot].gen == gen) g.clients[slot].greeted = 1;
    plat_mutex_unlock(&g.lock);
    plat_mutex_unlock(&g.send_lock);
    // The peer's offer and candidates follow the hello on the socket.
    if (webrtc && !webrtc_peer_start(slot, stun_url(), nullptr, on_rtc_signal, arg, on_rtc_input, on_rtc_state, arg))
        rt_log("stream: Player %d stays on the WebSocket (no WebRTC peer)", slot + 2);

    uint8_t* buf = (uint8_t*)malloc(WS_MAX_PAYLOAD + 1);
    for (;;) {
        plat_mutex_lock(&g.lock);
        const int held = running() && g.clients[slot].active && g.clients[slot].gen == gen;
        plat_mutex_unlock(&g.lock);
        WsFrame f;
        if (!held || !buf || !ws_read_frame(recv_exact, (void*)(intptr_t)sock, buf, &f)) break;
        if (f.opcode == WS_CLOSE) break;
        if (f.opcode == WS_PING) {
            ws_send_frame(sock, WS_PONG, buf, f.len);
        } else if (f.opcode == WS_TEXT) {
            const char* t = (const char*)buf;
            if (strstr(t, "\"caps\"")) {
                const int av1 = strstr(t, "\"av1\":true") != nullptr;
                const int h264 = strstr(t, "\"h264\":true") != nullptr;
                plat_mutex_lock(&g.lock);
                StreamClient& c = g.clients[slot];
                if (c.gen == gen) c.caps_av1 = av1, c.caps_h264 = h264, c.need_keyframe = 1, c.caps_known = 1;
                plat_mutex_unlock(&g.lock);
                rt_log("stream: Player %d browser decode caps: AV1=%s, H.264=%s, VP8=yes", slot + 2,
                       av1 ? "yes" : "no", h264 ? "yes" : "no");
            } else if (strstr(t, "\"kf\"")) {
                plat_mutex_lock(&g.lock);
                if (g.clients[slot].gen == gen) g.clients[slot].need_keyframe = 1;
                plat_mutex_unlock(&g.lock);
            } else if (webrtc && !strstr(t, "\"ping\"")) {
                webrtc_peer_handle_signal(slot, t);
            }
        } else if ((f.b0 & 0x0D) == 0) {
            plat_mutex_lock(&g.lock);
            const int mine = g.clients[slot].gen == gen;
            plat_mutex_unlock(&g.lock);
            if (mine) apply_input(slot, buf, f.len);
        }
    }
    free(buf);
    // Before the slot is freed, and only the peer this thread started: the next occupant's is
    // never touched.
    if (webrtc) webrtc_peer_close_owned(slot, arg);

    plat_mutex_lock(&g.send_lock);
    plat_mutex_lock(&g.lock);
    int left = 0;
    if (g.clients[slot].gen == gen) {
        left = g.clients[slot].active;
        free_slot(slot);
    }
    plat_mutex_unlock(&g.lock);
    plat_mutex_unlock(&g.send_lock);
    // Nobody else names this socket any more: closing it is safe now.
    plat_sock_close(sock);
    if (left) rt_log("stream: Player %d disconnected from browser", slot + 2);

    plat_mutex_lock(&g.lock);
    g.threads--;
    plat_cond_broadcast(&g.idle);
    plat_mutex_unlock(&g.lock);
}

// ---- the server thread ----

void handle_http_conn(PlatSock s, uint32_t peer) {
    char req[4096];
    size_t n = 0;
    plat_tcp_timeouts(s, 2000, 0);
    while (n < sizeof req - 1) {
        int64_t r = plat_tcp_recv(s, req + n, sizeof req - 1 - n);
        if (r <= 0) break;
        n += (size_t)r;
        req[n] = 0;
        if (strstr(req, "\r\n\r\n")) break;
    }
    req[n] = 0;
    if (!n) {
        plat_sock_close(s);
        return;
    }
    plat_tcp_timeouts(s, 0, 1500);
    plat_tcp_nodelay(s, 1);

    WsRequest rq;
    ws_parse_request(req, &rq);
    if (!rq.upgrade) {
        // The STUN server is a live setting: the page is made for each request.
        static char page[32768];
        const size_t pl = stream_page_build(cfg_word("KEZ_STREAM_STUN"), page, sizeof page);
        char head[160];
        int hl = snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
                          "Connection: close\r\n\r\n",
                          pl);
        if (send_all(s, head, (size_t)hl)) send_all(s, page, pl);
        plat_sock_close(s);
        return;
    }

    const uint64_t now = now_ns();
    plat_mutex_lock(&g.lock);
    int ok = 0;
    if (!locked_out(peer, now)) {
        ok = ws_code_matches(rq.code, g.code);
        if (ok) clear_source(peer);
        else count_wrong(peer, now);
    }
    plat_mutex_unlock(&g.lock);
    if (!ok) {
        send_all(s, k_403, sizeof k_403 - 1);
        plat_sock_close(s);
        return;
    }
    if (!rq.has_key) {
        plat_sock_close(s);
        return;
    }
    char accept[29];
    ws_accept_value(rq.key, accept);

    plat_mutex_lock(&g.lock);
    int slot = -1;
    for (int i = 0; i < SLOTS && slot < 0; i++)
        if (!g.clients[i].active) slot = i;
    if (slot < 0) {
        plat_mutex_unlock(&g.lock);
        send_all(s, k_503, sizeof k_503 - 1);
        plat_sock_close(s);
        return;
    }
    char ans[192];
    int al = snprintf(ans, sizeof ans,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n",
                      accept);
    send_all(s, ans, (size_t)al);
    StreamClient& c = g.clients[slot];
    const uint32_t gen = c.gen;
    c = StreamClient{};
    c.gen = gen;
    c.sock = s;
    c.active = 1;
    c.player_idx = slot + 1;
    c.need_keyframe = 1;
    c.last_input_ns = now_ns();
    push_toast(slot + 2, 1);
    g.threads++;
    plat_mutex_unlock(&g.lock);
    rt_log("stream: browser connected as Player %d", slot + 2);

    if (!plat_thread_spawn(client_thread, (void*)((uintptr_t)gen << 2 | (uintptr_t)slot), "stream client",
                           256 * 1024)) {
        plat_mutex_lock(&g.send_lock);
        plat_mutex_lock(&g.lock);
        if (g.clients[slot].gen == gen) free_slot(slot);
        g.threads--;
        plat_cond_broadcast(&g.idle);
        plat_mutex_unlock(&g.lock);
        plat_mutex_unlock(&g.send_lock);
        plat_sock_close(s);
    }
}

void server_thread_fn(void* arg) {
    const PlatSock l = (PlatSock)(intptr_t)arg;
    // The tunnel client dies with the thread that starts it: this one lives exactly as long as the run.
    plat_mutex_lock(&g.lock);
    const int use_cf = g.use_cf, port = g.port;
    plat_mutex_unlock(&g.lock);
    if (use_cf && running()) stream_tunnel_start(port);
    while (running()) {
        if (!plat_sock_wait(l, 100)) continue;
        uint32_t peer = 0;
        PlatSock s = plat_tcp_accept(l, &peer);
        if (s != PLAT_SOCK_NONE) handle_http_conn(s, peer);
    }
}

void stop_at_exit() { stream_host_stop(); }

}  // namespace

int stream_host_start_mode(int mode) {
    const int want_cf = mode == STREAM_MODE_CLOUDFLARE || (mode == STREAM_MODE_WEBRTC && stream_host_has_cloudflared());
    plat_mutex_lock(&g.lock);
    if (g.running) {
        plat_mutex_unlock(&g.lock);
        return 1;
    }
    // The code first: without a sound random source the server never listens at all.
    uint8_t r[6];
    if (!random_bytes(r, sizeof r)) {
        set_status(STREAM_STATE_ERROR, "Random generator failed");
        plat_mutex_unlock(&g.lock);
        rt_log("stream: random generator failed; server not started");
        return 0;
    }
    plat_net_start();
    const uint32_t ip = want_cf ? PLAT_IP_LOOPBACK : 0;
    uint16_t port = 0;
    PlatSock l = plat_tcp_listen(ip, DEFAULT_PORT, 8, &port);
    if (l == PLAT_SOCK_NONE) l = plat_tcp_listen(ip, 0, 8, &port);
    if (l == PLAT_SOCK_NONE) {
        set_status(STREAM_STATE_ERROR, "Bind failed");
        plat_mutex_unlock(&g.lock);
        return 0;
    }
    g.port = port;
    g.listen = l;
    for (int i = 0; i < 6; i++) g.code[i] = ALPHABET[r[i] & 31];
    g.code[6] = 0;
    snprintf(g.local_url, sizeof g.local_url, "http://127.0.0.1:%d/?code=%s", g.port, g.code);
    g.public_url[0] = 0;
    __atomic_store_n(&g.mode, mode, __ATOMIC_RELAXED);
    g.use_cf = want_cf;
    if (want_cf && mode == STREAM_MODE_WEBRTC) set_status(STREAM_STATE_STARTING, "Starting WebRTC signaling tunnel...");
    else if (want_cf) set_status(STREAM_STATE_STARTING, "Starting Cloudflare tunnel...");
    else if (mode == STREAM_MODE_WEBRTC) set_status(STREAM_STATE_LOCAL_ONLY, "WebRTC local signaling active");
    else set_status(STREAM_STATE_LOCAL_ONLY, "Local Host active");
    __atomic_store_n(&g.frames_sent, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g.bytes_sent, 0, __ATOMIC_RELAXED);
    for (StreamClient& c : g.clients) {
        const uint32_t gen = c.gen + 1;
        c = StreamClient{};
        c.sock = PLAT_SOCK_NONE;
        c.gen = gen;
    }
    memset(g.src, 0, sizeof g.src);
    g.all_start = g.all_until = g.all_n = 0;
    g.all_next = LOCK_MIN;
    __atomic_store_n(&g.running, 1, __ATOMIC_RELEASE);
    if (!g.atexit_registered) {
        g.atexit_registered = 1;
        atexit(stop_at_exit);
    }
    g.srv_thread = plat_thread_new_ex(server_thread_fn, (void*)(intptr_t)l, "stream server", 256 * 1024);
    stream_enc_start();
    const int p = g.port;
    plat_mutex_unlock(&g.lock);
    rt_log("stream: server listening on port %d (mode=%d cf=%d)", p, mode, want_cf);
    return 1;
}

int stream_host_start() { return stream_host_start_mode(STREAM_MODE_CLOUDFLARE); }

void stream_host_stop() {
    // The pictures the presenter has read back by now still go out, before any lock of ours.
    if (stream_host_active()) vk_present_stream_flush();
    plat_mutex_lock(&g.send_lock);
    plat_mutex_lock(&g.lock);
    if (!g.running && g.state == STREAM_STATE_OFF) {
        plat_mutex_unlock(&g.lock);
        plat_mutex_unlock(&g.send_lock);
        return;
    }
    __atomic_store_n(&g.running, 0, __ATOMIC_RELEASE);
    g.state = STREAM_STATE_OFF;
    const PlatSock l = g.listen;
    g.listen = PLAT_SOCK_NONE;
    PlatThread* srv = g.srv_thread;
    g.srv_thread = nullptr;
    // Client sockets are only shut down: their threads wake, close them and end.
    for (int s = 0; s < SLOTS; s++) {
        if (g.clients[s].sock != PLAT_SOCK_NONE) plat_sock_shutdown(g.clients[s].sock, 2);
        free_slot(s);
    }
    g.local_url[0] = 0;
    g.public_url[0] = 0;
    snprintf(g.status_msg, sizeof g.status_msg, "Stopped");
    plat_mutex_unlock(&g.lock);
    plat_mutex_unlock(&g.send_lock);
    // The listener outlives its server thread, so no accepted socket can take its number early.
    if (l != PLAT_SOCK_NONE) plat_sock_shutdown(l, 2);
    if (srv) plat_thread_join(srv);
    stream_tunnel_stop();
    plat_sock_close(l);
    webrtc_shutdown();
    // After every other clean-up: the encoders and the audio thread.
    stream_enc_stop();
    rt_log("stream: server stopped");
}

int stream_host_active() { return g_seams.active ? g_seams.active() : running(); }

void stream_host_info(StreamHostInfo* out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    out->cf_installed = stream_host_has_cloudflared();
    stream_tunnel_install_status(&out->cf_installing, out->cf_install_msg, sizeof out->cf_install_msg);
    plat_mutex_lock(&g.lock);
    out->state = g.state;
    for (const StreamClient& c : g.clients) out->clients += c.active != 0;
    out->port = g.port;
    out->mode = g.mode;
    out->use_cf = g.use_cf;
    snprintf(out->code, sizeof out->code, "%s", g.code);
    snprintf(out->local_url, sizeof out->local_url, "%s", g.local_url);
    snprintf(out->public_url, sizeof out->public_url, "%s", g.public_url);
    snprintf(out->status_msg, sizeof out->status_msg, "%s", g.status_msg);
    plat_mutex_unlock(&g.lock);
    out->frames_sent = __atomic_load_n(&g.frames_sent, __ATOMIC_RELAXED);
    out->bytes_sent = __atomic_load_n(&g.bytes_sent, __ATOMIC_RELAXED);
}

int stream_host_install_cloudflared() { return stream_tunnel_install(); }

void stream_host_tunnel_live(const char* address) {
    plat_mutex_lock(&g.lock);
    const int run = g.running;
    if (run) {
        snprintf(g.public_url, sizeof g.public_url, "%s/?code=%s", address, g.code);
        set_status(STREAM_STATE_LIVE, "Cloudflare tunnel online");
    }
    plat_mutex_unlock(&g.lock);
    if (run) rt_log("stream: Cloudflare link ready -> %s", address);
}

void stream_host_tunnel_down(const char* status) {
    plat_mutex_lock(&g.lock);
    if (g.running) {
        g.public_url[0] = 0;
        set_status(STREAM_STATE_LOCAL_ONLY, status);
    }
    plat_mutex_unlock(&g.lock);
}

// The window thread owns the desktop's clipboard: the text goes there through its hand-over.
int stream_copy_clipboard(const char* text) {
    if (!text || !*text) return 0;
    return gfx_window_set_clipboard(text);
}

int stream_host_pop_toast(int* player, int* connected) {
    plat_mutex_lock(&g.lock);
    if (g.toast_head == g.toast_tail) {
        plat_mutex_unlock(&g.lock);
        return 0;
    }
    const StreamToast t = g.toast_q[g.toast_head % TOASTS];
    g.toast_head = (g.toast_head + 1) % TOASTS;
    plat_mutex_unlock(&g.lock);
    if (player) *player = t.player;
    if (connected) *connected = t.connected;
    return 1;
}

int stream_host_remote_connected(int player) {
    if (player < 1 || player > SLOTS) return 0;
    plat_mutex_lock(&g.lock);
    const int r = g.running && g.clients[player - 1].active;
    plat_mutex_unlock(&g.lock);
    return r;
}

int stream_host_remote_poll(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    if (player < 1 || player > SLOTS || !running()) return 0;
    plat_mutex_lock(&g.lock);
    const StreamClient& c = g.clients[player - 1];
    const int active = g.running && c.active;
    if (active) {
        const int stale = now_ns() - c.last_input_ns > INPUT_STALE_NS;
        if (buttons) *buttons = stale ? 0 : c.buttons;
        if (lx) *lx = stale ? 0 : c.lx;
        if (ly) *ly = stale ? 0 : c.ly;
        if (rx) *rx = stale ? 0 : c.rx;
        if (ry) *ry = stale ? 0 : c.ry;
    }
    plat_mutex_unlock(&g.lock);
    return active;
}

int ws_broadcast_bin(const uint8_t* payload, size_t len) {
    if (!running()) return 0;
    int dropped = 0;
    // Slots whose open channel cannot take this message (too large), or whose video stays on the
    // socket since such a message.
    unsigned to_socket = 0;
    const int webrtc = __atomic_load_n(&g.mode, __ATOMIC_RELAXED) == STREAM_MODE_WEBRTC;
    if (webrtc) {
        dropped = webrtc_broadcast_media_ex(payload, len, &to_socket);
        int any_open = 0, socket_left = 0;
        for (int s = 0; s < SLOTS; s++) {
            const int open = webrtc_peer_is_open(s);
            plat_mutex_lock(&g.lock);
            const StreamClient& c = g.clients[s];
            any_open |= c.active && open;
            socket_left |= c.active && c.sock != PLAT_SOCK_NONE && (!open || (to_socket >> s & 1));
            plat_mutex_unlock(&g.lock);
        }
        if (any_open) __atomic_add_fetch(&g.bytes_sent, len, __ATOMIC_RELAXED);
        if (!socket_left) return dropped;
    }
    uint8_t h[10];
    const size_t hl = ws_frame_header(WS_BINARY, len, h);
    const int droppable = len >= 2 && payload[0] == 1 && !(payload[1] & 1);
    plat_mutex_lock(&g.send_lock);
    for (int s = 0; s < SLOTS; s++) {
        if (webrtc && !(to_socket >> s & 1) && webrtc_peer_is_open(s)) continue;
        plat_mutex_lock(&g.lock);
        // The hello is every connection's first frame: nothing goes out before it.
        const PlatSock sock = g.clients[s].active && g.clients[s].greeted ? g.clients[s].sock : PLAT_SOCK_NONE;
        plat_mutex_unlock(&g.lock);
        if (sock == PLAT_SOCK_NONE) continue;
        if (droppable && !(plat_sock_ready(sock, PLAT_POLL_OUT) & PLAT_POLL_OUT)) {
            dropped = 1;
            continue;
        }
        if (send_all(sock, h, hl) && send_all(sock, payload, len)) {
            __atomic_add_fetch(&g.bytes_sent, hl + len, __ATOMIC_RELAXED);
            continue;
        }
        // The client thread wakes on the shut-down socket and closes it itself.
        plat_sock_shutdown(sock, 2);
        plat_mutex_lock(&g.lock);
        if (g.clients[s].sock == sock) free_slot(s);
        plat_mutex_unlock(&g.lock);
        rt_log("stream: Player %d dropped after a failed send", s + 2);
    }
    plat_mutex_unlock(&g.send_lock);
    return dropped;
}

void stream_host_push_video(const uint8_t* bgra, int w, int h, int stride) {
    if (g_seams.push_video) g_seams.push_video(bgra, w, h, stride);
    else stream_enc_push_video(bgra, w, h, stride);
}

int stream_host_target_size(int* w, int* h) {
    if (g_seams.target_size) return g_seams.target_size(w, h);
    return stream_enc_target_size(w, h);
}

uint64_t stream_host_now_ns() { return now_ns(); }

int stream_host_take_keyframe() {
    int kf = 0;
    plat_mutex_lock(&g.lock);
    for (StreamClient& c : g.clients)
        if (c.active && c.need_keyframe) {
            c.need_keyframe = 0;
            kf = 1;
        }
    plat_mutex_unlock(&g.lock);
    return kf;
}

void stream_host_want_keyframe() {
    plat_mutex_lock(&g.lock);
    for (StreamClient& c : g.clients)
        if (c.active) c.need_keyframe = 1;
    plat_mutex_unlock(&g.lock);
}

int stream_host_slot_caps(int* unknown, int* av1, int* h264) {
    int n = 0, u = 0, a = 1, h = 1;
    plat_mutex_lock(&g.lock);
    if (g.running)
        for (const StreamClient& c : g.clients) {
            if (!c.active) continue;
            n++;
            u |= !c.caps_known;
            a &= c.caps_av1 != 0;
            h &= c.caps_h264 != 0;
        }
    plat_mutex_unlock(&g.lock);
    if (unknown) *unknown = u;
    if (av1) *av1 = n && a;
    if (h264) *h264 = n && h;
    return n;
}

void stream_host_count_frame() { __atomic_add_fetch(&g.frames_sent, 1, __ATOMIC_RELAXED); }

void stream_host_seams(const StreamHostSeams* s) { g_seams = s ? *s : StreamHostSeams{}; }

int stream_host_wait_threads(int most, uint64_t ns) {
    const uint64_t due = plat_now_ns() + ns;
    plat_mutex_lock(&g.lock);
    while (g.threads > most) {
        const uint64_t now = plat_now_ns();
        if (now >= due) break;
        plat_cond_wait_ns(&g.idle, &g.lock, due - now);
    }
    const int idle = g.threads <= most;
    plat_mutex_unlock(&g.lock);
    return idle;
}
