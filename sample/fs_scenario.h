// The sample game's file-system scenario: the game mounts its RomFS and reads a nested file, opens
// the preselected user and mounts its save, reads the generation the previous run wrote (none on
// the first run), writes the next one with the flush option, commits, lists the save folder and
// unmounts it, all through import slots of the sdk module that the loader binds to the runtime's
// overrides. It keeps every answer in its heap and logs the generation with OutputDebugString.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_FS_SAVE = 70 };

// The SDK functions the scenario calls, in the order of their import slots.
#define SAMPLE_FS_IMPORTS(X)                                                                           \
    X(FSS_MOUNT_ROM, "_ZN2nn2fs8MountRomEPKcPvm")                                                      \
    X(FSS_OPEN_FILE, "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci")                                      \
    X(FSS_READ_FILE, "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm")                                     \
    X(FSS_CLOSE_FILE, "_ZN2nn2fs9CloseFileENS0_10FileHandleE")                                         \
    X(FSS_ACCOUNT_INIT, "_ZN2nn7account10InitializeEv")                                                \
    X(FSS_OPEN_USER, "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE")                      \
    X(FSS_USER_ID, "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE")                           \
    X(FSS_CLOSE_USER, "_ZN2nn7account9CloseUserERKNS0_10UserHandleE")                                  \
    X(FSS_MOUNT_SAVE, "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE")                                \
    X(FSS_CREATE_FILE, "_ZN2nn2fs10CreateFileEPKcl")                                                   \
    X(FSS_WRITE_FILE, "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE")                \
    X(FSS_COMMIT, "_ZN2nn2fs6CommitEPKc")                                                              \
    X(FSS_OPEN_DIR, "_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci")                            \
    X(FSS_READ_DIR, "_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl")        \
    X(FSS_CLOSE_DIR, "_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE")                               \
    X(FSS_UNMOUNT, "_ZN2nn2fs7UnmountEPKc")

#define SAMPLE_FS_ID(id, sym) id,
enum : uint32_t { SAMPLE_FS_IMPORTS(SAMPLE_FS_ID) FSS_IMPORT_COUNT };
#undef SAMPLE_FS_ID

#define SAMPLE_FS_SYM(id, sym) sym,
inline constexpr const char* FSS_IMPORT_NAMES[] = {SAMPLE_FS_IMPORTS(SAMPLE_FS_SYM)};
#undef SAMPLE_FS_SYM

// The import slots (u64 each, GLOB_DAT) in the sdk module's data.
inline constexpr uint64_t SAMPLE_SDK_FS_SLOTS_OFF = SAMPLE_DATA_OFF + 0x7000;

// The save's file that holds the generation (u32), and how many folder entries are read.
#define FSS_GENERATION_PATH "save:/generation"
inline constexpr int64_t FSS_DIR_MAX = 8;

// What the scenario leaves in its heap, at FSS_ANSWERS_AT from the heap base.
inline constexpr uint64_t FSS_ANSWERS_AT = 0x1C0000;
struct FsAnswers {
    uint64_t x0[FSS_IMPORT_COUNT];  // x0 after the last call of each import
    char level[256];                // data/levels/level1.txt's first bytes
    uint64_t level_size;            //   how many were read
    uint8_t handle[24];             // the user handle
    uint8_t uid[16];                // GetUserId's answer
    uint32_t previous;              // the generation the previous run wrote, 0 when none
    uint32_t next;                  // the one this run wrote
    uint64_t file;                  // the last file handle
    uint64_t got;                   // bytes ReadFile read of the generation
    uint64_t dir;                   // the save folder's handle
    int64_t entries;                // how many ReadDirectory returned
    uint8_t write_option[8];        // WriteOption: flush
    uint8_t listing[FSS_DIR_MAX][784];  // the save folder's entries
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    FSS_STEP_ROM = 1,     // MountRom or the nested file's read failed
    FSS_STEP_USER,        // TryOpenPreselectedUser or GetUserId failed
    FSS_STEP_MOUNT,       // MountSaveData failed
    FSS_STEP_READ_BACK,   // the generation file is there but could not be read
    FSS_STEP_WRITE,       // CreateFile, OpenFile or WriteFile of the next generation failed
    FSS_STEP_COMMIT,      // Commit failed
    FSS_STEP_LIST,        // the save folder's listing failed or lacks the generation file
    FSS_STEP_REPORT,      // OutputDebugString failed
};

#define FSS_REPORT_PREFIX "sample: save generation "

// Runs the scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_fs_scenario(Cpu* c, uint64_t base);
