// The sample game's IPC scenario as a guest thread runs it: its translated code connects to
// "sm:", opens "audren:u" and gets the work-buffer size the service answers, through rt_svc with
// the messages in the thread's own message buffer, and leaves no handle open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audio/audren.h"
#include "core/game_host.h"
#include "core/ipc.h"
#include "core/kernel.h"
#include "core/mem.h"

#include "../sample/sample_game.h"

namespace {

GuestFn g_scenario;
uint64_t g_x0, g_x1, g_sp_before, g_sp_after;
uint32_t g_free_handle_before, g_free_handle_after;

// The lowest free handle: a transfer memory takes it (and gives it back).
uint32_t lowest_free_handle() {
    // Freed by the IPC layer when the handle closes.
    IpcTransferMemory* t = (IpcTransferMemory*)calloc(1, sizeof(IpcTransferMemory));
    const uint32_t h = kern_handle_new(KERN_TMEM, t);
    kern_handle_close(h);
    return h;
}

void guest_main(Cpu* c) {
    g_free_handle_before = lowest_free_handle();
    g_sp_before = c->sp;
    c->x[30] = SAMPLE_SDK_BASE + 0x0200;
    g_scenario(c);
    g_x0 = c->x[0];
    g_x1 = c->x[1];
    g_sp_after = c->sp;
    g_free_handle_after = lowest_free_handle();
}

TEST(IpcSample, GuestOpensAudrenThroughSmAndGetsTheWorkBufferSize) {
    game_host_load();
    mem_init();
    RtModule mods[KEZ_MAX_MODULES];
    const int n = rt_linked_modules(mods, KEZ_MAX_MODULES);
    for (int i = 0; i < n; i++)
        for (uint64_t k = 0; k < mods[i].count; k++)
            if (mods[i].addrs[k] == SAMPLE_SDK_BASE + 0x0400) g_scenario = mods[i].fns[k];
    ASSERT_NE(nullptr, g_scenario) << "the sample game has no IPC scenario";

    testing::internal::CaptureStderr();
    kern_run_on_guest_main(guest_main);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(AUDREN_WORK_BUFFER_SIZE, g_x0) << "failed at step " << g_x1;
    EXPECT_EQ(0u, g_x1);
    EXPECT_EQ(g_sp_before, g_sp_after);
    EXPECT_NE(std::string::npos, err.find("ipc: opened service audren:u")) << err;
    // Both sessions were closed again.
    EXPECT_EQ(g_free_handle_before, g_free_handle_after);
}

}  // namespace
