// The boot's prewarm in the program's own normal run on lavapipe: before the guest's first
// instruction it starts the device and the pipeline module and says what it found (no pipeline
// keys beside a fresh copy of the program); with the null back end no device starts. The sample
// game runs its ExitProcess scenario, so each run ends right after the boot. The program runs from
// a copy in a folder of its own (its log and pipeline files land beside it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/kern_scenario.h"

namespace fs = std::filesystem;

namespace {

size_t line_at(const std::string& err, const std::string& start) {
    const size_t at = err.find("\n" + start);
    return at == std::string::npos ? at : at + 1;
}

// A copy of the program and the game library in a fresh folder; the run's output.
ProgramRun run_copy(const std::string& env, fs::path* dir) {
    *dir = fs::canonical(fs::temp_directory_path()) / ("kez-vkgame-prewarm-" + std::to_string(plat_process_id()));
    fs::remove_all(*dir);
    fs::create_directories(*dir);
    fs::copy_file(bin_dir() / "kez-vantor", *dir / "kez-vantor");
    fs::copy_file(bin_dir() / "kez-game.so", *dir / "kez-game.so");
    const std::string game = "--exefs '" + (bin_dir() / "sample-game" / "exefs").string() + "' --romfs '" +
                             (bin_dir() / "sample-game" / "romfs").string() + "' --profile '" +
                             (*dir / "profile").string() + "'";
    ProgramRun r = run_program(*dir, game, env + " KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_EXIT));
    return r;
}

}  // namespace

TEST(VkgamePrewarm, TheNormalRunPrewarmsBeforeTheGuestStarts) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    fs::path dir;
    ProgramRun r = run_copy("VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 "
                            "KEZ_GPU=vulkan",
                            &dir);
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t device = line_at(r.err, "[host] vk: using gpu 0: llvmpipe");
    const size_t module = line_at(r.err, "[host] vk_pipeline: max push descriptors ");
    const size_t found = line_at(r.err, "[host] vk_pipeline: prewarm: no pipeline keys (" +
                                            (dir / "pipeline-keys.bin").string() + ")\n");
    const size_t enter = line_at(r.err, "[host] boot: ENTER nn::init::Start at ");
    ASSERT_NE(device, std::string::npos) << r.err;
    ASSERT_NE(module, std::string::npos) << r.err;
    ASSERT_NE(found, std::string::npos) << r.err;
    ASSERT_NE(enter, std::string::npos) << r.err;
    EXPECT_LT(device, found) << r.err;
    EXPECT_LT(module, found) << r.err;
    EXPECT_LT(found, enter) << r.err;
    fs::remove_all(dir);

    r = run_copy("KEZ_GPU=null", &dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(line_at(r.err, "[host] boot: ENTER nn::init::Start at "), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.find("vk: using gpu") != std::string::npos) << r.err;
    EXPECT_FALSE(r.err.find("vk_pipeline:") != std::string::npos) << r.err;
    fs::remove_all(dir);
}
