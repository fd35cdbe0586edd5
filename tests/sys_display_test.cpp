// The graphics driver, video-interface and NVN loader overrides: every row's mangled name against
// its signature, the objects and their refusals, the vsync event bound through the sample SDK's
// own system-event functions on the kernel tests' guest main thread, the buffer resolution by
// output lines, the HDR answers and the fatal stops.
#include <gtest/gtest.h>

#include <cstring>

#include "base/cfg.h"
#include "core/hostfn.h"
#include "kern_util.h"
#include "nvn/nvn.h"
#include "nvn/ov_gfx.h"
#include "services/ov_resolution.h"
#include "override_util.h"

#include "../sample/sample_game.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace sys_display_test {

namespace {

// The comma expression sets both flags during static initialisation, before any test body runs,
// and leaves 1 in g_sample, which the vsync binding test asserts.
const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

// Each C++ entry point is looked up by its full mangled symbol, so a wrong length prefix or
// substitution would name another function; the rows test checks the spelling by demangling it.
const char* const INIT_GRAPHICS = "_ZN2nv18InitializeGraphicsEPvm";
const char* const INIT_CHECK = "_ZN2nv9InitCheckEv";
const char* const VI_INIT = "_ZN2nn2vi10InitializeEv";
const char* const OPEN = "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE";
const char* const LAYER = "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE";
const char* const WINDOW = "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE";
const char* const VSYNC = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";
const char* const LOADER = "nvnBootstrapLoader";
const char* const HDR = "_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE";
const char* const PAPER = "_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE";
const char* const VRR = "_ZN2nn2vi24QueryDisplayVrrSupportedEPbPKNS0_7DisplayE";
const char* const BUFFER = "_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE";

// Overrides take their arguments as 64-bit register values, so a host pointer is passed as its
// integer address and they write straight into the test's locals.
template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// All four arguments are passed each time, so one left out arrives as 0. Tests that give only an
// output pointer are therefore also passing a null display.
uint64_t call(const char* sym, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    return call_override(sym, {a0, a1, a2, a3}, SAMPLE_MAIN_BASE + 0x210);
}

// Nothing here frees the object, so each call yields a different address, which the limit test
// needs. setup() runs again on every call and must tolerate that.
uint64_t new_event_object() {
    setup();
    return (uint64_t)(uintptr_t)mem_kernel_alloc(SAMPLE_SE_SIZE, 16);
}

TEST(SysDisplayRows, NamesDemangleToTheirSignatures) {
    const struct {
        const char* sym;
        const char* sig;
    } rows[] = {
        {INIT_GRAPHICS, "nv::InitializeGraphics(void*, unsigned long)"},
        {INIT_CHECK, "nv::InitCheck()"},
        {VI_INIT, "nn::vi::Initialize()"},
        {OPEN, "nn::vi::OpenDefaultDisplay(nn::vi::Display**)"},
        {LAYER, "nn::vi::CreateLayer(nn::vi::Layer**, nn::vi::Display*)"},
        {WINDOW, "nn::vi::GetNativeWindow(void**, nn::vi::Layer*)"},
        {VSYNC, "nn::vi::GetDisplayVsyncEvent(nn::os::SystemEventType*, nn::vi::Display*)"},
        {HDR, "nn::vi::QueryDisplayHdrStatus(bool*, nn::vi::HdrOutputFormat*, unsigned short*, nn::vi::Display const*)"},
        {PAPER, "nn::vi::QueryDisplayHdrPaperWhite(unsigned short*, nn::vi::Display const*)"},
        {VRR, "nn::vi::QueryDisplayVrrSupported(bool*, nn::vi::Display const*)"},
        {BUFFER, "nn::vi::QueryDisplayBufferMaxResolution(nn::vi::BufferMaxResolution*, nn::vi::Display const*)"},
        {"_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", "nn::vi::CloseDisplay(nn::vi::Display*)"},
        {"_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", "nn::vi::DestroyLayer(nn::vi::Layer*)"},
        {"_ZN2nn2vi8FinalizeEv", "nn::vi::Finalize()"},
        {"_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", "nn::vi::SetDisplayVrrCapability(nn::vi::Display*, bool)"},
    };
    for (const auto& r : rows) expect_override_row(r.sym, r.sig);
    // A C symbol: it binds by its plain name.
    EXPECT_NE(hostfn_override(LOADER), nullptr);
}

// Has to run while the process has not yet called VI_INIT, so it stands ahead of the tests that
// do. The OPEN call is the telling one: its output pointer is valid, yet it is refused and the
// output stays 0.
TEST(SysDisplay, VsyncEventBeforeInitializeIsRefused) {
    uint8_t ev[64] = {};
    EXPECT_EQ(call(VSYNC, p(ev), 0), VI_RESULT_UNAVAILABLE);
    uint64_t display = 0;
    EXPECT_EQ(call(OPEN, p(&display)), VI_RESULT_UNAVAILABLE);
    EXPECT_EQ(display, 0u);
}

TEST(SysDisplay, ObjectsAreMadeOnceAndCheckedWhereTheyComeBack) {
    setup();
    call(VI_INIT);
    uint64_t display = 0, display2 = 0, layer = 0, window = 0;
    EXPECT_EQ(call(OPEN, p(&display)), 0u);
    // A second initialisation must not replace the objects: the display opened after it has to
    // equal the first.
    call(VI_INIT);
    EXPECT_EQ(call(OPEN, p(&display2)), 0u);
    EXPECT_EQ(display, display2) << "made once";
    EXPECT_EQ(display % 16, 0u);
    EXPECT_EQ(call(OPEN, 0), VI_RESULT_UNAVAILABLE);
    // display + 16 is still aligned to 16, so an alignment check alone would let it through; the
    // handle itself has to match.
    EXPECT_EQ(call(LAYER, p(&layer), display + 16), VI_RESULT_UNAVAILABLE);
    EXPECT_EQ(layer, 0u);
    EXPECT_EQ(call(LAYER, p(&layer), display), 0u);
    // Handles of different kinds are not interchangeable: a display is refused where a layer is
    // expected, and below a layer where the display is.
    EXPECT_EQ(call(WINDOW, p(&window), display), VI_RESULT_UNAVAILABLE);
    EXPECT_EQ(call(WINDOW, p(&window), layer), 0u);
    EXPECT_NE(layer, display);
    EXPECT_NE(window, layer);
    EXPECT_NE(window, 0u);
    EXPECT_EQ(call(VSYNC, 0, display), VI_RESULT_UNAVAILABLE);
    EXPECT_EQ(call(VSYNC, p(&window), layer), VI_RESULT_UNAVAILABLE);
}

TEST(SysDisplay, VsyncEventIsBoundWithAutomaticClear) {
    ASSERT_TRUE(g_sample);
    setup();
    call(VI_INIT);
    uint64_t display = 0;
    call(OPEN, p(&display));
    const uint64_t ev = new_event_object();
    // Goes through guest_call, not call, because binding runs the sample's own event functions,
    // which need the guest main thread.
    EXPECT_EQ(guest_call(VSYNC, ev, display), 0u);
    EXPECT_EQ(guest_call(VSYNC, ev, display), 0u) << "the same event again";
    // The counter lives in the event object and is raised by the sample's creation function. It
    // reads 1 after two calls, so the repeat succeeded without creating the event again.
    EXPECT_EQ(1u, *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_CREATES));
    EXPECT_EQ(1u, *(volatile uint8_t*)(uintptr_t)(ev + SAMPLE_SE_CLEAR)) << "automatic clear";
}

// Passes i = 0 to 15 fill the 16 places and i = 16 stops with code 70. Every pass needs a fresh
// object, since repeating one event creates nothing new. Setup sits inside the statement so that
// it happens in the child process, leaving the parent's display state alone.
TEST(SysDisplayDeathTest, SeventeenVsyncEventsStop) {
    EXPECT_EXIT(
        {
            setup();
            call(VI_INIT);
            uint64_t display = 0;
            call(OPEN, p(&display));
            for (int i = 0; i < 17; ++i) guest_call(VSYNC, new_event_object(), display);
        },
        testing::ExitedWithCode(70), "FATAL: gfx: more than 16 vsync events");
}

// Address and size must be both set or both zero; each half alone is fatal. The pair 0, 0 is
// accepted, as InitCheckPassesAfterInitializeGraphics shows.
TEST(SysDisplayDeathTest, GraphicsMemoryWithoutSizeStops) {
    EXPECT_EXIT(call(INIT_GRAPHICS, 0x1000, 0), testing::ExitedWithCode(70),
                "FATAL: nv::InitializeGraphics: graphics work memory 0x1000 with size 0");
    EXPECT_EXIT(call(INIT_GRAPHICS, 0, 0x1000), testing::ExitedWithCode(70),
                "FATAL: nv::InitializeGraphics: graphics work memory 0 with size 0x1000");
}

// The child starts without graphics set up because gtest runs suites named *DeathTest before the
// others. The expected text is a regular expression, hence the escaped parentheses and .* for the
// caller's address.
TEST(SysDisplayDeathTest, InitCheckBeforeInitializeGraphicsStops) {
    EXPECT_EXIT(call(INIT_CHECK), testing::ExitedWithCode(70),
                "FATAL: nv::InitCheck from .*: graphics are not initialised \\(no nv::InitializeGraphics yet\\)");
}

// There is no result to compare: a failed check would end the process, so returning is the pass.
// The 0, 0 call in between must not undo the earlier initialisation.
TEST(SysDisplay, InitCheckPassesAfterInitializeGraphics) {
    uint8_t work[64];
    call(INIT_GRAPHICS, p(work), sizeof work);
    call(INIT_CHECK);
    call(INIT_GRAPHICS, 0, 0);
    call(INIT_CHECK);
}

// The answer steps up at 1080, 1440 and 2160 lines, and each step is tested on both sides: 1439
// still gives 1, 1440 gives 2. Above 2160 it stays 3.
TEST(SysDisplay, BufferMaxResolutionByOutputLines) {
    const struct {
        int lines;
        uint32_t v;
    } cases[] = {{720, 0}, {1079, 0}, {1080, 1}, {1439, 1}, {1440, 2}, {2159, 2}, {2160, 3}, {4320, 3}};
    for (const auto& c : cases) {
        res_test_reset(c.lines);
        uint32_t v = 99;
        EXPECT_EQ(call(BUFFER, p(&v)), 0u);
        EXPECT_EQ(v, c.v) << c.lines;
    }
    EXPECT_EQ(call(BUFFER, 0), 0u);
}

// The nits as the picture reads them (one range and one default each, the settings table's): a
// value past the range brought to its bound, one that is no number the default.
TEST(SysDisplay, HdrAnswersFollowTheSettings) {
    // The rows fix the bounds: peak 399 becomes 400 and 10001 becomes 10000, white 79 becomes 80
    // and 1001 becomes 500. With HDR off the peak reads 0 despite its setting, while paper white
    // still follows its own. "nan" counts as no number, although C's float parsers accept it.
    const struct {
        const char *hdr, *peak, *white;
        uint8_t on;
        int32_t format;
        uint16_t peak_out, white_out;
    } cases[] = {
        {"0", "4000", "300", 0, 0, 0, 300},
        {"1", "4000", "500", 1, 1, 4000, 500},
        {"1", "399", "79", 1, 1, 400, 80},
        {"1", "10001", "1001", 1, 1, 10000, 500},
        {"1", "abc", "nan", 1, 1, 1000, 115},
    };
    for (const auto& c : cases) {
        cfg_set("HDR", c.hdr);
        cfg_set("HDR_PEAK_NITS", c.peak);
        cfg_set("HDR_PAPER_WHITE", c.white);
        // No row expects 9, so an output the call failed to write shows up as a mismatch.
        uint8_t on = 9;
        int32_t format = 9;
        uint16_t peak = 9, white = 9;
        EXPECT_EQ(call(HDR, p(&on), p(&format), p(&peak)), 0u);
        EXPECT_EQ(call(HDR, 0, 0, 0), 0u);
        EXPECT_EQ(call(PAPER, p(&white)), 0u);
        EXPECT_EQ(on, c.on) << c.hdr;
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(peak, c.peak_out) << c.peak;
        EXPECT_EQ(white, c.white_out) << c.white;
    }
    uint8_t vrr = 9;
    EXPECT_EQ(call(VRR, p(&vrr)), 0u);
    EXPECT_EQ(vrr, 0);
}

TEST(SysDisplay, BootstrapLoaderAnswersTheProcedureTable) {
    const char name[] = "nvnDeviceGetProcAddress";
    EXPECT_EQ(call(LOADER, p(name)), nvn_proc_address(name));
    // A null name is not refused: it gets the same answer as a lookup of the literal text
    // "(null)".
    EXPECT_EQ(call(LOADER, 0), nvn_proc_address("(null)"));
}

}  // namespace

}  // namespace sys_display_test
