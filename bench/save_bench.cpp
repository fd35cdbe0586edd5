// The save storage on a 64 MiB save of 200 files: a Commit with one file changed (its time, and
// the bytes it wrote by /proc/self/io beside the bytes changed), and the working copy beside
// "cp -r" of the same tree on the same disk (the temporary folder, or KEZ_BENCH_DIR).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/fs_save.h"
#include "platform/platform.h"
#include "start.h"
#include "bench_smoke.h"

// Measures what a commit costs when one file of many has changed, and how the storage's tree copy
// compares with a shell copy. Each benchmark calls profile first, which builds the save and starts
// the storage once, and asks the storage for its paths only after that. The commit benchmark edits
// the working folder; the two copy benchmarks read the save folder and share one destination,
// removed after each round.
KEZ_BENCH_POINT("written_bytes,bytes_per_second");

namespace fs = std::filesystem;

namespace {

constexpr int FILES = 200;
// The division rounds down to 335,544 bytes a file, so the whole save is 67,108,800 bytes, 64
// short of 64 MiB.
constexpr size_t FILE_BYTES = (64u << 20) / FILES;

fs::path bench_dir() {
    const char* d = std::getenv("KEZ_BENCH_DIR");
    return fs::path(d && d[0] ? d : fs::temp_directory_path().c_str()) /
           ("kez-save-bench-" + std::to_string(plat_process_id()));
}

// The storage, started once on a profile holding the 64 MiB save.
const fs::path& profile() {
    static const fs::path p = [] {
        const fs::path dir = bench_dir();
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string uid;
        for (int i = 1; i <= 16; i++) uid.push_back((char)i);
        std::ofstream(dir / "account.uid", std::ios::binary) << uid;
        // The folder's name is the uid's 16 bytes in hex, last byte first: 16 gives 10, 15 gives
        // 0f, down to 01.
        const fs::path save = dir / "save" / "100f0e0d0c0b0a090807060504030201";
        fs::create_directories(save / "sub");
        // Every fourth file from f0 on goes into sub: 50 there, 150 at the top, among them f1,
        // which the commit benchmark changes.
        for (int i = 0; i < FILES; i++)
            std::ofstream(save / (i % 4 ? "" : "sub") / ("f" + std::to_string(i)), std::ios::binary)
                << std::string(FILE_BYTES, (char)('a' + i % 26));
        static std::string ps;  // the configuration keeps the pointer
        ps = dir.string();
        char a0[] = "kez-save-bench", a1[] = "--profile";
        char* argv[] = {a0, a1, (char*)ps.c_str(), nullptr};
        RtMode mode;
        rt_configure(3, argv, &mode);
        storage_init();
        std::atexit([] { fs::remove_all(bench_dir()); });
        return dir;
    }();
    return p;
}

// The process's write counters: bytes handed to write calls, and bytes sent to the disk.
void io_written(uint64_t* wchar, uint64_t* disk) {
    std::ifstream f("/proc/self/io");
    std::string key;
    uint64_t v;
    *wchar = *disk = 0;
    // The key keeps its colon, since extraction splits at blanks. If the file cannot be read, both
    // counts stay 0.
    while (f >> key >> v) {
        if (key == "wchar:") *wchar = v;
        if (key == "write_bytes:") *disk = v;
    }
}

void BM_SaveCommitOneFileChanged(benchmark::State& st) {
    profile();
    save_tx_lock();
    save_mount_add();
    save_tx_unlock();
    const fs::path changed = fs::path(fs_save_paths()->work_root) / "f1";
    uint64_t w0, d0, w1, d1, writes = 0, disk = 0;
    int round = 0;
    for (auto _ : st) {
        st.PauseTiming();
        save_change_begin();
        // The capital letter differs from the lower-case fill and from the round before, so the
        // content changes while the size stays the same. The temporary stream closes with this
        // statement, which keeps its write out of the counts taken from the next line on.
        std::ofstream(changed, std::ios::binary) << std::string(FILE_BYTES, (char)('A' + round++ % 26));
        save_change_end();
        io_written(&w0, &d0);
        st.ResumeTiming();
        save_commit();
        // Flushed on the clock and before the second reading of the counters, so its time and
        // writes count with the commit's.
        fs_save_flush();
        st.PauseTiming();
        io_written(&w1, &d1);
        writes += w1 - w0;
        disk += d1 - d0;
        st.ResumeTiming();
    }
    st.counters["written_bytes"] = benchmark::Counter((double)writes, benchmark::Counter::kAvgIterations);
    st.counters["disk_bytes"] = benchmark::Counter((double)disk, benchmark::Counter::kAvgIterations);
    st.counters["changed_bytes"] = (double)FILE_BYTES;
    save_unmount_lock();
    save_mount_drop();
    save_tx_unlock();
}
BENCHMARK(BM_SaveCommitOneFileChanged)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_SaveWorkingCopy(benchmark::State& st) {
    const fs::path dst = profile() / "copy";
    for (auto _ : st) {
        int files = 0;
        uint64_t bytes = 0;
        if (copy_tree(fs_save_paths()->save_root, dst.c_str(), nullptr, 0, &files, nullptr, &bytes) != 0)
            st.SkipWithError("copy failed");
        st.PauseTiming();
        fs::remove_all(dst);
        st.ResumeTiming();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(FILES * FILE_BYTES));
}
BENCHMARK(BM_SaveWorkingCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CpRecursive(benchmark::State& st) {
    const fs::path dst = profile() / "copy";
    const std::string cmd = "cp -r '" + std::string(fs_save_paths()->save_root) + "' '" + dst.string() + "'";
    for (auto _ : st) {
        if (std::system(cmd.c_str()) != 0) st.SkipWithError("cp failed");
        st.PauseTiming();
        // Left in place, the folder would make the next cp put the tree inside it.
        fs::remove_all(dst);
        st.ResumeTiming();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(FILES * FILE_BYTES));
}
// Wall-clock time matters here: a child process does the copying, and its processor time is not
// the benchmark's own.
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
