// The module loader's readers of the game's executable formats: NSO and NRO headers, LZ4
// segments, the MOD0 header, the dynamic section, the symbol table with its hash, the function
// list and the relocation tables. They read outside input: every offset and count is bounded
// before use. They work on any buffer (the loader's buffer is the guest image itself) and
// report a failure as the text of the loader's fatal message.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    LDR_R_ABS64 = 257,
    LDR_R_GLOB_DAT = 1025,
    LDR_R_JUMP_SLOT = 1026,
    LDR_R_RELATIVE = 1027,
    LDR_R_TLSDESC = 1031,
};

struct LdrSegment {
    uint64_t file_off;   // NSO: offset in the file; NRO: same as mem_off
    uint64_t mem_off;    // offset in the image
    uint64_t size;       // size in memory
    uint64_t file_size;  // bytes in the file (compressed size when compressed)
    int compressed;
};

// Facts of an NSO or NRO header.
struct LdrHeader {
    LdrSegment seg[3];  // text, read-only data, data
    uint64_t bss;
    uint64_t image_size;
};

// ELF64 symbol, as read from the image.
struct LdrSym {
    uint32_t name;
    uint8_t info;
    uint8_t other;
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
};

struct LdrRela {
    uint64_t offset;
    uint32_t type;
    uint32_t sym;
    int64_t addend;
};

// One module's image as the readers see it. The tables point into `img`.
struct LdrImage {
    const char* name;
    uint8_t* img;        // the image's bytes
    uint64_t size;       // image size
    uint64_t text_end;   // end of the text segment
    uint64_t ro_off, ro_end;
    uint64_t data_off;   // start of the data segment

    // Dynamic section (module offsets; the tables are inside the image).
    uint64_t symtab, strtab;
    uint32_t nsyms;
    uint64_t rela, rela_count;
    uint64_t plt, plt_count;
    uint64_t relr, relr_count;
    int has_init;
    uint64_t init;
    uint64_t init_array, init_array_size;

    // Symbol hash: power-of-two slots of symbol indices, 0 = empty.
    uint32_t* hash;
    uint32_t hash_mask;
    // Defined, named function symbols sorted by value.
    uint32_t* funcs;
    uint32_t nfuncs;
};

// The loader's error text buffer size; messages name the module and fit easily.
enum { LDR_ERR = 512 };

// Headers. 0 on success, -1 with the message in err.
int ldr_nso_header(const char* name, const uint8_t* file, size_t n, LdrHeader* out, char* err);
int ldr_nro_header(const char* name, const uint8_t* image, size_t n, LdrHeader* out, char* err);

// Copies or decodes NSO segment i into dst (exactly seg[i].size bytes). -1 on corrupt data.
int ldr_nso_segment(const uint8_t* file, const LdrHeader* h, int i, uint8_t* dst);

// Places the three NSO segments into an image of h->image_size zeroed bytes.
int ldr_nso_place(const char* name, const uint8_t* file, const LdrHeader* h, uint8_t* img, char* err);

// Sets the segment fields of m from h: every segment inside the image, the data offset page
// aligned and, with order set (NSO), text, read-only data and data in that order.
int ldr_image_segments(LdrImage* m, const LdrHeader* h, int order, char* err);

// The number of entries of an ELF symbol table, from its classic hash (the chain count) or, with
// gnu set, its GNU hash (the highest index reachable from a bucket, walked to the end of its
// chain, plus one; the first hashed index when no bucket is higher). hash is the table's offset
// in buf. -1 when the table reaches outside buf.
int ldr_elf_symbol_count(const uint8_t* buf, uint64_t size, uint64_t hash, int gnu, uint64_t* count);

// Finds MOD0 and reads the dynamic section (m->img, size and name set).
int ldr_image_dynamic(LdrImage* m, char* err);

// Reads symbol i (1 <= i < nsyms is the caller's check) and its name ("" when out of bounds).
LdrSym ldr_image_sym(const LdrImage* m, uint32_t i);
const char* ldr_image_sym_name(const LdrImage* m, const LdrSym* s);

// Builds the symbol hash and the function list (malloc). -1 with "loader: symbol hash
// allocation" or "loader: function table allocation".
int ldr_image_index(LdrImage* m, char* err);
void ldr_image_free(LdrImage* m);
uint32_t ldr_fnv1a(const char* s);

// Symbol index of the first definition of name, 0 when none.
uint32_t ldr_image_find(const LdrImage* m, const char* name);

// Index into m->funcs of the function holding offset off, -1 when none.
int64_t ldr_image_func_at(const LdrImage* m, uint64_t off);

// Reads relocation i of a table (table offset, count). The caller checks the bounds of i.
LdrRela ldr_image_rela(const LdrImage* m, uint64_t table, uint64_t i);

// Checks entry i of a RELA or PLT table: its target in the data part, a known type, a symbol
// index inside the table for symbol relocations. 0 or -1 with the message.
int ldr_image_rela_check(const LdrImage* m, const LdrRela* r, uint64_t i, char* err);

// Applies the RELR table: adds base to every word it names. Returns the words relocated,
// -1 with the message when an entry points outside the data part.
int64_t ldr_image_relr(LdrImage* m, uint64_t base, char* err);

// Guest address of the constructor flag that the initialiser at m->init loads early on,
// or 0 when it cannot be decoded or lies outside the data part.
uint64_t ldr_image_ctor_flag(const LdrImage* m, uint64_t base);
