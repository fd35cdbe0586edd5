// The sample game's programs: its shader set's control sections and code copied into a CPU-visible
// pool on its heap, and five programs (coloured vertices; a full-screen triangle textured and
// coloured from c3; the doubling compute shader; a full-screen triangle reading every texture and
// uniform block the frame binds) set up with them through the NVN procedures.
#pragma once

#include <cstdint>

#include "core/cpu.h"

inline constexpr int SAMPLE_PROGRAMS = 5;
// The exported record of the programs the game set up, for the tests to find them.
#define SAMPLE_PROGRAMS_SYMBOL "kez_sample_programs"

struct SamplePrograms {
    uint64_t get_proc;
    uint64_t procs[3];
    char names[3][40];
    alignas(64) uint8_t programs[SAMPLE_PROGRAMS][128];
    uint64_t stages[SAMPLE_PROGRAMS][2][2];  // per program up to two NVNshaderData {code, control}
    uint32_t set;                            // programs SetShaders accepted
};

// Copies the set into the pool memory (host address mem, from byte at, at most room bytes) and
// sets up the programs; 0 when all were accepted, else 1.
uint64_t sample_set_programs(Cpu* c, uint64_t get_proc, uint64_t device, uint64_t pool, uint8_t* mem, uint64_t at,
                             uint64_t room, SamplePrograms* s, uint64_t lr);
