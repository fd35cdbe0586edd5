// Processes, through the platform layer: the installer is a child whose output is read (its own
// process group on Linux, a job object that ends with the updater on Windows); the runtime is
// started detached. The test seam (updater.h) takes the place of the waits and the sleeps.
#include "upd_proc.h"

#include "platform/platform.h"
#include "updater.h"

namespace {

// How long a read of the installer's output waits before looking whether the installer ended
// (its children may hold the pipe open after it).
constexpr uint32_t READ_SLICE_MS = 200;

}  // namespace

void upd_sleep_ms(uint32_t ms) {
    if (const UpdSeam* s = upd_seam_now(); s && s->sleep) return s->sleep(ms);
    plat_sleep_ms(ms);
}

int upd_wait_process(uint32_t pid, uint64_t start, uint32_t limit_ms) {
    if (const UpdSeam* s = upd_seam_now(); s && s->wait) return s->wait(pid, start, limit_ms);
    return plat_process_wait_end(pid, start, limit_ms);
}

int upd_run_installer(const char* const* argv, const char* folder, void (*on_output)(const char*, size_t, void*),
                      void* user) {
    PlatChild c;
    // Its input is the updater's own, as a program started from it would have.
    if (!plat_child_start(argv[0], argv, &c, folder, 1)) return -1;
    // Blocks of 1 KiB, as they come, until every writer closed the pipe. Once the installer has
    // ended, what it left running is ended: nothing of it outlives it, and a child still holding
    // the pipe cannot keep the updater waiting.
    const uint32_t pid = (uint32_t)c.pid;
    if (const UpdSeam* s = upd_seam_now(); s && s->installer_started) s->installer_started(pid);
    int code = -1;
    bool ended = false;
    char buf[1024];
    for (;;) {
        const int64_t n = plat_child_read(&c, buf, sizeof buf, READ_SLICE_MS);
        if (n > 0) {
            on_output(buf, (size_t)n, user);
            continue;
        }
        if (n == 0) break;
        if (!ended && plat_child_ended(&c)) {
            ended = true;
            code = plat_child_exit_code(&c);
            plat_child_kill(&c);
        }
    }
    if (!ended) {
        // The output ended first: the installer itself is waited for without limit.
        while (!plat_child_ended(&c)) plat_process_wait_end(pid, 0, 60000);
        code = plat_child_exit_code(&c);
    }
    plat_child_close(&c);
    return code < 0 ? 1 : code;
}

int upd_relaunch(const char* exe, const char* folder) {
    const char* argv[] = {exe, nullptr};
    return plat_start_detached(argv, folder) ? 0 : -1;
}
