// The module loader on the sample game's ExeFS: the broken files each stop with their message,
// the probe passes, and loading binds overrides, observers, weak and strong imports and later
// an NRO the way the game expects. Loading happens once per process, so every case runs in a
// child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exefs_sample.h"
#include "core/game_abi.h"
#include "core/game_host.h"
#include "core/host.h"
#include "core/hostfn.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "run_util.h"
#include "sample_game.h"
#include "base/sha256.h"

namespace {

// Rows the binding cases use: one override, and one name in both tables.
void ov_test(Cpu* c) { c->x[0] = 1; }
void obs_test(Cpu* c) { c->x[0] = 2; }
RT_OVERRIDE("test_overridden", ov_test);
RT_OVERRIDE("test_both", ov_test);
RT_OBSERVER("test_both", obs_test);

const char* const BROKEN = "sample-game/broken";

void start_runtime() {
    game_host_load();
    mem_init();
}

// Runs a shell command in the bin folder, returning its output and exit code.
struct Proc {
    std::string out;
    int code;
};
Proc run(const std::string& cmd) {
    Proc r{"", -1};
    FILE* p = popen((cmd + " 2>&1; echo \"exit=$?\"").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    pclose(p);
    const size_t at = r.out.rfind("exit=");
    if (at != std::string::npos) r.code = atoi(r.out.c_str() + at + 5);
    return r;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct BrokenCase {
    const char* variant;
    const char* message;  // extended regular expression
};

TEST_F(Loader, EachBrokenFileStopsWithItsMessage) {
    const BrokenCase cases[] = {
        {"wrong_magic", "FATAL: loader: main is not an NSO\n"},
        {"segment_outside", "FATAL: loader: main segment 0 lies outside the file\n"},
        {"lz4_zero_offset", "FATAL: loader: main segment 0: LZ4 data is corrupt\n"},
        {"lz4_far_offset", "FATAL: loader: main segment 0: LZ4 data is corrupt\n"},
        {"lz4_short_output", "FATAL: loader: main segment 0: LZ4 data is corrupt\n"},
        {"reloc_into_text", "FATAL: loader: main relocation 0 writes \\+0x100, outside the data segment\n"},
        {"reloc_unknown_type", "FATAL: loader: main relocation 0 has type 1024\n"},
        {"reloc_bad_symbol", "FATAL: loader: main relocation 0 names symbol 1000\n"},
        {"data_misaligned", "FATAL: loader: main data segment is not page aligned\n"},
        {"segments_out_of_order", "FATAL: loader: main segments are out of order\n"},
        {"no_mod0", "FATAL: loader: main has no MOD0 header\n"},
        {"npdm_priority",
         "FATAL: boot: main.npdm asks for priority 45, core 0, stack 0x100000; kernel builds 44, 0, 0x100000\n"},
    };
    for (const BrokenCase& c : cases) {
        const std::string dir = std::string(BROKEN) + "/" + c.variant;
        ASSERT_TRUE(std::filesystem::exists(dir + "/main")) << dir;
        EXPECT_EXIT(
            {
                start_runtime();
                ldr_use_digests(exefs_digests(dir)->rows, 3);
                ldr_check_npdm(dir.c_str());
                ldr_load(dir.c_str());
                exit(0);
            },
            ::testing::ExitedWithCode(70), c.message)
            << c.variant;
    }
}

// The real program on the real files: the good ExeFS passes the probe; one appended byte fails
// the digest check with both digests named.
TEST_F(Loader, ProbePassesAndAnAppendedByteFailsTheDigest) {
    Proc good = run("./kez-vantor --probe-loader");
    EXPECT_EQ(0, good.code) << good.out;
    EXPECT_NE(std::string::npos, good.out.find("probe-loader: passed (0 failures)")) << good.out;
    EXPECT_NE(std::string::npos, good.out.find("nnMain identity ok (2 refs)")) << good.out;
    EXPECT_NE(std::string::npos, good.out.find("constructor flag main+0x20800")) << good.out;
    // The sample binds every strong import: a normal run logs nothing that reads like an error.
    EXPECT_EQ(std::string::npos, good.out.find("is unresolved")) << good.out;
    EXPECT_EQ(std::string::npos, good.out.find("sample_optional_hook")) << "a weak import is logged:\n" << good.out;

    const std::string dir = std::string(BROKEN) + "/appended_byte";
    const std::string want = exefs_digests("sample-game/exefs")->hex[1];
    const std::string got = exefs_digests(dir)->hex[1];
    Proc bad = run("./kez-vantor --probe-loader --exefs " + dir);
    EXPECT_EQ(70, bad.code) << bad.out;
    EXPECT_NE(std::string::npos,
              bad.out.find("FATAL: loader: " + dir + "/main has SHA-256 " + got + ", expected " + want))
        << bad.out;
}

// Modules with the binding cases, written into a folder of their own.
struct Custom {
    XModule main, sdk;
    std::string dir;
};
Custom custom_exefs() {
    const uint64_t d = SAMPLE_DATA_OFF;
    XSym zero;
    zero.name = "test_sized_zero", zero.defined = true, zero.value = 0x600, zero.size = 0;
    XSym ovr;
    ovr.name = "test_overridden", ovr.defined = true, ovr.value = 0x600, ovr.size = 8;
    XSym both;
    both.name = "test_both", both.defined = true, both.value = 0x610, both.size = 8;
    XSym imp_abort, imp_ovr, imp_both;
    imp_abort.name = "_Z6Abort_v";  // defined nowhere: a strong unresolved import
    imp_ovr.name = "test_overridden";
    imp_both.name = "test_both";
    Custom c;
    c.main = sample_main_module({zero, imp_abort, imp_ovr, imp_both},
                                {XRel{d + 0x940, 257, "test_overridden"}, XRel{d + 0x948, 257, "test_both"}},
                                {XRel{0, 1026, "_Z6Abort_v"}, XRel{0, 1026, "test_overridden"},
                                 XRel{0, 1026, "test_both"}});
    c.sdk = sample_sdk_module({ovr, both}, {XRel{d + 0x940, 257, "test_overridden"}}, {});
    std::vector<SampleFile> files;
    std::string why;
    EXPECT_TRUE(sample_exefs_of(c.main, c.sdk, &files, &why)) << why;
    c.dir = own_temp_dir("kez-ldr-custom-exefs").string();
    std::filesystem::create_directories(c.dir);
    for (const SampleFile& f : files) std::ofstream(c.dir + "/" + f.name, std::ios::binary).write((const char*)f.bytes.data(), f.bytes.size());
    return c;
}

uint64_t slot(uint64_t base, uint64_t off) {
    uint64_t v;
    memcpy(&v, (const void*)(uintptr_t)(base + off), 8);
    return v;
}

#define CHECK_OR_EXIT(cond)                                              \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            exit(1);                                                     \
        }                                                                \
    } while (0)

void child_bindings(const Custom& c) {
    start_runtime();
    ldr_use_digests(exefs_digests(c.dir)->rows, 3);
    CHECK_OR_EXIT(ldr_load(c.dir.c_str()) == 2);
    const uint64_t mb = SAMPLE_MAIN_BASE, sb = SAMPLE_SDK_BASE, d = SAMPLE_DATA_OFF;
    const uint64_t plt_ovr = c.main.plt[4].offset, plt_both = c.main.plt[5].offset;
    const uint64_t plt_abort = c.main.plt[3].offset;
    // An override binds every reference, also the defining module's own one.
    const uint64_t ovr = slot(mb, d + 0x940);
    CHECK_OR_EXIT(hostfn_name(ovr) && !strcmp(hostfn_name(ovr), "test_overridden"));
    CHECK_OR_EXIT(slot(sb, d + 0x940) == ovr && slot(mb, plt_ovr) == ovr);
    // A PLT slot of a name in both tables gets the observer, a data reference the override.
    const uint64_t obs = slot(mb, plt_both), abs = slot(mb, d + 0x948);
    CHECK_OR_EXIT(obs != abs && hostfn_name(obs) && hostfn_name(abs));
    CHECK_OR_EXIT(!strcmp(hostfn_name(obs), "test_both") && !strcmp(hostfn_name(abs), "test_both"));
    // Weak unresolved: 0. Strong unresolved: a host function named by the symbol.
    CHECK_OR_EXIT(slot(mb, d + 0x900) == 0);
    CHECK_OR_EXIT(hostfn_name(slot(mb, plt_abort)) && !strcmp(hostfn_name(slot(mb, plt_abort)), "_Z6Abort_v"));
    // Plain imports, RELA relative entries and RELR words.
    CHECK_OR_EXIT(slot(mb, SAMPLE_IMPORT_SLOT_OFF) == sb + 0x300);
    CHECK_OR_EXIT(slot(sb, SAMPLE_IMPORT_SLOT_OFF) == mb + 0x200);
    CHECK_OR_EXIT(slot(mb, d + 0x928) == mb + 0x200);
    for (uint64_t i = 0; i < SAMPLE_SDK_INIT_COUNT; ++i) CHECK_OR_EXIT(slot(sb, d + 8 * i) == sb + 0x100);
    CHECK_OR_EXIT(slot(mb, d + 0xa00 + 8 * 69) == mb + SAMPLE_RO_OFF + 8 * 69);
    // Records and look-ups.
    CHECK_OR_EXIT(ldr_count() == 2 && ldr_module(2) == nullptr && ldr_module(-1) == nullptr);
    const RtLoaded* m = ldr_module(0);
    CHECK_OR_EXIT(m->base == mb && m->size == SAMPLE_MAIN_SIZE && m->data_off == d && m->text_end == 0x10000);
    CHECK_OR_EXIT(m->init == mb && m->init_array == mb + d && m->init_array_size == 56);
    CHECK_OR_EXIT(m->ctor_flag == mb + SAMPLE_CTOR_FLAG_OFF && ldr_module(1)->ctor_flag == sb + SAMPLE_CTOR_FLAG_OFF);
    CHECK_OR_EXIT(ldr_symbol("nnMain") == mb + 0x200 && ldr_symbol("sample_sdk_add") == sb + 0x300);
    CHECK_OR_EXIT(ldr_symbol("_Z6Abort_v") == 0 && ldr_in_layout("nro") && !ldr_in_layout("rtld"));
    char buf[256];
    CHECK_OR_EXIT(!strcmp(ldr_describe(mb + 0x204, buf, sizeof buf), "main+0x204 (nnMain+0x4)"));
    CHECK_OR_EXIT(!strcmp(ldr_describe(mb + 0x608, buf, sizeof buf), "main+0x608 (test_sized_zero+0x8)"));
    CHECK_OR_EXIT(!strcmp(ldr_describe(mb + 0x240, buf, sizeof buf), "main+0x240"));
    CHECK_OR_EXIT(!strcmp(ldr_describe(slot(mb, plt_abort), buf, sizeof buf), "host _Z6Abort_v"));
    CHECK_OR_EXIT(!strcmp(ldr_describe(0x1234, buf, sizeof buf), "0x1234"));
    // Code and read-only data are sealed, data stays writable.
    uint64_t end = 0;
    CHECK_OR_EXIT(plat_mem_state((const void*)(uintptr_t)mb, mb + d, &end) == PLAT_PROT_READ && end == mb + d);
    CHECK_OR_EXIT(plat_mem_state((const void*)(uintptr_t)(mb + d), mb + d + 0x1000, &end) == PLAT_PROT_RW);
    fprintf(stderr, "bindings ok\n");
    exit(0);
}

TEST_F(Loader, BindsOverridesObserversAndImports) {
    const Custom c = custom_exefs();
    EXPECT_EXIT(child_bindings(c), ::testing::ExitedWithCode(0),
                "main: strong import _Z6Abort_v is unresolved(.|\n)*bindings ok");
    std::filesystem::remove_all(c.dir);
}

TEST_F(Loader, AStrongUnresolvedImportStopsOnlyWhenCalled) {
    const Custom c = custom_exefs();
    EXPECT_EXIT(
        {
            start_runtime();
            ldr_use_digests(exefs_digests(c.dir)->rows, 3);
            ldr_load(c.dir.c_str());
            hostfn_seal();
            alignas(64) static Cpu cpu;
            cpu.pc = slot(SAMPLE_MAIN_BASE, c.main.plt[3].offset);
            cpu.x[30] = SAMPLE_MAIN_BASE + 0x20c;
            rt_dispatch(&cpu);
            exit(0);
        },
        ::testing::ExitedWithCode(70), "FATAL: call to unresolved import _Z6Abort_v from main\\+0x208 \\(nnMain\\+0x8\\)");
    std::filesystem::remove_all(c.dir);
}

void child_nro(const XBytes& image) {
    start_runtime();
    ldr_load("sample-game/exefs");
    // Stale bytes after the image in the caller's buffer must not reach the BSS.
    std::vector<uint8_t> buffer(SAMPLE_NRO_SIZE, 0xab);
    memcpy(buffer.data(), image.data(), image.size());
    const RtLoaded* m = ldr_load_image("nro", buffer.data(), image.size());
    CHECK_OR_EXIT(m && m->base == SAMPLE_NRO_BASE && m->size == SAMPLE_NRO_SIZE && ldr_count() == 3);
    CHECK_OR_EXIT(slot(SAMPLE_MAIN_BASE, SAMPLE_DATA_OFF + 0x900) == SAMPLE_NRO_BASE + 0x100);
    CHECK_OR_EXIT(slot(SAMPLE_NRO_BASE, 0x20100) == SAMPLE_MAIN_BASE + 0x200);
    CHECK_OR_EXIT(slot(SAMPLE_NRO_BASE, 0x20108) == SAMPLE_NRO_BASE + 0x100);
    CHECK_OR_EXIT(ldr_symbol("sample_optional_hook") == SAMPLE_NRO_BASE + 0x100);
    const uint8_t* bss = (const uint8_t*)(uintptr_t)(SAMPLE_NRO_BASE + image.size());
    for (uint64_t i = 0; i < SAMPLE_NRO_SIZE - image.size(); ++i) CHECK_OR_EXIT(bss[i] == 0);
    fprintf(stderr, "nro ok\n");
    exit(0);
}

// An NRO that defines what main imported weakly: main's slot now holds it, the line counts it,
// and the NRO's place past its own bytes reads zero even though the buffer handed in goes on.
TEST_F(Loader, AnNroBindsOlderWeakImportsAndKeepsItsBssZero) {
    XModule nro;
    nro.name = "nro";
    nro.text_size = 0x10000;
    nro.ro_off = 0x10000;
    nro.ro_size = 0x10000;
    nro.data_off = 0x20000;
    nro.data_size = 0x10000;
    nro.bss_size = SAMPLE_NRO_SIZE - 0x30000;
    nro.mod0_off = 0x80;
    nro.tables_off = 0x10000;
    nro.dynamic_off = 0x21000;
    XSym hook;
    hook.name = "sample_optional_hook", hook.defined = true, hook.value = 0x100, hook.size = 8;
    XSym main_fn;
    main_fn.name = "nnMain";
    nro.syms = {hook, main_fn};
    nro.rela = {XRel{0x20100, 257, "nnMain"}, XRel{0x20108, 1027, "", 0x100}};
    x_begin(nro);
    std::string why;
    ASSERT_TRUE(x_link(nro, &why)) << why;
    const XBytes image = x_nro(nro);
    EXPECT_EXIT(child_nro(image),
        ::testing::ExitedWithCode(0), "loader: 1 of main's imports now bind to nro(.|\n)*nro ok");
}

}  // namespace
