// Supervisor calls: rt_svc and the calls answered here (process exit, Break, OutputDebugString,
// GetInfo, the main stack's QueryMemory answer); the rest go to the kernel, the guest address
// space and IPC.
#include "core/svc.h"

#include <cstdio>
#include <cstring>

#include "base/cfg.h"
#include "core/crash.h"
#include "core/game_abi.h"
#include "core/hostfn.h"
#include "core/ipc.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "core/ro.h"
#include "base/rt.h"

void (*svc_test_exit_hook)(int code);

namespace {

constexpr uint64_t PROGRAM_ID = 0x0400B7E5A19C2000ull;
constexpr uint64_t DEBUG_STRING_MAX = 65536;
constexpr uint32_t STATE_STACK = 0x0B;
constexpr int BACKTRACE_FRAMES = 31;

struct Svc {
    uint64_t svcs;  // calls of host threads; guest threads count theirs in their records
    uint32_t heap_logs;
    uint32_t phys_fail_logs;
    uint64_t phys_mapped;  // bytes mapped by successful MapPhysicalMemory calls
    uint64_t exc_page;     // GetInfo 20
    PlatOnce mapmem_once;
    int trace_mapmem;
};

Svc S;

struct Name {
    uint32_t imm;
    const char* name;
};
// The names of the reports: every call served, and the calls a game may make that are not.
constexpr Name NAMES[] = {
    {0x01, "SetHeapSize"},
    {0x02, "SetMemoryPermission"},
    {0x03, "SetMemoryAttribute"},
    {0x04, "MapMemory"},
    {0x05, "UnmapMemory"},
    {0x06, "QueryMemory"},
    {0x07, "ExitProcess"},
    {0x08, "CreateThread"},
    {0x09, "StartThread"},
    {0x0A, "ExitThread"},
    {0x0B, "SleepThread"},
    {0x0C, "GetThreadPriority"},
    {0x0D, "SetThreadPriority"},
    {0x0E, "GetThreadCoreMask"},
    {0x0F, "SetThreadCoreMask"},
    {0x10, "GetCurrentProcessorNumber"},
    {0x11, "SignalEvent"},
    {0x12, "ClearEvent"},
    {0x13, "MapSharedMemory"},
    {0x14, "UnmapSharedMemory"},
    {0x15, "CreateTransferMemory"},
    {0x16, "CloseHandle"},
    {0x17, "ResetSignal"},
    {0x18, "WaitSynchronization"},
    {0x19, "CancelSynchronization"},
    {0x1A, "ArbitrateLock"},
    {0x1B, "ArbitrateUnlock"},
    {0x1C, "WaitProcessWideKeyAtomic"},
    {0x1D, "SignalProcessWideKey"},
    {0x1F, "ConnectToNamedPort"},
    {0x21, "SendSyncRequest"},
    {0x22, "SendSyncRequestWithUserBuffer"},
    {0x23, "SendAsyncRequestWithUserBuffer"},
    {0x25, "GetThreadId"},
    {0x26, "Break"},
    {0x27, "OutputDebugString"},
    {0x28, "ReturnFromException"},
    {0x29, "GetInfo"},
    {0x2A, "FlushEntireDataCache"},
    {0x2C, "MapPhysicalMemory"},
    {0x2D, "UnmapPhysicalMemory"},
    {0x2F, "GetLastThreadInfo"},
    {0x32, "SetThreadActivity"},
    {0x33, "GetThreadContext3"},
    {0x34, "WaitForAddress"},
    {0x35, "SignalToAddress"},
    {0x36, "SynchronizePreemptionState"},
    {0x40, "CreateSession"},
    {0x41, "AcceptSession"},
    {0x43, "ReplyAndReceive"},
    {0x44, "ReplyAndReceiveWithUserBuffer"},
    {0x45, "CreateEvent"},
    {0x48, "MapPhysicalMemoryUnsafe"},
    {0x49, "UnmapPhysicalMemoryUnsafe"},
    {0x4B, "CreateCodeMemory"},
    {0x50, "CreateSharedMemory"},
    {0x51, "MapTransferMemory"},
    {0x52, "UnmapTransferMemory"},
    {0x70, "CreatePort"},
    {0x72, "ConnectToPort"},
};

}  // namespace

const char* svc_name(uint32_t imm) {
    for (const Name& n : NAMES)
        if (n.imm == imm) return n.name;
    return "unknown";
}

namespace {

// The report of a call that cannot go on: the call, its registers and the guest call chain.
void svc_report(const Cpu* cpu, uint32_t imm, uint64_t pc, const char* why) {
    fflush(stdout);
    rt_logf("FATAL: svc #%#x %s at %s: %s\n  x0 %#llx x1 %#llx x2 %#llx x3 %#llx\n", imm, svc_name(imm), ldr_describe_text(pc).s,
            why, (unsigned long long)cpu->x[0], (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[2],
            (unsigned long long)cpu->x[3]);
    kern_backtrace(cpu);
}

[[noreturn]] void svc_fatal(const Cpu* cpu, uint32_t imm, uint64_t pc, const char* why) {
    svc_report(cpu, imm, pc, why);
    rt_fatal("svc #%#x %s is not implemented", imm, svc_name(imm));
}

// The stop of a call that is served but cannot go on: the same report, and a last line that
// names the call and what stopped it.
[[noreturn]] void svc_stop(const Cpu* cpu, uint32_t imm, uint64_t pc, const char* why, const char* last) {
    svc_report(cpu, imm, pc, why);
    rt_fatal("%s", last);
}

// Guest memory a call reads (and, with write, writes) is checked before host code touches it: a
// bad address stops the game with the call's report instead of faulting in host code.
[[gnu::noinline]] void guest_check(const Cpu* cpu, uint32_t imm, uint64_t pc, const char* call, const char* what,
                                   uint64_t addr, uint64_t size, int write) {
    if (write ? svc_guest_writable(addr, size) : mem_guest_readable(addr, size)) return;
    char why[128], last[160];
    snprintf(why, sizeof why, "%s %#llx+%#llx is not %s guest memory", what, (unsigned long long)addr,
             (unsigned long long)size, write ? "writable" : "readable");
    snprintf(last, sizeof last, "%s: %s", call, why);
    svc_stop(cpu, imm, pc, why, last);
}

// The guest memory of the kernel's calls that host code reads or writes: handle arrays, mutex,
// key and address words, the memory-information record.
void check_kernel_pointers(const Cpu* c, uint32_t imm, uint64_t pc) {
    constexpr int R = 0, W = 1;
    switch (imm) {
    case 0x06:
        if (c->x[0]) guest_check(c, imm, pc, "QueryMemory", "memory info record", c->x[0], sizeof(RtMemoryInfo), W);
        return;
    case 0x18: {
        // Larger counts and a null array are refused without a read.
        const uint32_t n = (uint32_t)c->x[2];
        if (c->x[1] && n && n <= (uint32_t)KERN_WAIT_MAX)
            guest_check(c, imm, pc, "WaitSynchronization", "handle array", c->x[1], 4ull * n, R);
        return;
    }
    case 0x1A: guest_check(c, imm, pc, "ArbitrateLock", "mutex word", c->x[1], 4, R); return;
    case 0x1B: guest_check(c, imm, pc, "ArbitrateUnlock", "mutex word", c->x[0], 4, W); return;
    case 0x1C:
        guest_check(c, imm, pc, "WaitProcessWideKeyAtomic", "mutex word", c->x[0], 4, W);
        guest_check(c, imm, pc, "WaitProcessWideKeyAtomic", "key word", c->x[1], 4, W);
        return;
    case 0x1D: guest_check(c, imm, pc, "SignalProcessWideKey", "key word", c->x[0], 4, W); return;
    case 0x34: {
        // Type 1 decrements the word; types above 2 are refused without a read.
        const uint32_t type = (uint32_t)c->x[1];
        if (type <= 2) guest_check(c, imm, pc, "WaitForAddress", "address word", c->x[0], 4, type == 1 ? W : R);
        return;
    }
    case 0x35: {
        // Types 1 and 2 change the word; type 0 only wakes.
        const uint32_t type = (uint32_t)c->x[1];
        if (type == 1 || type == 2) guest_check(c, imm, pc, "SignalToAddress", "address word", c->x[0], 4, W);
        return;
    }
    default:
        return;
    }
}

inline void ret(Cpu* c, uint32_t result) { c->x[0] = result; }

void set_heap_size(Cpu* c) {
    uint64_t size = c->x[1], base = 0;
    uint32_t r = mem_set_heap_size(size, &base);
    if ((rt_trace & RT_TRACE_SVC) && __atomic_fetch_add(&S.heap_logs, 1, __ATOMIC_RELAXED) < 32)
        rt_log("svc: SetHeapSize %#llx (%llu MiB) -> result %#x at %#llx", (unsigned long long)size,
               (unsigned long long)(size >> 20), r, (unsigned long long)base);
    ret(c, r);
    if (r == 0) c->x[1] = base;
}

void read_mapmem_setting(void*) { S.trace_mapmem = cfg_bool("KEZ_TRACE_MAPMEM"); }

void map_memory(Cpu* c) {
    uint64_t dst = c->x[0], src = c->x[1], size = c->x[2];
    uint64_t ms, msize;
    kern_main_stack(&ms, &msize);
    uint32_t r;
    if (msize && dst < ms + msize && dst + size > ms)
        r = MEM_ERR_STATE;  // never over the main thread's stack
    else
        r = mem_map(dst, src, size);
    plat_once(&S.mapmem_once, read_mapmem_setting, nullptr);
    if (S.trace_mapmem)
        rt_log("svc MapMemory %#llx <- %#llx size %#llx: %#x", (unsigned long long)dst, (unsigned long long)src,
               (unsigned long long)size, r);
    ret(c, r);
}

// The main thread's stack is one read-write stack region; free regions around it stop at it.
void main_stack_adjust(uint64_t addr, RtMemoryInfo* mi) {
    uint64_t ms, msize;
    kern_main_stack(&ms, &msize);
    if (!msize) return;
    uint64_t me = ms + msize;
    if (addr >= ms && addr < me) {
        *mi = RtMemoryInfo{ms, msize, STATE_STACK, 0, MEM_PERM_RW, 0, 0, 0};
        return;
    }
    if (mi->state != MEM_STATE_FREE) return;
    uint64_t end = mi->base + mi->size;
    if (addr >= me && mi->base < me) {
        mi->base = me;
        mi->size = end - me;
    } else if (addr < ms && end > ms) {
        mi->size = ms - mi->base;
    }
}

void query_memory(Cpu* c) {
    uint64_t out = c->x[0], addr = c->x[2];
    RtMemoryInfo mi{};
    uint32_t r = mem_query(addr, &mi);
    main_stack_adjust(addr, &mi);
    if (r == 0 && out) memcpy((void*)(uintptr_t)out, &mi, sizeof mi);
    ret(c, r);
    c->x[1] = 0;
}

void exit_process(uint64_t pc) {
    rt_log("guest ExitProcess at %s; exiting", ldr_describe_text(pc).s);
    rt_exit_saves();
    ro_capture_end();
    fflush(nullptr);
    if (svc_test_exit_hook) {
        svc_test_exit_hook(0);
        return;
    }
    plat_exit(0);
}

void guest_break(Cpu* c, uint32_t imm, uint64_t pc) {
    uint64_t reason = c->x[0], buf = c->x[1], size = c->x[2];
    uint32_t result = 0;
    if (buf && size >= 4 && mem_guest_readable(buf, 4)) memcpy(&result, (const void*)(uintptr_t)buf, 4);
    rt_log("guest Break reason %#llx result %#x at %s", (unsigned long long)reason, result, ldr_describe_text(pc).s);
    if (reason & 0x80000000ull) {
        ret(c, 0);
        return;
    }
    char last[96];
    snprintf(last, sizeof last, "Break: the SDK aborted (reason %#llx, result %#x)", (unsigned long long)reason, result);
    svc_stop(c, imm, pc, "Break (the SDK aborted)", last);
}

void output_debug_string(Cpu* c, uint32_t imm, uint64_t pc) {
    uint64_t text = c->x[0], len = c->x[1];
    if (len > DEBUG_STRING_MAX) {
        char last[96];
        snprintf(last, sizeof last, "OutputDebugString: debug string of %#llx bytes, longer than 64 KiB",
                 (unsigned long long)len);
        svc_stop(c, imm, pc, "debug string longer than 64 KiB", last);
    }
    if (len) guest_check(c, imm, pc, "OutputDebugString", "debug string", text, len, 0);
    fflush(stdout);
    rt_log_raw((const char*)(uintptr_t)text, len);
    ret(c, 0);
}

uint64_t exception_context() {
    uint64_t p = __atomic_load_n(&S.exc_page, __ATOMIC_ACQUIRE);
    if (p) return p;
    void* page = mem_kernel_alloc(0x1000, 0x1000);
    uint64_t mine = (uint64_t)(uintptr_t)page, expected = 0;
    if (__atomic_compare_exchange_n(&S.exc_page, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return mine;
    mem_kernel_free(page, 0x1000);
    return expected;
}

void get_info(Cpu* c, uint32_t imm, uint64_t pc) {
    uint32_t id = (uint32_t)c->x[1], handle = (uint32_t)c->x[2];
    uint64_t sub = c->x[3], v = 0;
    if (!mem_info(id, &v)) {
        switch (id) {
        case 0: v = KERN_CORE_MASK; break;
        case 1: v = 0x0FFFFFFFF0000000ull; break;
        case 8: case 10: case 25: case 26: case 27: case 29: case 30: case 31: case 32: v = 0; break;
        case 11:
            if (!plat_random(&v, sizeof v)) rt_fatal("GetInfo 11: no random bytes from the system");
            break;
        case 18: v = PROGRAM_ID; break;
        case 20: v = exception_context(); break;
        case 23: v = 1; break;
        case 24: {
            uint64_t live = kern_threads_created();
            v = live < 96 ? 96 - live : 0;
            break;
        }
        case 33: v = 4096; break;
        default: {
            char why[96], last[128];
            snprintf(why, sizeof why, "GetInfo id %u (handle %#x, sub id %#llx)", id, handle, (unsigned long long)sub);
            snprintf(last, sizeof last, "GetInfo: id %u is not answered (handle %#x, sub id %#llx)", id, handle,
                     (unsigned long long)sub);
            svc_stop(c, imm, pc, why, last);
        }
        }
    }
    ret(c, 0);
    c->x[1] = v;
}

void map_physical(Cpu* c) {
    uint64_t addr = c->x[0], size = c->x[1];
    uint32_t r = mem_map_physical(addr, size);
    if (r == 0) {
        __atomic_add_fetch(&S.phys_mapped, size, __ATOMIC_RELAXED);
    } else if (__atomic_fetch_add(&S.phys_fail_logs, 1, __ATOMIC_RELAXED) < 16) {
        rt_log("[RED] svc: MapPhysicalMemory %#llx+%#llx failed (%#llx), %lld MiB mapped so far",
               (unsigned long long)addr, (unsigned long long)size, (unsigned long long)r,
               (long long)(__atomic_load_n(&S.phys_mapped, __ATOMIC_RELAXED) >> 20));
    }
    ret(c, r);
}

[[gnu::noinline]] void svc_trace(const Cpu* c, uint32_t imm, uint64_t pc) {
    rt_log("svc %#x at %s x0=%#llx x1=%#llx x2=%#llx x3=%#llx", imm, ldr_describe_text(pc).s, (unsigned long long)c->x[0],
           (unsigned long long)c->x[1], (unsigned long long)c->x[2], (unsigned long long)c->x[3]);
}

// The calls answered here; out of line, so that the kernel's trivial calls do not pay for its frame.
[[gnu::noinline]] void svc_here(Cpu* c, uint32_t imm, uint64_t pc) {
    switch (imm) {
    case 0x01: set_heap_size(c); return;
    case 0x02: ret(c, mem_set_permission(c->x[0], c->x[1], (uint32_t)c->x[2])); return;
    case 0x03: ret(c, mem_set_attribute(c->x[0], c->x[1], (uint32_t)c->x[2], (uint32_t)c->x[3])); return;
    case 0x04: map_memory(c); return;
    case 0x05: ret(c, mem_unmap(c->x[0], c->x[1], c->x[2])); return;
    case 0x06: query_memory(c); return;
    case 0x07: exit_process(pc); return;
    case 0x15: case 0x1F: case 0x21: case 0x22:
        if (!ipc_svc(c, imm)) svc_fatal(c, imm, pc, "not handled by ipc");
        return;
    case 0x26: guest_break(c, imm, pc); return;
    case 0x27: output_debug_string(c, imm, pc); return;
    case 0x29: get_info(c, imm, pc); return;
    case 0x2C: map_physical(c); return;
    case 0x2D: ret(c, mem_unmap_physical(c->x[0], c->x[1])); return;
    default: svc_fatal(c, imm, pc, "not implemented");
    }
}

void svc_body(Cpu* c, uint32_t imm, uint64_t pc) {
    if (RtThread* t = c->thread)
        __atomic_store_n(&t->svcs, t->svcs + 1, __ATOMIC_RELAXED);  // only this thread writes it
    else
        __atomic_add_fetch(&S.svcs, 1, __ATOMIC_RELAXED);
    if (rt_trace & RT_TRACE_SVC) svc_trace(c, imm, pc);
    check_kernel_pointers(c, imm, pc);
    if (kern_svc(c, imm)) return;
    svc_here(c, imm, pc);
}

}  // namespace

extern "C" void rt_svc(Cpu* cpu, uint32_t imm, uint64_t pc) {
    RtThread* t = cpu->thread;
    if (t) {
        if (__atomic_load_n(&t->preempt, __ATOMIC_RELAXED)) kern_checkpoint();
        // The caller's questions about itself, while no call is traced: no pointer to check,
        // nothing that blocks, so no further call and no host_depth step (the call ends as it
        // would with the depth back at 0).
        if (!(rt_trace & RT_TRACE_SVC) && kern_svc_self(cpu, t, imm)) {
            __atomic_store_n(&t->svcs, t->svcs + 1, __ATOMIC_RELAXED);  // only this thread writes it
            if (kern_host_track && t->host_depth == 0 && __atomic_load_n(&t->preempt, __ATOMIC_RELAXED))
                kern_host_left(t);
            return;
        }
    }
    if (!kern_host_track || !t) {
        svc_body(cpu, imm, pc);
        return;
    }
    t->host_depth++;
    svc_body(cpu, imm, pc);
    if (--t->host_depth == 0 && __atomic_load_n(&t->preempt, __ATOMIC_RELAXED)) kern_host_left(t);
}

int svc_guest_writable(uint64_t addr, uint64_t size) {
    if (!mem_guest_readable(addr, size)) return 0;
    const uint64_t end = addr + (size ? size : 1);
    for (uint64_t a = addr; a < end;) {
        uint64_t e = end;
        int st = plat_mem_state((const void*)(uintptr_t)a, end, &e);
        if (e <= a) return 0;
        // A read-only page of a frozen granule opens at the first write; one thawed since reads
        // read-write the second time.
        if (st == PLAT_PROT_READ) {
            bool frozen = true;
            for (uint64_t g = a & ~(MEM_GRANULE - 1); g < e && frozen; g += MEM_GRANULE) frozen = mem_frozen(g);
            if (frozen) st = PLAT_PROT_RW;
            else if (plat_mem_state((const void*)(uintptr_t)a, end, &e) == PLAT_PROT_RW) st = PLAT_PROT_RW;
        }
        // Readable already, so a reserved page is a lazily committed heap page, which the first
        // touch commits read-write.
        if (st != PLAT_PROT_RW && st != PLAT_MEM_RESERVED) return 0;
        a = e;
    }
    return 1;
}

RtStats rt_stats() {
    return RtStats{__atomic_load_n(&S.svcs, __ATOMIC_RELAXED) + kern_thread_svcs(), kern_threads_created(),
                   hostfn_calls()};
}

void kern_backtrace(const Cpu* cpu) {
    rt_logf("  lr %s\n", ldr_describe_text(cpu->x[30]).s);
    uint64_t ret[BACKTRACE_FRAMES];
    const int n = crash_guest_frames(cpu->x[29], ret, BACKTRACE_FRAMES);
    for (int i = 0; i < n; i++) rt_logf("  guest frame %2d: %s\n", i, ldr_describe_text(ret[i]).s);
}
