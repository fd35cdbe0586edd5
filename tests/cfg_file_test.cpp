// kez.ini beside the executable: parsing, precedence, the key limit, the conversion of older
// keys, and saving (round trip, failure, two instances at once). Each case runs a copy of the
// stand-in program in its own folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/cfg.h"
#include "logcfg_util.h"

namespace {

const std::string HEADER =
    "# KEZ Vantor settings, written by the in-game menu (Minus+Plus, F1 or Esc).\n"
    "# KEY = value; the KEZ_KEY environment variable wins over a line here.\n";

// "get NAME=VALUE" / "value NAME=VALUE" lines of the helper's output.
std::map<std::string, std::string> answers(const std::string& out) {
    std::map<std::string, std::string> m;
    for (const std::string& line : split_lines(out)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

std::vector<std::string> tmp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp" && !e.is_directory()) out.push_back(e.path().filename().string());
    return out;
}

// n names of settings of the program: the described ones, then others it reads. A setting's line
// always has room in the store, up to its 256 keys.
std::vector<std::string> setting_names(size_t n) {
    static const char* const others[] = {
        "SPIN", "FREE_CORES", "MOVIE_ASPECT", "SHADOW_RES", "VATTR_LOG", "PROBE_VS", "CMD_MEM_CB", "GEOMETRY",
        "SWAPCHAIN_SRGB", "STENCIL_MASK_FULL", "TEX_RELEASED_MIB", "WB_EXACT", "WB_MERGE", "WB_FENCE_LIMIT",
        "VB_USED", "DYN_DELTA", "LIB_PREBUILD", "PIPE_PREWARM_BLOCK_MS", "PIPE_WAIT", "SPLIT_US", "PERF_LOG",
        "ADDR_REPORT", "ASTC_TIME", "AUDIO_DUMP", "AUDIO_PREFILL_MS", "BACKGROUND_WINDOW", "BIND_STATS",
        "BLOCK_VIEWS_3D", "CODEC_TRACE", "CORE_DIAG", "CRIT", "CRIT_OUT", "DEFERRED_BUFS", "DEPTH_TWIN",
        "DLAA_JITTER", "DLAA_MASKDEBUG", "DLAA_MV", "DLAA_MVDEBUG", "DLAA_OBJMV", "DLAA_TIMES", "DLSS_CHAR_MASK",
        "DLSS_REACTIVE", "DUMP", "DUMP_BUF", "DUMP_DIR", "DUMP_LOG", "DUMP_MINW", "DUMP_SEQ", "DUMP_SKIP_RUNS",
        "DUMP_SSBO", "DUMP_TEX", "DUMP_UBO", "FEEDBACK", "FG_BIAS", "FG_DUMP", "FG_DUMP_DIR", "FG_LAMBDA",
        "FLUSH_SPAN", "FONT_LINEAR", "FPS_LOG", "FREEZE_IDLE", "GOB_X1", "GPL_DRAW_BUILD", "GPL_DRAW_LINK",
        "GPU_NAME", "LDN_HOST", "LDN_PORT", "MINIMAL_LAYOUT", "MIRROR_GAP", "MVOBJ_ALL", "MVOBJ_BANKS",
        "MVOBJ_EQUAL", "MVOBJ_EXACT", "MVOBJ_EXEC", "MVOBJ_NOC4", "MVOBJ_ONLY", "MVOBJ_TIMES", "MVPREV_SKIP",
        "NO_CULL", "OQ_ALL_VISIBLE", "PASS_CRUMBS", "PCSS", "PCSS_K", "PIN_SWEEP", "PROBE_DIR", "PROC_SCAN",
        "PUSH_STAGE", "REC_CHECK", "REC_DELAY_US", "REC_END", "REC_PUB", "REC_SPIN", "RENDER_ALWAYS",
        "REPLAY_CHECK", "RESOLVE_CHECK", "SCAN_DT", "SHADER_TRACE", "SHADOW", "SHADOW_WAIT", "SKIP_VS",
        "TRACE_MAPMEM", "TXD_TRANSPOSE", "UBO_SNAPSHOT", "UB_OVERLAY", "VK_NO_FLOAT64", "VK_PIPE_CACHE",
    };
    std::vector<std::string> out;
    for (int i = 0; out.size() < n && cfg_meta_at(i); i++) out.push_back(cfg_meta_at(i)->key);
    for (const char* k : others) {
        if (out.size() >= n) break;
        EXPECT_TRUE(cfg_known(k)) << k;
        out.push_back(k);
    }
    EXPECT_EQ(out.size(), n);
    return out;
}

// The text without the lines naming keys that are not settings of the program.
std::string without_unknown(const std::string& err) {
    std::string out;
    for (const std::string& l : split_lines(err))
        if (l.find("is not a setting of this program") == std::string::npos &&
            l.find("names that are not settings of this program") == std::string::npos)
            out += l + "\n";
    return out;
}

TEST(CfgFile, ParsesLinesAsWritten) {
    HelperDir d;
    write_text(d.path / "kez.ini",
               "# KEZ settings\r\n"
               "  kez_fov = \"110\"  \r\n"
               "SHARPNESS = \"\"\n"
               "; VOLUME = 5\n"
               "[VOLUME = 6]\n"
               "#HDR=1\n"
               "VOLUME\n"
               "=orphan\n"
               "KEZ_ = orphan\n"
               "\tKez_Aniso\t=\t16\t\r"
               "dup = first\n\n\n"
               "DUP = second\n"
               "spaced = \"  inner blanks  \"\n"
               "one_quote = \"\n"
               "inner = a\"b\"c\n"
               "math = a=b=c\n"
               "empty =\n"
               "lower key with space = v\n"
               "path = C:\\games\\new\n");
    ASSERT_EQ(d.run({"init",  "get", "KEZ_FOV",       "get",   "KEZ_SHARPNESS", "value",
                     "KEZ_SHARPNESS", "get", "KEZ_VOLUME", "get", "KEZ_HDR", "get", "KEZ_ANISO",
                     "get",   "KEZ_DUP", "get", "KEZ_SPACED", "get", "KEZ_ONE_QUOTE", "get", "KEZ_INNER",
                     "get",   "KEZ_MATH", "get", "KEZ_EMPTY", "get", "KEZ_lower key with space", "get",
                     "KEZ_PATH", "get", "FOV"},
                    ">out.txt 2>err.txt"),
              0);
    std::map<std::string, std::string> want = {
        {"get KEZ_FOV", "110"},
        {"get KEZ_SHARPNESS", "(null)"},
        {"value KEZ_SHARPNESS", "50"},  // two quotes: unset, so the default applies
        {"get KEZ_VOLUME", "(null)"},
        {"get KEZ_HDR", "(null)"},
        {"get KEZ_ANISO", "16"},
        {"get KEZ_DUP", "first"},
        {"get KEZ_SPACED", "  inner blanks  "},
        {"get KEZ_ONE_QUOTE", "\""},
        {"get KEZ_INNER", "a\"b\"c"},
        {"get KEZ_MATH", "a=b=c"},
        {"get KEZ_EMPTY", "(null)"},
        {"get KEZ_lower key with space", "v"},
        {"get KEZ_PATH", "C:\\\\games\\\\new"},  // printed escaped: backslashes stay as they are
        {"get FOV", "(null)"},
    };
    EXPECT_EQ(answers(d.out()), want);
    // FOV, SHARPNESS, ANISO, DUP twice, SPACED, ONE_QUOTE, INNER, MATH, EMPTY, the spaced key, PATH.
    // The made-up keys are also named as unknown (UnknownNamesAreNamedOnce), the lines left aside here.
    // The lines that are neither a setting nor a note are named by their numbers.
    const std::string ini = (d.path / "kez.ini").string();
    EXPECT_EQ(without_unknown(read_text(d.path / "err.txt")),
              "[host] cfg: " + ini + " line 7 is not KEY = value; it is not read\n[host] cfg: " + ini +
                  " line 8 is not KEY = value; it is not read\n[host] cfg: " + ini +
                  " line 9 is not KEY = value; it is not read\n[host] cfg: " + ini + ", 12 keys\n");
}

TEST(CfgFile, EnvironmentOverFileOverDefault) {
    HelperDir d;
    write_text(d.path / "kez.ini", "FOV = 110\nVOLUME = 30\n");
    ASSERT_EQ(d.run({"init", "value", "KEZ_FOV", "value", "KEZ_VOLUME", "value", "KEZ_SHARPNESS"}, ">out.txt 2>/dev/null",
                    "KEZ_FOV=120 KEZ_VOLUME="),
              0);
    std::map<std::string, std::string> want = {
        {"value KEZ_FOV", "120"},        // environment
        {"value KEZ_VOLUME", "30"},      // an empty variable is ignored: the file
        {"value KEZ_SHARPNESS", "50"},   // neither: the default
    };
    EXPECT_EQ(answers(d.out()), want);
}

TEST(CfgFile, NoFileLeavesTheStoreEmptyAndLogsNothing) {
    HelperDir d;
    ASSERT_EQ(d.run({"init", "get", "KEZ_FOV", "value", "KEZ_FOV", "version"}, ">out.txt 2>err.txt"), 0);
    EXPECT_EQ(d.out(), "get KEZ_FOV=(null)\nvalue KEZ_FOV=100\nversion=0\n");
    EXPECT_EQ(read_text(d.path / "err.txt"), "");
}

TEST(CfgFile, AtMost256Keys) {
    HelperDir d;
    const std::vector<std::string> names = setting_names(300);
    std::string ini;
    for (int i = 0; i < 300; i++) ini += names[i] + " = v" + std::to_string(i) + "\n";
    write_text(d.path / "kez.ini", ini);
    ASSERT_EQ(d.run({"init", "get", "KEZ_" + names[255], "get", "KEZ_" + names[256], "version", "set", "NEWKEY", "x",
                     "version", "get", "KEZ_NEWKEY", "set", names[0], "changed", "get", "KEZ_" + names[0]},
                    ">out.txt 2>err.txt"),
              0);
    EXPECT_EQ(d.out(), "get KEZ_" + names[255] + "=v255\nget KEZ_" + names[256] +
                           "=(null)\nversion=0\nversion=1\nget KEZ_NEWKEY=(null)\nget KEZ_" + names[0] + "=changed\n");
    EXPECT_NE(read_text(d.path / "err.txt").find(", 256 keys\n"), std::string::npos);
}

TEST(CfgFile, OlderKeysAreConvertedOnce) {
    struct Case {
        const char* ini;
        const char* saved;  // after the header
    };
    const Case cases[] = {
        {"AA = dlaa\n", "DLAA = 1\n"},
        {"AA = off\n", "DLAA = 0\nFXAA = 0\n"},
        {"AA = smaa\n", "DLAA = 0\n"},
        {"AA = off\nDLAA = 1\nFXAA = 1\n", "DLAA = 1\nFXAA = 1\n"},
        {"RUMBLE = 0\nRUMBLE_STRENGTH = 50\n", "RUMBLE_STRENGTH = 50\n"},
        {"RUMBLE = 0\n", "RUMBLE_STRENGTH = 0\n"},
        {"RUMBLE = 1\n", ""},
        {"AA =\nRUMBLE =\nFOV = 90\n", "FOV = 90\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        HelperDir d;
        write_text(d.path / "kez.ini", c.ini);
        ASSERT_EQ(d.run({"init", "save"}), 0);
        EXPECT_EQ(d.out(), "save=1 last=1\n");
        EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + c.saved);
    }
}

TEST(CfgFile, SavedValuesReadBackExactly) {
    const std::vector<std::string> values = {
        "plain",
        "  outer blanks  ",
        "\"quoted\"",
        "\"",
        "a\"b",
        "line1\nline2",
        "cr\r\nlf\r",
        "\n",
        "back\\slash\\n is not a line break",
        "e\"looks escaped\"",
        "e\"",
        "= sign = inside",
        "# not a comment",
        "[not a section]",
        "\ttab inside\t",
        "trailing backslash\\",
    };
    HelperDir d;
    write_text(d.path / "kez.ini", "GONE = soon\nKEPT = yes\n");
    std::vector<std::string> set_args = {"init", "unset", "GONE"};
    std::vector<std::string> get_args = {"init"};
    auto escape = [](const std::string& s) {
        std::string e;
        for (char c : s) e += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : std::string(1, c);
        return e;
    };
    for (size_t i = 0; i < values.size(); i++) {
        std::string key = "ROUND_" + std::to_string(i);
        set_args.insert(set_args.end(), {"set", key, escape(values[i])});
        get_args.insert(get_args.end(), {"get", "KEZ_" + key});
    }
    set_args.push_back("save");
    get_args.insert(get_args.end(), {"get", "KEZ_GONE", "get", "KEZ_KEPT"});
    ASSERT_EQ(d.run(set_args), 0);
    ASSERT_EQ(d.out(), "save=1 last=1\n");

    // One line a setting: nothing a value holds starts a line of its own.
    std::string saved = read_text(d.path / "kez.ini");
    EXPECT_EQ(saved.rfind(HEADER, 0), 0u);
    EXPECT_EQ(HEADER.size(), 147u);
    std::vector<std::string> lines = split_lines(saved.substr(HEADER.size()));
    ASSERT_EQ(lines.size(), values.size() + 1);
    EXPECT_EQ(lines[0], "KEPT = yes");
    for (size_t i = 0; i < values.size(); i++) EXPECT_EQ(lines[i + 1].rfind("ROUND_" + std::to_string(i) + " = ", 0), 0u);
    EXPECT_TRUE(tmp_files(d.path).empty());

    ASSERT_EQ(d.run(get_args), 0);
    std::map<std::string, std::string> got = answers(d.out());
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(got["get KEZ_ROUND_" + std::to_string(i)], escape(values[i])) << i;
    EXPECT_EQ(got["get KEZ_GONE"], "(null)");
    EXPECT_EQ(got["get KEZ_KEPT"], "yes");
}

TEST(CfgFile, AFailedSaveLeavesTheFileUntouched) {
    HelperDir d;
    write_text(d.path / "kez.ini", "FOV = 90\n");
    ASSERT_EQ(d.run({"init", "save", "block-tmp", "set", "FOV", "95", "save"}), 0);
    // The first save works; the second cannot create its temporary file.
    EXPECT_EQ(d.out(), "save=1 last=1\nsave=0 last=0\n");
    EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + "FOV = 90\n");
    EXPECT_TRUE(tmp_files(d.path).empty());
}

TEST(CfgFile, TwoInstancesSavingBesideOneExecutableDoNotMix) {
    HelperDir d;
    std::string exe = HelperDir::quote(d.exe.string());
    std::string cmd = "cd " + HelperDir::quote(d.path.string()) + " && (" + exe + " init saves 300 first >a.txt 2>/dev/null & " +
                      exe + " init saves 300 second >b.txt 2>/dev/null; wait)";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_text(d.path / "a.txt"), "saves failed=0\n");
    EXPECT_EQ(read_text(d.path / "b.txt"), "saves failed=0\n");
    // The file is one whole save of one of them.
    std::string saved = read_text(d.path / "kez.ini");
    EXPECT_TRUE(saved == HEADER + "WHO = first-299\nWHO_TOO = first-299\n" ||
                saved == HEADER + "WHO = second-299\nWHO_TOO = second-299\n")
        << saved;
    EXPECT_TRUE(tmp_files(d.path).empty());
}

}  // namespace

namespace {

// Keys past the 256 the store holds are named as they are dropped, up to 16 of each kind.
TEST(CfgFile, KeysPastTheLimitAreNamed) {
    HelperDir d;
    const std::vector<std::string> names = setting_names(300);
    std::string ini;
    for (int i = 0; i < 300; i++) ini += names[i] + " = v" + std::to_string(i) + "\n";
    write_text(d.path / "kez.ini", ini);
    ASSERT_EQ(d.run({"init", "set", "NEWKEY", "x", "get", "KEZ_NEWKEY"}, ">out.txt 2>err.txt"), 0);
    const std::string ini_path = (d.path / "kez.ini").string();
    std::string want;
    for (int i = 256; i < 272; i++) want += "[host] cfg: " + ini_path + " holds more than 256 keys; " + names[i] + " is dropped\n";
    want += "[host] cfg: " + ini_path + ": 28 more names are dropped\n";
    want += "[host] cfg: " + ini_path + ", 256 keys\n";
    want += "[host] cfg: the settings hold at most 256 keys; NEWKEY is not stored\n";
    EXPECT_EQ(without_unknown(read_text(d.path / "err.txt")), want);
    EXPECT_EQ(d.out(), "get KEZ_NEWKEY=(null)\n");
}

// Mend: a kez.ini refused for its size, or not taken whole (names past what the store holds, as in
// a file of random bytes), was overwritten by the next save: the settings in it were lost, "settings
// saved" logged. Junk names pushed out the settings after them and then the menu's change. Junk
// names now never take a setting's room, and the first save keeps the file beside it, with a line,
// before it writes a new one; a file taken whole is written over as before.
TEST(CfgFile, JunkKeepsNoSettingOutAndAFileNotReadWholeIsKeptBeforeASave) {
    std::mt19937 rng(145);
    std::string noise(1 << 20, 0);
    for (char& c : noise) c = (char)(rng() & 0xff);
    std::string names;
    for (int i = 0; i < 300; i++) names += "K" + std::to_string(i) + " = v\n";
    struct Case {
        const char* what;
        std::string ini;   // the file; "" for the sparse file the command makes
        const char* make;  // shell command run in the folder before the program
        std::string why;   // the reason in the keeping line
        std::string kept;  // the settings of the new file besides the one the run sets
    } cases[] = {
        {"random bytes", "FOV = 90\n" + noise + "\nSHARPNESS = 30\n", "", " of its names were dropped",
         "FOV = 90\nSHARPNESS = 30\n"},
        {"300 names", names + "FOV = 90\n", "", "246 of its names were dropped", "FOV = 90\n"},
        {"5 MiB", "", "truncate -s 5M kez.ini &&", "it is 5242880 bytes, over the 4 MiB a settings file may have", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperDir d;
        if (!c.ini.empty()) write_text(d.path / "kez.ini", c.ini);
        ASSERT_EQ(d.run({"init", "set", "VOLUME", "55", "get", "KEZ_VOLUME", "save", "save"}, ">out.txt 2>err.txt", c.make), 0);
        EXPECT_EQ(d.out(), "get KEZ_VOLUME=55\nsave=1 last=1\nsave=1 last=1\n");
        const std::string ini = (d.path / "kez.ini").string(), err = read_text(d.path / "err.txt");
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(d.path))
            if (e.path().filename().string().rfind("kez.ini.unread-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << err;
        const std::string line = "[host] cfg: " + ini + " was not read whole (";
        const size_t at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err;
        const std::string rest = err.substr(at + line.size(), err.find('\n', at) - at - line.size());
        EXPECT_NE(rest.find(c.why + "); it is kept as " + aside[0].string() + " and a new one is written"),
                  std::string::npos)
            << rest;
        // Kept byte for byte, once: the second save writes over the new file.
        if (c.ini.empty()) EXPECT_EQ(fs::file_size(aside[0]), 5u << 20);
        else EXPECT_EQ(read_text(aside[0]), c.ini);
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
        const std::string saved = read_text(d.path / "kez.ini");
        EXPECT_EQ(saved.substr(0, HEADER.size()), HEADER);
        EXPECT_NE(saved.find("VOLUME = 55\n"), std::string::npos) << saved;
        for (const std::string& l : split_lines(c.kept)) EXPECT_NE(saved.find("\n" + l + "\n"), std::string::npos) << l;
    }
    // Taken whole, though with names that are no settings: written over, nothing kept beside.
    HelperDir d;
    write_text(d.path / "kez.ini", "TYPO = 1\nFOV = 90\n");
    ASSERT_EQ(d.run({"init", "set", "VOLUME", "55", "save"}, ">out.txt 2>err.txt"), 0);
    EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + "TYPO = 1\nFOV = 90\nVOLUME = 55\n");
    for (const auto& e : fs::directory_iterator(d.path)) EXPECT_EQ(e.path().filename().string().find("unread"), std::string::npos);
}

// The files kept beside kez.ini by a save ("kez.ini.unread-<time>").
std::vector<fs::path> kept_beside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("kez.ini.unread-", 0) == 0) out.push_back(e.path());
    return out;
}

// Mend: a line the reader did not take (FOV: 90) was dropped without a word, and the next save wrote
// a file without it and without the comments: "# my notes / FOV: 90 / SHARPNESS = 33" came back as
// SHARPNESS alone, nothing kept. Such a line is named by its number and makes the file "not read
// whole" (kept beside before the first save); comments, section lines and blank lines between
// settings stay where they stood through every save, and the save's own header is not repeated.
TEST(CfgFile, LinesNotReadAreNamedAndCommentsStayThroughASave) {
    struct Case {
        const char* what;
        std::string ini;
        std::string why;    // the reason the file was not read whole; "" when it was
        std::string saved;  // the file after "set VOLUME 55" and a save, without the header
    } cases[] = {
        {"a colon for an equals sign", "# my notes\nFOV: 90\nSHARPNESS = 33\n", "line 2 is not KEY = value",
         "# my notes\nSHARPNESS = 33\nVOLUME = 55\n"},
        {"several", "FOV\n=5\nKEZ_ = 3\nSHARPNESS = 33\nA" + std::string(1, '\0') + "B = 1\n",
         "lines 1, 2, 3 and 5 are not KEY = value", "SHARPNESS = 33\nVOLUME = 55\n"},
        {"ten", std::string("SHARPNESS = 33\n") + "x\nx\nx\nx\nx\nx\nx\nx\nx\nx\n",
         "lines 2, 3, 4, 5, 6, 7, 8, 9 and 2 more are not KEY = value", "SHARPNESS = 33\nVOLUME = 55\n"},
        {"comments everywhere", "\n\n; top\r\n[section]\r\nFOV = 90\r\n\r\n# about the sound\r\nVOLUME = 50\r\n# end\r\n\r\n\r\n", "",
         "; top\n[section]\nFOV = 90\n\n# about the sound\nVOLUME = 55\n# end\n"},
        {"a saved file", HEADER + "# mine\nFOV = 90\n", "", "# mine\nFOV = 90\nVOLUME = 55\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperDir d;
        write_text(d.path / "kez.ini", c.ini);
        ASSERT_EQ(d.run({"init", "set", "VOLUME", "55", "save", "save"}, ">out.txt 2>err.txt"), 0);
        EXPECT_EQ(d.out(), "save=1 last=1\nsave=1 last=1\n");
        const std::string ini = (d.path / "kez.ini").string(), err = read_text(d.path / "err.txt");
        EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + c.saved);
        const std::vector<fs::path> aside = kept_beside(d.path);
        if (c.why.empty()) {
            EXPECT_TRUE(aside.empty()) << err;
            EXPECT_EQ(err.find("is not KEY = value"), std::string::npos) << err;
            continue;
        }
        ASSERT_EQ(aside.size(), 1u) << err;
        EXPECT_EQ(read_text(aside[0]), c.ini);
        EXPECT_NE(err.find("[host] cfg: " + ini + " was not read whole (" + c.why + "); it is kept as " +
                           aside[0].string() + " and a new one is written\n"),
                  std::string::npos)
            << err;
    }
    // Each line not read is named as it is read.
    HelperDir d;
    write_text(d.path / "kez.ini", "FOV = 90\nFOV: 95\n");
    ASSERT_EQ(d.run({"init", "get", "KEZ_FOV"}, ">out.txt 2>err.txt"), 0);
    EXPECT_EQ(d.out(), "get KEZ_FOV=90\n");
    const std::string ini = (d.path / "kez.ini").string();
    EXPECT_EQ(read_text(d.path / "err.txt"),
              "[host] cfg: " + ini + " line 2 is not KEY = value; it is not read\n[host] cfg: " + ini + ", 1 keys\n");
}

// UTF-16 as `iconv -t utf-16` writes it (little-endian after a byte-order mark; big-endian too).
std::string utf16(const std::u16string& text, bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
        const char hi = (char)(u >> 8), lo = (char)(u & 0xFF);
        out += big ? hi : lo;
        out += big ? lo : hi;
    }
    return out;
}

// Mend: a UTF-16 kez.ini (Windows' editors save "Unicode" so) was read as one junk key and its
// settings were lost at the next save. With a byte-order mark it is read as text, and saved as
// UTF-8 with its comments; one with a broken character is refused whole, named, and kept beside before
// a save. A UTF-8 byte-order mark is not part of the first key.
TEST(CfgFile, UnicodeFilesWithAByteOrderMark) {
    const std::u16string settings = u"# caf\u00e9 \U0001F3BE\r\nFOV = 90\r\nSHARPNESS = 33\r\nVOLUME = 50\r\n";
    struct Case {
        const char* what;
        std::string ini;
        std::string line;  // after the path; "" for none
        bool read;
    } cases[] = {
        {"UTF-16 little-endian", utf16(settings, false), " is UTF-16 text: it is read as such, and a save writes it as UTF-8", true},
        {"UTF-16 big-endian", utf16(settings, true), " is UTF-16 text: it is read as such, and a save writes it as UTF-8", true},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" "# caf\xC3\xA9 \xF0\x9F\x8E\xBE\nFOV = 90\nSHARPNESS = 33\nVOLUME = 50\n", "", true},
        {"a lone surrogate", utf16(u"FOV = 90\r\n", false) + std::string("\x00\xD8", 2) + utf16(u"\r\n", false).substr(2),
         " is UTF-16 text with a broken character at byte 22; no settings are read from it", false},
        {"an odd byte at the end", utf16(u"FOV = 90\r\n", false) + "F",
         " is UTF-16 text with a broken character at byte 22; no settings are read from it", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperDir d;
        write_text(d.path / "kez.ini", c.ini);
        ASSERT_EQ(d.run({"init", "get", "KEZ_FOV", "get", "KEZ_VOLUME", "set", "LANG", "ja", "save"}, ">out.txt 2>err.txt"),
                  0);
        const std::string ini = (d.path / "kez.ini").string(), err = read_text(d.path / "err.txt");
        if (!c.line.empty()) {
            EXPECT_NE(err.find("[host] cfg: " + ini + c.line + "\n"), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("not a setting of this program"), std::string::npos) << err;
        if (c.read) {
            EXPECT_EQ(d.out(), "get KEZ_FOV=90\nget KEZ_VOLUME=50\nsave=1 last=1\n");
            EXPECT_EQ(read_text(d.path / "kez.ini"),
                      HEADER + "# caf\xC3\xA9 \xF0\x9F\x8E\xBE\nFOV = 90\nSHARPNESS = 33\nVOLUME = 50\nLANG = ja\n");
            EXPECT_TRUE(kept_beside(d.path).empty());
        } else {
            EXPECT_EQ(d.out(), "get KEZ_FOV=(null)\nget KEZ_VOLUME=(null)\nsave=1 last=1\n");
            const std::vector<fs::path> aside = kept_beside(d.path);
            ASSERT_EQ(aside.size(), 1u) << err;
            EXPECT_EQ(read_text(aside[0]), c.ini);
            EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + "LANG = ja\n");
        }
    }
}

// Mend: kez.ini as a symbolic link was read through the link while every save refused it, so the
// menu kept nothing while the game ran on the link's settings. Reading and writing agree: the link
// is neither read nor written through (the settings writer never follows a link), one line says so
// at the start, each save fails and says why, and the file it leads to stays as it was.
TEST(CfgFile, ALinkInPlaceOfTheFileIsNeitherReadNorWritten) {
    for (const char* target : {"real.ini", "missing.ini"}) {
        SCOPED_TRACE(target);
        HelperDir d;
        write_text(d.path / "real.ini", "FOV = 90\n");
        fs::create_symlink(target, d.path / "kez.ini");
        ASSERT_EQ(d.run({"init", "get", "KEZ_FOV", "set", "FOV", "80", "save"}, ">out.txt 2>err.txt"), 0);
        EXPECT_EQ(d.out(), "get KEZ_FOV=(null)\nsave=0 last=0\n");
        const std::string ini = (d.path / "kez.ini").string();
        EXPECT_EQ(read_text(d.path / "err.txt"),
                  "[host] cfg: " + ini +
                      " is a symbolic link, not a regular file: no settings are read from it and none are saved to it "
                      "(put the file itself there)\n"
                      "[host] cfg: cannot write " + ini + ": it is a symbolic link, not a regular file, and is left as it is\n");
        EXPECT_TRUE(fs::is_symlink(d.path / "kez.ini"));
        EXPECT_EQ(read_text(d.path / "real.ini"), "FOV = 90\n");
        EXPECT_FALSE(fs::exists(d.path / "missing.ini"));
        EXPECT_TRUE(kept_beside(d.path).empty());
    }
}

// Mend: a kez.ini that could not be read was named without a cause. The system's reason is given,
// and the file is kept beside before a save writes a new one. (Root reads any file: the program
// runs as another user there.)
TEST(CfgFile, AFileThatCannotBeReadNamesTheCause) {
    HelperDir d;
    write_text(d.path / "kez.ini", "FOV = 90\n");
    const std::string as_user = geteuid() == 0 ? " setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    if (!as_user.empty() && std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0)
        GTEST_SKIP() << "setpriv cannot run a program as another user here";
    ASSERT_EQ(d.run({"init", "get", "KEZ_FOV"}, ">out.txt 2>err.txt", "chmod 000 kez.ini &&" + as_user), 0);
    EXPECT_EQ(d.out(), "get KEZ_FOV=(null)\n");
    EXPECT_EQ(read_text(d.path / "err.txt"), "[host] cfg: " + (d.path / "kez.ini").string() +
                                                 " cannot be read (Permission denied); no settings are read from it\n");
}

// Mend: the first save wrote the recommended preset's values as the user's own lines, so on another
// machine the game stayed at this one's choices. The program's choices are read like any value
// while the user has none, but only the user's own are saved; a reset brings the choice back; a
// user who leaves the preset takes its choices over as their own.
TEST(CfgFile, TheProgramsChoicesAreNotSavedAsTheUsers) {
    HelperDir d;
    write_text(d.path / "kez.ini", "FOV = 90\nSMAA =\n");
    ASSERT_EQ(d.run({"init", "choose", "KEZ_SMAA", "off", "choose", "KEZ_ANISO", "4", "choose", "KEZ_FOV", "120",
                     "get", "KEZ_SMAA", "get", "KEZ_ANISO", "get", "KEZ_FOV", "set", "KEZ_SHARPNESS", "30", "save"},
                    ">out.txt 2>err.txt"),
              0);
    EXPECT_EQ(d.out(), "get KEZ_SMAA=off\nget KEZ_ANISO=4\nget KEZ_FOV=90\nsave=1 last=1\n");
    EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + "FOV = 90\nSHARPNESS = 30\n");

    // The user's value goes over the choice and is saved; a reset clears only the user's.
    ASSERT_EQ(d.run({"init", "choose", "KEZ_ANISO", "4", "set", "KEZ_ANISO", "16", "get", "KEZ_ANISO", "save", "reset",
                     "KEZ_ANISO", "get", "KEZ_ANISO", "reset", "KEZ_ANISO", "save"},
                    ">out.txt 2>err.txt"),
              0);
    EXPECT_EQ(d.out(), "get KEZ_ANISO=16\nsave=1 last=1\nreset=1\nget KEZ_ANISO=4\nreset=0\nsave=1 last=1\n");
    EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + "FOV = 90\nSHARPNESS = 30\n");

    // Taken over: saved from then on, the user's own value left as it is.
    ASSERT_EQ(d.run({"init", "choose", "KEZ_SMAA", "off", "choose", "KEZ_SHARPNESS", "50", "take-chosen", "save"},
                    ">out.txt 2>err.txt"),
              0);
    EXPECT_EQ(d.out(), "taken=1\nsave=1 last=1\n");
    EXPECT_EQ(read_text(d.path / "kez.ini"), HEADER + "FOV = 90\nSHARPNESS = 30\nSMAA = off\n");
}

// A setting that lays out the game's folders or memory is never dropped silently for the default:
// past the limit (with no earlier line of its key) it stops the start; an earlier line of the key
// makes the later one a plain drop.
TEST(CfgFile, LayoutKeysPastTheLimitStop) {
    std::string filler;
    for (const std::string& k : setting_names(256)) filler += k + " = v\n";
    struct Case {
        std::string ini;
        int code;
        std::string line;  // a line of standard error; {ini} stands for the file's path
    } cases[] = {
        {filler + "kez_exefs = /games/exefs\n", 70, "FATAL: cfg: {ini} holds more than 256 keys; EXEFS cannot be dropped"},
        {filler + "APP_POOL = 0x40000000\n", 70, "FATAL: cfg: {ini} holds more than 256 keys; APP_POOL cannot be dropped"},
        {"PROFILE_DIR = a\n" + filler + "PROFILE_DIR = b\n", 0,
         "[host] cfg: {ini} holds more than 256 keys; PROFILE_DIR is dropped"},
    };
    for (const Case& c : cases) {
        HelperDir d;
        write_text(d.path / "kez.ini", c.ini);
        std::string line = c.line;
        line.replace(line.find("{ini}"), 5, (d.path / "kez.ini").string());
        SCOPED_TRACE(line);
        EXPECT_EQ(d.run({"init"}, ">out.txt 2>err.txt"), c.code);
        std::vector<std::string> err = split_lines(read_text(d.path / "err.txt"));
        EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << read_text(d.path / "err.txt");
    }
}

// An environment value longer than the platform reads is refused and named once, not dropped
// silently; for the folders and the memory pool it stops the start instead.
TEST(CfgFile, EnvironmentValuesTooLongToHold) {
    const std::string fits(2047, 'a'), too_long(2048, 'b');
    HelperDir d;
    ASSERT_EQ(d.run({"init", "get", "KEZ_WINDOW_SIZE", "get", "KEZ_FOV", "value", "KEZ_FOV", "get", "KEZ_FOV"},
                    ">out.txt 2>err.txt", "KEZ_WINDOW_SIZE=" + fits + " KEZ_FOV=" + too_long),
              0);
    EXPECT_EQ(d.out(), "get KEZ_WINDOW_SIZE=" + fits + "\nget KEZ_FOV=(null)\nvalue KEZ_FOV=100\nget KEZ_FOV=(null)\n");
    EXPECT_EQ(read_text(d.path / "err.txt"),
              "[host] cfg: KEZ_FOV is 2048 bytes long, over the 2047 bytes a setting may have; it is ignored\n");
    for (const char* key : {"KEZ_EXEFS", "KEZ_ROMFS", "KEZ_PROFILE_DIR", "KEZ_APP_POOL"}) {
        SCOPED_TRACE(key);
        HelperDir s;
        EXPECT_EQ(s.run({"get", key}, ">out.txt 2>err.txt", std::string(key) + "=" + too_long), 70);
        EXPECT_EQ(split_lines(read_text(s.path / "err.txt")).at(0),
                  std::string("FATAL: cfg: ") + key + " is 2048 bytes long, over the 2047 bytes a setting may have");
    }
}

// A FIFO in place of kez.ini is not opened (opening it waited for a writer for ever); the store
// stays empty and the log says why.
TEST(CfgFile, AFifoInPlaceOfTheFile) {
    HelperDir d;
    ASSERT_EQ(d.run({"init", "get", "KEZ_FOV", "value", "KEZ_FOV"}, ">out.txt 2>err.txt", "mkfifo kez.ini && timeout 60"),
              0);
    EXPECT_EQ(d.out(), "get KEZ_FOV=(null)\nvalue KEZ_FOV=100\n");
    EXPECT_EQ(read_text(d.path / "err.txt"),
              "[host] cfg: " + (d.path / "kez.ini").string() + " is not a regular file; no settings are read from it\n");
}

// Mend: kez.ini was read into memory whole whatever its size (900 MB took 929 MB resident), one past
// 1 GiB was ignored without a word, and a folder in its place said nothing. A file over 4 MiB (a
// settings file is a few kilobytes) and a folder are named and not read; the defaults apply. The
// large file is sparse: it takes no disk.
TEST(CfgFile, AFileTooLargeOrAFolderIsNamedAndNotRead) {
    struct Case {
        const char* what;
        const char* make;  // shell command run in the folder before the program
        const char* line;  // after the path
    } cases[] = {
        {"5 MiB", "truncate -s 5M kez.ini", " is 5242880 bytes, over the 4 MiB a settings file may have; no settings are read from it"},
        {"a folder", "mkdir kez.ini", " is a folder, not a file; no settings are read from it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperDir d;
        ASSERT_EQ(d.run({"init", "get", "KEZ_FOV", "value", "KEZ_FOV"}, ">out.txt 2>err.txt", std::string(c.make) + " &&"), 0);
        EXPECT_EQ(d.out(), "get KEZ_FOV=(null)\nvalue KEZ_FOV=100\n");
        EXPECT_EQ(read_text(d.path / "err.txt"), "[host] cfg: " + (d.path / "kez.ini").string() + c.line + "\n");
    }
    // Just under the bound: read as usual.
    HelperDir d;
    write_text(d.path / "kez.ini", "FOV = 90\n" + std::string(4 * 1024 * 1024 - 9 - 1, '#') + "\n");
    ASSERT_EQ(d.run({"init", "get", "KEZ_FOV"}, ">out.txt 2>err.txt"), 0);
    EXPECT_EQ(d.out(), "get KEZ_FOV=90\n");
}

}  // namespace

// Mend: a misspelt KEZ_ variable or kez.ini key did nothing without a word. Each unknown name is
// said once; known ones (any case, with or without the prefix in the file), the older keys the
// file may hold and empty variables are not.
TEST(CfgFile, UnknownNamesAreNamedOnce) {
    HelperDir d;
    write_text(d.path / "kez.ini", "SHARPNES = 30\nFOV = 100\nkez_trace = svc\nsharpnes = 40\nAA = off\n");
    ASSERT_EQ(d.run({"init"}, ">out.txt 2>err.txt",
                    "KEZ_VSYNC_HZZ=60 KEZ_FOV=90 KEZ_REC_DELAY_US=5 KEZ_TYPO_EMPTY= KEZ_DUMP_DIRR=x"),
              0);
    const std::string ini = (d.path / "kez.ini").string();
    std::vector<std::string> named;
    for (const std::string& l : split_lines(read_text(d.path / "err.txt")))
        if (l.find("is not a setting") != std::string::npos) named.push_back(l);
    std::sort(named.begin(), named.end());
    const std::vector<std::string> want = {
        "[host] cfg: KEZ_DUMP_DIRR is not a setting of this program (a typo?); it is ignored",
        "[host] cfg: KEZ_VSYNC_HZZ is not a setting of this program (a typo?); it is ignored",
        "[host] cfg: SHARPNES in " + ini + " is not a setting of this program (a typo?); it is ignored",
    };
    EXPECT_EQ(named, want) << read_text(d.path / "err.txt");

    // A file of made-up keys is named for its first 16, then counted.
    std::string keys;
    for (int i = 0; i < 40; i++) keys += "K" + std::to_string(i) + " = v\n";
    write_text(d.path / "kez.ini", keys);
    ASSERT_EQ(d.run({"init"}, ">out.txt 2>err.txt"), 0);
    const std::string err = read_text(d.path / "err.txt");
    int lines = 0;
    for (const std::string& l : split_lines(err)) lines += l.find("is not a setting of this program") != std::string::npos;
    EXPECT_EQ(lines, 16) << err;
    EXPECT_NE(err.find("[host] cfg: 24 more names that are not settings of this program are ignored\n"), std::string::npos)
        << err;
}
