// The sample game's level loader, translated code like the rest of the game: the thread is made,
// started and waited for with supervisor calls, and reads the RomFS through the sdk module's
// import slots, which the loader binds to the runtime's file-system overrides.
#include "level_loader.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "fs_scenario.h"
#include "gfx_call.h"

using gfx_call::branch;
using gfx_call::guest;

namespace {

constexpr uint64_t NNMAIN = SAMPLE_MAIN_BASE + 0x0200;  // the supervisor calls of the main thread
constexpr uint64_t LOADER = SAMPLE_SDK_BASE + LEVEL_LOADER_OFF;
constexpr uint64_t SECONDS_60 = 60000000000ull;

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

// bl through the import slot of a file-system function; x0 afterwards.
uint64_t fs(Cpu* c, uint32_t which, std::initializer_list<uint64_t> args) {
    const uint64_t slot = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_FS_SLOTS_OFF + 8 * (uint64_t)which);
    return branch(c, slot, args, LOADER + 0x20 + 4 * (uint64_t)which);
}

uint64_t read_level(Cpu* c, uint64_t at) {
    LevelLoad& s = guest<LevelLoad>(at);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&s); };
    if (fs(c, FSS_OPEN_FILE, {addr(&s.file), addr(s.path), 1}) != 0) return LEVEL_STEP_READ;
    const uint64_t r = fs(c, FSS_READ_FILE, {addr(&s.size), s.file, 0, addr(s.text), sizeof s.text - 1});
    fs(c, FSS_CLOSE_FILE, {s.file});
    return r == 0 && s.size > 0 ? 0 : (uint64_t)LEVEL_STEP_READ;
}

}  // namespace

// The loader thread: x0 its state. Reads the level its state names, then ends with ExitThread.
void f_level_loader(Cpu* c) {
    const uint64_t at = c->x[0];
    LevelLoad& s = guest<LevelLoad>(at);
    s.result = read_level(c, at);
    __atomic_store_n(&s.done, 1u, __ATOMIC_RELEASE);
    svc(c, 0x0A, LOADER + 0x10);  // ExitThread
}

uint64_t sample_level_start(Cpu* c, uint64_t base) {
    const uint64_t at = base + LEVEL_AT;
    LevelLoad& s = guest<LevelLoad>(at);
    memset(&s, 0, sizeof s);
    snprintf(s.path, sizeof s.path, "%s", LEVEL_PATH);
    c->x[1] = LOADER;
    c->x[2] = at;
    c->x[3] = base + LEVEL_STACK_TOP;
    c->x[4] = 44;
    c->x[5] = 1;  // a core of its own: the load runs beside the main thread's movie
    if (svc(c, 0x08, NNMAIN + 0x20) != 0) return LEVEL_STEP_START;  // CreateThread
    s.thread = (uint32_t)c->x[1];
    c->x[0] = s.thread;
    return svc(c, 0x09, NNMAIN + 0x24) == 0 ? 0 : (uint64_t)LEVEL_STEP_START;  // StartThread
}

uint64_t sample_level_finish(Cpu* c, uint64_t base) {
    const uint64_t at = base + LEVEL_AT;
    LevelLoad& s = guest<LevelLoad>(at);
    c->x[0] = 0;
    c->x[1] = at + offsetof(LevelLoad, thread);
    c->x[2] = 1;
    c->x[3] = SECONDS_60;
    if (svc(c, 0x18, NNMAIN + 0x28) != 0) return LEVEL_STEP_WAIT;  // WaitSynchronization
    if (!__atomic_load_n(&s.done, __ATOMIC_ACQUIRE) || s.result != 0) return LEVEL_STEP_READ;
    s.text[s.size < sizeof s.text ? s.size : sizeof s.text - 1] = 0;
    if (strcmp(s.text, LEVEL_TEXT) != 0) return LEVEL_STEP_READ;

    char line[sizeof s.text + 96];
    const int n = snprintf(line, sizeof line, LEVEL_REPORT_PREFIX "%llu bytes of %s: %s", (unsigned long long)s.size,
                           LEVEL_PATH, s.text);
    const uint64_t report = at + sizeof s;
    memcpy(&guest<char>(report), line, (size_t)n);
    c->x[0] = report;
    c->x[1] = (uint64_t)n;
    return svc(c, 0x27, NNMAIN + 0x2c) == 0 ? 0 : (uint64_t)LEVEL_STEP_REPORT;  // OutputDebugString
}
