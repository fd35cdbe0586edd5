// Fuzz target of the scripted-input parsers: any press script and any command-file line must
// parse without a read outside the text, and what they accept must be usable as it stands: script
// events end no earlier than they start and name only the sixteen buttons; commands have a known
// kind, stick directions of -1, 0 or +1, and an argument that is terminated inside its field,
// not empty where its kind needs one, and holds "=" for a setting change. The first byte picks
// the parser; the rest is copied into a buffer of its exact size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "services/input_script.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool script = data[0] & 1;
    if (script) {
        std::vector<char> text(data + 1, data + size);
        text.push_back(0);
        ScriptEvent ev[SCRIPT_MAX_EVENTS];
        const int n = input_script_parse(text.data(), ev, SCRIPT_MAX_EVENTS);
        check(n >= 0 && n <= SCRIPT_MAX_EVENTS);
        for (int i = 0; i < n; ++i) check(ev[i].until_ns >= ev[i].at_ns && ev[i].mask < 0x10000);
        return 0;
    }
    std::vector<char> line(data + 1, data + size);
    FileCmd c;
    const int r = input_file_parse_line(line.data(), line.size(), &c);
    check(r == FILE_LINE_LONG || r == FILE_LINE_BAD || r == FILE_LINE_SKIP || r == FILE_LINE_CMD);
    if (r != FILE_LINE_CMD) return 0;
    check(c.kind >= FILECMD_PRESS && c.kind <= FILECMD_CFG);
    check(c.sx >= -1 && c.sx <= 1 && c.sy >= -1 && c.sy <= 1 && c.mask < 0x10000);
    check(memchr(c.arg, 0, sizeof c.arg) != nullptr);
    if (c.kind == FILECMD_SHOT || c.kind == FILECMD_SHOTS || c.kind == FILECMD_CFG) check(c.arg[0] != 0);
    if (c.kind == FILECMD_SHOTS) check(c.ms != 0);
    if (c.kind == FILECMD_CFG) check(strchr(c.arg, '=') != nullptr);
    return 0;
}
