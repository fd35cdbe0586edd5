// The module loader's costs: loading and binding a large generated NSO (64 MiB image, 500,000
// relocations) in a host buffer the way the loader does it at its guest place, and the LZ4 and
// SHA-256 throughput beside liblz4's decoder and OpenSSL's SHA-256.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exefs_build.h"
#include "core/ldr_image.h"
#include "base/lz4_block.h"
#include "base/sha256.h"
#include "bench_smoke.h"

// Builds one synthetic module on first use, then times three kinds of work on it or on a fixed
// buffer. The link step's image supplies the plain text, and the packed file supplies both the
// loader's input and the compressed text, so the loader and LZ4 runs share the same bytes. The
// load run repeats placing, indexing and relocating into one reused buffer, while the decoder and
// hash runs each work on a shared, read-only input. A failed build, load or decode aborts the
// process.
KEZ_BENCH_POINT("relocations,bytes_per_second");

namespace {

constexpr uint64_t BASE = 0x2000000000ull;
constexpr uint32_t FUNCS = 50000, WEAK = 1000;
constexpr uint64_t RELOCS = 500000;

// A 64 MiB module: 40 MiB of code, 16 MiB of read-only data with the tables, 8 MiB of data whose
// every word is a relocation slot (400,000 relative, 50,000 symbol data references, 50,000 PLT).
struct Big {
    XBytes nso;
    XBytes text;  // the decoded text, for the LZ4 runs
    XBytes text_lz4;
};

const Big& big() {
    // The function-local static builds the module once; later callers get the same object and must
    // leave it unchanged.
    static Big b = [] {
        XModule m;
        m.name = "big";
        m.text_size = 40u << 20;
        m.ro_off = m.text_size;
        m.ro_size = 16u << 20;
        m.data_off = m.ro_off + m.ro_size;
        m.data_size = 8u << 20;
        m.bss_size = 0;
        m.compress = 1 | 4;
        m.mod0_off = 0x40;
        m.tables_off = m.ro_off;
        m.dynamic_off = m.data_off + m.data_size - 0x1000;
        x_begin(m);
        uint32_t x = 1;
        // The generator's top two bits pick one of four instruction words, and other bits vary the
        // register and offset fields, so the text is neither constant nor pure noise to the
        // compressor.
        for (uint64_t off = 0x100; off < m.text_size; off += 4) {
            x = x * 1664525u + 1013904223u;
            const uint32_t w[4] = {A64_NOP, A64_RET, 0xaa0003e0u | (x >> 27), 0xf9400000u | (x & 0x3fffff)};
            x_put32(m, off, w[x >> 30]);
        }
        for (uint32_t i = 0; i < FUNCS; ++i) {
            XSym s;
            s.name = "_ZN4game6module8functionEi" + std::to_string(i);
            s.defined = true;
            s.value = 0x1000 + 64ull * i;
            s.size = 64;
            m.syms.push_back(s);
        }
        for (uint32_t i = 0; i < WEAK; ++i) {
            XSym s;
            s.name = "_ZN2nn6detail4weakEv" + std::to_string(i);
            s.bind = X_WEAK;
            m.syms.push_back(s);
        }
        // Slots are consecutive 8-byte words: 500,000 of them take 4,000,000 bytes from the start
        // of data, which ends well below the dynamic section in the last 0x1000 bytes.
        uint64_t slot = m.data_off;
        for (uint64_t i = 0; i < RELOCS; ++i, slot += 8) {
            if (i < 400000) {
                m.rela.push_back(XRel{slot, 1027, "", (int64_t)(0x1000 + 8 * (i % 100000))});
            } else if (i < 450000) {
                // Every 50th reference is weak, 1,000 in all. As i is then a multiple of 50, i %
                // WEAK gives just 20 distinct names (0, 50, up to 950), and i is even, so these
                // have type 1025. Nothing defines those symbols, so binding takes its not-found
                // path.
                const bool weak = i % 50 == 0;
                m.rela.push_back(XRel{slot, i % 2 ? 257u : 1025u,
                                      weak ? "_ZN2nn6detail4weakEv" + std::to_string(i % WEAK)
                                           : "_ZN4game6module8functionEi" + std::to_string(i % FUNCS)});
            } else {
                m.plt.push_back(XRel{slot, 1026, "_ZN4game6module8functionEi" + std::to_string(i % FUNCS)});
            }
        }
        std::string why;
        if (!x_link(m, &why)) {
            fprintf(stderr, "ldr_bench: %s\n", why.c_str());
            abort();
        }
        Big r;
        r.nso = x_nso(m);
        r.text.assign(m.img.begin(), m.img.begin() + m.text_size);
        // Segment 0 is the text; its stored bytes are cut out of the file as the block both LZ4
        // decoders read.
        const XNsoSeg s = x_nso_seg(r.nso, 0);
        r.text_lz4.assign(r.nso.begin() + s.file_off, r.nso.begin() + s.file_off + s.file_size);
        return r;
    }();
    return b;
}

// A cached symbol lookup: kind 0 means not looked up yet, 1 means found with its guest address in
// value, 4 means not found.
struct Res {
    uint64_t value;
    uint8_t kind;
};

// What the loader does to one module: header, segments, MOD0 and the dynamic section, the
// symbol hash and function list, RELA and PLT relocation with symbol resolution, RELR.
void load_and_bind(const XBytes& nso, uint8_t* img) {
    char err[LDR_ERR];
    LdrHeader h;
    if (ldr_nso_header("big", nso.data(), nso.size(), &h, err) || ldr_nso_place("big", nso.data(), &h, img, err))
        abort();
    LdrImage m{};
    m.name = "big";
    m.img = img;
    m.size = h.image_size;
    if (ldr_image_segments(&m, &h, 1, err) || ldr_image_dynamic(&m, err) || ldr_image_index(&m, err)) abort();
    // Zero-filled entries start as kind 0. RELA and PLT keep separate caches, so a symbol used by
    // both tables is resolved once for each.
    std::vector<Res> res(m.nsyms), res_plt(m.nsyms);
    const uint64_t tables[2][2] = {{m.rela, m.rela_count}, {m.plt, m.plt_count}};
    for (int t = 0; t < 2; ++t) {
        for (uint64_t i = 0; i < tables[t][1]; ++i) {
            const LdrRela r = ldr_image_rela(&m, tables[t][0], i);
            if (ldr_image_rela_check(&m, &r, i, err)) abort();
            uint64_t v;
            if (r.type == LDR_R_RELATIVE) {
                v = BASE + (uint64_t)r.addend;
            } else {
                // The cached address excludes the addend, so references to one symbol with
                // different addends share a single lookup.
                Res& e = (t ? res_plt : res)[r.sym];
                if (!e.kind) {
                    const LdrSym s = ldr_image_sym(&m, r.sym);
                    // A nonzero section index means the symbol is defined here and resolves to
                    // itself; otherwise it is searched by name, where index 0 means no match.
                    const uint32_t d = s.shndx ? r.sym : ldr_image_find(&m, ldr_image_sym_name(&m, &s));
                    e = d ? Res{BASE + ldr_image_sym(&m, d).value, 1} : Res{0, 4};
                }
                // An unresolved symbol writes 0, and PLT slots ignore the addend. Function 1 has
                // value 0x1040, so its PLT slot receives 0x2000001040.
                v = e.kind == 4 ? 0 : t ? e.value : e.value + (uint64_t)r.addend;
            }
            // The value is a guest address based on BASE, but it is written through the host
            // buffer at the slot's image offset.
            memcpy(img + r.offset, &v, 8);
        }
    }
    if (ldr_image_relr(&m, BASE, err) < 0) abort();
    benchmark::DoNotOptimize(ldr_image_ctor_flag(&m, BASE));
    ldr_image_free(&m);
}

void BM_LoadBindLargeNso(benchmark::State& st) {
    const Big& b = big();
    LdrHeader h;
    char err[LDR_ERR];
    ldr_nso_header("big", b.nso.data(), b.nso.size(), &h, err);
    // Allocated and zeroed before timing, so the iterations do not pay for first touching the
    // pages. Each pass places the segments again over the last pass's relocated data.
    std::vector<uint8_t> img(h.image_size);
    for (auto _ : st) {
        load_and_bind(b.nso, img.data());
        benchmark::ClobberMemory();
    }
    st.counters["relocations"] = (double)RELOCS;
    st.counters["image_MiB"] = (double)h.image_size / (1 << 20);
    // Throughput counts the unpacked image, not the smaller compressed file.
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)h.image_size);
}
BENCHMARK(BM_LoadBindLargeNso)->Unit(benchmark::kMillisecond);

void BM_Lz4Decode(benchmark::State& st) {
    const Big& b = big();
    std::vector<uint8_t> out(b.text.size());
    for (auto _ : st) {
        if (lz4_decode_block(b.text_lz4.data(), b.text_lz4.size(), out.data(), out.size()) != (int64_t)out.size())
            abort();
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_Lz4Decode)->Unit(benchmark::kMillisecond);

void BM_Lz4DecodeLiblz4(benchmark::State& st) {
    const Big& b = big();
    std::vector<uint8_t> out(b.text.size());
    for (auto _ : st) {
        if (LZ4_decompress_safe((const char*)b.text_lz4.data(), (char*)out.data(), (int)b.text_lz4.size(),
                                (int)out.size()) != (int)out.size())
            abort();
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_Lz4DecodeLiblz4)->Unit(benchmark::kMillisecond);

const std::vector<uint8_t>& sha_input() {
    static std::vector<uint8_t> v = [] {
        std::vector<uint8_t> d(16u << 20);
        // i * 131 alone repeats every 256 bytes in a byte; i >> 9 shifts the pattern by one every
        // 512, so byte 0 is 0 and byte 512 is 1.
        for (size_t i = 0; i < d.size(); ++i) d[i] = (uint8_t)(i * 131 + (i >> 9));
        return d;
    }();
    return v;
}

void BM_Sha256(benchmark::State& st) {
    const auto& in = sha_input();
    uint8_t out[32];
    for (auto _ : st) {
        rt_sha256(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
    }
    st.SetLabel(sha256_has_shani() ? "sha extensions" : "portable");
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

void BM_Sha256Portable(benchmark::State& st) {
    const auto& in = sha_input();
    for (auto _ : st) {
        // The standard SHA-256 starting state, set again each iteration because the block function
        // updates it in place. The input is exactly 262,144 blocks of 64 bytes and no padding
        // block is hashed, so h is not the finished digest.
        uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        sha256_blocks_portable(h, in.data(), in.size() / 64);
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond);

void BM_Sha256OpenSsl(benchmark::State& st) {
    const auto& in = sha_input();
    uint8_t out[32];
    unsigned len = 0;
    for (auto _ : st) {
        EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Sha256OpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace
