// The shared fonts: BFTTF files scrambled with a test key (and with key 0) in a folder of the
// test's own, the stand-in fonts, the header constant the files show, and the fatal stops.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/cfg.h"
#include "core/hostfn.h"
#include "kern_util.h"
#include "services/font_roboto.h"
#include "services/ov_shared_fonts.h"
#include "override_util.h"
#include "run_util.h"

using namespace kt;
namespace fs = std::filesystem;

namespace {

const char* const LOAD_STATE = "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE";
const char* const ADDRESS = "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE";
const char* const SIZE = "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE";

constexpr uint32_t CONSTANT = 0x18029A7F;  // the test files' header constant

uint64_t call(const char* sym, uint64_t a0) {
    alignas(64) Cpu c{};
    c.x[0] = a0;
    c.x[30] = 0x1004;
    hostfn_override(sym)(&c);
    return c.x[0];
}

void put_be(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

// A stand-in font: the signature, then bytes that differ from word to word.
std::vector<uint8_t> font(uint32_t sig, size_t n) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = (uint8_t)(i * 7 + 3);
    put_be(f, 0, sig);
    return f;
}

std::vector<uint8_t> bfttf(const std::vector<uint8_t>& plain, uint32_t key, uint32_t size_field) {
    std::vector<uint8_t> b(plain.size() + 8);
    put_be(b, 0, CONSTANT);
    put_be(b, 4, size_field);
    if (!plain.empty()) memcpy(b.data() + 8, plain.data(), plain.size());
    uint8_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = (uint8_t)(key >> (24 - 8 * i));
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        for (int j = 0; j < 4; ++j) b[i + j] ^= k[j];
    return b;
}

fs::path fonts_dir() {
    const fs::path d = own_temp_dir("kez-sys-fonts");
    fs::create_directories(d);
    return d;
}

void write(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary);
    f.write((const char*)b.data(), (std::streamsize)b.size());
}

struct SysFonts : testing::Test {
    void SetUp() override {
        setup();
        ov_shared_fonts_test_reset();
        for (const auto& e : fs::directory_iterator(fonts_dir())) fs::remove(e.path());
        cfg_set("SHARED_FONTS", fonts_dir().c_str());
        cfg_set("SHARED_FONT_TTF", nullptr);
    }
    static void TearDownTestSuite() { fs::remove_all(fonts_dir()); }
};
// The kernel's threads (setup()) run while a death test's child is made: each child starts
// afresh, or one forked while such a thread held a lock could wait for it for ever.
struct SysFontsDeathTest : SysFonts {
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SysFonts::SetUp();
    }
};

TEST(SysFontsRows, NamesDemangleToTheirSignatures) {
    expect_override_row(LOAD_STATE, "nn::pl::GetSharedFontLoadState(nn::pl::SharedFontType)");
    expect_override_row(ADDRESS, "nn::pl::GetSharedFontAddress(nn::pl::SharedFontType)");
    expect_override_row(SIZE, "nn::pl::GetSharedFontSize(nn::pl::SharedFontType)");
    expect_override_row("_ZN2nn2pl21RequestSharedFontLoadENS0_14SharedFontTypeE",
                        "nn::pl::RequestSharedFontLoad(nn::pl::SharedFontType)");
}

TEST_F(SysFonts, ScrambledFileIsUnscrambledWithItsOwnKey) {
    const struct {
        uint32_t sig, key;
        size_t n;
    } cases[] = {
        {FONT_SIG_TTF, 0x49621806, 4096},
        {FONT_SIG_OTTO, 0xA5A5F00F, 1001},  // a last partial word stays as it is
        {FONT_SIG_TTF, 0, 64},              // key 0: no XOR at all
    };
    for (const auto& c : cases) {
        ov_shared_fonts_test_reset();
        const std::vector<uint8_t> plain = font(c.sig, c.n);
        std::vector<uint8_t> file = bfttf(plain, c.key, (uint32_t)c.n);
        write(fonts_dir() / "0-standard.bfttf", file);
        const uint64_t at = call(ADDRESS, 0);
        ASSERT_NE(at, 0u);
        EXPECT_EQ(at % 8, 0u);
        EXPECT_EQ(call(SIZE, 0), c.n);
        const uint8_t* got = (const uint8_t*)(uintptr_t)at;
        const size_t whole = (c.n + 8) / 4 * 4 - 8;
        EXPECT_EQ(memcmp(got, plain.data(), whole), 0) << c.key;
        EXPECT_EQ(memcmp(got + whole, file.data() + 8 + whole, c.n - whole), 0) << "partial word";
        // The header holds the constant and the size, and the constant is what the file showed.
        const std::vector<uint8_t> head = bfttf({}, 0, (uint32_t)c.n);
        EXPECT_EQ(memcmp(got - 8, head.data(), 8), 0);
        EXPECT_EQ(ov_bfttf_constant(), CONSTANT);
        EXPECT_EQ(ov_bfttf_size(file.data(), file.size()), c.n);
    }
    EXPECT_EQ(call(LOAD_STATE, 5), 1u);
}

TEST_F(SysFonts, BfttfSizeRefusesWhatIsNoBfttf) {
    const std::vector<uint8_t> good = bfttf(font(FONT_SIG_TTF, 32), 0x1234, 32);
    EXPECT_EQ(ov_bfttf_size(good.data(), good.size()), 32u);
    EXPECT_EQ(ov_bfttf_size(good.data(), good.size() - 1), 0u);
    EXPECT_EQ(ov_bfttf_size(good.data(), 11), 0u);
    EXPECT_EQ(ov_bfttf_size(nullptr, 40), 0u);
    const std::vector<uint8_t> wrong_sig = bfttf(font(0x12345678, 32), 0x1234, 32);
    EXPECT_EQ(ov_bfttf_size(wrong_sig.data(), wrong_sig.size()), 0u);
}

TEST_F(SysFonts, MissingFilesGetTheHostFontOrTheEmbeddedOne) {
    // The host font, when there is one.
    const int64_t host = plat_file_size(FONT_HOST_TTF);
    if (host > 12) {
        EXPECT_EQ(call(SIZE, 1), (uint64_t)host);
        const uint8_t* at = (const uint8_t*)(uintptr_t)call(ADDRESS, 1);
        const std::string bytes = slurp(FONT_HOST_TTF);
        EXPECT_EQ(memcmp(at, bytes.data(), bytes.size()), 0);
    }
    // Without it: the embedded Roboto Medium, each type in its own block, the plain header first.
    ov_shared_fonts_test_reset();
    cfg_set("SHARED_FONT_TTF", (fonts_dir() / "no-such.ttf").c_str());
    std::vector<uint64_t> seen;
    for (uint64_t t = 0; t < 6; ++t) {
        const uint64_t at = call(ADDRESS, t);
        EXPECT_EQ(call(SIZE, t), font_roboto_ttf_size()) << t;
        EXPECT_EQ(memcmp((const void*)(uintptr_t)at, font_roboto_ttf(), font_roboto_ttf_size()), 0) << t;
        const std::vector<uint8_t> head = bfttf({}, 0, (uint32_t)font_roboto_ttf_size());
        std::vector<uint8_t> expect(8);
        put_be(expect, 0, ov_bfttf_constant());
        put_be(expect, 4, (uint32_t)font_roboto_ttf_size());
        EXPECT_EQ(memcmp((const void*)(uintptr_t)(at - 8), expect.data(), 8), 0) << t;
        for (uint64_t s : seen) EXPECT_NE(s, at);
        seen.push_back(at);
    }
}

// A KEZ_SHARED_FONT_TTF that cannot serve (no font inside, a FIFO that would block a reader, a
// folder) is named in one line for the whole run, and the embedded Roboto Medium stands in for
// every type; nothing stops or waits.
TEST_F(SysFonts, UnusableStandInIsNamedOnceThenEmbedded) {
    const fs::path garbage = fonts_dir() / "garbage.ttf", fifo = fonts_dir() / "fifo.ttf";
    std::vector<uint8_t> junk(4096);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = (uint8_t)(i * 13 + 5);
    write(garbage, junk);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        fs::path path;
        const char* why;
    } cases[] = {{garbage, "no TrueType or OpenType signature"},
                 {fifo, "cannot be read"},
                 {fonts_dir(), "cannot be read"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        ov_shared_fonts_test_reset();
        cfg_set("SHARED_FONT_TTF", k.path.c_str());
        const std::string err = stderr_of([] {
            for (uint64_t t = 0; t < 6; ++t) {
                EXPECT_EQ(call(SIZE, t), font_roboto_ttf_size()) << t;
                EXPECT_EQ(memcmp((const void*)(uintptr_t)call(ADDRESS, t), font_roboto_ttf(), font_roboto_ttf_size()), 0);
            }
        });
        const std::string line = "[RED] pl: KEZ_SHARED_FONT_TTF " + k.path.string() + ": " + k.why +
                                 "; the embedded Roboto-Medium.ttf stands in\n";
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "once per run: " << err;
        EXPECT_NE(err.find("stand-in <embedded Roboto-Medium.ttf>"), std::string::npos) << err;
    }
}

// A firmware font file that is there but cannot be read (no read permission, for a user without
// root's override) takes the stand-in, and the stand-in's line says why.
TEST_F(SysFontsDeathTest, UnreadableFirmwareFileTakesTheStandIn) {
    const fs::path file = fonts_dir() / "0-standard.bfttf";
    write(file, bfttf(font(FONT_SIG_TTF, 64), 0x1234, 64));
    fs::permissions(file, fs::perms::none);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
            const uint64_t size = call(SIZE, 0);
            fprintf(stderr, "size %s\n", size == 64 ? "of the file" : "of a stand-in");
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "pl: shared font 0 \\(standard.bfttf\\): stand-in .* bytes; firmware font .*0-standard.bfttf cannot be read\\)\n"
        "(.|\n)*size of a stand-in");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SysFontsEmbedded, RobotoIsTheRealFile) {
    // The font from the build's package, whole: its true size and a TrueType signature.
    ASSERT_GT(font_roboto_ttf_size(), 100000u);
    EXPECT_NE(font_roboto_ttf_size(), 162588u);
    const uint8_t sig[4] = {0, 1, 0, 0};
    EXPECT_EQ(memcmp(font_roboto_ttf(), sig, 4), 0);
}

TEST_F(SysFontsDeathTest, BrokenFilesStop) {
    write(fonts_dir() / "2-chinese-simplified-extension.bfttf", std::vector<uint8_t>(11, 0));
    EXPECT_EXIT(call(ADDRESS, 2), testing::ExitedWithCode(70),
                "FATAL: nn::pl: shared font .*2-chinese-simplified-extension.bfttf: size 11");
    write(fonts_dir() / "3-chinese-traditional.bfttf", bfttf(font(FONT_SIG_TTF, 64), 0x77, 65));
    EXPECT_EXIT(call(SIZE, 3), testing::ExitedWithCode(70),
                "FATAL: nn::pl: shared font .*3-chinese-traditional.bfttf is not a BFTTF font");
}

TEST_F(SysFontsDeathTest, TypeAboveFiveStops) {
    EXPECT_EXIT(call(LOAD_STATE, 6), testing::ExitedWithCode(70),
                "FATAL: nn::pl::GetSharedFontLoadState: invalid shared font type 6");
    EXPECT_EXIT(call(ADDRESS, 0xFFFFFFFF), testing::ExitedWithCode(70),
                "FATAL: nn::pl::GetSharedFontAddress: invalid shared font type 4294967295");
    EXPECT_EXIT(call(SIZE, 7), testing::ExitedWithCode(70),
                "FATAL: nn::pl::GetSharedFontSize: invalid shared font type 7");
}

}  // namespace
