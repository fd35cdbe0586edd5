// Helpers of the device tests: each bring-up runs in a child process of its own, since the device,
// once up, stays up for the life of its process. The child runs on lavapipe with the validation
// layer; a validation error during it, or a "vk validation error" line, fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "test_run_dir.h"
#include "gpu/device/vk_device.h"

inline const char* const LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
inline const char* const VKDEV_VALIDATION_LAYER_JSON = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";

// The driver and the validation layer (their "library_path"s) loaded once into the test program
// before its first child: every child then finds them mapped and relocated, where each bring-up
// would load them again (LLVM's relocations above all, about a quarter of a child's time). The
// child's loader still opens them by name and makes its own instance and device; one that fails
// to load here is loaded by the child as before.
inline void vkdev_preload_libraries() {
    static const bool done = [] {
        for (const char* json : {LAVAPIPE_ICD, VKDEV_VALIDATION_LAYER_JSON}) {
            std::ifstream in(json);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t key = text.find("\"library_path\"");
            if (key == std::string::npos) continue;
            const size_t open = text.find('"', text.find(':', key));
            const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
            if (close == std::string::npos) continue;
            dlopen(text.substr(open + 1, close - open - 1).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        }
        return true;
    }();
    (void)done;
}

struct ChildRun {
    int code;
    std::string err;  // what the child wrote to standard error: its log lines
};

// Checks inside a child: a failed one is printed and makes the child's exit code 1.
inline int& child_failures() {
    static int n;
    return n;
}
#define CHILD_CHECK(cond)                                                                \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);           \
            child_failures()++;                                                          \
        }                                                                                \
    } while (0)

// Runs body in a forked child with KEZ_VK_VALIDATION=1, lavapipe as the only device and the given
// settings (a null value unsets). The child's exit code is 1 when a check failed, 2 when the
// validation error total rose, else 0.
inline ChildRun in_child(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe failed"};
    vkdev_preload_libraries();
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        plat_setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD);
        plat_setenv("KEZ_VK_VALIDATION", "1");
        plat_setenv("KEZ_PIPELINE_CACHE", (test_run_dir() + "/pipeline-cache.bin").c_str());
        for (const auto& kv : env) plat_setenv(kv.first, kv.second);
        const long before = vk_validation_errors_total();
        body();
        const long errors = vk_validation_errors_total() - before;
        if (errors) fprintf(stderr, "validation errors: %ld\n", errors);
        fflush(stderr);
        _exit(child_failures() ? 1 : errors ? 2 : 0);
    }
    close(fds[1]);
    ChildRun r{-1, ""};
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A child that ran cleanly: exit 0 and no validation message logged.
inline void expect_clean(const ChildRun& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("vk validation error"), std::string::npos) << r.err;
}

inline bool has_line(const std::string& err, const std::string& line) {
    return err.find(line + "\n") != std::string::npos;
}
inline bool has_text(const std::string& err, const std::string& text) { return err.find(text) != std::string::npos; }
