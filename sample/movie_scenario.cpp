// The sample game's movie scenario, translated code like the rest of the game: every SDK call is a
// branch through the sdk module's import slot, which rt_dispatch turns into the runtime's
// override; the movie's packets, the pool's memory and every answer live in the game's heap.
#include "movie_scenario.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "translated.h"

#if __has_include("sample_movie.inc")
#include "sample_movie.inc"
#endif

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

// Places in the heap.
constexpr uint64_t PREF = 0x000;     // 24-byte image preference
constexpr uint64_t POOL = 0x040;     // image pool object
constexpr uint64_t SPT = 0x080;      // sync-point event, 88 bytes
constexpr uint64_t HOLDER = 0x100;   // multi-wait holder
constexpr uint64_t SYNC = 0x140;     // the acquired native sync handle
constexpr uint64_t OUTS = 0x160;     // u64 outputs: sizes, ids, event pointer
constexpr uint64_t PROPS = 0x1A0;    // w, h, w2, h2 (u16), ts (i64), eos (u8)
constexpr uint64_t HANDLES = 0x1C0;  // handles to wait for
constexpr uint64_t DEC = 0x200;      // decoder object, its event at +256
constexpr uint64_t TEXT = 0x600;     // the report line
constexpr uint64_t WORK = 0x1000;    // the decoder's work buffer
constexpr uint64_t POOL_MEM = 0x10000;
constexpr uint64_t RGBA = 0x80000;
constexpr uint64_t STREAM = 0x100000;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// bl through the import slot of an SDK function with up to eight register arguments and the
// rest on the stack; x0 afterwards.
uint64_t sdk_call(Cpu* c, uint32_t which, std::initializer_list<uint64_t> args, uint64_t x8 = 0) {
    uint64_t v[12] = {};
    int n = 0;
    for (uint64_t a : args) v[n++] = a;
    for (int i = 0; i < 8; i++) c->x[i] = v[i];
    c->x[8] = x8;
    const uint64_t sp = c->sp;
    if (n > 8) {
        c->sp -= 32;
        for (int i = 8; i < n; i++) guest<uint64_t>(c->sp + 8 * (uint64_t)(i - 8)) = v[i];
    }
    c->x[30] = SCENARIO + 0x84 + 4 * which;
    c->pc = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_MOVIE_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    c->sp = sp;
    return c->x[0];
}

// WaitSynchronization of one handle for at most a few seconds; its result.
uint64_t wait_one(Cpu* c, uint64_t base, uint32_t h) {
    guest<uint32_t>(base + HANDLES) = h;
    c->x[0] = 0;
    c->x[1] = base + HANDLES;
    c->x[2] = 1;
    c->x[3] = 5000000000ull;
    rt_svc(c, 0x18, SCENARIO + 0x70);
    return c->x[0];
}

}  // namespace

uint64_t sample_movie_scenario(Cpu* c, uint64_t base, uint32_t which) {
    uint64_t* out = &guest<uint64_t>(base + OUTS);
    memset(out, 0, 64);
    if (which == SCN_MOVIE_H264) {
        sdk_call(c, MOV_H264_INIT, {base + DEC, MOVIE_W, MOVIE_H, 0, 0});
        return MOV_STEP_SETUP;
    }
#ifdef SAMPLE_MOVIE_PACKETS
    // The movie's packets, copied into the heap as the game would read them from its files.
    memcpy(&guest<uint8_t>(base + STREAM), SAMPLE_MOVIE_BYTES, sizeof SAMPLE_MOVIE_BYTES);
    uint64_t offsets[SAMPLE_MOVIE_PACKETS + 1] = {};
    for (uint32_t i = 0; i < SAMPLE_MOVIE_PACKETS; i++) offsets[i + 1] = offsets[i] + SAMPLE_MOVIE_SIZES[i];

    sdk_call(c, MOV_INIT, {});
    sdk_call(c, MOV_PREF, {MOVIE_W, MOVIE_H, 0, 0}, base + PREF);
    if (sdk_call(c, MOV_POOL_SIZE, {base + OUTS, base + OUTS + 8, base + PREF, MOVIE_POOL_PICTURES}) != 0 ||
        out[0] > RGBA - POOL_MEM)
        return MOV_STEP_SETUP;
    if (sdk_call(c, MOV_POOL_INIT, {base + POOL, base + POOL_MEM, out[0], base + PREF, MOVIE_POOL_PICTURES, 0}) != 0)
        return MOV_STEP_SETUP;
    sdk_call(c, MOV_WORK, {base + OUTS, base + OUTS + 8, MOVIE_W, MOVIE_H});
    if (sdk_call(c, MOV_DEC_INIT, {base + DEC, base + WORK, out[0], MOVIE_W, MOVIE_H, 0, 0}) != 0) return MOV_STEP_SETUP;
    if (sdk_call(c, MOV_EVENT, {base + OUTS + 16, base + DEC}) != 0 || out[2] != base + DEC + 256) return MOV_STEP_SETUP;
    sdk_call(c, MOV_SPT_CREATE, {base + SPT});
    sdk_call(c, MOV_SPT_HOLDER, {base + HOLDER, base + SPT});
    if (guest<uint64_t>(base + HOLDER) != base + SPT) return MOV_STEP_SETUP;

    // Three buffers: registered, acquired at once (generation 0) and released for pictures.
    for (uint32_t i = 0; i < MOVIE_POOL_PICTURES; i++)
        if (sdk_call(c, MOV_REG, {base + DEC, i, base + POOL, i}) != 0) return MOV_STEP_REGISTER;
    sdk_call(c, MOV_START, {base + DEC});
    for (uint32_t i = 0; i < MOVIE_POOL_PICTURES; i++) {
        if (sdk_call(c, MOV_ACQUIRE, {base + OUTS + 24, base + SYNC, base + DEC}) != 0) return MOV_STEP_REGISTER;
        if (sdk_call(c, MOV_TRYWAIT, {base + SYNC}) != 1) return MOV_STEP_REGISTER;
        const uint32_t idx = guest<uint32_t>(base + OUTS + 24);
        const uint64_t* s = &guest<uint64_t>(base + SYNC);
        sdk_call(c, MOV_RELEASE, {base + DEC, idx, s[0], s[1]});
    }

    uint32_t pictures = 0, last_number = ~0u;
    const uint32_t readable = guest<uint32_t>(base + SPT + SAMPLE_SE_READABLE);
    for (uint32_t k = 0; k <= SAMPLE_MOVIE_PACKETS; k++) {
        const bool eos = k == SAMPLE_MOVIE_PACKETS;
        const uint64_t data = eos ? 0 : base + STREAM + offsets[k];
        const uint64_t size = eos ? 0 : SAMPLE_MOVIE_SIZES[k];
        if (sdk_call(c, MOV_SUBMIT, {base + OUTS + 32, base + DEC, data, size, (uint64_t)k * 33333333, eos}) != 0)
            return MOV_STEP_SUBMIT;
        if (sdk_call(c, MOV_ACQUIRE, {base + OUTS + 24, base + SYNC, base + DEC}) != 0) return MOV_STEP_ACQUIRE;
        const uint32_t idx = guest<uint32_t>(base + OUTS + 24);
        sdk_call(c, MOV_SPT_REQUEST, {base + SPT, base + SYNC});
        if (wait_one(c, base, readable) != 0) return MOV_STEP_SYNC;
        if (sdk_call(c, MOV_TRYWAIT, {base + SYNC}) != 1) return MOV_STEP_SYNC;
        const uint64_t p = base + PROPS;
        if (sdk_call(c, MOV_PROPS, {p, p + 2, p + 4, p + 6, p + 8, p + 16, base + DEC, idx}) != 0) return MOV_STEP_PICTURE;
        const uint16_t w = guest<uint16_t>(p), h = guest<uint16_t>(p + 2);
        const uint8_t at_end = guest<uint8_t>(p + 16);
        if (eos) {
            if (w != 0 || h != 0 || at_end != 1) return MOV_STEP_EOS;
        } else {
            if (w != MOVIE_W || h != MOVIE_H || at_end != 0 || guest<int64_t>(p + 8) != (int64_t)k * 33333333)
                return MOV_STEP_PICTURE;
            if (sdk_call(c, MOV_READ_RGBA, {base + POOL, idx, 0, 0, MOVIE_W, MOVIE_H, base + RGBA, MOVIE_W * 4,
                                            MOVIE_W * 4 * MOVIE_H}) != 0)
                return MOV_STEP_PICTURE;
            last_number = 0;
            for (uint32_t cell = 0; cell < 8; cell++) {
                const uint8_t g = guest<uint8_t>(base + RGBA + 8 * MOVIE_W * 4 + 4 * (16 * cell + 8) + 1);
                last_number = last_number << 1 | (g > 128 ? 1u : 0u);
            }
            pictures++;
        }
        const uint64_t* s = &guest<uint64_t>(base + SYNC);
        sdk_call(c, MOV_RELEASE, {base + DEC, idx, s[0], s[1]});
    }

    sdk_call(c, MOV_SPT_DESTROY, {base + SPT});
    sdk_call(c, MOV_DEC_FIN, {base + DEC});
    sdk_call(c, MOV_POOL_FIN, {base + POOL});
    sdk_call(c, MOV_FIN, {});
    if (pictures != SAMPLE_MOVIE_PACKETS || last_number != MOVIE_FRAMES - 1) return MOV_STEP_NUMBER;

    char line[96];
    const int n = snprintf(line, sizeof line, MOV_REPORT_PREFIX "%u pictures, last frame number %u\n", pictures,
                           last_number);
    memcpy(&guest<char>(base + TEXT), line, (size_t)n);
    c->x[0] = base + TEXT;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, SCENARIO + 0x80);
    return c->x[0] == 0 ? 0 : (uint64_t)MOV_STEP_REPORT;
#else
    return MOV_STEP_SETUP;
#endif
}
