// kez-updater run as a child on packages of the tests' own zip writer: the fast path (skipped
// names, the exec bit, the package's root), refused entries, the installer's progress lines, the
// clean-up and the detached relaunch, the wait for the runtime, the command line, a copy that
// fails half-way, and an installer that does not outlive the updater. Each case gets a folder of
// its own with the runtime's folder (dest) in it, below a folder whose name is not ASCII. The
// packages' programs are updater-fake (its runtime and installers); the same cases run on every
// system, with the system's own names (updater.h).
//
// updater-seamed is the same program with its waits, sleeps, renames, links and copies seamed
// (updater_seam.cpp): it reports every wait on the runtime, skips the sleeps, caps a wait at a few
// milliseconds and fails a chosen move, link or copy, where the real thing would take 15 seconds or
// a broken disk.
#include <sstream>
#include <string>
#include <vector>

#include "updater_util.h"

namespace {

using namespace upd_test;

const std::string k_box_untouched =
    "\n\nYour saves (profile/), settings (kez.ini), and game files were NOT modified.\n";

#ifdef _WIN32
constexpr bool k_unix = false;
const char* const k_device = "NUL";
#else
constexpr bool k_unix = true;
const char* const k_device = "/dev/null";
#endif

// This process's session, as the fake runtime reads its own ("-" without /proc).
std::string own_session() {
    const std::string stat = slurp("/proc/self/stat");
    const size_t p = stat.rfind(')');
    long v[3] = {};
    if (p == std::string::npos || sscanf(stat.c_str() + p + 1, " %*c %ld %ld %ld", &v[0], &v[1], &v[2]) != 3) return "-";
    return std::to_string(v[2]);
}

class UpdaterRun : public ::testing::Test {
protected:
    fs::path base;
    void SetUp() override {
        base = fs::temp_directory_path() / p8("kez-updater-t\xc3\xa9st-" + std::to_string(plat_process_id()));
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override { fs::remove_all(base); }

    // A case's folder: dest/ with dest's files and temp/update.zip made of the entries.
    struct Case {
        fs::path dir, dest, zip;
    };
    // dest holds a runtime that starts and ends at once, unless the case brings its own (in dest's
    // files or the package) or asks for none.
    Case make_case(const std::string& name, const std::vector<Entry>& entries,
                   const std::map<std::string, std::string>& dest_files = {},
                   const std::map<std::string, long>& declare = {}, int cut = 0, bool runtime = true) {
        Case c{base / name, base / name / "dest", base / name / "dest" / "temp" / "update.zip"};
        fs::create_directories(c.dest / "temp");
        for (const auto& [n, s] : dest_files) spit(c.dest / n, s);
        bool brought = dest_files.count(k_upd_runtime) > 0;
        for (const Entry& e : entries) brought = brought || e.name == k_upd_runtime;
        if (runtime && !brought) spit(c.dest / k_upd_runtime, fake_program(), 0755);
        write_zip(c.zip, entries, declare, cut);
        return c;
    }
    // Runs the updater on the case. A run that started the runtime again is followed to the
    // runtime's end (its report, then the process), unless the test listens to it itself: the
    // case's folder cannot be removed while its program runs on Windows.
    Outcome update(const Case& c, const std::vector<std::string>& more = {}, const std::vector<std::string>& env = {},
                   const std::string& program = updater_path()) {
        std::vector<std::string> args{"--dest", u8(c.dest), "--zip", u8(c.zip)};
        args.insert(args.end(), more.begin(), more.end());
        bool own = false;
        for (const std::string& e : env) own = own || e.rfind("KEZ_TEST_PORT=", 0) == 0;
        std::vector<std::string> with = env;
        if (!own) with.insert(with.begin(), relaunched.env());
        const Outcome r = run(program, args, with);
        if (r.code == 0 && !own) Listener::wait_for_reporter(relaunched.line());
        return r;
    }
    Listener relaunched;
};

const Entry k_manifest{"kez-runtime-manifest.json", "{}"};

std::string mode_of(const fs::path& p) {
    std::error_code e;
    const fs::file_status st = fs::symlink_status(p, e);
    if (e || st.type() == fs::file_type::not_found) return "missing";
    char b[16];
    snprintf(b, sizeof b, "%o", (unsigned)st.permissions() & 0777);
    return b;
}

// A name in another case.
std::string upper(std::string s) {
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

TEST_F(UpdaterRun, FastPathSkipsTheGameLibraryTheSettingsAndTheManifestInAnyCaseAndKeepsTheExecBit) {
    const Case c = make_case("skip",
                             {k_manifest,
                              {upper(k_upd_game_lib), "new-lib"},
                              {"Kez.Ini", "new-ini"},
                              {"NVNGX_DLSS.DLL", "dlss"},
                              {"tool", "new-tool", 0755},
                              {"doc.txt", "new-doc", 0644},
                              fake_runtime_entry()},
                             {{k_upd_game_lib, "old-lib"}, {"kez.ini", "old-ini"}, {"tool", "old-tool"}});
    Listener report;
    const Outcome r = update(c, {}, {report.env()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(progress_of(r.err),
              (std::vector<std::string>{"5% Waiting for game to close...", "15% Extracting update package...",
                                        "55% Applying fast runtime update...", "96% Cleaning up temporary files...",
                                        "100% Relaunching KEZ Vantor..."}));
    std::vector<std::string> names{"doc.txt", k_upd_game_lib, k_upd_runtime, "kez.ini", "logs", "temp", "tool"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(c.dest), names);
    EXPECT_EQ(slurp(c.dest / k_upd_game_lib), "old-lib");
    EXPECT_EQ(slurp(c.dest / "kez.ini"), "old-ini");
    EXPECT_EQ(slurp(c.dest / "tool"), "new-tool");
    if (k_unix) {
        EXPECT_EQ(mode_of(c.dest / "tool"), "755");
        EXPECT_EQ(mode_of(c.dest / "doc.txt"), "644");
        EXPECT_EQ(mode_of(c.dest / k_upd_runtime), "755");
    }
    const std::string line = report.line();
    EXPECT_FALSE(line.empty());
    Listener::wait_for_reporter(line);
}

// Mend: the fast path left a package's folders out without a word and reported the update as
// applied. They are still not applied (the fast path copies the files at the package's top), and
// are named in the status line and the log.
TEST_F(UpdaterRun, TheFastPathNamesTheFoldersItLeavesOut) {
    const Case c = make_case("left-out", {k_manifest, {"a", "A"}, {"sub/b", "B"}, {"docs/x", "X"}, {"docs/y/z", "Z"}});
    const Outcome r = update(c);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(progress_of(r.err),
              (std::vector<std::string>{"5% Waiting for game to close...", "15% Extracting update package...",
                                        "55% Applying fast runtime update...",
                                        "90% Applied the package's files; left out: docs/, sub/",
                                        "96% Cleaning up temporary files...", "100% Relaunching KEZ Vantor..."}));
    EXPECT_EQ(names_in(c.dest), (std::vector<std::string>{"a", k_upd_runtime, "logs", "temp"}));
    EXPECT_NE(slurp(c.dest / "logs" / "updater.log")
                  .find("fast: left out, as the fast path copies only the files at the package's top: docs/, sub/\n"),
              std::string::npos);
}

TEST_F(UpdaterRun, TheRootIsTheOnlyTopFolderOrElseTheStage) {
    const std::string setup_dir = k_upd_setup_in_folder, setup = k_upd_setup;
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* root;  // below the stage, for an installer; null for a fast path
    } cases[] = {
        // The fast path from inside the one folder: its own folder is skipped, not applied.
        {"one-folder", {{"rel-1.2/kez-runtime-manifest.json", "{}"}, {"rel-1.2/a", "A"}, {"rel-1.2/sub/b", "B"}}, nullptr},
        // From the stage: a folder beside a file.
        {"folder-and-file", {k_manifest, {"a", "A"}, {"sub/b", "B"}}, nullptr},
        {"two-folders", {}, ""},
        {"one-folder-installer", {}, "rel"},
    };
    std::vector<Case> made;
    for (const auto& t : cases) {
        std::vector<Entry> entries = t.entries;
        if (std::string(t.name) == "two-folders") {
            entries = fake_installer(setup_dir, "args\n");
            entries.push_back({"other/x", "x"});
        } else if (std::string(t.name) == "one-folder-installer") {
            entries = fake_installer("rel/" + setup, "args\n");
        }
        made.push_back(make_case(t.name, entries));
    }
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = cases[i];
        const Case& c = made[i];
        SCOPED_TRACE(t.name);
        const Outcome r = update(c);
        ASSERT_EQ(r.code, 0) << r.err;
        if (!t.root) {
            EXPECT_EQ(names_in(c.dest), (std::vector<std::string>{"a", k_upd_runtime, "logs", "temp"}));
            EXPECT_EQ(slurp(c.dest / "a"), "A");
            continue;
        }
        const std::string stage = in(in(u8(c.dest), "temp"), "update-stage");
        const std::string root = *t.root ? in(stage, t.root) : stage;
        const std::string work = in(in(u8(c.dest), "temp"), "update-work");
        EXPECT_EQ(slurp(c.dest / "installer-args"),
                  root + "\n--cli\n--dest\n" + u8(c.dest) + "\n--root\n" + root + "\n--temp\n" + work + "\n");
    }
}

TEST_F(UpdaterRun, EntriesThatLeaveTheStageOrAreNoFilesFailTheExtraction) {
    const fs::path outside = base / "outside";
    const struct {
        const char* name;
        std::vector<Entry> entries;
        std::map<std::string, long> declare;
        int cut;
    } cases[] = {
        {"dotdot", {{"../x", "x"}}, {}, 0},
        {"deeper-dotdot", {{"a/../../../outside/x", "x"}}, {}, 0},
        {"absolute", {{u8(outside / "abs"), "x"}}, {}, 0},
        {"root", {{"/x", "x"}}, {}, 0},
        {"backslashes", {{"..\\x", "x"}}, {}, 0},
        {"drive", {{"C:x", "x"}}, {}, 0},
        {"stream", {{"a:b", "x"}}, {}, 0},
        {"symlink", {{"lnk", "../../../../outside", 0777, "symlink"}}, {}, 0},
        {"through-a-symlink", {{"lnk", "../../../../outside", 0777, "symlink"}, {"lnk/x", "x"}}, {}, 0},
        {"through-a-file", {{"f", "f"}, {"f/x", "x"}}, {}, 0},
        {"twice", {{"same", "1"}, {"same", "2"}}, {}, 0},
        {"device", {{"dev", "", 0644, "chr"}}, {}, 0},
        {"declared-huge", {{"big", std::string(1000, 'b')}}, {{"big", 0x7fffffffL}}, 0},
        {"declared-less", {{"less", std::string(1000, 'l')}}, {{"less", 10}}, 0},
        {"zeros", {{"zeros", "", 0644, "file", 4L << 20}}, {}, 0},
        {"truncated", {{"more", std::string(3000, 'm')}}, {}, 40},
    };
    fs::create_directories(outside);
    std::vector<Case> made;
    for (const auto& t : cases) {
        std::vector<Entry> entries{k_manifest, {k_upd_runtime, "new runtime", 0755}};
        entries.insert(entries.end(), t.entries.begin(), t.entries.end());
        made.push_back(make_case(t.name, entries, {{k_upd_runtime, "old runtime"}}, t.declare, t.cut));
    }
    for (size_t i = 0; i < made.size(); i++) {
        const std::string name = cases[i].name;
        SCOPED_TRACE(name);
        const auto before = snapshot(base);
        const Outcome r = update(made[i]);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("KEZ Vantor Updater: Failed to extract update.zip." + k_box_untouched), std::string::npos)
            << r.err;
        // Only the stage and the log are new; dest's files and everything outside are as they were.
        EXPECT_EQ(snapshot(base, {name + "/dest/temp/update-stage", name + "/dest/logs"}), before);
        EXPECT_TRUE(names_in(outside).empty());
    }
}

// The fake interpreter's script: it records its folder and arguments in dest, makes its work
// folder, writes its progress lines over every kind of ending and both outputs, with a
// 5,000-character line and a last line without an ending, and exits with the code given.
std::string installer_script(int code) {
    return "args\nwork\n"
           "out {\"type\":\"plan\",\"run\":[]}\\n\n"
           "out {\"type\":\"step\",\"step\":\"lift\",\"state\":\"started\"}\\r\n"
           "out {\"type\":\"step\",\"step\":\"lift\",\"state\":\"done\"}\\r\\n\n"
           "out \\n\\r\\n\n"
           "err {\"type\":\"step\",\"step\":\"shaders\",\"state\":\"failed\"}\\n\n"
           "out {\"type\":\"step\",\"step\":\"shaders\",\"state\":\"skipped\"}\\n\n"
           "out {\"type\":\"progress\",\"done\":50,\"total\":100}\\n\n"
           "pad 4900\n"
           "out {\"type\":\"step\",\"step\":\"build\",\"state\":\"done\"}\\n\n"
           "out {\"type\":\"progress\",\"total\":100,\"done\":100}\\r\n"
           "out {\"type\":\"plan\",\"run\":[\"a\",\"b\",\"c\"]}\\n\n"
           "err {\"state\":\"done\",\"type\":\"step\",\"step\":\"finish\"}\\n\n"
           "out {\"type\":\"step\",\"step\":\"dlss\",\"state\":\"done\"}\n"
           "exit " +
           std::to_string(code) + "\n";
}

TEST_F(UpdaterRun, TheInstallersLinesGiveStatusPercentAndLogOverEveryEnding) {
    const std::vector<std::string> steps{"5% Waiting for game to close...",
                                         "15% Extracting update package...",
                                         "25% Preparing update...",
                                         "25% Translating game code (main/sdk)...",
                                         "33% Translating game code (main/sdk)...",
                                         "33% Translating shaders...",
                                         "42% Translating shaders...",
                                         "46% Translating shaders...",
                                         "51% Translating shaders...",
                                         "95% Finalizing update..."};
    const std::vector<std::string> logged{R"({"type":"plan","run":[]})",
                                          R"({"type":"step","step":"lift","state":"started"})",
                                          R"({"type":"step","step":"lift","state":"done"})",
                                          R"({"type":"step","step":"shaders","state":"failed"})",
                                          R"({"type":"step","step":"shaders","state":"skipped"})",
                                          R"({"type":"progress","done":50,"total":100})",
                                          std::string(4095, ' '),
                                          R"({"type":"progress","total":100,"done":100})",
                                          R"({"type":"plan","run":["a","b","c"]})",
                                          R"({"state":"done","type":"step","step":"finish"})"};
    std::vector<Case> made;
    for (const int code : {0, 3}) {
        std::vector<Entry> entries = fake_installer(std::string("pkg/") + k_upd_python, installer_script(code));
        entries.push_back({"pkg/lib/installer.py", ""});
        made.push_back(make_case("installer-" + std::to_string(code), entries));
    }
    for (const int code : {0, 3}) {
        SCOPED_TRACE(code);
        const Case& c = made[code ? 1 : 0];
        const Outcome r = update(c);
        ASSERT_EQ(r.code, code) << r.err;
        std::vector<std::string> want = steps;
        if (code == 0) {
            want.push_back("96% Cleaning up temporary files...");
            want.push_back("100% Relaunching KEZ Vantor...");
            EXPECT_EQ(names_in(c.dest / "temp"), std::vector<std::string>{});
        } else {
            EXPECT_NE(r.err.find(std::string("KEZ Vantor Updater: Update build failed (code 3). See ") + k_upd_log_name +
                                 " for details.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("NOT modified"), std::string::npos) << r.err;
            EXPECT_EQ(names_in(c.dest / "temp"), (std::vector<std::string>{"update-stage", "update-work", "update.zip"}));
        }
        EXPECT_EQ(progress_of(r.err), want);
        const std::string root = in(in(in(u8(c.dest), "temp"), "update-stage"), "pkg");
        EXPECT_EQ(slurp(c.dest / "installer-args"), root + "\n-m\ninstaller\n--dest\n" + u8(c.dest) + "\n--root\n" +
                                                        root + "\n--temp\n" +
                                                        in(in(u8(c.dest), "temp"), "update-work") + "\n");
        std::vector<std::string> lines;
        std::stringstream log(slurp(c.dest / "logs" / "updater.log"));
        for (std::string l; std::getline(log, l);)
            if (!l.empty() && (l[0] == '{' || l[0] == ' ')) lines.push_back(l);
        EXPECT_EQ(lines, logged);
        EXPECT_EQ(slurp(c.dest / "logs" / "updater.log").rfind("=== KEZ Vantor Updater ===\n", 0), 0u);
    }
}

TEST_F(UpdaterRun, TheInterpreterComesFirstThenTheSetupProgramsAndTheNewerUpdaterReplacesDests) {
    const std::vector<Entry> python = fake_installer(k_upd_python, "ran\n"),
                             setup_dir = fake_installer(k_upd_setup_in_folder, "ran\n"),
                             setup_top = fake_installer(k_upd_setup, "ran\n");
    std::string deps = k_upd_deps_updater;
    std::replace(deps.begin(), deps.end(), '\\', '/');
    const Entry newer_top{k_upd_updater, "newer top", 0755}, newer_deps{deps, "newer deps", 0755};
    auto all = [](std::initializer_list<std::vector<Entry>> parts) {
        std::vector<Entry> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* ran;      // below the stage; null: none found
        const char* updater;  // dest's updater afterwards
    } cases[] = {
        {"all", all({setup_dir, python, {newer_deps, newer_top}}), k_upd_python, "newer top"},
        {"setup-in-folder", all({setup_dir, {newer_deps}}), k_upd_setup_in_folder, "newer deps"},
        {"setup-top", setup_top, k_upd_setup, "old"},
        {"none", {{"readme", "no installer"}, newer_top}, nullptr, "old"},
    };
    std::vector<Case> made;
    for (const auto& t : cases) made.push_back(make_case(t.name, t.entries, {{k_upd_updater, "old"}}));
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = cases[i];
        const Case& c = made[i];
        SCOPED_TRACE(t.name);
        const Outcome r = update(c);
        EXPECT_EQ(slurp(c.dest / k_upd_updater), t.updater);
        if (!t.ran) {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("KEZ Vantor Updater: Installer not found inside update archive." + k_box_untouched),
                      std::string::npos)
                << r.err;
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(c.dest / "ran"), in(in(in(u8(c.dest), "temp"), "update-stage"), t.ran) + "\n");
        if (k_unix) {
            EXPECT_EQ(mode_of(c.dest / k_upd_updater), std::string(t.updater) == "old" ? "644" : "755");
        }
    }
}

TEST_F(UpdaterRun, SuccessRemovesTheTemporaryFilesAndStartsTheRuntimeDetachedWithoutArguments) {
    const Case c = make_case("success", {k_manifest, fake_runtime_entry(), {"data", "new"}},
                             {{"temp/patch-notes.txt", "Release v1.1\r\n\r\nnotes"},
                              {"temp/update-work/scratch", "x"},
                              {"temp/update-stage/stale/file", "left by an earlier run"},
                              {"data", "old"}});
    Listener report;
    const Outcome r = update(c, {"--notes", u8(c.dest / "temp" / "patch-notes.txt")}, {report.env()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_in(c.dest / "temp"), std::vector<std::string>{});
    EXPECT_EQ(slurp(c.dest / "data"), "new");
    // "argc pid folder session": no argument, in dest, and (where there are sessions) a session of
    // its own, so it outlives the updater's terminal and group.
    const std::string line = report.line();
    Listener::wait_for_reporter(line);
    std::stringstream s(line);
    int argc = -1;
    std::string pid, folder, sid;
    s >> argc >> pid >> folder >> sid;
    EXPECT_EQ(argc, 0);
    EXPECT_TRUE(fs::equivalent(p8(folder), c.dest)) << folder;
    if (k_unix) {
        EXPECT_EQ(sid, pid);
        EXPECT_NE(sid, own_session());
    }
}

// Mend: the updater reported success when it could not start the game again. A runtime that is
// missing or cannot be run after the update fails the run (exit code 1) with a message that says the
// update was applied and where to start the game, not that nothing was changed.
TEST_F(UpdaterRun, AGameThatCannotStartAgainIsNoSuccess) {
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        std::map<std::string, std::string> dest_files;
        const char* why;
    };
    std::vector<Row> rows{
        {"missing", {k_manifest, {"data", "new"}}, {{"data", "old"}}, "it is missing"},
        {"folder", {k_manifest, {"data", "new"}}, {{"data", "old"}, {std::string(k_upd_runtime) + "/x", ""}},
         "it is not a regular file"},
    };
    if (k_unix)
        rows.push_back({"not runnable", {k_manifest, {k_upd_runtime, "#!/bin/sh\n", 0644}}, {{"data", "old"}},
                        "it is not a program this system runs"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Case c = make_case(std::string("norelaunch-") + row.name, row.entries, row.dest_files, {}, 0, false);
        const Outcome r = update(c);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("KEZ Vantor Updater: The update was applied, but KEZ Vantor could not be started again (" +
                             std::string(k_upd_runtime) + ": " + row.why + "). Start it from " + u8(c.dest) + ".\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("NOT modified"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(c.dest / "temp"), std::vector<std::string>{});
    }
}

TEST_F(UpdaterRun, TheRuntimeIsWaitedForAndOneStillRunningAtTheLimitChangesNothing) {
    // A process that is gone already, and one that ends after a second.
    Running gone_run = start(fake_path(), {"--sleep", "0"});
    const uint32_t gone = (uint32_t)gone_run.c.pid;
    finish(gone_run);
    Running ending{};
    const struct {
        const char* name;
        std::vector<std::string> args, env;
        const char* seam;  // what the seam reports of the wait, in order
        int code;
    } cases[] = {
        {"no-pid", {}, {}, "", 0},
        {"pid-0", {"--pid", "0"}, {}, "", 0},
        {"gone", {"--pid", std::to_string(gone)}, {}, "seam: sleep 400\n", 0},
        {"ending", {"--pid", "ending"}, {}, "seam: wait ended\nseam: sleep 400\n", 0},
        {"still-running", {"--pid", std::to_string(plat_process_id())}, {"UPD_SEAM_WAIT_MS=20"}, "seam: wait timed out\n", 1},
    };
    std::vector<Case> made;
    for (const auto& t : cases) made.push_back(make_case(t.name, {k_manifest, {"data", "new"}}, {{"data", "old"}}));
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = cases[i];
        const Case& c = made[i];
        SCOPED_TRACE(t.name);
        const auto before = snapshot(c.dest, {"logs"});
        std::vector<std::string> args = t.args;
        if (args.size() == 2 && args[1] == "ending") {
            ending = start(fake_path(), {"--sleep", "1000"});
            ASSERT_TRUE(ending.ok);
            args[1] = std::to_string(ending.c.pid);
        }
        const Outcome r = update(c, args, t.env, seamed_path());
        EXPECT_EQ(r.code, t.code) << r.err;
        std::string seam;
        std::stringstream s(r.err);
        for (std::string l; std::getline(s, l);)
            if (l.rfind("seam: ", 0) == 0) seam += l + "\n";
        EXPECT_EQ(seam, t.seam);
        if (t.code == 0) {
            EXPECT_EQ(slurp(c.dest / "data"), "new");
            continue;
        }
        EXPECT_NE(r.err.find("KEZ Vantor Updater: The game is still running; nothing was changed." + k_box_untouched),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(snapshot(c.dest, {"logs"}), before);
    }
    EXPECT_EQ(finish(ending).code, 0);
}

TEST_F(UpdaterRun, WithoutDestOrAPackageItStopsWithItsMessage) {
    const fs::path zip = base / "update.zip";
    write_zip(zip, {k_manifest});
    const std::string dest = u8(base / "dest");
    std::vector<std::vector<std::string>> cases{
        {},
        {"--dest", dest},
        {"--zip", u8(zip)},
        {"--dest", dest, "--zip", u8(base / "missing.zip")},
        {"--dest", dest, "--zip", u8(base)},
        {"--zip", u8(zip), "--dest"},
        // A device is no package: refused, not read.
        {"--dest", dest, "--zip", k_device},
    };
#ifndef _WIN32
    // Nor is a FIFO: refused, not waited on.
    const fs::path fifo = base / "update.fifo";
    ASSERT_EQ(std::system(("mkfifo '" + fifo.string() + "'").c_str()), 0);
    cases.push_back({"--dest", dest, "--zip", fifo.string()});
#endif
    for (const auto& args : cases) {
        const Outcome r = run(updater_path(), args);
        EXPECT_EQ(r.code, 1) << args.size();
        EXPECT_EQ(r.err, "KEZ Vantor Updater: Missing --dest or --zip argument, or update.zip not found.\n");
        EXPECT_FALSE(fs::exists(base / "dest"));
    }
}

// Mend: --pid "abc", "-1" or "4294967296" read as "no process to wait for", and the update began
// at once, while the game may still run. A --pid that is not a process id stops the updater with
// its message and exit code 1 before anything is touched.
TEST_F(UpdaterRun, APidThatIsNotAProcessIdChangesNothing) {
    const char* const pids[] = {"abc", "-1", "4294967296", "12x", ""};
    std::vector<Case> made;
    for (const char* pid : pids) made.push_back(make_case(std::string("pid-") + pid, {k_manifest, {"data", "new"}}, {{"data", "old"}}));
    for (size_t i = 0; i < made.size(); i++) {
        SCOPED_TRACE(pids[i]);
        const Case& c = made[i];
        const auto before = snapshot(c.dest);
        const Outcome r = update(c, {"--pid", pids[i]}, {}, seamed_path());
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err, std::string("KEZ Vantor Updater: --pid ") + pids[i] + " is not a process id; nothing was changed.\n");
        EXPECT_EQ(snapshot(c.dest), before);
    }
}

// Mend: a FIFO at logs/updater.log hung the updater, and a link there had its target overwritten.
// The log is taken only as a regular file: anything else is left as it is, said on standard error,
// and the update goes on. --notes naming a file other than the one the game wrote into temp is not
// deleted (the game's own is).
TEST_F(UpdaterRun, ItsFilesAreTakenOnlyAsRegularFiles) {
    struct Kind {
        const char* name;
        const char* text;
    } kinds[] = {{"folder", "a folder"}, {"link", "a symbolic link"}, {"fifo", "a FIFO"}};
    std::vector<Case> made;
    for (const Kind& k : kinds)
        made.push_back(make_case(std::string("log-") + k.name, {k_manifest, {"data", "new"}},
                                 {{"data", "old"}, {"temp/patch-notes.txt", "notes"}}));
    for (size_t i = 0; i < made.size(); i++) {
        const Kind& k = kinds[i];
        const Case& c = made[i];
        SCOPED_TRACE(k.name);
        const fs::path log = c.dest / "logs" / "updater.log", victim = c.dir / "victim", elsewhere = c.dir / "notes.txt";
        fs::create_directories(log.parent_path());
        spit(victim, "another file");
        spit(elsewhere, "a file of the user's");
        const std::string kind = k.name;
        if (kind == "folder") fs::create_directory(log);
        if (kind == "link") {
            std::error_code e;
            fs::create_symlink(victim, log, e);
            if (e) {
                std::cout << "no symbolic links here: " << e.message() << "\n";
                continue;
            }
        }
        if (kind == "fifo") {
            if (!k_unix) continue;  // no FIFO in a folder here
            ASSERT_EQ(std::system(("mkfifo '" + log.string() + "'").c_str()), 0);
        }
        const fs::file_type type = fs::symlink_status(log).type();
        // The first case names the file elsewhere, the others the game's own in temp.
        const fs::path notes = i == 0 ? elsewhere : c.dest / "temp" / "patch-notes.txt";
        const Outcome r = update(c, {"--notes", u8(notes)}, {}, seamed_path());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(c.dest / "data"), "new");
        EXPECT_EQ(fs::symlink_status(log).type(), type);
        EXPECT_EQ(slurp(victim), "another file");
        EXPECT_NE(r.err.find("updater: " + in(in(u8(c.dest), "logs"), "updater.log") + " cannot be written: it is " +
                             k.text + ", not a regular file, and is left as it is\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(elsewhere), "a file of the user's");
        EXPECT_EQ(fs::exists(c.dest / "temp" / "patch-notes.txt"), i == 0);
    }
}

TEST_F(UpdaterRun, WhatAKilledRunLeftIsClearedFirst) {
    // A kill leaves NAME.new beside a name, and NAME.old beside a name holding a whole file, or in
    // its place (a backup not yet moved back). Without clearing them the link would fail.
    const Case c = make_case("leftovers", {k_manifest, {"f0", "new0"}, {"f1", "new1"}, {"f2", "new2"}},
                             {{"f0", "old0"},
                              {"f0.new", "cut"},
                              {"f1", "new1"},
                              {"f1.old", "old1"},
                              {"f2.old", "old2"},
                              {"other.old", "not ours"}});
    const Outcome r = update(c);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_in(c.dest), (std::vector<std::string>{"f0", "f1", "f2", k_upd_runtime, "logs", "other.old", "temp"}));
    for (int i = 0; i < 3; i++) EXPECT_EQ(slurp(c.dest / ("f" + std::to_string(i))), "new" + std::to_string(i));
    const std::string log = slurp(c.dest / "logs" / "updater.log");
    EXPECT_NE(log.find("fast: removing f0.new left by an earlier run"), std::string::npos) << log;
    EXPECT_NE(log.find("fast: removing f1.old left by an earlier run"), std::string::npos) << log;
    EXPECT_NE(log.find("fast: restoring f2.old left by an earlier run"), std::string::npos) << log;
}

TEST_F(UpdaterRun, ACopyFailingHalfWayPutsEveryFileBackAndTheMessageSaysWhatIsTrue) {
    // f1 is new; the others replace files of dest. Files are applied in name order.
    const std::vector<Entry> pkg{k_manifest,          {"f0", "new0"}, {"f1", "new1"}, {"f2", "new2", 0755},
                                 {"f3", "new3"},      {"f4", "new4"}, {"f5", "new5"}};
    const std::map<std::string, std::string> old{{"f0", "old0"}, {"f2", "old2"}, {"f3", "old3"}, {"f4", "old4"},
                                                 {"f5", "old5"}};
    const std::string see_log = std::string("\n\nSee ") + k_upd_log_name + " for details.\n";
    const struct {
        const char* name;
        const char* fail;  // UPD_SEAM_FAIL
        const char* box;   // the message after "Failed to copy f3."; null: the update goes through
    } cases[] = {
        {"staging", "move:f3:EIO,copy:f3.new:EIO", k_box_untouched.c_str()},
        {"replacing", "rename:f3.new:EIO", k_box_untouched.c_str()},
        {"keeping-the-old", "link:f3:EIO,copy:f3.old:EIO", k_box_untouched.c_str()},
        {"without-hard-links", "link:*:EPERM,rename:f3.new:EIO", k_box_untouched.c_str()},
        {"not-undone", "rename:f3.new:EIO,rename:f0.old:EIO", see_log.c_str()},
        {"temp-elsewhere", "move:*:EXDEV", nullptr},
        {"no-hard-links", "link:*:EPERM", nullptr},
    };
    std::vector<Case> made;
    for (const auto& t : cases) made.push_back(make_case(t.name, pkg, old));
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = cases[i];
        const Case& c = made[i];
        SCOPED_TRACE(t.name);
        const auto before = snapshot(c.dest, {"logs", "temp"});
        const Outcome r = update(c, {}, {std::string("UPD_SEAM_FAIL=") + t.fail}, seamed_path());
        auto after = snapshot(c.dest, {"logs", "temp"});
        if (!t.box) {
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(names_in(c.dest),
                      (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", k_upd_runtime, "logs", "temp"}));
            for (int i = 0; i < 6; i++) EXPECT_EQ(slurp(c.dest / ("f" + std::to_string(i))), "new" + std::to_string(i));
            if (k_unix) {
                EXPECT_EQ(mode_of(c.dest / "f2"), "755");
            }
            continue;
        }
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("KEZ Vantor Updater: Failed to copy f3.") + t.box), std::string::npos) << r.err;
        if (std::string(t.name) == "not-undone") {
            // f0 could not be put back: it keeps the new file and its backup stays; the rest is back.
            EXPECT_EQ(slurp(c.dest / "f0"), "new0");
            EXPECT_EQ(slurp(c.dest / "f0.old"), "old0");
            after.erase("f0");
            after.erase("f0.old");
            auto want = before;
            want.erase("f0");
            EXPECT_EQ(after, want);
            continue;
        }
        EXPECT_EQ(after, before);
    }
}

// What the updater starts ends with it: its installer (and what that started) is ended when the
// updater ends, however it ends (here at once, by exit, while the installer waits).
TEST_F(UpdaterRun, TheInstallerEndsWithTheUpdater) {
    std::vector<Entry> entries = fake_installer(k_upd_python, "sleep 600000\n");
    entries.push_back({"readme", "beside the interpreter's folder"});
    const Case c = make_case("dies", entries);
    const Outcome r = update(c, {}, {"UPD_SEAM_DIE=installer"}, seamed_path());
    EXPECT_EQ(r.code, 9) << r.err;
    std::stringstream s(r.err.substr(std::min(r.err.size(), r.err.find("seam: installer "))));
    std::string seam, word;
    uint32_t pid = 0;
    uint64_t started = 0;
    s >> seam >> word >> pid >> started;
    ASSERT_GT(pid, 0u) << r.err;
    ASSERT_GT(started, 0u) << r.err;
    EXPECT_EQ(plat_process_wait_end(pid, started, 60000), 1) << "the installer still runs";
}

}  // namespace
