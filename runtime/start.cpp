// Process start-up, modes and exit.
#include "start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/achievements.h"
#include "boot.h"
#include "base/cfg.h"
#include "core/crash.h"
#include "services/fs_save.h"
#include "core/game_host.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "selftest.h"
#include "gpu/device/vk_device.h"
#include "present/gfx_window.h"
#include "present/vk_present.h"
#include "platform/platform.h"

namespace {

// The last line of a run that an interrupt or a termination request ends.
void end_signal(const char* name, int number) { rt_log("exit: ended by %s (signal %d)", name, number); }

// The terminal or session the program runs in went away, or something outside asked the program
// to end (a logout, a service stop): the normal end, with its saves (the last menu change, the
// pictures asked for), as the window's close makes it (by the window's thread when there is a
// window).
void end_on_request(int kind, const char* name) {
    if (kind == PLAT_END_HANGUP)
        rt_log("exit: the terminal hung up (%s); the program ends as when its window is closed, with the saves", name);
    else
        rt_log("exit: asked to end (%s); the program ends as when its window is closed, with the saves", name);
    if (gfx_window_close_if_open()) return;
    vk_present_stop();
    rt_exit_saves();
    plat_exit(0);
}

struct ModeName {
    const char* arg;
    RtMode mode;
};
constexpr ModeName MODE_NAMES[] = {
    {"--selftest", RT_MODE_SELFTEST},
    {"--probe-loader", RT_MODE_PROBE_LOADER},
    {"--probe-crash-call", RT_MODE_PROBE_CRASH_CALL},
    {"--probe-crash-null", RT_MODE_PROBE_CRASH_NULL},
    {"--capture-nro", RT_MODE_CAPTURE_NRO},
    {"--boot", RT_MODE_BOOT},
};

int probe_crash(RtMode mode) {
    if (mode == RT_MODE_PROBE_CRASH_CALL) {
        // An invalid address handed to a library function: the crash lands outside our code.
        size_t (*volatile len_fn)(const char*) = strlen;
        size_t n = len_fn((const char*)(uintptr_t)8);
        printf("%zu\n", n);
    } else {
        void (*volatile null_fn)() = nullptr;
        null_fn();
    }
    printf("probe-crash: still running, the crash did not happen\n");
    return RT_EXIT_FAILED;
}

}  // namespace

extern "C" void rt_brk(Cpu* cpu, uint32_t imm, uint64_t pc) {
    rt_fatal("brk #%#x at %s (lr %s)", imm, ldr_describe_text(pc).s, ldr_describe_text(cpu->x[30]).s);
}

extern "C" void rt_udf(Cpu* cpu, uint64_t pc) {
    rt_fatal("undefined instruction at %s (lr %s)", ldr_describe_text(pc).s, ldr_describe_text(cpu->x[30]).s);
}

extern "C" {
int32_t g_fnprof = 0;
void fnprof_hit(Cpu*, uint64_t, uint64_t, uint64_t) {}
}

void usage(const char* argv0) {
    fprintf(stderr,
            "usage: %s [--exefs DIR] [--romfs DIR] [--profile DIR] [--selftest | --probe-loader | "
            "--probe-crash-call | --probe-crash-null | --capture-nro | --boot]\n",
            argv0 ? argv0 : "kez-vantor");
}

int rt_parse_args(int argc, char** argv, RtArgs* out) {
    *out = RtArgs{nullptr, nullptr, nullptr, RT_MODE_RUN};
    const char* mode = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char** folder = !strcmp(a, "--exefs")     ? &out->exefs
                              : !strcmp(a, "--romfs")   ? &out->romfs
                              : !strcmp(a, "--profile") ? &out->profile
                                                        : nullptr;
        if (folder) {
            // An empty folder would name the file system's root once a file name is put after it.
            if (i + 1 >= argc || !argv[i + 1][0]) return 0;
            *folder = argv[++i];
            continue;
        }
        if (a[0] != '-' || a[1] != '-' || mode) return 0;
        mode = a;
    }
    if (!mode) return 1;
    for (const ModeName& m : MODE_NAMES)
        if (!strcmp(mode, m.arg)) {
            out->mode = m.mode;
            return 1;
        }
    return 0;
}

namespace {

// A library default beside the executable; an empty one is the executable's folder itself (the
// working folder when that cannot be read), never "" that a file name would turn into the root.
const char* default_folder(const char* d) {
    if (d && d[0]) return beside_exe(d);
    const char* exe_dir = plat_exe_dir();
    return exe_dir[0] ? exe_dir : ".";
}

}  // namespace

int rt_configure(int argc, char** argv, RtMode* mode) {
    // Folders: the library's defaults beside the executable, then the settings as they are, then
    // the command line.
    RtConfig c = {"", "", "", 0, 0, nullptr};
    c.exefs = default_folder(game_host_default_exefs());
    c.romfs = default_folder(game_host_default_romfs());
    c.profile = default_folder(game_host_default_profile());
    c.gpu = cfg_word("KEZ_GPU");
    // Without the system's Vulkan loader the run goes on as KEZ_GPU=null runs it.
    if ((!c.gpu || strcmp(c.gpu, "null") != 0) && !plat_vk_open()) {
        rt_log("vk: no Vulkan loader (%s): running without a GPU, as with KEZ_GPU=null", plat_vk_error());
        c.gpu = "null";
    }
    if (const char* v = cfg_get("KEZ_EXEFS")) c.exefs = v;
    if (const char* v = cfg_get("KEZ_ROMFS")) c.romfs = v;
    if (const char* v = cfg_get("KEZ_PROFILE_DIR")) c.profile = v;

    RtArgs args;
    if (!rt_parse_args(argc, argv, &args)) return 0;
    if (args.exefs) c.exefs = args.exefs;
    if (args.romfs) c.romfs = args.romfs;
    if (args.profile) c.profile = args.profile;
    c.boot = args.mode == RT_MODE_BOOT || args.mode == RT_MODE_CAPTURE_NRO;
    c.capture_nro = args.mode == RT_MODE_CAPTURE_NRO;
    rt_config_set(c);
    *mode = args.mode;
    return 1;
}

namespace {

// The files the program writes whole in the profile folder and beside itself: only their
// temporaries are the program's to remove.
constexpr const char* PROFILE_FILES[] = {"account.uid", nullptr};
constexpr const char* PROGRAM_FILES[] = {"kez.ini", PLAT_PROGRAM("cloudflared"), nullptr};
// Screenshots land in the working folder (relative paths) and the menu test's folder: an end that
// gave up on its pictures leaves their temporaries there.
constexpr const char* PICTURE_FILES[] = {"*.png", nullptr};

void remove_stale_temps(const char* dir, const char* const* names, const char* where = nullptr) {
    if (!dir || !dir[0]) return;
    if (const int n = plat_file_remove_stale_temps(dir, names))
        rt_log("start: removed %d temporary file%s that ended runs left in %s", n, n == 1 ? "" : "s",
               where ? where : dir);
}

}  // namespace

int rt_main(int argc, char** argv) {
    // A command-line error changes nothing: it stops before any folder or file is made.
    RtArgs checked;
    if (!rt_parse_args(argc, argv, &checked)) {
        usage(argc > 0 ? argv[0] : nullptr);
        return RT_EXIT_USAGE;
    }
    // Before any thread: the Vulkan loader and driver read the environment with getenv on their
    // own threads, which a later setenv could pull the table from under.
    vk_mesa_cache_beside_exe();
    game_host_load();
    mem_init();
    rt_log("version: KEZ Vantor %s, game 1.1.1", RT_VERSION);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    plat_crash_hook(crash_handler);
    plat_end_signals(end_signal);
    rt_trace = rt_trace_parse(cfg_get("KEZ_TRACE"));
    if (cfg_on("KEZ_TIMER_1MS")) plat_timer_1ms();
    rt_log("power: %s", plat_power_full() ? "timer slack 1 ns: timers wake on time, in the background too"
                                          : "the timer slack could not be lowered: timers may wake late");

    RtMode mode;
    if (!rt_configure(argc, argv, &mode)) {
        usage(argc > 0 ? argv[0] : nullptr);
        return RT_EXIT_USAGE;
    }

    if (mode == RT_MODE_RUN || mode == RT_MODE_BOOT) {
        achievements_session_note();
        // A game's run ends on a hang-up or a termination request as on its window's close; a
        // diagnostic mode as the signal ends it.
        if (!plat_hangup_signal(end_on_request))
            rt_log("exit: a hang-up or a termination request (SIGHUP, SIGTERM) ends the program without its saves");
        // A second instance on the profile stops here: before it rotates the running game's log
        // or brings a device up.
        fs_profile_lock();
        // What a killed run was writing there when it ended, now that no other instance writes.
        remove_stale_temps(rt_config()->profile, PROFILE_FILES);
        remove_stale_temps(plat_exe_dir(), PROGRAM_FILES);
        remove_stale_temps(".", PICTURE_FILES, "the working folder");
        if (const char* shots = cfg_get("KEZ_MENU_TEST_DIR")) remove_stale_temps(shots, PICTURE_FILES);
    }
    if (mode == RT_MODE_RUN) {
        rt_log_open();
        rt_boot();
    }
    rt_log_stderr_only();
    switch (mode) {
    case RT_MODE_SELFTEST:
        return selftest();
    case RT_MODE_PROBE_LOADER:
        return probe_loader();
    case RT_MODE_PROBE_CRASH_CALL:
    case RT_MODE_PROBE_CRASH_NULL:
        return probe_crash(mode);
    default:
        rt_boot();
    }
}
