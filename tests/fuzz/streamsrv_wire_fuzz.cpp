// Fuzz target of what a browser sends the stream server: the first input byte picks the upgrade
// request reader (the rest is the request text, as the server keeps it: at most 4095 bytes and a
// NUL) or the frame reader (the rest is the byte stream of one connection, read frame by frame
// into the 8192-byte buffer). Nothing may be read outside the input or written outside the
// buffers, and a length past the limit must end the reading without touching the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream/stream_wire.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct Stream {
    const uint8_t* p;
    size_t n;
};

int read_stream(void* ctx, void* out, size_t n) {
    Stream* s = (Stream*)ctx;
    if (s->n < n) return 0;
    memcpy(out, s->p, n);
    s->p += n;
    s->n -= n;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    data++, size--;
    if (mode & 1) {
        const size_t n = size < 4095 ? size : 4095;
        std::vector<char> req(data, data + n);
        req.push_back(0);
        WsRequest r;
        ws_parse_request(req.data(), &r);
        check(strlen(r.code) < sizeof r.code && strlen(r.key) < sizeof r.key);
        check(!r.has_key || !strchr(r.key, '\r'));
        char acc[29];
        ws_accept_value(r.key, acc);
        check(strlen(acc) == 28 && acc[27] == '=');
        check(ws_code_matches(r.code, "ABC234") == (strcasecmp(r.code, "ABC234") == 0));
        return 0;
    }
    // An exactly sized buffer, so that AddressSanitizer sees any write past it.
    std::vector<uint8_t> buf(WS_MAX_PAYLOAD + 1);
    Stream s{data, size};
    for (WsFrame f; ws_read_frame(read_stream, &s, buf.data(), &f);) {
        check(f.len <= WS_MAX_PAYLOAD && buf[f.len] == 0 && f.opcode == (f.b0 & 0x0F));
        WsInput in;
        if (ws_parse_input(buf.data(), f.len, &in)) check(f.len >= 13 && buf[0] == 0x11);
    }
    return 0;
}
