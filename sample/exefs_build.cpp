// The sample game's static linker and NSO writer.
#include "exefs_build.h"

#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/sha256.h"

namespace {

// Writes never grow the buffer: one that would pass its end aborts the build, so the layout must
// have reserved the room beforehand.
void put(XBytes& b, uint64_t off, const void* p, size_t n) {
    if (off + n > b.size()) {
        fprintf(stderr, "exefs: write of %zu bytes at %#llx past %#zx\n", n, (unsigned long long)off, b.size());
        abort();
    }
    memcpy(b.data() + off, p, n);
}
// Copies the host's own byte order, so the output is little-endian only on a little-endian host.
void put32b(XBytes& b, uint64_t off, uint32_t v) { put(b, off, &v, 4); }
void put64b(XBytes& b, uint64_t off, uint64_t v) { put(b, off, &v, 8); }

// The System V hash for .hash. The top four bits are folded back in and cleared after each
// character, so the result stays below 2^28. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
uint32_t elf_hash(const char* s) {
    uint32_t h = 0;
    for (; *s; ++s) {
        h = (h << 4) + (uint8_t)*s;
        uint32_t g = h & 0xf0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The hash for .gnu.hash, wrapping at 32 bits: "a" gives 5381 * 33 + 97 = 177670. Characters count
// as unsigned, so names beyond ASCII hash alike whatever the sign of char.
uint32_t gnu_hash(const char* s) {
    uint32_t h = 5381;
    for (; *s; ++s) h = h * 33 + (uint8_t)*s;
    return h;
}

uint64_t align8(uint64_t v) { return (v + 7) & ~7ull; }

}  // namespace

// 0x1001 becomes 0x2000, while 0x1000 stays as it is.
uint64_t x_page_up(uint64_t v) { return (v + 0xfff) & ~0xfffull; }

uint64_t x_image_size(const XModule& m) { return x_page_up(m.data_off + m.data_size + m.bss_size); }

// Has to run before anything is written to the image, since it sets the size that put checks
// against and discards earlier contents. Taking the largest segment end covers a layout in which
// data is not last.
void x_begin(XModule& m) {
    uint64_t end = std::max({x_image_size(m), m.text_off + m.text_size, m.ro_off + m.ro_size});
    m.img.assign(end, 0);
}

void x_put32(XModule& m, uint64_t off, uint32_t v) { put32b(m.img, off, v); }
void x_put64(XModule& m, uint64_t off, uint64_t v) { put64b(m.img, off, v); }
// Unlike the writers this has no bounds check; the caller must keep off + 4 within the image.
uint32_t x_get32(const XModule& m, uint64_t off) {
    uint32_t v;
    memcpy(&v, m.img.data() + off, 4);
    return v;
}

// The distance is stored in words, in 26 bits of two's complement: 0x100 to 0x108 gives
// 0x14000002, and the way back 0x17fffffe. Both addresses must be multiples of 4 and the target
// within 128 MiB.
uint32_t a64_b(uint64_t from, uint64_t to) { return 0x14000000u | (uint32_t)(((int64_t)(to - from) >> 2) & 0x3ffffff); }
uint32_t a64_bl(uint64_t from, uint64_t to) { return 0x94000000u | (uint32_t)(((int64_t)(to - from) >> 2) & 0x3ffffff); }
// Counts 4 KiB pages between the two addresses, with the low two bits at bit 29 and the rest at
// bit 5. From pc 0x1000 to target 0x6123 is 5 pages, so both parts are 1 and rd 8 gives
// 0xb0000028. The offset in the page is left to the next instruction.
uint32_t a64_adrp(uint64_t pc, uint64_t target, int rd) {
    const int64_t pages = ((int64_t)(target & ~0xfffull) - (int64_t)(pc & ~0xfffull)) >> 12;
    return 0x90000000u | (uint32_t)(pages & 3) << 29 | (uint32_t)((pages >> 2) & 0x7ffff) << 5 | (uint32_t)rd;
}
// Load and store offsets are stored divided by the access size, so they must be multiples of it
// and, unmasked here, stay below 4096 units.
uint32_t a64_ldr_w(int rt, int rn, uint64_t off) { return 0xb9400000u | (uint32_t)(off / 4) << 10 | rn << 5 | rt; }
uint32_t a64_ldr_x(int rt, int rn, uint64_t off) { return 0xf9400000u | (uint32_t)(off / 8) << 10 | rn << 5 | rt; }
uint32_t a64_str_w(int rt, int rn, uint64_t off) { return 0xb9000000u | (uint32_t)(off / 4) << 10 | rn << 5 | rt; }
uint32_t a64_add_imm(int rd, int rn, uint64_t imm) { return 0x91000000u | (uint32_t)(imm & 0xfff) << 10 | rn << 5 | rd; }
uint32_t a64_movz_x(int rd, uint16_t imm) { return 0xd2800000u | (uint32_t)imm << 5 | rd; }
uint32_t a64_movz_w(int rd, uint16_t imm) { return 0x52800000u | (uint32_t)imm << 5 | rd; }
// Only 19 bits hold the word distance, so the target must lie within 1 MiB.
uint32_t a64_cbnz_w(int rt, uint64_t from, uint64_t to) {
    return 0x35000000u | (uint32_t)(((int64_t)(to - from) >> 2) & 0x7ffff) << 5 | rt;
}

// Writes 18 words that run the initialisers once: the flag is set to 1 before the entries and 2
// after them, and any nonzero value skips to the epilogue. The entry count must fit the 16-bit
// immediate.
void x_code_init(XModule& m, uint64_t off, uint64_t flag_off) {
    // Image offsets stand in for addresses: ADRP is relative, so the base does not matter as long
    // as it is page aligned.
    uint64_t pc = off;
    // The argument is evaluated before pc advances, so pc inside an emit call is the address of
    // the word being written.
    auto emit = [&](uint32_t w) {
        x_put32(m, pc, w);
        pc += 4;
    };
    // Word 16 must stay the frame pop: adding or removing an instruction before it means changing
    // this index too.
    const uint64_t ret_at = off + 4 * 16;
    emit(a64_b(pc, off + 8));          // 0: over the next word
    pc += 4;                           // 1: left to the caller (the MOD0 offset at image offset 4)
    emit(A64_PUSH_FP_LR);              // 2
    emit(A64_MOV_FP_SP);               // 3
    emit(a64_adrp(pc, flag_off, 8));   // 4: x8 = the flag's page
    emit(a64_ldr_w(9, 8, flag_off & 0xfff));  // 5: w9 = flag
    emit(a64_cbnz_w(9, pc, ret_at));   // 6: already run
    emit(a64_movz_w(9, 1));            // 7
    emit(a64_str_w(9, 8, flag_off & 0xfff));
    emit(a64_adrp(pc, m.init_array, 19));
    emit(a64_add_imm(19, 19, m.init_array & 0xfff));
    emit(a64_movz_x(20, (uint16_t)(m.init_array_size / 8)));
    emit(A64_NOP);                     // the loop over the entries is the translated code's
    emit(a64_movz_w(9, 2));
    emit(a64_str_w(9, 8, flag_off & 0xfff));
    emit(A64_NOP);
    emit(A64_POP_FP_LR);               // ret_at
    emit(A64_RET);
}

// A 16-byte stub: x17 gets the function's address from the slot, and x16 ends up holding the
// slot's own address, as AArch64 linkage stubs do. The slot must be 8-byte aligned because the
// load offset is scaled.
void x_code_plt(XModule& m, uint64_t off, uint64_t slot_off) {
    x_put32(m, off, a64_adrp(off, slot_off, 16));
    x_put32(m, off + 4, a64_ldr_x(17, 16, slot_off & 0xfff));
    x_put32(m, off + 8, a64_add_imm(16, 16, slot_off & 0xfff));
    x_put32(m, off + 12, A64_BR_X17);
}

// Searches the order x_link built, so it is of use only after linking. 0 is the null symbol's
// index and doubles as "not found"; of equal names the first wins.
uint32_t x_sym_index(const XModule& m, const std::string& name) {
    for (size_t i = 1; i < m.ordered.size(); ++i)
        if (m.ordered[i].name == name) return (uint32_t)i;
    return 0;
}

// Needs the image from x_begin. One cursor, at, lays the tables out back to back from tables_off,
// while .dynamic and MOD0 go to offsets the caller reserved. On false the image is left partly
// written.
bool x_link(XModule& m, std::string* why) {
    // Symbol order: the null symbol, the undefined ones, then the defined ones (by GNU hash
    // bucket when that hash is written).
    std::vector<XSym> undef, def;
    for (const XSym& s : m.syms) (s.defined ? def : undef).push_back(s);
    // The sort and the .gnu.hash table below must use the same count. Five defined symbols give 2
    // buckets, and the minimum of 1 avoids a division by zero.
    const uint32_t nbuckets = std::max<uint32_t>(1, (uint32_t)def.size() / 2);
    if (m.gnu_hash)
        std::stable_sort(def.begin(), def.end(), [&](const XSym& a, const XSym& b) {
            return gnu_hash(a.name.c_str()) % nbuckets < gnu_hash(b.name.c_str()) % nbuckets;
        });
    m.ordered.assign(1, XSym{});
    m.ordered.insert(m.ordered.end(), undef.begin(), undef.end());
    m.ordered.insert(m.ordered.end(), def.begin(), def.end());
    const uint32_t nsyms = (uint32_t)m.ordered.size();
    // Index of the first defined symbol; .gnu.hash covers the symbols from here on, which is why
    // the undefined ones come first.
    const uint32_t symoff = 1 + (uint32_t)undef.size();

    uint64_t at = m.tables_off;
    // .dynstr
    const uint64_t dynstr = at;
    std::vector<uint32_t> name_off(nsyms, 0);
    {
        // The leading zero byte makes offset 0 the empty name, which the null symbol uses.
        XBytes s(1, 0);
        for (uint32_t i = 1; i < nsyms; ++i) {
            name_off[i] = (uint32_t)s.size();
            s.insert(s.end(), m.ordered[i].name.begin(), m.ordered[i].name.end());
            s.push_back(0);
        }
        put(m.img, at, s.data(), s.size());
        at = align8(at + s.size());
    }
    const uint64_t dynstr_size = at - dynstr;
    // .dynsym
    const uint64_t dynsym = at;
    // Starts at 1: the null symbol's 24 bytes are already zero from x_begin.
    for (uint32_t i = 1; i < nsyms; ++i) {
        const XSym& s = m.ordered[i];
        const uint64_t p = dynsym + 24ull * i;
        put32b(m.img, p, name_off[i]);
        uint8_t info = (uint8_t)(s.bind << 4 | s.type), other = 0;
        put(m.img, p + 4, &info, 1);
        put(m.img, p + 5, &other, 1);
        // The index only tells defined from undefined, 0 being ELF's undefined section; 1 stands
        // for no particular section.
        uint16_t shndx = s.defined ? 1 : 0;
        put(m.img, p + 6, &shndx, 2);
        put64b(m.img, p + 8, s.defined ? s.value : 0);
        put64b(m.img, p + 16, s.size);
    }
    at = dynsym + 24ull * nsyms;
    // .hash
    uint64_t hash = 0;
    if (m.classic_hash) {
        hash = at;
        const uint32_t nb = std::max<uint32_t>(1, nsyms / 2);
        std::vector<uint32_t> bucket(nb, 0), chain(nsyms, 0);
        for (uint32_t i = 1; i < nsyms; ++i) {
            uint32_t b = elf_hash(m.ordered[i].name.c_str()) % nb;
            // Each symbol is put at the head of its bucket and points to the former head, with
            // index 0 ending the chain. If symbols 1 and 4 share a bucket, it holds 4, chain[4] is
            // 1 and chain[1] is 0.
            chain[i] = bucket[b];
            bucket[b] = i;
        }
        put32b(m.img, at, nb);
        put32b(m.img, at + 4, nsyms);
        at += 8;
        for (uint32_t v : bucket) put32b(m.img, at, v), at += 4;
        for (uint32_t v : chain) put32b(m.img, at, v), at += 4;
        at = align8(at);
    }
    // .gnu.hash
    uint64_t ghash = 0;
    if (m.gnu_hash) {
        ghash = at;
        const uint32_t bloom_size = 1, shift = 6;
        uint64_t bloom = 0;
        std::vector<uint32_t> bucket(nbuckets, 0), chain;
        for (uint32_t i = symoff; i < nsyms; ++i) {
            const uint32_t h = gnu_hash(m.ordered[i].name.c_str());
            // Sets two bits per name in the single filter word, so a lookup can reject a name when
            // either is clear. For "a", hash 177670, they are bits 6 and 24.
            bloom |= 1ull << (h % 64) | 1ull << ((h >> shift) % 64);
            const uint32_t b = h % nbuckets;
            if (!bucket[b]) bucket[b] = i;
            // The chain ends where the next symbol belongs to another bucket. The hash's lowest
            // bit is given up to carry that end mark.
            const bool last = i + 1 == nsyms || gnu_hash(m.ordered[i + 1].name.c_str()) % nbuckets != b;
            chain.push_back((h & ~1u) | (last ? 1u : 0u));
        }
        put32b(m.img, at, nbuckets);
        put32b(m.img, at + 4, symoff);
        put32b(m.img, at + 8, bloom_size);
        put32b(m.img, at + 12, shift);
        put64b(m.img, at + 16, bloom);
        at += 24;
        for (uint32_t v : bucket) put32b(m.img, at, v), at += 4;
        for (uint32_t v : chain) put32b(m.img, at, v), at += 4;
        at = align8(at);
    }
    // .rela.dyn and .rela.plt
    std::unordered_map<std::string, uint32_t> index;
    // Counting down lets the lowest index overwrite the others, in agreement with x_sym_index.
    for (uint32_t i = nsyms; i-- > 1;) index[m.ordered[i].name] = i;  // the first of a name wins
    auto write_rela = [&](const std::vector<XRel>& t) {
        const uint64_t start = at;
        for (const XRel& r : t) {
            const auto found = r.sym.empty() ? index.end() : index.find(r.sym);
            // A relocation without a name keeps the index it was given, which may be 0; a named
            // one must resolve to a real symbol, or the link fails through the UINT64_MAX return.
            uint32_t si = r.sym.empty() ? r.sym_index : found == index.end() ? 0 : found->second;
            if (!r.sym.empty() && !si) {
                if (why) *why = "relocation names unknown symbol " + r.sym;
                return UINT64_MAX;
            }
            put64b(m.img, at, r.offset);
            put64b(m.img, at + 8, (uint64_t)si << 32 | r.type);
            put64b(m.img, at + 16, (uint64_t)r.addend);
            at += 24;
        }
        return start;
    };
    const uint64_t rela = write_rela(m.rela);
    const uint64_t plt = write_rela(m.plt);
    if (rela == UINT64_MAX || plt == UINT64_MAX) return false;
    // .relr.dyn
    const uint64_t relr = at;
    {
        std::vector<uint64_t> offs = m.relr;
        std::sort(offs.begin(), offs.end());
        size_t i = 0;
        while (i < offs.size()) {
            // An even entry is an address and an odd one a bitmap over the 63 words that follow.
            // Offsets 0x1000, 0x1008 and 0x1018 become the address 0x1000 and the bitmap 0xB: bit
            // 0 marks a bitmap, bits 1 and 3 the two later words. Offsets must therefore be even.
            put64b(m.img, at, offs[i]);
            at += 8;
            uint64_t base = offs[i++] + 8;
            for (;;) {
                uint64_t bitmap = 0;
                while (i < offs.size() && offs[i] >= base && offs[i] - base < 63 * 8 && (offs[i] - base) % 8 == 0) {
                    bitmap |= 1ull << ((offs[i] - base) / 8 + 1);
                    ++i;
                }
                // With nothing in the next 63 words the run ends, and the following offset starts
                // a new address entry.
                if (!bitmap) break;
                put64b(m.img, at, bitmap | 1);
                at += 8;
                base += 63 * 8;
            }
        }
    }
    const uint64_t relr_size = at - relr;
    m.tables_end = at;

    // .dynamic
    uint64_t d = m.dynamic_off;
    // Entries take 16 bytes each and go out only for tables that exist. With everything present
    // there are 19, the closing null included, so the caller must reserve up to 304 bytes at
    // dynamic_off.
    auto dyn = [&](uint64_t tag, uint64_t v) {
        put64b(m.img, d, tag);
        put64b(m.img, d + 8, v);
        d += 16;
    };
    if (m.classic_hash) dyn(4, hash);
    if (m.gnu_hash) dyn(0x6ffffef5, ghash);
    dyn(5, dynstr);
    dyn(6, dynsym);
    dyn(10, dynstr_size);
    dyn(11, 24);
    if (!m.rela.empty()) {
        dyn(7, rela);
        dyn(8, 24 * m.rela.size());
        dyn(9, 24);
    }
    if (!m.plt.empty()) {
        dyn(23, plt);
        dyn(2, 24 * m.plt.size());
        dyn(20, 7);  // DT_PLTREL: RELA
    }
    if (relr_size) {
        dyn(36, relr);
        dyn(35, relr_size);
        dyn(37, 8);
    }
    if (m.has_init) dyn(12, m.init);
    if (m.init_array_size) {
        dyn(25, m.init_array);
        dyn(27, m.init_array_size);
    }
    dyn(0, 0);

    // MOD0: magic, then offsets relative to the header: dynamic, BSS start and end, the unwind
    // table's start and end (none), the module object.
    const uint64_t mo = m.mod0_off;
    put(m.img, mo, "MOD0", 4);
    // The subtraction wraps in 32 bits, so a table lying before the header comes out as a negative
    // offset.
    put32b(m.img, mo + 4, (uint32_t)(m.dynamic_off - mo));
    put32b(m.img, mo + 8, (uint32_t)(m.data_off + m.data_size - mo));
    put32b(m.img, mo + 12, (uint32_t)(m.data_off + m.data_size + m.bss_size - mo));
    put32b(m.img, mo + 16, 0);
    put32b(m.img, mo + 20, 0);
    put32b(m.img, mo + 24, (uint32_t)(m.data_off + m.data_size - mo));
    // This is the word x_code_init jumps over when its code sits at image offset 0.
    put32b(m.img, 4, (uint32_t)mo);
    if (m.tables_end > m.img.size()) {
        if (why) *why = "tables pass the image";
        return false;
    }
    return true;
}

// Takes the linked image and appends each segment after the 0x100-byte header, so a segment's file
// offset is the output's size just before it is added. The compress bits are written whole as the
// header's flags.
XBytes x_nso(const XModule& m) {
    XBytes out(0x100, 0);
    put(out, 0, "NSO0", 4);
    put32b(out, 0x0c, m.compress);
    const uint64_t offs[3] = {m.text_off, m.ro_off, m.data_off};
    const uint64_t sizes[3] = {m.text_size, m.ro_size, m.data_size};
    for (int i = 0; i < 3; ++i) {
        const uint8_t* seg = m.img.data() + offs[i];
        XBytes bytes;
        if (m.compress >> i & 1) {
            // The buffer starts at LZ4's worst case so compression cannot run out of room, and is
            // then cut to the bytes produced.
            bytes.resize(LZ4_compressBound((int)sizes[i]));
            int n = LZ4_compress_default((const char*)seg, (char*)bytes.data(), (int)sizes[i], (int)bytes.size());
            bytes.resize(n);
        } else {
            bytes.assign(seg, seg + sizes[i]);
        }
        put32b(out, 0x10 + 0x10 * i, (uint32_t)out.size());
        put32b(out, 0x14 + 0x10 * i, (uint32_t)offs[i]);
        put32b(out, 0x18 + 0x10 * i, (uint32_t)sizes[i]);
        put32b(out, 0x60 + 4 * i, (uint32_t)bytes.size());
        uint8_t digest[32];
        // The digest covers the plain bytes, so it is the same with or without compression.
        rt_sha256(seg, sizes[i], digest);
        put(out, 0xa0 + 0x20 * i, digest, 32);
        if (i == 0) put(out, 0x40, digest, 32);  // module id
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    put32b(out, 0x3c, (uint32_t)m.bss_size);
    return out;
}

// The file is the image itself up to the end of data. The header overwrites bytes 0x10 to 0x3b of
// the copy, so the module must keep no code or data there; m itself is unchanged.
XBytes x_nro(const XModule& m) {
    XBytes out(m.img.begin(), m.img.begin() + m.data_off + m.data_size);
    put(out, 0x10, "NRO0", 4);
    put32b(out, 0x14, 0);
    put32b(out, 0x18, (uint32_t)out.size());
    put32b(out, 0x1c, 0);
    const uint64_t offs[3] = {m.text_off, m.ro_off, m.data_off};
    const uint64_t sizes[3] = {m.text_size, m.ro_size, m.data_size};
    for (int i = 0; i < 3; ++i) {
        put32b(out, 0x20 + 8 * i, (uint32_t)offs[i]);
        put32b(out, 0x24 + 8 * i, (uint32_t)sizes[i]);
    }
    put32b(out, 0x38, (uint32_t)m.bss_size);
    return out;
}

// Reads back what x_nso wrote, for i from 0 to 2: segment 1 has its fields at 0x20, 0x24 and 0x28
// and its stored size at 0x64. That stored size is used only when the segment's compress bit is
// set.
XNsoSeg x_nso_seg(const XBytes& nso, int i) {
    XNsoSeg s;
    memcpy(&s.file_off, nso.data() + 0x10 + 0x10 * i, 4);
    memcpy(&s.mem_off, nso.data() + 0x14 + 0x10 * i, 4);
    memcpy(&s.size, nso.data() + 0x18 + 0x10 * i, 4);
    uint32_t flags;
    memcpy(&flags, nso.data() + 0x0c, 4);
    if (flags >> i & 1) memcpy(&s.file_size, nso.data() + 0x60 + 4 * i, 4);
    else s.file_size = s.size;
    return s;
}

XBytes x_npdm(uint8_t priority, uint8_t core, uint32_t stack) {
    // 0x180 bytes hold exactly the parts: ACI0 at 0x80 is 0x40 long and ends where ACID starts,
    // and ACID at 0xc0 is 0xc0 long and ends the file. Fields not set here stay zero.
    XBytes b(0x180, 0);
    put(b, 0, "META", 4);
    b[0x0c] = 1;  // 64-bit instructions, 39-bit address space
    b[0x0e] = priority;
    b[0x0f] = core;
    put32b(b, 0x18, 0);
    put32b(b, 0x1c, stack);
    put(b, 0x20, "Application", 11);
    put32b(b, 0x70, 0x80);   // ACI0 offset and size
    put32b(b, 0x74, 0x40);
    put32b(b, 0x78, 0xc0);   // ACID offset and size
    put32b(b, 0x7c, 0xc0);
    put(b, 0x80, "ACI0", 4);
    put(b, 0xc0, "ACID", 4);
    return b;
}
