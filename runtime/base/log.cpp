// Logging and the fatal stop.
#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/rt.h"
#include "platform/platform.h"

// The fatal notes; the empty row keeps the section in every link.
RT_ROWS(kez_fatal_note, RtFatalNote);
RT_ROW(kez_fatal_note, RtFatalNote) = {nullptr};

namespace {

constexpr size_t LINE_MAX = 2047;
constexpr size_t EARLY_CAP = 32768;
constexpr size_t PATH_CAP = 3072;
constexpr uint64_t FILE_CAP = 0x4000000;  // 64 MiB
constexpr char PREFIX[] = "[host] ";
constexpr size_t PREFIX_LEN = sizeof PREFIX - 1;
constexpr char CAP_LINE[] = "[host] log: the file reached 64 MiB, the rest of this run goes to stderr only\n";

enum : int { STATE_EARLY = 0, STATE_FILE = 1, STATE_STDERR = 2 };

struct LogState {
    int state;              // written by the main thread during start-up only
    uint64_t early_count;   // bytes offered to the early buffer
    uint64_t early_kept;    // where the first line that did not fit would have started
    uint64_t file_count;    // bytes offered to the file
    PlatAppend* file;
    char path[PATH_CAP];
    char early[EARLY_CAP];
};

LogState L = {STATE_EARLY, 0, UINT64_MAX, 0, nullptr, {}, {}};

void set_state(int s) { __atomic_store_n(&L.state, s, __ATOMIC_RELEASE); }

// A write to the log file failed (a full disk): said once on standard error, where every line goes
// from then on; the file keeps the whole lines it has.
void file_failed() {
    static int said;
    if (__atomic_exchange_n(&said, 1, __ATOMIC_ACQ_REL)) return;
    set_state(STATE_STDERR);
    char why[160], line[PATH_CAP + 256];
    plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
    const int n = snprintf(line, sizeof line,
                           "%slog: %s could not be written (%s): the rest of this run goes to stderr only\n", PREFIX,
                           L.path, why);
    if (n > 0) plat_stderr_write(line, std::min((size_t)n, sizeof line - 1));
}

// Lowers *p to v unless it is already lower.
void atomic_min(uint64_t* p, uint64_t v) {
    uint64_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (v < cur && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

}  // namespace

void rt_log_raw(const char* bytes, size_t n) {
    if (!bytes || !n) return;
    plat_stderr_write(bytes, n);
    switch (__atomic_load_n(&L.state, __ATOMIC_ACQUIRE)) {
    case STATE_FILE: {
        uint64_t before = __atomic_fetch_add(&L.file_count, (uint64_t)n, __ATOMIC_SEQ_CST);
        int ok = 1;
        if (before + n > FILE_CAP) {
            if (before <= FILE_CAP) ok = plat_append_write(L.file, CAP_LINE, sizeof CAP_LINE - 1);
        } else {
            ok = plat_append_write(L.file, bytes, n);
        }
        if (!ok) file_failed();
        break;
    }
    case STATE_EARLY: {
        uint64_t before = __atomic_fetch_add(&L.early_count, (uint64_t)n, __ATOMIC_SEQ_CST);
        if (before + n <= EARLY_CAP)
            memcpy(L.early + before, bytes, n);
        else
            atomic_min(&L.early_kept, before);
        break;
    }
    default:
        break;
    }
}

void rt_vlogf(const char* fmt, va_list ap) {
    char buf[LINE_MAX + 1];
    int r = vsnprintf(buf, sizeof buf, fmt, ap);
    if (r <= 0) return;
    rt_log_raw(buf, std::min((size_t)r, LINE_MAX));
}

void rt_logf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rt_vlogf(fmt, ap);
    va_end(ap);
}

void rt_log(const char* fmt, ...) {
    char buf[LINE_MAX + 1];
    memcpy(buf, PREFIX, PREFIX_LEN);
    // The message keeps what fits before the newline: 2,039 bytes.
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf + PREFIX_LEN, LINE_MAX - PREFIX_LEN, fmt, ap);
    va_end(ap);
    size_t m = r < 0 ? 0 : std::min((size_t)r, LINE_MAX - PREFIX_LEN - 1);
    // A value holding a newline (a setting, a path) must not split its line or start a forged
    // one, nor a terminal escape colour the rest: control characters are written as \xNN.
    size_t ctl = 0;
    for (size_t i = PREFIX_LEN; i < PREFIX_LEN + m; i++) ctl += ((uint8_t)buf[i] < 0x20 && buf[i] != '\t') || buf[i] == 0x7f;
    if (ctl) {
        char esc[LINE_MAX + 1];
        size_t o = PREFIX_LEN;
        memcpy(esc, buf, PREFIX_LEN);
        for (size_t i = PREFIX_LEN; i < PREFIX_LEN + m; i++) {
            const uint8_t c = (uint8_t)buf[i];
            if ((c >= 0x20 && c != 0x7f) || c == '\t') {
                if (o + 1 > LINE_MAX - 1) break;
                esc[o++] = (char)c;
            } else {
                if (o + 4 > LINE_MAX - 1) break;
                snprintf(esc + o, 5, "\\x%02x", c);
                o += 4;
            }
        }
        esc[o] = '\n';
        rt_log_raw(esc, o + 1);
        return;
    }
    buf[PREFIX_LEN + m] = '\n';
    rt_log_raw(buf, PREFIX_LEN + m + 1);
}

const char* rt_log_file() { return __atomic_load_n(&L.state, __ATOMIC_ACQUIRE) == STATE_FILE ? L.path : ""; }

int rt_log_state() { return __atomic_load_n(&L.state, __ATOMIC_ACQUIRE); }

void rt_log_stderr_only() { set_state(STATE_STDERR); }

namespace {

// The files of one writer: "<base>.log" and its four older copies "<base>.%d.log", guarded by
// "<base>.lock", which the writer holds for its life. The first slot's base is "kez"; an instance
// that finds it held (another instance of the program writes kez.log) takes the next free one,
// "kez-2" and on, so that no rotation moves or drops a file a live instance writes.
constexpr int LOG_SLOTS = 8;

// "<dir>/<base>[.<copy>].<ext>"; copy 0 names the current file (or the lock).
void slot_path(char* out, size_t cap, const char* dir, int slot, int copy, const char* ext) {
    char base[16];
    if (slot == 1) snprintf(base, sizeof base, "kez");
    else snprintf(base, sizeof base, "kez-%d", slot);
    if (copy) snprintf(out, cap, "%s/%s.%d.%s", dir, base, copy, ext);
    else snprintf(out, cap, "%s/%s.%s", dir, base, ext);
}

}  // namespace

void rt_log_open() {
    if (rt_log_state() != STATE_EARLY) return;
    // Standard error redirected into a file already keeps everything: no second copy.
    if (plat_stderr_path(nullptr, 0)) {
        set_state(STATE_STDERR);
        return;
    }
    // The folder leaves room for the longest name inside it.
    char dir[PATH_CAP - 24], older[PATH_CAP], newer[PATH_CAP];
    const char* exe_dir = plat_exe_dir();
    int dn = exe_dir[0] ? snprintf(dir, sizeof dir, "%s/logs", exe_dir) : -1;
    if (dn < 0 || (size_t)dn >= sizeof dir) {
        set_state(STATE_STDERR);
        return;
    }
    // A folder that cannot be made is the cause to name, not the missing file after it.
    char why[PATH_CAP + 200] = "";
    if (!plat_file_mkdir_p(dir)) {
        char text[128];
        plat_fs_error_text(plat_fs_os_error(), text, sizeof text);
        snprintf(why, sizeof why, "its folder cannot be made: %s", text);
    }
    // The first slot no live instance holds: its files are this run's alone from now on.
    int slot = 0;
    uint32_t first_holder = 0;
    for (int k = 1; !why[0] && !slot && k <= LOG_SLOTS; k++) {
        slot_path(older, sizeof older, dir, k, 0, "lock");
        uint32_t holder = 0;
        const char* found = nullptr;
        const int r = plat_fs_lock(older, &holder, &found);
        if (r == PLAT_FS_OK) {
            slot = k;
        } else if (r == PLAT_FS_BUSY) {
            if (k == 1) first_holder = holder;
        } else {
            char text[128];
            plat_file_why(found, text, sizeof text);
            snprintf(why, sizeof why, "its lock %s cannot be taken: %s", older, text);
        }
    }
    if (!why[0] && !slot) {
        set_state(STATE_STDERR);
        rt_log("log: no log file: %d running instances of the program write theirs in %s; lines go to standard "
               "error only",
               LOG_SLOTS, dir);
        return;
    }
    if (slot) {
        // Copy 3 to 4, 2 to 3, 1 to 2, then the current file to 1; the old copy 4 is dropped.
        for (int i = 4; i >= 1; i--) {
            slot_path(older, sizeof older, dir, slot, i - 1, "log");
            slot_path(newer, sizeof newer, dir, slot, i, "log");
            // Only regular files move: anything else put there is left where it is.
            if (plat_file_exists(older) && !plat_file_not_regular(older) && !plat_file_not_regular(newer))
                plat_file_replace(older, newer);
        }
    }
    slot_path(L.path, sizeof L.path, dir, slot ? slot : 1, 0, "log");
    const char* found = nullptr;
    PlatAppend* f = slot ? plat_append_open(L.path, &found) : nullptr;
    if (!f) {
        // Said on standard error alone, where every line goes from now on.
        if (!why[0]) plat_file_why(found, why, sizeof why);
        set_state(STATE_STDERR);
        rt_log("log: the log file %s is off: %s; lines go to standard error only", L.path, why);
        L.path[0] = 0;
        return;
    }
    uint64_t kept = std::min({__atomic_load_n(&L.early_count, __ATOMIC_SEQ_CST),
                              __atomic_load_n(&L.early_kept, __ATOMIC_SEQ_CST), (uint64_t)EARLY_CAP});
    const int early_ok = !kept || plat_append_write(f, L.early, kept);
    L.file = f;
    __atomic_store_n(&L.file_count, kept, __ATOMIC_SEQ_CST);
    set_state(STATE_FILE);
    if (!early_ok) {
        file_failed();
        return;
    }
    if (slot == 1) rt_log("log: %s", L.path);
    else rt_log("log: %s (kez.log is the log of another running instance, process %u)", L.path, first_holder);
}

void rt_fatal(const char* fmt, ...) {
    char buf[7 + LINE_MAX + 1];
    memcpy(buf, "FATAL: ", 7);
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf + 7, LINE_MAX + 1, fmt, ap);
    va_end(ap);
    size_t m = r < 0 ? 0 : std::min((size_t)r, LINE_MAX);
    buf[7 + m] = '\n';
    rt_log_raw(buf, 7 + m + 1);
    // The commit figures matter to a few stops only: with the perf trace.
    if (rt_trace & RT_TRACE_PERF) {
        double proc = -1, used = -1, limit = -1;
        plat_commit_info(&proc, &used, &limit);
        rt_log("fatal: memory commit: this process %.0f MB, the system %.0f of %.0f MB", proc, used, limit);
    }
    for (const RtFatalNote* r = __start_kez_fatal_note; r < __stop_kez_fatal_note; r++)
        if (r->note) r->note();
    fflush(stdout);
    fflush(stderr);
    std::_Exit(70);
}
