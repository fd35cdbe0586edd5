// The font-engine scenario end to end: kez-vantor boots the sample game, whose SDK engine is called
// through its procedure-linkage slots and observed by the runtime.
#include <gtest/gtest.h>

#include <string>

#include "run_util.h"

#include "../sample/font_scenario.h"

namespace {

TEST(FontBoot, EngineRunsUnderTheObservers) {
    const ProgramRun r =
        run_program(bin_dir(), "--boot", "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_FONT) + " KEZ_BUTTON_ICONS=xbox");
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {"font: engine ", "work buffer of 65536 bytes replaced by 524288 bytes of host memory",
                             "font: LoadFont got a BFTTF file start: given the font after its header",
                             "boot: end nnMain done"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

}  // namespace
