// The loader's binding by qualified name: symbols in several manglings of one name (other
// parameter lists, a const method, a definition of the module's own) bind to that name's row,
// an exact mangled row still wins, a look-alike name stays a strong unresolved import, and the
// log and the loader report count what was bound by name. Loading happens once per process, so
// every load runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exefs_sample.h"
#include "core/game_host.h"
#include "core/host.h"
#include "core/hostfn.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "re_util.h"
#include "run_util.h"
#include "sample_game.h"

namespace ldr_names_test {

namespace {

constexpr uint64_t BY_NAME = 0x4e414d45, EXACT = 0x45584143, BOX = 0x424f58;
void ov_named(Cpu* c) { c->x[0] = BY_NAME; }
void ov_exact(Cpu* c) { c->x[0] = EXACT; }
void ov_box(Cpu* c) { c->x[0] = BOX; }
}  // namespace
RT_OVERRIDE_NAMED("kezt::ldr::Named", ov_named);
RT_OVERRIDE_NAMED("kezt::ldr::Box::Named", ov_box);
RT_OVERRIDE("_ZN4kezt3ldr5NamedEi", ov_exact);

namespace {

// kezt::ldr::Named(), Named(void*, unsigned long), Named(kezt::ldr::Config const&), Named(int) and
// kezt::ldr::Box::Named() const; kezt::ldr::NamedFoo() looks alike.
const char* const PLAIN = "_ZN4kezt3ldr5NamedEv";
const char* const BUFFER = "_ZN4kezt3ldr5NamedEPvm";
const char* const CONFIG = "_ZN4kezt3ldr5NamedERKNS0_6ConfigE";
const char* const EXACT_FORM = "_ZN4kezt3ldr5NamedEi";
const char* const CONST_METHOD = "_ZNK4kezt3ldr3Box5NamedEv";
const char* const LOOK_ALIKE = "_ZN4kezt3ldr8NamedFooEv";

constexpr uint64_t D = SAMPLE_DATA_OFF;

XSym import(const char* name) {
    XSym s;
    s.name = name;
    return s;
}

struct Custom {
    XModule main, sdk;
    std::string dir;
};

// main refers to every form, PLAIN also through a procedure-linkage slot; sdk defines BUFFER
// and refers to it itself.
Custom custom_exefs() {
    XSym own;
    own.name = BUFFER, own.defined = true, own.value = 0x600, own.size = 8;
    Custom c;
    c.main = sample_main_module({import(PLAIN), import(BUFFER), import(CONFIG), import(EXACT_FORM),
                                 import(CONST_METHOD), import(LOOK_ALIKE)},
                                {XRel{D + 0x940, 1025, PLAIN}, XRel{D + 0x948, 1025, BUFFER},
                                 XRel{D + 0x950, 257, CONFIG}, XRel{D + 0x958, 1025, EXACT_FORM},
                                 XRel{D + 0x960, 1025, CONST_METHOD}, XRel{D + 0x968, 1025, LOOK_ALIKE}},
                                {XRel{0, 1026, PLAIN}});
    c.sdk = sample_sdk_module({own}, {XRel{D + 0x940, 257, BUFFER}}, {});
    std::vector<SampleFile> files;
    std::string why;
    EXPECT_TRUE(sample_exefs_of(c.main, c.sdk, &files, &why)) << why;
    c.dir = own_temp_dir("kez-ldr-names-exefs").string();
    std::filesystem::create_directories(c.dir);
    for (const SampleFile& f : files)
        std::ofstream(c.dir + "/" + f.name, std::ios::binary).write((const char*)f.bytes.data(), f.bytes.size());
    return c;
}

uint64_t slot(uint64_t base, uint64_t off) {
    uint64_t v;
    memcpy(&v, (const void*)(uintptr_t)(base + off), 8);
    return v;
}

#define CHECK_OR_EXIT(cond)                                                   \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            exit(1);                                                          \
        }                                                                     \
    } while (0)

// x0 after a guest branch to addr.
uint64_t call(uint64_t addr) {
    alignas(64) static Cpu cpu;
    cpu = Cpu{};
    cpu.pc = addr;
    cpu.x[30] = SAMPLE_MAIN_BASE + 0x20c;
    rt_dispatch(&cpu);
    return cpu.x[0];
}

bool named(uint64_t addr, const char* name) { return hostfn_name(addr) && !strcmp(hostfn_name(addr), name); }

void child_bindings(const Custom& c) {
    game_host_load();
    mem_init();
    ldr_use_digests(exefs_digests(c.dir)->rows, 3);
    CHECK_OR_EXIT(ldr_load(c.dir.c_str()) == 2);
    hostfn_seal();
    const uint64_t mb = SAMPLE_MAIN_BASE, sb = SAMPLE_SDK_BASE;
    // Every form binds to the name's row, in a slot named by its own symbol.
    const struct {
        uint64_t off;
        const char* name;
        uint64_t answer;
    } bound[] = {
        {D + 0x940, PLAIN, BY_NAME},          {D + 0x948, BUFFER, BY_NAME},   {D + 0x950, CONFIG, BY_NAME},
        {D + 0x958, EXACT_FORM, EXACT},       {D + 0x960, CONST_METHOD, BOX},
        {c.main.plt[3].offset, PLAIN, BY_NAME},
    };
    for (const auto& b : bound) {
        const uint64_t addr = slot(mb, b.off);
        CHECK_OR_EXIT(named(addr, b.name));
        CHECK_OR_EXIT(call(addr) == b.answer);
    }
    // One slot per symbol, the data reference and the procedure-linkage slot alike.
    CHECK_OR_EXIT(slot(mb, D + 0x940) == slot(mb, c.main.plt[3].offset));
    // The defining module's own reference binds to the same host function.
    CHECK_OR_EXIT(slot(sb, D + 0x940) == slot(mb, D + 0x948));
    CHECK_OR_EXIT(ldr_symbol(BUFFER) == sb + 0x600);
    // The look-alike is an unresolved import.
    CHECK_OR_EXIT(named(slot(mb, D + 0x968), LOOK_ALIKE));
    fprintf(stderr, "names ok\n");
    exit(0);
}

TEST(LdrNames, FormsOfOneNameBindToItsRow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Custom c = custom_exefs();
    // Four symbols of main and one of sdk besides the sample's own twenty (and their twenty rows):
    // the procedure-linkage slot adds none.
    EXPECT_EXIT(child_bindings(c), ::testing::ExitedWithCode(0),
                "main: strong import _ZN4kezt3ldr8NamedFooEv is unresolved(.|\n)*"
                "loader: 25 symbols of the modules bound by name \\(22 of [0-9]+ by-name overrides used\\)"
                "(.|\n)*names ok");
    std::filesystem::remove_all(c.dir);
}

TEST(LdrNames, LookAlikeStopsWhenCalled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Custom c = custom_exefs();
    EXPECT_EXIT(
        {
            game_host_load();
            mem_init();
            ldr_use_digests(exefs_digests(c.dir)->rows, 3);
            ldr_load(c.dir.c_str());
            hostfn_seal();
            call(slot(SAMPLE_MAIN_BASE, D + 0x968));
            exit(0);
        },
        ::testing::ExitedWithCode(70), "FATAL: call to unresolved import _ZN4kezt3ldr8NamedFooEv from main");
    std::filesystem::remove_all(c.dir);
}

// The program's report on the sample game, whose main module imports twenty functions known by
// name only: the rows it bound are counted, the others listed.
TEST(LdrNames, ReportCountsRowsBoundByName) {
    std::string out;
    const std::string cmd = "cd '" + bin_dir().string() + "' && env -i ./kez-vantor --probe-loader 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    const std::string report = "\noverrides by name 20 of [0-9]+ linked, bound to 20 symbols\n";
    const std::string log = "loader: 20 symbols of the modules bound by name \\(20 of [0-9]+ by-name overrides used\\)";
    EXPECT_TRUE(re_search(out, report)) << out;
    EXPECT_TRUE(re_search(out, log)) << out;
    EXPECT_NE(out.find("  override nn::vi::ClearLayerNextHdrContentGamutMetadata (by name) matches no relocation\n"),
              std::string::npos)
        << out;
    for (const char* used : {"nn::vi::SetLayerNextHdrAdjustableBezierMetadata", "nn::streamplay::GetRequiredMemorySize",
                             "nn::ngc::ProfanityFilter::CheckProfanityWords"})
        EXPECT_EQ(out.find(std::string("override ") + used + " (by name)"), std::string::npos) << used;
}

}  // namespace
}  // namespace ldr_names_test
