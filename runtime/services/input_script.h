// Scripted input for unattended runs: a timed press script given whole in KEZ_INPUT_SCRIPT and a
// command file named by KEZ_INPUT_FILE that another program may keep appending to. Both drive
// player 1 from inside its poll. The command file can also wait, change any setting (CFG) and ask
// for screenshots to any path (SHOT, SHOTS): naming a file in KEZ_INPUT_FILE opts into both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/rows.h"

inline constexpr int SCRIPT_MAX_EVENTS = 64;
inline constexpr int FILE_QUEUE = 64;
// A shot path as the presenter keeps it (259 characters and the end).
inline constexpr size_t FILE_ARG = 260;

struct ScriptEvent {
    uint64_t at_ns;     // start, after the script was read
    uint64_t until_ns;  // end, exclusive
    uint64_t mask;
};

enum : int32_t {
    FILECMD_PRESS = 0,
    FILECMD_WAIT = 1,
    FILECMD_SHOT = 2,
    FILECMD_SHOTS = 3,
    FILECMD_CFG = 4,
};

struct FileCmd {
    uint64_t mask;      // buttons of a press
    int32_t sx, sy;     // left-stick direction of a press: -1, 0 or +1 (x right, y up)
    uint32_t ms;        // press or wait time, or the number of screenshots
    int32_t kind;
    char arg[FILE_ARG]; // path, path prefix, or "key=value"
};

// Results of input_file_parse_line.
enum : int {
    FILE_LINE_LONG = -2,  // an argument too long to keep whole, FILE_ARG - 1 characters at most (logged by the caller)
    FILE_LINE_BAD = -1,   // a line not understood (logged by the caller)
    FILE_LINE_SKIP = 0,   // empty, a comment, or a command whose conditions are not met
    FILE_LINE_CMD = 1,
};

// The pure parsers. The script: events until the first that does not parse, at most max; *stop
// (when given) is the offset where reading stopped, the text's length when all of it was read.
int input_script_parse(const char* text, ScriptEvent* out, int max, size_t* stop = nullptr);
// One command-file line of n bytes (no "\n"; a "\r" at its end is the caller's to drop).
int input_file_parse_line(const char* line, size_t n, FileCmd* out);

// Player 1's poll step: ORs the script's and the running press's buttons into *mask and sets the
// press's stick directions. The first call reads both settings.
void input_script_apply(uint64_t* mask, int32_t* lx, int32_t* ly);

// What a restart hands the new instance so that it does not run again the command-file lines this
// one took: "KEZ_INPUT_FILE_TAKEN=<bytes>.<volume>.<file>" in out, the bytes of the file this
// instance took (read and started, or skipped) and the file's identity; this instance then takes
// no more commands. 0 (out "") while no command file was read. A fresh start takes the lines already in the file; an instance so handed on starts
// after the taken bytes when its file is the same one, else from its start, with a line.
int input_file_handoff(char* out, size_t cap);

// The clock both sources run on (monotonic nanoseconds); tests replace it. Null: plat_now_ns.
extern uint64_t (*input_script_clock)();

// The screenshots SHOT and SHOTS ask for, given by the presenter (rows, see base/rows.h): one
// picture to a path, or n pictures named prefix-NN.png. Without a row the request is dropped.
struct InputShots {
    void (*one)(const char* path);
    void (*series)(const char* prefix, int n);
};
#define INPUT_SHOTS(...) RT_ROW(kez_input_shots, InputShots) = __VA_ARGS__
// Tests: a field set here takes its requests in place of the row's.
extern InputShots input_script_shots;
