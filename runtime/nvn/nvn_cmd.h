// NVN command buffers: the host record kept in the game's 160-byte NVNcommandBuffer, the record
// writer every recorder goes through, the recording buffers with their cache, the emulated
// command and control memory accounts, and the game's memory callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cpu.h"
#include "nvn/nvn_ops.h"

// The host record at the start of the game's NVNcommandBuffer. The game's own command and control
// memory are only accounted here, never written: records go to a host buffer [seg, end).
struct cmd_t {
    uint32_t magic;      // NVN_MAGIC_CMDB while initialised, 0 after Finalize
    uint32_t recording;  // 1 between BeginRecording and EndRecording
    uint8_t* cur;        // where the next record goes
    uint64_t guest_flags;
    uint8_t* end;  // end of the recording buffer
    uint64_t inline_cur;
    uint64_t inline_end;
    uint64_t cb;       // the game's memory callback, 0 for none
    uint64_t cb_data;  // its data pointer
    void* dev;
    uint8_t* seg;      // start of the recording buffer, null before the first record
    uint64_t ctl;      // control memory the game added last
    uint64_t ctl_size;
    uint64_t game_size;  // command memory the game added last
    uint64_t cmd_base;   // its GPU address
    uint64_t cmd_used;   // record bytes appended since that memory was added
    uint64_t ctl_used;   // emulated control memory used: 64 bytes per ended recording
    uint64_t rec_start;  // cmd_used when the current recording began
    uint64_t hw_used;    // emulated command memory used since it was added
    uint64_t hw_next;    // emulated size of the next record; 0: the record's own size;
                         // NVN_HW_NONE: none at all
};
// Fits the game's storage with 8 bytes to spare.
static_assert(sizeof(cmd_t) == 152 && sizeof(cmd_t) <= NVN_COMMAND_BUFFER_STORAGE);
static_assert(offsetof(cmd_t, cur) == 8 && offsetof(cmd_t, end) == 24 && offsetof(cmd_t, cb) == 48);
static_assert(offsetof(cmd_t, seg) == 72 && offsetof(cmd_t, ctl) == 80 && offsetof(cmd_t, game_size) == 96);
static_assert(offsetof(cmd_t, hw_used) == 136 && offsetof(cmd_t, hw_next) == 144);

// hw_next for a record that takes no emulated command memory (an empty bind list).
inline constexpr uint64_t NVN_HW_NONE = ~0ull;

// Memory callback events, as the game's callback receives them.
enum : int {
    NVN_COMMAND_BUFFER_MEMORY_EVENT_OUT_OF_COMMAND_MEMORY = 0,
    NVN_COMMAND_BUFFER_MEMORY_EVENT_OUT_OF_CONTROL_MEMORY = 1,
};

// Appends one record of op with a zero-filled payload of the given length and returns the
// payload for the caller to fill; valid until the next record. Takes hw_next as the emulated size
// and may first call the game's memory callback (guest threads only).
void* rec(cmd_t* o, uint32_t op, size_t payload);
// Makes room for need more bytes in the recording buffer; fatal when it cannot grow for 30 s.
void cmd_reserve(cmd_t* o, size_t need);
// Calls the game's memory callback for event 0 (command) or 1 (control) with the minimum size,
// unless there is none or the kind is disabled; the caller's registers are kept. Runs guest code
// that re-enters the front end: call it holding no lock of the front end.
void memory_event(Cpu* cpu, cmd_t* o, int event, size_t min);
// Disables (disabled != 0) or enables the callback kinds (1 command, 2 control, 3 both).
void cb_set_disabled(cmd_t* o, uint32_t kind, int disabled);
// realloc that waits for memory: frees the spare buffers, logs, retries every 10 ms; null after
// 30 s. Takes the buffer cache's lock (and the copy cache's): call it holding neither.
void* realloc_wait(void* old, size_t n, const char* what);

// Frees the spare blocks of the recording copies' cache; realloc_wait calls it when memory runs
// out. This default does nothing; the recording copies' module replaces it.
void copy_cache_free();

// 1 when KEZ_CMD_MEM_CB lets the memory callback run in the middle of a recording.
int nvn_cmd_mem_cb_on();

// For tests: the allocator realloc_wait uses (null restores realloc) and its time limit in ms
// (0 restores 30,000).
typedef void* (*nvn_realloc_fn)(void* old, size_t n);
void nvn_cmd_alloc_seam(nvn_realloc_fn fn, uint64_t timeout_ms);
// For tests: how the game's callback is called (null restores rt_call on the thread's Cpu).
typedef void (*nvn_cb_call_fn)(Cpu* cpu, uint64_t fn, uint64_t obj, uint64_t event, uint64_t min, uint64_t data);
void nvn_cmd_call_seam(nvn_cb_call_fn fn);
// For tests: the sizes of the cached recording buffers (at most max of them) and their count; and
// emptying the cache.
int nvn_cmd_cached(size_t* sizes, int max);
void nvn_cmd_cache_clear();
