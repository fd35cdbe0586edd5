// Hooks that other subsystems call and that have no effect in this runtime.
#pragma once

#include <cstdint>

#include "present/perfmon.h"  // the performance counters the hooks' callers use

// The game's world time in microseconds; -1: none is known, so nothing starts on a world-time
// threshold.
int64_t frame_step_world_us();

struct Cpu;
struct VkExec;

// Per-present hooks called with the guest registers before a present; empty.
void movie_tick(Cpu* c);
void res_present(Cpu* c);

// No play time and no player profile are kept: the saves at exit and at the update's hand-over
// write nothing.
void playtime_save();
void prof_write();

// The previous-frame motion vectors, the motion survey and the contact shadows are not part of
// this runtime: the frame and pass hooks do nothing and the uniform step hook answers 0.
void vk_mvprev_frame();
void vk_mvsurvey_frame();
int vk_mvprev_step(int stage, int index, uint64_t size);
void vk_contact_pass_begin(VkExec* ex);
void vk_contact_release();
// Per-draw motion hooks of the replay: nothing here.
void vk_mvsurvey_draw(VkExec* ex);
void vk_mvprev_draw(VkExec* ex);
// Pass marks are not made here: begin returns null, end does nothing. (cb: a VkCommandBuffer.)
struct VkPassMark;
typedef struct VkCommandBuffer_T* VkCommandBuffer;
VkPassMark* vk_pass_mark_begin(VkCommandBuffer cb, int kind, uint64_t fence);
void vk_pass_mark_end(VkCommandBuffer cb, const VkPassMark* m);

// No frame-capture tool is attached: never active, so nothing follows a present.
int rdoc_active();
void rdoc_after_present(uint64_t frame);

// Exported for the game library; never set here.
extern int flight_on;
