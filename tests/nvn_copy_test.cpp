// Recording copies, submission preparation, syncs, events, queues and the null back end, on host
// threads with records written through rec. The replay engine's two answers are defined here
// (strong definitions over the front end's weak defaults) so that tests can drive the
// asynchronous paths with a replay counter of their own; by default they keep the front end's
// answers. Fatal paths run in child processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_copy.h"
#include "nvn_harness.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_prep.h"
#include "nvn/nvn_queue.h"
#include "nvn/nvn_submit.h"

namespace {
// Returned as the replay engine's asynchronous flag. SetUp and TearDown both put it back to 0, so
// a test that sets it cannot change the mode of the next one.
int g_async = 0;
uint64_t g_replayed = ~0ull;  // all ones: the front end's own answer
}  // namespace

// In place of the replay engine's answers (wrapped at link time).
extern "C" int __wrap__Z16gfx_replay_asyncv() { return g_async; }
// While g_replayed is all ones, each call asks nvn_sync_replayed anew, so the answer moves on with
// the submissions. Any other value stays frozen until the test moves it, which is how a test holds
// a submission "not yet replayed" for as long as it needs.
extern "C" uint64_t __wrap__Z20gfx_replayed_submitsv() { return g_replayed == ~0ull ? nvn_sync_replayed() : g_replayed; }

namespace {

using nvnh::spy;
using nvnh::spy_backend;

// Drives the guest entry points as a game would, while put appends records directly through rec.
// That lets a test lay down an exact payload, deferred binds included, without going through the
// entry point for that command.
struct Cmd : nvnh::CmdBuf {
    void command(uint64_t size) { call(nvnp_nvnCommandBufferAddCommandMemory, {0, 0, size}); }
    void control(uint64_t at, uint64_t size) { call(nvnp_nvnCommandBufferAddControlMemory, {at, size}); }
    void begin() { call(nvnp_nvnCommandBufferBeginRecording); }
    uint64_t end() { return call(nvnp_nvnCommandBufferEndRecording); }
    // Returns the payload; the record's 8-byte op_hdr lies directly in front of it.
    void* put(uint32_t op, size_t payload) { return rec(o(), op, payload); }
    // The list is taken by value so that its array outlives the call. The entry point gets the
    // count first, then the address of the handles.
    void calls(GuestFn f, std::vector<uint64_t> h) { call(f, {(uint64_t)h.size(), (uint64_t)(uintptr_t)h.data()}); }
    // A recording of one record of op with a payload of the given length (BEGIN and END around it).
    uint64_t one(uint32_t op, size_t payload, void (*fill)(void*) = nullptr) {
        begin();
        void* a = put(op, payload);
        // Without fill the payload stays as rec left it, which is all zeros.
        if (fill) fill(a);
        return end();
    }
};

// A handle is the address of the first record (BEGIN), and the prefix ends where that record
// starts. Nothing is checked here, so the block behind h must still be allocated.
copy_prefix* prefix(uint64_t h) { return (copy_prefix*)(uintptr_t)h - 1; }

// A queue on which tests submit, with the calling thread's Cpu record.
struct Queue {
    // Zeroed and never passed through a queue initializer, so q.submits counts from 0 for each
    // Queue.
    queue_t q{};
    Cpu cpu{};
    // Register order is queue, count, handles. An empty list gives count 0, where data() may be
    // null; that pair has to be accepted, unlike a null list with a positive count.
    void submit(std::vector<uint64_t> h) {
        cpu.x[0] = (uint64_t)(uintptr_t)&q;
        cpu.x[1] = h.size();
        cpu.x[2] = (uint64_t)(uintptr_t)h.data();
        nvnp_nvnQueueSubmitCommands(&cpu);
    }
};

// Fixture that gives each test the spy back end, the front end's own replay answers and memory
// blocks that live until TearDown. The copy and submission counters belong to the process and are
// not reset, so tests compare them with a value taken beforehand.
struct Copies : testing::Test {
    std::vector<void*> blocks;
    void SetUp() override {
        nvnh::setup();
        spy_backend_reset();
        g_async = 0;
        g_replayed = ~0ull;
    }
    void TearDown() override {
        g_async = 0;
        g_replayed = ~0ull;
        // Tests may leave another back end in use, so the spy is put back before the blocks that
        // recordings point into are freed.
        gfx_backend_use(&spy_backend);
        for (void* b : blocks) free(b);
    }
    static void spy_backend_reset() {
        gfx_backend_use(&spy_backend);
        nvnh::spy_reset();
    }
    // Control memory of its own for every test: copies of other tests never share its pages.
    uint64_t control_area(size_t n) {
        // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up to 64
        // KiB: 4096 becomes 65536, and 65536 stays as it is.
        void* b = aligned_alloc(1u << 16, (n + 0xFFFF) & ~(size_t)0xFFFF);
        blocks.push_back(b);
        return (uint64_t)(uintptr_t)b;
    }
    uint8_t* pool_mem(size_t n) {
        void* b = aligned_alloc(1u << 16, (n + 0xFFFF) & ~(size_t)0xFFFF);
        // Zeroed because tests check that skipped or cut-off writes left their target bytes at 0.
        memset(b, 0, n);
        blocks.push_back(b);
        return (uint8_t*)b;
    }
};

TEST_F(Copies, RecordingTwiceGivesTwoHandlesWithTheRecordsBehindAPrefix) {
    Cmd b;
    b.control(control_area(4096), 4096);
    const uint64_t h1 = b.one(OP_BARRIER, sizeof(p_barrier));
    const uint64_t h2 = b.one(OP_DRAW, sizeof(p_draw));
    ASSERT_NE(h1, h2);
    EXPECT_EQ(prefix(h1)->magic, NVN_COPY_MAGIC);
    // The magic is eight bytes that read as the seven letters plus the terminating zero, hence a
    // length of 8.
    EXPECT_EQ(memcmp(&prefix(h1)->magic, "CMDCOPY", 8), 0);
    // bytes counts the records alone, not the prefix: BEGIN 8, BARRIER 8 + 8, END 8, so 32.
    EXPECT_EQ(prefix(h1)->bytes, 8u + 16 + 8);
    // BEGIN 8, a header of 8 with the 24-byte draw payload, END 8, so 48.
    EXPECT_EQ(prefix(h2)->bytes, 8u + 8 + 24 + 8);
    EXPECT_EQ(((const op_hdr*)(uintptr_t)h1)->op, (uint32_t)OP_BEGIN);
    // BEGIN is a bare 8-byte header, so stepping one op_hdr forward lands on the next record.
    EXPECT_EQ(((const op_hdr*)(uintptr_t)h2 + 1)->op, (uint32_t)OP_DRAW);
    // 0 means never submitted, which is unambiguous because submissions are numbered from 1.
    EXPECT_EQ(prefix(h1)->used_at, 0u);
    EXPECT_EQ(prefix(h1)->deferred, 0u);
    EXPECT_EQ(prefix(h1)->cap, 0u);
    // Each ended recording takes 64 bytes of control memory, so two take 128.
    EXPECT_EQ(b.o()->ctl_used, 128u);
}

// 128 bytes hold two slots of 64, so the third recording goes back to the start and shares a slot
// with the first. Sharing must not release the first copy: only adding the memory again does.
TEST_F(Copies, ControlMemoryOf128BytesWrapsTheThirdSlotAndOneAddReleasesAllThree) {
    Cmd b;
    const uint64_t ctl = control_area(4096);
    b.control(ctl, 128);
    const uint64_t before = nvn_copy_stats().live;
    uint64_t h[3];
    for (uint64_t& x : h) x = b.one(OP_BARRIER, sizeof(p_barrier));
    EXPECT_EQ(nvn_copy_stats().live, before + 3);
    Queue q;
    // With synchronous replay the submission is over when this returns, so the release below can
    // free the copies at once instead of keeping them for a reader.
    q.submit({h[0], h[1], h[2]});
    // Another command buffer's control memory over the same 128 bytes releases all three.
    Cmd other;
    other.control(ctl, 128);
    EXPECT_EQ(nvn_copy_stats().live, before);
    // Memory next to it releases nothing more.
    const uint64_t h4 = b.one(OP_BARRIER, sizeof(p_barrier));
    // The range starts exactly where the 128 bytes end. Overlap is half-open, so a copy whose slot
    // reaches up to ctl + 128 is not touched.
    other.control(ctl + 128, 64);
    EXPECT_EQ(prefix(h4)->magic, NVN_COPY_MAGIC);
    EXPECT_EQ(nvn_copy_stats().live, before + 1);
}

TEST_F(Copies, ACopyMadeWithoutControlMemoryStaysLive) {
    Cmd b;
    const uint64_t h = b.one(OP_BARRIER, sizeof(p_barrier));
    Cmd other;
    // The range starts at address 0 on purpose: a copy that merely stored 0 for "no control
    // memory" would fall inside it and be released by mistake.
    other.control(0, 1ull << 20);
    EXPECT_EQ(prefix(h)->magic, NVN_COPY_MAGIC);
}

TEST_F(Copies, AReleasedHandleSubmittedStopsWithEachModesMessage) {
    struct Row {
        int async;
        const char* want;
    } rows[] = {
        {0, "nvn: QueueSubmitCommands: command handle 0x[0-9a-f]+ is not a live recording \\(released or never "
            "recorded\\)"},
        {1, "nvn: QueueSubmitCommands: command handle 0x[0-9a-f]+ is not a live recording \\(released or never "
            "recorded\\)"},
    };
    // Each row runs wholly in a child process, so the changed g_async and the released copy never
    // reach the parent. Adding the same control memory a second time is what turns h into a dead
    // handle.
    for (const Row& r : rows) {
        EXPECT_EXIT(
            {
                g_async = r.async;
                Cmd b;
                const uint64_t ctl = control_area(4096);
                b.control(ctl, 4096);
                const uint64_t h = b.one(OP_BARRIER, sizeof(p_barrier));
                b.control(ctl, 4096);
                Queue q;
                q.submit({h});
            },
            testing::ExitedWithCode(70), r.want)
            << r.async;
    }
}

TEST_F(Copies, CopyAndCallCommandsInlineTheBodyWithTheirEmulatedSizes) {
    Cmd src;
    src.begin();
    // BEGIN (8) + 30 x 32 + 24 bytes of records + END (8) = 1000 bytes.
    for (int i = 0; i < 30; i++) ((p_copy_b2b*)src.put(OP_COPY_B2B, sizeof(p_copy_b2b)))->size = (uint64_t)i;
    // A record of 8 + 16 bytes. The body is then 30 x 32 + 24 = 984 bytes, and 1000 with BEGIN and
    // END.
    src.put(OP_BLEND_COLOR, sizeof(p_blend_color));
    const uint64_t h = src.end();
    ASSERT_EQ(prefix(h)->bytes, 1000u);
    src.begin();
    const uint64_t empty = src.end();

    struct Row {
        // records is the growth of the host's record bytes, emulated the growth of the game's
        // command memory account. Copying charges the whole body of 984, while a call charges 16
        // however long the body is.
        GuestFn f;
        uint64_t records, emulated;
    } rows[] = {{nvnp_nvnCommandBufferCopyCommands, 984, 984}, {nvnp_nvnCommandBufferCallCommands, 984, 16}};
    for (const Row& r : rows) {
        Cmd b;
        b.command(1u << 20);
        b.begin();
        const uint64_t hw0 = b.o()->hw_used, cmd0 = b.o()->cmd_used;
        // A recording with no body adds nothing to the account, not even the 16 bytes of a call.
        b.calls(r.f, {empty});
        EXPECT_EQ(b.o()->hw_used, hw0);
        b.calls(r.f, {h});
        EXPECT_EQ(b.o()->cmd_used - cmd0, r.records);
        EXPECT_EQ(b.o()->hw_used - hw0, r.emulated);
        const uint64_t mine = b.end();
        // The source's BEGIN and END are left out and b writes its own, so 8 + 984 + 8 gives the
        // same 1000 bytes as the source, which the memcmp confirms byte for byte.
        ASSERT_EQ(prefix(mine)->bytes, 1000u);
        EXPECT_EQ(memcmp((const void*)(uintptr_t)mine, (const void*)(uintptr_t)h, 1000), 0);
    }
}

TEST_F(Copies, NullAndDeadHandlesInInlineCalls) {
    Cmd b;
    b.begin();
    testing::internal::CaptureStderr();
    b.calls(nvnp_nvnCommandBufferCallCommands, {0});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[RED] nvn: CallCommands with a null handle: nothing called"),
              std::string::npos);
    // Only BEGIN is in the buffer: the null handle was logged and skipped, and recording goes on.
    EXPECT_EQ(b.o()->cur - b.o()->seg, 8);
    // Pointing one word into the array keeps the word in front of the handle inside storage the
    // test owns, where it reads 0.
    uint64_t junk[4] = {};
    EXPECT_EXIT(b.calls(nvnp_nvnCommandBufferCopyCommands, {(uint64_t)(uintptr_t)&junk[1]}), testing::ExitedWithCode(70),
                "nvn: CopyCommands: command handle 0x[0-9a-f]+ is not a live recording \\(released or never recorded\\)");
}

// The prefix takes 64 bytes of a block, so 300000 needs 300064. Rounding that up to 64 KiB alone
// would give 327680; the capacity of 393216 is one step more, which is the headroom.
TEST_F(Copies, LargeBlocksAreSizedWithHeadroomAndReusedWithinTwiceTheirNeed) {
    copy_prefix* a = copy_block(300000, 0, "test");
    EXPECT_EQ(a->cap, 393216u);
    // This block comes straight from copy_block and not from a recording, so the test itself
    // states that it holds no pins before handing it to copy_free.
    a->pins = 0;
    a->pin_v = nullptr;
    const uint64_t cached0 = nvn_copy_stats().cached;
    copy_free(a);
    EXPECT_EQ(nvn_copy_stats().cached, cached0 + 1);
    // With the prefix, 262080 needs exactly 262144 (256 KiB), the least that counts as large, and
    // 393152 fills the capacity of 393216 exactly. One byte less or more misses the cached block.
    // 200000 is refused for being small, since twice its need, 400128, would still cover the
    // capacity.
    struct Row {
        size_t n;
        bool reused;
    } rows[] = {{262079, false}, {262080, true}, {393152, true}, {393153, false}, {200000, false}};
    // Each round frees its block, which puts a back for the next row. The row that needs a new
    // large block comes after the two that reuse a, because that new block enters the cache as
    // well.
    for (const Row& r : rows) {
        copy_prefix* b = copy_block(r.n, 0, "test");
        EXPECT_EQ(b == a, r.reused) << r.n;
        b->pins = 0;
        b->pin_v = nullptr;
        copy_free(b);
    }
    // Small blocks are exact and never cached.
    copy_prefix* s = copy_block(1000, 0, "test");
    EXPECT_EQ(s->cap, 0u);
    s->pins = 0;
    s->pin_v = nullptr;
    copy_free(s);
}

// EndRecording walks the records by their sizes. The barrier really takes 16 bytes, so a step of
// 12 from offset 8 would land at 20, in the middle of its payload, and read that as a header. The
// walk must stop instead.
TEST_F(Copies, ASizeOf12PokedInBeforeEndRecordingStops) {
    Cmd b;
    b.begin();
    b.put(OP_BARRIER, sizeof(p_barrier));
    ((op_hdr*)(b.o()->seg + 8))->size = 12;
    EXPECT_EXIT(b.end(), testing::ExitedWithCode(70), "nvn: corrupt recording at 0x[0-9a-f]+ \\(op 28 size 12\\)");
}

// ---- submission ----

TEST_F(Copies, SubmissionStampsUsedAtAndCountsFromOne) {
    Cmd b;
    const uint64_t h = b.one(OP_BARRIER, sizeof(p_barrier));
    Queue q;
    const uint64_t n0 = nvn_submit_count();
    // The same handle twice in one list is one submission: one number, one stamp.
    q.submit({h, h});
    EXPECT_EQ(nvn_submit_count(), n0 + 1);
    EXPECT_EQ(prefix(h)->used_at, n0 + 1);
    EXPECT_EQ(q.q.submits, 1u);
    // An empty submission still reaches the back end, with 0 handles, and its fence becomes the
    // latest one.
    q.submit({});
    EXPECT_EQ(spy.last_n, 0);
    EXPECT_EQ(nvn_fence_last(), spy.fence);
}

TEST_F(Copies, DeferredBindsAreReadAgainAtEachSubmission) {
    // Static because the records keep the addresses of these sources and read them again at each
    // submission, long after the bind was recorded.
    static uint64_t handles[3] = {0x11, 0x12, 0x13};
    static NVNbufferRange range = {0x1000, 0x100};
    Cmd b;
    b.begin();
    p_bind_handles* t = (p_bind_handles*)b.put(OP_BIND_TEX, sizeof(p_bind_handles));
    t->stage = 1, t->first = 2, t->n = 3, t->src = (uint64_t)(uintptr_t)handles;
    memcpy(t->h, handles, sizeof handles);
    // Clears the emulated size set for the next record, so the uniform bind counts with its own
    // size.
    b.o()->hw_next = 0;
    p_bind_buf_def* u = (p_bind_buf_def*)b.put(OP_BIND_UBO, sizeof(p_bind_buf_def));
    u->b.addr = range.address, u->b.size = range.size, u->src = (uint64_t)(uintptr_t)&range;
    // A bind whose count is out of range is left alone.
    p_bind_handles* odd = (p_bind_handles*)b.put(OP_BIND_SAMP, sizeof(p_bind_handles));
    // One more than the 32 handles a bind can carry. Trusting it would read past the source and
    // write past the record, so the bind is skipped and resolve_deferred below returns 2, not 3.
    odd->n = 33, odd->src = (uint64_t)(uintptr_t)handles;
    const uint64_t h = b.end();
    const uint8_t* recs = (const uint8_t*)(uintptr_t)h;
    // 16 skips BEGIN and the header of the first bind. The next line steps over that bind by its
    // recorded size, then over one more header.
    const p_bind_handles* rt = (const p_bind_handles*)(recs + 16);
    const p_bind_buf_def* ru = (const p_bind_buf_def*)(recs + 8 + ((const op_hdr*)(recs + 8))->size + 8);

    const NvnPrepStats s0 = nvn_prep_stats();
    EXPECT_EQ(resolve_deferred(recs, 0), 2);
    const NvnPrepStats s1 = nvn_prep_stats();
    EXPECT_EQ(s1.reads - s0.reads, 2u);
    // The sources still hold what was recorded, so both are read but nothing counts as changed.
    EXPECT_EQ(s1.changed, s0.changed);
    handles[1] = 0x99;
    range.size = 0x200;
    Queue q;
    q.submit({h});
    // rt and ru point into the copy itself: the submission rewrote the records in place. Handle
    // binds and buffer binds have separate change counters, and each moved by one.
    EXPECT_EQ(rt->h[1], 0x99u);
    EXPECT_EQ(ru->b.size, 0x200u);
    const NvnPrepStats s2 = nvn_prep_stats();
    EXPECT_EQ(s2.changed - s1.changed, 1u);
    EXPECT_EQ(s2.buf_changed - s1.buf_changed, 1u);
}

TEST_F(Copies, AsynchronousPreparationClonesOnlyForAResubmissionBeforeReplay) {
    static uint64_t handles[1] = {0x21};
    Cmd b;
    b.begin();
    p_bind_handles* t = (p_bind_handles*)b.put(OP_BIND_TEX, sizeof(p_bind_handles));
    t->n = 1, t->src = (uint64_t)(uintptr_t)handles, t->h[0] = 0x21;
    const uint64_t def = b.end();
    const uint64_t plain = b.one(OP_BARRIER, sizeof(p_barrier));
    g_async = 1;
    uint64_t out[4];
    const uint64_t c0 = nvn_copy_stats().clones;
    // First use: never resolved, but its last use (none) is replayed: the copy itself.
    g_replayed = nvn_submit_count();
    const uint64_t in[2] = {def, plain};
    nvn_submit_prepare_async(in, out, 2);
    EXPECT_EQ(out[0], def);
    EXPECT_EQ(out[1], plain);
    // deferred remembers what the first preparation found: 2 for a recording with deferred binds,
    // 1 for one without. It was 0 before anyone looked.
    EXPECT_EQ(prefix(def)->deferred, 2u);
    EXPECT_EQ(prefix(plain)->deferred, 1u);
    // Frame 2 before frame 1 is replayed: the deferred recording is cloned and resolved apart.
    handles[0] = 0x22;
    // g_replayed still has its value from before the first submission, so the replay may yet read
    // def and its records must not change. The plain recording has nothing to rewrite and can be
    // shared.
    nvn_submit_prepare_async(in, out, 2);
    EXPECT_NE(out[0], def);
    EXPECT_EQ(out[1], plain);
    EXPECT_EQ(nvn_copy_stats().clones, c0 + 1);
    // 16 skips BEGIN and the bind's header. The clone has the new handle while the original keeps
    // the one submitted first.
    EXPECT_EQ(((const p_bind_handles*)((const uint8_t*)(uintptr_t)out[0] + 16))->h[0], 0x22u);
    EXPECT_EQ(((const p_bind_handles*)((const uint8_t*)(uintptr_t)def + 16))->h[0], 0x21u);
    // Without the magic a clone cannot pass for a live recording if its address is ever used as a
    // handle.
    EXPECT_EQ(prefix(out[0])->magic, 0u);
    // The clone belongs to one submission only, so it already waits among the zombies to be freed
    // once that submission is replayed.
    EXPECT_GE(nvn_copy_stats().zombies, 1u);
    // Once everything is replayed, the copy itself again, and the clone leaves at the next sweep.
    g_replayed = nvn_submit_count();
    nvn_submit_prepare_async(in, out, 1);
    EXPECT_EQ(out[0], def);
    EXPECT_EQ(nvn_copy_stats().clones, c0 + 1);
    EXPECT_EQ(nvn_copy_stats().zombies, 0u);
}

// An inline call on another thread stamps the copy it calls with the latest submission's number:
// when that is the submission being prepared, the copy only looks used earlier in it. The copy
// the replay still reads for an earlier submission is cloned all the same; a handle listed twice
// takes the copy itself both times. The interleaving is forced: the submission's number is
// taken, the inline call runs, then the preparation goes on.
TEST_F(Copies, AnInlineCallStampingTheSubmissionBeingPreparedDoesNotSkipTheClone) {
    static uint64_t handles[1] = {0x31};
    Cmd b;
    b.begin();
    p_bind_handles* t = (p_bind_handles*)b.put(OP_BIND_TEX, sizeof(p_bind_handles));
    t->n = 1, t->src = (uint64_t)(uintptr_t)handles;
    const uint64_t def = b.end();
    g_async = 1;
    // Submission j takes the copy itself; the replay has not read it yet.
    g_replayed = nvn_submit_count();
    uint64_t out[2];
    nvn_submit_prepare_async(&def, out, 1);
    ASSERT_EQ(out[0], def);
    const uint64_t j = nvn_submit_count();
    EXPECT_EQ(prefix(def)->used_at, j);

    // Submission m: its number taken, then the inline call of the other thread, then the rest.
    const uint64_t m = nvn_submit_next();
    // Copying def's body into another recording is also a use, and it overwrites used_at with m.
    // The trace of submission j is then gone from that field.
    Cmd other;
    other.begin();
    other.calls(nvnp_nvnCommandBufferCallCommands, {def});
    EXPECT_EQ(prefix(def)->used_at, m);
    uint8_t own[2];
    // The last argument is the number replayed so far: j - 1 says that j is still unread. Judging
    // by used_at alone, def would look like a handle already taken within m, and its records would
    // be rewritten under the replay.
    copy_use_async(&def, out, own, 1, m, j - 1);
    EXPECT_NE(out[0], def) << "the copy the replay reads for submission " << j << " would be rewritten";
    EXPECT_EQ(own[0], 0);

    // The same handle twice in one submission whose last use is replayed: the copy both times.
    const uint64_t n = nvn_submit_next();
    const uint64_t twice[2] = {def, def};
    // Here everything before n is replayed, so the first entry takes def and stamps it with n. The
    // second entry must then know that stamp as its own submission's and not ask for a clone.
    copy_use_async(twice, out, own, 2, n, n - 1);
    EXPECT_EQ(out[0], def);
    EXPECT_EQ(out[1], def);
    g_replayed = nvn_submit_count();
    nvn_submit_prepare_async(&def, out, 1);  // the clone leaves at this sweep
    EXPECT_EQ(nvn_copy_stats().zombies, 0u);
}

// ---- syncs, events, queues ----

TEST_F(Copies, SyncWaits) {
    sync_t s{};
    Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)&s;
    nvnp_nvnSyncInitialize(&c);
    EXPECT_EQ(s.magic, NVN_MAGIC_SYNC);
    // x0 carries the argument in and the result out, so it is loaded again before each wait.
    c.x[0] = (uint64_t)(uintptr_t)&s;
    c.x[1] = 1000;
    nvnp_nvnSyncWait(&c);
    EXPECT_EQ(c.x[0], 2u);  // never fenced
    // A sync that was never fenced has no fence to wait for, so the answer comes without asking
    // the back end.
    EXPECT_TRUE(nvnh::spy_calls().empty());
    Queue q;
    Cmd b;
    q.submit({b.one(OP_BARRIER, sizeof(p_barrier))});
    Cpu f{};
    f.x[1] = (uint64_t)(uintptr_t)&s;
    nvnp_nvnQueueFenceSync(&f);
    EXPECT_EQ(s.fenced, 1u);
    // Fencing takes the fence of the latest submission.
    EXPECT_EQ(s.fence, spy.fence);
    c.x[0] = (uint64_t)(uintptr_t)&s;
    nvnp_nvnSyncWait(&c);
    EXPECT_EQ(c.x[0], 0u);  // already signalled
    // One past the last fence the spy completes, so the wait has to run out.
    s.fence = spy.fence + 1;
    c.x[0] = (uint64_t)(uintptr_t)&s;
    nvnp_nvnSyncWait(&c);
    EXPECT_EQ(c.x[0], 2u);  // the spy's wait never reaches it
}

TEST_F(Copies, EventsSignalInTheirPoolAndRefuseTheWindow) {
    uint8_t* mem = pool_mem(65536);
    // Only the pool's mem field is needed, so the record is filled by hand and not initialized as
    // a real pool.
    alignas(8) uint8_t pool[NVN_MEMORY_POOL_STORAGE] = {};
    ((pool_t*)pool)->mem = mem;
    ev_builder_t eb{};
    ev_t e{};
    Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)&eb, c.x[1] = (uint64_t)(uintptr_t)pool, c.x[2] = 16;
    nvnp_nvnEventBuilderSetStorage(&c);
    c.x[0] = (uint64_t)(uintptr_t)&e, c.x[1] = (uint64_t)(uintptr_t)&eb;
    nvnp_nvnEventInitialize(&c);
    ASSERT_EQ(c.x[0], 1u);
    EXPECT_EQ((uint8_t*)e.val, mem + 16);
    *e.val = 0xFFFFFFFF;
    // Mode 1 adds: 0xFFFFFFFF + 2 wraps around in 32 bits to 1. Mode 0, further down, stores the
    // value.
    c.x[0] = (uint64_t)(uintptr_t)&e, c.x[1] = 1, c.x[2] = 2;
    nvnp_nvnEventSignal(&c);
    EXPECT_EQ(*e.val, 1u);
    c.x[1] = 0, c.x[2] = 7;
    nvnp_nvnEventSignal(&c);
    nvnp_nvnEventGetValue(&c);
    EXPECT_EQ(c.x[0], 7u);
    ((pool_t*)pool)->mem = (uint8_t*)(uintptr_t)NVN_GPU_ONLY_LO;
    ev_t e2{};
    // The same builder is used again with the pool's memory moved. The address is worked out at
    // initialization, not when the storage was set, so the move is seen.
    c.x[0] = (uint64_t)(uintptr_t)&e2, c.x[1] = (uint64_t)(uintptr_t)&eb;
    testing::internal::CaptureStderr();
    nvnp_nvnEventInitialize(&c);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nvn: EventInitialize without CPU-visible storage"),
              std::string::npos);
    // The result is a boolean, so just its low byte is checked.
    EXPECT_EQ(c.x[0] & 0xFF, 0u);
}

TEST_F(Copies, QueueBuilderMemorySizeAndBadHandleLists) {
    queue_builder_t qb{};
    Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)&qb;
    nvnp_nvnQueueBuilderSetDefaults(&c);
    nvnp_nvnQueueBuilderGetQueueMemorySize(&c);
    EXPECT_EQ(c.x[0], 0x54000u);
    queue_t q{};
    // Both counts are refused before any handle is read: the first is negative, the second
    // promises handles at a null address.
    EXPECT_EXIT(nvn_queue_submit(&q, -1, nullptr), testing::ExitedWithCode(70),
                "nvn: QueueSubmitCommands with -1 handles at \\(nil\\)");
    EXPECT_EXIT(nvn_queue_submit(&q, 2, nullptr), testing::ExitedWithCode(70),
                "nvn: QueueSubmitCommands with 2 handles at \\(nil\\)");
}

// ---- the null back end ----

struct NullWalk : Copies {
    alignas(8) uint8_t pool_rec[NVN_MEMORY_POOL_STORAGE] = {};
    alignas(8) uint8_t window_rec[NVN_MEMORY_POOL_STORAGE] = {};
    uint8_t* mem = nullptr;
    // The base SetUp selects the spy, so the null back end is chosen last, once both pools exist.
    void SetUp() override {
        Copies::SetUp();
        mem = pool_mem(65536);
        const pool_builder_t b{nullptr, mem, 65536, NVN_MEMORY_POOL_FLAGS_CPU_CACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED};
        ASSERT_TRUE(nvn_pool_initialize((pool_t*)pool_rec, &b));
        // A virtual pool without CPU access: its mem is an address range with no bytes behind it
        // that the host may touch.
        const pool_builder_t w{nullptr, nullptr, 65536,
                               NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS | NVN_MEMORY_POOL_FLAGS_VIRTUAL};
        ASSERT_TRUE(nvn_pool_initialize((pool_t*)window_rec, &w));
        gfx_backend_use(&gfx_null_backend);
    }
    void TearDown() override {
        gfx_backend_use(&spy_backend);
        // The pools are finalized before the base TearDown frees the block that pool_rec covers.
        nvn_pool_finalize((pool_t*)window_rec);
        nvn_pool_finalize((pool_t*)pool_rec);
        Copies::TearDown();
    }
    uint64_t at(uint64_t off) { return (uint64_t)(uintptr_t)mem + off; }
    uint64_t window() { return (uint64_t)(uintptr_t)((pool_t*)window_rec)->mem; }
};

TEST_F(NullWalk, EventsCountersCopiesUpdatesAndFillsReachTheGamesMemory) {
    Cmd b;
    b.begin();
    *(p_signal_event*)b.put(OP_SIGNAL_EVENT, sizeof(p_signal_event)) = {(volatile uint32_t*)(mem + 0), 1, 2};
    ((p_report_counter*)b.put(OP_REPORT_COUNTER, sizeof(p_report_counter)))->addr = at(16);
    ((p_report_counter*)b.put(OP_REPORT_COUNTER, sizeof(p_report_counter)))->addr = window();
    // The source only has to be filled before the submission, since the copy runs then and not
    // while recording.
    memcpy(mem + 64, "0123456789", 10);
    *(p_copy_b2b*)b.put(OP_COPY_B2B, sizeof(p_copy_b2b)) = {at(64), at(128), 10};
    *(p_copy_b2b*)b.put(OP_COPY_B2B, sizeof(p_copy_b2b)) = {window(), at(256), 10};
    *(p_copy_b2b*)b.put(OP_COPY_B2B, sizeof(p_copy_b2b)) = {at(64), window(), 10};
    // The 8 data bytes follow the fixed part of the payload, so they are asked for on top of its
    // size.
    p_update_ub* u = (p_update_ub*)b.put(OP_UPDATE_UB, sizeof(p_update_ub) + 8);
    u->dst = at(192), u->size = 8;
    memcpy((uint8_t*)(u + 1), "uniform!", 8);
    *(p_clear_buf*)b.put(OP_CLEAR_BUF, sizeof(p_clear_buf)) = {at(320), 6, 0xA5A5A5A5, 0};
    *(p_clear_buf*)b.put(OP_CLEAR_BUF, sizeof(p_clear_buf)) = {at(336), 3, 0xA5A5A5A5, 0};
    const uint64_t h = b.end();
    Queue q;
    const uint64_t f0 = gfx_null_backend.fence_done();
    q.submit({h});
    uint32_t word;
    memcpy(&word, mem, 4);
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(gfx_null_backend.fence_done(), f0 + 1);
    NVNcounterData d;
    memcpy(&d, mem + 16, sizeof d);
    // The report in the pool gets a zero counter and a real timestamp. The second report, aimed at
    // the window, is passed over without stopping the walk.
    EXPECT_EQ(d.counter, 0u);
    EXPECT_NE(d.timestamp, 0u);
    EXPECT_EQ(memcmp(mem + 128, "0123456789", 10), 0);
    // A copy out of the window writes nothing, so the target keeps its zeros.
    EXPECT_EQ(mem[256], 0);
    EXPECT_EQ(memcmp(mem + 192, "uniform!", 8), 0);
    uint32_t fill[2];
    memcpy(fill, mem + 320, 8);
    // Fills write whole 32-bit words: 6 bytes give one word and leave the last 2 bytes alone, and
    // 3 bytes give none.
    EXPECT_EQ(fill[0], 0xA5A5A5A5u);
    EXPECT_EQ(fill[1], 0u);
    EXPECT_EQ(mem[336], 0);
    q.submit({h});
    memcpy(&word, mem, 4);
    // Replaying the same recording adds 2 again, so 2 becomes 4.
    EXPECT_EQ(word, 4u);
    EXPECT_EQ(gfx_null_backend.fence_done(), f0 + 2);
    EXPECT_TRUE(gfx_null_backend.fence_wait(f0 + 2, 0));
    EXPECT_FALSE(gfx_null_backend.fence_wait(f0 + 3, 0));
}

// One recording of one record of op whose CPU-visible range is at out, submitted.
void submit_one(uint32_t op, uint64_t out) {
    Cmd b;
    b.begin();
    // 16 and 24 are the fixed payload sizes. The uniform update claims 8 data bytes that were
    // never appended, which works only because the range check stops the child before they would
    // be read.
    void* a = b.put(op, op == OP_REPORT_COUNTER || op == OP_UPDATE_UB ? 16 : 24);
    if (op == OP_REPORT_COUNTER) {
        ((p_report_counter*)a)->addr = out;
    } else if (op == OP_CLEAR_BUF) {
        *(p_clear_buf*)a = {out, 3, 1, 0};
    } else if (op == OP_COPY_B2B) {
        *(p_copy_b2b*)a = {out, out, 8};
    } else {
        *(p_update_ub*)a = {out, 8};
    }
    Queue q;
    q.submit({b.end()});
}

TEST_F(NullWalk, RangesInNoPoolStopWithTheirLabel) {
    // Ordinary static storage: readable by the host but registered in no pool. For the copy both
    // ends lie here, and the source is the one named because it is checked first.
    static uint8_t nowhere[64];
    const uint64_t out = (uint64_t)(uintptr_t)nowhere;
    struct Row {
        uint32_t op;
        const char* want;
    } rows[] = {
        {OP_REPORT_COUNTER, "gfx: null back end: counter report at 0x[0-9a-f]+ \\(16 bytes\\) is in no memory pool"},
        {OP_CLEAR_BUF, "gfx: null back end: buffer fill at 0x[0-9a-f]+ \\(3 bytes\\) is in no memory pool"},
        {OP_COPY_B2B, "gfx: null back end: buffer copy source at 0x[0-9a-f]+ \\(8 bytes\\) is in no memory pool"},
        {OP_UPDATE_UB, "gfx: null back end: uniform update at 0x[0-9a-f]+ \\(8 bytes\\) is in no memory pool"},
    };
    for (const Row& r : rows) EXPECT_EXIT(submit_one(r.op, out), testing::ExitedWithCode(70), r.want) << r.op;
}

// ---- synchronous submissions in flight ----

uint64_t g_seen_replayed;
// These are globals because the submit hook is a plain function pointer and its lambda can capture
// nothing.
uint64_t g_seen_number;
uint64_t g_release_at;

TEST_F(Copies, AReleaseDuringASynchronousSubmissionWaitsForItsEnd) {
    // The spy's submit releases the control memory of the copy it is given, as another thread's
    // AddControlMemory could, and then reads the copy's records.
    static GfxBackend releasing = spy_backend;
    releasing.submit = [](const uint64_t* h, int n) -> uint64_t {
        g_seen_number = nvn_submit_count();
        // Taken inside the submission, so it should be one below the number just read: the running
        // submission is not replayed until it ends.
        g_seen_replayed = __wrap__Z20gfx_replayed_submitsv();
        Cmd other;
        other.control(g_release_at, 4096);
        // The copy was released one line earlier. The read is valid only because a release during
        // a submission makes the copy a zombie and does not free it.
        EXPECT_EQ(((const op_hdr*)(uintptr_t)h[0])->op, (uint32_t)OP_BEGIN);
        return spy_backend.submit(h, n);
    };
    Cmd b;
    g_release_at = control_area(4096);
    b.control(g_release_at, 4096);
    const uint64_t h = b.one(OP_BARRIER, sizeof(p_barrier));
    gfx_backend_use(&releasing);
    const uint64_t z0 = nvn_copy_stats().zombies;
    Queue q;
    q.submit({h});
    EXPECT_EQ(g_seen_replayed, g_seen_number - 1);
    // Ending the submission does not free the zombie by itself; that is left to a later sweep.
    EXPECT_EQ(nvn_copy_stats().zombies, z0 + 1);
    EXPECT_EQ(nvn_sync_replayed(), nvn_submit_count());
    gfx_backend_use(&spy_backend);
    // The next release sweeps it.
    Cmd other;
    // An unrelated range, so it releases nothing new and only triggers the sweep.
    other.control(control_area(4096), 64);
    EXPECT_EQ(nvn_copy_stats().zombies, z0);
}

}  // namespace
