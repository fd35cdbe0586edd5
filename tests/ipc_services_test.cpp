// The two services the service manager hands out, at their front doors: "audren:u" answers the
// work-buffer size, opens renderer and device sessions and refuses bad parameters and work
// buffers in its order; the commands the renderer, the device and "nfp:user" do not serve stop
// with the report that names them. The renderer's own commands: tests/audren_service_test.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/audren.h"
#include "ipc_client.h"

namespace {

// The renderer parameters of an open or size request: 52 bytes, then the work-buffer size at 56.
struct RendererArgs {
    AudrenParameter p;
    uint32_t pad;
    uint64_t work_size;
};
static_assert(sizeof(RendererArgs) == 64);

// A renderer of one voice, one sink and one mix buffer at the rate.
RendererArgs renderer_args(int32_t rate, uint64_t work_size) {
    RendererArgs a{};
    a.p.sample_rate = rate;
    a.p.sample_count = 240;
    a.p.mix_buffer_count = 1;
    a.p.voice_count = 1;
    a.p.sink_count = 1;
    a.work_size = work_size;
    return a;
}

class IpcServices : public testing::Test {
protected:
    void SetUp() override {
        sm = c.connect("sm:");
        ASSERT_NE(0u, sm);
        audren = c.get_service(sm, "audren:u");
        ASSERT_NE(0u, audren);
    }
    void TearDown() override {
        c.close(audren);
        c.close(sm);
    }
    // A transfer memory of size bytes (nothing is mapped: the renderer's front door only looks
    // at its size).
    uint32_t tmem(uint64_t size) {
        c.cpu.x[1] = 0x3000000;
        c.cpu.x[2] = size;
        c.cpu.x[3] = 0;
        EXPECT_EQ(0u, c.svc(0x15));
        return (uint32_t)c.cpu.x[1];
    }
    uint64_t open_renderer(uint32_t rate, uint64_t work_size, const uint32_t* copy, unsigned ncopy) {
        RendererArgs a = renderer_args((int32_t)rate, work_size);
        IpcEncRequest r{};
        r.type = 4;
        r.cmd = 0;
        r.data = &a;
        r.data_size = sizeof a;
        r.ncopy = ncopy;
        for (unsigned i = 0; i < ncopy; i++) r.copy[i] = copy[i];
        return c.send(audren, r);
    }
    IpcClient c;
    uint32_t sm = 0, audren = 0;
};

using IpcServicesDeathTest = IpcServices;

TEST_F(IpcServices, AudrenAnswersTheWorkBufferSizeForBothRates) {
    for (uint32_t rate : {32000u, 48000u}) {
        RendererArgs a = renderer_args((int32_t)rate, 0);
        ASSERT_EQ(0u, c.cmif(audren, 1, &a, 52));
        EXPECT_EQ(0u, c.reply.result);
        EXPECT_EQ(0x10000ull, c.out<uint64_t>()) << rate;
    }
}

TEST_F(IpcServices, AudrenOpensRendererAndDeviceSessions) {
    const uint32_t work = tmem(0x10000);
    ASSERT_EQ(0u, open_renderer(48000, 0x10000, &work, 1));
    ASSERT_EQ(1u, c.reply.nmove);
    const uint32_t renderer = c.reply.move[0];
    EXPECT_STREQ("IAudioRenderer", ipc_session_of(renderer)->name);
    const IpcTransferMemory* t = (const IpcTransferMemory*)kern_handle_get(work, KERN_TMEM);
    ASSERT_NE(nullptr, t) << "the client keeps its work-buffer handle";
    EXPECT_EQ(1, t->refs) << "the service let its hold go";

    for (unsigned cmd : {2u, 4u}) {
        ASSERT_EQ(0u, c.cmif(audren, cmd));
        ASSERT_EQ(1u, c.reply.nmove);
        EXPECT_STREQ("IAudioDevice", ipc_session_of(c.reply.move[0])->name);
        c.close(c.reply.move[0]);
    }
    c.close(renderer);
    c.close(work);
}

TEST_F(IpcServicesDeathTest, AudrenRefusesBadParameters) {
    const uint32_t small = tmem(0x8000), event_like = 0x1FFF;
    struct Case {
        const char* what;
        uint32_t rate;
        uint64_t work;
        uint32_t copy;
        unsigned ncopy;
        const char* message;
    };
    // The work buffer is looked at first, then the parameters.
    const Case cases[] = {
        {"no handle", 44100, 0x8000, 0, 0, "FATAL: audren: OpenAudioRenderer without a transfer memory handle"},
        {"not transfer memory", 44100, 0x8000, event_like, 1,
         "FATAL: audren: OpenAudioRenderer work buffer is not a transfer memory of the stated size"},
        {"too small", 44100, 0x10000, small, 1,
         "FATAL: audren: OpenAudioRenderer work buffer is not a transfer memory of the stated size"},
        {"rate", 44100, 0x8000, small, 1, "FATAL: audren: unsupported output rate"},
    };
    for (const Case& k : cases)
        EXPECT_EXIT(open_renderer(k.rate, k.work, &k.copy, k.ncopy), testing::ExitedWithCode(70), k.message)
            << k.what;
    RendererArgs a = renderer_args(22050, 0);
    EXPECT_EXIT(c.cmif(audren, 1, &a, 52), testing::ExitedWithCode(70),
                "  ipc request from (.|\n)*FATAL: audren: GetWorkBufferSize: unsupported output rate");
    EXPECT_EXIT(c.cmif(audren, 1, &a, 48), testing::ExitedWithCode(70),
                "FATAL: ipc: command 1 argument 0\\+52 beyond 48 bytes");
    EXPECT_EXIT(c.cmif(audren, 3), testing::ExitedWithCode(70), "FATAL: ipc: audren:u command 3 is not implemented");
}

TEST_F(IpcServicesDeathTest, CommandsNotServedStop) {
    // The renderer's threads run when the children are made: a forked child could inherit a lock
    // one of them held and hang (it did once), so each child starts the program afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t work = tmem(0x10000);
    ASSERT_EQ(0u, open_renderer(32000, 0x10000, &work, 1));
    const uint32_t renderer = c.reply.move[0];
    ASSERT_EQ(0u, c.cmif(audren, 2));
    const uint32_t device = c.reply.move[0];
    const uint32_t nfp = c.get_service(sm, "nfp:user");
    ASSERT_NE(0u, nfp);
    EXPECT_EXIT(c.cmif(renderer, 11), testing::ExitedWithCode(70), "FATAL: ipc: IAudioRenderer command 11 is not implemented");
    EXPECT_EXIT(c.cmif(device, 15), testing::ExitedWithCode(70), "FATAL: ipc: IAudioDevice command 15 is not implemented");
    EXPECT_EXIT(c.cmif(nfp, 1), testing::ExitedWithCode(70), "FATAL: ipc: nfp:user command 1 is not implemented");
}

}  // namespace
