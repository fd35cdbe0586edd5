// The launcher link in this process against a launcher of the test's own at the place the system
// gives a session name: a named pipe on Windows ("\\.\pipe\ZedozoDodereva-<name>"), a Unix socket
// in the runtime folder on Linux. The launcher reads only after the runtime wrote (the lines wait
// in the pipe or the socket). The link is made once per process: one test here makes it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "services/achievements.h"

namespace {

const char HELLO[] =
    "{\"t\":\"hello\",\"sdk\":1,\"console\":\"switch2\",\"memory\":false,\"game\":\"kez-vantor-game\",\"version\":\"1.0.0\"}\n";

#ifdef _WIN32
// The pipe of session `name` (the runtime opens it for reading and writing), its buffer larger
// than what the runtime writes.
struct Launcher {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    explicit Launcher(const std::string& name, DWORD instances = 1) {
        const std::wstring w = L"\\\\.\\pipe\\ZedozoDodereva-" + std::wstring(name.begin(), name.end());
        pipe = CreateNamedPipeW(w.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                instances, 0, 65536, 0, nullptr);
        EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    }
    ~Launcher() {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    }
    // What the client wrote so far; "<none>" when no client came.
    std::string read_all() const {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return "<none>";
        std::string out;
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || !avail) break;
            char buf[4096];
            DWORD got = 0;
            if (!ReadFile(pipe, buf, sizeof buf < avail ? sizeof buf : avail, &got, nullptr) || !got) break;
            out.append(buf, got);
        }
        return out;
    }
};
#else
// The socket of session `name` in a runtime folder of the test's own.
struct Launcher {
    std::filesystem::path path;
    int fd = -1;
    explicit Launcher(const std::string& name) {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kez-launch-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        plat_setenv("XDG_RUNTIME_DIR", dir.c_str());
        path = dir / ("ZedozoDodereva-" + name);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(0, bind(fd, (sockaddr*)&a, sizeof a));
        EXPECT_EQ(0, listen(fd, 4));
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Launcher() {
        close(fd);
        std::filesystem::remove_all(path.parent_path());
    }
    std::string read_all() const {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return "<none>";
        fcntl(c, F_SETFL, O_NONBLOCK);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
        close(c);
        return out;
    }
};
#endif

// A session named without a path reaches the launcher where the system puts such links: the
// hello line, then the casual line with its reason.
TEST(LaunchPipe, ASessionNameReachesTheLauncher) {
    const std::string name = "kez-test-" + std::to_string(plat_process_id());
    Launcher l(name);
    plat_setenv("VL_SESSION", name.c_str());
    testing::internal::CaptureStderr();
    achievements_notify_casual("a reason");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(achievements_connected(), 1) << err;
    EXPECT_NE(err.find("achievements: connected to VL_SESSION\n"), std::string::npos) << err;
    EXPECT_EQ(l.read_all(), std::string(HELLO) + "{\"t\":\"casual\",\"reason\":\"a reason\"}\n");
    plat_setenv("VL_SESSION", nullptr);
}

#ifdef _WIN32
// Every instance of the launcher's pipe taken: the client is told it is busy (and may try again),
// within the time it waits for an instance; a pipe nobody serves fails at once.
TEST(LaunchPipe, ABusyPipeIsBusyAndAMissingOneFails) {
    const std::string name = "kez-busy-" + std::to_string(plat_process_id());
    Launcher l(name, 1);
    char path[PLAT_PATH_MAX];
    ASSERT_EQ(plat_stream_session_path(name.c_str(), path, sizeof path), PLAT_STREAM_OK);
    PlatSock first = PLAT_SOCK_NONE, second = 5;
    ASSERT_EQ(plat_stream_connect(path, 100, &first), PLAT_STREAM_OK);
    EXPECT_EQ(plat_stream_send(first, "x\n", 2), 1);
    EXPECT_EQ(plat_stream_connect(path, 100, &second), PLAT_STREAM_BUSY);
    EXPECT_EQ(second, PLAT_SOCK_NONE);
    EXPECT_EQ(l.read_all(), "x\n");
    plat_sock_close(first);
    ASSERT_EQ(plat_stream_session_path("kez-nobody-here", path, sizeof path), PLAT_STREAM_OK);
    EXPECT_EQ(plat_stream_connect(path, 100, &second), PLAT_STREAM_FAILED);
}
#endif

}  // namespace
