// The folder of a test program's own files under the build: test-runs/<program>/ beside bin/. The
// pipeline files of its children and of the programs it runs in bin/ land there, not beside the
// executables, where every test would share them and a child ended while it writes one would
// leave its temporary file.
#pragma once

#include <string>

#include "platform/platform.h"

// The folder, made when missing.
inline std::string test_run_dir() {
    char exe[4096];
    const size_t n = plat_exe_path(exe, sizeof exe - 1);
    exe[n] = 0;
    const std::string path(exe);
    const std::string bin = path.substr(0, path.rfind('/'));
    const std::string dir = bin.substr(0, bin.rfind('/')) + "/test-runs/" + path.substr(path.rfind('/') + 1);
    plat_file_mkdir_p(dir.c_str());
    return dir;
}
