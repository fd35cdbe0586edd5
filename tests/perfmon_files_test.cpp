// The files the statistics module and the PNG writer leave: the PNG writer's bytes (checked against
// zlib's CRC-32 and Adler-32 and decoded with libpng), its refusals and failed writes (each in a
// child that captures the log line: a device, a missing folder, a folder it may not write, a file
// size limit standing for a full disk), and the "KEZ_SCAN_DT" memory scan over planted words
// beside a page that cannot be read.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "logcfg_util.h"
#include "present/perfmon.h"
#include "base/png_writer.h"
#include "vkdev_util.h"

namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    uint32_t crc;
};

// The chunks after the signature; every CRC checked against zlib's.
std::vector<Chunk> chunks_of(const std::string& file) {
    std::vector<Chunk> out;
    const uint8_t* p = (const uint8_t*)file.data();
    size_t at = 8;
    while (at + 12 <= file.size()) {
        const uint32_t n = be32(p + at);
        if (at + 12 + n > file.size()) break;
        Chunk c{std::string((const char*)p + at + 4, 4), std::vector<uint8_t>(p + at + 8, p + at + 8 + n),
                be32(p + at + 8 + n)};
        EXPECT_EQ(c.crc, (uint32_t)crc32(0, p + at + 4, n + 4)) << c.type;
        EXPECT_EQ(png_crc(0, p + at + 4, n + 4), c.crc) << c.type;
        out.push_back(c);
        at += 12 + n;
    }
    EXPECT_EQ(at, file.size());
    return out;
}

std::vector<uint8_t> decode(const std::string& file, int* w, int* h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> px;
    if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return px;
    img.format = PNG_FORMAT_RGBA;
    px.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) px.clear();
    *w = (int)img.width;
    *h = (int)img.height;
    return px;
}

// A 1x1 opaque red pixel: the whole file byte for byte. The image data is the filter byte and the
// pixel (00 FF 00 00 FF) in one final stored block of 5 bytes, Adler-32 0x050001FF.
TEST(PngWriter, OnePixelBytes) {
    TempDir dir;
    const uint8_t red[4] = {0xFF, 0x00, 0x00, 0xFF};
    rt_write_png(dir.str("red.png").c_str(), red, 1, 1);
    const std::string file = read_text(dir.path / "red.png");
    ASSERT_EQ(file.size(), 8u + 25 + 12 + 16 + 12);
    EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const std::vector<Chunk> c = chunks_of(file);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].type, "IHDR");
    EXPECT_EQ(c[0].data, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
    EXPECT_EQ(c[1].type, "IDAT");
    EXPECT_EQ(c[1].data, (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF,
                                               0x05, 0x00, 0x01, 0xFF}));
    const uint8_t data[5] = {0x00, 0xFF, 0x00, 0x00, 0xFF};
    EXPECT_EQ(adler32(1, data, 5), 0x050001FFu);
    EXPECT_EQ(c[2].type, "IEND");
    EXPECT_TRUE(c[2].data.empty());
    int w = 0, h = 0;
    EXPECT_EQ(decode(file, &w, &h), std::vector<uint8_t>(red, red + 4));
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
}

// 300x300: 360,300 bytes of image data in six stored blocks of at most 65,535 bytes, only the last
// final, each length with its complement; the Adler-32 is zlib's, and libpng decodes the pixels.
TEST(PngWriter, SeveralBlocksDecodeEqual) {
    TempDir dir;
    const int W = 300, H = 300;
    std::vector<uint8_t> px((size_t)W * H * 4);
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 7 + i / 1200);
    rt_write_png(dir.str("big.png").c_str(), px.data(), W, H);
    const std::string file = read_text(dir.path / "big.png");
    const std::vector<Chunk> c = chunks_of(file);
    ASSERT_EQ(c.size(), 3u);
    const std::vector<uint8_t>& z = c[1].data;
    ASSERT_GE(z.size(), 6u);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x01);
    std::vector<uint8_t> raw;
    size_t at = 2;
    int blocks = 0, finals = 0;
    while (at + 5 <= z.size() - 4) {
        const uint32_t len = z[at + 1] | z[at + 2] << 8, nlen = z[at + 3] | z[at + 4] << 8;
        EXPECT_EQ(z[at] & ~1, 0) << "block " << blocks;
        EXPECT_EQ(len ^ 0xFFFF, nlen) << "block " << blocks;
        EXPECT_EQ(z[at] & 1, at + 5 + len == z.size() - 4 ? 1 : 0) << "block " << blocks;
        finals += z[at] & 1;
        raw.insert(raw.end(), z.begin() + (long)at + 5, z.begin() + (long)(at + 5 + len));
        at += 5 + len;
        blocks++;
    }
    EXPECT_EQ(at, z.size() - 4);
    EXPECT_EQ(blocks, 6);
    EXPECT_EQ(finals, 1);
    ASSERT_EQ(raw.size(), (size_t)H * (W * 4 + 1));
    EXPECT_EQ(be32(&z[z.size() - 4]), (uint32_t)adler32(1, raw.data(), (uInt)raw.size()));
    int w = 0, h = 0;
    EXPECT_TRUE(decode(file, &w, &h) == px);
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
}

// Files in the folder other than the one named (a temporary file left behind).
std::vector<std::string> others(const std::filesystem::path& dir, const std::string& keep) {
    std::vector<std::string> out;
    std::error_code e;
    for (const auto& f : std::filesystem::directory_iterator(dir, e))
        if (f.path().filename() != keep) out.push_back(f.path().filename().string());
    return out;
}

const std::string OLD = "an older picture";

// A disk that answers every write of the writers with "no space".
int no_space(int op, const char*, const char*, void*) { return op == PLAT_FSOP_FILE_WRITE ? -28 : PLAT_FS_OK; }
const PlatFsSeam k_no_space{no_space, nullptr, nullptr};

// Writes that cannot succeed log the line and leave what was there: a device is never replaced
// (nor written through), a missing folder, a folder the process may not write (the child drops to
// an unprivileged user when it runs as root), and a file size limit that cuts the temporary file
// short as a full disk would: no temporary file stays, an older picture stays whole.
TEST(PngWriter, FailedWritesLeaveWhatWasThere) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "ro");
    std::filesystem::create_directories(dir.path / "full");
    write_text(dir.path / "ro" / "shot.png", OLD);
    write_text(dir.path / "full" / "shot.png", OLD);
    chmod(dir.str("ro").c_str(), 0555);
    std::vector<uint8_t> px(64 * 64 * 4, 0x80);
    std::filesystem::create_directories(dir.path / "nospace");
    write_text(dir.path / "nospace" / "shot.png", OLD);
    struct Case {
        const char* name;
        std::string path;
        int how;  // 0 as it is, 1 unprivileged, 2 under a 4 KiB file size limit, 3 the disk says it is full
        const char* why;  // the cause the line gives
    } cases[] = {
        {"device", "/dev/full", 0, "it is a device, not a regular file, and is left as it is"},
        {"missing folder", dir.str("missing/shot.png"), 0, "No such file or directory"},
        {"read-only folder", dir.str("ro/shot.png"), 1, "Permission denied"},
        {"full disk", dir.str("full/shot.png"), 2, "File too large"},
        {"no space", dir.str("nospace/shot.png"), 3, "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun r = in_child({}, [&] {
            if (c.how == 1 && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            if (c.how == 2) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{4096, 4096};
                CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
            }
            if (c.how == 3) plat_fs_seam(&k_no_space);
            char why[160] = "";
            CHILD_CHECK(rt_write_png(c.path.c_str(), px.data(), 64, 64, why, sizeof why) == 0);
            CHILD_CHECK(strcmp(why, c.why) == 0);
        });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, "[host] png: " + c.path + " could not be written: " + c.why)) << r.err;
        const std::filesystem::path p(c.path);
        if (c.path == "/dev/full") {
            struct stat st;
            EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
            for (const std::string& n : others("/dev", "full")) EXPECT_NE(n.rfind("full.", 0), 0u) << n;
            continue;
        }
        EXPECT_EQ(others(p.parent_path(), "shot.png"), std::vector<std::string>{});
        if (c.how) {
            const std::string now = read_text(p);
            EXPECT_TRUE(now == OLD) << "the older picture became " << now.size() << " bytes";
        }
    }
    chmod(dir.str("ro").c_str(), 0755);
}

// Sizes PNG cannot hold or that would overflow are refused with the line before anything is
// allocated or written: zero or negative sides, h x (4w + 1) past size_t, an image data stream
// past the 2^31 - 1 bytes of one chunk.
TEST(PngWriter, RefusedSizes) {
    TempDir dir;
    const uint8_t px[4] = {1, 2, 3, 4};
    struct Case {
        int w, h;
    } cases[] = {{0, 5}, {5, 0}, {-1, 5}, {INT_MAX, INT_MAX}, {30000, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const std::string path = dir.str("s.png");
        const ChildRun r = in_child({}, [&] { rt_write_png(path.c_str(), px, c.w, c.h); });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, "[host] png: " + path + " could not be written: no picture of a size PNG can hold"))
            << r.err;
        EXPECT_EQ(others(dir.path, ""), std::vector<std::string>{});
    }
}

// plat_mem_peek copies up to the first page it cannot read, and nothing from a page gone before
// it is read.
TEST(ScanDt, PeekStopsAtAnUnreadablePage) {
    const size_t page = 4096;
    uint8_t* m = (uint8_t*)mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    memset(m, 0x5A, 3 * page);
    ASSERT_EQ(mprotect(m + page, page, PROT_NONE), 0);
    ASSERT_EQ(munmap(m + 2 * page, page), 0);
    std::vector<uint8_t> out(3 * page);
    EXPECT_EQ(plat_mem_peek(out.data(), m, 3 * page), page);
    EXPECT_EQ(out[page - 1], 0x5A);
    EXPECT_EQ(plat_mem_peek(out.data(), m + page, page), 0u);
    EXPECT_EQ(plat_mem_peek(out.data(), m + 2 * page, page), 0u);
    munmap(m, 2 * page);
}

// KEZ_SCAN_DT=5: at frame 5 and at frame 305 the process's own read-write memory is scanned for
// floats from 0.015 to 0.04; planted 1/60 and 1/30 words (and one 0.02, one 0.5) on a page beside
// one that cannot be read are listed in dt-<frame>.txt and counted in the log line.
TEST(ScanDt, PlantedFrameTimes) {
    TempDir dir;
    const ChildRun r = in_child({{"KEZ_SCAN_DT", "5"}}, [&] {
        CHILD_CHECK(chdir(dir.str().c_str()) == 0);
        const size_t page = 4096;
        uint8_t* m = (uint8_t*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHILD_CHECK(m != MAP_FAILED);
        CHILD_CHECK(mprotect(m + page, page, PROT_NONE) == 0);
        const uint32_t words[] = {0x3c888889, 0x3c888889, 0x3c888889, 0x3d088889, 0x3d088889, 0x3ca3d70a, 0x3f000000};
        uint32_t* w = (uint32_t*)(m + page - sizeof words);  // the last words before the closed page
        memcpy(w, words, sizeof words);
        char lines[7][32];
        for (int i = 0; i < 7; i++) snprintf(lines[i], sizeof lines[i], "%p %08x", (void*)(w + i), words[i]);
        for (uint64_t f = 1; f <= 305; f++) perf_present(f);
        for (const char* name : {"dt-5.txt", "dt-305.txt"}) {
            const std::string text = read_text(dir.path / name);
            for (int i = 0; i < 6; i++) CHILD_CHECK(text.find(std::string(lines[i]) + "\n") != std::string::npos);
            CHILD_CHECK(text.find(std::string(lines[6]) + "\n") == std::string::npos);
            fprintf(stderr, "%s: %zu lines\n", name, split_lines(text).size());
        }
        CHILD_CHECK(others(dir.path, "dt-5.txt") == std::vector<std::string>{"dt-305.txt"});
    });
    EXPECT_EQ(r.code, 0) << r.err;
    for (int frame : {5, 305}) {
        const std::string head = "[host] scan_dt: frame " + std::to_string(frame) + ": ";
        const size_t at = r.err.find(head);
        ASSERT_NE(at, std::string::npos) << r.err;
        unsigned long long found = 0, of60 = 0, of30 = 0;
        char name[32] = {};
        ASSERT_EQ(sscanf(r.err.c_str() + at + head.size(), "%llu floats in 0.015..0.04, %llu of 1/60, %llu of 1/30 (%31[^)])",
                         &found, &of60, &of30, name),
                  4)
            << r.err;
        EXPECT_GE(of60, 3u);
        EXPECT_GE(of30, 2u);
        EXPECT_GE(found, of60 + of30 + 1);
        EXPECT_EQ(std::string(name), "dt-" + std::to_string(frame) + ".txt");
        // The file lists every word counted (far below the 200,000 listed at most).
        EXPECT_TRUE(has_line(r.err, std::string(name) + ": " + std::to_string(found) + " lines")) << r.err;
    }
}

// Mend: a scan whose file could not be written (a full disk) was logged as written, over a file of
// 0 bytes. The line says the file could not be written and why; no count is claimed. A file size
// limit and a disk that says it is full stand for the full disk.
TEST(ScanDt, AFileThatCannotBeWrittenIsNotReportedAsWritten) {
    struct Case {
        const char* name;
        int how;  // 1 a 64-byte file size limit, 2 every write answered "no space"
        const char* why;
    } cases[] = {{"file size limit", 1, "File too large"}, {"no space", 2, "No space left on device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ChildRun r = in_child({{"KEZ_SCAN_DT", "5"}}, [&] {
            CHILD_CHECK(chdir(dir.str().c_str()) == 0);
            // A word the scan lists, so that there is something to write.
            static volatile uint32_t planted[64];
            for (auto& w : planted) w = 0x3c888889;
            if (c.how == 1) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{64, 64};
                CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
            }
            if (c.how == 2) plat_fs_seam(&k_no_space);
            perf_present(5);
        });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, std::string("[host] scan_dt: frame 5: dt-5.txt could not be written: ") + c.why))
            << r.err;
        EXPECT_FALSE(has_text(r.err, "floats in 0.015..0.04")) << r.err;
    }
}

}  // namespace
