// The sample game's frame scenario run by kez-vantor on lavapipe with frame 2 dumped into
// <tmp>/d (the profile in <tmp>/profile). Pipelines build as draws ask for them, so that the
// frame's draw is never skipped while its pipeline builds.
#pragma once

#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/frame_scenario.h"

inline ProgramRun run_frame_dump(const std::filesystem::path& tmp) {
    return run_program(bin_dir(), "--boot --profile '" + (tmp / "profile").string() + "'",
                       "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 "
                       "KEZ_VSYNC_HZ=240 KEZ_PIPE_SYNC=1 KEZ_DUMP=2 KEZ_DUMP_DIR='" + (tmp / "d").string() +
                           "' KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_FRAME));
}
