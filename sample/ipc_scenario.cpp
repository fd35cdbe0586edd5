// The sample game's IPC scenario, translated code like the rest of the game: it connects to the
// service manager's port, asks it for "audren:u", asks the audio renderer service for the
// work-buffer size of a 48 kHz renderer and closes both sessions, all through supervisor calls
// with the messages in the thread's message buffer. Returns the size in x0, or 0 when a step
// fails (x1 then names the step: 1 connect, 2 get service, 3 work-buffer size).
#include <cstring>

#include "core/ipc_encode.h"
#include "translated.h"

namespace {

constexpr uint64_t PC = SAMPLE_SDK_BASE + 0x0400;

uint64_t svc(Cpu* c, uint32_t imm) {
    rt_svc(c, imm, PC);
    return c->x[0];
}

uint8_t* message(Cpu* c) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c->tpidrro)); }

// A CMIF request on session h; 0 and the reply in *r when the call and the service succeed.
uint64_t request(Cpu* c, uint32_t h, unsigned cmd, const void* args, uint32_t size, IpcEncReply* r) {
    IpcEncRequest q{};
    q.type = 4;
    q.cmd = cmd;
    q.data = args;
    q.data_size = size;
    if (!ipc_enc_request(&q, message(c))) return 1;
    c->x[0] = h;
    if (svc(c, 0x21) != 0) return c->x[0];
    if (ipc_enc_reply(message(c), 0, r) != 0) return 1;
    return r->result;
}

void fail(Cpu* c, uint64_t step, uint64_t saved_sp) {
    c->sp = saved_sp;
    c->x[0] = 0;
    c->x[1] = step;
}

}  // namespace

void f_sample_open_audren(Cpu* c) {
    const uint64_t saved_sp = c->sp;
    c->sp -= 16;
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(c->sp)), "sm:", 4);
    c->x[1] = c->sp;
    if (svc(c, 0x1F) != 0) return fail(c, 1, saved_sp);
    const uint32_t sm = static_cast<uint32_t>(c->x[1]);

    IpcEncReply r;
    if (request(c, sm, 1, "audren:u", 8, &r) != 0 || r.nmove != 1) return fail(c, 2, saved_sp);
    const uint32_t audren = r.move[0];

    uint8_t params[52] = {};
    const uint32_t rate = 48000;
    memcpy(params, &rate, 4);
    uint64_t size = 0;
    const bool ok = request(c, audren, 1, params, sizeof params, &r) == 0 && r.data_size >= 8;
    if (ok) memcpy(&size, r.data, 8);

    c->x[0] = audren;
    svc(c, 0x16);
    c->x[0] = sm;
    svc(c, 0x16);
    if (!ok) return fail(c, 3, saved_sp);
    c->sp = saved_sp;
    c->x[0] = size;
    c->x[1] = 0;
}
