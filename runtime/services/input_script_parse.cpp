// The parsers of scripted input: pure functions of their text, depending on nothing but the
// standard library so that they can be fuzzed alone. Seconds or holds that no time can hold never
// reach a conversion: such a script event ends the script, a too-long hold saturates. Arguments
// are kept whole or not at all.
#include "services/input_script.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint32_t SCRIPT_HOLD_MS = 150;
constexpr uint32_t PRESS_MS = 120;

struct Button {
    const char* name;
    int bit;
};
constexpr Button BUTTONS[] = {
    {"A", 0},      {"B", 1},      {"X", 2},     {"Y", 3},     {"LS", 4},    {"RS", 5},
    {"L", 6},      {"R", 7},      {"ZL", 8},    {"ZR", 9},    {"PLUS", 10}, {"MINUS", 11},
    {"LEFT", 12},  {"UP", 13},    {"RIGHT", 14}, {"DOWN", 15},
};

// The button of the name [s, s + n); -1 when there is none.
int button_bit(const char* s, size_t n) {
    for (const Button& b : BUTTONS)
        if (strlen(b.name) == n && memcmp(b.name, s, n) == 0) return b.bit;
    return -1;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~0ull - b ? ~0ull : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b && a > ~0ull / b ? ~0ull : a * b; }

// Decimal digits at *p (none: 0), saturating at cap.
uint64_t digits(const char*& p, const char* end, uint64_t cap) {
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v > (cap - (uint64_t)(*p - '0')) / 10 ? cap : v * 10 + (uint64_t)(*p - '0');
    return v;
}

bool starts(const char* p, const char* end, const char* word) {
    const size_t n = strlen(word);
    return (size_t)(end - p) >= n && memcmp(p, word, n) == 0;
}

// The rest of the line as an argument: FILE_LINE_CMD with it whole in out; one too long to keep is
// FILE_LINE_LONG (named), never cut; an empty one or one with a NUL (which would end it early)
// skips the line.
int take_arg(const char* p, const char* end, char* out) {
    const size_t n = (size_t)(end - p);
    if (n >= FILE_ARG) return FILE_LINE_LONG;
    if (n == 0 || memchr(p, 0, n)) return FILE_LINE_SKIP;
    memcpy(out, p, n);
    out[n] = 0;
    return FILE_LINE_CMD;
}

}  // namespace

int input_script_parse(const char* text, ScriptEvent* out, int max, size_t* stop) {
    int count = 0;
    const char* p = text;
    const char* const end = text + strlen(text);
    while (p < end && count < max) {
        char* after = nullptr;
        const double s = strtod(p, &after);
        if (after == p || *after != ':') break;
        // 2^64 ns is about 584 years: anything at or past it, negative, or not a number ends here.
        const double ns = std::floor(s * 1e9);
        if (!(ns >= 0.0 && ns < 18446744073709551616.0)) break;
        ScriptEvent e{(uint64_t)ns, 0, 0};
        p = after + 1;
        while (p < end && *p != ',' && *p != '/') {
            const char* q = p;
            while (q < end && *q != '+' && *q != ',' && *q != '/') ++q;
            const int bit = button_bit(p, (size_t)(q - p));
            if (bit >= 0) e.mask |= 1ull << bit;
            p = q < end && *q == '+' ? q + 1 : q;
        }
        uint64_t hold = SCRIPT_HOLD_MS;
        if (p < end && *p == '/') {
            ++p;
            hold = digits(p, end, ~0ull);
        }
        e.until_ns = sat_add(e.at_ns, sat_mul(hold, MS));
        out[count++] = e;
        while (p < end && *p != ',') ++p;
        if (p < end) ++p;
    }
    if (stop) *stop = (size_t)(p - text);
    return count;
}

int input_file_parse_line(const char* line, size_t n, FileCmd* out) {
    const char* p = line;
    const char* const end = line + n;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end || *p == '#') return FILE_LINE_SKIP;
    memset(out, 0, sizeof *out);
    if (starts(p, end, "WAIT ")) {
        p += 5;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        out->kind = FILECMD_WAIT;
        out->ms = (uint32_t)digits(p, end, 0xFFFFFFFFu);
        return FILE_LINE_CMD;
    }
    if (starts(p, end, "CFG ")) {
        out->kind = FILECMD_CFG;
        const int r = take_arg(p + 4, end, out->arg);
        return r == FILE_LINE_CMD && !strchr(out->arg, '=') ? FILE_LINE_SKIP : r;
    }
    if (starts(p, end, "SHOTS ")) {
        p += 6;
        while (p < end && *p == ' ') ++p;
        out->kind = FILECMD_SHOTS;
        out->ms = (uint32_t)digits(p, end, 0xFFFFFFFFu);
        while (p < end && *p == ' ') ++p;
        return out->ms != 0 ? take_arg(p, end, out->arg) : FILE_LINE_SKIP;
    }
    if (starts(p, end, "SHOT ")) {
        out->kind = FILECMD_SHOT;
        return take_arg(p + 5, end, out->arg);
    }
    out->kind = FILECMD_PRESS;
    out->ms = PRESS_MS;
    for (;;) {
        const char* q = p;
        while (q < end && *q != '+' && *q != ' ' && *q != '/') ++q;
        const size_t k = (size_t)(q - p);
        const int bit = button_bit(p, k);
        if (bit >= 0) {
            out->mask |= 1ull << bit;
        } else if (k == 2 && p[0] == 'S' && strchr("LRUD", p[1])) {
            if (p[1] == 'L') out->sx = -1;
            if (p[1] == 'R') out->sx = 1;
            if (p[1] == 'U') out->sy = 1;
            if (p[1] == 'D') out->sy = -1;
        } else {
            return FILE_LINE_BAD;
        }
        if (q < end && *q == '+') {
            p = q + 1;
            continue;
        }
        if (q < end && *q == '/') {
            ++q;
            out->ms = (uint32_t)digits(q, end, 0xFFFFFFFFu);
        }
        return FILE_LINE_CMD;
    }
}

