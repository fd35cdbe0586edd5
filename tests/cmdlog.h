// The command log of the tests and benches: every command the recorder's wrappers (rc_ and rec_)
// receive, with its arguments, instead of reaching Vulkan. A target links it with
// kez_use_cmdlog(target) (tests/CMakeLists.txt), which wraps each wrapper at link time, so the
// runtime's own code is unchanged; while the log is off the wrappers work as they always do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CmdLogEntry {
    const char* name;             // the Vulkan command's name ("vkCmdSetCullMode")
    std::vector<uint64_t> args;   // scalars in order; arrays element by element (see cmdlog.cpp)
    const void* fn;               // the entry point a rec_ wrapper was handed, else null
};

// From now on the wrappers log instead of calling Vulkan: keep 1 keeps every entry, keep 0 only
// counts them (the no-op log of the benches). Clears what was logged.
void cmdlog_start(int keep);
// The wrappers call Vulkan again.
void cmdlog_stop();
// The entries logged since the last start or take, and clears them.
std::vector<CmdLogEntry> cmdlog_take();
// Commands logged since the last start (kept or counted).
uint64_t cmdlog_count();
// One line per entry: the name and its arguments in decimal, separated by spaces.
std::string cmdlog_text(const std::vector<CmdLogEntry>& log);
// The entries of the command name.
int cmdlog_count_of(const std::vector<CmdLogEntry>& log, const char* name);
// The command names in order without their "vkCmd", pipeline barriers as "B", each followed by a
// space: "BeginRendering Draw EndRendering B CopyBuffer B ".
std::string cmdlog_names(const std::vector<CmdLogEntry>& log);
