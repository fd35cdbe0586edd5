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
