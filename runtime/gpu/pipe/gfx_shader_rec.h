// The shader record and the pure pieces of the shader module: the reflection reader and the SPIR-V
// fix-ups applied at load. Only the module's own sources, its tests and its fuzz target include
// this header; every other module sees a GfxShader as an opaque handle (gfx_shader.h).
//
// Reflection texts and SPIR-V come from files written outside the program. Everything declared
// here is a function from those bytes to the record and depends on the standard library and the
// SPIR-V words alone, so that it can be fuzzed alone; the three hooks at the end are where it
// reaches the rest of the program (settings, log, fatal stop), and the fuzz target supplies its
// own.
#pragma once

#include <cstdint>

#include "gpu/pipe/gfx_shader.h"

struct GfxShader {
    GfxShader* next;  // next record of the same cache chain
    uint8_t key[32];
    uint8_t iid[32];  // input id: the key for store shaders, zero for host shaders
    uint32_t* spirv;  // owned, after every load-time fix-up
    uint64_t words;
    char* reflection;  // owned, NUL-terminated
    uint64_t reflection_size;
    int stage;
    GfxShaderRes* res[GFX_RES_KINDS];  // owned, at least one element each once reflected
    int nres[GFX_RES_KINDS];
    uint32_t in_mask, out_mask;
    GfxShaderIo in[32], out[32];
    uint32_t local[3];
    uint32_t mvprev_banks;
    // The reflection's first integer that does not fit its field ("array": 65536), which refuses
    // the shader; null when every one fits.
    const char* refused;
    int refused_value;
};

// ---- the reflection reader ----

// The string value of key between start and end, cut to size - 1 characters and NUL-terminated
// into buf; returns its length (0, an empty string, when the key or a string value is missing).
int json_str(const char* start, const char* end, const char* key, char* buf, int size);
// The integer value of key between start and end, base 10 with an optional sign; def when the key
// is missing, 0 when the value is no number.
int json_int(const char* start, const char* end, const char* key, int def);
// Counts the objects of the array under key (the whole NUL-terminated text is searched) and, with a
// callback, hands each one's braces to it.
typedef void (*JsonObjectFn)(GfxShader* s, int kind, const char* start, const char* end);
int json_objects(const char* text, const char* key, JsonObjectFn fn, GfxShader* s, int kind);
// Appends one resource of that kind, parsed from the object between start and end, to s->res.
void add_res(GfxShader* s, int kind, const char* start, const char* end);
// Bits 0 to 31 named by the integer array under key.
uint32_t json_slot_mask(const char* text, const char* key);
// The image format code of a name (1 to 39), 0 for any other.
int gfx_format_code(const char* name);

// Fills stage, mvprev_banks, the resources, the interface and the local size from the record's
// reflection text and SPIR-V. 0 when a resource's integer does not fit its field (s->refused
// says which): the shader is refused, as a text that fails reflection_valid is.
int reflect(GfxShader* s);
// The interface scan: in/out masks with their types, and the compute local size.
void reflect_spirv(GfxShader* s);

// ---- the load fix-ups ----

// OpCapability StorageImageReadWithoutFormat / WriteWithoutFormat put right after the header
// where an image read / write has none. A new module, or null when nothing changes.
uint32_t* ensure_storage_caps(const uint32_t* words, uint64_t n, uint64_t* out_n);
// Gradient samples whose two-component gradients are (a, b) and (c, d) made to read (a, c) and
// (b, d). A new module, or null when nothing changes; *count is the samples rewritten.
uint32_t* spirv_txd_transpose(const uint32_t* words, uint64_t n, uint64_t* out_n, int* count);
// The rewrite above on the record's module, when the setting allows it. Store shaders only: the
// translator's samples take their gradients the console's way; the runtime's own shaders do not.
void patch_txd_transpose(GfxShader* s);
// 1 when a KEZ_TXD_TRANSPOSE value leaves the gradient rewrite on: unset, or not beginning with "0".
int gfx_txd_setting_on(const char* value);
// Uniform buffers named after the driver's constant-buffer banks 0 and 2 that the reflection does
// not list are added to its constant buffers.
void nvn2_driver_banks(GfxShader* s);
// The descriptors a shader binds: max(count, 1) over every resource of every kind.
uint64_t gfx_shader_descriptors(const GfxShader* s);
// Frees a record with everything it owns.
void gfx_shader_free(GfxShader* s);

// nvn2_make without the load count and the cache: the record alone, which the caller owns.
GfxShader* nvn2_build(const uint8_t key[32], const char* hex, const char* stage_name, int stage, char* refl,
                      uint64_t refl_size, uint32_t* spirv, uint64_t spirv_size);

// ---- hooks into the rest of the program ----

// KEZ_TXD_TRANSPOSE, read once: 1 when the gradient rewrite is on.
int gfx_shader_txd_on();
// A module had count gradient samples rewritten (logged for the first few modules).
void gfx_shader_txd_noted(int count);
// Out of memory while building a record: stops the process.
[[noreturn]] void gfx_shader_oom();
