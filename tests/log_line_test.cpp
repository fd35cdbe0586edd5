// Shape of the lines the log writes: prefix, newline and the 2,047-byte limit.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "start.h"

namespace {

std::string captured(void (*fn)()) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(LogLine, PrefixNewlineAndLengthLimits) {
    struct Case {
        const char* name;
        void (*fn)();
        std::string want;
    };
    static const std::string long_text(3000, 'm');
    const Case cases[] = {
        {"rt_log line", [] { rt_log("cfg: %d keys", 3); }, "[host] cfg: 3 keys\n"},
        {"rt_log empty", [] { rt_log("%s", ""); }, "[host] \n"},
        // 7 bytes of prefix, the first 2,039 bytes of the message, the newline: 2,047 bytes.
        {"rt_log long", [] { rt_log("%s", long_text.c_str()); }, "[host] " + long_text.substr(0, 2039) + "\n"},
        {"rt_logf raw", [] { rt_logf("a=%d ", 1); }, "a=1 "},
        {"rt_logf empty", [] { rt_logf("%s", ""); }, ""},
        {"rt_logf long", [] { rt_logf("%s", long_text.c_str()); }, long_text.substr(0, 2047)},
        {"rt_log_raw", [] { rt_log_raw("x\ny", 3); }, "x\ny"},
        // Mend: a value holding a newline split its line. Control characters are escaped, tabs kept.
        {"rt_log control characters", [] { rt_log("dir %s.", "a\nb\x1b[31m\r\tc\x7f"); },
         "[host] dir a\\x0ab\\x1b[31m\\x0d\tc\\x7f.\n"},
        // An escape that would not fit whole ends the line before it.
        {"rt_log escape at the limit", [] { rt_log("%s\nzz", long_text.substr(0, 2036).c_str()); },
         "[host] " + long_text.substr(0, 2036) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(captured(c.fn), c.want);
    }
}

TEST(LogLine, NoFileBeforeTheLogIsOpened) {
    EXPECT_EQ(rt_log_state(), 0);
    EXPECT_STREQ(rt_log_file(), "");
}

TEST(LogLine, FatalStopExitsWith70WithoutExitHandlers) {
    EXPECT_EXIT(
        {
            std::atexit([] { fputs("exit handler ran\n", stderr); });
            rt_fatal("broken %s", "invariant");
        },
        testing::ExitedWithCode(70), "^FATAL: broken invariant\n$");
}

// Mend: the memory-commit line followed every fatal stop; it is trace-level detail (perf).
TEST(LogLine, TheFatalMemoryCommitLineComesWithThePerfTrace) {
    EXPECT_EXIT(
        {
            rt_trace = RT_TRACE_PERF;
            rt_fatal("broken %s", "invariant");
        },
        testing::ExitedWithCode(70),
        "^FATAL: broken invariant\n\\[host\\] fatal: memory commit: this process [-0-9]+ MB, the system [-0-9]+ of "
        "[-0-9]+ MB\n$");
}

}  // namespace
