// The processes around the updater: the runtime it waits for, the package's installer it runs and
// follows, and the runtime it starts again. No shell: every program is started by posix_spawn with
// an argument array.
#pragma once

#include <cstddef>

// Waits up to limit_ms for the process pid to end (through a pidfd, else by probing it). 1 when it
// ended or cannot be waited for (already gone), 0 when it still runs at the limit.
int upd_wait_process(unsigned pid, int limit_ms);

// Runs argv[0] with argv in folder, in a process group of its own, with both outputs into a pipe,
// and hands the output to on_output in blocks as it comes. When the program ends, the rest of its
// group is killed. Returns the program's exit code (128 + the signal when a signal ended it), -1
// when it cannot be started.
int upd_run_installer(const char* const* argv, const char* folder, void (*on_output)(const char*, size_t, void*),
                      void* user);

// Starts exe with no arguments in folder, in a session of its own, and does not wait for it.
int upd_relaunch(const char* exe, const char* folder);

// Sleeps ms milliseconds.
void upd_sleep_ms(int ms);
