// Geometry-shader lowering (see vk_pipeline_gs.h). make_module runs the passes on every module of
// every stage, so each first walks the module without allocating anything and goes on only for a
// geometry shader that has what it lowers. One scan then fills a per-id table (defining opcode and
// first operands, decorations) and notes the places the rewrite inserts at; the rewrite is one
// copy of the module, instruction by instruction. The table holds the ids the instructions name,
// sorted, so its size and every search of it follow the module's length, never the id bound its
// header claims. New ids are taken from the bound, which the copy raises. Types, constants and
// pointers that exist are reused (a second equal scalar or vector type is invalid SPIR-V).
//
// The passes keep no state but their once-per-process log flags, set by atomic exchange.
#include "gpu/pipe/vk_pipeline_gs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/log.h"
#include "base/spirv_words.h"

namespace {

// Opcodes and enumerants only these passes use (the shared ones are in spirv_words.h).
enum : uint32_t {
    OP_FUNCTION_CALL = 57,
    OP_IMAGE_TEXEL_POINTER = 60,
    OP_COPY_MEMORY = 63,
    OP_COPY_MEMORY_SIZED = 64,
    OP_PTR_ACCESS_CHAIN = 67,
    OP_ARRAY_LENGTH = 68,
    OP_IN_BOUNDS_PTR_ACCESS_CHAIN = 70,
    OP_COPY_OBJECT = 83,
    OP_CONVERT_PTR_TO_U = 117,
    OP_PTR_CAST_TO_GENERIC = 121,
    OP_GENERIC_CAST_TO_PTR = 122,
    OP_GENERIC_CAST_TO_PTR_EXPLICIT = 123,
    OP_ATOMIC_FIRST = 227,  // OpAtomicLoad
    OP_ATOMIC_STORE = 228,
    OP_ATOMIC_LAST = 242,   // OpAtomicXor
    OP_PHI = 245,
    OP_ATOMIC_FLAG_TEST_AND_SET = 318,
    OP_ATOMIC_FLAG_CLEAR = 319,
    OP_PTR_EQUAL = 401,
    OP_PTR_DIFF = 403,
    OP_INOTEQUAL = 171,
    OP_EMIT_VERTEX = 218,
    OP_END_PRIMITIVE = 219,
    OP_SELECTION_MERGE = 247,
    OP_BRANCH = 249,
    OP_BRANCH_CONDITIONAL = 250,
    OP_RETURN = 253,

    MODE_OUTPUT_VERTICES = 26,
    DECO_PASSTHROUGH = 5250,
    DECO_VIEWPORT_RELATIVE = 5252,
    BUILTIN_POSITION = 0,
    BUILTIN_LAYER = 9,
    BUILTIN_VIEWPORT_INDEX = 10,
    BUILTIN_VIEWPORT_MASK = 5253,
    CAP_MULTI_VIEWPORT = 57,
    CAP_GS_PASSTHROUGH = 5251,
    CAP_VIEWPORT_MASK = 5255,

    MAX_FORWARDS = 32,
    MAX_NEW_PTRS = 40,
};

const char* const EXT_PASSTHROUGH = "SPV_NV_geometry_shader_passthrough";
const char* const EXT_VIEWPORT_ARRAY2 = "SPV_NV_viewport_array2";

std::atomic<int> g_logged_passthrough{0}, g_logged_mask{0}, g_logged_relative{0};

void log_once(std::atomic<int>* flag, const char* line) {
    if (!flag->exchange(1)) rt_log("%s", line);
}

// One id: the opcode that defined it and its operands a and b (pointer: storage, pointee; array:
// element, length; vector: component, count; constant: type, value; variable: pointer type,
// storage; access chain: pointer type, base), and what decorates it.
struct GsId {
    uint32_t op, a, b;
    uint32_t loc, comp;
    uint8_t has_loc, has_comp, passthrough, per_vertex, mask_chain;
};

// A variable passed through at a location, and the output that carries it on.
struct GsForward {
    uint32_t in_var;   // the input array (a new one for the Location-0 forwarding)
    uint32_t in_ptr;   // Input pointer to an element
    uint32_t out_ptr;  // Output pointer to an element
    uint32_t out_var;  // the new output
    uint32_t elem;
    uint32_t loc, comp;
    int has_comp;
};

struct GsNewPtr {
    uint32_t storage, pointee, id;
};

struct GsScan {
    const uint32_t* w;
    uint64_t n;
    uint32_t bound;
    uint32_t nid;    // ids the instructions name
    uint32_t* keys;  // those ids, ascending
    GsId* id;        // id[i] describes keys[i]

    uint64_t first_cap_end, first_annot, first_func, first_label_end, ep_at, mask_deco_end;
    int funcs, returns;
    int mask_used;  // the mask or a chain on it is read, copied or passed on, not only stored to
    int cap_passthrough, cap_multi_viewport, has_layer_deco, has_loc0;
    uint32_t int_t, float_t, vec4_t, bool_t;
    uint32_t c_int[9];  // the first int constant of each value 0 to 8
    uint32_t layer_var, vpi_var, mask_var;
    uint32_t out_block, in_array, in_len;

    // The rewrite's plan.
    uint32_t next;  // the next free id
    GsNewPtr new_ptrs[MAX_NEW_PTRS];
    int n_new_ptrs;
    int ptr_overflow;
    GsForward fwd[MAX_FORWARDS];
    int n_fwd;
    uint32_t new_c_int[9];  // constants this rewrite adds
    uint32_t new_bool;
    uint32_t loc0_arr, loc0_arr_ptr, loc0_arr_new;  // the Location-0 input's array type and pointer
};

GsId* id_at(const GsScan* s, uint32_t id) {
    const uint32_t* begin = s->keys;
    const uint32_t* end = begin + s->nid;
    const uint32_t* at = std::lower_bound(begin, end, id);
    return at != end && *at == id ? &s->id[at - s->keys] : nullptr;
}

// What a pass needs to know before it scans: the module's facts that decide whether it applies.
struct GsFacts {
    int geometry;     // an OpEntryPoint of the Geometry model
    int passthrough;  // OpCapability GeometryShaderPassthroughNV
    int mask;         // a variable decorated BuiltIn ViewportMaskNV
    int layer;        // a variable decorated BuiltIn Layer
};

// One walk, nothing allocated: every module of every stage comes here first.
GsFacts gs_facts(const uint32_t* words, uint64_t n) {
    GsFacts f{};
    if (!words || n < 6 || words[0] != SPIRV_MAGIC) return f;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        if (in.op == SPV_OP_FUNCTION) break;  // the declarations are all before the first function
        const uint32_t a = spirv_word(&in, 1);
        if (in.op == SPV_OP_ENTRY_POINT && a == SPV_EXEC_GEOMETRY && in.len >= 4) f.geometry = 1;
        if (in.op == SPV_OP_CAPABILITY && a == CAP_GS_PASSTHROUGH && in.len == 2) f.passthrough = 1;
        if (in.op == SPV_OP_DECORATE && in.len >= 4 && spirv_word(&in, 2) == SPV_DECO_BUILTIN) {
            f.mask |= spirv_word(&in, 3) == BUILTIN_VIEWPORT_MASK;
            f.layer |= spirv_word(&in, 3) == BUILTIN_LAYER;
        }
    }
    return f;
}

// The ids an instruction names as its first two operands (text left out), as spirv_table_ids
// counts them: what the scan records.
int named_ids(const SpirvInst* in, uint32_t out[2]) {
    if (in->op == SPV_OP_SOURCE_EXTENSION || in->op == SPV_OP_EXTENSION || in->op == SPV_OP_MODULE_PROCESSED) return 0;
    const bool text2 = in->op == SPV_OP_NAME || in->op == SPV_OP_STRING || in->op == SPV_OP_EXT_INST_IMPORT;
    int k = 0;
    if (in->len > 1) out[k++] = in->w[1];
    if (in->len > 2 && !text2) out[k++] = in->w[2];
    return k;
}

// The sorted table of the ids below the bound that the instructions name; 0 when it cannot be had.
int gs_table(GsScan* s) {
    uint64_t insts = 0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, s->w, s->n);
    while (spirv_walk_next(&walk, &in)) insts++;
    if (insts > (UINT32_MAX - 1) / 2) return 0;
    s->keys = (uint32_t*)malloc((size_t)(2 * insts + 1) * sizeof(uint32_t));
    if (!s->keys) return 0;
    uint32_t k = 0;
    spirv_walk_begin(&walk, s->w, s->n);
    while (spirv_walk_next(&walk, &in)) {
        uint32_t ids[2];
        const int m = named_ids(&in, ids);
        for (int i = 0; i < m; i++)
            if (ids[i] < s->bound) s->keys[k++] = ids[i];
    }
    std::sort(s->keys, s->keys + k);
    s->nid = (uint32_t)(std::unique(s->keys, s->keys + k) - s->keys);
    s->id = (GsId*)calloc(s->nid ? s->nid : 1, sizeof(GsId));
    return s->id != nullptr;
}

// The mask variable or a chain on it.
bool is_mask(const GsScan* s, uint32_t id) {
    if (!s->mask_var || !id) return false;
    if (id == s->mask_var) return true;
    const GsId* r = id_at(s, id);
    return r && r->mask_chain;
}

// An instruction that takes the mask (or a chain on it) as a pointer other than as the target of
// a plain store, which the mask lowering rewrites, or as the base of a chain on the variable.
bool uses_mask(const GsScan* s, const SpirvInst* in) {
    const auto at = [&](uint32_t i) { return is_mask(s, spirv_word(in, i)); };
    switch (in->op) {
        case SPV_OP_LOAD:
        case OP_IMAGE_TEXEL_POINTER:
        case OP_ARRAY_LENGTH:
        case OP_COPY_OBJECT:
        case OP_CONVERT_PTR_TO_U:
        case OP_PTR_CAST_TO_GENERIC:
        case OP_GENERIC_CAST_TO_PTR:
        case OP_GENERIC_CAST_TO_PTR_EXPLICIT:
        case SPV_OP_BITCAST:
        case OP_ATOMIC_FLAG_TEST_AND_SET:
            return at(3);
        case SPV_OP_STORE:
            return (in->len != 3 && at(1)) || at(2);
        case OP_COPY_MEMORY:
        case OP_COPY_MEMORY_SIZED:
            return at(1) || at(2);
        case SPV_OP_ACCESS_CHAIN:
        case SPV_OP_IN_BOUNDS_ACCESS_CHAIN:
        case OP_PTR_ACCESS_CHAIN:
        case OP_IN_BOUNDS_PTR_ACCESS_CHAIN:
            return spirv_word(in, 3) != s->mask_var && at(3);  // a chain on a chain
        case SPV_OP_SELECT:
            return at(4) || at(5);
        case OP_PTR_EQUAL:
        case OP_PTR_EQUAL + 1:
        case OP_PTR_DIFF:
            return at(3) || at(4);
        case OP_ATOMIC_FLAG_CLEAR:
            return at(1);
        case OP_FUNCTION_CALL:
            for (uint32_t i = 4; i < in->len; i++)
                if (at(i)) return true;
            return false;
        case OP_PHI:
            for (uint32_t i = 3; i < in->len; i += 2)
                if (at(i)) return true;
            return false;
        default:
            if (in->op >= OP_ATOMIC_FIRST && in->op <= OP_ATOMIC_LAST)
                return in->op == OP_ATOMIC_STORE ? at(1) : at(3);
            return false;
    }
}

// Scans the module whole. 0 when it is malformed or its tables cannot be had (no change then).
int gs_scan(GsScan* s, const uint32_t* words, uint64_t n) {
    memset(s, 0, sizeof *s);
    if (!words || n < 6 || words[0] != SPIRV_MAGIC) return 0;
    s->w = words;
    s->n = n;
    s->bound = spirv_bound(words, n);
    if (s->bound == 0 || s->bound >= SPIRV_IDS_CAP_LARGE) return 0;
    if (!spirv_walk_whole(words, n)) return 0;
    if (!gs_table(s)) return 0;

    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2);
        GsId* r1 = id_at(s, a);  // result of a type
        GsId* r2 = id_at(s, b);  // result of a value
        if (s->mask_var && uses_mask(s, &in)) s->mask_used = 1;
        switch (in.op) {
        case SPV_OP_CAPABILITY:
            if (!s->first_cap_end) s->first_cap_end = in.at + in.len;
            if (a == CAP_GS_PASSTHROUGH && in.len == 2) s->cap_passthrough = 1;
            if (a == CAP_MULTI_VIEWPORT) s->cap_multi_viewport = 1;
            break;
        case SPV_OP_ENTRY_POINT:
            if (a == SPV_EXEC_GEOMETRY && in.len >= 4 && !s->ep_at) s->ep_at = in.at;
            break;
        case SPV_OP_DECORATE: {
            if (!s->first_annot) s->first_annot = in.at;
            if (in.len < 3) break;
            const uint32_t v = spirv_word(&in, 3);
            if (b == SPV_DECO_LOCATION && in.len >= 4) {
                if (v == 0) s->has_loc0 = 1;
                if (r1) r1->has_loc = 1, r1->loc = v;
            } else if (b == SPV_DECO_COMPONENT && in.len >= 4) {
                if (r1) r1->has_comp = 1, r1->comp = v;
            } else if (b == DECO_PASSTHROUGH) {
                if (r1) r1->passthrough = 1;
            } else if (b == SPV_DECO_BUILTIN && in.len >= 4) {
                if (v == BUILTIN_LAYER) {
                    s->has_layer_deco = 1;
                    if (!s->layer_var) s->layer_var = a;
                } else if (v == BUILTIN_VIEWPORT_INDEX && !s->vpi_var) {
                    s->vpi_var = a;
                } else if (v == BUILTIN_VIEWPORT_MASK && !s->mask_var) {
                    s->mask_var = a;
                    s->mask_deco_end = in.at + in.len;
                }
            }
            break;
        }
        case SPV_OP_MEMBER_DECORATE:
            if (!s->first_annot) s->first_annot = in.at;
            if (in.len >= 5 && b == 0 && spirv_word(&in, 3) == SPV_DECO_BUILTIN && spirv_word(&in, 4) == BUILTIN_POSITION &&
                r1)
                r1->per_vertex = 1;
            break;
        case SPV_OP_TYPE_BOOL:
            if (!s->bool_t) s->bool_t = a;
            break;
        case SPV_OP_TYPE_INT:
            if (in.len >= 4 && b == 32 && spirv_word(&in, 3) == 1 && !s->int_t) s->int_t = a;
            break;
        case SPV_OP_TYPE_FLOAT:
            if (in.len >= 3 && b == 32 && !s->float_t) s->float_t = a;
            break;
        case SPV_OP_TYPE_VECTOR:
        case SPV_OP_TYPE_ARRAY:
        case SPV_OP_TYPE_POINTER:
            if (in.len == 4 && r1) r1->op = in.op, r1->a = b, r1->b = spirv_word(&in, 3);
            if (in.op == SPV_OP_TYPE_VECTOR && in.len == 4 && s->float_t && b == s->float_t &&
                spirv_word(&in, 3) == 4 && !s->vec4_t)
                s->vec4_t = a;
            break;
        case SPV_OP_TYPE_STRUCT:
            if (r1) r1->op = in.op;
            break;
        case SPV_OP_CONSTANT:
            if (in.len == 4 && r2) {
                r2->op = in.op, r2->a = a, r2->b = spirv_word(&in, 3);
                if (s->int_t && a == s->int_t && r2->b <= 8 && !s->c_int[r2->b]) s->c_int[r2->b] = b;
            }
            break;
        case SPV_OP_VARIABLE:
            if (in.len >= 4 && r2) r2->op = in.op, r2->a = a, r2->b = spirv_word(&in, 3);
            break;
        case SPV_OP_ACCESS_CHAIN:
        case SPV_OP_IN_BOUNDS_ACCESS_CHAIN:
        case OP_PTR_ACCESS_CHAIN:
            if (in.len >= 4 && r2) {
                r2->op = in.op, r2->a = a, r2->b = spirv_word(&in, 3);
                if (s->mask_var && r2->b == s->mask_var) r2->mask_chain = 1;
            }
            break;
        case SPV_OP_FUNCTION:
            if (!s->funcs++) s->first_func = in.at;
            break;
        case SPV_OP_LABEL:
            if (s->funcs && !s->first_label_end) s->first_label_end = in.at + in.len;
            break;
        case OP_RETURN:
            s->returns++;
            break;
        default:
            break;
        }
    }

    // The output block and the input array of per-vertex structures.
    for (uint32_t i = 0; i < s->nid; i++) {
        const uint32_t v = s->keys[i];
        const GsId* var = &s->id[i];
        if (var->op != SPV_OP_VARIABLE) continue;
        const GsId* ptr = id_at(s, var->a);
        if (!ptr || ptr->op != SPV_OP_TYPE_POINTER) continue;
        const GsId* pointee = id_at(s, ptr->b);
        if (!pointee) continue;
        if (var->b == SPV_STORAGE_OUTPUT && pointee->per_vertex && !s->out_block) s->out_block = v;
        if (var->b == SPV_STORAGE_INPUT && pointee->op == SPV_OP_TYPE_ARRAY && !s->in_array) {
            const GsId* elem = id_at(s, pointee->a);
            if (elem && elem->per_vertex) s->in_array = v, s->in_len = pointee->b;
        }
    }
    s->next = s->bound;
    return 1;
}

void gs_free(GsScan* s) {
    free(s->id);
    free(s->keys);
    s->id = nullptr;
    s->keys = nullptr;
}

uint32_t new_id(GsScan* s) { return s->next++; }

// A pointer type of a storage class to a type: an existing one, else a new one of this rewrite.
uint32_t ptr_to(GsScan* s, uint32_t storage, uint32_t pointee) {
    for (uint32_t i = 0; i < s->nid; i++)
        if (s->id[i].op == SPV_OP_TYPE_POINTER && s->id[i].a == storage && s->id[i].b == pointee) return s->keys[i];
    for (int i = 0; i < s->n_new_ptrs; i++)
        if (s->new_ptrs[i].storage == storage && s->new_ptrs[i].pointee == pointee) return s->new_ptrs[i].id;
    if (s->n_new_ptrs == MAX_NEW_PTRS) {
        s->ptr_overflow = 1;
        return 0;
    }
    GsNewPtr* p = &s->new_ptrs[s->n_new_ptrs++];
    p->storage = storage, p->pointee = pointee, p->id = new_id(s);
    return p->id;
}

// The int constant of value v (0 to 8): the module's, else one this rewrite adds.
uint32_t int_const(GsScan* s, uint32_t v) {
    if (s->c_int[v]) return s->c_int[v];
    if (!s->new_c_int[v]) s->new_c_int[v] = new_id(s);
    return s->new_c_int[v];
}

// The length of an array whose length id is a 4-word constant, else ~0u (unknown).
uint32_t const_value(GsScan* s, uint32_t id) {
    const GsId* c = id_at(s, id);
    return c && c->op == SPV_OP_CONSTANT ? c->b : ~0u;
}

// Plans the forwarding outputs: every Input array that carried PassthroughNV at a location, and,
// when the module declares no Location 0, a new Location-0 vec4 array beside the input array.
// 0 when there are more than the plan holds.
int plan_forwards(GsScan* s) {
    for (uint32_t i = 0; i < s->nid; i++) {
        const uint32_t v = s->keys[i];
        const GsId* var = &s->id[i];
        if (var->op != SPV_OP_VARIABLE || var->b != SPV_STORAGE_INPUT || !var->passthrough || !var->has_loc) continue;
        const GsId* ptr = id_at(s, var->a);
        if (!ptr || ptr->op != SPV_OP_TYPE_POINTER) continue;
        const GsId* arr = id_at(s, ptr->b);
        if (!arr || arr->op != SPV_OP_TYPE_ARRAY) continue;
        if (s->n_fwd == MAX_FORWARDS) return 0;
        GsForward* f = &s->fwd[s->n_fwd++];
        f->in_var = v;
        f->elem = arr->a;
        f->loc = var->loc;
        f->comp = var->comp;
        f->has_comp = var->has_comp;
    }
    if (!s->has_loc0 && s->in_len) {
        if (s->n_fwd == MAX_FORWARDS) return 0;
        for (uint32_t i = 0; i < s->nid && !s->loc0_arr; i++)
            if (s->id[i].op == SPV_OP_TYPE_ARRAY && s->id[i].a == s->vec4_t && s->id[i].b == s->in_len)
                s->loc0_arr = s->keys[i];
        if (!s->loc0_arr) s->loc0_arr = s->loc0_arr_new = new_id(s);
        s->loc0_arr_ptr = ptr_to(s, SPV_STORAGE_INPUT, s->loc0_arr);
        GsForward* f = &s->fwd[s->n_fwd++];
        memset(f, 0, sizeof *f);
        f->in_var = new_id(s);
        f->elem = s->vec4_t;
    }
    for (int i = 0; i < s->n_fwd; i++) {
        GsForward* f = &s->fwd[i];
        f->in_ptr = ptr_to(s, SPV_STORAGE_INPUT, f->elem);
        f->out_ptr = ptr_to(s, SPV_STORAGE_OUTPUT, f->elem);
        f->out_var = new_id(s);
    }
    return 1;
}

void put(SpirvOut* o, std::initializer_list<uint32_t> words) {
    spirv_out_word(o, spirv_op_word((uint32_t)words.size(), *words.begin()));
    for (auto it = words.begin() + 1; it != words.end(); ++it) spirv_out_word(o, *it);
}

// Location decorations of the forwarding variables (before the first annotation).
void put_forward_decorations(SpirvOut* o, const GsScan* s) {
    for (int i = 0; i < s->n_fwd; i++) {
        const GsForward* f = &s->fwd[i];
        if (f->in_var >= s->bound) put(o, {SPV_OP_DECORATE, f->in_var, SPV_DECO_LOCATION, f->loc});
        put(o, {SPV_OP_DECORATE, f->out_var, SPV_DECO_LOCATION, f->loc});
        if (f->has_comp) put(o, {SPV_OP_DECORATE, f->out_var, SPV_DECO_COMPONENT, f->comp});
    }
}

// The new types, pointers and constants, then the forwarding variables (before the first OpFunction).
void put_declarations(SpirvOut* o, const GsScan* s) {
    if (s->new_bool) put(o, {SPV_OP_TYPE_BOOL, s->new_bool});
    if (s->loc0_arr_new) put(o, {SPV_OP_TYPE_ARRAY, s->loc0_arr_new, s->vec4_t, s->in_len});
    for (int i = 0; i < s->n_new_ptrs; i++)
        put(o, {SPV_OP_TYPE_POINTER, s->new_ptrs[i].id, s->new_ptrs[i].storage, s->new_ptrs[i].pointee});
    for (uint32_t v = 0; v <= 8; v++)
        if (s->new_c_int[v]) put(o, {SPV_OP_CONSTANT, s->int_t, s->new_c_int[v], v});
    for (int i = 0; i < s->n_fwd; i++) {
        const GsForward* f = &s->fwd[i];
        if (f->in_var >= s->bound) put(o, {SPV_OP_VARIABLE, s->loc0_arr_ptr, f->in_var, SPV_STORAGE_INPUT});
        put(o, {SPV_OP_VARIABLE, f->out_ptr, f->out_var, SPV_STORAGE_OUTPUT});
    }
}

// The entry point, without the variable drop (0: none) and with the ids in add appended.
void put_entry_point(SpirvOut* o, const SpirvInst* in, uint32_t drop, const uint32_t* add, int n_add) {
    // Operands after the name are the interface; the name ends with the word holding its NUL.
    const char* name;
    const int len = spirv_string(in, 3, &name);
    const uint32_t iface = len < 0 ? in->len : 3 + (uint32_t)len / 4 + 1;
    uint32_t kept = 0;
    for (uint32_t i = iface; i < in->len; i++) kept += in->w[i] != drop || drop == 0;
    spirv_out_word(o, spirv_op_word(iface + kept + (uint32_t)n_add, SPV_OP_ENTRY_POINT));
    spirv_out_words(o, in->w + 1, iface - 1);
    for (uint32_t i = iface; i < in->len; i++)
        if (in->w[i] != drop || drop == 0) spirv_out_word(o, in->w[i]);
    spirv_out_words(o, add, (uint64_t)n_add);
}

// One vertex's copy of input vertex i: the position into the output block, each forwarded input
// into its output, then OpEmitVertex.
void put_vertex_copy(SpirvOut* o, GsScan* s, uint32_t i, uint32_t ptr_in_vec4, uint32_t ptr_out_vec4) {
    const uint32_t c0 = int_const(s, 0), ci = int_const(s, i);
    const uint32_t p = new_id(s), v = new_id(s), q = new_id(s);
    put(o, {SPV_OP_ACCESS_CHAIN, ptr_in_vec4, p, s->in_array, ci, c0});
    put(o, {SPV_OP_LOAD, s->vec4_t, v, p});
    put(o, {SPV_OP_ACCESS_CHAIN, ptr_out_vec4, q, s->out_block, c0});
    put(o, {SPV_OP_STORE, q, v});
    for (int k = 0; k < s->n_fwd; k++) {
        const GsForward* f = &s->fwd[k];
        const uint32_t fp = new_id(s), fv = new_id(s);
        put(o, {SPV_OP_ACCESS_CHAIN, f->in_ptr, fp, f->in_var, ci});
        put(o, {SPV_OP_LOAD, f->elem, fv, fp});
        put(o, {SPV_OP_STORE, f->out_var, fv});
    }
    put(o, {OP_EMIT_VERTEX});
}

int is_extension(const SpirvInst* in, const char* name) {
    const char* s;
    return in->op == SPV_OP_EXTENSION && spirv_string(in, 1, &s) >= 0 && strcmp(s, name) == 0;
}

// Words the copy may grow by: the declarations and the vertices emitted before each return.
uint64_t out_cap(const GsScan* s) {
    const uint64_t per_vertex = 64 + 12ull * (uint64_t)s->n_fwd;
    return s->n + 1024 + 16ull * (uint64_t)s->n_fwd + (uint64_t)s->returns * (64 + 12 * per_vertex);
}

// Appends the forwarding variables the entry point gains to add[n]; the new count.
int forward_interface(const GsScan* s, uint32_t* add, int n) {
    for (int i = 0; i < s->n_fwd; i++) {
        if (s->fwd[i].in_var >= s->bound) add[n++] = s->fwd[i].in_var;
        add[n++] = s->fwd[i].out_var;
    }
    return n;
}

// Starts the copy with the header; 0 (the scan freed) when the array cannot be had.
int begin_copy(SpirvOut* o, GsScan* s) {
    if (!spirv_out_begin(o, out_cap(s))) {
        gs_free(s);
        return 0;
    }
    spirv_out_words(o, s->w, SPIRV_HEADER_WORDS);
    return 1;
}

uint32_t* finish(SpirvOut* o, GsScan* s, uint64_t* out_n) {
    const uint32_t bound = s->next;
    gs_free(s);
    if (s->ptr_overflow) {
        spirv_out_drop(o);
        return nullptr;
    }
    return spirv_out_end(o, bound, out_n);
}

// A shader too small for the three vertices the lowerings copy.
int input_too_short(GsScan* s) { return const_value(s, s->in_len) < 3; }

}  // namespace

uint32_t* lower_gs_passthrough(const uint32_t* words, uint64_t n, uint64_t* out_n) {
    const GsFacts f = gs_facts(words, n);
    if (!f.geometry || !f.passthrough || f.mask) return nullptr;
    GsScan sc;
    GsScan* s = &sc;
    if (!gs_scan(s, words, n)) return gs_free(s), nullptr;
    if (!s->cap_passthrough || !s->ep_at || s->mask_var) return gs_free(s), nullptr;
    if (!s->int_t || s->funcs != 1 || !s->vec4_t || !s->out_block || !s->in_array || !s->layer_var ||
        !s->returns || !s->first_label_end || input_too_short(s) || !plan_forwards(s)) {
        gs_free(s);
        log_once(&g_logged_passthrough,
                 "vk_pipeline: passthrough geometry shader of an unknown shape: keeping original");
        return nullptr;
    }
    const uint32_t ptr_in_vec4 = ptr_to(s, SPV_STORAGE_INPUT, s->vec4_t);
    const uint32_t ptr_out_vec4 = ptr_to(s, SPV_STORAGE_OUTPUT, s->vec4_t);
    const uint32_t ptr_fn_int = ptr_to(s, SPV_STORAGE_FUNCTION, s->int_t);
    for (uint32_t v = 0; v <= 2; v++) int_const(s, v);
    const uint32_t tmp = new_id(s);
    uint32_t add[MAX_FORWARDS * 2];
    const int n_add = forward_interface(s, add, 0);

    SpirvOut o;
    if (!begin_copy(&o, s)) return nullptr;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2);
        if (in.at == s->first_annot) put_forward_decorations(&o, s);
        if (in.at == s->first_func) put_declarations(&o, s);
        if (in.op == SPV_OP_CAPABILITY && a == CAP_GS_PASSTHROUGH) continue;
        if (is_extension(&in, EXT_PASSTHROUGH)) continue;
        if (in.op == SPV_OP_DECORATE && b == DECO_PASSTHROUGH) continue;
        if (in.op == SPV_OP_MEMBER_DECORATE && spirv_word(&in, 3) == DECO_PASSTHROUGH) continue;
        if (in.at == s->ep_at) {
            put_entry_point(&o, &in, 0, add, n_add);
            continue;
        }
        if (in.op == SPV_OP_STORE && in.len == 3 && a == s->layer_var) {
            put(&o, {SPV_OP_STORE, tmp, b});
            continue;
        }
        if (in.op == OP_RETURN) {
            for (uint32_t i = 0; i < 3; i++) {
                const uint32_t t = new_id(s);
                put(&o, {SPV_OP_LOAD, s->int_t, t, tmp});
                put(&o, {SPV_OP_STORE, s->layer_var, t});
                put_vertex_copy(&o, s, i, ptr_in_vec4, ptr_out_vec4);
            }
            put(&o, {OP_END_PRIMITIVE});
        }
        spirv_out_words(&o, in.w, in.len);
        // The temporary starts at layer 0, so a path that stores none still draws into a defined layer.
        if (in.at + in.len == s->first_label_end)
            put(&o, {SPV_OP_VARIABLE, ptr_fn_int, tmp, SPV_STORAGE_FUNCTION, int_const(s, 0)});
    }
    return finish(&o, s, out_n);
}

uint32_t* lower_gs_viewport_mask(const uint32_t* words, uint64_t n, uint64_t* out_n) {
    const GsFacts f = gs_facts(words, n);
    if (!f.geometry || !f.mask) return nullptr;
    GsScan sc;
    GsScan* s = &sc;
    if (!gs_scan(s, words, n)) return gs_free(s), nullptr;
    if (!s->ep_at || !s->mask_var) return gs_free(s), nullptr;
    // The mask variable goes: a shader that reads it (or hands it on) is no shape the rewrite of
    // its stores covers.
    if (!s->int_t || !s->vec4_t || !s->out_block || !s->in_array || s->funcs != 1 || !s->returns ||
        !s->first_label_end || s->mask_used || input_too_short(s) || !plan_forwards(s)) {
        gs_free(s);
        log_once(&g_logged_mask, "vk_pipeline: viewport-mask geometry shader of an unknown shape: keeping original");
        return nullptr;
    }
    if (!s->bool_t) s->bool_t = s->new_bool = new_id(s);
    const uint32_t ptr_in_vec4 = ptr_to(s, SPV_STORAGE_INPUT, s->vec4_t);
    const uint32_t ptr_out_vec4 = ptr_to(s, SPV_STORAGE_OUTPUT, s->vec4_t);
    const uint32_t ptr_out_int = ptr_to(s, SPV_STORAGE_OUTPUT, s->int_t);
    const uint32_t ptr_fn_int = ptr_to(s, SPV_STORAGE_FUNCTION, s->int_t);
    static const uint32_t values[6] = {0, 1, 2, 3, 4, 8};
    for (uint32_t v : values) int_const(s, v);
    const uint32_t layer = s->layer_var ? s->layer_var : new_id(s);
    const uint32_t vpi = s->vpi_var ? s->vpi_var : new_id(s);
    const uint32_t tmp = new_id(s);
    uint32_t add[MAX_FORWARDS * 2 + 2];
    int n_add = 0;
    if (!s->layer_var) add[n_add++] = layer;
    if (!s->vpi_var) add[n_add++] = vpi;
    n_add = forward_interface(s, add, n_add);

    SpirvOut o;
    if (!begin_copy(&o, s)) return nullptr;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t a = spirv_word(&in, 1), b = spirv_word(&in, 2);
        const GsId* ra = id_at(s, a);
        const GsId* rb = id_at(s, b);
        if (in.at == s->first_annot) {
            if (!s->layer_var) put(&o, {SPV_OP_DECORATE, layer, SPV_DECO_BUILTIN, BUILTIN_LAYER});
            if (!s->vpi_var) put(&o, {SPV_OP_DECORATE, vpi, SPV_DECO_BUILTIN, BUILTIN_VIEWPORT_INDEX});
            put_forward_decorations(&o, s);
        }
        if (in.at == s->first_func) {
            put_declarations(&o, s);
            if (!s->layer_var) put(&o, {SPV_OP_VARIABLE, ptr_out_int, layer, SPV_STORAGE_OUTPUT});
            if (!s->vpi_var) put(&o, {SPV_OP_VARIABLE, ptr_out_int, vpi, SPV_STORAGE_OUTPUT});
        }
        if (in.op == SPV_OP_CAPABILITY && (a == CAP_VIEWPORT_MASK || a == CAP_GS_PASSTHROUGH)) continue;
        if (is_extension(&in, EXT_PASSTHROUGH) || is_extension(&in, EXT_VIEWPORT_ARRAY2)) continue;
        // The mask variable and its chains go, with everything that names them.
        const int names_mask = a == s->mask_var || (ra && ra->mask_chain);
        if ((in.op == SPV_OP_DECORATE || in.op == SPV_OP_NAME) && names_mask) continue;
        if (in.op == SPV_OP_DECORATE && (b == DECO_PASSTHROUGH || b == DECO_VIEWPORT_RELATIVE)) continue;
        if (in.op == SPV_OP_MEMBER_DECORATE && spirv_word(&in, 3) == DECO_PASSTHROUGH) continue;
        if (in.op == SPV_OP_VARIABLE && b == s->mask_var) continue;
        if ((in.op == SPV_OP_ACCESS_CHAIN || in.op == SPV_OP_IN_BOUNDS_ACCESS_CHAIN || in.op == OP_PTR_ACCESS_CHAIN) && rb &&
            rb->mask_chain)
            continue;
        if (in.at == s->ep_at) {
            put_entry_point(&o, &in, s->mask_var, add, n_add);
            continue;
        }
        if (in.op == SPV_OP_STORE && in.len == 3 && names_mask) {
            put(&o, {SPV_OP_STORE, tmp, b});
            continue;
        }
        if (in.op == SPV_OP_EXECUTION_MODE && in.len == 4 && b == MODE_OUTPUT_VERTICES) {
            put(&o, {SPV_OP_EXECUTION_MODE, a, MODE_OUTPUT_VERTICES, 12});
            continue;
        }
        if (in.op == OP_RETURN) {
            for (uint32_t k = 0; k < 4; k++) {
                const uint32_t t = new_id(s), bit = new_id(s), on = new_id(s), then = new_id(s), merge = new_id(s);
                const uint32_t ck = int_const(s, k);
                put(&o, {SPV_OP_LOAD, s->int_t, t, tmp});
                put(&o, {SPV_OP_BITWISE_AND, s->int_t, bit, t, int_const(s, 1u << k)});
                put(&o, {OP_INOTEQUAL, s->bool_t, on, bit, int_const(s, 0)});
                put(&o, {OP_SELECTION_MERGE, merge, 0});
                put(&o, {OP_BRANCH_CONDITIONAL, on, then, merge});
                put(&o, {SPV_OP_LABEL, then});
                for (uint32_t j = 0; j < 3; j++) {
                    put(&o, {SPV_OP_STORE, layer, ck});
                    put(&o, {SPV_OP_STORE, vpi, ck});
                    put_vertex_copy(&o, s, j, ptr_in_vec4, ptr_out_vec4);
                }
                put(&o, {OP_END_PRIMITIVE});
                put(&o, {OP_BRANCH, merge});
                put(&o, {SPV_OP_LABEL, merge});
            }
        }
        spirv_out_words(&o, in.w, in.len);
        if (in.at + in.len == s->first_cap_end && !s->cap_multi_viewport)
            put(&o, {SPV_OP_CAPABILITY, CAP_MULTI_VIEWPORT});
        // The temporary starts at 0: a path that stores no mask draws nothing.
        if (in.at + in.len == s->first_label_end)
            put(&o, {SPV_OP_VARIABLE, ptr_fn_int, tmp, SPV_STORAGE_FUNCTION, int_const(s, 0)});
    }
    return finish(&o, s, out_n);
}

uint32_t* viewport_relative_layer(const uint32_t* words, uint64_t n, uint64_t* out_n) {
    const GsFacts f = gs_facts(words, n);
    if (!f.geometry || !f.mask || f.layer) return nullptr;
    GsScan sc;
    GsScan* s = &sc;
    if (!gs_scan(s, words, n)) return gs_free(s), nullptr;
    if (!s->ep_at || !s->mask_var || s->has_layer_deco) return gs_free(s), nullptr;
    uint32_t ptr_out_int = 0;
    for (uint32_t i = 0; i < s->nid && s->int_t && !ptr_out_int; i++)
        if (s->id[i].op == SPV_OP_TYPE_POINTER && s->id[i].a == SPV_STORAGE_OUTPUT && s->id[i].b == s->int_t)
            ptr_out_int = s->keys[i];
    if (!s->c_int[0] || !ptr_out_int || s->funcs != 1) {
        gs_free(s);
        log_once(&g_logged_relative,
                 "vk_pipeline: a viewport-mask geometry shader of an unknown shape: its cascades share layer 0");
        return nullptr;
    }
    const uint32_t layer = new_id(s);

    SpirvOut o;
    if (!spirv_out_begin(&o, s->n + 16 + 3ull * (uint64_t)s->returns)) return gs_free(s), nullptr;
    spirv_out_words(&o, words, SPIRV_HEADER_WORDS);
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        if (in.at == s->first_func) put(&o, {SPV_OP_VARIABLE, ptr_out_int, layer, SPV_STORAGE_OUTPUT});
        if (in.at == s->ep_at) {
            put_entry_point(&o, &in, 0, &layer, 1);
            continue;
        }
        if (in.op == OP_RETURN) put(&o, {SPV_OP_STORE, layer, s->c_int[0]});
        spirv_out_words(&o, in.w, in.len);
        if (in.at + in.len == s->mask_deco_end) {
            put(&o, {SPV_OP_DECORATE, layer, SPV_DECO_BUILTIN, BUILTIN_LAYER});
            put(&o, {SPV_OP_DECORATE, layer, DECO_VIEWPORT_RELATIVE});
        }
    }
    return finish(&o, s, out_n);
}

uint32_t* vk_gs_lower(const uint32_t* words, uint64_t n, const VkGsFacts* facts, uint64_t* out_n) {
    const uint32_t* cur = words;
    uint64_t cur_n = n;
    uint32_t* last = nullptr;
    for (int step = 0; step < 3; step++) {
        uint32_t* (*pass)(const uint32_t*, uint64_t, uint64_t*) = nullptr;
        if (step == 0 && !facts->has_gs_passthrough) pass = lower_gs_passthrough;
        if (step == 1 && !facts->has_viewport_array2 && facts->use_multi_viewport_shadows) pass = lower_gs_viewport_mask;
        if (step == 2 && facts->has_viewport_array2) pass = viewport_relative_layer;
        if (!pass) continue;
        uint64_t got_n = 0;
        uint32_t* got = pass(cur, cur_n, &got_n);
        if (!got) continue;
        free(last);
        last = got;
        cur = got;
        cur_n = got_n;
    }
    if (last) *out_n = cur_n;
    return last;
}
