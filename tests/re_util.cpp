/*
 * Wraps std::regex in plain string calls and a GoogleTest matcher built on the same search. Each
 * search, match or replace compiles its pattern anew, and a malformed pattern throws
 * std::regex_error.
 */
#include "re_util.h"

#include <regex>

namespace {

void keep_groups(const std::smatch& m, std::vector<std::string>* groups) {
    if (!groups) return;
    groups->clear();
    // str() copies the text out, since m holds only iterators into the searched string. "(a)|(b)"
    // on "b" gives {"b", "", "b"}.
    for (const auto& g : m) groups->push_back(g.str());
}

}  // namespace

bool re_search(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
    std::smatch m;
    // Without a match, groups keeps its old contents.
    if (!std::regex_search(text, m, std::regex(pattern))) return false;
    keep_groups(m, groups);
    return true;
}

bool re_match(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(pattern))) return false;
    keep_groups(m, groups);
    return true;
}

std::string re_replace(const std::string& text, const std::string& pattern, const std::string& with) {
    // Text without a match comes back unchanged.
    return std::regex_replace(text, std::regex(pattern), with);
}

namespace {

class OutputMatcher : public ::testing::MatcherInterface<const std::string&> {
public:
    explicit OutputMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
    bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
        return re_search(text, pattern_);
    }
    void DescribeTo(std::ostream* os) const override { *os << "contains regular expression \"" << pattern_ << "\""; }

private:
    std::string pattern_;
};

}  // namespace

::testing::Matcher<const std::string&> re_output(const std::string& pattern) {
    // The returned Matcher owns the new object; the pattern is first compiled when matching.
    return ::testing::MakeMatcher(new OutputMatcher(pattern));
}
