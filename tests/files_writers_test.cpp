// Every file the program writes, against what a user or another program may have put in its
// place: a FIFO (nobody reads it: an open that waited for a reader would hang the game), a
// symbolic link to another file (which must not be written through), and a folder. Each writer is
// driven through its own entry point in a child of its own, bounded by an alarm: it must end, leave
// what was there as it was, and say in one line which file it did not write and what is there.
// The writers that need a kernel, a profile or a server have such cases beside their other tests
// (the critical-section recording, the profile lock, the log file, the update's files).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_output.h"
#include "logcfg_util.h"
#include "nvn/nvn.h"
#include "present/perfmon.h"
#include "base/png_writer.h"
#include "gpu/replay/vk_dump.h"
#include "vkdev_util.h"

namespace {

namespace fs = std::filesystem;

struct Writer {
    const char* name;
    const char* file;  // relative to the case's folder, where the thing is put
    std::vector<std::pair<std::string, std::string>> env;  // "{dir}" stands for the folder
    std::function<void(const std::string& dir)> run;        // in the child, with the folder as its working folder
};

std::string expand(std::string s, const std::string& dir) {
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
    return s;
}

std::vector<uint8_t> pixels(size_t n) { return std::vector<uint8_t>(n, 0x80); }

const std::vector<Writer>& writers() {
    static const std::vector<Writer> w = {
        {"memory scan", "dt-5.txt", {{"KEZ_SCAN_DT", "5"}}, [](const std::string&) { perf_present(5); }},
        {"dump passes", "d/passes.txt", {{"KEZ_DUMP", "120"}, {"KEZ_DUMP_DIR", "{dir}/d"}},
         [](const std::string&) { vk_dump_init(); }},
        {"dump images", "d/images.txt", {{"KEZ_DUMP", "120"}, {"KEZ_DUMP_DIR", "{dir}/d"}},
         [](const std::string&) { vk_dump_init(); }},
        {"dump buffer watch", "d/bufs.txt",
         {{"KEZ_DUMP", "120"}, {"KEZ_DUMP_DIR", "{dir}/d"}, {"KEZ_DUMP_BUF", "0x1000:256"}},
         [](const std::string&) { vk_dump_init(); }},
        {"dump picture", "d/a.png", {{"KEZ_DUMP", "5"}, {"KEZ_DUMP_DIR", "{dir}/d"}},
         [](const std::string&) {
             vk_dump_init();
             const std::vector<uint8_t> px = pixels(16 * 16 * 4);
             vk_dump_picture(px.data(), VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, "a");
         }},
        {"dump buffer snapshot", "d/buf_0006.bin",
         {{"KEZ_DUMP", "5"}, {"KEZ_DUMP_DIR", "{dir}/d"}, {"KEZ_DUMP_BUF", "0x1000:256"}},
         [](const std::string&) {
             vk_dump_init();
             const std::vector<uint8_t> px = pixels(256);
             vk_dump_watch(6, px.data());
         }},
        {"screenshot", "shot.png", {},
         [](const std::string& dir) {
             const std::vector<uint8_t> px = pixels(8 * 8 * 4);
             rt_write_png((dir + "/shot.png").c_str(), px.data(), 8, 8);
         }},
        {"procedure scan", "scan.txt", {{"KEZ_PROC_SCAN", "{dir}/scan.txt"}}, [](const std::string&) { nvn_procs_scan(); }},
        {"raw audio dump", "audio.raw", {{"KEZ_AUDIO_DUMP", "{dir}/audio.raw"}},
         [](const std::string&) {
             const float frames[8] = {};
             sink_dump(frames, 4);
         }},
    };
    return w;
}

struct Kind {
    const char* name;
    const char* text;  // what the line says is there
    std::function<void(const fs::path& at, const fs::path& victim)> put;
};

const Kind kinds[] = {
    {"FIFO", "it is a FIFO, not a regular file", [](const fs::path& at, const fs::path&) { mkfifo(at.c_str(), 0644); }},
    {"link", "it is a symbolic link, not a regular file",
     [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
    {"folder", "it is a folder, not a regular file", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
};

// What is at p, as lstat sees it.
mode_t kind_at(const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

TEST(FilesWriters, NothingButARegularFileIsWrittenAndEachRefusalHasItsLine) {
    const std::string precious = "another program's file";
    for (const Writer& w : writers()) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(w.name) + ", a " + k.name + " in its place");
            TempDir dir;
            const fs::path at = dir.path / w.file;
            const fs::path victim = dir.path / "victim";
            fs::create_directories(at.parent_path());
            write_text(victim, precious);
            k.put(at, victim);
            const mode_t before = kind_at(at);
            ASSERT_NE(before, 0u);
            std::vector<std::string> values;
            for (const auto& kv : w.env) values.push_back(expand(kv.second, dir.str()));
            std::vector<std::pair<const char*, const char*>> env;
            for (size_t i = 0; i < values.size(); i++) env.push_back({w.env[i].first.c_str(), values[i].c_str()});
            const std::string d = dir.str();
            const ChildRun r = in_child(env, [&] {
                // A writer that waits on the FIFO ends here instead of hanging the run.
                alarm(120);
                CHILD_CHECK(chdir(d.c_str()) == 0);
                w.run(d);
            });
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(kind_at(at), before) << "what was there is left as it is";
            EXPECT_EQ(read_text(victim), precious) << "nothing is written through the link";
            if (strcmp(k.name, "folder") == 0) {
                EXPECT_TRUE(fs::is_empty(at));
            }
            // One line names the file and what is there.
            const std::string name = at.filename().string();
            bool said = false;
            for (const std::string& l : split_lines(r.err))
                said = said || (l.find(name) != std::string::npos && l.find(k.text) != std::string::npos);
            EXPECT_TRUE(said) << r.err;
        }
    }
}

}  // namespace
