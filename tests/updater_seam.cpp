// updater-seamed: kez-updater with the updater's test seam and the platform's storage seam set
// from the environment, for what the tests cannot bring about for real.
//
//   UPD_SEAM_FAIL     "op:name:ERRNO,..." fails op on the file named (the source's last part, the
//                     target's for a copy; "*" for any) with that error (EXDEV, EPERM, EACCES,
//                     else EIO): move (a rename from one folder to another), rename (a move that
//                     replaces, within a folder), link (named by the existing file), copy
//   UPD_SEAM_WAIT_MS  waits on a process give up after this many ms
//   UPD_SEAM_BOX      "fail": no message box can be shown
//   UPD_SEAM_DIE      "installer": the updater ends (exit code 9) as soon as its installer runs,
//                     having printed "seam: installer PID START"
//
// Every wait on a process prints "seam: wait ended" or "seam: wait timed out", and every sleep
// "seam: sleep N" in place of sleeping, and every message box "seam: box error CAPTION", its text
// and "seam: box end" in place of the dialog.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "updater.h"

namespace {

std::string env(const char* name) {
    char v[1024];
    return plat_getenv(name, v, sizeof v) ? v : "";
}

const char* last_part(const char* path) {
    const char* sep = path ? plat_last_sep(path) : nullptr;
    return sep ? sep + 1 : path ? path : "";
}

std::string folder_of(const char* path) {
    const char* sep = path ? plat_last_sep(path) : nullptr;
    return sep ? std::string(path, (size_t)(sep - path)) : "";
}

// The error the seam gives op on name, 0 for none.
int seam_errno(const char* op, const char* name) {
    const std::string s = env("UPD_SEAM_FAIL");
    for (size_t at = 0; at <= s.size() && !s.empty();) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        const std::string item = s.substr(at, end - at);
        at = end + 1;
        const size_t c1 = item.find(':'), c2 = item.rfind(':');
        if (c1 == std::string::npos || c2 == c1) continue;
        const std::string o = item.substr(0, c1), n = item.substr(c1 + 1, c2 - c1 - 1), e = item.substr(c2 + 1);
        if (o != op || (n != "*" && n != name)) continue;
        return e == "EXDEV" ? EXDEV : e == "EPERM" ? EPERM : e == "EACCES" ? EACCES : EIO;
    }
    return 0;
}

int inject(int op, const char* path, const char* path2, void*) {
    int e = 0;
    if (op == PLAT_FSOP_RENAME) e = seam_errno(folder_of(path) == folder_of(path2) ? "rename" : "move", last_part(path));
    else if (op == PLAT_FSOP_REPLACE) e = seam_errno("rename", last_part(path));
    else if (op == PLAT_FSOP_LINK) e = seam_errno("link", last_part(path2));
    else if (op == PLAT_FSOP_FILE_WRITE) e = seam_errno("copy", last_part(path));
    return e ? -e : PLAT_FS_OK;
}

int wait(uint32_t pid, uint64_t start, uint32_t ms) {
    const std::string cap = env("UPD_SEAM_WAIT_MS");
    if (!cap.empty() && (uint32_t)atoi(cap.c_str()) < ms) ms = (uint32_t)atoi(cap.c_str());
    const int r = plat_process_wait_end(pid, start, ms);
    fprintf(stderr, "seam: wait %s\n", r ? "ended" : "timed out");
    return r;
}

void sleep(uint32_t ms) { fprintf(stderr, "seam: sleep %u\n", ms); }

void installer_started(uint32_t pid) {
    if (env("UPD_SEAM_DIE") != "installer") return;
    fprintf(stderr, "seam: installer %u %llu\n", pid, (unsigned long long)plat_process_start(pid));
    fflush(stderr);
    plat_exit(9);
}

int box(const char* caption, const char* text) {
    if (env("UPD_SEAM_BOX") == "fail") return -1;
    fprintf(stderr, "seam: box error %s\n%s\nseam: box end\n", caption, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    static const PlatFsSeam fs_seam{inject, nullptr, nullptr};
    static const UpdSeam seam{wait, sleep, box, installer_started};
    plat_fs_seam(&fs_seam);
    upd_seam(&seam);
    return upd_main(argc, argv);
}
