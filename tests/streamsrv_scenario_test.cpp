// The sample game's browser-player scenario in this process: the stream server runs, a loopback
// browser joins as Player 2 and presses A, and the game, reading npad 1 through its import slots
// on the guest main thread, sees the press and the release. Then the input layer's view of that
// player: neutral once the browser falls silent for 500 ms, not connected once it leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "services/input.h"
#include "kern_util.h"
#include "platform/platform.h"
#include "run_util.h"
#include "stream/stream_host.h"

#include "../sample/sample_game.h"
#include "../sample/stream_scenario.h"

using namespace kt;

namespace {

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

std::atomic<uint64_t> g_clock{0};
// The server reads its clock for each input stored and each read of a held slot's input.
std::atomic<int> g_clock_reads{0};
uint64_t clock_ns() {
    g_clock_reads++;
    return g_clock.load() ? g_clock.load() : plat_now_ns();
}

// Joins as a browser; the socket after the 101 and the hello.
int join_browser() {
    StreamHostInfo i;
    stream_host_info(&i);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)i.port);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
    const std::string req = std::string("GET /ws?code=") + i.code +
                            " HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) head += ch;
    uint8_t hello[5];
    size_t got = 0;
    while (got < 5) {
        ssize_t r = recv(fd, hello + got, 5 - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
    }
    return head.rfind("HTTP/1.1 101", 0) == 0 && got == 5 && hello[2] == 3 && hello[3] == 1 ? fd : -1;
}

// One masked input message: the buttons, sticks at rest.
void send_input(int fd, uint32_t buttons) {
    uint8_t f[2 + 4 + 13] = {0x82, 0x80 | 13, 0, 0, 0, 0, 0x11};
    memcpy(f + 7, &buttons, 4);
    send(fd, f, sizeof f, MSG_NOSIGNAL);
}

TEST(StreamScenario, BrowserPlayerTwoReachesTheGame) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "guest memory under the sanitizer's shadow";
#endif
    ASSERT_TRUE(g_sample);
    cfg_set("INPUT", "none");
    setup();
    StreamHostSeams seams{};
    seams.now_ns = clock_ns;
    stream_host_seams(&seams);
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_LOCAL), 1);
    const int fd = join_browser();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(input_player_connected(1), 1);

    // The browser sends its input every few ms, as its page does: A held until the server has
    // handed its input out many times (the game reads it every 2 ms), then released.
    std::atomic<bool> done{false};
    std::thread browser([&] {
        send_input(fd, 1);
        const int from = g_clock_reads.load();
        while (!done) {
            send_input(fd, g_clock_reads.load() - from < 100 ? 1 : 0);
            plat_sleep_ms(4);
        }
    });
    uint64_t r = ~0ull;
    testing::internal::CaptureStderr();
    on_main([&](Cpu* c) { r = rt_call(c, SCENARIO, 1, SCN_STREAM); });
    const std::string err = testing::internal::GetCapturedStderr();
    done = true;
    browser.join();
    ASSERT_EQ(r, 0u) << "the step that failed\n" << err;
    const StreamAnswers& a =
        *reinterpret_cast<const StreamAnswers*>((uintptr_t)(mem_layout()->heap.base + STREAM_ANSWERS_AT));
    EXPECT_GT(a.released_at, a.pressed_at);
    const size_t pressed = err.find(STREAM_PRESSED);
    ASSERT_NE(pressed, std::string::npos) << err;
    EXPECT_NE(err.find(STREAM_RELEASED, pressed), std::string::npos) << err;

    // A held, then 500 ms of silence: neutral, still connected.
    g_clock = plat_now_ns();
    send_input(fd, 1);
    uint64_t buttons = 0;
    for (int i = 0; i < 10000 && !(buttons & 1); i++) {
        int32_t lx, ly, rx, ry;
        stream_host_remote_poll(1, &buttons, &lx, &ly, &rx, &ry);
        if (!(buttons & 1)) plat_sleep_ms(1);
    }
    ASSERT_EQ(buttons & 1, 1u);
    g_clock += 500000000ull;
    int32_t lx = 1, ly = 1, rx = 1, ry = 1;
    input_poll_player(1, &buttons, &lx, &ly, &rx, &ry);
    EXPECT_EQ(buttons, 0u);
    EXPECT_EQ(lx | ly | rx | ry, 0);
    EXPECT_EQ(input_player_connected(1), 1);

    // The browser leaves: player 2 is not connected any more.
    close(fd);
    for (int i = 0; i < 10000 && input_player_connected(1); i++) plat_sleep_ms(1);
    EXPECT_EQ(input_player_connected(1), 0);
    stream_host_stop();
    EXPECT_TRUE(stream_host_wait_threads(0, 20000000000ull));
    stream_host_seams(nullptr);
}

}  // namespace
