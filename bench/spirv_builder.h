// What the SPIR-V benches share: a builder of modules word by word, and memcpy of a module's words
// into a warm buffer, the floor each pass is set beside.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/spirv_words.h"

struct SpirvBuilder {
    std::vector<uint32_t> w = {SPIRV_MAGIC, 0x00010000, 0, 0, 0};
    uint32_t next = 1;
    uint32_t id() { return next++; }
    void op(uint32_t code, std::initializer_list<uint32_t> args) {
        w.push_back(spirv_op_word((uint32_t)args.size() + 1, code));
        w.insert(w.end(), args);
    }
    void name(uint32_t target, const char* s) {
        std::vector<uint32_t> str((strlen(s) + 4) / 4, 0);
        memcpy(str.data(), s, strlen(s));
        w.push_back(spirv_op_word((uint32_t)str.size() + 2, SPV_OP_NAME));
        w.push_back(target);
        w.insert(w.end(), str.begin(), str.end());
    }
};

inline void spirv_bench_memcpy(benchmark::State& st, const std::vector<uint32_t>& w) {
    std::vector<uint32_t> dst(w.size());
    for (auto _ : st) {
        memcpy(dst.data(), w.data(), w.size() * 4);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)w.size() * 4);
}
