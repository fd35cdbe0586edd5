// The stream's wire formats over bytes: SHA-1 and Base64, the upgrade request, frame headers,
// the frame reader and input messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stream/stream_wire.h"

namespace {

// Writes the high nibble first, in lower case, so 0xDA becomes "da". The digests compared with it
// must be lower case too.
std::string hex(const uint8_t* p, size_t n) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += k[p[i] >> 4], s += k[p[i] & 15];
    return s;
}

TEST(StreamWire, Sha1AndBase64Vectors) {
    struct Case {
        std::string in;
        const char* sha1;
    };
    // A million bytes is 8,000,000 bits, so the length in the SHA-1 padding needs more than 16
    // bits, and the digest has to carry its state over thousands of 64-byte blocks.
    const std::string million(1000000, 'a');
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits the first padding block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        uint8_t d[20];
        sha1_digest(c.in.data(), c.in.size(), d);
        EXPECT_EQ(hex(d, 20), c.sha1) << c.in.size();
    }
    // The lengths cover each remainder modulo 3: one byte left over gives two '=', two give one,
    // none gives no padding.
    const std::pair<const char*, const char*> b64[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (auto& [in, out] : b64) {
        // The longest output is 8 characters, and EXPECT_STREQ also needs base64_encode to write
        // the terminating zero, which its return value doesn't count.
        char buf[16];
        EXPECT_EQ(base64_encode((const uint8_t*)in, strlen(in), buf), strlen(out));
        EXPECT_STREQ(buf, out);
    }
    // A 20-byte SHA-1 digest takes 7 Base64 groups of 4, so 28 characters and the terminating
    // zero.
    char acc[29];
    ws_accept_value("dGhlIHNhbXBsZSBub25jZQ==", acc);
    EXPECT_STREQ(acc, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(StreamWire, RequestCodeAndKey) {
    struct Case {
        const char* req;
        int upgrade;
        const char* code;
        int has_key;
        const char* key;
    };
    // Header names match in any case and blanks before a value are skipped. A code ends at a space
    // or '&' and keeps the case it was sent in, since ws_code_matches deals with case later. A
    // header cut off by the end of the string still counts.
    const Case cases[] = {
        {"GET /ws?code=ABC234 HTTP/1.1\r\nUPGRADE: WebSocket\r\nsec-websocket-key: \t k1==\r\n\r\n", 1, "ABC234", 1,
         "k1=="},
        {"GET /ws?code=abc234&x=1 HTTP/1.1\r\n\r\n", 0, "abc234", 0, ""},
        {"GET /?x=1&code= HTTP/1.1\r\n\r\n", 0, "", 0, ""},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key:k2", 0, "", 1, "k2"},
        {"GET /?Code=ABC234 HTTP/1.1\r\n\r\n", 0, "", 0, ""},  // the parameter's name is case-sensitive
    };
    for (const Case& c : cases) {
        WsRequest r;
        ws_parse_request(c.req, &r);
        EXPECT_EQ(r.upgrade, c.upgrade) << c.req;
        EXPECT_STREQ(r.code, c.code) << c.req;
        EXPECT_EQ(r.has_key, c.has_key) << c.req;
        EXPECT_STREQ(r.key, c.key) << c.req;
    }
    // Long values stop at the field sizes.
    std::string req = "GET /?code=" + std::string(40, 'Q') + " HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(80, 'k');
    WsRequest r;
    ws_parse_request(req.c_str(), &r);
    EXPECT_EQ(strlen(r.code), 31u);
    EXPECT_EQ(strlen(r.key), 64u);
}

// The tunnel edge's address header: at a line start only, the last one, its value up to a blank.
TEST(StreamWire, RequestForwardedAddress) {
    const std::pair<const char*, const char*> rows[] = {
        {"GET / HTTP/1.1\r\nCf-Connecting-Ip: 203.0.113.5\r\n\r\n", "203.0.113.5"},
        {"GET / HTTP/1.1\r\ncf-connecting-ip:\t2001:db8::1\r\n\r\n", "2001:db8::1"},
        {"GET / HTTP/1.1\r\nCf-Connecting-Ip: 1.1.1.1\r\nX: y\r\nCF-CONNECTING-IP: 2.2.2.2\r\n\r\n", "2.2.2.2"},
        {"GET /?Cf-Connecting-Ip:1.1.1.1 HTTP/1.1\r\n\r\n", ""},  // in the request line
        {"GET / HTTP/1.1\r\nX-Cf-Connecting-Ip: 1.1.1.1\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nCf-Connecting-Ip: 1.1.1.1 junk\r\n\r\n", "1.1.1.1"},
        {"GET / HTTP/1.1\r\nCf-Connecting-Ip:", ""},
        {"GET / HTTP/1.1\r\n\r\n", ""},
    };
    // A fresh request for each row keeps an address found in one row from showing up in the next.
    for (const auto& [req, want] : rows) {
        WsRequest r;
        ws_parse_request(req, &r);
        EXPECT_STREQ(r.forwarded, want) << req;
    }
    const std::string longer = "GET /\r\nCf-Connecting-Ip: " + std::string(100, '9');
    WsRequest r;
    ws_parse_request(longer.c_str(), &r);
    EXPECT_EQ(strlen(r.forwarded), 63u);
}

TEST(StreamWire, CodeComparison) {
    EXPECT_TRUE(ws_code_matches("ABC234", "ABC234"));
    EXPECT_TRUE(ws_code_matches("abc234", "ABC234"));
    EXPECT_FALSE(ws_code_matches("ABC23", "ABC234"));
    EXPECT_FALSE(ws_code_matches("ABC2345", "ABC234"));
    EXPECT_FALSE(ws_code_matches("", "ABC234"));
    EXPECT_FALSE(ws_code_matches("", ""));  // no code drawn yet: nothing matches
    // Upper-casing is for letters only: '@' is not a case of '`'.
    EXPECT_FALSE(ws_code_matches("@BC234", "`BC234"));
    // At 32 characters this is one more than the 31 a parsed code can hold. It starts with the
    // right code, so a match on the prefix alone would fail here.
    std::string long_code = "ABC234" + std::string(26, 'A');
    EXPECT_FALSE(ws_code_matches(long_code.c_str(), "ABC234"));
}

TEST(StreamWire, HeaderSizes) {
    // Both sides of each step in the length encoding: up to 125 fits the second byte, 126 to 65535
    // adds two bytes, and anything longer adds eight. No size includes a mask key.
    const std::pair<uint64_t, size_t> cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (auto [len, size] : cases) {
        uint8_t h[10];
        ASSERT_EQ(ws_frame_header(WS_BINARY, len, h), size) << len;
        // 0x80 marks the final fragment and 2 is the binary opcode.
        EXPECT_EQ(h[0], 0x82);
    }
    uint8_t h[10];
    ws_frame_header(WS_PONG, 65536, h);
    const uint8_t want[10] = {0x8A, 127, 0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(memcmp(h, want, 10), 0);
    ws_frame_header(WS_TEXT, 300, h);
    EXPECT_EQ(h[1], 126);
    // The extended length is big-endian: 300 is 0x012C, so h[2] is 1 and h[3] is 44.
    EXPECT_EQ(h[2] << 8 | h[3], 300);
}

// An in-memory byte source for ws_read_frame; at is the read position and never passes the end of
// b, so the subtraction in mem_read can't wrap.
struct Mem {
    std::vector<uint8_t> b;
    size_t at = 0;
};
// All or nothing: when fewer than n bytes remain it returns 0, copying nothing and leaving the
// position alone.
int mem_read(void* ctx, void* out, size_t n) {
    Mem* m = (Mem*)ctx;
    if (m->b.size() - m->at < n) return 0;
    memcpy(out, m->b.data() + m->at, n);
    m->at += n;
    return 1;
}

// len is what the header declares and body is how many payload bytes really follow, so a test can
// build a frame that promises more than it carries.
std::vector<uint8_t> frame(uint8_t b0, uint64_t len, bool masked, size_t body) {
    std::vector<uint8_t> f{b0};
    const uint8_t m = masked ? 0x80 : 0;
    if (len <= 125) f.push_back(m | (uint8_t)len);
    else if (len <= 65535) f.insert(f.end(), {(uint8_t)(m | 126), (uint8_t)(len >> 8), (uint8_t)len});
    else {
        f.push_back(m | 127);
        for (int i = 0; i < 8; i++) f.push_back((uint8_t)(len >> (56 - 8 * i)));
    }
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.insert(f.end(), key, key + 4);
    // Payload byte i is the low 8 bits of i * 7, XORed with the four key bytes in turn when
    // masked. Byte 1 is 7 ^ 0x22 = 0x25 on the wire, and the reader must give back 7.
    for (size_t i = 0; i < body; i++) f.push_back((uint8_t)((i * 7) ^ (masked ? key[i & 3] : 0)));
    return f;
}

TEST(StreamWire, FrameReader) {
    struct Case {
        const char* what;
        uint64_t len;
        bool masked;
        size_t body;
        int ok;
    };
    const Case cases[] = {
        {"masked 5", 5, true, 5, 1},
        {"unmasked 13", 13, false, 13, 1},
        {"empty", 0, true, 0, 1},
        {"8191 accepted", 8191, true, 8191, 1},
        {"8192 ends it", 8192, true, 8192, 0},
        {"2^63 ends it unread", 1ull << 63, true, 0, 0},
        {"cut payload", 100, true, 50, 0},
    };
    // The extra byte is for the zero that the reader puts after the payload, checked below at
    // buf[f.len].
    static uint8_t buf[WS_MAX_PAYLOAD + 1];
    for (const Case& c : cases) {
        Mem m{frame(0x82, c.len, c.masked, c.body)};
        WsFrame f{};
        ASSERT_EQ(ws_read_frame(mem_read, &m, buf, &f), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(f.opcode, WS_BINARY);
        ASSERT_EQ(f.len, c.len);
        EXPECT_EQ(buf[f.len], 0) << c.what;
        for (size_t i = 0; i < f.len; i++) ASSERT_EQ(buf[i], (uint8_t)(i * 7)) << c.what << " byte " << i;
    }
    // Only the first header byte is there, so the read of the length has to fail.
    Mem cut{{0x81}};
    WsFrame f;
    EXPECT_EQ(ws_read_frame(mem_read, &cut, buf, &f), 0);
}

TEST(StreamWire, InputMessages) {
    // Byte 0 is the message type, then come 4 bytes of buttons and four signed 16-bit axes, all
    // little-endian: 13 bytes in total. For example 01 80 00 80 reads as 0x80008001, and 01 80 as
    // -32767.
    uint8_t m[20] = {0x11, 0x01, 0x80, 0, 0x80, 0xFF, 0x7F, 0x01, 0x80, 0xFF, 0xFF, 0, 0, 0xAA};
    WsInput in;
    ASSERT_TRUE(ws_parse_input(m, 20, &in));  // the tail past 13 bytes is ignored
    EXPECT_EQ(in.buttons, 0x80008001u);
    EXPECT_EQ(in.lx, 32767);
    EXPECT_EQ(in.ly, -32767);
    EXPECT_EQ(in.rx, -1);
    EXPECT_EQ(in.ry, 0);
    EXPECT_FALSE(ws_parse_input(m, 12, &in));
    // The length is now sufficient, so only the type byte can cause the refusal.
    m[0] = 0x12;
    EXPECT_FALSE(ws_parse_input(m, 13, &in));
}

}  // namespace

// The page names the STUN server it is given, or none; nothing but an address's characters can
// reach its script.
TEST(StreamWire, PageNamesItsStunServer) {
    struct Row {
        const char* stun;
        const char* named;
    } rows[] = {{"stun:stun.example.net:3478", "stun:stun.example.net:3478"},
                {"stun:[::1]:3478", "stun:[::1]:3478"},
                {"", ""},
                {nullptr, ""},
                {"stun:x';alert(1)//", ""},
                {"stun:a b", ""}};
    // The 256 spare bytes leave room for an address longer than the placeholder it replaces.
    std::vector<char> page(k_html_page_len + 256);
    for (const Row& r : rows) {
        const size_t n = stream_page_build(r.stun, page.data(), page.size());
        const std::string got(page.data(), n);
        // The placeholder has 10 characters, so the 26-character address makes the page 16 longer,
        // while a refused, empty or null one makes it 10 shorter. A bad address is dropped whole,
        // not trimmed to its valid part.
        EXPECT_EQ(n, k_html_page_len - strlen("@KEZ_STUN@") + strlen(r.named)) << (r.stun ? r.stun : "null");
        EXPECT_NE(got.find(std::string("const STUN='") + r.named + "';"), std::string::npos) << got.size();
        EXPECT_EQ(got.find("@KEZ_STUN@"), std::string::npos);
    }
    // With this 6-character address the page needs k_html_page_len - 4 bytes, so the buffer is one
    // short and the result is 0 instead of a cut page.
    EXPECT_EQ(stream_page_build("stun:x", page.data(), k_html_page_len - 5), 0u);  // too small a buffer
}
