// The write watch in a real boot: kez-vantor boots the sample game with KEZ_WATCH on the word its
// watch scenario writes twice from translated code. Where hardware breakpoints fire, both writes
// are logged naming the writer's translated function; on machines whose breakpoints never fire
// (virtual machines, the CI's among them) the watch says it could not be set up. The run ends
// normally either way.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run_util.h"

#include "../sample/watch_scenario.h"

namespace {

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

TEST(DiagBoot, WatchedWordWrittenTwice) {
    const std::string env = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_WATCH) + " KEZ_WATCH=" + hex(WATCH_WORD).substr(2);
    const ProgramRun r = run_program(bin_dir(), "--boot", env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
    if (r.err.find("[RED] watch: the hardware watchpoints could not be set up") != std::string::npos) {
        EXPECT_EQ(r.err.find("watch: writes to"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(" write " + hex(WATCH_WORD)), std::string::npos) << r.err;
        GTEST_SKIP() << "this machine's breakpoints do not fire";
    }
    EXPECT_NE(r.err.find("watch: writes to " + hex(WATCH_WORD) + ".." + hex(WATCH_WORD + 8) + " from frame 0"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" write " + hex(WATCH_WORD) + " = 3f8000003f800000 (1 1) by " + hex(WATCH_WRITER) + " (+"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" write " + hex(WATCH_WORD) + " = 4000000040000000 (2 2) by " + hex(WATCH_WRITER) + " (+"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count(r.err, " write " + hex(WATCH_WORD)), 2u) << r.err;
}

}  // namespace
