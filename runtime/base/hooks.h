// Hooks that other subsystems call and that have no effect in this runtime.
#pragma once

#include <cstdint>

// The game's world time in microseconds; -1: none is known, so nothing starts on a world-time
// threshold.
int64_t frame_step_world_us();

struct Cpu;

// Per-present hooks called with the guest registers before a present; empty.
void movie_tick(Cpu* c);
void res_present(Cpu* c);

// No play time and no player profile are kept: the saves at exit and at the update's hand-over
// write nothing.
void playtime_save();
void prof_write();

// The contact shadows are not part of this runtime: their strength is 0, and there is nothing
// to flush before transfers and dispatches nor to release with the presenter's objects.
int vk_contact_strength();
void vk_contact_flush();
void vk_contact_release();
// Per-draw motion hooks of the replay: nothing here.
struct VkExec;
void vk_mvsurvey_draw(VkExec* ex);
void vk_mvprev_draw(VkExec* ex);
// Pass marks are not made here: begin returns null, end does nothing. (cb: a VkCommandBuffer.)
struct VkPassMark;
typedef struct VkCommandBuffer_T* VkCommandBuffer;
VkPassMark* vk_pass_mark_begin(VkCommandBuffer cb, int kind, uint64_t fence);
void vk_pass_mark_end(VkCommandBuffer cb, const VkPassMark* m);

// No variant of any feature is selected by an A/B switch here: 0.
int rt_ab();

// Exported for the game library; never set here.
extern int flight_on;
