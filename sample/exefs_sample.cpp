// The sample game's modules. Their code is what sample/translated.cpp translates; the loader
// reads their headers, segments, MOD0, dynamic section, symbols, hashes and relocations, and
// DT_INIT's first instructions.
#include "exefs_sample.h"

#include <cstring>

#include "sample_game.h"
#include "sample_nro.h"
#include "fs_scenario.h"
#include "gfx_scenario.h"
#include "display_scenario.h"
#include "byname_scenario.h"
#include "font_scenario.h"
#include "hid_scenario.h"
#include "ldn_scenario.h"
#include "movie_scenario.h"
#include "audio_out_scenario.h"
#include "audio_render_scenario.h"
#include "nfp_scenario.h"
#include "system_scenario.h"
#include "fiber_scenario.h"
#include "base/sha256.h"

namespace {

constexpr uint64_t MOD0_OFF = 0x40;       // in text, between DT_INIT and the constructor
constexpr uint64_t PLT_OFF = 0x1000;      // PLT stubs, 16 bytes each
constexpr uint64_t FILLER_OFF = 0x2000;   // code the sample does not translate
constexpr uint64_t FILLER_END = 0x9000;
constexpr uint64_t DYNAMIC_AT = 0x1000;   // in data
constexpr uint64_t GOT_PLT_AT = 0x2000;   // in data
constexpr uint64_t POINTERS_AT = 0xa00;   // in data: a run of pointers relocated by RELR

XModule base_module(const char* name, uint64_t size) {
    XModule m;
    m.name = name;
    m.text_off = SAMPLE_TEXT_OFF;
    m.text_size = SAMPLE_TEXT_SIZE;
    m.ro_off = SAMPLE_RO_OFF;
    m.ro_size = SAMPLE_RO_SIZE;
    m.data_off = SAMPLE_DATA_OFF;
    m.data_size = SAMPLE_DATA_SIZE;
    // The layout's place is the whole image: what the data does not use is BSS.
    m.bss_size = size - (SAMPLE_DATA_OFF + SAMPLE_DATA_SIZE);
    m.mod0_off = MOD0_OFF;
    m.dynamic_off = SAMPLE_DATA_OFF + DYNAMIC_AT;
    m.tables_off = SAMPLE_RO_OFF + 0x100;
    m.has_init = true;
    m.init = 0;
    m.init_array = SAMPLE_INIT_ARRAY_OFF;
    return m;
}

// Code the sample never runs but that makes the segment look and compress like code.
void filler(XModule& m, uint32_t seed) {
    uint32_t x = seed;
    for (uint64_t off = FILLER_OFF; off < FILLER_END; off += 4) {
        x = x * 1664525u + 1013904223u;
        const uint32_t words[4] = {A64_NOP, A64_RET, 0xaa0003e0u | (x >> 27), 0xf9400000u | (x & 0x3fffff)};
        x_put32(m, off, words[x >> 30]);
    }
}

// Lays out the code, the relocated data and the PLT; symbols and relocations come from the caller.
void finish(XModule& m, uint64_t init_count, uint32_t seed) {
    m.init_array_size = 8 * init_count;
    x_begin(m);
    filler(m, seed);
    x_code_init(m, m.init, m.data_off + (SAMPLE_CTOR_FLAG_OFF - SAMPLE_DATA_OFF));
    x_put32(m, 0x100, A64_RET);  // the constructor
    const char* banner = m.name == "main" ? "sample game main module" : "sample game sdk module";
    memcpy(m.img.data() + m.ro_off, banner, strlen(banner));
    // Initialiser array entries hold the constructor's offset; RELR adds the base.
    for (uint64_t i = 0; i < init_count; ++i) {
        x_put64(m, m.init_array + 8 * i, 0x100);
        m.relr.push_back(m.init_array + 8 * i);
    }
    // A run of pointers into the read-only data, long enough for two RELR bitmaps.
    for (uint64_t i = 0; i < 70; ++i) {
        const uint64_t at = m.data_off + POINTERS_AT + 8 * i;
        x_put64(m, at, m.ro_off + 8 * i);
        m.relr.push_back(at);
    }
    // PLT slots and their stubs.
    for (size_t i = 0; i < m.plt.size(); ++i) {
        m.plt[i].offset = m.data_off + GOT_PLT_AT + 8 * i;
        x_code_plt(m, PLT_OFF + 16 * i, m.plt[i].offset);
    }
}

XSym def(const char* name, uint64_t value, uint64_t size, uint8_t type = X_FUNC) {
    XSym s;
    s.name = name;
    s.defined = true;
    s.value = value;
    s.size = size;
    s.type = type;
    return s;
}

XSym import(const char* name, uint8_t bind = X_GLOBAL) {
    XSym s;
    s.name = name;
    s.bind = bind;
    return s;
}

XRel rel(uint64_t offset, uint32_t type, const char* sym, int64_t addend = 0) {
    XRel r;
    r.offset = offset;
    r.type = type;
    r.sym = sym ? sym : "";
    r.addend = addend;
    return r;
}

constexpr uint32_t ABS64 = 257, GLOB_DAT = 1025, JUMP_SLOT = 1026, RELATIVE = 1027, TLSDESC = 1031;

}  // namespace

XModule sample_main_module(const std::vector<XSym>& more_syms, const std::vector<XRel>& more_rela,
                           const std::vector<XRel>& more_plt) {
    XModule m = base_module("main", SAMPLE_MAIN_SIZE);
    const uint64_t d = m.data_off;
    m.compress = 1 | 4;  // text and data compressed, read-only data plain
    m.syms = {
        def("_init", 0x0, 0x48),
        def("sample_main_ctor", 0x100, 4),
        def("nnMain", 0x200, 0x30),
        def("sample_main_result", SAMPLE_RESULT_OFF, 8, X_OBJECT),
        import("sample_sdk_add"),
        import("_ZN2nn2ro10InitializeEv"),
        import("_ZN2nn2os15GetCurrentFiberEv"),
        import("sample_optional_hook", X_WEAK),
    };
    m.rela = {
        rel(SAMPLE_IMPORT_SLOT_OFF, GLOB_DAT, "sample_sdk_add"),
        rel(SAMPLE_MAIN_HOOK_SLOT_OFF, GLOB_DAT, "sample_optional_hook"),
        rel(d + 0x908, ABS64, "nnMain"),
        rel(d + 0x910, ABS64, "_ZN2nn2os15GetCurrentFiberEv"),
        rel(d + 0x920, RELATIVE, nullptr, (int64_t)m.ro_off),
        rel(d + 0x928, RELATIVE, nullptr, 0x200),
    };
    // The nn::oe and nn::hid functions of the controller scenario, bound to the runtime's overrides.
    for (uint32_t i = 0; i < HID_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(HID_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_MAIN_HID_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, HID_IMPORT_NAMES[i]));
    }
    // The nn::ldn and nn::socket functions of the local-play scenarios.
    for (uint32_t i = 0; i < LDN_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(LDN_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_MAIN_LDN_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, LDN_IMPORT_NAMES[i]));
    }
    // The display, system-answer and shared-font functions of the display scenario.
    for (uint32_t i = 0; i < DSP_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(DSP_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_MAIN_DSP_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, DSP_IMPORT_NAMES[i]));
    }
    // The functions of the by-name scenario, in manglings that only their qualified names bind.
    for (uint32_t i = 0; i < NAM_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(NAM_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_MAIN_BYNAME_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, NAM_IMPORT_NAMES[i]));
    }
    // The nn::audio functions of the sound.
    for (uint32_t i = 0; i < AO_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(AO_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_MAIN_AUDIO_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, AO_IMPORT_NAMES[i]));
    }
    // The nn::audio renderer functions of the renderer's chime.
    for (uint32_t fn : RENDER_IMPORTS) {
        m.syms.push_back(import(SDK_AUDIO_NAMES[fn]));
        m.rela.push_back(rel(SAMPLE_MAIN_RENDER_SLOTS_OFF + 8 * (uint64_t)fn, GLOB_DAT, SDK_AUDIO_NAMES[fn]));
    }
    // The NVN bootstrap loader of the graphics scenario.
    m.syms.push_back(import(GFX_BOOTSTRAP_NAME));
    m.rela.push_back(rel(SAMPLE_MAIN_GFX_SLOT_OFF, GLOB_DAT, GFX_BOOTSTRAP_NAME));
    // memcpy of the frame scenario, bound to the runtime's override.
    m.syms.push_back(import("memcpy"));
    m.rela.push_back(rel(SAMPLE_MAIN_MEMCPY_SLOT_OFF, GLOB_DAT, "memcpy"));
    m.plt = {
        rel(0, JUMP_SLOT, "sample_sdk_add"),
        rel(0, JUMP_SLOT, "_ZN2nn2ro10InitializeEv"),
        rel(0, JUMP_SLOT, "_ZN2nn2os15GetCurrentFiberEv"),
    };
    m.syms.insert(m.syms.end(), more_syms.begin(), more_syms.end());
    m.rela.insert(m.rela.end(), more_rela.begin(), more_rela.end());
    m.plt.insert(m.plt.end(), more_plt.begin(), more_plt.end());
    finish(m, SAMPLE_MAIN_INIT_COUNT, 0x6d61696e);
    // nnMain: x0 = sample_sdk_add(40, 2) through the import slot.
    const uint32_t code[] = {
        A64_PUSH_FP_LR,
        A64_MOV_FP_SP,
        a64_movz_x(0, (uint16_t)SAMPLE_ADD_A),
        a64_movz_x(1, (uint16_t)SAMPLE_ADD_B),
        a64_adrp(0x210, SAMPLE_IMPORT_SLOT_OFF, 8),
        a64_ldr_x(8, 8, SAMPLE_IMPORT_SLOT_OFF & 0xfff),
        A64_BLR_X8,
        a64_movz_x(0, 0),
        A64_POP_FP_LR,
        A64_RET,
    };
    for (size_t i = 0; i < sizeof code / 4; ++i) x_put32(m, 0x200 + 4 * i, code[i]);
    return m;
}

XModule sample_sdk_module(const std::vector<XSym>& more_syms, const std::vector<XRel>& more_rela,
                          const std::vector<XRel>& more_plt) {
    XModule m = base_module("sdk", SAMPLE_SDK_SIZE);
    const uint64_t d = m.data_off;
    m.compress = 1 | 2 | 4;
    m.classic_hash = false;  // the GNU hash alone gives the symbol count
    m.syms = {
        def("_init", 0x0, 0x48),
        def("sample_sdk_ctor", 0x100, 4),
        def("_ZN2nn4init5StartEmmPFvvES2_S2_", 0x200, 0x80),
        def("sample_sdk_add", 0x300, 8),
        def("_ZN2nn2os15GetCurrentFiberEv", 0x400, 8),
        def("nnosInitialize", 0x480, 4),
        def("_ZN2nn2ro10InitializeEv", 0x500, 8),
        def(SAMPLE_SYM_CREATE_SYSTEM_EVENT, 0x700, 0x40),
        def(SAMPLE_SYM_WRITABLE_HANDLE, 0x780, 8),
        def(SAMPLE_SYM_DESTROY_SYSTEM_EVENT, 0x800, 0x40),
        def(SAMPLE_SYM_INIT_HOLDER, 0x880, 8),
        import("nnMain"),
    };
    m.rela = {
        rel(SAMPLE_IMPORT_SLOT_OFF, ABS64, "nnMain"),
        rel(d + 0x900, ABS64, "_ZN2nn2os15GetCurrentFiberEv"),
        rel(d + 0x908, GLOB_DAT, "sample_sdk_add"),
        rel(d + 0x920, RELATIVE, nullptr, 0x300),
        rel(d + 0x980, TLSDESC, nullptr, 0x10),
    };
    // The nn::ro functions the "nro" scenarios call; Initialize is the sdk's own definition.
    const char* const ro[] = {
#define SAMPLE_RO_NAME(id, sym) sym,
        SAMPLE_RO_SYMBOLS(SAMPLE_RO_NAME)
#undef SAMPLE_RO_NAME
    };
    for (int i = 0; i < SAMPLE_RO_COUNT; ++i) {
        if (i != SAMPLE_RO_INITIALIZE) m.syms.push_back(import(ro[i]));
        m.rela.push_back(rel(SAMPLE_SDK_RO_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, ro[i]));
    }
    // The SDK functions of the account and clock scenario, bound to the runtime's overrides.
    for (uint32_t i = 0; i < SYS_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(SYS_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_SDK_SYS_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, SYS_IMPORT_NAMES[i]));
    }
    // The nn::fs and nn::account functions of the file-system scenario; the account functions the
    // scenario above imports already are bound through their existing symbols.
    for (uint32_t i = 0; i < FSS_IMPORT_COUNT; ++i) {
        bool known = false;
        for (const char* s : SYS_IMPORT_NAMES) known |= strcmp(s, FSS_IMPORT_NAMES[i]) == 0;
        if (!known) m.syms.push_back(import(FSS_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_SDK_FS_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, FSS_IMPORT_NAMES[i]));
    }
    // The nn::os fiber functions of the fiber scenarios; GetCurrentFiber is the sdk's own
    // definition, which the override replaces as well.
    for (uint32_t i = 0; i < FIB_IMPORT_COUNT; ++i) {
        if (i != FIB_CURRENT) m.syms.push_back(import(FIB_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_SDK_FIBER_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, FIB_IMPORT_NAMES[i]));
    }
    // The nn::nfp functions of the amiibo scenario, bound to the runtime's overrides.
    for (uint32_t i = 0; i < NFP_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(NFP_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_SDK_NFP_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, NFP_IMPORT_NAMES[i]));
    }
    // The audio renderer, the nn::os threads and aligned_alloc: defined here, reached by the game's
    // imports and by the runtime through their symbols.
    for (uint32_t i = 0; i < SA_COUNT; ++i) m.syms.push_back(def(SDK_AUDIO_NAMES[i], SDK_AUDIO_OFFS[i], 0x40));
    // The font engine's methods: defined here, called through the procedure-linkage slots.
    for (uint32_t i = 0; i < FNT_COUNT; ++i) m.syms.push_back(def(FNT_NAMES[i], FNT_OFFS[i], 0x40));
    // The nn::codec, nn::gs and nn::syncpt functions of the movie scenario.
    for (uint32_t i = 0; i < MOV_IMPORT_COUNT; ++i) {
        m.syms.push_back(import(MOV_IMPORT_NAMES[i]));
        m.rela.push_back(rel(SAMPLE_SDK_MOVIE_SLOTS_OFF + 8 * (uint64_t)i, GLOB_DAT, MOV_IMPORT_NAMES[i]));
    }
    m.plt = {
        rel(0, JUMP_SLOT, "nnMain"),
        rel(0, JUMP_SLOT, "_ZN2nn2os15GetCurrentFiberEv"),
        rel(0, JUMP_SLOT, FNT_NAMES[FNT_INITIALIZE]),
        rel(0, JUMP_SLOT, FNT_NAMES[FNT_WORK_BUFFER]),
        rel(0, JUMP_SLOT, FNT_NAMES[FNT_LOAD_FONT]),
        rel(0, JUMP_SLOT, FNT_NAMES[FNT_SET_SCALE]),
        rel(0, JUMP_SLOT, FNT_NAMES[FNT_CHECK_GLYPH]),
        rel(0, JUMP_SLOT, FNT_NAMES[FNT_ACQUIRE_GLYPH]),
        rel(0, JUMP_SLOT, FNT_NAMES[FNT_RELEASE_GLYPH]),
    };
    m.syms.insert(m.syms.end(), more_syms.begin(), more_syms.end());
    m.rela.insert(m.rela.end(), more_rela.begin(), more_rela.end());
    m.plt.insert(m.plt.end(), more_plt.begin(), more_plt.end());
    finish(m, SAMPLE_SDK_INIT_COUNT, 0x73646b);
    x_put32(m, 0x300, 0x8b010000);  // sample_sdk_add: add x0, x0, x1
    x_put32(m, 0x304, A64_RET);
    x_put32(m, 0x400, a64_movz_x(0, 0));
    x_put32(m, 0x404, A64_RET);
    x_put32(m, 0x480, A64_RET);
    x_put32(m, 0x500, a64_movz_x(0, 0));
    x_put32(m, 0x504, A64_RET);
    x_put32(m, 0x700, A64_RET);  // the system-event functions: their translation is the code
    x_put32(m, 0x780, A64_RET);
    return m;
}

XModule sample_nro_module() {
    XModule m;
    m.name = "nro";
    m.text_off = 0;
    m.text_size = SAMPLE_NRO_TEXT_SIZE;
    m.ro_off = SAMPLE_NRO_RO_OFF;
    m.ro_size = SAMPLE_NRO_RO_SIZE;
    m.data_off = SAMPLE_NRO_DATA_OFF;
    m.data_size = SAMPLE_NRO_DATA_SIZE;
    m.bss_size = SAMPLE_NRO_BSS_SIZE;
    m.mod0_off = SAMPLE_NRO_MOD0_OFF;
    m.dynamic_off = SAMPLE_NRO_DYNAMIC_OFF;
    m.tables_off = SAMPLE_NRO_RO_OFF + 0x100;
    m.has_init = true;
    m.init = 0x100;
    m.init_array = SAMPLE_NRO_INIT_ARRAY_OFF;
    m.init_array_size = 8;
    m.syms = {
        def("_init", 0x100, 0x48),
        def("sample_nro_ctor", 0x200, 4),
        def("sample_optional_hook", 0x300, 0x20),
        def("sample_main_result", SAMPLE_NRO_SHADOWED_OFF, 8, X_OBJECT),
        import("sample_sdk_add"),
    };
    m.rela = {rel(SAMPLE_NRO_IMPORT_SLOT_OFF, GLOB_DAT, "sample_sdk_add")};
    m.relr = {SAMPLE_NRO_INIT_ARRAY_OFF};
    x_begin(m);
    x_code_init(m, m.init, SAMPLE_NRO_CTOR_FLAG_OFF);
    x_put64(m, SAMPLE_NRO_INIT_ARRAY_OFF, 0x200);
    x_put32(m, 0x200, A64_RET);
    // sample_optional_hook: x0 = sample_sdk_add(x0, 0x100) through the module's import slot.
    const uint32_t hook[] = {
        a64_movz_x(1, (uint16_t)SAMPLE_NRO_HOOK_ADD),
        a64_adrp(0x304, SAMPLE_NRO_IMPORT_SLOT_OFF, 16),
        a64_ldr_x(17, 16, SAMPLE_NRO_IMPORT_SLOT_OFF & 0xfff),
        A64_BR_X17,
    };
    for (size_t i = 0; i < sizeof hook / 4; ++i) x_put32(m, 0x300 + 4 * i, hook[i]);
    const char* banner = "sample game dynamic module";
    memcpy(m.img.data() + m.ro_off, banner, strlen(banner));
    return m;
}

bool sample_nro(SampleNro* out, std::string* why) {
    XModule m = sample_nro_module();
    if (!x_link(m, why)) return false;
    out->nro = x_nro(m);
    uint8_t digest[32];
    rt_sha256(out->nro.data(), out->nro.size(), digest);
    XBytes patched = out->nro;
    patched[SAMPLE_NRO_PATCH_AT] ^= 1;
    rt_sha256(patched.data(), patched.size(), out->patched_sha256);

    XBytes& r = out->nrr;
    r.assign(SAMPLE_NRR_DIGESTS + 32, 0);
    memcpy(r.data(), "NRR0", 4);
    r[5] = 1;
    const uint32_t list[2] = {(uint32_t)SAMPLE_NRR_DIGESTS, 1};
    memcpy(r.data() + SAMPLE_NRR_LIST_AT, list, sizeof list);
    memcpy(r.data() + SAMPLE_NRR_DIGESTS, digest, 32);
    return true;
}

const char* const SAMPLE_EXEFS_BROKEN[] = {
    "appended_byte",     "wrong_magic",     "segment_outside",   "lz4_zero_offset", "lz4_far_offset",
    "lz4_short_output",  "reloc_into_text", "reloc_unknown_type", "reloc_bad_symbol", "data_misaligned",
    "segments_out_of_order", "no_mod0",     "npdm_priority",     nullptr,
};

namespace {

uint32_t rd32(const XBytes& b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}
void wr32(XBytes& b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }

// Replaces the file bytes of segment i and moves the later segments' file offsets.
void splice_segment(XBytes& nso, int i, const XBytes& bytes) {
    const XNsoSeg s = x_nso_seg(nso, i);
    XBytes out(nso.begin(), nso.begin() + s.file_off);
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), nso.begin() + s.file_off + s.file_size, nso.end());
    const int64_t delta = (int64_t)bytes.size() - (int64_t)s.file_size;
    wr32(out, 0x60 + 4 * i, (uint32_t)bytes.size());
    for (int j = i + 1; j < 3; ++j) wr32(out, 0x10 + 0x10 * j, (uint32_t)((int64_t)rd32(out, 0x10 + 0x10 * j) + delta));
    nso = out;
}

bool link_nso(XModule& m, XBytes* out, std::string* why) {
    if (!x_link(m, why)) return false;
    *out = x_nso(m);
    return true;
}

}  // namespace

bool sample_exefs_of(XModule main, XModule sdk, std::vector<SampleFile>* out, std::string* why) {
    XBytes main_nso, sdk_nso;
    if (!link_nso(main, &main_nso, why) || !link_nso(sdk, &sdk_nso, why)) return false;
    out->clear();
    out->push_back({"main.npdm", x_npdm(44, 0, 0x100000)});
    out->push_back({"main", main_nso});
    out->push_back({"sdk", sdk_nso});
    return true;
}

bool sample_exefs(const std::string& v, std::vector<SampleFile>* out, std::string* why) {
    XModule main = sample_main_module();
    XModule sdk = sample_sdk_module();

    // Faults in the module's layout or tables.
    if (v == "reloc_into_text") main.rela.insert(main.rela.begin(), rel(0x100, RELATIVE, nullptr, 0));
    if (v == "reloc_unknown_type")
        main.rela.insert(main.rela.begin(), rel(main.data_off + 0x930, 1024, "sample_sdk_add"));  // R_AARCH64_COPY
    if (v == "reloc_bad_symbol") {
        XRel r = rel(main.data_off + 0x938, ABS64, nullptr);
        r.sym_index = 1000;
        main.rela.insert(main.rela.begin(), r);
    }
    XBytes main_nso, sdk_nso;
    if (v == "data_misaligned") {
        // Data 16 bytes into its page, every data-relative place moved with it; the image keeps
        // its size.
        const XModule& m = main;
        XModule s = m;
        s.data_off += 0x10;
        s.data_size -= 0x10;
        s.dynamic_off += 0x10;
        for (XRel& r : s.rela) r.offset += 0x10;
        for (XRel& r : s.plt) r.offset += 0x10;
        for (uint64_t& o : s.relr) o += 0x10;
        s.init_array += 0x10;
        x_begin(s);
        // Carry text and read-only data over; data moves up by 16 bytes.
        memcpy(s.img.data(), m.img.data(), m.data_off);
        memcpy(s.img.data() + s.data_off, m.img.data() + m.data_off, s.data_size);
        main = s;
    }
    if (v == "segments_out_of_order") {
        // Read-only data placed inside the text.
        main.ro_off = 0x8000;
        main.tables_off = main.ro_off + 0x100;
        for (XRel& r : main.rela)
            if (r.type == RELATIVE && r.addend == (int64_t)SAMPLE_RO_OFF) r.addend = (int64_t)main.ro_off;
    }
    if (!link_nso(main, &main_nso, why) || !link_nso(sdk, &sdk_nso, why)) return false;

    // Faults in the file's bytes.
    if (v == "appended_byte") main_nso.push_back(0);
    if (v == "wrong_magic") main_nso[3] = '1';
    if (v == "segment_outside") wr32(main_nso, 0x60, rd32(main_nso, 0x60) + 0x100000);
    if (v == "lz4_zero_offset") splice_segment(main_nso, 0, {0x10, 'x', 0x00, 0x00, 0x00});
    if (v == "lz4_far_offset") splice_segment(main_nso, 0, {0x10, 'x', 0x05, 0x00, 0x00});
    if (v == "lz4_short_output") {
        // A sound block that decodes to half the text.
        XModule half = main;
        half.text_size /= 2;
        half.compress = 1;
        const XBytes nso = x_nso(half);
        const XNsoSeg s = x_nso_seg(nso, 0);
        splice_segment(main_nso, 0, XBytes(nso.begin() + s.file_off, nso.begin() + s.file_off + s.file_size));
    }
    if (v == "no_mod0") {
        // The header's magic is gone; text is compressed, so rebuild the segment.
        XModule m = main;
        memcpy(m.img.data() + m.mod0_off, "MOD1", 4);
        main_nso = x_nso(m);
    }

    out->clear();
    out->push_back({"main.npdm", x_npdm(v == "npdm_priority" ? 45 : 44, 0, 0x100000)});
    out->push_back({"main", main_nso});
    out->push_back({"sdk", sdk_nso});
    return true;
}
