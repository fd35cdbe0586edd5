// Frame dumps without a GPU: settings, folders and the dump's window, the refusals of a picture
// copy, the completion side's decoding of every format into PNG files and images.txt, the buffer
// watch's bufs.txt, and the description lines that need no copy. Each case runs in a child of
// its own (the module reads its settings once a process); the picture files are read back with
// stb_image.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stb_image.h>

#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline.h"
#include "nvn/nvn_ops.h"
#include "gpu/replay/vk_dump.h"
#include "vkdev_util.h"

namespace {

using Env = std::vector<std::pair<const char*, const char*>>;

// A file that cannot be opened gives an empty string, so a later comparison with expected text
// fails instead of throwing. Binary mode keeps every byte, which the size and byte checks on
// buf_0007.bin rely on.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// True for a file or a folder alike. Any failure of stat, such as a missing parent, counts as
// absent.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A fresh folder for one case.
std::string temp_dir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // pointer to a literal. The returned pointer points into that array, and the conversion to
    // std::string copies the name before the array goes away.
    char tmpl[] = "/tmp/kez-dump-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// Sets how many frames count as already presented, so the frame being recorded is one more:
// set_frames(0) makes frame 1 the open one. Called inside a child it affects that process alone.
void set_frames(uint64_t presented) { gfx_counters.frames = presented; }

// Counts the places where what starts in text. The search resumes one character further on, so
// overlapping matches are each counted.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The line of images.txt for name (without its newline), "" when none.
std::string image_line(const std::string& dir, const std::string& name) {
    // The name is compared together with the space after it. Without the space a search for "f4"
    // could return the line of "f41", and "f10" that of "f100"; the format test writes all of
    // these names into one folder.
    std::istringstream in(read_file(dir + "/images.txt"));
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, name.size() + 1, name + " ") == 0) return l;
    return "";
}

// A decoded picture with four bytes a pixel, rows from the top. The accessor does no bounds check:
// pixel (3, 7) of a picture 1024 wide starts at byte (7 * 1024 + 3) * 4 = 28684, and on an empty
// picture it would read outside the vector.
struct Png {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    const uint8_t* at(int x, int y) const { return &px[((size_t)y * w + x) * 4]; }
};
// Reads a PNG back as RGBA whatever number of channels it was stored with; the stored number lands
// in n and is ignored. A file that does not load leaves px empty, and freeing the null pointer is
// harmless.
Png load_png(const std::string& path) {
    Png p;
    int n = 0;
    uint8_t* d = stbi_load(path.c_str(), &p.w, &p.h, &n, 4);
    if (d) p.px.assign(d, d + (size_t)p.w * p.h * 4);
    stbi_image_free(d);
    return p;
}

// ---- settings and folders ----

TEST(DumpSettings, FrameNumberAndSequence) {
    // One value of KEZ_DUMP_SEQ and the start-up line it must produce. A null seq is the unset
    // variable.
    struct Case {
        const char* seq;
        const char* line;
    };
    // The last frame is first + count - 1: 120 with 5 gives 124, and with 60 gives 179. Unset and
    // "0" both mean a single frame.
    const Case cases[] = {
        {nullptr, "vk_dump: frames 120..120 go to dump"},
        {"0", "vk_dump: frames 120..120 go to dump"},
        {"5", "vk_dump: frames 120..124 go to dump"},
        {"60", "vk_dump: frames 120..179 go to dump"},
        {"100", "vk_dump: frames 120..120 go to dump"},  // refused with its line: one frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seq ? c.seq : "unset");
        const std::string dir = temp_dir();
        const ChildRun r = in_child({{"KEZ_DUMP", "120"}, {"KEZ_DUMP_SEQ", c.seq}}, [&] {
            // No KEZ_DUMP_DIR is given here, so the folder is the relative "dump". Changing into
            // the fresh folder first keeps it out of the directory the tests run from, and keeps
            // the cases apart.
            CHILD_CHECK(chdir(dir.c_str()) == 0);
            vk_dump_init();
            CHILD_CHECK(vk_dump_armed());
            // The two text files exist straight after the settings are read, before any frame.
            // bufs.txt is missing because no buffer watch was set.
            CHILD_CHECK(exists("dump/passes.txt") && exists("dump/images.txt") && !exists("dump/bufs.txt"));
            CHILD_CHECK(!strcmp(vk_dump_dir(), "dump"));
        });
        expect_clean(r);
        EXPECT_TRUE(has_text(r.err, c.line)) << r.err;
    }
}

TEST(DumpSettings, OffUnlessANumberOrKey) {
    // The cast gives all elements of the list one type, const char*; a bare nullptr beside the
    // literals would leave the loop without a deducible type.
    for (const char* v : {(const char*)nullptr, "", "0", "abc"}) {
        SCOPED_TRACE(v ? v : "unset");
        const std::string dir = temp_dir();
        const ChildRun r = in_child({{"KEZ_DUMP", v}}, [&] {
            CHILD_CHECK(chdir(dir.c_str()) == 0);
            vk_dump_init();
            CHILD_CHECK(!vk_dump_armed());
            // Dumps that are off must leave no trace on disk, and the check after the child asks
            // the same of the log.
            CHILD_CHECK(!exists("dump"));
        });
        expect_clean(r);
        EXPECT_FALSE(has_text(r.err, "vk_dump:")) << r.err;
    }
}

// Two F12 requests at different times give x-1 and x-2; one during a dump is ignored; the dump
// closes after the present of its last frame.
TEST(DumpSettings, KeyModeFolders) {
    const std::string dir = temp_dir();
    const std::string base = dir + "/x";
    const ChildRun r = in_child({{"KEZ_DUMP", "key"}, {"KEZ_DUMP_DIR", base.c_str()}, {"KEZ_DUMP_SEQ", "2"}}, [&] {
        vk_dump_init();
        CHILD_CHECK(vk_dump_armed());
        // In key mode the settings alone create no folder; the first request makes it.
        CHILD_CHECK(!exists(base + "-1"));
        // With 10 frames presented, the request picks frames 12 and 13: the dump starts two after
        // the presented count and lasts KEZ_DUMP_SEQ frames. The later request at 20 gives 22..23
        // in the same way.
        set_frames(10);
        vk_dump_request();
        CHILD_CHECK(vk_dump_dir() == base + "-1");
        CHILD_CHECK(exists(base + "-1/passes.txt"));
        vk_dump_request();  // during the dump: ignored
        CHILD_CHECK(!exists(base + "-2"));
        // Frame 12 is the first of the two and frame 13 closes the dump. Until that close a
        // request is ignored, so both presents have to come before the second request.
        vk_dump_present(12);
        vk_dump_present(13);
        set_frames(20);
        vk_dump_request();
        CHILD_CHECK(vk_dump_dir() == base + "-2");
        vk_dump_present(23);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk_dump: each F12 in the game window dumps the next 2 frame(s) to a new dump-f12-* folder"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "vk_dump: F12: frames 12..13 go to " + base + "-1\n")) << r.err;
    // The summary line appears when a dump closes. The newline at the end of the expected text
    // makes sure the folder name stops at "-1".
    EXPECT_TRUE(has_text(r.err, "vk_dump: frames 12..13: 0 passes and dispatches, about 0 MB of PNGs in " + base + "-1\n"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "vk_dump: F12: frames 22..23 go to " + base + "-2\n")) << r.err;
    // Three requests were made and the one during a dump was ignored, so the numbering must stop
    // at 2. A folder "-3" would mean that the ignored request had used up a number.
    EXPECT_FALSE(exists(base + "-3"));
}

// A folder whose files cannot be created turns dumps off with one line; the game goes on. A
// folder name longer than the 399 bytes kept is refused with a line.
TEST(DumpSettings, UnwritableFolderTurnsDumpsOff) {
    const std::string dir = temp_dir();
    // A regular file used as the parent folder makes creation fail with "Not a directory" for
    // every user. A folder with its write permission removed would not stop root.
    const std::string file = dir + "/file";
    std::ofstream(file) << "x";
    const std::string under = file + "/sub";
    // The fresh folder's name has 20 bytes, so with the slash and 1000 letters this one has 1021,
    // far over the 399 allowed.
    const std::string longer = dir + "/" + std::string(1000, 'a');
    struct Case {
        const char* mode;
        std::string base;
    };
    // With "7" the folder is opened while the settings are read; with "key" it is opened by the
    // first request. Both ways must end in the same state, and the over-long name is refused in
    // the numeric mode.
    for (const Case& c : {Case{"7", under}, Case{"key", under}, Case{"7", longer}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.base.substr(0, 40));
        const ChildRun r = in_child({{"KEZ_DUMP", c.mode}, {"KEZ_DUMP_DIR", c.base.c_str()}}, [&] {
            // Two requests follow the start-up. The second comes after the failure in either mode
            // and must not print the line again.
            vk_dump_init();
            vk_dump_request();
            vk_dump_request();
            CHILD_CHECK(!vk_dump_armed());
            // Even for the refused long name, the folder name the module hands out stays within
            // 399 bytes and its terminator.
            CHILD_CHECK(strlen(vk_dump_dir()) < 400);
            // Nothing is described or copied afterwards.
            VkExec ex{};
            vk_dump_pass_end(&ex);
            vk_dump_present(7);
        });
        expect_clean(r);
        if (c.base.size() >= 400) {
            // Cut short it would name another folder.
            EXPECT_TRUE(has_line(r.err, "[host] vk_dump: KEZ_DUMP_DIR has " + std::to_string(c.base.size()) +
                                            " bytes, more than the 399 a dump folder may have: frame dumps are off for "
                                            "this run"))
                << r.err;
            EXPECT_FALSE(has_text(r.err, "vk_dump: cannot write to")) << r.err;
            continue;
        }
        // The line names the folder and why it cannot be made.
        const std::string shown = c.mode[0] == 'k' ? c.base + "-1" : c.base;
        const std::string line = "vk_dump: cannot write to " + shown + " (Not a directory): frame dumps are off for this run\n";
        // The first place of the whole line equals the last place of its opening words, so the
        // message was printed once. Two missing texts would also compare equal, which is why the
        // next check asks that the line is there at all.
        EXPECT_EQ(r.err.find(line), r.err.rfind("vk_dump: cannot write to")) << r.err;
        EXPECT_TRUE(has_text(r.err, line)) << r.err;
    }
}

// Mend: on a full disk the dump wrote 0-byte files and its summary line reported the frames as
// dumped. The first file that cannot be written turns dumps off with one line, and no summary
// follows; the game goes on. A file-size limit stands in for the full disk.
TEST(DumpSettings, AFailedWriteTurnsDumpsOffWithOneLine) {
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "the buffer watch's snapshot" : "a picture");
        // The body passed to the child captures nothing, and a static variable can be read without
        // a capture. It has to be set before the child starts, in every round of the loop.
        static bool now_watch;
        now_watch = watch;
        const std::string dir = temp_dir();
        // The temporary string behind the KEZ_DUMP_DIR pointer lives until this whole statement
        // ends, so the pointer stays valid for as long as in_child runs.
        const ChildRun r = in_child(
            {{"KEZ_DUMP", "5"}, {"KEZ_DUMP_DIR", (dir + "/d").c_str()}, {"KEZ_DUMP_BUF", "0x1000:256"}}, [] {
                vk_dump_init();
                CHILD_CHECK(vk_dump_armed());
                // By default SIGXFSZ ends the process at the size limit. Ignored, it lets the
                // write fail with the error "File too large", which the expected line quotes.
                signal(SIGXFSZ, SIG_IGN);
                // Both outputs are larger than 64 bytes. The snapshot has 256. A PNG needs 57
                // bytes for its signature and chunk framing and 6 for the zlib wrapper, and one
                // byte cannot hold the 1040 bytes of filtered rows, however well they compress.
                // The limit is set after the dump's text files were opened, so that the start-up
                // itself succeeds.
                const struct rlimit lim = {64, 64};
                CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
                // 1024 bytes serve both paths: the 16x16 picture reads all of them, the watch the
                // first 256.
                std::vector<uint8_t> px(16 * 16 * 4, 0x80);
                if (now_watch)
                    vk_dump_watch(6, px.data());
                else
                    vk_dump_picture(px.data(), VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, "a");
                CHILD_CHECK(!vk_dump_armed());
                // Off: nothing more is written.
                vk_dump_picture(px.data(), VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1, "b");
                vk_dump_watch(7, px.data());
                // Frame 5 is the dump's only frame. With the dump still on, this present would
                // print the summary, so its absence below shows that the failure really closed the
                // dump.
                set_frames(4);
                vk_dump_present(5);
                vk_dump_exit();
            });
        expect_clean(r);
        // One line, naming the file and the cause.
        const std::string file = dir + (watch ? "/d/buf_0006.bin" : "/d/a.png");
        EXPECT_EQ(count_of(r.err, "vk_dump: cannot write to "), 1) << r.err;
        EXPECT_TRUE(has_text(r.err, "vk_dump: cannot write to " + file + " (File too large): frame dumps are off for this run\n"))
            << r.err;
        EXPECT_FALSE(has_text(r.err, "vk_dump: frames 5..5:")) << r.err;
        EXPECT_FALSE(has_text(r.err, "the game ended")) << r.err;
        // The file whose write failed must be gone too, not left behind cut short, and the later
        // calls must not create theirs.
        for (const char* f : {"a.png", "b.png", "buf_0006.bin", "buf_0007.bin"}) EXPECT_FALSE(exists(dir + "/d/" + f)) << f;
    }
}

// Mend: a dump of frames the game never reached ended without a word. At exit it says how far the
// game got and what the folder holds; a finished dump and an idle F12 mode say nothing more.
TEST(DumpSettings, ADumpPastTheGamesEndSaysSoAtExit) {
    // A dump setting, how far the game got, and the line expected at exit. With "10" and a
    // sequence of 5 the last frame is 10 + 5 - 1 = 14, so a game that stops after frame 11 leaves
    // frames 10 and 11 in the folder.
    struct Case {
        const char* dump;
        const char* seq;
        uint64_t presented;
        bool present_last;  // the dump's last frame was presented (and the dump closed)
        const char* line;   // null: no line at exit
    } cases[] = {
        {"130", nullptr, 129, false, "vk_dump: the game ended after frame 129, before the dump's frame 130: nothing was dumped to "},
        {"10", "5", 11, false, "vk_dump: the game ended after frame 11, before the dump's last frame 14: frames 10..11 are in "},
        {"10", nullptr, 10, true, nullptr},
        {"key", nullptr, 50, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dump);
        // A static pointer lets the body, which captures nothing, reach the case at hand. It is
        // set before the child starts.
        static const Case* now;
        now = &c;
        const std::string dir = temp_dir();
        const ChildRun r = in_child({{"KEZ_DUMP", c.dump}, {"KEZ_DUMP_SEQ", c.seq}, {"KEZ_DUMP_DIR", dir.c_str()}}, [] {
            vk_dump_init();
            CHILD_CHECK(vk_dump_armed());
            set_frames(now->presented);
            // Presenting the last frame closes the dump, and then the exit has nothing left to
            // report.
            if (now->present_last) vk_dump_present(now->presented);
            vk_dump_exit();
            // The second call must stay silent; the count of 1 below would catch a repeated line.
            vk_dump_exit();  // once
        });
        expect_clean(r);
        if (c.line) {
            EXPECT_EQ(count_of(r.err, std::string(c.line) + dir + "\n"), 1) << r.err;
            // The text files were created at start-up, so they exist even when the game ended
            // before the first dumped frame.
            EXPECT_TRUE(exists(dir + "/passes.txt"));
        } else {
            EXPECT_FALSE(has_text(r.err, "the game ended")) << r.err;
        }
    }
}

// ---- copy refusals ----

TEST(DumpCopy, RefusalReasonsInOrder) {
    const std::string dir = temp_dir();
    const ChildRun r = in_child(
        {{"KEZ_DUMP", "10"}, {"KEZ_DUMP_LOG", "5"}, {"KEZ_DUMP_MINW", "64"}, {"KEZ_DUMP_DIR", dir.c_str()}}, [] {
            vk_dump_init();
            // One call of the copy and the reason it must be refused with. Several rows would fail
            // more than one test, so the table also fixes which reason wins.
            struct Case {
                uint64_t presented;
                VkFormat f;
                VkImageAspectFlags aspect;
                uint32_t w, h, d;
                const char* why;
            };
            const VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT, S = VK_IMAGE_ASPECT_STENCIL_BIT;
            // On the logged frame 257 * 256 = 65792 and 64 * 64 * 17 = 69632 texels are too many,
            // while 256 * 256 = 65536 get as far as the host buffer. The narrow stencil picture
            // reports its width and the S8 one its format, so both tests come before "stencil
            // only". At 16384 x 16384 the PNG estimate is 1073758336 bytes for the integer format,
            // which passes the cap, and twice that for the float one, which does not.
            const Case cases[] = {
                {9, VK_FORMAT_BC1_RGB_UNORM_BLOCK, C, 64, 64, 1, "format not decoded"},
                {5, VK_FORMAT_R8G8B8A8_UNORM, C, 257, 256, 1, "logged frame, large image"},
                {5, VK_FORMAT_R8G8B8A8_UNORM, C, 64, 64, 17, "logged frame, large image"},
                {9, VK_FORMAT_R8G8B8A8_UNORM, S, 32, 32, 1, "narrower than KEZ_DUMP_MINW"},
                {9, VK_FORMAT_S8_UINT, S, 64, 64, 1, "format not decoded"},
                {9, VK_FORMAT_D24_UNORM_S8_UINT, S, 64, 64, 1, "stencil only"},
                {9, VK_FORMAT_R8G8B8A8_UNORM, C, 32768, 32768, 1, "PNG cap reached"},
                // 4 GiB of texels: a 32-bit size would wrap to 0.
                {9, VK_FORMAT_R32G32B32A32_UINT, C, 16384, 16384, 1, "too many copies in flight"},
                {9, VK_FORMAT_R32G32B32A32_SFLOAT, C, 16384, 16384, 1, "PNG cap reached"},
                {5, VK_FORMAT_R8G8B8A8_UNORM, C, 256, 256, 1, "host buffer allocation failed"},
                {9, VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | S, 64, 64, 1,
                 "host buffer allocation failed"},
            };
            // An empty replay state and a null image: a row that passes every other test ends at
            // the host buffer allocation, and no copy is recorded.
            VkExec ex{};
            for (const Case& c : cases) {
                // 9 presented frames make frame 10 current, the one KEZ_DUMP names. The rows with
                // 5 exercise the smaller size limit of logged frames.
                set_frames(c.presented);
                const char* why = vk_dump_copy_region(&ex, VK_NULL_HANDLE, c.f, c.aspect, 0, 0, 0, {c.w, c.h, c.d},
                                                      c.w, c.h, c.d, "pic");
                // Prints the reason actually given before the check, so that a failing row can be
                // told from the child's output.
                if (!why || strcmp(why, c.why)) fprintf(stderr, "%d %ux%u: %s\n", (int)c.f, c.w, c.h, why);
                CHILD_CHECK(why && !strcmp(why, c.why));
            }
            // A refused copy must not be charged to the PNG total. Otherwise refusals alone could
            // use up the cap.
            CHILD_CHECK(vk_dump_png_bytes() == 0);
        });
    expect_clean(r);
}

// The estimate is height * (4 * width + 1) + 128: raw RGBA rows with PNG's one filter byte each,
// and a fixed allowance. For 100x50 that is 50 * 401 + 128 = 20178. Float formats count double
// because they produce two pictures, the plain one and the tone-mapped "_tm" one. No dump has to
// be open for the call.
TEST(DumpCopy, FloatPicturesCountTwiceInTheEstimate) {
    const uint64_t plain = vk_dump_png_estimate(VK_FORMAT_R8G8B8A8_UNORM, 100, 50, 1);
    EXPECT_EQ(plain, 50u * (400 + 1) + 128);
    EXPECT_EQ(vk_dump_png_estimate(VK_FORMAT_R16G16B16A16_SFLOAT, 100, 50, 1), 2 * plain);
    EXPECT_EQ(vk_dump_png_estimate(VK_FORMAT_B10G11R11_UFLOAT_PACK32, 100, 50, 1), 2 * plain);
    EXPECT_EQ(vk_dump_png_estimate(VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 100, 50, 1), 2 * plain);
    EXPECT_EQ(vk_dump_png_estimate(VK_FORMAT_R32_UINT, 100, 50, 1), plain);
    // Slices are laid side by side, so a 32x32x32 volume counts as a picture 1024 wide and 32
    // high: 32 * 4097 + 128 = 131232 bytes.
    EXPECT_EQ(vk_dump_png_estimate(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 32), 32u * (4 * 32 * 32 + 1) + 128);
}

// ---- decoding ----

// Runs body with a frame dump open in a fresh folder (frame 1 is dumped), and returns the folder.
std::string with_dump(const Env& extra, const std::function<void(const std::string&)>& body, ChildRun* out) {
    // The body runs in the child, so anything it changes in the test's variables is lost to the
    // parent. Results come back through the files in the returned folder and through the child's
    // output in *out.
    const std::string dir = temp_dir();
    Env env = {{"KEZ_DUMP", "1"}, {"KEZ_DUMP_DIR", dir.c_str()}};
    env.insert(env.end(), extra.begin(), extra.end());
    *out = in_child(env, [&] {
        // Zero presented frames make frame 1 the current one, which is the frame KEZ_DUMP names;
        // the present after the body closes the dump.
        set_frames(0);
        vk_dump_init();
        CHILD_CHECK(vk_dump_armed());
        body(dir);
        vk_dump_present(1);
    });
    return dir;
}

// Lays the values out in the host's own byte order, the way they would lie in a mapped copy
// buffer. On a little-endian host the uint32_t 1000 becomes the bytes e8 03 00 00.
template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    memcpy(b.data(), v.begin(), b.size());
    return b;
}

// Converts by moving bits: the sign goes to bit 15, the exponent is rebased by 127 - 15 = 112 and
// the mantissa drops its low 13 bits. 2.5f is 0x40200000, with exponent 128 and mantissa 0x200000,
// so the result is (16 << 10) | 0x100 = 0x4100. It holds for zero and for values in the normal
// half range; there is no rounding and no handling of overflow, infinity or NaN. The values used
// in these tests all fit exactly.
uint16_t half(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    const uint32_t s = (u >> 16) & 0x8000, e = (u >> 23) & 0xff, m = u & 0x7fffff;
    if (e == 0) return (uint16_t)s;
    return (uint16_t)(s | ((e - 112) << 10) | (m >> 13));
}

// One texel of every decoded format: a PNG each and the decoded maximum in images.txt.
TEST(DumpDecode, EveryFormat) {
    // A VkFormat by its number, the bytes of one texel and the maximum expected for it. Channels a
    // format lacks read as 0, and a missing alpha as 1.
    struct Case {
        int vk;
        std::vector<uint8_t> texel;
        const char* max;  // "max ..." of the line
    };
    // The bit patterns of 1.0 and 0.5 are taken as integers so that float texels can be written in
    // the same uint32_t lists as the others.
    const float one = 1.0f, half_one = 0.5f;
    uint32_t f1, fh;
    memcpy(&f1, &one, 4);
    memcpy(&fh, &half_one, 4);
    // The packed rows need arithmetic to follow. In 122 a field exponent of 15 means 1.0 and 16
    // means 2.0. In 123 the shared exponent 16 scales by 2^(16 - 15 - 9), so 256 gives 1 and 128
    // gives 0.5. In 129 the top byte is stencil and must not leak into the depth, which stays 0.
    // The sRGB rows use bytes 0 and 255, whose values are the same with and without the curve.
    const std::vector<Case> cases = {
        {9, {255}, "max 1 0 0 1"},
        {10, {0x80}, "max -1 0 0 1"},
        {13, {200}, "max 200 0 0 1"},
        {14, {0xfe}, "max -2 0 0 1"},
        {15, {0}, "max 0 0 0 1"},
        {16, {255, 0}, "max 1 0 0 1"},
        {17, {0x7f, 0x81}, "max 1 -1 0 1"},
        {20, {1, 2}, "max 1 2 0 1"},
        {21, {0xff, 2}, "max -1 2 0 1"},
        {37, {255, 0, 255, 0}, "max 1 0 1 0"},
        {38, {0x7f, 0, 0, 0x7f}, "max 1 0 0 1"},
        {41, {1, 2, 3, 4}, "max 1 2 3 4"},
        {42, {0xff, 2, 3, 4}, "max -1 2 3 4"},
        {43, {0, 0, 0, 255}, "max 0 0 0 1"},
        {44, {255, 0, 0, 255}, "max 0 0 1 1"},  // stored B, G, R, A
        {50, {0, 0, 255, 255}, "max 1 0 0 1"},
        {64, bytes_of<uint32_t>({1023u | (0u << 10) | (1023u << 20) | (3u << 30)}), "max 1 0 1 1"},
        {58, bytes_of<uint32_t>({1023u | (3u << 30)}), "max 0 0 1 1"},
        {4, bytes_of<uint16_t>({(uint16_t)(31u << 11)}), "max 1 0 0 1"},
        {122, bytes_of<uint32_t>({(15u << 6) | (15u << 17) | (16u << 27)}), "max 1 1 2 1"},
        {123, bytes_of<uint32_t>({256u | (256u << 9) | (128u << 18) | (16u << 27)}), "max 1 1 0.5 1"},
        {70, bytes_of<uint16_t>({65535}), "max 1 0 0 1"},
        {71, bytes_of<uint16_t>({0x8000}), "max -1 0 0 1"},
        {74, bytes_of<uint16_t>({1000}), "max 1000 0 0 1"},
        {75, bytes_of<uint16_t>({0xfff6}), "max -10 0 0 1"},
        {76, bytes_of<uint16_t>({half(2.5f)}), "max 2.5 0 0 1"},
        {77, bytes_of<uint16_t>({0, 65535}), "max 0 1 0 1"},
        {78, bytes_of<uint16_t>({0x7fff, 0}), "max 1 0 0 1"},
        {81, bytes_of<uint16_t>({7, 8}), "max 7 8 0 1"},
        {82, bytes_of<uint16_t>({0xffff, 8}), "max -1 8 0 1"},
        {83, bytes_of<uint16_t>({half(-1.0f), half(0.25f)}), "max -1 0.25 0 1"},
        {91, bytes_of<uint16_t>({65535, 0, 0, 65535}), "max 1 0 0 1"},
        {92, bytes_of<uint16_t>({0x7fff, 0x8001, 0, 0}), "max 1 -1 0 0"},
        {95, bytes_of<uint16_t>({1, 2, 3, 4}), "max 1 2 3 4"},
        {96, bytes_of<uint16_t>({1, 2, 3, 0xfffc}), "max 1 2 3 -4"},
        {97, bytes_of<uint16_t>({half(1.5f), 0, 0, half(1.0f)}), "max 1.5 0 0 1"},
        {98, bytes_of<uint32_t>({1000}), "max 1000 0 0 1"},
        {99, bytes_of<uint32_t>({0xfffffc18u}), "max -1000 0 0 1"},
        {100, bytes_of<uint32_t>({fh}), "max 0.5 0 0 1"},
        {101, bytes_of<uint32_t>({5, 6}), "max 5 6 0 1"},
        {102, bytes_of<uint32_t>({0xffffffffu, 6}), "max -1 6 0 1"},
        {103, bytes_of<uint32_t>({f1, fh}), "max 1 0.5 0 1"},
        {107, bytes_of<uint32_t>({1, 2, 3, 4}), "max 1 2 3 4"},
        {108, bytes_of<uint32_t>({1, 2, 3, 0xffffffffu}), "max 1 2 3 -1"},
        {109, bytes_of<uint32_t>({f1, fh, 0, f1}), "max 1 0.5 0 1"},
        {124, bytes_of<uint16_t>({65535}), "max 1 0 0 1"},
        {128, bytes_of<uint16_t>({0}), "max 0 0 0 1"},
        {125, bytes_of<uint32_t>({0xffffffu}), "max 1 0 0 1"},
        {129, bytes_of<uint32_t>({0xff000000u}), "max 0 0 0 1"},
        {126, bytes_of<uint32_t>({f1}), "max 1 0 0 1"},
        {130, bytes_of<uint32_t>({fh}), "max 0.5 0 0 1"},
    };
    // Pins the number of rows, so that one dropped by accident is noticed.
    ASSERT_EQ(cases.size(), 51u);
    ChildRun r;
    const std::string dir = with_dump({}, [&](const std::string&) {
        for (const Case& c : cases)
            CHILD_CHECK(vk_dump_picture(c.texel.data(), (VkFormat)c.vk, 1, 1, 1, ("f" + std::to_string(c.vk)).c_str()));
        // A block-compressed format is refused by the return value and, as checked after the
        // child, leaves no file.
        CHILD_CHECK(!vk_dump_picture(cases[0].texel.data(), VK_FORMAT_BC3_UNORM_BLOCK, 1, 1, 1, "bc3"));
    }, &r);
    expect_clean(r);
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(c.vk);
        SCOPED_TRACE(name);
        const std::string line = image_line(dir, name);
        // With a single texel the distinct count and the count of the top quarter are both 1. The
        // leading space keeps the match at the start of the "max" field.
        EXPECT_NE(line.find(std::string(" ") + c.max + " distinct 1 top-quarter 1 nan 0"), std::string::npos) << line;
        const Png p = load_png(dir + "/" + name + ".png");
        EXPECT_EQ(p.w, 1);
        EXPECT_EQ(p.h, 1);
    }
    EXPECT_FALSE(exists(dir + "/bc3.png"));
}

// Follows one picture of each kind through the conversion to 8 bits: float with clamping and tone
// mapping, depth stretched to its range, normalised, signed, and integers scaled by their largest
// value. The child writes them all, and the parent then checks individual pixels.
TEST(DumpDecode, PicturesByConversionMode) {
    ChildRun r;
    const std::string dir = with_dump({}, [](const std::string&) {
        // Float: a plain picture clamped and a tone-mapped one.
        const std::vector<uint8_t> f16 = bytes_of<uint16_t>({half(3.0f), half(0.5f), half(-1.0f), half(1.0f)});
        vk_dump_picture(f16.data(), VK_FORMAT_R16G16B16A16_SFLOAT, 1, 1, 1, "f16");
        // Depth all 0.5: span 0, black.
        std::vector<float> depth(16, 0.5f);
        vk_dump_picture(depth.data(), VK_FORMAT_D32_SFLOAT, 4, 4, 1, "depth");
        // Depth from 0.25 to 0.75: stretched.
        const std::vector<float> ramp = {0.25f, 0.5f, 0.75f};
        vk_dump_picture(ramp.data(), VK_FORMAT_D32_SFLOAT, 3, 1, 1, "ramp");
        const std::vector<uint8_t> r8 = {0x80, 0x40};
        vk_dump_picture(r8.data(), VK_FORMAT_R8_UNORM, 2, 1, 1, "r8");
        const std::vector<uint8_t> rg8 = {0xff, 0x80};
        vk_dump_picture(rg8.data(), VK_FORMAT_R8G8_UNORM, 1, 1, 1, "rg8");
        const std::vector<uint8_t> sn = {0x81, 0, 0x7f, 0};
        vk_dump_picture(sn.data(), VK_FORMAT_R8G8_SNORM, 2, 1, 1, "sn");
        const std::vector<uint8_t> u1000 = bytes_of<uint32_t>({1000, 500, 0, 250});
        vk_dump_picture(u1000.data(), VK_FORMAT_R32_UINT, 4, 1, 1, "u1000");
        const std::vector<uint8_t> u0 = bytes_of<uint32_t>({0, 0});
        vk_dump_picture(u0.data(), VK_FORMAT_R32_UINT, 2, 1, 1, "u0");
        const std::vector<uint8_t> u1 = bytes_of<uint32_t>({1, 0});
        vk_dump_picture(u1.data(), VK_FORMAT_R32_UINT, 2, 1, 1, "u1");
        const std::vector<uint8_t> neg = bytes_of<int32_t>({-8, 4});
        vk_dump_picture(neg.data(), VK_FORMAT_R32_SINT, 2, 1, 1, "neg");
        // NaN in channel 1 of texel 0 and channels 0 and 2 of texel 1.
        const float nan = std::nanf("");
        const std::vector<float> f32 = {0.5f, nan, 0.25f, 1, nan, 1, nan, 1};
        vk_dump_picture(f32.data(), VK_FORMAT_R32G32B32A32_SFLOAT, 2, 1, 1, "nan");
        // 32 slices of 32x32 side by side; texel (x, y, z) holds z.
        std::vector<uint8_t> vol(32 * 32 * 32);
        // i / 1024 is the slice, and the factor 8 spreads the values: slice 5 holds 40 and slice
        // 31 holds 248, which still fits a byte. Each slice thus has a grey of its own.
        for (size_t i = 0; i < vol.size(); i++) vol[i] = (uint8_t)(i / (32 * 32) * 8);
        vk_dump_picture(vol.data(), VK_FORMAT_R8_UNORM, 32, 32, 32, "vol");
        // No texels at all.
        vk_dump_picture(nullptr, VK_FORMAT_R8_UNORM, 0, 0, 1, "empty");
    }, &r);
    expect_clean(r);

    const Png f16 = load_png(dir + "/f16.png"), tm = load_png(dir + "/f16_tm.png");
    ASSERT_EQ(f16.w, 1);
    ASSERT_EQ(tm.w, 1);
    // The plain picture clamps to 0..1 and rounds: 3.0 becomes 255, 0.5 * 255 = 127.5 becomes 128,
    // and -1.0 becomes 0.
    EXPECT_EQ(std::vector<int>(f16.at(0, 0), f16.at(0, 0) + 4), (std::vector<int>{255, 128, 0, 255}));
    // Tone mapping is c / (1 + c) on the colours: 3 gives 0.75 * 255 = 191.25, stored as 191, and
    // 0.5 gives a third, 85. The negative channel ends at 0, and alpha stays 255.
    EXPECT_EQ(std::vector<int>(tm.at(0, 0), tm.at(0, 0) + 4), (std::vector<int>{191, 85, 0, 255}));
    // Depth is stored as float as well, but it is stretched and gets no tone-mapped twin.
    EXPECT_FALSE(exists(dir + "/depth_tm.png"));

    const Png depth = load_png(dir + "/depth.png");
    ASSERT_EQ(depth.w, 4);
    // Every texel equals the minimum, so there is no span to divide by; the picture must come out
    // black.
    for (int i = 0; i < 16; i++) EXPECT_EQ(depth.px[i * 4] + depth.px[i * 4 + 1] + depth.px[i * 4 + 2], 0);
    // images.txt gives the decoded values before any stretching, so a flat depth still shows its
    // 0.5 here.
    EXPECT_EQ(image_line(dir, "depth"),
              "depth 4x4x1 min 0.5 0 0 1 max 0.5 0 0 1 distinct 1 top-quarter 1 nan 0");
    const Png ramp = load_png(dir + "/ramp.png");
    EXPECT_EQ((int)ramp.at(0, 0)[0], 0);
    // (0.5 - 0.25) / (0.75 - 0.25) = 0.5, which rounds to 128. The ends of the range go to 0 and
    // 255.
    EXPECT_EQ((int)ramp.at(1, 0)[0], 128);
    EXPECT_EQ((int)ramp.at(2, 0)[2], 255);

    const Png r8 = load_png(dir + "/r8.png");
    // One channel is shown as grey, copied into red, green and blue. Two channels, in the next
    // picture, stay red and green with blue at 0.
    EXPECT_EQ(std::vector<int>(r8.at(0, 0), r8.at(0, 0) + 4), (std::vector<int>{128, 128, 128, 255}));
    EXPECT_EQ(std::vector<int>(r8.at(1, 0), r8.at(1, 0) + 4), (std::vector<int>{64, 64, 64, 255}));
    const Png rg8 = load_png(dir + "/rg8.png");
    EXPECT_EQ(std::vector<int>(rg8.at(0, 0), rg8.at(0, 0) + 4), (std::vector<int>{255, 128, 0, 255}));
    const Png sn = load_png(dir + "/sn.png");
    // Signed values are moved from -1..1 to 0..255. The byte 0x81 is -127 and decodes to -1, so it
    // turns black, and 0x7f turns full.
    EXPECT_EQ((int)sn.at(0, 0)[0], 0);
    EXPECT_EQ((int)sn.at(1, 0)[0], 255);

    const Png u1000 = load_png(dir + "/u1000.png");
    // Integers are scaled by the largest value in the picture, here 1000: 500 gives 127.5, stored
    // as 128, and 250 gives 63.75, stored as 64.
    EXPECT_EQ((int)u1000.at(0, 0)[0], 255);
    EXPECT_EQ((int)u1000.at(1, 0)[0], 128);
    EXPECT_EQ((int)u1000.at(3, 0)[1], 64);
    // All texels are 0, so the largest value is 0 as well; the scaling must give black and not
    // divide by it.
    EXPECT_EQ((int)load_png(dir + "/u0.png").at(0, 0)[0], 0);
    const Png u1 = load_png(dir + "/u1.png");
    EXPECT_EQ((int)u1.at(0, 0)[0], 255);
    const Png neg = load_png(dir + "/neg.png");
    // The scale is the largest magnitude, 8, not the largest value, 4. So 4 becomes 4 / 8 * 255 =
    // 127.5, stored as 128, and -8 is clamped to 0.
    EXPECT_EQ((int)neg.at(0, 0)[0], 0);
    EXPECT_EQ((int)neg.at(1, 0)[0], 128);

    // NaNs are left out of the minimum and maximum and counted by channel. Channel 0 sees only
    // 0.5, channel 1 only the 1 of the second texel, channel 2 only 0.25, and the three NaNs
    // appear at the end.
    EXPECT_EQ(image_line(dir, "nan"), "nan 2x1x1 min 0.5 1 0.25 1 max 0.5 1 0.25 1 distinct 2 top-quarter 2 nan 3");
    const Png nanp = load_png(dir + "/nan.png");
    // A NaN channel is written as 0, and its neighbours in the same texel keep their own values.
    EXPECT_EQ((int)nanp.at(0, 0)[1], 0);
    EXPECT_EQ((int)nanp.at(1, 0)[0], 0);
    EXPECT_EQ((int)nanp.at(1, 0)[1], 255);

    const Png vol = load_png(dir + "/vol.png");
    EXPECT_EQ(vol.w, 1024);
    EXPECT_EQ(vol.h, 32);
    // Column 5 * 32 + 3 lies in slice 5, whose value is 40. The row does not matter, as a slice
    // has one value throughout.
    EXPECT_EQ((int)vol.at(5 * 32 + 3, 7)[0], 40 * 255 / 255);
    EXPECT_EQ(image_line(dir, "vol").substr(0, 13), "vol 32x32x32 ");
    // The top quarter is taken from the picture as laid out. Its upper 8 rows cross all 32 slices,
    // so it sees every value.
    EXPECT_NE(image_line(dir, "vol").find("distinct 32 top-quarter 32 nan 0"), std::string::npos);

    // With no texel to compare, the minimum and maximum keep their starting infinities. A null
    // pointer is fine here because the extent is zero.
    EXPECT_EQ(image_line(dir, "empty"), "empty 0x0x1 min inf inf inf inf max -inf -inf -inf -inf distinct 0 top-quarter 0 nan 0");
}

TEST(DumpDecode, DistinctValuesAndTopQuarter) {
    ChildRun r;
    const std::string dir = with_dump({}, [](const std::string&) {
        // 8 rows of 4: the top quarter (2 rows) holds 2 values, the whole 8.
        std::vector<uint32_t> px(32);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 4; x++) px[y * 4 + x] = (uint32_t)(y < 2 ? x % 2 : y);
        vk_dump_picture(px.data(), VK_FORMAT_R8G8B8A8_UNORM, 4, 8, 1, "rows");
        // 16-byte texels differing only in their last 8 bytes; the value whose XOR is all ones too.
        const std::vector<uint64_t> wide = {1, 2, 1, 3, ~0ull, 0, 5, 5};
        vk_dump_picture(wide.data(), VK_FORMAT_R32G32B32A32_UINT, 4, 1, 1, "wide");
        // Three rows: the top quarter is one row.
        const std::vector<uint8_t> three = {1, 2, 3, 3, 3, 3};
        vk_dump_picture(three.data(), VK_FORMAT_R8_UNORM, 2, 3, 1, "three");
    }, &r);
    expect_clean(r);
    // The first two rows alternate 0 and 1, and rows 2 to 7 each hold their own number: 2 + 6 = 8
    // values.
    EXPECT_NE(image_line(dir, "rows").find("distinct 8 top-quarter 2 "), std::string::npos) << image_line(dir, "rows");
    // The picture has one row, and the top quarter is at least one row, so both counts cover all
    // four texels.
    EXPECT_NE(image_line(dir, "wide").find("distinct 4 top-quarter 4 "), std::string::npos) << image_line(dir, "wide");
    // The first row holds 1 and 2, the other two hold 3. Taking two rows as the top quarter would
    // give 3 where 2 is expected.
    EXPECT_NE(image_line(dir, "three").find("distinct 3 top-quarter 2 "), std::string::npos) << image_line(dir, "three");
}

// ---- the buffer watch ----

TEST(DumpWatch, LineAndGrid) {
    // The last three settings give records of 16 bytes, 4 a row and 2 rows. Each of the four
    // dwords of a record gets a grid of its own, with one letter per record.
    ChildRun r;
    const std::string dir = with_dump({{"KEZ_DUMP_BUF", "0x1000:256:0:16:4:2"}}, [](const std::string& d) {
        CHILD_CHECK(exists(d + "/bufs.txt"));
        std::vector<uint8_t> snap(256, 0);
        // There is no earlier snapshot to compare with, so the whole range is reported as changed.
        vk_dump_watch(6, snap.data());
        vk_dump_watch(6, snap.data());  // unchanged: nothing
        // These four bytes are dword 2 of record 0. Read as a little-endian number they are
        // 44332211, and the changed range is printed with an exclusive end, 0x8..0xc.
        snap[8] = 0x11, snap[9] = 0x22, snap[10] = 0x33, snap[11] = 0x44;
        vk_dump_watch(7, snap.data());
    }, &r);
    expect_clean(r);
    // Builds the text expected for one dword's grid: two rows of letters and the legend that says
    // what the letters mean.
    auto column = [](int c, const char* r0, const char* r1, const char* legend) {
        return "  dword " + std::to_string(c) + ":\n     0 " + r0 + "\n     1 " + r1 + "\n    " + legend + "\n";
    };
    std::string grid0, grid7;
    for (int c = 0; c < 4; c++) {
        grid0 += column(c, "aaaa", "aaaa", "a=00000000");
        // Letters go out in the order values first appear. Record 0 now holds the new value and
        // takes 'a', so the zeros of the other seven records move to 'b' in that column alone.
        grid7 += c == 2 ? column(c, "abbb", "bbbb", "a=44332211 b=00000000") : column(c, "aaaa", "aaaa", "a=00000000");
    }
    // The whole file is compared, so a heading from the second, unchanged call for pass 6 would
    // make this fail.
    EXPECT_EQ(read_file(dir + "/bufs.txt"), "after pass 0006: bytes 0..0x100 changed\n" + grid0 +
                                                "after pass 0007: bytes 0x8..0xc changed\n" + grid7);
    EXPECT_EQ(read_file(dir + "/buf_0007.bin").size(), 256u);
    // The cast matters where char is signed; bytes from 0x80 up would otherwise compare as
    // negative.
    EXPECT_EQ((uint8_t)read_file(dir + "/buf_0007.bin")[9], 0x22);
}

// More than 52 values in a column: '?' and the note; a record beyond the snapshot is a space;
// without a height only the heading and an empty line.
TEST(DumpWatch, ManyValuesAndShortSnapshot) {
    ChildRun r;
    // 240 bytes hold 60 records of 4 bytes, but the grid asks for 61. The last would start at byte
    // 240, just past the snapshot.
    const std::string dir = with_dump({{"KEZ_DUMP_BUF", "0x1000:240:0:4:61:1"}}, [](const std::string&) {
        std::vector<uint32_t> snap(60);
        for (uint32_t i = 0; i < 60; i++) snap[i] = i;
        vk_dump_watch(1, snap.data());
    }, &r);
    expect_clean(r);
    const std::string text = read_file(dir + "/bufs.txt");
    // The 60 different values use up the 52 letters, the remaining 8 are '?', and the space is the
    // record past the end.
    const std::string row = "     0 abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ???????? \n";
    EXPECT_NE(text.find(row), std::string::npos) << text;
    EXPECT_NE(text.find("    a=00000000 b=00000001"), std::string::npos) << text;
    // Z is the 52nd letter, so it names value 51, 0x33. The note after it explains the '?'.
    EXPECT_NE(text.find(" Z=00000033 (more: ?)\n"), std::string::npos) << text;
    // a..z and A..F make 32 entries, after which the legend puts four spaces instead of one before
    // the next.
    EXPECT_NE(text.find(" F=0000001f    G=00000020 H=00000021"), std::string::npos) << text;
}

// The setting stops after the width. The heading is still written, and it is all the file holds:
// no grid and no blank line.
TEST(DumpWatch, NoGridWithoutWidthOrHeight) {
    ChildRun r;
    const std::string dir = with_dump({{"KEZ_DUMP_BUF", "0x1000:16:0:16:4"}}, [](const std::string&) {
        std::vector<uint8_t> snap(16, 1);
        vk_dump_watch(3, snap.data());
    }, &r);
    expect_clean(r);
    EXPECT_EQ(read_file(dir + "/bufs.txt"), "after pass 0003: bytes 0..0x10 changed\n");
}

// ---- description lines without copies ----

TEST(DumpDescribe, UniformUpdateRows) {
    ChildRun r;
    const std::string dir = with_dump({{"KEZ_DUMP_UBO", "1"}}, [](const std::string&) {
        // The update's data is read from right behind its header, as it lies in a recorded stream,
        // so the floats have to be the next member. 25 of them are 100 bytes, enough for the
        // larger of the two sizes.
        struct {
            p_update_ub u;
            float v[25];
        } rec = {{0x5000, 40}, {}};
        for (int i = 0; i < 25; i++) rec.v[i] = (float)(i + 1);
        rec.v[4] = 5.5f;
        VkExec ex{};
        vk_dump_update_ub(&ex, &rec.u);
        // The same update inside a pass loses the note "(outside a pass)".
        ex.in_pass = 1;
        rec.u.size = 100;
        vk_dump_update_ub(&ex, &rec.u);
    }, &r);
    expect_clean(r);
    // Only full rows of four floats are printed, and at most four of them. 40 bytes are 10 floats,
    // so two rows appear and the last two values are left out; 100 bytes hold six full rows, of
    // which [0] to [3] appear.
    EXPECT_EQ(read_file(dir + "/passes.txt"),
              "update ub after pass -1, draw 0 of the open pass (outside a pass): 0x5000+0x28 [0] 1 2 3 4 [1] 5.5 6 7 8\n"
              "update ub after pass -1, draw 0 of the open pass: 0x5000+0x64 [0] 1 2 3 4 [1] 5.5 6 7 8 [2] 9 10 11 12 "
              "[3] 13 14 15 16\n");
}

TEST(DumpDescribe, CopyLines) {
    ChildRun r;
    const std::string dir = with_dump({}, [](const std::string&) {
        VkExec ex{};
        static tex_t t{};
        t.d.format = 0x25, t.d.width = 64, t.d.height = 32, t.d.depth = 1;
        // This address is there to be printed in the lines; no texture memory stands behind it.
        t.mem = (uint8_t*)0x8000100000ull;
        const p_copy_b2b b2b{0x1000, 0x2000, 64};
        vk_dump_copy(&ex, OP_COPY_B2B, &b2b);
        p_copy_b2t bt{};
        bt.src = 0x3000;
        bt.tex = &t;
        bt.r = {1, 2, 0, 8, 4, 1};
        bt.flags = 1;
        vk_dump_copy(&ex, OP_COPY_B2T, &bt);
        // The same record goes in with the other operation. The arrow turns round, while the
        // buffer, texture and region stay in the same places on the line.
        vk_dump_copy(&ex, OP_COPY_T2B, &bt);
        p_copy_t2t tt{};
        tt.src = &t;
        // A missing texture must be described as "texture null" and must not be followed.
        tt.dst = nullptr;
        tt.sr = {0, 0, 0, 64, 32, 1};
        tt.dr = {0, 0, 0, 64, 32, 1};
        vk_dump_copy(&ex, OP_COPY_T2T, &tt);
        p_clear_tex ct{};
        ct.tex = &t;
        ct.r = {0, 0, 0, 16, 16, 1};
        ct.mask = 0xf;
        vk_dump_copy(&ex, OP_CLEAR_TEX, &ct);
    }, &r);
    expect_clean(r);
    // No pass has ended yet, so every line says "after pass -1".
    EXPECT_EQ(read_file(dir + "/passes.txt"),
              "copy after pass -1: buffer 0x1000 -> buffer 0x2000, 64 bytes\n"
              "copy after pass -1: buffer->texture buffer 0x3000 -> texture addr 0x8000100000 nvn-fmt 0x25 64x32x1 "
              "region (1,2,0 8x4x1) flags 0x1\n"
              "copy after pass -1: texture->buffer buffer 0x3000 <- texture addr 0x8000100000 nvn-fmt 0x25 64x32x1 "
              "region (1,2,0 8x4x1) flags 0x1\n"
              "copy after pass -1: texture addr 0x8000100000 nvn-fmt 0x25 64x32x1 (0,0,0 64x32x1) -> texture null "
              "(0,0,0 64x32x1) flags 0\n"
              "clear after pass -1: texture addr 0x8000100000 nvn-fmt 0x25 64x32x1 region (0,0,0 16x16x1) mask 0xf\n");
}

// Pass decisions on a replay state without a command buffer (every copy is refused for want of a
// host buffer, after the decision): the second pass on the same targets is skipped when runs are
// skipped, a dispatch between them prevents that, and the 401st copied pass of a frame hits the
// cap; a new frame starts the count again.
TEST(DumpDescribe, PassDecisions) {
    ChildRun r;
    const std::string dir = with_dump({{"KEZ_DUMP_SKIP_RUNS", "1"}, {"KEZ_DUMP_SEQ", "2"}}, [](const std::string&) {
        static tex_t t{};
        t.d.format = 0x25, t.d.width = 64, t.d.height = 64;
        VkExec ex{};
        ex.fence = 9;
        ex.pass_w = ex.pass_h = 64, ex.pass_layers = 1;
        VkExecTarget& c = ex.color[0];
        c.tex = &t;
        // Any non-null handle does. It marks the target as renderable, and without a host buffer
        // no command that uses it is recorded.
        c.image = (VkImage)(uintptr_t)0x1234;
        c.format = VK_FORMAT_R8G8B8A8_UNORM;
        c.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        c.width = c.height = 64, c.layers = 1, c.samples = 1, c.nvn_format = 0x25;
        vk_dump_pass_end(&ex);
        vk_dump_pass_end(&ex);
        // Dispatches share the numbering with render passes, so this is pass 0002. It also ends
        // the run of equal targets, and the next pass goes as far as the copy again.
        const p_dispatch d{4, 2, 1, 0, 0x71000100};
        vk_dump_dispatch(&ex, nullptr, VK_NULL_HANDLE, nullptr, &d);
        vk_dump_pass_end(&ex);
        c.samples = 4;
        // The level changes as well, so the targets differ from those of the pass before and the
        // reason given is the sample count.
        c.level = 1;
        vk_dump_pass_end(&ex);
        c.samples = 1;
        c.level = 0;
        c.is3d = 1;
        vk_dump_pass_end(&ex);
        c.is3d = 0;
        // The texture is set but the image is not, which is what the line "not renderable, left
        // out" reports.
        ex.color[1].tex = &t;  // not renderable
        ex.depth.tex = &t;
        ex.depth.image = (VkImage)(uintptr_t)0x5678;
        ex.depth.format = VK_FORMAT_S8_UINT;
        ex.depth.aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
        ex.depth.width = ex.depth.height = 64, ex.depth.samples = 1;
        vk_dump_pass_end(&ex);
        ex.color[1].tex = nullptr;
        ex.depth.tex = nullptr;
        // Up to 400 copied passes and dispatches in the frame (6 so far), then the cap.
        for (int i = 0; i < 395; i++) {
            // Two levels take turns so that no pass has the targets of the one before. A skipped
            // pass would not count towards the cap: pass 0001 is missing from the 6 counted so
            // far. These are passes 7 to 401; pass 400 is the 400th counted and pass 401 is
            // refused.
            c.level = 2 + (i & 1);
            vk_dump_pass_end(&ex);
        }
        vk_dump_dispatch(&ex, nullptr, VK_NULL_HANDLE, nullptr, &d);
        // The next frame counts again.
        set_frames(1);
        c.level = 0;
        vk_dump_pass_end(&ex);
        vk_dump_present(2);
    }, &r);
    expect_clean(r);
    // Passes 0000 to 0403 make 404, so skipped and capped ones count in the summary too.
    EXPECT_TRUE(has_text(r.err, "vk_dump: frames 1..2: 404 passes and dispatches, about 0 MB of PNGs in " + dir)) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir + "/passes.txt"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 12u);
    const std::string t0 = "  t0: nvn 0x25 rgba8(37) 64x64 level 0 layers 0+1 samples 1 addr 0 -> pass_0000_t0_64x64_37_rgba8.png";
    EXPECT_EQ(lines[0], "pass 0000: render pass, draws 0, area 64x64 layers 1, fence 9, frame 1");
    EXPECT_EQ(lines[1], t0 + " skipped: host buffer allocation failed");
    EXPECT_EQ(lines[2], "pass 0001: render pass, draws 0, area 64x64 layers 1, fence 9, frame 1");
    EXPECT_EQ(lines[3], "  t0: nvn 0x25 rgba8(37) 64x64 level 0 layers 0+1 samples 1 addr 0 -> pass_0001_t0_64x64_37_rgba8.png"
                        " skipped: same targets as the previous pass");
    EXPECT_EQ(lines[4], "pass 0002: dispatch 4x2x1 cs 0000000000000000 prog 0 caller 0x71000100, fence 9");
    EXPECT_EQ(lines[6], "  t0: nvn 0x25 rgba8(37) 64x64 level 0 layers 0+1 samples 1 addr 0 -> pass_0003_t0_64x64_37_rgba8.png"
                        " skipped: host buffer allocation failed");
    EXPECT_EQ(lines[8], "  t0: nvn 0x25 rgba8(37) 64x64 level 1 layers 0+1 samples 4 addr 0 -> pass_0004_t0_64x64_37_rgba8.png"
                        " skipped: multisampled");
    EXPECT_EQ(lines[10], "  t0: nvn 0x25 rgba8(37) 64x64 level 0 layers 0+1 samples 1 addr 0 -> pass_0005_t0_64x64_37_rgba8.png"
                         " skipped: 3D slice (the volume is dumped as lut<id> where it is sampled)");
    EXPECT_EQ(lines[13], "  t1: nvn 0x25 target 0 64x64: not renderable, left out");
    EXPECT_EQ(lines[14], "  td: nvn 0 vk127(127) 64x64 level 0 layers 0+0 samples 1 addr 0 -> pass_0006_td_64x64_127_vk127.png"
                         " skipped: format not decoded");
    const std::string text = read_file(dir + "/passes.txt");
    EXPECT_NE(text.find("pass_0400_t0_64x64_37_rgba8.png skipped: host buffer allocation failed"), std::string::npos);
    EXPECT_NE(text.find("pass_0401_t0_64x64_37_rgba8.png skipped: pass cap"), std::string::npos);
    EXPECT_NE(text.find("pass 0402: dispatch"), std::string::npos);
    // The first pass of the second frame gets past the cap and fails at the host buffer again,
    // which shows that the count restarted while the pass numbers ran on.
    EXPECT_NE(text.find("pass_0403_t0_64x64_37_rgba8.png skipped: host buffer allocation failed"), std::string::npos);
}

}  // namespace

namespace {

// ---- draw groups and binding descriptions (no device: no texture resolves) ----

GfxShaderRes res_of(int16_t slot, uint16_t count = 1, uint16_t type = 3, uint8_t flags = 0, uint16_t handle = 0) {
    // A shader resource with the fields these tests need and the rest zero. cbuf_slot is set to -1
    // because 0 would name a real constant buffer. The default type 3 is printed as "2D".
    GfxShaderRes r{};
    r.slot = slot;
    r.count = count;
    r.type = type;
    r.flags = flags;
    r.handle = handle;
    r.cbuf_slot = -1;
    return r;
}

// The binding keeps the pointer to the resource, not a copy, so the resource has to outlive the
// draws and the end of the pass; the tests make theirs static. Without a resource the count is 1.
VkPipeBinding binding_of(uint8_t stage, uint8_t kind, const GfxShaderRes* res,
                         VkDescriptorType type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
    VkPipeBinding b{};
    b.stage = stage;
    b.kind = kind;
    b.type = type;
    b.count = res ? res->count : 1;
    b.res = res;
    return b;
}

// Splits at newlines. The one that ends the file adds no empty entry, so the size is the number of
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// 50 draws with 50 texture sets: 48 groups and 2 more draws; a draw like an earlier one joins its
// group.
TEST(DumpGroups, FortyEightGroupsAPass) {
    ChildRun r;
    const std::string dir = with_dump({}, [](const std::string&) {
        static const GfxShaderRes tex = res_of(0);
        static const VkPipeBinding b[1] = {binding_of(GFX_STAGE_FS, GFX_RES_TEX, &tex)};
        VkPipeInfo info{};
        info.n_bindings = 1;
        info.bindings = b;
        VkPipeState s{};
        VkExec ex{};
        // The handle has to be the same for all draws here, so that the textures alone tell the
        // groups apart.
        const VkPipeline p = (VkPipeline)(uintptr_t)0x77;
        for (int i = 0; i < 50; i++) {
            // The fragment stage has index 1 in this table. A new handle for each draw makes 50
            // different texture sets.
            ex.tex[1][0] = 100 + (uint64_t)i;
            vk_dump_draw(&ex, &s, p, &info);
        }
        // This repeats the first draw's set, although the table of groups is full by now. It must
        // join group 0, which then shows "draws 2".
        ex.tex[1][0] = 100;
        vk_dump_draw(&ex, &s, p, &info);
        vk_dump_pass_end(&ex);
    }, &r);
    expect_clean(r);
    const std::vector<std::string> l = lines_of(read_file(dir + "/passes.txt"));
    ASSERT_EQ(l.size(), 1u + 48 * 2 + 1) << read_file(dir + "/passes.txt");
    EXPECT_EQ(l[0], "pass 0000: render pass, draws 51, area 0x0 layers 0, fence 0, frame 1");
    EXPECT_EQ(l[1].substr(0, 37), "  pipe 0 (draws 2): vs 00000000000000");
    EXPECT_EQ(l[2], "    fs tex slot 0 decl 2D: tex 100 unresolved (dummy)");
    EXPECT_EQ(l[3].substr(0, 20), "  pipe 1 (draws 1): ");
    EXPECT_EQ(l[96], "    fs tex slot 0 decl 2D: tex 147 unresolved (dummy)");
    EXPECT_EQ(l[97], "  ... 2 more draws with other pipeline/texture sets");
}

TEST(DumpGroups, GroupLineAndBindings) {
    ChildRun r;
    const std::string dir = with_dump({{"KEZ_DUMP_UBO", "2"}}, [](const std::string&) {
        // The handle 0x10 counts 4-byte words, so the buffer's descriptor is printed as c5+0x40.
        static GfxShaderRes ssbo = res_of(1, 1, 0, 1, 0x10);
        ssbo.cbuf_slot = 5;
        static const GfxShaderRes ubo = res_of(4, 1, 0);
        // Slot 4 above is looked up as ubo[0][1], three lower. Slot 2 has no such entry and yields
        // no line.
        static const GfxShaderRes ubo_off = res_of(2, 1, 0);
        static const GfxShaderRes buf_tex = res_of(3, 1, 2);
        static const GfxShaderRes none = res_of(9, 1, 0x403);
        static const GfxShaderRes img = res_of(2, 1, 0x104, 4);
        static const GfxShaderRes arr = res_of(-1, 3, 0x103, 0, 10);  // elements at byte 8, 16, 24
        static const VkPipeBinding b[] = {
            binding_of(GFX_STAGE_VS, GFX_RES_SSBO, &ssbo, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER),
            binding_of(GFX_STAGE_VS, GFX_RES_UBO, &ubo, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER),
            binding_of(GFX_STAGE_VS, GFX_RES_UBO, &ubo_off, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER),
            binding_of(GFX_STAGE_FS, GFX_RES_TEX, &buf_tex, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER),
            binding_of(GFX_STAGE_FS, GFX_RES_TEX, &none),
            binding_of(GFX_STAGE_GS, GFX_RES_IMG, &img, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE),
            binding_of(GFX_STAGE_FS, GFX_RES_TEX, &arr),
            binding_of(GFX_STAGE_FS, 4, nullptr, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER),
        };
        VkPipeInfo info{};
        info.n_bindings = (int)(sizeof b / sizeof b[0]);
        info.bindings = b;
        VkPipeState s{};
        // The defaults supply the values seen in the group line, such as mask 0xf and poly 2; the
        // two fields set below show that changes reach it.
        vk_pipe_state_defaults(&s);
        s.prim = 4;
        s.feedback = 1;
        VkExec ex{};
        ex.ssbo[0][0] = p_bind_buf{0, 0, 0x1000, 0x40};
        ex.ssbo[0][3] = p_bind_buf{0, 3, 0x2000, 0x80};
        ex.ubo[0][1] = p_bind_buf{0, 1, 0x3000, 0x100};
        // The image of the GS binding is looked up at index 5 and labelled "cs" in the expected
        // text.
        ex.img[5][2] = 9;
        ex.tex[1][2] = 21;  // array element 1 (byte 16)
        vk_dump_draw(&ex, &s, VK_NULL_HANDLE, &info);
        vk_dump_pass_end(&ex);
    }, &r);
    expect_clean(r);
    const std::vector<std::string> l = lines_of(read_file(dir + "/passes.txt"));
    // Eight bindings give six lines: the low uniform slot and the binding without a resource are
    // left out. With the two headings that makes 8.
    ASSERT_EQ(l.size(), 8u) << read_file(dir + "/passes.txt");
    EXPECT_EQ(l[1], "  pipe 0 (draws 1): vs 0000000000000000 fs 0000000000000000 prog 0 prim 4 cull 0/1 ds 0/1/2/st0 "
                    "blend0 0(2/1) mask 0xf a2c 0 poly 2 fbl 1")
        << l[1];
    // All storage buffers bound to the stage are listed, whatever slot the shader names.
    EXPECT_EQ(l[2], "    vs ssbo at c5+0x40 written, bound: 0=0x1000+0x40 3=0x2000+0x80");
    EXPECT_EQ(l[3], "    vs ubo c4 addr 0x3000 size 0x100 (not mapped)");
    EXPECT_EQ(l[4], "    fs tex slot 3: buffer texture (zero view bound)");
    EXPECT_EQ(l[5], "    fs tex slot 9 decl 2DShadow: no handle (dummy)");
    EXPECT_EQ(l[6], "    cs img slot 2 decl 3DArray store: tex 9 unresolved (dummy)");
    // Of the three array elements just the one with a handle is printed, by its own slot: byte 16
    // / 8 = 2.
    EXPECT_EQ(l[7], "    fs tex slot 2 (array element) decl 2DArray: tex 21 unresolved (dummy)");
}

// A dispatch's storage buffers are snapshotted (here refused: nothing is mapped) and recorded; a
// later draw whose vertex buffer overlaps one is traced at the end of its pass, once for its like.
TEST(DumpGroups, VertexReadsOfDispatchOutput) {
    ChildRun r;
    const std::string dir = with_dump({{"KEZ_DUMP_SSBO", "1"}}, [](const std::string&) {
        VkExec ex{};
        ex.ssbo[5][2] = p_bind_buf{5, 2, 0x9000, 0x100};
        // 0x600000 is 6 MiB, over the 4 MiB that are kept of one buffer, so the line says "first 4
        // MiB".
        ex.ssbo[5][4] = p_bind_buf{5, 4, 0x100000, 0x600000};
        const p_dispatch d{8, 1, 1, 0, 0x7100};
        // The dispatch has to come before the draws: its buffers are recorded here, and the vertex
        // ranges are compared with them.
        vk_dump_dispatch(&ex, nullptr, VK_NULL_HANDLE, nullptr, &d);
        VkPipeState s{};
        s.vstream[1] = vs_st{16, 0};
        // The attribute word has the stream from bit 27 up and the byte offset from bit 8 up.
        // Stream 1 at offset 4 gives 0x8000423, printed as "0:0x8000423@4".
        s.vattr[0] = (1u << 27) | (4u << 8) | 0x23;
        s.vattr[3] = (2u << 27) | (8u << 8) | 0x23;
        s.vattr[5] = (1u << 27) | (12u << 8) | 0x23;
        // 0x9080..0x90c0 lies inside the dispatch's 0x9000..0x9100, so this read is traced. The
        // buffer at 0xb000 on stream 2 touches neither storage buffer, and so attribute 3 is
        // missing from the line.
        ex.vbuf[1] = NVNbufferRange{0x9080, 0x40};
        ex.vbuf[2] = NVNbufferRange{0xb000, 0x40};
        vk_dump_draw(&ex, &s, VK_NULL_HANDLE, nullptr);
        vk_dump_draw(&ex, &s, VK_NULL_HANDLE, nullptr);
        vk_dump_pass_end(&ex);
    }, &r);
    expect_clean(r);
    EXPECT_EQ(read_file(dir + "/passes.txt"),
              "pass 0000: dispatch 8x1x1 cs 0000000000000000 prog 0 caller 0x7100, fence 0\n"
              "  ssbo 2 0x9000+0x100 -> pass_0000_ssbo2_9000.bin skipped: not mapped\n"
              "  ssbo 4 0x100000+0x600000 -> pass_0000_ssbo4_100000.bin (first 4 MiB) skipped: not mapped\n"
              "pass 0001: render pass, draws 2, area 0x0 layers 0, fence 0, frame 1\n"
              "  pipe 0 (draws 2): vs 0000000000000000 fs 0000000000000000 prog 0 prim 0 cull 0/0 ds 0/0/0/st0 "
              "blend0 0(0/0) mask 0 a2c 0 poly 0 fbl 0\n"
              "  draw 0 (+1 like it) vs 0000000000000000 reads vbuf 1 0x9080+0x40 stride 16 divisor 0 attrs "
              "0:0x8000423@4 5:0x8000c23@12, written by dispatch 0 ssbo 2 -> pass_0001_vread_9080.bin skipped: not "
              "mapped\n");
}

// A shader's SPIR-V is written once a run, named by its FNV-1a hash.
TEST(DumpGroups, ShaderWrittenOnce) {
    ChildRun r;
    uint32_t words[5] = {0x07230203, 0x10000, 0, 8, 0};
    uint64_t h = 0xcbf29ce484222325ull;
    // The hash is 64-bit FNV-1a over the bytes in memory: XOR first, then multiply. The other
    // order is a different hash and would give another file name.
    for (size_t i = 0; i < sizeof words; i++) h = (h ^ ((const uint8_t*)words)[i]) * 0x100000001b3ull;
    char name[64];
    snprintf(name, sizeof name, "sh_%016llx.spv", (unsigned long long)h);
    const std::string dir = with_dump({}, [&](const std::string& d) {
        // The shader is the five-word SPIR-V header alone, enough for hashing and writing. The
        // struct points at words, which outlives the calls.
        static GfxShader cs{};
        cs.spirv = words;
        cs.words = 5;
        cs.stage = GFX_STAGE_CS;
        VkExec ex{};
        const p_dispatch disp{1, 1, 1, 0, 0};
        for (int i = 0; i < 3; i++) vk_dump_dispatch(&ex, &cs, VK_NULL_HANDLE, nullptr, &disp);
        CHILD_CHECK(vk_dump_shader_hash(&cs) == h);
        // A missing shader hashes to 0, which is why the other expected lines show sixteen zeros.
        CHILD_CHECK(vk_dump_shader_hash(nullptr) == 0);
        // Written once: a changed file stays as it is.
        std::ofstream(d + "/" + name) << "x";
        // The temporary stream above is closed at the end of its statement, so the "x" is on disk
        // before this fourth dispatch, pass 0003. Its line must still carry the hash although the
        // file is not written again.
        vk_dump_dispatch(&ex, &cs, VK_NULL_HANDLE, nullptr, &disp);
    }, &r);
    expect_clean(r);
    EXPECT_EQ(read_file(dir + "/" + name), "x");
    char line[96];
    snprintf(line, sizeof line, "pass 0003: dispatch 1x1x1 cs %016llx prog 0", (unsigned long long)h);
    EXPECT_NE(read_file(dir + "/passes.txt").find(line), std::string::npos) << read_file(dir + "/passes.txt");
}

}  // namespace
