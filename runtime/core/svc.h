// Supervisor calls: the exported entry rt_svc (declared in game_abi.h) is the preemption
// checkpoint and host-depth bookkeeping of the calling thread, then a dispatcher over the calls
// the runtime serves: the kernel's, the guest address space's, IPC, and process exit, debugging
// and information calls answered here. Any other call stops the process with a named report.
#pragma once

#include <cstdint>

#include "core/cpu.h"

struct RtStats {
    uint64_t svcs;        // supervisor calls served
    uint64_t threads;     // live guest thread records
    uint64_t host_calls;  // host-function calls
};
RtStats rt_stats();

// A supervisor call's name for reports: every call served has one, and so have the calls a game
// may make that are not served; "unknown" for any other number.
const char* svc_name(uint32_t imm);

// Writes the guest call chain (link register, then the frame-pointer chain from x29) to the log.
void kern_backtrace(const Cpu* cpu);

// 1 when host code may read and write [addr, addr + size) of guest memory for a call.
int svc_guest_writable(uint64_t addr, uint64_t size);

// Test hook: when set, ExitProcess calls it with 0 instead of ending the process.
extern void (*svc_test_exit_hook)(int code);
