// The processes around the updater: the runtime it waits for, the package's installer it runs and
// follows, and the runtime it starts again, through the platform layer. No shell: every program is
// started with an argument array.
#pragma once

#include <cstddef>
#include <cstdint>

// Waits up to limit_ms for the process pid, started at start (plat_process_start's value), to end.
// 1 when it ended or cannot be waited for (gone, or its id now names another process), 0 when it
// still runs at the limit.
int upd_wait_process(uint32_t pid, uint64_t start, uint32_t limit_ms);

// Runs argv[0] (an absolute path) with argv in folder, without a window, with both outputs into
// one pipe, and hands the output to on_output in blocks as it comes. What it starts is its own:
// once it has ended, whatever it left running is ended too (its process group, or its job), and
// so is all of it when the updater dies. Returns the program's exit code (128 + the signal when
// a signal ended it), -1 when it cannot be started.
int upd_run_installer(const char* const* argv, const char* folder, void (*on_output)(const char*, size_t, void*),
                      void* user);

// Starts exe with no arguments in folder, detached from the updater (it outlives it), and does not
// wait for it. 0 when it started.
int upd_relaunch(const char* exe, const char* folder);

// Sleeps ms milliseconds.
void upd_sleep_ms(uint32_t ms);
