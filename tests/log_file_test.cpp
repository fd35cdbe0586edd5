// The log file beside the executable: rotation, the early buffer, the size cap, the cases without
// a file, whole lines from many threads, and the fatal stop. Each case runs a copy of the
// stand-in program in its own folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logcfg_util.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

const std::string CAP_LINE = "[host] log: the file reached 64 MiB, the rest of this run goes to stderr only\n";

// The log files in the folder (the writers' lock files left out).
std::vector<std::string> log_names(const HelperDir& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d.path / "logs"))
        if (e.path().extension() != ".lock") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LogFile, TwoStartsLeaveTheCurrentFileAndOneOlderCopy) {
    HelperDir d;
    for (int run = 1; run <= 2; run++) {
        std::string tag = "run " + std::to_string(run);
        ASSERT_EQ(d.run({"log", tag + " early", "open", "log", tag + " late", "state"}), 0);
        std::string log_path = (d.path / "logs" / "kez.log").string();
        EXPECT_EQ(d.out(), "state=1 file=" + log_path + "\n");
    }
    EXPECT_EQ(log_names(d), (std::vector<std::string>{"kez.1.log", "kez.log"}));
    std::string log_path = (d.path / "logs" / "kez.log").string();
    // The early line comes first, then the line naming the file, then what followed.
    EXPECT_EQ(read_text(d.path / "logs" / "kez.log"),
              "[host] run 2 early\n[host] log: " + log_path + "\n[host] run 2 late\n");
    EXPECT_EQ(read_text(d.path / "logs" / "kez.1.log"),
              "[host] run 1 early\n[host] log: " + log_path + "\n[host] run 1 late\n");
}

TEST(LogFile, RotationKeepsFourOlderCopies) {
    HelperDir d;
    for (int run = 1; run <= 6; run++) ASSERT_EQ(d.run({"open", "log", "run " + std::to_string(run)}), 0);
    EXPECT_EQ(log_names(d), (std::vector<std::string>{"kez.1.log", "kez.2.log", "kez.3.log", "kez.4.log", "kez.log"}));
    const char* files[] = {"kez.log", "kez.1.log", "kez.2.log", "kez.3.log", "kez.4.log"};
    for (int i = 0; i < 5; i++) {
        std::string text = read_text(d.path / "logs" / files[i]);
        EXPECT_NE(text.find("[host] run " + std::to_string(6 - i) + "\n"), std::string::npos) << files[i];
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << files[i];
    }
}

// Mend: instances of the program started while another ran rotated its kez.log away, five of
// them deleting it (it wrote into "kez.4.log (deleted)"). A file a live instance writes is never
// moved: while kez.log's writer runs, the others write and rotate kez-2.log.
TEST(LogFile, OtherInstancesNeverRotateARunningInstancesFile) {
    HelperDir d;
    ASSERT_EQ(d.run({"open", "log", "before"}), 0);  // a finished run's file, rotated by the long one
    // Its standard input and output are pipes of this test: the first line out says its file is
    // open; the end of its input lets it finish.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (int fd : {in[0], in[1], out[0], out[1], null}) close(fd);
        if (chdir(d.path.c_str()) != 0) _exit(120);
        execl(d.exe.c_str(), "logcfg_helper", "open", "log", "long early", "state", "until-eof", "log", "long late",
              "state", (char*)nullptr);
        _exit(121);
    }
    close(in[0]);
    close(out[1]);
    FILE* said = fdopen(out[0], "r");
    ASSERT_NE(said, nullptr);
    char line[4096] = "";
    ASSERT_NE(fgets(line, sizeof line, said), nullptr);
    const fs::path current = d.path / "logs" / "kez.log";
    EXPECT_EQ(std::string(line), "state=1 file=" + current.string() + "\n");
    const std::string second = (d.path / "logs" / "kez-2.log").string();
    for (int run = 1; run <= 5; run++) {
        ASSERT_EQ(d.run({"open", "log", "short " + std::to_string(run), "state"}), 0);
        EXPECT_EQ(d.out(), "state=1 file=" + second + "\n");
    }
    close(in[1]);
    ASSERT_NE(fgets(line, sizeof line, said), nullptr);
    EXPECT_EQ(std::string(line), "state=1 file=" + current.string() + "\n");
    fclose(said);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string text = read_text(current);
    EXPECT_NE(text.find("[host] long early\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[host] long late\n"), std::string::npos) << text;
    EXPECT_NE(read_text(d.path / "logs" / "kez.1.log").find("[host] before\n"), std::string::npos);
    EXPECT_EQ(log_names(d), (std::vector<std::string>{"kez-2.1.log", "kez-2.2.log", "kez-2.3.log", "kez-2.4.log",
                                                      "kez-2.log", "kez.1.log", "kez.log"}));
    EXPECT_NE(read_text(second).find("[host] short 5\n"), std::string::npos);
    EXPECT_NE(read_text(d.path / "logs" / "kez-2.4.log").find("[host] short 1\n"), std::string::npos);
    // The later instances' files say whose kez.log is.
    EXPECT_NE(read_text(second).find("[host] log: " + second + " (kez.log is the log of another running instance, "
                                     "process "),
              std::string::npos);
    // Alone again, a run rotates kez.log as before.
    ASSERT_EQ(d.run({"open", "log", "alone", "state"}), 0);
    EXPECT_EQ(d.out(), "state=1 file=" + current.string() + "\n");
    EXPECT_NE(read_text(d.path / "logs" / "kez.1.log").find("[host] long late\n"), std::string::npos);
}

TEST(LogFile, NoFileWhenStderrIsAFileInDiagnosticModesOrWithoutAFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* redirect;
        bool logs_is_a_file;
    };
    const Case cases[] = {
        {"stderr is a file", {"log", "early", "open", "log", "late", "state"}, ">out.txt 2>err.txt", false},
        {"diagnostic mode", {"log", "early", "stderr-only", "log", "late", "state"}, ">out.txt 2>/dev/null", false},
        {"folder cannot be made", {"log", "early", "open", "log", "late", "state"}, ">out.txt 2>/dev/null", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperDir d;
        if (c.logs_is_a_file) write_text(d.path / "logs", "not a folder");
        ASSERT_EQ(d.run(c.args, c.redirect), 0);
        EXPECT_EQ(d.out(), "state=2 file=\n");
        EXPECT_EQ(fs::is_directory(d.path / "logs"), false);
        if (!c.logs_is_a_file) {
            EXPECT_FALSE(fs::exists(d.path / "logs"));
        }
    }
    // Standard error still gets every line.
    HelperDir d;
    ASSERT_EQ(d.run({"log", "early", "open", "log", "late"}, ">out.txt 2>err.txt"), 0);
    EXPECT_EQ(read_text(d.path / "err.txt"), "[host] early\n[host] late\n");
}

TEST(LogFile, TheFileStartsWithTheEarlyLinesThatFitWhole) {
    HelperDir d;
    // 40 lines of 1,021 bytes: 32 fit into 32 KiB whole, the 33rd would cross it.
    ASSERT_EQ(d.run({"lines", "40", "1000", "early", "open", "log", "after"}, "2>&1 >out.txt | cat >err.txt"), 0);
    std::vector<std::string> file = split_lines(read_text(d.path / "logs" / "kez.log"));
    ASSERT_EQ(file.size(), 34u);
    std::string pad(1000, 'x');
    for (int i = 0; i < 32; i++) {
        char num[16];
        snprintf(num, sizeof num, "%06d", i);
        EXPECT_EQ(file[i], "[host] early " + std::string(num) + " " + pad);
    }
    EXPECT_EQ(file[32], "[host] log: " + (d.path / "logs" / "kez.log").string());
    EXPECT_EQ(file[33], "[host] after");
    // Standard error has all of them.
    std::vector<std::string> err = split_lines(read_text(d.path / "err.txt"));
    EXPECT_EQ(err.size(), 42u);
}

TEST(LogFile, TheLineThatCrossesTheCapIsReplacedAndLaterLinesStayOut) {
    HelperDir d;
    std::string crossing(200, 'c');
    ASSERT_EQ(d.run({"open", "to-cap", "100", "log", crossing, "log", "later", "log", "even later"}), 0);
    fs::path log = d.path / "logs" / "kez.log";
    ASSERT_EQ(fs::file_size(log), 0x4000000u - 100 + CAP_LINE.size());
    std::ifstream in(log, std::ios::binary);
    in.seekg(-(std::streamoff)(CAP_LINE.size() + 100), std::ios::end);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(tail.substr(100), CAP_LINE);
    EXPECT_EQ(tail.substr(0, 100).find_first_not_of("f\n"), std::string::npos);
    EXPECT_EQ(CAP_LINE.size(), 78u);
}

TEST(LogFile, LinesFromManyThreadsStayWholeInTheFileAndOnStderr) {
    HelperDir d;
    ASSERT_EQ(d.run({"open", "threads", "8", "2000"}, "2>&1 >out.txt | cat >err.txt"), 0);
    const std::string tail = " abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz end";
    auto whole = [&](const std::string& l) {
        // "[host] thr TT NNNNNN" + tail
        if (l.size() != 20 + tail.size() || l.rfind("[host] thr ", 0) != 0 || l.compare(20, std::string::npos, tail) != 0)
            return false;
        for (size_t i : {11u, 12u, 14u, 15u, 16u, 17u, 18u, 19u})
            if (l[i] < '0' || l[i] > '9') return false;
        return l[13] == ' ';
    };
    for (const fs::path& p : {d.path / "logs" / "kez.log", d.path / "err.txt"}) {
        SCOPED_TRACE(p.string());
        std::vector<std::string> lines = split_lines(read_text(p));
        ASSERT_EQ(lines.size(), 16001u);
        EXPECT_EQ(lines[0].rfind("[host] log: ", 0), 0u);
        size_t bad = 0;
        for (size_t i = 1; i < lines.size(); i++) bad += !whole(lines[i]);
        EXPECT_EQ(bad, 0u);
    }
}

// The fatal line, and nothing after it (the memory-commit line comes with the perf trace only).
bool ends_with_fatal(const std::string& text) {
    const std::string last = "FATAL: boom 1\n";
    return text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
}

TEST(LogFile, FatalStopWritesItsLinesAndExitsWith70) {
    // Before the log file opens: standard error only.
    HelperDir before;
    EXPECT_EQ(before.run({"log", "first", "fatal", "boom 1", "log", "never"}, ">out.txt 2>err.txt"), 70);
    std::string err = read_text(before.path / "err.txt");
    EXPECT_EQ(err.rfind("[host] first\nFATAL: boom 1\n", 0), 0u) << err;
    EXPECT_TRUE(ends_with_fatal(err)) << err;
    EXPECT_FALSE(fs::exists(before.path / "logs"));
    // After: in the file too.
    HelperDir after;
    EXPECT_EQ(after.run({"open", "fatal", "boom 1"}), 70);
    std::string file = read_text(after.path / "logs" / "kez.log");
    EXPECT_TRUE(ends_with_fatal(file)) << file;
}

// Standard error on a pipe whose reader is gone (as with "| head -1"): the lines are dropped
// from standard error and the run goes on to its normal end, or to its fatal stop with the fatal
// lines in the file. (The pipe used to end the process with SIGPIPE at the first line.) The
// shell opens the FIFO for reading and writing, then for writing, then closes the reading side.
TEST(LogFile, StderrOnAPipeWithoutReader) {
    const std::string closed_pipe = "mkfifo p && exec 3<>p 4>p 3<&- &&";
    HelperDir normal;
    EXPECT_EQ(normal.run({"log", "early", "open", "log", "late", "state"}, ">out.txt 2>&4", closed_pipe), 0);
    const std::string log_path = (normal.path / "logs" / "kez.log").string();
    EXPECT_EQ(normal.out(), "state=1 file=" + log_path + "\n");
    EXPECT_EQ(read_text(log_path), "[host] early\n[host] log: " + log_path + "\n[host] late\n");

    HelperDir fatal;
    EXPECT_EQ(fatal.run({"open", "log", "first", "fatal", "boom 1"}, ">out.txt 2>&4", closed_pipe), 70);
    std::string file = read_text(fatal.path / "logs" / "kez.log");
    EXPECT_NE(file.find("[host] first\nFATAL: boom 1\n"), std::string::npos) << file;
    EXPECT_TRUE(ends_with_fatal(file)) << file;
}

// A FIFO, a folder or a link to the null device where the log file goes is left as it is; the
// run goes on with standard error alone (here a pipe), which says once why there is no file.
TEST(LogFile, WhatIsNotARegularFileIsLeftAloneAndSaidOnStderr) {
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
        fs::file_type type;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, fs::file_type::fifo},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
        {"a symbolic link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, fs::file_type::symlink},
    };
    // In the place of the log file, or of the lock its writer holds.
    for (const char* name : {"kez.log", "kez.lock"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            HelperDir d;
            fs::create_directory(d.path / "logs");
            const fs::path log = d.path / "logs" / "kez.log", made = d.path / "logs" / name;
            c.make(made);
            EXPECT_EQ(d.run({"log", "early", "open", "log", "late", "state"}, "2>&1 >out.txt | cat >err.txt"), 0);
            EXPECT_EQ(d.out(), "state=2 file=\n");
            const std::string err = read_text(d.path / "err.txt");
            const std::string lock = made == log ? "" : "its lock " + made.string() + " cannot be taken: ";
            EXPECT_EQ(err, "[host] early\n[host] log: the log file " + log.string() + " is off: " + lock + "it is " +
                               c.what +
                               ", not a regular file, and is left as it is; lines go to standard error only\n[host] "
                               "late\n");
            EXPECT_EQ(fs::symlink_status(made).type(), c.type);
            EXPECT_FALSE(fs::exists(d.path / "logs" / "kez.1.log"));
        }
}

// Mend: on a full disk the log file stayed at 0 bytes and nothing said so. The first write the
// file refuses is said once on standard error, with the cause, and the rest of the run logs there
// alone; four threads meet the full disk at once (ThreadSanitizer's build runs them too). A file
// size limit of 1 KiB stands for the full disk.
TEST(LogFile, AFullDiskIsSaidOnceOnStderr) {
    HelperDir d;
    // The limit for the program alone; its standard error goes through a pipe (a file there would
    // keep it from opening the log file at all).
    const std::string limit = "sh -c 'trap \"\" XFSZ; ulimit -f 2; exec \"$0\" \"$@\"'";
    EXPECT_EQ(d.run({"log", "early", "open", "threads", "4", "200", "state", "log", "late"},
                    "2>&1 >out.txt | cat >err.txt", limit),
              0);
    const fs::path log = d.path / "logs" / "kez.log";
    EXPECT_EQ(d.out(), "state=2 file=\n");
    const std::string err = read_text(d.path / "err.txt");
    const std::string said = "[host] log: " + log.string() +
                             " could not be written (File too large): the rest of this run goes to stderr only\n";
    EXPECT_EQ(count_of(err, said), 1) << err;
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_NE(err.find("[host] late\n"), std::string::npos) << err;
    EXPECT_LE(fs::file_size(log), 1024u);
}

// Mend: a log folder that cannot be made was reported as the missing file after it ("No such file
// or directory"). The line names the real cause: a folder the program may not write, a read-only
// file system (a read-only bind mount in a mount namespace of its own, where one can be made).
TEST(LogFile, AFolderThatCannotBeMadeNamesItsCause) {
    struct Case {
        const char* name;
        const char* env;
        const char* why;
    } cases[] = {
        {"no permission", "setpriv --reuid=65534 --regid=65534 --clear-groups", "Permission denied"},
        {"read-only file system",
         "unshare -m sh -c 'mount --bind . . && mount -o remount,bind,ro . . && exec \"$0\" \"$@\"'",
         "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperDir d;
        fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        const int code = d.run({"log", "early", "open", "state"}, "2>&1 >out.txt | cat >err.txt", c.env);
        fs::permissions(d.path, fs::perms::owner_all, fs::perm_options::add);
        const std::string err = read_text(d.path / "err.txt");
        if (c.name[0] == 'r' && d.out().empty()) {
            printf("(%s: no read-only mount can be made here, not run: %s)\n", c.name, err.c_str());
            continue;
        }
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(d.out(), "state=2 file=\n");
        EXPECT_EQ(err, "[host] early\n[host] log: the log file " + (d.path / "logs" / "kez.log").string() +
                           " is off: its folder cannot be made: " + c.why + "; lines go to standard error only\n")
            << err;
    }
}

// Started with standard descriptors closed, the log file must not become standard error, or
// every line would land in it twice.
TEST(LogFile, ClosedStandardDescriptorsAreNotTheLogFile) {
    // The program also prints its state to standard output, which must not reach the file either.
    const char* const redirects[] = {">out.txt 2>&-", "<&- >&- 2>&-", ">&- 2>/dev/null"};
    for (const char* r : redirects) {
        SCOPED_TRACE(r);
        HelperDir d;
        EXPECT_EQ(d.run({"log", "early", "open", "log", "late", "state", "log", "last"}, r), 0);
        const std::string log_path = (d.path / "logs" / "kez.log").string();
        EXPECT_EQ(read_text(log_path), "[host] early\n[host] log: " + log_path + "\n[host] late\n[host] last\n");
    }
}

}  // namespace
