// The PNG writer's thread: pictures handed from several threads at once (a ThreadSanitizer test of
// its queue), the line said once a job is written and not when it failed, and the drain the exits
// wait on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/png_writer.h"
#include "logcfg_util.h"
#include "vkdev_util.h"

namespace {

// Every picture handed lands, with its job's line; a job whose first picture fails says the
// failure, writes not the second and logs no line; the drain returns only when every picture handed
// before it is on disk, each byte for byte what the writer writes where it is called.
TEST(PngQueue, PicturesFromSeveralThreadsLandBeforeTheDrainReturns) {
    constexpr int THREADS = 4, EACH = 6;
    TempDir dir;
    const auto name = [](int t, int i) { return std::to_string(t) + "-" + std::to_string(i); };
    const ChildRun r = in_child({}, [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < THREADS; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < EACH; i++) {
                    PngPicture p[2]{};
                    const int two = i % 3 == 2;
                    for (int k = 0; k < 1 + two; k++) {
                        // In one job in three the first picture goes where no folder is.
                        const std::string at = two && k == 0 ? "missing/" : "";
                        snprintf(p[k].path, sizeof p[k].path, "%s",
                                 dir.str(at + name(t, i) + "-" + std::to_string(k) + ".png").c_str());
                        p[k].w = p[k].h = 16;
                        p[k].rgba = (uint8_t*)malloc(16 * 16 * 4);
                        memset(p[k].rgba, 16 * t + i, 16 * 16 * 4);
                    }
                    CHILD_CHECK(png_queue_write(p, 1 + two, ("done " + name(t, i)).c_str()) == 1);
                }
            });
        for (std::thread& t : ts) t.join();
        png_queue_drain();
        for (int t = 0; t < THREADS; t++)
            for (int i = 0; i < EACH; i++) {
                CHILD_CHECK(std::filesystem::exists(dir.path / (name(t, i) + "-0.png")) == (i % 3 != 2));
                CHILD_CHECK(!std::filesystem::exists(dir.path / (name(t, i) + "-1.png")));
            }
    });
    EXPECT_EQ(r.code, 0) << r.err;
    for (int t = 0; t < THREADS; t++)
        for (int i = 0; i < EACH; i++) {
            EXPECT_EQ(has_line(r.err, "[host] done " + name(t, i)), i % 3 != 2) << r.err;
            if (i % 3 != 2) continue;
            EXPECT_TRUE(has_line(r.err, "[host] png: " + dir.str("missing/" + name(t, i) + "-0.png") +
                                            " could not be written: No such file or directory"))
                << r.err;
        }
    const std::vector<uint8_t> px(16 * 16 * 4, 16 * 3 + 4);
    ASSERT_EQ(rt_write_png(dir.str("direct.png").c_str(), px.data(), 16, 16), 1);
    EXPECT_EQ(read_text(dir.path / "3-4-0.png"), read_text(dir.path / "direct.png"));
}

}  // namespace

namespace {

PlatEvent g_release;
// Writes of the pictures named "held-" wait until the test lets them go.
int held_disk(int op, const char* path, const char*, void*) {
    if (op == PLAT_FSOP_FILE_WRITE && strstr(path, "/held-")) plat_event_wait_ns(&g_release, 60'000'000'000ull);
    return PLAT_FS_OK;
}

}  // namespace

// The exits' bounded drain (a ThreadSanitizer test of its counts): while the writer is held on its
// first picture and another thread hands more, a drain that runs out of time counts the pictures
// handed before it that are not written, two-picture jobs as two; once the writer goes on, the
// drain waits for them all and counts none.
TEST(PngQueue, ABoundedDrainCountsThePicturesNotWritten) {
    TempDir dir;
    const ChildRun r = in_child({}, [&] {
        plat_event_init(&g_release, 1, 0);
        static const PlatFsSeam seam{held_disk, nullptr, nullptr};
        plat_fs_seam(&seam);
        const auto job = [&](int i, int n) {
            PngPicture p[2]{};
            for (int k = 0; k < n; k++) {
                snprintf(p[k].path, sizeof p[k].path, "%s", dir.str("held-" + std::to_string(i) + "-" + std::to_string(k) + ".png").c_str());
                p[k].w = p[k].h = 8;
                p[k].rgba = (uint8_t*)calloc(8 * 8, 4);
            }
            CHILD_CHECK(png_queue_write(p, n, nullptr) == 1);
        };
        job(0, 1);
        std::thread more([&] {
            for (int i = 1; i < 20; i++) job(i, 1 + i % 2);
        });
        for (int i = 0; i < 50; i++) {
            const int left = png_queue_drain_for(100'000);
            CHILD_CHECK(left >= 1 && left <= 30);
        }
        more.join();
        CHILD_CHECK(png_queue_drain_for(1'000'000) == 1 + 10 * 2 + 9);  // jobs 1 to 19, the odd ones of two
        plat_event_set(&g_release);
        png_queue_drain();
        CHILD_CHECK(png_queue_drain_for(0) == 0);
        plat_fs_seam(nullptr);
    });
    expect_clean(r);
}
