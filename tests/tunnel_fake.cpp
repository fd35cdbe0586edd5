// The tunnel client's stand-in on Windows (the tunnel tests copy it in as cloudflared.exe), doing
// what the Linux tests' shell script does: notes its arguments and its id in FAKE_DIR, starts a
// child of its own that holds the output open, then writes the lines the tests want, the link and
// its suffix in separate writes, the long line of FAKE_DIR\long and a last link, and waits for its
// child. FAKE_MODE=exit ends it early without a link. With "--hold" it is that child: it waits up
// to two minutes, or until the test's folder is gone.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string dir() {
    const char* d = getenv("FAKE_DIR");
    return d ? d : ".";
}

bool put(const std::string& name, const std::string& text) {
    FILE* f = fopen((dir() + "\\" + name).c_str(), "wb");
    if (!f) return false;
    fwrite(text.data(), 1, text.size(), f);
    return fclose(f) == 0;
}

// One write of the output as it is.
void out(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--hold") == 0) {
        for (int i = 0; i < 1200; i++) {
            if (GetFileAttributesA((dir() + "\\args").c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
            Sleep(100);
        }
        return 0;
    }
    std::string args;
    for (int i = 1; i < argc; i++) args += (i > 1 ? " " : "") + std::string(argv[i]);
    put("args", args + "\n");
    put("pid.part", std::to_string(GetCurrentProcessId()) + "\n");
    MoveFileExA((dir() + "\\pid.part").c_str(), (dir() + "\\pid").c_str(), MOVEFILE_REPLACE_EXISTING);
    const char* mode = getenv("FAKE_MODE");
    if (mode && strcmp(mode, "exit") == 0) {
        out("ERR failed to request a quick tunnel\n");
        return 1;
    }
    // The child inherits the output (as a shell's background job does) and the job it is in.
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string cmd = "\"" + std::string(self) + "\" --hold";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 2;
    CloseHandle(pi.hThread);
    put("grandchild", std::to_string(pi.dwProcessId) + "\n");
    const char* suffix = getenv("FAKE_SUFFIX");
    const std::string sfx = suffix ? suffix : "";
    out("INF Requesting new quick Tunnel on example...\n");
    out("INF |  https://abc-");
    out("def");
    out(sfx + "  |\n");
    if (FILE* f = fopen((dir() + "\\long").c_str(), "rb")) {
        char b[4096];
        for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) fwrite(b, 1, n, stdout);
        fclose(f);
        fflush(stdout);
    }
    out("INF |  https://last-one" + sfx + " |\n");
    WaitForSingleObject(pi.hProcess, INFINITE);
    return 0;
}
