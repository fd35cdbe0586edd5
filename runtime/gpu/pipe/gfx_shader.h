// Pipelines and shaders: the translated shaders with their reflection. A shader record is an
// opaque handle to every module but this one; its resources and interface are described by the
// plain records below.
#pragma once

#include <cstddef>
#include <cstdint>

struct GfxShader;

enum : int {
    GFX_STAGE_VS = 0,
    GFX_STAGE_TCS = 1,
    GFX_STAGE_TES = 2,
    GFX_STAGE_GS = 3,
    GFX_STAGE_FS = 4,
    GFX_STAGE_CS = 5,
};

// Resource kinds, the index of a shader's resource arrays.
enum : int {
    GFX_RES_UBO = 0,
    GFX_RES_SSBO = 1,
    GFX_RES_TEX = 2,
    GFX_RES_IMG = 3,
    GFX_RES_KINDS = 4,
};

// Texture-type codes of the answers (0: nothing bound).
enum : uint8_t {
    GFX_TEX_1D = 1,
    GFX_TEX_1D_ARRAY = 2,
    GFX_TEX_BUFFER = 3,
    GFX_TEX_2D = 4,
    GFX_TEX_2D_ARRAY = 5,
    GFX_TEX_2D_MS = 6,
    GFX_TEX_2D_MS_ARRAY = 7,
    GFX_TEX_3D = 8,
    GFX_TEX_CUBE = 9,
    GFX_TEX_CUBE_ARRAY = 10,
};

// Component types of an interface location.
enum : uint8_t {
    GFX_TYPE_FLOAT = 0,
    GFX_TYPE_SINT = 1,
    GFX_TYPE_UINT = 2,
};

// One resource a shader uses, as its reflection describes it.
struct GfxShaderRes {
    uint16_t set;        // always 0
    uint16_t binding;    // Vulkan binding in the SPIR-V
    int16_t slot;        // the NVN slot, -1 when none
    uint16_t type;       // the translator's image-type code for textures and images (2: texel buffer)
    uint8_t format;      // image format code 1 to 39, 0 when absent or unknown
    uint8_t flags;       // the translator's flag bits, low 8
    int8_t cbuf_slot;    // constant buffer holding the handle or address, -1 when none
    uint16_t handle;     // offset in constant buffer cbuf_slot, in 32-bit words: of the handle (textures,
                         // images) or of the address (storage buffers; its reader takes 4 * handle bytes)
    uint16_t count;      // array size, 1 for a single resource
    uint8_t separate;    // 1 for a texture whose sampler is separate from its image
};

// One interface location of a shader.
struct GfxShaderIo {
    uint8_t type;    // GFX_TYPE_*
    uint8_t comps;   // 1 to 4
    uint8_t packed;  // 1 when the variable there carries a Component decoration
};

// Descriptors a draw or dispatch binds at most.
inline constexpr uint32_t GFX_SHADER_MAX_DESCRIPTORS = 1024;

// 1 when a reflection text is acceptable: size is the length up to its first NUL (text[size] is
// read and must be that NUL), and trimmed of white space it is a brace-enclosed text holding
// "stage" followed by one of "vs", "ps", "cs", "gs", "hs" or "ds".
int reflection_valid(const char* text, uint64_t size);

// Builds the record of a store entry: key and input id are the 32 key bytes; runs the reflection
// and the load fix-ups over the SPIR-V (storage-image capabilities, gradients per coordinate,
// the driver's constant-buffer banks) and gives fragment shaders to presentation's shader swap.
// Takes ownership of both buffers (malloc'd; reflection NUL-terminated at refl_size, SPIR-V of
// spirv_size bytes). A shader binding more than GFX_SHADER_MAX_DESCRIPTORS descriptors is logged,
// freed with its buffers, and null comes back. stage is the requested GFX_STAGE_ code (-1 from the
// boot prewarm); stage_name and hex only name the shader in log lines.
// Inserts the record into the cache after counting (and logging) the load, and returns the cached
// record: this one, or an equal one another thread inserted first (this one is then freed).
GfxShader* nvn2_make(const uint8_t key[32], const char* hex, const char* stage_name, int stage, char* refl,
                     uint64_t refl_size, uint32_t* spirv, uint64_t spirv_size);

// The reflection's "tex_queried" mask OR its "img_queried" mask, parsed from the text on each call.
uint32_t gfx_shader_slot_mask(const GfxShader* s);

// ---- the shader store ----

// What a draw's pipeline state says its shaders will meet (vk_pipeline_answers fills the types);
// the store reads mvprev alone.
struct GfxShaderAnswers {
    uint8_t tex_type[32];      // per texture slot, the pipeline's texture-type code
    uint8_t img_type[32];      // per image slot
    uint8_t img_format[32];    // per image slot, the image format code
    uint8_t attr_type[32];     // per vertex input location, GFX_TYPE_*
    uint8_t frag_out_type[8];  // per colour target, GFX_TYPE_*
    uint16_t local[3];         // compute local size
    uint32_t shared_bytes;
    uint8_t depth_minus_w;
    uint8_t mvprev;  // 1: the variant that also writes previous positions
};

// Bytes of an NVN2 control section the store reads and writes. The key state and the cached hash
// are written into the section the caller passes: the program's private copy, never the game's.
inline constexpr uint32_t NVN2_MAGIC = 0x98761234;
inline constexpr uint32_t NVN2_VERSION = 201;
inline constexpr int NVN2_KEYED_BYTES = 72;   // hashed, with bytes 48 to 51 zeroed
inline constexpr int NVN2_CODE_LEN_AT = 68;
inline constexpr int NVN2_STAGE_BYTE_AT = 86;
inline constexpr int NVN2_KEY_STATE_AT = 256;  // 0 not keyed yet, 1 keyed, 2 given up
inline constexpr int NVN2_KEY_HASH_AT = 257;   // 8 bytes, once keyed
inline constexpr int NVN2_MVPREV_OFF_AT = 265; // 1 once the mvprev variant failed to build

// The 32-byte key of an NVN2 shader of that variant (the hash of its control section's first 72
// bytes, 48 to 51 zeroed, and its code of the length at offset 68), without touching the section.
void gfx_shader_nvn2_key(const void* control, const void* code, int mvprev, uint8_t key[32]);
// The store entry's name: the first 8 key bytes in 16 lower-case hexadecimal digits.
void gfx_shader_hex(const uint8_t key[32], char hex[17]);

// The shader of a program stage, from the cache or the store; null when there is none (the
// program's draws or dispatches are then skipped). code_size and c1 are not used: the code's
// length comes from the control section.
const GfxShader* gfx_shader_get(int stage, void* control, const void* code, uint64_t code_size, const void* c1,
                                const GfxShaderAnswers* answers);
const GfxShader* gfx_shader_get_async(int stage, void* control, const void* code, uint64_t code_size,
                                      const GfxShaderAnswers* answers, int* pending);
const GfxShader* gfx_shader_await(int stage, void* control, const void* code, uint64_t code_size,
                                  const GfxShaderAnswers* answers);
// A shader other host code supplies as SPIR-V with its reflection; not cached, a new one per call.
GfxShader* gfx_shader_own(const uint32_t* spirv, uint64_t words, const char* res_json);
// Loads the shaders of n 32-byte input ids into the cache on up to 64 threads; out[i] gets the
// shader of id i or null.
void gfx_shader_prewarm(const uint8_t (*iids)[32], size_t n, const GfxShader** out, int threads);
// Notes that the pipeline meets a fragment output (fout 1) or vertex attribute (fout 0) at slot
// with another type than the translated shader declares, in answers.tsv beside the store.
void gfx_shader_answer_note(const GfxShader* s, int fout, int slot, int type);
// The store folder, fixed on first use.
const char* gfx_shader_dir();

const char* gfx_shader_reflection(const GfxShader* s);
const uint8_t* gfx_shader_key(const GfxShader* s);
const uint8_t* gfx_shader_input_id(const GfxShader* s);
const uint32_t* gfx_shader_spirv(const GfxShader* s, uint64_t* words);
int gfx_shader_stage(const GfxShader* s);
int gfx_shader_resources(const GfxShader* s, int kind, const GfxShaderRes** out);
uint32_t gfx_shader_inputs(const GfxShader* s, GfxShaderIo* io);
uint32_t gfx_shader_outputs(const GfxShader* s, GfxShaderIo* io);
uint32_t gfx_shader_mvprev_banks(const GfxShader* s);

// Misses and loads so far, for tests and the bench.
int gfx_shader_misses();
int gfx_shader_loads();
// Store modules the validator ran on in this process (the others it passed in an earlier run).
int gfx_shader_validated();
// Where the validator's verdicts on store modules are kept: "shader-checks.bin" in folder (a path
// with its separator), written when writes is set; null or "" keeps them in memory only. Another
// folder starts over from its own file. The pipeline files' start-up hands over their folder,
// written by the instance that holds their lock.
void gfx_shader_checks_folder(const char* folder, int writes);
