// Samplers: the create info made from the game's parameters (a table over the pure mapping, with
// and without the optional device features), and on lavapipe with the validation layer, each case
// in a child of its own: the slot range, the cache shared by equal parameters, the point variant,
// the anisotropy setting, the DLSS bias, and biases past the device's sampler limit or failing
// creations, which fall back to the unbiased sampler instead of stopping the process.
//
// vkCreateSampler is wrapped at link time: the wrapper keeps each create info and can fail the
// biased ones.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"

namespace {

// NVN values as samp_par holds them.
enum : uint8_t { NEAREST = 0, LINEAR = 1, NEAREST_MIP_LINEAR = 4, LINEAR_MIP_LINEAR = 5 };
// The mapping test expects CLAMP and CLAMP_TO_EDGE to end as the same Vulkan address mode, and
// MIRROR_CLAMP to depend on a device feature.
enum : uint8_t { CLAMP = 0, REPEAT = 1, MIRROR_CLAMP = 2, CLAMP_TO_BORDER = 5, MIRRORED_REPEAT = 6, CLAMP_TO_EDGE = 7 };

// What the wrapper saw of one creation.
struct Made {
    // A shallow copy whose pNext the wrapper clears; what the tests need from the chain is kept in
    // the fields below.
    VkSamplerCreateInfo ci;
    int custom;           // a custom border colour struct was chained
    float border[4];
    int reduction;        // -1 without the reduction struct
    // VK_NULL_HANDLE when the real creation failed: such an attempt is recorded too.
    VkSampler s;
};
// One record per call that reached the driver, in order, so its size counts creations. A push_back
// may move the records, so a pointer into it holds only until the next creation.
std::vector<Made> g_made;
// Set inside a child's body, so it ends with that child and does not reach the other cases.
bool g_fail_biased;

// The R axis takes the S wrap, so a test that changes ws afterwards has to set wr as well. Fields
// not set here are zero: no compare, no reduction, no LOD bias, border 0 0 0 0.
samp_par par(uint8_t minf, uint8_t magf, uint8_t ws, uint8_t wt) {
    samp_par p{};
    p.minf = minf;
    p.magf = magf;
    p.ws = ws;
    p.wt = wt;
    p.wr = ws;
    p.lod_max = 1000;
    p.aniso = 1;
    return p;
}
samp_par trilinear(uint8_t wrap) { return par(LINEAR_MIP_LINEAR, LINEAR, wrap, wrap); }
// Lets a temporary be passed where a pointer is wanted. The temporary lives until the end of the
// full expression, so the result must not be stored.
const samp_par* ptr(const samp_par& p) { return &p; }

// The baseline for the mapping table: every optional feature on, anisotropy set to 8, shadow scale
// 2. Each case that needs less copies it and turns off just what it is about.
SampFeatures all_features() {
    SampFeatures f{};
    f.mirror_clamp_edge = f.minmax = f.border_no_format = 1;
    f.max_lod_bias = 16;
    f.max_aniso = 16;
    f.aniso = 8;
    f.shadow_scale = 2;
    f.font_linear = 1;
    return f;
}

// The sampler a slot gives, under the texture lock.
VkSampler by_id(int id) {
    vk_texture_lock();
    const VkSampler s = vk_sampler_by_id_locked(id);
    vk_texture_unlock();
    return s;
}

// Searches by handle, null when no creation gave it. A null handle can match the record of a
// failed creation, so callers check the handle as well. Look up again after anything that may
// create a sampler.
const Made* made_of(VkSampler s) {
    for (const Made& m : g_made)
        if (m.s == s) return &m;
    return nullptr;
}

// The device is brought up inside the child, before body, so each case starts with its own sampler
// cache and an empty g_made.
ChildRun run(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    return in_child(env, [&] {
        CHILD_CHECK(vk_init());
        body();
    });
}

}  // namespace

// The names follow the linker's --wrap option: calls to vkCreateSampler go to
// __wrap_vkCreateSampler, and __real_vkCreateSampler is the wrapped function. Both need C linkage,
// or the names would not match.
extern "C" VkResult __real_vkCreateSampler(VkDevice, const VkSamplerCreateInfo*, const VkAllocationCallbacks*,
                                           VkSampler*);
extern "C" VkResult __wrap_vkCreateSampler(VkDevice d, const VkSamplerCreateInfo* ci, const VkAllocationCallbacks* a,
                                           VkSampler* out) {
    // Refused before the driver is called and before anything is recorded. Creations with bias 0
    // still go through, so a fallback to an unbiased sampler can succeed.
    if (g_fail_biased && ci->mipLodBias != 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = __real_vkCreateSampler(d, ci, a, out);
    // The defaults say "not chained": custom 0 and reduction -1. Reduction cannot start at 0,
    // because 0 is itself a valid mode (weighted average).
    Made m{*ci, 0, {}, -1, r == VK_SUCCESS ? *out : VK_NULL_HANDLE};
    // Every chained struct begins with sType and pNext, so the chain can be walked through the
    // base type and cast once sType is known.
    for (const VkBaseInStructure* n = (const VkBaseInStructure*)ci->pNext; n; n = n->pNext) {
        if (n->sType == VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT) {
            m.custom = 1;
            memcpy(m.border, ((const VkSamplerCustomBorderColorCreateInfoEXT*)n)->customBorderColor.float32, 16);
        } else if (n->sType == VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO) {
            m.reduction = ((const VkSamplerReductionModeCreateInfo*)n)->reductionMode;
        }
    }
    // The chain belongs to the caller and may be gone after this call; a kept pointer would
    // dangle.
    m.ci.pNext = nullptr;
    g_made.push_back(m);
    return r;
}

// The mapping from the game's parameters to a create info, case by case.
TEST(VkSampler, CreateInfoFromTheGameParameters) {
    // The mapping needs no device, so this table runs in the test process itself, without a child.
    struct Case {
        const char* name;
        samp_par p;
        SampFeatures f;
        std::function<bool(const SampInfo&)> ok;
    };
    const SampFeatures all = all_features();
    // Only the on/off features are cleared; the limits and settings stay as in the baseline.
    SampFeatures bare = all;
    bare.mirror_clamp_edge = bare.minmax = bare.border_no_format = 0;
    // 0 stands for KEZ_ANISO=game: the sampler's own aniso value decides.
    SampFeatures game_aniso = all;
    game_aniso.aniso = 0;
    SampFeatures no_font = all;
    no_font.font_linear = 0;
    SampFeatures scale1 = all;
    scale1.shadow_scale = 1;

    // A minifying filter without mipmaps: the game's LOD range must not select smaller levels. The
    // expected maxLod is minLod + 0.25, so 0 to 15 gives 0.25 and 3 to 15 gives 3.25. With nearest
    // mip selection 0.25 still rounds to the base level, yet leaves room for the minifying filter
    // to apply.
    samp_par nearest_lods = par(NEAREST, NEAREST, CLAMP, CLAMP);
    nearest_lods.lod_max = 15;
    samp_par nearest_lod_min = nearest_lods;
    nearest_lod_min.lod_min = 3;
    // S and, through par, R use the border; T does not. One such axis is enough for the border
    // colour to matter.
    samp_par black = par(LINEAR, LINEAR, CLAMP_TO_BORDER, CLAMP);
    black.border[3] = 1;
    samp_par red = black;
    red.border[0] = 1;
    samp_par white = black;
    for (float& c : white.border) c = 1;
    // Keeps the red border colour but leaves no axis that uses it, which is why wr changes too.
    samp_par red_clamped = red;
    red_clamped.ws = CLAMP_TO_EDGE;
    red_clamped.wr = CLAMP_TO_EDGE;
    samp_par game4 = trilinear(REPEAT);
    game4.aniso = 4;
    // Asks for a compare and a MIN reduction at once; the compare wins. The NEAREST filters make
    // the effect of the shadow scale visible: LINEAR at scale 2, unchanged at scale 1.
    samp_par cmp = trilinear(REPEAT);
    cmp.cmp_mode = 1;
    cmp.cmp_func = 4;
    cmp.reduction = 1;
    cmp.magf = NEAREST;
    cmp.minf = NEAREST;
    samp_par cmp_bad = cmp;
    cmp_bad.cmp_func = 9;
    samp_par min_red = trilinear(CLAMP);
    min_red.reduction = 1;
    samp_par max_red = min_red;
    max_red.reduction = 2;
    samp_par biased = trilinear(REPEAT);
    // Beyond the baseline's max_lod_bias of 16, so it is clamped to -16.
    biased.lod_bias = -40;
    samp_par font = par(NEAREST_MIP_LINEAR, LINEAR, CLAMP, CLAMP);
    // S and R repeat, T is clamped: a single clamped axis is enough to lose the forced anisotropy.
    samp_par mixed = trilinear(REPEAT);
    mixed.wt = CLAMP_TO_EDGE;

    // Each predicate checks just the fields its case is about, so a change elsewhere in the
    // mapping breaks only the cases that name it.
    const Case cases[] = {
        {"REPEAT trilinear gets anisotropy 8", trilinear(REPEAT), all,
         [](const SampInfo& i) { return i.ci.anisotropyEnable && i.ci.maxAnisotropy == 8; }},
        {"MIRRORED_REPEAT trilinear gets anisotropy 8", trilinear(MIRRORED_REPEAT), all,
         [](const SampInfo& i) { return i.ci.anisotropyEnable && i.ci.maxAnisotropy == 8; }},
        {"clamped trilinear keeps 1", trilinear(CLAMP_TO_EDGE), all,
         [](const SampInfo& i) { return !i.ci.anisotropyEnable; }},
        {"one clamped axis keeps 1", mixed, all, [](const SampInfo& i) { return !i.ci.anisotropyEnable; }},
        {"the game's 4 with KEZ_ANISO=game", game4, game_aniso,
         [](const SampInfo& i) { return i.ci.anisotropyEnable && i.ci.maxAnisotropy == 4; }},
        {"the game's 1 with KEZ_ANISO=game", trilinear(REPEAT), game_aniso,
         [](const SampInfo& i) { return !i.ci.anisotropyEnable; }},
        {"NEAREST with LOD 0 to 15: maxLod 0.25", nearest_lods, all,
         [](const SampInfo& i) {
             // Exact float comparison is fine here: 0.25 and 3.25 are exactly representable.
             return i.ci.minLod == 0 && i.ci.maxLod == 0.25f && i.ci.minFilter == VK_FILTER_NEAREST &&
                    i.ci.mipmapMode == VK_SAMPLER_MIPMAP_MODE_NEAREST;
         }},
        {"NEAREST with LOD 3 to 15: maxLod 3.25", nearest_lod_min, all,
         [](const SampInfo& i) { return i.ci.minLod == 3 && i.ci.maxLod == 3.25f; }},
        {"trilinear keeps lod_max", trilinear(REPEAT), all,
         [](const SampInfo& i) { return i.ci.maxLod == 1000 && i.ci.mipmapMode == VK_SAMPLER_MIPMAP_MODE_LINEAR; }},
        {"border 0 0 0 1 is opaque black", black, all,
         [](const SampInfo& i) {
             // A built-in border colour needs no chained struct, hence the check for an empty
             // chain.
             return i.ci.borderColor == VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK && !i.ci.pNext &&
                    i.ci.addressModeU == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
         }},
        {"border 1 1 1 1 is opaque white", white, all,
         [](const SampInfo& i) { return i.ci.borderColor == VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE; }},
        {"border 1 0 0 1 is custom", red, all,
         [](const SampInfo& i) {
             // pNext points into the SampInfo itself, so a copied SampInfo would still point at
             // the original's structs. The format stays UNDEFINED, which Vulkan allows only with
             // the custom-border-without-format feature; hence the fallback in the bare case.
             return i.ci.borderColor == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT && i.ci.pNext == &i.border &&
                    i.border.customBorderColor.float32[0] == 1 && i.border.customBorderColor.float32[3] == 1 &&
                    i.border.format == VK_FORMAT_UNDEFINED;
         }},
        {"border 1 0 0 1 without the feature is transparent black", red, bare,
         [](const SampInfo& i) { return i.ci.borderColor == VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK && !i.ci.pNext; }},
        {"no border without a border address mode", red_clamped, all,
         [](const SampInfo& i) { return i.ci.borderColor == 0 && !i.ci.pNext; }},
        {"MIRROR_CLAMP to MIRROR_CLAMP_TO_EDGE", trilinear(MIRROR_CLAMP), all,
         [](const SampInfo& i) { return i.ci.addressModeU == VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE; }},
        {"MIRROR_CLAMP without the feature to MIRRORED_REPEAT", trilinear(MIRROR_CLAMP), bare,
         [](const SampInfo& i) { return i.ci.addressModeU == VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT; }},
        {"CLAMP to CLAMP_TO_EDGE", trilinear(CLAMP), all,
         [](const SampInfo& i) { return i.ci.addressModeV == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE; }},
        {"MIN reduction on a compare sampler ignored; filters linear at shadow scale 2", cmp, all,
         [](const SampInfo& i) {
             return i.ci.compareEnable && i.ci.compareOp == VK_COMPARE_OP_LESS_OR_EQUAL && !i.ci.pNext &&
                    i.ci.magFilter == VK_FILTER_LINEAR && i.ci.minFilter == VK_FILTER_LINEAR &&
                    !i.ci.anisotropyEnable;
         }},
        {"compare at shadow scale 1 keeps its filters", cmp, scale1,
         [](const SampInfo& i) { return i.ci.magFilter == VK_FILTER_NEAREST && i.ci.minFilter == VK_FILTER_NEAREST; }},
        {"compare function out of range is ALWAYS", cmp_bad, all,
         [](const SampInfo& i) { return i.ci.compareOp == VK_COMPARE_OP_ALWAYS; }},
        {"MIN reduction", min_red, all,
         [](const SampInfo& i) {
             return i.ci.pNext == &i.reduction && i.reduction.reductionMode == VK_SAMPLER_REDUCTION_MODE_MIN;
         }},
        {"MAX reduction", max_red, all,
         [](const SampInfo& i) { return i.reduction.reductionMode == VK_SAMPLER_REDUCTION_MODE_MAX; }},
        {"reduction without the feature ignored", min_red, bare, [](const SampInfo& i) { return !i.ci.pNext; }},
        {"LOD bias clamped to the device's", biased, all, [](const SampInfo& i) { return i.ci.mipLodBias == -16; }},
        {"font filter: NEAREST_MIPMAP_LINEAR minifies linearly", font, all,
         [](const SampInfo& i) { return i.ci.minFilter == VK_FILTER_LINEAR && i.ci.magFilter == VK_FILTER_LINEAR; }},
        {"font filter off", font, no_font, [](const SampInfo& i) { return i.ci.minFilter == VK_FILTER_NEAREST; }},
    };
    // EXPECT and not ASSERT, so one wrong mapping does not hide the rest; the name tells which
    // case failed.
    for (const Case& c : cases) {
        SampInfo i;
        sampler_info(&c.p, &c.f, &i);
        EXPECT_TRUE(c.ok(i)) << c.name;
    }
    // Custom border and reduction chain in that order.
    samp_par both = red;
    both.reduction = 2;
    SampInfo i;
    sampler_info(&both, &all, &i);
    EXPECT_EQ(i.ci.pNext, &i.border);
    EXPECT_EQ(i.border.pNext, &i.reduction);
}

// ID 4095 registers and makes its sampler; 4096 and -1 stop the process.
TEST(VkSampler, IdsUpTo4095) {
    const ChildRun ok = run({}, [] {
        vk_sampler_register(4095, ptr(trilinear(REPEAT)));
        CHILD_CHECK(by_id(4095) != VK_NULL_HANDLE);
        // A slot in range that was never registered gives a null sampler and does not stop the
        // process.
        CHILD_CHECK(by_id(4094) == VK_NULL_HANDLE);
        samp_par p;
        CHILD_CHECK(vk_sampler_params(4095, &p) == 1 && p.ws == REPEAT);
        CHILD_CHECK(vk_sampler_params(4094, &p) == 0);
        // Unlike registering, asking for the parameters of a slot past the range just returns 0.
        CHILD_CHECK(vk_sampler_params(5000, &p) == 0);
    });
    expect_clean(ok);
    for (const int id : {4096, -1}) {
        const ChildRun r = run({}, [id] { vk_sampler_register(id, ptr(trilinear(REPEAT))); });
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(has_text(r.err, "vk: sampler slot " + std::to_string(id) + " out of range")) << r.err;
    }
}

// Equal parameters under two IDs share one VkSampler; the point variant filters NEAREST without
// anisotropy; the kinds the device needs features for (custom border, reduction, compare) are
// made without a validation message.
TEST(VkSampler, SharedByEqualParametersWithAPointVariant) {
    // The recommended preset of a small device sets its own anisotropy: the setting is given.
    const ChildRun r = run({{"KEZ_ANISO", "8"}}, [] {
        const uint32_t g0 = vk_sampler_gen();
        vk_sampler_register(1, ptr(trilinear(REPEAT)));
        vk_sampler_register(2, ptr(trilinear(REPEAT)));
        // The generation moves once per registration, even when the parameters equal those of
        // another slot.
        CHILD_CHECK(vk_sampler_gen() == g0 + 2);
        const VkSampler a = by_id(1);
        CHILD_CHECK(a && a == by_id(2));
        // Two slots and two lookups, one creation: the sharing happens before Vulkan is called.
        CHILD_CHECK(g_made.size() == 1);
        CHILD_CHECK(g_made[0].ci.anisotropyEnable && g_made[0].ci.maxAnisotropy == 8);
        vk_texture_lock();
        // Both point lookups run under one hold of the lock, as the _locked functions expect.
        const VkSampler p = vk_sampler_point_by_id_locked(1);
        CHILD_CHECK(vk_sampler_point_by_id_locked(2) == p);
        vk_texture_unlock();
        const Made* m = made_of(p);
        CHILD_CHECK(p != a && m);
        if (m)
            CHILD_CHECK(m->ci.magFilter == VK_FILTER_NEAREST && m->ci.minFilter == VK_FILTER_NEAREST &&
                        m->ci.mipmapMode == VK_SAMPLER_MIPMAP_MODE_NEAREST && !m->ci.anisotropyEnable);
        // A lookup by parameters, without a slot, reaches the same cache.
        CHILD_CHECK(vk_sampler_for(ptr(trilinear(REPEAT))) == a);

        samp_par red = par(LINEAR, LINEAR, CLAMP_TO_BORDER, CLAMP_TO_BORDER);
        red.border[0] = red.border[3] = 1;
        samp_par cmp = trilinear(CLAMP);
        cmp.cmp_mode = 1;
        cmp.cmp_func = 2;
        cmp.reduction = 1;
        samp_par minr = trilinear(CLAMP);
        minr.reduction = 1;
        for (const samp_par& q : {red, cmp, minr, par(NEAREST, NEAREST, MIRROR_CLAMP, CLAMP)}) {
            const VkSampler s = vk_sampler_for(&q);
            const Made* k = made_of(s);
            CHILD_CHECK(s && k);
            if (k && &q == &cmp) CHILD_CHECK(k->reduction == -1 && k->ci.compareEnable);
        }
        // Lavapipe offers custom border colours without a format and minmax filtering.
        const Made* k = made_of(vk_sampler_for(&red));
        CHILD_CHECK(k && k->custom && k->border[0] == 1 && k->ci.borderColor == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT);
        // The second request for these parameters; the record found is from the creation that made
        // the cached sampler.
        k = made_of(vk_sampler_for(&minr));
        CHILD_CHECK(k && k->reduction == VK_SAMPLER_REDUCTION_MODE_MIN);
        k = made_of(vk_sampler_for(&cmp));
        CHILD_CHECK(k && k->reduction == -1);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: anisotropic filtering: 8")) << r.err;
}

// KEZ_ANISO=game keeps the game's anisotropy on a repeating trilinear sampler.
TEST(VkSampler, GameAnisotropyWithTheSettingGame) {
    const ChildRun r = run({{"KEZ_ANISO", "game"}}, [] {
        samp_par p = trilinear(REPEAT);
        p.aniso = 4;
        const Made* m = made_of(vk_sampler_for(&p));
        CHILD_CHECK(m && m->ci.anisotropyEnable && m->ci.maxAnisotropy == 4);
        // Same sampler but with aniso 1 from par: the game asks for none, and the setting adds
        // none.
        m = made_of(vk_sampler_for(ptr(trilinear(REPEAT))));
        CHILD_CHECK(m && !m->ci.anisotropyEnable);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: anisotropic filtering: the game's")) << r.err;
}

// A DLSS bias of -1 moves the LOD bias of repeating trilinear samplers by -1 and leaves clamped
// screen-space and compare samplers as they were; going back to 0 finds the old samplers.
TEST(VkSampler, DlssBiasMovesOnlyRepeatingTrilinearSamplers) {
    const ChildRun r = run({}, [] {
        // 0.5 from the game plus -1 from DLSS gives the -0.5 checked below, so the bias is added
        // and does not replace the game's.
        samp_par mat = trilinear(REPEAT);
        mat.lod_bias = 0.5f;
        samp_par cmp = trilinear(REPEAT);
        // Repeating and trilinear like the first one, so only its compare mode exempts it.
        cmp.cmp_mode = 1;
        vk_sampler_register(1, &mat);
        vk_sampler_register(2, ptr(trilinear(CLAMP_TO_EDGE)));
        vk_sampler_register(3, &cmp);
        // Repeats, but its minifying filter has no mipmaps, so it is not trilinear and keeps its
        // bias.
        vk_sampler_register(4, ptr(par(LINEAR, LINEAR, REPEAT, REPEAT)));
        const VkSampler before[4] = {by_id(1), by_id(2), by_id(3), by_id(4)};
        const uint32_t g = vk_sampler_gen();
        vk_sampler_dlss_bias(-1);
        CHILD_CHECK(vk_sampler_gen() == g + 1);
        const VkSampler mat_b = by_id(1);
        CHILD_CHECK(mat_b != before[0]);
        const Made* m = made_of(mat_b);
        CHILD_CHECK(m && m->ci.mipLodBias == -0.5f);
        CHILD_CHECK(by_id(2) == before[1] && by_id(3) == before[2] && by_id(4) == before[3]);
        // Setting the same bias again is no change, so the generation stays put.
        vk_sampler_dlss_bias(-1);
        CHILD_CHECK(vk_sampler_gen() == g + 1);
        // The old handle comes back, so the unbiased samplers must outlive a bias change.
        vk_sampler_dlss_bias(0);
        CHILD_CHECK(by_id(1) == before[0]);
    });
    expect_clean(r);
}

// Many distinct biases past a small sampler limit, a NaN bias and failing creations: the biased
// samplers fall back to the unbiased one, the process goes on, one line says so.
TEST(VkSampler, BiasesPastTheLimitOrFailingFallBackUnbiased) {
    const ChildRun r = run({}, [] {
        vk_sampler_register(1, ptr(trilinear(REPEAT)));
        const VkSampler plain = by_id(1);
        // A NaN counts as 0: no change, nothing cleared, the same sampler.
        const uint32_t g = vk_sampler_gen();
        // Called twice because NaN never compares equal to itself: a plain "did it change" test
        // would see a change on each call and move the generation.
        vk_sampler_dlss_bias(NAN);
        vk_sampler_dlss_bias(NAN);
        CHILD_CHECK(vk_sampler_gen() == g && by_id(1) == plain);
        const size_t made0 = g_made.size();
        // Lowers only the limit the program reads, not the driver's. With one sampler made so far
        // it becomes 41, far below the 400 biases tried next.
        vk_ctx()->props.limits.maxSamplerAllocationCount = (uint32_t)made0 + 40;
        int biased = 0;
        for (int i = 1; i <= 400; i++) {
            vk_sampler_dlss_bias(-0.001f * (float)i);
            const VkSampler s = by_id(1);
            CHILD_CHECK(s != VK_NULL_HANDLE);
            if (s != plain) biased++;
        }
        // Some biased samplers are made first, then the fallback starts before the limit is
        // reached, which leaves room for other samplers.
        CHILD_CHECK(biased > 0 && biased < 40);
        CHILD_CHECK(g_made.size() < made0 + 40);
        // The last bias, -0.4, is still set here; the plain sampler comes from the fallback.
        CHILD_CHECK(by_id(1) == plain);
        vk_sampler_dlss_bias(NAN);
        CHILD_CHECK(by_id(1) == plain);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(
        r.err, "vk: sampler limit near: samplers made without the DLSS LOD bias from now on (logged once)"))
        << r.err;

    const ChildRun f = run({}, [] {
        vk_sampler_register(1, ptr(trilinear(REPEAT)));
        const VkSampler plain = by_id(1);
        // Switched on after the plain sampler exists, so each lookup below has something to fall
        // back to.
        g_fail_biased = true;
        // Three different biases, -0.5, -1 and -1.5, so that a message logged per bias would show
        // up more than once.
        for (int i = 1; i <= 3; i++) {
            vk_sampler_dlss_bias(-0.5f * (float)i);
            CHILD_CHECK(by_id(1) == plain);
        }
    });
    expect_clean(f);
    const std::string line =
        "vk: vkCreateSampler failed for a DLSS-biased sampler: samplers made without the DLSS LOD bias";
    EXPECT_TRUE(has_text(f.err, line)) << f.err;
    // First and last occurrence are the same: the message was logged exactly once.
    EXPECT_EQ(f.err.find(line), f.err.rfind(line));
}
