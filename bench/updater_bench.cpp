// kez-updater applying a 256 MiB package of 500 files through its fast path (extraction into the
// stage, the moves beside the targets, one flush of the file system, the renames, the clean-up),
// in seconds, beside libarchive reading the same package (every entry's bytes, nothing written)
// and "cp -r" of the applied tree (which flushes nothing), all on the same disk (the temporary
// folder, or KEZ_BENCH_DIR). A smoke run applies a package of 16 MiB in 50 files once a row.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench_smoke.h"

KEZ_BENCH_POINT("files,bytes_per_second");

namespace fs = std::filesystem;

extern char** environ;

namespace {

const int FILES = bench_smoke() ? 50 : 500;
const uint64_t TOTAL = (bench_smoke() ? 16ull : 256ull) << 20;
const int ROUNDS = bench_smoke() ? 1 : 3;

fs::path bench_dir() {
    const char* d = std::getenv("KEZ_BENCH_DIR");
    return fs::path(d && d[0] ? d : fs::temp_directory_path().c_str()) / ("kez-updater-bench-" + std::to_string(getpid()));
}

// The package, written once: files of 64 KiB to 1 MiB that deflate to about half (random
// bytes with runs between them, as programs and data do).
const fs::path& package() {
    static const fs::path zip = [] {
        const fs::path dir = bench_dir();
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::atexit([] { fs::remove_all(bench_dir()); });
        const fs::path p = dir / "package.zip";
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        archive_write_open_filename(a, p.c_str());
        std::mt19937_64 rng(1);
        auto add = [&](const std::string& name, const std::string& data) {
            archive_entry* e = archive_entry_new();
            archive_entry_set_pathname(e, ("release/" + name).c_str());
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, (la_int64_t)data.size());
            archive_write_header(a, e);
            archive_write_data(a, data.data(), data.size());
            archive_entry_free(e);
        };
        add("kez-runtime-manifest.json", "{}");
        // Sizes in pairs around the mean, the remainder in the last file.
        const uint64_t mean = TOTAL / FILES;
        uint64_t d = 0;
        for (int i = 0; i < FILES; i++) {
            if (i % 2 == 0) d = rng() % (mean * 7 / 8);
            const size_t size = (size_t)(i % 2 ? mean - d : mean + d) + (i == FILES - 1 ? TOTAL % FILES : 0);
            std::string data(size, 0);
            for (size_t at = 0; at + 16 <= size; at += 16) {
                const uint64_t r = rng();
                if (r & 1) memcpy(&data[at], &r, 8), memcpy(&data[at + 8], &at, 8);
            }
            add("file" + std::to_string(i), data);
        }
        archive_write_close(a);
        archive_write_free(a);
        return p;
    }();
    return zip;
}

// The updater starts the game again once it applied the package, and fails a run where it cannot:
// dest holds a game that starts and ends at once.
int apply(const fs::path& dest) {
    fs::remove_all(dest);
    fs::create_directories(dest / "temp");
    if (FILE* f = std::fopen((dest / "kez-vantor").c_str(), "w")) {
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
    }
    fs::permissions(dest / "kez-vantor", fs::perms::owner_all);
    fs::create_hard_link(package(), dest / "temp" / "update.zip");
    const std::string d = dest.string(), z = (dest / "temp" / "update.zip").string();
    const char* argv[] = {KEZ_UPDATER, "--dest", d.c_str(), "--zip", z.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, KEZ_UPDATER, &fa, nullptr, (char* const*)argv, environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return status;
}

int files_in(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() && e.path().filename() != "kez-vantor";
    return n;
}

void BM_UpdaterApply(benchmark::State& st) {
    const fs::path dest = package().parent_path() / "dest";
    int files = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fs::remove_all(dest);
        st.ResumeTiming();
        if (apply(dest) != 0) {
            st.SkipWithError("kez-updater failed");
            break;  // timing may not be paused once a row erred
        }
        st.PauseTiming();
        files = files_in(dest);
        st.ResumeTiming();
    }
    st.counters["files"] = files;
    if (files == 0 && !st.error_occurred()) st.SkipWithError("no file applied");
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)TOTAL);
}
BENCHMARK(BM_UpdaterApply)->Unit(benchmark::kSecond)->Iterations(ROUNDS)->UseRealTime();

void BM_LibarchiveRead(benchmark::State& st) {
    uint64_t bytes = 0;
    for (auto _ : st) {
        bytes = 0;
        archive* a = archive_read_new();
        archive_read_support_format_zip_seekable(a);
        if (archive_read_open_filename(a, package().c_str(), 64 << 10) == ARCHIVE_OK) {
            archive_entry* e;
            while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
                const void* buf;
                size_t n;
                la_int64_t off;
                while (archive_read_data_block(a, &buf, &n, &off) == ARCHIVE_OK) bytes += n;
            }
        }
        archive_read_free(a);
    }
    if (bytes != TOTAL + 2) st.SkipWithError("the package did not read whole");
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_LibarchiveRead)->Unit(benchmark::kSecond)->Iterations(ROUNDS)->UseRealTime();

void BM_CpRecursive(benchmark::State& st) {
    const fs::path tree = package().parent_path() / "tree", copy = package().parent_path() / "copy";
    if (!fs::exists(tree) && apply(tree) != 0) {
        st.SkipWithError("kez-updater failed");
        return;
    }
    const std::string cmd = "cp -r '" + tree.string() + "' '" + copy.string() + "'";
    for (auto _ : st) {
        if (std::system(cmd.c_str()) != 0) {
            st.SkipWithError("cp failed");
            break;
        }
        st.PauseTiming();
        fs::remove_all(copy);
        st.ResumeTiming();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)TOTAL);
}
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kSecond)->Iterations(ROUNDS)->UseRealTime();

}  // namespace
