// The sample game's frame scenario run by kez-vantor on lavapipe with frame 2 dumped into
// <tmp>/d (the profile in <tmp>/profile), the game window at its smallest (its pictures are not
// looked at). Pipelines build as draws ask for them, so that the frame's draw is never skipped
// while its pipeline builds.
// The window's pictures are scaled bilinearly: no case here looks at them, and FSR's compute passes
// on lavapipe were half of a run's CPU time (FSR has tests of its own).
#pragma once

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "run_util.h"

#include "../sample/frame_scenario.h"

inline ProgramRun run_frame_dump(const std::filesystem::path& tmp) {
    return run_program(bin_dir(), "--boot --profile '" + (tmp / "profile").string() + "'",
                       "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 KEZ_GPU=vulkan "
                       "KEZ_WINDOW_SIZE=640x360 KEZ_UPSCALER=bilinear KEZ_VSYNC_HZ=240 KEZ_PIPE_SYNC=1 KEZ_DUMP=2 KEZ_DUMP_DIR='" +
                           (tmp / "d").string() +
                           "' KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_FRAME));
}

// The run above once for the tests that check it: where ctest names a folder for it
// (KEZ_FRAME_DUMP_SHARED, removed at the start of each ctest run), the first test to come runs the
// program into that folder under a lock and keeps its exit code and standard error there, and the
// others read them. Elsewhere the test runs it into tmp. tmp becomes the folder used; shared says
// that it is not the caller's to remove.
inline ProgramRun frame_dump_run(std::filesystem::path& tmp, bool& shared) {
    const char* dir = std::getenv("KEZ_FRAME_DUMP_SHARED");
    shared = dir && *dir;
    if (!shared) return run_frame_dump(tmp);
    tmp = dir;
    std::filesystem::create_directories(tmp);
    const int lock = open((tmp / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) close(lock);
        return {-1, "cannot lock " + (tmp / "lock").string()};
    }
    const std::filesystem::path code = tmp / "code.txt", err = tmp / "err.txt";
    ProgramRun r{};
    if (std::filesystem::exists(code)) {
        r.code = std::stoi(slurp(code));
        r.err = slurp(err);
    } else {
        r = run_frame_dump(tmp);
        std::ofstream(err, std::ios::binary) << r.err;
        std::ofstream(code) << r.code;
    }
    close(lock);
    return r;
}
