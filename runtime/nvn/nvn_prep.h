// Submission preparation: between the game's queue submission and the back end's submit, every
// handle is checked to be a live command copy, stamped with the submission's number, and its
// deferred binds (handle arrays and buffer ranges the game rewrites after recording) are read
// again from guest memory. With asynchronous replay, a recording an unreplayed submission still
// reads is cloned first.
#pragma once

#include <cstdint>

// 1 when the active back end replays on a thread of its own: its replay_async, 0 when it has
// none (gfx.cpp).
int gfx_replay_async();
// The number of the last submission whose replay has finished: the active back end's
// replayed_submits, nvn_sync_replayed() when it has none (gfx.cpp).
uint64_t gfx_replayed_submits();
// The synchronous answer, for back ends too: while synchronous submissions are still in the back
// end, the oldest of them minus 1, else nvn_submit_count().
uint64_t nvn_sync_replayed();

// Synchronous preparation: counts the submission, checks and stamps the handles and resolves
// their deferred binds. Answers the submission's number, which stays in flight (holding back
// gfx_replayed_submits' default) until nvn_submit_finished.
uint64_t nvn_submit_prepare(const uint64_t* handles, int n);
void nvn_submit_finished(uint64_t number);
// Asynchronous preparation, under the caller's submit lock: writes the handles to submit to out.
void nvn_submit_prepare_async(const uint64_t* handles, uint64_t* out, int n);
// Resolves the deferred binds of the records from p to their END; answers the binds read.
int resolve_deferred(const uint8_t* p, int depth);

// Counters of the deferred binds and clones.
struct NvnPrepStats {
    uint64_t reads, changed, buf_changed;
};
NvnPrepStats nvn_prep_stats();
