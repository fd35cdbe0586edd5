// The desktop's opener: what it refuses before anything starts (every address but a plain https
// one, every folder but an absolute path), on each system, through its seam; and what it hands to
// the desktop for the rest, unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

std::vector<std::string> g_handed;
int g_answer;

int seam(const char* target) {
    g_handed.push_back(target);
    return g_answer;
}

struct Seamed : testing::Test {
    void SetUp() override {
        g_handed.clear();
        g_answer = PLAT_OPEN_OK;
        plat_open_seam(seam);
    }
    void TearDown() override { plat_open_seam(nullptr); }
};

TEST_F(Seamed, OnlyAPlainHttpsAddressGoesToTheBrowser) {
    const struct {
        const char* url;
        bool taken;
    } rows[] = {
        {"https://example.invalid/releases/tag/v2", true},
        {"https://example.invalid/b c", true},          // a space stays inside the one argument
        {"https://\xE4\xBE\x8B\xE3\x81\x88.jp/", true},  // a host beyond ASCII
        {"https://h", true},
        {"http://example.invalid/", false},
        {"HTTPS://example.invalid/", false},
        {"file:///etc/passwd", false},
        {"--help", false},
        {" https://example.invalid/", false},
        {"", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"https://?q=1", false},
        {"https://#top", false},
        {"https:// example.invalid", false},
        {"https://example.invalid/\"&calc", false},
        {"https://example.invalid/a\nb", false},
        {"https://example.invalid/a\rb", false},
        {"https://example.invalid/a\tb", false},
        {"https://example.invalid/\x7f", false},
        {"https://example.invalid/\x1b[31m", false},
    };
    for (const auto& r : rows) {
        g_handed.clear();
        EXPECT_EQ(plat_open_url(r.url), r.taken ? PLAT_OPEN_OK : PLAT_OPEN_REFUSED) << r.url;
        if (r.taken) {
            ASSERT_EQ(g_handed.size(), 1u) << r.url;
            EXPECT_EQ(g_handed[0], r.url);
        } else {
            EXPECT_TRUE(g_handed.empty()) << r.url;
        }
    }
    EXPECT_EQ(plat_open_url(nullptr), PLAT_OPEN_REFUSED);
    // The desktop's own failure is passed on as it is.
    g_answer = PLAT_OPEN_FAILED;
    EXPECT_EQ(plat_open_url("https://example.invalid/"), PLAT_OPEN_FAILED);
}

TEST_F(Seamed, OnlyAnAbsoluteFolderGoesToTheFileManager) {
    const struct {
        const char* dir;
        bool taken;
    } rows[] = {
#ifdef _WIN32
        {"C:\\Users\\player\\kez\\log", true},
        {"d:/games/kez/log", true},
        {"\\\\server\\share\\log", true},
        {"/home/player/log", false},
        {"C:relative", false},
        {"C:\\a\nb", false},
        {"C:\\a\"b", false},
#else
        {"/home/player/kez/log", true},
        {"/", true},
        {"/with space/log", true},
        {"C:\\Users\\player", false},
        {"/a\nb", false},
        {"/a\"b", false},
#endif
        {"log", false},
        {"-v", false},
        {"--help", false},
        {"", false},
    };
    for (const auto& r : rows) {
        g_handed.clear();
        EXPECT_EQ(plat_open_folder(r.dir), r.taken ? PLAT_OPEN_OK : PLAT_OPEN_REFUSED) << r.dir;
        if (r.taken) {
            ASSERT_EQ(g_handed.size(), 1u) << r.dir;
            EXPECT_EQ(g_handed[0], r.dir);
        } else {
            EXPECT_TRUE(g_handed.empty()) << r.dir;
        }
    }
    EXPECT_EQ(plat_open_folder(nullptr), PLAT_OPEN_REFUSED);
}

// What the program searches and opens takes an absolute path only: never one that the working
// folder (or a drive's current folder) would complete.
TEST(PlatPath, AbsoluteFromARootOrAShareOnly) {
    const struct {
        const char* path;
        bool absolute;
    } rows[] = {
#ifdef _WIN32
        {"C:\\kez", true}, {"c:/kez", true}, {"\\\\server\\share", true}, {"//server/share", true},
        {"C:kez", false}, {"\\kez", false}, {"/kez", false}, {"1:\\kez", false},
#else
        {"/", true}, {"/usr/bin", true}, {"C:\\kez", false}, {"\\\\server\\share", false},
#endif
        {"kez", false}, {"./kez", false}, {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(plat_path_absolute(r.path), r.absolute ? 1 : 0) << r.path;
    EXPECT_EQ(plat_path_absolute(nullptr), 0);
}

}  // namespace
