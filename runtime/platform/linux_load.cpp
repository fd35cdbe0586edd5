// Machine load for the performance overlay: processor time from /proc/stat and /proc/self/stat,
// the temperature from the thermal zones, and GPU load and video memory from the DRM devices
// whose driver publishes them (amdgpu does; most others report nothing, and the answer is -1).
// The parsers are pure functions over file texts, so the figures can be checked from samples.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// A small /proc or /sys file into buf, terminated; 0 when it cannot be read.
bool read_text(const char* path, char* buf, size_t cap) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    size_t got = 0;
    while (got + 1 < cap) {
        ssize_t r = read(fd, buf + got, cap - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    buf[got] = 0;
    return got > 0;
}

// One unsigned decimal field; advances *s past it. Leading blanks are skipped.
bool next_u64(const char** s, uint64_t* v) {
    const char* p = *s;
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') return false;
    char* end;
    errno = 0;
    unsigned long long x = strtoull(p, &end, 10);
    if (errno) return false;
    *v = x;
    *s = end;
    return true;
}

// Every "/sys/class/<cls>/<entry>/<file>" whose entry starts with prefix, in turn.
template <class F>
void each_entry(const char* cls, const char* prefix, const char* file, F f) {
    char dir[64];
    snprintf(dir, sizeof dir, "/sys/class/%s", cls);
    DIR* d = opendir(dir);
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix, strlen(prefix)) != 0) continue;
        char path[512], text[64];
        snprintf(path, sizeof path, "%s/%s/%s", dir, e->d_name, file);
        if (read_text(path, text, sizeof text)) f(text);
    }
    closedir(d);
}

}  // namespace

int plat_load_parse_stat(const char* text, uint64_t* total, uint64_t* idle) {
    if (!text) return 0;
    const char* line = text;
    // The first line is the sum over all processors: "cpu  user nice system idle iowait ...".
    while (line && !(strncmp(line, "cpu", 3) == 0 && (line[3] == ' ' || line[3] == '\t'))) {
        line = strchr(line, '\n');
        if (line) line++;
    }
    if (!line) return 0;
    const char* p = line + 3;
    uint64_t v[10] = {};
    int n = 0;
    while (n < 10 && next_u64(&p, &v[n])) n++;
    if (n < 4) return 0;
    // guest and guest_nice (8, 9) are already counted in user and nice.
    uint64_t all = 0;
    for (int i = 0; i < n && i < 8; i++) all += v[i];
    if (total) *total = all;
    if (idle) *idle = v[3] + (n > 4 ? v[4] : 0);
    return 1;
}

int plat_load_parse_pid_stat(const char* text, uint64_t* ticks) {
    if (!text) return 0;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const char* p = strrchr(text, ')');
    if (!p) return 0;
    p++;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int field = 3; field <= 13; field++) {
        while (*p == ' ') p++;
        if (!*p || *p == '\n') return 0;
        while (*p && *p != ' ' && *p != '\n') p++;
    }
    uint64_t ut, st;
    if (!next_u64(&p, &ut) || !next_u64(&p, &st)) return 0;
    if (ticks) *ticks = ut + st;
    return 1;
}

int plat_load_parse_number(const char* text, double* value) {
    if (!text) return 0;
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || errno) return 0;
    while (*end == ' ' || *end == '\n' || *end == '\t') end++;
    if (*end) return 0;
    if (value) *value = v;
    return 1;
}

int plat_load_parse_temp(const char* text, double* celsius) {
    double m;
    if (!plat_load_parse_number(text, &m)) return 0;
    if (celsius) *celsius = m / 1000.0;
    return 1;
}

PlatLoad* plat_load_open(const uint8_t* gpu_luid) {
    PlatLoad* l = (PlatLoad*)calloc(1, sizeof(PlatLoad));
    if (!l) return nullptr;
    if (gpu_luid) {
        uint32_t lo, hi;
        memcpy(&lo, gpu_luid, 4);
        memcpy(&hi, gpu_luid + 4, 4);
        snprintf(l->luid, sizeof l->luid, "luid_0x%08x_0x%08x", hi, lo);
    }
    return l;
}

void plat_load_close(PlatLoad* l) { free(l); }

void plat_cpu_load(PlatLoad* l, float* total_pct, float* process_pct, float* temp_c) {
    if (total_pct) *total_pct = -1;
    if (process_pct) *process_pct = -1;
    if (temp_c) *temp_c = -1;
    if (!l) return;
    char text[4096];
    uint64_t total = 0, idle = 0, proc = 0;
    const bool sys = read_text("/proc/stat", text, sizeof text) && plat_load_parse_stat(text, &total, &idle);
    const bool own = read_text("/proc/self/stat", text, sizeof text) && plat_load_parse_pid_stat(text, &proc);
    if (sys) {
        if (l->total && total > l->total) {
            const double dt = (double)(total - l->total);
            const double di = idle >= l->idle ? (double)(idle - l->idle) : 0;
            if (total_pct) *total_pct = (float)((dt - di) * 100.0 / dt);
            if (own && process_pct) *process_pct = (float)((double)(proc >= l->proc ? proc - l->proc : 0) * 100.0 / dt);
        }
        l->total = total;
        l->idle = idle;
        l->proc = own ? proc : l->proc;
    }
    double temps[64];
    int n = 0;
    each_entry("thermal", "thermal_zone", "temp", [&](const char* t) {
        double c;
        if (n < 64 && plat_load_parse_temp(t, &c)) temps[n++] = c;
    });
    if (temp_c) *temp_c = (float)plat_load_pick_temp(temps, n);
}

void plat_gpu_load(PlatLoad* l, float* load_pct, float* vram_mib) {
    if (load_pct) *load_pct = -1;
    if (vram_mib) *vram_mib = -1;
    if (!l) return;
    // The DRM devices carry no adapter identity of this kind, so every card that reports counts:
    // the busiest card's load and the largest memory figure.
    double load = -1, vram = -1;
    each_entry("drm", "card", "device/gpu_busy_percent", [&](const char* t) {
        double v;
        if (plat_load_parse_number(t, &v) && v >= 0 && v > load) load = v > 100 ? 100 : v;
    });
    each_entry("drm", "card", "device/mem_info_vram_used", [&](const char* t) {
        double v;
        if (plat_load_parse_number(t, &v) && v >= 0 && v > vram) vram = v;
    });
    if (load_pct && load >= 0) *load_pct = (float)load;
    if (vram_mib && vram >= 0) *vram_mib = (float)(vram / (1 << 20));
}
