// Whether the bench runs as a smoke run (BENCH_SMOKE=1, set by scripts/bench_smoke.py):
// a bench whose rows have sizes and counts of their own then takes a short form of them, which only
// shows that the rows run and count something. And the bench's point counter, which that run checks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

inline bool bench_smoke() {
    static const bool on = [] {
        const char* v = getenv("BENCH_SMOKE");
        return v && strcmp(v, "1") == 0;
    }();
    return on;
}

// Names the bench's point counter: the row's figure that says it did its work (glyphs drawn,
// pipelines built, bytes copied), one or more names separated by commas, each a counter of the
// rows or Google Benchmark's own "bytes_per_second", "items_per_second" or "iterations" (where a
// row's work is its iterations and nothing else it does can come out empty). The smoke run fails
// a row where one reads 0, and a bench whose rows carry none. Once a bench, at file level.
#define KEZ_BENCH_POINT(names) \
    [[maybe_unused]] static const int kez_bench_point_named = (benchmark::AddCustomContext("point_counter", names), 0)
