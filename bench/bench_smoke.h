// Whether the bench runs as a smoke run (BENCH_SMOKE=1, set by scripts/bench_smoke.py):
// a bench whose rows have sizes and counts of their own then takes a short form of them, which only
// shows that the rows run and count something.
#pragma once

#include <cstdlib>
#include <cstring>

inline bool bench_smoke() {
    static const bool on = [] {
        const char* v = getenv("BENCH_SMOKE");
        return v && strcmp(v, "1") == 0;
    }();
    return on;
}
