// The pure half of the shader module: the reflection reader and the SPIR-V fix-ups applied at load
// (see gfx_shader_rec.h). The reflection format is read laxly, as the translator writes it: a key
// is its quoted name followed at once by a colon, the first occurrence counts, an object ends at
// the first closing brace after its opening one, and a missing or malformed value takes its
// default. Nothing here reads past the text's NUL or an instruction's end.
#include <cstdlib>
#include <cstring>

#include "gpu/pipe/gfx_shader_rec.h"
#include "base/spirv_words.h"

namespace {

// Reads a shader's reflection text and SPIR-V into a GfxShader record, and makes edited copies of
// SPIR-V modules. json_value finds a key, the other json_ readers build on it, and add_res turns
// one object into a resource record. reflect drives them: it counts the objects of each kind,
// allocates, fills, then has reflect_spirv scan the module for its interface. nvn2_driver_banks
// compares the module with those resource arrays, so it belongs after reflect. The rewriters
// return null when there is nothing to change or the change cannot be made, and the input module
// then stays as it was.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The value of key between start and end, blanks after the colon skipped; null when the key is
// not there.
const char* json_value(const char* start, const char* end, const char* key) {
    const size_t klen = strlen(key);
    // A match takes klen + 3 bytes: two quotes, the key and the colon. Shorter ranges leave here,
    // because the length given to memchr below is unsigned and would wrap.
    if (start >= end || (size_t)(end - start) < klen + 3) return nullptr;
    for (const char* p = start; p + klen + 3 <= end; ++p) {
        // The search stops klen + 2 bytes short of end, so a quote that is found leaves room for
        // the whole match. For the key slot that is seven bytes, and the comparisons below stay
        // inside the range.
        p = (const char*)memchr(p, '"', (size_t)(end - p) - (klen + 2));
        if (!p) return nullptr;
        if (memcmp(p + 1, key, klen) == 0 && p[klen + 1] == '"' && p[klen + 2] == ':') {
            const char* v = p + klen + 3;
            while (v < end && blank(*v)) ++v;
            // This can equal end when nothing but blanks follows the colon, so callers compare it
            // with end before reading a character.
            return v;
        }
    }
    return nullptr;
}

// A base-10 integer at p (optional sign), held to the int range; *ok = 0 when there are no digits.
int read_int(const char* p, const char* end, const char** after, bool* ok) {
    bool neg = false;
    const char* q = p;
    if (q < end && (*q == '-' || *q == '+')) neg = *q++ == '-';
    int64_t v = 0;
    const char* d = q;
    while (q < end && digit(*q)) {
        // Once v has passed 2147483648 further digits are consumed but not added, so *after still
        // lands behind the whole number. v reaches at most 2147483648 * 10 + 9, which 64 bits
        // hold, and the clamp below still sees it as too large.
        if (v <= (int64_t)INT32_MAX + 1) v = v * 10 + (*q - '0');
        ++q;
    }
    *ok = q > d;
    *after = *ok ? q : p;
    // A sign without digits is no number: *after has gone back to p, in front of the sign.
    if (!*ok) return 0;
    if (neg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return (int)v;
}

const char* text_end(const char* text) { return text + strlen(text); }

// The position plus one is the code that gfx_format_code returns and add_res stores, so R8Unorm is
// 1 and R11G11B10Float is 39. Moving or inserting a name changes the codes after it.
const char* const FORMAT_NAMES[39] = {
    "R8Unorm",           "R8Snorm",           "R8Uint",            "R8Sint",
    "R16Float",          "R16Unorm",          "R16Snorm",          "R16Uint",
    "R16Sint",           "R32Float",          "R32Uint",           "R32Sint",
    "R8G8Unorm",         "R8G8Snorm",         "R8G8Uint",          "R8G8Sint",
    "R16G16Float",       "R16G16Unorm",       "R16G16Snorm",       "R16G16Uint",
    "R16G16Sint",        "R32G32Float",       "R32G32Uint",        "R32G32Sint",
    "R8G8B8A8Unorm",     "R8G8B8A8Snorm",     "R8G8B8A8Uint",      "R8G8B8A8Sint",
    "R16G16B16A16Float", "R16G16B16A16Unorm", "R16G16B16A16Snorm", "R16G16B16A16Uint",
    "R16G16B16A16Sint",  "R32G32B32A32Float", "R32G32B32A32Uint",  "R32G32B32A32Sint",
    "R10G10B10A2Unorm",  "R10G10B10A2Uint",   "R11G11B10Float",
};

// Indexed by the GFX_RES_ kind that reflect also hands to add_res, so the order must follow those
// constants.
const char* const KIND_KEYS[GFX_RES_KINDS] = {"cbufs", "sbufs", "textures", "images"};

}  // namespace

// ---- the reflection reader ----

int reflection_valid(const char* text, uint64_t size) {
    // size leaves out the final NUL, and text[size] is read, so the buffer must hold size + 1
    // bytes. A NUL further in is refused because the readers below find the end with strlen and
    // would stop there.
    if (!text || memchr(text, 0, (size_t)size) || text[size] != 0) return 0;
    const char* a = text;
    const char* b = text + size;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (a < b && space(*a)) ++a;
    while (b > a && space(b[-1])) --b;
    if (b - a < 2 || *a != '{' || b[-1] != '}') return 0;
    const char* k = strstr(text, "\"stage\"");
    if (!k) return 0;
    // k + 7 is just past the quoted key, so the next quote opens the value. The four characters
    // compared below include the closing quote, which makes a longer name that starts with vs
    // fail.
    const char* q = strchr(k + 7, '"');
    if (!q) return 0;
    static const char* const ok[] = {"\"vs\"", "\"ps\"", "\"cs\"", "\"gs\"", "\"hs\"", "\"ds\""};
    for (const char* s : ok)
        if (strncmp(q, s, 4) == 0) return 1;
    return 0;
}

// Copies the string value into buf, cut to size - 1 characters, and returns the length copied. buf
// is emptied first, so a missing key or a value that is no string leaves an empty string. Escapes
// are not decoded: the first quote ends the value.
int json_str(const char* start, const char* end, const char* key, char* buf, int size) {
    if (size <= 0) return 0;
    buf[0] = 0;
    const char* v = json_value(start, end, key);
    if (!v || v >= end || *v != '"') return 0;
    const char* s = v + 1;
    const char* q = (const char*)memchr(s, '"', (size_t)(end - s));
    // Without a closing quote the value runs to the end of the range.
    size_t len = (size_t)((q ? q : end) - s);
    if (len > (size_t)size - 1) len = (size_t)size - 1;
    memcpy(buf, s, len);
    buf[len] = 0;
    return (int)len;
}

// def stands in for an absent key only. A key that is there but has no digits after it gives 0
// from read_int.
int json_int(const char* start, const char* end, const char* key, int def) {
    const char* v = json_value(start, end, key);
    if (!v) return def;
    const char* after;
    bool ok;
    return read_int(v, end, &after, &ok);
}

// Calls fn for each object of the key's array and returns how many there were. With a null fn it
// only counts, which lets reflect size an array with the same walk that fills it. A key that is
// absent or holds no array gives 0.
int json_objects(const char* text, const char* key, JsonObjectFn fn, GfxShader* s, int kind) {
    if (!text) return 0;
    const char* end = text_end(text);
    const char* p = json_value(text, end, key);
    if (!p || p >= end || *p != '[') return 0;
    int n = 0;
    for (++p; p < end && *p != ']'; ++p) {
        if (*p != '{') continue;
        const char* close = (const char*)memchr(p, '}', (size_t)(end - p));
        // An object with no closing brace ends the walk and is neither passed on nor counted.
        if (!close) break;
        // The range handed over includes the closing brace, so a number that ends the object is
        // followed by a character that stops read_int.
        if (fn) fn(s, kind, p, close + 1);
        ++n;
        // Continuing from the brace keeps a bracket inside the object from being taken for the end
        // of the array.
        p = close;
    }
    return n;
}

int gfx_format_code(const char* name) {
    for (int i = 0; i < 39; ++i)
        if (strcmp(name, FORMAT_NAMES[i]) == 0) return i + 1;
    return 0;
}

namespace {

// The integer of a key that must fit its field, lo to hi; a value outside them refuses the
// reflection (s->refused names the key, the first one met) and the field gets the default.
int json_field(GfxShader* s, const char* start, const char* end, const char* key, int def, int lo, int hi) {
    const int v = json_int(start, end, key, def);
    if (v >= lo && v <= hi) return v;
    // Later refusals leave the first key and value in place. The key pointer is kept, not copied,
    // so it must outlive the record's use of it; add_res passes string literals.
    if (!s->refused) {
        s->refused = key;
        s->refused_value = v;
    }
    return def;
}

}  // namespace

// Parses one object and appends it to the array of its kind. There is no capacity check at the
// append: reflect must have allocated an element for each object that json_objects will report.
void add_res(GfxShader* s, int kind, const char* start, const char* end) {
    if (kind < 0 || kind >= GFX_RES_KINDS || !s->res[kind]) return;
    GfxShaderRes r = {};
    r.binding = (uint16_t)json_field(s, start, end, "binding", 0, 0, UINT16_MAX);
    r.count = 1;
    if (kind == GFX_RES_UBO) {
        r.slot = (int16_t)json_field(s, start, end, "slot", -1, INT16_MIN, INT16_MAX);
    } else if (kind == GFX_RES_SSBO) {
        r.slot = (int16_t)json_field(s, start, end, "slot", -1, INT16_MIN, INT16_MAX);
        // Storage buffers take these two fields from cb_slot and cb_offset, while textures and
        // images below take the same fields from cbuf_slot and handle.
        r.cbuf_slot = (int8_t)json_field(s, start, end, "cb_slot", -1, INT8_MIN, INT8_MAX);
        r.handle = (uint16_t)json_field(s, start, end, "cb_offset", 0, 0, UINT16_MAX);
        r.flags = (uint8_t)json_int(start, end, "flags", 0);  // the translator's bits: the low 8 kept
    } else {
        // The longest name in the table has 17 characters, so a name cut to 31 cannot turn into a
        // known one; it gets code 0.
        char fmt[32];
        json_str(start, end, "format", fmt, (int)sizeof fmt);
        r.format = (uint8_t)gfx_format_code(fmt);
        const char* sep = json_value(start, end, "separate");
        // Only the first letter is tested: t means true, and anything else or a missing key means
        // false.
        r.separate = sep && sep < end && *sep == 't';
        r.type = (uint16_t)json_field(s, start, end, "type", 0, 0, UINT16_MAX);
        r.flags = (uint8_t)json_int(start, end, "flags", 0);
        r.cbuf_slot = (int8_t)json_field(s, start, end, "cbuf_slot", -1, INT8_MIN, INT8_MAX);
        r.handle = (uint16_t)json_field(s, start, end, "handle", 0, 0, UINT16_MAX);
        r.count = (uint16_t)json_field(s, start, end, "array", 1, 0, UINT16_MAX);
        // The handle's byte offset in its constant buffer picks a slot among 8-byte entries:
        // textures from byte 32, images from 288, separate textures from 360.
        r.slot = -1;
        // A slot is derived when the reflection names no constant buffer or names number 2; for
        // others it stays -1.
        if (r.cbuf_slot < 0 || r.cbuf_slot == 2) {
            // The handle counts 4-byte words, and the byte offset is held to 16 bits. A plain
            // texture with handle 10 is at byte 40, and (40 - 32) / 8 gives slot 1.
            const int b = (uint16_t)(r.handle * 4);
            if (kind == GFX_RES_IMG) {
                // Bytes 288 to 359 give image slots 0 to 8; handle 74 is byte 296, so slot 1. The
                // range starts where the plain textures' 32 to 287 ends and stops where the
                // separate textures begin.
                if (b - 288 >= 0 && b - 288 <= 71) r.slot = (int16_t)((b - 288) / 8);
            } else if (r.separate) {
                // Bytes 360 to 1383 give slots 0 to 127.
                if (b - 360 >= 0 && b - 360 <= 1023) r.slot = (int16_t)((b - 360) / 8);
            } else if (b - 32 >= 0 && b - 32 <= 255) {
                r.slot = (int16_t)((b - 32) / 8);
            }
        }
    }
    s->res[kind][s->nres[kind]++] = r;
}

// Builds a bit mask from an array of numbers: [3, 5, 40] gives bits 3 and 5, so 0x28. Numbers
// outside 0 to 31 set no bit, and a missing key or array gives 0.
uint32_t json_slot_mask(const char* text, const char* key) {
    if (!text) return 0;
    const char* end = text_end(text);
    const char* p = json_value(text, end, key);
    if (!p || p >= end || *p != '[') return 0;
    uint32_t mask = 0;
    for (++p; p < end && *p != ']';) {
        const char* after;
        bool ok;
        const int v = read_int(p, end, &after, &ok);
        // Commas, blanks and other characters that start no number are stepped over one at a time,
        // so each turn moves forward.
        if (!ok) {
            ++p;
            continue;
        }
        if (v >= 0 && v <= 31) mask |= 1u << v;
        p = after;
    }
    return mask;
}

// The union of both lists. A record without reflection text gives 0, since json_slot_mask takes
// null.
uint32_t gfx_shader_slot_mask(const GfxShader* s) {
    if (!s) return 0;
    return json_slot_mask(s->reflection, "tex_queried") | json_slot_mask(s->reflection, "img_queried");
}

// Fills the whole record even when a value is refused; the result is 0 in that case and s->refused
// names the key. It can run again on the same record, as the old arrays are freed and the counts
// reset. Without reflection text the stage is vertex and there are no resources.
int reflect(GfxShader* s) {
    s->refused = nullptr;
    const char* text = s->reflection ? s->reflection : "";
    const char* end = text_end(text);

    char stage[8];
    json_str(text, end, "stage", stage, (int)sizeof stage);
    static const struct {
        const char* name;
        int stage;
    } stages[] = {{"vs", GFX_STAGE_VS}, {"hs", GFX_STAGE_TCS}, {"ds", GFX_STAGE_TES},
                  {"gs", GFX_STAGE_GS}, {"ps", GFX_STAGE_FS},  {"cs", GFX_STAGE_CS}};
    s->stage = GFX_STAGE_VS;
    for (const auto& st : stages)
        if (strcmp(stage, st.name) == 0) s->stage = st.stage;

    s->mvprev_banks = (uint32_t)json_int(text, end, "mvprev_banks", 0);

    for (int k = 0; k < GFX_RES_KINDS; ++k) {
        // The first pass counts, the second fills. Both walk the same text in the same way, so the
        // append in add_res stays inside the allocation.
        const int n = json_objects(text, KIND_KEYS[k], nullptr, s, k);
        free(s->res[k]);
        // At least one element is asked for, because calloc of zero may return null, which would
        // read as out of memory here and make add_res drop its object.
        s->res[k] = (GfxShaderRes*)calloc(n > 1 ? (size_t)n : 1, sizeof(GfxShaderRes));
        if (!s->res[k]) gfx_shader_oom();
        s->nres[k] = 0;
        json_objects(text, KIND_KEYS[k], add_res, s, k);
    }

    reflect_spirv(s);
    return s->refused == nullptr;
}

namespace {

// What the interface scan keeps per id.
struct IoId {
    uint32_t loc1;     // Location + 1, 0 when none below 32
    uint32_t pointee;  // pointer types: the pointee type
    uint8_t is_ptr;
    uint8_t packed;  // a Component decoration
    uint8_t typed;   // a scalar, vector or array of them: type and comps hold
    uint8_t type;
    uint8_t comps;
};

}  // namespace

// Collects the workgroup size and the located inputs and outputs in one walk. That suffices
// because SPIR-V puts decorations before types and variables, and a type before its use. The
// defaults are set first, so a missing or too short module leaves size 1 by 1 by 1 and empty
// masks.
void reflect_spirv(GfxShader* s) {
    s->local[0] = s->local[1] = s->local[2] = 1;
    s->in_mask = s->out_mask = 0;
    memset(s->in, 0, sizeof s->in);
    memset(s->out, 0, sizeof s->out);
    const uint32_t* w = s->spirv;
    const uint64_t n = s->words;
    if (!w || n < SPIRV_HEADER_WORDS) return;
    const uint32_t ids = spirv_table_ids(w, n, SPIRV_IDS_CAP);
    IoId* t = (IoId*)spirv_table(ids, sizeof(IoId));
    if (!t) return;

    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, w, n);
    while (spirv_walk_next(&walk, &in)) {
        const uint32_t r = spirv_word(&in, 1);
        switch (in.op) {
            case SPV_OP_EXECUTION_MODE:
                if (in.len >= 6 && in.w[2] == SPV_EXEC_MODE_LOCAL_SIZE) {
                    s->local[0] = in.w[3];
                    s->local[1] = in.w[4];
                    s->local[2] = in.w[5];
                }
                break;
            case SPV_OP_DECORATE:
                if (in.len >= 4 && r < ids) {
                    // Locations from 32 up count as none: the masks have 32 bits, and in and out
                    // are indexed by the location.
                    if (in.w[2] == SPV_DECO_LOCATION) t[r].loc1 = in.w[3] < 32 ? in.w[3] + 1 : 0;
                    if (in.w[2] == SPV_DECO_COMPONENT) t[r].packed = 1;
                }
                break;
            case SPV_OP_TYPE_INT:
                if (in.len >= 4 && r < ids) {
                    t[r].typed = 1;
                    t[r].type = in.w[3] ? GFX_TYPE_SINT : GFX_TYPE_UINT;
                    t[r].comps = 1;
                }
                break;
            case SPV_OP_TYPE_FLOAT:
                if (in.len >= 3 && r < ids) {
                    t[r].typed = 1;
                    t[r].type = GFX_TYPE_FLOAT;
                    t[r].comps = 1;
                }
                break;
            case SPV_OP_TYPE_VECTOR:
            case SPV_OP_TYPE_ARRAY:
                if (in.len >= 4 && r < ids && in.w[2] < ids && t[in.w[2]].typed) {
                    const IoId& c = t[in.w[2]];
                    t[r].typed = 1;
                    t[r].type = c.type;
                    // An array takes the component count of its element, so an array of
                    // four-component vectors has 4, whatever its length. A vector's count is held
                    // to 255 to fit the byte.
                    t[r].comps = in.op == SPV_OP_TYPE_VECTOR ? (uint8_t)(in.w[3] < 255 ? in.w[3] : 255) : c.comps;
                }
                break;
            case SPV_OP_TYPE_POINTER:
                if (in.len >= 4 && r < ids) {
                    t[r].is_ptr = 1;
                    t[r].pointee = in.w[3];
                }
                break;
            case SPV_OP_VARIABLE: {
                if (in.len < 4) break;
                const uint32_t ptr = in.w[1], id = in.w[2], sc = in.w[3];
                if ((sc != SPV_STORAGE_INPUT && sc != SPV_STORAGE_OUTPUT) || id >= ids || t[id].loc1 == 0) break;
                const uint32_t loc = t[id].loc1 - 1;
                // Four floats are assumed when the pointer does not lead to a scalar, a vector or
                // an array of them, as with a struct.
                GfxShaderIo io = {GFX_TYPE_FLOAT, 4, t[id].packed};
                if (ptr < ids && t[ptr].is_ptr && t[ptr].pointee < ids && t[t[ptr].pointee].typed) {
                    io.type = t[t[ptr].pointee].type;
                    io.comps = t[t[ptr].pointee].comps;
                }
                if (sc == SPV_STORAGE_INPUT) {
                    // Two variables can share a location by way of Component. The mask bit is then
                    // the same and the entry describes the later variable.
                    s->in_mask |= 1u << loc;
                    s->in[loc] = io;
                } else {
                    s->out_mask |= 1u << loc;
                    s->out[loc] = io;
                }
                break;
            }
            default:
                break;
        }
    }
    free(t);
}

// ---- the load fix-ups ----

uint32_t* ensure_storage_caps(const uint32_t* words, uint64_t n, uint64_t* out_n) {
    // Adds the capabilities for storage image access without a format when the module reads or
    // writes images and does not declare them. Null means the caller keeps its module.
    if (!words || n < SPIRV_HEADER_WORDS) return nullptr;
    bool cap_read = false, cap_write = false, reads = false, writes = false;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        if (in.op == SPV_OP_CAPABILITY && in.len == 2) {
            cap_read |= in.w[1] == SPV_CAP_STORAGE_IMAGE_READ_WITHOUT_FORMAT;
            cap_write |= in.w[1] == SPV_CAP_STORAGE_IMAGE_WRITE_WITHOUT_FORMAT;
        }
        reads |= in.op == SPV_OP_IMAGE_READ;
        writes |= in.op == SPV_OP_IMAGE_WRITE;
    }
    if (walk.bad) return nullptr;
    const bool add_read = reads && !cap_read, add_write = writes && !cap_write;
    if (!add_read && !add_write) return nullptr;
    SpirvOut out;
    // Each capability is two words, so a module of 500 words that lacks both becomes 504.
    if (!spirv_out_begin(&out, n + 2 * (add_read + add_write))) return nullptr;
    // Capabilities come first in the SPIR-V layout, so the new ones go directly behind the header.
    spirv_out_words(&out, words, SPIRV_HEADER_WORDS);
    if (add_read) {
        spirv_out_word(&out, spirv_op_word(2, SPV_OP_CAPABILITY));
        spirv_out_word(&out, SPV_CAP_STORAGE_IMAGE_READ_WITHOUT_FORMAT);
    }
    if (add_write) {
        spirv_out_word(&out, spirv_op_word(2, SPV_OP_CAPABILITY));
        spirv_out_word(&out, SPV_CAP_STORAGE_IMAGE_WRITE_WITHOUT_FORMAT);
    }
    spirv_out_words(&out, words + SPIRV_HEADER_WORDS, n - SPIRV_HEADER_WORDS);
    return spirv_out_end(&out, 0, out_n);
}

// On unless the value starts with 0; a null value counts as on.
int gfx_txd_setting_on(const char* value) { return !value || value[0] != '0'; }

namespace {

// What the gradient rewrite keeps per id.
struct TxdId {
    uint32_t composite;  // word index + 1 of a two-constituent OpCompositeConstruct with this result
    uint8_t vec2;        // a two-component vector type
};

// The two gradient composites of a sample that the rewrite takes, or false.
bool txd_match(const SpirvInst* in, const TxdId* t, uint32_t ids, const uint32_t* words, const uint32_t** dx,
               const uint32_t** dy) {
    // The operand mask must be Grad alone. A sample that adds an offset or another operand is left
    // as it is.
    if (in->op != SPV_OP_IMAGE_SAMPLE_EXPLICIT_LOD || in->len < 8 || in->w[5] != SPV_IMAGE_OPERANDS_GRAD) return false;
    const uint32_t a = in->w[6], b = in->w[7];
    if (a >= ids || b >= ids || !t[a].composite || !t[b].composite) return false;
    *dx = words + t[a].composite - 1;
    *dy = words + t[b].composite - 1;
    // Both of one type, and that type two components wide: three-dimensional gradients built of
    // a two-component vector and a scalar stay as they are.
    const uint32_t type = (*dx)[1];
    return type == (*dy)[1] && type < ids && t[type].vec2;
}

}  // namespace

// Swaps the off-diagonal gradient terms of two-dimensional samples: dx = (a, b) and dy = (c, d)
// become (a, c) and (b, d). The first walk notes composites and vector types, the second counts
// matches to size the output, and the third writes it.
uint32_t* spirv_txd_transpose(const uint32_t* words, uint64_t n, uint64_t* out_n, int* count) {
    *count = 0;
    if (!words || n <= SPIRV_HEADER_WORDS) return nullptr;
    const uint32_t ids = spirv_table_ids(words, n, SPIRV_IDS_CAP);
    TxdId* t = (TxdId*)spirv_table(ids, sizeof(TxdId));
    if (!t) return nullptr;

    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        if (in.op == SPV_OP_COMPOSITE_CONSTRUCT && in.len == 5 && in.w[2] < ids && in.at < UINT32_MAX)
            t[in.w[2]].composite = (uint32_t)in.at + 1;
        if (in.op == SPV_OP_TYPE_VECTOR && in.len >= 4 && in.w[1] < ids && in.w[3] == 2) t[in.w[1]].vec2 = 1;
    }
    uint64_t matches = 0;
    const uint32_t *dx, *dy;
    if (!walk.bad) {
        spirv_walk_begin(&walk, words, n);
        while (spirv_walk_next(&walk, &in)) matches += txd_match(&in, t, ids, words, &dx, &dy);
    }
    const uint32_t bound = spirv_bound(words, n);
    SpirvOut out;
    // Each match adds two composites of five words and two ids. With bound 100 and 3 matches the
    // ids are 100 to 105, the new bound is 106 and the module grows by 30 words. The division
    // keeps the bound within 32 bits.
    if (walk.bad || matches == 0 || matches > (UINT32_MAX - bound) / 2 || !spirv_out_begin(&out, n + 10 * matches)) {
        free(t);
        return nullptr;
    }
    uint32_t next = bound;
    spirv_out_words(&out, words, SPIRV_HEADER_WORDS);
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in)) {
        if (!txd_match(&in, t, ids, words, &dx, &dy)) {
            spirv_out_words(&out, in.w, in.len);
            continue;
        }
        // The new composites go right before the sample, where the components are already defined.
        // The old ones stay, since other instructions may use them.
        const uint32_t first[5] = {spirv_op_word(5, SPV_OP_COMPOSITE_CONSTRUCT), dx[1], next, dx[3], dy[3]};
        const uint32_t second[5] = {spirv_op_word(5, SPV_OP_COMPOSITE_CONSTRUCT), dx[1], next + 1, dx[4], dy[4]};
        spirv_out_words(&out, first, 5);
        spirv_out_words(&out, second, 5);
        // The first six words run up to the operand mask; the two gradient ids after it are
        // replaced.
        spirv_out_words(&out, in.w, 6);
        spirv_out_word(&out, next);
        spirv_out_word(&out, next + 1);
        spirv_out_words(&out, in.w + 8, in.len - 8);
        next += 2;
    }
    free(t);
    *count = (int)matches;
    return spirv_out_end(&out, next, out_n);
}

// Replaces the record's module when the setting is on and something matched. The old words are
// freed only after the rewrite, which reads from them, and words changes together with the
// pointer.
void patch_txd_transpose(GfxShader* s) {
    if (!gfx_shader_txd_on()) return;
    uint64_t n;
    int count;
    uint32_t* w = spirv_txd_transpose(s->spirv, s->words, &n, &count);
    if (!w) return;
    free(s->spirv);
    s->spirv = w;
    s->words = n;
    gfx_shader_txd_noted(count);
}

namespace {

// Name and binding arrive in separate instructions, so both are gathered per id before the records
// are made.
struct BankId {
    uint32_t binding;
    uint8_t has_binding;
    uint8_t bank1;  // bank + 1, 0 when none
};

// The bank a name gives: "?p_c" and the decimal number from its fifth character on, when that is
// 0 or 2 and the name is 5 to 7 characters long; else -1.
int bank_of(const char* name, int len) {
    // The first character is free. The name vp_c2 gives 2, while vp_c12 gives 12 and so -1.
    if (len < 5 || len > 7 || name[1] != 'p' || name[2] != '_' || name[3] != 'c' || !digit(name[4])) return -1;
    int v = 0;
    for (int i = 4; i < len && digit(name[i]); ++i) v = v * 10 + (name[i] - '0');
    return v == 0 || v == 2 ? v : -1;
}

// Looks through all kinds, so a binding already used by a texture also counts as listed.
bool binding_listed(const GfxShader* s, uint32_t binding) {
    for (int k = 0; k < GFX_RES_KINDS; ++k)
        for (int i = 0; i < s->nres[k]; ++i)
            if (s->res[k][i].binding == binding) return true;
    return false;
}

}  // namespace

// Adds a uniform buffer record for each variable whose name gives a bank and whose binding the
// reflection does not list. It needs the arrays that reflect fills.
void nvn2_driver_banks(GfxShader* s) {
    const uint32_t bound = spirv_bound(s->spirv, s->words);
    if (!s->spirv || bound == 0 || bound > SPIRV_IDS_CAP - 1) return;
    const uint32_t ids = spirv_table_ids(s->spirv, s->words, bound);
    BankId* t = (BankId*)spirv_table(ids, sizeof(BankId));
    if (!t) return;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, s->spirv, s->words);
    while (spirv_walk_next(&walk, &in)) {
        if (in.op == SPV_OP_NAME && in.len >= 3 && in.w[1] < ids) {
            const char* name;
            const int len = spirv_string(&in, 2, &name);
            const int bank = name ? bank_of(name, len) : -1;
            if (bank >= 0) t[in.w[1]].bank1 = (uint8_t)(bank + 1);
        } else if (in.op == SPV_OP_DECORATE && in.len >= 4 && in.w[2] == SPV_DECO_BINDING && in.w[1] < ids) {
            t[in.w[1]].binding = in.w[3];
            t[in.w[1]].has_binding = 1;
        }
    }
    for (uint32_t id = 0; id < ids; ++id) {
        const BankId& b = t[id];
        // A binding the record's 16 bits cannot hold is no binding of the reflection's either.
        if (!b.bank1 || !b.has_binding || b.binding < 1 || b.binding > UINT16_MAX || binding_listed(s, b.binding))
            continue;
        // The array grows by one record at a time, and binding_listed sees each new one. Two ids
        // with the same binding therefore give a single record.
        const int n = s->nres[GFX_RES_UBO];
        GfxShaderRes* res = (GfxShaderRes*)realloc(s->res[GFX_RES_UBO], (size_t)(n + 1) * sizeof(GfxShaderRes));
        if (!res) gfx_shader_oom();
        res[n] = GfxShaderRes{};
        res[n].binding = (uint16_t)b.binding;
        // The bank number becomes the slot, 0 or 2.
        res[n].slot = (int16_t)(b.bank1 - 1);
        res[n].cbuf_slot = -1;
        res[n].count = 1;
        s->res[GFX_RES_UBO] = res;
        s->nres[GFX_RES_UBO] = n + 1;
    }
    free(t);
}

// An array counts with its length and anything else as one, including an array length of 0 from
// the reflection.
uint64_t gfx_shader_descriptors(const GfxShader* s) {
    uint64_t total = 0;
    for (int k = 0; k < GFX_RES_KINDS; ++k)
        for (int i = 0; i < s->nres[k]; ++i) total += s->res[k][i].count > 1 ? s->res[k][i].count : 1;
    return total;
}

// The record owns its module, its text and its resource arrays, all from the C heap; null is
// accepted.
void gfx_shader_free(GfxShader* s) {
    if (!s) return;
    free(s->spirv);
    free(s->reflection);
    for (int k = 0; k < GFX_RES_KINDS; ++k) free(s->res[k]);
    free(s);
}
