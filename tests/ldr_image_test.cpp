// NSO headers and segment placement, on hand-made files: segments land at their image offsets,
// segments outside the image are refused, and an image with nothing in it places without a
// buffer (the fuzz target's view of an empty file).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/ldr_image.h"

namespace {

struct Seg {
    uint32_t file_off, mem_off, size;
};

std::vector<uint8_t> nso(const Seg (&seg)[3], uint32_t bss, size_t file_size) {
    std::vector<uint8_t> f(file_size, 0);
    memcpy(f.data(), "NSO0", 4);
    for (int i = 0; i < 3; ++i) {
        memcpy(&f[0x10 + 0x10 * i], &seg[i].file_off, 4);
        memcpy(&f[0x14 + 0x10 * i], &seg[i].mem_off, 4);
        memcpy(&f[0x18 + 0x10 * i], &seg[i].size, 4);
    }
    memcpy(&f[0x3c], &bss, 4);
    for (size_t i = 0x100; i < file_size; ++i) f[i] = (uint8_t)(i * 7 + 1);
    return f;
}

TEST(LdrImage, NsoSegmentsArePlacedOrRefused) {
    struct Case {
        const char* what;
        Seg seg[3];
        uint32_t bss;
        uint64_t image_size;  // 0 with placed == false: the header alone is checked
        bool placed;
    } cases[] = {
        {"nothing in it", {{0x100, 0, 0}, {0x100, 0, 0}, {0x100, 0, 0}}, 0, 0, true},
        {"three segments and bss", {{0x100, 0, 0x80}, {0x180, 0x1000, 0x40}, {0x1c0, 0x2000, 0x20}}, 0x10, 0x3000, true},
        {"text past the image's end", {{0x100, 0x3000, 0x80}, {0x180, 0x1000, 0x40}, {0x1c0, 0x2000, 0x20}}, 0, 0x3000,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> f = nso(c.seg, c.bss, 0x200);
        LdrHeader h{};
        char err[LDR_ERR] = {};
        ASSERT_EQ(ldr_nso_header("t", f.data(), f.size(), &h, err), 0) << err;
        EXPECT_EQ(h.image_size, c.image_size);
        std::vector<uint8_t> img(h.image_size);  // no buffer at all for an empty image
        int r = ldr_nso_place("t", f.data(), &h, img.data(), err);
        EXPECT_EQ(r == 0, c.placed) << err;
        if (r != 0) continue;
        for (const Seg& s : c.seg) {
            if (s.size) {
                EXPECT_EQ(memcmp(img.data() + s.mem_off, f.data() + s.file_off, s.size), 0);
            }
        }
    }
}

}  // namespace
