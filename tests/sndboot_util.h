// Shared by the renderer's boot tests: kez-vantor boots one of the sample game's audren scenarios
// in a folder of its own, stereo on SDL's disk driver (the capture) with the raw dump of every
// rendered period on.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_util.h"

namespace sndboot {

struct Boot {
    std::filesystem::path dir, capture, dump;
    ProgramRun run;
};

// Boots scenario in a fresh own_temp_dir(name); the caller removes b.dir when it passes.
inline Boot boot(const std::string& name, uint32_t scenario) {
    Boot b;
    b.dir = own_temp_dir(name);
    std::filesystem::remove_all(b.dir);
    std::filesystem::create_directories(b.dir);
    b.capture = b.dir / "capture.raw";
    b.dump = b.dir / "dump.raw";
    b.run = run_program(bin_dir(), "--boot --profile '" + (b.dir / "profile").string() + "'",
                        "KEZ_AUDIO_CHANNELS=stereo SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + b.capture.string() +
                            "' KEZ_AUDIO_DUMP='" + b.dump.string() +
                            "' KEZ_SAMPLE_SCENARIO=" + std::to_string(scenario));
    return b;
}

// The samples of a raw float file.
inline std::vector<float> floats(const std::filesystem::path& p) {
    const std::string bytes = slurp(p);
    std::vector<float> f(bytes.size() / 4);
    memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
}

}  // namespace sndboot
