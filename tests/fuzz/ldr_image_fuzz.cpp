// libFuzzer target over the module loader's readers: the input is taken as an LZ4 block, as an
// NSO file and as an NRO image, and run through everything the loader does to it in memory
// (header, segments, MOD0, dynamic section, symbol hash, function list, relocation checks, RELR,
// the constructor-flag decoder). The ctest entry runs it for a few seconds from a copy of the
// sample game's files (unseeded, a few seconds never get past the NSO header); by hand, for as
// long as wanted:
//   bin/ldr_image_fuzz -max_total_time=36000 CORPUS bin/sample-game/exefs bin/sample-game/broken
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ldr_image.h"
#include "base/lz4_block.h"

namespace {

constexpr uint64_t MAX_IMAGE = 4u << 20;  // keeps each run fast and the memory bounded

void link(std::vector<uint8_t>& img, const LdrHeader& h, int order) {
    char err[LDR_ERR];
    LdrImage m{};
    m.name = "fuzz";
    m.img = img.data();
    m.size = h.image_size;
    if (ldr_image_segments(&m, &h, order, err) != 0 || ldr_image_dynamic(&m, err) != 0) return;
    if (ldr_image_index(&m, err) == 0) {
        const uint64_t tables[2][2] = {{m.rela, m.rela_count}, {m.plt, m.plt_count}};
        for (const auto& t : tables) {
            for (uint64_t i = 0; i < t[1]; ++i) {
                const LdrRela r = ldr_image_rela(&m, t[0], i);
                if (ldr_image_rela_check(&m, &r, i, err) != 0) break;
                if (r.type == LDR_R_RELATIVE) memcpy(m.img + r.offset, &r.addend, 8);
                // The check bounds the symbol of symbol relocations only; the loader skips others'.
                if (r.sym && r.sym < m.nsyms) {
                    const LdrSym s = ldr_image_sym(&m, r.sym);
                    ldr_image_find(&m, ldr_image_sym_name(&m, &s));
                }
            }
        }
        ldr_image_relr(&m, 0x2000000000ull, err);
        ldr_image_ctor_flag(&m, 0x2000000000ull);
        for (uint64_t off = 0; off < m.size; off += m.size / 7 + 1) ldr_image_func_at(&m, off);
    }
    ldr_image_free(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    // As an LZ4 block, into an output whose size the input's first byte picks.
    {
        std::vector<uint8_t> out(n ? (size_t)data[0] * 64 : 0);
        lz4_decode_block(data, n, out.data(), out.size());
    }
    char err[LDR_ERR];
    LdrHeader h;
    if (ldr_nso_header("fuzz", data, n, &h, err) == 0 && h.image_size <= MAX_IMAGE) {
        std::vector<uint8_t> img(h.image_size);
        if (ldr_nso_place("fuzz", data, &h, img.data(), err) == 0) link(img, h, 1);
    }
    if (ldr_nro_header("fuzz", data, n, &h, err) == 0 && h.image_size <= MAX_IMAGE && h.image_size >= n) {
        std::vector<uint8_t> img(h.image_size);
        memcpy(img.data(), data, n);
        link(img, h, 0);
    }
    return 0;
}
