// The updater's steps, run by the worker: wait for the runtime, extract the package into
// temp/update-stage, then either move a runtime-only package's files over the runtime's folder (the
// fast path, chosen by kez-runtime-manifest.json in the package) or run the package's installer and
// follow its progress lines; clean up and start the runtime again. A failure stops at its step with
// its message; nothing is cleaned up or started after one.
//
// g_ctx and g_log are written by the worker alone while it runs; the reports go out through
// upd_post_progress and upd_post_done, which the window (where there is one) turns into its own
// events, and which write to standard error otherwise. The window's thread reads g_ctx once the
// worker's last report came. A close of the window is held until the running step ends: the
// worker looks at it between steps and stops there, so that no copy or installer is cut short.
#include "updater.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upd_extract.h"
#include "upd_files.h"
#include "upd_proc.h"
#include "upd_proto.h"
#include "upd_window.h"

UpdCtx g_ctx;
FILE* g_log;

namespace {

// How long the runtime may take to end after it started the updater.
constexpr int RUNTIME_EXIT_MS = 15000;

bool set_value(char* field, const char* value) {
    const size_t n = strlen(value);
    if (n >= (size_t)UPD_PATH) return false;
    memcpy(field, value, n + 1);
    return true;
}

bool is_file(int dir_fd, const char* name) {
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Whether path names the file patch-notes.txt in the runtime's temp folder (and it is a regular
// file there), whatever the spelling of the path.
bool is_temp_notes(int temp_fd, const char* path) {
    struct stat there, named;
    return temp_fd >= 0 && fstatat(temp_fd, "patch-notes.txt", &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(there.st_mode) && lstat(path, &named) == 0 && named.st_dev == there.st_dev &&
           named.st_ino == there.st_ino;
}

// Open folders of the worker, closed however it ends.
struct Folders {
    int dest = -1, temp = -1, stage = -1, root = -1;
    ~Folders() {
        for (int fd : {root, stage, temp, dest})
            if (fd >= 0) close(fd);
    }
};

void* fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void* fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_ctx.error_text, sizeof g_ctx.error_text, fmt, ap);
    va_end(ap);
    g_ctx.error_code = code;
    upd_log("error: %s", g_ctx.error_text);
    if (g_log) fclose(g_log);
    g_log = nullptr;
    upd_post_done();
    return nullptr;
}

// The window was closed during the step just ended: the update goes no further.
void* stopped(const char* step) {
    g_ctx.stopped = 1;
    return fail(1, "The update stopped after %s: its window was closed.", step);
}

struct Follow {
    UpdLines lines;
    UpdProgress progress;
};

void on_installer_line(const char* line, size_t len, void* user) {
    if (g_log) {
        fwrite(line, 1, len, g_log);
        fputc('\n', g_log);
        fflush(g_log);
    }
    Follow* f = (Follow*)user;
    int percent;
    if (upd_progress_line(&f->progress, line, &percent)) upd_post_progress(percent, friendly_step(f->progress.step));
}

void on_installer_output(const char* data, size_t n, void* user) {
    upd_lines_feed(&((Follow*)user)->lines, data, n, on_installer_line, user);
}

}  // namespace

int upd_parse_args(int argc, char** argv) {
    bool too_long = false;
    const char* bad_pid = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        char* field = strcmp(a, "--dest") == 0    ? g_ctx.dest
                      : strcmp(a, "--zip") == 0   ? g_ctx.zip
                      : strcmp(a, "--notes") == 0 ? g_ctx.notes
                                                  : nullptr;
        if (!field && strcmp(a, "--pid") != 0) continue;
        if (i + 1 >= argc) break;
        const char* v = argv[++i];
        if (!field) {
            // Digits only, up to the system's largest process id: anything else would wait for no
            // process, or for the wrong one, and replace files while the game may still run.
            char* end;
            errno = 0;
            const unsigned long long pid = strtoull(v, &end, 10);
            if (!isdigit((unsigned char)v[0]) || *end || errno || pid > UPD_PID_MAX) bad_pid = v;
            else g_ctx.pid = (unsigned)pid;
        } else if (!set_value(field, v)) {
            field[0] = 0;
            if (field != g_ctx.notes) too_long = true;
        }
    }
    if (bad_pid) {
        g_ctx.pid = 0;
        snprintf(g_ctx.error_text, sizeof g_ctx.error_text, "--pid %.64s is not a process id; nothing was changed.",
                 bad_pid);
        return -2;
    }
    // The package is a regular file: a FIFO in its place would hold the extraction for ever.
    struct stat st;
    if (too_long || !g_ctx.dest[0] || !g_ctx.zip[0] || stat(g_ctx.zip, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return 0;
}

void upd_log(const char* fmt, ...) {
    if (!g_log) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log, fmt, ap);
    va_end(ap);
    fputc('\n', g_log);
    fflush(g_log);
}

void upd_post_progress(int percent, const char* text) {
    upd_log("[%d%%] %s", percent, text ? text : "");
    if (upd_win_is_open()) upd_win_post_progress(percent, text);
    else fprintf(stderr, "updater: %d%% %s\n", percent, text ? text : "");
}

void upd_post_done() {
    if (upd_win_is_open()) return upd_win_post_done();
    if (g_ctx.error_code == 0) return;
    char box[1024];
    upd_box_text(box, sizeof box);
    fprintf(stderr, "KEZ Vantor Updater: %s\n", box);
}

void upd_box_text(char* out, size_t cap) {
    // The sentence on the game files only where it is true: an installer may have changed them (its
    // message points to the log), and so has a copy that could not be undone.
    if (g_ctx.dest_changed == 0)
        snprintf(out, cap, "%s\n\nYour saves (profile/), settings (kez.ini), and game files were NOT modified.",
                 g_ctx.error_text);
    else if (g_ctx.dest_changed == 1)
        snprintf(out, cap, "%s", g_ctx.error_text);
    else
        snprintf(out, cap, "%s\n\nSee logs/updater.log for details.", g_ctx.error_text);
}

void* worker_thread(void*) {
    const std::string dest = g_ctx.dest;
    Folders f;
    f.dest = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    {
        // The log only as a regular file in a real logs folder: never through a link, never
        // waiting on a FIFO. Without it the update goes on, said on standard error.
        if (f.dest >= 0) mkdirat(f.dest, "logs", 0755);
        const int logs = f.dest >= 0 ? openat(f.dest, "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        char why[160];
        if (logs < 0) snprintf(why, sizeof why, "its folder cannot be opened: %s", strerror(errno));
        else g_log = upd_open_regular(logs, "updater.log", why, sizeof why);
        if (logs >= 0) close(logs);
        if (!g_log) fprintf(stderr, "updater: %s/logs/updater.log cannot be written: %s\n", dest.c_str(), why);
    }
    upd_log("=== KEZ Vantor Updater ===");

    // The runtime ends right after starting the updater. One that is still running holds its files
    // and would run on a half-replaced library: nothing is touched then.
    upd_post_progress(5, "Waiting for game to close...");
    if (g_ctx.pid) {
        if (!upd_wait_process(g_ctx.pid, RUNTIME_EXIT_MS)) return fail(1, "The game is still running; nothing was changed.");
        upd_sleep_ms(400);
    }
    if (upd_win_closing()) return stopped("waiting for the game");

    const char* const extract_failed = "Failed to extract update.zip.";
    if (f.dest >= 0) mkdirat(f.dest, "temp", 0755);
    f.temp = f.dest >= 0 ? openat(f.dest, "temp", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (f.temp < 0 || upd_remove_tree(f.temp, "update-stage") != 0 || mkdirat(f.temp, "update-stage", 0755) != 0) {
        upd_log("cannot make %s/temp/update-stage: %s", dest.c_str(), strerror(errno));
        return fail(1, "%s", extract_failed);
    }
    f.stage = openat(f.temp, "update-stage", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.stage < 0) return fail(1, "%s", extract_failed);

    upd_post_progress(15, "Extracting update package...");
    char why[1024];
    if (upd_extract(g_ctx.zip, f.stage, why, sizeof why) != 0) {
        upd_log("extract: %s", why);
        return fail(1, "%s", extract_failed);
    }
    if (upd_win_closing()) return stopped("extracting the package");
    std::string sub;
    upd_root(f.stage, &sub);
    std::string root = dest + "/temp/update-stage";
    if (!sub.empty()) root += "/" + sub;
    f.root = sub.empty() ? dup(f.stage) : openat(f.stage, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.root < 0) return fail(1, "%s", extract_failed);

    if (is_file(f.root, "kez-runtime-manifest.json")) {
        upd_post_progress(55, "Applying fast runtime update...");
        UpdFastResult r;
        if (upd_fast_apply(f.root, f.dest, &r) != 0) {
            g_ctx.dest_changed = r.restored ? 0 : 2;
            return fail(1, "Failed to copy %s.", r.failed.c_str());
        }
        // The fast path copies the files at the package's top only: what it left is named, not
        // passed over as applied.
        if (!r.left_out.empty()) {
            std::string names;
            for (const std::string& n : r.left_out) names += (names.empty() ? "" : ", ") + n;
            upd_log("fast: left out, as the fast path copies only the files at the package's top: %s", names.c_str());
            upd_post_progress(90, ("Applied the package's files; left out: " + names).c_str());
        }
    } else {
        // The interpreter, the installer and all they load come from the package the runtime
        // verified; nothing else is run.
        const std::string python = root + "/python/bin/python3";
        const char* setup = is_file(f.root, "KEZ-Vantor-Setup/KEZ-Vantor-Setup") ? "KEZ-Vantor-Setup/KEZ-Vantor-Setup"
                            : is_file(f.root, "KEZ-Vantor-Setup")                ? "KEZ-Vantor-Setup"
                                                                                 : nullptr;
        const bool has_python = is_file(f.root, "python/bin/python3");
        if (!has_python && !setup) return fail(1, "Installer not found inside update archive.");
        upd_post_progress(25, "Preparing update...");
        const std::string program = has_python ? python : root + "/" + setup;
        const std::string work = dest + "/temp/update-work";
        const char* py_argv[] = {program.c_str(), "-m", "installer", "--dest", dest.c_str(), "--root",
                                 root.c_str(), "--temp", work.c_str(), nullptr};
        const char* setup_argv[] = {program.c_str(), "--cli", "--dest", dest.c_str(), "--root", root.c_str(),
                                    "--temp", work.c_str(), nullptr};
        upd_log("installer: %s", program.c_str());
        Follow follow{};
        upd_progress_init(&follow.progress);
        const int code = upd_run_installer(has_python ? py_argv : setup_argv, root.c_str(), on_installer_output, &follow);
        if (code != -1) g_ctx.dest_changed = 1;
        if (code != 0) return fail(code, "Update build failed (code %d). See logs/updater.log for details.", code);
        for (const char* newer : {"kez-updater", "deps/bin/kez-updater"})
            if (is_file(f.root, newer)) {
                if (upd_replace_file(f.root, newer, f.dest, "kez-updater") != 0)
                    upd_log("could not replace kez-updater: %s", strerror(errno));
                break;
            }
    }

    if (upd_win_closing()) return stopped("applying the update");

    upd_post_progress(96, "Cleaning up temporary files...");
    unlink(g_ctx.zip);
    // The notes only where the game wrote them, temp/patch-notes.txt: --notes naming any other file
    // leaves it alone.
    if (g_ctx.notes[0] && is_temp_notes(f.temp, g_ctx.notes) && unlinkat(f.temp, "patch-notes.txt", 0) != 0)
        upd_log("could not remove temp/patch-notes.txt: %s", strerror(errno));
    for (const char* folder : {"update-stage", "update-work"}) {
        struct stat st;
        if (fstatat(f.temp, folder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            upd_remove_tree(f.temp, folder) != 0)
            upd_log("could not remove temp/%s: %s", folder, strerror(errno));
    }
    if (upd_win_closing()) return stopped("cleaning up");
    upd_post_progress(100, "Relaunching KEZ Vantor...");
    // A moment to see it finish.
    if (upd_win_is_open()) upd_sleep_ms(300);
    // The update is in place either way; a game that cannot be started again is no success to
    // report, and the message says what to do.
    struct stat rt;
    const char* no_start = nullptr;
    if (fstatat(f.dest, "kez-vantor", &rt, 0) != 0) no_start = strerror(errno);
    else if (!S_ISREG(rt.st_mode)) no_start = "it is not a regular file";
    else if (upd_relaunch((dest + "/kez-vantor").c_str(), dest.c_str()) != 0) no_start = strerror(errno);
    if (no_start) {
        g_ctx.dest_changed = 1;
        return fail(1, "The update was applied, but KEZ Vantor could not be started again (kez-vantor: %s). Start it "
                       "from %s.",
                    no_start, dest.c_str());
    }
    g_ctx.error_code = 0;
    if (g_log) fclose(g_log);
    g_log = nullptr;
    upd_post_done();
    return nullptr;
}

int upd_main(int argc, char** argv) {
    // A reader of standard error that went away must not end the updater half-way.
    signal(SIGPIPE, SIG_IGN);
    // The package's names are UTF-8.
    setlocale(LC_CTYPE, "C.UTF-8");
    if (const int r = upd_parse_args(argc, argv)) {
        upd_win_message(r == -2 ? g_ctx.error_text : "Missing --dest or --zip argument, or update.zip not found.");
        return 1;
    }
    if (upd_win_open(g_ctx.notes) == 0) {
        pthread_t worker;
        if (pthread_create(&worker, nullptr, worker_thread, nullptr) == 0) {
            upd_win_run();
            pthread_join(worker, nullptr);
            if (g_ctx.error_code != 0 && !g_ctx.stopped) {
                char box[1024];
                upd_box_text(box, sizeof box);
                upd_win_message(box);
            }
            upd_win_shut();
            return g_ctx.error_code;
        }
        upd_win_shut();
    }
    worker_thread(nullptr);
    return g_ctx.error_code;
}
