// The descriptor code's own file-level state, shared by its two source files and nothing else
// (other modules use vk_exec_desc.h): vk_exec_desc.cpp binds (descriptor sets, the buffer
// sources), vk_exec_desc_tex.cpp resolves textures (views, the memo, depth twins) and makes the
// placeholder resources.
//
// Locks: none of their own. SINK is made once with the placeholders (dummies_init_once, under its
// once-guard) before any draw binds, and only read afterwards; tls_twin belongs to the calling
// thread; the switches knob_once reads are relaxed atomics (two first readers read the same
// setting).
//
// The names live in namespace vk_exec_desc_int so that they meet no other module's at link time.
#pragma once

#include <atomic>

#include "gpu/replay/vk_exec_desc.h"

namespace vk_exec_desc_int {

typedef unsigned long long ull;

// The setting KEZ_<name> through rt_knob (def when unset), read once into *v (-1 until read).
// vk_exec_desc.cpp.
int knob_once(std::atomic<int>* v, const char* name, const char* def);

// The write sinks desc_sinks gives (vk_exec_desc_tex.cpp): ssbo_info's fallback for a written
// storage buffer, and the view bind_resources gives a written storage texel buffer.
extern DescSinks SINK;

// While set, compare-sampled colour depth copies go through depth twins (vk_exec_desc_tex.cpp):
// bind_resources sets it around a dispatch's bindings, desc_twin_dispatch for whatever the caller
// binds next.
extern thread_local constinit int tls_twin;

}  // namespace vk_exec_desc_int
