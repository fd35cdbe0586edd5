// The frame dump's buffer watch setting (KEZ_DUMP_BUF): what is watched, and what is refused with a
// reason, for well-formed, malformed and out-of-range values.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gpu/replay/vk_exec.h"

#include "gpu/replay/vk_dump_int.h"
#include "vkdev_util.h"

namespace {

using vk_dump_int::BufWatch;

// Mend: width and height were taken unchecked (-1:-1 wrote an 11 GB bufs.txt), an offset near
// 2^64 read before the buffer, the stride had no bound and malformed values were ignored silently.
TEST(DumpSettings, BufferWatchFieldsAreBoundedByTheWatchedRange) {
    struct Case {
        const char* text;
        int ok;
        BufWatch want;
        const char* why;  // the start of the reason, "" for none
    } cases[] = {
        {"0x1000:256", 1, {0x1000, 256, 0, 0, 0, 0}, ""},
        {"4096:256:16:8:4:2", 1, {4096, 256, 16, 8, 4, 2}, ""},
        {"0x1000:0400:0x10:0xb:2:3", 1, {0x1000, 256, 16, 8, 2, 3}, ""},  // octal size, stride's low bits cleared
        {"0x1000:256:0:8:0:5", 1, {0x1000, 256, 0, 0, 0, 0}, ""},         // no width: no grid
        {"0x1000:256:0:4:16:4", 1, {0x1000, 256, 0, 4, 16, 4}, ""},       // the grid fills the range exactly
        {"0x1000:240:0:4:61:1", 1, {0x1000, 240, 0, 4, 61, 1}, ""},       // its one row runs past the end
        {"0x1000:256:0:4:16:5", 1, {0x1000, 256, 0, 0, 0, 0}, "a grid of 16 x 5 elements of 4 bytes has rows past"},
        {"0x1000:256:0:4:-1:-1", 0, {}, "not ADDRESS:SIZE"},
        {"0x1000:256:0:4:4294967295:4294967295", 1, {0x1000, 256, 0, 0, 0, 0}, "a grid of 4294967295 x"},
        {"0x1000:16777216:0:16777216:1:1", 1, {0x1000, 16777216, 0, 0, 0, 0}, "a grid of 1 x 1 elements of 16777216"},
        {"0x1000:256:18446744073709551615", 0, {}, "the offset 18446744073709551615 is not inside the 256 bytes"},
        {"0x1000:256:256", 0, {}, "the offset 256 is not inside"},
        {"0x1000:16777217", 0, {}, "the size must be 1 to 16777216 bytes"},
        {"0x1000:0", 0, {}, "the size must be"},
        {"0xffffffffffffff00:512", 0, {}, "the size must be"},
        {"0x1000", 0, {}, "not ADDRESS:SIZE"},
        {"2abc:16", 0, {}, "not ADDRESS:SIZE"},
        {"0x1000:16:", 0, {}, "not ADDRESS:SIZE"},
        {"0x1000:16:0:4:1:1:9", 0, {}, "not ADDRESS:SIZE"},
        {" 0x1000:16", 0, {}, "not ADDRESS:SIZE"},
        {"99999999999999999999:16", 0, {}, "not ADDRESS:SIZE"},
        {"", 0, {}, "not ADDRESS:SIZE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BufWatch w;
        char why[200];
        EXPECT_EQ(vk_dump_int::buf_watch_parse(c.text, &w, why, sizeof why), c.ok);
        EXPECT_EQ(w.addr, c.want.addr);
        EXPECT_EQ(w.size, c.want.size);
        EXPECT_EQ(w.off, c.want.off);
        EXPECT_EQ(w.stride, c.want.stride);
        EXPECT_EQ(w.w, c.want.w);
        EXPECT_EQ(w.h, c.want.h);
        EXPECT_EQ(std::string(why).rfind(c.why, 0), 0u) << why;
        if (!c.why[0]) {
            EXPECT_STREQ(why, "");
        }
    }
}

// Mend: a dump folder longer than the dump keeps was cut short silently, landing in another folder.
TEST(DumpSettings, AFolderTooLongIsRefusedWithALine) {
    char t[] = "/tmp/kez-dumpdir-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    static std::string fits, over;
    fits = t;
    while (fits.size() < 399) fits += "/aaaaaaaa";
    fits.resize(399);
    over = fits + "b";
    struct Case {
        const std::string* dir;
        bool armed;
    } cases[] = {{&fits, true}, {&over, false}};
    for (const Case& c : cases) {
        static const Case* now;
        now = &c;
        const ChildRun r = in_child({{"KEZ_DUMP", "3"}, {"KEZ_DUMP_DIR", c.dir->c_str()}}, [] {
            vk_dump_init();
            CHILD_CHECK(vk_dump_armed() == (now->armed ? 1 : 0));
        });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("[host] vk_dump: KEZ_DUMP_DIR has 400 bytes, more than the 399 a dump folder may have: "
                             "frame dumps are off for this run\n") != std::string::npos,
                  !c.armed)
            << r.err;
        EXPECT_EQ(std::filesystem::exists(over), false);
    }
    std::filesystem::remove_all(t);
}

}  // namespace
