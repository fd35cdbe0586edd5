// Override rows bind to the game's imports by mangled name, so a wrong mangling never binds with
// the real game: each row must be registered and demangle to the signature of the SDK function
// it replaces.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "hostfn.h"

inline void expect_override_row(const char* mangled, const char* signature) {
    EXPECT_NE(hostfn_override(mangled), nullptr) << signature;
    int status = -1;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    EXPECT_EQ(status, 0) << mangled;
    EXPECT_STREQ(d, signature) << mangled;
    free(d);
}

// An override called the way the game calls it, with a register record of its own on the calling
// thread: x0 onwards from `args`, x30 the return address it sees; x0 afterwards, all ones (and a
// failure) when the name has no row.
inline uint64_t call_override(const char* mangled, std::initializer_list<uint64_t> args, uint64_t x30 = 0) {
    const GuestFn fn = hostfn_override(mangled);
    if (!fn) {
        ADD_FAILURE() << "no override " << mangled;
        return ~0ull;
    }
    alignas(64) Cpu c{};
    int i = 0;
    for (uint64_t a : args) c.x[i++] = a;
    c.x[30] = x30;
    fn(&c);
    return c.x[0];
}
