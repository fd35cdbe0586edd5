// Sessions served through the IPC supervisor calls: requests reaching their handler and replies
// reaching the client, control messages and clone reference counts, close messages, the
// service manager, user buffers, transfer memory, and the stops for requests the layer does not
// accept.
#include <gtest/gtest.h>

#include <string>

#include "ipc_client.h"
#include "base/log.h"
#include "platform/platform.h"
#include "start.h"

namespace {

// A test service: remembers what it was asked and answers with what the test sets.
struct Probe {
    int calls = 0;
    IpcRequest last{};
    // Copying the IpcRequest above copies only its data pointer, so the payload bytes are saved
    // here for tests to compare after the request has been answered.
    std::vector<uint8_t> last_data;
    uint32_t result = 0;
    std::vector<uint8_t> answer;
    int closes = 0;
    // Runs last in probe_handler, so it can add to the reply or stop the process. As a plain
    // function pointer it takes only lambdas without captures, which is why tests hand it values
    // through statics.
    void (*extra)(IpcSession*, const IpcRequest*, IpcResponse*) = nullptr;
};
// One object serves every probe session: probe_handler reaches it directly, while open_probe also
// passes its address as the session state for probe_close to check.
Probe g_probe;

void probe_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    g_probe.calls++;
    g_probe.last = *rq;
    // A request without data gives an empty range, which leaves last_data empty.
    g_probe.last_data.assign(rq->data, rq->data + rq->data_size);
    rs->result = g_probe.result;
    // An empty answer adds no payload, so a hook in extra can then supply the whole payload
    // itself.
    if (!g_probe.answer.empty()) ipc_out(rs, g_probe.answer.data(), (uint32_t)g_probe.answer.size());
    if (g_probe.extra) g_probe.extra(s, rq, rs);
}

void probe_close(void* state) {
    // The session must hand its close callback the same state pointer that ipc_session_new
    // received.
    EXPECT_EQ(&g_probe, state);
    g_probe.closes++;
}

class IpcSessions : public testing::Test {
protected:
    void SetUp() override {
        // Besides the counters this drops the extra hook of the test before, which would otherwise
        // run inside the next test's requests.
        g_probe = Probe{};
        rt_trace = 0;
    }
    // Repeated here because a failed ASSERT leaves a test early, and tracing must not stay on for
    // whatever runs next.
    void TearDown() override { rt_trace = 0; }
    // Each call makes a new session, but they all count into the same g_probe.
    uint32_t open_probe() { return ipc_session_new("probe", probe_handler, &g_probe, probe_close); }
    // Registers, message buffer and decoded reply are reused from request to request, so a handle
    // in c.reply has to be copied out before the next one is sent.
    IpcClient c;
};

using IpcSessionsDeathTest = IpcSessions;

TEST_F(IpcSessions, CmifAndTipcRequestsReachTheHandlerAndRepliesReachTheClient) {
    const uint32_t h = open_probe();
    ASSERT_NE(0u, h);
    ASSERT_NE(nullptr, ipc_session_of(h));
    EXPECT_STREQ("probe", ipc_session_of(h)->name);

    g_probe.result = 0x1234;
    // Eight ascending bytes show the byte order: read back as a little-endian 64-bit value they
    // become 0x0807060504030201.
    g_probe.answer = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t args[3] = {10, 20, 30};
    ASSERT_EQ(0u, c.cmif(h, 7, args, sizeof args));
    EXPECT_EQ(1, g_probe.calls);
    EXPECT_EQ(4u, g_probe.last.type);
    EXPECT_EQ(7u, g_probe.last.cmd);
    ASSERT_EQ(sizeof args, g_probe.last_data.size());
    EXPECT_EQ(0, memcmp(args, g_probe.last_data.data(), sizeof args));
    EXPECT_EQ(0x1234u, c.reply.result);
    EXPECT_EQ(0x0807060504030201ull, c.out<uint64_t>());

    // TIPC type 17: command 1, the whole raw data as the payload, the result word first.
    IpcEncRequest t{};
    // TIPC types are 16 plus the command number, so 17 arrives at the handler as command 1
    // although r.cmd is never set.
    t.type = 17;
    t.data = args;
    t.data_size = 8;
    g_probe.result = 0x8073;
    ASSERT_EQ(0u, c.send(h, t));
    EXPECT_EQ(2, g_probe.calls);
    EXPECT_EQ(1u, g_probe.last.cmd);
    EXPECT_EQ(8u, g_probe.last_data.size());
    uint32_t w[3];
    memcpy(w, c.tls, sizeof w);
    EXPECT_EQ(0u, w[0]);
    // The count is in words: 4 bytes of result and 8 of answer make 12 bytes, and (8 + 7) / 4 = 3.
    // Comparing the whole word also shows that no other header field is set.
    EXPECT_EQ((8u + 7) / 4, w[1]);
    // The result follows the two header words directly, with no padding or payload header between
    // them as in CMIF.
    EXPECT_EQ(0x8073u, w[2]);
    EXPECT_EQ(0x8073u, c.reply.result);
    EXPECT_EQ(0x0807060504030201ull, c.out<uint64_t>());

    // This is the session's only handle, so closing it must run the callback exactly once.
    EXPECT_EQ(0u, c.close(h));
    EXPECT_EQ(1, g_probe.closes);
}

TEST_F(IpcSessions, CloseMessagesAreAcceptedWithoutReplyOrHandler) {
    const uint32_t h = open_probe();
    for (unsigned type : {2u, 15u}) {
        IpcEncRequest r{};
        r.type = type;
        // The message is encoded and sent by hand instead of through c.send, so that the buffer
        // can be marked in between and inspected afterwards.
        ASSERT_GT(ipc_enc_request(&r, c.tls), 0u);
        c.tls[100] = 0x5A;  // a reply would clear it
        c.cpu.x[0] = h;
        EXPECT_EQ(0u, c.svc(0x21)) << "type " << type;
        EXPECT_EQ(0x5A, c.tls[100]);
        uint32_t w0;
        memcpy(&w0, c.tls, 4);
        // With no buffers or handles the first header word is just the type; finding it unchanged
        // shows that no reply header was written over the request.
        EXPECT_EQ(type, w0);
    }
    EXPECT_EQ(0, g_probe.calls);
    EXPECT_EQ(0, g_probe.closes);  // the guest still closes the handle itself
    c.close(h);
}

TEST_F(IpcSessions, ClonesShareTheSessionAndTheLastCloseRunsTheCallback) {
    const uint32_t h = open_probe();
    // A borrowed pointer, good only while some handle keeps the session alive. It is last read
    // while clone0 is still open.
    IpcSession* s = ipc_session_of(h);
    uint32_t clones[2];
    for (unsigned cmd : {2u, 4u}) {
        IpcEncRequest r{};
        r.type = cmd == 2 ? 5 : 7;  // control, and control with context
        r.cmd = cmd;
        ASSERT_EQ(0u, c.send(h, r));
        ASSERT_EQ(1u, c.reply.nmove) << "cmd " << cmd;
        EXPECT_NE(h, c.reply.move[0]);
        EXPECT_EQ(s, ipc_session_of(c.reply.move[0]));
        // The comparison serves as the index: command 2 fills clones[0] and command 4 fills
        // clones[1].
        clones[cmd == 4] = c.reply.move[0];
    }
    const uint32_t clone0 = clones[0], clone1 = clones[1];
    // The original handle and the two clones each hold one reference.
    EXPECT_EQ(3, s->refs);
    EXPECT_EQ(0, g_probe.calls);  // control messages never reach the handler

    // Closing in any order: only the last handle runs the close callback.
    EXPECT_EQ(0u, c.close(h));
    // The original goes first and the newer clone second, so the session has to outlive the handle
    // it was created with.
    EXPECT_EQ(0u, c.close(clone1));
    EXPECT_EQ(0, g_probe.closes);
    EXPECT_EQ(1, s->refs);
    // The session still serves on its last handle.
    EXPECT_EQ(0u, c.cmif(clone0, 3));
    EXPECT_EQ(1, g_probe.calls);
    EXPECT_EQ(0u, c.close(clone0));
    EXPECT_EQ(1, g_probe.closes);
    EXPECT_EQ(nullptr, ipc_session_of(clone0));
}

TEST_F(IpcSessions, PointerBufferSizeQueryAnswers0x8000) {
    const uint32_t h = open_probe();
    IpcEncRequest r{};
    r.type = 5;
    r.cmd = 3;
    ASSERT_EQ(0u, c.send(h, r));
    EXPECT_EQ(0u, c.reply.result);
    EXPECT_EQ(0x8000, c.out<uint16_t>());
    uint32_t w1;
    memcpy(&w1, c.tls + 4, 4);
    // 45 / 4 rounds down to 11 words. The whole header word is compared, so its upper bits must be
    // zero too.
    EXPECT_EQ((8u + 2 + 35) / 4, w1);  // two bytes of data
    c.close(h);
}

TEST_F(IpcSessions, RequestsOnHandlesThatAreNoSessionsAnswerInvalidHandle) {
    // svc 0x15 takes the address in x1 and the size in x2 and returns the handle in x1. This gives
    // a live handle of the wrong kind, to go with values that were never opened as sessions.
    c.cpu.x[1] = 0x10000;
    c.cpu.x[2] = 0x1000;
    ASSERT_EQ(0u, c.svc(0x15));
    const uint32_t tmem = (uint32_t)c.cpu.x[1];
    for (uint32_t h : {tmem, 0u, 0x1FFFu, 0xFFFF8000u}) {
        testing::internal::CaptureStderr();
        // The error comes back as the result of the svc itself, and the process goes on instead of
        // stopping with a report.
        EXPECT_EQ(0xE401u, c.cmif(h, 0)) << std::hex << h;
        const std::string err = testing::internal::GetCapturedStderr();
        char want[64];
        // %#x prints zero without a prefix, so for handle 0 the expected text reads "svc 0x21 on
        // 0, not a session handle".
        snprintf(want, sizeof want, "ipc: svc 0x21 on %#x, not a session handle", h);
        EXPECT_NE(std::string::npos, err.find(want)) << err;
    }
    c.close(tmem);
}

TEST_F(IpcSessions, TransferMemoryChecksAddressThenSize) {
    struct Case {
        uint64_t addr, size;
        uint32_t result;
    };
    // The limit 2^39 is 0x8000000000. 0x7FFFFFF000 + 0x2000 = 0x8000001000 lies beyond it, while +
    // 0x1000 lands exactly on it and is allowed. 0xFFFFFFFFFFFFF000 + 0x2000 wraps round to
    // 0x1000, so a check of the end address alone would let it through.
    const Case cases[] = {
        {0x1000000, 0x1800, 0xCA01},           // size not a multiple of 4 KiB
        {0x1000800, 0x1000, 0xCC01},           // address not aligned
        {0x1000800, 0x1800, 0xCC01},           // both: the address is checked first
        {0x1000000, 0, 0xCA01},                // empty
        {0x7FFFFFF000ull, 0x2000, 0xCC01},     // ends above 2^39
        {0xFFFFFFFFFFFFF000ull, 0x2000, 0xCC01},  // wraps
        {0x7FFFFFF000ull, 0x1000, 0},          // ends at 2^39
        {0x2000000, 0x40000, 0},
    };
    for (const Case& k : cases) {
        c.cpu.x[1] = k.addr;
        c.cpu.x[2] = k.size;
        c.cpu.x[3] = 3;
        ASSERT_EQ(k.result, c.svc(0x15)) << std::hex << k.addr << "+" << k.size;
        // A refused call has no handle to look at; the checks below are for the accepted rows.
        if (k.result) continue;
        const uint32_t h = (uint32_t)c.cpu.x[1];
        const IpcTransferMemory* t = (const IpcTransferMemory*)kern_handle_get(h, KERN_TMEM);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(k.addr, t->addr);
        EXPECT_EQ(k.size, t->size);
        EXPECT_EQ(3u, t->perm);
        // A lookup names the kind it wants, so a live handle asked for as another kind gives null.
        EXPECT_EQ(nullptr, kern_handle_get(h, KERN_SESSION));
        EXPECT_EQ(0u, c.close(h));
        EXPECT_EQ(nullptr, kern_handle_get(h, KERN_TMEM));
    }
}

TEST_F(IpcSessions, ServiceManagerOpensTheServedServicesOverCmifAndTipc) {
    const uint32_t sm = c.connect("sm:");
    ASSERT_NE(0u, sm);
    EXPECT_STREQ("sm:", ipc_session_of(sm)->name);
    ASSERT_EQ(0u, c.cmif(sm, 0));  // client registration: an empty reply
    EXPECT_EQ(0u, c.reply.result);
    EXPECT_EQ(0u, c.reply.nmove);

    for (bool tipc : {false, true}) {
        for (const char* name : {"audren:u", "nfp:user"}) {
            // Capturing anew for each open keeps a log line of an earlier round from satisfying
            // this one. The capture is ended before the ASSERT, which could leave the test with it
            // still running.
            testing::internal::CaptureStderr();
            const uint32_t h = c.get_service(sm, name, tipc);
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_NE(0u, h) << name;
            EXPECT_STREQ(name, ipc_session_of(h)->name);
            EXPECT_NE(std::string::npos, err.find(std::string("ipc: opened service ") + name)) << err;
            EXPECT_EQ(0u, c.close(h));
        }
    }
    EXPECT_EQ(0u, c.close(sm));
}

TEST_F(IpcSessions, UserBufferCarriesTheMessageAndTheReply) {
    // The buffer must lie below 2^39, where this process has nothing mapped.
    uint8_t* buf = (uint8_t*)(uintptr_t)0x7F00000000ull;
    ASSERT_NE(0, plat_mem_reserve(buf, 0x10000, 0));
    ASSERT_NE(0, plat_mem_commit(buf, 0x10000));
    const uint32_t h = open_probe();
    g_probe.answer = {9, 9};
    IpcEncRequest r{};
    r.type = 4;
    r.cmd = 11;
    ASSERT_GT(ipc_enc_request(&r, buf), 0u);
    // A reply starts with a zero type byte, so one written to the thread's buffer by mistake would
    // show at c.tls[0].
    memset(c.tls, 0xEE, 256);
    // svc 0x22 takes the buffer in x0, its size in x1 and the session in x2, whereas svc 0x21
    // takes the session in x0.
    c.cpu.x[0] = (uint64_t)(uintptr_t)buf;
    c.cpu.x[1] = 0x1000;
    c.cpu.x[2] = h;
    ASSERT_EQ(0u, c.svc(0x22));
    EXPECT_EQ(11u, g_probe.last.cmd);
    IpcEncReply rep;
    ASSERT_EQ(0, ipc_enc_reply(buf, 0, &rep));
    EXPECT_EQ(9, rep.data[1]);
    EXPECT_EQ(0xEE, c.tls[0]);  // the thread's own buffer is untouched
    c.close(h);
}

TEST_F(IpcSessions, NestedRequestsKeepTheOuterRequestAndReply) {
    const uint32_t outer = open_probe();
    // The handlers below are lambdas passed as plain function pointers and cannot capture, so they
    // reach the inner handle and the client through these statics.
    static uint32_t inner;
    static IpcClient* client;
    client = &c;
    // The inner service answers a hundred times the command number, so command 5 must come back as
    // 500.
    inner = ipc_session_new("inner", [](IpcSession*, const IpcRequest* rq, IpcResponse* rs) {
        const uint32_t v = rq->cmd * 100;
        ipc_out(rs, &v, 4);
    }, nullptr, nullptr);
    g_probe.extra = [](IpcSession*, const IpcRequest* rq, IpcResponse* rs) {
        // The same thread, the same message buffer.
        const uint32_t before = rq->data_size ? rq->data[0] : 0;
        // Sent while the outer request is still being handled, through the same client, so it
        // overwrites the buffer that the outer request arrived in.
        ASSERT_EQ(0u, client->cmif(inner, 5));
        EXPECT_EQ(500u, client->out<uint32_t>());
        // The outer payload must read the same as before the nested call, so rq->data cannot
        // depend on what the message buffer now holds.
        EXPECT_EQ(before, rq->data_size ? rq->data[0] : 0u);
        const uint32_t v = 0xABCD0000 | before;
        ipc_out(rs, &v, 4);
    };
    const uint8_t arg[4] = {0x42, 0, 0, 0};
    ASSERT_EQ(0u, c.cmif(outer, 1, arg, 4));
    // The outer handler combined 0xABCD0000 with the argument byte 0x42 that it read before
    // nesting. The client must see this value and not the inner 500.
    EXPECT_EQ(0xABCD0042u, c.out<uint32_t>());
    c.close(inner);
    c.close(outer);
}

// The request being served is the calling thread's own: backtraces name it while another thread
// is inside a request, after a nested request, and nothing once it is answered.
TEST_F(IpcSessions, BacktraceNamesThisThreadsRequest) {
    static PlatEvent other_inside, other_may_leave;
    static std::string seen_during, seen_after_nested;
    static uint32_t quiet;
    plat_event_init(&other_inside, 1, 0);
    plat_event_init(&other_may_leave, 1, 0);
    // Command 1 blocks inside the handler until it is released; other commands return at once,
    // which the nested request with command 2 relies on.
    quiet = ipc_session_new("quiet", [](IpcSession*, const IpcRequest* rq, IpcResponse*) {
        if (rq->cmd == 1) {  // the other thread's request
            plat_event_set(&other_inside);
            plat_event_wait(&other_may_leave);
        }
    }, nullptr, nullptr);
    const uint32_t h = open_probe();
    g_probe.extra = [](IpcSession*, const IpcRequest*, IpcResponse*) {
        PlatThread* t = plat_thread_new([](void*) {
            IpcClient other;
            // Each caller gets its own return address in x30: 0x4444 for the outer request, 0x5555
            // for the other thread and 0x6666 for the nested one. The backtrace prints it, so the
            // text tells whose request was found.
            other.cpu.x[30] = 0x5555;
            EXPECT_EQ(0u, other.cmif(quiet, 1));
        }, nullptr, "ipc other");
        // Without this wait the backtrace could run before the other thread's request had begun,
        // and the check would prove nothing.
        plat_event_wait(&other_inside);
        testing::internal::CaptureStderr();
        ipc_backtrace();
        seen_during = testing::internal::GetCapturedStderr();
        // Has to come before the join: the other thread waits for this event inside its handler
        // and could not finish otherwise.
        plat_event_set(&other_may_leave);
        plat_thread_join(t);

        IpcClient nested;
        nested.cpu.x[30] = 0x6666;
        // When this returns, the outer request must again be the thread's current one.
        EXPECT_EQ(0u, nested.cmif(quiet, 2));
        testing::internal::CaptureStderr();
        ipc_backtrace();
        seen_after_nested = testing::internal::GetCapturedStderr();
    };
    c.cpu.x[30] = 0x4444;
    ASSERT_EQ(0u, c.cmif(h, 1));
    // The whole text is compared, so a line for 0x5555 here, or for 0x6666 in the next check,
    // fails the test.
    EXPECT_EQ("  ipc request from 0x4444\n", seen_during);
    EXPECT_EQ("  ipc request from 0x4444\n", seen_after_nested);
    testing::internal::CaptureStderr();
    ipc_backtrace();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    c.close(h);
    c.close(quiet);
}

TEST_F(IpcSessions, TraceLogsEachRequestAndTheLastClose) {
    rt_trace = RT_TRACE_IPC;
    const uint32_t h = open_probe();
    g_probe.result = 0x2A;
    testing::internal::CaptureStderr();
    c.cmif(h, 6);
    IpcEncRequest r{};
    // 16 + 9 = 25 is sent, and the log must show it as TIPC command 9.
    r.type = 16 + 9;
    c.send(h, r);
    // The same request object now becomes a clone request. The layer answers it itself, so the
    // trace shows result 0 and not the probe's 0x2a, and the new handle is logged as "move 1".
    r.type = 5;
    r.cmd = 2;
    c.send(h, r);
    const uint32_t clone = c.reply.move[0];
    // The clone still holds the session, so only the close after this one may log "closed".
    c.close(h);
    c.close(clone);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("ipc: probe cmd 6 -> 0x2a (copy 0 move 0) from ")) << err;
    EXPECT_NE(std::string::npos, err.find("ipc: probe tipc 9 -> 0x2a (copy 0 move 0) from ")) << err;
    EXPECT_NE(std::string::npos, err.find("ipc: probe control 2 -> 0 (copy 0 move 1) from ")) << err;
    const size_t closed = err.find("ipc: probe closed");
    EXPECT_NE(std::string::npos, closed) << err;
    // The search resumes just past the first match, so a second "closed" line anywhere later would
    // be found.
    EXPECT_EQ(std::string::npos, err.find("ipc: probe closed", closed + 1)) << "logged once";
}

// ---- the stops ----

// A guest frame chain for the backtrace: x29 points at {previous fp, return address} records.
struct Frames {
    alignas(16) uint64_t f[3][2];
    void apply(Cpu& cpu) {
        // x29 points at f[0], which links to f[1] and then f[2]. The last record's return address
        // is still printed before its zero link ends the walk, giving frames 0x1111, 0x2222 and
        // 0x3333. x30 is reported separately as the request's origin.
        f[0][0] = (uint64_t)(uintptr_t)f[1];
        f[0][1] = 0x1111;
        f[1][0] = (uint64_t)(uintptr_t)f[2];
        f[1][1] = 0x2222;
        f[2][0] = 0;  // below the frame: the chain ends
        f[2][1] = 0x3333;
        cpu.x[29] = (uint64_t)(uintptr_t)f[0];
        cpu.x[30] = 0x4444;
    }
};

TEST_F(IpcSessionsDeathTest, UnservedCommandsAndMessagesStopWithTheirReport) {
    const uint32_t h = open_probe();
    // c.cpu.x[29] points into this object, so it has to stay in scope for all the requests below.
    Frames fr;
    fr.apply(c.cpu);
    g_probe.extra = [](IpcSession* s, const IpcRequest* rq, IpcResponse*) {
        if (rq->cmd == 9) ipc_unimplemented(s, rq);
    };
    const uint32_t arg = 1;
    // The statement runs in a child process, which must exit with code 70 and a matching stderr.
    // The test's own registers, buffer and handles stay as they were, so h serves the next check
    // too.
    EXPECT_EXIT(c.cmif(h, 9, &arg, 4), testing::ExitedWithCode(70),
                "ipc: probe command 9 \\(type 4, data 4 bytes, x0 a0 b0 w0 c0, copy 0 move 0\\)\n"
                "  ipc request from 0x4444\n"
                "  guest frame  0: 0x1111\n"
                "  guest frame  1: 0x2222\n"
                "  guest frame  2: 0x3333\n"
                "(.|\n)*FATAL: ipc: probe command 9 is not implemented");

    IpcEncRequest r{};
    r.type = 5;
    r.cmd = 0;  // conversion to a domain
    EXPECT_EXIT(c.send(h, r), testing::ExitedWithCode(70),
                "ipc request from 0x4444(.|\n)*FATAL: ipc: probe control command 0 is not implemented "
                "\\(domains are not served\\)");

    // The report dumps 16 words: the type word, two zeros and 13 more zeros.
    r.type = 1;
    EXPECT_EXIT(c.send(h, r), testing::ExitedWithCode(70),
                "ipc: probe message type 1: 00000001 00000000 00000000( 00000000){13}\n"
                "  ipc request from(.|\n)*FATAL: ipc: probe message type 1 is not implemented");

    // A domain message: the payload header carries a domain magic instead of "SFCI".
    r = IpcEncRequest{};
    r.type = 4;
    ipc_enc_request(&r, c.tls);
    // The two header words end at byte 8 and the payload is aligned to 16, where "SFCI" reads as
    // 0x49434653. Replacing its lowest byte 0x53 with 0x01 gives the 0x49434601 in the report.
    c.tls[16] = 0x01;
    c.cpu.x[0] = h;
    EXPECT_EXIT(c.svc(0x21), testing::ExitedWithCode(70),
                "FATAL: ipc: probe: CMIF magic 0x49434601 \\(domain sessions are not served\\)");
    c.close(h);
}

TEST_F(IpcSessionsDeathTest, MalformedRequestsStopBeforeTheHandlerRuns) {
    const uint32_t h = open_probe();
    // If a malformed request did reach the handler, the child would die from a signal instead of
    // exiting with code 70, and the check would fail.
    g_probe.extra = [](IpcSession*, const IpcRequest*, IpcResponse*) { abort(); };
    struct Case {
        uint32_t w0, w1, w2;
        const char* message;
    };
    // Each row breaks one header field: 9 in the bits from 24 up is the b count; bit 31 of the
    // second word announces a handle word, whose bits from 5 up ask for 9 move handles; 12 in the
    // bits from 10 up means 12 - 2 = 10 receive buffers; and 100 data words are 400 bytes in a
    // 256-byte message.
    const Case cases[] = {
        {4 | 9u << 24, 0, 0, "FATAL: ipc: too many buffers \\(x0 a0 b9 w0\\)"},
        {4, 0x80000000u, 9 << 5, "FATAL: ipc: too many handles \\(copy 0 move 9\\)"},
        {4, 12u << 10, 0, "FATAL: ipc: 10 receive buffers"},
        {16, 100, 0, "FATAL: ipc: request exceeds the message buffer"},
    };
    for (const Case& k : cases) {
        // The whole buffer is cleared so that only the three words of this row differ from zero.
        memset(c.tls, 0, 256);
        memcpy(c.tls, &k.w0, 4);
        memcpy(c.tls + 4, &k.w1, 4);
        memcpy(c.tls + 8, &k.w2, 4);
        c.cpu.x[0] = h;
        EXPECT_EXIT(c.svc(0x21), testing::ExitedWithCode(70), k.message);
    }
    c.close(h);
}

TEST_F(IpcSessionsDeathTest, RepliesThatDoNotFitStop) {
    const uint32_t h = open_probe();
    g_probe.extra = [](IpcSession*, const IpcRequest* rq, IpcResponse* rs) {
        static uint8_t big[256];
        if (rq->cmd == 1) {
            // Successive ipc_out calls add up: 200 + 57 = 257, one byte over the limit, though
            // each call alone would fit.
            ipc_out(rs, big, 200);
            ipc_out(rs, big, 57);
        } else {
            // 200 bytes stay within the data limit, but together with the handles and the nxout
            // entries the encoded message outgrows its buffer, which is a separate check.
            rs->nmove = 8;
            rs->nxout = 8;
            ipc_out(rs, big, 200);
        }
    };
    EXPECT_EXIT(c.cmif(h, 1), testing::ExitedWithCode(70), "FATAL: ipc: response larger than 256 bytes");
    EXPECT_EXIT(c.cmif(h, 2), testing::ExitedWithCode(70), "FATAL: ipc: response exceeds the message buffer");
    c.close(h);
}

TEST_F(IpcSessionsDeathTest, BadMessageBuffersStop) {
    const uint32_t h = open_probe();
    struct Case {
        uint64_t buf, size;
        const char* message;
    };
    // 0xFF is one byte short of the smallest size taken, 0x100, and 0x7FFFFFFF00 + 0x200 =
    // 0x8000000100 passes 2^39. The last row states size 0x1000 but is reported with 0x100, so
    // only that much of the buffer is checked for writing.
    const Case cases[] = {
        {0, 0x100, "FATAL: ipc: svc 0x22 message buffer \\(nil\\) size 0x100"},
        {0x7F00000000ull, 0xFF, "FATAL: ipc: svc 0x22 message buffer 0x7f00000000 size 0xff"},
        {0x7FFFFFFF00ull, 0x200, "FATAL: ipc: client buffer 0x7fffffff00\\+0x200"},
        // Nothing mapped, and a read-only page: the reply could not be written.
        {0x7E00000000ull, 0x100,
         "ipc request from(.|\n)*FATAL: SendSyncRequestWithUserBuffer: user buffer 0x7e00000000\\+0x100 is not "
         "writable guest memory"},
        {0x7E10000000ull, 0x1000,
         "FATAL: SendSyncRequestWithUserBuffer: user buffer 0x7e10000000\\+0x100 is not writable guest memory"},
    };
    // The page is set up before the loop so that each child process finds it mapped and read-only.
    void* ro = (void*)(uintptr_t)0x7E10000000ull;
    ASSERT_NE(0, plat_mem_reserve(ro, 0x1000, 0));
    ASSERT_NE(0, plat_mem_commit(ro, 0x1000));
    ASSERT_NE(0, plat_mem_protect(ro, 0x1000, PLAT_PROT_READ));
    for (const Case& k : cases) {
        c.cpu.x[0] = k.buf;
        c.cpu.x[1] = k.size;
        c.cpu.x[2] = h;
        EXPECT_EXIT(c.svc(0x22), testing::ExitedWithCode(70), k.message);
    }
    // svc 0x21 is given no buffer address; it finds the thread's message buffer through tpidrro,
    // so zero here yields a null buffer.
    c.cpu.tpidrro = 0;
    c.cpu.x[0] = h;
    EXPECT_EXIT(c.svc(0x21), testing::ExitedWithCode(70), "FATAL: ipc: svc 0x21 message buffer \\(nil\\) size 0x100");
    c.close(h);
}

TEST_F(IpcSessionsDeathTest, ServiceManagerAndPortRefusals) {
    const uint32_t sm = c.connect("sm:");
    ASSERT_NE(0u, sm);
    // Each refusal ends only the child process, so the sm session stays usable for the checks that
    // follow.
    EXPECT_EXIT(c.get_service(sm, "fsp-srv"), testing::ExitedWithCode(70),
                "FATAL: sm: service \"fsp-srv\" is not implemented");
    // All 8 bytes count: "audren:" followed by a NUL is another service.
    EXPECT_EXIT(c.get_service(sm, "audren:"), testing::ExitedWithCode(70),
                "FATAL: sm: service \"audren:\" is not implemented");
    // Eight NULs name no service: the table's empty anchor row is no service either.
    EXPECT_EXIT(c.get_service(sm, ""), testing::ExitedWithCode(70), "FATAL: sm: service \"\" is not implemented");
    // The command reads an 8-byte name at offset 0, and only 4 bytes were sent.
    EXPECT_EXIT(c.cmif(sm, 1, "nfp:", 4), testing::ExitedWithCode(70),
                "FATAL: ipc: command 1 argument 0\\+8 beyond 4 bytes");
    EXPECT_EXIT(c.cmif(sm, 2), testing::ExitedWithCode(70), "FATAL: ipc: sm: command 2 is not implemented");

    EXPECT_EXIT(c.connect("fsp-srv"), testing::ExitedWithCode(70),
                "FATAL: ConnectToNamedPort\\(\"fsp-srv\"\\): only sm: is served");
    // At most 12 characters are read.
    EXPECT_EXIT(c.connect("sm:0123456789abcdef"), testing::ExitedWithCode(70),
                "ConnectToNamedPort\\(\"sm:012345678\"\\): only sm: is served");
    // The rest of the test is about reading the name: a null pointer, then names that end at or
    // run past a page boundary.
    EXPECT_EXIT(c.connect(nullptr), testing::ExitedWithCode(70), "FATAL: ConnectToNamedPort: name at 0\n");
    // A name that runs into an unreadable page.
    uint8_t* pages = (uint8_t*)plat_mem_alloc(2 * 4096);
    ASSERT_NE(0, plat_mem_protect(pages + 4096, 4096, PLAT_PROT_NONE));
    // The two letters fill the last bytes of the readable page with no terminator, so reading on
    // for the third character touches the protected page.
    memcpy(pages + 4096 - 2, "sm", 2);
    EXPECT_EXIT(c.connect((const char*)pages + 4096 - 2), testing::ExitedWithCode(70),
                "FATAL: ConnectToNamedPort: name at 0x");
    // Here the terminator is the last readable byte. The connect must succeed, which shows that
    // reading stops at the NUL and does not fetch all 12 characters regardless.
    memcpy(pages + 4096 - 4, "sm:", 4);
    EXPECT_NE(0u, c.connect((const char*)pages + 4096 - 4));
    c.close(sm);
}

TEST(IpcHandlesDeathTest, ClosingAnotherKindIsABrokenInvariant) {
    // Only its address is used, as a non-null object to go with a handle kind that the IPC layer
    // does not own.
    int dummy;
    EXPECT_EXIT(ipc_handle_closed(O_EVENT_W, &dummy), testing::ExitedWithCode(70),
                "FATAL: ipc_handle_closed: handle kind 3");
}

}  // namespace
