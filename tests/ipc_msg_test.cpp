// The message format: requests parsed out of hand-assembled message words (payload placement,
// descriptor bit fields, handles, message classes), every limit a guest request can break, the
// reply words, and the client encoder's round trip. A parser that reads past the 256-byte buffer
// faults here: the messages sit right before a page that cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ipc.h"
#include "core/ipc_encode.h"
#include "platform/platform.h"

namespace {

using Words = std::vector<uint32_t>;

// A 256-byte message buffer that ends where an unreadable page begins.
struct GuardedMsg {
    uint8_t* base = nullptr;
    // Pointers that ipc_parse returns into the message point here, so the tests compare them with
    // msg plus an offset.
    uint8_t* msg = nullptr;
    GuardedMsg() {
        base = (uint8_t*)plat_mem_alloc(2 * 4096);
        EXPECT_NE(base, nullptr);
        // A nonzero return counts as success. The check is an EXPECT because gtest's fatal
        // assertions cannot be used in a constructor.
        EXPECT_NE(0, plat_mem_protect(base + 4096, 4096, PLAT_PROT_NONE));
        msg = base + 4096 - IPC_MSG_SIZE;
    }
    // Zeroes the buffer first, so that words left by an earlier message cannot pass for part of a
    // shorter one. Input beyond 64 words is cut off, since copying it would run into the
    // unreadable page.
    void set(const Words& w) {
        memset(msg, 0, IPC_MSG_SIZE);
        memcpy(msg, w.data(), std::min<size_t>(w.size() * 4, IPC_MSG_SIZE));
    }
    // Stores a word at a byte offset, not a word index. The offset may be at most 252, because a
    // word at 256 lies on the unreadable page.
    void word(uint32_t byte_off, uint32_t v) { memcpy(msg + byte_off, &v, 4); }
    uint32_t word(uint32_t byte_off) const {
        uint32_t v;
        memcpy(&v, msg + byte_off, 4);
        return v;
    }
};

// The tests share one buffer, made on first use. GuardedMsg has no destructor, so its pages stay
// mapped until the process ends.
GuardedMsg& guarded() {
    static GuardedMsg g;
    return g;
}

// What one ipc_parse call left behind: cls is an IPC_MSG_ value or -1 for a refused message, and
// why then holds the reason. rq.data points into the parsed message rather than to a copy.
struct Parsed {
    int cls;
    IpcRequest rq;
    uint32_t magic;
    std::string why;
};

// The record and the text start out zeroed, so a field that the parser leaves alone reads as 0 and
// why stays empty unless a reason is written.
Parsed parse(const uint8_t* msg) {
    Parsed p{};
    char why[160] = "";
    p.cls = ipc_parse(msg, &p.rq, &p.magic, why, sizeof why);
    p.why = why;
    return p;
}

// The result's rq.data refers to the shared buffer, so it has to be examined before the next
// message is set.
Parsed parse_words(const Words& w) {
    guarded().set(w);
    return parse(guarded().msg);
}

// The expected header offset is raw_start rounded up to a multiple of 16. Two move handles give 8
// bytes of header words, 4 of special header and 8 of handles: 20, which rounds up to 32. One copy
// handle gives 16, which stays 16.
TEST(IpcParse, CmifHeaderSitsAtTheFirst16ByteBoundaryOfTheRawData) {
    struct Case {
        const char* what;
        Words head;           // header words up to the raw data
        uint32_t raw_start;   // byte where the raw data begins
        uint32_t hdr;         // where the SFCI header must be found
    };
    // Raw data of 8 words in each case.
    const Case cases[] = {
        {"no special header", {4, 8}, 8, 16},
        {"special header, no handles", {4, 8 | 0x80000000u, 0}, 12, 16},
        {"one copy handle", {4, 8 | 0x80000000u, 1 << 1, 0x1005}, 16, 16},
        {"two move handles", {4, 8 | 0x80000000u, 2 << 5, 0x1005, 0x1006}, 20, 32},
        {"one send buffer", {4 | 1 << 20, 8, 0x10, 0x2000, 0}, 20, 32},
        {"process id", {4, 8 | 0x80000000u, 1, 0x11, 0}, 20, 32},
        {"one send static and one receive buffer", {4 | 1 << 16 | 1 << 24, 8, 0, 0, 0, 0, 0}, 28, 32},
    };
    for (const Case& c : cases) {
        Words w = c.head;
        // Checks the table itself: the raw data begins right after the head words, so their byte
        // count must match before the padding below changes the size.
        ASSERT_EQ(c.raw_start, w.size() * 4) << c.what;
        w.resize(64, 0);
        w[c.hdr / 4] = IPC_MAGIC_SFCI;
        w[c.hdr / 4 + 2] = 77;  // command
        w[c.hdr / 4 + 4] = 0xA0A0A0A0;  // first argument word
        const Parsed p = parse_words(w);
        ASSERT_EQ(IPC_MSG_CMIF, p.cls) << c.what << ": " << p.why;
        EXPECT_EQ(IPC_MAGIC_SFCI, p.magic) << c.what;
        EXPECT_EQ(77u, p.rq.cmd) << c.what;
        EXPECT_EQ(guarded().msg + c.hdr + 16, p.rq.data) << c.what;
        // data_size is the end of the raw data minus the end of the header.
        EXPECT_EQ(c.raw_start + 32 - (c.hdr + 16), p.rq.data_size) << c.what;
    }
}

// The subtraction that gives data_size would be 28 - 48 here, which wraps to a huge value in
// unsigned arithmetic. The message must still be accepted, with an empty payload.
TEST(IpcParse, DataSizeIsZeroWhenTheRawDataEndsBeforeTheHeader) {
    // Raw data from byte 20, 2 words: it ends at 28, before the header's end at 48.
    Words w = {4, 2 | 0x80000000u, 2 << 5, 0x1005, 0x1006};
    w.resize(64, 0);
    // Byte 32 is the raw data's start, 20, rounded up to 16 bytes.
    w[8] = IPC_MAGIC_SFCI;
    const Parsed p = parse_words(w);
    ASSERT_EQ(IPC_MSG_CMIF, p.cls);
    EXPECT_EQ(0u, p.rq.data_size);
}

TEST(IpcParse, DescriptorBitFieldsCarryTheFullAddressesAndSizes) {
    // X: index 0x2A, address bits 36-41 = 0x15, 32-35 = 0x9, size 0xBEEF.
    // A: size 0x3_1234_5678, address 0x3FFFFF_A_87654321, mode 2.
    // B: size 0x10, address 0x1_0000_1000. W: size 0, address 0.
    // C: address 0xABCD_1234_5678, size 0x4321.
    const uint32_t x0 = 0x2A | 0x15 << 6 | 0x9 << 12 | 0xBEEFu << 16;
    // Third word of an A descriptor: mode in bits 0-1, address bits from 36 up in bits 2-23, size
    // bits 32-35 in bits 24-27, address bits 32-35 in bits 28-31. The two words before it hold the
    // low halves of size and address.
    const uint32_t a2 = 2 | 0x3FFFFFu << 2 | 0x3 << 24 | 0xAu << 28;
    // The first word counts X, A, B and W descriptors in four-bit fields from bits 16, 20, 24 and
    // 28. The second asks for 8 words of raw data and, with mode 2 from bit 10, one receive
    // static.
    Words w = {4 | 1 << 16 | 1 << 20 | 1 << 24 | 1 << 28, 8 | 2 << 10,
               x0, 0xCAFEF00D,
               0x12345678, 0x87654321, a2,
               0x10, 0x1000, 0x1u << 28,
               0, 0, 0};
    const uint32_t raw = (uint32_t)w.size() * 4;  // 52
    w.resize(64, 0);
    // The descriptors end at 52, so the SFCI header moves up to 64.
    w[64 / 4] = IPC_MAGIC_SFCI;
    // The receive list follows the raw data, not the descriptors: 52 + 32 = 84, clear of the
    // header at 64 to 80.
    w[(raw + 32) / 4] = 0x12345678;       // C word 0: address bits 0-31
    w[(raw + 32) / 4 + 1] = 0xABCD | 0x4321u << 16;
    const Parsed p = parse_words(w);
    ASSERT_EQ(IPC_MSG_CMIF, p.cls) << p.why;
    ASSERT_EQ(1u, p.rq.nx);
    EXPECT_EQ(0x2Au, p.rq.x[0].index);
    EXPECT_EQ(0x159CAFEF00Dull, p.rq.x[0].addr);
    EXPECT_EQ(0xBEEFu, p.rq.x[0].size);
    ASSERT_EQ(1u, p.rq.na);
    EXPECT_EQ(0x312345678ull, p.rq.a[0].size);
    EXPECT_EQ(0x3FFFFFA87654321ull, p.rq.a[0].addr);
    // The mode in the descriptor's low bits does not show up as an index.
    EXPECT_EQ(0u, p.rq.a[0].index);
    ASSERT_EQ(1u, p.rq.nb);
    EXPECT_EQ(0x100001000ull, p.rq.b[0].addr);
    EXPECT_EQ(0x10u, p.rq.b[0].size);
    ASSERT_EQ(1u, p.rq.nw);
    EXPECT_EQ(0u, p.rq.w[0].addr);
    ASSERT_EQ(1u, p.rq.nc);
    EXPECT_EQ(0xABCD12345678ull, p.rq.c[0].addr);
    EXPECT_EQ(0x4321u, p.rq.c[0].size);
}

TEST(IpcParse, ProcessIdThenCopyThenMoveHandlesAndReceiveStaticModes) {
    // In the special header bit 0 announces the process id, bits 1-4 count copy handles and bits
    // 5-8 count move handles. The id comes first, low word before high word.
    Words w = {16 + 3, 0 | 0x80000000u | 5u << 10, 1 | 2 << 1 | 1 << 5,
               0x89ABCDEF, 0x01234567, 0x1001, 0x1002, 0x1003};
    const Parsed p = parse_words(w);
    ASSERT_EQ(IPC_MSG_TIPC, p.cls) << p.why;
    EXPECT_EQ(1, p.rq.has_pid);
    EXPECT_EQ(0x0123456789ABCDEFull, p.rq.pid);
    ASSERT_EQ(2u, p.rq.ncopy);
    EXPECT_EQ(0x1001u, p.rq.copy[0]);
    EXPECT_EQ(0x1002u, p.rq.copy[1]);
    ASSERT_EQ(1u, p.rq.nmove);
    EXPECT_EQ(0x1003u, p.rq.move[0]);
    EXPECT_EQ(3u, p.rq.nc);  // mode 5: three receive statics
    // Receive statics are numbered by their place in the list; their words are zero in this
    // message.
    EXPECT_EQ(2u, p.rq.c[2].index);

    for (unsigned mode : {0u, 1u}) {
        const Parsed q = parse_words({16, mode << 10});
        EXPECT_EQ(0u, q.rq.nc) << "mode " << mode;
    }
    // Mode 2 means one receive static, while mode 5 above means 5 - 2 = 3. Subtracting 2
    // throughout would wrongly give none here.
    EXPECT_EQ(1u, parse_words({16, 2u << 10}).rq.nc);
}

TEST(IpcParse, MessageTypesSelectTheClassAndTipcTakesTheCommandFromTheType) {
    struct Case {
        unsigned type;
        int cls;
    };
    const Case cases[] = {{0, IPC_MSG_OTHER},  {1, IPC_MSG_OTHER},    {2, IPC_MSG_CLOSE},
                          {3, IPC_MSG_OTHER},  {4, IPC_MSG_CMIF},     {5, IPC_MSG_CONTROL},
                          {6, IPC_MSG_CMIF},   {7, IPC_MSG_CONTROL},  {8, IPC_MSG_OTHER},
                          {14, IPC_MSG_OTHER}, {15, IPC_MSG_CLOSE},   {16, IPC_MSG_TIPC},
                          {17, IPC_MSG_TIPC},  {0xFFFF, IPC_MSG_TIPC}};
    for (const Case& c : cases) {
        // The raw data runs from byte 8 to 20, so a CMIF header goes to byte 16 and replaces the
        // 0xC below. Its command word is at byte 24, which is w[6].
        Words w = {c.type, 3, 0xA, 0xB, 0xC};
        w.resize(8, 0);
        w[4] = IPC_MAGIC_SFCI;
        w[6] = 9;
        const Parsed p = parse_words(w);
        EXPECT_EQ(c.cls, p.cls) << "type " << c.type;
        EXPECT_EQ(c.type, p.rq.type);
        if (c.cls == IPC_MSG_TIPC) {
            // TIPC types start at 16, so type 17 is command 1 and the 9 planted in w[6] must be
            // ignored.
            EXPECT_EQ(c.type - 16, p.rq.cmd);
            // The whole raw data is the payload.
            EXPECT_EQ(guarded().msg + 8, p.rq.data);
            EXPECT_EQ(12u, p.rq.data_size);
        }
        if (c.cls == IPC_MSG_CMIF || c.cls == IPC_MSG_CONTROL) {
            EXPECT_EQ(9u, p.rq.cmd);
        }
    }
}

TEST(IpcParse, EveryLimitAndTheBufferEndAreEnforcedBeforeReading) {
    struct Case {
        const char* what;
        Words w;
        const char* why;  // null: accepted
    };
    // Bit 31 of the second word says that a special header follows.
    const uint32_t S = 0x80000000u;
    // The layouts with 9 or 15 entries of one kind would fit in 256 bytes, so it is the count
    // check that must refuse them. For the size cases, 62 raw words end at 8 + 248 = 256 and 63 at
    // 260. Mode 10 asks for 8 receive entries of 8 bytes, so 46 raw words end at 8 + 184 + 64 =
    // 256 and 47 at 260.
    const Case cases[] = {
        {"9 send statics", {4 | 9 << 16, 0}, "ipc: too many buffers (x9 a0 b0 w0)"},
        {"9 send buffers", {4 | 9 << 20, 0}, "ipc: too many buffers (x0 a9 b0 w0)"},
        {"9 receive buffers", {4 | 9 << 24, 0}, "ipc: too many buffers (x0 a0 b9 w0)"},
        {"15 exchange buffers", {4 | 15u << 28, 0}, "ipc: too many buffers (x0 a0 b0 w15)"},
        {"9 copy handles", {4, S, 9 << 1}, "ipc: too many handles (copy 9 move 0)"},
        {"15 move handles", {4, S, 15 << 5}, "ipc: too many handles (copy 0 move 15)"},
        {"9 receive statics", {4, 11u << 10}, "ipc: 9 receive buffers"},
        {"raw data of 1023 words", {16, 1023}, "ipc: request exceeds the message buffer"},
        {"raw data one word too long", {16, 63}, "ipc: request exceeds the message buffer"},
        {"raw data up to the last byte", {16, 62}, nullptr},
        {"receive list one word past the end", {16, 47 | 10u << 10}, "ipc: request exceeds the message buffer"},
        {"receive list up to the end", {16, 46 | 10u << 10}, nullptr},
        {"all descriptors and handles",
         {16 | 8 << 16 | 8 << 20 | 8 << 24 | 8u << 28, S, 1 | 8 << 1 | 8 << 5},
         "ipc: request exceeds the message buffer"},
        // 12 + 8 A + 8 B + 4 W descriptors = 252: no raw data, but the CMIF header would end at
        // 272.
        {"CMIF header past the end", {4 | 8 << 20 | 8 << 24 | 4u << 28, S, 0},
         "ipc: request exceeds the message buffer"},
        {"the same layout as TIPC", {16 | 8 << 20 | 8 << 24 | 4u << 28, S, 0}, nullptr},
        {"the same layout as a close", {2 | 8 << 20 | 8 << 24 | 4u << 28, S, 0}, nullptr},
    };
    for (const Case& c : cases) {
        const Parsed p = parse_words(c.w);
        if (c.why) {
            EXPECT_EQ(-1, p.cls) << c.what;
            EXPECT_EQ(c.why, p.why) << c.what;
        } else {
            EXPECT_GE(p.cls, 0) << c.what << ": " << p.why;
            // An accepted payload may end exactly at the buffer's end but not beyond it.
            EXPECT_LE(p.rq.data + p.rq.data_size, guarded().msg + IPC_MSG_SIZE) << c.what;
        }
    }
}

TEST(IpcParse, RandomMessagesStayInsideTheBuffer) {
    // The fixed seed makes a failing message come up again on the next run.
    std::mt19937 rng(1234);
    GuardedMsg& g = guarded();
    int accepted = 0;
    for (int i = 0; i < 200000; i++) {
        for (uint32_t off = 0; off < IPC_MSG_SIZE; off += 4) g.word(off, rng());
        // Keep the counts small often enough to reach the payload paths.
        const uint32_t w0 = g.word(0);
        // Leaves each descriptor count between 0 and 3 and the type between 0 and 23, which
        // reaches the types below 16 as well as TIPC. The three masks depend on separate bits of
        // i, so one message in eight stays fully random.
        if (i & 1) g.word(0, (w0 & 0x33330000) | ((w0 & 0xFFFF) % 24));
        // Keeps the special-header flag, at most 31 words of raw data and the upper two bits of
        // the receive mode, giving modes 0, 4, 8 or 12.
        if (i & 2) g.word(4, g.word(4) & 0x8000301F);
        // Keeps the process id flag and at most 3 handles of each kind.
        if (i & 4) g.word(8, g.word(8) & 0x67);
        const Parsed p = parse(g.msg);
        // For a refused message, getting here without a fault is the whole check.
        if (p.cls < 0) continue;
        accepted++;
        ASSERT_LE(p.rq.nx, 8u);
        ASSERT_LE(p.rq.nc, 8u);
        ASSERT_LE(p.rq.ncopy + p.rq.nmove, 16u);
        ASSERT_GE(p.rq.data, g.msg);
        ASSERT_LE(p.rq.data + p.rq.data_size, g.msg + IPC_MSG_SIZE);
    }
    // Guards the test itself: were nearly all messages refused, the assertions above would hardly
    // run.
    EXPECT_GT(accepted, 10000);
}

// ---- replies ----

struct Built {
    int rc;
    std::vector<uint8_t> bytes;
    std::string why;
    uint32_t word(uint32_t byte_off) const {
        uint32_t v;
        memcpy(&v, bytes.data() + byte_off, 4);
        return v;
    }
};

Built build(const IpcResponse& rs, int tipc) {
    // The 0xEE fill makes bytes that ipc_reply_build leaves unwritten stand out, which is what the
    // zero check up to the buffer's end relies on.
    Built b{0, std::vector<uint8_t>(IPC_MSG_SIZE, 0xEE), ""};
    char why[160] = "";
    b.rc = ipc_reply_build(&rs, tipc, b.bytes.data(), why, sizeof why);
    b.why = why;
    return b;
}

TEST(IpcReply, CmifReplyWordsPaddingAndHeader) {
    IpcResponse rs{};
    rs.result = 0x1234;
    const uint64_t v = 0x1122334455667788ull;
    ipc_out(&rs, &v, 8);
    Built b = build(rs, 0);
    ASSERT_EQ(0, b.rc) << b.why;
    EXPECT_EQ(0u, b.word(0));
    // The 35 is 32 fixed bytes plus 3 to round up to whole words: 51 / 4 = 12.
    EXPECT_EQ(12u, b.word(4));  // (8 padding + 8 + 35) / 4
    EXPECT_EQ(0u, b.word(8));
    EXPECT_EQ(0u, b.word(12));
    EXPECT_EQ(IPC_MAGIC_SFCO, b.word(16));
    EXPECT_EQ(0u, b.word(20));
    EXPECT_EQ(0x1234u, b.word(24));
    EXPECT_EQ(0u, b.word(28));
    EXPECT_EQ(0x55667788u, b.word(32));
    EXPECT_EQ(0x11223344u, b.word(36));
    for (size_t i = 40; i < IPC_MSG_SIZE; i++) ASSERT_EQ(0, b.bytes[i]) << "byte " << i;

    // A move handle: special header at 8, the handle at 12, the header at 16 with no padding.
    IpcResponse hs{};
    hs.move[0] = 0x1007;
    hs.nmove = 1;
    // Four bytes of v are its low half, as the machine is little-endian.
    ipc_out(&hs, &v, 4);
    b = build(hs, 0);
    ASSERT_EQ(0, b.rc) << b.why;
    // Bit 31 is set because a handle needs the special header. The size is 39 / 4 = 9 words, which
    // is 32 + 4 bytes.
    EXPECT_EQ(0x80000000u | (0 + 4 + 35) / 4, b.word(4));
    EXPECT_EQ(1u << 5, b.word(8));
    EXPECT_EQ(0x1007u, b.word(12));
    EXPECT_EQ(IPC_MAGIC_SFCO, b.word(16));
    EXPECT_EQ(0x55667788u, b.word(32));
}

TEST(IpcReply, HandlesAndSendStaticsInOrder) {
    IpcResponse rs{};
    rs.copy[0] = 0x1001;
    rs.copy[1] = 0x1002;
    rs.ncopy = 2;
    rs.move[0] = 0x1003;
    rs.nmove = 1;
    // Address bits 36-41 are 0x25 and bits 32-35 are 0x9, which must land in separate fields of
    // the descriptor's low word.
    rs.xout[0] = {0x259CAFEF00Dull, 0xBEEF, 0x2A};
    rs.nxout = 1;
    const Built b = build(rs, 0);
    ASSERT_EQ(0, b.rc) << b.why;
    EXPECT_EQ(1u << 16, b.word(0));
    EXPECT_EQ(2u << 1 | 1u << 5, b.word(8));
    EXPECT_EQ(0x1001u, b.word(12));
    EXPECT_EQ(0x1002u, b.word(16));
    EXPECT_EQ(0x1003u, b.word(20));
    EXPECT_EQ(0x2Au | 0x25u << 6 | 0x9u << 12 | 0xBEEFu << 16, b.word(24));
    EXPECT_EQ(0xCAFEF00Du, b.word(28));
    // Descriptors end at 32, which is already on a 16-byte boundary.
    EXPECT_EQ(IPC_MAGIC_SFCO, b.word(32));
    // With no data and no padding, 35 / 4 = 8 words remain.
    EXPECT_EQ(0x80000000u | 35 / 4, b.word(4));

    // The client's reader gets the same back.
    IpcEncReply r;
    ASSERT_EQ(0, ipc_enc_reply(b.bytes.data(), 0, &r));
    EXPECT_EQ(2u, r.ncopy);
    EXPECT_EQ(0x1003u, r.move[0]);
    ASSERT_EQ(1u, r.nx);
    EXPECT_EQ(0x259CAFEF00Dull, r.x[0].addr);
    EXPECT_EQ(0xBEEFu, r.x[0].size);
    EXPECT_EQ(0x2Au, r.x[0].index);
}

TEST(IpcReply, TipcReplyCarriesTheResultWordFirst) {
    IpcResponse rs{};
    rs.result = 0x8073;
    const uint32_t v[3] = {1, 2, 3};
    ipc_out(&rs, v, 12);
    Built b = build(rs, 1);
    ASSERT_EQ(0, b.rc) << b.why;
    EXPECT_EQ(0u, b.word(0));
    // The 7 is 4 bytes for the result word plus 3 for rounding up: 19 / 4 = 4 words.
    EXPECT_EQ((12u + 7) / 4, b.word(4));
    EXPECT_EQ(0x8073u, b.word(8));
    EXPECT_EQ(1u, b.word(12));
    EXPECT_EQ(3u, b.word(20));
    IpcEncReply r;
    ASSERT_EQ(0, ipc_enc_reply(b.bytes.data(), 1, &r));
    EXPECT_EQ(0x8073u, r.result);
    EXPECT_EQ(b.bytes.data() + 12, r.data);

    IpcResponse odd{};
    // Three bytes of data and the result word make 7 bytes, rounded up to 2 words.
    odd.data_size = 3;
    b = build(odd, 1);
    EXPECT_EQ((3u + 7) / 4, b.word(4));
}

TEST(IpcReply, RepliesThatDoNotFitAreRefused) {
    struct Case {
        const char* what;
        int tipc;
        uint32_t data_size;
        unsigned ncopy, nmove, nxout;
        const char* why;  // null: fits
    };
    const char* exceeds = "ipc: response exceeds the message buffer";
    // CMIF data starts at 32 when there are no handles, so 224 bytes end at 256. TIPC data starts
    // at 12, so 244 do. The cases with 9 entries would fit by size and are refused for their
    // count, with the same text.
    const Case cases[] = {
        {"CMIF, 224 bytes of data", 0, 224, 0, 0, 0, nullptr},
        {"CMIF, 225 bytes of data", 0, 225, 0, 0, 0, exceeds},
        {"TIPC, 244 bytes of data", 1, 244, 0, 0, 0, nullptr},
        {"TIPC, 245 bytes of data", 1, 245, 0, 0, 0, exceeds},
        {"TIPC, 256 bytes of data", 1, 256, 0, 0, 0, exceeds},
        {"more data than the record holds", 1, 257, 0, 0, 0, "ipc: response larger than 256 bytes"},
        // 12 + 64 handle bytes + 64 descriptor bytes = 140, header at 144..160.
        {"all handles and statics, 96 bytes", 0, 96, 8, 8, 8, nullptr},
        {"all handles and statics, 97 bytes", 0, 97, 8, 8, 8, exceeds},
        {"9 copy handles", 0, 0, 9, 0, 0, exceeds},
        {"9 move handles", 1, 0, 0, 9, 0, exceeds},
        {"9 send statics", 0, 0, 0, 0, 9, exceeds},
    };
    for (const Case& c : cases) {
        IpcResponse rs{};
        // The size is set directly because ipc_out would end the process at 257 bytes, before the
        // builder could refuse them.
        rs.data_size = c.data_size;
        rs.ncopy = c.ncopy;
        rs.nmove = c.nmove;
        rs.nxout = c.nxout;
        const Built b = build(rs, c.tipc);
        if (c.why) {
            EXPECT_EQ(-1, b.rc) << c.what;
            EXPECT_EQ(c.why, b.why) << c.what;
        } else {
            EXPECT_EQ(0, b.rc) << c.what << ": " << b.why;
        }
    }
}

// ---- the client encoder against the parser ----

TEST(IpcEncode, RequestsRoundTripThroughTheParser) {
    const uint8_t args[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    IpcEncRequest full{};
    full.type = 4;
    full.cmd = 42;
    full.send_pid = 1;
    full.pid = 0xFEDCBA9876543210ull;
    full.ncopy = 2;
    full.copy[0] = 0x1010;
    full.copy[1] = 0x1011;
    full.nmove = 1;
    full.move[0] = 0x1012;
    full.nx = 1;
    full.x[0] = {0x3F012345678ull, 0x100, 5};
    full.na = 1;
    full.a[0] = {0x700001000ull, 0x200000000ull, 1};
    full.nb = 2;
    // b[0] stays all zero, so an empty descriptor must keep its place ahead of b[1].
    full.b[1] = {0x1000, 88, 0};
    full.nc = 2;
    full.c[0] = {0x123456789ABCull, 0x40, 0};
    full.data = args;
    full.data_size = sizeof args;

    IpcEncRequest tipc{};
    tipc.type = 16 + 1;
    tipc.data = "audren:u";
    tipc.data_size = 8;

    IpcEncRequest control{};
    control.type = 5;
    control.cmd = 3;

    for (const IpcEncRequest* r : {&full, &tipc, &control}) {
        GuardedMsg& g = guarded();
        // The buffer is not cleared between rounds, so the encoder must itself write the words
        // that the parser goes by.
        const uint32_t used = ipc_enc_request(r, g.msg);
        ASSERT_GT(used, 0u) << "type " << r->type;
        const Parsed p = parse(g.msg);
        ASSERT_GE(p.cls, 0) << p.why;
        EXPECT_EQ(r->type, p.rq.type);
        EXPECT_EQ(r->type >= 16 ? r->type - 16 : r->cmd, p.rq.cmd);
        EXPECT_EQ(r->send_pid, p.rq.has_pid);
        EXPECT_EQ(r->send_pid ? r->pid : 0, p.rq.pid);
        ASSERT_EQ(r->ncopy, p.rq.ncopy);
        ASSERT_EQ(r->nmove, p.rq.nmove);
        for (unsigned i = 0; i < r->ncopy; i++) EXPECT_EQ(r->copy[i], p.rq.copy[i]);
        for (unsigned i = 0; i < r->nmove; i++) EXPECT_EQ(r->move[i], p.rq.move[i]);
        const IpcBuffer* want[5] = {r->x, r->a, r->b, r->w, r->c};
        const IpcBuffer* got[5] = {p.rq.x, p.rq.a, p.rq.b, p.rq.w, p.rq.c};
        const unsigned wn[5] = {r->nx, r->na, r->nb, r->nw, r->nc};
        const unsigned gn[5] = {p.rq.nx, p.rq.na, p.rq.nb, p.rq.nw, p.rq.nc};
        for (int l = 0; l < 5; l++) {
            ASSERT_EQ(wn[l], gn[l]) << "list " << l;
            for (unsigned i = 0; i < wn[l]; i++) {
                EXPECT_EQ(want[l][i].addr, got[l][i].addr) << "list " << l << " #" << i;
                EXPECT_EQ(want[l][i].size, got[l][i].size) << "list " << l << " #" << i;
            }
        }
        // Indexes are compared for X alone: the parser does not hand back an A descriptor's mode,
        // and it numbers receive statics by position.
        EXPECT_EQ(r->x[0].index, p.rq.x[0].index);
        // The raw data is counted in whole words, so the parsed payload may be longer than what
        // was sent.
        ASSERT_GE(p.rq.data_size, r->data_size);
        // The control request has no data; the empty string keeps a null pointer out of memcmp.
        EXPECT_EQ(0, memcmp(p.rq.data, r->data ? r->data : "", r->data_size));
    }

    // What cannot fit is not written.
    IpcEncRequest big{};
    big.type = 16;
    big.data = args;
    big.data_size = 249;
    EXPECT_EQ(0u, ipc_enc_request(&big, guarded().msg));
    big.data_size = 248;
    EXPECT_EQ(256u, ipc_enc_request(&big, guarded().msg));
}

// ---- the reply data writer and argument reader stop at their bounds ----

TEST(IpcArgsDeathTest, ArgumentsAndReplyDataAreBounded) {
    uint8_t payload[16] = {};
    IpcRequest rq{};
    rq.cmd = 7;
    rq.data = payload;
    rq.data_size = 16;
    EXPECT_EQ(payload + 8, ipc_arg(&rq, 8, 8));
    // An empty argument exactly at the end is allowed.
    EXPECT_EQ(payload + 16, ipc_arg(&rq, 16, 0));
    EXPECT_EXIT(ipc_arg(&rq, 9, 8), testing::ExitedWithCode(70), "ipc: command 7 argument 9\\+8 beyond 16 bytes");
    // In 32 bits 0xFFFFFFF8 + 16 wraps to 8, which would look in range, so the check must not
    // trust the plain sum.
    EXPECT_EXIT(ipc_arg(&rq, 0xFFFFFFF8u, 16), testing::ExitedWithCode(70), "beyond 16 bytes");

    IpcResponse rs{};
    uint8_t chunk[100] = {};
    ipc_out(&rs, chunk, 100);
    ipc_out(&rs, chunk, 100);
    ipc_out(&rs, chunk, 56);
    EXPECT_EQ(256u, rs.data_size);
    // EXPECT_EXIT runs the call in a child process, so rs keeps its 256 bytes here. The three
    // writes before it filled the record exactly.
    EXPECT_EXIT(ipc_out(&rs, chunk, 1), testing::ExitedWithCode(70), "ipc: response larger than 256 bytes");
    IpcResponse wrap{};
    wrap.data_size = 8;
    // 8 + 0xFFFFFFFC wraps to 4 in 32 bits and must still be refused.
    EXPECT_EXIT(ipc_out(&wrap, chunk, 0xFFFFFFFCu), testing::ExitedWithCode(70), "ipc: response larger than 256 bytes");
}

TEST(IpcArgsDeathTest, ClientBuffersMustBeNonNullUnwrappedAndBelow2To39) {
    EXPECT_EQ((void*)0x1000, ipc_guest(0x1000, 0x10));
    EXPECT_EQ(nullptr, ipc_guest(0, 0));
    // The range ends exactly at 2 to the 39, which is the last end allowed. Null is accepted above
    // because its size is 0.
    EXPECT_EQ((void*)(uintptr_t)0x7FFFFFF000ull, ipc_guest(0x7FFFFFF000ull, 0x1000));
    struct Case {
        uint64_t addr, size;
        const char* message;
    };
    // The second range ends one byte too far. The last two wrap in 64 bits, to 3 and 0xFFF, so
    // looking at the end address alone would let them through.
    const Case cases[] = {
        {0, 1, "ipc: client buffer 0\\+0x1"},
        {0x7FFFFFF000ull, 0x1001, "ipc: client buffer 0x7ffffff000\\+0x1001"},
        {~0ull - 4, 8, "ipc: client buffer 0xfffffffffffffffb\\+0x8"},
        {0x1000, ~0ull, "ipc: client buffer 0x1000\\+0xffffffffffffffff"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(ipc_guest(c.addr, c.size), testing::ExitedWithCode(70), c.message);
}

}  // namespace
