// RomFS reads of a 1 GiB file through the ReadFile override (sequential in 1 MiB reads, and
// 10,000 random 4 KiB reads) beside plain pread of the same file from the page cache. The file
// is written once (the temporary folder, or KEZ_BENCH_DIR) and read once before timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/hostfn.h"
#include "platform/platform.h"
#include "start.h"
#include "bench_smoke.h"

// Compares reading one file through the runtime's override with reading it by a bare system call.
// Function-local statics chain the setup: rom_handle and plain_fd both call romfs, which writes
// the file and configures the runtime, so the first benchmark to run pays for it and later ones
// reuse it. Each benchmark finishes its setup before its timed loop. The sequential pair reports
// bytes per second, the random pair reads per second.
KEZ_BENCH_POINT("bytes_per_second,items_per_second");

namespace fs = std::filesystem;

namespace {

constexpr uint64_t FILE_BYTES = 1ull << 30, BIG = 1 << 20, SMALL = 4096;
constexpr int RANDOM_READS = 10000;

fs::path bench_dir() {
    const char* d = std::getenv("KEZ_BENCH_DIR");
    return fs::path(d && d[0] ? d : fs::temp_directory_path().c_str()) /
           ("kez-romfs-bench-" + std::to_string(plat_process_id()));
}

// The RomFS folder with its 1 GiB file, the runtime configured on it, the file in the cache.
const fs::path& romfs() {
    static const fs::path p = [] {
        const fs::path dir = bench_dir();
        fs::remove_all(dir);
        fs::create_directories(dir / "romfs");
        fs::create_directories(dir / "profile");
        {
            std::ofstream f(dir / "romfs" / "big", std::ios::binary);
            std::vector<char> block(BIG);
            for (uint64_t at = 0; at < FILE_BYTES; at += BIG) {
                // Sets one byte in each 4 KiB to the block's number modulo 256: the block at 5 MiB
                // carries 5, the one at 257 MiB carries 1.
                for (size_t i = 0; i < block.size(); i += 4096) block[i] = (char)(at >> 20);
                f.write(block.data(), (std::streamsize)block.size());
            }
        }
        static std::string rs, ps;  // the configuration keeps the pointers
        rs = (dir / "romfs").string();
        ps = (dir / "profile").string();
        char a0[] = "kez-romfs-bench", a1[] = "--romfs", a3[] = "--profile";
        char* argv[] = {a0, a1, (char*)rs.c_str(), a3, (char*)ps.c_str(), nullptr};
        RtMode mode;
        rt_configure(5, argv, &mode);
        // atexit takes a function without captures, so the path is worked out again from the same
        // environment and process id.
        std::atexit([] { fs::remove_all(bench_dir()); });
        return dir;
    }();
    return p;
}

// Puts the arguments in registers x0 to x4 and reads the result back from x0. The Cpu is shared by
// all calls, so only one thread may use this at a time. The override is looked up by name on each
// call, inside the timed loops too.
uint64_t call(const char* sym, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0) {
    static Cpu c;
    c.x[0] = a0, c.x[1] = a1, c.x[2] = a2, c.x[3] = a3, c.x[4] = a4;
    hostfn_override(sym)(&c);
    return c.x[0];
}

const char* const READ = "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm";

uint64_t rom_handle() {
    static const uint64_t h = [] {
        // The runtime has to be configured before the mount; the name mounted, rom, is the prefix
        // of the path opened below.
        romfs();
        call("_ZN2nn2fs8MountRomEPKcPvm", (uint64_t)(uintptr_t) "rom");
        uint64_t out = 0;
        call("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci", (uint64_t)(uintptr_t)&out, (uint64_t)(uintptr_t) "rom:/big", 1);
        return out;
    }();
    return h;
}

int plain_fd() {
    static const int fd = open((romfs() / "romfs" / "big").c_str(), O_RDONLY);
    return fd;
}

std::vector<uint64_t> random_offsets() {
    std::mt19937_64 g(7);
    std::vector<uint64_t> v(RANDOM_READS);
    // The remainder picks one of 262,144 blocks; the last starts at 1,073,737,728, so a 4 KiB read
    // there ends exactly at the file's end. The fixed seed gives both random benchmarks the same
    // offsets.
    for (uint64_t& o : v) o = (g() % (FILE_BYTES / SMALL)) * SMALL;
    return v;
}

void warm() {
    static bool done = [] {
        std::vector<char> buf(BIG);
        for (uint64_t at = 0; at < FILE_BYTES; at += BIG) (void)!pread(plain_fd(), buf.data(), BIG, (off_t)at);
        return true;
    }();
    (void)done;
}

void BM_RomfsSequential1MiB(benchmark::State& st) {
    const uint64_t h = rom_handle();
    warm();
    std::vector<char> buf(BIG);
    for (auto _ : st)
        for (uint64_t at = 0; at < FILE_BYTES; at += BIG) {
            uint64_t n = 0;
            // The registers carry the address of n, the handle, the offset, the buffer and the
            // size; 1,024 such calls make one iteration.
            call(READ, (uint64_t)(uintptr_t)&n, h, at, (uint64_t)(uintptr_t)buf.data(), BIG);
        }
    st.SetBytesProcessed((int64_t)(st.iterations() * FILE_BYTES));
}

void BM_PreadSequential1MiB(benchmark::State& st) {
    warm();
    std::vector<char> buf(BIG);
    for (auto _ : st)
        for (uint64_t at = 0; at < FILE_BYTES; at += BIG) benchmark::DoNotOptimize(pread(plain_fd(), buf.data(), BIG, (off_t)at));
    st.SetBytesProcessed((int64_t)(st.iterations() * FILE_BYTES));
}

void BM_RomfsRandom4KiB(benchmark::State& st) {
    const uint64_t h = rom_handle();
    warm();
    const std::vector<uint64_t> offs = random_offsets();
    std::vector<char> buf(SMALL);
    for (auto _ : st)
        for (uint64_t at : offs) {
            uint64_t n = 0;
            call(READ, (uint64_t)(uintptr_t)&n, h, at, (uint64_t)(uintptr_t)buf.data(), SMALL);
        }
    st.SetItemsProcessed((int64_t)(st.iterations() * RANDOM_READS));
}

void BM_PreadRandom4KiB(benchmark::State& st) {
    warm();
    const std::vector<uint64_t> offs = random_offsets();
    std::vector<char> buf(SMALL);
    for (auto _ : st)
        for (uint64_t at : offs) benchmark::DoNotOptimize(pread(plain_fd(), buf.data(), SMALL, (off_t)at));
    st.SetItemsProcessed((int64_t)(st.iterations() * RANDOM_READS));
}

}  // namespace

BENCHMARK(BM_RomfsSequential1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadSequential1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RomfsRandom4KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadRandom4KiB)->Unit(benchmark::kMillisecond);
