// Stand-in I3DL2 reverb objects: they pass their inputs through.
#include "audio_reverb.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Makes, updates, runs and frees reverb objects that leave the sound as it is. Creation and update
// copy the parameters into the object, and processing reads the channel count from that copy. The
// two fields are process-wide, so they change atomically.
struct ReverbState {
    uint32_t logged;
    uint32_t serial;
};
ReverbState V;

}  // namespace

ReverbObject* audio_reverb_create(const Reverb3dParam* p) {
    ReverbObject* o = (ReverbObject*)calloc(1, sizeof(ReverbObject));
    if (!o) rt_fatal("audio reverb allocation");
    o->param = *p;
    o->serial = __atomic_add_fetch(&V.serial, 1u, __ATOMIC_RELAXED);
    // The exchange returns the old flag, so one caller alone sees 0.
    if (!__atomic_exchange_n(&V.logged, 1u, __ATOMIC_RELAXED)) rt_log("audio: effect type %u not implemented", 5u);
    return o;
}

void audio_reverb_update(ReverbObject* o, const Reverb3dParam* p) {
    o->param = *p;
    o->updates++;
}

void audio_reverb_process(ReverbObject* o, float* const* in, float* const* out, int frames) {
    // The arrays hold 6 pointers, so a count of 8 copies 6.
    const uint32_t cc = o->param.channels < 6 ? o->param.channels : 6;
    for (uint32_t k = 0; k < cc; k++)
        if (in[k] && out[k] && in[k] != out[k]) memcpy(out[k], in[k], sizeof(float) * (size_t)frames);
}

void audio_reverb_free(ReverbObject* o) { free(o); }
