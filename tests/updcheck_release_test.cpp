// The release check against a loopback HTTPS server (updcheck_server.py, its certificate made
// with openssl when the suite starts and trusted through KEZ_UPDATE_CA_FILE): the feed's parsers,
// what a feed publishes, every way a download fails, and the hand-over, which ends the process and
// so runs in a death test. The tests wait on the module's change callback, never on time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "base/rt.h"
#include "platform/platform.h"
#include "base/sha256.h"
#include "ui/update_check.h"
#include "updcheck_server.h"

extern char** environ;
namespace fs = std::filesystem;

// Its own namespace: the files of its batch compile as one source.
namespace updcheck_release_test {

namespace {

// ---- parsers ----

TEST(UpdParse, VersionsCompareByTheirFirstThreeNumbers) {
    const struct {
        const char* tag;
        int newer;
    } rows[] = {{"v1.0.0", 0}, {"1.0.0", 0}, {"1.0.1", 1}, {"v1.1", 1}, {"2", 1}, {"0.9.9", 0},
                {"release", 0}, {"v1.0.0-rc2", 0}, {"v1.0.", 0}, {"ver 1.0.10", 1}};
    for (const auto& r : rows) EXPECT_EQ(update_is_newer(r.tag, "1.0.0"), r.newer) << r.tag;
    int v[3];
    update_parse_semver("v1.2.3", v);
    EXPECT_EQ(v[0] * 10000 + v[1] * 100 + v[2], 10203);
    update_parse_semver("2.1", v);
    EXPECT_EQ(v[0] * 10000 + v[1] * 100 + v[2], 20100);
}

// A number that does not fit an int is no version: it is never read as what its low bits say.
TEST(UpdParse, NumbersPastAnIntAreRefused) {
    const struct {
        const char* tag;
        int read;  // 1: a version, 0: refused
        int v[3];
    } rows[] = {
        {"v4294967298", 0, {0, 0, 0}},           // 2^32 + 2, would be 2.0.0
        {"v1.4294967296.0", 0, {0, 0, 0}},       // the minor part
        {"v1.0.99999999999999999999", 0, {0, 0, 0}},  // past a long
        {"v2147483648", 0, {0, 0, 0}},
        {"v2147483647.0.1", 1, {2147483647, 0, 1}},
    };
    for (const auto& r : rows) {
        int v[3] = {7, 7, 7};
        EXPECT_EQ(update_parse_semver(r.tag, v), r.read) << r.tag;
        EXPECT_EQ(std::vector<int>(v, v + 3), std::vector<int>(r.v, r.v + 3)) << r.tag;
        EXPECT_EQ(update_is_newer(r.tag, "1.0.0"), r.read) << r.tag;
    }
}

std::string asset(const std::string& name, uint64_t size, const std::string& digest) {
    std::string a = "{\"name\":\"" + name + "\",\"size\": " + std::to_string(size);
    if (!digest.empty()) a += ",\"digest\":\"" + digest + "\"";
    return a + ",\"browser_download_url\" : \"https://h/d/" + name + "\"}";
}

const std::string D1 = "sha256:" + std::string(64, 'a');
const std::string D2 = "sha256:" + std::string(63, 'B') + "c";

TEST(UpdParse, PackageChoice) {
    const std::string full = asset("KEZ-Vantor-Linux-x64.zip", 100, D1);
    const std::string rt = asset("KEZ-Runtime-1.1-Linux-x64.zip", 200, D2);
    const std::string win = asset("KEZ-Vantor-Windows-x64.zip", 300, D1);
    const std::string full2 = asset("KEZ-Vantor-2-Linux-x64.zip", 400, "");
    const struct {
        std::string assets;
        int prefer_runtime;
        const char* url;  // null: none
        uint64_t size;
        std::string digest;
    } rows[] = {
        {full + "," + rt, 1, "https://h/d/KEZ-Runtime-1.1-Linux-x64.zip", 200, std::string(63, 'b') + "c"},
        {rt + "," + full, 1, "https://h/d/KEZ-Runtime-1.1-Linux-x64.zip", 200, std::string(63, 'b') + "c"},
        {rt + "," + full, 0, "https://h/d/KEZ-Vantor-Linux-x64.zip", 100, std::string(64, 'a')},
        {rt, 0, nullptr, 0, ""},
        {win + "," + full2 + "," + full, 0, "https://h/d/KEZ-Vantor-2-Linux-x64.zip", 400, ""},
        {win, 1, nullptr, 0, ""},
        {asset("x-Linux-x64.zip", 5, "sha256:abc"), 0, "https://h/d/x-Linux-x64.zip", 5, ""},  // a short digest is none
    };
    for (const auto& r : rows) {
        const std::string json = "{\"tag_name\":\"v1.1\",\"assets\":[" + r.assets + "]}";
        UpdateAsset a;
        EXPECT_EQ(update_find_asset(json.c_str(), r.prefer_runtime, &a), r.url != nullptr) << json;
        EXPECT_STREQ(a.url, r.url ? r.url : "") << json;
        EXPECT_EQ(a.size, r.size) << json;
        EXPECT_EQ(a.digest, r.digest) << json;
    }
}

TEST(UpdParse, NotesAndStrings) {
    const struct {
        const char* json;
        const char* notes;
    } rows[] = {
        {R"({"body":"a\nb"})", "a\r\nb"},
        {R"({"body" : "a\r\nb\r"})", "a\r\nb\r"},
        {R"({"body":"\tx\\y\"z\u"})", "  x\\y\"zu"},
        {R"({"body":"open)", "open"},
        {R"({"body":5})", ""},
    };
    for (const auto& r : rows) {
        char out[64];
        EXPECT_EQ(update_json_notes(r.json, out, sizeof out), strlen(r.notes)) << r.json;
        EXPECT_STREQ(out, r.notes) << r.json;
    }
    // the decoding stops while 3 bytes remain: no pair is ever cut
    char small[6];
    EXPECT_EQ(update_json_notes(R"({"body":"\n\n\n"})", small, sizeof small), 4u);
    EXPECT_STREQ(small, "\r\n\r\n");
    char tag[8];
    EXPECT_EQ(update_json_str(R"({"tag_name" :"v1.2.3456789"})", "tag_name", tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "v1.2.34");
    EXPECT_EQ(update_json_str(R"({"tag_name": 12})", "tag_name", tag, sizeof tag), 0);
    EXPECT_EQ(update_json_str(R"({"tag_name": ""})", "tag_name", tag, sizeof tag), 0);
    EXPECT_EQ(update_json_str(R"({"tag_name": "a\)", "tag_name", tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "a\\");
}

// ---- the server ----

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

using Server = UpdcheckServer;
Server* g_srv;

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

// Waits until the check has ended (its worker reports once when done).
void wait_check_end(int changes_before) {
    std::unique_lock<std::mutex> l(g_mu);
    ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(60), [&] { return g_changes > changes_before; }));
}

int changes() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_changes;
}

struct Release : ::testing::Test {
    static void SetUpTestSuite() {
        plat_setenv("KEZ_UPDATE_CHECK", nullptr);  // the tests' environment turns the check off
        g_srv = new Server;
        g_srv->root = fs::path(::testing::TempDir()) / ("updcheck-" + std::to_string(getpid()));
        fs::remove_all(g_srv->root);
        fs::create_directories(g_srv->root);
        updcheck_server_start(g_srv);
    }
    static void TearDownTestSuite() {
        updcheck_server_stop(g_srv);
        delete g_srv;
    }

    fs::path dir;  // the executable's folder as the module sees it

    // Makes `folder`, empty, the executable's folder as the module sees it.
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
        update_check_reset();
        use_exe_dir(g_srv->root / ("exe-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())));
        cfg_set("KEZ_UPDATE_HOST", ("127.0.0.1:" + std::to_string(g_srv->port)).c_str());
        cfg_set("KEZ_UPDATE_OWNER", "o");
        cfg_set("KEZ_UPDATE_CA_FILE", g_srv->ca.c_str());
        cfg_set("KEZ_UPDATE_CHECK", nullptr);
        cfg_set("KEZ_UPDATE_TEST_TAG", nullptr);
        routes.clear();
    }
    void TearDown() override { update_check_seams(nullptr); }

    std::string dir_s;
    std::map<std::string, std::string> routes;  // path -> its reply as JSON

    std::string base() const { return "https://127.0.0.1:" + std::to_string(g_srv->port); }
    void route(const std::string& path, const std::string& reply) {
        routes[path] = reply;
        std::string j = "{";
        for (const auto& [p, r] : routes) j += (j.size() > 1 ? "," : "") + ("\"" + p + "\":" + r);
        put(g_srv->root / "routes.json.part", j + "}");
        fs::rename(g_srv->root / "routes.json.part", g_srv->root / "routes.json");
    }
    // A feed for repository repo holding text, served at its address.
    void feed(const std::string& repo, const std::string& text) {
        put(g_srv->root / (repo + ".json"), text);
        route("/repos/o/" + repo + "/releases/latest", "{\"file\":\"" + repo + ".json\"}");
    }
    // Runs the check on repository repo and waits for it to end.
    UpdateInfo check(const std::string& repo) {
        update_check_reset();
        cfg_set("KEZ_UPDATE_REPO", repo.c_str());
        const int before = changes();
        update_check_start();
        wait_check_end(before);
        UpdateInfo i;
        update_check_status(&i);
        return i;
    }
};

std::string release(const std::string& tag, const std::string& assets, const std::string& extra = "") {
    return "{\"url\":\"x\"," + (tag.empty() ? std::string() : "\"tag_name\":\"" + tag + "\",") +
           "\"html_url\":\"https://example.invalid/r/" + tag + "\"" + extra + ",\"assets\":[" + assets + "]}";
}

TEST_F(Release, WhatAFeedPublishes) {
    const std::string full = asset("KEZ-Vantor-Linux-x64.zip", 100, D1), rt = asset("KEZ-Runtime-Linux-x64.zip", 50, D1);
    const std::string win = asset("KEZ-Vantor-Windows-x64.zip", 100, D1);
    // a 300 KiB feed: its tag at the start, a package past the 262,143 bytes that are read
    const std::string big = "{\"tag_name\":\"v1.2\",\"pad\":\"" + std::string(300 * 1024, 'x') + "\",\"assets\":[" + full + "]}";
    const struct {
        const char* name;
        std::string text;  // empty: no feed (404)
        bool game_lib;
        int available;
        const char* tag;
        const char* download;
    } rows[] = {
        {"same", release("v1.0.0", full), false, 0, "", ""},
        {"patch", release("1.0.1", rt + "," + full), false, 1, "1.0.1", "https://h/d/KEZ-Vantor-Linux-x64.zip"},
        {"minor", release("v1.1", full + "," + rt), true, 1, "v1.1", "https://h/d/KEZ-Runtime-Linux-x64.zip"},
        {"others", release("v1.1", win), true, 1, "v1.1", ""},
        {"notag", release("", full), false, 0, "", ""},
        {"missing", "", false, 0, "", ""},
        {"big", big, false, 1, "v1.2", ""},
        {"overflow", release("v4294967298", full), false, 0, "", ""},  // not 2.0.0
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.text.empty()) feed(r.name, r.text);
        if (r.game_lib) put(dir / "kez-game.so", "lib");
        put(dir / "kez-updater", "#!/bin/sh\n");
        const UpdateInfo i = check(r.name);
        fs::remove(dir / "kez-game.so");
        EXPECT_EQ(i.available, r.available);
        EXPECT_STREQ(i.tag, r.tag);
        EXPECT_STREQ(i.download_url, r.download);
        EXPECT_EQ(i.state, 0);
        EXPECT_EQ(update_check_can_install(), r.download[0] != 0);
        if (r.available) {
            // the feed's page, else the configured one
            const bool page = r.text.find("html_url") != std::string::npos;
            EXPECT_EQ(std::string(i.url), page ? std::string("https://example.invalid/r/") + r.tag : cfg_value("KEZ_UPDATE_PAGE"));
        }
    }
    // without the updater beside the executable nothing can be installed
    fs::remove(dir / "kez-updater");
    EXPECT_EQ(update_check_can_install(), 0);
}

// A CA file setting that names a folder, a FIFO or nothing is named in the log, and the check
// goes on with the system's store (which does not know the test server's certificate): it ends,
// silently otherwise, where a FIFO would have held it for ever.
TEST_F(Release, ACaFileThatIsNoFileIsNamedAndTheSystemStoreUsed) {
    const fs::path fifo = dir / "ca-fifo", folder = dir / "ca-folder", none = dir / "ca-none";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder);
    feed("ca", release("v9", asset("KEZ-Vantor-Linux-x64.zip", 100, D1)));
    const struct {
        fs::path ca;
        const char* is;
    } rows[] = {{folder, "a folder"}, {fifo, "a special file"}, {none, "missing"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.is);
        cfg_set("KEZ_UPDATE_CA_FILE", r.ca.c_str());
        testing::internal::CaptureStderr();
        const UpdateInfo i = check("ca");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(i.available, 0);
        EXPECT_NE(log.find("update_check: KEZ_UPDATE_CA_FILE \"" + r.ca.string() + "\" is " + r.is +
                           ", not a regular file; the system's certificate store is used"),
                  std::string::npos)
            << log;
    }
}

// Mend: the release check said nothing when it failed: offline, on an empty CA file, on an answer
// other than 200. Each failure is named in one line, and no release is announced.
TEST_F(Release, AFailedCheckIsNamed) {
    feed("fails", release("v9", asset("KEZ-Vantor-Linux-x64.zip", 100, D1)));
    const fs::path empty = dir / "ca-empty";
    put(empty, "");
    const struct {
        const char* what;
        std::string host, ca, repo;
        std::string line;
    } rows[] = {
        {"offline", "127.0.0.1:1", g_srv->ca, "fails", "update_check: the release feed could not be read ("},
        {"an empty CA file", "127.0.0.1:" + std::to_string(g_srv->port), empty.string(), "fails",
         "update_check: the release feed could not be read (the CA file \"" + empty.string() +
             "\" is not a readable regular file); no release is announced"},
        {"no such feed", "127.0.0.1:" + std::to_string(g_srv->port), g_srv->ca, "none-here",
         "update_check: the release feed answered HTTP 404; no release is announced"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        cfg_set("KEZ_UPDATE_HOST", r.host.c_str());
        cfg_set("KEZ_UPDATE_CA_FILE", r.ca.c_str());
        testing::internal::CaptureStderr();
        const UpdateInfo i = check(r.repo);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(i.available, 0);
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        EXPECT_NE(log.find("; no release is announced\n"), std::string::npos) << log;
    }
}

// The request itself reads the CA file only when it is a regular file: a FIFO or a folder fails it
// at once, named, before any connection.
TEST_F(Release, ARequestNeverWaitsOnACaFifo) {
    const fs::path fifo = dir / "ca-fifo", folder = dir / "ca-folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder);
    feed("fifo", release("v9", ""));
    const std::string url = base() + "/repos/o/fifo/releases/latest";
    for (const fs::path& ca : {fifo, folder}) {
        SCOPED_TRACE(ca.string());
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int r = -1;
        std::string error;
        std::thread t([&] {
            long status = 0;
            PlatHttpGet g{};
            g.url = url.c_str();
            g.ca_file = ca.c_str();
            g.https_only = 1;
            g.connect_ms = 8000;
            g.idle_ms = 5000;
            g.status = &status;
            r = plat_http_get(&g);
            error = plat_http_error();
            std::lock_guard<std::mutex> l(mu);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> l(mu);
        const bool ended = cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });  // bounds a hang only
        // a reader held on the FIFO is let go, as often as it opens it again
        while (!cv.wait_for(l, std::chrono::milliseconds(50), [&] { return done; }))
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        l.unlock();
        t.join();
        EXPECT_TRUE(ended) << "the request waited on the CA file";
        EXPECT_EQ(r, PLAT_HTTP_FAILED);
        EXPECT_EQ(error, "the CA file \"" + ca.string() + "\" is not a readable regular file");
    }
}

TEST_F(Release, OnlyExactlyZeroTurnsTheCheckOff) {
    // a test tag stands for the feed: the check publishes it at once, without a request
    const std::string before = slurp(g_srv->root / "requests.log");
    cfg_set("KEZ_UPDATE_TEST_TAG", "9.9.9");
    for (const char* v : {"00", "false", "0", ""}) {
        update_check_reset();
        cfg_set("KEZ_UPDATE_CHECK", *v ? v : nullptr);
        update_check_start();
        UpdateInfo i;
        EXPECT_EQ(update_check_status(&i), strcmp(v, "0") != 0) << v;
        if (i.available) {
            EXPECT_STREQ(i.url, cfg_value("KEZ_UPDATE_PAGE"));  // the configured page
            EXPECT_STREQ(i.download_url, "");
        }
    }
    // a test tag that is not newer publishes nothing; the check runs once per process
    update_check_reset();
    cfg_set("KEZ_UPDATE_CHECK", nullptr);
    cfg_set("KEZ_UPDATE_TEST_TAG", "v1.0.0");
    update_check_start();
    cfg_set("KEZ_UPDATE_TEST_TAG", "9.9.9");
    update_check_start();
    EXPECT_EQ(update_check_status(nullptr), 0);
    EXPECT_EQ(slurp(g_srv->root / "requests.log"), before) << "the feed is never asked";
}

TEST_F(Release, OnlyAnHttpsPageGoesToTheOpener) {
    // a fake opener first on PATH notes each address it is given
    const fs::path bin = dir / "bin", seen = dir / "opened";
    fs::create_directories(bin);
    put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + seen.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    plat_setenv("PATH", (bin.string() + ":" + path).c_str());
    const struct {
        const char* repo;
        const char* page;
    } rows[] = {{"plainpage", "http://example.invalid/a"}, {"filepage", "file:///etc/passwd"},
                {"flagpage", "--help"}, {"webpage", "https://example.invalid/b c"}};
    for (const auto& r : rows) {
        feed(r.repo, std::string("{\"tag_name\":\"v3\",\"html_url\":\"") + r.page + "\"}");
        ASSERT_EQ(check(r.repo).available, 1);
        update_check_open_url();
    }
    // the opener runs on its own: the last address is the one to wait for
    for (int i = 0; i < 6000 && slurp(seen).find('\n') == std::string::npos; i++) plat_sleep_ms(10);
    plat_setenv("PATH", path.c_str());
    EXPECT_EQ(slurp(seen), "https://example.invalid/b c\n");
}

// A release whose package is served at /pkg/<name> by the reply given, listed with digest.
struct Pkg {
    const char* name;
    std::string reply;   // the route's reply
    std::string digest;  // as the feed lists it
    uint64_t size;       // as the feed lists it
    const char* error;
    std::string at = {};  // the server's address in the feed; empty: the https one
    size_t requests = 2;  // that reach the package's address, one an attempt
};

TEST_F(Release, FailedDownloadsLeaveNothingAndStartAgain) {
    const std::string bytes(2000, 'k');
    put(g_srv->root / "p2000", bytes);
    put(g_srv->root / "p3000", std::string(3000, 'k'));
    put(dir / "kez-updater", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "kez-updater", fs::perms::owner_all);
    const std::string good = sha_of(bytes);
    const std::string http_pkg = "http://127.0.0.1:" + std::to_string(g_srv->plain_port) + "/pkg/plain";
    const Pkg rows[] = {
        {"notfound", "{\"status\":404}", good, 2000, "Download failed (HTTP error)."},
        {"empty", "{}", good, 2000, "Download interrupted."},
        {"cut", "{\"file\":\"p2000\",\"send\":1000}", good, 2000, "Download interrupted."},
        {"long", "{\"file\":\"p3000\",\"length\":null}", good, 2000, "Download interrupted."},
        {"tohttp", "{\"status\":302,\"location\":\"" + http_pkg + "\"}", good, 2000, "Download failed (HTTP error)."},
        {"nodigest", "{\"file\":\"p2000\"}", "", 2000, "Downloaded package failed verification."},
        {"wrongdigest", "{\"file\":\"p2000\"}", sha_of(bytes + "x"), 2000, "Downloaded package failed verification."},
        // a package listed in the clear is not asked for at all
        {"cleartext", "{\"file\":\"p2000\"}", sha_of(bytes + "x"), 2000, "Invalid download URL.",
         "http://127.0.0.1:" + std::to_string(g_srv->plain_port), 0},
    };
    route("/pkg/plain", "{\"file\":\"p3000\"}");  // not the package: a download in the clear fails either way
    for (const Pkg& p : rows) {
        SCOPED_TRACE(p.name);
        route(std::string("/pkg/") + p.name, p.reply);
        const std::string a = "{\"size\":" + std::to_string(p.size) +
                              (p.digest.empty() ? "" : ",\"digest\":\"" + p.digest + "\"") +
                              ",\"browser_download_url\":\"" + (p.at.empty() ? base() : p.at) + "/pkg/" + p.name +
                              "-Linux-x64.zip\"}";
        route(std::string("/pkg/") + p.name + "-Linux-x64.zip", p.reply);
        feed(p.name, release("v2.0.0", a));
        ASSERT_EQ(check(p.name).available, 1);
        // an update.zip of an earlier attempt does not survive a failed one either
        fs::create_directories(dir / "temp");
        put(dir / "temp" / "update.zip", "old");
        for (int attempt = 0; attempt < 2; attempt++) {
            update_check_start_install();
            ASSERT_TRUE(wait_for([](const UpdateInfo& i) { return i.state == 3; }));
            UpdateInfo i;
            update_check_status(&i);
            EXPECT_STREQ(i.error, p.error);
            EXPECT_FALSE(fs::exists(dir / "temp" / "update.zip"));
            EXPECT_EQ(g_saves, 0) << "no hand-over began";
        }
        // the copy of the updater keeps its exec bit
        EXPECT_TRUE((fs::status(dir / "temp" / "kez-updater").permissions() & fs::perms::owner_exec) != fs::perms::none);
        const std::string log = slurp(g_srv->root / "requests.log");
        const std::string req = std::string("/pkg/") + p.name + "-Linux-x64.zip\n";
        size_t n = 0;
        for (size_t at = log.find(req); at != std::string::npos; at = log.find(req, at + 1)) n++;
        EXPECT_EQ(n, p.requests) << "each start after a failure downloads again";
    }
    EXPECT_EQ(slurp(g_srv->root / "requests.log").find("/pkg/plain"), std::string::npos) << "no request in the clear";
}

// Mend: a link where the updater's copy goes (temp/kez-updater) was reported as "kez-updater not
// found next to kez-vantor." The install fails naming what is there, the link is left as it is and
// nothing is downloaded; without the updater the old message stays.
TEST_F(Release, AnUpdaterCopyPlaceThatIsNoFileIsNamed) {
    const std::string bytes(2000, 'k');
    put(g_srv->root / "p2000", bytes);
    route("/pkg/linked-Linux-x64.zip", "{\"file\":\"p2000\"}");
    feed("linked", release("v2.0.0", "{\"size\":2000,\"digest\":\"" + sha_of(bytes) +
                                         "\",\"browser_download_url\":\"" + base() + "/pkg/linked-Linux-x64.zip\"}"));
    ASSERT_EQ(check("linked").available, 1);
    fs::create_directories(dir / "temp");
    put(dir / "elsewhere", "not the updater");
    fs::create_symlink(dir / "elsewhere", dir / "temp" / "kez-updater");
    const struct {
        bool updater;
        const char* error;
    } rows[] = {
        {false, "kez-updater not found next to kez-vantor."},
        {true, "Could not write temp/kez-updater: it is a symbolic link, not a regular file, and is left as it is."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error);
        if (r.updater) {
            put(dir / "kez-updater", "#!/bin/sh\nexit 0\n");
            fs::permissions(dir / "kez-updater", fs::perms::owner_all);
        }
        update_check_start_install();
        ASSERT_TRUE(wait_for([](const UpdateInfo& i) { return i.state == 3; }));
        UpdateInfo i;
        update_check_status(&i);
        EXPECT_STREQ(i.error, r.error);
        EXPECT_TRUE(fs::is_symlink(dir / "temp" / "kez-updater"));
        EXPECT_EQ(slurp(dir / "elsewhere"), "not the updater");
    }
    EXPECT_EQ(slurp(g_srv->root / "requests.log").find("/pkg/linked-Linux-x64.zip"), std::string::npos);
}

// A folder where the package goes is left as it is: the install fails with its message, and the
// log line says what is there.
TEST_F(Release, APackagePlaceThatIsNoFileIsLeftAsItIs) {
    const std::string bytes(2000, 'k');
    put(g_srv->root / "p2000", bytes);
    put(dir / "kez-updater", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "kez-updater", fs::perms::owner_all);
    route("/pkg/infolder-Linux-x64.zip", "{\"file\":\"p2000\"}");
    feed("infolder", release("v2.0.0", "{\"size\":2000,\"digest\":\"" + sha_of(bytes) +
                                           "\",\"browser_download_url\":\"" + base() + "/pkg/infolder-Linux-x64.zip\"}"));
    ASSERT_EQ(check("infolder").available, 1);
    fs::create_directories(dir / "temp" / "update.zip");
    testing::internal::CaptureStderr();
    update_check_start_install();
    ASSERT_TRUE(wait_for([](const UpdateInfo& i) { return i.state == 3; }));
    const std::string err = testing::internal::GetCapturedStderr();
    UpdateInfo i;
    update_check_status(&i);
    EXPECT_STREQ(i.error, "Could not create temp/update.zip.");
    EXPECT_NE(err.find("update_check: " + (dir / "temp" / "update.zip").string() +
                       ": it is a folder, not a regular file, and is left as it is\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_directory(dir / "temp" / "update.zip"));
    EXPECT_EQ(g_saves, 0) << "no hand-over began";
    fs::remove_all(dir / "temp" / "update.zip");
}

TEST_F(Release, SecondStartWhileDownloadingIsIgnored) {
    put(g_srv->root / "p2000", std::string(2000, 'k'));
    put(dir / "kez-updater", "#!/bin/sh\n");
    const fs::path go = g_srv->root / "go";
    fs::remove(go);
    route("/pkg/held-Linux-x64.zip",
          "{\"file\":\"p2000\",\"hold\":\"" + go.string() + "\",\"hold_after\":1000}");
    feed("held", release("v2.0.0", "{\"size\":2000,\"browser_download_url\":\"" + base() + "/pkg/held-Linux-x64.zip\"}"));
    ASSERT_EQ(check("held").available, 1);
    EXPECT_EQ(update_check_can_install(), 1);
    update_check_start_install();
    ASSERT_TRUE(wait_for([](const UpdateInfo& i) { return i.bytes_done == 1000; }));
    update_check_start_install();
    UpdateInfo i;
    update_check_status(&i);
    EXPECT_EQ(i.state, 1);
    EXPECT_EQ(i.bytes_done, 1000u) << "a second download would have started from 0";
    EXPECT_EQ(i.bytes_total, 2000u);
    put(go, "");
    ASSERT_TRUE(wait_for([](const UpdateInfo& i) { return i.state == 3; }));
    update_check_status(&i);
    EXPECT_EQ(i.bytes_done, 2000u);
    EXPECT_STREQ(i.error, "Downloaded package failed verification.");
}

// ---- the hand-over ----

std::string g_flush_mark;

TEST_F(Release, HandOverSavesThenStartsTheUpdaterWithItsArgumentsIntact) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked death test; the hand-over runs on one thread";
#endif
    // a folder with a space and both quotes
    use_exe_dir(g_srv->root / "exe dir \"q\" 'x'");
    const fs::path out = g_srv->root / "updater-saw";
    fs::remove(out);
    g_flush_mark = (g_srv->root / "flushed").string();
    fs::remove(g_flush_mark);
    put(dir / "kez-updater",
        "#!/bin/sh\n{ pwd -P; printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; [ -e \"$KEZ_TEST_FLUSH_MARK\" ] && echo "
        "flushed-first; } > \"$KEZ_TEST_UPDATER_OUT.part\" && mv \"$KEZ_TEST_UPDATER_OUT.part\" "
        "\"$KEZ_TEST_UPDATER_OUT\"\n");
    fs::permissions(dir / "kez-updater", fs::perms::owner_all);
    plat_setenv("KEZ_TEST_UPDATER_OUT", out.c_str());
    plat_setenv("KEZ_TEST_FLUSH_MARK", g_flush_mark.c_str());
    const std::string bytes = "PK package bytes";
    put(g_srv->root / "handover.zip", bytes);
    route("/pkg/handover.zip", "{\"file\":\"handover.zip\"}");
    // the package's address redirects, https to https
    route("/pkg/h-Linux-x64.zip", "{\"status\":302,\"location\":\"" + base() + "/pkg/handover.zip\"}");
    feed("handover", release("v1.1", "{\"size\":" + std::to_string(bytes.size()) + ",\"digest\":\"" + sha_of(bytes) +
                                         "\",\"browser_download_url\":\"" + base() + "/pkg/h-Linux-x64.zip\"}",
                             ",\"body\":\"line one\\nline two\\r\\n\\tindented\""));
    EXPECT_EXIT(
        {
            rt_exit_seam("saves", [] { put(g_flush_mark, ""); });
            rt_exit_seam("pipelines", [] {});
            rt_exit_seam("play time", [] {});
            if (check("handover").available != 1) _exit(3);
            update_check_start_install();
            wait_for([](const UpdateInfo&) { return false; });  // the hand-over ends the process
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    // the updater runs on after the process it replaced: its note appears when it is done
    for (int i = 0; i < 6000 && !fs::exists(out); i++) plat_sleep_ms(10);
    const fs::path temp = fs::canonical(dir) / "temp";
    const std::string want = temp.string() + "\n" + (temp / "kez-updater").string() + "\n--pid\n";
    const std::string got = slurp(out);
    ASSERT_EQ(got.substr(0, want.size()), want) << got;
    std::istringstream rest(got.substr(want.size()));
    std::string pid, line;
    std::getline(rest, pid);
    EXPECT_GT(atoi(pid.c_str()), 0);
    std::vector<std::string> tail;
    while (std::getline(rest, line)) tail.push_back(line);
    const std::vector<std::string> expect = {"--dest", dir.string(), "--zip", (dir / "temp" / "update.zip").string(),
                                             "--notes", (dir / "temp" / "patch-notes.txt").string(), "flushed-first"};
    EXPECT_EQ(tail, expect);
    EXPECT_EQ(slurp(dir / "temp" / "update.zip"), bytes);
    EXPECT_EQ(slurp(dir / "temp" / "patch-notes.txt"), "Release v1.1\r\n\r\nline one\r\nline two\r\n  indented");
    plat_setenv("KEZ_TEST_UPDATER_OUT", nullptr);
    plat_setenv("KEZ_TEST_FLUSH_MARK", nullptr);
}

}  // namespace

}  // namespace updcheck_release_test
