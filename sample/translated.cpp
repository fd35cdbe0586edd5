// The sample game's translated functions: the code of its "main" and "sdk" modules as an
// ahead-of-time translator would emit it. Each takes the guest register record, reads and writes
// guest memory directly (a guest address is the host address), and reaches the host only through
// the runtime's exports. No OS headers and no host locks here.
#include "translated.h"

#include <cstdlib>
#include <cstring>

#include "audio_out_scenario.h"
#include "audio_render_scenario.h"
#include "audren_scenario.h"
#include "display_scenario.h"
#include "fs_scenario.h"
#include "kern_scenario.h"
#include "level_loader.h"
#include "movie_scenario.h"
#include "sample_game.h"
#include "system_scenario.h"
#include "window_scenario.h"

namespace {

// The normal run draws its frames through its window on whatever back end the runtime chose, as a
// game does; KEZ_SAMPLE_FRAMES=0 leaves the window out (the boot tests that look at anything but
// the pictures).
const bool sample_draws = sample_frames_setting() != 0;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// A guest call to an address known only at run time: bl through rt_dispatch, which returns here.
void call(Cpu* c, uint64_t target, uint64_t return_addr) {
    c->x[30] = return_addr;
    c->pc = target;
    rt_dispatch(c);
}

// A module's DT_INIT: the constructor flag guards against a second run; every entry of the
// initialiser array is called in order.
void run_init_array(Cpu* c, uint64_t base, uint64_t count, uint64_t init_fn, uint32_t done = 2) {
    uint32_t& flag = guest<uint32_t>(base + SAMPLE_CTOR_FLAG_OFF);
    if (flag != 0) return;
    flag = 1;
    uint64_t saved_lr = c->x[30];
    for (uint64_t i = 0; i < count; i++)
        call(c, guest<uint64_t>(base + SAMPLE_INIT_ARRAY_OFF + 8 * i), init_fn + 0x20);
    c->x[30] = saved_lr;
    flag = done;
}

// A boot-progress report the translation placed at a call site: the runtime names the caller
// from the link register, as for a bl at `at`.
void boot_event(Cpu* c, const char* what, const char* detail, uint64_t at) {
    if (sample_boot == SAMPLE_BOOT_NO_EVENTS) return;
    c->x[30] = at + 4;
    rt_boot_event(what, c, detail);
}

void push(Cpu* c, uint64_t value) {
    c->sp -= 8;
    guest<uint64_t>(c->sp) = value;
}

uint64_t pop(Cpu* c) {
    uint64_t v = guest<uint64_t>(c->sp);
    c->sp += 8;
    return v;
}

constexpr uint64_t MAIN_INIT = SAMPLE_MAIN_BASE + 0x0000;
constexpr uint64_t MAIN_NNMAIN = SAMPLE_MAIN_BASE + 0x0200;
constexpr uint64_t SDK_INIT = SAMPLE_SDK_BASE + 0x0000;
constexpr uint64_t SDK_START = SAMPLE_SDK_BASE + 0x0200;

}  // namespace

// ---- main ----

void f_main_init(Cpu* c) {
    run_init_array(c, SAMPLE_MAIN_BASE, SAMPLE_MAIN_INIT_COUNT, MAIN_INIT, sample_boot == SAMPLE_BOOT_CTOR_FLAG ? 1 : 2);
}

void f_main_ctor(Cpu*) { guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_CTOR_COUNT_OFF) += 1; }

namespace {

// A step of nnMain failed: abort through Break with the step as its result.
void break_on(Cpu* c, uint64_t step) {
    if (step == 0) return;
    guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_RESULT_OFF) = step;
    c->x[0] = 0;
    c->x[1] = SAMPLE_MAIN_BASE + SAMPLE_RESULT_OFF;
    c->x[2] = 4;
    rt_svc(c, 0x26, MAIN_NNMAIN + 0x0c);
}

// The heap the scenarios share (SetHeapSize answers the same one each time); 0 when refused.
uint64_t heap_base(Cpu* c) {
    c->x[1] = SCN_HEAP_SIZE;
    rt_svc(c, 0x01, MAIN_NNMAIN + 0x10);
    return c->x[0] == 0 ? c->x[1] : 0;
}

}  // namespace

// The game's main: asks the SDK for a sum through its import slot, keeps the answer and, its work
// done, reports the end of the boot, which ends the process.
void f_nnMain(Cpu* c) {
    push(c, c->x[30]);
    if (sample_kern_scenario) {  // a kernel scenario the tests picked, in place of the sum
        c->x[0] = sample_kern_scenario;
        call(c, SAMPLE_SDK_BASE + 0x0500, MAIN_NNMAIN + 0x08);
        guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_RESULT_OFF) = c->x[0];
        break_on(c, c->x[0]);
    } else {
        c->x[0] = SAMPLE_ADD_A;
        c->x[1] = SAMPLE_ADD_B;
        call(c, guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_IMPORT_SLOT_OFF), MAIN_NNMAIN + 0x1c);
        guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_RESULT_OFF) = c->x[0];
        // The game itself: its user and the clocks, its save (the next generation), its audio
        // renderer for a few periods (with its effects), its intro movie and, where the runtime can show frames, 130
        // frames through its window. Once the RomFS is mounted (with the save) a loader thread
        // reads the next level's data while the renderer runs and the movie plays; the level's
        // frames wait for it. A chime plays over the movie; the game takes its buffers back after
        // the frames. Where it drew them, a second chime follows through its SDK's renderer.
        if (sample_boot != SAMPLE_BOOT_NO_EVENTS) {
            const uint32_t steps[] = {SCN_ACCOUNT_TIME, SCN_FS_SAVE, SCN_AUDREN_GAME, SCN_MOVIE, SCN_GFX_WINDOW};
            for (uint32_t step : steps) {
                if (step == SCN_MOVIE) {
                    const uint64_t base = heap_base(c);
                    break_on(c, base ? sample_chime_start(c, base) : (uint64_t)AO_STEP_OPEN);
                }
                if (step == SCN_GFX_WINDOW) {
                    const uint64_t base = heap_base(c);
                    break_on(c, base ? sample_level_finish(c, base) : (uint64_t)LEVEL_STEP_WAIT);
                    if (!sample_draws) continue;
                }
                c->x[0] = step;
                call(c, SAMPLE_SDK_BASE + 0x0500, MAIN_NNMAIN + 0x1c);
                break_on(c, c->x[0]);
                if (step == SCN_FS_SAVE) {
                    const uint64_t base = heap_base(c);
                    break_on(c, base ? sample_level_start(c, base) : (uint64_t)LEVEL_STEP_START);
                }
            }
            const uint64_t base = heap_base(c);
            break_on(c, base ? sample_chime_finish(c, base) : (uint64_t)AO_STEP_WAIT);
            // Where it drew its frames, the game then plays its renderer's chime.
            if (sample_draws) break_on(c, base ? sample_render_chime(c, base, RENDER_STEREO) : (uint64_t)RND_STEP_OPEN);
        }
    }
    // The display scenarios return from nnMain; nn::init::Start reports the end.
    if (sample_boot != SAMPLE_BOOT_NO_END && sample_boot != SAMPLE_BOOT_START_RETURNS &&
        !sample_display_scenario_number(sample_kern_scenario))
        boot_event(c, "end", "nnMain done", MAIN_NNMAIN + 0x1c);
    c->x[0] = 0;
    c->x[30] = pop(c);
}

// ---- sdk ----

void f_sdk_init(Cpu* c) { run_init_array(c, SAMPLE_SDK_BASE, SAMPLE_SDK_INIT_COUNT, SDK_INIT); }

void f_sdk_ctor(Cpu*) { guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_CTOR_COUNT_OFF) += 1; }

// nn::init::Start(main thread handle, main module base, loader ready, module initialisers,
// module finalisers): tells the host the modules are linked, has it run the initialisers,
// reports and runs nnMain (through the data relocation that names it) and, when that returns,
// asks for the finalisers.
void f_nn_init_Start(Cpu* c) {
    for (int r = 19; r <= 23; r++) push(c, c->x[r]);
    push(c, c->x[30]);
    for (int r = 19; r <= 23; r++) c->x[r] = c->x[r - 19];
    call(c, c->x[21], SDK_START + 0x30);
    if (sample_boot == SAMPLE_BOOT_NNMAIN_EARLY) boot_event(c, "nnMain", nullptr, SDK_START + 0x30);
    if (sample_boot == SAMPLE_BOOT_EXIT_THREAD) rt_svc(c, 0x0A, SDK_START + 0x34);
    call(c, c->x[22], SDK_START + 0x40);
    if (sample_boot == SAMPLE_BOOT_INITS_TWICE) call(c, c->x[22], SDK_START + 0x44);
    boot_event(c, "nnMain", nullptr, SDK_START + 0x44);
    if (sample_display_scenario_number(sample_kern_scenario)) {
        // nnMain through the procedure-linkage slot, where the runtime may observe it.
        call(c, guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_NNMAIN_PLT_SLOT_OFF), SDK_START + 0x50);
        boot_event(c, "end", "nnMain returned", SDK_START + 0x50);
    }
    call(c, guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_IMPORT_SLOT_OFF), SDK_START + 0x50);
    if (sample_boot != SAMPLE_BOOT_START_RETURNS) call(c, c->x[23], SDK_START + 0x60);
    c->x[30] = pop(c);
    for (int r = 23; r >= 19; r--) c->x[r] = pop(c);
}

void f_sample_sdk_add(Cpu* c) { c->x[0] = c->x[0] + c->x[1]; }
