// The release check of the Windows program under Wine, against the tests' loopback HTTPS server
// (updcheck_server.py, its certificate trusted through KEZ_UPDATE_CA_FILE), started with the
// certificate by tests/windows_updcheck.sh: the feed over WinHTTP and the Windows package it
// publishes, a feed the system's store does not trust, downloads that fail, the hand-over to a
// copy of kez-updater.exe (this program, which notes what it was started with), and the release
// page handed to the shell's open call (Wine's browser launcher, pointed at a program of the test's
// own through Wine's settings). The tests wait on the module's change callback, never on time.
//
// From the script, in the environment: KEZ_TEST_SERVER_ROOT (the server's folder), KEZ_TEST_SERVER_PORT
// and KEZ_TEST_SERVER_PLAIN_PORT, KEZ_TEST_CA (the certificate), KEZ_TEST_BROWSER (a Linux program
// that notes the addresses it is given in KEZ_TEST_OPENED). A Windows-only test tool
// (tests/windows.cmake).
#include <windows.h>
// Windows' resource type of that name, unused here; the runtime's version is rt.h's.
#undef RT_VERSION

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "base/rt.h"
#include "base/sha256.h"
#include "platform/platform.h"
#include "ui/update_check.h"

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string sha_of(const std::string& bytes) {
    uint8_t d[32];
    char hex[65];
    rt_sha256(bytes.data(), bytes.size(), d);
    sha256_hex(d, hex);
    return std::string("sha256:") + hex;
}

// What the module reports: every change wakes the waiters.
std::mutex g_mu;
std::condition_variable g_cv;
int g_changes;
int g_saves;

void on_change() {
    std::lock_guard<std::mutex> l(g_mu);
    g_changes++;
    g_cv.notify_all();
}

// Waits (at most a minute, which only bounds a hang) until pred holds over the shared state.
bool wait_for(const std::function<bool(const UpdateInfo&)>& pred) {
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, std::chrono::seconds(60), [&] {
        UpdateInfo i;
        update_check_status(&i);
        return pred(i);
    });
}

struct WinRelease : ::testing::Test {
    fs::path root = env("KEZ_TEST_SERVER_ROOT");
    fs::path dir;  // the executable's folder as the module sees it
    std::string dir_s;
    std::map<std::string, std::string> routes;  // path -> its reply as JSON

    void use_exe_dir(const fs::path& folder) {
        dir = folder;
        fs::remove_all(dir);
        fs::create_directories(dir);
        dir_s = dir.string();
        UpdateSeams s{};
        s.exe_dir = dir_s.c_str();
        s.settings_save = [] { return ++g_saves, 1; };
        s.changed = on_change;
        update_check_seams(&s);
    }
    void SetUp() override {
        ASSERT_FALSE(root.empty()) << "run by tests/windows_updcheck.sh";
        update_check_reset();
        g_saves = 0;
        use_exe_dir(root / ("exe-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())));
        cfg_set("KEZ_UPDATE_HOST", ("localhost:" + env("KEZ_TEST_SERVER_PORT")).c_str());
        cfg_set("KEZ_UPDATE_OWNER", "o");
        cfg_set("KEZ_UPDATE_CA_FILE", env("KEZ_TEST_CA").c_str());
        cfg_set("KEZ_UPDATE_CHECK", nullptr);
        cfg_set("KEZ_UPDATE_TEST_TAG", nullptr);
    }
    void TearDown() override { update_check_seams(nullptr); }

    std::string base() const { return "https://localhost:" + env("KEZ_TEST_SERVER_PORT"); }
    void route(const std::string& path, const std::string& reply) {
        routes[path] = reply;
        std::string j = "{";
        for (const auto& [p, r] : routes) j += (j.size() > 1 ? "," : "") + ("\"" + p + "\":" + r);
        put(root / "routes.json.part", j + "}");
        fs::rename(root / "routes.json.part", root / "routes.json");
    }
    // A feed for repository repo holding text, served at its address.
    void feed(const std::string& repo, const std::string& text) {
        put(root / (repo + ".json"), text);
        route("/repos/o/" + repo + "/releases/latest", "{\"file\":\"" + repo + ".json\"}");
    }
    // Runs the check on repository repo and waits for it to end (its worker reports once).
    UpdateInfo check(const std::string& repo) {
        update_check_reset();
        cfg_set("KEZ_UPDATE_REPO", repo.c_str());
        int before;
        {
            std::lock_guard<std::mutex> l(g_mu);
            before = g_changes;
        }
        update_check_start();
        {
            std::unique_lock<std::mutex> l(g_mu);
            EXPECT_TRUE(g_cv.wait_for(l, std::chrono::seconds(60), [&] { return g_changes > before; }));
        }
        UpdateInfo i;
        update_check_status(&i);
        return i;
    }
    // This program as the updater beside the executable.
    void place_updater() {
        wchar_t self[MAX_PATH];
        ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
        fs::copy_file(self, dir / "kez-updater.exe", fs::copy_options::overwrite_existing);
    }
};

std::string asset(const std::string& name, uint64_t size, const std::string& digest, const std::string& at) {
    std::string a = "{\"name\":\"" + name + "\",\"size\": " + std::to_string(size);
    if (!digest.empty()) a += ",\"digest\":\"" + digest + "\"";
    return a + ",\"browser_download_url\" : \"" + at + "/" + name + "\"}";
}

std::string release(const std::string& tag, const std::string& assets, const std::string& extra = "") {
    return "{\"tag_name\":\"" + tag + "\",\"html_url\":\"https://example.invalid/r/" + tag + "\"" + extra +
           ",\"assets\":[" + assets + "]}";
}

const std::string D1 = "sha256:" + std::string(64, 'a');

TEST_F(WinRelease, TheFeedOverWinHttpNamesTheWindowsPackage) {
    const std::string linux_full = asset("KEZ-Vantor-Linux-x64.zip", 100, D1, "https://h/d"),
                      full = asset("KEZ-Vantor-Windows-x64.zip", 300, D1, "https://h/d"),
                      rt = asset("KEZ-Runtime-1.1-Windows-x64.zip", 200, D1, "https://h/d");
    const struct {
        const char* name;
        std::string text;
        bool game_lib;  // kez-game.dll beside the executable: the runtime package is enough
        bool trusted;   // the test's certificate given; else the system's store, which refuses it
        int available;
        const char* download;
    } rows[] = {
        {"both", release("v1.1", linux_full + "," + rt + "," + full), true, true, 1,
         "https://h/d/KEZ-Runtime-1.1-Windows-x64.zip"},
        {"full", release("v1.1", linux_full + "," + rt + "," + full), false, true, 1,
         "https://h/d/KEZ-Vantor-Windows-x64.zip"},
        {"linuxonly", release("v1.1", linux_full), true, true, 1, ""},
        {"untrusted", release("v1.1", full), false, false, 0, ""},
    };
    place_updater();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        feed(r.name, r.text);
        if (r.game_lib) put(dir / "kez-game.dll", "lib");
        cfg_set("KEZ_UPDATE_CA_FILE", r.trusted ? env("KEZ_TEST_CA").c_str() : nullptr);
        const UpdateInfo i = check(r.name);
        fs::remove(dir / "kez-game.dll");
        EXPECT_EQ(i.available, r.available);
        EXPECT_STREQ(i.tag, r.available ? "v1.1" : "");
        EXPECT_STREQ(i.download_url, r.download);
        EXPECT_EQ(update_check_can_install(), r.download[0] != 0);
        if (r.available) {
            EXPECT_STREQ(i.url, "https://example.invalid/r/v1.1");
        }
    }
    // Without the updater beside the executable nothing can be installed.
    cfg_set("KEZ_UPDATE_CA_FILE", env("KEZ_TEST_CA").c_str());
    feed("again", release("v1.1", full));
    ASSERT_EQ(check("again").available, 1);
    EXPECT_EQ(update_check_can_install(), 1);
    fs::remove(dir / "kez-updater.exe");
    EXPECT_EQ(update_check_can_install(), 0);
}

// A package listed by the feed, served by the reply given.
struct Pkg {
    const char* name;
    std::string reply;
    std::string digest;
    bool updater;  // kez-updater.exe beside the executable
    const char* error;
};

TEST_F(WinRelease, FailedDownloadsLeaveNoPackage) {
    const std::string bytes(2000, 'k');
    put(root / "p2000", bytes);
    put(root / "p3000", std::string(3000, 'k'));
    const std::string good = sha_of(bytes);
    const std::string to_http = "http://localhost:" + env("KEZ_TEST_SERVER_PLAIN_PORT") + "/pkg/plain";
    const Pkg rows[] = {
        {"noupdater", "{\"file\":\"p2000\"}", good, false, "kez-updater.exe not found next to kez-vantor.exe."},
        {"notfound", "{\"status\":404}", good, true, "Download failed (HTTP error)."},
        {"empty", "{}", good, true, "Download interrupted."},
        // past the size the feed lists, without a length: the body ends when the connection does
        {"long", "{\"file\":\"p3000\",\"length\":null}", good, true, "Download interrupted."},
        {"tohttp", "{\"status\":302,\"location\":\"" + to_http + "\"}", good, true, "Download failed (HTTP error)."},
        {"cut", "{\"file\":\"p2000\",\"send\":1000}", good, true, "Download interrupted."},
        {"wrongdigest", "{\"file\":\"p2000\"}", sha_of(bytes + "x"), true, "Downloaded package failed verification."},
    };
    route("/pkg/plain", "{\"file\":\"p2000\"}");
    for (const Pkg& p : rows) {
        SCOPED_TRACE(p.name);
        fs::remove(dir / "kez-updater.exe");
        if (p.updater) place_updater();
        const std::string name = std::string(p.name) + "-Windows-x64.zip";
        route("/pkg/" + name, p.reply);
        feed(p.name, release("v2.0.0", asset(name, 2000, p.digest, base() + "/pkg")));
        ASSERT_EQ(check(p.name).available, 1);
        fs::create_directories(dir / "temp");
        put(dir / "temp" / "update.zip", "old");
        update_check_start_install();
        ASSERT_TRUE(wait_for([](const UpdateInfo& i) { return i.state == 3; }));
        UpdateInfo i;
        update_check_status(&i);
        EXPECT_STREQ(i.error, p.error);
        // (Without the updater nothing was fetched, and the old file stays.)
        EXPECT_EQ(fs::exists(dir / "temp" / "update.zip"), !p.updater);
        EXPECT_EQ(g_saves, 0) << "no hand-over began";
    }
    EXPECT_EQ(slurp(root / "requests.log").find("/pkg/plain"), std::string::npos) << "no request in the clear";
}

TEST_F(WinRelease, HandOverStartsTheUpdaterCopyWithItsArguments) {
    // a folder with a space and a quote-free name (Windows has no quotes in file names)
    use_exe_dir(root / "exe dir of the hand-over");
    place_updater();
    const fs::path out = root / "updater-saw.txt";
    fs::remove(out);
    SetEnvironmentVariableW(L"KEZ_TEST_UPDATER_OUT", out.wstring().c_str());
    const std::string bytes = "PK package bytes";
    put(root / "handover.zip", bytes);
    route("/pkg/handover.zip", "{\"file\":\"handover.zip\"}");
    // the package's address redirects, https to https
    route("/pkg/h-Windows-x64.zip", "{\"status\":302,\"location\":\"" + base() + "/pkg/handover.zip\"}");
    feed("handover", release("v1.1", "{\"size\":" + std::to_string(bytes.size()) + ",\"digest\":\"" + sha_of(bytes) +
                                         "\",\"browser_download_url\":\"" + base() + "/pkg/h-Windows-x64.zip\"}",
                             ",\"body\":\"line one\\nline two\\r\\n\\tindented\""));
    EXPECT_EXIT(
        {
            rt_exit_seam("saves", [] {});
            rt_exit_seam("pipelines", [] {});
            rt_exit_seam("play time", [] {});
            if (check("handover").available != 1) _exit(3);
            update_check_start_install();
            wait_for([](const UpdateInfo&) { return false; });  // the hand-over ends the process
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    // The updater runs on after the process it replaced: its note appears when it is done.
    for (int i = 0; i < 6000 && !fs::exists(out); i++) plat_sleep_ms(10);
    std::istringstream saw(slurp(out));
    std::vector<std::string> lines;
    for (std::string l; std::getline(saw, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 10u) << slurp(out);
    const fs::path temp = dir / "temp";
    EXPECT_TRUE(fs::equivalent(lines[0], temp)) << lines[0];  // its working folder
    EXPECT_TRUE(fs::equivalent(lines[1], temp / "kez-updater.exe")) << lines[1];
    EXPECT_EQ(lines[2], "--pid");
    EXPECT_GT(atoi(lines[3].c_str()), 0);
    const std::vector<std::string> tail(lines.begin() + 4, lines.end());
    const std::vector<std::string> want = {"--dest", dir.string(), "--zip", (temp / "update.zip").string(),
                                           "--notes", (temp / "patch-notes.txt").string()};
    EXPECT_EQ(tail, want);
    EXPECT_EQ(slurp(temp / "update.zip"), bytes);
    EXPECT_EQ(slurp(temp / "patch-notes.txt"), "Release v1.1\r\n\r\nline one\r\nline two\r\n  indented");
    SetEnvironmentVariableW(L"KEZ_TEST_UPDATER_OUT", nullptr);
}

// The release page goes to the shell's open call, which Wine hands to its browser launcher: the
// test's program stands in for the browser there (Wine's setting of the browsers to try).
TEST_F(WinRelease, OnlyAnHttpsPageGoesToTheShell) {
    const fs::path opened = env("KEZ_TEST_OPENED");
    ASSERT_FALSE(opened.empty());
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    const std::wstring browser = fs::path(env("KEZ_TEST_BROWSER")).wstring();
    RegSetValueExW(k, L"Browsers", 0, REG_SZ, (const BYTE*)browser.c_str(), (DWORD)((browser.size() + 1) * 2));
    const struct {
        const char* repo;
        const char* page;
    } rows[] = {{"plainpage", "http://example.invalid/a"}, {"flagpage", "--help"},
                {"webpage", "https://example.invalid/releases/tag/v3"}};
    for (const auto& r : rows) {
        feed(r.repo, std::string("{\"tag_name\":\"v3\",\"html_url\":\"") + r.page + "\"}");
        ASSERT_EQ(check(r.repo).available, 1);
        update_check_open_url();
    }
    // The browser runs on its own: the last address is the one to wait for.
    for (int i = 0; i < 6000 && slurp(opened).find('\n') == std::string::npos; i++) plat_sleep_ms(10);
    RegDeleteValueW(k, L"Browsers");
    RegCloseKey(k);
    EXPECT_EQ(slurp(opened), "https://example.invalid/releases/tag/v3\n");
}

}  // namespace

// Started as the updater by the hand-over ("--pid" first): notes its working folder, its own path
// and its arguments, one a line, in KEZ_TEST_UPDATER_OUT, and ends.
int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--pid") == 0) {
        const std::string out = env("KEZ_TEST_UPDATER_OUT");
        std::string text = fs::current_path().string() + "\n";
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        text += fs::path(self).string() + "\n";
        for (int i = 1; i < argc; i++) text += std::string(argv[i]) + "\n";
        put(out + ".part", text);
        fs::rename(out + ".part", out);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
