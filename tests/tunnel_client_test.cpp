// The stream's tunnel client: its search, the reading of its output, its start and stop with a
// fake client (a program that prints a quick-tunnel link in pieces and leaves a grandchild: a shell
// script on Linux, tunnel_fake.cpp's cloudflared.exe on Windows), and on Linux its download from a
// loopback HTTPS server (updcheck_server.py, with a certificate made when the suite starts and
// trusted through KEZ_UPDATE_CA_FILE). Tests wait on the module's change calls, never on time.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "platform/platform.h"
#include "base/sha256.h"
#include "stream/stream_host.h"
#include "stream/stream_tunnel.h"
#ifndef _WIN32
#include "updcheck_server.h"

extern char** environ;
#endif
namespace fs = std::filesystem;

// Its own namespace: the files of its batch compile as one source.
namespace tunnel_client_test {

namespace {

const char SUFFIX[] = ".tunnel.test";
const char CLIENT[] = PLAT_PROGRAM("cloudflared");

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& bytes, int mode = 0644) {
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
#ifndef _WIN32
    chmod(p.c_str(), (mode_t)mode);
#else
    (void)mode;  // a program is one by its name here
#endif
}

fs::path fresh_dir(const std::string& name) {
    const fs::path d = fs::path(::testing::TempDir()) / ("tunnel-" + name + "-" + std::to_string(plat_process_id()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// ---- the pure pieces ----

struct Lines {
    std::vector<std::string> got;
    static void add(const char* l, void* ctx) { ((Lines*)ctx)->got.push_back(l); }
};

std::vector<std::string> feed(const std::vector<std::string>& writes) {
    TunnelLines t{};
    Lines l;
    for (const std::string& w : writes) tunnel_lines_feed(&t, w.data(), w.size(), Lines::add, &l);
    return l.got;
}

TEST(TunnelOutput, LinesJoinedAcrossReadsAndCutAtTheirLimit) {
    EXPECT_EQ(feed({"INF |  https://abc-", "def.tunnel.test  |", "\r\nnext\n"}),
              (std::vector<std::string>{"INF |  https://abc-def.tunnel.test  |", "next"}));
    EXPECT_EQ(feed({"a\r", "\n\nb\rc\n"}), (std::vector<std::string>{"a", "b", "c"}));

    // 2000 characters: a line of 1023, the 1024th dropped, then the rest. The dropped character is
    // the "h" that would have begun an address in the second line.
    const std::string rest = "ttps://long-one" + std::string(SUFFIX);
    std::string longl = std::string(1023, 'x') + "h" + rest;
    longl += std::string(2000 - longl.size(), 'y');
    const std::vector<std::string> got = feed({longl.substr(0, 700), longl.substr(700) + "\n"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(1023, 'x'));
    EXPECT_EQ(got[1].size(), 2000u - 1024u);
    EXPECT_EQ(got[1].substr(0, rest.size()), rest);
    char a[200];
    for (const std::string& l : got) EXPECT_EQ(tunnel_address(l.c_str(), SUFFIX, a, sizeof a), 0) << l;
}

TEST(TunnelOutput, AddressFromTheLink) {
    const std::string at199 = "https://" + std::string(199 - 8 - strlen(SUFFIX), 'a') + SUFFIX;
    const struct {
        std::string line;
        const char* address;  // null: none
    } rows[] = {
        {"2026-12-16T10:00:00Z INF |  https://abc-def.tunnel.test                  |", "https://abc-def.tunnel.test"},
        {"https://x.tunnel.test/path https://y.tunnel.test", "https://x.tunnel.test"},
        {"see http://abc-def.tunnel.test", nullptr},
        {".tunnel.test before https://abc-def.example", nullptr},
        {"INF https://abc-def.trycloudflare.com", nullptr},  // another suffix
        {"pre " + at199 + " post", at199.c_str()},
        {"pre https://a" + at199.substr(8), nullptr},  // 200 characters
    };
    for (const auto& r : rows) {
        char out[256] = "unset";
        EXPECT_EQ(tunnel_address(r.line.c_str(), SUFFIX, out, sizeof out), r.address != nullptr) << r.line;
        if (r.address) {
            EXPECT_STREQ(out, r.address);
        }
    }
    char out[64];
    EXPECT_EQ(tunnel_address("https://abc.tunnel.test", "", out, sizeof out), 0);
}

TEST(TunnelOutput, PublishedDigest) {
    const std::string h = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    std::string low = h;
    for (char& c : low) c = (char)tolower((unsigned char)c);
    const struct {
        std::string text;
        bool found;
    } rows[] = {
        {h + "  cloudflared-linux-amd64\n", true},
        {"sha256:" + h, true},
        {"digest: " + h + "\n", true},
        {h.substr(1), false},  // 63 digits
        {h + "0", false},      // 65
        {"", false},
    };
    for (const auto& r : rows) {
        char out[65] = "";
        EXPECT_EQ(tunnel_digest_parse(r.text.c_str(), out), r.found ? 1 : 0) << r.text;
        if (r.found) {
            EXPECT_EQ(std::string(out), low);
        }
    }
}

// ---- the search ----

#ifndef _WIN32
TEST(TunnelSearch, AbsoluteCandidatesOnlyInTheirOrder) {
    const fs::path d = fresh_dir("search");
    for (const char* sub : {"p1", "p2", "exe/toolchain", "work/rel", "work/toolchain", "noexec"}) fs::create_directories(d / sub);
    const std::string prog = "#!/bin/sh\n";
    for (const char* f : {"p1/cloudflared", "p2/cloudflared", "exe/cloudflared", "exe/toolchain/cloudflared",
                          "work/rel/cloudflared", "work/cloudflared", "work/toolchain/cloudflared"})
        put(d / f, prog, 0755);
    put(d / "noexec/cloudflared", prog, 0644);
    const std::string p1 = (d / "p1").string(), p2 = (d / "p2").string(), exe = (d / "exe").string();

    // The working folder holds a copy, in it and under "toolchain", and PATH names it relatively.
    const fs::path before = fs::current_path();
    fs::current_path(d / "work");
    const struct {
        std::string path;
        std::string exe_dir;
        std::string found;  // "": none
    } rows[] = {
        {p1 + ":" + p2, exe, p1 + "/cloudflared"},
        {p2 + "/:" + p1, exe, p2 + "/cloudflared"},
        {"rel::.:" + p2, exe, p2 + "/cloudflared"},  // relative entries and the empty one skipped
        {(d / "noexec").string() + ":" + p1, exe, p1 + "/cloudflared"},
        {"rel:.", exe, exe + "/cloudflared"},
        {"rel:.", (d / "exe/toolchain/..").string(), exe + "/toolchain/../cloudflared"},
        {"rel::.", "", ""},
        {"", "exe", ""},  // a relative executable folder is not taken either
    };
    const bool system_copy = plat_file_runnable("/usr/local/bin/cloudflared") || plat_file_runnable("/usr/bin/cloudflared");
    for (const auto& r : rows) {
        if (r.found.empty() && system_copy) continue;
        char out[PLAT_PATH_MAX] = "";
        EXPECT_EQ(stream_tunnel_search(r.path.c_str(), r.exe_dir.c_str(), out, sizeof out), r.found.empty() ? 0 : 1)
            << r.path << " | " << r.exe_dir;
        EXPECT_EQ(std::string(out), r.found) << r.path << " | " << r.exe_dir;
    }
    // The toolchain folder: found under the executable's folder when its own copy is missing.
    fs::remove(d / "exe/cloudflared");
    char out[PLAT_PATH_MAX] = "";
    EXPECT_EQ(stream_tunnel_search("rel", exe.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), exe + "/toolchain/cloudflared");
    fs::current_path(before);
    fs::remove_all(d);
}
#else
// Windows: entries apart by semicolons, quoted ones too, a drive's root or a share for absolute
// (never "C:rel" nor "\\rel"), cloudflared.exe (a folder of that name is no program).
TEST(TunnelSearch, AbsoluteCandidatesOnlyInTheirOrder) {
    const fs::path d = fresh_dir("search");
    for (const char* sub : {"p1", "p2", "exe\\toolchain", "work\\rel", "work\\toolchain", "noexec\\cloudflared.exe"})
        fs::create_directories(d / sub);
    for (const char* f : {"p1\\cloudflared.exe", "p2\\cloudflared.exe", "p2\\cloudflared", "exe\\cloudflared.exe",
                          "exe\\toolchain\\cloudflared.exe", "work\\rel\\cloudflared.exe", "work\\cloudflared.exe",
                          "work\\toolchain\\cloudflared.exe"})
        put(d / f, "MZ");
    const std::string p1 = (d / "p1").string(), p2 = (d / "p2").string(), exe = (d / "exe").string();
    const std::string rel = p1.substr(0, 2) + "rel";  // "C:rel": relative to the drive's current folder

    const fs::path before = fs::current_path();
    fs::current_path(d / "work");
    const struct {
        std::string path;
        std::string exe_dir;
        std::string found;  // "": none
    } rows[] = {
        {p1 + ";" + p2, exe, p1 + "\\cloudflared.exe"},
        {p2 + "\\;" + p1, exe, p2 + "\\cloudflared.exe"},
        {"\"" + p2 + "\";" + p1, exe, p2 + "\\cloudflared.exe"},  // quoted
        {"rel;;.;" + rel + ";\\rel;" + p2, exe, p2 + "\\cloudflared.exe"},  // relative entries and the empty one skipped
        {(d / "noexec").string() + ";" + p1, exe, p1 + "\\cloudflared.exe"},
        {"rel;.", exe, exe + "\\cloudflared.exe"},
        {"rel;.", "", ""},
        {"", "exe", ""},  // a relative executable folder is not taken either
    };
    const bool system_copy = stream_tunnel_system_copy();
    for (const auto& r : rows) {
        if (r.found.empty() && system_copy) continue;
        char out[PLAT_PATH_MAX] = "";
        EXPECT_EQ(stream_tunnel_search(r.path.c_str(), r.exe_dir.c_str(), out, sizeof out), r.found.empty() ? 0 : 1)
            << r.path << " | " << r.exe_dir;
        EXPECT_EQ(std::string(out), r.found) << r.path << " | " << r.exe_dir;
    }
    fs::remove(d / "exe\\cloudflared.exe");
    char out[PLAT_PATH_MAX] = "";
    EXPECT_EQ(stream_tunnel_search("rel", exe.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), exe + "\\toolchain\\cloudflared.exe");
    fs::current_path(before);
    fs::remove_all(d);
}
#endif

// ---- start and stop with a fake client ----

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_links;  // every public link seen at a change, in order

void on_change() {
    StreamHostInfo i;
    stream_host_info(&i);
    std::lock_guard<std::mutex> l(g_mu);
    if (i.public_url[0] && (g_links.empty() || g_links.back() != i.public_url)) g_links.push_back(i.public_url);
    g_cv.notify_all();
}

// Waits (at most a minute, which only bounds a hang) until pred holds.
bool wait_info(const std::function<bool(const StreamHostInfo&)>& pred) {
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, std::chrono::seconds(60), [&] {
        StreamHostInfo i;
        stream_host_info(&i);
        return pred(i);
    });
}

#ifndef _WIN32
// Gone, or only a zombie left for its new parent to reap.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    const std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t p = st.rfind(')');
    return p == std::string::npos || (p + 2 < st.size() && (st[p + 2] == 'Z' || st[p + 2] == 'X'));
}
#else
using pid_t = int;
bool process_gone(pid_t pid) { return plat_process_wait_end((uint32_t)pid, 0, 0) == 1; }
#endif

// A killed process is gone within a bounded wait; the bound only stops a hang.
bool wait_gone(pid_t pid) {
    for (int i = 0; i < 6000; i++) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

pid_t read_pid(const fs::path& p) { return (pid_t)atoi(slurp(p).c_str()); }

#ifndef _WIN32
// The fake client: its pid, its arguments, a grandchild, then the lines the test wants, the link
// and the suffix in separate writes; FAKE_MODE=exit ends it early without a link.
const char FAKE[] = R"(#!/bin/sh
echo "$*" > "$FAKE_DIR/args"
echo $$ > "$FAKE_DIR/pid.part" && mv "$FAKE_DIR/pid.part" "$FAKE_DIR/pid"
if [ "$FAKE_MODE" = exit ]; then
  echo "ERR failed to request a quick tunnel"
  exit 1
fi
sleep 120 &
echo $! > "$FAKE_DIR/grandchild"
echo "INF Requesting new quick Tunnel on example..."
printf 'INF |  https://abc-'
printf 'def'
printf '%s  |\n' "$FAKE_SUFFIX"
cat "$FAKE_DIR/long"
printf 'INF |  https://last-one%s |\n' "$FAKE_SUFFIX"
wait
)";
// Puts the fake client in place as the program the search finds.
void put_fake(const fs::path& bin) { put(bin / "cloudflared", FAKE, 0755); }
#else
// The fake client (tunnel_fake.cpp) is built beside the test; its copy is the program found.
void put_fake(const fs::path& bin) {
    ASSERT_TRUE(plat_file_copy((std::string(plat_exe_dir()) + "\\kez-tunnel-fake.exe").c_str(),
                               (bin / CLIENT).string().c_str()));
}
#endif

struct TunnelRun : ::testing::Test {
    fs::path dir, exe;
    std::string exe_s;
    std::string old_path;

    void SetUp() override {
        dir = fresh_dir("run");
        exe = dir / "exe";
        fs::create_directories(exe);
        exe_s = exe.string();
        fs::create_directories(dir / "bin");
        put_fake(dir / "bin");
        std::string longl = std::string(1023, 'x') + "https://long-one" + SUFFIX;
        longl += std::string(2000 - longl.size(), 'y');
        put(dir / "long", longl + "\n");
        char p[8192] = "";
        plat_getenv("PATH", p, sizeof p);
        old_path = p;
        plat_setenv("PATH", ((dir / "bin").string() + PLAT_PATH_LIST_SEP + old_path).c_str());
        plat_setenv("FAKE_DIR", dir.string().c_str());
        plat_setenv("FAKE_SUFFIX", SUFFIX);
        plat_setenv("FAKE_MODE", "");
        cfg_set("KEZ_STREAM_TUNNEL_SUFFIX", SUFFIX);
        StreamTunnelSeams s{};
        s.exe_dir = exe_s.c_str();
        s.changed = on_change;
        stream_tunnel_seams(&s);
        std::lock_guard<std::mutex> l(g_mu);
        g_links.clear();
    }
    void TearDown() override {
        stream_host_stop();
        stream_tunnel_seams(nullptr);
        plat_setenv("PATH", old_path.c_str());
        // what a failed test leaves behind
#ifndef _WIN32
        const pid_t child = read_pid(dir / "pid"), gc = read_pid(dir / "grandchild");
        if (child > 0 && !process_gone(child)) kill(-child, SIGKILL);
        if (gc > 0 && !process_gone(gc)) kill(gc, SIGKILL);
#endif
        // (On Windows the fake's grandchild ends once the folder is gone.)
        fs::remove_all(dir);
    }
};

TEST_F(TunnelRun, LiveLinkThenStopLeavesNoProcess) {
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_CLOUDFLARE), 1);
    StreamHostInfo i;
    stream_host_info(&i);
    EXPECT_EQ(i.use_cf, 1);
    EXPECT_EQ(i.cf_installed, 1);
    const std::string link = std::string("https://abc-def") + SUFFIX + "/?code=" + i.code;
    const std::string last = std::string("https://last-one") + SUFFIX + "/?code=" + i.code;
    ASSERT_TRUE(wait_info([&](const StreamHostInfo& x) { return x.state == STREAM_STATE_LIVE && last == x.public_url; }))
        << "no link";
    stream_host_info(&i);
    EXPECT_STREQ(i.status_msg, "Cloudflare tunnel online");
    EXPECT_EQ(slurp(dir / "args"), "tunnel --url http://127.0.0.1:" + std::to_string(i.port) + " --no-autoupdate\n");

    const pid_t child = read_pid(dir / "pid"), grandchild = read_pid(dir / "grandchild");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    stream_host_stop();
    EXPECT_TRUE(process_gone(child)) << "the client is reaped by the stop";
    EXPECT_TRUE(wait_gone(grandchild)) << "what the client started ends with it";
    stream_host_info(&i);
    EXPECT_EQ(i.state, STREAM_STATE_OFF);
    EXPECT_STREQ(i.public_url, "");
    std::lock_guard<std::mutex> l(g_mu);
    // each link as it came; the long line's address was cut by its dropped character
    EXPECT_EQ(g_links, (std::vector<std::string>{link, last}));
}

TEST_F(TunnelRun, EarlyExitOrMissingClientKeepsTheLocalStream) {
    plat_setenv("FAKE_MODE", "exit");
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_CLOUDFLARE), 1);
    ASSERT_TRUE(wait_info([](const StreamHostInfo& x) { return x.state == STREAM_STATE_LOCAL_ONLY; }));
    StreamHostInfo i;
    stream_host_info(&i);
    EXPECT_STREQ(i.status_msg, "tunnel client exited");
    EXPECT_STREQ(i.public_url, "");
    EXPECT_EQ(stream_host_active(), 1) << "the server runs on";
    stream_host_stop();

    // Not on PATH nor beside the executable: local only from the start.
    plat_setenv("PATH", old_path.c_str());
    if (stream_tunnel_system_copy()) return;
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_CLOUDFLARE), 1);
    ASSERT_TRUE(wait_info([](const StreamHostInfo& x) { return x.state == STREAM_STATE_LOCAL_ONLY; }));
    stream_host_info(&i);
    EXPECT_EQ(std::string(i.status_msg), std::string(CLIENT) + " not found (local URL active)");
    EXPECT_EQ(i.cf_installed, 0);
    stream_host_stop();
    // WebRTC without the client: no tunnel wanted (and a build without WebRTC runs Local Host).
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_WEBRTC), 1);
    stream_host_info(&i);
    EXPECT_EQ(i.use_cf, 0);
    if (stream_host_webrtc_missing()) {
        EXPECT_EQ(i.mode, STREAM_MODE_LOCAL);
        EXPECT_STREQ(i.status_msg, "Local Host active");
    } else {
        EXPECT_EQ(i.mode, STREAM_MODE_WEBRTC);
        EXPECT_STREQ(i.status_msg, "WebRTC local signaling active");
    }
}

#ifdef _WIN32
// The runtime of KilledRuntimeLeavesNoClient: this program again, started by that test (alone it
// does nothing). It starts the client, waits until it has written all it writes (a write to a pipe
// nobody reads would end it by itself), notes its own id and dies at once.
TEST(TunnelRuntime, DISABLED_DiesWithItsClientRunning) {
    char v[8] = "";
    if (!plat_getenv("KEZ_TUNNEL_RUNTIME", v, sizeof v) || strcmp(v, "1") != 0)
        GTEST_SKIP() << "the runtime that KilledRuntimeLeavesNoClient starts";
    char d[PLAT_PATH_MAX] = "";
    ASSERT_GT(plat_getenv("FAKE_DIR", d, sizeof d), 0u);
    cfg_set("KEZ_STREAM_TUNNEL_SUFFIX", SUFFIX);
    StreamTunnelSeams s{};
    s.changed = on_change;
    stream_tunnel_seams(&s);
    ASSERT_EQ(stream_host_start_mode(STREAM_MODE_CLOUDFLARE), 1);
    ASSERT_TRUE(wait_info([](const StreamHostInfo& x) { return strstr(x.public_url, "https://last-one") != nullptr; }));
    put(fs::path(d) / "runtime.part", std::to_string(plat_process_id()) + "\n");
    fs::rename(fs::path(d) / "runtime.part", fs::path(d) / "runtime");
    plat_exit(9);
}
#endif

TEST_F(TunnelRun, KilledRuntimeLeavesNoClient) {
#ifdef _WIN32
    char self[PLAT_PATH_MAX];
    ASSERT_GT(plat_exe_path(self, sizeof self), 0u);
    const char* argv[] = {self, "--gtest_filter=TunnelRuntime.DISABLED_DiesWithItsClientRunning",
                          "--gtest_also_run_disabled_tests", nullptr};
    plat_setenv("KEZ_TUNNEL_RUNTIME", "1");
    const int started = plat_start_detached(argv, nullptr);
    plat_setenv("KEZ_TUNNEL_RUNTIME", "");
    ASSERT_EQ(started, 1);
    // A bound that only stops a hang.
    for (int i = 0; i < 12000 && !fs::exists(dir / "runtime"); i++) plat_sleep_ms(5);
    const pid_t runtime = read_pid(dir / "runtime");
    ASSERT_GT(runtime, 0) << "the runtime never had the client's link";
    ASSERT_TRUE(wait_gone(runtime));
#else
    const pid_t runtime = fork();
    ASSERT_GE(runtime, 0);
    if (runtime == 0) {
        // The runtime: starts the client, waits until it has written all it writes (a write to a
        // pipe nobody reads would end it by itself), then dies at once.
        if (stream_host_start_mode(STREAM_MODE_CLOUDFLARE) != 1) _exit(2);
        if (!wait_info([](const StreamHostInfo& x) { return strstr(x.public_url, "https://last-one") != nullptr; }))
            _exit(3);
        raise(SIGKILL);
        _exit(3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(runtime, &st, 0), runtime);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
#endif
    const pid_t child = read_pid(dir / "pid"), grandchild = read_pid(dir / "grandchild");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_gone(child)) << "the client outlived the runtime";
    EXPECT_TRUE(wait_gone(grandchild)) << "what the client started outlived the runtime";
}

// ---- the download ----
#ifndef _WIN32

using Server = UpdcheckServer;
Server* g_srv;

std::string sha_hex(const std::string& bytes) {
    uint8_t d[32];
    char hex[65];
    rt_sha256(bytes.data(), bytes.size(), d);
    sha256_hex(d, hex);
    return hex;
}

int g_install_changes;
void on_install_change() {
    std::lock_guard<std::mutex> l(g_mu);
    g_install_changes++;
    g_cv.notify_all();
}

// Waits until the download has ended; the bound only stops a hang.
bool wait_installed(int bound_s = 60) {
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, std::chrono::seconds(bound_s), [] {
        StreamHostInfo i;
        stream_host_info(&i);
        return !i.cf_installing;
    });
}

struct TunnelDownload : ::testing::Test {
    static void SetUpTestSuite() {
        g_srv = new Server;
        g_srv->root = fresh_dir("srv");
        updcheck_server_start(g_srv);
    }
    static void TearDownTestSuite() {
        updcheck_server_stop(g_srv);
        delete g_srv;
    }

    fs::path exe;
    std::string exe_s;
    const std::string program = "#!/bin/sh\necho new client\n" + std::string(300000, '#') + "\n";
    const std::string old_program = "#!/bin/sh\necho old client\n";

    void SetUp() override {
        exe = g_srv->root / "exe";
        fs::remove_all(exe);
        fs::create_directories(exe);
        exe_s = exe.string();
        StreamTunnelSeams s{};
        s.exe_dir = exe_s.c_str();
        s.changed = on_install_change;
        stream_tunnel_seams(&s);
        cfg_set("KEZ_UPDATE_CA_FILE", g_srv->ca.c_str());
        put(g_srv->root / "cf.bin", program);
        put(g_srv->root / "good.sha256", sha_hex(program) + "  cloudflared-linux-amd64\n");
        put(g_srv->root / "bad.sha256", sha_hex(program + "x") + "  cloudflared-linux-amd64\n");
        put(g_srv->root / "routes.json",
            "{\"/cf\":{\"file\":\"cf.bin\"},\"/good.sha256\":{\"file\":\"good.sha256\"},"
            "\"/bad.sha256\":{\"file\":\"bad.sha256\"},"
            "\"/redir\":{\"status\":302,\"location\":\"http://127.0.0.1:" +
                std::to_string(g_srv->plain_port) +
                "/cf\"},"
                "\"/held\":{\"file\":\"cf.bin\",\"hold\":\"" +
                (g_srv->root / "release").string() + "\",\"hold_after\":1000}}");
        fs::remove(g_srv->root / "release");
    }
    void TearDown() override {
        put(g_srv->root / "release", "");  // a held reply ends
        wait_installed();
        stream_tunnel_seams(nullptr);
        cfg_set("KEZ_STREAM_TUNNEL_URL", nullptr);
        cfg_set("KEZ_STREAM_TUNNEL_DIGEST_URL", nullptr);
    }

    std::string url(const char* path) const { return "https://127.0.0.1:" + std::to_string(g_srv->port) + path; }
    // Files beside the executable other than the program.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(exe))
            if (e.path().filename() != "cloudflared") v.push_back(e.path().filename().string());
        return v;
    }
};

TEST_F(TunnelDownload, OnlyAVerifiedHttpsDownloadReplacesTheProgram) {
    const struct {
        const char* download;
        const char* digest;
        bool installed;
        const char* why;  // in the failure text
    } rows[] = {
        {"/cf", "/bad.sha256", false, "digest mismatch"},
        {"/cf", "/none.sha256", false, "HTTP 404"},
        {"/redir", "/good.sha256", false, "HTTP 302"},  // the redirect to http is refused
        {"/missing", "/good.sha256", false, "HTTP 404"},
        {"/cf", "/good.sha256", true, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.download) + " " + r.digest);
        put(exe / "cloudflared", old_program, 0644);
        cfg_set("KEZ_STREAM_TUNNEL_URL", url(r.download).c_str());
        cfg_set("KEZ_STREAM_TUNNEL_DIGEST_URL", url(r.digest).c_str());
        ASSERT_EQ(stream_host_install_cloudflared(), 1);
        ASSERT_TRUE(wait_installed());
        StreamHostInfo i;
        stream_host_info(&i);
        EXPECT_TRUE(slurp(exe / "cloudflared") == (r.installed ? program : old_program)) << "the wrong program";
        EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
        if (r.installed) {
            EXPECT_STREQ(i.cf_install_msg, "Installed cloudflared");
            EXPECT_TRUE(plat_file_runnable((exe / "cloudflared").c_str())) << "the exec bit";
        } else {
            EXPECT_NE(strstr(i.cf_install_msg, "Download failed ("), nullptr) << i.cf_install_msg;
            EXPECT_NE(strstr(i.cf_install_msg, r.why), nullptr) << i.cf_install_msg;
        }
    }
}

TEST_F(TunnelDownload, OneAtATimeAndAbortedWhenLate) {
    put(exe / "cloudflared", old_program, 0644);
    cfg_set("KEZ_STREAM_TUNNEL_URL", url("/held").c_str());
    cfg_set("KEZ_STREAM_TUNNEL_DIGEST_URL", url("/good.sha256").c_str());
    ASSERT_EQ(stream_host_install_cloudflared(), 1);
    StreamHostInfo i;
    stream_host_info(&i);
    EXPECT_EQ(i.cf_installing, 1);
    EXPECT_STREQ(i.cf_install_msg, "Downloading cloudflared...");
    EXPECT_EQ(stream_host_install_cloudflared(), 0) << "a second download while one runs";
    put(g_srv->root / "release", "");
    ASSERT_TRUE(wait_installed());
    EXPECT_TRUE(slurp(exe / "cloudflared") == program) << "not the new program";
    stream_host_info(&i);
    EXPECT_STREQ(i.cf_install_msg, "Installed cloudflared");

    // A reply that stops coming is given up at the limit, and leaves nothing behind. The wait is
    // bounded below the 30 s after which a stalled reply would end without the limit.
    fs::remove(g_srv->root / "release");
    put(exe / "cloudflared", old_program, 0644);
    StreamTunnelSeams s{};
    s.exe_dir = exe_s.c_str();
    s.changed = on_install_change;
    s.download_ms = 1500;
    stream_tunnel_seams(&s);
    ASSERT_EQ(stream_host_install_cloudflared(), 1);
    ASSERT_TRUE(wait_installed(20));
    stream_host_info(&i);
    EXPECT_NE(strstr(i.cf_install_msg, "took too long"), nullptr) << i.cf_install_msg;
    EXPECT_TRUE(slurp(exe / "cloudflared") == old_program) << "not the old program";
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
}

#endif  // the download

}  // namespace

}  // namespace tunnel_client_test
