// kez-updater run as a child on packages that Python's zipfile writes: the fast path (skipped
// names, the exec bit, the package's root), refused entries, the installer's progress lines, the
// clean-up and the detached relaunch, the wait for the runtime, the command line, and a copy that
// fails half-way. Each case gets a folder of its own with the runtime's folder (dest) in it.
//
// updater-seamed is the same program with its waits, sleeps, renames and links wrapped
// (updater_seam.cpp): it reports every wait on the runtime, skips the sleeps, caps a wait at a few
// milliseconds and fails a chosen rename or link, where the real thing would take 15 seconds or a
// user without root's rights.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "updater_util.h"

namespace {

using namespace upd_test;

const std::string k_box_untouched =
    "\n\nYour saves (profile/), settings (kez.ini), and game files were NOT modified.\n";

class UpdaterRun : public ::testing::Test {
protected:
    fs::path base;
    void SetUp() override {
        base = fs::temp_directory_path() / ("kez-updater-test-" + std::to_string(getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override { fs::remove_all(base); }

    std::string pending;  // packages still to write, written together before the next run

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
        bool brought = dest_files.count("kez-vantor") > 0;
        for (const Entry& e : entries) brought = brought || e.name == "kez-vantor";
        if (runtime && !brought) {
            spit(c.dest / "kez-vantor", "#!/bin/sh\n");
            fs::permissions(c.dest / "kez-vantor", fs::perms::owner_all);
        }
        pending += zip_spec(c.zip, entries, declare, cut);
        return c;
    }
    void flush_zips() {
        if (!pending.empty()) write_zips(base, pending);
        pending.clear();
    }
    Outcome run_program(const char* program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
        flush_zips();
        return run(program, args, env);
    }
    Outcome update(const Case& c, const std::vector<std::string>& more = {}, const std::vector<std::string>& env = {},
                   const char* program = KEZ_UPDATER) {
        std::vector<std::string> args{"--dest", c.dest.string(), "--zip", c.zip.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run_program(program, args, env);
    }
};

const Entry k_manifest{"kez-runtime-manifest.json", "{}"};

std::string mode_of(const fs::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return "missing";
    char b[16];
    snprintf(b, sizeof b, "%o", st.st_mode & 07777);
    return b;
}

TEST_F(UpdaterRun, FastPathSkipsTheGameLibraryTheSettingsAndTheManifestInAnyCaseAndKeepsTheExecBit) {
    const Case c = make_case("skip",
                             {k_manifest,
                              {"KEZ-Game.so", "new-lib"},
                              {"Kez.Ini", "new-ini"},
                              {"NVNGX_DLSS.DLL", "dlss"},
                              {"tool", "new-tool", 0755},
                              {"doc.txt", "new-doc", 0644},
                              {"kez-vantor", k_fake_runtime, 0755}},
                             {{"kez-game.so", "old-lib"}, {"kez.ini", "old-ini"}, {"tool", "old-tool"}});
    Fifo fifo(c.dir / "fifo");
    const Outcome r = update(c, {}, {fifo.env()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(progress_of(r.err),
              (std::vector<std::string>{"5% Waiting for game to close...", "15% Extracting update package...",
                                        "55% Applying fast runtime update...", "96% Cleaning up temporary files...",
                                        "100% Relaunching KEZ Vantor..."}));
    EXPECT_EQ(names_in(c.dest), (std::vector<std::string>{"doc.txt", "kez-game.so", "kez-vantor", "kez.ini", "logs",
                                                          "temp", "tool"}));
    EXPECT_EQ(slurp(c.dest / "kez-game.so"), "old-lib");
    EXPECT_EQ(slurp(c.dest / "kez.ini"), "old-ini");
    EXPECT_EQ(slurp(c.dest / "tool"), "new-tool");
    EXPECT_EQ(mode_of(c.dest / "tool"), "755");
    EXPECT_EQ(mode_of(c.dest / "doc.txt"), "644");
    EXPECT_EQ(mode_of(c.dest / "kez-vantor"), "755");
    EXPECT_FALSE(fifo.line().empty());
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
    EXPECT_EQ(names_in(c.dest), (std::vector<std::string>{"a", "kez-vantor", "logs", "temp"}));
    EXPECT_NE(slurp(c.dest / "logs" / "updater.log")
                  .find("fast: left out, as the fast path copies only the files at the package's top: docs/, sub/\n"),
              std::string::npos);
}

TEST_F(UpdaterRun, TheRootIsTheOnlyTopFolderOrElseTheStage) {
    const std::string setup =
        "#!/bin/sh\nd=; p=\nfor a in \"$@\"; do [ \"$p\" = --dest ] && d=$a; p=$a; done\n"
        "printf '%s\\n' \"$PWD\" \"$@\" > \"$d/installer-args\"\n";
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* root;  // below the stage, for an installer; null for a fast path
    } cases[] = {
        // The fast path from inside the one folder: its own folder is skipped, not applied.
        {"one-folder", {{"rel-1.2/kez-runtime-manifest.json", "{}"}, {"rel-1.2/a", "A"}, {"rel-1.2/sub/b", "B"}}, nullptr},
        // From the stage: a folder beside a file.
        {"folder-and-file", {k_manifest, {"a", "A"}, {"sub/b", "B"}}, nullptr},
        {"two-folders", {{"KEZ-Vantor-Setup/KEZ-Vantor-Setup", setup, 0755}, {"other/x", "x"}}, ""},
        {"one-folder-installer", {{"rel/KEZ-Vantor-Setup", setup, 0755}}, "/rel"},
    };
    std::vector<Case> made;
    for (const auto& t : cases) made.push_back(make_case(t.name, t.entries));
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = cases[i];
        const Case& c = made[i];
        SCOPED_TRACE(t.name);
        const Outcome r = update(c);
        ASSERT_EQ(r.code, 0) << r.err;
        if (!t.root) {
            EXPECT_EQ(names_in(c.dest), (std::vector<std::string>{"a", "kez-vantor", "logs", "temp"}));
            EXPECT_EQ(slurp(c.dest / "a"), "A");
            continue;
        }
        const std::string root = (c.dest / "temp" / "update-stage").string() + t.root;
        const std::string work = (c.dest / "temp" / "update-work").string();
        EXPECT_EQ(slurp(c.dest / "installer-args"),
                  root + "\n--cli\n--dest\n" + c.dest.string() + "\n--root\n" + root + "\n--temp\n" + work + "\n");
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
        {"absolute", {{(outside / "abs").string(), "x"}}, {}, 0},
        {"backslashes", {{"..\\x", "x"}}, {}, 0},
        {"symlink", {{"lnk", "../../../../outside", 0777, "symlink"}}, {}, 0},
        {"through-a-symlink", {{"lnk", "../../../../outside", 0777, "symlink"}, {"lnk/x", "x"}}, {}, 0},
        {"device", {{"dev", "", 0644, "chr"}}, {}, 0},
        {"declared-huge", {{"big", std::string(1000, 'b')}}, {{"big", 0x7fffffffL}}, 0},
        {"zeros", {{"zeros", "", 0644, "file", 4L << 20}}, {}, 0},
        {"truncated", {{"more", std::string(3000, 'm')}}, {}, 40},
    };
    fs::create_directories(outside);
    std::vector<Case> made;
    for (const auto& t : cases) {
        std::vector<Entry> entries{k_manifest, {"kez-vantor", "new runtime", 0755}};
        entries.insert(entries.end(), t.entries.begin(), t.entries.end());
        made.push_back(make_case(t.name, entries, {{"kez-vantor", "old runtime"}}, t.declare, t.cut));
    }
    flush_zips();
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

// The fake interpreter: it records its folder and arguments in dest, makes its work folder, writes
// its progress lines over every kind of ending, with a 5,000-character line and a last line
// without an ending, and exits with the code given.
std::string fake_installer(int code) {
    return "#!/bin/sh\n"
           "d=; w=; p=\nfor a in \"$@\"; do [ \"$p\" = --dest ] && d=$a; [ \"$p\" = --temp ] && w=$a; p=$a; done\n"
           "printf '%s\\n' \"$PWD\" \"$@\" > \"$d/installer-args\"\n"
           "mkdir -p \"$w\" && echo x > \"$w/scratch\"\n"
           "printf '{\"type\":\"plan\",\"run\":[]}\\n'\n"
           "printf '{\"type\":\"step\",\"step\":\"lift\",\"state\":\"started\"}\\r'\n"
           "printf '{\"type\":\"step\",\"step\":\"lift\",\"state\":\"done\"}\\r\\n'\n"
           "printf '\\n\\r\\n'\n"
           "printf '{\"type\":\"step\",\"step\":\"shaders\",\"state\":\"failed\"}\\n' >&2\n"
           "printf '{\"type\":\"step\",\"step\":\"shaders\",\"state\":\"skipped\"}\\n'\n"
           "printf '{\"type\":\"progress\",\"done\":50,\"total\":100}\\n'\n"
           "printf '%4900s{\"type\":\"step\",\"step\":\"build\",\"state\":\"done\"}\\n' ''\n"
           "printf '{\"type\":\"progress\",\"total\":100,\"done\":100}\\r'\n"
           "printf '{\"type\":\"plan\",\"run\":[\"a\",\"b\",\"c\"]}\\n'\n"
           "printf '{\"state\":\"done\",\"type\":\"step\",\"step\":\"finish\"}\\n' >&2\n"
           "printf '{\"type\":\"step\",\"step\":\"dlss\",\"state\":\"done\"}'\n"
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
    for (const int code : {0, 3})
        made.push_back(make_case("installer-" + std::to_string(code),
                                 {{"pkg/python/bin/python3", fake_installer(code), 0755}, {"pkg/lib/installer.py", ""}}));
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
            EXPECT_NE(r.err.find("KEZ Vantor Updater: Update build failed (code 3). See logs/updater.log for details.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("NOT modified"), std::string::npos) << r.err;
            EXPECT_EQ(names_in(c.dest / "temp"), (std::vector<std::string>{"update-stage", "update-work", "update.zip"}));
        }
        EXPECT_EQ(progress_of(r.err), want);
        const std::string root = (c.dest / "temp" / "update-stage" / "pkg").string();
        EXPECT_EQ(slurp(c.dest / "installer-args"), root + "\n-m\ninstaller\n--dest\n" + c.dest.string() + "\n--root\n" +
                                                        root + "\n--temp\n" +
                                                        (c.dest / "temp" / "update-work").string() + "\n");
        std::vector<std::string> lines;
        std::stringstream log(slurp(c.dest / "logs" / "updater.log"));
        for (std::string l; std::getline(log, l);)
            if (!l.empty() && (l[0] == '{' || l[0] == ' ')) lines.push_back(l);
        EXPECT_EQ(lines, logged);
        EXPECT_EQ(slurp(c.dest / "logs" / "updater.log").rfind("=== KEZ Vantor Updater ===\n", 0), 0u);
    }
}

TEST_F(UpdaterRun, TheInterpreterComesFirstThenTheSetupProgramsAndTheNewerUpdaterReplacesDests) {
    const std::string ok = "#!/bin/sh\nd=; p=\nfor a in \"$@\"; do [ \"$p\" = --dest ] && d=$a; p=$a; done\n"
                           "echo \"$0\" > \"$d/ran\"\n";
    const Entry python{"python/bin/python3", ok, 0755}, setup_dir{"KEZ-Vantor-Setup/KEZ-Vantor-Setup", ok, 0755},
        setup_top{"KEZ-Vantor-Setup", ok, 0755}, newer_top{"kez-updater", "newer top", 0755},
        newer_deps{"deps/bin/kez-updater", "newer deps", 0755};
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* ran;      // below the stage; null: none found
        const char* updater;  // dest's kez-updater afterwards
    } cases[] = {
        {"all", {setup_dir, python, newer_deps, newer_top}, "python/bin/python3", "newer top"},
        {"setup-in-folder", {setup_dir, newer_deps}, "KEZ-Vantor-Setup/KEZ-Vantor-Setup", "newer deps"},
        {"setup-top", {setup_top}, "KEZ-Vantor-Setup", "old"},
        {"none", {{"readme", "no installer"}, newer_top}, nullptr, "old"},
    };
    std::vector<Case> made;
    for (const auto& t : cases) made.push_back(make_case(t.name, t.entries, {{"kez-updater", "old"}}));
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = cases[i];
        const Case& c = made[i];
        SCOPED_TRACE(t.name);
        const Outcome r = update(c);
        EXPECT_EQ(slurp(c.dest / "kez-updater"), t.updater);
        if (!t.ran) {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("KEZ Vantor Updater: Installer not found inside update archive." + k_box_untouched),
                      std::string::npos)
                << r.err;
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(c.dest / "ran"), (c.dest / "temp" / "update-stage").string() + "/" + t.ran + "\n");
        EXPECT_EQ(mode_of(c.dest / "kez-updater"), std::string(t.updater) == "old" ? "644" : "755");
    }
}

TEST_F(UpdaterRun, SuccessRemovesTheTemporaryFilesAndStartsTheRuntimeDetachedWithoutArguments) {
    const Case c = make_case("success", {k_manifest, {"kez-vantor", k_fake_runtime, 0755}, {"data", "new"}},
                             {{"temp/patch-notes.txt", "Release v1.1\r\n\r\nnotes"},
                              {"temp/update-work/scratch", "x"},
                              {"temp/update-stage/stale/file", "left by an earlier run"},
                              {"data", "old"}});
    Fifo fifo(c.dir / "fifo");
    const Outcome r = update(c, {"--notes", (c.dest / "temp" / "patch-notes.txt").string()}, {fifo.env()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_in(c.dest / "temp"), std::vector<std::string>{});
    EXPECT_EQ(slurp(c.dest / "data"), "new");
    // "argc session pid folder": no argument, a session of its own (so it outlives the updater's
    // terminal and group), in dest.
    std::stringstream s(fifo.line());
    int argc = -1;
    long sid = 0, pid = -1;
    std::string folder;
    s >> argc >> sid >> pid >> folder;
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(sid, pid);
    EXPECT_NE(sid, (long)getsid(0));
    EXPECT_EQ(folder, c.dest.string());
}

// Mend: the updater reported success when it could not start the game again. A runtime that is
// missing or cannot be run after the update fails the run (exit code 1) with a message that says the
// update was applied and where to start the game, not that nothing was changed.
TEST_F(UpdaterRun, AGameThatCannotStartAgainIsNoSuccess) {
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* why;
    } rows[] = {
        {"missing", {k_manifest, {"data", "new"}}, "No such file or directory"},
        {"not runnable", {k_manifest, {"kez-vantor", k_fake_runtime, 0644}}, "Permission denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Case c = make_case(std::string("norelaunch-") + (row.name[0] == 'm' ? "missing" : "mode"), row.entries,
                                 {{"data", "old"}}, {}, 0, false);
        const Outcome r = update(c);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("KEZ Vantor Updater: The update was applied, but KEZ Vantor could not be started again "
                             "(kez-vantor: " + std::string(row.why) + "). Start it from " + c.dest.string() + ".\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("NOT modified"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(c.dest / "temp"), std::vector<std::string>{});
    }
}

TEST_F(UpdaterRun, TheRuntimeIsWaitedForAndOneStillRunningAtTheLimitChangesNothing) {
    // A process that is gone already, and one that ends after a second.
    auto start = [](const char* seconds) {
        pid_t pid;
        const char* argv[] = {"sleep", seconds, nullptr};
        posix_spawnp(&pid, "sleep", nullptr, nullptr, (char* const*)argv, environ);
        return pid;
    };
    const pid_t gone = start("0");
    waitpid(gone, nullptr, 0);
    pid_t ending = 0;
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
        {"still-running", {"--pid", std::to_string(getpid())}, {"UPD_SEAM_WAIT_MS=20"}, "seam: wait timed out\n", 1},
    };
    std::vector<Case> made;
    for (const auto& t : cases) made.push_back(make_case(t.name, {k_manifest, {"data", "new"}}, {{"data", "old"}}));
    for (size_t i = 0; i < made.size(); i++) {
        const auto& t = cases[i];
        const Case& c = made[i];
        SCOPED_TRACE(t.name);
        const auto before = snapshot(c.dest, {"logs"});
        std::vector<std::string> args = t.args;
        if (args.size() == 2 && args[1] == "ending") args[1] = std::to_string(ending = start("1"));
        const Outcome r = update(c, args, t.env, KEZ_UPDATER_SEAMED);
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
    int status;
    ASSERT_GT(ending, 0);
    EXPECT_EQ(waitpid(ending, &status, 0), ending);
}

TEST_F(UpdaterRun, WithoutDestOrAPackageItStopsWithItsMessage) {
    const fs::path zip = base / "update.zip";
    pending = zip_spec(zip, {k_manifest});
    const fs::path dest = base / "dest";
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--dest", dest.string()},
        {"--zip", zip.string()},
        {"--dest", dest.string(), "--zip", (base / "missing.zip").string()},
        {"--dest", dest.string(), "--zip", base.string()},
        {"--zip", zip.string(), "--dest"},
        // A FIFO is no package: refused, not waited on.
        {"--dest", dest.string(), "--zip", (base / "update.fifo").string()},
    };
    mkfifo((base / "update.fifo").c_str(), 0644);
    for (const auto& args : cases) {
        const Outcome r = run_program(KEZ_UPDATER, args);
        EXPECT_EQ(r.code, 1) << args.size();
        EXPECT_EQ(r.err, "KEZ Vantor Updater: Missing --dest or --zip argument, or update.zip not found.\n");
        EXPECT_FALSE(fs::exists(dest));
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
        flush_zips();
        const auto before = snapshot(c.dest);
        const Outcome r = update(c, {"--pid", pids[i]}, {}, KEZ_UPDATER_SEAMED);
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
    } kinds[] = {{"fifo", "a FIFO"}, {"link", "a symbolic link"}, {"folder", "a folder"}};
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
        if (k.name[0] == 'f' && k.name[1] == 'i') mkfifo(log.c_str(), 0644);
        if (k.name[0] == 'l') fs::create_symlink(victim, log);
        if (k.name[0] == 'f' && k.name[1] == 'o') fs::create_directory(log);
        const fs::file_type type = fs::symlink_status(log).type();
        // The first case names the file elsewhere, the others the game's own in temp.
        const fs::path notes = i == 0 ? elsewhere : c.dest / "temp" / "patch-notes.txt";
        const Outcome r = update(c, {"--notes", notes.string()}, {}, KEZ_UPDATER_SEAMED);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(c.dest / "data"), "new");
        EXPECT_EQ(fs::symlink_status(log).type(), type);
        EXPECT_EQ(slurp(victim), "another file");
        EXPECT_NE(r.err.find("updater: " + log.string() + " cannot be written: it is " + k.text +
                             ", not a regular file, and is left as it is\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(elsewhere), "a file of the user's");
        EXPECT_EQ(fs::exists(c.dest / "temp" / "patch-notes.txt"), i == 0);
    }
}

TEST_F(UpdaterRun, WhatAKilledRunLeftIsClearedFirst) {
    // A kill leaves NAME.new beside a name, and NAME.old beside a name holding a whole file, or in
    // its place (a backup not yet renamed back). Without clearing them link() would fail.
    const Case c = make_case("leftovers", {k_manifest, {"f0", "new0"}, {"f1", "new1"}, {"f2", "new2"}},
                             {{"f0", "old0"},
                              {"f0.new", "cut"},
                              {"f1", "new1"},
                              {"f1.old", "old1"},
                              {"f2.old", "old2"},
                              {"other.old", "not ours"}});
    const Outcome r = update(c);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_in(c.dest), (std::vector<std::string>{"f0", "f1", "f2", "kez-vantor", "logs", "other.old", "temp"}));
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
    const struct {
        const char* name;
        const char* fail;  // UPD_SEAM_FAIL
        const char* box;   // the message after "Failed to copy f3."; null: the update goes through
    } cases[] = {
        {"staging", "move:f3:EIO", k_box_untouched.c_str()},
        {"replacing", "rename:f3.new:EIO", k_box_untouched.c_str()},
        {"keeping-the-old", "link:f3:EIO", k_box_untouched.c_str()},
        {"without-hard-links", "link:*:EPERM,rename:f3.new:EIO", k_box_untouched.c_str()},
        {"not-undone", "rename:f3.new:EIO,rename:f0.old:EIO", "\n\nSee logs/updater.log for details.\n"},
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
        const Outcome r = update(c, {}, {std::string("UPD_SEAM_FAIL=") + t.fail}, KEZ_UPDATER_SEAMED);
        auto after = snapshot(c.dest, {"logs", "temp"});
        if (!t.box) {
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(names_in(c.dest),
                      (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "kez-vantor", "logs", "temp"}));
            for (int i = 0; i < 6; i++) EXPECT_EQ(slurp(c.dest / ("f" + std::to_string(i))), "new" + std::to_string(i));
            EXPECT_EQ(mode_of(c.dest / "f2"), "755");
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

}  // namespace
