// Parallel pass slices of the replay. Not built yet: no pass is ever collected, so every record is
// handled by the walk itself; the counters stay at zero and no worker starts.
#include "vk_exec_par.h"

#include <cstring>

int par_pass_tried;
uint32_t par_pass_draws;
int par_pass_secondary;
int par_restart;

int par_take(VkExec*, const op_hdr*) { return 0; }
void par_flush(VkExec*) {}
int par_draw(VkExec*, const op_hdr*) { return 0; }

void par_perf_read(ParPerf* out) { memset(out, 0, sizeof *out); }
int par_threads() { return -1; }
int par_workers_running() { return 0; }
int par_nslices() { return 0; }
int par_published() { return 0; }
int par_current_slice() { return -1; }
int par_slice_draws(int) { return 0; }
uint64_t par_sig() { return 1; }
ParHist* par_find(uint64_t, int) { return nullptr; }
uint64_t par_piece_key(uint64_t sig, int) { return sig | 1; }
void par_pass_ended(VkExec*, uint32_t) {}
void par_publish() {}
void par_start_workers() {}
void par_wake_workers() {}
void par_worker(void*) {}
int par_record(int, ParPool*, VkExec*, DrawCtx*) { return 0; }
void par_done(void*) {}
int par_in_slice() { return 0; }
void par_hazard_hit() {}
void par_seams(const ParSeams*) {}
void par_settings_again() {}
void par_collect_begin(VkExec*, uint64_t, int) {}
