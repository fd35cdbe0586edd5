// Override rows bind to the game's imports by mangled name, so a wrong mangling never binds with
// the real game: each row must be registered and demangle to the signature of the SDK function
// it replaces.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "hostfn.h"

inline void expect_override_row(const char* mangled, const char* signature) {
    EXPECT_NE(hostfn_override(mangled), nullptr) << signature;
    int status = -1;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    EXPECT_EQ(status, 0) << mangled;
    EXPECT_STREQ(d, signature) << mangled;
    free(d);
}
