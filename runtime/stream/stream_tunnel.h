// The stream's public tunnel: the `cloudflared` client in its quick-tunnel mode, started for a run
// that wants it and ended with it, its output read for the public address, and its download on
// request. Part of the stream host (stream_host.h), which owns the state the menu sees.
#pragma once

#include <cstddef>
#include <cstdint>

// The client program ("cloudflared.exe" on Windows): absolute PATH entries in order, then the
// executable's folder, "toolchain" under it, and the system's folders for programs
// (/usr/local/bin and /usr/bin; on Windows "cloudflared" under the program folders). Relative
// entries and the working folder are never searched. 1 and the path in out when found.
int find_cloudflared(char* out, size_t cap);
int stream_host_has_cloudflared();
// The search over a given PATH text and executable folder.
int stream_tunnel_search(const char* path_env, const char* exe_dir, char* out, size_t cap);
// 1 when the system's folders of the search hold a client (which every search then finds).
int stream_tunnel_system_copy();

// The client's output as lines: a CR or an LF ends one; a line that has reached 1023 characters
// ends before the next character, which is dropped.
struct TunnelLines {
    char line[1024];
    size_t n;
    int full;  // the line just ended at its limit: the next character is dropped
};
void tunnel_lines_feed(TunnelLines* t, const char* data, size_t n, void (*on_line)(const char* line, void* ctx),
                       void* ctx);
// The quick-tunnel address in a line: from its first "https://" to the end of the first suffix
// after it. 1 with the address in out when there is one of at most 199 characters.
int tunnel_address(const char* line, const char* suffix, char* out, size_t cap);
// The digest in a published digest text: the first run of 64 hexadecimal digits (lower-cased into
// out); 0 when there is none.
int tunnel_digest_parse(const char* text, char out[65]);

// Started by the server thread, which lives exactly as long as the run (the client dies with the
// thread that started it): the client for the server's port, or the local-only state with its
// reason.
void stream_tunnel_start(int port);
// Ends the client and everything it started, reaps it and joins its reader; nothing when none runs.
void stream_tunnel_stop();
// The download (stream_host_install_cloudflared): 1 when one was started, 0 while one runs.
int stream_tunnel_install();
void stream_tunnel_install_status(int* installing, char* msg, size_t cap);

// Test seams: the executable's folder (null: the real one), a call after every change of the
// download's or the tunnel's state, and the download's time limit (0: 180 s).
struct StreamTunnelSeams {
    const char* exe_dir;
    void (*changed)();
    uint32_t download_ms;
};
void stream_tunnel_seams(const StreamTunnelSeams* s);

// The host's side (stream_host.cpp), each under its lock and only while the server runs: the
// public address arrived; the client could not start or ended (the reason as the status text).
void stream_host_tunnel_live(const char* address);
void stream_host_tunnel_down(const char* status);
