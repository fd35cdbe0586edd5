// The pipeline-keys file written while drawing threads note new keys and flush them, as the
// autosave does, and another thread deletes the file whenever it finds it: no device, the module's
// keys state alone. At the end the file, deleted once more, comes back at a flush with nothing new
// holding every record any thread noted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "platform/platform.h"
#include "gpu/pipe/vk_pipeline_rec.h"

namespace {

constexpr int PIPEFILE_THREADS = 4;
constexpr int PIPEFILE_KEYS = 150;      // noted by each thread
constexpr int PIPEFILE_FLUSH_EVERY = 25;

TEST(PipeFileThreads, AFileDeletedWhileKeysAreNotedAndFlushedComesBackWhole) {
    char dir[] = "/tmp/kez-pipefile-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string keys = std::string(dir) + "/pipeline-keys.bin";
    K = VkPipeKeys{};
    snprintf(K.path, sizeof K.path, "%s", keys.c_str());
    A.on.store(1);
    // One vertex shader per key: the key is its input id.
    std::vector<GfxShader> vs(PIPEFILE_THREADS * PIPEFILE_KEYS);
    for (size_t i = 0; i < vs.size(); i++) {
        memset(&vs[i], 0, sizeof vs[i]);
        vs[i].stage = GFX_STAGE_VS;
        vs[i].iid[0] = 0x5a;
        memcpy(&vs[i].iid[1], &i, sizeof i);
    }
    std::atomic<int> noting{PIPEFILE_THREADS};
    std::atomic<int> deleted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < PIPEFILE_THREADS; t++)
        threads.emplace_back([&, t] {
            for (int n = 0; n < PIPEFILE_KEYS; n++) {
                VkPipeState s;
                vk_pipe_state_defaults(&s);
                s.vs = &vs[(size_t)t * PIPEFILE_KEYS + n];
                plat_mutex_lock(&P.lock);
                keys_note(&s);
                plat_mutex_unlock(&P.lock);
                if ((n + 1) % PIPEFILE_FLUSH_EVERY == 0) keys_flush();
            }
            noting--;
        });
    threads.emplace_back([&] {
        while (noting.load() > 0) {
            if (plat_fs_unlink(keys.c_str()) == PLAT_FS_OK) deleted++;
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    keys_flush();
    plat_fs_unlink(keys.c_str());
    keys_flush();  // nothing new: the file comes back with what the run knows

    uint64_t size = 0;
    char* data = plat_file_read(keys.c_str(), &size);
    ASSERT_TRUE(data) << "deleted " << deleted.load() << " times";
    ASSERT_EQ(size, sizeof(KeysHeader) + vs.size() * sizeof(KeyRec));
    std::set<std::string> ids;
    for (size_t i = 0; i < vs.size(); i++)
        ids.insert(std::string(data + sizeof(KeysHeader) + i * sizeof(KeyRec), 32));
    free(data);
    EXPECT_EQ(ids.size(), vs.size());
    std::set<std::string> want;
    for (const GfxShader& s : vs) want.insert(std::string((const char*)s.iid, 32));
    EXPECT_EQ(ids, want);
    A.on.store(0);
    std::filesystem::remove_all(dir);
}

}  // namespace
