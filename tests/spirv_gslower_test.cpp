// Geometry-shader lowering as transforms over GLSL fixtures that glslangValidator compiled with the
// NVIDIA passthrough and viewport-array extensions; the device facts are injected, and every output
// goes through the validator (which also checks the structured blocks the mask lowering adds).
// What the lowered shaders draw is proven on lavapipe by the spvdraw tests. The unknown-shape line
// is once per process, so its case runs in a child of its own.
#include <sys/resource.h>
#include <unistd.h>

#include "spirv_util.h"
#include "gpu/pipe/vk_pipeline_gs.h"
#include "gpu/pipe/vk_pipeline_spirv.h"
#include "vkdev_util.h"

namespace {

enum : uint32_t {
    OP_EXTENSION = 10,
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_CAPABILITY = 17,
    OP_VARIABLE = 59,
    OP_LOAD = 61,
    OP_STORE = 62,
    OP_ACCESS_CHAIN = 65,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    OP_EMIT_VERTEX = 218,
    OP_END_PRIMITIVE = 219,
    OP_SELECTION_MERGE = 247,
    OP_LABEL = 248,
    OP_BRANCH_CONDITIONAL = 250,
    OP_RETURN = 253,
};

struct Lowered {
    Words w;
    bool applied;
};

Lowered run(uint32_t* (*pass)(const uint32_t*, uint64_t, uint64_t*), const Words& in) {
    uint64_t n = 0;
    uint32_t* out = pass(in.data(), in.size(), &n);
    Lowered r{Words(out, out + (out ? n : 0)), out != nullptr};
    free(out);
    return r;
}

Lowered lower(const Words& in, VkGsFacts facts) {
    uint64_t n = 0;
    uint32_t* out = vk_gs_lower(in.data(), in.size(), &facts, &n);
    Lowered r{Words(out, out + (out ? n : 0)), out != nullptr};
    free(out);
    return r;
}

uint32_t op(const Words& in) { return in[0] & 0xFFFF; }

int count(const Words& w, uint32_t opcode, uint32_t i = 0, uint32_t v = 0) {
    int n = 0;
    for (const Words& in : spv_insts(w)) n += op(in) == opcode && (i == 0 || (i < in.size() && in[i] == v));
    return n;
}

bool has_string(const Words& w, const char* s) {
    const std::string bytes((const char*)w.data(), w.size() * 4);
    return bytes.find(s) != std::string::npos;
}

// Decorations (or member decorations) with a decoration value.
int decorations(const Words& w, uint32_t deco) { return count(w, OP_DECORATE, 2, deco) + count(w, OP_MEMBER_DECORATE, 3, deco); }

// The variable that carries a built-in, 0 when none.
uint32_t builtin_var(const Words& w, uint32_t builtin) {
    for (const Words& in : spv_insts(w))
        if (op(in) == OP_DECORATE && in.size() == 4 && in[2] == 11 && in[3] == builtin) return in[1];
    return 0;
}

// Interface ids of the geometry entry point.
Words interface_of(const Words& w) {
    const Words ep = spv_find(w, OP_ENTRY_POINT, 1, 3);
    if (ep.empty()) return {};
    const size_t name_words = strlen((const char*)&ep[3]) / 4 + 1;
    return Words(ep.begin() + 3 + (long)name_words, ep.end());
}

// Ids decorated Location 0.
Words location0(const Words& w) {
    Words ids;
    for (const Words& in : spv_insts(w))
        if (op(in) == OP_DECORATE && in.size() == 4 && in[2] == 30 && in[3] == 0) ids.push_back(in[1]);
    return ids;
}

// The instructions of a module, by opcode, between each OpReturn and the one before it.
std::vector<std::vector<uint32_t>> ops_before_returns(const Words& w) {
    std::vector<std::vector<uint32_t>> out(1);
    for (const Words& in : spv_insts(w)) {
        if (op(in) == OP_RETURN) out.emplace_back();
        else out.back().push_back(op(in));
    }
    out.pop_back();
    return out;
}

const VkGsFacts NO_EXTENSIONS = {0, 0, 1};

TEST(SpirvGsLower, DeviceFactsPickThePasses) {
    const Words pass = spv_fixture("gs_pass"), mask = spv_fixture("gs_mask5");
    struct Case {
        VkGsFacts facts;
        const Words* in;
        bool changed;
        uint32_t gains_capability;  // of the result; 0 for none checked
    } cases[] = {
        {{1, 0, 1}, &pass, false, 0},     // the passthrough extension: reaches the device as it is
        {{1, 1, 0}, &pass, false, 0},
        {{0, 0, 0}, &pass, true, 0},      // no extension: lowered
        {{0, 0, 1}, &mask, true, 57},     // no viewport_array2, multi-viewport shadows: lowered
        {{0, 0, 0}, &mask, false, 0},     // no multi-viewport: kept (cascades past the first stay empty)
        {{1, 1, 0}, &mask, true, 0},      // viewport_array2: the viewport-relative layer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.facts.has_gs_passthrough << c.facts.has_viewport_array2
                                        << c.facts.use_multi_viewport_shadows << (c.in == &pass ? " pass" : " mask"));
        const Lowered r = lower(*c.in, c.facts);
        EXPECT_EQ(r.applied, c.changed);
        if (!r.applied) continue;
        EXPECT_EQ(spv_validate(r.w), "");
        if (c.gains_capability) {
            EXPECT_EQ(count(r.w, OP_CAPABILITY, 1, c.gains_capability), 1);
        }
    }

    // make_module's passes without a device: no NVIDIA extension, so the passthrough shader is lowered.
    uint64_t n = 0;
    uint32_t* code = make_module_code(pass.data(), pass.size(), &n);
    ASSERT_NE(code, nullptr);
    const Words made(code, code + n);
    free(code);
    EXPECT_EQ(made, lower(pass, {0, 0, 0}).w);
}

TEST(SpirvGsLower, PassthroughEmitsThreeVerticesWithTheStoredLayer) {
    const Words in = spv_fixture("gs_pass");
    const Lowered r = run(lower_gs_passthrough, in);
    ASSERT_TRUE(r.applied);
    EXPECT_EQ(spv_validate(r.w), "");
    const Words& w = r.w;

    // The NVIDIA capability, extension and decorations are gone.
    EXPECT_EQ(count(w, OP_CAPABILITY, 1, 5251), 0);
    EXPECT_FALSE(has_string(w, "SPV_NV_geometry_shader_passthrough"));
    EXPECT_EQ(decorations(w, 5250), 0);
    EXPECT_GT(decorations(in, 5250), 0);

    // Each of the two returns follows three vertices and the end of the primitive.
    const auto blocks = ops_before_returns(w);
    ASSERT_EQ(blocks.size(), 2u);
    for (const auto& b : blocks) {
        EXPECT_EQ(std::count(b.begin(), b.end(), OP_EMIT_VERTEX), 3);
        EXPECT_EQ(b.back(), OP_END_PRIMITIVE);
    }

    // The shader's layer stores go to a function variable, and each vertex stores a load of it into
    // Layer: the branch's 3 and the main path's 2.
    const uint32_t layer = builtin_var(w, 9);
    ASSERT_NE(layer, 0u);
    uint32_t temp = 0;
    std::set<uint32_t> loads_of_temp;
    std::vector<uint32_t> stored_consts;
    for (const Words& i : spv_insts(w)) {
        if (op(i) == OP_VARIABLE && i[3] == 7) temp = i[2];
        if (op(i) == OP_LOAD && i[3] == temp) loads_of_temp.insert(i[2]);
        if (op(i) == OP_STORE && i[1] == layer) {
            EXPECT_TRUE(loads_of_temp.count(i[2])) << "Layer stored " << i[2];
        }
        if (op(i) == OP_STORE && i[1] == temp) stored_consts.push_back(i[2]);
    }
    EXPECT_EQ(count(w, OP_STORE, 1, layer), 6);
    ASSERT_EQ(stored_consts.size(), 2u);
    const Words c3 = spv_find(w, 43, 2, stored_consts[0]), c2 = spv_find(w, 43, 2, stored_consts[1]);
    ASSERT_EQ(c3.size(), 4u);
    ASSERT_EQ(c2.size(), 4u);
    EXPECT_EQ(c3[3], 3u);
    EXPECT_EQ(c2[3], 2u);
    EXPECT_GT(w[3], in[3]);
}

// Location-0 forwarding: added for a module without any Location 0; left out when a Location 0
// exists elsewhere; and an input passed through at Location 0 is carried on by a new output there.
TEST(SpirvGsLower, PassthroughForwardsLocations) {
    struct Case {
        const char* fixture;
        size_t new_location0;  // new variables decorated Location 0
        size_t new_interface;  // ids the entry point gains
        int forward_loads;     // loads of forwarded inputs per return
    } cases[] = {
        {"gs_pass", 2, 2, 3},          // a new input array and output at Location 0
        {"gs_pass_layer0", 0, 0, 0},   // its Location 0 is an input that is not passed through
        {"gs_pass_colour0", 1, 1, 3},  // the passed-through colour at Location 0 gets its output
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Words in = spv_fixture(c.fixture);
        const Lowered r = run(lower_gs_passthrough, in);
        ASSERT_TRUE(r.applied);
        EXPECT_EQ(spv_validate(r.w), "");
        const Words before = location0(in), after = location0(r.w);
        EXPECT_EQ(after.size() - before.size(), c.new_location0);
        for (uint32_t id : before) EXPECT_NE(std::find(after.begin(), after.end(), id), after.end());
        const Words iface = interface_of(r.w);
        EXPECT_EQ(iface.size() - interface_of(in).size(), c.new_interface);
        // Every new Location-0 variable is in the interface; the output among them is stored per vertex.
        int out_stores = 0;
        for (uint32_t id : after) {
            if (std::find(before.begin(), before.end(), id) != before.end()) continue;
            EXPECT_NE(std::find(iface.begin(), iface.end(), id), iface.end());
            out_stores += count(r.w, OP_STORE, 1, id);
        }
        EXPECT_EQ(out_stores, c.forward_loads * 2);
    }
}

TEST(SpirvGsLower, ViewportMaskBecomesFourGuardedTriangles) {
    const Words in = spv_fixture("gs_mask5");
    const Lowered r = run(lower_gs_viewport_mask, in);
    ASSERT_TRUE(r.applied);
    EXPECT_EQ(spv_validate(r.w), "");
    const Words& w = r.w;

    EXPECT_EQ(count(w, OP_CAPABILITY, 1, 5255), 0);
    EXPECT_EQ(count(w, OP_CAPABILITY, 1, 5251), 0);
    EXPECT_EQ(count(w, OP_CAPABILITY, 1, 57), 1);
    EXPECT_FALSE(has_string(w, "SPV_NV_viewport_array2"));
    EXPECT_FALSE(has_string(w, "SPV_NV_geometry_shader_passthrough"));
    EXPECT_EQ(builtin_var(w, 5253), 0u);
    EXPECT_EQ(decorations(w, 5250), 0);
    // Up to 12 vertices: four triangles.
    EXPECT_EQ(count(w, OP_EXECUTION_MODE, 2, 26), 1);
    EXPECT_EQ(spv_find(w, OP_EXECUTION_MODE, 2, 26).at(3), 12u);

    // New Layer and ViewportIndex outputs in the interface, the mask variable out of it.
    const uint32_t layer = builtin_var(w, 9), vpi = builtin_var(w, 10);
    ASSERT_NE(layer, 0u);
    ASSERT_NE(vpi, 0u);
    const Words iface = interface_of(w);
    EXPECT_NE(std::find(iface.begin(), iface.end(), layer), iface.end());
    EXPECT_NE(std::find(iface.begin(), iface.end(), vpi), iface.end());
    EXPECT_EQ(std::find(iface.begin(), iface.end(), builtin_var(in, 5253)), iface.end());

    // Before the return: four blocks, each a selection merge right before its conditional branch,
    // the branch to a new block and to the merge label, which follows the block's end, in order.
    const std::vector<Words> insts = spv_insts(w);
    std::vector<uint32_t> merges;
    for (size_t i = 0; i < insts.size(); i++) {
        if (op(insts[i]) != OP_SELECTION_MERGE || insts[i][1] < in[3]) continue;
        ASSERT_LT(i + 2, insts.size());
        ASSERT_EQ(op(insts[i + 1]), OP_BRANCH_CONDITIONAL);
        EXPECT_EQ(insts[i + 1][3], insts[i][1]);
        EXPECT_EQ(op(insts[i + 2]), OP_LABEL);
        EXPECT_EQ(insts[i + 2][1], insts[i + 1][2]);
        merges.push_back(insts[i][1]);
    }
    ASSERT_EQ(merges.size(), 4u);
    size_t at = 0;
    for (uint32_t m : merges) {
        size_t found = at;
        while (found < insts.size() && !(op(insts[found]) == OP_LABEL && insts[found][1] == m)) found++;
        ASSERT_LT(found, insts.size()) << "merge label " << m << " out of order";
        EXPECT_EQ(op(insts[found - 1]), 249u);  // the block ends with its branch to the merge
        EXPECT_EQ(op(insts[found - 2]), OP_END_PRIMITIVE);
        at = found;
    }
    const auto blocks = ops_before_returns(w);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::count(blocks[0].begin(), blocks[0].end(), OP_EMIT_VERTEX), 12);
    EXPECT_EQ(std::count(blocks[0].begin(), blocks[0].end(), OP_END_PRIMITIVE), 4);

    // Location 0: a new input and output in a shader without one (the 12 vertices each store the
    // output), only the output for a colour passed through there.
    for (const char* fixture : {"gs_mask5", "gs_mask_colour0"}) {
        SCOPED_TRACE(fixture);
        const Words src = spv_fixture(fixture);
        const Lowered lowered = run(lower_gs_viewport_mask, src);
        ASSERT_TRUE(lowered.applied);
        EXPECT_EQ(spv_validate(lowered.w), "");
        const Words after = location0(lowered.w);
        EXPECT_EQ(after.size(), 2u);
        int stores = 0;
        for (uint32_t id : after) stores += count(lowered.w, OP_STORE, 1, id);
        EXPECT_EQ(stores, 12);
    }

    // A shader that writes Layer keeps its variable: no second one.
    const Lowered layered = run(lower_gs_viewport_mask, spv_fixture("gs_mask_layer"));
    ASSERT_TRUE(layered.applied);
    EXPECT_EQ(spv_validate(layered.w), "");
    EXPECT_EQ(count(layered.w, OP_DECORATE, 3, 9), 1);
}

TEST(SpirvGsLower, UnknownShapesAreKeptAndLoggedOnce) {
    const Words two = spv_fixture("gs_mask_two"), mask = spv_fixture("gs_mask5");
    const Words noblock = spv_fixture("gs_pass_noblock");
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(!run(lower_gs_viewport_mask, two).applied);
        CHILD_CHECK(run(lower_gs_viewport_mask, mask).applied);
        CHILD_CHECK(!run(lower_gs_viewport_mask, two).applied);
        CHILD_CHECK(!lower(two, NO_EXTENSIONS).applied);
        // A shader the pass does not apply to (no mask) logs nothing; nor does a malformed one.
        CHILD_CHECK(!run(lower_gs_viewport_mask, spv_fixture("gs_draw_vert")).applied);
        Words broken = mask;
        broken[5] = 0;
        CHILD_CHECK(!run(lower_gs_viewport_mask, broken).applied);
        Words broken_pass = spv_fixture("gs_pass");
        broken_pass[5] = 0;
        CHILD_CHECK(!run(lower_gs_passthrough, broken_pass).applied);
        // A passthrough shader without an output block: its own line, once.
        CHILD_CHECK(!lower(noblock, NO_EXTENSIONS).applied);
        CHILD_CHECK(!run(lower_gs_passthrough, noblock).applied);
    });
    expect_clean(r);
    const std::string line = "vk_pipeline: viewport-mask geometry shader of an unknown shape: keeping original";
    const size_t first = r.err.find(line);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
    const std::string pass_line = "vk_pipeline: passthrough geometry shader of an unknown shape: keeping original";
    const size_t pass_first = r.err.find(pass_line);
    EXPECT_NE(pass_first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(pass_line, pass_first + 1), std::string::npos) << r.err;
    EXPECT_LT(first, pass_first) << "a line before its unknown shader";
}

// The lowering deletes the mask variable and rewrites only the stores to it: a shader that reads it
// (gl_ViewportMask[0] |= 4) would name a variable that is gone. It is an unknown shape, kept as it
// was with the line; the viewport-array extension's pass keeps the mask and still applies.
TEST(SpirvGsLower, AShaderThatReadsItsMaskIsAnUnknownShape) {
    const Words read = spv_fixture("gs_mask_read");
    ASSERT_EQ(spv_validate(read), "");
    ASSERT_GT(count(read, OP_LOAD), count(spv_fixture("gs_mask5"), OP_LOAD));  // the read
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(!run(lower_gs_viewport_mask, read).applied);
        CHILD_CHECK(!lower(read, NO_EXTENSIONS).applied);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: viewport-mask geometry shader of an unknown shape: keeping original"))
        << r.err;
    const Lowered relative = lower(read, {0, 1, 0});
    ASSERT_TRUE(relative.applied);
    EXPECT_EQ(spv_validate(relative.w), "");
}

// A module with one more id: a sampler type numbered id, the bound one past it.
Words with_id(Words w, uint32_t id) {
    const std::vector<Words> insts = spv_insts(w);
    Words out(w.begin(), w.begin() + 5);
    bool put = false;
    for (const Words& in : insts) {
        if (!put && op(in) == 54) {  // before the first OpFunction
            out.push_back(spirv_op_word(2, 26));
            out.push_back(id);
            put = true;
        }
        out.insert(out.end(), in.begin(), in.end());
    }
    out[3] = id + 1;
    return out;
}

// The passes' tables follow the module's length, not the bound its header claims: a geometry
// shader with one id of 4,000,000 is lowered under an address-space limit of 48 MiB above what the
// process holds, where a table over the id range would take more than 100 MB.
TEST(SpirvGsLower, AnIdOfFourMillionCostsNoTableOfTheIdRange) {
    const Words mask = with_id(spv_fixture("gs_mask5"), 4000000);
    const Words pass = with_id(spv_fixture("gs_pass"), 4000000);
    ASSERT_EQ(spv_validate(mask), "");
    ASSERT_EQ(spv_validate(pass), "");
    const ChildRun r = in_child({}, [&] {
        long pages = 0;
        FILE* f = fopen("/proc/self/statm", "r");
        CHILD_CHECK(f && fscanf(f, "%ld", &pages) == 1);
        fclose(f);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (48u << 20);
        CHILD_CHECK(setrlimit(RLIMIT_AS, &lim) == 0);
        const Lowered m = lower(mask, NO_EXTENSIONS);
        CHILD_CHECK(m.applied && m.w[3] > 4000001);
        const Lowered p = run(lower_gs_passthrough, pass);
        CHILD_CHECK(p.applied && p.w[3] > 4000001);
        const Lowered v = lower(mask, {0, 1, 0});
        CHILD_CHECK(v.applied && v.w[3] == 4000002);
    });
    expect_clean(r);
}

TEST(SpirvGsLower, ViewportRelativeLayer) {
    const Words in = spv_fixture("gs_mask5");
    const Lowered r = lower(in, {0, 1, 0});
    ASSERT_TRUE(r.applied);
    EXPECT_EQ(spv_validate(r.w), "");
    const Words& w = r.w;
    const uint32_t layer = builtin_var(w, 9);
    EXPECT_EQ(layer, in[3]);
    EXPECT_EQ(w[3], in[3] + 1);
    EXPECT_EQ(count(w, OP_DECORATE, 1, layer), 2);
    EXPECT_EQ(spv_find(w, OP_DECORATE, 2, 5252).at(1), layer);
    const Words iface = interface_of(w);
    EXPECT_EQ(iface.size(), interface_of(in).size() + 1);
    EXPECT_EQ(iface.back(), layer);
    // A store of the int constant 0 into it right before the return; the mask stays as it was.
    const std::vector<Words> insts = spv_insts(w);
    for (size_t i = 0; i < insts.size(); i++) {
        if (op(insts[i]) != OP_RETURN) continue;
        ASSERT_EQ(op(insts[i - 1]), OP_STORE);
        EXPECT_EQ(insts[i - 1][1], layer);
        EXPECT_EQ(spv_find(w, 43, 2, insts[i - 1][2]).at(3), 0u);
    }
    EXPECT_EQ(w.size(), in.size() + 4 + 3 + 4 + 1 + 3);
    EXPECT_NE(builtin_var(w, 5253), 0u);

    // A shader that writes Layer already is left alone.
    EXPECT_FALSE(lower(spv_fixture("gs_mask_layer"), {0, 1, 0}).applied);
}

}  // namespace
