// The display and system-answers scenario end to end: kez-vantor boots the sample game, whose
// nnMain runs under the runtime's observer; the game opens the display, takes its vsync event,
// loads NVN, asks for friends and its picture, waits for a network-clock task and reads the
// standard shared font from a BFTTF file of the test's own. Each variant stops with its message.
// The by-name scenario calls three functions the loader bound by their qualified names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_util.h"

#include "../sample/byname_scenario.h"
#include "../sample/display_scenario.h"

namespace fs = std::filesystem;

namespace {

// A BFTTF file: constant 0x18029A7F, key 0x5EED0001, a 64-byte font with the TrueType signature.
fs::path font_dir() {
    const fs::path d = own_temp_dir("kez-sys-boot") / "fonts";
    fs::create_directories(d);
    std::vector<uint8_t> b(72);
    const uint32_t key = 0x5EED0001, words[2] = {0x18029A7F, 64};
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i) b[4 * w + i] = (uint8_t)(words[w] >> (24 - 8 * i));
    b[9] = 1;  // 00 01 00 00
    for (size_t i = 12; i < b.size(); ++i) b[i] = (uint8_t)i;
    for (size_t i = 0; i < b.size(); i += 4)
        for (int j = 0; j < 4; ++j) b[i + j] ^= (uint8_t)(key >> (24 - 8 * j));
    std::ofstream(d / "0-standard.bfttf", std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
    return d;
}

ProgramRun run(uint32_t scenario) {
    const std::string env = "KEZ_SAMPLE_SCENARIO=" + std::to_string(scenario) + " KEZ_SHARED_FONTS='" +
                            font_dir().string() + "' KEZ_OUTPUT_RES=1080";
    return run_program(bin_dir(), "--boot", env);
}

TEST(SysBoot, ScenarioRunsUnderTheNnMainObserver) {
    const ProgramRun r = run(SCN_DISPLAY);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> want = {
        "[host] ENTER nnMain",
        "[host] nv: graphics work memory ",
        "[host] vi: QueryDisplayBufferMaxResolution: 1 (1920x1080)",
        "[host] boot: nvn " DSP_NVN_NAME " from ",
        "[host] pl: shared font 0 (standard.bfttf): 64 bytes from ",
        "[host] RETURN nnMain",
        "[host] boot: end nnMain returned",
    };
    size_t at = 0;
    for (const std::string& w : want) {
        const size_t found = r.err.find(w, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << w << "\n" << r.err;
        if (found != std::string::npos) at = found;
    }
    fs::remove_all(font_dir().parent_path());
}

TEST(SysBoot, VariantsStopWithTheirMessages) {
    const struct {
        uint32_t scenario;
        const char* message;
    } cases[] = {
        {SCN_DISPLAY_CLOCK_TASKS, "FATAL: time: more than 8 network clock tasks"},
        {SCN_DISPLAY_AOC, "FATAL: aoc: ListAddOnContent range -1+4"},
        {SCN_DISPLAY_FONT_STATE, "FATAL: nn::pl::GetSharedFontLoadState: invalid shared font type 6"},
        {SCN_DISPLAY_INIT_CHECK, "graphics are not initialised (no nv::InitializeGraphics yet)"},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(c.scenario);
        EXPECT_EQ(r.code, 70) << c.scenario << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.scenario << "\n" << r.err;
        EXPECT_NE(r.err.find("[host] ENTER nnMain"), std::string::npos) << c.scenario;
    }
    fs::remove_all(font_dir().parent_path());
}

}  // namespace

TEST(SysBoot, ByNameScenarioReachesItsRowsThroughTheDispatch) {
    const ProgramRun r = run_program(bin_dir(), "--boot", "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_BY_NAME));
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> want = {
        "[host] loader: 20 symbols of the modules bound by name (20 of ",
        "[host] vi: layer HDR metadata from 0x20001007c0: 0x",
        " 0 0 / 1 0.5 0.25\n",
        NAM_REPORT_PREFIX "SetLayerNextHdrAdjustableBezierMetadata 0, GetRequiredMemorySize 0x1000, "
                          "CheckProfanityWords 0 (result word untouched)\n",
        "[host] boot: end nnMain done",
    };
    size_t at = 0;
    for (const std::string& w : want) {
        const size_t found = r.err.find(w, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << w << "\n" << r.err;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r.err.find("is unresolved"), std::string::npos) << r.err;
}
