// The host the renderer runs on inside the update fuzz target: the few runtime services its
// modules call, without the kernel, the IPC layer, the memory module or a sound device. A fatal
// stop returns to the target (audren_fuzz_fatal); the guest's space is the target's mapping
// (audren_guest.h), of which the target may take the upper half away for a while.
#include <setjmp.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_output.h"
#include "audren_fuzz_host.h"
#include "core/ipc.h"
#include "core/kernel.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "start.h"
#include "core/svc.h"

uint32_t rt_trace = RT_TRACE_IPC | RT_TRACE_AUDIO;
jmp_buf* audren_fuzz_fatal;
int audren_fuzz_channels = 2;
uint64_t audren_fuzz_guest_end = AUDREN_FUZZ_GUEST + AUDREN_FUZZ_GUEST_RW + AUDREN_FUZZ_GUEST_RO;
uint64_t audren_fuzz_generation;

namespace {

char g_line[2048];
volatile float g_sink;  // what the output's stand-ins read, so that every sample is read

bool inside(uint64_t addr, uint64_t size, uint64_t end) {
    const uint64_t n = size ? size : 1;
    return addr >= AUDREN_FUZZ_GUEST && addr < end && n <= end - addr;
}

void read_floats(const float* p, size_t n) {
    float s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    g_sink = s;
}

}  // namespace

void rt_log(const char* fmt, ...) {
    va_list a;
    va_start(a, fmt);
    vsnprintf(g_line, sizeof g_line, fmt, a);
    va_end(a);
}

void rt_fatal(const char* fmt, ...) {
    va_list a;
    va_start(a, fmt);
    const int n = vsnprintf(g_line, sizeof g_line, fmt, a);
    va_end(a);
    if (n <= 0 || !audren_fuzz_fatal) abort();
    longjmp(*audren_fuzz_fatal, 1);
}

// Requests never reach the renderer here: the target calls the update itself.
void ipc_backtrace() {}
const void* ipc_arg(const IpcRequest*, uint32_t, uint32_t) { abort(); }
void* ipc_guest(uint64_t, uint64_t) { abort(); }
void ipc_handle_closed(int, void*) { abort(); }
void ipc_out(IpcResponse*, const void*, uint32_t) { abort(); }
uint32_t ipc_session_new(const char*, IpcHandler, void*, void (*)(void*)) { abort(); }
void ipc_unimplemented(IpcSession*, const IpcRequest*) { abort(); }

int kern_core_away() { return 0; }
void kern_core_back(int*) {}
uint32_t kern_event_new() { return 1; }
uint32_t kern_event_readable(uint32_t h) { return h; }
void kern_event_signal(uint32_t) {}
void kern_handle_close(uint32_t) {}
void* kern_handle_hold(uint32_t, int) { abort(); }
uint64_t kern_now_ns() {
    static uint64_t now;
    return now += 5000000;
}

int mem_guest_range(uint64_t addr, uint64_t size) { return inside(addr, size, audren_fuzz_guest_end); }
int mem_guest_readable(uint64_t addr, uint64_t size) { return inside(addr, size, audren_fuzz_guest_end); }
int svc_guest_writable(uint64_t addr, uint64_t size) {
    const uint64_t rw = AUDREN_FUZZ_GUEST + AUDREN_FUZZ_GUEST_RW;
    return inside(addr, size, audren_fuzz_guest_end < rw ? audren_fuzz_guest_end : rw);
}
uint64_t mem_generation() { return audren_fuzz_generation; }
uint64_t mem_hold() { return audren_fuzz_generation; }
void mem_release() {}

// One thread: the target renders the periods itself.
void plat_mutex_init(PlatMutex*) {}
void plat_mutex_lock(PlatMutex*) {}
void plat_mutex_unlock(PlatMutex*) {}
PlatThread* plat_thread_new(PlatThreadFn, void*, const char*) {
    static char thread;
    return (PlatThread*)(void*)&thread;
}
void plat_thread_join(PlatThread*) {}
int plat_thread_priority(int) { return 1; }
void plat_wait_ns(uint64_t) {}

// No device: what would go to it is read.
int output_channels() { return audren_fuzz_channels; }
int configured_prefill_blocks() { return 6; }
void output_open(Mixer*, int) {}
void output_close(Mixer*) {}
int output_push(Mixer* m, const float* frames, int n) {
    read_floats(frames, (size_t)n * (size_t)m->channels);
    return 1;
}
void sink_dump(const float* raw, int frames) { read_floats(raw, 2 * (size_t)frames); }
void level_note(Mixer* m, uint64_t, const float* out, int frames) { read_floats(out, (size_t)frames * (size_t)m->channels); }
int64_t audio_output_pace_ns(Mixer*, uint64_t) { return -1; }
float audio_output_volume() { return 1.0f; }
