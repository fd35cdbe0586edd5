// End to end: kez-vantor boots the sample game with a press script; the game's scenario reads
// player 1's npad through the HID overrides every 2 ms and reports A pressed, then released.
#include <gtest/gtest.h>

#include <string>

#include "run_util.h"

#include "../sample/script_scenario.h"

namespace {

TEST(ScriptBoot, TheGameSeesTheScriptedPressComeAndGo) {
    const ProgramRun r = run_program(bin_dir(), "--boot",
                                     "KEZ_INPUT=none KEZ_OPERATION_MODE=docked KEZ_INPUT_SCRIPT=0.3:A/300 "
                                     "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_SCRIPT));
    ASSERT_EQ(r.code, 0) << r.err;
    const char* const lines[] = {
        "[host] input: 1 scripted presses (KEZ_INPUT_SCRIPT)\n",
        SCRIPT_PRESSED,
        SCRIPT_RELEASED,
        "boot: end nnMain done",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << r.err;
        at = found + 1;
    }
}

}  // namespace
