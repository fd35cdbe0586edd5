// The SPIR-V word helpers every pass stands on: the walk stops at a zero-length or overrunning
// instruction, string literals are read only inside their instruction, tables are never larger
// than the cap or than the ids the body can record, and the writer refuses to run past its size.
#include "spirv_util.h"

namespace {

Words module(std::initializer_list<uint32_t> body, uint32_t bound = 100) {
    Words w = {SPIRV_MAGIC, 0x00010000, 0, bound, 0};
    w.insert(w.end(), body);
    return w;
}

TEST(SpirvWords, WalkStops) {
    struct Case {
        const char* what;
        Words w;
        int insts, bad, whole;
    } cases[] = {
        {"header only", module({}), 0, 0, 1},
        {"short of a header", Words{SPIRV_MAGIC, 0x00010000}, 0, 0, 0},
        {"two instructions", module({spirv_op_word(2, 17), 1, spirv_op_word(1, 253)}), 2, 0, 1},
        {"zero length", module({spirv_op_word(2, 17), 1, spirv_op_word(0, 17), 1}), 1, 1, 0},
        {"overrunning", module({spirv_op_word(2, 17), 1, spirv_op_word(3, 17), 1}), 1, 1, 0},
        {"length 65535", module({spirv_op_word(65535, 17)}), 0, 1, 0},
    };
    for (const Case& c : cases) {
        SpirvWalk walk;
        SpirvInst in;
        spirv_walk_begin(&walk, c.w.data(), c.w.size());
        int k = 0;
        while (spirv_walk_next(&walk, &in)) {
            EXPECT_LE(in.at + in.len, c.w.size()) << c.what;
            ++k;
        }
        EXPECT_EQ(k, c.insts) << c.what;
        EXPECT_EQ(walk.bad, c.bad) << c.what;
        EXPECT_EQ(spirv_walk_next(&walk, &in), 0) << c.what;  // a stopped walk stays stopped
        EXPECT_EQ(spirv_walk_whole(c.w.data(), c.w.size()), c.whole) << c.what;
    }
}

TEST(SpirvWords, StringsInsideTheirInstruction) {
    // OpName %1 "vp_c2": the NUL in the second string word; then the same name without room for
    // its NUL, followed by a word of zeros that belongs to the next instruction.
    const Words w = module({spirv_op_word(4, SPV_OP_NAME), 1, 0x635F7076, 0x32, spirv_op_word(4, SPV_OP_NAME), 2,
                            0x635F7076, 0x33323130, spirv_op_word(1, 253), 0});
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, w.data(), w.size());
    const char* s;
    ASSERT_TRUE(spirv_walk_next(&walk, &in));
    EXPECT_EQ(spirv_string(&in, 2, &s), 5);
    EXPECT_STREQ(s, "vp_c2");
    EXPECT_EQ(spirv_string(&in, 4, &s), -1);
    ASSERT_TRUE(spirv_walk_next(&walk, &in));
    EXPECT_EQ(spirv_string(&in, 2, &s), -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(spirv_word(&in, 3), 0x33323130u);
    EXPECT_EQ(spirv_word(&in, 4), 0u);  // outside the instruction
}

TEST(SpirvWords, TableSizes) {
    struct Case {
        const char* what;
        Words w;
        uint32_t cap, ids;
    } cases[] = {
        {"bound below the ids used", module({spirv_op_word(3, 22), 70, 32}, 50), SPIRV_IDS_CAP, 50},
        {"ids used below the bound", module({spirv_op_word(3, 22), 7, 32}, 4000000000u), SPIRV_IDS_CAP, 33},
        {"second operand counts", module({spirv_op_word(4, 59), 3, 90, 1}, 4000000000u), SPIRV_IDS_CAP, 91},
        {"the cap", module({spirv_op_word(3, 22), 4000000, 32}, 4000000000u), SPIRV_IDS_CAP, SPIRV_IDS_CAP},
        {"the large cap", module({spirv_op_word(3, 22), 4000000, 32}, 4000000000u), SPIRV_IDS_CAP_LARGE, 4000001},
        {"an import's name is no id", module({spirv_op_word(5, 11), 7, 0x4c534c47, 0x6474732e, 0}, 4000000000u),
         SPIRV_IDS_CAP, 8},
        {"nor an extension's", module({spirv_op_word(3, 10), 0x5f565053, 0}, 4000000000u), SPIRV_IDS_CAP, 0},
        {"no instructions", module({}, 4000000000u), SPIRV_IDS_CAP, 0},
        {"no header", Words{SPIRV_MAGIC}, SPIRV_IDS_CAP, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(spirv_table_ids(c.w.data(), c.w.size(), c.cap), c.ids) << c.what;
}

TEST(SpirvWords, WriterStaysInsideItsSize) {
    const Words w = module({spirv_op_word(2, 17), 1});
    SpirvOut out;
    ASSERT_TRUE(spirv_out_begin(&out, w.size() + 2));
    spirv_out_words(&out, w.data(), w.size());
    spirv_out_word(&out, spirv_op_word(2, 17));
    spirv_out_word(&out, 55);
    uint64_t n = 0;
    uint32_t* copy = spirv_out_end(&out, 123, &n);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(n, w.size() + 2);
    EXPECT_EQ(copy[3], 123u);
    EXPECT_EQ(w[3], 100u);  // the input keeps its bound
    free(copy);

    ASSERT_TRUE(spirv_out_begin(&out, w.size()));
    spirv_out_words(&out, w.data(), w.size());
    spirv_out_word(&out, 1);
    spirv_out_word(&out, 2);
    EXPECT_EQ(out.n, w.size());
    EXPECT_EQ(spirv_out_end(&out, 0, &n), nullptr);

    // Shorter than a header is no module.
    ASSERT_TRUE(spirv_out_begin(&out, 4));
    spirv_out_words(&out, w.data(), 4);
    EXPECT_EQ(spirv_out_end(&out, 0, &n), nullptr);
}

}  // namespace
