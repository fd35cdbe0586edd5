// The amiibo service as the game reaches it: "nfp:user" through the service manager, its
// "nfp:IUser" sessions through request messages (tests/ipc_client.h). Covers the command table's
// answers, B buffers written only up to their own size, the three events of a session and what its
// close leaves behind, the detection log cadence (in a fresh child: the start count is
// process-wide), and the records as the reader would answer them with a tag (the test switch).
// Buffers the service writes are guest memory, as ipc_guest requires.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc_client.h"
#include "kern_util.h"
#include "core/mem.h"
#include "services/nfp.h"

namespace {

uint8_t* guest_buffer(uint64_t size) {
    kt::setup();
    uint8_t* p = (uint8_t*)mem_kernel_alloc(size, 16);
    memset(p, 0xAA, size);
    return p;
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

class NfpService : public testing::Test {
protected:
    void SetUp() override {
        kt::setup();
        sm = c.connect("sm:");
        ASSERT_NE(0u, sm);
        nfp = c.get_service(sm, "nfp:user");
        ASSERT_NE(0u, nfp);
        user = open_user();
        ASSERT_NE(0u, user);
    }
    void TearDown() override {
        if (user) c.close(user);
        c.close(nfp);
        c.close(sm);
        amiibo_test_tag = 0;
    }
    uint32_t open_user() {
        if (c.cmif(nfp, 0) != 0 || c.reply.result != 0 || c.reply.nmove != 1) return 0;
        return c.reply.move[0];
    }
    // A command with the first B buffer at buf (size bytes), or none when buf is null.
    uint64_t with_b(unsigned cmd, const void* buf, uint64_t size) {
        IpcEncRequest r{};
        r.type = 4;
        r.cmd = cmd;
        if (buf) {
            r.nb = 1;
            r.b[0] = IpcBuffer{(uint64_t)(uintptr_t)buf, size, 0};
        }
        return c.send(user, r);
    }
    // ResetSignal of a readable handle: 0 when it was signalled, 0xFA01 when not.
    uint64_t reset(uint32_t h) {
        c.cpu.x[0] = h;
        EXPECT_TRUE(kern_svc(&c.cpu, 0x17));
        return c.cpu.x[0];
    }
    NfpUserState* state() { return (NfpUserState*)ipc_session_of(user)->state; }

    IpcClient c;
    uint32_t sm = 0, nfp = 0, user = 0;
};

using NfpServiceDeathTest = NfpService;

TEST_F(NfpService, CreatesAnIUserSessionWithThreeEvents) {
    testing::internal::CaptureStderr();
    const uint32_t second = open_user();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(0u, second);
    EXPECT_EQ(0u, c.reply.ncopy);
    EXPECT_STREQ("nfp:IUser", ipc_session_of(second)->name);
    char line[64];
    snprintf(line, sizeof line, "nfp: created IUser session handle %#x\n", second);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    const NfpUserState* st = (const NfpUserState*)ipc_session_of(second)->state;
    ASSERT_NE(nullptr, st);
    for (uint32_t h : {st->activate_event, st->deactivate_event, st->avail_event})
        EXPECT_NE(nullptr, kern_handle_get(h, O_EVENT_W)) << h;
    c.close(second);
}

// Every served command in order (StopDetection before GetDeviceState), with its result, the u32
// it answers (or none) and the copy handles it returns.
TEST_F(NfpService, CommandTableAnswers) {
    struct Case {
        unsigned cmd;
        uint32_t result;
        int64_t out;  // -1: no data
        unsigned ncopy;
    };
    const Case cases[] = {
        {0, 0, -1, 0},       {1, 0, -1, 0},       {2, 0, 1, 0},        {3, 0, -1, 0},
        {4, 0, -1, 0},       {5, 0x8073, -1, 0},  {6, 0, -1, 0},       {7, 0x927F, -1, 0},
        {8, 0x927F, -1, 0},  {13, 0x8073, -1, 0}, {14, 0x927F, -1, 0}, {15, 0x927F, -1, 0},
        {16, 0x927F, -1, 0}, {17, 0, -1, 1},      {18, 0, -1, 1},      {19, 0, 1, 0},
        {20, 0, 0, 0},       {21, 0, 0, 0},       {22, 0, 216, 0},     {23, 0, -1, 1},
    };
    testing::internal::CaptureStderr();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd);
        ASSERT_EQ(0u, c.cmif(user, k.cmd));
        EXPECT_EQ(k.result, c.reply.result);
        EXPECT_EQ(k.ncopy, c.reply.ncopy);
        EXPECT_EQ(0u, c.reply.nmove);
        if (k.out >= 0) {
            ASSERT_GE(c.reply.data_size, 4u);
            EXPECT_EQ((uint32_t)k.out, c.out<uint32_t>());
        }
        if (k.ncopy) {
            EXPECT_NE(nullptr, kern_handle_get(c.reply.copy[0], O_EVENT_R)) << "a readable event";
            c.close(c.reply.copy[0]);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t init = err.find("nfp: Initialize\n"), fin = err.find("nfp: Finalize\n");
    EXPECT_NE(init, std::string::npos) << err;
    EXPECT_NE(fin, std::string::npos) << err;
    EXPECT_LT(init, fin);
    EXPECT_EQ(count(err, "amiibo: unmounted tag\n"), 2u) << "Finalize and Unmount\n" << err;
}

TEST_F(NfpService, EventsAreNewReadableHandlesAndOnlyAvailabilityIsSignalled) {
    struct Case {
        unsigned cmd;
        uint64_t reset;  // ResetSignal of the handle
    };
    const Case cases[] = {{17, 0xFA01}, {18, 0xFA01}, {23, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd);
        ASSERT_EQ(0u, c.cmif(user, k.cmd));
        ASSERT_EQ(1u, c.reply.ncopy);
        const uint32_t first = c.reply.copy[0];
        ASSERT_EQ(0u, c.cmif(user, k.cmd));
        const uint32_t second = c.reply.copy[0];
        EXPECT_NE(first, second) << "each attach hands out a handle of its own";
        EXPECT_EQ(k.reset, reset(first));
        c.close(first);
        c.close(second);
    }
}

TEST_F(NfpService, EventCommandsWithoutStateOrEventAnswerNoHandle) {
    NfpUserState empty{};
    for (void* st : {(void*)nullptr, (void*)&empty}) {
        const uint32_t h = ipc_session_new("nfp:IUser", nfp_user_handler, st, nullptr);
        for (unsigned cmd : {17u, 18u, 23u}) {
            ASSERT_EQ(0u, c.cmif(h, cmd));
            EXPECT_EQ(0u, c.reply.result) << cmd;
            EXPECT_EQ(0u, c.reply.ncopy) << cmd;
        }
        c.close(h);
    }
}

// ListDevices answers count 1 whatever the buffer; the handle goes only into 8 bytes or more.
TEST_F(NfpService, ListDevicesWritesTheHandleOnlyIntoEightBytes) {
    struct Case {
        uint64_t size;  // 0: no B buffer
        bool written;
    };
    const Case cases[] = {{0, false}, {4, false}, {7, false}, {8, true}, {16, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        uint8_t* buf = guest_buffer(16);
        ASSERT_EQ(0u, with_b(2, k.size ? buf : nullptr, k.size));
        EXPECT_EQ(0u, c.reply.result);
        EXPECT_EQ(1u, c.out<uint32_t>());
        uint8_t want[16];
        memset(want, 0xAA, sizeof want);
        if (k.written) memcpy(want, &AMIIBO_DEVICE_HANDLE, 8);
        EXPECT_EQ(0, memcmp(want, buf, sizeof want));
    }
}

TEST_F(NfpService, MountAfterStartDetectionFindsNoTagWhileSearching) {
    ASSERT_EQ(0u, c.cmif(user, 3));
    ASSERT_EQ(0u, c.cmif(user, 5));
    EXPECT_EQ(0x8073u, c.reply.result);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0u, c.cmif(user, 20));
        EXPECT_EQ(1u, c.out<uint32_t>()) << "searching";
    }
    ASSERT_EQ(0u, c.cmif(user, 4));
    ASSERT_EQ(0u, c.cmif(user, 20));
    EXPECT_EQ(0u, c.out<uint32_t>()) << "initialised";
}

TEST_F(NfpService, ClosingTheSessionClosesItsEvents) {
    ASSERT_EQ(0u, c.cmif(user, 23));
    const uint32_t readable = c.reply.copy[0];
    const NfpUserState st = *state();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, c.close(user));
    user = 0;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nfp: IUser session closed\n"), std::string::npos) << err;
    for (uint32_t h : {st.activate_event, st.deactivate_event, st.avail_event}) {
        EXPECT_EQ(nullptr, kern_handle_get(h, O_EVENT_W)) << h;
        c.cpu.x[0] = h;
        ASSERT_TRUE(kern_svc(&c.cpu, 0x11));
        EXPECT_EQ(0xE401u, c.cpu.x[0]) << "SignalEvent of " << h << " is refused";
    }
    EXPECT_EQ(0u, reset(readable)) << "the game's own handle stays, signalled";
    c.close(readable);
}

// The game closed one of the session's numbers itself and the slot now holds another event, made
// at the very address of the session's freed one: the session's close leaves that one alone. The
// reuse is forced, not hoped for: the free slots below the number are taken first, so that the
// game's new event gets the number, and glibc's per-thread cache for the event's size is filled,
// so that the freed event lands in the list the next calloc of that size takes first.
TEST_F(NfpService, CloseSparesAHandleNoLongerTheSessions) {
    const uint32_t av = state()->avail_event;
    void* const old = kern_handle_get(av, O_EVENT_W);
    auto create_event = [&](uint32_t* w, uint32_t* r) {
        c.cpu.x[0] = 0;
        ASSERT_TRUE(kern_svc(&c.cpu, 0x45));  // CreateEvent: the lowest free slots
        *w = (uint32_t)c.cpu.x[1];
        *r = (uint32_t)c.cpu.x[2];
    };
    std::vector<uint32_t> held;
    for (uint32_t w = 0, r = 0; r < av;) {
        ASSERT_NO_FATAL_FAILURE(create_event(&w, &r));
        held.push_back(w);
        held.push_back(r);
    }
    c.close(av);
    // The freed event is taken back from the allocator's lists, the per-thread cache of its size
    // is filled, and the event is freed again: it is now first in the list calloc takes from.
    std::vector<void*> others;
    void* freed = nullptr;
    for (int i = 0; i < 64 && !freed; i++) {
        void* p = malloc(8);
        if (p == old) freed = p;
        else others.push_back(p);
    }
    ASSERT_EQ(freed, old) << "the session's event memory was not found";
    void* volatile fill[8];
    for (auto& p : fill) p = malloc(8);
    for (auto& p : fill) free(p);
    free(freed);
    uint32_t w, r;
    ASSERT_NO_FATAL_FAILURE(create_event(&w, &r));
    ASSERT_EQ(w, av) << "the freed number is the lowest free slot";
    ASSERT_EQ(kern_handle_get(w, O_EVENT_W), old) << "the new event sits where the session's was";
    c.close(r);
    c.close(user);
    user = 0;
    EXPECT_NE(nullptr, kern_handle_get(w, O_EVENT_W)) << "the reused number is not the session's";
    c.close(w);
    for (uint32_t h : held) c.close(h);
    for (void* p : others) free(p);
}

TEST_F(NfpServiceDeathTest, UnservedCommandsStop) {
    // The fixture's threads are running: a forked child could inherit a lock one of them held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (unsigned cmd : {9u, 10u, 11u, 12u, 24u, 100u}) {
        const std::string msg = "FATAL: ipc: nfp:IUser command " + std::to_string(cmd) + " is not implemented";
        EXPECT_EXIT(c.cmif(user, cmd), testing::ExitedWithCode(70), msg) << cmd;
    }
    for (unsigned cmd : {1u, 2u}) {
        const std::string msg = "FATAL: ipc: nfp:user command " + std::to_string(cmd) + " is not implemented";
        EXPECT_EXIT(c.cmif(nfp, cmd), testing::ExitedWithCode(70), msg) << cmd;
    }
}

// 1,000 starts and stops in a fresh process: three start lines and three stop lines, then a line
// at every 200th start. The child prints the amiibo lines it logged, joined by '|'.
TEST_F(NfpServiceDeathTest, DetectionLoopLogsThreeStartsThenEvery200th) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::internal::CaptureStderr();
            for (int i = 0; i < 1000; i++) {
                c.cmif(user, 3);
                c.cmif(user, 4);
            }
            const std::string err = testing::internal::GetCapturedStderr();
            std::string got;
            for (size_t p = 0; (p = err.find("amiibo: ", p)) != std::string::npos; p++)
                got += err.substr(p, err.find('\n', p) - p) + "|";
            fprintf(stderr, "lines: %s\n", got.c_str());
            exit(0);
        },
        testing::ExitedWithCode(0),
        "lines: (amiibo: start detection\\|amiibo: stop detection\\|){3}"
        "amiibo: detection started 200 times so far\\|amiibo: detection started 400 times so far\\|"
        "amiibo: detection started 600 times so far\\|amiibo: detection started 800 times so far\\|"
        "amiibo: detection started 1000 times so far\\|\n");
}

// ---- the records, as a reader with a mounted tag answers them ----

std::vector<uint8_t> tag_info() {
    std::vector<uint8_t> v(AMIIBO_TAG_INFO_SIZE);
    v[10] = 7;
    v[32] = 1;
    v[36] = 2;
    return v;
}
std::vector<uint8_t> model_info() { return std::vector<uint8_t>(AMIIBO_MODEL_INFO_SIZE); }
std::vector<uint8_t> common_info() {
    std::vector<uint8_t> v(AMIIBO_COMMON_INFO_SIZE);
    const uint8_t head[] = {0xE7, 0x07, 0x05, 0x0C, 0x00, 0x01, 0x02, 0x00, 216, 0, 0, 0};
    memcpy(v.data(), head, sizeof head);
    return v;
}
std::vector<uint8_t> register_info() {
    std::vector<uint8_t> v(AMIIBO_REGISTER_INFO_SIZE);
    v[0] = 3;
    const uint8_t date[] = {0xE7, 0x07, 0x05, 0x0C};
    memcpy(&v[0x58], date, 4);
    memcpy(&v[0x5C], "Amiibo", 6);  // the rest of the 41-byte field stays 0
    return v;
}

struct RecordCase {
    const char* what;
    unsigned cmd;
    void (*fill)(void*);
    std::vector<uint8_t> (*want)();
};
const RecordCase RECORDS[] = {
    {"tag", 13, amiibo_get_tag_info, tag_info},
    {"register", 14, amiibo_get_register_info, register_info},
    {"common", 15, amiibo_get_common_info, common_info},
    {"model", 16, amiibo_get_model_info, model_info},
};

TEST(NfpRecords, BackendFillsExactlyTheRecord) {
    for (const RecordCase& k : RECORDS) {
        SCOPED_TRACE(k.what);
        const std::vector<uint8_t> want = k.want();
        std::vector<uint8_t> buf(want.size() + 16, 0xAA);
        k.fill(buf.data());
        EXPECT_EQ(0, memcmp(want.data(), buf.data(), want.size()));
        for (size_t i = want.size(); i < buf.size(); i++) ASSERT_EQ(0xAA, buf[i]) << "written past the record at " << i;
    }
}

// With a tag, a record goes into a B buffer of its full size and nowhere else.
TEST_F(NfpService, RecordsGoOnlyIntoBuffersOfTheirFullSize) {
    amiibo_test_tag = 1;
    for (const RecordCase& k : RECORDS) {
        SCOPED_TRACE(k.what);
        const std::vector<uint8_t> want = k.want();
        for (uint64_t size : {(uint64_t)want.size() - 1, (uint64_t)want.size(), (uint64_t)want.size() + 8}) {
            uint8_t* buf = guest_buffer(want.size() + 8);
            ASSERT_EQ(0u, with_b(k.cmd, buf, size));
            EXPECT_EQ(0u, c.reply.result) << size;
            if (size < want.size()) {
                for (size_t i = 0; i < want.size() + 8; i++) ASSERT_EQ(0xAA, buf[i]) << size;
                continue;
            }
            EXPECT_EQ(0, memcmp(want.data(), buf, want.size())) << size;
            for (size_t i = want.size(); i < want.size() + 8; i++) ASSERT_EQ(0xAA, buf[i]) << size;
        }
    }
    // The application area: no bytes into a buffer, its size without one.
    uint8_t* buf = guest_buffer(AMIIBO_APP_AREA_SIZE);
    ASSERT_EQ(0u, with_b(8, buf, AMIIBO_APP_AREA_SIZE));
    EXPECT_EQ(0u, c.reply.result);
    EXPECT_EQ(0u, c.out<uint32_t>());
    EXPECT_EQ(0xAA, buf[0]);
    ASSERT_EQ(0u, with_b(8, nullptr, 0));
    EXPECT_EQ(AMIIBO_APP_AREA_SIZE, c.out<uint32_t>());
}

}  // namespace
