// The browser stream's wire: SHA-1 and Base64 for the WebSocket handshake, reading the upgrade
// request, and WebSocket frames as the host writes and reads them. Pure functions over bytes:
// the sockets stay with stream_host.
#pragma once

#include <cstddef>
#include <cstdint>

// SHA-1 of n bytes into 20.
void sha1_digest(const void* data, size_t n, uint8_t out[20]);
// Standard Base64 with padding; writes 4 * ceil(n / 3) characters and a NUL. Returns the length.
size_t base64_encode(const uint8_t* data, size_t n, char* out);
// The Sec-WebSocket-Accept value of a key: 28 characters and a NUL.
void ws_accept_value(const char* key, char out[29]);

// What the server needs of one HTTP request (NUL-terminated text).
struct WsRequest {
    int upgrade;     // "Upgrade: websocket" occurs, in any case
    char code[32];   // the "code=" parameter up to NUL, blank or '&', at most 31 characters
    int has_key;     // a "Sec-WebSocket-Key:" header was found
    char key[65];    // its value after blanks and tabs, up to CR, LF or the end, at most 64
    // The last "Cf-Connecting-Ip:" header line (any case): the address the tunnel's edge saw, after
    // blanks and tabs up to a blank, CR, LF or the end, at most 63 characters; empty when none.
    char forwarded[64];
};
void ws_parse_request(const char* req, WsRequest* out);
// Compares a presented code with the access code without regard to case, in time that depends
// on neither text's contents: the 31 characters a request can carry are always compared.
int ws_code_matches(const char* given, const char* code);

// Frame header the host writes (FIN, unmasked) for a payload of len bytes: 2, 4 or 10 bytes.
size_t ws_frame_header(int opcode, uint64_t len, uint8_t out[10]);

inline constexpr size_t WS_MAX_PAYLOAD = 8191;
enum : int { WS_TEXT = 1, WS_BINARY = 2, WS_CLOSE = 8, WS_PING = 9, WS_PONG = 10 };
struct WsFrame {
    uint8_t b0;      // first header byte (FIN, opcode)
    int opcode;      // b0 & 0x0F
    size_t len;      // payload bytes, NUL after them in the buffer
};
// Reads exactly n bytes; 1 when all arrived.
using WsReadFn = int (*)(void* ctx, void* buf, size_t n);
// Reads one frame into buf (WS_MAX_PAYLOAD + 1 bytes), unmasking it. 0 when a read fails or the
// payload is longer than WS_MAX_PAYLOAD (nothing of it is read or allocated then).
int ws_read_frame(WsReadFn read, void* ctx, uint8_t* buf, WsFrame* out);

// A browser's input message: 13 bytes or more starting with 0x11; 0 for anything else.
struct WsInput {
    uint32_t buttons;
    int32_t lx, ly, rx, ry;
};
int ws_parse_input(const uint8_t* p, size_t n, WsInput* out);

// The client page every plain HTTP request gets, with a placeholder for the STUN server.
extern const char k_html_page[];
extern const size_t k_html_page_len;
// The page as served, naming the STUN server `stun` (none when empty, null, or holding anything
// but the characters of a host, port and scheme); its length, 0 when cap (with the NUL) is short.
size_t stream_page_build(const char* stun, char* out, size_t cap);
