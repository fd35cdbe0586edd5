// The installer's progress protocol. A pure function of the bytes the installer wrote: no I/O, so
// the parser can be fuzzed and tested on its own.
//
// Members are found by name, not by parsing the object: the installer writes one flat object a
// line. An occurrence of the name that is not followed by a value is skipped, so the step line's
// "type":"step" does not hide its "step" member.
#include "upd_proto.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The value after the next occurrence of "name" from *from on, spaces and colons skipped; null
// when there is none. *from moves past the occurrence.
const char* next_value(const char* name, const char** from) {
    char needle[40];
    snprintf(needle, sizeof needle, "\"%s\"", name);
    const char* p = strstr(*from, needle);
    if (!p) return nullptr;
    *from = p + 1;
    const char* v = p + strlen(needle);
    while (*v == ' ' || *v == ':') v++;
    return v;
}

}  // namespace

void upd_lines_feed(UpdLines* s, const char* data, size_t n, void (*on_line)(const char*, size_t, void*), void* user) {
    for (size_t i = 0; i < n; i++) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            if (s->len > 0) {
                s->line[s->len] = 0;
                on_line(s->line, s->len, user);
            }
            s->len = 0;
            continue;
        }
        // Past the kept part the rest of the line is dropped, up to its ending.
        if (s->len < UPD_LINE_MAX) s->line[s->len++] = c;
    }
}

int upd_member_str(const char* line, const char* name, char* out, size_t cap) {
    const char* from = line;
    for (const char* v; (v = next_value(name, &from)) != nullptr;) {
        if (*v != '"') continue;
        const char* end = strchr(v + 1, '"');
        if (!end) return 0;
        size_t len = (size_t)(end - v - 1);
        if (len > cap - 1) len = cap - 1;
        memcpy(out, v + 1, len);
        out[len] = 0;
        return 1;
    }
    return 0;
}

int upd_member_int(const char* line, const char* name, int* out) {
    const char* from = line;
    for (const char* v; (v = next_value(name, &from)) != nullptr;) {
        if (*v < '0' || *v > '9') continue;
        long long x = 0;
        for (; *v >= '0' && *v <= '9'; v++)
            if (x <= INT_MAX) x = x * 10 + (*v - '0');
        *out = x > INT_MAX ? INT_MAX : (int)x;
        return 1;
    }
    return 0;
}

void upd_progress_init(UpdProgress* p) {
    p->steps = 8;
    p->finished = 0;
    strcpy(p->step, "check");
}

namespace {

// The plan's "run" array: its commas + 1 when it is not empty; -1 when there is none to count.
int plan_steps(const char* line) {
    const char* from = line;
    for (const char* v; (v = next_value("run", &from)) != nullptr;) {
        if (*v != '[') continue;
        int commas = 0, empty = 1;
        for (const char* p = v + 1; *p; p++) {
            if (*p == ']') return empty ? -1 : commas + 1;
            if (*p == ',') commas++;
            if (*p != ' ' && *p != '\t') empty = 0;
        }
        return -1;
    }
    return -1;
}

int clamp_percent(int v) { return v < 0 ? 0 : v > 100 ? 100 : v; }

}  // namespace

int upd_progress_line(UpdProgress* p, const char* line, int* percent) {
    char type[32];
    if (!strchr(line, '{') || !upd_member_str(line, "type", type, sizeof type)) return 0;
    const int steps = p->steps > 1 ? p->steps : 1;
    if (strcmp(type, "plan") == 0) {
        const int n = plan_steps(line);
        if (n > 0) p->steps = n;
        return 0;
    }
    if (strcmp(type, "step") == 0) {
        char name[32] = "", state[32] = "";
        upd_member_str(line, "step", name, sizeof name);
        upd_member_str(line, "state", state, sizeof state);
        if (name[0]) strcpy(p->step, name);
        if (strcmp(state, "done") == 0 || strcmp(state, "skipped") == 0) p->finished++;
        *percent = clamp_percent(25 + (int)((long long)p->finished * 70 / steps));
        return 1;
    }
    if (strcmp(type, "progress") == 0) {
        int done = 0, total = 0;
        upd_member_int(line, "done", &done);
        upd_member_int(line, "total", &total);
        if (total < 1) return 0;
        double part = (double)done / total;
        if (part > 1) part = 1;
        *percent = clamp_percent(25 + (int)((p->finished + part) * 70 / steps));
        return 1;
    }
    return 0;
}

const char* friendly_step(const char* name) {
    static const struct {
        const char* step;
        const char* text;
    } k_steps[] = {
        {"check", "Checking system and game files..."},
        {"extract", "Extracting game files..."},
        {"fonts", "Preparing system fonts..."},
        {"lift", "Translating game code (main/sdk)..."},
        {"capture", "Capturing dynamic module (nro)..."},
        {"lift-nro", "Translating dynamic module..."},
        {"shaders", "Translating shaders..."},
        {"build", "Building updated executable..."},
        {"dlss", "Checking DLSS library..."},
        {"finish", "Finalizing update..."},
    };
    for (const auto& s : k_steps)
        if (strcmp(name, s.step) == 0) return s.text;
    return "Applying update...";
}
