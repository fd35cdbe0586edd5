// A case of ThreadSanitizer's set that runs in that build too skips itself in the build that
// leaves the set to it and keeps the set's programs only for their cases that skip there
// (KEZ_TESTS_UBSAN_TOO in tests/CMakeLists.txt): the other build checks it under
// UndefinedBehaviorSanitizer as well, so a second run here would check nothing more.
#pragma once

#if defined(KEZ_TSAN_RUNS_IT) && !defined(__SANITIZE_THREAD__)
#define KEZ_SKIP_WHERE_TSAN_RUNS_IT() GTEST_SKIP() << "runs in the ThreadSanitizer build"
#else
#define KEZ_SKIP_WHERE_TSAN_RUNS_IT() (void)0
#endif
