// SPIR-V modules as arrays of 32-bit words: the bounded instruction walk, per-id tables and the
// copying writer that every SPIR-V pass of the shader and pipeline modules is built on.
//
// A module is the 5-word header (magic, version, generator, id bound, schema) followed by
// instructions, each opening with a word whose high 16 bits are its length in words and whose low
// 16 bits are its opcode. Modules come from files written outside the program, so nothing here
// trusts them: a walk stops at a zero-length instruction or one that runs past the end, operands
// and string literals are read only inside their own instruction, and a table is never larger
// than its cap, whatever id bound the header claims. Passes never change their input: the writer
// builds a new array, and a pass returns either that or nothing.
//
// Depends on the standard library alone, so that the passes built on it can be fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    SPIRV_MAGIC = 0x07230203,
    SPIRV_HEADER_WORDS = 5,
    SPIRV_BOUND_WORD = 3,
    // Caps on per-id tables: most passes take the first, a few the second.
    SPIRV_IDS_CAP = 1048576,
    SPIRV_IDS_CAP_LARGE = 4194304,
};

// Opcodes, decorations and other enumerants the passes look at.
enum : uint32_t {
    SPV_OP_NAME = 5,
    SPV_OP_EXECUTION_MODE = 16,
    SPV_OP_CAPABILITY = 17,
    SPV_OP_TYPE_INT = 21,
    SPV_OP_TYPE_FLOAT = 22,
    SPV_OP_TYPE_VECTOR = 23,
    SPV_OP_TYPE_ARRAY = 28,
    SPV_OP_TYPE_POINTER = 32,
    SPV_OP_VARIABLE = 59,
    SPV_OP_DECORATE = 71,
    SPV_OP_COMPOSITE_CONSTRUCT = 80,
    SPV_OP_IMAGE_SAMPLE_EXPLICIT_LOD = 88,
    SPV_OP_IMAGE_READ = 98,
    SPV_OP_IMAGE_WRITE = 99,

    SPV_EXEC_MODE_LOCAL_SIZE = 17,
    SPV_DECO_LOCATION = 30,
    SPV_DECO_COMPONENT = 31,
    SPV_DECO_BINDING = 33,
    SPV_STORAGE_INPUT = 1,
    SPV_STORAGE_OUTPUT = 3,
    SPV_IMAGE_OPERANDS_GRAD = 4,
    SPV_CAP_STORAGE_IMAGE_READ_WITHOUT_FORMAT = 55,
    SPV_CAP_STORAGE_IMAGE_WRITE_WITHOUT_FORMAT = 56,
};

// Those the pipeline and module passes add.
enum : uint32_t {
    SPV_OP_SOURCE_EXTENSION = 4,
    SPV_OP_MEMBER_NAME = 6,
    SPV_OP_STRING = 7,
    SPV_OP_LINE = 8,
    SPV_OP_EXTENSION = 10,
    SPV_OP_EXT_INST_IMPORT = 11,
    SPV_OP_EXT_INST = 12,
    SPV_OP_ENTRY_POINT = 15,
    SPV_OP_TYPE_BOOL = 20,
    SPV_OP_TYPE_STRUCT = 30,
    SPV_OP_CONSTANT = 43,
    SPV_OP_CONSTANT_COMPOSITE = 44,
    SPV_OP_CONSTANT_NULL = 46,
    SPV_OP_FUNCTION = 54,
    SPV_OP_LOAD = 61,
    SPV_OP_STORE = 62,
    SPV_OP_ACCESS_CHAIN = 65,
    SPV_OP_IN_BOUNDS_ACCESS_CHAIN = 66,
    SPV_OP_MEMBER_DECORATE = 72,
    SPV_OP_DECORATION_GROUP = 73,
    SPV_OP_GROUP_DECORATE = 74,
    SPV_OP_GROUP_MEMBER_DECORATE = 75,
    SPV_OP_COMPOSITE_EXTRACT = 81,
    SPV_OP_BITCAST = 124,
    SPV_OP_BITWISE_AND = 199,
    SPV_OP_SELECT = 169,
    SPV_OP_UGREATER_THAN = 172,
    SPV_OP_LABEL = 248,
    SPV_OP_NO_LINE = 317,
    SPV_OP_MODULE_PROCESSED = 330,
    SPV_OP_DECORATE_ID = 332,
    SPV_OP_BEGIN_INTERLOCK = 5364,
    SPV_OP_END_INTERLOCK = 5365,
    SPV_OP_DECORATE_STRING = 5632,
    SPV_OP_MEMBER_DECORATE_STRING = 5633,

    SPV_EXEC_VERTEX = 0,
    SPV_EXEC_TESS_CONTROL = 1,
    SPV_EXEC_GEOMETRY = 3,
    SPV_EXEC_FRAGMENT = 4,
    SPV_DECO_BUILTIN = 11,
    SPV_DECO_INDEX = 32,
    SPV_DECO_DESCRIPTOR_SET = 34,
    SPV_BUILTIN_CLIP_DISTANCE = 3,
    SPV_BUILTIN_CULL_DISTANCE = 4,
    SPV_BUILTIN_POINT_SIZE = 1,
    SPV_STORAGE_FUNCTION = 7,
    SPV_CAP_GROUP_NON_UNIFORM = 61,
    SPV_CAP_GROUP_NON_UNIFORM_QUAD = 68,
    SPV_CAP_SUBGROUP_BALLOT_KHR = 4423,
    SPV_CAP_SUBGROUP_VOTE_KHR = 4431,
    SPV_CAP_SAMPLE_INTERLOCK = 5363,
    SPV_CAP_SHADING_RATE_INTERLOCK = 5372,
    SPV_CAP_PIXEL_INTERLOCK = 5378,
    SPV_EXEC_MODE_INTERLOCK_FIRST = 5366,
    SPV_EXEC_MODE_INTERLOCK_LAST = 5371,
    SPV_GLSL_SCLAMP = 45,
    SPV_GLSL_SSIGN = 7,
};

// The first word of an instruction.
constexpr uint32_t spirv_op_word(uint32_t len, uint32_t op) { return len << 16 | (op & 0xFFFF); }

// One instruction met by a walk: its words are w[0] .. w[len - 1], all inside the module.
struct SpirvInst {
    const uint32_t* w;
    uint64_t at;  // word index of its first word
    uint32_t len;
    uint32_t op;
};

struct SpirvWalk {
    const uint32_t* words;
    uint64_t n;
    uint64_t at;  // next instruction
    int bad;      // 1 once the walk stopped at a zero-length or overrunning instruction
};

// Starts a walk at the first instruction (word 5); a module shorter than its header has none.
void spirv_walk_begin(SpirvWalk* walk, const uint32_t* words, uint64_t n);
// The next instruction into *inst: 1, or 0 at the end of the module or at a malformed
// instruction (walk->bad then says which).
int spirv_walk_next(SpirvWalk* walk, SpirvInst* inst);
// 1 when the walk from word 5 reaches the last word exactly, with no zero-length instruction.
int spirv_walk_whole(const uint32_t* words, uint64_t n);

// Operand word i of an instruction (0 is the opcode word); 0 outside the instruction.
inline uint32_t spirv_word(const SpirvInst* inst, uint32_t i) { return i < inst->len ? inst->w[i] : 0; }
// The string literal starting at word i, which must end with its NUL inside the instruction:
// its length in bytes and *s its first byte, or -1 (and *s null) when it does not.
int spirv_string(const SpirvInst* inst, uint32_t i, const char** s);

// The id bound of the header; 0 for a module shorter than its header.
uint32_t spirv_bound(const uint32_t* words, uint64_t n);
// How many ids a pass's tables hold: min(bound, cap), and no more than one past the largest first or
// second operand of any instruction, text left out (the name of an OpName, OpString or
// OpExtInstImport; OpExtension, OpSourceExtension and OpModuleProcessed altogether). The passes
// record ids only from those operands, so a table stops there without a change in what they find,
// and a header claiming a vast bound over a small body costs a small table.
uint32_t spirv_table_ids(const uint32_t* words, uint64_t n, uint32_t cap);
// A zeroed table of ids entries of elem bytes each, freed with free(); null when it cannot be had.
void* spirv_table(uint32_t ids, size_t elem);

// The writer: a new module of at most cap words, built by copying and inserting. Writing past
// cap marks the copy failed instead; spirv_out_end then frees it and returns null.
struct SpirvOut {
    uint32_t* w;
    uint64_t n;
    uint64_t cap;
    int failed;
};

// 1 with an array of cap words to fill, 0 when it cannot be allocated (nothing to free then).
int spirv_out_begin(SpirvOut* out, uint64_t cap);
void spirv_out_words(SpirvOut* out, const uint32_t* w, uint64_t n);
void spirv_out_word(SpirvOut* out, uint32_t w);
// Ends the copy: the new module (its length in *n), or null when it failed. A bound other than 0
// replaces the header's.
uint32_t* spirv_out_end(SpirvOut* out, uint32_t bound, uint64_t* n);
// Gives up a copy that the pass decided not to use.
void spirv_out_drop(SpirvOut* out);
