// The diagnostic write watch: hardware write watchpoints on up to 32 bytes of guest memory (a
// fixed range, or the start of the first uniform buffer bound at a chosen constant bank), every
// write logged with the translated functions that made it, and the hooks through which the
// graphics front end logs the copies, binds and submissions that touch the range, all within a
// window of frames and under a line limit (KEZ_WATCH, KEZ_WATCH_KEY, KEZ_WATCH_FRAMES,
// KEZ_WATCH_FROM, KEZ_WATCH_LOG).
#pragma once

#include <cstdint>

#include "base/log.h"
#include "platform/platform.h"

// 1 while the watch is on; the command recorder tests it before calling the hooks.
extern "C" int32_t diag_watch_on;

// Reads KEZ_WATCH and arms the watch; called once by the boot.
void diag_watch_init();
// A uniform buffer was bound at bank index (the bank number minus 3).
void diag_watch_uniform(int bank_index, uint64_t address, uint64_t size);
// Whether [address, address + size) (size 0 counts as 1) overlaps the armed range.
int diag_watch_hits(uint64_t address, uint64_t size);
// Command buffers that touched the range while recording, and the handles they produced.
void diag_watch_mark_cmd(const void* cmdbuf);
void diag_watch_end_cmd(const void* cmdbuf, uint64_t handle);
void diag_watch_submit(const uint64_t* handles, int n);
// A watch line, within the window and under the line limit.
void diag_watch_note(const char* fmt, ...) RT_PRINTF(1, 2);
// F12 in the game window: in key mode, the frames that follow are logged.
void diag_watch_key();

// The platform's hit hook: a write to watched slot index by the instruction before rip, with the
// start addresses of the host functions on the writer's stack, innermost first.
void diag_watch_hit(int slot, uint64_t rip, const uint64_t* starts, int count);

// Test seams: the arming call (plat_hw_watch in normal runs), and a reset of the settings and
// state read once so that a test can set up the watch again.
extern int (*diag_watch_arm)(const uint64_t* addr, const int* len, int n, PlatWatchFn fn);
void diag_watch_reset();
