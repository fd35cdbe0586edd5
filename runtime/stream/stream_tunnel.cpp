// The tunnel client and its download. The client runs in a process group of its own and dies with
// the server thread that started it, so neither it nor what it starts outlives the runtime; the
// stop kills the group, reaps the client and joins the reader, which ends at the end of the output.
// The download goes only over https (redirects too), into a temporary file of its own beside the
// executable, and replaces the program only when its SHA-256 equals the published digest.
#include "stream/stream_tunnel.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/sha256.h"

namespace {

constexpr size_t LINE_MAX_CHARS = 1023;
constexpr size_t ADDRESS_MAX = 199;
constexpr uint32_t READ_WAIT_MS = 100;
constexpr uint64_t DOWNLOAD_NS = 180ull * 1000000000ull;
constexpr size_t DIGEST_TEXT_MAX = 64 * 1024;
const char USER_AGENT[] = "kez-vantor";
// The client's file name, and the names the texts give it and the runtime, as this system has them.
#define CLIENT PLAT_PROGRAM("cloudflared")
#define RUNTIME PLAT_PROGRAM("kez-vantor")

struct Tunnel {
    PlatMutex lock;  // the download's state
    PlatChild child{0, -1};
    PlatThread* reader;
    int stopping;  // atomic: the stop has begun, the reader ends without a word
    int installing;
    char install_msg[128];
};
Tunnel t;
StreamTunnelSeams g_seams;

const char* exe_dir() {
    const char* d = __atomic_load_n(&g_seams.exe_dir, __ATOMIC_ACQUIRE);
    return d ? d : plat_exe_dir();
}

void changed() {
    void (*f)() = __atomic_load_n(&g_seams.changed, __ATOMIC_ACQUIRE);
    if (f) f();
}

const char DIR_SEP[] = {PLAT_DIR_SEP, 0};

bool is_sep(char c) { return c == '/' || c == PLAT_DIR_SEP; }

// The program `name` in the folder, when the folder is absolute and the program there runnable.
int try_candidate(const char* dir, size_t dir_len, const char* name, char* out, size_t cap) {
    // A PATH entry in double quotes (as Windows allows them) loses its quotes.
    if (PLAT_PATH_LIST_SEP == ';' && dir_len >= 2 && dir[0] == '"' && dir[dir_len - 1] == '"') dir++, dir_len -= 2;
    char p[PLAT_PATH_MAX];
    if (!dir_len || dir_len >= sizeof p) return 0;
    memcpy(p, dir, dir_len);
    p[dir_len] = 0;
    if (!plat_path_absolute(p)) return 0;
    const int n = snprintf(p + dir_len, sizeof p - dir_len, "%s%s", is_sep(dir[dir_len - 1]) ? "" : DIR_SEP, name);
    const size_t len = dir_len + (size_t)(n > 0 ? n : 0);
    if (n <= 0 || len >= sizeof p || len >= cap || !plat_file_runnable(p)) return 0;
    memcpy(out, p, len + 1);
    return 1;
}

// The system's folders for programs, searched last: on Windows the client's installer's folder
// under each program folder (as the system's environment names it, else its default place).
constexpr int SYSTEM_DIRS = 2;
struct SystemDir {
    const char* var;  // null: the place alone
    const char* place;
};
const SystemDir SYSTEM_DIR[SYSTEM_DIRS] = {
    {PLAT_NAME("ProgramFiles", nullptr), PLAT_NAME("C:\\Program Files", "/usr/local/bin")},
    {PLAT_NAME("ProgramFiles(x86)", nullptr), PLAT_NAME("C:\\Program Files (x86)", "/usr/bin")},
};
const char SYSTEM_SUB[] = PLAT_NAME("\\cloudflared", "");

int system_dir(int i, char out[PLAT_PATH_MAX]) {
    char v[PLAT_PATH_MAX];
    const SystemDir& d = SYSTEM_DIR[i];
    if (!d.var || !plat_getenv(d.var, v, sizeof v) || !plat_path_absolute(v)) snprintf(v, sizeof v, "%s", d.place);
    return snprintf(out, PLAT_PATH_MAX, "%s%s", v, SYSTEM_SUB) < (int)PLAT_PATH_MAX;
}

// ---- the reader ----

struct ReaderCtx {
    const char* suffix;
};

void on_line(const char* line, void* ctx) {
    const ReaderCtx* r = (const ReaderCtx*)ctx;
    char address[ADDRESS_MAX + 1];
    if (!tunnel_address(line, r->suffix, address, sizeof address)) return;
    stream_host_tunnel_live(address);
    changed();
}

void reader_thread(void*) {
    ReaderCtx ctx{cfg_value("KEZ_STREAM_TUNNEL_SUFFIX")};
    static TunnelLines lines;  // one reader at a time
    lines = TunnelLines{};
    char buf[511];
    for (;;) {
        if (__atomic_load_n(&t.stopping, __ATOMIC_ACQUIRE)) return;
        const int64_t n = plat_child_read(&t.child, buf, sizeof buf, READ_WAIT_MS);
        if (n > 0) {
            tunnel_lines_feed(&lines, buf, (size_t)n, on_line, &ctx);
            continue;
        }
        // Nothing within the wait: a client that has ended while something it started keeps the
        // output open has still ended.
        if (n < 0 && !plat_child_ended(&t.child)) continue;
        break;
    }
    if (__atomic_load_n(&t.stopping, __ATOMIC_ACQUIRE)) return;
    stream_host_tunnel_down("tunnel client exited");
    rt_log("stream: tunnel client exited");
    changed();
}

// ---- the download ----

void install_done(const char* msg) {
    plat_mutex_lock(&t.lock);
    snprintf(t.install_msg, sizeof t.install_msg, "%s", msg);
    t.installing = 0;
    plat_mutex_unlock(&t.lock);
    changed();
}

void install_failed(const char* why) {
    char msg[128];
    snprintf(msg, sizeof msg, "Download failed (%s). Check internet or place " CLIENT " next to " RUNTIME, why);
    rt_log("stream: " CLIENT " download failed (%s)", why);
    install_done(msg);
}

struct Text {
    char buf[DIGEST_TEXT_MAX + 1];
    size_t n;
};

int text_data(const void* data, size_t n, void* ctx) {
    Text* x = (Text*)ctx;
    if (x->n + n > DIGEST_TEXT_MAX) return 0;
    memcpy(x->buf + x->n, data, n);
    x->n += n;
    x->buf[x->n] = 0;
    return 1;
}

struct FileSink {
    FILE* f;
    Sha256 sha;
    uint64_t done;
    int write_failed;
};

int file_data(const void* data, size_t n, void* ctx) {
    FileSink* s = (FileSink*)ctx;
    if (fwrite(data, 1, n, s->f) != n) {
        s->write_failed = 1;
        return 0;
    }
    sha256_update(&s->sha, data, n);
    s->done += n;
    return 1;
}

uint32_t ms_left(uint64_t due) {
    const uint64_t now = plat_now_ns();
    return now >= due ? 1 : (uint32_t)((due - now + 999999) / 1000000);
}

// One https GET within the download's time; the reason in why when it fails.
int fetch(const char* url, uint64_t due, int (*sink)(const void*, size_t, void*), void* ctx, char* why,
          size_t cap) {
    long status = 0;
    PlatHttpGet g{};
    g.url = url;
    g.user_agent = USER_AGENT;
    g.ca_file = cfg_get("KEZ_UPDATE_CA_FILE");
    g.https_only = 1;
    g.connect_ms = 20000;
    g.idle_ms = 30000;
    g.total_ms = ms_left(due);
    g.on_data = sink;
    g.ctx = ctx;
    g.status = &status;
    const int r = plat_http_get(&g);
    if (r == PLAT_HTTP_BAD_URL) return snprintf(why, cap, "not an https address"), 0;
    if (r == PLAT_HTTP_OK && status == 200) return 1;
    if (r == PLAT_HTTP_FAILED && plat_now_ns() >= due) snprintf(why, cap, "took too long");
    else if (status && status != 200) snprintf(why, cap, "HTTP %ld", status);
    else if (r == PLAT_HTTP_STOPPED) snprintf(why, cap, "could not be stored");
    else snprintf(why, cap, "no connection");
    if (r == PLAT_HTTP_FAILED) rt_log("stream: %s: %s", url, plat_http_error());
    return 0;
}

void install_thread(void*) {
    const uint32_t limit_ms = __atomic_load_n(&g_seams.download_ms, __ATOMIC_ACQUIRE);
    const uint64_t due = plat_now_ns() + (limit_ms ? limit_ms * 1000000ull : DOWNLOAD_NS);
    const char* dir = exe_dir();
    char target[PLAT_PATH_MAX], tmp[PLAT_PATH_MAX];
    if (!dir || !*dir || snprintf(target, sizeof target, "%s%s" CLIENT, dir, DIR_SEP) >= (int)sizeof target ||
        snprintf(tmp, sizeof tmp, "%s%s" CLIENT ".%u.%u.tmp", dir, DIR_SEP, plat_process_id(), plat_thread_id()) >=
            (int)sizeof tmp)
        return install_done("Failed to resolve executable path");
    char why[96] = "";

    // The published digest first: without it nothing is downloaded.
    static Text digest_text;  // one download at a time
    digest_text.n = 0;
    digest_text.buf[0] = 0;
    char want[65];
    if (!fetch(cfg_value("KEZ_STREAM_TUNNEL_DIGEST_URL"), due, text_data, &digest_text, why, sizeof why))
        return install_failed(why[0] ? why : "no published digest");
    if (!tunnel_digest_parse(digest_text.buf, want)) return install_failed("no published digest");

    FileSink s{};
    // A file of its own: never one another download or writer holds.
    const char* found = nullptr;
    s.f = plat_file_create(tmp, PLAT_FILE_NEW, &found);
    if (!s.f) {
        char text[160];
        plat_file_why(found, text, sizeof text);
        rt_log("stream: %s: %s", tmp, text);
        return install_failed("could not create the temporary file");
    }
    sha256_init(&s.sha);
    const int got = fetch(cfg_value("KEZ_STREAM_TUNNEL_URL"), due, file_data, &s, why, sizeof why);
    const int closed = plat_file_finish(s.f);
    if (!got || !closed || s.write_failed || !s.done) {
        plat_fs_unlink(tmp);
        return install_failed(!got ? why : "could not be stored");
    }
    uint8_t sum[32];
    char hex[65];
    sha256_final(&s.sha, sum);
    sha256_hex(sum, hex);
    if (strcmp(hex, want) != 0) {
        plat_fs_unlink(tmp);
        return install_failed("digest mismatch");
    }
    if (!plat_file_install_program(tmp, target)) {
        plat_fs_unlink(tmp);
        return install_failed("could not replace the program");
    }
    rt_log("stream: installed " CLIENT " to %s", target);
    install_done("Installed " CLIENT);
}

}  // namespace

int stream_tunnel_search(const char* path_env, const char* dir, char* out, size_t cap) {
    for (const char* p = path_env ? path_env : ""; *p;) {
        const char* end = strchr(p, PLAT_PATH_LIST_SEP);
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        if (try_candidate(p, len, CLIENT, out, cap)) return 1;
        p += len + (end ? 1 : 0);
    }
    if (dir && (try_candidate(dir, strlen(dir), CLIENT, out, cap) ||
                try_candidate(dir, strlen(dir), PLAT_NAME("toolchain\\", "toolchain/") CLIENT, out, cap)))
        return 1;
    for (int i = 0; i < SYSTEM_DIRS; i++) {
        char d[PLAT_PATH_MAX];
        if (system_dir(i, d) && try_candidate(d, strlen(d), CLIENT, out, cap)) return 1;
    }
    return 0;
}

int stream_tunnel_system_copy() {
    char d[PLAT_PATH_MAX], p[PLAT_PATH_MAX];
    for (int i = 0; i < SYSTEM_DIRS; i++)
        if (system_dir(i, d) && try_candidate(d, strlen(d), CLIENT, p, sizeof p)) return 1;
    return 0;
}

int find_cloudflared(char* out, size_t cap) {
    char path[8192];
    if (!plat_getenv("PATH", path, sizeof path)) path[0] = 0;
    return stream_tunnel_search(path, exe_dir(), out, cap);
}

int stream_host_has_cloudflared() {
    char p[PLAT_PATH_MAX];
    return find_cloudflared(p, sizeof p);
}

void tunnel_lines_feed(TunnelLines* t, const char* data, size_t n, void (*cb)(const char*, void*), void* ctx) {
    for (size_t i = 0; i < n; i++) {
        const char c = data[i];
        if (t->full) {
            t->full = 0;
            continue;
        }
        if (c == '\r' || c == '\n') {
            t->line[t->n] = 0;
            if (t->n) cb(t->line, ctx);
            t->n = 0;
            continue;
        }
        t->line[t->n++] = c;
        if (t->n == LINE_MAX_CHARS) {
            t->line[t->n] = 0;
            cb(t->line, ctx);
            t->n = 0;
            t->full = 1;
        }
    }
}

int tunnel_address(const char* line, const char* suffix, char* out, size_t cap) {
    if (!suffix || !*suffix) return 0;
    const char* start = strstr(line, "https://");
    if (!start) return 0;
    const char* s = strstr(start, suffix);
    if (!s) return 0;
    const size_t len = (size_t)(s - start) + strlen(suffix);
    if (len > ADDRESS_MAX || len >= cap) return 0;
    memcpy(out, start, len);
    out[len] = 0;
    return 1;
}

int tunnel_digest_parse(const char* text, char out[65]) {
    size_t run = 0;
    for (const char* p = text; *p; p++) {
        if (!isxdigit((unsigned char)*p)) {
            run = 0;
            continue;
        }
        if (++run == 64 && !isxdigit((unsigned char)p[1])) {
            for (int i = 0; i < 64; i++) out[i] = (char)tolower((unsigned char)p[i - 63]);
            out[64] = 0;
            return 1;
        }
    }
    return 0;
}

void stream_tunnel_start(int port) {
    char path[PLAT_PATH_MAX];
    if (!find_cloudflared(path, sizeof path)) {
        stream_host_tunnel_down(CLIENT " not found (local URL active)");
        rt_log("stream: " CLIENT " not found; local stream only at http://127.0.0.1:%d/", port);
        changed();
        return;
    }
    char url[64];
    snprintf(url, sizeof url, "http://127.0.0.1:%d", port);
    // Windows gives the child one command line, which starts with the program's path.
    const char* argv[] = {PLAT_NAME(path, "cloudflared"), "tunnel", "--url", url, "--no-autoupdate", nullptr};
    __atomic_store_n(&t.stopping, 0, __ATOMIC_RELEASE);
    PlatChild c;
    if (plat_child_start(path, argv, &c)) {
        t.child = c;
        t.reader = plat_thread_new_ex(reader_thread, nullptr, "stream tunnel", 256 * 1024);
        if (t.reader) return;
        plat_child_kill(&t.child);
        plat_child_close(&t.child);
    }
    stream_host_tunnel_down("Failed to launch " CLIENT);
    rt_log("stream: could not start %s", path);
    changed();
}

void stream_tunnel_stop() {
    // Runs after the server thread has been joined: the start is over, nothing else touches the
    // child now but its reader.
    __atomic_store_n(&t.stopping, 1, __ATOMIC_RELEASE);
    PlatChild c = t.child;  // the reader reads t.child until it is joined
    plat_child_kill(&c);
    if (t.reader) plat_thread_join(t.reader);
    t.reader = nullptr;
    plat_child_close(&c);
    t.child = PlatChild{0, -1};
}

int stream_tunnel_install() {
    plat_mutex_lock(&t.lock);
    if (t.installing) {
        plat_mutex_unlock(&t.lock);
        return 0;
    }
    t.installing = 1;
    snprintf(t.install_msg, sizeof t.install_msg, "Downloading " CLIENT "...");
    plat_mutex_unlock(&t.lock);
    changed();
    if (plat_thread_spawn(install_thread, nullptr, "cloudflared download", 256 * 1024)) return 1;
    install_done("Failed to start installer thread");
    return 0;
}

void stream_tunnel_install_status(int* installing, char* msg, size_t cap) {
    plat_mutex_lock(&t.lock);
    if (installing) *installing = t.installing;
    if (msg && cap) snprintf(msg, cap, "%s", t.install_msg);
    plat_mutex_unlock(&t.lock);
}

void stream_tunnel_seams(const StreamTunnelSeams* s) {
    const StreamTunnelSeams v = s ? *s : StreamTunnelSeams{};
    __atomic_store_n(&g_seams.exe_dir, v.exe_dir, __ATOMIC_RELEASE);
    __atomic_store_n(&g_seams.changed, v.changed, __ATOMIC_RELEASE);
    __atomic_store_n(&g_seams.download_ms, v.download_ms, __ATOMIC_RELEASE);
}
