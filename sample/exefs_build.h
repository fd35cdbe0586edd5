// A small static linker for the sample game's ExeFS: lays out an executable module image (text,
// read-only data, data, BSS) with its MOD0 header, dynamic section, symbol and string tables,
// symbol hashes and RELA, PLT and RELR relocations, and writes it as an NSO file. Used by the
// ExeFS tool, the loader's tests and its benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using XBytes = std::vector<uint8_t>;

enum : uint8_t { X_NOTYPE = 0, X_OBJECT = 1, X_FUNC = 2 };
enum : uint8_t { X_GLOBAL = 1, X_WEAK = 2 };

struct XSym {
    std::string name;
    bool defined = false;
    uint64_t value = 0;  // module offset when defined
    uint64_t size = 0;
    uint8_t type = X_FUNC;
    uint8_t bind = X_GLOBAL;
};

struct XRel {
    uint64_t offset;  // module offset of the slot
    uint32_t type;    // 257 ABS64, 1025 GLOB_DAT, 1026 JUMP_SLOT, 1027 RELATIVE, 1031 TLSDESC
    std::string sym;  // empty: no symbol
    int64_t addend = 0;
    uint32_t sym_index = 0;  // used as is when sym is empty and this is not 0 (broken files)
};

struct XModule {
    std::string name;
    uint64_t text_off = 0, text_size = 0;
    uint64_t ro_off = 0, ro_size = 0;
    uint64_t data_off = 0, data_size = 0;
    uint64_t bss_size = 0;
    uint32_t compress = 0;  // bit 0 text, 1 read-only data, 2 data
    XBytes img;             // the image; x_begin sizes it

    std::vector<XSym> syms;
    std::vector<XRel> rela, plt;
    std::vector<uint64_t> relr;  // module offsets of words that get the base added
    bool has_init = false;
    uint64_t init = 0;
    uint64_t init_array = 0, init_array_size = 0;
    bool classic_hash = true, gnu_hash = true;
    uint64_t mod0_off = 0;     // where the MOD0 header goes (the word at image offset 4 points there)
    uint64_t dynamic_off = 0;  // where the dynamic section goes
    uint64_t tables_off = 0;   // where the symbol, string, hash and relocation tables go
    uint64_t tables_end = 0;   // set by x_link

    // Set by x_link: symbol indices by name after ordering.
    std::vector<XSym> ordered;
};

uint64_t x_page_up(uint64_t v);
// Sizes the image from the segments.
void x_begin(XModule& m);
// Image size of the module: data offset + data size + BSS, rounded up to 4 KiB.
uint64_t x_image_size(const XModule& m);

void x_put32(XModule& m, uint64_t off, uint32_t v);
void x_put64(XModule& m, uint64_t off, uint64_t v);
uint32_t x_get32(const XModule& m, uint64_t off);

// AArch64 instruction words the sample code uses.
uint32_t a64_b(uint64_t from, uint64_t to);
uint32_t a64_bl(uint64_t from, uint64_t to);
uint32_t a64_adrp(uint64_t pc, uint64_t target, int rd);
uint32_t a64_ldr_w(int rt, int rn, uint64_t off);  // LDR Wt, [Xn, #off]
uint32_t a64_ldr_x(int rt, int rn, uint64_t off);  // LDR Xt, [Xn, #off]
uint32_t a64_str_w(int rt, int rn, uint64_t off);
uint32_t a64_add_imm(int rd, int rn, uint64_t imm);
uint32_t a64_movz_x(int rd, uint16_t imm);
uint32_t a64_movz_w(int rd, uint16_t imm);
uint32_t a64_cbnz_w(int rt, uint64_t from, uint64_t to);
inline constexpr uint32_t A64_RET = 0xd65f03c0, A64_NOP = 0xd503201f, A64_BR_X17 = 0xd61f0220,
                          A64_BLR_X8 = 0xd63f0100, A64_PUSH_FP_LR = 0xa9bf7bfd, A64_MOV_FP_SP = 0x910003fd,
                          A64_POP_FP_LR = 0xa8c17bfd;

// Writes a module initialiser at off: it skips the word at off + 4 (which may hold the MOD0
// offset), loads the constructor flag with an ADRP/LDR pair, returns when it is set, else marks
// it running, calls each init_array entry and marks it done (2).
void x_code_init(XModule& m, uint64_t off, uint64_t flag_off);
// A PLT stub at off that jumps through the slot at slot_off.
void x_code_plt(XModule& m, uint64_t off, uint64_t slot_off);

// Lays out MOD0, the tables and the dynamic section into the image. Returns false with a reason
// when something does not fit.
bool x_link(XModule& m, std::string* why);
// Index of a symbol after x_link, 0 when absent.
uint32_t x_sym_index(const XModule& m, const std::string& name);

// The NSO file of a linked module: segments compressed with LZ4 where compress says so.
XBytes x_nso(const XModule& m);
// The NRO image of a linked module whose text starts at 0 and leaves its first 0x80 bytes to the
// header: the image up to the end of its data, as the game hands it to the loader.
XBytes x_nro(const XModule& m);
// The NSO header fields for tests: file offset of a segment's bytes and their size in the file.
struct XNsoSeg {
    uint32_t file_off, mem_off, size, file_size;
};
XNsoSeg x_nso_seg(const XBytes& nso, int i);

// main.npdm: a META header asking for the main thread's priority, core and stack size.
XBytes x_npdm(uint8_t priority, uint8_t core, uint32_t stack);
