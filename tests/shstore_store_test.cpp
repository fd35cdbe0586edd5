// The shader store on a test copy of a store folder: keys (checked once against coreutils'
// sha256sum), the two variants of one entry, misses with their log limits, broken entries, the
// cache under racing threads, the prewarm and the answers notes. The folder is fixed on first use,
// so one folder serves the whole process and every case keys its own code bytes.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// The least module the validator passes: a vertex entry point whose main only returns.
const std::vector<uint32_t> kSpv = {
    0x07230203, 0x00010000, 0, 5, 0,
    0x00020011, 1,                            // OpCapability Shader
    0x0003000E, 0, 1,                         // OpMemoryModel Logical GLSL450
    0x0005000F, 0, 3, 0x6E69616D, 0,          // OpEntryPoint Vertex %3 "main"
    0x00020013, 1,                            // %1 = OpTypeVoid
    0x00030021, 2, 1,                         // %2 = OpTypeFunction %1
    0x00050036, 1, 3, 0, 2,                   // %3 = OpFunction %1 None %2
    0x000200F8, 4,                            // %4 = OpLabel
    0x000100FD,                               // OpReturn
    0x00010038,                               // OpFunctionEnd
};
// The header and three words that walk whole: an instruction of three words with an opcode no
// SPIR-V has.
const std::vector<uint32_t> kThreeWords = {0x07230203, 0x00010000, 0, 5, 0, 0x0003ABCD, 0x9E3779B9, 0x7F4A7C15};

fs::path root() {
    static const fs::path r = [] {
        fs::path p = fs::temp_directory_path() / ("shstore-" + std::to_string(plat_process_id()));
        fs::remove_all(p);
        fs::create_directories(p / "shaders");
        plat_setenv("KEZ_SHADER_DIR", (p / "shaders").c_str());
        return p;
    }();
    return r;
}

// A control section (the 272-byte private copy) and its code, distinct per seed.
struct Nvn2 {
    std::vector<uint8_t> ctl = std::vector<uint8_t>(272);
    std::vector<uint8_t> code;
    explicit Nvn2(uint32_t seed, uint32_t len = 64) {
        root();  // the store folder is set before the first lookup
        const uint32_t magic = 0x98761234, version = 201;
        memcpy(ctl.data(), &magic, 4);
        memcpy(ctl.data() + 4, &version, 4);
        memcpy(ctl.data() + 68, &len, 4);
        for (int i = 8; i < 64; i++) ctl[i] = (uint8_t)(i * 7);
        code.resize(len);
        for (uint32_t i = 0; i < len; i++) code[i] = (uint8_t)(seed * 31 + i);
        memcpy(code.data(), &seed, 4);
    }
    std::string hex() const {
        uint8_t key[32];
        gfx_shader_nvn2_key(ctl.data(), code.data(), 0, key);
        char h[17];
        gfx_shader_hex(key, h);
        return h;
    }
    const GfxShader* get(int stage = GFX_STAGE_VS, int mvprev = 0) {
        GfxShaderAnswers a{};
        a.mvprev = (uint8_t)mvprev;
        return gfx_shader_get(stage, ctl.data(), code.data(), code.size(), nullptr, mvprev < 0 ? nullptr : &a);
    }
};

void write_file(const fs::path& p, const void* data, size_t n) {
    std::ofstream f(p, std::ios::binary);
    f.write((const char*)data, (std::streamsize)n);
}

std::string json(const char* stage, const char* extra = "") {
    return std::string("{\"stage\": \"") + stage + "\"" + extra + "}";
}

void put_entry(const std::string& name, const std::string& refl, const std::vector<uint32_t>& spv = kSpv) {
    const fs::path d = root() / "shaders";
    write_file(d / (name + ".res.json"), refl.data(), refl.size());
    write_file(d / (name + ".spv"), spv.data(), spv.size() * 4);
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(ShaderStore, KeyKnownAnswerAgainstSha256sum) {
    Nvn2 s(1);
    std::vector<uint8_t> bytes(s.ctl.begin(), s.ctl.begin() + 72);
    memset(bytes.data() + 48, 0, 4);
    bytes.insert(bytes.end(), s.code.begin(), s.code.end());
    const fs::path f = root() / "keyed.bin";
    write_file(f, bytes.data(), bytes.size());
    FILE* p = popen(("sha256sum '" + f.string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[65] = {};
    ASSERT_EQ(fread(out, 1, 64, p), 64u);
    pclose(p);

    uint8_t key[32], mv[32];
    gfx_shader_nvn2_key(s.ctl.data(), s.code.data(), 0, key);
    gfx_shader_nvn2_key(s.ctl.data(), s.code.data(), 1, mv);
    EXPECT_EQ(s.hex(), std::string(out, 16));
    EXPECT_EQ(std::string((const char*)key + 8, 13), "NVN2 prebuilt");
    EXPECT_EQ(std::string((const char*)mv + 8, 13), "NVN2 mvprev  ");
    EXPECT_EQ(memcmp(key, mv, 8), 0);
    for (int i = 21; i < 32; i++) EXPECT_EQ(key[i], 0) << i;
}

TEST(ShaderStore, KeyCoversControlBytesButTheSpareWordAndTheCode) {
    const Nvn2 base(2);
    const std::string h = base.hex();
    for (int i = 0; i < 72; i++) {
        if (i == 68 || i == 69 || i == 70 || i == 71) continue;  // the code length: checked below
        Nvn2 s(2);
        s.ctl[i] ^= 0x5a;
        if (i >= 48 && i < 52) EXPECT_EQ(s.hex(), h) << "byte " << i;
        else EXPECT_NE(s.hex(), h) << "byte " << i;
    }
    Nvn2 shorter(2);
    shorter.ctl[68] = 60;  // the same code, four bytes fewer hashed
    EXPECT_NE(shorter.hex(), h);
    Nvn2 later(2);
    later.ctl[100] = 9;  // past the keyed bytes
    EXPECT_EQ(later.hex(), h);
    for (size_t i : {size_t(0), size_t(33), base.code.size() - 1}) {
        Nvn2 s(2);
        s.code[i] ^= 1;
        EXPECT_NE(s.hex(), h) << "code byte " << i;
    }
}

TEST(ShaderStore, PlainAndMvprevAreTwoRecordsOfOneName) {
    Nvn2 s(3);
    put_entry(s.hex(), json("vs", ", \"mvprev_banks\": 0"));
    put_entry(s.hex() + ".mvprev", json("vs", ", \"mvprev_banks\": 6"));
    const GfxShader* plain = s.get(GFX_STAGE_VS, 0);
    const GfxShader* mv = s.get(GFX_STAGE_VS, 1);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(mv, nullptr);
    EXPECT_NE(plain, mv);
    EXPECT_EQ(gfx_shader_mvprev_banks(plain), 0u);
    EXPECT_EQ(gfx_shader_mvprev_banks(mv), 6u);
    EXPECT_EQ(s.get(GFX_STAGE_VS, -1), plain);  // no answers: the plain variant, from the cache
    EXPECT_EQ(memcmp(gfx_shader_key(plain), gfx_shader_input_id(plain), 32), 0);

    // The key state and the hash sit in the control copy.
    uint8_t key[32];
    gfx_shader_nvn2_key(s.ctl.data(), s.code.data(), 0, key);
    EXPECT_EQ(s.ctl[256], 1);
    EXPECT_EQ(memcmp(s.ctl.data() + 257, key, 8), 0);
    // Once keyed the cached hash is used: changed code no longer changes the lookup.
    s.code[40] ^= 1;
    EXPECT_EQ(s.get(), plain);

    const GfxShaderRes* r = nullptr;
    EXPECT_EQ(gfx_shader_resources(plain, 4, &r), 0);
    EXPECT_EQ(r, nullptr);
}

TEST(ShaderStore, MissingMvprevIsLookedForAgainMissingPlainOnce) {
    Nvn2 s(4);
    put_entry(s.hex(), json("ps"));
    const int m0 = gfx_shader_misses();
    EXPECT_EQ(s.get(GFX_STAGE_FS, 1), nullptr);
    EXPECT_EQ(s.get(GFX_STAGE_FS, 1), nullptr);
    EXPECT_EQ(gfx_shader_misses(), m0 + 2);
    EXPECT_EQ(s.ctl[256], 1);
    // Written meanwhile: the next call finds it.
    put_entry(s.hex() + ".mvprev", json("ps"));
    EXPECT_NE(s.get(GFX_STAGE_FS, 1), nullptr);
    EXPECT_NE(s.get(GFX_STAGE_FS, 0), nullptr);

    Nvn2 t(5);
    const int m1 = gfx_shader_misses();
    EXPECT_EQ(t.get(), nullptr);
    EXPECT_EQ(t.ctl[256], 2);
    put_entry(t.hex(), json("vs"));
    EXPECT_EQ(t.get(), nullptr);
    EXPECT_EQ(t.get(GFX_STAGE_VS, 1), nullptr);
    EXPECT_EQ(gfx_shader_misses(), m1 + 1);
}

TEST(ShaderStore, MissesLoggedOneToSixteenThenPowersOfTwo) {
    testing::internal::CaptureStderr();
    const int m0 = gfx_shader_misses();
    for (uint32_t i = 0; i < 70; i++) Nvn2(1000 + i).get();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(gfx_shader_misses(), m0 + 70);
    for (int n = m0 + 1; n <= m0 + 70; n++) {
        const bool logged = n <= 16 || (n & (n - 1)) == 0;
        EXPECT_EQ(count_of(err, "(" + std::to_string(n) + " so far): its draws are skipped"), logged ? 1 : 0) << n;
    }
    const int first = m0 + 1;
    const std::string line = "[RED] gfx_shader: no prebuilt NVN2 vs shader " + Nvn2(1000).hex() + " in " +
                             (root() / "shaders").string() + " (" + std::to_string(first) + " so far)";
    EXPECT_EQ(count_of(err, line), first <= 16 || (first & (first - 1)) == 0 ? 1 : 0) << err.substr(0, 300);
}

// Each broken entry gives null and its line.
TEST(ShaderStore, BrokenEntriesGiveNullWithTheirLine) {
    std::vector<uint32_t> overrun = kSpv;
    overrun[5] = 0x00030011;  // OpCapability claiming 3 words, 2 left
    std::vector<uint8_t> spv22(22);
    memcpy(spv22.data(), kSpv.data(), 20);
    const std::string nul = json("vs") + std::string(1, '\0') + " ";
    const std::string many = json("vs", ", \"textures\": [{\"binding\": 1, \"array\": 1025}]");
    const std::string fits = json("vs", ", \"textures\": [{\"binding\": 1, \"array\": 1024}]");
    struct Case {
        const char* what;
        int refl;  // 0 none, 1 valid, 2 empty, 3 NUL inside, 4 "ps", 5 1025 descriptors, 6 1024
        int spv;   // 0 valid, 1 22 bytes, 2 overrunning, 3 a folder, 4 a FIFO, 5 3 GiB (sparse), 6 none,
                   // 7 the 20 bytes of a header alone
        const char* line;
    };
    // Mend: an entry that is there but cannot be used was reported as missing ("no prebuilt"),
    // without what was found. (HEX stands for the entry's name.)
    const Case cases[] = {
        {"22-byte spv", 1, 1, "cannot be used: HEX.spv is not whole SPIR-V (22 bytes): its draws are skipped"},
        {"overrunning instruction", 1, 2, "cannot be used: HEX.spv is not whole SPIR-V (116 bytes): its draws"},
        {"no reflection", 0, 0, "cannot be used: HEX.res.json is missing: its draws"},
        {"empty reflection", 2, 0, "cannot be used: HEX.res.json is empty: its draws"},
        {"NUL in reflection", 3, 0, "cannot be used: HEX.res.json is not a valid reflection: its draws"},
        {"ps under vs", 4, 0, "cannot be used: HEX.res.json is for another stage than vs: its draws"},
        {"1025 descriptors", 5, 0, "descriptors, more than the replay binds: its draws are skipped (open)"},
        {"spv a folder", 1, 3, "cannot be used: HEX.spv is a folder: its draws"},
        {"spv a FIFO", 1, 4, "cannot be used: HEX.spv is a FIFO: its draws"},
        {"spv of 3 GiB", 1, 5, "cannot be used: HEX.spv has 3221225472 bytes, more than the 1073741823 a stored file"},
        {"spv missing", 1, 6, "cannot be used: HEX.spv is missing: its draws"},
        // Mend: a header without a single instruction was taken as a shader, without a word.
        {"20-byte spv", 1, 7, "cannot be used: HEX.spv is not whole SPIR-V (20 bytes): its draws are skipped"},
    };
    uint32_t seed = 2000;
    for (const Case& c : cases) {
        Nvn2 s(seed++);
        const fs::path d = root() / "shaders";
        const std::string h = s.hex();
        const std::string text = c.refl == 1 ? json("vs") : c.refl == 3 ? nul : c.refl == 4 ? json("ps") : many;
        if (c.refl == 2) write_file(d / (h + ".res.json"), "", 0);
        else if (c.refl) write_file(d / (h + ".res.json"), text.data(), text.size());
        const fs::path spv = d / (h + ".spv");
        if (c.spv == 1) write_file(spv, spv22.data(), spv22.size());
        else if (c.spv == 7) write_file(spv, kSpv.data(), 20);
        else if (c.spv == 3) fs::create_directory(spv);
        else if (c.spv == 4) ASSERT_EQ(mkfifo(spv.c_str(), 0600), 0);
        else if (c.spv == 5) {
            write_file(spv, kSpv.data(), kSpv.size() * 4);
            fs::resize_file(spv, 3ull << 30);
        } else if (c.spv != 6) write_file(spv, (c.spv == 2 ? overrun : kSpv).data(), kSpv.size() * 4);
        const int m0 = gfx_shader_misses();
        testing::internal::CaptureStderr();
        EXPECT_EQ(s.get(), nullptr) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        const int n = gfx_shader_misses();
        EXPECT_EQ(n, m0 + (c.refl != 5)) << c.what << ": a read failure is a miss, a build failure not";
        std::string line = c.line;
        for (size_t at; (at = line.find("HEX")) != std::string::npos;) line.replace(at, 3, h);
        EXPECT_EQ(count_of(err, line), 1) << c.what << ": " << err;
        EXPECT_NE(err.find(h), std::string::npos) << c.what;
        EXPECT_EQ(s.ctl[256], 2) << c.what;
        if (c.spv == 5) fs::remove(spv);
    }
    // An mvprev variant is looked for again at every draw: an unusable one is said once.
    Nvn2 mv(seed++);
    put_entry(mv.hex(), json("vs"));
    write_file(root() / "shaders" / (mv.hex() + ".mvprev.res.json"), json("vs").data(), json("vs").size());
    write_file(root() / "shaders" / (mv.hex() + ".mvprev.spv"), spv22.data(), spv22.size());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) EXPECT_EQ(mv.get(GFX_STAGE_VS, 1), nullptr);
    EXPECT_NE(mv.get(GFX_STAGE_VS, 0), nullptr);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(),
                       mv.hex() + ".mvprev in " + (root() / "shaders").string() + " cannot be used: " + mv.hex() +
                           ".mvprev.spv is not whole SPIR-V (22 bytes)"),
              1);
    // A blank before the colon: the stage check finds the value as the validity check does, but
    // the key reader does not, so the record reads as a vertex shader.
    Nvn2 blank(seed++);
    put_entry(blank.hex(), "{\"stage\" : \"ps\"}");
    const GfxShader* b = blank.get(GFX_STAGE_FS);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gfx_shader_stage(b), GFX_STAGE_VS);

    Nvn2 ok(seed++);
    put_entry(ok.hex(), fits);
    EXPECT_NE(ok.get(), nullptr) << "1024 descriptors load";

    Nvn2 v200(seed++);
    v200.ctl[4] = 200;
    put_entry(v200.hex(), json("vs"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(v200.get(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[RED] gfx_shader: a shader without an NVN2 control section: not supported"), std::string::npos);
    EXPECT_EQ(v200.ctl[256], 0);
    EXPECT_EQ(gfx_shader_get(0, nullptr, ok.code.data(), 0, nullptr, nullptr), nullptr);

    Nvn2 nocode(seed++);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gfx_shader_get(GFX_STAGE_FS, nocode.ctl.data(), nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NVN2 ps shader with code (nil), length 64: not loaded"),
              std::string::npos);
    EXPECT_EQ(nocode.ctl[256], 0);
}

TEST(ShaderStore, EightThreadsRacingOneKeyLeaveOneRecord) {
    Nvn2 proto(3000);
    put_entry(proto.hex(), json("cs"));
    std::vector<Nvn2> copies(8, proto);  // one program each, same shader
    std::vector<const GfxShader*> got(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 8; i++)
        th.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < 8) plat_yield();
            got[i] = copies[i].get(GFX_STAGE_CS);
        });
    for (auto& t : th) t.join();
    ASSERT_NE(got[0], nullptr);
    for (int i = 1; i < 8; i++) EXPECT_EQ(got[i], got[0]) << i;
    Nvn2 later = proto;
    EXPECT_EQ(later.get(GFX_STAGE_CS), got[0]);
}

// Mend: a store entry of the header and three words passed the whole-module check and reached
// vkCreateShaderModule, where the validation layer reported InconsistentSpirv (and on one seed
// crashed). The validator now passes every store module first: a refused one is named in one
// line, taken as missing and not tried again, in either variant and from the prewarm.
TEST(ShaderStore, AModuleTheValidatorRefusesIsMissingWithOneLine) {
    Nvn2 s(3600);
    put_entry(s.hex(), json("vs"), kThreeWords);
    const std::string line = "[RED] gfx_shader: stored NVN2 vs shader " + s.hex() + " in " +
                             (root() / "shaders").string() + " is not valid SPIR-V (";
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.get(), nullptr);
    EXPECT_EQ(s.get(), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, line), 1) << err;
    EXPECT_NE(err.find("): it is taken as missing, its draws are skipped\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, s.hex()), 1) << "one line: " << err;
    EXPECT_EQ(s.ctl[256], 2);

    // The mvprev variant: refused once, the plain one still drawn.
    Nvn2 mv(3601);
    put_entry(mv.hex(), json("ps"));
    put_entry(mv.hex() + ".mvprev", json("ps"), kThreeWords);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) EXPECT_EQ(mv.get(GFX_STAGE_FS, 1), nullptr);
    EXPECT_NE(mv.get(GFX_STAGE_FS, 0), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "shader " + mv.hex() + ".mvprev in "), 1) << err;

    // From the prewarm: missing, named once, and the draw's lookup says nothing more.
    Nvn2 w(3602);
    put_entry(w.hex(), json("vs"), kThreeWords);
    uint8_t id[1][32];
    gfx_shader_nvn2_key(w.ctl.data(), w.code.data(), 0, id[0]);
    const GfxShader* out[1];
    testing::internal::CaptureStderr();
    gfx_shader_prewarm(id, 1, out, 1);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(w.get(), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(1 not there)"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "shader " + w.hex() + " in "), 1) << err;
}

// The validator runs once a module: a module it passed is kept by its digest in shader-checks.bin
// of the folder the pipeline files hand over, so a later run (a child here) skips it; one it
// refused is not kept. A file cut short keeps its whole records and is written whole again; an
// instance that does not hold the pipeline files' lock reads the file and writes none.
TEST(ShaderStore, TheValidatorsVerdictsAreKeptWithThePipelineFiles) {
    const fs::path dir = root() / "pipeline-files";
    fs::create_directories(dir);
    const fs::path file = dir / "shader-checks.bin";
    const std::string folder = dir.string() + "/";
    Nvn2 a(3700), bad(3701), b(3702);
    put_entry(a.hex(), json("vs"));
    put_entry(bad.hex(), json("vs"), kThreeWords);
    std::vector<uint32_t> other = kSpv;
    other[13] = 0x6E69616E;  // entry point "nain": another valid module
    put_entry(b.hex(), json("vs"), other);
    // Each run is a child that starts on the folder: what it knows is the file's.
    auto run = [&](int writes, const std::function<int(int)>& body) {
        const int v0 = gfx_shader_validated();
        gfx_shader_checks_folder(folder.c_str(), writes);
        exit(body(v0) ? 0 : 1);
    };

    // The first checks a and bad and keeps a.
    EXPECT_EXIT(run(1, [&](int v0) { return a.get() && !bad.get() && gfx_shader_validated() == v0 + 2; }),
                testing::ExitedWithCode(0), "not valid SPIR-V");
    EXPECT_EQ(fs::file_size(file), 32u);
    // A later one: a is known, bad checked (and refused) again, b checked and kept.
    EXPECT_EXIT(run(1,
                    [&](int v0) {
                        return a.get() && gfx_shader_validated() == v0 && !bad.get() &&
                               gfx_shader_validated() == v0 + 1 && b.get() && gfx_shader_validated() == v0 + 2;
                    }),
                testing::ExitedWithCode(0), "");
    EXPECT_EQ(fs::file_size(file), 64u);
    // Cut short: one whole record and a torn one; the other module is checked again.
    std::string data(39, 0);
    {
        std::ifstream f(file, std::ios::binary);
        f.read(data.data(), 39);
    }
    write_file(file, data.data(), data.size());
    EXPECT_EXIT(run(1, [&](int v0) { return a.get() && b.get() && gfx_shader_validated() == v0 + 1; }),
                testing::ExitedWithCode(0), "");
    EXPECT_EQ(fs::file_size(file), 64u);
    // Another instance holds the lock: this one checks in memory and writes nothing.
    fs::remove(file);
    EXPECT_EXIT(run(0, [&](int v0) { return a.get() && gfx_shader_validated() == v0 + 1; }),
                testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(file));
}

TEST(ShaderStore, PrewarmLoadsIdsAndCountsTheMissing) {
    root();
    testing::internal::CaptureStderr();
    gfx_shader_prewarm(nullptr, 0, nullptr, 8);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gfx_shader: prewarm: 0 shaders named by pipeline keys (0 not there) on 1 threads in "),
              std::string::npos)
        << err;

    Nvn2 a(3100), b(3101);
    put_entry(a.hex(), json("vs"));
    put_entry(b.hex() + ".mvprev", json("ps"));
    uint8_t ids[4][32];
    gfx_shader_nvn2_key(a.ctl.data(), a.code.data(), 0, ids[0]);
    gfx_shader_nvn2_key(b.ctl.data(), b.code.data(), 1, ids[1]);
    gfx_shader_nvn2_key(b.ctl.data(), b.code.data(), 0, ids[2]);  // no plain entry
    memcpy(ids[3], ids[0], 32);
    ids[3][8] = 'X';  // no label
    const GfxShader* out[4];
    testing::internal::CaptureStderr();
    gfx_shader_prewarm(ids, 4, out, 3);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("prewarm: 4 shaders named by pipeline keys (2 not there) on 3 threads"), std::string::npos) << err;
    ASSERT_NE(out[0], nullptr);
    ASSERT_NE(out[1], nullptr);
    EXPECT_EQ(out[2], nullptr);
    EXPECT_EQ(out[3], nullptr);
    EXPECT_EQ(gfx_shader_stage(out[1]), GFX_STAGE_FS);
    // The lookups of the programs find what the prewarm loaded.
    EXPECT_EQ(a.get(), out[0]);
    EXPECT_EQ(b.get(GFX_STAGE_FS, 1), out[1]);
}

std::vector<std::string> tsv_lines() {
    std::ifstream f(root() / "answers.tsv");
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
}

TEST(ShaderStore, AnswerNotesOncePerPairAndOnlyForPlainStoreShaders) {
    Nvn2 s(3200);
    put_entry(s.hex(), json("ps"));
    put_entry(s.hex() + ".mvprev", json("ps"));
    const GfxShader* plain = s.get(GFX_STAGE_FS, 0);
    const GfxShader* mv = s.get(GFX_STAGE_FS, 1);
    ASSERT_TRUE(plain && mv);
    GfxShader* host = gfx_shader_own(kSpv.data(), kSpv.size(), "{\"stage\": \"ps\"}");
    ASSERT_NE(host, nullptr);
    const size_t n0 = tsv_lines().size();
    gfx_shader_answer_note(plain, 1, 0, 2);
    gfx_shader_answer_note(plain, 1, 0, 2);
    gfx_shader_answer_note(plain, 0, 3, 1);
    gfx_shader_answer_note(plain, 0, 3, 0);
    gfx_shader_answer_note(plain, 0, 32, 1);
    gfx_shader_answer_note(mv, 1, 0, 2);
    gfx_shader_answer_note(host, 1, 0, 2);
    gfx_shader_answer_note(nullptr, 1, 0, 2);
    const std::vector<std::string> l = tsv_lines();
    ASSERT_EQ(l.size(), n0 + 3);
    EXPECT_EQ(l[n0], s.hex() + "\tfout\t0\tuint");
    EXPECT_EQ(l[n0 + 1], s.hex() + "\tattr\t3\tsint");
    EXPECT_EQ(l[n0 + 2], s.hex() + "\tattr\t3\tfloat");
    gfx_shader_free(host);
}

std::string text_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// answers.tsv as a FIFO, a link or a folder: the note is not written there (the FIFO is not waited
// on, the link's target keeps its bytes) and the mismatch's line says so; a regular file takes it.
TEST(ShaderStore, AnswerNotesMeetOnlyARegularFile) {
    Nvn2 s(3250);
    put_entry(s.hex(), json("ps"));
    const GfxShader* plain = s.get(GFX_STAGE_FS, 0);
    ASSERT_NE(plain, nullptr);
    const fs::path tsv = root() / "answers.tsv", kept = root() / "answers.kept", victim = root() / "victim";
    if (fs::exists(tsv)) fs::rename(tsv, kept);
    std::ofstream(victim) << "another file";
    struct Kind {
        const char* text;
        std::function<void()> put;
    } kinds[] = {
        {"a FIFO", [&] { mkfifo(tsv.c_str(), 0644); }},
        {"a symbolic link", [&] { fs::create_symlink(victim, tsv); }},
        {"a folder", [&] { fs::create_directory(tsv); }},
    };
    int slot = 0;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.text);
        k.put();
        const fs::file_type type = fs::symlink_status(tsv).type();
        testing::internal::CaptureStderr();
        gfx_shader_answer_note(plain, 0, slot++, 2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("/answers.tsv could not be written: it is " + std::string(k.text) +
                           ", not a regular file, and is left as it is\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(fs::symlink_status(tsv).type(), type);
        EXPECT_EQ(text_of(victim), "another file");
        fs::remove_all(tsv);
    }
    gfx_shader_answer_note(plain, 0, slot, 2);
    EXPECT_EQ(text_of(tsv), s.hex() + "\tattr\t" + std::to_string(slot) + "\tuint\n");
    fs::remove(tsv);
    if (fs::exists(kept)) fs::rename(kept, tsv);
}

// A failed build of the mvprev variant gives up that variant alone: the plain one still draws.
TEST(ShaderStore, MvprevBuildFailureKeepsThePlainVariant) {
    Nvn2 s(3300);
    put_entry(s.hex(), json("vs"));
    put_entry(s.hex() + ".mvprev", json("vs", ", \"textures\": [{\"binding\": 1, \"array\": 2000}]"));
    const GfxShader* plain = s.get(GFX_STAGE_VS, 0);
    ASSERT_NE(plain, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.get(GFX_STAGE_VS, 1), nullptr);
    EXPECT_EQ(s.get(GFX_STAGE_VS, 1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "2000 descriptors"), 1) << "given up after one try: " << err;
    EXPECT_EQ(s.ctl[256], 1);
    EXPECT_EQ(s.get(GFX_STAGE_VS, 0), plain);

    // Built before the plain variant was ever asked for: the same.
    Nvn2 t(3301);
    put_entry(t.hex(), json("vs"));
    put_entry(t.hex() + ".mvprev", json("vs", ", \"textures\": [{\"binding\": 1, \"array\": 2000}]"));
    EXPECT_EQ(t.get(GFX_STAGE_VS, 1), nullptr);
    EXPECT_NE(t.get(GFX_STAGE_VS, 0), nullptr);
}

// Notes come from every replay thread's draws: eight threads noting the same 96 pairs of one shader
// at once write each pair once.
TEST(ShaderStore, EightThreadsNotingOnePairsWriteEachOnce) {
    Nvn2 s(3500);
    put_entry(s.hex(), json("vs"));
    const GfxShader* sh = s.get(GFX_STAGE_VS);
    ASSERT_NE(sh, nullptr);
    const size_t n0 = tsv_lines().size();
    std::atomic<int> go{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 96; i++) gfx_shader_answer_note(sh, 0, (i + t * 5) % 32, ((i + t * 5) / 32) % 3);
        });
    go = 1;
    for (auto& t : th) t.join();
    const std::vector<std::string> l = tsv_lines();
    ASSERT_EQ(l.size(), n0 + 96);
    EXPECT_EQ(std::set<std::string>(l.begin() + (long)n0, l.end()).size(), 96u);
}

// Once the note table is full nothing more is written: answers.tsv would grow every frame. The
// table is the process's, and the cases before this one fill it in part (some of theirs without a
// line: a note that could not be written keeps its slot), so the count runs in a process of its
// own, which starts the table empty.
void fill_note_table() {
    std::vector<const GfxShader*> shaders;
    for (uint32_t i = 0; i < 22; i++) {  // 22 x 192 pairs > 4096
        Nvn2 s(3400 + i);
        put_entry(s.hex(), json("ps"));
        shaders.push_back(s.get(GFX_STAGE_FS));
        if (!shaders.back()) {
            fprintf(stderr, "shader %u not built\n", i);
            exit(1);
        }
    }
    const size_t n0 = tsv_lines().size();
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; round++)
        for (const GfxShader* s : shaders)
            for (int fout = 0; fout < 2; fout++)
                for (int slot = 0; slot < 32; slot++)
                    for (int type = 0; type < 3; type++) gfx_shader_answer_note(s, fout, slot, type);
    const std::string err = testing::internal::GetCapturedStderr();
    fprintf(stderr, "notes: %zu lines before, %zu after, %d said no more are written\n", n0, tsv_lines().size(),
            count_of(err, "no more are written"));
    exit(0);
}

TEST(ShaderStore, FullNoteTableWritesNoMore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fill_note_table(), testing::ExitedWithCode(0),
                "notes: 0 lines before, 4096 after, 1 said no more are written\n");
}
}  // namespace

// Mend: a KEZ_SHADER_DIR naming no folder gave no line; every shader was then "missing".
TEST(ShaderStoreDeathTest, AShaderFolderThatIsNotThereIsSaid) {
    const std::string file = (root() / "a-file").string();
    write_file(file, "x", 1);
    for (const std::string& dir : {std::string("/nonexistent/kez-shaders"), file}) {
        EXPECT_EXIT(
            {
                plat_setenv("KEZ_SHADER_DIR", dir.c_str());
                gfx_shader_dir();
                exit(0);
            },
            testing::ExitedWithCode(0),
            "\\[RED\\] gfx_shader: KEZ_SHADER_DIR " + dir + " is not a folder: no stored shader is found, their "
                                                            "draws are skipped\n");
    }
    EXPECT_EXIT(
        {
            gfx_shader_dir();
            fprintf(stderr, "end\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "^\\[host\\] gfx_shader: NVN2 shaders from [^\n]*\nend\n$");
}
