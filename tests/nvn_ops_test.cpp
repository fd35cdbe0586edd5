// The op record format: the op names, the check of a finished recording on hand-made sequences
// (every break stops the process, so each runs in a child and the test reads its message), and
// the dumper's text, which the recorder's tests compare against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nvn_dump.h"
#include "nvn/nvn_ops.h"

namespace {

struct Rec {
    uint32_t op;
    uint32_t size;      // written into the header
    uint32_t room = 0;  // bytes the record takes in the sequence, when not size
};

// An 8-byte aligned sequence of zero-filled records.
struct Seq {
    std::vector<uint64_t> w;
    std::vector<size_t> at;
    size_t n = 0;
    explicit Seq(std::initializer_list<Rec> recs) : Seq(std::vector<Rec>(recs)) {}
    explicit Seq(const std::vector<Rec>& recs) {
        for (const Rec& r : recs) n += r.room ? r.room : r.size;
        w.assign((n + 7) / 8 + 1, 0);
        size_t off = 0;
        for (const Rec& r : recs) {
            op_hdr* h = (op_hdr*)((uint8_t*)w.data() + off);
            h->op = r.op;
            h->size = r.size;
            at.push_back(off);
            off += r.room ? r.room : r.size;
        }
    }
    const uint8_t* base() const { return (const uint8_t*)w.data(); }
    const void* rec(int i) const { return base() + at[i]; }
};

std::string escape(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (strchr("()[]{}.*+?^$|\\", ch)) out += '\\';
        out += ch;
    }
    return out;
}

std::string text(const char* fmt, const void* p, unsigned a, unsigned b) {
    char buf[256];
    snprintf(buf, sizeof buf, fmt, p, a, b);
    return buf;
}

}  // namespace

TEST(NvnOps, NamesInCodeOrder) {
    EXPECT_STREQ(nvn_op_name(OP_END), "END");
    EXPECT_STREQ(nvn_op_name(OP_BEGIN), "BEGIN");
    EXPECT_STREQ(nvn_op_name(OP_COPY_IMAGE_STRIDE), "COPY_IMAGE_STRIDE");
    EXPECT_STREQ(nvn_op_name(49), "DRAW_IND_MULTI");
    EXPECT_STREQ(nvn_op_name(50), "?");
    EXPECT_STREQ(nvn_op_name(0xFFFFFFFFu), "?");
    for (uint32_t a = 0; a < OP_COUNT_; a++)
        for (uint32_t b = a + 1; b < OP_COUNT_; b++) EXPECT_STRNE(nvn_op_name(a), nvn_op_name(b)) << a << " " << b;
}

// The record column of the format: 8 plus the payload padded to a multiple of 8.
TEST(NvnOps, RecordSizesOfFixedPayloads) {
    struct {
        uint32_t op;
        size_t payload;
        uint32_t record;
    } cases[] = {
        {OP_SIGNAL_EVENT, sizeof(p_signal_event), 24}, {OP_COPY_B2B, sizeof(p_copy_b2b), 32},
        {OP_SET_RT, sizeof(p_set_rt), 248},           {OP_CLEAR_COLOR, sizeof(p_clear_color), 32},
        {OP_VIEWPORTS, sizeof(p_viewports), 400},     {OP_SCISSOR, sizeof(p_scissor), 32},
        {OP_BIND_STATE, sizeof(p_bind_state), 40},    {OP_BIND_UBO, sizeof(p_bind_buf), 32},
        {OP_BIND_UBO, sizeof(p_bind_buf_def), 40},    {OP_STENCIL, sizeof(p_stencil), 32},
        {OP_POLY_OFFSET, sizeof(p_poly_offset), 24},  {OP_DRAW, sizeof(p_draw), 32},
        {OP_DRAW_IDX, sizeof(p_draw_idx), 40},        {OP_COPY_B2T, sizeof(p_copy_b2t), 72},
        {OP_COPY_T2T, sizeof(p_copy_t2t), 112},       {OP_CLEAR_TEX, sizeof(p_clear_tex), 80},
        {OP_DEPTH_CLAMP, sizeof(p_flag), 16},         {OP_DRAW_IND_MULTI, sizeof(p_draw_ind_multi), 48},
        {OP_BIND_VSTREAM, 8 + 8 * 3, 40},             {OP_BIND_VBUF, 8 + 16 * 2, 48},
    };
    for (const auto& c : cases) EXPECT_EQ(nvn_op_size(c.payload), c.record) << nvn_op_name(c.op);
    EXPECT_EQ(NVN_BIND_BUF_DEF_SIZE, 40u);
}

TEST(NvnOps, WellFormedRecordingVisitsEveryRecordInOrder) {
    Seq s({{OP_BEGIN, 8}, {OP_DRAW, 32}, {OP_BIND_TEX, 40}, {OP_END, 8}});
    std::vector<uint32_t> seen;
    nvn_ops_check(
        s.base(), s.n, [](const op_hdr* h, void* ctx) { ((std::vector<uint32_t>*)ctx)->push_back(h->op); }, &seen);
    EXPECT_EQ(seen, (std::vector<uint32_t>{OP_BEGIN, OP_DRAW, OP_BIND_TEX, OP_END}));
    Seq empty({{OP_BEGIN, 8}, {OP_END, 8}});
    nvn_ops_check(empty.base(), empty.n, nullptr, nullptr);
}

// Each sequence breaks one rule; the message names the record (or the recording) at fault.
TEST(NvnOpsDeath, BrokenRecordingsStopTheProcess) {
    const char* corrupt = "FATAL: nvn: corrupt recording at %p (op %u size %u)";
    struct Case {
        const char* what;
        Seq seq;
        int bad;  // the record named; -1: the recording's end
        std::string msg;
    };
    std::vector<Case> cases;
    cases.push_back({"no BEGIN", Seq({{OP_DRAW, 32}, {OP_END, 8}}), 0, ""});
    cases.push_back({"second record of size 12", Seq({{OP_BEGIN, 8}, {OP_DRAW, 12, 16}, {OP_END, 8}}), 1, ""});
    cases.push_back({"JUMP inside", Seq({{OP_BEGIN, 8}, {OP_JUMP, 16}, {OP_END, 8}}), 1, ""});
    cases.push_back({"CALL inside", Seq({{OP_BEGIN, 8}, {OP_CALL, 16}, {OP_END, 8}}), 1, ""});
    cases.push_back({"op 50", Seq({{OP_BEGIN, 8}, {50, 8}, {OP_END, 8}}), 1, ""});
    cases.push_back({"size 0", Seq({{OP_BEGIN, 8}, {OP_DRAW, 0, 8}, {OP_END, 8}}), 1, ""});
    cases.push_back({"record past the end", Seq({{OP_BEGIN, 8}, {OP_DRAW, 64, 32}}), 1, ""});
    for (Case& c : cases) {
        const op_hdr* h = (const op_hdr*)c.seq.rec(c.bad);
        const std::string want = escape(text(corrupt, h, h->op, h->size));
        EXPECT_EXIT(nvn_ops_check(c.seq.base(), c.seq.n, nullptr, nullptr), testing::ExitedWithCode(70), want)
            << c.what;
    }

    Seq short_end({{OP_BEGIN, 8}, {OP_END, 8}, {OP_DRAW, 32}});
    EXPECT_EXIT(nvn_ops_check(short_end.base(), short_end.n, nullptr, nullptr), testing::ExitedWithCode(70),
                escape(text("FATAL: nvn: recording at %p ends at %u of %u bytes", short_end.base(), 16, 48)));

    Seq no_end({{OP_BEGIN, 8}, {OP_DRAW, 32}});
    EXPECT_EXIT(nvn_ops_check(no_end.base(), no_end.n, nullptr, nullptr), testing::ExitedWithCode(70),
                escape(text("FATAL: nvn: recording at %p has no END record (%u of %u bytes walked)", no_end.base(), 40,
                            40)));
}

// A recording of several hundred KiB, its records of mixed sizes so that some straddle the copy's
// pieces: the copy is byte for byte, and its check sees what the plain check sees, on the copy.
TEST(NvnOps, CopyAndCheckOfALargeRecording) {
    std::vector<Rec> recs{{OP_BEGIN, 8}};
    const uint32_t sizes[] = {32, 400, 24, 72, 8};
    for (size_t i = 0; i < 6000; i++) recs.push_back({OP_DRAW, sizes[i % 5]});
    recs.push_back({OP_END, 8});
    const Seq s(recs);
    ASSERT_GT(s.n, 3u * (128u << 10));
    auto note = [](const op_hdr* h, void* ctx) {
        ((std::vector<std::pair<uintptr_t, uint32_t>>*)ctx)->push_back({(uintptr_t)h, h->op});
    };
    std::vector<std::pair<uintptr_t, uint32_t>> plain, copied;
    nvn_ops_check(s.base(), s.n, note, &plain);
    std::vector<uint64_t> dst(s.w.size(), 0xEEEEEEEEEEEEEEEEull);
    nvn_ops_copy_check(dst.data(), s.base(), s.n, ~0ull, note, &copied);
    ASSERT_EQ(copied.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) {
        EXPECT_EQ(copied[i].first - (uintptr_t)dst.data(), plain[i].first - (uintptr_t)s.base()) << i;
        EXPECT_EQ(copied[i].second, plain[i].second) << i;
    }
    EXPECT_EQ(memcmp(dst.data(), s.base(), s.n), 0);
    // each sees only the ops asked for.
    copied.clear();
    nvn_ops_copy_check(dst.data(), s.base(), s.n, 1ull << OP_BEGIN | 1ull << OP_END, note, &copied);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].second, (uint32_t)OP_BEGIN);
    EXPECT_EQ(copied[1].second, (uint32_t)OP_END);
}

// The copy's check stops at the same breaks, far into the recording too, naming the copy.
TEST(NvnOpsDeath, CopyAndCheckStopsAtBreaks) {
    std::vector<Rec> recs{{OP_BEGIN, 8}};
    for (size_t i = 0; i < 20000; i++) recs.push_back({OP_DRAW, 32});
    const size_t far = recs.size() - 1;
    std::vector<Rec> bad = recs, no_end = recs;
    bad[far] = {OP_JUMP, 16, 32};
    bad.push_back({OP_END, 8});
    const Seq b(bad), e(no_end);
    std::vector<uint64_t> dst(std::max(b.w.size(), e.w.size()));
    const op_hdr* at = (const op_hdr*)((const uint8_t*)dst.data() + b.at[far]);
    EXPECT_EXIT(nvn_ops_copy_check(dst.data(), b.base(), b.n, 0, nullptr, nullptr), testing::ExitedWithCode(70),
                escape(text("FATAL: nvn: corrupt recording at %p (op %u size %u)", at, OP_JUMP, 16)));
    EXPECT_EXIT(nvn_ops_copy_check(dst.data(), e.base(), e.n, 0, nullptr, nullptr), testing::ExitedWithCode(70),
                escape(text("FATAL: nvn: recording at %p has no END record (%u of %u bytes walked)", dst.data(),
                            (unsigned)e.n, (unsigned)e.n)));
}

// Runs of records of one size are read four headers at a time: a record that breaks a rule, or
// that each must see, at any place of such a run (each of the four, and past the first step) is
// still named, or seen, as record by record.
TEST(NvnOpsDeath, RunsOfOneSizeStopAtTheRecordThatBreaks) {
    struct Break {
        const char* what;
        Rec rec;
    };
    const Break breaks[] = {{"op 50", {50, 32}}, {"JUMP", {OP_JUMP, 32}}, {"CALL", {OP_CALL, 32}}};
    for (const Break& br : breaks)
        for (int at = 1; at <= 9; at++) {
            std::vector<Rec> recs{{OP_BEGIN, 8}};
            for (int i = 0; i < 12; i++) recs.push_back({OP_DRAW, 32});
            recs[1 + at] = br.rec;
            recs.push_back({OP_END, 8});
            const Seq s(recs);
            const op_hdr* h = (const op_hdr*)s.rec(1 + at);
            EXPECT_EXIT(nvn_ops_check(s.base(), s.n, nullptr, nullptr), testing::ExitedWithCode(70),
                        escape(text("FATAL: nvn: corrupt recording at %p (op %u size %u)", h, h->op, h->size)))
                << br.what << " at " << at;
            std::vector<uint64_t> dst(s.w.size());
            const op_hdr* c = (const op_hdr*)((const uint8_t*)dst.data() + s.at[1 + at]);
            EXPECT_EXIT(nvn_ops_copy_check(dst.data(), s.base(), s.n, 0, nullptr, nullptr),
                        testing::ExitedWithCode(70),
                        escape(text("FATAL: nvn: corrupt recording at %p (op %u size %u)", c, h->op, h->size)))
                << br.what << " at " << at;
        }
    // An END of the run's size inside it ends the recording early.
    std::vector<Rec> recs{{OP_BEGIN, 8}};
    for (int i = 0; i < 12; i++) recs.push_back({OP_DRAW, 32});
    recs[7] = {OP_END, 32};
    recs.push_back({OP_END, 8});
    const Seq s(recs);
    EXPECT_EXIT(nvn_ops_check(s.base(), s.n, nullptr, nullptr), testing::ExitedWithCode(70),
                escape(text("FATAL: nvn: recording at %p ends at %u of %u bytes", s.base(), (unsigned)(s.at[7] + 32),
                            (unsigned)s.n)));
}

TEST(NvnOps, RunsOfOneSizeShowEachTheRecordsItAsksFor) {
    for (int at = 1; at <= 9; at++) {
        std::vector<Rec> recs{{OP_BEGIN, 8}};
        for (int i = 0; i < 12; i++) recs.push_back({OP_DRAW, 32});
        recs[1 + at] = {OP_BIND_TEX, 32};
        recs[12] = {OP_DRAW, 40};  // another size ends the run, and is no fault
        recs.push_back({OP_END, 8});
        const Seq s(recs);
        std::vector<uintptr_t> seen;
        auto note = [](const op_hdr* h, void* ctx) { ((std::vector<uintptr_t>*)ctx)->push_back((uintptr_t)h); };
        std::vector<uint64_t> dst(s.w.size());
        nvn_ops_copy_check(dst.data(), s.base(), s.n, 1ull << OP_BIND_TEX, note, &seen);
        ASSERT_EQ(seen.size(), 1u) << at;
        EXPECT_EQ(seen[0] - (uintptr_t)dst.data(), s.at[1 + at]) << at;
    }
}

// The dumper prints pins and game objects by name and bounds arrays by their count.
TEST(NvnOps, DumpOfARecording) {
    alignas(8) uint8_t buf[1024] = {};
    size_t off = 0;
    auto put = [&](uint32_t op, size_t payload) {
        op_hdr* h = (op_hdr*)(buf + off);
        h->op = op;
        h->size = nvn_op_size(payload);
        off += h->size;
        return (void*)(h + 1);
    };
    alignas(8) uint8_t texa[128], texb[128], prog[128];
    put(OP_BEGIN, 0);
    auto rt = (p_set_rt*)put(OP_SET_RT, sizeof(p_set_rt));
    rt->n = 2;
    rt->color[0] = (const tex_t*)texa;
    rt->depth = (const tex_t*)texb;
    rt->has_dview = 1;
    rt->dview.base_level = 2;
    auto bp = (p_bind_program*)put(OP_BIND_PROGRAM, sizeof(p_bind_program));
    bp->prog = (const prog_t*)prog;
    bp->stages = 0x11;
    auto bt = (p_bind_handles*)put(OP_BIND_TEX, 24 + 8 * 2);
    bt->stage = 4;
    bt->first = 3;
    bt->n = 2;
    bt->h[0] = 0x100005;
    bt->h[1] = 7;
    auto ub = (p_update_ub*)put(OP_UPDATE_UB, 16 + 3);
    ub->dst = 0x8000001000;
    ub->size = 3;
    memcpy((uint8_t*)(ub + 1), "\x01\x02\xff", 3);
    auto cp = (p_copy_t2t*)put(OP_COPY_T2T, sizeof(p_copy_t2t));
    cp->src = (const tex_t*)texb;
    cp->dst = (const tex_t*)texa;
    cp->sr = {0, 0, 0, 4, 4, 1};
    cp->dr = {1, 2, 0, 4, 4, 1};
    auto d = (p_draw*)put(OP_DRAW, sizeof(p_draw));
    *d = {4, 0, 3, 0, 1};
    put(OP_END, 0);
    NvnDumpNames names;
    names.known[prog] = "prog";
    EXPECT_EQ(nvn_dump(buf, off, &names),
              "BEGIN 8\n"
              "SET_RT 248 n=2 c0=pin1/- c1=null/- depth=pin2/00020000000000000000000000000000\n"
              "BIND_PROGRAM 24 prog=prog stages=17\n"
              "BIND_TEX 48 stage=4 first=3 n=2 0x100005 0x7\n"
              "UPDATE_UB 32 dst=0x8000001000 size=3 data=0102ff\n"
              "COPY_T2T 112 src=pin2/- dst=pin1/- sr=0,0,0 4x4x1 dr=1,2,0 4x4x1 flags=0\n"
              "DRAW 32 prim=4 first=0 count=3 base_instance=0 instances=1\n"
              "END 8\n");
}
