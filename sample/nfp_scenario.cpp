// The sample game's amiibo scenario, translated code like the rest of the game: requests to
// "nfp:user" and its IUser session through supervisor calls with the messages in the thread's
// message buffer, then the nn::nfp SDK functions as branches through the sdk module's import
// slots, which rt_dispatch turns into the runtime's overrides. Everything it hands the runtime
// (names, buffers, the SDK event) lies in the game's heap.
#include "nfp_scenario.h"

#include <cstddef>
#include <cstring>

#include "core/ipc_encode.h"
#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t PC = SCENARIO + 0xA0;  // where the scenario's supervisor calls come from
constexpr uint32_t NO_TAG = 0x8073;
constexpr uint64_t WAIT_LIMIT_NS = 1000000000;  // the event is signalled: a wait that ends at once

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t svc(Cpu* c, uint32_t imm) {
    rt_svc(c, imm, PC);
    return c->x[0];
}

uint8_t* message(Cpu* c) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c->tpidrro)); }

// A CMIF request on session h with an optional B buffer; the service's result (1 when the call
// itself failed), the reply in *r.
uint64_t request(Cpu* c, uint32_t h, unsigned cmd, const void* args, uint32_t size, IpcEncReply* r,
                 uint64_t b_addr = 0, uint64_t b_size = 0) {
    IpcEncRequest q{};
    q.type = 4;
    q.cmd = cmd;
    q.data = args;
    q.data_size = size;
    if (b_addr) {
        q.nb = 1;
        q.b[0] = IpcBuffer{b_addr, b_size, 0};
    }
    if (!ipc_enc_request(&q, message(c))) return 1;
    c->x[0] = h;
    if (svc(c, 0x21) != 0) return 1;
    if (ipc_enc_reply(message(c), 0, r) != 0) return 1;
    return r->result;
}

uint32_t out32(const IpcEncReply& r) {
    uint32_t v = ~0u;
    if (r.data_size >= 4) memcpy(&v, r.data, 4);
    return v;
}

uint64_t close_handle(Cpu* c, uint32_t h) {
    c->x[0] = h;
    return svc(c, 0x16);
}

// bl through the import slot of an SDK function; x0 afterwards.
uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[3] = x3;
    c->x[30] = SCENARIO + 0xC0 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_NFP_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

bool all(const uint8_t* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

// The service's part; 0 or the failed step.
uint64_t service(Cpu* c, NfpAnswers& a, uint64_t at, uint32_t which) {
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    memcpy(a.port, "sm:", 4);
    c->x[1] = addr(a.port);
    if (svc(c, 0x1F) != 0) return NFP_STEP_CONNECT;
    const uint32_t sm = (uint32_t)c->x[1];
    IpcEncReply r;
    if (request(c, sm, 1, "nfp:user", 8, &r) != 0 || r.nmove != 1) return NFP_STEP_CONNECT;
    const uint32_t nfp = r.move[0];
    if (request(c, nfp, 0, nullptr, 0, &r) != 0 || r.nmove != 1) return NFP_STEP_USER;
    const uint32_t user = a.user = r.move[0];

    if (which == SCN_AMIIBO_UNSERVED) {
        request(c, user, 9, nullptr, 0, &r);  // SetApplicationArea: the service stops the game
        return NFP_STEP_UNSERVED;
    }
    if (request(c, user, 0, nullptr, 0, &r) != 0) return NFP_STEP_INIT;
    memset(a.list8, 0xAA, sizeof a.list8);
    memset(a.list4, 0xAA, sizeof a.list4);
    if (request(c, user, 2, nullptr, 0, &r, addr(a.list8), 8) != 0 || out32(r) != 1) return NFP_STEP_LIST;
    uint64_t handle;
    memcpy(&handle, a.list8, 8);
    if (handle != 1) return NFP_STEP_LIST;
    if (request(c, user, 2, nullptr, 0, &r, addr(a.list4), 4) != 0 || out32(r) != 1) return NFP_STEP_LIST;
    if (!all(a.list4, sizeof a.list4, 0xAA)) return NFP_STEP_LIST;

    if (request(c, user, 3, nullptr, 0, &r) != 0) return NFP_STEP_DETECT;
    if (request(c, user, 20, nullptr, 0, &r) != 0) return NFP_STEP_DETECT;
    a.device_state = out32(r);
    if (a.device_state != 1) return NFP_STEP_DETECT;
    a.mount = (uint32_t)request(c, user, 5, nullptr, 0, &r);
    if (a.mount != NO_TAG) return NFP_STEP_MOUNT;
    if (request(c, user, 17, nullptr, 0, &r) != 0 || r.ncopy != 1) return NFP_STEP_EVENT;
    a.activate = r.copy[0];
    if (request(c, user, 4, nullptr, 0, &r) != 0) return NFP_STEP_STOP;

    if (close_handle(c, a.activate) != 0 || close_handle(c, user) != 0 || close_handle(c, nfp) != 0 ||
        close_handle(c, sm) != 0)
        return NFP_STEP_STOP;
    return 0;
}

// The SDK's part; 0 or the failed step.
uint64_t sdk(Cpu* c, NfpAnswers& a, uint64_t at) {
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    uint64_t* x0 = a.x0;
    const uint64_t device = addr(a.handles);  // the handle ListDevices leaves there: none, so 0

    x0[NFP_INIT] = sdk_call(c, NFP_INIT);
    if (x0[NFP_INIT] != 0) return NFP_STEP_SDK_INIT;

    a.handles[0] = 0;
    a.count = -1;
    x0[NFP_LIST] = sdk_call(c, NFP_LIST, addr(a.handles), addr(&a.count), 0);
    if (x0[NFP_LIST] != 0 || a.count != 1 || a.handles[0] != 0) return NFP_STEP_SDK_LIST;

    x0[NFP_AVAIL] = sdk_call(c, NFP_AVAIL, addr(a.event));
    if (x0[NFP_AVAIL] != 0) return NFP_STEP_SDK_AVAIL;
    uint32_t readable;
    memcpy(&readable, a.event + SAMPLE_SE_READABLE, 4);
    guest<uint32_t>(addr(&a.wait)) = readable;  // the handle array of one
    c->x[1] = addr(&a.wait);
    c->x[2] = 1;
    c->x[3] = WAIT_LIMIT_NS;
    const uint64_t waited = svc(c, 0x18);
    a.wait = (uint32_t)waited;
    if (waited != 0) return NFP_STEP_SDK_AVAIL;

    a.area_size = 77;
    x0[NFP_GET_AREA] = sdk_call(c, NFP_GET_AREA, addr(a.area), addr(&a.area_size), device, sizeof a.area);
    if (x0[NFP_GET_AREA] != NO_TAG || a.area_size != 0) return NFP_STEP_SDK_AREA;
    for (int i = 0; i < 2; i++) {
        x0[NFP_SET_AREA] = sdk_call(c, NFP_SET_AREA, device, addr(a.area), sizeof a.area);
        if (x0[NFP_SET_AREA] != NO_TAG) return NFP_STEP_SDK_AREA;
    }

    x0[NFP_FINALIZE] = sdk_call(c, NFP_FINALIZE);
    return x0[NFP_FINALIZE] == 0 ? 0 : (uint64_t)NFP_STEP_SDK_FINALIZE;
}

}  // namespace

uint64_t sample_nfp_scenario(Cpu* c, uint64_t base, uint32_t which) {
    const uint64_t at = base + NFP_ANSWERS_AT;
    NfpAnswers& a = guest<NfpAnswers>(at);
    memset(&a, 0, sizeof a);
    const uint64_t r = service(c, a, at, which);
    if (r != 0) return r;
    return sdk(c, a, at);
}
