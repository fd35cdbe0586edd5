// Browser streaming's host side. One server thread serves every HTTP request from one wait over
// the listener and the requests being read or answered, each with a deadline for the whole
// request, so that no peer holds up another request, a join or the stop. A WebSocket upgrade hands
// its socket to a connection record with two threads of its own: the client thread reads the
// browser's frames, and the sender alone writes, taking the frames from the browser's send queue
// (stream_sendq.h), into which the present, audio, client and signalling threads only push: none
// of them ever waits on a browser. The last of the slot, the client thread and the sender to let go
// of a connection closes its socket, so a number that Linux hands to the next accepted connection
// never still names the old one anywhere. Each slot counts its occupants (`gen`): a late callback
// or thread never touches the slot's next browser.
#include "stream/stream_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/input.h"
#include "base/cfg.h"
#include "present/gfx_window.h"
#include "base/log.h"
#include "platform/platform.h"
#include "stream/stream_enc.h"
#include "stream/stream_sendq.h"
#include "stream/stream_tunnel.h"
#include "stream/stream_webrtc.h"
#include "stream/stream_wire.h"
#include "present/vk_swapchain.h"

namespace {

constexpr int SLOTS = 3;
constexpr int TOASTS = 16;
constexpr uint16_t DEFAULT_PORT = 11455;
constexpr char ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr uint64_t MS = 1000000ull;
constexpr uint64_t INPUT_STALE_NS = 499999999ull;

// Requests: at most PENDING read or answered at once (the oldest gives way to a new one); the head
// must arrive whole within HEAD_NS of the connection and its answer be taken within ANSWER_NS.
constexpr int PENDING = 32;
constexpr uint64_t HEAD_NS = 2000 * MS;
constexpr uint64_t ANSWER_NS = 5000 * MS;
constexpr int ACCEPTS_PER_WAKE = 64;
constexpr uint64_t ACCEPT_PAUSE_NS = 100 * MS;  // after a failed accept (no descriptors left)
// A browser's messages must be in its socket whole within this of their push, or it has fallen
// behind and is dropped. The kernel holds at most SNDBUF of them, so the queue sees congestion.
constexpr uint32_t SEND_DEADLINE_MS = 4000;
constexpr int SNDBUF = 128 * 1024;

// Wrong codes, counted per source address: SRC_FAILS in a row lock that source out, for LOCK_MIN
// doubling up to LOCK_MAX; a source's count starts afresh FORGET_NS after its last wrong code. The
// table holds SOURCES records; a full one forgets its oldest for a newcomer.
constexpr int SRC_FAILS = 5;
constexpr uint64_t LOCK_MIN = 2000 * MS;
constexpr uint64_t LOCK_MAX = 60000 * MS;
constexpr uint64_t FORGET_NS = 600000 * MS;
constexpr int SOURCES = 64;
// Over all sources: a crowd of addresses, each back only once the full table has forgotten it,
// would guess at its connections' rate. The codes of a source with a wrong code marked within
// MARK_NS are checked only within a budget of WRONG_PER_S wrong codes a second (WRONG_BURST at
// once); past it they are refused unchecked. An address without such a mark (a newcomer) is always
// checked, so the crowd never keeps a newcomer's right code out; each of its wrong codes marks two
// of MARKS cells picked by the address, and an address counts as marked while both of its cells are,
// so unmarked checks come at most MARKS an hour.
constexpr uint64_t WRONG_PER_S = 10;
constexpr uint64_t WRONG_BURST = 20;
constexpr uint64_t WRONG_EVERY_NS = 1000000000ull / WRONG_PER_S;
constexpr int MARKS = 4096;
constexpr uint64_t MARK_NS = 3600000 * MS;

const char k_403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nInvalid code";
const char k_503[] = "HTTP/1.1 503 Room Full\r\nContent-Length: 9\r\nConnection: close\r\n\r\nRoom full";

// One browser's connection, shared by its slot, its client thread and its sender.
struct Conn {
    PlatSock sock;
    int slot;
    uint32_t gen;      // the slot's occupant it was
    int webrtc;        // the run's mode was WebRTC at the join
    int refs;          // atomic: the slot's, the client thread's, the sender's
    int threads;       // atomic: of the two, still running
    uint64_t sent;     // atomic: messages written whole
    uint64_t key_asks; // atomic: key frames asked for once drained
    SendQueue q;
};

struct StreamClient {
    Conn* conn;  // null when free
    int32_t active;
    int32_t player_idx;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint64_t last_input_ns;
    int32_t need_keyframe;
    int32_t caps_known, caps_av1, caps_h264;
    uint64_t page_key_asks;
    uint32_t gen;  // occupants so far; changes whenever the slot is freed
};

struct StreamToast {
    int32_t player;
    int32_t connected;
};

struct Source {
    uint8_t addr[16];
    int used;
    int fails;           // wrong codes in a row
    uint64_t until;      // locked out before this time
    uint64_t next_lock;  // length of the next lock-out
    uint64_t last_fail;
};

struct Host {
    PlatMutex lock;  // everything below but the counters
    PlatCond idle;   // a connection's threads ended
    int32_t running;
    int32_t state;
    int32_t mode = STREAM_MODE_CLOUDFLARE;
    int32_t use_cf;
    int32_t port = DEFAULT_PORT;
    PlatSock listen = PLAT_SOCK_NONE;
    PlatSock wake = PLAT_SOCK_NONE;  // raised by the stop for the server thread
    PlatThread* srv_thread;
    char code[16];
    char local_url[128];
    char public_url[256];
    char status_msg[160];
    uint64_t frames_sent;  // atomics
    uint64_t bytes_sent;
    int atexit_registered;
    int threads;  // connections whose threads run
    StreamClient clients[SLOTS];
    StreamToast toast_q[TOASTS];
    uint32_t toast_head, toast_tail;
    Source src[SOURCES];
    uint32_t marks[MARKS];  // seconds of the server's clock (+1) of a wrong code marked; 0 none
    uint64_t wrong_due;     // the budget: spent up to this time
    uint64_t wrong_checked; // wrong codes checked this run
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

// ---- connections ----

void conn_release(Conn* c) {
    if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL)) return;
    // Nobody names the socket any more: closing it is safe now.
    plat_sock_close(c->sock);
    sendq_destroy(&c->q);
    free(c);
}

// Under g.lock: frees a held slot for its next occupant and queues the "left" notice.
void free_slot(int s) {
    StreamClient& c = g.clients[s];
    if (c.conn) conn_release(c.conn);
    c.conn = nullptr;
    c.buttons = 0;
    c.gen++;
    if (c.active) push_toast(s + 2, 0);
    c.active = 0;
}

// Under g.lock: ends the connection for both its threads (the socket's shut-down wakes a read or
// a wait for room; the closed queue, a sender waiting for messages) and frees its slot while it
// still holds it. 1 when the slot was held.
int conn_end_locked(Conn* c) {
    plat_sock_shutdown(c->sock, 2);
    sendq_close(&c->q);
    StreamClient& cl = g.clients[c->slot];
    if (cl.conn != c) return 0;
    const int held = cl.active;
    free_slot(c->slot);
    return held;
}

int conn_end(Conn* c) {
    plat_mutex_lock(&g.lock);
    const int held = conn_end_locked(c);
    plat_mutex_unlock(&g.lock);
    return held;
}

// One of the connection's threads is done with it.
void conn_thread_end(Conn* c) {
    const int last = __atomic_sub_fetch(&c->threads, 1, __ATOMIC_ACQ_REL) == 0;
    conn_release(c);
    if (!last) return;
    plat_mutex_lock(&g.lock);
    g.threads--;
    plat_cond_broadcast(&g.idle);
    plat_mutex_unlock(&g.lock);
}

int conn_held(const Conn* c) {
    plat_mutex_lock(&g.lock);
    const int mine = running() && g.clients[c->slot].conn == c;
    plat_mutex_unlock(&g.lock);
    return mine;
}

// A frame for the sender (pongs, signalling text): control frames are never dropped.
void push_frame(Conn* c, int opcode, const void* payload, size_t len) {
    uint8_t h[10];
    const size_t hl = ws_frame_header(opcode, len, h);
    if (SendMsg* m = sendq_msg_new(SENDQ_CONTROL, h, hl, payload, len)) {
        sendq_push(&c->q, m, plat_now_ns());
        sendq_msg_unref(m);
    }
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

// ---- the sender ----

enum { WRITTEN, LATE, FAILED };

// Writes the bytes whole, waiting for room in the socket until `due` at most.
int write_by(PlatSock s, const uint8_t* p, size_t n, uint64_t due) {
    while (n) {
        const int64_t r = plat_tcp_send_now(s, p, n);
        if (r > 0) {
            p += r;
            n -= (size_t)r;
            continue;
        }
        if (r == 0 || plat_net_error() != PLAT_NET_WOULD_BLOCK) return FAILED;
        const uint64_t now = plat_now_ns();
        if (now >= due) return LATE;
        PlatSockWait w{s, PLAT_POLL_OUT, 0};
        const uint64_t ms = (due - now + MS - 1) / MS;
        if (plat_sock_poll(&w, 1, (int)(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms)) < 0) return FAILED;
    }
    return WRITTEN;
}

void sender_thread(void* arg) {
    Conn* c = (Conn*)arg;
    int late = 0, failed = 0;
    for (;;) {
        uint64_t due = 0;
        SendMsg* m = sendq_next(&c->q, &due);
        if (!m) {
            late = sendq_behind(&c->q);
            break;
        }
        const int media = m->kind != SENDQ_CONTROL;
        const size_t len = m->len;
        const int r = write_by(c->sock, m->bytes, len, due);
        if (r != WRITTEN) {
            late = r == LATE;
            failed = r == FAILED;
            break;
        }
        if (media) __atomic_add_fetch(&g.bytes_sent, len, __ATOMIC_RELAXED);
        __atomic_add_fetch(&c->sent, 1, __ATOMIC_RELAXED);
        // The browser took everything after it lost a picture: now it can take a key frame.
        if (sendq_done(&c->q)) {
            plat_mutex_lock(&g.lock);
            if (g.clients[c->slot].conn == c) g.clients[c->slot].need_keyframe = 1;
            plat_mutex_unlock(&g.lock);
            __atomic_add_fetch(&c->key_asks, 1, __ATOMIC_RELEASE);
        }
    }
    if (conn_end(c)) {
        if (late) rt_log("stream: Player %d dropped: it fell behind (a message waited over %u ms)", c->slot + 2,
                         (unsigned)(c->q.deadline / MS));
        else if (failed) rt_log("stream: Player %d dropped after a failed send", c->slot + 2);
    }
    conn_thread_end(c);
}

// ---- wrong-code throttle (under g.lock, server thread) ----

// A source's record: its own; else, with `make`, a free one or the oldest, whose last wrong code
// (or lock-out, while it lasts) is furthest back: a full table forgets it, and a newcomer never
// shares another's record. Without `make`, null for a source without one.
Source* source_of(const uint8_t addr[16], int make) {
    auto age = [](const Source& e) { return e.until > e.last_fail ? e.until : e.last_fail; };
    Source* spare = nullptr;
    for (Source& e : g.src) {
        if (e.used && memcmp(e.addr, addr, 16) == 0) return &e;
        if (make && (!spare || (spare->used && (!e.used || age(e) < age(*spare))))) spare = &e;
    }
    if (!make) return nullptr;
    *spare = Source{};
    memcpy(spare->addr, addr, 16);
    spare->used = 1;
    spare->next_lock = LOCK_MIN;
    return spare;
}

int locked_out(const uint8_t addr[16], uint64_t now) {
    const Source* e = source_of(addr, 0);
    return e && e->until > now;
}

void count_wrong(const uint8_t addr[16], uint64_t now) {
    Source* e = source_of(addr, 1);
    // Quiet for long enough: the earlier lock-outs are forgotten.
    if (e->until <= now && now - e->last_fail >= FORGET_NS) {
        e->fails = 0;
        e->next_lock = LOCK_MIN;
    }
    e->last_fail = now;
    if (++e->fails >= SRC_FAILS) {
        e->fails = 0;
        e->until = now + e->next_lock;
        e->next_lock = e->next_lock * 2 > LOCK_MAX ? LOCK_MAX : e->next_lock * 2;
    }
}

// The two cells that mark an address (FNV-1a of its bytes).
void mark_cells(const uint8_t addr[16], int cell[2]) {
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < 16; i++) h = (h ^ addr[i]) * 1099511628211ull;
    cell[0] = (int)(h % MARKS);
    cell[1] = (int)((h >> 32) % MARKS);
}

uint32_t mark_time(uint64_t now) { return (uint32_t)(now / 1000000000ull) + 1; }

// The address has a wrong code marked within MARK_NS.
int marked(const uint8_t addr[16], uint64_t now) {
    int cell[2];
    mark_cells(addr, cell);
    const uint32_t t = mark_time(now);
    for (int k : cell)
        if (!g.marks[k] || (uint64_t)(t - g.marks[k]) * 1000000000ull >= MARK_NS) return 0;
    return 1;
}

// Whether the source's code may be checked now: an unmarked address always, a marked one within
// the budget.
int may_check(const uint8_t addr[16], uint64_t now) {
    return !marked(addr, now) || g.wrong_due <= now + (WRONG_BURST - 1) * WRONG_EVERY_NS;
}

// A wrong code checked: the address is marked, and a marked one's spends the budget.
void spend_wrong(const uint8_t addr[16], uint64_t now) {
    g.wrong_checked++;
    if (marked(addr, now)) g.wrong_due = (g.wrong_due > now ? g.wrong_due : now) + WRONG_EVERY_NS;
    int cell[2];
    mark_cells(addr, cell);
    for (int k : cell) g.marks[k] = mark_time(now);
}

// The right code: the source starts clean.
void clear_source(const uint8_t addr[16]) {
    for (Source& e : g.src)
        if (e.used && memcmp(e.addr, addr, 16) == 0) e = Source{};
}

// Whose guesses a request counts as. Through the tunnel every request comes from this PC; its
// client passes on the address its edge saw, which the edge sets itself (the last such header),
// and an IPv6 address counts by its /64, the block one home or host gets. Elsewhere (and for a
// header that is no address) the peer's own address.
void source_addr(uint32_t peer, const WsRequest& rq, int use_cf, uint8_t out[16]) {
    if (use_cf && peer == PLAT_IP_LOOPBACK && rq.forwarded[0] && plat_ip_parse(rq.forwarded, out)) {
        static const uint8_t v4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (memcmp(out, v4, 12) != 0) memset(out + 8, 0, 8);
        return;
    }
    memset(out, 0, 10);
    out[10] = out[11] = 0xFF;
    memcpy(out + 12, &peer, 4);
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
// The peer's callbacks carry the occupant they were started for (slot and gen), so that a late
// callback never reaches the slot's next browser.

int occupant_slot(void* user) { return (int)((uintptr_t)user & 3); }
uint32_t occupant_gen(void* user) { return (uint32_t)((uintptr_t)user >> 2); }

// Signalling text to the browser, as one text frame through its sender.
void on_rtc_signal(void* user, const char* json_msg) {
    const int slot = occupant_slot(user);
    if (slot >= SLOTS || !json_msg) return;
    const size_t len = strlen(json_msg);
    uint8_t h[10];
    const size_t hl = ws_frame_header(WS_TEXT, len, h);
    SendMsg* m = sendq_msg_new(SENDQ_CONTROL, h, hl, json_msg, len);
    if (!m) return;
    plat_mutex_lock(&g.lock);
    const StreamClient& c = g.clients[slot];
    if (c.gen == occupant_gen(user) && c.active && c.conn) sendq_push(&c.conn->q, m, plat_now_ns());
    plat_mutex_unlock(&g.lock);
    sendq_msg_unref(m);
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

// Reads the browser's frames; its 101 answer and hello are queued already.
void client_thread(void* arg) {
    Conn* c = (Conn*)arg;
    const int slot = c->slot;
    void* const occupant = (void*)((uintptr_t)c->gen << 2 | (uintptr_t)slot);
    // The peer's offer and candidates follow the hello.
    if (c->webrtc &&
        !webrtc_peer_start(slot, stun_url(), nullptr, on_rtc_signal, occupant, on_rtc_input, on_rtc_state, occupant))
        rt_log("stream: Player %d stays on the WebSocket (no WebRTC peer)", slot + 2);

    uint8_t* buf = (uint8_t*)malloc(WS_MAX_PAYLOAD + 1);
    for (;;) {
        WsFrame f;
        if (!buf || !conn_held(c) || !ws_read_frame(recv_exact, (void*)(intptr_t)c->sock, buf, &f)) break;
        if (f.opcode == WS_CLOSE) break;
        if (f.opcode == WS_PING) {
            push_frame(c, WS_PONG, buf, f.len);
        } else if (f.opcode == WS_TEXT) {
            const char* t = (const char*)buf;
            if (strstr(t, "\"caps\"")) {
                const int av1 = strstr(t, "\"av1\":true") != nullptr;
                const int h264 = strstr(t, "\"h264\":true") != nullptr;
                plat_mutex_lock(&g.lock);
                StreamClient& cl = g.clients[slot];
                if (cl.conn == c) cl.caps_av1 = av1, cl.caps_h264 = h264, cl.need_keyframe = 1, cl.caps_known = 1;
                plat_mutex_unlock(&g.lock);
                rt_log("stream: Player %d browser decode caps: AV1=%s, H.264=%s, VP8=yes", slot + 2,
                       av1 ? "yes" : "no", h264 ? "yes" : "no");
            } else if (strstr(t, "\"kf\"")) {
                plat_mutex_lock(&g.lock);
                if (g.clients[slot].conn == c) g.clients[slot].need_keyframe = 1, g.clients[slot].page_key_asks++;
                plat_mutex_unlock(&g.lock);
            } else if (c->webrtc && !strstr(t, "\"ping\"")) {
                webrtc_peer_handle_signal(slot, t);
            }
        } else if ((f.b0 & 0x0D) == 0 && conn_held(c)) {
            apply_input(slot, buf, f.len);
        }
    }
    free(buf);
    // Before the slot is freed, and only the peer this thread started: the next occupant's is
    // never touched.
    if (c->webrtc) webrtc_peer_close_owned(slot, occupant);
    if (conn_end(c)) rt_log("stream: Player %d disconnected from browser", slot + 2);
    conn_thread_end(c);
}

// ---- the server thread ----

// One request being read or answered; the server thread's own.
struct Pending {
    PlatSock s = PLAT_SOCK_NONE;
    uint32_t peer;
    uint64_t start;
    size_t n;
    char req[4096];
    const char* out;  // the answer being written; null while reading
    size_t out_len, out_off;
    char* owned;      // the answer when it was made for this request
};

struct Server {
    Pending p[PENDING];
    uint64_t accept_after;
};
Server g_srv;

void pending_close(Pending& p) {
    plat_sock_close(p.s);
    free(p.owned);
    p.s = PLAT_SOCK_NONE;
    p.owned = nullptr;
    p.out = nullptr;
}

void pending_answer(Pending& p, const char* out, size_t len, char* owned) {
    p.out = out;
    p.out_len = len;
    p.out_off = 0;
    p.owned = owned;
}

// The answer's next bytes, as many as the socket takes now; the request ends with its last.
void pending_write(Pending& p) {
    while (p.out_off < p.out_len) {
        const int64_t r = plat_tcp_send_now(p.s, p.out + p.out_off, p.out_len - p.out_off);
        if (r > 0) {
            p.out_off += (size_t)r;
            continue;
        }
        if (r < 0 && plat_net_error() == PLAT_NET_WOULD_BLOCK) return;
        break;
    }
    pending_close(p);
}

// A WebSocket upgrade: the code, a free slot, then the socket goes to a connection of its own.
void upgrade(Pending& p, const WsRequest& rq) {
    char accept[29];
    if (rq.has_key) ws_accept_value(rq.key, accept);
    const uint64_t now = now_ns();
    plat_mutex_lock(&g.lock);
    if (!g.running) {
        plat_mutex_unlock(&g.lock);
        pending_close(p);
        return;
    }
    uint8_t addr[16];
    source_addr(p.peer, rq, g.use_cf, addr);
    int ok = 0;
    if (!locked_out(addr, now) && may_check(addr, now)) {
        ok = ws_code_matches(rq.code, g.code);
        if (ok) {
            clear_source(addr);
        } else {
            count_wrong(addr, now);
            spend_wrong(addr, now);
        }
    }
    int slot = -1;
    for (int i = 0; ok && rq.has_key && i < SLOTS && slot < 0; i++)
        if (!g.clients[i].active) slot = i;
    if (!ok || !rq.has_key || slot < 0) {
        plat_mutex_unlock(&g.lock);
        if (!ok) pending_answer(p, k_403, sizeof k_403 - 1, nullptr);
        else if (!rq.has_key) pending_close(p);
        else pending_answer(p, k_503, sizeof k_503 - 1, nullptr);
        if (p.out) pending_write(p);
        return;
    }
    Conn* c = (Conn*)calloc(1, sizeof(Conn));
    if (!c) {
        plat_mutex_unlock(&g.lock);
        pending_close(p);
        return;
    }
    // The client thread reads blocking; the sender never waits but on its deadline.
    plat_sock_nonblocking(p.s, 0);
    plat_tcp_nodelay(p.s, 1);
    plat_tcp_buffers(p.s, 0, SNDBUF);
    StreamClient& cl = g.clients[slot];
    const uint32_t gen = cl.gen;
    cl = StreamClient{};
    cl.gen = gen;
    cl.active = 1;
    cl.player_idx = slot + 1;
    cl.need_keyframe = 1;  // every join asks the encoder for a key frame
    cl.last_input_ns = now_ns();
    c->sock = p.s;
    c->slot = slot;
    c->gen = gen;
    c->webrtc = g.mode == STREAM_MODE_WEBRTC;
    c->refs = 3;
    c->threads = 2;
    const uint32_t dl = g_seams.send_deadline_ms ? g_seams.send_deadline_ms : SEND_DEADLINE_MS;
    sendq_init(&c->q, dl * MS);
    // The 101 answer and the hello are the connection's first frames: nothing is queued before.
    char ans[192];
    const int al = snprintf(ans, sizeof ans,
                            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: %s\r\n\r\n",
                            accept);
    if (SendMsg* m = sendq_msg_new(SENDQ_CONTROL, ans, (size_t)al, nullptr, 0)) {
        sendq_push(&c->q, m, plat_now_ns());
        sendq_msg_unref(m);
    }
    const uint8_t hello[3] = {3, (uint8_t)(slot + 1), (uint8_t)c->webrtc};
    push_frame(c, WS_BINARY, hello, sizeof hello);
    cl.conn = c;
    push_toast(slot + 2, 1);
    g.threads++;
    plat_mutex_unlock(&g.lock);
    p.s = PLAT_SOCK_NONE;
    rt_log("stream: browser connected as Player %d", slot + 2);

    // The sender needs little stack (its deepest call is a log line); the client thread starts
    // the WebRTC peer, whose library calls need more.
    const int sender = plat_thread_spawn(sender_thread, c, "stream send", 64 * 1024);
    const int reader = sender && plat_thread_spawn(client_thread, c, "stream client", 256 * 1024);
    if (!reader) {
        conn_end(c);
        if (!sender) conn_thread_end(c);
        conn_thread_end(c);
    }
}

// The request's next bytes; once its head is whole (or the peer stopped sending), its answer.
void pending_read(Pending& p) {
    for (;;) {
        const int64_t r = plat_tcp_recv(p.s, p.req + p.n, sizeof p.req - 1 - p.n);
        if (r < 0 && plat_net_error() == PLAT_NET_WOULD_BLOCK) return;
        if (r > 0) {
            p.n += (size_t)r;
            p.req[p.n] = 0;
            if (!strstr(p.req, "\r\n\r\n") && p.n < sizeof p.req - 1) continue;
        }
        break;
    }
    if (!p.n) {
        pending_close(p);
        return;
    }
    WsRequest rq;
    ws_parse_request(p.req, &rq);
    if (rq.upgrade) {
        upgrade(p, rq);
        return;
    }
    // Every plain request gets the page. The STUN server is a live setting: it is made each time.
    const size_t cap = k_html_page_len + 512;
    char* out = (char*)malloc(160 + cap);
    if (!out) {
        pending_close(p);
        return;
    }
    const size_t pl = stream_page_build(cfg_word("KEZ_STREAM_STUN"), out + 160, cap);
    char head[160];
    const int hl = snprintf(head, sizeof head,
                            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
                            "Connection: close\r\n\r\n",
                            pl);
    memcpy(out + 160 - hl, head, (size_t)hl);
    pending_answer(p, out + 160 - hl, (size_t)hl + pl, out);
    pending_write(p);
}

void accept_some(PlatSock l, uint64_t now) {
    for (int k = 0; k < ACCEPTS_PER_WAKE; k++) {
        uint32_t peer = 0;
        const PlatSock s = plat_tcp_accept(l, &peer);
        if (s == PLAT_SOCK_NONE) {
            if (plat_net_error() != PLAT_NET_WOULD_BLOCK) g_srv.accept_after = plat_now_ns() + ACCEPT_PAUSE_NS;
            return;
        }
        plat_sock_nonblocking(s, 1);
        // A free entry, else the oldest request gives way.
        Pending* slot = nullptr;
        for (Pending& p : g_srv.p) {
            if (p.s == PLAT_SOCK_NONE) {
                slot = &p;
                break;
            }
            if (!slot || p.start < slot->start) slot = &p;
        }
        if (slot->s != PLAT_SOCK_NONE) pending_close(*slot);
        Pending& p = *slot;
        p.s = s;
        p.peer = peer;
        p.start = now;
        p.n = 0;
        p.req[0] = 0;
        p.out = nullptr;
        p.owned = nullptr;
    }
}

void server_thread_fn(void*) {
    plat_mutex_lock(&g.lock);
    const int use_cf = g.use_cf, port = g.port;
    const PlatSock l = g.listen, wake = g.wake;
    plat_mutex_unlock(&g.lock);
    // The tunnel client dies with the thread that starts it: this one lives exactly as long as the run.
    if (use_cf && running()) stream_tunnel_start(port);
    g_srv.accept_after = 0;
    while (running()) {
        PlatSockWait w[2 + PENDING];
        Pending* who[2 + PENDING];
        int n = 0;
        w[n++] = {wake, PLAT_POLL_IN, 0};
        const int listening = plat_now_ns() >= g_srv.accept_after;
        if (listening) w[n++] = {l, PLAT_POLL_IN, 0};
        uint64_t now = now_ns();
        // The wait ends at the first deadline, and at least once a second: the tests' clock moves
        // without the server seeing it.
        int ms = listening ? -1 : (int)(ACCEPT_PAUSE_NS / MS);
        for (Pending& p : g_srv.p) {
            if (p.s == PLAT_SOCK_NONE) continue;
            const uint64_t due = p.start + (p.out ? ANSWER_NS : HEAD_NS);
            const uint64_t left_ms = due > now ? (due - now + MS - 1) / MS : 0;
            const int lm = left_ms > 1000 ? 1000 : (int)left_ms;
            if (ms < 0 || lm < ms) ms = lm;
            who[n] = &p;
            w[n++] = {p.s, p.out ? PLAT_POLL_OUT : PLAT_POLL_IN, 0};
        }
        if (plat_sock_poll(w, n, ms) < 0) continue;
        if (w[0].ready) plat_wake_lower(wake);
        if (!running()) break;
        now = now_ns();
        for (int k = listening ? 2 : 1; k < n; k++) {
            Pending& p = *who[k];
            if (w[k].ready) p.out ? pending_write(p) : pending_read(p);
            if (p.s != PLAT_SOCK_NONE && now >= p.start + (p.out ? ANSWER_NS : HEAD_NS)) pending_close(p);
        }
        if (listening && w[1].ready) accept_some(l, now);
    }
    for (Pending& p : g_srv.p)
        if (p.s != PLAT_SOCK_NONE) pending_close(p);
}

// At exit the peers' closes are over before the process goes.
void stop_at_exit() {
    stream_host_stop();
    webrtc_shutdown();
}

}  // namespace

int stream_host_start_mode(int mode) {
    const int want_cf = mode == STREAM_MODE_CLOUDFLARE || (mode == STREAM_MODE_WEBRTC && stream_host_has_cloudflared());
    // Without peers the browsers are never told of one (the page would wait for its offer): the
    // run is the WebSocket's mode that the same wish gives.
    const char* no_rtc = mode == STREAM_MODE_WEBRTC ? webrtc_missing() : nullptr;
    if (no_rtc) mode = want_cf ? STREAM_MODE_CLOUDFLARE : STREAM_MODE_LOCAL;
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
    // Only WebRTC without the tunnel serves other machines straight from this one: every other
    // mode listens on this PC alone (the tunnel's client connects from here, and the Local Host
    // page, which needs a secure context, works only at 127.0.0.1).
    const uint32_t ip = want_cf || mode != STREAM_MODE_WEBRTC ? PLAT_IP_LOOPBACK : 0;
    const PlatSock wake = plat_wake_open();
    if (wake == PLAT_SOCK_NONE) {
        set_status(STREAM_STATE_ERROR, "Socket creation failed");
        plat_mutex_unlock(&g.lock);
        return 0;
    }
    uint16_t port = 0;
    PlatSock l = plat_tcp_listen(ip, DEFAULT_PORT, 8, &port);
    if (l == PLAT_SOCK_NONE) l = plat_tcp_listen(ip, 0, 8, &port);
    if (l == PLAT_SOCK_NONE) {
        plat_sock_close(wake);
        set_status(STREAM_STATE_ERROR, "Bind failed");
        plat_mutex_unlock(&g.lock);
        return 0;
    }
    plat_sock_nonblocking(l, 1);
    g.port = port;
    g.listen = l;
    g.wake = wake;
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
        c.gen = gen;
    }
    for (Source& e : g.src) e = Source{};
    memset(g.marks, 0, sizeof g.marks);
    g.wrong_due = 0;
    g.wrong_checked = 0;
    __atomic_store_n(&g.running, 1, __ATOMIC_RELEASE);
    if (!g.atexit_registered) {
        g.atexit_registered = 1;
        atexit(stop_at_exit);
    }
    g.srv_thread = plat_thread_new_ex(server_thread_fn, nullptr, "stream server", 256 * 1024);
    stream_enc_start();
    const int p = g.port;
    plat_mutex_unlock(&g.lock);
    if (no_rtc)
        rt_log("stream: WebRTC is %s: the stream runs over the WebSocket (%s)", no_rtc,
               want_cf ? "Cloudflare tunnel" : "Local Host");
    rt_log("stream: server listening on port %d (mode=%d cf=%d)", p, mode, want_cf);
    return 1;
}

int stream_host_start() { return stream_host_start_mode(STREAM_MODE_CLOUDFLARE); }

const char* stream_host_webrtc_missing() { return webrtc_missing(); }

void stream_host_stop() {
    // The pictures the presenter has read back by now still go out, before any lock of ours.
    if (stream_host_active()) vk_present_stream_flush();
    plat_mutex_lock(&g.lock);
    if (!g.running && g.state == STREAM_STATE_OFF) {
        plat_mutex_unlock(&g.lock);
        return;
    }
    __atomic_store_n(&g.running, 0, __ATOMIC_RELEASE);
    g.state = STREAM_STATE_OFF;
    const PlatSock l = g.listen, wake = g.wake;
    g.listen = g.wake = PLAT_SOCK_NONE;
    PlatThread* srv = g.srv_thread;
    g.srv_thread = nullptr;
    // Every browser's sockets are shut and its queue closed: its threads wake and end by
    // themselves; none of them is waited for.
    for (StreamClient& c : g.clients)
        if (c.conn) conn_end_locked(c.conn);
    g.local_url[0] = 0;
    g.public_url[0] = 0;
    snprintf(g.status_msg, sizeof g.status_msg, "Stopped");
    plat_mutex_unlock(&g.lock);
    // The server thread only ever waits on its wake-up, the listener and its requests: it ends at
    // once, closing the requests it had. The listener outlives it, so no accepted socket can take
    // its number early.
    if (wake != PLAT_SOCK_NONE) plat_wake_raise(wake);
    if (srv) plat_thread_join(srv);
    stream_tunnel_stop();
    plat_sock_close(l);
    plat_sock_close(wake);
    // The peers leave their slots now; the library's tear-down runs on a thread of its own, as the
    // menu stops the stream on the present thread.
    webrtc_shutdown_detached();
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
INPUT_REMOTE({stream_host_remote_connected, stream_host_remote_poll});


int ws_broadcast_bin(const uint8_t* payload, size_t len) {
    if (!running() || !payload || !len) return 0;
    int dropped = 0;
    // Slots whose media go to their open channel instead (unless the channel cannot take this
    // message, or their video stays on the socket since such a message).
    unsigned on_channel = 0;
    if (__atomic_load_n(&g.mode, __ATOMIC_RELAXED) == STREAM_MODE_WEBRTC) {
        unsigned to_socket = 0;
        dropped = webrtc_broadcast_media_ex(payload, len, &to_socket);
        for (int s = 0; s < SLOTS; s++)
            if (webrtc_peer_is_open(s)) on_channel |= 1u << s;
        int any_open = 0;
        plat_mutex_lock(&g.lock);
        for (int s = 0; s < SLOTS; s++) any_open |= g.clients[s].active && (on_channel >> s & 1);
        plat_mutex_unlock(&g.lock);
        if (any_open) __atomic_add_fetch(&g.bytes_sent, len, __ATOMIC_RELAXED);
        on_channel &= ~to_socket;
    }
    // Each browser's sender takes it from there: a push never waits on a socket.
    uint8_t h[10];
    const size_t hl = ws_frame_header(WS_BINARY, len, h);
    const int kind = sendq_kind_of(payload, len);
    const uint64_t now = plat_now_ns();
    SendMsg* m = nullptr;
    plat_mutex_lock(&g.lock);
    for (int s = 0; s < SLOTS; s++) {
        const StreamClient& c = g.clients[s];
        if (!c.active || !c.conn || (on_channel >> s & 1)) continue;
        if (!m && !(m = sendq_msg_new(kind, h, hl, payload, len))) break;
        sendq_push(&c.conn->q, m, now);
    }
    plat_mutex_unlock(&g.lock);
    sendq_msg_unref(m);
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

// The presenter reads its pictures back for the stream, only while the stream's video thread can
// take one: no copy is made for nobody watching, nor one that would only give way to the next.
int stream_wants_picture() {
    if (g_seams.active) return g_seams.active();
    return running() && stream_enc_wants_video();
}
VK_PICTURE_TAP({10, stream_wants_picture, stream_host_target_size, stream_host_push_video});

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

int stream_host_slot_counts(int player, StreamSlotCounts* out) {
    if (out) *out = StreamSlotCounts{};
    if (player < 1 || player > SLOTS) return 0;
    plat_mutex_lock(&g.lock);
    Conn* c = g.clients[player - 1].conn;
    if (c && out) {
        SendCounts q;
        sendq_counts(&c->q, &q);
        out->sent = __atomic_load_n(&c->sent, __ATOMIC_RELAXED);
        out->queued = q.queued;
        out->dropped_pictures = q.dropped_pictures;
        out->dropped_audio = q.dropped_audio;
        out->key_asks = __atomic_load_n(&c->key_asks, __ATOMIC_ACQUIRE);  // counted once asked
        out->page_key_asks = g.clients[player - 1].page_key_asks;
    }
    plat_mutex_unlock(&g.lock);
    return c != nullptr;
}

uint64_t stream_host_wrong_codes() {
    plat_mutex_lock(&g.lock);
    const uint64_t n = g.wrong_checked;
    plat_mutex_unlock(&g.lock);
    return n;
}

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
