// The pipeline and module SPIR-V passes (see vk_pipeline_spirv.h). Code comes from the shader
// store, written outside the program: every walk stops at a malformed instruction, every id is
// checked against its table before it indexes one, and what a pass adds is bounded before it is
// written, so no module makes a pass read or write outside its arrays. A pass that meets
// something it cannot handle returns null and the caller keeps the code it had.
#include "gpu/pipe/vk_pipeline_spirv.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/spirv_words.h"

namespace {

// Words a pass builds beside the copy (new types, decorations, stores): a fixed array that marks
// itself full instead of growing.
template <uint32_t CAP>
struct Side {
    // The words queued so far. The final writers copy the first n of them into the output in one
    // run.
    uint32_t w[CAP];
    uint32_t n = 0;
    int full = 0;
    void put(std::initializer_list<uint32_t> ws) {
        // n never passes CAP, so CAP - n cannot wrap. The mark is sticky: after one refused write,
        // later and shorter ones are refused too, so the array never holds a sequence with a gap
        // in its middle. Callers test full once, after all writes.
        if (full || ws.size() > CAP - n) {
            full = 1;
            return;
        }
        for (uint32_t v : ws) w[n++] = v;
    }
    // Writes one whole instruction or nothing. The first word holds the length, which counts
    // itself: three arguments make a four-word instruction.
    void op(uint32_t code, std::initializer_list<uint32_t> args) {
        if (full || args.size() + 1 > CAP - n) {
            full = 1;
            return;
        }
        w[n++] = spirv_op_word((uint32_t)args.size() + 1, code);
        for (uint32_t v : args) w[n++] = v;
    }
};

// Tells whether an instruction belongs to the annotation section. The output pass uses it to find
// where that section ends, because new decorations must go there.
bool annotation(uint32_t op) {
    return op == SPV_OP_DECORATE || op == SPV_OP_MEMBER_DECORATE || op == SPV_OP_DECORATION_GROUP ||
           op == SPV_OP_GROUP_DECORATE || op == SPV_OP_GROUP_MEMBER_DECORATE || op == SPV_OP_DECORATE_ID ||
           op == SPV_OP_DECORATE_STRING || op == SPV_OP_MEMBER_DECORATE_STRING;
}

// A type met by a walk, as the passes need it: scalars by kind, vectors by component and count,
// pointers by storage class and pointee.
struct TypeRef {
    // The meaning of a and b is set by the list that holds the entry. See the comment at each
    // TypeList.
    uint32_t id, a, b;
};

// Up to CAP types remembered in declaration order.
template <uint32_t CAP>
struct TypeList {
    TypeRef t[CAP];
    uint32_t n = 0;
    bool add(uint32_t id, uint32_t a, uint32_t b) {
        // The scans ignore a refusal, so a type past the limit is forgotten. That stays harmless
        // because the list is then full: a pass that later misses such a type cannot add a new one
        // either and gives up, instead of declaring the same type twice.
        if (n >= CAP) return false;
        t[n++] = {id, a, b};
        return true;
    }
    // Returns the first match, or 0 when there is none. Zero can stand for a miss because it is
    // not a valid SPIR-V id.
    uint32_t find(uint32_t a, uint32_t b) const {
        for (uint32_t i = 0; i < n; ++i)
            if (t[i].a == a && t[i].b == b) return t[i].id;
        return 0;
    }
};

// Value kinds of the output and input passes.
enum : uint32_t { KIND_FLOAT = 0, KIND_SINT = 1, KIND_UINT = 2, KINDS = 3 };

// The caller owns the malloc'd copy. The test against SIZE_MAX / 4 keeps the byte count from
// wrapping where size_t is narrower than the word count.
uint32_t* copy_of(const uint32_t* words, uint64_t n) {
    if (!words || n < SPIRV_HEADER_WORDS || n > SIZE_MAX / 4) return nullptr;
    uint32_t* w = (uint32_t*)malloc((size_t)n * 4);
    if (w) memcpy(w, words, (size_t)n * 4);
    return w;
}

}  // namespace

// ---- missing vertex outputs ----

uint32_t* spirv_add_outputs(const uint32_t* words, uint64_t n, uint32_t missing, const GfxShaderIo io[32],
                            uint64_t* out_n) {
    // New ids count up from the bound: a bound near the top of the id space would wrap.
    if (!words || n < 6 || !missing || spirv_bound(words, n) >= SPIRV_IDS_CAP_LARGE) return nullptr;
    // The three cut points of the output. The entry point grows by the new interface ids, the
    // decorations go in at the end of the annotations, and types, constants and variables go in
    // just before the first function.
    uint64_t ep_at = 0, anno_end = 0, fn_at = 0;
    uint32_t ep_len = 0;
    // The ids of the 32-bit scalar types the module already declares, 0 for none. They must be
    // reused, since SPIR-V forbids declaring the same non-aggregate type twice.
    uint32_t scalar[KINDS] = {0, 0, 0};
    TypeList<64> vecs;  // a = component type, b = count
    TypeList<64> ptrs;  // a = 0, b = pointee (Output only)
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        // Everything the pass needs is declared before the first function, so the bodies are not
        // walked here and are later copied as one block.
        if (in.op == SPV_OP_FUNCTION) {
            fn_at = in.at;
            break;
        }
        // Only the first entry point gets the new interface ids. Any further one is copied as it
        // stands.
        if (in.op == SPV_OP_ENTRY_POINT && !ep_at) {
            ep_at = in.at;
            ep_len = in.len;
        } else if (annotation(in.op)) {
            // Each annotation overwrites this, so it ends up just past the last one.
            anno_end = in.at + in.len;
        } else if (in.op == SPV_OP_TYPE_FLOAT && in.len >= 3 && in.w[2] == 32) {
            scalar[KIND_FLOAT] = in.w[1];
        } else if (in.op == SPV_OP_TYPE_INT && in.len >= 4 && in.w[2] == 32) {
            // The fourth word of an integer type is its signedness: 1 is signed, 0 is unsigned.
            scalar[in.w[3] ? KIND_SINT : KIND_UINT] = in.w[1];
        } else if (in.op == SPV_OP_TYPE_VECTOR && in.len >= 4) {
            vecs.add(in.w[1], in.w[2], in.w[3]);
        } else if (in.op == SPV_OP_TYPE_POINTER && in.len >= 4 && in.w[2] == SPV_STORAGE_OUTPUT) {
            ptrs.add(in.w[1], 0, in.w[3]);
        }
    }
    // The copies below subtract these unsigned positions from one another, so a module with its
    // sections out of order would give huge lengths. A module with no annotation at all has no
    // place for the decorations and is refused too.
    if (walk.bad || !ep_at || !anno_end || !fn_at || !(ep_at < anno_end && anno_end <= fn_at)) return nullptr;

    uint32_t next = spirv_bound(words, n);
    // One location needs at most 32 words here: 4 for an integer type, 4 for a vector, 4 for a
    // pointer, 8 for two constants, 7 for the composite and 5 for the variable. Thirty-two
    // locations therefore fit exactly at worst.
    Side<32 * 32> decl;  // types, constants and variables
    Side<32 * 4> deco;
    Side<32> iface;
    uint32_t zero[KINDS] = {0, 0, 0}, one[KINDS] = {0, 0, 0};
    for (uint32_t loc = 0; loc < 32; ++loc) {
        // Bit loc of the mask stands for Location loc, so a mask of 5 adds outputs at locations 0
        // and 2.
        if (!(missing >> loc & 1)) continue;
        // A type beyond the known kinds is taken as float, which also keeps the index inside
        // scalar, zero and one.
        const uint32_t kind = io[loc].type > KIND_UINT ? (uint32_t)KIND_FLOAT : (uint32_t)io[loc].type;
        // An unset component count means a full vector of four, and larger counts are cut to four,
        // the widest vector without extra capabilities.
        uint32_t comps = io[loc].comps ? io[loc].comps : 4;
        if (comps > 4) comps = 4;
        // Declared at first need and remembered, so later locations of the same kind share it. The
        // same goes for the vector and pointer types below.
        if (!scalar[kind]) {
            scalar[kind] = next++;
            if (kind == KIND_FLOAT) decl.op(SPV_OP_TYPE_FLOAT, {scalar[kind], 32});
            else decl.op(SPV_OP_TYPE_INT, {scalar[kind], 32, kind == KIND_SINT ? 1u : 0u});
        }
        // A single component has no vector type in SPIR-V: the scalar itself is the value type.
        uint32_t value = scalar[kind];
        if (comps > 1) {
            value = vecs.find(scalar[kind], comps);
            if (!value) {
                value = next++;
                if (!vecs.add(value, scalar[kind], comps)) return nullptr;
                decl.op(SPV_OP_TYPE_VECTOR, {value, scalar[kind], comps});
            }
        }
        uint32_t ptr = ptrs.find(0, value);
        if (!ptr) {
            ptr = next++;
            if (!ptrs.add(ptr, 0, value)) return nullptr;
            decl.op(SPV_OP_TYPE_POINTER, {ptr, SPV_STORAGE_OUTPUT, value});
        }
        // With every type already known and next at 100, a first four-component float output takes
        // 100 for its initial value, 101 for the variable, 102 for zero and 103 for one, and
        // leaves next at 104. A second one takes only 104 and 105.
        const uint32_t init = next, var = next + 1;
        next += 2;
        if (comps == 4) {
            // The kind's 0 and 1.0 are made once a call; they take the ids after the variable's
            // but must be declared before the composite that uses them.
            if (!zero[kind]) {
                zero[kind] = next++;
                one[kind] = next++;
                decl.op(SPV_OP_CONSTANT, {scalar[kind], zero[kind], 0});
                decl.op(SPV_OP_CONSTANT, {scalar[kind], one[kind], 0x3f800000});
            }
            // The default of a full vector is (0, 0, 0, 1), built from the kind's two shared
            // constants.
            decl.op(SPV_OP_CONSTANT_COMPOSITE, {value, init, zero[kind], zero[kind], zero[kind], one[kind]});
        } else {
            // Without a fourth component there is nothing but zeros to set, so one null constant
            // of the whole type is enough and no scalar constants are made.
            decl.op(SPV_OP_CONSTANT_NULL, {value, init});
        }
        // The last operand is the initializer, so the output holds its default without any store
        // being added to the shader's code.
        decl.op(SPV_OP_VARIABLE, {ptr, var, SPV_STORAGE_OUTPUT, init});
        deco.op(SPV_OP_DECORATE, {var, SPV_DECO_LOCATION, loc});
        // An entry point has to list the Input and Output variables it uses, so each new variable
        // is also queued for its operand list.
        iface.put({var});
    }
    // An instruction's length is a 16-bit field, so an entry point that would grow past 65535
    // words cannot be written.
    if (decl.full || deco.full || iface.full || ep_len + iface.n > 0xFFFF) return nullptr;

    SpirvOut out;
    if (!spirv_out_begin(&out, n + decl.n + deco.n + iface.n)) return nullptr;
    spirv_out_words(&out, words, ep_at);
    // Interface ids are the last operands of an entry point, so new ones can simply follow the old
    // words under a larger length: 9 words and 2 new outputs make 11.
    spirv_out_word(&out, spirv_op_word(ep_len + iface.n, SPV_OP_ENTRY_POINT));
    spirv_out_words(&out, words + ep_at + 1, ep_len - 1);
    spirv_out_words(&out, iface.w, iface.n);
    spirv_out_words(&out, words + ep_at + ep_len, anno_end - (ep_at + ep_len));
    spirv_out_words(&out, deco.w, deco.n);
    spirv_out_words(&out, words + anno_end, fn_at - anno_end);
    // Placed after all existing declarations, so the new ones may refer to any type found by the
    // walk.
    spirv_out_words(&out, decl.w, decl.n);
    spirv_out_words(&out, words + fn_at, n - fn_at);
    // next is one past the highest id handed out, which is what the module's bound has to be.
    return spirv_out_end(&out, next, out_n);
}

// ---- vertex input types ----

namespace {

// Per id of the input pass.
struct InId {
    uint8_t loc1;      // Location 0 to 15 plus one, 0 when none (the table stays untouched)
    uint8_t code;      // the new type code of an Input variable, 0 when unchanged
    uint8_t count;     // a vector type's count
    uint8_t scalar32;  // a 32-bit int or float type
    uint32_t pointee;  // of a pointer type
    uint32_t new_ptr;  // of a changed variable or access chain
    // The type a load through new_ptr yields. Nonzero also marks the pointer as changed, so every
    // load through it needs a cast back.
    uint32_t new_val;
};

}  // namespace

// Works in three walks. The first records types and picks the input variables whose code in
// attr_type is not 0. The second gives them and the access chains on them new pointer types. The
// third writes the module, turning each load through a changed pointer into a load of the new type
// and a bitcast to the old one, so the code that uses the value stays as it was. Null means
// nothing was changed.
uint32_t* spirv_rewrite_inputs(const uint32_t* words, uint64_t n, uint32_t attr_type, uint64_t* out_n) {
    if (!words || !attr_type || n <= 5) return nullptr;
    const uint32_t bound = spirv_bound(words, n);
    if (bound >= SPIRV_IDS_CAP_LARGE) return nullptr;
    const uint32_t ids = spirv_table_ids(words, n, SPIRV_IDS_CAP_LARGE);
    // Fields are tested before anything has set them, so the pass relies on each entry starting at
    // zero.
    InId* t = (InId*)spirv_table(ids, sizeof(InId));
    if (!t) return nullptr;
    // Ids come straight from the module, so each lookup goes through this and a null result has to
    // be handled.
    auto at = [&](uint32_t id) -> InId* { return id < ids ? &t[id] : nullptr; };

    uint32_t scalar[KINDS] = {0, 0, 0};
    TypeList<64> vecs;  // a = component type, b = count
    TypeList<64> ptrs;  // a = 0, b = pointee (Input only)
    uint64_t fn_at = 0;
    uint32_t changed = 0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        // attr_type has two bits for each of 16 locations, so a higher location has no code and is
        // left alone.
        if (in.op == SPV_OP_DECORATE && in.len >= 4 && in.w[2] == SPV_DECO_LOCATION && in.w[3] <= 15) {
            if (InId* e = at(in.w[1])) e->loc1 = (uint8_t)(in.w[3] + 1);
        } else if (in.op == SPV_OP_TYPE_FLOAT && in.len >= 3 && in.w[2] == 32) {
            scalar[KIND_FLOAT] = in.w[1];
            if (InId* e = at(in.w[1])) e->scalar32 = 1;
        } else if (in.op == SPV_OP_TYPE_INT && in.len >= 4 && in.w[2] == 32) {
            scalar[in.w[3] ? KIND_SINT : KIND_UINT] = in.w[1];
            if (InId* e = at(in.w[1])) e->scalar32 = 1;
        } else if (in.op == SPV_OP_TYPE_VECTOR && in.len >= 4) {
            vecs.add(in.w[1], in.w[2], in.w[3]);
            // Capped to fit the byte: a count of 256 would otherwise become 0 and read as not a
            // vector.
            if (InId* e = at(in.w[1])) e->count = (uint8_t)(in.w[3] < 255 ? in.w[3] : 255);
        } else if (in.op == SPV_OP_TYPE_POINTER && in.len >= 4) {
            if (InId* e = at(in.w[1])) e->pointee = in.w[3];
            // Pointees are kept for each storage class, but only Input pointers are offered for
            // reuse, since the pointer type of an Input variable must name that class.
            if (in.w[2] == SPV_STORAGE_INPUT) ptrs.add(in.w[1], 0, in.w[3]);
        } else if (in.op == SPV_OP_VARIABLE && in.len >= 4 && !fn_at) {
            InId* v = at(in.w[2]);
            const InId* p = at(in.w[1]);
            const InId* pointee = p ? at(p->pointee) : nullptr;
            // Only scalars and vectors of 32 bits are re-declared: another pointee (an array, a
            // matrix) cannot take a vector's type.
            const bool plain = pointee && (pointee->scalar32 || pointee->count);
            if (in.w[3] == SPV_STORAGE_INPUT && v && v->loc1 && plain) {
                // Two bits per location, lowest first. With attr_type 0x24, location 0 gives 0 and
                // is unchanged, location 1 gives 0x24 >> 2 & 3 = 1 for float, and location 2 gives
                // 0x24 >> 4 & 3 = 2 for signed.
                v->code = (uint8_t)(attr_type >> (2 * (v->loc1 - 1)) & 3);
                if (v->code) ++changed;
            }
        } else if (in.op == SPV_OP_FUNCTION && !fn_at) {
            fn_at = in.at;
        }
    }
    if (walk.bad || !fn_at || !changed) {
        free(t);
        return nullptr;
    }

    // The new types of every changed variable and access chain; a load through one of them is
    // counted for the output's size.
    uint32_t next = bound;
    Side<256> types;
    uint64_t loads = 0;
    // Counts the pointers that really get another type. A variable can have a code and still be
    // declared with the right type, so changed alone does not tell whether there is work to do.
    uint32_t retyped = 0;
    bool ok = true;
    // A variable comes before the chains on it and those before their loads, so one walk can pass
    // the change along and count the loads.
    spirv_walk_begin(&walk, words, n);
    while (ok && spirv_walk_next(&walk, &in)) {
        uint32_t result = 0, base = 0, ptr_type = 0;
        if (in.op == SPV_OP_VARIABLE && in.len >= 4 && in.at < fn_at) {
            result = in.w[2];
            // A variable is its own base, which lets variables and chains share the code below.
            // result != base later tells the two apart.
            base = in.w[2];
            ptr_type = in.w[1];
        } else if ((in.op == SPV_OP_ACCESS_CHAIN || in.op == SPV_OP_IN_BOUNDS_ACCESS_CHAIN) && in.len >= 4) {
            result = in.w[2];
            base = in.w[3];
            ptr_type = in.w[1];
        } else if (in.op == SPV_OP_LOAD && in.len >= 4) {
            const InId* p = at(in.w[3]);
            // new_val is already set here if the pointer was changed, because the pointer's
            // definition has been walked.
            if (p && p->new_val) ++loads;
            continue;
        } else {
            continue;
        }
        const InId* b = at(base);
        InId* r = at(result);
        // Skips variables and chains that do not derive from an input with a code, such as those
        // on buffers or outputs.
        if (!b || !b->code || !r) continue;
        const InId* p = at(ptr_type);
        const InId* pointee = p ? at(p->pointee) : nullptr;
        // The shape is kept and only the component type changes. A three-component vector stays
        // one of three, and a chain to a single component of it points at a scalar.
        const uint32_t comps = pointee && pointee->count ? pointee->count : 1;
        // The codes run 1 float, 2 signed, 3 unsigned, while the kinds run from 0.
        const uint32_t kind = b->code == 1 ? KIND_FLOAT : b->code == 2 ? KIND_SINT : KIND_UINT;
        // New types stay few: past 252 words, or with 64 vectors or pointers known, the pass gives up.
        auto room = [&] { return types.n <= 252; };
        if (!scalar[kind]) {
            // The longest declaration made here is 4 words, so stopping past 252 always leaves
            // room in the 256-word array.
            if (!room()) { ok = false; break; }
            scalar[kind] = next++;
            if (kind == KIND_FLOAT) types.op(SPV_OP_TYPE_FLOAT, {scalar[kind], 32});
            else types.op(SPV_OP_TYPE_INT, {scalar[kind], 32, kind == KIND_SINT ? 1u : 0u});
        }
        uint32_t value = scalar[kind];
        if (comps > 1) {
            value = vecs.find(scalar[kind], comps);
            if (!value) {
                // The list is tested before an id is taken. When it is full, the module may
                // already declare this vector type without the list knowing it, and a second
                // declaration would be invalid.
                if (!room() || vecs.n >= 64) { ok = false; break; }
                value = next++;
                vecs.add(value, scalar[kind], comps);
                types.op(SPV_OP_TYPE_VECTOR, {value, scalar[kind], comps});
            }
        }
        uint32_t ptr = ptrs.find(0, value);
        if (!ptr) {
            if (!room() || ptrs.n >= 64) { ok = false; break; }
            ptr = next++;
            ptrs.add(ptr, 0, value);
            types.op(SPV_OP_TYPE_POINTER, {ptr, SPV_STORAGE_INPUT, value});
        }
        // A location already of the format's type keeps its declaration.
        if (ptr == ptr_type) continue;
        // The third walk reads these two fields to decide what to rewrite. They stay 0 for what is
        // copied unchanged.
        r->new_ptr = ptr;
        r->new_val = value;
        ++retyped;
        if (result != base) r->code = b->code;  // a chain of a chain follows its base
    }
    if (!ok || types.full || walk.bad) {
        free(t);
        return nullptr;
    }

    // Each input with a code already had the wanted type, so the caller's code can be used as it
    // is.
    if (!retyped) {
        free(t);
        return nullptr;
    }

    // The new types go just before the first function, and the changed variables after them: an
    // existing scalar the new types use may be declared after the first global variable.
    SpirvOut out;
    // A changed load keeps its length and gains a bitcast of 4 words. Moved variables and retyped
    // chains keep their size.
    if (!spirv_out_begin(&out, n + types.n + 4 * loads)) {
        free(t);
        return nullptr;
    }
    spirv_out_words(&out, words, SPIRV_HEADER_WORDS);
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        if (in.at == fn_at) {
            spirv_out_words(&out, types.w, types.n);
            // The changed variables, with their new pointer types.
            SpirvWalk w2;
            SpirvInst v;
            // Limited to the words before the first function, so this inner walk sees module-level
            // variables only.
            spirv_walk_begin(&w2, words, fn_at);
            while (spirv_walk_next(&w2, &v)) {
                // The same test as in the outer walk below, which drops these variables from their
                // old place. The two must stay in step, or a variable would be written twice or
                // lost.
                if (v.op != SPV_OP_VARIABLE || v.len < 4 || !at(v.w[2]) || !at(v.w[2])->new_ptr) continue;
                spirv_out_word(&out, v.w[0]);
                spirv_out_word(&out, at(v.w[2])->new_ptr);
                // Only the pointer type changes. The id, the storage class and any initializer
                // follow as they were, so names and decorations still apply.
                spirv_out_words(&out, v.w + 2, v.len - 2);
            }
        }
        if (in.op == SPV_OP_VARIABLE && in.len >= 4 && in.at < fn_at && at(in.w[2]) && at(in.w[2])->new_ptr)
            continue;
        // The base and the indices stay valid because the new type has the same number of
        // components. Only the result type is replaced.
        if ((in.op == SPV_OP_ACCESS_CHAIN || in.op == SPV_OP_IN_BOUNDS_ACCESS_CHAIN) && in.len >= 4 && at(in.w[2]) &&
            at(in.w[2])->new_ptr) {
            spirv_out_word(&out, in.w[0]);
            spirv_out_word(&out, at(in.w[2])->new_ptr);
            spirv_out_words(&out, in.w + 2, in.len - 2);
            continue;
        }
        if (in.op == SPV_OP_LOAD && in.len >= 4 && at(in.w[3]) && at(in.w[3])->new_val) {
            // The raw value takes a fresh id and the bitcast takes over the load's own id, so
            // later uses need no change. A float vector load with id 20 becomes a load of an
            // integer vector into, say, 101, then a bitcast of 101 into 20.
            const uint32_t fresh = next++;
            spirv_out_word(&out, in.w[0]);
            spirv_out_word(&out, at(in.w[3])->new_val);
            spirv_out_word(&out, fresh);
            // Copies the pointer and any memory access operands after it, such as an alignment.
            spirv_out_words(&out, in.w + 3, in.len - 3);
            const uint32_t cast[4] = {spirv_op_word(4, SPV_OP_BITCAST), in.w[1], in.w[2], fresh};
            spirv_out_words(&out, cast, 4);
            continue;
        }
        spirv_out_words(&out, in.w, in.len);
    }
    free(t);
    // next has moved on by one for each cast load since the second walk, so the bound covers those
    // ids too.
    return spirv_out_end(&out, next, out_n);
}

// ---- dual-source blending ----

uint32_t* spirv_dual_source(const uint32_t* words, uint64_t n, uint64_t* out_n) {
    // Turns the fragment output at Location 1 into the second source of Location 0: its decoration
    // becomes Location 0 and an Index 1 decoration is added. Null when no output sits at Location
    // 1.
    if (!words || n <= 5) return nullptr;
    uint32_t outs[64];
    uint32_t nouts = 0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    // Decorations stand before variables in a module, so the output variables are gathered in a
    // walk of their own before the decorations are matched against them. Outputs past the first 64
    // are not considered.
    while (spirv_walk_next(&walk, &in))
        if (in.op == SPV_OP_VARIABLE && in.len >= 4 && in.w[3] == SPV_STORAGE_OUTPUT && nouts < 64)
            outs[nouts++] = in.w[2];
    if (walk.bad) return nullptr;
    uint64_t deco_at = 0;
    spirv_walk_begin(&walk, words, n);
    // Ends at the first match. An input can also have Location 1, so the decorated id is looked up
    // among the outputs.
    while (!deco_at && spirv_walk_next(&walk, &in)) {
        if (in.op != SPV_OP_DECORATE || in.len != 4 || in.w[2] != SPV_DECO_LOCATION || in.w[3] != 1) continue;
        for (uint32_t i = 0; i < nouts; ++i)
            if (outs[i] == in.w[1]) deco_at = in.at;
    }
    if (!deco_at) return nullptr;
    SpirvOut out;
    if (!spirv_out_begin(&out, n + 4)) return nullptr;
    // Copies up to and including the four-word decoration, whose last word, the location, is then
    // overwritten in the copy. The input is never written to.
    spirv_out_words(&out, words, deco_at + 4);
    out.w[deco_at + 3] = 0;
    // Index 1 is what sets this output apart from the first source, which now shares its location.
    const uint32_t index[4] = {spirv_op_word(4, SPV_OP_DECORATE), words[deco_at + 1], SPV_DECO_INDEX, 1};
    spirv_out_words(&out, index, 4);
    spirv_out_words(&out, words + deco_at + 4, n - (deco_at + 4));
    return spirv_out_end(&out, 0, out_n);
}

// ---- bindings and sets ----

namespace {

// A copy whose decorations of one kind are changed by fn.
template <typename Fn>
uint32_t* redecorate(const uint32_t* words, uint64_t n, uint32_t decoration, Fn fn) {
    // The copy has the same length, since a decoration's value is changed in place. The caller
    // owns it.
    uint32_t* w = copy_of(words, n);
    if (!w) return nullptr;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, w, n);
    while (spirv_walk_next(&walk, &in))
        if (in.op == SPV_OP_DECORATE && in.len >= 4 && in.w[2] == decoration) w[in.at + 3] = fn(in.w[3]);
    return w;
}

}  // namespace

// Binding 0 stays where it is and the others move up: with off 16, binding 3 becomes 19.
uint32_t* spirv_rebind(const uint32_t* words, uint64_t n, uint32_t off) {
    return redecorate(words, n, SPV_DECO_BINDING, [off](uint32_t b) { return b ? b + off : 0; });
}

// The old set number is ignored, so resources from different sets all end up in the one given.
uint32_t* spirv_set(const uint32_t* words, uint64_t n, uint32_t set) {
    return redecorate(words, n, SPV_DECO_DESCRIPTOR_SET, [set](uint32_t) { return set; });
}

int spirv_uses_subgroups(const uint32_t* words, uint64_t n) {
    if (!words) return 0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    // Capabilities are the first instructions of a module, so the walk can end at the first
    // instruction of another kind without reading the code.
    while (spirv_walk_next(&walk, &in) && in.op == SPV_OP_CAPABILITY) {
        const uint32_t cap = spirv_word(&in, 1);
        // Answers by what the module declares, not by what it executes. The non-uniform group
        // capabilities are tested as one range, the two older KHR ones by name.
        if ((cap >= SPV_CAP_GROUP_NON_UNIFORM && cap <= SPV_CAP_GROUP_NON_UNIFORM_QUAD) ||
            cap == SPV_CAP_SUBGROUP_BALLOT_KHR || cap == SPV_CAP_SUBGROUP_VOTE_KHR)
            return 1;
    }
    return 0;
}

// One walk is enough because a module puts decorations before types and constants, and those
// before variables and code. Say member 1 of structure 10 is PointSize, variable 12 points at
// structure 10 and constant 13 is 1: a chain 14 from 12 by 13 joins ps, and a store to 14 returns
// 1.
int spirv_writes_point_size(const uint32_t* words, uint64_t n) {
    if (!words || n < SPIRV_HEADER_WORDS) return 0;
    std::unordered_set<uint32_t> ps;                       // pointers at PointSize: variables, chains
    std::unordered_map<uint32_t, uint32_t> member;         // structure -> its PointSize member
    std::unordered_map<uint32_t, uint32_t> pointee, value;  // pointer type -> type; constant -> value
    std::unordered_map<uint32_t, uint32_t> block;          // Output variable -> its pointee
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2), c = spirv_word(&in, 3);
        switch (in.op) {
        case SPV_OP_DECORATE:
            // Covers a PointSize variable that stands alone, outside a block. A store can then
            // name it directly.
            if (in.len >= 4 && b == SPV_DECO_BUILTIN && c == SPV_BUILTIN_POINT_SIZE) ps.insert(a);
            break;
        case SPV_OP_MEMBER_DECORATE:
            if (in.len >= 5 && c == SPV_DECO_BUILTIN && spirv_word(&in, 4) == SPV_BUILTIN_POINT_SIZE) member[a] = b;
            break;
        case SPV_OP_TYPE_POINTER:
            if (in.len >= 4) pointee[a] = c;
            break;
        case SPV_OP_CONSTANT:
            // Only constants with a single value word are kept, which is enough for a member
            // index.
            if (in.len == 4) value[b] = c;
            break;
        case SPV_OP_VARIABLE:
            if (in.len >= 4 && c == SPV_STORAGE_OUTPUT && pointee.count(a)) block[b] = pointee[a];
            // Limited to outputs, so a block of the same structure read as an input does not
            // count.
            break;
        case SPV_OP_ACCESS_CHAIN:
        case SPV_OP_IN_BOUNDS_ACCESS_CHAIN: {
            if (in.len < 4) break;
            // A chain from a pointer already at PointSize stays there.
            if (ps.count(c)) {
                ps.insert(b);
                break;
            }
            const auto v = block.find(c);
            // Without an index the chain does not select a member.
            if (v == block.end() || in.len < 5) break;
            const auto m = member.find(v->second);
            const auto i = value.find(in.w[4]);
            // Only the first index is compared, as it picks the block's member. An index whose
            // constant is unknown does not match.
            if (m != member.end() && i != value.end() && i->second == m->second) ps.insert(b);
            break;
        }
        case SPV_OP_STORE:
            // Ends at the first store found, in whichever function it is.
            if (in.len >= 3 && ps.count(a)) return 1;
            break;
        default:
            break;
        }
    }
    return 0;
}

// Collects types, constants and outputs in one walk and adds up the sizes after it. A block with a
// four-component position, a point size and 8 clip distances, all built-in, gives 4 + 1 + 8 = 13.
uint32_t spirv_builtin_output_components(const uint32_t* words, uint64_t n) {
    if (!words || n < SPIRV_HEADER_WORDS) return 0;
    struct Type {
        uint32_t op, a, b;          // vector: component count in b; array: element a, length id b
        std::vector<uint32_t> mem;  // structure members
    };
    std::unordered_map<uint32_t, Type> types;
    std::unordered_map<uint32_t, uint32_t> value, pointee;
    std::unordered_set<uint32_t> builtin;                            // variables
    // A set, so a member decorated twice is counted once.
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> members;  // structure -> built-in members
    std::vector<std::pair<uint32_t, uint32_t>> outputs;              // variable, pointer type
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2), c = spirv_word(&in, 3);
        switch (in.op) {
        case SPV_OP_DECORATE:
            if (in.len >= 4 && b == SPV_DECO_BUILTIN) builtin.insert(a);
            break;
        case SPV_OP_MEMBER_DECORATE:
            if (in.len >= 5 && c == SPV_DECO_BUILTIN) members[a].insert(b);
            break;
        case SPV_OP_TYPE_INT:
        case SPV_OP_TYPE_FLOAT:
            // The element count of 1 is for completeness: the size lambda below returns its
            // running product for a scalar without reading it.
            types[a] = {in.op, 0, 1, {}};
            break;
        case SPV_OP_TYPE_VECTOR:
        case SPV_OP_TYPE_ARRAY:
            if (in.len >= 4) types[a] = {in.op, b, c, {}};
            break;
        case SPV_OP_TYPE_STRUCT:
            types[a] = {in.op, 0, 0, std::vector<uint32_t>(in.w + 2, in.w + in.len)};
            break;
        case SPV_OP_TYPE_POINTER:
            if (in.len >= 4) pointee[a] = c;
            break;
        case SPV_OP_CONSTANT:
            if (in.len == 4) value[b] = c;
            break;
        case SPV_OP_VARIABLE:
            if (in.len >= 4 && c == SPV_STORAGE_OUTPUT) outputs.push_back({b, a});
            break;
        default:
            break;
        }
    }
    // Components of a type: scalars 1, vectors their count, arrays their length times the element's.
    const auto comps = [&](uint32_t id) {
        uint64_t k = 1;
        // The limit ends the loop on a malformed module whose array types refer to each other in a
        // circle.
        for (int depth = 0; depth < 8; depth++) {
            const auto t = types.find(id);
            // An unknown type adds no factor, so on its own it counts as one component.
            if (t == types.end()) return k;
            // A vector ends the descent: an array of 2 vectors of 4 gives k = 2, then 2 * 4 = 8.
            if (t->second.op == SPV_OP_TYPE_VECTOR) return k * t->second.b;
            if (t->second.op != SPV_OP_TYPE_ARRAY) return k;
            const auto len = value.find(t->second.b);
            // A length that is not a plain constant counts as 1.
            k *= len == value.end() ? 1 : len->second;
            id = t->second.a;
        }
        return k;
    };
    uint64_t total = 0;
    for (const auto& [var, ptr] : outputs) {
        const auto pt = pointee.find(ptr);
        if (pt == pointee.end()) continue;
        // The whole variable is built-in, so its full type is added and its members are not looked
        // at, which would count them twice.
        if (builtin.count(var)) {
            total += comps(pt->second);
            continue;
        }
        const auto st = types.find(pt->second);
        const auto bm = members.find(pt->second);
        if (st == types.end() || bm == members.end()) continue;
        // Only built-in members are added, and a decoration that names a member the structure does
        // not have is passed over.
        for (uint32_t m : bm->second)
            if (m < st->second.mem.size()) total += comps(st->second.mem[m]);
    }
    // Clamped, so a huge total stays huge instead of wrapping to a small number that would pass a
    // limit check.
    return total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;
}

// ---- the module fix-up ----

namespace {

// Per id of the fix-up.
struct FixId {
    uint32_t value;      // of a 4-word OpConstant
    uint32_t elem, len;  // of an OpTypeArray: element type and length id
    uint32_t pointee;    // of a pointer type; of a variable, its type's pointee
    // Flags are needed beside the values because 0 is a valid constant and must differ from an id
    // that is no constant.
    uint8_t is_const, is_array, is_var;
};

struct ClipBlock {
    uint32_t id;
    int clip, cull;  // member index, -1 none
    uint32_t members;
    // Only the first eight member types are kept. A block with more members is never changed.
    uint32_t type[8];
    bool reached;  // an access chain reaches the CullDistance member
};

}  // namespace

// Makes up to three repairs: it removes interlock declarations that nothing uses, drops an
// untouched CullDistance member when clip and cull distances together exceed limit, and replaces
// the integer sign by a clamp. The first walk gathers facts, then the decisions are made, and the
// second walk writes. Null when no repair applies or the module is malformed.
uint32_t* spirv_fixup(const uint32_t* words, uint64_t n, uint32_t limit, uint64_t* out_n) {
    if (!words || n < SPIRV_HEADER_WORDS || spirv_bound(words, n) >= SPIRV_IDS_CAP_LARGE) return nullptr;
    const uint32_t ids = spirv_table_ids(words, n, SPIRV_IDS_CAP_LARGE);
    FixId* t = (FixId*)spirv_table(ids, sizeof(FixId));
    if (!t) return nullptr;
    auto at = [&](uint32_t id) -> FixId* { return id < ids ? &t[id] : nullptr; };

    bool lock_used = false, lock_declared = false;
    // The import id, the signed 32-bit integer type and its constants 1 and -1, each 0 until
    // found. signs counts the calls to replace.
    uint32_t glsl = 0, sint = 0, c_one = 0, c_minus = 0, signs = 0;
    // Position just past the signed integer type, where constants of that type can be declared.
    uint64_t sint_end = 0;
    ClipBlock blocks[4];
    uint32_t nblocks = 0;
    auto block_of = [&](uint32_t id) -> ClipBlock* {
        for (uint32_t i = 0; i < nblocks; ++i)
            if (blocks[i].id == id) return &blocks[i];
        return nullptr;
    };
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2);
        switch (in.op) {
        case SPV_OP_BEGIN_INTERLOCK:
        case SPV_OP_END_INTERLOCK: lock_used = true; break;
        case SPV_OP_EXECUTION_MODE:
            // An interlock execution mode needs its capability even when no begin or end
            // instruction is present, so it counts as use.
            if (b >= SPV_EXEC_MODE_INTERLOCK_FIRST && b <= SPV_EXEC_MODE_INTERLOCK_LAST) lock_used = true;
            break;
        case SPV_OP_CAPABILITY:
            if (a == SPV_CAP_SAMPLE_INTERLOCK || a == SPV_CAP_SHADING_RATE_INTERLOCK || a == SPV_CAP_PIXEL_INTERLOCK)
                lock_declared = true;
            break;
        case SPV_OP_EXT_INST_IMPORT: {
            const char* s;
            if (!glsl && spirv_string(&in, 2, &s) >= 0 && strcmp(s, "GLSL.std.450") == 0) glsl = a;
            break;
        }
        case SPV_OP_TYPE_INT:
            if (!sint && in.len == 4 && b == 32 && in.w[3] == 1) {
                sint = a;
                sint_end = in.at + in.len;
            }
            break;
        case SPV_OP_CONSTANT:
            if (in.len == 4) {
                if (FixId* e = at(b)) {
                    e->value = in.w[3];
                    e->is_const = 1;
                }
                // Existing constants are reused, which keeps the pass from adding its own when the
                // module has them.
                if (sint && a == sint && in.w[3] == 1 && !c_one) c_one = b;
                if (sint && a == sint && in.w[3] == 0xffffffffu && !c_minus) c_minus = b;
            }
            break;
        case SPV_OP_EXT_INST:
            // The translator is taken to write the integer sign as the published SSign (7); its
            // integer abs (SAbs, 5) is left as it is.
            if (in.len == 6 && glsl && in.w[3] == glsl && in.w[4] == SPV_GLSL_SSIGN && sint && a == sint) ++signs;
            break;
        case SPV_OP_TYPE_ARRAY:
            if (in.len >= 4)
                if (FixId* e = at(a)) {
                    e->elem = b;
                    e->len = in.w[3];
                    e->is_array = 1;
                }
            break;
        case SPV_OP_TYPE_POINTER:
            if (in.len >= 4)
                if (FixId* e = at(a)) e->pointee = in.w[3];
            break;
        case SPV_OP_VARIABLE:
            if (in.len >= 4)
                if (FixId* e = at(b)) {
                    const FixId* p = at(a);
                    // Carried over from the pointer type, so an access chain finds its block from
                    // the variable in one step.
                    e->pointee = p ? p->pointee : 0;
                    e->is_var = 1;
                }
            break;
        case SPV_OP_MEMBER_DECORATE:
            if (in.len >= 5 && in.w[3] == SPV_DECO_BUILTIN &&
                (in.w[4] == SPV_BUILTIN_CLIP_DISTANCE || in.w[4] == SPV_BUILTIN_CULL_DISTANCE)) {
                // Member decorations come before the structure, so the entry is made here and the
                // structure's declaration fills in its members later. Beyond four such blocks the
                // rest are left as they are.
                ClipBlock* k = block_of(a);
                if (!k && nblocks < 4) {
                    k = &blocks[nblocks++];
                    *k = ClipBlock{a, -1, -1, 0, {}, false};
                }
                // The cap keeps the value from turning negative in an int, where -1 means none.
                if (k) (in.w[4] == SPV_BUILTIN_CLIP_DISTANCE ? k->clip : k->cull) = (int)(b < 0x7fffffff ? b : 0x7fffffff);
            }
            break;
        case SPV_OP_TYPE_STRUCT:
            if (ClipBlock* k = block_of(a)) {
                // The length counts the instruction word and the structure's id, so the members
                // are the other words.
                k->members = in.len - 2;
                for (uint32_t i = 0; i < 8 && i < k->members; ++i) k->type[i] = in.w[2 + i];
            }
            break;
        case SPV_OP_ACCESS_CHAIN:
        case SPV_OP_IN_BOUNDS_ACCESS_CHAIN:
            if (in.len >= 5) {
                const FixId* base = at(in.w[3]);
                // Only chains that start at a variable are followed.
                if (!base || !base->is_var) break;
                ClipBlock* k = block_of(base->pointee);
                uint32_t index = in.w[4];
                // For an array of blocks the first index picks the block and the second the
                // member, so the member index is one word further on.
                if (!k) {
                    const FixId* arr = at(base->pointee);
                    if (!arr || !arr->is_array || in.len < 6) break;
                    k = block_of(arr->elem);
                    index = in.w[5];
                }
                const FixId* c = at(index);
                if (k && c && c->is_const && k->cull >= 0 && c->value == (uint32_t)k->cull) k->reached = true;
            }
            break;
        default: break;
        }
    }
    if (walk.bad) {
        free(t);
        return nullptr;
    }
    // The array length of a member type: 0 unless it is an array of constant length.
    auto length = [&](uint32_t type) -> uint64_t {
        // The type and length ids are looked up only now, after the walk, when all constants are
        // known.
        const FixId* e = at(type);
        if (!e || !e->is_array) return 0;
        const FixId* c = at(e->len);
        return c && c->is_const ? c->value : 0;
    };
    uint32_t drops = 0;
    bool drop[4] = {false, false, false, false};
    for (uint32_t i = 0; i < nblocks; ++i) {
        const ClipBlock& k = blocks[i];
        // Only a last member can go: removing one from the middle would renumber those after it
        // and break the chains that reach them. A member that some chain reaches has to stay.
        if (k.members < 1 || k.members > 8 || k.cull < 0 || (uint32_t)k.cull != k.members - 1 || k.reached) continue;
        const uint64_t clip = length(k.type[k.clip >= 0 && k.clip < 8 ? k.clip : 0]);
        const uint64_t cull = length(k.type[k.cull]);
        // Drops only where it helps. With limit 8, clip 8 and cull 4 make 12, so cull goes. Clip 4
        // and cull 4 make 8 and stay. Clip 12 alone is over the limit, so dropping cull would not
        // bring it under.
        if (clip <= limit && limit < clip + cull) {
            drop[i] = true;
            ++drops;
        }
    }
    const bool unlock = lock_declared && !lock_used;
    const bool sign = glsl && sint && signs;
    if (!unlock && !drops && !sign) {
        free(t);
        return nullptr;
    }

    uint32_t next = spirv_bound(words, n);
    // Two constants of 4 words each fill this exactly, so it cannot overflow.
    Side<8> consts;
    if (sign) {
        if (!c_one) {
            c_one = next++;
            consts.op(SPV_OP_CONSTANT, {sint, c_one, 1});
        }
        if (!c_minus) {
            c_minus = next++;
            consts.op(SPV_OP_CONSTANT, {sint, c_minus, 0xffffffffu});
        }
    }
    SpirvOut out;
    // A sign call has 6 words and its clamp 8, hence 2 more for each. The other repairs only
    // shorten the module, so this is an upper bound.
    if (!spirv_out_begin(&out, n + consts.n + 2 * (uint64_t)signs)) {
        free(t);
        return nullptr;
    }
    spirv_out_words(&out, words, SPIRV_HEADER_WORDS);
    auto dropped = [&](uint32_t id) -> ClipBlock* {
        ClipBlock* k = block_of(id);
        // The pointer difference is the block's index, which is also its index in drop.
        return k && drop[k - blocks] ? k : nullptr;
    };
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2);
        if (unlock && in.op == SPV_OP_CAPABILITY &&
            (a == SPV_CAP_SAMPLE_INTERLOCK || a == SPV_CAP_SHADING_RATE_INTERLOCK || a == SPV_CAP_PIXEL_INTERLOCK))
            continue;
        // The extension goes along with the capability, since nothing else in the module asks for
        // it.
        if (unlock && in.op == SPV_OP_EXTENSION) {
            const char* s;
            if (spirv_string(&in, 1, &s) >= 0 && strcmp(s, "SPV_EXT_fragment_shader_interlock") == 0) continue;
        }
        // Names and decorations of the dropped member must go too, or they would refer to an index
        // past the structure's end.
        if (drops && (in.op == SPV_OP_MEMBER_DECORATE || in.op == SPV_OP_MEMBER_NAME) && in.len >= 3) {
            const ClipBlock* k = dropped(a);
            if (k && b == (uint32_t)k->cull) continue;
        }
        if (drops && in.op == SPV_OP_TYPE_STRUCT && dropped(a)) {
            // The last member is cut off: a structure of 4 members has 6 words and becomes 5, the
            // new first word, the id and 3 members.
            spirv_out_word(&out, spirv_op_word(in.len - 1, SPV_OP_TYPE_STRUCT));
            spirv_out_words(&out, in.w + 1, in.len - 2);
            continue;
        }
        if (sign && in.op == SPV_OP_EXT_INST && in.len == 6 && in.w[3] == glsl && in.w[4] == SPV_GLSL_SSIGN &&
            a == sint) {
            // For integers sign(x) equals clamp(x, -1, 1): -5 gives -1, 0 gives 0 and 9 gives 1.
            // The result id is kept, so users of the value do not change.
            const uint32_t clamp[8] = {spirv_op_word(8, SPV_OP_EXT_INST), a, b, glsl, SPV_GLSL_SCLAMP, in.w[5],
                                       c_minus, c_one};
            spirv_out_words(&out, clamp, 8);
            continue;
        }
        spirv_out_words(&out, in.w, in.len);
        // Right after the integer type is the earliest place its constants may stand, and it is
        // before any function uses them.
        if (sign && in.at + in.len == sint_end) spirv_out_words(&out, consts.w, consts.n);
    }
    free(t);
    return spirv_out_end(&out, next, out_n);
}

// ---- default values of vertex-pipeline outputs ----

namespace {

struct OutId {
    // Set for an id with a Location decoration. Built-in outputs have none, so they are not given
    // defaults.
    uint8_t located;
    uint8_t kind;     // of a 32-bit scalar type: 1 float, 2 signed, 3 unsigned
    uint8_t count;    // of a vector type
    uint32_t comp;    // of a vector type
    uint32_t pointee; // of an Output pointer type
};

struct InitOut {
    // type is the variable's whole value type and scalar its component type. For a scalar output
    // the two are the same.
    uint32_t var, type, scalar, comps;
};

}  // namespace

// Gives each located output of a scalar or small vector type a default by storing a constant at
// the start of the entry function. Declarations are read up to the first function, then the
// insertion point is searched, and the module is written with the constants before the first
// function. Null when there is nothing to initialise or no place for it.
uint32_t* spirv_init_outputs(const uint32_t* words, uint64_t n, uint64_t* out_n) {
    if (!words || n <= SPIRV_HEADER_WORDS) return nullptr;
    if (spirv_bound(words, n) >= SPIRV_IDS_CAP_LARGE) return nullptr;
    const uint32_t ids = spirv_table_ids(words, n, SPIRV_IDS_CAP_LARGE);
    OutId* t = (OutId*)spirv_table(ids, sizeof(OutId));
    if (!t) return nullptr;
    auto at = [&](uint32_t id) -> OutId* { return id < ids ? &t[id] : nullptr; };

    bool ep_seen = false;
    uint32_t ep_fn = 0;
    InitOut outs[64];
    uint32_t nouts = 0;
    uint64_t fn_at = 0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    bool stop = false;
    while (!stop && spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2);
        switch (in.op) {
        case SPV_OP_FUNCTION: fn_at = in.at; stop = true; break;
        case SPV_OP_ENTRY_POINT:
            if (!ep_seen && in.len >= 3) {
                ep_seen = true;
                // Tessellation control shaders and the stages after geometry are left alone.
                // Stopping here leaves fn_at at 0, which makes the pass return null below.
                if (a == SPV_EXEC_TESS_CONTROL || a > SPV_EXEC_GEOMETRY) stop = true;
                // The id of the function the entry point runs. The stores must go into this one,
                // which need not be the first in the module.
                ep_fn = b;
            }
            break;
        case SPV_OP_DECORATE:
            if (in.len >= 4 && b == SPV_DECO_LOCATION)
                if (OutId* e = at(a)) e->located = 1;
            break;
        case SPV_OP_TYPE_FLOAT:
            if (in.len >= 3 && b == 32)
                if (OutId* e = at(a)) e->kind = 1;
            break;
        case SPV_OP_TYPE_INT:
            if (in.len >= 4 && b == 32)
                if (OutId* e = at(a)) e->kind = in.w[3] ? 2 : 3;
            break;
        case SPV_OP_TYPE_VECTOR:
            if (in.len >= 4)
                if (OutId* e = at(a)) {
                    e->comp = b;
                    e->count = (uint8_t)(in.w[3] < 255 ? in.w[3] : 255);
                }
            break;
        case SPV_OP_TYPE_POINTER:
            if (in.len >= 4 && b == SPV_STORAGE_OUTPUT)
                if (OutId* e = at(a)) e->pointee = in.w[3];
            break;
        case SPV_OP_VARIABLE: {
            const OutId* v = at(b);
            const OutId* p = at(a);
            // Relies on decorations and pointer types having been walked before the variable, as
            // the module's layout demands. Outputs past 64 get no default.
            if (in.len < 4 || in.w[3] != SPV_STORAGE_OUTPUT || !v || !v->located || !p || !p->pointee || nouts >= 64)
                break;
            const OutId* ty = at(p->pointee);
            if (!ty) break;
            if (ty->kind) {
                outs[nouts++] = {b, p->pointee, p->pointee, 1};
            } else if (ty->count >= 2 && ty->count <= 4) {
                const OutId* s = at(ty->comp);
                if (s && s->kind) outs[nouts++] = {b, p->pointee, ty->comp, ty->count};
            }
            break;
        }
        default: break;
        }
    }
    if (walk.bad || !fn_at || !ep_seen || !ep_fn || !nouts) {
        free(t);
        return nullptr;
    }
    // The entry function's first block, past its function variables (and line markers among them).
    uint64_t insert_at = 0;
    bool in_entry = false, labelled = false;
    spirv_walk_begin(&walk, words, n);
    // Starts at the first function, since the declarations have been read already.
    walk.at = fn_at;
    while (!insert_at && spirv_walk_next(&walk, &in)) {
        if (in.op == SPV_OP_FUNCTION) {
            // The second operand word of a function is its result id. The flag is set anew at each
            // function, so only the entry's body is searched.
            in_entry = in.len >= 3 && in.w[2] == ep_fn;
            labelled = false;
        } else if (in_entry && !labelled) {
            if (in.op == SPV_OP_LABEL) labelled = true;
        } else if (in_entry) {
            const bool fvar = in.op == SPV_OP_VARIABLE && in.len >= 4 && in.w[3] == SPV_STORAGE_FUNCTION;
            // Function variables must be the first instructions of a block, so a store among them
            // would be invalid. The first instruction that is neither such a variable nor a line
            // marker is where the stores go.
            if (!fvar && in.op != SPV_OP_LINE && in.op != SPV_OP_NO_LINE) insert_at = in.at;
        }
    }
    // The entry function was not found or has no block to put the stores in.
    if (!insert_at) {
        free(t);
        return nullptr;
    }
    uint32_t next = spirv_bound(words, n);
    // Sized for the worst case: each of 64 outputs needs at most a composite of 7 words and two
    // scalar constants of 4 each, and a store of 3.
    Side<64 * 7 + 64 * 8> consts;
    Side<64 * 3> stores;
    // A small list of the scalar types met so far with their zero and one constants, so that
    // outputs of the same component type share them.
    uint32_t scal[64], zero[64], one[64], nscal = 0;
    for (uint32_t i = 0; i < nouts; ++i) {
        const InitOut& o = outs[i];
        uint32_t c;
        if (o.comps == 4) {
            uint32_t s = 0;
            while (s < nscal && scal[s] != o.scalar) ++s;
            // Not met before. The new entry lands at index s, so the composite below can use s in
            // both cases.
            if (s == nscal) {
                scal[nscal] = o.scalar;
                zero[nscal] = next++;
                one[nscal] = next++;
                consts.op(SPV_OP_CONSTANT, {o.scalar, zero[nscal], 0});
                consts.op(SPV_OP_CONSTANT, {o.scalar, one[nscal], 0x3f800000});
                ++nscal;
            }
            c = next++;
            consts.op(SPV_OP_CONSTANT_COMPOSITE, {o.type, c, zero[s], zero[s], zero[s], one[s]});
        } else {
            c = next++;
            consts.op(SPV_OP_CONSTANT_NULL, {o.type, c});
        }
        // Runs ahead of the shader's own stores, so a value the shader writes replaces the default
        // and only outputs it leaves unwritten keep it.
        stores.op(SPV_OP_STORE, {o.var, c});
    }
    // No lookup follows, so the table can go before the output is begun and no later return has to
    // free it.
    free(t);
    SpirvOut out;
    if (consts.full || stores.full || !spirv_out_begin(&out, n + consts.n + stores.n)) return nullptr;
    spirv_out_words(&out, words, fn_at);
    // Constants belong to the module's declarations, so they stand before the first function,
    // while the stores go in at insert_at inside the entry's body.
    spirv_out_words(&out, consts.w, consts.n);
    spirv_out_words(&out, words + fn_at, insert_at - fn_at);
    spirv_out_words(&out, stores.w, stores.n);
    spirv_out_words(&out, words + insert_at, n - insert_at);
    return spirv_out_end(&out, next, out_n);
}
