// The Multiplayer tab's browser-streaming section in the headless harness: the selector rows'
// stepping (unavailable encoders skipped both ways, wrapping), the encoder line, the tunnel
// client's install button, the start buttons and the privacy warning for Local Host and WebRTC,
// the status per state and mode, the link hidden until clicked and again after Stop, and "Copied!"
// for 2 s on the layout's clock. The stream host is the test's: its functions are wrapped at link
// time, and so is the GUI's Vulkan drawing.
#include <imgui.h>

#include "menu_harness.h"
#include "menu_render_stub.h"
#include "stream/stream_host.h"
#include "ui/menu_layout.h"
#include "ui/options.h"


namespace {

// The stream host as the section sees it.
StreamHostInfo g_info;
int g_mask, g_active, g_stops, g_installs, g_copy_ok;
const char* g_no_rtc;  // what the host says of WebRTC
std::vector<int> g_started;
std::vector<std::string> g_copies;

}  // namespace

extern "C" void __wrap__Z16stream_host_infoP14StreamHostInfo(StreamHostInfo* out) { *out = g_info; }
extern "C" int __wrap__Z22stream_host_start_modei(int mode) {
    g_started.push_back(mode);
    g_info.state = STREAM_STATE_LOCAL_ONLY;
    g_info.mode = mode;
    g_info.use_cf = 0;
    snprintf(g_info.local_url, sizeof g_info.local_url, "http://127.0.0.1:11455/?code=ABCDEF");
    return 1;
}
extern "C" void __wrap__Z16stream_host_stopv() {
    g_stops++;
    g_info.state = STREAM_STATE_OFF;
}
extern "C" void __wrap__Z22stream_host_codec_infoPiS_(int* mask, int* active) {
    *mask = g_mask;
    *active = g_active;
}
extern "C" const char* __wrap__Z26stream_host_webrtc_missingv() { return g_no_rtc; }
extern "C" int __wrap__Z31stream_host_install_cloudflaredv() { return ++g_installs, 1; }
extern "C" int __wrap__Z21stream_copy_clipboardPKc(const char* text) {
    g_copies.push_back(text);
    return g_copy_ok;
}

namespace {

uint64_t g_now = 1'000'000'000;
int g_saves;
using Item = MenuItemBox;
std::vector<Item> g_items;

const char* const k_hidden = "**************************************** (hidden — click to reveal)";
const char* const k_link = "http://127.0.0.1:11455/?code=ABCDEF";

struct StreamTab : ::testing::Test {
    MenuHarness h;
    std::function<void()> layout = [] {
        g_items.clear();
        layout_menu(1920, 1080, 1.0f);
    };
    void SetUp() override {
        g_info = StreamHostInfo{};
        g_mask = g_active = g_stops = g_installs = g_saves = 0;
        g_no_rtc = nullptr;
        g_copy_ok = 1;
        g_started.clear();
        g_copies.clear();
        cfg_set("KEZ_STREAM_QUALITY", nullptr);
        cfg_set("KEZ_STREAM_CODEC", nullptr);
        LayoutSeams s{};
        s.now = [] { return g_now; };
        s.item = [](const char* label, float x0, float y0, float x1, float y1) {
            g_items.push_back({label, ImVec2(x0, y0), ImVec2(x1, y1)});
        };
        layout_seams(&s);
        OptSeams o{};
        o.now = [] { return g_now; };
        o.save = [] { return ++g_saves, 1; };
        opt_seams(&o);
        *menu_tabs() = MenuTabs{0, 5, 0, false};
        menu_set_open(1);
        h.frames(3, layout);
    }
    void TearDown() override {
        menu_set_open(0);
        h.frame();
        layout_seams(nullptr);
        opt_seams(nullptr);
        cfg_set("KEZ_STREAM_QUALITY", nullptr);
        cfg_set("KEZ_STREAM_CODEC", nullptr);
    }
    // Clicks the n-th item drawn last frame with this text.
    bool click(const std::string& label, int nth = 0) { return menu_click(h, g_items, layout, label, nth); }
    void tap(int key) {
        menu_event_key(key, 1);
        menu_event_key(key, 0);
        h.frames(3, layout);
    }
    static bool drawn(const std::string& label) {
        for (const Item& it : g_items)
            if (it.label == label) return true;
        return false;
    }
    static std::string codec() { return cfg_value("KEZ_STREAM_CODEC"); }
    // Runs frames with the host's record as set.
    void show(int state, int mode) {
        g_info.state = state;
        g_info.mode = mode;
        h.frames(2, layout);
    }
};

TEST(LayoutSelector, StepsModuloTheCountToTheFirstAvailable) {
    const bool none_hw[] = {true, false, false, true};  // auto, AV1, H.264, VP8
    const bool av1[] = {true, true, false, true};
    const bool h264[] = {true, false, true, true};
    const bool nothing[] = {false, false, false, false};
    const bool only_first[] = {true, false, false, false, false};
    const bool middle[] = {false, true, false};
    const struct {
        int idx, dir, count;
        const bool* avail;
        int want;
    } cases[] = {
        {0, +1, 4, none_hw, 3},    {0, -1, 4, none_hw, 3}, {3, +1, 4, none_hw, 0}, {3, -1, 4, none_hw, 0},
        {1, +1, 4, av1, 3},        {3, -1, 4, av1, 1},     {0, +1, 4, h264, 2},    {2, -1, 4, h264, 0},
        {0, -1, 3, nullptr, 2},    {2, +1, 3, nullptr, 0}, {1, -1, 3, nullptr, 0}, {1, +1, 3, middle, 1},
        {0, -1, 4, nothing, -1},   {0, +1, 0, nullptr, -1},
        // four tries at most: with five entries the current one is never reached again
        {0, -1, 5, only_first, -1}, {0, +1, 4, only_first, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layout_selector_step(c.idx, c.dir, c.count, c.avail), c.want)
            << c.idx << " " << c.dir << " " << c.count;
}

// The codec row through its arrows, its box's keys and its list: AV1 and H.264 only with their
// encoders; every change is saved at once.
TEST_F(StreamTab, CodecRowSkipsUnavailableEncodersBothWays) {
    const struct {
        int mask;
        const char* from;
        const char* arrow;
        const char* want;
    } cases[] = {
        {0, "auto", ">", "vp8"}, {0, "vp8", ">", "auto"}, {0, "auto", "<", "vp8"}, {0, "vp8", "<", "auto"},
        {4, "auto", ">", "av1"}, {4, "av1", ">", "vp8"},  {4, "vp8", "<", "av1"},  {2, "auto", ">", "h264"},
        {2, "h264", "<", "auto"}, {6, "av1", ">", "h264"}, {0, "av1", ">", "vp8"},
    };
    for (const auto& c : cases) {
        g_mask = c.mask;
        cfg_set("KEZ_STREAM_CODEC", c.from);
        h.frames(2, layout);
        const int saves = g_saves;
        ASSERT_TRUE(click(c.arrow, 1));  // the second row's
        EXPECT_EQ(codec(), c.want) << c.mask << " " << c.from << " " << c.arrow;
        EXPECT_EQ(g_saves, saves + 1);
    }
    // the quality row wraps over its three entries
    cfg_set("KEZ_STREAM_QUALITY", "performance");
    h.frames(2, layout);
    click("<");
    EXPECT_STREQ(cfg_value("KEZ_STREAM_QUALITY"), "quality");

    // the list: an unavailable entry is not taken, an available one is; then the box's keys
    g_mask = 0;
    cfg_set("KEZ_STREAM_CODEC", "auto");
    h.frames(2, layout);
    ASSERT_TRUE(click("Auto (Recommended)"));
    ASSERT_TRUE(click("AV1 (GPU)", 0));
    EXPECT_EQ(codec(), "auto");
    ASSERT_TRUE(click("VP8 (CPU)", 0));
    EXPECT_EQ(codec(), "vp8");
    tap(MK_RIGHT);  // the box keeps the keyboard after its list closes
    EXPECT_EQ(codec(), "auto");
    tap(MK_PAD_DPAD_LEFT);
    EXPECT_EQ(codec(), "vp8");
}

TEST_F(StreamTab, EncoderLineAndTheTunnelClientsButton) {
    g_mask = 6;
    g_active = 2;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("GPU encoders: AV1=Yes, H.264=Yes | Active: AV1 (GPU)"));
    g_mask = 2;
    g_active = 0;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("GPU encoders: AV1=No, H.264=Yes | Active: VP8 (CPU)"));
    // As on this platform, where no hardware encoder is looked for: none claimed detected.
    g_mask = 0;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("GPU encoders: AV1=No, H.264=No | Active: VP8 (CPU)"));
    EXPECT_FALSE(drawn("Detected GPU encoders: AV1=No, H.264=No | Active: VP8 (CPU)"));

    ASSERT_TRUE(click("Install Cloudflare"));
    EXPECT_EQ(g_installs, 1);
    g_info.cf_installing = 1;
    snprintf(g_info.cf_install_msg, sizeof g_info.cf_install_msg, "Downloading cloudflared...");
    h.frames(2, layout);
    EXPECT_TRUE(drawn("Downloading cloudflared..."));
    EXPECT_FALSE(drawn("Install Cloudflare"));
    ASSERT_TRUE(click("Installing cloudflared..."));  // disabled
    EXPECT_EQ(g_installs, 1);
    g_info.cf_installing = 0;
    g_info.cf_installed = 1;
    h.frames(2, layout);
    EXPECT_FALSE(drawn("Install Cloudflare"));
    EXPECT_FALSE(drawn("Installing cloudflared..."));
}

TEST_F(StreamTab, StatusPerStateAndMode) {
    const struct {
        int state, mode;
        const char* want;
    } cases[] = {
        {STREAM_STATE_OFF, 0, "Status: Offline"},
        {STREAM_STATE_STARTING, STREAM_MODE_CLOUDFLARE, "Status: Starting Cloudflare tunnel..."},
        {STREAM_STATE_STARTING, STREAM_MODE_WEBRTC, "Status: Starting WebRTC + Cloudflare..."},
        {STREAM_STATE_LOCAL_ONLY, STREAM_MODE_LOCAL, "Status: Online (Local Host)"},
        {STREAM_STATE_LOCAL_ONLY, STREAM_MODE_CLOUDFLARE, "Status: Online (Local Host)"},
        {STREAM_STATE_LOCAL_ONLY, STREAM_MODE_WEBRTC, "Status: Online (WebRTC Local)"},
        {STREAM_STATE_LIVE, STREAM_MODE_CLOUDFLARE, "Status: Online (Cloudflare WS)"},
        {STREAM_STATE_LIVE, STREAM_MODE_WEBRTC, "Status: Online (WebRTC UDP)"},
        {STREAM_STATE_ERROR, STREAM_MODE_LOCAL, "Status: Error"},
        {7, STREAM_MODE_WEBRTC, "Status: Error"},
    };
    snprintf(g_info.status_msg, sizeof g_info.status_msg, "Local Host active");
    g_info.clients = 2;
    g_info.frames_sent = 1234;
    g_info.bytes_sent = 3 * 1048576 + 524288;
    for (const auto& c : cases) {
        show(c.state, c.mode);
        EXPECT_TRUE(drawn(c.want)) << c.want;
        const bool running = c.state != STREAM_STATE_OFF;
        EXPECT_EQ(drawn("Detail: Local Host active"), running) << c.want;
        EXPECT_EQ(drawn("Browser Players Connected: 2   |   Frames sent: 1234   |   Data sent: 3.50 MiB"), running);
        EXPECT_EQ(drawn("Stop Streaming Server"), running) << c.want;
        EXPECT_EQ(drawn("Local Host"), !running) << c.want;
    }
}

// Local Host and WebRTC both warn before they start (WebRTC also with the tunnel client there,
// since its peers learn this PC's addresses); Cloudflare starts at once and only with its client.
TEST_F(StreamTab, PrivacyWarningBeforeLocalHostAndWebRtc) {
    ASSERT_TRUE(click("Cloudflare (WebSocket)"));  // disabled without the client
    ASSERT_TRUE(click("Local Host"));
    EXPECT_TRUE(menu_tabs()->modal);
    EXPECT_TRUE(drawn("Warning: Local Host Mode"));
    // Only the tunnel hides the address: the Local Host text must not offer WebRTC for it. Local
    // Host listens on this PC alone: the text says so and claims no address is exposed.
    bool this_pc = false;
    for (const Item& it : g_items) {
        EXPECT_EQ(it.label.find("or WebRTC to hide"), std::string::npos) << it.label;
        EXPECT_EQ(it.label.find("exposed"), std::string::npos) << it.label;
        this_pc |= it.label.find("serves this PC only") != std::string::npos;
    }
    EXPECT_TRUE(this_pc);
    EXPECT_TRUE(g_started.empty());
    ASSERT_TRUE(click("OK"));
    EXPECT_EQ(g_started, std::vector<int>{STREAM_MODE_LOCAL});
    EXPECT_FALSE(menu_tabs()->modal);
    EXPECT_FALSE(drawn("OK"));

    g_info = StreamHostInfo{};
    g_info.cf_installed = 1;
    h.frames(2, layout);
    ASSERT_TRUE(click("WebRTC (Low Latency UDP)"));
    EXPECT_TRUE(menu_tabs()->modal);
    EXPECT_TRUE(drawn("Warning: WebRTC Mode"));
    bool says_addresses = false;
    for (const Item& it : g_items) says_addresses |= it.label.find("learn this PC's IP addresses") != std::string::npos;
    EXPECT_TRUE(says_addresses);
    tap(MK_ESCAPE);  // closes the warning, not the menu
    EXPECT_TRUE(menu_is_open());
    EXPECT_FALSE(drawn("Warning: WebRTC Mode"));
    ASSERT_TRUE(click("WebRTC (Low Latency UDP)"));
    ASSERT_TRUE(click("Cancel"));
    EXPECT_EQ(g_started.size(), 1u);
    ASSERT_TRUE(click("WebRTC (Low Latency UDP)"));
    ASSERT_TRUE(click("OK"));
    EXPECT_EQ(g_started, (std::vector<int>{STREAM_MODE_LOCAL, STREAM_MODE_WEBRTC}));

    g_info = StreamHostInfo{};
    g_info.cf_installed = 1;
    h.frames(2, layout);
    ASSERT_TRUE(click("Cloudflare (WebSocket)"));
    EXPECT_EQ(g_started.back(), STREAM_MODE_CLOUDFLARE);
    EXPECT_FALSE(menu_tabs()->modal);
}

// A build without WebRTC (the Windows program) shows its button off with the host's reason beside
// the buttons: a click neither warns nor starts anything, and the other modes start as ever.
TEST_F(StreamTab, WebRtcUnavailableShowsWhyAndStartsNothing) {
    g_no_rtc = "not part of this build (no WebRTC library for Windows)";
    g_info.cf_installed = 1;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("WebRTC unavailable: not part of this build (no WebRTC library for Windows)"));
    ASSERT_TRUE(click("WebRTC (Low Latency UDP)"));
    EXPECT_FALSE(menu_tabs()->modal);
    EXPECT_FALSE(drawn("Warning: WebRTC Mode"));
    EXPECT_TRUE(g_started.empty());
    ASSERT_TRUE(click("Local Host"));
    ASSERT_TRUE(click("OK"));
    EXPECT_EQ(g_started, std::vector<int>{STREAM_MODE_LOCAL});
    // A running stream shows the Stop button alone.
    EXPECT_FALSE(drawn("WebRTC unavailable: not part of this build (no WebRTC library for Windows)"));
    g_info = StreamHostInfo{};
    g_info.cf_installed = 1;
    g_no_rtc = nullptr;
    h.frames(2, layout);
    EXPECT_FALSE(drawn("WebRTC unavailable: not part of this build (no WebRTC library for Windows)"));
    ASSERT_TRUE(click("WebRTC (Low Latency UDP)"));
    EXPECT_TRUE(drawn("Warning: WebRTC Mode"));
}

TEST_F(StreamTab, LinkHiddenUntilClickedAndAgainAfterStop) {
    __wrap__Z22stream_host_start_modei(STREAM_MODE_LOCAL);
    h.frames(2, layout);
    EXPECT_TRUE(drawn("Local Host Link (click field to reveal):"));
    EXPECT_TRUE(drawn(k_hidden));
    EXPECT_FALSE(drawn(k_link));
    ASSERT_TRUE(click(k_hidden));
    EXPECT_TRUE(drawn(k_link));
    EXPECT_TRUE(drawn("Local Host Link (click field to hide):"));
    ASSERT_TRUE(click(k_link));
    EXPECT_TRUE(drawn(k_hidden));
    ASSERT_TRUE(click(k_hidden));
    ASSERT_TRUE(click("Stop Streaming Server"));
    EXPECT_EQ(g_stops, 1);
    __wrap__Z22stream_host_start_modei(STREAM_MODE_LOCAL);
    h.frames(2, layout);
    EXPECT_TRUE(drawn(k_hidden));

    // the tunnel's link, and the wait for it
    g_info.use_cf = 1;
    g_info.mode = STREAM_MODE_CLOUDFLARE;
    g_info.state = STREAM_STATE_STARTING;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("Waiting for trycloudflare.com tunnel URL..."));
    EXPECT_FALSE(drawn(k_hidden));
    snprintf(g_info.public_url, sizeof g_info.public_url, "https://abc-def.trycloudflare.com/?code=ABCDEF");
    g_info.state = STREAM_STATE_LIVE;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("Cloudflare Link (click field to reveal):"));
    ASSERT_TRUE(click(k_hidden));
    EXPECT_TRUE(drawn("https://abc-def.trycloudflare.com/?code=ABCDEF"));
}

// "Copied!" for 2 s on the layout's clock after a copy that worked; the link itself is copied,
// also while hidden.
TEST_F(StreamTab, CopiedShowsForTwoSeconds) {
    __wrap__Z22stream_host_start_modei(STREAM_MODE_LOCAL);
    g_copy_ok = 0;
    h.frames(2, layout);
    ASSERT_TRUE(click("Copy Link"));
    EXPECT_EQ(g_copies, std::vector<std::string>{k_link});
    EXPECT_TRUE(drawn("Copy Link"));
    g_copy_ok = 1;
    ASSERT_TRUE(click("Copy Link"));
    EXPECT_EQ(g_copies.size(), 2u);
    EXPECT_TRUE(drawn("Copied!"));
    g_now += 1'900'000'000ull;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("Copied!"));
    g_now += 200'000'000ull;
    h.frames(2, layout);
    EXPECT_TRUE(drawn("Copy Link"));
    EXPECT_FALSE(drawn("Copied!"));
}

}  // namespace
