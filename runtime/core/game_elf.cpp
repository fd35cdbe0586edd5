// The game library's file checked before the dynamic loader maps it. Depends on the standard
// library and the loader's symbol-hash reader only, so that it can be fuzzed alone.
//
// What is checked is what the loader (glibc's) reads or writes through its mapping without
// checking it itself, in the order it does: the ELF and program headers, the dynamic section up
// to its end tag, then the relocation tables it applies at load time, entry by entry, against the
// loadable segments of the program headers.
#include "core/game_elf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "core/ldr_image.h"

namespace {

// ELF64 as the System V ABI and its x86-64 supplement lay it out.
constexpr uint64_t EHDR_SIZE = 64;
constexpr uint64_t PHDR_SIZE = 56;
constexpr uint64_t DYN_SIZE = 16, RELA_SIZE = 24, RELR_SIZE = 8, SYM_SIZE = 24;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_TLS = 7, PT_GNU_PROPERTY = 0x6474e553;
constexpr uint32_t PF_X = 1, PF_W = 2;
enum : uint64_t {
    DT_NULL = 0, DT_PLTRELSZ = 2, DT_HASH = 4, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9,
    DT_PLTREL = 20, DT_JMPREL = 23, DT_RELRSZ = 35, DT_RELR = 36, DT_RELRENT = 37, DT_TAGS = 38,
    DT_GNU_HASH = 0x6ffffef5, DT_RELACOUNT = 0x6ffffff9,
};
// The relocation types the loader applies in a shared object.
enum : uint32_t {
    R_NONE = 0, R_64 = 1, R_PC32 = 2, R_GLOB_DAT = 6, R_JUMP_SLOT = 7, R_RELATIVE = 8, R_32 = 10,
    R_DTPMOD64 = 16, R_DTPOFF64 = 17, R_TPOFF64 = 18, R_SIZE32 = 32, R_SIZE64 = 33, R_TLSDESC = 36,
    R_IRELATIVE = 37,
};

using ull = unsigned long long;

template <typename T>
T rd(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

RT_PRINTF(3, 4) int bad(char* why, size_t n, const char* fmt, ...) {
    if (why && n) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, n, fmt, ap);
        va_end(ap);
    }
    return GAME_ELF_BAD;
}

struct Phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, filesz, memsz;
};

Phdr phdr(const uint8_t* p) {
    return Phdr{rd<uint32_t>(p),       rd<uint32_t>(p + 4),   rd<uint64_t>(p + 8),
                rd<uint64_t>(p + 16), rd<uint64_t>(p + 32), rd<uint64_t>(p + 40)};
}

// [lo, lo + n) inside [base, base + size), without wrapping.
bool within(uint64_t lo, uint64_t n, uint64_t base, uint64_t size) {
    return lo >= base && lo - base <= size && n <= size - (lo - base);
}

// The file as the check sees it: the first head_len of size bytes, and its program headers.
struct File {
    const uint8_t* b;
    uint64_t head_len, size;
    const uint8_t* ph;
    uint16_t phnum;

    Phdr at(uint16_t i) const { return phdr(ph + i * PHDR_SIZE); }

    // The loadable segment whose file-backed bytes hold [vaddr, vaddr + n), or -1.
    int file_backed(uint64_t vaddr, uint64_t n) const {
        for (uint16_t i = 0; i < phnum; i++) {
            const Phdr l = at(i);
            if (l.type == PT_LOAD && within(vaddr, n, l.vaddr, l.filesz)) return i;
        }
        return -1;
    }
    // Whether a loadable segment with all of the flags holds [vaddr, vaddr + n) in its memory.
    bool mapped(uint64_t vaddr, uint64_t n, uint32_t flags) const {
        for (uint16_t i = 0; i < phnum; i++) {
            const Phdr l = at(i);
            if (l.type == PT_LOAD && (l.flags & flags) == flags && within(vaddr, n, l.vaddr, l.memsz)) return true;
        }
        return false;
    }
};

// Where a table of the dynamic section lies in the file.
struct Table {
    uint64_t off;    // file offset
    uint64_t count;  // entries
};

// Finds the table [vaddr, vaddr + n) in the file: 0 with *t set, GAME_ELF_MORE when its bytes lie
// beyond the head, GAME_ELF_BAD when no loadable segment holds it.
int locate(const File& f, const char* name, uint64_t vaddr, uint64_t n, uint64_t entry, Table* t, uint64_t* need,
           char* why, size_t why_size) {
    const int seg = f.file_backed(vaddr, n);
    if (seg < 0)
        return bad(why, why_size, "%s (%#llx+%#llx) lies outside the loadable segments", name, (ull)vaddr, (ull)n);
    const Phdr l = f.at((uint16_t)seg);
    t->off = l.offset + (vaddr - l.vaddr);
    t->count = n / entry;
    if (t->off + n > f.head_len) {
        if (need) *need = t->off + n;
        return GAME_ELF_MORE;
    }
    return 0;
}

// Bytes a relocation of the type writes (0: none), and whether it names a symbol; -1 for a type
// the loader does not apply in a shared object.
int width_of(uint32_t type, bool* symbol) {
    *symbol = true;
    switch (type) {
    case R_NONE: *symbol = false; return 0;
    case R_RELATIVE:
    case R_IRELATIVE: *symbol = false; return 8;
    case R_PC32:
    case R_32:
    case R_SIZE32: return 4;
    case R_64:
    case R_GLOB_DAT:
    case R_JUMP_SLOT:
    case R_DTPMOD64:
    case R_DTPOFF64:
    case R_TPOFF64:
    case R_SIZE64: return 8;
    case R_TLSDESC: return 16;
    default: return -1;
    }
}

// Checks every entry of a RELA table. plt: the table of DT_JMPREL, whose entries may only be
// jump slots, TLS descriptors and indirect functions. relative: how many leading entries
// DT_RELACOUNT declares relative (the loader applies those without reading their type).
int check_rela(const File& f, const char* name, const Table& t, bool plt, uint64_t relative, uint64_t nsyms, char* why,
               size_t why_size) {
    for (uint64_t i = 0; i < t.count; i++) {
        const uint8_t* e = f.b + t.off + i * RELA_SIZE;
        const uint64_t off = rd<uint64_t>(e), info = rd<uint64_t>(e + 8), addend = rd<uint64_t>(e + 16);
        const uint32_t type = (uint32_t)info, sym = (uint32_t)(info >> 32);
        bool named;
        const int width = width_of(type, &named);
        if (width < 0 || (plt && type != R_JUMP_SLOT && type != R_TLSDESC && type != R_IRELATIVE))
            return bad(why, why_size, "relocation %llu of %s has type %u", (ull)i, name, type);
        if (i < relative && type != R_RELATIVE)
            return bad(why, why_size, "relocation %llu of %s has type %u where DT_RELACOUNT says RELATIVE", (ull)i,
                       name, type);
        if (width && !f.mapped(off, (uint64_t)width, PF_W))
            return bad(why, why_size, "relocation %llu of %s writes %#llx+%d, outside the writable segments", (ull)i,
                       name, (ull)off, width);
        if (named && sym >= nsyms)
            return bad(why, why_size, "relocation %llu of %s names symbol %u of %llu", (ull)i, name, sym, (ull)nsyms);
        if (type == R_IRELATIVE && !f.mapped(addend, 1, PF_X))
            return bad(why, why_size, "relocation %llu of %s calls %#llx, outside the code", (ull)i, name, (ull)addend);
    }
    return GAME_ELF_OK;
}

// Checks a RELR table: an even word is an address, an odd one a bitmap of the 63 words after the
// last place relocated.
int check_relr(const File& f, const Table& t, char* why, size_t why_size) {
    bool at_known = false;
    uint64_t at = 0;
    for (uint64_t i = 0; i < t.count; i++) {
        const uint64_t w = rd<uint64_t>(f.b + t.off + i * RELR_SIZE);
        if (!(w & 1)) {
            if (!f.mapped(w, 8, PF_W))
                return bad(why, why_size, "RELR entry %llu writes %#llx+8, outside the writable segments", (ull)i,
                           (ull)w);
            at = w + 8;
            at_known = true;
            continue;
        }
        if (!at_known) return bad(why, why_size, "RELR entry %llu is a bitmap before any address", (ull)i);
        for (uint64_t bits = w >> 1, k = 0; bits; bits >>= 1, k++)
            if ((bits & 1) && !f.mapped(at + 8 * k, 8, PF_W))
                return bad(why, why_size, "RELR entry %llu writes %#llx+8, outside the writable segments", (ull)i,
                           (ull)(at + 8 * k));
        at += 63 * 8;
    }
    return GAME_ELF_OK;
}

// The dynamic section and the relocations the loader applies when it loads the library.
int check_dynamic(const File& f, uint64_t* need, char* why, size_t why_size) {
    // The loader takes the last PT_DYNAMIC; without one it refuses the file by itself.
    int dyn = -1;
    for (uint16_t i = 0; i < f.phnum; i++)
        if (f.at(i).type == PT_DYNAMIC) dyn = i;
    if (dyn < 0) return GAME_ELF_OK;
    const Phdr d = f.at((uint16_t)dyn);
    Table dt;
    if (int r = locate(f, "the dynamic section", d.vaddr, d.filesz, DYN_SIZE, &dt, need, why, why_size)) return r;

    // The loader reads up to the end tag; for a tag given twice the last one counts.
    uint64_t val[DT_TAGS] = {};
    bool seen[DT_TAGS] = {};
    uint64_t gnu_hash = 0, relacount = 0;
    bool has_gnu = false, ended = false;
    for (uint64_t i = 0; i < dt.count && !ended; i++) {
        const uint8_t* e = f.b + dt.off + i * DYN_SIZE;
        const uint64_t tag = rd<uint64_t>(e), v = rd<uint64_t>(e + 8);
        if (tag == DT_NULL) {
            ended = true;
        } else if (tag < DT_TAGS) {
            val[tag] = v;
            seen[tag] = true;
        } else if (tag == DT_GNU_HASH) {
            gnu_hash = v;
            has_gnu = true;
        } else if (tag == DT_RELACOUNT) {
            relacount = v;
        }
    }
    if (!ended) return bad(why, why_size, "the dynamic section has no DT_NULL end");

    // Entry sizes and the sizes the loader reads without checking that they are there.
    if (seen[DT_PLTREL] && val[DT_PLTREL] != DT_RELA)
        return bad(why, why_size, "DT_PLTREL is %llu, not DT_RELA", (ull)val[DT_PLTREL]);
    struct Rel {
        const char* name;
        uint64_t addr_tag, size_tag, ent_tag;  // ent_tag 0: the entry size is implied
        uint64_t ent;
    };
    const Rel rels[] = {
        {"DT_RELA", DT_RELA, DT_RELASZ, DT_RELAENT, RELA_SIZE},
        {"DT_JMPREL", DT_JMPREL, DT_PLTRELSZ, 0, RELA_SIZE},
        {"DT_RELR", DT_RELR, DT_RELRSZ, DT_RELRENT, RELR_SIZE},
    };
    Table tables[3] = {};
    for (int k = 0; k < 3; k++) {
        const Rel& r = rels[k];
        if (!seen[r.addr_tag]) continue;
        if (!seen[r.size_tag]) return bad(why, why_size, "%s has no size", r.name);
        if (r.ent_tag && !seen[r.ent_tag]) return bad(why, why_size, "%s has no entry size", r.name);
        if (r.ent_tag && val[r.ent_tag] != r.ent)
            return bad(why, why_size, "%s entries are %llu bytes, not %llu", r.name, (ull)val[r.ent_tag], (ull)r.ent);
        if (val[r.size_tag] % r.ent)
            return bad(why, why_size, "%s holds %llu bytes, not whole entries of %llu", r.name, (ull)val[r.size_tag],
                       (ull)r.ent);
        if (!val[r.size_tag]) continue;  // nothing the loader reads
        if (int x = locate(f, r.name, val[r.addr_tag], val[r.size_tag], r.ent, &tables[k], need, why, why_size))
            return x;
    }
    if (relacount > tables[0].count)
        return bad(why, why_size, "DT_RELACOUNT %llu is above the %llu relocations of DT_RELA", (ull)relacount,
                   (ull)tables[0].count);

    // Symbol indices are bounded by the symbol table, whose size only its hash gives.
    uint64_t nsyms = 0;
    if (seen[DT_SYMTAB] && (has_gnu || seen[DT_HASH])) {
        const uint64_t hash = has_gnu ? gnu_hash : val[DT_HASH];
        const int seg = f.file_backed(hash, 1);
        if (seg < 0) return bad(why, why_size, "the symbol hash (%#llx) lies outside the loadable segments", (ull)hash);
        const Phdr l = f.at((uint16_t)seg);
        if (l.offset + l.filesz > f.head_len) {
            if (need) *need = l.offset + l.filesz;
            return GAME_ELF_MORE;
        }
        if (ldr_elf_symbol_count(f.b + l.offset, l.filesz, hash - l.vaddr, has_gnu, &nsyms) != 0)
            return bad(why, why_size, "the symbol hash (%#llx) runs past its loadable segment", (ull)hash);
        Table st;
        if (nsyms > UINT64_MAX / SYM_SIZE)
            return bad(why, why_size, "the symbol hash counts %llu symbols", (ull)nsyms);
        if (int r = locate(f, "the symbol table", val[DT_SYMTAB], nsyms * SYM_SIZE, SYM_SIZE, &st, need, why,
                           why_size))
            return r;
    }

    if (int r = check_rela(f, "DT_RELA", tables[0], false, relacount, nsyms, why, why_size)) return r;
    if (int r = check_rela(f, "DT_JMPREL", tables[1], true, 0, nsyms, why, why_size)) return r;
    return check_relr(f, tables[2], why, why_size);
}

}  // namespace

int game_elf_check(const uint8_t* head, uint64_t head_len, uint64_t file_size, uint64_t* need, char* why,
                   size_t why_size) {
    if (head_len > file_size) head_len = file_size;
    if (file_size < EHDR_SIZE) return bad(why, why_size, "%llu bytes, too short for an ELF header", (ull)file_size);
    if (head_len < EHDR_SIZE) {
        if (need) *need = EHDR_SIZE;
        return GAME_ELF_MORE;
    }
    if (memcmp(head, "\x7f" "ELF", 4) != 0) return bad(why, why_size, "not an ELF file");
    if (head[4] != 2) return bad(why, why_size, "not a 64-bit ELF file (class %u)", head[4]);
    if (head[5] != 1) return bad(why, why_size, "not little-endian (data encoding %u)", head[5]);
    if (head[6] != 1 || rd<uint32_t>(head + 20) != 1)
        return bad(why, why_size, "ELF version %u/%u, not 1", head[6], rd<uint32_t>(head + 20));
    const uint16_t type = rd<uint16_t>(head + 16), machine = rd<uint16_t>(head + 18);
    if (type != 3) return bad(why, why_size, "not a shared object (type %u)", type);
    if (machine != 62) return bad(why, why_size, "built for machine %u, not x86-64", machine);
    const uint64_t phoff = rd<uint64_t>(head + 32);
    const uint16_t phentsize = rd<uint16_t>(head + 54), phnum = rd<uint16_t>(head + 56);
    if (phentsize != PHDR_SIZE) return bad(why, why_size, "program header size %u, not %llu", phentsize, (ull)PHDR_SIZE);
    if (phnum == 0 || phnum == 0xffff) return bad(why, why_size, "%u program headers", phnum);
    const uint64_t phbytes = (uint64_t)phnum * PHDR_SIZE;
    if (!within(phoff, phbytes, 0, file_size))
        return bad(why, why_size, "program headers %#llx+%#llx lie outside the file (%#llx bytes)", (ull)phoff,
                   (ull)phbytes, (ull)file_size);
    if (phoff + phbytes > head_len) {
        if (need) *need = phoff + phbytes;
        return GAME_ELF_MORE;
    }
    const File f{head, head_len, file_size, head + phoff, phnum};
    int loads = 0;
    for (uint16_t i = 0; i < phnum; i++) {
        const Phdr p = f.at(i);
        if (p.type != PT_LOAD) continue;
        loads++;
        if (!within(p.offset, p.filesz, 0, file_size))
            return bad(why, why_size,
                       "loadable segment (program header %u, %#llx+%#llx) lies outside the file (%#llx bytes)", i,
                       (ull)p.offset, (ull)p.filesz, (ull)file_size);
        if (p.filesz > p.memsz)
            return bad(why, why_size,
                       "loadable segment (program header %u) holds %#llx file bytes in %#llx bytes of memory", i,
                       (ull)p.filesz, (ull)p.memsz);
    }
    if (!loads) return bad(why, why_size, "no loadable segment");
    // What the loader reads through its mapping while it loads must lie in the file-backed part
    // of one loadable segment.
    for (uint16_t i = 0; i < phnum; i++) {
        const Phdr p = f.at(i);
        const char* what = p.type == PT_DYNAMIC        ? "the dynamic section"
                           : p.type == PT_TLS          ? "the TLS image"
                           : p.type == PT_GNU_PROPERTY ? "the property note"
                                                       : nullptr;
        if (what && f.file_backed(p.vaddr, p.filesz) < 0)
            return bad(why, why_size, "%s (program header %u, %#llx+%#llx) lies outside the loadable segments", what,
                       i, (ull)p.vaddr, (ull)p.filesz);
    }
    return check_dynamic(f, need, why, why_size);
}
