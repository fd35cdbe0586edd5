// Override rows bind to the game's imports by mangled name, so a wrong mangling never binds with
// the real game: each row must be registered and demangle to the signature of the SDK function
// it replaces. Functions known by qualified name only have by-name rows instead, which must serve
// every plausible mangling of that name.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/hostfn.h"

inline void expect_override_row(const char* mangled, const char* signature) {
    EXPECT_NE(hostfn_override(mangled), nullptr) << signature;
    int status = -1;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    EXPECT_EQ(status, 0) << mangled;
    EXPECT_STREQ(d, signature) << mangled;
    free(d);
}

// A host function called the way the game calls it, with a register record of its own on the
// calling thread: x0 onwards from `args`, x30 the return address it sees; x0 afterwards.
inline uint64_t call_host(GuestFn fn, std::initializer_list<uint64_t> args, uint64_t x30 = 0) {
    alignas(64) Cpu c{};
    int i = 0;
    for (uint64_t a : args) c.x[i++] = a;
    c.x[30] = x30;
    fn(&c);
    return c.x[0];
}

// An override called as above; all ones (and a failure) when the name has no row.
inline uint64_t call_override(const char* mangled, std::initializer_list<uint64_t> args, uint64_t x30 = 0) {
    const GuestFn fn = hostfn_override(mangled);
    if (!fn) {
        ADD_FAILURE() << "no override " << mangled;
        return ~0ull;
    }
    return call_host(fn, args, x30);
}

// A plausible mangling of a function with that qualified name (nested, plain identifiers) and the
// given parameter codes, a const method when konst: mangle_nested("nn::x::F", "Pvm") is
// "_ZN2nn1x1FEPvm".
inline std::string mangle_nested(const char* qualified, const char* params, bool konst = false) {
    std::string m = konst ? "_ZNK" : "_ZN";
    for (const char* p = qualified; *p;) {
        const size_t n = strcspn(p, ":");
        m += std::to_string(n) + std::string(p, n);
        p += n;
        while (*p == ':') ++p;
    }
    return m + "E" + params;
}

// The function of a by-name row: the row keyed `key` serves every one of the manglings (each of
// which must demangle to that name), with one function; null (and a failure) otherwise.
inline GuestFn expect_by_name(const char* key, std::initializer_list<std::string> manglings) {
    GuestFn fn = nullptr;
    for (const std::string& s : manglings) {
        const char* m = s.c_str();
        int status = -1;
        char* d = abi::__cxa_demangle(m, nullptr, nullptr, &status);
        EXPECT_EQ(status, 0) << m;
        const size_t qn = strcspn(key, "(");
        EXPECT_TRUE(d && strncmp(d, key, qn) == 0 && d[qn] == '(') << m << " is " << (d ? d : "?");
        free(d);
        int row = -1;
        const GuestFn f = hostfn_override_by_name(m, &row);
        EXPECT_NE(f, nullptr) << m;
        EXPECT_STREQ(hostfn_table_name(HOSTFN_BY_NAME, row), key) << m;
        if (fn && f != fn) ADD_FAILURE() << m << " binds another function than the other forms of " << key;
        if (!fn) fn = f;
    }
    return fn;
}
