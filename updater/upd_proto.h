// The installer's progress lines: its output cut into lines, and the lines that carry a JSON object
// with a "type" member turned into a step count, a current step and a percentage.
#pragma once

#include <cstddef>

// A line keeps at most this many characters; the rest of it is dropped.
constexpr size_t UPD_LINE_MAX = 4095;

// The line being cut from the output. CR and LF end a line, empty lines are dropped, and a last
// line without an ending is never handed out.
struct UpdLines {
    char line[UPD_LINE_MAX + 1];
    size_t len;  // characters kept of the current line
};

// Hands every line that ends inside data to on_line (NUL-terminated, len characters).
void upd_lines_feed(UpdLines* s, const char* data, size_t n, void (*on_line)(const char* line, size_t len, void* user),
                    void* user);

struct UpdProgress {
    int steps;     // the plan's step count, 8 before any plan
    int finished;  // steps reported "done" or "skipped"
    char step[32]; // the current step's name
};

void upd_progress_init(UpdProgress* p);

// Interprets one line. Returns 1 and sets *percent (0..100) when the window is to show a new
// percentage with friendly_step(p->step): after a step line, and after a progress line whose total
// is at least 1.
int upd_progress_line(UpdProgress* p, const char* line, int* percent);

// The status text of a step ("Applying update..." for a step without one of its own).
const char* friendly_step(const char* name);

// A member's value in a line: the first occurrence of the name in double quotes that is followed,
// after spaces and colons, by a value of the kind asked for. A string ends at the next double
// quote and is cut to cap - 1 characters; a number starts with a digit. 1 when found.
int upd_member_str(const char* line, const char* name, char* out, size_t cap);
int upd_member_int(const char* line, const char* name, int* out);
