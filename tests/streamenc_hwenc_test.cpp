// The hardware video encoder through the system's encoder service. On a system without one
// (Linux) every call answers no. On Windows the probe asks Media Foundation (Wine lists no
// hardware encoder), and a stand-in transform (kez-mft-fake.dll beside the test, put in place
// through the platform's seam) takes open, feed, the packets and close, synchronous and
// asynchronous, and notes every breach of the transform's rules in its log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "stream/stream_enc.h"
#include "stream/stream_hwenc.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The probe asks the system once, whoever asks first; a second caller meanwhile gets the same
// answer, and the line is written once.
TEST(StreamEncHw, OneProbeForEveryCaller) {
    testing::internal::CaptureStderr();
    std::atomic<int> go{0};
    int seen[2] = {-1, -1};
    std::thread t[2];
    for (int i = 0; i < 2; i++)
        t[i] = std::thread([&, i] {
            while (!go.load()) {
            }
            seen[i] = stream_hwenc_probe();
        });
    go = 1;
    for (auto& th : t) th.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen[0], seen[1]);
    const int want = (plat_venc_has(PLAT_VENC_H264) ? 2 : 0) | (plat_venc_has(PLAT_VENC_AV1) ? 4 : 0);
    EXPECT_EQ(seen[0], want);
    EXPECT_LE(count(err, "stream: "), 1u) << err;
    if (plat_is_wine()) {
        EXPECT_EQ(seen[0], 0);
    }
}

TEST(StreamEncHw, WithoutAServiceNothingOpens) {
    if (plat_venc_service()) GTEST_SKIP() << "this system has an encoder service";
    for (int c : {PLAT_VENC_H264, PLAT_VENC_AV1}) EXPECT_EQ(plat_venc_has(c), 0);
    PlatVencFail why{7, 7};
    EXPECT_EQ(plat_venc_open(PLAT_VENC_H264, 64, 48, 30, 800, 30, &why), nullptr);
    EXPECT_EQ(why.step, PLAT_VENC_NONE);
    const uint8_t* buf = nullptr;
    size_t len = 0;
    int kf = 0;
    EXPECT_EQ(plat_venc_feed(nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(plat_venc_packet(nullptr, &buf, &len, &kf), 0);
    plat_venc_close(nullptr);
}

// ---- the stand-in transform (Windows) ----

struct Fake {
    void* (*make)(int, void*) = nullptr;
    const char* (*log)() = nullptr;
    long (*live)() = nullptr;
    void (*reset)() = nullptr;
    bool load() {
        const std::string path = std::string(plat_exe_dir()) + "/kez-mft-fake.dll";
        void* lib = plat_lib_open(path.c_str());
        if (!lib) return false;
        make = (void* (*)(int, void*))plat_lib_sym(lib, "kez_mft_fake_make");
        log = (const char* (*)())plat_lib_sym(lib, "kez_mft_fake_log");
        live = (long (*)())plat_lib_sym(lib, "kez_mft_fake_live");
        reset = (void (*)())plat_lib_sym(lib, "kez_mft_fake_reset");
        return make && log && live && reset;
    }
};

struct Stand : testing::Test {
    Fake f;
    void SetUp() override {
        if (!plat_venc_service()) GTEST_SKIP() << "no encoder service on this system";
        ASSERT_TRUE(f.load()) << plat_lib_error();
        f.reset();
    }
    void use(const char* mode) { plat_venc_seam(f.make, (void*)mode); }
    void TearDown() override {
        stream_hwenc_close();
        plat_venc_seam(nullptr, nullptr);
    }
    std::string log() const { return f.log(); }
};

constexpr int W = 64, H = 48;

// A picture whose first luma byte is y.
std::vector<uint8_t> picture(uint8_t y) {
    std::vector<uint8_t> p(stream_nv12_size(W, H), 0x80);
    p[0] = y;
    return p;
}

struct Got {
    std::vector<std::string> packets;  // "frame=<n> y=<y> kf=<k>", checked against the flag
    int calls_with_none = 0;
};

// One picture in; every packet this call gives, in order.
void feed(Got& g, uint8_t y, int force_kf) {
    const std::vector<uint8_t> p = picture(y);
    const uint8_t* buf = nullptr;
    size_t len = 0;
    int kf = -1;
    if (!stream_hwenc_encode(p.data(), W, H, force_kf, &buf, &len, &kf)) {
        g.calls_with_none++;
        return;
    }
    do {
        const std::string pkt((const char*)buf, len);
        EXPECT_EQ(pkt.substr(pkt.size() - 1), std::to_string(kf)) << pkt;
        g.packets.push_back(pkt);
    } while (stream_hwenc_drain(&buf, &len, &kf));
}

std::string packet(int frame, int kf) {
    return "frame=" + std::to_string(frame) + " y=" + std::to_string(10 + frame) + " kf=" + std::to_string(kf);
}

// Synchronous and asynchronous transforms, one that announces its packet before asking for the
// next picture and one that asks first (its packets are announced before the next picture comes,
// and still reach the caller, in order): every packet comes out once, the first and a forced one
// as key pictures, and the transform sees its rules kept.
TEST_F(Stand, OpenFeedPacketsAndCloseAsTheTransformWorks) {
    const struct {
        const char* mode;
        int async;
        int lag;  // pictures a packet comes after its own
    } rows[] = {{"sync", 0, 0}, {"async", 1, 0}, {"async-split", 1, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        f.reset();
        use(r.mode);
        testing::internal::CaptureStderr();
        ASSERT_EQ(stream_hwenc_open(STREAM_CODEC_H264, W, H, 30, 800, 30), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("stream: GPU hardware encoder opened (H.264, 64x48 @ 800 kbps, async=" + std::to_string(r.async) +
                           ")"),
                  std::string::npos)
            << err;
        Got g;
        for (int i = 0; i < 5; i++) feed(g, (uint8_t)(10 + i), i == 3);
        // A picture of another size is not fed.
        const std::vector<uint8_t> small(stream_nv12_size(32, 32));
        const uint8_t* buf = nullptr;
        size_t len = 0;
        int kf = 0;
        EXPECT_EQ(stream_hwenc_encode(small.data(), 32, 32, 0, &buf, &len, &kf), 0);
        EXPECT_EQ(stream_hwenc_encode(nullptr, W, H, 0, &buf, &len, &kf), 0);
        std::vector<std::string> want;
        for (int i = 0; i < 5 - r.lag; i++) want.push_back(packet(i, i == 0 || i == 3));
        EXPECT_EQ(g.packets, want);
        EXPECT_EQ(g.calls_with_none, r.lag);
        if (r.lag) {
            // The packet announced after the last call comes with the next picture's call, first.
            feed(g, 15, 0);
            want.push_back(packet(4, 0));
            EXPECT_EQ(g.packets, want);
        }
        stream_hwenc_close();
        const std::string l = log();
        EXPECT_EQ(l.find("BREACH"), std::string::npos) << l;
        EXPECT_NE(l.find("output H264 video=1 64x48 rate 30/1 par 1/1 bitrate 800000 profile 77 progressive=1"),
                  std::string::npos)
            << l;
        EXPECT_NE(l.find("input NV12 video=1 64x48 rate 30/1 par 1/1 stride 64 progressive=1"), std::string::npos) << l;
        for (const char* prop : {"set LowLatency bool 1", "set RateControl ui4 0", "set MeanBitRate ui4 800000",
                                 "set GOPSize ui4 30", "set QualityVsSpeed ui4 70", "set ForceKeyFrame ui4 1"})
            EXPECT_NE(l.find(prop), std::string::npos) << prop << "\n" << l;
        EXPECT_NE(l.find("begin streaming\nstart of stream\n"), std::string::npos) << l;
        EXPECT_NE(l.find("end of stream\ndrain\n"), std::string::npos) << l;
        EXPECT_EQ(l.find("shutdown") != std::string::npos, r.async == 1) << l;
        EXPECT_EQ(f.live(), 0) << "a reference of the transform was kept";
        EXPECT_EQ(stream_hwenc_drain(&buf, &len, &kf), 0);
    }
}

// An asynchronous transform that asks for no picture within the frame period does not get one;
// the call gives none and the caller goes on.
TEST_F(Stand, AnAsynchronousTransformIsFedOnlyWhenItAsks) {
    use("async-busy");
    ASSERT_EQ(stream_hwenc_open(STREAM_CODEC_AV1, W, H, 60, 800, 60), 1);
    Got g;
    for (int i = 0; i < 3; i++) feed(g, (uint8_t)i, 0);
    EXPECT_TRUE(g.packets.empty());
    EXPECT_EQ(g.calls_with_none, 3);
    stream_hwenc_close();
    const std::string l = log();
    EXPECT_EQ(l.find("BREACH"), std::string::npos) << l;
    EXPECT_NE(l.find("output AV1 video=1 64x48 rate 60/1 par 1/1 bitrate 800000 profile 0 progressive=1"), std::string::npos)
        << l;
    EXPECT_EQ(f.live(), 0);
}

// A format change of the output: the transform's offered type is taken and the packet asked for
// again, so it comes with its own picture (an asynchronous transform would not announce it again).
TEST_F(Stand, AFormatChangeKeepsThePacket) {
    use("stream-change");
    ASSERT_EQ(stream_hwenc_open(STREAM_CODEC_H264, W, H, 30, 800, 30), 1);
    Got g;
    feed(g, 10, 0);
    EXPECT_EQ(g.packets, (std::vector<std::string>{packet(0, 1)}));
    feed(g, 11, 0);
    EXPECT_EQ(g.packets, (std::vector<std::string>{packet(0, 1), packet(1, 0)}));
    const std::string l = log();
    EXPECT_NE(l.find("format change\noutput type renewed\n"), std::string::npos) << l;
    EXPECT_EQ(l.find("BREACH"), std::string::npos) << l;
}

// A refused media type closes the transform again and says which type and why; codec 0 (VP8) and
// a codec beyond AV1 reach no transform.
TEST_F(Stand, RefusedTypesAndOtherCodecsOpenNothing) {
    const struct {
        const char* mode;
        int codec;
        const char* line;
    } rows[] = {
        {"badoutput", STREAM_CODEC_H264, "stream: hwenc SetOutputType failed (0xc00d36b4) for codec=1"},
        {"badinput", STREAM_CODEC_AV1, "stream: hwenc SetInputType(NV12) failed (0xc00d36b4) for codec=2"},
    };
    for (const auto& r : rows) {
        use(r.mode);
        testing::internal::CaptureStderr();
        EXPECT_EQ(stream_hwenc_open(r.codec, W, H, 30, 800, 30), 0) << r.mode;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.line), std::string::npos) << err;
        EXPECT_EQ(f.live(), 0) << r.mode;
        // A stream that never began is not ended.
        EXPECT_EQ(log().find("end of stream"), std::string::npos) << log();
    }
    use("sync");
    f.reset();
    testing::internal::CaptureStderr();
    for (int codec : {0, 3}) EXPECT_EQ(stream_hwenc_open(codec, W, H, 30, 800, 30), 0) << codec;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log(), "");
}

}  // namespace
