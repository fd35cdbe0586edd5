// Readers of NSO and NRO images for the module loader. Nothing here trusts the file: every
// offset, size and count is checked against the buffer before it is used.
#include "core/ldr_image.h"

#include "base/log.h"
#include "base/lz4_block.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The fields are copied out with memcpy because file offsets need not be aligned; the value keeps
// the host's byte order.
inline uint32_t rd32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint64_t rd64(const uint8_t* p) { uint64_t v; memcpy(&v, p, 8); return v; }
inline void wr64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Formats the message into err, which must hold LDR_ERR bytes, and cuts longer text there. The
// result is always -1, so a reader can report and leave in one return statement.
RT_PRINTF(2, 3) int fail(char* err, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, LDR_ERR, fmt, ap);
    va_end(ap);
    return -1;
}

// Rounds up to the next 4 KiB boundary: 0x1001 becomes 0x2000, while 0x1000 stays.
inline uint64_t page_up(uint64_t v) { return (v + 0xfff) & ~0xfffull; }

// [off, off + len) inside [0, size), without overflow.
inline bool inside(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

enum : uint64_t {
    DT_NULL = 0, DT_PLTRELSZ = 2, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7,
    DT_RELASZ = 8, DT_INIT = 12, DT_JMPREL = 23, DT_INIT_ARRAY = 25, DT_INIT_ARRAYSZ = 27,
    DT_RELRSZ = 35, DT_RELR = 36, DT_GNU_HASH = 0x6ffffef5,
};

}  // namespace

// Reads the three segment rows, 16 bytes apart from 0x10, with the stored sizes of compressed
// segments packed 4 bytes apart from 0x60. Segment 1, for instance, uses 0x20, 0x24, 0x28 and
// 0x64. The 256-byte minimum covers each field read here. Only the file ranges are checked at this
// point; ldr_nso_place checks the memory ranges.
int ldr_nso_header(const char* name, const uint8_t* f, size_t n, LdrHeader* out, char* err) {
    if (n <= 255 || memcmp(f, "NSO0", 4) != 0) return fail(err, "loader: %s is not an NSO", name);
    const uint32_t flags = rd32(f + 0x0c);
    for (int i = 0; i < 3; ++i) {
        LdrSegment& s = out->seg[i];
        s.file_off = rd32(f + 0x10 + 0x10 * i);
        s.mem_off = rd32(f + 0x14 + 0x10 * i);
        s.size = rd32(f + 0x18 + 0x10 * i);
        // Bits 0 to 2 of the flags say which segments are LZ4 blocks. An uncompressed segment
        // takes its memory size as its file size, so the range check below works for both kinds.
        s.compressed = (flags >> i) & 1;
        s.file_size = s.compressed ? rd32(f + 0x60 + 4 * i) : s.size;
        if (!inside(s.file_off, s.file_size, n))
            return fail(err, "loader: %s segment %d lies outside the file", name, i);
    }
    out->bss = rd32(f + 0x3c);
    out->image_size = page_up(out->seg[2].mem_off + out->seg[2].size + out->bss);
    return 0;
}

int ldr_nro_header(const char* name, const uint8_t* img, size_t n, LdrHeader* out, char* err) {
    if (n < 128 || memcmp(img + 0x10, "NRO0", 4) != 0) return fail(err, "loader: %s is not an NRO image", name);
    for (int i = 0; i < 3; ++i) {
        LdrSegment& s = out->seg[i];
        // An NRO is already laid out as it will sit in memory, so file and memory offsets are the
        // same and nothing needs decompressing. The ranges are tested against the image in
        // ldr_image_segments.
        s.mem_off = s.file_off = rd32(img + 0x20 + 8 * i);
        s.size = s.file_size = rd32(img + 0x24 + 8 * i);
        s.compressed = 0;
    }
    out->bss = rd32(img + 0x38);
    out->image_size = page_up(out->seg[2].mem_off + out->seg[2].size + out->bss);
    return 0;
}

// Relies on ldr_nso_header having checked the file range, and needs s.size writable bytes at dst.
// It returns -1 without a message, which leaves the wording to the caller.
int ldr_nso_segment(const uint8_t* f, const LdrHeader* h, int i, uint8_t* dst) {
    const LdrSegment& s = h->seg[i];
    if (!s.compressed) {
        if (s.size) memcpy(dst, f + s.file_off, s.size);  // an empty image may have no buffer at all
        return 0;
    }
    int64_t got = lz4_decode_block(f + s.file_off, s.file_size, dst, s.size);
    // A block that decodes to fewer bytes than the header promises counts as corrupt, just like a
    // decoding error.
    return got == (int64_t)s.size ? 0 : -1;
}

int ldr_nso_place(const char* name, const uint8_t* f, const LdrHeader* h, uint8_t* img, char* err) {
    for (int i = 0; i < 3; ++i) {
        const LdrSegment& s = h->seg[i];
        // This check must come before the segment is unpacked, since the write goes straight into
        // img at mem_off.
        if (!inside(s.mem_off, s.size, h->image_size))
            return fail(err, "loader: %s segment %d exceeds the image", name, i);
        if (ldr_nso_segment(f, h, i, img + s.mem_off) != 0)
            return fail(err, "loader: %s segment %d: LZ4 data is corrupt", name, i);
    }
    return 0;
}

// Copies the segment bounds into m once they are known to lie inside the image. With order set,
// text, read-only data and data must also follow one another without overlap. The relocation
// checks later use data_off as the lowest address that may be written.
int ldr_image_segments(LdrImage* m, const LdrHeader* h, int order, char* err) {
    for (int i = 0; i < 3; ++i)
        if (!inside(h->seg[i].mem_off, h->seg[i].size, m->size))
            return fail(err, "loader: %s segment %d exceeds the image", m->name, i);
    m->text_end = h->seg[0].mem_off + h->seg[0].size;
    m->ro_off = h->seg[1].mem_off;
    m->ro_end = h->seg[1].mem_off + h->seg[1].size;
    m->data_off = h->seg[2].mem_off;
    if (m->data_off & 0xfff) return fail(err, "loader: %s data segment is not page aligned", m->name);
    if (order && (m->ro_off < m->text_end || m->data_off < m->ro_end))
        return fail(err, "loader: %s segments are out of order", m->name);
    return 0;
}

// Finds the symbol table's length, which the dynamic section does not state. A classic hash table
// holds it as its second word, the chain count. A GNU table has no such field, so the length is
// derived from the highest chain.
int ldr_elf_symbol_count(const uint8_t* buf, uint64_t size, uint64_t hash, int gnu, uint64_t* count) {
    if (!gnu) {
        if (!inside(hash, 8, size)) return -1;
        *count = rd32(buf + hash + 4);
        return 0;
    }
    // The highest index reachable from a bucket, walked to the end of its chain.
    if (!inside(hash, 16, size)) return -1;
    const uint64_t nb = rd32(buf + hash), symoff = rd32(buf + hash + 4), bloom = rd32(buf + hash + 8);
    // The bucket array follows a 16-byte header and the bloom filter, whose words are 8 bytes
    // each. All factors were read as 32-bit values, so these 64-bit sums cannot wrap.
    const uint64_t buckets = hash + 16 + 8 * bloom;
    if (!inside(buckets, 4 * nb, size)) return -1;
    const uint64_t chain = buckets + 4 * nb;
    uint64_t top = 0;
    for (uint64_t b = 0; b < nb; ++b) top = std::max<uint64_t>(top, rd32(buf + buckets + 4 * b));
    // With all buckets empty no symbol is hashed, and only the symoff entries in front of the
    // hashed range are known to exist.
    if (top < symoff) {
        *count = symoff;
        return 0;
    }
    // Chain words start at symbol symoff, and a set low bit ends a chain. With symoff 5 and a
    // highest bucket of 9, the walk starts at chain word 4; if that is even and word 5 is odd, top
    // stops at 10 and the count is 11.
    for (;;) {
        const uint64_t at = chain + 4 * (top - symoff);
        if (!inside(at, 4, size)) return -1;
        if (rd32(buf + at) & 1) break;
        ++top;
    }
    *count = top + 1;
    return 0;
}

// Follows the word at image offset 4 to MOD0 and from there to the dynamic section, then records
// the tables that the symbol and relocation readers use. Those readers do no range checks of their
// own on the tables, so this must succeed before they are called.
int ldr_image_dynamic(LdrImage* m, char* err) {
    const uint8_t* img = m->img;
    const uint64_t size = m->size;
    if (size < 8) return fail(err, "loader: %s has no MOD0 header", m->name);
    const uint64_t mod0 = rd32(img + 4);
    if (!inside(mod0, 8, size) || memcmp(img + mod0, "MOD0", 4) != 0)
        return fail(err, "loader: %s has no MOD0 header", m->name);
    // The dynamic section's offset is signed and relative to MOD0 itself, so the section may lie
    // before it.
    const int64_t dyn = (int64_t)mod0 + (int32_t)rd32(img + mod0 + 4);

    // Indexed directly by tag; 37 entries reach up to DT_RELR, which is 36. DT_GNU_HASH is far too
    // large for that and is kept apart. If a tag is repeated, the last value wins.
    uint64_t val[37] = {};
    bool seen[37] = {};
    uint64_t gnu_hash = 0;
    bool has_gnu = false;
    for (uint64_t p = (uint64_t)dyn;; p += 16) {
        if (dyn < 0 || !inside(p, 16, size))
            return fail(err, "loader: %s dynamic section lies outside the image", m->name);
        const uint64_t tag = rd64(img + p), v = rd64(img + p + 8);
        if (tag == DT_NULL) break;
        if (tag < 37) {
            val[tag] = v;
            seen[tag] = true;
        } else if (tag == DT_GNU_HASH) {
            gnu_hash = v;
            has_gnu = true;
        }
    }
    if (!seen[DT_SYMTAB] || !seen[DT_STRTAB] || (!seen[DT_HASH] && !has_gnu))
        return fail(err, "loader: %s lacks DT_SYMTAB, DT_STRTAB or a symbol hash", m->name);

    m->symtab = val[DT_SYMTAB];
    m->strtab = val[DT_STRTAB];
    if (m->strtab >= size) return fail(err, "loader: %s string table lies outside the image", m->name);

    uint64_t nsyms;
    if (ldr_elf_symbol_count(img, size, seen[DT_HASH] ? val[DT_HASH] : gnu_hash, !seen[DT_HASH], &nsyms) != 0)
        return fail(err, "loader: %s symbol hash lies outside the image", m->name);
    if (nsyms > 0xffffffffull || !inside(m->symtab, 24 * nsyms, size))
        return fail(err, "loader: %s symbol table lies outside the image", m->name);
    m->nsyms = (uint32_t)nsyms;

    // An absent table keeps offset 0 and count 0, which passes the range check below and makes
    // loops over it do nothing.
    m->rela = val[DT_RELA];
    m->rela_count = seen[DT_RELA] ? val[DT_RELASZ] / 24 : 0;
    m->plt = val[DT_JMPREL];
    m->plt_count = seen[DT_JMPREL] ? val[DT_PLTRELSZ] / 24 : 0;
    m->relr = val[DT_RELR];
    m->relr_count = seen[DT_RELR] ? val[DT_RELRSZ] / 8 : 0;
    if (!inside(m->rela, 24 * m->rela_count, size) || !inside(m->plt, 24 * m->plt_count, size) ||
        !inside(m->relr, 8 * m->relr_count, size) || m->rela_count > size || m->plt_count > size ||
        m->relr_count > size)
        return fail(err, "loader: %s relocation table lies outside the image", m->name);

    m->has_init = seen[DT_INIT];
    m->init = val[DT_INIT];
    m->init_array = val[DT_INIT_ARRAY];
    m->init_array_size = val[DT_INIT_ARRAYSZ];
    return 0;
}

// Decodes one 24-byte ELF64 symbol entry; i must be below nsyms.
LdrSym ldr_image_sym(const LdrImage* m, uint32_t i) {
    const uint8_t* p = m->img + m->symtab + 24ull * i;
    LdrSym s;
    s.name = rd32(p);
    s.info = p[4];
    s.other = p[5];
    s.shndx = (uint16_t)(p[6] | p[7] << 8);
    s.value = rd64(p + 8);
    s.size = rd64(p + 16);
    return s;
}

const char* ldr_image_sym_name(const LdrImage* m, const LdrSym* s) {
    const uint64_t at = m->strtab + s->name;
    if (at >= m->size) return "";
    const char* p = (const char*)m->img + at;
    // A name counts only if its terminator lies inside the image, so callers can use strcmp on the
    // result without running past the end.
    return memchr(p, 0, m->size - at) ? p : "";
}

uint32_t ldr_fnv1a(const char* s) {
    uint32_t h = 0x811c9dc5u;
    for (; *s; ++s) h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

namespace {

// Undefined symbols (section index 0) are imports and must not be found as definitions. Both
// passes of ldr_image_index apply this same test, which keeps the entries stored within the count
// allocated.
inline bool indexed(const LdrSym& s, const char* name) { return s.shndx != 0 && *name; }

struct FuncKey {
    uint64_t value;
    uint32_t index;
};

}  // namespace

// Builds the name hash for ldr_image_find and the address-sorted function list for
// ldr_image_func_at. The hash has a power-of-two size of at least twice nsyms, so probing always
// meets an empty slot. On failure, tables already allocated stay in m until ldr_image_free.
int ldr_image_index(LdrImage* m, char* err) {
    uint64_t cap = 16;
    while (cap < 2ull * m->nsyms) cap <<= 1;
    m->hash = (uint32_t*)calloc(cap, sizeof(uint32_t));
    if (!m->hash) return fail(err, "loader: symbol hash allocation");
    m->hash_mask = (uint32_t)(cap - 1);

    uint32_t nf = 0;
    // Symbol 0 is skipped because 0 marks an empty slot, and a failed look-up returns it too.
    for (uint32_t i = 1; i < m->nsyms; ++i) {
        const LdrSym s = ldr_image_sym(m, i);
        const char* name = ldr_image_sym_name(m, &s);
        if (!indexed(s, name)) continue;
        if ((s.info & 0xf) == 2) ++nf;
        for (uint32_t h = ldr_fnv1a(name) & m->hash_mask;; h = (h + 1) & m->hash_mask) {
            const uint32_t at = m->hash[h];
            if (at == 0) {
                m->hash[h] = i;
                break;
            }
            const LdrSym o = ldr_image_sym(m, at);
            if (strcmp(ldr_image_sym_name(m, &o), name) == 0) break;  // the first definition wins
        }
    }

    FuncKey* keys = (FuncKey*)malloc(sizeof(FuncKey) * (nf ? nf : 1));
    m->funcs = (uint32_t*)malloc(sizeof(uint32_t) * (nf ? nf : 1));
    if (!keys || !m->funcs) {
        free(keys);
        return fail(err, "loader: function table allocation");
    }
    uint32_t k = 0;
    for (uint32_t i = 1; i < m->nsyms; ++i) {
        const LdrSym s = ldr_image_sym(m, i);
        if ((s.info & 0xf) == 2 && indexed(s, ldr_image_sym_name(m, &s))) keys[k++] = {s.value, i};
    }
    // Equal addresses are ordered by symbol index, so the list is the same on every run and the
    // look-up by address picks the highest index among aliases.
    std::sort(keys, keys + k, [](const FuncKey& a, const FuncKey& b) {
        return a.value != b.value ? a.value < b.value : a.index < b.index;
    });
    for (uint32_t i = 0; i < k; ++i) m->funcs[i] = keys[i].index;
    m->nfuncs = k;
    free(keys);
    return 0;
}

// Clearing the fields makes a second call harmless and lets later look-ups report nothing found.
void ldr_image_free(LdrImage* m) {
    free(m->hash);
    free(m->funcs);
    m->hash = nullptr;
    m->funcs = nullptr;
    m->nfuncs = 0;
}

uint32_t ldr_image_find(const LdrImage* m, const char* name) {
    if (!m->hash || !*name) return 0;
    for (uint32_t h = ldr_fnv1a(name) & m->hash_mask;; h = (h + 1) & m->hash_mask) {
        const uint32_t at = m->hash[h];
        if (at == 0) return 0;
        const LdrSym s = ldr_image_sym(m, at);
        if (strcmp(ldr_image_sym_name(m, &s), name) == 0) return at;
    }
}

// Returns a position in funcs, not a symbol index, or -1. A function at 0x100 with size 0x20
// covers 0x110 but not 0x130, which falls in a gap.
int64_t ldr_image_func_at(const LdrImage* m, uint64_t off) {
    // Last function starting at or below off.
    uint32_t lo = 0, hi = m->nfuncs;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (ldr_image_sym(m, m->funcs[mid]).value <= off) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return -1;
    const LdrSym s = ldr_image_sym(m, m->funcs[lo - 1]);
    // A function without a recorded size is taken to reach up to 1 MiB, ending sooner where the
    // next one starts.
    const uint64_t span = s.size ? s.size : 0x100000;
    return off - s.value < span ? (int64_t)(lo - 1) : -1;
}

LdrRela ldr_image_rela(const LdrImage* m, uint64_t table, uint64_t i) {
    const uint8_t* p = m->img + table + 24 * i;
    // The low half of the info word is the relocation type and the high half the symbol index.
    const uint64_t info = rd64(p + 8);
    return LdrRela{rd64(p), (uint32_t)info, (uint32_t)(info >> 32), (int64_t)rd64(p + 16)};
}

int ldr_image_rela_check(const LdrImage* m, const LdrRela* r, uint64_t i, char* err) {
    // The last permitted offset is size - 8, so that the 8-byte write fits. The subtraction relies
    // on ldr_image_dynamic having refused images below 8 bytes.
    if (r->offset < m->data_off || r->offset > m->size - 8)
        return fail(err, "loader: %s relocation %llu writes +%#llx, outside the data segment", m->name,
                    (unsigned long long)i, (unsigned long long)r->offset);
    switch (r->type) {
    case LDR_R_RELATIVE:
    case LDR_R_TLSDESC:
        return 0;
    case LDR_R_ABS64:
    case LDR_R_GLOB_DAT:
    case LDR_R_JUMP_SLOT:
        if (r->sym == 0 || r->sym >= m->nsyms)
            return fail(err, "loader: %s relocation %llu names symbol %u", m->name, (unsigned long long)i, r->sym);
        return 0;
    default:
        return fail(err, "loader: %s relocation %llu has type %u", m->name, (unsigned long long)i, r->type);
    }
}

// Adds base to each word named by the packed table and returns how many were changed. The addition
// is done in place, so a second run would add base again.
int64_t ldr_image_relr(LdrImage* m, uint64_t base, char* err) {
    int64_t words = 0;
    uint64_t pos = 0;
    for (uint64_t i = 0; i < m->relr_count; ++i) {
        const uint64_t w = rd64(m->img + m->relr + 8 * i);
        uint64_t targets[63];
        int nt = 0;
        // An even entry is the offset of one word; an odd one is a bitmap for the 63 words from
        // pos. After 0x1000, pos is 0x1008; the bitmap 0x5 then has bit 2 set, which names 0x1010,
        // and pos moves on to 0x1200.
        if ((w & 1) == 0) {
            targets[nt++] = w;
            pos = w + 8;
        } else {
            for (int b = 1; b < 64; ++b)
                if ((w >> b) & 1) targets[nt++] = pos + 8ull * (b - 1);
            pos += 63 * 8;
        }
        for (int t = 0; t < nt; ++t) {
            const uint64_t at = targets[t];
            if (at < m->data_off || at > m->size - 8)
                return fail(err, "loader: %s RELR entry %llu writes +%#llx, outside the data segment", m->name,
                            (unsigned long long)i, (unsigned long long)at);
            wr64(m->img + at, rd64(m->img + at) + base);
            ++words;
        }
    }
    return words;
}

// Looks in words 2 to 7 of DT_INIT for an ADRP and, within the two words after it, a 32-bit LDR
// from the same register. Together they give the flag's address. Any other shape yields 0, meaning
// not decoded.
uint64_t ldr_image_ctor_flag(const LdrImage* m, uint64_t base) {
    if (!m->has_init) return 0;
    auto word = [&](uint64_t k, uint32_t* w) {
        const uint64_t at = m->init + 4 * k;
        if (m->init > m->size || !inside(at, 4, m->size)) return false;
        *w = rd32(m->img + at);
        return true;
    };
    for (uint64_t k = 2; k <= 7; ++k) {
        uint32_t adrp;
        if (!word(k, &adrp)) return 0;
        if ((adrp & 0x9f000000u) != 0x90000000u) continue;
        const uint32_t reg = adrp & 31;
        for (uint64_t j = k + 1; j <= k + 2; ++j) {
            uint32_t ldr;
            if (!word(j, &ldr)) return 0;
            // The unsigned subtraction tests both ends of the range at once, accepting only 32-bit
            // loads with an unsigned immediate offset, whatever their registers.
            if (ldr - 0xb9400000u >= 0x400000u || ((ldr >> 5) & 31) != reg) continue;
            int64_t pages = (int64_t)(((adrp >> 5) & 0x7ffff) << 2 | ((adrp >> 29) & 3));
            // The page count is a signed 21-bit number, so 0x1fffff means -1.
            if (pages & (1 << 20)) pages -= 1 << 21;
            const uint64_t pc = base + m->init + 4 * k;
            // ADRP counts from the page of its own address, and the load offset is in units of 4
            // bytes. With pc 0x8001234, 3 pages and an immediate of 0x10, the result is 0x8004040.
            const uint64_t addr = (pc & ~0xfffull) + (uint64_t)(pages * 4096) + 4ull * ((ldr >> 10) & 0xfff);
            const uint64_t lo = base + m->data_off, hi = base + m->size;
            return addr >= lo && addr + 4 <= hi ? addr : 0;
        }
        return 0;  // only the first ADRP counts
    }
    return 0;
}
