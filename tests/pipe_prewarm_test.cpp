// The boot prewarm on lavapipe, over two runs on one folder (the pipeline files and a copy of the
// sample's shader store): the first run looks up twenty states as the replay does and saves; the
// prewarm of the next run builds them again before any lookup, so that every lookup is a hit and
// nothing new reaches the keys file. Each run is a child of its own: the device, the pipeline
// table and the workers live for their process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pipe_util.h"
#include "re_util.h"
#include "run_util.h"
#include "gpu/pipe/vk_pipeline_rec.h"

using namespace pipe_test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t N = 20;
constexpr uint64_t KEYS_SIZE = sizeof(KeysHeader) + N * sizeof(KeyRec);  // 16 + 20 x 448

struct Folder {
    fs::path dir;
    std::string cache, keys, store;
    Folder() {
        dir = own_temp_dir("kez-pipe-prewarm");
        fs::remove_all(dir);
        fs::create_directories(dir);
        cache = (dir / "pipeline-cache.bin").string();
        keys = (dir / "pipeline-keys.bin").string();
        store = (dir / "shaders").string();
        fs::copy(bin_dir() / "shaders", store);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::pair<const char*, const char*>> env(std::vector<std::pair<const char*, const char*>> more = {}) const {
        more.push_back({"KEZ_PIPELINE_CACHE", cache.c_str()});
        more.push_back({"KEZ_SHADER_DIR", store.c_str()});
        return more;
    }
};

// The prewarm's counts: built and left.
std::pair<uint32_t, uint32_t> counts() {
    plat_mutex_lock(&P.lock);
    const std::pair<uint32_t, uint32_t> c{K.built, K.left};
    plat_mutex_unlock(&P.lock);
    return c;
}

// The boot's two calls, as a normal run makes them before the guest starts.
void boot_prewarm() {
    vk_pipeline_async_enable();
    vk_pipeline_prewarm();
}

// Run 1: the twenty lookups of the replay, each waited for, then the save of the exit.
void first_run() {
    boot_prewarm();
    const std::vector<VkPipeState> s = twenty_states();
    CHILD_CHECK(s.size() == N);
    for (const VkPipeState& st : s) {
        int pending = -1;
        CHILD_CHECK(vk_pipeline_graphics_async(&st, nullptr, &pending, 600000) != VK_NULL_HANDLE);
    }
    vk_pipeline_wait_idle();
    vk_pipeline_save();
}

// Run 2: after the prewarm every lookup is a hit, none builds or waits, and every pipeline built
// came from a prebuild job.
void second_run() {
    boot_prewarm();
    VkPipeStats before{};
    vk_pipeline_stats(&before);
    CHILD_CHECK(before.graphics == N && before.async_built == N && before.failures == 0);
    CHILD_CHECK(counts() == std::make_pair(N, 0u));
    const std::vector<VkPipeState> s = twenty_states();
    for (const VkPipeState& st : s) {
        int pending = -1;
        CHILD_CHECK(vk_pipeline_graphics_async(&st, nullptr, &pending, 0) != VK_NULL_HANDLE);
        CHILD_CHECK(pending == 0);
    }
    VkPipeStats after{};
    vk_pipeline_stats(&after);
    CHILD_CHECK(after.hits == before.hits + N);
    CHILD_CHECK(after.graphics == N && after.pending_skips == 0);
    vk_pipeline_save();
}

// Workers wait here before each build until the prewarm has returned.
std::mutex g_hold_lock;
std::condition_variable g_hold_cv;
bool g_released;
void hold_until_released(const VkPipeState*) {
    std::unique_lock<std::mutex> l(g_hold_lock);
    g_hold_cv.wait(l, [] { return g_released; });
}

// With a budget of 0 the prewarm leaves every job to the workers, held until it has returned.
void no_block_run() {
    VkPipeSeam seam{};
    seam.hold = hold_until_released;
    vk_pipeline_seam(&seam);
    boot_prewarm();
    CHILD_CHECK(counts() == std::make_pair(0u, N));
    {
        std::lock_guard<std::mutex> l(g_hold_lock);
        g_released = true;
    }
    g_hold_cv.notify_all();
    vk_pipeline_wait_idle();
    CHILD_CHECK(counts() == std::make_pair(N, 0u));
}

// A test builder in place of Vulkan on an NVIDIA device without libraries: builds are synchronous,
// so the prewarm returns only once every record is built.
std::atomic<uint32_t> g_builds;
VkPipeline count_build(const VkPipeState*) { return (VkPipeline)(uintptr_t)(0x1000 + g_builds.fetch_add(1)); }
std::string g_keys_path;

void nvidia_run() {
    VkPipeSeam seam{};
    seam.build = count_build;
    seam.device = {0x10DE, VK_API_VERSION_1_3, 1, 0, 0};
    vk_pipeline_seam(&seam);
    P.f_logic_op = 1;  // the feature the twenty keys differ by, as the device reports it
    vk_pipeline_async_enable();  // no device yet: asynchronous, as at a real boot
    // The start-up, which a test builder skips, would have read the keys file.
    uint64_t size = 0;
    char* data = plat_file_read(g_keys_path.c_str(), &size);
    CHILD_CHECK(data && size == KEYS_SIZE);
    if (!data) return;
    K.file_n = N;
    K.file = (KeyRec*)malloc(N * sizeof(KeyRec));
    memcpy(K.file, data + sizeof(KeysHeader), N * sizeof(KeyRec));
    free(data);
    snprintf(K.path, sizeof K.path, "%s", g_keys_path.c_str());
    vk_pipeline_prewarm();
    CHILD_CHECK(g_builds.load() == N);
    CHILD_CHECK(counts() == std::make_pair(N, 0u));
    K.path[0] = 0;  // nothing of this run reaches the file
}

std::string slurp_str(const std::string& p) { return slurp(fs::path(p)); }

// One garbage record: bytes of a fixed pseudo-random sequence.
std::string garbage(uint32_t seed) {
    std::string r(sizeof(KeyRec), 0);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : r) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = (char)x;
    }
    return r;
}

const std::string DONE_20 = "[host] vk_pipeline: prewarm: 20 records in ";

}  // namespace

TEST(PipePrewarm, TheSecondRunBuildsNothingNew) {
    Folder f;
    g_keys_path = f.keys;
    ChildRun r = in_child(f.env(), first_run);
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: prewarm: no pipeline keys (" + f.keys + ")")) << r.err;
    ASSERT_EQ(fs::file_size(f.keys), KEYS_SIZE) << r.err;
    const std::string recorded = slurp_str(f.keys);

    // No deadline: every record built before the prewarm returns.
    r = in_child(f.env({{"KEZ_PIPE_PREWARM_BLOCK_MS", "-1"}}), second_run);
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: prewarming 20 pipelines on llvmpipe")) << r.err;
    EXPECT_TRUE(has_text(r.err, "(budget -1 ms)...\n")) << r.err;
    const std::string done("\\[host\\] vk_pipeline: prewarm: 20 records in " + f.keys +
                          ": 20 pipelines built, 0 failed, 0 already built, 0 dropped \\(shader neither cached nor "
                          "stored\\); shaders [0-9]+ ms, pipelines [0-9]+ ms on [0-9]+ threads, total [0-9]+ ms\n");
    EXPECT_TRUE(re_search(r.err, done)) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: vertex output unions: 1 vertex shaders, ")) << r.err;
    EXPECT_TRUE(has_text(r.err, "; 20 pairs read ")) << r.err;
    EXPECT_FALSE(has_text(r.err, "remaining continuing in background")) << r.err;
    EXPECT_EQ(slurp_str(f.keys), recorded) << "prebuilt pipelines are not noted again";

    // A budget of 0: the jobs are queued, the prewarm returns at once, the workers build them.
    r = in_child(f.env({{"KEZ_PIPE_PREWARM_BLOCK_MS", "0"}}), no_block_run);
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: prewarm: 0 pipelines built in ")) << r.err;
    EXPECT_TRUE(has_text(r.err, " ms (20 remaining continuing in background)\n")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: prebuild done: 20 built, 0 failed, 0 asked for by a draw first; "))
        << r.err;

    // Prebuilds off: the records are dropped and counted.
    r = in_child(f.env({{"KEZ_PIPE_PREBUILD", "0"}}), boot_prewarm);
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: prebuild off (KEZ_PIPE_PREBUILD=0); 20 records not built")) << r.err;
    EXPECT_FALSE(has_text(r.err, "prewarming")) << r.err;

    // Builds synchronous on the device: the boot thread and the workers build every record first.
    r = in_child(f.env(), nvidia_run);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: prewarming 20 pipelines on no device (budget 3000 ms)...")) << r.err;
    EXPECT_TRUE(has_text(r.err, DONE_20 + f.keys + ": 20 pipelines built, 0 failed, 0 already built, 0 dropped"))
        << r.err;

    // Garbage records after the good ones: refused at load or dropped for their shaders (two
    // keep a good record's state, so that only their shader ids are garbage).
    std::string bad = recorded;
    for (uint32_t i = 0; i < 6; i++) {
        std::string g = garbage(i);
        if (i < 2) g.replace(offsetof(KeyRec, has_fs), sizeof(KeyRec) - offsetof(KeyRec, has_fs),
                             recorded, sizeof(KeysHeader) + offsetof(KeyRec, has_fs),
                             sizeof(KeyRec) - offsetof(KeyRec, has_fs));
        bad += g;
    }
    ASSERT_EQ(plat_file_write_atomic(f.keys.c_str(), bad.data(), bad.size()), 1);
    r = in_child(f.env({{"KEZ_PIPE_PREWARM_BLOCK_MS", "-1"}}), [] {
        boot_prewarm();
        CHILD_CHECK(counts() == std::make_pair(N, 0u));
    });
    expect_clean(r);
    std::vector<std::string> m;
    const std::string loaded_line("\\[host\\] vk_pipeline: prewarm: ([0-9]+) records in " + f.keys +
                                 ": 20 pipelines built, 0 failed, 0 already built, ([0-9]+) dropped");
    ASSERT_TRUE(re_search(r.err, loaded_line, &m)) << r.err;
    const std::string refused_line = "; ([0-9]+) recorded pipelines dropped \\(not valid on this device\\)";
    std::vector<std::string> refused;
    const int at_load = re_search(r.err, refused_line, &refused) ? std::stoi(refused[1]) : 0;
    EXPECT_EQ(std::stoi(m[1]), 20 + 6 - at_load) << r.err;
    EXPECT_EQ(std::stoi(m[2]), 6 - at_load) << r.err;
    EXPECT_GE(std::stoi(m[2]), 2) << r.err;
    ASSERT_EQ(plat_file_write_atomic(f.keys.c_str(), recorded.data(), recorded.size()), 1);

    // A store that lost the vertex-colour fragment shader: its four records are dropped.
    uint8_t control[272] = {};
    memcpy(control, SAMPLE_SHADERS[SAMPLE_SHADER_VCOLOUR_PS].control, SAMPLE_NVN2_CONTROL_SIZE);
    uint8_t key[32];
    gfx_shader_nvn2_key(control, SAMPLE_SHADERS[SAMPLE_SHADER_VCOLOUR_PS].code, 0, key);
    char hex[17];
    gfx_shader_hex(key, hex);
    ASSERT_TRUE(fs::remove(fs::path(f.store) / (std::string(hex) + ".spv")));
    // The next save writes the file without them, so the start after reads only the rest.
    r = in_child(f.env({{"KEZ_PIPE_PREWARM_BLOCK_MS", "-1"}}), [] {
        boot_prewarm();
        vk_pipeline_save();
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, DONE_20 + f.keys + ": 16 pipelines built, 0 failed, 0 already built, 4 dropped"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "gfx_shader: prewarm: 3 shaders named by pipeline keys (1 not there)")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: prewarm: 4 records name shaders the store no longer has: " +
                                    f.keys + " drops them at the next save"))
        << r.err;
    EXPECT_EQ(fs::file_size(f.keys), sizeof(KeysHeader) + 16 * sizeof(KeyRec));
    r = in_child(f.env({{"KEZ_PIPE_PREWARM_BLOCK_MS", "-1"}}), boot_prewarm);
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: prewarm: 16 records in " + f.keys +
                                    ": 16 pipelines built, 0 failed, 0 already built, 0 dropped"))
        << r.err;
}

// A record of points whose vertex shader writes no point size is no pipeline the device may build
// (the sample's colour shader writes none): it is counted and left, the record of triangles beside
// it built.
TEST(PipePrewarm, PointsOfAShaderWithoutPointSizeAreNotBuilt) {
    Folder f;
    g_keys_path = f.keys;
    ChildRun r = in_child(f.env(), [] {
        boot_prewarm();
        const VkPipeState s = twenty_states()[0];
        KeysHeader h;
        memcpy(h.magic, "KEZPKEYS", 8);
        h.version = KEYS_VERSION;
        h.rec_size = sizeof(KeyRec);
        std::string file((const char*)&h, sizeof h);
        for (uint8_t prim : {0, 4}) {
            KeyRec rec;
            memset(&rec, 0, sizeof rec);
            memcpy(rec.vs, gfx_shader_input_id(s.vs), 32);
            memcpy(rec.fs, gfx_shader_input_id(s.fs), 32);
            rec.has_fs = 1;
            rec.s = s;
            rec.s.vs = rec.s.fs = nullptr;
            rec.s.prim = prim;
            file.append((const char*)&rec, sizeof rec);
        }
        CHILD_CHECK(plat_file_write_atomic(g_keys_path.c_str(), file.data(), file.size()) == 1);
    });
    expect_clean(r);
    r = in_child(f.env({{"KEZ_PIPE_PREWARM_BLOCK_MS", "-1"}}), [] {
        boot_prewarm();
        CHILD_CHECK(counts() == std::make_pair(1u, 0u));
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: prewarm: 1 point records not built: their vertex shader writes no "
                                "point size"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: prewarm: 2 records in " + f.keys +
                                    ": 1 pipelines built, 0 failed, 0 already built, 0 dropped"))
        << r.err;
}
