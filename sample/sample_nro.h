// The sample game's dynamic module: the NRO the game loads through nn::ro at the layout's "nro"
// place, and the NRR that registers its digest. The ExeFS tool writes both files (and the bytes
// the library carries); the library's translated functions of the module are in nro.cpp.
#pragma once

#include <cstdint>

#include "sample_game.h"

// The image: the NRO header in the first 0x80 bytes of the text, then text, read-only data and
// data of one page each; the rest of the layout's place is BSS.
inline constexpr uint64_t SAMPLE_NRO_TEXT_SIZE = 0x1000;
inline constexpr uint64_t SAMPLE_NRO_RO_OFF = 0x1000;
inline constexpr uint64_t SAMPLE_NRO_RO_SIZE = 0x1000;
inline constexpr uint64_t SAMPLE_NRO_DATA_OFF = 0x2000;
inline constexpr uint64_t SAMPLE_NRO_DATA_SIZE = 0x1000;
inline constexpr uint64_t SAMPLE_NRO_FILE_SIZE = SAMPLE_NRO_DATA_OFF + SAMPLE_NRO_DATA_SIZE;
inline constexpr uint64_t SAMPLE_NRO_BSS_SIZE = SAMPLE_NRO_SIZE - SAMPLE_NRO_FILE_SIZE;
inline constexpr uint64_t SAMPLE_NRO_MOD0_OFF = 0x80;

// Places in the module's data.
inline constexpr uint64_t SAMPLE_NRO_INIT_ARRAY_OFF = SAMPLE_NRO_DATA_OFF + 0x0;  // one entry: the constructor
inline constexpr uint64_t SAMPLE_NRO_CTOR_FLAG_OFF = SAMPLE_NRO_DATA_OFF + 0x800;   // u32, 2 once DT_INIT ran
inline constexpr uint64_t SAMPLE_NRO_CTOR_COUNT_OFF = SAMPLE_NRO_DATA_OFF + 0x808;  // u64, constructor runs
inline constexpr uint64_t SAMPLE_NRO_IMPORT_SLOT_OFF = SAMPLE_NRO_DATA_OFF + 0x810; // u64, sample_sdk_add
inline constexpr uint64_t SAMPLE_NRO_HOOK_COUNT_OFF = SAMPLE_NRO_DATA_OFF + 0x818;  // u64, hook calls
// An object the module defines under a name "main" defined first.
inline constexpr uint64_t SAMPLE_NRO_SHADOWED_OFF = SAMPLE_NRO_DATA_OFF + 0x820;
inline constexpr uint64_t SAMPLE_NRO_DYNAMIC_OFF = SAMPLE_NRO_DATA_OFF + 0x400;

// What the hook adds to its argument, through sample_sdk_add.
inline constexpr uint64_t SAMPLE_NRO_HOOK_ADD = 0x100;

// The module's translated functions: X(offset from the module base, translated function, symbol).
#define SAMPLE_NRO_FUNCTIONS(X)                          \
    X(0x0100, f_nro_init, "_init")                       \
    X(0x0200, f_nro_ctor, "sample_nro_ctor")             \
    X(0x0300, f_sample_optional_hook, "sample_optional_hook")

// The NRR: version 1, its hash-list descriptor at 0x4c0, the digests from 0x500.
inline constexpr uint64_t SAMPLE_NRR_LIST_AT = 0x4c0;
inline constexpr uint64_t SAMPLE_NRR_DIGESTS = 0x500;

// Where the ExeFS tool writes the two files, below the sample game's RomFS folder.
#define SAMPLE_NRO_FILE "nro/sample.nro"
#define SAMPLE_NRR_FILE ".nrr/sample.nrr"

// A byte of the image that, flipped, makes a valid NRO with another digest (in the data's unused
// end).
inline constexpr uint64_t SAMPLE_NRO_PATCH_AT = SAMPLE_NRO_FILE_SIZE - 1;

// main's weak import of sample_optional_hook (u64, GLOB_DAT): 0 until the module is loaded.
inline constexpr uint64_t SAMPLE_MAIN_HOOK_SLOT_OFF = SAMPLE_DATA_OFF + 0x900;

// The sdk module's import slots (u64 each, GLOB_DAT) of the nine nn::ro functions, in this order,
// through which the "nro" scenarios call them.
inline constexpr uint64_t SAMPLE_SDK_RO_SLOTS_OFF = SAMPLE_DATA_OFF + 0xd00;
#define SAMPLE_RO_SYMBOLS(X)                                                       \
    X(RO_INITIALIZE, "_ZN2nn2ro10InitializeEv")                                    \
    X(RO_FINALIZE, "_ZN2nn2ro8FinalizeEv")                                         \
    X(RO_REGISTER, "_ZN2nn2ro18RegisterModuleInfoEPNS0_16RegistrationInfoEPKv")    \
    X(RO_UNREGISTER, "_ZN2nn2ro20UnregisterModuleInfoEPNS0_16RegistrationInfoE")   \
    X(RO_BUFFER_SIZE, "_ZN2nn2ro13GetBufferSizeEPmPKv")                            \
    X(RO_LOAD, "_ZN2nn2ro10LoadModuleEPNS0_6ModuleEPKvPvmi")                       \
    X(RO_LOOKUP, "_ZN2nn2ro12LookupSymbolEPmPKc")                                  \
    X(RO_LOOKUP_MODULE, "_ZN2nn2ro18LookupModuleSymbolEPmPKNS0_6ModuleEPKc")       \
    X(RO_UNLOAD, "_ZN2nn2ro12UnloadModuleEPNS0_6ModuleE")
#define SAMPLE_RO_ENUM(id, sym) SAMPLE_##id,
enum : int { SAMPLE_RO_SYMBOLS(SAMPLE_RO_ENUM) SAMPLE_RO_COUNT };
#undef SAMPLE_RO_ENUM

// The module's translated functions, and the "nro" scenarios (kern_scenario.h), which run on the
// heap the scenario function got and return 0 when every step went as planned, else the step.
struct Cpu;
#define SAMPLE_NRO_DECLARE_FN(off, fn, sym) void fn(Cpu* c);
SAMPLE_NRO_FUNCTIONS(SAMPLE_NRO_DECLARE_FN)
#undef SAMPLE_NRO_DECLARE_FN
uint64_t sample_nro_scenario(Cpu* c, uint64_t heap, uint32_t which);
