// The sample game's write-watch scenario, translated code like the rest of the game: the scenario
// branches twice to the writer function, which stores its second argument at its first.
#include "watch_scenario.h"

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

void write_word(Cpu* c, uint64_t value, uint64_t lr) {
    c->x[0] = WATCH_WORD;
    c->x[1] = value;
    c->x[30] = lr;
    c->pc = WATCH_WRITER;
    rt_dispatch(c);
}

}  // namespace

// str x1, [x0]; ret
void f_watch_write(Cpu* c) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(c->x[0])), c->x[1], __ATOMIC_RELAXED);
}

uint64_t sample_watch_scenario(Cpu* c) {
    write_word(c, WATCH_FIRST, SCENARIO + 0xa4);
    write_word(c, WATCH_SECOND, SCENARIO + 0xa8);
    const uint64_t v = __atomic_load_n(reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(WATCH_WORD)), __ATOMIC_RELAXED);
    return v == WATCH_SECOND ? 0 : 1;
}
