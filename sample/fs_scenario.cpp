// The sample game's file-system scenario, translated code like the rest of the game: every SDK
// call is a branch through the sdk module's import slot, which rt_dispatch turns into the runtime's
// override; answers are kept in the game's heap.
#include "fs_scenario.h"

#include <cstdio>
#include <cstring>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t NOT_FOUND = 0x202;  // the path names nothing
constexpr uint64_t EXISTS = 0x402;     // the path names something already

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// bl through the import slot of an SDK function; x0 afterwards.
uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0,
                  uint64_t x4 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[3] = x3;
    c->x[4] = x4;
    c->x[30] = SCENARIO + 0x84 + 4 * which;
    c->pc = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_FS_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

}  // namespace

uint64_t sample_fs_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + FSS_ANSWERS_AT;
    FsAnswers& a = guest<FsAnswers>(at);
    memset(&a, 0, sizeof a);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    uint64_t* r = a.x0;
    // The strings the calls name, after the answers.
    const uint64_t text = at + sizeof a;
    const auto put = [&](uint64_t off, const char* s) {
        memcpy(&guest<char>(text + off), s, strlen(s) + 1);
        return text + off;
    };
    const uint64_t rom = put(0x00, "rom");
    const uint64_t level = put(0x10, "rom:/data/levels/level1.txt");
    const uint64_t save = put(0x40, "save");
    const uint64_t gen = put(0x50, FSS_GENERATION_PATH);
    const uint64_t root = put(0x70, "save:/");

    // The RomFS and its nested file.
    r[FSS_MOUNT_ROM] = sdk_call(c, FSS_MOUNT_ROM, rom, 0, 0);
    if (r[FSS_MOUNT_ROM] != 0) return FSS_STEP_ROM;
    r[FSS_OPEN_FILE] = sdk_call(c, FSS_OPEN_FILE, addr(&a.file), level, 1);
    if (r[FSS_OPEN_FILE] != 0) return FSS_STEP_ROM;
    r[FSS_READ_FILE] = sdk_call(c, FSS_READ_FILE, addr(&a.level_size), a.file, 0, addr(a.level), sizeof a.level - 1);
    sdk_call(c, FSS_CLOSE_FILE, a.file);
    if (r[FSS_READ_FILE] != 0 || a.level_size == 0) return FSS_STEP_ROM;

    // The user and its save.
    r[FSS_ACCOUNT_INIT] = sdk_call(c, FSS_ACCOUNT_INIT);
    r[FSS_OPEN_USER] = sdk_call(c, FSS_OPEN_USER, addr(a.handle));
    if (r[FSS_OPEN_USER] != 1) return FSS_STEP_USER;
    r[FSS_USER_ID] = sdk_call(c, FSS_USER_ID, addr(a.uid), addr(a.handle));
    if (r[FSS_USER_ID] != 0) return FSS_STEP_USER;
    r[FSS_MOUNT_SAVE] = sdk_call(c, FSS_MOUNT_SAVE, save, addr(a.uid));
    if (r[FSS_MOUNT_SAVE] != 0) return FSS_STEP_MOUNT;

    // What the previous run wrote; nothing on the first.
    r[FSS_OPEN_FILE] = sdk_call(c, FSS_OPEN_FILE, addr(&a.file), gen, 1);
    if (r[FSS_OPEN_FILE] == 0) {
        r[FSS_READ_FILE] = sdk_call(c, FSS_READ_FILE, addr(&a.got), a.file, 0, addr(&a.previous), sizeof a.previous);
        sdk_call(c, FSS_CLOSE_FILE, a.file);
        if (r[FSS_READ_FILE] != 0 || a.got != sizeof a.previous) return FSS_STEP_READ_BACK;
    } else if (r[FSS_OPEN_FILE] != NOT_FOUND) {
        return FSS_STEP_READ_BACK;
    }

    // The next generation, flushed as it is written, then committed.
    a.next = a.previous + 1;
    r[FSS_CREATE_FILE] = sdk_call(c, FSS_CREATE_FILE, gen, sizeof a.next);
    if (r[FSS_CREATE_FILE] != 0 && r[FSS_CREATE_FILE] != EXISTS) return FSS_STEP_WRITE;
    r[FSS_OPEN_FILE] = sdk_call(c, FSS_OPEN_FILE, addr(&a.file), gen, 2);
    if (r[FSS_OPEN_FILE] != 0) return FSS_STEP_WRITE;
    a.write_option[0] = 1;
    r[FSS_WRITE_FILE] = sdk_call(c, FSS_WRITE_FILE, a.file, 0, addr(&a.next), sizeof a.next, addr(a.write_option));
    sdk_call(c, FSS_CLOSE_FILE, a.file);
    if (r[FSS_WRITE_FILE] != 0) return FSS_STEP_WRITE;
    r[FSS_COMMIT] = sdk_call(c, FSS_COMMIT, save);
    if (r[FSS_COMMIT] != 0) return FSS_STEP_COMMIT;

    // The save folder's listing holds the generation file.
    r[FSS_OPEN_DIR] = sdk_call(c, FSS_OPEN_DIR, addr(&a.dir), root, 3);
    if (r[FSS_OPEN_DIR] != 0) return FSS_STEP_LIST;
    r[FSS_READ_DIR] = sdk_call(c, FSS_READ_DIR, addr(&a.entries), addr(a.listing), a.dir, (uint64_t)FSS_DIR_MAX);
    sdk_call(c, FSS_CLOSE_DIR, a.dir);
    bool listed = false;
    for (int64_t i = 0; r[FSS_READ_DIR] == 0 && i < a.entries; i++)
        listed |= strcmp((const char*)a.listing[i], "generation") == 0;
    if (!listed) return FSS_STEP_LIST;

    // Unmount waits for the commit.
    sdk_call(c, FSS_UNMOUNT, save);
    sdk_call(c, FSS_CLOSE_USER, addr(a.handle));

    char line[64];
    const int n = snprintf(line, sizeof line, FSS_REPORT_PREFIX "%u\n", a.next);
    const uint64_t report = text + 0x100;
    memcpy(&guest<char>(report), line, (size_t)n);
    c->x[0] = report;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, SCENARIO + 0x80);
    return c->x[0] == 0 ? 0 : (uint64_t)FSS_STEP_REPORT;
}
