// The Windows program's settings menu driven by keys as a player presses them on the game window:
// key messages posted to the window, which SDL reads as it reads the keyboard's. F1 opens the
// menu, a setting that applies after a restart is changed and saved to kez.ini beside the program,
// "Restart now" and its Yes start the program again; the new instance reads the saved value (the
// same keys step it back, which saves again) and ends with exit code 0 when its window is closed.
// A Windows-only test tool (tests/windows.cmake): it runs under Wine beside kez-vantor.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The folder of this program, where the build put kez-vantor.exe.
fs::path own_dir() {
    wchar_t p[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, p, MAX_PATH);
    return n && n < MAX_PATH ? fs::path(p).parent_path() : fs::path();
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The program's files in a folder of its own: the menu writes kez.ini beside the program, and no
// other test's run may read it. Copies, not hard links: Wine knows an image by its file, so with a
// link the instance would be named by the path another test's running program was started from
// (its window then looks like another program's), and the link could not be removed while that
// other program runs.
void place_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to / "shaders");
    for (const char* f : {"kez-vantor.exe", "kez-game.dll", "SDL2.dll"}) fs::copy_file(from / f, to / f);
    for (const auto& e : fs::directory_iterator(from / "shaders"))
        fs::copy_file(e.path(), to / "shaders" / e.path().filename());
}

// The lines of the test's instances: the first's standard error, and kez.log beside the program,
// which an instance writes when it has no standard error of its own (Wine hands the restarted one
// the first's; Windows may hand it none).
struct Logs {
    fs::path err, file;
    std::string read() const { return slurp(err) + slurp(file); }
};

// Until the n-th occurrence of text in the logs (kept in *got); false on a FATAL line, when the
// process ended first, or after a bound that only stops a hang.
bool reached(const Logs& logs, std::string* got, const std::string& text, size_t n, HANDLE proc) {
    for (const ULONGLONG until = GetTickCount64() + 120000; GetTickCount64() < until; Sleep(20)) {
        const bool ended = WaitForSingleObject(proc, 0) == WAIT_OBJECT_0;
        *got = logs.read();
        if (got->find("FATAL") != std::string::npos) return false;
        if (count(*got, text) >= n) return true;
        if (ended) return false;
    }
    return false;
}

// Ends an instance a failed step left running.
struct Ender {
    HANDLE proc = nullptr;
    ~Ender() {
        if (proc && WaitForSingleObject(proc, 0) != WAIT_OBJECT_0) TerminateProcess(proc, 1);
        if (proc) CloseHandle(proc);
    }
};

struct Found {
    DWORD pid;
    std::wstring exe;  // the program whose window it must be
    HWND hwnd;
};

// The executable of process pid, lower case; empty when it cannot be asked.
std::wstring image_of(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return L"";
    wchar_t p[MAX_PATH];
    DWORD n = MAX_PATH;
    std::wstring s = QueryFullProcessImageNameW(h, 0, p, &n) ? std::wstring(p, n) : L"";
    CloseHandle(h);
    for (wchar_t& c : s) c = towlower(c);
    return s;
}

BOOL CALLBACK look(HWND h, LPARAM arg) {
    auto* f = (Found*)arg;
    wchar_t title[64];
    if (!IsWindowVisible(h) || GetWindowTextW(h, title, 64) < 10 || wcsncmp(title, L"KEZ Vantor", 10) != 0) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    // This test's program (its own copy), and not the instance already seen.
    if (pid == f->pid || image_of(pid) != f->exe) return TRUE;
    f->pid = pid;
    f->hwnd = h;
    return FALSE;
}

// The program windows there are, one a line (for a failure's message).
std::string windows_seen() {
    std::string all;
    EnumWindows(
        [](HWND h, LPARAM arg) -> BOOL {
            wchar_t title[64] = {};
            if (GetWindowTextW(h, title, 64) < 10 || wcsncmp(title, L"KEZ Vantor", 10) != 0) return TRUE;
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            char line[512];
            snprintf(line, sizeof line, "window of process %lu (%ls), %s: %ls\n", (unsigned long)pid,
                     image_of(pid).c_str(), IsWindowVisible(h) ? "visible" : "hidden", title);
            *(std::string*)arg += line;
            return TRUE;
        },
        (LPARAM)&all);
    return all.empty() ? "no window of the program\n" : all;
}

// The game window of a process of program exe other than `not_pid`, waited for; null after the bound.
HWND game_window(const fs::path& exe, DWORD not_pid, DWORD* pid) {
    std::wstring want = exe.wstring();
    for (wchar_t& c : want) c = towlower(c);
    for (const ULONGLONG until = GetTickCount64() + 60000; GetTickCount64() < until; Sleep(20)) {
        Found f{not_pid, want, nullptr};
        EnumWindows(look, (LPARAM)&f);
        if (f.hwnd) {
            *pid = f.pid;
            return f.hwnd;
        }
    }
    return nullptr;
}

// Key presses as the window receives them from the keyboard (each press, then its release; the
// scan code and extended flag SDL reads its key from). The menu applies one change of a key a
// frame, so a burst plays in order.
void keys(HWND w, std::initializer_list<UINT> list) {
    for (UINT vk : list) {
        const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
        const bool ext = vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP || vk == VK_DOWN || vk == VK_DELETE ||
                         vk == VK_HOME || vk == VK_END || vk == VK_PRIOR || vk == VK_NEXT;
        const LPARAM down = 1 | (LPARAM)scan << 16 | (ext ? 1 << 24 : 0);
        PostMessageW(w, WM_KEYDOWN, vk, down);
        PostMessageW(w, WM_KEYUP, vk, down | 1 << 30 | (LPARAM)1 << 31);
    }
}

// The clipboard's text as UTF-8; empty when it holds none. clear: empties it instead.
std::string clipboard(bool clear = false) {
    std::string out;
    if (!OpenClipboard(nullptr)) return out;
    if (clear) EmptyClipboard();
    HANDLE h = clear ? nullptr : GetClipboardData(CF_UNICODETEXT);
    if (const wchar_t* w = h ? (const wchar_t*)GlobalLock(h) : nullptr) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
        if (n > 1) {
            out.resize((size_t)n - 1);
            WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
        }
        GlobalUnlock(h);
    }
    CloseClipboard();
    return out;
}

// The first instance, with its standard error in log; its handles, null on failure.
PROCESS_INFORMATION start_game(const fs::path& bin, const fs::path& sample, const fs::path& profile, const fs::path& log) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION pi{};
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return pi;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = out;
    const fs::path exe = bin / "kez-vantor.exe";
    std::wstring cmd = L"\"" + exe.wstring() + L"\" --exefs \"" + (sample / "exefs").wstring() + L"\" --romfs \"" +
                       (sample / "romfs").wstring() + L"\" --profile \"" + profile.wstring() + L"\"";
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, bin.c_str(), &si, &pi)) pi = {};
    CloseHandle(out);
    CloseHandle(in);
    return pi;
}

// Down to "Game resolution" on the Screen tab, one step along (right, or left back to where it
// was), which saves kez.ini. The first frame of an open menu focuses its first row and drops a move
// asked then: Delete, which moves nothing outside a text field, takes that frame if the keys reach it.
void step_resolution(HWND w, bool right) { keys(w, {VK_DELETE, VK_DOWN, VK_DOWN, right ? (UINT)VK_RIGHT : (UINT)VK_LEFT}); }

}  // namespace

TEST(WindowsMenu, KeysChangeASettingSaveItAndRestartTheProgram) {
    const fs::path built = own_dir(), work = built.parent_path() / "win-runs" / "menu_keys", bin = work / "bin",
                   ini = bin / "kez.ini", exe = bin / "kez-vantor.exe";
    const Logs logs{work / "err.txt", bin / "logs" / "kez.log"};
    fs::remove_all(work);
    place_program(built, bin);
    PROCESS_INFORMATION first = start_game(bin, built / "sample-game", work / "profile", logs.err);
    ASSERT_NE(first.hProcess, nullptr) << "kez-vantor.exe did not start (error " << GetLastError() << ")";
    CloseHandle(first.hThread);
    Ender first_end{first.hProcess}, next_end;
    std::string got;
    ASSERT_TRUE(reached(logs, &got, "[host] gfx: window 640x360 at DPI", 1, first.hProcess)) << got;
    DWORD pid = 0;
    HWND w = game_window(exe, 0, &pid);
    ASSERT_NE(w, nullptr) << windows_seen() << got;
    EXPECT_EQ(pid, first.dwProcessId);

    keys(w, {VK_F1});
    ASSERT_TRUE(reached(logs, &got, "[host] menu: font atlas at", 1, first.hProcess)) << got;
    step_resolution(w, true);
    ASSERT_TRUE(reached(logs, &got, "[host] cfg: settings saved to", 1, first.hProcess)) << got;
    EXPECT_NE(slurp(ini).find("\nOUTPUT_RES = 720\n"), std::string::npos) << slurp(ini);
    // Down past every row to the footer's first button, "Restart now". Its confirmation opens with
    // No focused, a frame after the press: Left keeps it there for a few frames before Right moves
    // to Yes.
    for (int k = 0; k < 26; k++) keys(w, {VK_DOWN});
    keys(w, {VK_RETURN, VK_LEFT, VK_LEFT, VK_LEFT, VK_LEFT, VK_RIGHT, VK_RETURN});
    ASSERT_TRUE(reached(logs, &got, "[host] gfx: window closed; restarting", 1, first.hProcess)) << got;
    ASSERT_EQ(WaitForSingleObject(first.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(first.hProcess, &code);
    EXPECT_EQ(code, 0u) << got;

    // The instance the restart started.
    w = game_window(exe, first.dwProcessId, &pid);
    ASSERT_NE(w, nullptr) << "no window came back\n" << windows_seen() << logs.read();
    next_end.proc = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(next_end.proc, nullptr);
    ASSERT_TRUE(reached(logs, &got, "[host] gfx: window 640x360 at DPI", 2, next_end.proc)) << got;
    keys(w, {VK_F1});
    ASSERT_TRUE(reached(logs, &got, "[host] menu: font atlas at", 2, next_end.proc)) << got;
    // Left from the saved 720 moves back to Automatic; from an unread file it would move nothing.
    step_resolution(w, false);
    // (The first instance saved twice: the change, and again before the restart.)
    ASSERT_TRUE(reached(logs, &got, "[host] cfg: settings saved to", 3, next_end.proc)) << got;
    EXPECT_NE(slurp(ini).find("\nOUTPUT_RES = auto\n"), std::string::npos) << slurp(ini);
    // The system information on the clipboard: Q goes to the last tab, Advanced, whose
    // next-to-last row copies it. Down past every row to the footer (a Down that lands before the
    // page's first frame changes nothing there), then up over the last row.
    clipboard(true);
    keys(w, {'Q'});
    for (int k = 0; k < 40; k++) keys(w, {VK_DOWN});
    keys(w, {VK_UP, VK_UP, VK_RETURN});
    std::string copied;
    for (const ULONGLONG until = GetTickCount64() + 30000; copied.empty() && GetTickCount64() < until; Sleep(20))
        copied = clipboard();
    // (Windows' clipboard text has CR LF line ends.)
    copied.erase(std::remove(copied.begin(), copied.end(), '\r'), copied.end());
    EXPECT_EQ(copied.rfind("KEZ Vantor 1.0.0, game 1.1.1\n", 0), 0u) << copied;
    EXPECT_NE(copied.find("\nOUTPUT_RES = auto\n"), std::string::npos) << copied;
    PostMessageW(w, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(next_end.proc, 60000), WAIT_OBJECT_0);
    code = 1;
    GetExitCodeProcess(next_end.proc, &code);
    got = logs.read();
    EXPECT_EQ(code, 0u) << got;
    EXPECT_NE(got.find("[host] gfx: window closed; exiting\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("FATAL"), std::string::npos) << got;
    std::error_code e;  // a process that re-ran itself may still be letting go of err.txt
    fs::remove_all(work, e);
}
