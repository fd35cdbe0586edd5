// What the updater's tests and its kill soak make: packages written by the tests' own zip writer
// (zlib), files, and the listener on the loopback that the fake programs report to.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace upd_test {

namespace fs = std::filesystem;

// Paths in UTF-8 both ways, on every system (a std::string path is in the ANSI code page on
// Windows).
inline std::string u8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}
inline fs::path p8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// One entry of a package: a file (data, or that many zero bytes), a folder, a symbolic link to
// data or a character device, with Unix permission bits, deflated unless stored.
struct Entry {
    std::string name;
    std::string data;
    int mode = 0644;
    std::string type = "file";
    long zeros = -1;
    bool stored = false;
};

inline void put16(std::string& s, unsigned v) { s += (char)(v & 255), s += (char)(v >> 8 & 255); }
inline void put32(std::string& s, uint32_t v) { put16(s, v & 0xffff), put16(s, v >> 16); }

inline std::string deflate_raw(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, (uLong)in.size()) + 16, '\0');
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef*)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Writes a package as Python's zipfile would (Unix attributes, UTF-8 names flagged): declare
// rewrites the size an entry declares in both of its headers; cut drops the package's last bytes.
inline void write_zip(const fs::path& out, const std::vector<Entry>& entries,
                      const std::map<std::string, long>& declare = {}, int cut = 0) {
    std::string body, dir;
    for (const Entry& e : entries) {
        const unsigned type = e.type == "dir" ? 0040000 : e.type == "symlink" ? 0120000 : e.type == "chr" ? 0020000 : 0100000;
        const std::string data = e.zeros >= 0 ? std::string((size_t)e.zeros, '\0') : e.data;
        const bool deflated = !e.stored && e.type != "dir";
        const std::string packed = deflated ? deflate_raw(data) : data;
        const uint32_t crc = (uint32_t)crc32(0, (const Bytef*)data.data(), (uInt)data.size());
        const auto d = declare.find(e.name);
        const uint32_t usize = d != declare.end() ? (uint32_t)d->second : (uint32_t)data.size();
        bool high = false;
        for (unsigned char c : e.name) high = high || c >= 0x80;
        const unsigned flags = high ? 0x800 : 0;
        const uint32_t at = (uint32_t)body.size();
        std::string local;
        put32(local, 0x04034b50);
        put16(local, 20), put16(local, flags), put16(local, deflated ? 8 : 0), put16(local, 0), put16(local, 0x5821);
        put32(local, crc), put32(local, (uint32_t)packed.size()), put32(local, usize);
        put16(local, (unsigned)e.name.size()), put16(local, 0);
        body += local + e.name + packed;
        put32(dir, 0x02014b50);
        put16(dir, 3 << 8 | 20), put16(dir, 20), put16(dir, flags), put16(dir, deflated ? 8 : 0), put16(dir, 0);
        put16(dir, 0x5821), put32(dir, crc), put32(dir, (uint32_t)packed.size()), put32(dir, usize);
        put16(dir, (unsigned)e.name.size()), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
        put32(dir, (uint32_t)(type | e.mode) << 16 | (e.type == "dir" ? 0x10 : 0)), put32(dir, at);
        dir += e.name;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0), put16(end, 0), put16(end, (unsigned)entries.size()), put16(end, (unsigned)entries.size());
    put32(end, (uint32_t)dir.size()), put32(end, (uint32_t)body.size()), put16(end, 0);
    std::string all = body + dir + end;
    all.resize(all.size() - std::min<size_t>(all.size(), (size_t)cut));
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << all;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const fs::path& p, const std::string& s, int mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
    fs::permissions(p, fs::perms(mode), fs::perm_options::replace);
}

// Where the fake programs report: a listener on the loopback, its port in KEZ_TEST_PORT.
struct Listener {
    PlatSock s = PLAT_SOCK_NONE;
    uint16_t port = 0;
    Listener() {
        plat_net_start();
        s = plat_tcp_listen(PLAT_IP_LOOPBACK, 0, 8, &port);
    }
    ~Listener() {
        if (s != PLAT_SOCK_NONE) plat_sock_close(s);
    }
    std::string env() const { return "KEZ_TEST_PORT=" + std::to_string(port); }
    // The first line one report brings; empty when none came within a minute.
    std::string line() {
        if (s == PLAT_SOCK_NONE || plat_sock_wait(s, 60000) <= 0) return "";
        PlatSock c = plat_tcp_accept(s, nullptr);
        if (c == PLAT_SOCK_NONE) return "";
        plat_tcp_timeouts(c, 60000, 60000);
        std::string got;
        char b[512];
        while (got.find('\n') == std::string::npos) {
            const int64_t n = plat_tcp_recv(c, b, sizeof b);
            if (n <= 0) break;
            got.append(b, (size_t)n);
        }
        plat_sock_close(c);
        return got.substr(0, got.find('\n'));
    }
    // Waits (up to a minute) for the end of the process whose id is the second word of a report
    // line (the runtime's "ARGS PID ...", an installer's "installer PID ..."): its files are
    // in use until then on Windows.
    static void wait_for_reporter(const std::string& line) {
        const size_t a = line.find(' ');
        const uint32_t pid = a == std::string::npos ? 0 : (uint32_t)strtoul(line.c_str() + a + 1, nullptr, 10);
        if (pid) plat_process_wait_end(pid, 0, 60000);
    }
};

// Sends line to the listener named by KEZ_TEST_PORT (nothing when none is).
inline void report(const std::string& line, const char* port_variable = "KEZ_TEST_PORT") {
    char port[16];
    if (!plat_getenv(port_variable, port, sizeof port)) return;
    plat_net_start();
    const PlatSock s = plat_tcp_connect(PLAT_IP_LOOPBACK, (uint16_t)atoi(port));
    if (s == PLAT_SOCK_NONE) return;
    const std::string l = line + "\n";
    plat_tcp_send(s, l.data(), l.size());
    plat_sock_close(s);
}

}  // namespace upd_test
