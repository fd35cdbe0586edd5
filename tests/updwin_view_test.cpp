// The updater's window on every system, through its own interface (the SDL window on Linux,
// Win32's controls on Windows): the notes, the status, the percentage and the bar as the worker's
// reports set them, and a close while the worker runs, held until its last report; and the program
// with its window: the failure's box (the seamed program prints it in place of the dialog) and a
// run that reports in the window only. Where no window can be opened (no display named, or Wine
// without one) these tests skip themselves, saying why.
#include <string>
#include <vector>

#include "upd_files.h"
#include "upd_window.h"
#include "updater_util.h"

namespace {

using namespace upd_test;

const char* const k_no_window = "no window can be opened here (no display)";

// The display the window goes to, passed on to the programs run ("" where the system needs none).
std::string display_env() {
    char d[256];
    return plat_getenv("DISPLAY", d, sizeof d) ? std::string("DISPLAY=") + d : "";
}

class UpdWinIface : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kez-updwin-view-" + std::to_string(plat_process_id()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        upd_win_shut();
        fs::remove_all(dir);
    }
    ::UpdWinView view() {
        ::UpdWinView v;
        upd_win_view(&v);
        return v;
    }
};

TEST_F(UpdWinIface, TheReportsSetTheStatusThePercentageAndTheBar) {
    const fs::path notes = dir / "notes.txt";
    const std::string text = "KEZ Vantor 1.2\r\n\r\n- Faster shader translation.\r\n- Saves are kept while updating.\r\n";
    spit(notes, text);
    if (upd_win_open(u8(notes).c_str()) != 0) GTEST_SKIP() << k_no_window;
    UpdWinView v = view();
    EXPECT_EQ(v.notes, text);
    EXPECT_EQ(v.status, "Starting update...");
    EXPECT_EQ(v.percent, "0%");
    EXPECT_EQ(v.bar, 0);
    EXPECT_GE(v.visible, 1);
    upd_win_post_progress(46, "Translating shaders...");
    EXPECT_FALSE(upd_win_pump());
    v = view();
    EXPECT_EQ(v.status, "Translating shaders...");
    EXPECT_EQ(v.percent, "46%");
    EXPECT_EQ(v.bar, 460);
    // No text: an empty status; past 100: clamped.
    upd_win_post_progress(140, nullptr);
    upd_win_pump();
    v = view();
    EXPECT_EQ(v.status, "");
    EXPECT_EQ(v.percent, "100%");
    EXPECT_EQ(v.bar, 1000);
    upd_win_post_done();
    EXPECT_TRUE(upd_win_pump());
    EXPECT_FALSE(upd_win_closing());
}

TEST_F(UpdWinIface, ACloseWhileTheWorkerRunsIsHeldSaysSoAndTheWorkersLastReportEndsIt) {
    if (upd_win_open(nullptr) != 0) GTEST_SKIP() << k_no_window;
    EXPECT_EQ(view().notes, k_upd_default_notes);
    static PlatEvent reported, release;
    static std::atomic<bool> worker_saw_close;
    plat_event_init(&reported, 1, 0);
    plat_event_init(&release, 1, 0);
    worker_saw_close = false;
    PlatThread* worker = plat_thread_new(
        [](void*) {
            upd_win_post_progress(25, "Preparing update...");
            plat_event_set(&reported);
            plat_event_wait(&release);
            worker_saw_close = upd_win_closing();
            upd_win_post_progress(60, "Translating shaders...");
            upd_win_post_progress(61, nullptr);
            upd_win_post_done();
        },
        nullptr, "worker");
    ASSERT_NE(worker, nullptr);
    plat_event_wait(&reported);
    EXPECT_FALSE(upd_win_closing());
    upd_win_close();
    EXPECT_FALSE(upd_win_pump());
    UpdWinView v = view();
    EXPECT_TRUE(v.closing);
    EXPECT_FALSE(v.done);
    EXPECT_EQ(v.status, k_upd_closing);
    EXPECT_EQ(v.percent, "25%");
    plat_event_set(&release);
    upd_win_run();
    plat_thread_join(worker);
    EXPECT_TRUE(worker_saw_close);
    v = view();
    EXPECT_TRUE(v.done);
    EXPECT_EQ(v.status, k_upd_closing);
    EXPECT_EQ(v.percent, "61%");
    EXPECT_EQ(v.bar, 610);
    // After the last report a close does nothing more.
    upd_win_close();
    EXPECT_EQ(view().status, k_upd_closing);
}

// updater-seamed run with its window.
TEST_F(UpdWinIface, TheProgramReportsInItsWindowAndItsFailureInItsBox) {
    if (upd_win_open(nullptr) != 0) GTEST_SKIP() << k_no_window;
    upd_win_shut();
    std::vector<std::string> env;
    if (!display_env().empty()) env.push_back(display_env());
    const fs::path failing = dir / "failing", passing = dir / "passing";
    write_zip(failing / "temp" / "update.zip", {{"readme", "no installer"}});
    write_zip(passing / "temp" / "update.zip", {{"kez-runtime-manifest.json", "{}"}, {"data", "new"}});
    spit(passing / k_upd_runtime, fake_program(), 0755);
    Listener relaunched;
    env.push_back(relaunched.env());
    auto args = [](const fs::path& d) {
        return std::vector<std::string>{"--dest", u8(d), "--zip", u8(d / "temp" / "update.zip")};
    };

    Outcome r = run(seamed_path(), args(failing), env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("seam: box error KEZ Vantor Updater\nInstaller not found inside update archive.\n\nYour saves "
                         "(profile/), settings (kez.ini), and game files were NOT modified.\nseam: box end\n"),
              std::string::npos)
        << r.err;

    r = run(seamed_path(), args(passing), env);
    EXPECT_EQ(r.code, 0) << r.err;
    // The window had the reports; standard error none, and no box.
    EXPECT_EQ(progress_of(r.err), std::vector<std::string>{}) << r.err;
    EXPECT_EQ(r.err.find("seam: box"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(passing / "data"), "new");
    const std::string log = slurp(passing / "logs" / "updater.log");
    EXPECT_NE(log.find("[55%] Applying fast runtime update...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[100%] Relaunching KEZ Vantor...\n"), std::string::npos) << log;
    // Its sleep before the relaunch, with a window to see it in.
    EXPECT_NE(r.err.find("seam: sleep 300\n"), std::string::npos) << r.err;
    Listener::wait_for_reporter(relaunched.line());
}

}  // namespace
