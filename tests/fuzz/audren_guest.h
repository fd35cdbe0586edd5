// The renderer update fuzz target's guest memory: one mapping at a fixed address, between pages
// without access, that the target declares as the guest's whole space. The seeds' wave buffers
// point into it (tests/fuzz/audren_seeds.cpp), so they are the same addresses in every run.
#pragma once

#include <cstdint>

inline constexpr uint64_t AUDREN_FUZZ_GUEST = 0x500000000000ull;
inline constexpr uint64_t AUDREN_FUZZ_GUEST_RW = 1ull << 20;  // read-write from the base
inline constexpr uint64_t AUDREN_FUZZ_GUEST_RO = 64ull << 10;  // then read-only
inline constexpr uint64_t AUDREN_FUZZ_GUARD = 64ull << 10;     // no access, before and after
