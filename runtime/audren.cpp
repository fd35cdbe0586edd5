#include "audren.h"

#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "log.h"

namespace {

// Renderer parameters: 52 bytes at payload offset 0, the u64 work-buffer size at 56.
constexpr uint32_t PARAMS_SIZE = 52;
constexpr uint32_t WORK_SIZE_OFF = 56;

[[noreturn]] void refuse(const char* fmt, unsigned long long a, unsigned long long b = 0) {
    char what[160];
    snprintf(what, sizeof what, fmt, a, b);
    ipc_backtrace();
    rt_fatal("audren: %s", what);
}

uint32_t sample_rate(const IpcRequest* rq) {
    uint32_t rate;
    memcpy(&rate, ipc_arg(rq, 0, PARAMS_SIZE), 4);
    if (rate != 32000 && rate != 48000) refuse("sample rate %llu is not 32000 or 48000", rate);
    return rate;
}

// The renderer and the audio device are not served yet: each of their commands is a stop that
// names it.
void renderer_handler(IpcSession* s, const IpcRequest* rq, IpcResponse*) { ipc_unimplemented(s, rq); }
void device_handler(IpcSession* s, const IpcRequest* rq, IpcResponse*) { ipc_unimplemented(s, rq); }

}  // namespace

void audren_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case 0: {  // open a renderer on the work buffer passed as transfer memory
        sample_rate(rq);
        uint64_t need;
        memcpy(&need, ipc_arg(rq, WORK_SIZE_OFF, 8), 8);
        if (rq->ncopy < 1) refuse("OpenAudioRenderer without a work buffer handle", 0);
        const IpcTransferMemory* t = (const IpcTransferMemory*)kern_handle_get(rq->copy[0], KERN_TMEM);
        if (!t) refuse("work buffer handle %#llx is not transfer memory", rq->copy[0]);
        if (t->size < need) refuse("work buffer of %#llx bytes, %#llx needed", t->size, need);
        rs->move[0] = ipc_session_new("IAudioRenderer", renderer_handler, nullptr, nullptr);
        rs->nmove = 1;
        return;
    }
    case 1: {  // work-buffer size
        sample_rate(rq);
        const uint64_t size = AUDREN_WORK_BUFFER_SIZE;
        ipc_out(rs, &size, 8);
        return;
    }
    case 2:
    case 4:
        rs->move[0] = ipc_session_new("IAudioDevice", device_handler, nullptr, nullptr);
        rs->nmove = 1;
        return;
    default:
        ipc_unimplemented(s, rq);
    }
}
