// The game library's file is checked before the dynamic loader maps it: a file cut short made the
// loader read past its end (SIGBUS), a damaged header made it read outside its mapping (SIGSEGV),
// damaged relocations ended in the loader's own assertion (exit 127, naming nothing), and a FIFO
// in its place made the load wait for ever. The check itself is a pure function over the file's
// bytes, tested here on damaged copies of the sample game; the program is then
// run as a child on such copies, beside a copy of kez-vantor in a folder of its own, asserting
// its exit code and FATAL line. A fault in the library's own constructors (they run inside the
// load) must give the crash report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/game_elf.h"
#include "core/game_host.h"
#include "platform/platform.h"
#include "run_util.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

const Bytes& sample_library() {
    static const Bytes b = slurp(bin_dir() / "kez-game.so");
    return b;
}

template <typename T>
T get(const Bytes& b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}
template <typename T>
void put(Bytes& b, size_t off, T v) {
    memcpy(b.data() + off, &v, sizeof v);
}

uint64_t phoff(const Bytes& b) { return get<uint64_t>(b, 32); }
uint16_t phnum(const Bytes& b) { return get<uint16_t>(b, 56); }
// File offset of the first program header of the type.
size_t ph_of(const Bytes& b, uint32_t type) {
    for (uint16_t i = 0; i < phnum(b); i++)
        if (get<uint32_t>(b, phoff(b) + 56 * i) == type) return phoff(b) + 56 * i;
    ADD_FAILURE() << "no program header of type " << type;
    return 0;
}

// File offset of the k-th loadable segment's header, and where the loadable segments end.
size_t load_ph(const Bytes& b, int k) {
    for (uint16_t i = 0; i < phnum(b); i++)
        if (get<uint32_t>(b, phoff(b) + 56 * i) == 1 && k-- == 0) return phoff(b) + 56 * i;
    ADD_FAILURE() << "no loadable segment " << k;
    return 0;
}
uint64_t loads_end(const Bytes& b) {
    uint64_t end = 0;
    for (int k = 0; k < 4; k++) {
        const size_t ph = load_ph(b, k);
        end = std::max(end, get<uint64_t>(b, ph + 8) + get<uint64_t>(b, ph + 32));
    }
    return end;
}
// Cut inside the code segment.
void cut_in_code(Bytes& b) { b.resize(get<uint64_t>(b, load_ph(b, 1) + 8) + 0x100); }

// The file offset of a virtual address inside a loadable segment's file bytes.
size_t file_off(const Bytes& b, uint64_t vaddr) {
    for (int k = 0; k < 4; k++) {
        const size_t ph = load_ph(b, k);
        const uint64_t off = get<uint64_t>(b, ph + 8), va = get<uint64_t>(b, ph + 16), filesz = get<uint64_t>(b, ph + 32);
        if (vaddr >= va && vaddr - va < filesz) return off + (vaddr - va);
    }
    ADD_FAILURE() << "no segment holds " << vaddr;
    return 0;
}
// The file offset of the value of the dynamic section's entry of the tag (the last one).
size_t dyn_val(const Bytes& b, uint64_t tag) {
    const size_t ph = ph_of(b, 2);
    const uint64_t off = get<uint64_t>(b, ph + 8), n = get<uint64_t>(b, ph + 32) / 16;
    size_t at = 0;
    for (uint64_t i = 0; i < n && get<uint64_t>(b, off + 16 * i) != 0; i++)
        if (get<uint64_t>(b, off + 16 * i) == tag) at = off + 16 * i + 8;
    if (!at) ADD_FAILURE() << "no dynamic entry " << tag;
    return at;
}
constexpr uint64_t DT_PLTREL = 20, DT_JMPREL = 23, DT_RELA = 7, DT_RELAENT = 9, DT_RELACOUNT = 0x6ffffff9,
                   DT_RELR = 36, DT_RELRSZ = 35;
// Entry i of the relocation table of the tag.
size_t rela(const Bytes& b, uint64_t table_tag, uint64_t i) { return file_off(b, get<uint64_t>(b, dyn_val(b, table_tag))) + 24 * i; }
uint64_t relacount(const Bytes& b) { return get<uint64_t>(b, dyn_val(b, DT_RELACOUNT)); }
void set_type(Bytes& b, size_t entry, uint32_t type) { put<uint32_t>(b, entry + 8, type); }
// The repro of damaged relocations: 256 bytes of the RELA table flipped.
void flip_relocations(Bytes& b) {
    const size_t at = rela(b, DT_RELA, 0);
    for (size_t i = 0; i < 256; i++) b[at + i] ^= 0xff;
}
// Where the writable segment ends in memory.
uint64_t data_end(const Bytes& b) { return get<uint64_t>(b, load_ph(b, 3) + 16) + get<uint64_t>(b, load_ph(b, 3) + 40); }

std::string hex(uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%#llx", (unsigned long long)v);
    return buf;
}

struct Check {
    int result;
    std::string why;
    uint64_t need;
};

Check check(const Bytes& b, uint64_t head_len) {
    char why[256] = "";
    uint64_t need = 0;
    int r = game_elf_check((const uint8_t*)b.data(), head_len, b.size(), &need, why, sizeof why);
    return Check{r, why, need};
}

struct Damage {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string why;  // the reason, or its start when prefix_only; empty: the file passes
    bool prefix_only;
};

TEST(AbiLibraryCheck, DamagedCopiesOfTheSampleGame) {
    const Bytes& lib = sample_library();
    ASSERT_GT(lib.size(), 4096u);
    EXPECT_EQ(check(lib, lib.size()).result, GAME_ELF_OK) << check(lib, lib.size()).why;

    const uint64_t ph_bytes = 56ull * phnum(lib);
    const Damage cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, "0 bytes, too short for an ELF header", false},
        {"cut inside the ELF header", [](Bytes& b) { b.resize(40); }, "40 bytes, too short for an ELF header", false},
        {"cut inside the program headers", [](Bytes& b) { b.resize(phoff(b) + 56); },
         "program headers " + hex(phoff(lib)) + "+" + hex(ph_bytes) + " lie outside the file (" + hex(phoff(lib) + 56) +
             " bytes)",
         false},
        {"cut after the program headers", [](Bytes& b) { b.resize(phoff(b) + 56ull * phnum(b)); },
         "loadable segment (program header 0, ",
         true},
        {"cut inside the code", cut_in_code, "loadable segment (program header 1, ", true},
        {"last segment one byte short", [](Bytes& b) { b.resize(loads_end(b) - 1); },
         "loadable segment (program header 3, ", true},
        // What lies after the loadable segments (debug information, section headers) is not
        // loaded: a file without it still loads.
        {"cut after the loadable segments", [](Bytes& b) { b.resize(loads_end(b)); }, "", false},
        {"text file", [](Bytes& b) { b = std::string(200, 'x'); }, "not an ELF file", false},
        {"magic flipped", [](Bytes& b) { b[1] ^= 0xff; }, "not an ELF file", false},
        {"32-bit class", [](Bytes& b) { b[4] = 1; }, "not a 64-bit ELF file (class 1)", false},
        {"big-endian", [](Bytes& b) { b[5] = 2; }, "not little-endian (data encoding 2)", false},
        {"ELF version", [](Bytes& b) { put<uint32_t>(b, 20, 7); }, "ELF version 1/7, not 1", false},
        {"an executable", [](Bytes& b) { put<uint16_t>(b, 16, 2); }, "not a shared object (type 2)", false},
        {"an ARM64 build", [](Bytes& b) { put<uint16_t>(b, 18, 183); }, "built for machine 183, not x86-64", false},
        {"program header size", [](Bytes& b) { put<uint16_t>(b, 54, 32); }, "program header size 32, not 56", false},
        {"no program headers", [](Bytes& b) { put<uint16_t>(b, 56, 0); }, "0 program headers", false},
        {"program header offset flipped", [](Bytes& b) { put<uint64_t>(b, 32, phoff(b) ^ (1ull << 40)); },
         "program headers " + hex(phoff(lib) ^ (1ull << 40)) + "+" + hex(ph_bytes) + " lie outside the file", true},
        {"segment offset flipped",
         [](Bytes& b) { put<uint64_t>(b, load_ph(b, 2) + 8, get<uint64_t>(b, load_ph(b, 2) + 8) ^ (1ull << 40)); },
         "loadable segment (program header 2, ", true},
        {"segment file size above its memory size",
         [](Bytes& b) { put<uint64_t>(b, load_ph(b, 0) + 40, get<uint64_t>(b, load_ph(b, 0) + 32) - 1); },
         "loadable segment (program header 0) holds ", true},
        {"no loadable segment",
         [](Bytes& b) {
             for (uint16_t i = 0; i < phnum(b); i++)
                 if (get<uint32_t>(b, phoff(b) + 56 * i) == 1) put<uint32_t>(b, phoff(b) + 56 * i, 0);
         },
         "no loadable segment", false},
        {"dynamic section address flipped",
         [](Bytes& b) { put<uint64_t>(b, ph_of(b, 2) + 16, get<uint64_t>(b, ph_of(b, 2) + 16) ^ (1ull << 40)); },
         "the dynamic section (program header ", true},
        // The relocations the loader applies as it loads.
        {"256 bytes of the relocations flipped", flip_relocations, "relocation 0 of DT_RELA has type 4294967287", false},
        {"a type the loader does not apply", [](Bytes& b) { set_type(b, rela(b, DT_RELA, relacount(b) + 2), 0x1234); },
         "relocation " + std::to_string(relacount(lib) + 2) + " of DT_RELA has type 4660", false},
        {"a copy relocation", [](Bytes& b) { set_type(b, rela(b, DT_RELA, relacount(b)), 5); },
         "relocation " + std::to_string(relacount(lib)) + " of DT_RELA has type 5", false},
        {"an absolute relocation among those DT_RELACOUNT declares relative",
         [](Bytes& b) { set_type(b, rela(b, DT_RELA, 3), 1); },
         "relocation 3 of DT_RELA has type 1 where DT_RELACOUNT says RELATIVE", false},
        {"a relocation that writes into the code",
         [](Bytes& b) { put<uint64_t>(b, rela(b, DT_RELA, 7), get<uint64_t>(b, load_ph(b, 1) + 16) + 0x40); },
         "relocation 7 of DT_RELA writes " + hex(get<uint64_t>(lib, load_ph(lib, 1) + 16) + 0x40) +
             "+8, outside the writable segments",
         false},
        {"a relocation that writes across the end of the data",
         [](Bytes& b) { put<uint64_t>(b, rela(b, DT_RELA, 0), data_end(b) - 4); },
         "relocation 0 of DT_RELA writes " + hex(data_end(lib) - 4) + "+8, outside the writable segments", false},
        {"a symbol past the symbol table",
         [](Bytes& b) { put<uint32_t>(b, rela(b, DT_RELA, relacount(b)) + 12, 0xffffff); },
         "relocation " + std::to_string(relacount(lib)) + " of DT_RELA names symbol 16777215 of ", true},
        {"an absolute relocation among the PLT's", [](Bytes& b) { set_type(b, rela(b, DT_JMPREL, 1), 1); },
         "relocation 1 of DT_JMPREL has type 1", false},
        {"a PLT slot in the code",
         [](Bytes& b) { put<uint64_t>(b, rela(b, DT_JMPREL, 0), get<uint64_t>(b, load_ph(b, 1) + 16)); },
         "relocation 0 of DT_JMPREL writes " + hex(get<uint64_t>(lib, load_ph(lib, 1) + 16)) +
             "+8, outside the writable segments",
         false},
        {"RELA entries of another size", [](Bytes& b) { put<uint64_t>(b, dyn_val(b, DT_RELAENT), 16); },
         "DT_RELA entries are 16 bytes, not 24", false},
        {"PLT relocations said to be REL", [](Bytes& b) { put<uint64_t>(b, dyn_val(b, DT_PLTREL), 17); },
         "DT_PLTREL is 17, not DT_RELA", false},
        {"DT_RELACOUNT above the table",
         [](Bytes& b) { put<uint64_t>(b, dyn_val(b, DT_RELACOUNT), 1u << 20); },
         "DT_RELACOUNT 1048576 is above the ", true},
        {"the RELA table moved away",
         [](Bytes& b) { put<uint64_t>(b, dyn_val(b, DT_RELA), get<uint64_t>(b, dyn_val(b, DT_RELA)) ^ (1ull << 40)); },
         "DT_RELA (" + hex(get<uint64_t>(lib, dyn_val(lib, DT_RELA)) ^ (1ull << 40)) + "+", true},
        {"a dynamic section without its end",
         [](Bytes& b) {
             const size_t ph = ph_of(b, 2), dyn = get<uint64_t>(b, ph + 8);
             for (uint64_t i = 0; i < get<uint64_t>(b, ph + 32) / 16; i++)
                 if (get<uint64_t>(b, dyn + 16 * i) == 0) put<uint64_t>(b, dyn + 16 * i, 21);
         },
         "the dynamic section has no DT_NULL end", false},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = lib;
        c.damage(b);
        const Check r = check(b, b.size());
        EXPECT_EQ(r.result, c.why.empty() ? GAME_ELF_OK : GAME_ELF_BAD) << r.why;
        if (c.prefix_only) {
            EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << r.why;
        } else {
            EXPECT_EQ(r.why, c.why);
        }
    }
}

// Given fewer bytes than it must see, the check asks for them instead of judging: the program
// headers, then the dynamic section.
TEST(AbiLibraryCheck, AsksForWhatItMustSee) {
    const Bytes& lib = sample_library();
    const uint64_t dyn_end = get<uint64_t>(lib, ph_of(lib, 2) + 8) + get<uint64_t>(lib, ph_of(lib, 2) + 32);
    struct Case {
        uint64_t head;
        uint64_t need;
    } cases[] = {
        {10, 64},
        {64, phoff(lib) + 56ull * phnum(lib)},
        {phoff(lib) + 56ull * phnum(lib) - 1, phoff(lib) + 56ull * phnum(lib)},
        // The dynamic section lies after the code; the tables it names lie before it.
        {phoff(lib) + 56ull * phnum(lib), dyn_end},
        {dyn_end - 1, dyn_end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const Check r = check(lib, c.head);
        EXPECT_EQ(r.result, GAME_ELF_MORE);
        EXPECT_EQ(r.need, c.need);
    }
    EXPECT_EQ(check(lib, dyn_end).result, GAME_ELF_OK);
}

// The sample game's linker writes no RELR table: a library linked with one passes, and damage to
// its address words and bitmaps is found.
TEST(AbiLibraryCheck, RelrTables) {
    const Bytes lib = slurp(bin_dir() / "abi-relr.so");
    ASSERT_GT(lib.size(), 1024u);
    ASSERT_EQ(get<uint64_t>(lib, dyn_val(lib, DT_RELRSZ)) % 8, 0u);
    const size_t relr = file_off(lib, get<uint64_t>(lib, dyn_val(lib, DT_RELR)));
    const uint64_t words = get<uint64_t>(lib, dyn_val(lib, DT_RELRSZ)) / 8;
    ASSERT_GE(words, 2u);
    ASSERT_EQ(get<uint64_t>(lib, relr) & 1, 0u) << "the table starts with an address";
    ASSERT_EQ(get<uint64_t>(lib, relr + 8) & 3, 3u) << "and a bitmap of the word after it follows it";
    EXPECT_EQ(check(lib, lib.size()).result, GAME_ELF_OK) << check(lib, lib.size()).why;
    const uint64_t code = get<uint64_t>(lib, load_ph(lib, 1) + 16);
    const Damage cases[] = {
        {"an address in the code", [&](Bytes& b) { put<uint64_t>(b, relr, code); },
         "RELR entry 0 writes " + hex(code) + "+8, outside the writable segments", false},
        {"a bitmap first", [&](Bytes& b) { put<uint64_t>(b, relr, get<uint64_t>(b, relr + 8)); },
         "RELR entry 0 is a bitmap before any address", false},
        // The last word of the data, then a bitmap whose first bit is the word after it.
        {"a bitmap reaching past the data", [&](Bytes& b) { put<uint64_t>(b, relr, data_end(b) - 8); },
         "RELR entry 1 writes " + hex(data_end(lib)) + "+8, outside the writable segments", false},
        {"entries of another size", [](Bytes& b) { put<uint64_t>(b, dyn_val(b, 37), 4); },
         "DT_RELR entries are 4 bytes, not 8", false},
        {"a size of half an entry",
         [](Bytes& b) { put<uint64_t>(b, dyn_val(b, DT_RELRSZ), get<uint64_t>(b, dyn_val(b, DT_RELRSZ)) + 4); },
         "DT_RELR holds ", true},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = lib;
        c.damage(b);
        const Check r = check(b, b.size());
        EXPECT_EQ(r.result, GAME_ELF_BAD) << r.why;
        if (c.prefix_only) {
            EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << r.why;
        } else {
            EXPECT_EQ(r.why, c.why);
        }
    }
}

struct Child {
    int code;  // exit code; 128 + signal when a signal ended it
    std::string err;
};

// A folder with a copy of the program and, in kez-game.so's place, what make() puts there.
struct Install {
    fs::path dir;
    explicit Install(const std::function<void(const fs::path&)>& make) {
        static int seq;
        dir = fs::canonical(fs::temp_directory_path()) /
              ("kez-abi-" + std::to_string(plat_process_id()) + "-" + std::to_string(seq++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(bin_dir() / "kez-vantor", dir / "kez-vantor");
        make(dir / "kez-game.so");
    }
    ~Install() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A load that waits for ever ends after 60 s as 124 (the FIFO before the check).
    Child run(const std::string& env) const {
        const std::string cmd = "cd '" + dir.string() + "' && env -i " + env +
                                " timeout 60 ./kez-vantor --selftest >/dev/null 2>err.txt";
        const int st = std::system(cmd.c_str());
        return Child{(st & 0x7f) ? 128 + (st & 0x7f) : (st >> 8) & 0xff, slurp(dir / "err.txt")};
    }
};

void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(b.data(), (std::streamsize)b.size());
}

struct RunCase {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* env;
    int code;
    std::string head;  // the start of the first FATAL line; {lib} stands for the library's path
    std::string tail;  // and its end
};

TEST(AbiLibraryRun, DamagedLibrariesStopWithTheirName) {
    const Bytes& lib = sample_library();
    const std::string unusable = "FATAL: game_host: {lib} is not a usable x86-64 shared library: ";
    const std::string again = "; install the game library again";
    const RunCase runs[] = {
        {"cut inside the code",
         [&](const fs::path& p) {
             Bytes b = lib;
             cut_in_code(b);
             write_bytes(p, b);
         },
         "", 70, unusable + "loadable segment (program header 1, ", again},
        {"dynamic section address flipped",
         [&](const fs::path& p) {
             Bytes b = lib;
             put<uint64_t>(b, ph_of(b, 2) + 16, get<uint64_t>(b, ph_of(b, 2) + 16) ^ (1ull << 40));
             write_bytes(p, b);
         },
         "", 70, unusable + "the dynamic section ", again},
        // The loader's own assertion before (exit 127).
        {"256 bytes of the relocations flipped",
         [&](const fs::path& p) {
             Bytes b = lib;
             flip_relocations(b);
             write_bytes(p, b);
         },
         "", 70, unusable + "relocation 0 of DT_RELA has type 4294967287", again},
        {"not an ELF file", [](const fs::path& p) { write_bytes(p, "#!/bin/sh\n" + std::string(100, '#') + "\n"); }, "", 70,
         unusable + "not an ELF file", again},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "", 70,
         "FATAL: game_host: {lib} is not a regular file", ""},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "", 70,
         "FATAL: game_host: {lib} is not a regular file", ""},
        // The check passes; the constructor faults inside the load.
        {"a constructor that faults", [](const fs::path& p) { fs::copy_file(bin_dir() / "kez-game.so", p); },
         "KEZ_SAMPLE_VARIANT=ctor_crash", 71, "FATAL: segmentation fault (SIGSEGV, SEGV_MAPERR) at host 0x",
         "(kez-game.so+", },
    };
    for (const RunCase& c : runs) {
        SCOPED_TRACE(c.what);
        Install inst(c.make);
        const Child r = inst.run(c.env);
        EXPECT_EQ(r.code, c.code) << r.err;
        std::string head = c.head;
        if (size_t at = head.find("{lib}"); at != std::string::npos) head.replace(at, 5, (inst.dir / "kez-game.so").string());
        std::string fatal;
        for (const std::string& l : lines_of(r.err))
            if (l.rfind("FATAL: ", 0) == 0) {
                fatal = l;
                break;
            }
        EXPECT_EQ(fatal.rfind(head, 0), 0u) << r.err;
        if (c.code == 71) {
            EXPECT_NE(fatal.find(c.tail), std::string::npos) << fatal;
            EXPECT_NE(fatal.find(", writing address 0x8"), std::string::npos) << fatal;
        } else {
            const bool ends = fatal.size() >= c.tail.size() &&
                              fatal.compare(fatal.size() - c.tail.size(), c.tail.size(), c.tail) == 0;
            EXPECT_TRUE(ends) << fatal;
        }
    }
}

}  // namespace
