// Regular expressions for the tests, compiled once in re_util.cpp: <regex> costs each file that
// includes it seconds of compiling.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// ECMAScript patterns, as std::regex. re_search finds the pattern anywhere in text, re_match only
// as the whole text. groups, when given, gets the whole match and then each group in order ("" for
// a group that took no part).
bool re_search(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);
bool re_match(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

// text with every match of pattern replaced by with ($1, $2 ... name the groups).
std::string re_replace(const std::string& text, const std::string& pattern, const std::string& with);

// A death test's expectation of the output: an ECMAScript pattern found anywhere in it, read the
// same on every system (GoogleTest's own patterns are POSIX ones on Linux and a small subset
// without brackets, groups or alternatives on Windows).
::testing::Matcher<const std::string&> re_output(const std::string& pattern);
