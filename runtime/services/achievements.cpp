// Launcher link and achievements. All state lives on the present thread (the menu and the
// cheats call in from that thread too), so nothing here is locked. The link is one local stream
// (a Unix socket, or a named pipe: plat_stream_session_path), tried once per process: a write
// that fails, is short or times out (100 ms, so a launcher that stops reading costs a frame at
// most) closes it for good. Every line is whole JSON: strings are escaped and cut only between
// characters, so a cut never breaks the line.
#include "services/achievements.h"

#include <cstdio>
#include <cstring>

#include "base/cfg.h"
#include "services/cheats.h"
#include "services/fs_profile.h"
#include "base/log.h"
#include "platform/platform.h"
#include "services/unlocks.h"

namespace {

constexpr uint32_t SEND_MS = 100;
constexpr int CONNECT_TRIES = 3;
// The present thread sleeps this long after every busy try, so three busy tries cost it 1.5 s of
// sleep, once per process.
constexpr uint32_t BUSY_WAIT_MS = 500;
constexpr uint64_t SETTLE_TICKS = 120;
constexpr size_t LINE_CAP = 256;
constexpr size_t LOADED_CAP = 128;

struct Ach {
    // Valid only while connected is 1; pipe_close resets both together.
    PlatSock pipe = PLAT_SOCK_NONE;
    int tried;
    int connected;
    // A latch: nothing here clears it, so switching the cheats off again does not bring events
    // back in this process.
    int casual;
    int save_hydrated;
    int save_loaded;
    // The tick at which the baseline stops following the save; set once, when save_hydrated
    // becomes 1.
    uint64_t settle_until;
    // The baseline that the next tick's bits are compared with. Copies take d->size bytes, which
    // must not exceed UNLOCK_BYTES.
    uint8_t prev_bits[UNLOCK_BYTES];
    // One bit per event id, set even when nothing could be sent.
    uint32_t sent_mask;
    // Counts only ticks that are not casual and have readable unlock data, so the "frame" sent to
    // the launcher can lag behind the pictures presented.
    uint64_t tick;
};
Ach A;

// A line being built; the tail (closing characters) is always reserved.
struct Line {
    char buf[LINE_CAP];
    size_t cap;
    size_t n;
};

// Appends s whole or not at all, without a terminator: n alone gives the length.
void put(Line& l, const char* s) {
    const size_t k = strlen(s);
    if (l.n + k <= l.cap) {
        memcpy(l.buf + l.n, s, k);
        l.n += k;
    }
}

// The JSON string body of s, leaving `tail` bytes free; a character that does not fit whole
// (an escape or a UTF-8 sequence) ends the string.
void put_escaped(Line& l, const char* s, size_t tail) {
    // An event line has 256 bytes. With a 15-byte tail (frame 500) the limit is 241, and after the
    // 21-byte head the name can take 220.
    const size_t limit = l.cap > tail ? l.cap - tail : 0;
    for (const unsigned char* p = (const unsigned char*)s; *p;) {
        char tmp[8];
        size_t k = 0;
        size_t used = 1;
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            tmp[0] = '\\';
            tmp[1] = (char)c;
            k = 2;
        } else if (c < 0x20 || c == 0x7F) {
            const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
            k = named ? (size_t)snprintf(tmp, sizeof tmp, "%s", named) : (size_t)snprintf(tmp, sizeof tmp, "\\u%04x", c);
        } else if (c < 0x80) {
            tmp[0] = (char)c;
            k = 1;
        } else {
            // A UTF-8 sequence moves as one piece; a stray byte becomes U+FFFD.
            const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            // The terminating zero is no continuation byte, so a sequence cut off by the end of
            // the string stops the count there and nothing past it is read.
            size_t have = 1;
            while (want && have < want && (p[have] & 0xC0) == 0x80) have++;
            if (want && have == want) {
                memcpy(tmp, p, want);
                k = want;
                used = want;
            } else {
                // used stays 1, so after a broken sequence the scan resumes at the very next byte
                // and a good character there survives.
                memcpy(tmp, "\xEF\xBF\xBD", 3);
                k = 3;
            }
        }
        if (l.n + k > limit) return;
        memcpy(l.buf + l.n, tmp, k);
        l.n += k;
        p += used;
    }
}

// tried stays set, so a closed link is not opened again.
void pipe_close() {
    plat_sock_close(A.pipe);
    A.pipe = PLAT_SOCK_NONE;
    A.connected = 0;
}

void pipe_write(const Line& l) {
    if (!A.connected || A.pipe == PLAT_SOCK_NONE) return;
    if (!plat_stream_send(A.pipe, l.buf, l.n)) pipe_close();
}

void send_hello() {
    Line l{{}, LINE_CAP, 0};
    put(l, "{\"t\":\"hello\",\"sdk\":1,\"console\":\"switch2\",\"memory\":false,\"game\":\"kez-vantor-game\","
           "\"version\":\"1.0.0\"}\n");
    pipe_write(l);
}

void send_frame_line(const char* head, const char* name, uint64_t tick, size_t cap) {
    Line l{{}, cap, 0};
    char tail[48];
    // With a name, the tail first closes its string; without one, the head already ends in a
    // comma. The tail is built before the name because its length, which grows with the tick's
    // digits, is what put_escaped must reserve.
    snprintf(tail, sizeof tail, "%s\"frame\":%llu}\n", name ? "\"," : "", (unsigned long long)tick);
    put(l, head);
    if (name) put_escaped(l, name, strlen(tail));
    put(l, tail);
    pipe_write(l);
}

void pipe_connect_once() {
    if (A.tried) return;
    // Set before anything can fail, so an unset variable or a failed connection also uses up the
    // single try.
    A.tried = 1;
    char session[PLAT_PATH_MAX];
    if (!plat_getenv("VL_SESSION", session, sizeof session)) {
        // A size without a value means the variable is set but did not fit; an unset one returns
        // silently.
        if (plat_getenv_size("VL_SESSION")) rt_log("achievements: VL_SESSION too long for a socket path: no launcher");
        return;
    }
    char path[PLAT_PATH_MAX];
    int r = plat_stream_session_path(session, path, sizeof path);
    if (r == PLAT_STREAM_FAILED) {
        rt_log("achievements: VL_SESSION names no place a launcher listens: no launcher link");
        return;
    }
    PlatSock s = PLAT_SOCK_NONE;
    // Seeds the loop so that a good path gets its first try; any other result skips the loop and
    // reaches the log lines below.
    if (r == PLAT_STREAM_OK) r = PLAT_STREAM_BUSY;
    for (int i = 0; i < CONNECT_TRIES && r == PLAT_STREAM_BUSY; ++i) {
        r = plat_stream_connect(path, SEND_MS, &s);
        if (r == PLAT_STREAM_BUSY) plat_sleep_ms(BUSY_WAIT_MS);
    }
    if (r == PLAT_STREAM_TOO_LONG) rt_log("achievements: VL_SESSION too long for a socket path: no launcher");
    else if (r == PLAT_STREAM_BUSY)
        rt_log("achievements: VL_SESSION: %s stayed busy for %d tries: no launcher link", path, CONNECT_TRIES);
    else if (r != PLAT_STREAM_OK) rt_log("achievements: VL_SESSION: cannot connect to %s: no launcher link", path);
    if (r != PLAT_STREAM_OK) return;
    A.pipe = s;
    // Must precede send_hello, since pipe_write drops lines while this is 0.
    A.connected = 1;
    send_hello();
    rt_log("achievements: connected to VL_SESSION");
}

int any_cheat_cfg_on() {
    for (const char* key : kCheatKeys)
        if (cfg_on(key)) return 1;
    return 0;
}

int casual_by_taint_or_cfg() { return fs_save_profile_is_tainted(nullptr) || any_cheat_cfg_on(); }

int bitfield_ready(const UnlockData* d) { return unlocks_rw(d); }

void emit_event(int id, const char* name, uint64_t tick) {
    if (A.sent_mask & (1u << id)) return;
    // Marked before the casual and link checks: an event earned while casual or unlinked is logged
    // but not sent later. The shift needs id below 32.
    A.sent_mask |= 1u << id;
    rt_log("achievements: event '%s' (frame %llu)", name, (unsigned long long)tick);
    if (A.connected && !achievements_is_casual()) send_frame_line("{\"t\":\"event\",\"name\":\"", name, tick, LINE_CAP);
}

bool event_holds(const UnlockData* d, const UnlockEvent& e, const uint32_t* prev, const uint32_t* now,
                 const uint32_t* total) {
    const int c = e.category;
    switch (e.rule) {
        case UNLOCK_RULE_FIRST:
            // Holds on any rise, 3 to 4 as well as 0 to 1; emit_event's mask lets only the first
            // one through.
            return prev[c] < now[c];
        case UNLOCK_RULE_ALL:
            // With a total of 10, going from 9 to 10 holds and staying at 10 does not, so a save
            // that is already complete stays quiet.
            return prev[c] < total[c] && total[c] > 0 && now[c] == total[c];
        case UNLOCK_RULE_EVERYTHING: {
            bool complete = true, was_incomplete = false;
            for (int i = 0; i < UNLOCK_CATEGORIES; ++i) {
                if (!(d->everything & (1u << i))) continue;
                complete &= now[i] == total[i];
                was_incomplete |= prev[i] < total[i];
            }
            // Needs every selected category full now and at least one short before. An empty
            // selection leaves was_incomplete false and never fires.
            return complete && was_incomplete;
        }
        default:
            return false;
    }
}

// Tells a loaded save from bits still blank: each category flagged in d->populated must have at
// least one unlock. With no flags it passes at once.
bool populated(const UnlockData* d, const uint8_t* bits) {
    for (int i = 0; i < UNLOCK_CATEGORIES; ++i)
        if ((d->populated & (1u << i)) && unlocks_count(d, bits, i, nullptr) == 0) return false;
    return true;
}

}  // namespace

void achievements_tick() {
    pipe_connect_once();
    if (casual_by_taint_or_cfg()) {
        // The latch keeps this to one notice, though this branch is taken on every casual tick.
        if (!A.casual) achievements_notify_casual("Cheats used on save profile");
        return;
    }
    const UnlockData* d = unlocks_data();
    if (!bitfield_ready(d)) return;
    const uint64_t tick = ++A.tick;
    uint8_t now_bits[UNLOCK_BYTES];
    unlocks_read(d, now_bits);
    if (!A.save_hydrated) {
        if (!populated(d, now_bits)) return;
        A.save_hydrated = 1;
        // If the save appears at tick 50, settling lasts until tick 170.
        A.settle_until = tick + SETTLE_TICKS;
        memcpy(A.prev_bits, now_bits, d->size);
        return;
    }
    if (!A.save_loaded) {
        // While settling, the baseline follows the bits, so unlocks arriving as the save loads are
        // not taken for new ones.
        memcpy(A.prev_bits, now_bits, d->size);
        if (tick >= A.settle_until) {
            A.save_loaded = 1;
            if (A.connected) send_frame_line("{\"t\":\"save_loaded\",", nullptr, tick, LOADED_CAP);
        }
        return;
    }
    if (memcmp(now_bits, A.prev_bits, d->size) == 0) return;
    uint32_t prev[UNLOCK_CATEGORIES], now[UNLOCK_CATEGORIES], total[UNLOCK_CATEGORIES];
    for (int i = 0; i < UNLOCK_CATEGORIES; ++i) {
        // The totals are filled here, so the second call passes null for them.
        prev[i] = unlocks_count(d, A.prev_bits, i, &total[i]);
        now[i] = unlocks_count(d, now_bits, i, nullptr);
    }
    for (int id = 0; id < d->nevents && id < UNLOCK_MAX_EVENTS; ++id)
        if (event_holds(d, d->events[id], prev, now, total)) emit_event(id, d->events[id].name, tick);
    // Comes after the rules have run, as they need the old counts; each change is therefore judged
    // once.
    memcpy(A.prev_bits, now_bits, d->size);
}

void achievements_notify_casual(const char* reason) {
    if (!A.casual) {
        A.casual = 1;
        rt_log("achievements: switched to casual (%s)", reason ? reason : "cheats");
    }
    // A casual notice may come before the first tick, so the link is tried here too. The log line
    // above appears once, but a linked launcher gets a line for every call.
    pipe_connect_once();
    if (!A.connected) return;
    Line l{{}, LINE_CAP, 0};
    put(l, "{\"t\":\"casual\",\"reason\":\"");
    // The 3 reserves room for the closing quote, brace and newline put next.
    put_escaped(l, reason ? reason : "Cheats enabled", 3);
    put(l, "\"}\n");
    pipe_write(l);
}

// Only logs, leaving the single connection try unused.
void achievements_session_note() {
    if (!plat_getenv_size("VL_SESSION")) return;
    rt_log("achievements: VL_SESSION is set: the launcher link is made with the first presented picture");
}

// The live check covers a cheat switched on since the last tick, before the latch is set.
int achievements_is_casual() { return A.casual || casual_by_taint_or_cfg(); }

int achievements_connected() { return A.connected; }
