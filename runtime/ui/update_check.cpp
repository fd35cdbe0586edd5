// The release check and the hand-over to the updater.
//
// g_lock guards g_info, g_notes, g_digest and g_started; it is held only for copies and short
// updates, never across a network call or a file write (save the notes file, which is small).
// Two threads write: "update-check" (the feed, at most once per process) and "update-install"
// (the download, verification and hand-over); the menu reads copies on the present thread.
//
// The feed's text is outside input: the parsers below only copy bounded strings out of it, and
// nothing from it reaches a command line (the updater gets an argument array) or a path. The
// package runs only after its bytes match the feed's SHA-256 digest, and the page address goes to
// the desktop's opener only when it is https.
#include "ui/update_check.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "base/log.h"
#include "core/game_host.h"
#include "platform/platform.h"
#include "base/sha256.h"
#include "base/rt.h"

namespace {

constexpr char USER_AGENT[] = "KEZ-Vantor/1.0";
// This system's package, updater and path separator.
#define PACKAGE_SUFFIX PLAT_NAME("Windows-x64.zip", "Linux-x64.zip")
#define UPDATER PLAT_NAME("kez-updater.exe", "kez-updater")
#define SEP PLAT_NAME("\\", "/")
constexpr size_t FEED_CAP = 256 * 1024;  // at most FEED_CAP - 1 bytes are read
constexpr size_t NOTES_CAP = 8192;
// Without an announced size a package may not grow past this.
constexpr uint64_t UNANNOUNCED_CAP = 2ull << 30;

PlatMutex g_lock;
UpdateInfo g_info;
char g_notes[NOTES_CAP];
char g_digest[65];
int g_started;
// Set by a test while a worker of an earlier case may still be ending: loaded with acquire order.
UpdateSeams g_seams;

const char* exe_dir() {
    const char* d = rt_load_acquire(&g_seams.exe_dir);
    return d ? d : plat_exe_dir();
}

void changed() {
    if (void (*f)() = rt_load_acquire(&g_seams.changed)) f();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// After "key": blanks, a colon, blanks. The position after them, or null.
const char* after_colon(const char* p) {
    while (blank(*p)) p++;
    if (*p != ':') return nullptr;
    p++;
    while (blank(*p)) p++;
    return p;
}

// A string value at p (its opening quote): escapes taken literally. 1 when a character came.
int read_str(const char* p, char* out, size_t cap) {
    size_t n = 0;
    if (*p == '"') {
        p++;
        while (*p && *p != '"' && n + 1 < cap) {
            if (*p == '\\' && p[1]) p++;
            out[n++] = *p++;
        }
    }
    if (cap) out[n] = 0;
    return n > 0;
}

// The last occurrence of quoted that starts in [from, to).
const char* last_key(const char* from, const char* to, const char* quoted) {
    const char* found = nullptr;
    for (const char* p = strstr(from, quoted); p && p < to; p = strstr(p + 1, quoted)) found = p;
    return found;
}

uint64_t size_before(const char* json, const char* at) {
    const char* from = at - json > 1024 ? at - 1024 : json;
    const char* k = last_key(from, at, "\"size\"");
    if (!k) return 0;
    const char* v = after_colon(k + 6);
    if (!v || !isdigit((unsigned char)*v)) return 0;
    return strtoull(v, nullptr, 10);
}

// "sha256:" and 64 hex digits, as lower case; "" otherwise. Searched as the size is, but never
// before the previous asset's address: an asset without a digest must not take its neighbour's.
void digest_before(const char* json, const char* prev, const char* at, char out[65]) {
    out[0] = 0;
    const char* from = at - json > 1024 ? at - 1024 : json;
    if (prev && prev > from) from = prev;
    const char* k = last_key(from, at, "\"digest\"");
    if (!k) return;
    const char* v = after_colon(k + 8);
    char text[80];
    if (!v || !read_str(v, text, sizeof text)) return;
    if (strncmp(text, "sha256:", 7) != 0 || strlen(text) != 7 + 64) return;
    for (int i = 0; i < 64; i++) {
        const char c = text[7 + i];
        if (!isxdigit((unsigned char)c)) return;
        out[i] = (char)tolower((unsigned char)c);
    }
    out[64] = 0;
}

// A release tag newer than this runtime; a tag whose numbers do not fit is named and refused.
bool newer_release(const char* tag) {
    int v[3];
    if (!update_parse_semver(tag, v)) {
        rt_log("update_check: release tag \"%s\" holds a number too large for a version; it is not announced", tag);
        return false;
    }
    return update_is_newer(tag, rt_port_version()) != 0;
}

void set_available(const char* tag, const char* page, const UpdateAsset* a, const char* notes) {
    plat_mutex_lock(&g_lock);
    g_info.available = 1;
    snprintf(g_info.tag, sizeof g_info.tag, "%s", tag);
    snprintf(g_info.url, sizeof g_info.url, "%s", page && *page ? page : cfg_value("KEZ_UPDATE_PAGE"));
    if (a && a->url[0]) snprintf(g_info.download_url, sizeof g_info.download_url, "%s", a->url);
    g_info.bytes_total = a ? a->size : 0;
    snprintf(g_digest, sizeof g_digest, "%s", a ? a->digest : "");
    if (notes) snprintf(g_notes, sizeof g_notes, "%s", notes);
    plat_mutex_unlock(&g_lock);
    rt_log("update_check: new release %s available (current %s)", tag, rt_port_version());
}

// ---- the feed ----

struct Feed {
    char* buf;
    size_t n;
};

int feed_data(const void* data, size_t n, void* ctx) {
    auto* f = (Feed*)ctx;
    const size_t room = FEED_CAP - 1 - f->n;
    const size_t take = n < room ? n : room;
    memcpy(f->buf + f->n, data, take);
    f->n += take;
    return f->n < FEED_CAP - 1;  // full: the rest is not read
}

// The CA file setting for a request: null (the system's store) when unset, and also, named in
// one line, when it is not a regular file (a folder, a FIFO, nothing).
const char* ca_file() {
    const char* v = cfg_get("KEZ_UPDATE_CA_FILE");
    if (!v || !*v) return nullptr;
    if (plat_file_regular(v)) return v;
    rt_log("update_check: KEZ_UPDATE_CA_FILE \"%s\" is %s, not a regular file; the system's certificate store is used",
           v, plat_dir_exists(v) ? "a folder" : plat_file_exists(v) ? "a special file" : "missing");
    return nullptr;
}

int prefer_runtime() {
    char path[PLAT_PATH_MAX];
    snprintf(path, sizeof path, "%s" SEP GAME_HOST_LIBRARY, exe_dir());
    return plat_file_regular(path);
}

void check_feed(char* buf) {
    char url[1024];
    snprintf(url, sizeof url, "https://%s/repos/%s/%s/releases/latest", cfg_value("KEZ_UPDATE_HOST"),
             cfg_value("KEZ_UPDATE_OWNER"), cfg_value("KEZ_UPDATE_REPO"));
    static const char* const headers[] = {"Accept: application/vnd.github+json", nullptr};
    Feed f{buf, 0};
    long status = 0;
    PlatHttpGet g{};
    g.url = url;
    g.user_agent = USER_AGENT;
    g.headers = headers;
    g.ca_file = ca_file();
    g.https_only = 1;
    g.connect_ms = 8000;  // resolving and connecting, 4 s each
    g.idle_ms = 5000;
    g.on_data = feed_data;
    g.ctx = &f;
    g.status = &status;
    const int r = plat_http_get(&g);
    // The check fails quietly for the menu, which shows no release, but never without a line.
    if (r != PLAT_HTTP_OK && r != PLAT_HTTP_STOPPED) {
        rt_log("update_check: the release feed could not be read (%s); no release is announced", plat_http_error());
        return;
    }
    if (status != 200) {
        rt_log("update_check: the release feed answered HTTP %ld; no release is announced", status);
        return;
    }
    buf[f.n] = 0;
    char tag[32];
    if (!update_json_str(buf, "tag_name", tag, sizeof tag) || !newer_release(tag)) return;
    char page[256];
    if (!update_json_str(buf, "html_url", page, sizeof page)) page[0] = 0;
    UpdateAsset a{};
    update_find_asset(buf, prefer_runtime(), &a);
    static char notes[NOTES_CAP];  // this thread runs once per process
    update_json_notes(buf, notes, sizeof notes);
    set_available(tag, page, &a, notes);
}

void update_worker(void*) {
    char* buf = (char*)malloc(FEED_CAP);
    if (buf) check_feed(buf);
    free(buf);
    changed();
}

// ---- the download and hand-over ----

void set_err(const char* msg) {
    plat_mutex_lock(&g_lock);
    g_info.state = 3;
    snprintf(g_info.error, sizeof g_info.error, "%s", msg);
    plat_mutex_unlock(&g_lock);
    rt_log("update_check: %s", msg);
    changed();
}

struct Download {
    const char* zip;
    FILE* f;
    uint64_t limit;  // the announced size (the feed's, or the response's length)
    uint64_t done;
    long* status;
    int64_t* length;
    bool head;
    bool http_error;
    bool create_failed;
    bool too_long;
    bool write_failed;
    char why[160];  // why the file could not be made or written
    Sha256 sha;
};

int download_data(const void* data, size_t n, void* ctx) {
    auto* d = (Download*)ctx;
    if (!d->head) {
        d->head = true;
        if (*d->status != 200) {
            d->http_error = true;
            return 0;
        }
        if (*d->length > 0) {
            d->limit = (uint64_t)*d->length;
            plat_mutex_lock(&g_lock);
            g_info.bytes_total = d->limit;
            plat_mutex_unlock(&g_lock);
        }
        if (!d->limit) d->limit = UNANNOUNCED_CAP;
        const char* found = nullptr;
        d->f = plat_file_create(d->zip, PLAT_FILE_EMPTY, &found);
        if (!d->f) {
            d->create_failed = true;
            plat_file_why(found, d->why, sizeof d->why);
            return 0;
        }
    }
    // more than was announced is not the package that was announced
    if (d->done + n > d->limit) {
        d->too_long = true;
        return 0;
    }
    if (fwrite(data, 1, n, d->f) != n) {
        d->write_failed = true;
        plat_file_why(nullptr, d->why, sizeof d->why);
        return 0;
    }
    sha256_update(&d->sha, data, n);
    d->done += n;
    plat_mutex_lock(&g_lock);
    g_info.bytes_done = d->done;
    plat_mutex_unlock(&g_lock);
    changed();
    return 1;
}

// dir/name; false when it does not fit.
bool join(char (&out)[PLAT_PATH_MAX], const char* dir, const char* name) {
    return snprintf(out, sizeof out, "%s" SEP "%s", dir, name) < (int)sizeof out;
}

void install_worker(void*) {
    plat_mutex_lock(&g_lock);
    const UpdateInfo info = g_info;
    char digest[65];
    memcpy(digest, g_digest, sizeof digest);
    plat_mutex_unlock(&g_lock);
    if (!info.download_url[0]) return set_err("No " PLAT_NAME("Windows", "Linux") " release package URL found.");
    const char* dir = exe_dir();
    if (!dir || !*dir) return set_err("Could not resolve executable directory.");
    char temp[PLAT_PATH_MAX], updater[PLAT_PATH_MAX], copy[PLAT_PATH_MAX], zip[PLAT_PATH_MAX], notes[PLAT_PATH_MAX];
    if (!join(temp, dir, "temp") || !join(updater, dir, UPDATER) || !join(copy, temp, UPDATER) ||
        !join(zip, temp, "update.zip") || !join(notes, temp, "patch-notes.txt"))
        return set_err("Could not resolve executable directory.");
    plat_file_mkdir_p(temp);
    if (!plat_file_regular(updater))
        return set_err(UPDATER " not found next to " PLAT_NAME("kez-vantor.exe", "kez-vantor") ".");
    if (!plat_file_copy(updater, copy)) {
        // There, but the copy for the hand-over cannot be made: say why (a link in its place).
        char why[160], msg[224];
        plat_file_why(plat_file_not_regular(copy), why, sizeof why);
        snprintf(msg, sizeof msg, "Could not write temp/" UPDATER ": %s.", why);
        return set_err(msg);
    }
    plat_fs_unlink(zip);  // the download starts over; no earlier package outlives a failed one

    long status = 0;
    int64_t length = -1;
    Download d{};
    d.zip = zip;
    d.limit = info.bytes_total;
    d.status = &status;
    d.length = &length;
    sha256_init(&d.sha);
    PlatHttpGet g{};
    g.url = info.download_url;
    g.user_agent = USER_AGENT;
    g.https_only = 1;  // the package, as the feed, never comes in the clear
    g.ca_file = ca_file();
    g.connect_ms = 20000;  // resolving and connecting, 10 s each
    g.idle_ms = 30000;
    g.on_data = download_data;
    g.ctx = &d;
    g.status = &status;
    g.length = &length;
    const int r = plat_http_get(&g);
    const bool opened = d.f != nullptr;
    const bool closed_ok = !opened || plat_file_finish(d.f);
    if (opened && !closed_ok && !d.write_failed) plat_file_why(nullptr, d.why, sizeof d.why);
    if (r == PLAT_HTTP_BAD_URL) return set_err("Invalid download URL.");
    if (d.create_failed) {
        rt_log("update_check: %s: %s", zip, d.why);
        return set_err("Could not create temp/update.zip.");
    }
    if (d.http_error || (r == PLAT_HTTP_OK && status != 200) || (r == PLAT_HTTP_FAILED && status != 200)) {
        if (r == PLAT_HTTP_FAILED && status == 0) {
            rt_log("update_check: %s", plat_http_error());
            return set_err("Connection failed.");
        }
        if (opened) plat_fs_unlink(zip);
        return set_err("Download failed (HTTP error).");
    }
    if (r != PLAT_HTTP_OK || !closed_ok || d.write_failed || d.done == 0) {
        if (d.write_failed || !closed_ok) rt_log("update_check: %s could not be written: %s", zip, d.why);
        else if (r == PLAT_HTTP_FAILED) rt_log("update_check: %s", plat_http_error());
        plat_fs_unlink(zip);  // also one an earlier run left
        return set_err("Download interrupted.");
    }
    uint8_t sum[32];
    char hex[65];
    sha256_final(&d.sha, sum);
    sha256_hex(sum, hex);
    if (!digest[0] || strcmp(hex, digest) != 0) {
        plat_fs_unlink(zip);
        return set_err("Downloaded package failed verification.");
    }

    plat_mutex_lock(&g_lock);
    g_info.state = 2;
    plat_mutex_unlock(&g_lock);
    changed();
    int (*save)() = rt_load_acquire(&g_seams.settings_save);
    (save ? save : cfg_save)();
    // what the runtime's own exits save: a running save commit, the pipeline files, the play time
    rt_exit_saves();

    bool with_notes = false;
    plat_mutex_lock(&g_lock);
    if (g_notes[0]) {
        static char text[sizeof g_notes + sizeof info.tag + 16];  // g_lock held
        const int n = snprintf(text, sizeof text, "Release %s\r\n\r\n%s", info.tag, g_notes);
        const char* found = nullptr;
        with_notes = n > 0 && plat_file_write_over_file(notes, text, (size_t)n, &found) == PLAT_FS_OK;
        if (!with_notes) {
            char why[160];
            plat_file_why(found, why, sizeof why);
            rt_log("update_check: the release notes %s could not be written: %s", notes, why);
        }
    }
    plat_mutex_unlock(&g_lock);
    char pid[16];
    snprintf(pid, sizeof pid, "%u", plat_process_id());
    const char* argv[] = {copy, "--pid", pid, "--dest", dir, "--zip", zip, with_notes ? "--notes" : nullptr,
                          with_notes ? notes : nullptr, nullptr};
    if (!plat_start_detached(argv, temp)) return set_err("Failed to launch " UPDATER ".");
    rt_log("update_check: handing over to the updater for %s", info.tag);
    plat_exit(0);
}

}  // namespace

// ---- parsers ----

namespace {

// The number strtol reads at p, when it fits an int (nothing to read gives 0).
bool read_part(const char* p, char** end, int* out) {
    errno = 0;
    const long v = strtol(p, end, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
    *out = (int)v;
    return true;
}

}  // namespace

int update_parse_semver(const char* text, int out[3]) {
    out[0] = out[1] = out[2] = 0;
    const char* p = text;
    while (*p && !isdigit((unsigned char)*p)) p++;
    if (!*p) return 1;
    char* end = nullptr;
    int v[3] = {0, 0, 0};
    bool ok = read_part(p, &end, &v[0]);
    for (int i = 1; ok && i < 3 && *end == '.' && end[1]; i++) ok = read_part(end + 1, &end, &v[i]);
    // a number past an int is no version of ours: "v4294967298" is not 2.0.0
    if (!ok) return 0;
    memcpy(out, v, sizeof v);
    return 1;
}

int update_is_newer(const char* candidate, const char* current) {
    int a[3], b[3];
    if (!update_parse_semver(candidate, a)) return 0;
    update_parse_semver(current, b);
    for (int i = 0; i < 3; i++)
        if (a[i] != b[i]) return a[i] > b[i];
    return 0;
}

int update_json_str(const char* json, const char* key, char* out, size_t cap) {
    if (cap) out[0] = 0;
    char quoted[64];
    snprintf(quoted, sizeof quoted, "\"%s\"", key);
    const char* k = strstr(json, quoted);
    if (!k) return 0;
    const char* v = after_colon(k + strlen(quoted));
    if (!v || *v != '"') return 0;
    return read_str(v, out, cap);
}

size_t update_json_notes(const char* json, char* out, size_t cap) {
    size_t n = 0;
    if (cap) out[0] = 0;
    const char* k = strstr(json, "\"body\"");
    if (!k || cap < 4) return 0;
    const char* p = after_colon(k + 6);
    if (!p || *p != '"') return 0;
    p++;
    // stops while at least 3 bytes remain: room for a CR LF pair and the terminator
    while (*p && *p != '"' && cap - n >= 3) {
        char c = *p++;
        if (c == '\\' && *p) {
            const char e = *p++;
            if (e == 't') {
                out[n++] = ' ';
                out[n++] = ' ';
                continue;
            }
            if (e == 'n') {
                if (!(n && out[n - 1] == '\r')) out[n++] = '\r';
                out[n++] = '\n';
                continue;
            }
            c = e == 'r' ? '\r' : e;
        }
        out[n++] = c;
    }
    out[n] = 0;
    return n;
}

int update_find_asset(const char* json, int prefer_runtime, UpdateAsset* out) {
    *out = UpdateAsset{};
    static const char key[] = "\"browser_download_url\"";
    bool have_full = false;
    UpdateAsset full{};
    const char* prev = nullptr;
    for (const char* at = strstr(json, key); at; prev = at, at = strstr(at + 1, key)) {
        const char* v = after_colon(at + sizeof key - 1);
        UpdateAsset a{};
        if (!v || !read_str(v, a.url, sizeof a.url)) continue;
        if (!strstr(a.url, PACKAGE_SUFFIX)) continue;
        a.size = size_before(json, at);
        digest_before(json, prev, at, a.digest);
        if (strstr(a.url, "KEZ-Runtime-")) {
            if (prefer_runtime) {
                *out = a;
                return 1;
            }
        } else if (!have_full) {
            full = a;
            have_full = true;
        }
    }
    if (!have_full) return 0;
    *out = full;
    return 1;
}

// ---- operations ----

void update_check_start() {
    plat_mutex_lock(&g_lock);
    const bool first = !g_started;
    g_started = 1;
    plat_mutex_unlock(&g_lock);
    if (!first) return;
    if (strcmp(cfg_word("KEZ_UPDATE_CHECK"), "0") == 0) return;
    const char* test_tag = cfg_get("KEZ_UPDATE_TEST_TAG");
    if (test_tag && *test_tag) {
        if (newer_release(test_tag)) set_available(test_tag, nullptr, nullptr, nullptr);
        changed();
        return;
    }
    if (!plat_thread_spawn(update_worker, nullptr, "update-check", 0)) changed();
}

int update_check_status(UpdateInfo* out) {
    plat_mutex_lock(&g_lock);
    if (out) *out = g_info;
    const int available = g_info.available;
    plat_mutex_unlock(&g_lock);
    return available;
}

void update_check_open_url() {
    UpdateInfo info;
    if (!update_check_status(&info)) return;
    // the feed's page address is outside input: the opener takes a web page and nothing else
    const int r = plat_open_url(info.url);
    if (r == PLAT_OPEN_REFUSED)
        rt_log("update_check: the release page \"%s\" is not an https address; it is not opened", info.url);
    else if (r != PLAT_OPEN_OK)
        rt_log("update_check: the browser could not be started for %s", info.url);
}

int update_check_can_install() {
    UpdateInfo info;
    if (!update_check_status(&info) || !info.download_url[0]) return 0;
    char path[PLAT_PATH_MAX];
    snprintf(path, sizeof path, "%s" SEP UPDATER, exe_dir());
    return plat_file_regular(path);
}

void update_check_start_install() {
    plat_mutex_lock(&g_lock);
    const bool go = g_info.available && g_info.state != 1 && g_info.state != 2;
    if (go) {
        g_info.state = 1;
        g_info.bytes_done = 0;
        g_info.error[0] = 0;
    }
    plat_mutex_unlock(&g_lock);
    if (!go) return;
    changed();
    if (!plat_thread_spawn(install_worker, nullptr, "update-install", 0)) set_err("Could not start the download.");
}

void update_check_seams(const UpdateSeams* s) {
    const UpdateSeams n = s ? *s : UpdateSeams{};
    __atomic_store_n(&g_seams.exe_dir, n.exe_dir, __ATOMIC_RELEASE);
    __atomic_store_n(&g_seams.settings_save, n.settings_save, __ATOMIC_RELEASE);
    __atomic_store_n(&g_seams.changed, n.changed, __ATOMIC_RELEASE);
}

void update_check_reset() {
    plat_mutex_lock(&g_lock);
    g_info = UpdateInfo{};
    g_notes[0] = 0;
    g_digest[0] = 0;
    g_started = 0;
    plat_mutex_unlock(&g_lock);
}
