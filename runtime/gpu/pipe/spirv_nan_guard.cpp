// The NaN guard of fragment outputs (see spirv_nan_guard.h). A value is replaced exactly when its
// bits without the sign are above those of infinity: (bits & 0x7fffffff) > 0x7f800000. The test is
// on the bits, not a float comparison, so no fast-math rule of a driver can fold it away.
//
// The module comes from the shader store: tables are sized by what the module holds, every id is
// checked against them, and the output grows as it is written (an allocation failure gives null).
#include "gpu/pipe/spirv_nan_guard.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/spirv_words.h"

namespace {

// The growing output.
struct Buf {
    // Owned by the user of the buffer: spirv_nan_guard returns it or frees it. n and cap count
    // words, not bytes.
    uint32_t* o = nullptr;
    uint64_t n = 0, cap = 0;
    // Once set it stays set and later puts do nothing, so one test at the end covers the whole
    // output.
    int bad = 0;
    void put(const uint32_t* w, uint64_t run) {
        if (bad) return;
        if (n + run > cap) {
            // Doubling keeps the number of reallocations low: a first run of 500 words asks for
            // 1064.
            const uint64_t want = 2 * (n + run) + 64;
            uint32_t* g = want <= SIZE_MAX / 4 ? (uint32_t*)realloc(o, (size_t)want * 4) : nullptr;
            // After a failed realloc the old block is still held in o, so it can still be freed.
            if (!g) {
                bad = 1;
                return;
            }
            o = g;
            cap = want;
        }
        if (run) memcpy(o + n, w, (size_t)run * 4);
        n += run;
    }
    void op(uint32_t code, std::initializer_list<uint32_t> args) {
        // Room for the opcode word and seven operands; the longest use here, OpSelect, has five.
        uint32_t w[8];
        w[0] = spirv_op_word((uint32_t)args.size() + 1, code);
        uint32_t i = 1;
        for (uint32_t v : args) w[i++] = v;
        put(w, i);
    }
};

struct NanId {
    uint8_t shape;    // 1 the 32-bit float, 2 to 5 a vector of 1 to 4 of them
    // guarded marks an Output variable that has a location, is no built-in and holds a 32-bit
    // float or a vector of them.
    uint8_t located, builtin, is_const, guarded;
    uint8_t chain;    // an access chain into a guarded output, to one float
    uint8_t index;    // that chain's component
    uint32_t pointee; // of a pointer type
    uint32_t value;   // of a constant
    uint32_t type;    // an Output variable's value type
};

// f, u and b are the ids of the float, unsigned and bool types; mask and inf are the ids of the
// two constants in the test.
struct GuardTypes {
    uint32_t f, u, b, mask, inf;
};

// The guard of one float value: 4 ids, the guarded value's id back.
uint32_t guard_one(Buf* out, uint32_t* next, const GuardTypes& g, uint32_t marker, uint32_t value) {
    // Takes four ids in a row: with *next at 100 they are 100 to 103, and 103 is the guarded
    // value.
    const uint32_t u = *next;
    *next += 4;
    out->op(SPV_OP_BITCAST, {g.u, u, value});
    out->op(SPV_OP_BITWISE_AND, {g.u, u + 1, u, g.mask});
    // The NaN 0x7fc00000 is above 0x7f800000 and is replaced. Minus infinity, 0xff800000, becomes
    // exactly 0x7f800000 under the mask, is not greater and passes.
    out->op(SPV_OP_UGREATER_THAN, {g.b, u + 2, u + 1, g.inf});
    out->op(SPV_OP_SELECT, {g.f, u + 3, u + 2, marker, value});
    return u + 3;
}

}  // namespace

uint32_t* spirv_nan_guard(const uint32_t* words, uint64_t n, const float marker[4], uint64_t* out_n,
                          uint32_t* stores) {
    *stores = 0;
    // The bound sets the table size, so a module above the cap is refused before anything is
    // allocated.
    if (!words || n <= SPIRV_HEADER_WORDS || words[0] != SPIRV_MAGIC || words[SPIRV_BOUND_WORD] > SPIRV_IDS_CAP_LARGE)
        return nullptr;
    const uint32_t ids = spirv_table_ids(words, n, SPIRV_IDS_CAP_LARGE);
    NanId* t = (NanId*)spirv_table(ids, sizeof(NanId));
    if (!t) return nullptr;
    // Gives null for an id outside the table, so each use tests the pointer instead of the id.
    auto at = [&](uint32_t id) -> NanId* { return id < ids ? &t[id] : nullptr; };

    bool fragment = false;
    GuardTypes g{0, 0, 0, 0, 0};
    uint64_t fn_at = 0;
    uint32_t guarded = 0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2);
        if (in.op == SPV_OP_FUNCTION) {
            // The first walk ends at the first function. Types and constants must stand before it,
            // so this is also where the new ones are inserted.
            fn_at = in.at;
            break;
        }
        switch (in.op) {
        case SPV_OP_ENTRY_POINT:
            // One entry point of another stage refuses the whole module, since the stores are not
            // told apart by entry point.
            if (a != SPV_EXEC_FRAGMENT) {
                free(t);
                return nullptr;
            }
            fragment = true;
            break;
        case SPV_OP_DECORATE:
            if (in.len >= 3)
                if (NanId* e = at(a)) {
                    if (b == SPV_DECO_BUILTIN) e->builtin = 1;
                    if (b == SPV_DECO_LOCATION) e->located = 1;
                }
            break;
        case SPV_OP_TYPE_BOOL:
            // An existing type is reused, because SPIR-V forbids declaring the same scalar type
            // twice. The same holds for the unsigned and float types below.
            if (in.len == 2 && !g.b) g.b = a;
            break;
        case SPV_OP_TYPE_INT:
            if (in.len == 4 && b == 32 && in.w[3] == 0 && !g.u) g.u = a;
            break;
        case SPV_OP_TYPE_FLOAT:
            if (in.len == 3 && b == 32 && !g.f) {
                g.f = a;
                if (NanId* e = at(a)) e->shape = 1;
            }
            break;
        case SPV_OP_TYPE_VECTOR:
            if (in.len == 4 && g.f && b == g.f && in.w[3] >= 1 && in.w[3] <= 4)
                if (NanId* e = at(a)) e->shape = (uint8_t)(in.w[3] + 1);
            break;
        case SPV_OP_TYPE_POINTER:
            if (in.len == 4)
                if (NanId* e = at(a)) e->pointee = in.w[3];
            break;
        case SPV_OP_CONSTANT:
            if (in.len == 4)
                if (NanId* e = at(b)) {
                    e->value = in.w[3];
                    e->is_const = 1;
                }
            break;
        case SPV_OP_VARIABLE:
            if (in.len >= 4 && in.w[3] == SPV_STORAGE_OUTPUT) {
                NanId* v = at(b);
                const NanId* p = at(a);
                const NanId* ty = p ? at(p->pointee) : nullptr;
                // Decorations precede variables in a module, so located and builtin are already
                // final here.
                if (v && ty && ty->shape && v->located && !v->builtin) {
                    v->guarded = 1;
                    v->type = p->pointee;
                    ++guarded;
                }
            }
            break;
        default: break;
        }
    }
    if (walk.bad || !fragment || !g.f || !fn_at || !guarded) {
        free(t);
        return nullptr;
    }

    // New ids start at the old bound, which is above each id the module may use.
    uint32_t next = words[SPIRV_BOUND_WORD];
    const bool new_bool = !g.b, new_uint = !g.u;
    if (new_bool) g.b = next++;
    if (new_uint) g.u = next++;
    g.mask = next++;
    g.inf = next++;
    uint32_t mark[4];
    for (uint32_t& m : mark) m = next++;

    Buf out;
    out.put(words, fn_at);
    if (new_bool) out.op(SPV_OP_TYPE_BOOL, {g.b});
    if (new_uint) out.op(SPV_OP_TYPE_INT, {g.u, 32, 0});
    out.op(SPV_OP_CONSTANT, {g.u, g.mask, 0x7fffffff});
    out.op(SPV_OP_CONSTANT, {g.u, g.inf, 0x7f800000});
    for (int i = 0; i < 4; ++i) {
        uint32_t bits;
        // The marker's bits are copied as they are, so no float conversion can alter them.
        memcpy(&bits, &marker[i], 4);
        out.op(SPV_OP_CONSTANT, {g.f, mark[i], bits});
    }
    // Puts the walk back on the first function, which the loop above had already stepped past.
    walk.at = fn_at;
    while (spirv_walk_next(&walk, &in)) {
        if ((in.op == SPV_OP_ACCESS_CHAIN || in.op == SPV_OP_IN_BOUNDS_ACCESS_CHAIN) && in.len >= 5) {
            const NanId* base = at(in.w[3]);
            const NanId* p = at(in.w[1]);
            NanId* r = at(in.w[2]);
            // Only a chain that ends at a single float is marked; its store then needs one guard.
            if (base && base->guarded && p && p->pointee == g.f && r) {
                const NanId* c = at(in.w[4]);
                r->chain = 1;
                // An index that is not a known constant from 0 to 3 uses the marker's first
                // component.
                r->index = (uint8_t)(c && c->is_const && c->value <= 3 ? c->value : 0);
            }
        } else if (in.op == SPV_OP_STORE && in.len >= 3) {
            const NanId* dst = at(in.w[1]);
            uint32_t value = 0;
            if (dst && dst->chain) {
                value = guard_one(&out, &next, g, mark[dst->index], in.w[2]);
            } else if (dst && dst->guarded) {
                const uint32_t shape = at(dst->type) ? at(dst->type)->shape : 0;
                if (shape == 1) {
                    value = guard_one(&out, &next, g, mark[0], in.w[2]);
                } else {
                    // A vector is taken apart, each component guarded with its own marker, and put
                    // together again. Four components use 4 * (1 + 4) + 1 = 21 ids.
                    uint32_t parts[4];
                    const uint32_t comps = shape - 1;
                    for (uint32_t i = 0; i < comps; ++i) {
                        const uint32_t x = next++;
                        out.op(SPV_OP_COMPOSITE_EXTRACT, {g.f, x, in.w[2], i});
                        parts[i] = guard_one(&out, &next, g, mark[i], x);
                    }
                    value = next++;
                    uint32_t cons[7] = {spirv_op_word(3 + comps, SPV_OP_COMPOSITE_CONSTRUCT), dst->type, value};
                    for (uint32_t i = 0; i < comps; ++i) cons[3 + i] = parts[i];
                    out.put(cons, 3 + comps);
                }
            }
            // Zero is no valid SPIR-V id, so it stands for a store that needs no guard and is
            // copied below unchanged.
            if (value) {
                // The store keeps its opcode word, pointer and memory operands; only the value id
                // changes, so its length stays the same.
                out.put(in.w, 2);
                out.put(&value, 1);
                out.put(in.w + 3, in.len - 3);
                ++*stores;
                continue;
            }
        }
        out.put(in.w, in.len);
    }
    free(t);
    // A module without a guarded store is also given up here, although its new constants were
    // already written.
    if (out.bad || walk.bad || !*stores) {
        free(out.o);
        *stores = 0;
        return nullptr;
    }
    // The header was copied with the old bound, which must now cover the ids added since.
    out.o[SPIRV_BOUND_WORD] = next;
    *out_n = out.n;
    // The block comes from realloc and passes to the caller, who releases it with free.
    return out.o;
}
