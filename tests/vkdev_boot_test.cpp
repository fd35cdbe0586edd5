// The program's own runs on lavapipe: a normal run brings the device up on the boot's prewarm
// thread, with the ASTC decoder's pipelines warmed up, before the guest starts, with no validation
// message, and ends with exit code 0 (the pipeline cache written beside it); a
// device that cannot come up leaves its "vk:" lines and the game still runs; the null back end
// skips the device. The program runs from a copy in a folder of its own (its log file lands beside
// it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "run_util.h"

namespace fs = std::filesystem;

namespace {

const std::string ICD = "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct Install {
    fs::path dir;
    Install() {
        dir = fs::canonical(fs::temp_directory_path()) / ("kez-vkboot-" + std::to_string(plat_process_id()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(bin_dir() / "kez-vantor", dir / "kez-vantor");
        fs::copy_file(bin_dir() / "kez-game.so", dir / "kez-game.so");
    }
    ~Install() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    ProgramRun run(const std::string& env) {
        const std::string game = "--exefs '" + (bin_dir() / "sample-game" / "exefs").string() + "' --romfs '" +
                                 (bin_dir() / "sample-game" / "romfs").string() + "' --profile '" +
                                 (dir / "profile").string() + "'";
        return run_program(dir, game, env);
    }
};

size_t line_at(const std::string& err, const std::string& start) {
    const size_t at = err.find("\n" + start);
    return at == std::string::npos ? at : at + 1;
}

TEST(VkBoot, ANormalRunBringsTheDeviceUpBeforeTheGuestStarts) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    Install inst;
    // The game window at its smallest and 30 frames: what is looked at here comes before them.
    const ProgramRun r =
        inst.run(ICD + " KEZ_GPU=vulkan KEZ_VK_VALIDATION=1 KEZ_WINDOW_SIZE=640x360 KEZ_SAMPLE_FRAMES=30");
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t device = line_at(r.err, "[host] vk: using gpu 0: llvmpipe");
    const size_t preset = line_at(r.err, "[host] cfg: recommended preset (integrated-low, 2048 MiB VRAM): ");
    const size_t guest = line_at(r.err, "[host] boot: guest starts ");
    ASSERT_NE(device, std::string::npos) << r.err;
    ASSERT_NE(preset, std::string::npos) << r.err;
    ASSERT_NE(guest, std::string::npos) << r.err;
    EXPECT_LT(device, guest) << r.err;
    EXPECT_LT(preset, guest) << r.err;
    // The pipeline module comes up with the device, its cache beside the executable, and the exit
    // writes that file.
    const size_t pipes = line_at(r.err, "[host] vk_pipeline: max push descriptors ");
    ASSERT_NE(pipes, std::string::npos) << r.err;
    EXPECT_LT(pipes, guest) << r.err;
    EXPECT_NE(r.err.find("; cache " + (inst.dir / "pipeline-cache.bin").string() + "\n"), std::string::npos) << r.err;
    // So are the ASTC decoder's and encoder's, and their first dispatch.
    const size_t astc = line_at(r.err, "[host] vk: ASTC decoder and BC3 encoder warmed up on the device in ");
    ASSERT_NE(astc, std::string::npos) << r.err;
    EXPECT_LT(astc, guest) << r.err;
    EXPECT_GE(fs::file_size(inst.dir / "pipeline-cache.bin"), 32u);
    // The game's frames go through the Vulkan table to lavapipe.
    EXPECT_NE(r.err.find("sample: window 30 presents"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] vk: the replay walks every submission"), std::string::npos) << r.err;
    EXPECT_NE(slurp(inst.dir / "logs" / "kez.log").find("vk: using gpu 0: llvmpipe"), std::string::npos);
}

// Mend: run without settings, the program booted the sample game but showed nothing and said
// nothing (the run script's KEZ_GPU=vulkan drew the frames). Its own default shows the game on
// the device; a back end it does not know is named, and the default is used.
TEST(VkBoot, WithoutABackEndNamedTheGameIsShownOnTheDevice) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    Install inst;
    // An empty value is no value: the program's own default (the tests' runs get KEZ_GPU=null).
    for (const char* gpu : {" KEZ_GPU=", " KEZ_GPU=vulcan"}) {
        SCOPED_TRACE(gpu);
        const ProgramRun r =
            inst.run(ICD + gpu + " KEZ_VK_VALIDATION=1 KEZ_VSYNC_HZ=240 KEZ_WINDOW_SIZE=640x360 KEZ_SAMPLE_FRAMES=5");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("[host] vk: using gpu 0: llvmpipe"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("sample: window 5 presents"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[host] cfg: KEZ_GPU=vulcan is not one of vulkan, null; vulkan is used\n") !=
                      std::string::npos,
                  strstr(gpu, "vulcan") != nullptr)
            << r.err;
    }
}

// Mend: settings read around the checked readers took, dropped or stopped on values they refuse
// (KEZ_OPERATION_MODE=abc and KEZ_GPU_INDEX=5 stopped the game). Every setting with a list or a
// range, and the others the program checks, set to a value none of them takes: the program reads
// them where it reads them, names the refused ones with what is used, and runs to the game's end.
TEST(VkBoot, EverySettingWithABadValueIsNamedAndTheGameRuns) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const char* bad = "not-a-value";
    std::string env = ICD + " KEZ_VK_VALIDATION=1 KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=5";
    std::vector<std::string> names;
    for (int i = 0; const CfgMeta* m = cfg_meta_at(i); i++)
        if (m->values) names.push_back(m->key);
    for (const char* k : {"GPU", "GPU_INDEX", "WINDOW_SIZE", "AUDIO", "AUDIO_OFF", "DLSS_CHAR_MASK", "STREAM_STUN", "PERF_LOG",
                          "PIPE_WAIT", "FEEDBACK", "PUSH_STAGE", "VS_OUTS"})
        names.push_back(k);
    for (const std::string& k : names) env += " KEZ_" + k + "=" + bad;
    Install inst;
    const ProgramRun r = inst.run(env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sample: window 5 presents"), std::string::npos) << r.err;
    // Those every such run reads, each named with what it uses instead.
    for (const char* k : {"GPU", "GPU_INDEX", "OPERATION_MODE", "GRAPHICS_PRESET", "SMAA", "WINDOW_SIZE", "VOLUME",
                          "AUDIO", "AUDIO_OFF", "ASTC", "MEMORY", "FPS_LIMIT", "FEEDBACK", "PUSH_STAGE", "VS_OUTS"})
        EXPECT_NE(r.err.find(std::string("[host] cfg: KEZ_") + k + "=" + bad + " is "), std::string::npos) << k;
    // No refusal is said without what takes its place.
    for (size_t at = r.err.find("[host] cfg: KEZ_"); at != std::string::npos; at = r.err.find("[host] cfg: KEZ_", at + 1)) {
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        if (line.find("=" + std::string(bad) + " ") == std::string::npos) continue;
        EXPECT_TRUE(line.find(" is used") != std::string::npos || line.find("; it ") != std::string::npos ||
                    line.find("; the ") != std::string::npos)
            << line;
    }
}

TEST(VkBoot, ADeviceThatCannotComeUpStopsTheGamesFirstGraphicsCall) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    Install inst;
    // A driver list that names no driver: no device at all.
    const ProgramRun r = inst.run("VK_ICD_FILENAMES=/nonexistent/icd.json KEZ_GPU=vulkan");
    // The boot goes on without the device; the game's first graphics operation stops the run.
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("\nFATAL: vk: no usable Vulkan device (see the vk: lines above; KEZ_GPU=null runs without a "
                         "GPU)\n"),
              std::string::npos)
        << r.err;
    // The prewarm finds no pipeline module to start, and says so.
    EXPECT_NE(r.err.find("[host] vk_pipeline: prewarm: no pipeline keys (<none>)\n"), std::string::npos) << r.err;
    for (const char* never : {"vk: using gpu", "mem: class", "cfg: recommended preset", "vk_pipeline: max push"})
        EXPECT_EQ(r.err.find(never), std::string::npos) << never << "\n" << r.err;
}

// Mend: a run without a display stopped with "gfx: window creation failed", naming neither what
// is missing nor what to set. (Its device and the game come up first: the window is made with the
// first picture.)
TEST(VkBoot, WithoutADisplayTheStopSaysWhatIsMissingAndWhatToSet) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    Install inst;
    const ProgramRun r = inst.run(ICD + " DISPLAY= KEZ_GPU=vulkan KEZ_SAMPLE_FRAMES=5");
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("\nFATAL: gfx: window creation failed: there is no display to show the game on (DISPLAY is "
                         "not set); run it in a desktop session, set DISPLAY to a running X server (such as Xvfb), or "
                         "set KEZ_GPU=null to run the game without a window\n"),
              std::string::npos)
        << r.err;
}

TEST(VkBoot, TheNullBackEndSkipsTheDevice) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    Install inst;
    const ProgramRun r = inst.run(ICD + " KEZ_GPU=null");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("vk: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sample: window 130 presents"), std::string::npos) << r.err;
}

}  // namespace
