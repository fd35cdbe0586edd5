// Scripted input. The script is read once (under a once record) and is read-only afterwards.
// The command file's state (path, offset, queue, running press and the read buffer) is guarded
// by `file_lock`, held for the whole file step of a poll; under it only the settings store, the
// log and the presenter's screenshot lock are taken. Times come from the replaceable clock. The
// parsers are in input_script_parse.cpp.
#include "services/input_script.h"

#include <cstdio>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"

uint64_t (*input_script_clock)() = nullptr;
InputShots input_script_shots = {nullptr, nullptr};

// The table's empty anchor row: every link has the section.
INPUT_SHOTS({nullptr, nullptr});
RT_ROWS(kez_input_shots, InputShots);

namespace {

// The presenter's shot requests, merged once from the rows; a null one has no provider.
constexpr RtSlotName k_shot_slots[] = {RT_SLOT(InputShots, one), RT_SLOT(InputShots, series)};
RtSlotTable<InputShots> g_shots = {RT_SLOT_ROWS(kez_input_shots, k_shot_slots)};

void shot_one(const char* path) {
    const InputShots* rows = rt_slots_once(&g_shots);
    const auto f = input_script_shots.one ? input_script_shots.one : rows->one;
    if (f) f(path);
}

void shot_series(const char* prefix, int n) {
    const InputShots* rows = rt_slots_once(&g_shots);
    const auto f = input_script_shots.series ? input_script_shots.series : rows->series;
    if (f) f(prefix, n);
}

constexpr uint64_t MS = 1000000;
constexpr uint64_t READ_EVERY_NS = 50 * MS;
constexpr uint64_t PRESS_GAP_NS = 80 * MS;
constexpr size_t READ_MAX = 65536;
constexpr int32_t STICK_FULL = 32767;

struct Script {
    PlatOnce once;
    uint64_t t0;
    int count;
    ScriptEvent ev[SCRIPT_MAX_EVENTS];
};
Script S;

struct CmdFile {
    PlatMutex file_lock;
    int state = -1;  // -1 not read yet, 0 off, 1 on, 2 handed on to the instance a restart started
    char path[PLAT_PATH_MAX];
    uint64_t offset;
    uint64_t next_read;
    int skip_line;   // the rest of an over-long line is still being passed over
    int said_kind;   // a path that is not a regular file was named (once until it is one)
    uint64_t press_end;
    uint64_t cmd_end;
    uint64_t press_mask;
    int32_t press_sx, press_sy;
    FileCmd queue[FILE_QUEUE];
    uint64_t begins[FILE_QUEUE];  // where each queued command's line starts in the file
    int head, count;
    int known;                    // the file's identity below was read
    PlatFileId id;
    uint64_t handed;              // bytes an earlier instance took, for its file (handed_id); 0 none
    PlatFileId handed_id;
    char buf[READ_MAX];
};
CmdFile F;

uint64_t now_ns() { return input_script_clock ? input_script_clock() : plat_now_ns(); }

void script_read(void*) {
    S.t0 = now_ns();
    const char* text = cfg_get("KEZ_INPUT_SCRIPT");
    if (!text || !*text) return;
    size_t stop = 0;
    S.count = input_script_parse(text, S.ev, SCRIPT_MAX_EVENTS, &stop);
    if (S.count > 0) rt_log("input: %d scripted presses (KEZ_INPUT_SCRIPT)", S.count);
    // What was not read is named, so that a mistyped script does not pass for an idle one.
    if (!text[stop]) return;
    if (S.count == 0)
        rt_log("[RED] input: KEZ_INPUT_SCRIPT not understood at \"%.60s\": no scripted presses", text + stop);
    else if (S.count == SCRIPT_MAX_EVENTS)
        rt_log("[RED] input: KEZ_INPUT_SCRIPT holds more than %d presses: those from \"%.60s\" on are dropped",
               SCRIPT_MAX_EVENTS, text + stop);
    else
        rt_log("[RED] input: KEZ_INPUT_SCRIPT not understood from \"%.60s\" on: those presses are dropped",
               text + stop);
}

void not_understood(const char* line, size_t n) {
    rt_log("input: KEZ_INPUT_FILE line not understood: %.*s", (int)(n > 1024 ? 1024 : n), line);
}

void too_long(const char* line, size_t n) {
    rt_log("input: KEZ_INPUT_FILE line not taken: its path or setting is longer than the %zu characters it may "
           "have: %.*s...",
           FILE_ARG - 1, (int)(n > 80 ? 80 : n), line);
}

// Under file_lock. Parses the complete lines of buf[0, got), read at the file's offset `at`;
// returns the bytes consumed. A full queue stops before the line it cannot take, so that line is
// read again later.
size_t parse_lines(size_t got, uint64_t at) {
    size_t pos = 0;
    while (pos < got) {
        const char* nl = (const char*)memchr(F.buf + pos, '\n', got - pos);
        if (!nl) break;
        const size_t line_end = (size_t)(nl - F.buf);
        if (F.skip_line) {
            F.skip_line = 0;
            pos = line_end + 1;
            continue;
        }
        if (F.count >= FILE_QUEUE) break;
        size_t n = line_end - pos;
        if (n && F.buf[pos + n - 1] == '\r') --n;
        FileCmd c;
        const int r = input_file_parse_line(F.buf + pos, n, &c);
        if (r == FILE_LINE_CMD) {
            F.begins[(F.head + F.count) % FILE_QUEUE] = at + pos;
            F.queue[(F.head + F.count++) % FILE_QUEUE] = c;
        }
        if (r == FILE_LINE_BAD) not_understood(F.buf + pos, n);
        if (r == FILE_LINE_LONG) too_long(F.buf + pos, n);
        pos = line_end + 1;
    }
    // A whole read without a newline is one line too long to keep: skipped to its end.
    if (pos == 0 && got == READ_MAX && !memchr(F.buf, '\n', got)) {
        if (!F.skip_line) not_understood(F.buf, got);
        F.skip_line = 1;
        pos = got;
    }
    return pos;
}

// Under file_lock.
void file_read(uint64_t now) {
    if (now < F.next_read) return;
    F.next_read = now + READ_EVERY_NS;
    int err = 0;
    PlatFile* f = plat_fs_open(F.path, 0, &err);
    if (!f) {
        // Not there yet is what a command file often is; a FIFO, a folder or a device in its place
        // is never opened (it could block the poll), and is named.
        const char* kind = plat_file_not_regular(F.path);
        if (kind && !F.said_kind)
            rt_log("input: KEZ_INPUT_FILE=%s is %s, not a regular file: no commands are read from it", F.path, kind);
        F.said_kind = kind != nullptr;
        return;
    }
    F.said_kind = 0;
    PlatFileId id{};
    if (plat_file_id(f, &id)) {
        if (!F.known && F.handed) {
            // The file the instance that restarted this one read: its taken lines are not run again.
            if (id.volume == F.handed_id.volume && id.file_id == F.handed_id.file_id && F.handed <= id.size) {
                F.offset = F.handed;
                rt_log("input: %s: the first %llu bytes were taken by the instance that restarted this one; "
                       "commands follow from there",
                       F.path, (unsigned long long)F.handed);
            } else {
                rt_log("input: %s is not the command file the instance that restarted this one read (replaced or "
                       "cut short since); its commands are read from its start",
                       F.path);
            }
        }
        F.known = 1;
        F.id = id;
        if (id.size < F.offset) {
            F.offset = 0;  // truncated or replaced: start over
            F.skip_line = 0;
        }
        if (F.offset < id.size && F.count < FILE_QUEUE) {
            const uint64_t want = id.size - F.offset < READ_MAX ? id.size - F.offset : READ_MAX;
            const int64_t got = plat_file_pread(f, F.buf, (uint32_t)want, F.offset);
            if (got > 0) F.offset += parse_lines((size_t)got, F.offset);
        }
    }
    plat_file_close(f);
}

// Under file_lock, once: what the instance that restarted this one took of the command file.
void read_handed() {
    const char* v = cfg_get("KEZ_INPUT_FILE_TAKEN");
    if (!v) return;
    unsigned long long bytes = 0, volume = 0, file = 0;
    int end = 0;
    if (sscanf(v, "%llu.%llu.%llu%n", &bytes, &volume, &file, &end) != 3 || v[end] || v[0] < '0' || v[0] > '9') {
        rt_log("input: KEZ_INPUT_FILE_TAKEN \"%.60s\" is not what a restart hands on; the command file is read from "
               "its start",
               v);
        return;
    }
    F.handed = bytes;
    F.handed_id.volume = volume;
    F.handed_id.file_id = file;
}

// Under file_lock.
void file_start(uint64_t now) {
    if (now < F.cmd_end || F.count == 0) return;
    const FileCmd c = F.queue[F.head];
    F.head = (F.head + 1) % FILE_QUEUE;
    F.count--;
    F.press_mask = 0;
    F.press_sx = F.press_sy = 0;
    switch (c.kind) {
        case FILECMD_PRESS:
            F.press_mask = c.mask;
            F.press_sx = c.sx;
            F.press_sy = c.sy;
            F.press_end = now + (uint64_t)c.ms * MS;
            F.cmd_end = F.press_end + PRESS_GAP_NS;
            return;
        case FILECMD_WAIT:
            F.press_end = now;
            F.cmd_end = now + (uint64_t)c.ms * MS;
            return;
        case FILECMD_SHOT:
            shot_one(c.arg);
            break;
        case FILECMD_SHOTS:
            shot_series(c.arg, c.ms > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)c.ms);
            break;
        case FILECMD_CFG: {
            char key[FILE_ARG];
            memcpy(key, c.arg, sizeof key);
            char* eq = strchr(key, '=');
            *eq = 0;
            cfg_set(key, eq + 1);
            rt_log("input: CFG %s = %s", key, eq + 1);
            break;
        }
        default:
            break;
    }
    F.press_end = F.cmd_end = now;
}

}  // namespace

void input_script_apply(uint64_t* mask, int32_t* lx, int32_t* ly) {
    plat_once(&S.once, script_read, nullptr);
    const uint64_t now = now_ns();
    const uint64_t t = now - S.t0;
    for (int i = 0; i < S.count; ++i)
        if (S.ev[i].at_ns <= t && t < S.ev[i].until_ns) *mask |= S.ev[i].mask;

    plat_mutex_lock(&F.file_lock);
    if (F.state < 0) {
        const char* path = cfg_get("KEZ_INPUT_FILE");
        F.state = path && *path && strlen(path) < sizeof F.path;
        if (F.state) {
            memcpy(F.path, path, strlen(path) + 1);
            rt_log("input: commands from %s (KEZ_INPUT_FILE)", F.path);
            read_handed();
        }
    }
    if (F.state == 1) {
        file_read(now);
        file_start(now);
        if (now < F.press_end) {
            *mask |= F.press_mask;
            if (F.press_sx) *lx = F.press_sx * STICK_FULL;
            if (F.press_sy) *ly = F.press_sy * STICK_FULL;
        }
    }
    plat_mutex_unlock(&F.file_lock);
}

int input_file_handoff(char* out, size_t cap) {
    if (cap) out[0] = 0;
    plat_mutex_lock(&F.file_lock);
    // Everything before the first command still queued was taken (run, running, or skipped).
    const uint64_t taken = F.count ? F.begins[F.head] : F.offset;
    // A file never read leaves what this instance was handed as it is (the restart passes the
    // environment on).
    const int on = F.state == 1 && F.known;
    if (on) {
        snprintf(out, cap, "KEZ_INPUT_FILE_TAKEN=%llu.%llu.%llu", (unsigned long long)taken,
                 (unsigned long long)F.id.volume, (unsigned long long)F.id.file_id);
        F.state = 2;  // handed on: the new instance takes the rest, this one no more
    }
    plat_mutex_unlock(&F.file_lock);
    return on;
}
