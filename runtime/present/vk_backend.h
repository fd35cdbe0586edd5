// The Vulkan back end of the replay engine: its table serves the operations built so far (pools,
// texture registrations, submissions through the replay walk, fences, presents, texel transfers,
// guest writes and reads), in one of two modes chosen once a run: replay on the submitting thread,
// or on the "vk replay" thread behind a queue (KEZ_REPLAY_ASYNC); see vk_backend.cpp.
#pragma once

#include <cstdint>

#include "nvn/nvn_backend.h"

extern const GfxBackend gfx_vulkan_backend;

// The replay mode, decided on the first call from KEZ_REPLAY_ASYNC and logged once: 0 replays
// on the submitting thread, 1 on the "vk replay" thread.
int vk_replay_async();
// The one road into replay: starts the Vulkan side, waits until the present thread is idle, runs
// the texture cache's per-submission step and submits; returns the timeline value it signals.
uint64_t submit_sync(const uint64_t* handles, int n);

// ---- the asynchronous replay queue ----

// One queued unit of work, copied by value into and out of the queue.
enum : int { RI_SUBMIT = 0, RI_PRESENT = 1, RI_RELEASE = 2 };
struct ReplayItem {
    int kind;
    int n;               // submit: command handles
    int has_crop;        // present: crop holds a rectangle
    int crop[4];         // present: x, y, width, height of the window's crop
    uint64_t value;      // timeline value reserved at queueing (submit, present); 0 for a release
    uint64_t submit_no;  // submit: the front end's submission number
    uint64_t at;         // present: display time, ns
    uint64_t queued;     // present: when the game presented, ns
    uint64_t* h;         // submit: the item's own copy of the handles (null when n is 0)
    const tex_t* tex;    // present: the game's texture; release: the item's own copy of the record
};

// Why a back-end operation waited for the queue; indexes of the statistics.
enum : int {
    DR_POOL_FINI = 0,
    DR_MAP_VIRTUAL = 1,
    DR_TEX_RELEASE = 2,
    DR_PROG_RELEASE = 3,
    DR_FINISH = 4,
    DR_READ_TEXELS = 5,
    DR_WRITE_TEXELS = 6,
    DR_GUEST_READ = 7,
    DR_FRAME = 8,
    DR_FULL = 9,
    DR_CHECK = 10,
    DR_COUNT = 11,
};

// Queues a copy of the item (blocking, with the core given up, while 1024 items wait) and returns
// the timeline value reserved for it, 0 for a release. Starts the "vk replay" thread on first use.
uint64_t replay_enqueue(ReplayItem* it);
// Returns once the queue is empty and the replay thread idle; at once unless this back end is
// active in the asynchronous mode.
void replay_drain(int why);

// The queue's counters: the drain reasons of the current statistics period, the replay check's
// totals of the run and the queue's state.
struct VkReplayStats {
    uint64_t calls[DR_COUNT], waits[DR_COUNT], ns[DR_COUNT];
    uint64_t ck_reads, ck_diff, ck_diff_unexplained, ck_diff_idle;
    uint64_t presents_queued, presents_done, submit_done, game_frames;
    int queued, busy;
};
void vk_replay_stats(VkReplayStats* out);
// The text of the statistics line after "vk: replay queue at frame N:" (out holds 1024 bytes): the
// reasons with activity, separated by semicolons, and the check's totals when it examined reads;
// " no waits" when there is neither.
void vk_replay_line(const VkReplayStats* s, char* out);

// Test seams, set before the first queued item (null fields keep the default): what the replay
// thread runs for a submission (submit_sync) and for a present (the present step of vk_present).
struct VkReplaySeams {
    uint64_t (*submit)(const uint64_t* handles, int n);
    void (*present)(const tex_t* t, const int* crop, uint64_t at_ns, uint64_t queued, uint64_t frame, uint64_t value);
};
void vk_replay_seams(const VkReplaySeams* s);
