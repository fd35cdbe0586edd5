// The resource generation: it moves after each move of the texture slots', the texture epoch's,
// the samplers', the memory pools' (and their mirrors') and the uniform snapshots' own
// generations, so that a reader who finds it as it was knows that none of them moved (a reader
// takes it before the generations it keeps beside it).
#pragma once

#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> vk_res_gen{1};
inline void vk_res_gen_bump() { vk_res_gen.fetch_add(1, std::memory_order_acq_rel); }
inline uint64_t vk_res_gen_now() { return vk_res_gen.load(std::memory_order_acquire); }
