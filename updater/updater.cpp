// The updater's steps, run by the worker: wait for the runtime, extract the package into
// temp/update-stage, then either move a runtime-only package's files over the runtime's folder (the
// fast path, chosen by kez-runtime-manifest.json in the package) or run the package's installer and
// follow its progress lines; clean up and start the runtime again. A failure stops at its step with
// its message; nothing is cleaned up or started after one. Every file and process goes through the
// platform layer; the names are the system's own (updater.h).
//
// g_ctx and g_log are written by the worker alone while it runs; the reports go out through
// upd_post_progress and upd_post_done, which the window (where there is one) turns into its own
// events, and which write to standard error otherwise. The window's thread reads g_ctx once the
// worker's last report came. A close of the window is held until the running step ends: the
// worker looks at it between steps and stops there, so that no copy or installer is cut short.
#include "updater.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "upd_extract.h"
#include "upd_files.h"
#include "upd_proc.h"
#include "upd_proto.h"
#include "upd_window.h"

UpdCtx g_ctx;
FILE* g_log;

namespace {

// How long the runtime may take to end after it started the updater.
constexpr uint32_t RUNTIME_EXIT_MS = 15000;

const UpdSeam* g_seam;

bool set_value(char* field, const char* value) {
    const size_t n = strlen(value);
    if (n >= (size_t)UPD_PATH) return false;
    memcpy(field, value, n + 1);
    return true;
}

std::string in(const std::string& dir, const char* name) { return dir + UPD_SEP + name; }

bool is_file(const std::string& path) { return plat_fs_kind(path.c_str()) != PLAT_FS_MISSING && !plat_file_not_regular(path.c_str()); }

bool is_folder(const std::string& path) { return plat_fs_kind(path.c_str()) == PLAT_FS_DIR; }

// Whether two paths name the same file (a regular one).
bool same_file(const std::string& a, const std::string& b) {
    if (!is_file(a) || !is_file(b)) return false;
    PlatFile* fa = plat_file_open(a.c_str());
    PlatFile* fb = plat_file_open(b.c_str());
    PlatFileId ia{}, ib{};
    const bool same = fa && fb && plat_file_id(fa, &ia) && plat_file_id(fb, &ib) && ia.volume == ib.volume &&
                      ia.file_id == ib.file_id;
    plat_file_close(fa);
    plat_file_close(fb);
    return same;
}

std::string os_text() {
    char e[160];
    plat_fs_error_text(plat_fs_os_error(), e, sizeof e);
    return e;
}

void fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_ctx.error_text, sizeof g_ctx.error_text, fmt, ap);
    va_end(ap);
    g_ctx.error_code = code;
    upd_log("error: %s", g_ctx.error_text);
    if (g_log) plat_file_finish(g_log);
    g_log = nullptr;
    upd_post_done();
}

// The window was closed during the step just ended: the update goes no further.
void stopped(const char* step) {
    g_ctx.stopped = 1;
    fail(1, "The update stopped after %s: its window was closed.", step);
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

void upd_seam(const UpdSeam* s) { __atomic_store_n(&g_seam, s, __ATOMIC_RELEASE); }

const UpdSeam* upd_seam_now() { return __atomic_load_n(&g_seam, __ATOMIC_ACQUIRE); }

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
            else g_ctx.pid = (uint32_t)pid;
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
    // The runtime, caught by when it started: an id that names no process now, or a process that
    // started after this one, is not the runtime that started the updater.
    if (g_ctx.pid) {
        g_ctx.pid_start = plat_process_start(g_ctx.pid);
        const uint64_t self = plat_process_start(plat_process_id());
        if (self && g_ctx.pid_start > self) g_ctx.pid_start = 0;
    }
    // The package is a regular file: a FIFO in its place would hold the extraction for ever.
    if (too_long || !g_ctx.dest[0] || !g_ctx.zip[0] || plat_fs_kind(g_ctx.zip) == PLAT_FS_MISSING ||
        plat_file_not_regular(g_ctx.zip))
        return -1;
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
        snprintf(out, cap, "%s\n\nSee %s for details.", g_ctx.error_text, k_upd_log_name);
}

void worker_thread(void*) {
    const std::string dest = g_ctx.dest;
    {
        // The log only as a regular file in a real logs folder: never through a link, never
        // waiting on a FIFO. Without it the update goes on, said on standard error.
        const std::string logs = in(dest, "logs"), log = in(logs, "updater.log");
        if (plat_fs_kind(logs.c_str()) == PLAT_FS_MISSING) plat_fs_mkdir(logs.c_str());
        char why[160];
        if (!is_folder(logs)) {
            const char* what = plat_file_not_regular(logs.c_str());
            snprintf(why, sizeof why, "its folder cannot be made: %s",
                     what && strcmp(what, "a folder") != 0 ? what : os_text().c_str());
        } else {
            g_log = upd_open_regular(log, why, sizeof why);
        }
        if (!g_log) fprintf(stderr, "updater: %s cannot be written: %s\n", log.c_str(), why);
    }
    upd_log("=== KEZ Vantor Updater ===");

    // The runtime ends right after starting the updater. One that is still running holds its files
    // and would run on a half-replaced library: nothing is touched then.
    upd_post_progress(5, "Waiting for game to close...");
    if (g_ctx.pid) {
        if (g_ctx.pid_start && !upd_wait_process(g_ctx.pid, g_ctx.pid_start, RUNTIME_EXIT_MS))
            return fail(1, "The game is still running; nothing was changed.");
        upd_sleep_ms(400);
    }
    if (upd_win_closing()) return stopped("waiting for the game");

    const char* const extract_failed = "Failed to extract update.zip.";
    const std::string temp = in(dest, "temp"), stage = in(temp, "update-stage");
    if (plat_fs_kind(temp.c_str()) == PLAT_FS_MISSING) plat_fs_mkdir(temp.c_str());
    if (!is_folder(temp) || upd_remove_tree(stage) != 0 || upd_remove_tree(stage + ".part") != 0 ||
        plat_fs_mkdir(stage.c_str()) != PLAT_FS_OK) {
        upd_log("cannot make %s: %s", stage.c_str(), os_text().c_str());
        return fail(1, "%s", extract_failed);
    }

    upd_post_progress(15, "Extracting update package...");
    char why[1024];
    if (upd_extract(g_ctx.zip, stage.c_str(), why, sizeof why) != 0) {
        upd_log("extract: %s", why);
        return fail(1, "%s", extract_failed);
    }
    upd_remove_tree(stage + ".part");
    if (upd_win_closing()) return stopped("extracting the package");
    std::string sub;
    upd_root(stage, &sub);
    const std::string root = sub.empty() ? stage : in(stage, sub.c_str());

    if (is_file(in(root, "kez-runtime-manifest.json"))) {
        upd_post_progress(55, "Applying fast runtime update...");
        UpdFastResult r;
        if (upd_fast_apply(root, dest, &r) != 0) {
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
        const std::string python = in(root, k_upd_python);
        const char* setup = is_file(in(root, k_upd_setup_in_folder)) ? k_upd_setup_in_folder
                            : is_file(in(root, k_upd_setup))         ? k_upd_setup
                                                                     : nullptr;
        const bool has_python = is_file(python);
        if (!has_python && !setup) return fail(1, "Installer not found inside update archive.");
        upd_post_progress(25, "Preparing update...");
        const std::string program = has_python ? python : in(root, setup);
        const std::string work = in(temp, "update-work");
        const char* py_argv[] = {program.c_str(), "-m", "installer", "--dest", dest.c_str(), "--root",
                                 root.c_str(), "--temp", work.c_str(), nullptr};
        const char* setup_argv[] = {program.c_str(), "--cli", "--dest", dest.c_str(), "--root", root.c_str(),
                                    "--temp", work.c_str(), nullptr};
        upd_log("installer: %s", program.c_str());
        Follow follow{};
        upd_progress_init(&follow.progress);
        const int code = upd_run_installer(has_python ? py_argv : setup_argv, root.c_str(), on_installer_output, &follow);
        if (code != -1) g_ctx.dest_changed = 1;
        if (code != 0) return fail(code, "Update build failed (code %d). See %s for details.", code, k_upd_log_name);
        for (const char* newer : {k_upd_updater, k_upd_deps_updater})
            if (is_file(in(root, newer))) {
                if (upd_replace_file(in(root, newer), in(dest, k_upd_updater)) != 0)
                    upd_log("could not replace %s: %s", k_upd_updater, os_text().c_str());
                break;
            }
    }

    if (upd_win_closing()) return stopped("applying the update");

    upd_post_progress(96, "Cleaning up temporary files...");
    if (plat_fs_unlink(g_ctx.zip) != PLAT_FS_OK && plat_fs_kind(g_ctx.zip) != PLAT_FS_MISSING)
        upd_log("could not remove %s: %s", g_ctx.zip, os_text().c_str());
    // The notes only where the game wrote them, temp/patch-notes.txt: --notes naming any other file
    // leaves it alone.
    const std::string notes = in(temp, "patch-notes.txt");
    if (g_ctx.notes[0] && same_file(g_ctx.notes, notes) && plat_fs_unlink(notes.c_str()) != PLAT_FS_OK)
        upd_log("could not remove temp/patch-notes.txt: %s", os_text().c_str());
    for (const char* folder : {"update-stage", "update-work"}) {
        const std::string path = in(temp, folder);
        if (is_folder(path) && upd_remove_tree(path) != 0) upd_log("could not remove temp/%s: %s", folder, os_text().c_str());
    }
    if (upd_win_closing()) return stopped("cleaning up");
    upd_post_progress(100, "Relaunching KEZ Vantor...");
    // A moment to see it finish.
    if (upd_win_is_open()) upd_sleep_ms(300);
    // The update is in place either way; a game that cannot be started again is no success to
    // report, and the message says what to do.
    const std::string runtime = in(dest, k_upd_runtime);
    const char* no_start = nullptr;
    if (plat_fs_kind(runtime.c_str()) == PLAT_FS_MISSING) no_start = "it is missing";
    else if (!plat_file_regular(runtime.c_str())) no_start = "it is not a regular file";
    else if (!plat_file_runnable(runtime.c_str())) no_start = "it is not a program this system runs";
    else if (upd_relaunch(runtime.c_str(), dest.c_str()) != 0) no_start = "it could not be started";
    if (no_start) {
        g_ctx.dest_changed = 1;
        return fail(1, "The update was applied, but KEZ Vantor could not be started again (%s: %s). Start it from %s.",
                    k_upd_runtime, no_start, dest.c_str());
    }
    g_ctx.error_code = 0;
    if (g_log) plat_file_finish(g_log);
    g_log = nullptr;
    upd_post_done();
}

int upd_main(int argc, char** argv) {
    // A reader of standard error that went away must not end the updater half-way.
    plat_sigpipe_ignore();
    // The package's names are UTF-8, and so are the arguments.
    setlocale(LC_CTYPE, "C.UTF-8");
    argv = plat_main_args(&argc, argv);
    if (const int r = upd_parse_args(argc, argv)) {
        upd_win_message(r == -2 ? g_ctx.error_text : "Missing --dest or --zip argument, or update.zip not found.");
        return 1;
    }
    if (upd_win_open(g_ctx.notes) == 0) {
        if (PlatThread* worker = plat_thread_new(worker_thread, nullptr, "update-worker")) {
            upd_win_run();
            plat_thread_join(worker);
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
