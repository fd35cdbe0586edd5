// The game's dynamic module through nn::ro: the nine rows of the override table and their
// signatures, the sample game's "nro" scenarios run by the program itself (registration, load,
// the hook, look-ups and every refusal, each answered with its code), the fatal second load and
// unload, and the capture mode's file and its refusals (a target that is not a regular file, a
// game that loads no NRO). The program runs as a child with nothing in its environment but what a
// case sets; the NRO it loads is the one the ExeFS tool wrote.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/game_host.h"
#include "core/host.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "core/ro.h"
#include "run_util.h"
#include "sample_nro.h"
#include "base/sha256.h"

namespace fs = std::filesystem;

extern "C" const RtHostEntry __start_kez_override[], __stop_kez_override[];

namespace {

struct Row {
    const char* mangled;
    const char* signature;
};
const Row ROWS[] = {
    {"_ZN2nn2ro10InitializeEv", "nn::ro::Initialize()"},
    {"_ZN2nn2ro8FinalizeEv", "nn::ro::Finalize()"},
    {"_ZN2nn2ro18RegisterModuleInfoEPNS0_16RegistrationInfoEPKv",
     "nn::ro::RegisterModuleInfo(nn::ro::RegistrationInfo*, void const*)"},
    {"_ZN2nn2ro20UnregisterModuleInfoEPNS0_16RegistrationInfoE",
     "nn::ro::UnregisterModuleInfo(nn::ro::RegistrationInfo*)"},
    {"_ZN2nn2ro13GetBufferSizeEPmPKv", "nn::ro::GetBufferSize(unsigned long*, void const*)"},
    {"_ZN2nn2ro10LoadModuleEPNS0_6ModuleEPKvPvmi",
     "nn::ro::LoadModule(nn::ro::Module*, void const*, void*, unsigned long, int)"},
    {"_ZN2nn2ro12LookupSymbolEPmPKc", "nn::ro::LookupSymbol(unsigned long*, char const*)"},
    {"_ZN2nn2ro18LookupModuleSymbolEPmPKNS0_6ModuleEPKc",
     "nn::ro::LookupModuleSymbol(unsigned long*, nn::ro::Module const*, char const*)"},
    {"_ZN2nn2ro12UnloadModuleEPNS0_6ModuleE", "nn::ro::UnloadModule(nn::ro::Module*)"},
};

// Every nn::ro row of the table is one of the nine, once, and demangles to its signature.
TEST(RoTable, NineRowsWithTheirSignatures) {
    std::vector<std::string> seen;
    for (const RtHostEntry* e = __start_kez_override; e < __stop_kez_override; e++) {
        if (!e->name || strncmp(e->name, "_ZN2nn2ro", 9) != 0) continue;
        seen.push_back(e->name);
        int status = -1;
        char* d = abi::__cxa_demangle(e->name, nullptr, nullptr, &status);
        ASSERT_EQ(status, 0) << e->name;
        const Row* row = nullptr;
        for (const Row& r : ROWS)
            if (!strcmp(r.mangled, e->name)) row = &r;
        ASSERT_NE(row, nullptr) << "unexpected row " << d;
        EXPECT_STREQ(d, row->signature);
        free(d);
    }
    EXPECT_EQ(seen.size(), 9u);
    for (const Row& r : ROWS) EXPECT_NE(hostfn_override(r.mangled), nullptr) << r.signature;
}

std::string hex_of(const std::string& bytes) {
    uint8_t d[32];
    char hex[65];
    rt_sha256(bytes.data(), bytes.size(), d);
    sha256_hex(d, hex);
    return hex;
}

struct Nro {
    std::string bytes, hex, patched_hex;
};
const Nro& sample_nro() {
    static const Nro n = [] {
        Nro r;
        r.bytes = slurp(bin_dir() / "sample-game" / "romfs" / "nro" / "sample.nro");
        r.hex = hex_of(r.bytes);
        std::string patched = r.bytes;
        if (!patched.empty()) patched.back() ^= 1;
        r.patched_hex = hex_of(patched);
        return r;
    }();
    return n;
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

// Each line once, in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& want) {
    const std::vector<std::string> lines = lines_of(text);
    size_t at = 0;
    for (const std::string& w : want) {
        while (at < lines.size() && lines[at] != w) at++;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << w << "\n" << text;
        EXPECT_EQ(count_of(lines, w), 1) << w << "\n" << text;
    }
}

const std::string NRO_SIZE = "12288";

// The "nro" scenario: every refusal answers its code (the scenario stops the game with a Break
// naming the step otherwise), the module loads once with its DT_INIT, main's weak import reaches
// the module's hook, and the game ends normally.
TEST(RoScenario, TheGameLoadsItsNroAndEveryRefusalAnswers) {
    const Nro& n = sample_nro();
    ASSERT_EQ(std::to_string(n.bytes.size()), NRO_SIZE);
    const ProgramRun r = run_program(bin_dir(), "--boot", "KEZ_SAMPLE_SCENARIO=40");
    EXPECT_EQ(r.code, 0) << r.err;
    expect_in_order(r.err, {
        "[host] ro: Initialize (no ldr:ro session; modules load in the host)",
        "[host] ro: LoadModule: image SHA-256 " + n.hex + " (" + NRO_SIZE + " bytes) is not registered by an NRR",
        "[host] ro: RegisterModuleInfo: NRR version 1 with 1 hashes",
        "[host] ro: RegisterModuleInfo: NRR version 1 with 70 hashes",
        "[host] ro: LoadModule: image SHA-256 " + n.patched_hex + " (" + NRO_SIZE +
            " bytes) is not registered by an NRR",
        "[host] loader: 1 of main's imports now bind to nro",
        "[host] ro: LoadModule: nro (SHA-256 " + n.hex + ", " + NRO_SIZE + " bytes, bind now), running its DT_INIT",
        "[host] boot: nro loaded from sdk+0x590",
        "[host] boot: end nnMain done from main+0x21c (nnMain+0x1c)",
    });
    // Refused lists register nothing and log nothing.
    EXPECT_EQ(r.err.find("RegisterModuleInfo: NRR version 0"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("guest Break"), std::string::npos) << r.err;
}

struct FatalCase {
    const char* what;
    std::string env;
    std::string args;
    std::string fatal;
};

// Loading a second time, unloading, and a module without translated code each stop the process.
TEST(RoScenario, FatalStops) {
    const Nro& n = sample_nro();
    const FatalCase cases[] = {
        {"second load", "KEZ_SAMPLE_SCENARIO=41", "--boot", "FATAL: ro: LoadModule: the NRO is loaded already"},
        {"unload", "KEZ_SAMPLE_SCENARIO=42", "--boot",
         "FATAL: ro: UnloadModule from sdk+0x5a0: unloading the game's NRO is not supported"},
        {"untranslated", "KEZ_SAMPLE_SCENARIO=40 KEZ_SAMPLE_VARIANT=nro_untranslated", "--boot",
         "FATAL: ro: LoadModule: the game's NRO (SHA-256 " + n.hex +
             ") is not translated yet; run kez-vantor --capture-nro, then translate the captured module and "
             "rebuild the game library"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = run_program(bin_dir(), c.args, c.env);
        EXPECT_EQ(r.code, 70) << r.err;
        EXPECT_EQ(count_of(lines_of(r.err), c.fatal), 1) << r.err;
        EXPECT_EQ(r.err.find("boot: end"), std::string::npos) << r.err;
    }
}

bool no_temporaries(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".tmp") return false;
    return true;
}

// The capture mode on a game library without the module's place: the image is written byte for
// byte where KEZ_NRO_CAPTURE says (folders made), and beside a copy of bin/ when it is unset.
TEST(RoCapture, WritesTheImageAndExits) {
    const Nro& n = sample_nro();
    fs::remove_all(own_temp_dir("kez-ro-capture"));
    fs::create_directories(own_temp_dir("kez-ro-capture"));
    // The path the program sees of its own folder is the real one.
    const fs::path tmp = fs::canonical(own_temp_dir("kez-ro-capture"));
    // A copy of bin/ with what the program needs, for the default path beside it.
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin / "sample-game");
    fs::copy_file(bin_dir() / "kez-vantor", bin / "kez-vantor");
    fs::copy_file(bin_dir() / "kez-game.so", bin / "kez-game.so");
    fs::copy(bin_dir() / "sample-game" / "exefs", bin / "sample-game" / "exefs");

    struct Case {
        const char* what;
        fs::path run_in;
        std::string capture_env;  // KEZ_NRO_CAPTURE, empty: unset
        fs::path written;
        std::string logged;       // the path as the line names it
    };
    const fs::path set = tmp / "set" / "a" / "b" / "captured.nro";
    const std::string rel = RO_CAPTURE_DEFAULT;
    const Case cases[] = {
        {"KEZ_NRO_CAPTURE", bin_dir(), set.string(), set, set.string()},
        {"default", bin, "", bin / rel, (bin / rel).string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string env = "KEZ_SAMPLE_SCENARIO=40 KEZ_SAMPLE_VARIANT=nro_untranslated";
        if (!c.capture_env.empty()) env += " KEZ_NRO_CAPTURE='" + c.capture_env + "'";
        const ProgramRun r = run_program(c.run_in, "--capture-nro", env);
        EXPECT_EQ(r.code, 0) << r.err;
        ASSERT_TRUE(fs::exists(c.written)) << c.written << r.err;
        EXPECT_TRUE(slurp(c.written) == n.bytes) << "the capture differs from the NRO";
        EXPECT_TRUE(no_temporaries(c.written.parent_path()));
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_GE(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[lines.size() - 2], "[host] ro: captured the decoded NRO (" + NRO_SIZE + " bytes, SHA-256 " +
                                               n.hex + ") to " + c.logged)
            << r.err;
        EXPECT_EQ(lines.back(), "[host] ro: translate it, then rebuild the game library") << r.err;
        EXPECT_EQ(r.err.find("LoadModule: nro"), std::string::npos) << r.err;
    }
    fs::remove_all(tmp);
}

// With the module's place the capture mode loads the module and writes nothing; a target that
// cannot be written stops the process.
TEST(RoCapture, LoadsWithAPlaceAndStopsOnAnUnwritableTarget) {
    const fs::path tmp = own_temp_dir("kez-ro-capture-other");
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    const fs::path target = tmp / "never.nro";
    const ProgramRun loads =
        run_program(bin_dir(), "--capture-nro", "KEZ_SAMPLE_SCENARIO=40 KEZ_NRO_CAPTURE='" + target.string() + "'");
    EXPECT_EQ(loads.code, 0) << loads.err;
    EXPECT_NE(loads.err.find("[host] boot: nro loaded from "), std::string::npos) << loads.err;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(loads.err.find("ro: captured"), std::string::npos) << loads.err;
    EXPECT_EQ(count_of(lines_of(loads.err), "[host] ro: --capture-nro: the game library has the NRO's place already; "
                                            "it loads, nothing is captured"),
              1)
        << loads.err;

    // A regular file where a folder must be.
    std::ofstream(tmp / "file") << "x";
    const fs::path unwritable = tmp / "file" / "x.nro";
    const ProgramRun refused =
        run_program(bin_dir(), "--capture-nro",
                    "KEZ_SAMPLE_SCENARIO=40 KEZ_SAMPLE_VARIANT=nro_untranslated KEZ_NRO_CAPTURE='" +
                        unwritable.string() + "'");
    EXPECT_EQ(refused.code, 70) << refused.err;
    EXPECT_EQ(count_of(lines_of(refused.err), "FATAL: ro: cannot write the NRO capture " + unwritable.string()), 1)
        << refused.err;
    fs::remove_all(tmp);
}

// The capture is moved only over a regular file or nothing: anything else the user named is left
// as it was and the run stops naming it. A regular file is replaced.
TEST(RoCapture, ReplacesOnlyARegularFile) {
    const Nro& n = sample_nro();
    const fs::path tmp = fs::canonical(fs::temp_directory_path()) / ("kez-ro-kinds-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    std::ofstream(tmp / "linked.txt") << "kept";
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> make;  // false: this machine cannot make it
        const char* found;                          // empty: replaced
        std::function<bool(const fs::path&)> kept;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }, "a FIFO",
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"a symbolic link to a file",
         [&](const fs::path& p) {
             fs::create_symlink(tmp / "linked.txt", p);
             return true;
         },
         "a symbolic link",
         [&](const fs::path& p) {
             return fs::is_symlink(fs::symlink_status(p)) && slurp(tmp / "linked.txt") == "kept";
         }},
        {"a dangling symbolic link",
         [&](const fs::path& p) {
             fs::create_symlink(tmp / "nowhere", p);
             return true;
         },
         "a symbolic link",
         [&](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)) && !fs::exists(tmp / "nowhere"); }},
        {"a device (needs the right to make one)",
         [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }, "a device",
         [](const fs::path& p) { return fs::is_character_file(fs::symlink_status(p)); }},
        {"a folder", [](const fs::path& p) { return fs::create_directory(p); }, "a folder",
         [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)) && fs::is_empty(p); }},
        {"a regular file",
         [](const fs::path& p) {
             std::ofstream(p) << "old";
             return true;
         },
         "", [&](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)) && slurp(p) == n.bytes; }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = tmp / ("target" + std::to_string(i++));
        if (!c.make(target)) {
            printf("  %s cannot be made here: case skipped\n", c.what);
            continue;
        }
        const ProgramRun r =
            run_program(bin_dir(), "--capture-nro",
                        "KEZ_SAMPLE_SCENARIO=40 KEZ_SAMPLE_VARIANT=nro_untranslated KEZ_NRO_CAPTURE='" +
                            target.string() + "'");
        if (*c.found) {
            EXPECT_EQ(r.code, 70) << r.err;
            EXPECT_EQ(count_of(lines_of(r.err), "FATAL: ro: cannot write the NRO capture " + target.string() +
                                                    ": it is " + c.found + ", not a regular file, and is left alone"),
                      1)
                << r.err;
        } else {
            EXPECT_EQ(r.code, 0) << r.err;
        }
        EXPECT_TRUE(c.kept(target));
        EXPECT_TRUE(no_temporaries(tmp));
    }
    fs::remove_all(tmp);
}

// A game that ends without loading its NRO gave nothing to capture: the run says so and stops,
// through the game's process exit and through the boot's end alike, instead of exiting with 0.
TEST(RoCapture, AGameThatLoadsNoNroStops) {
    const fs::path tmp = own_temp_dir("kez-ro-capture-none");
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    const fs::path target = tmp / "never.nro";
    struct Case {
        const char* what;
        const char* scenario;
        const char* end;  // the end's line, before the stop
    };
    const Case cases[] = {
        {"the game's process exit", "5", "[host] guest ExitProcess at "},
        {"the boot's end", "4", "[host] boot: end nnMain done "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = run_program(bin_dir(), "--capture-nro",
                                         std::string("KEZ_SAMPLE_SCENARIO=") + c.scenario + " KEZ_NRO_CAPTURE='" +
                                             target.string() + "'");
        EXPECT_EQ(r.code, 70) << r.err;
        EXPECT_NE(r.err.find(c.end), std::string::npos) << r.err;
        EXPECT_EQ(count_of(lines_of(r.err),
                           "FATAL: ro: --capture-nro: the game ended without loading its NRO; nothing was captured"),
                  1)
            << r.err;
        EXPECT_FALSE(fs::exists(target));
    }
    fs::remove_all(tmp);
}

}  // namespace

// ---- the rows called directly, in a child process each (a module loads once per process) ----

namespace {

// Guest records in host memory: the runtime reads any address the operating system maps.
struct Call {
    alignas(64) Cpu cpu;
    uint64_t out;
    uint8_t module[32];
};

uint64_t call_row(Call* k, const char* row, std::initializer_list<uint64_t> args) {
    k->cpu = Cpu{};
    int i = 0;
    for (uint64_t a : args) k->cpu.x[i++] = a;
    hostfn_override(row)(&k->cpu);
    return k->cpu.x[0];
}

// An NRR of the given version listing n digests: filler, with the sample NRO's at index at.
std::vector<uint8_t> nrr_with(uint8_t version, uint32_t n, uint32_t at, const std::string& nro) {
    const uint64_t desc = version == 1 ? RO_NRR_LIST_V1 : RO_NRR_LIST_V0;
    std::vector<uint8_t> b(0x500 + 32ull * n, 0);
    memcpy(b.data(), "NRR0", 4);
    b[RO_NRR_VERSION_AT] = version;
    const uint32_t list[2] = {0x500, n};
    memcpy(b.data() + desc, list, sizeof list);
    for (uint32_t i = 0; i < n; i++) memset(b.data() + 0x500 + 32ull * i, (int)(i + 1), 32);
    uint8_t d[32];
    rt_sha256(nro.data(), nro.size(), d);
    if (at < n) memcpy(b.data() + 0x500 + 32ull * at, d, 32);
    return b;
}

struct RegisterCase {
    const char* what;
    uint8_t version;
    uint32_t digests;
    uint32_t at;        // index of the NRO's digest
    bool record;        // LoadModule gets a Module record
    uint64_t bind;      // x4
    uint32_t load;      // LoadModule's answer
    const char* line;   // what the child prints last (regular expression)
};

const char* const LOAD = "_ZN2nn2ro10LoadModuleEPNS0_6ModuleEPKvPvmi";
const char* const REGISTER = "_ZN2nn2ro18RegisterModuleInfoEPNS0_16RegistrationInfoEPKv";
const char* const LOOKUP_MODULE = "_ZN2nn2ro18LookupModuleSymbolEPmPKNS0_6ModuleEPKc";

void register_child(const RegisterCase& c, const std::string& nro) {
    game_host_load();
    mem_init();
    ldr_load("sample-game/exefs");
    hostfn_seal();
    // The sample's imports of the nine bind to their rows: the sdk's slots, and main's PLT slot of
    // Initialize, which the sdk also defines.
    auto bound_to = [](uint64_t slot_addr, const char* row) {
        uint64_t v;
        memcpy(&v, (const void*)(uintptr_t)slot_addr, 8);
        return hostfn_name(v) && !strcmp(hostfn_name(v), row);
    };
    for (int i = 0; i < 9; i++)
        if (!bound_to(SAMPLE_SDK_BASE + SAMPLE_SDK_RO_SLOTS_OFF + 8 * (uint64_t)i, ROWS[i].mangled)) exit(2);
    if (!bound_to(SAMPLE_MAIN_BASE + SAMPLE_DATA_OFF + 0x2000 + 8, ROWS[0].mangled)) exit(2);
    static Call k;
    const char name[] = "sample_optional_hook";
    // Nothing loaded: no name lies inside the dynamic module.
    if (call_row(&k, LOOKUP_MODULE, {(uint64_t)&k.out, (uint64_t)k.module, (uint64_t)name}) != RO_NOT_REGISTERED) exit(3);
    const std::vector<uint8_t> nrr = nrr_with(c.version, c.digests, c.at, nro);
    if (call_row(&k, REGISTER, {0, (uint64_t)nrr.data()}) != 0) exit(4);
    const uint64_t rec = c.record ? (uint64_t)k.module : 0;
    const uint64_t r = call_row(&k, LOAD, {rec, (uint64_t)nro.data(), 0, 0, c.bind});
    fprintf(stderr, "load answered %#llx\n", (unsigned long long)r);
    exit(r == c.load ? 0 : 5);
}

// Registration reads the list where its version says, keeps the first 64 digests in all, and a
// load fills the record only when there is one; the bind flag only changes the line.
TEST(RoRows, RegistrationAndLoad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string nro = slurp(bin_dir() / "sample-game" / "romfs" / "nro" / "sample.nro");
    ASSERT_FALSE(nro.empty());
    const RegisterCase cases[] = {
        {"the 64th of 70 is kept", 1, 70, 63, true, 1, 0, "with 70 hashes(.|\n)*bind now(.|\n)*load answered 0\n"},
        {"the 65th of 70 is dropped", 1, 70, 64, true, 1, RO_NOT_REGISTERED,
         "is not registered by an NRR\n(.|\n)*load answered 0x216\n"},
        {"version 0 lists at 0x340", 0, 1, 0, true, 1, 0, "NRR version 0 with 1 hashes(.|\n)*load answered 0\n"},
        {"no record, bound lazily", 1, 1, 0, false, 0, 0, "bind lazy\\), running its DT_INIT(.|\n)*load answered 0\n"},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(register_child(c, nro), ::testing::ExitedWithCode(0), c.line);
    }
}

}  // namespace
