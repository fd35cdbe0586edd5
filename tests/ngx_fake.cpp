// A fake NGX core for the NGX tests, built as libnvidia-ngx.so.1 in a folder of its own. What it
// answers is chosen by KEZ_FAKE_NGX: "ok" (the default), "unavailable" (no DLSS), "driver" (DLSS
// with a driver update wanted), "layout" (getters that answer other values than were set),
// "initfail", "createfail", "evalfail". Built with NGX_FAKE_NO_EVALUATE it lacks an entry point.
// Every call is logged to standard error as "fake ngx: <call>".
// CreateFeature checks the name, type and value of every creation parameter and logs the sizes,
// quality, flags and hints; EvaluateFeature checks the evaluation's and records, through the
// vkGetDeviceProcAddr handed to Init, a linear blit from "Color" to "Output" (both in the general
// layout): the "upscale" the tests look for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vulkan/vulkan.h>

namespace {

// Stands in for the NGX library by keeping parameters as named, typed values in a flat table that
// callers reach through a hand-built function table. The creation and evaluation calls read that
// same table directly and refuse a value that is missing or was set with another type. Init has to
// come before evaluation, because it stores the device and the function lookup that evaluation
// records its blit with. A feature carries the sizes agreed at creation, and later evaluations
// check their images against them.
constexpr int32_t OK = 1;
constexpr int32_t FAIL = (int32_t)0xBAD00001u;

// Read from the environment at each call rather than kept, so a change between two NGX calls takes
// effect at the next one. An empty variable counts as unset.
const char* mode() {
    const char* m = getenv("KEZ_FAKE_NGX");
    return m && m[0] ? m : "ok";
}
bool is(const char* m) { return strcmp(mode(), m) == 0; }
void note(const char* call) { fprintf(stderr, "fake ngx: %s\n", call); }

// One parameter. The bits hold the raw bytes of whichever type was set, and the letter remembers
// which setter wrote them. Names must fit in 63 characters: a longer one is stored cut, and a
// lookup by the full name would miss it.
struct Value {
    char name[64];
    uint64_t bits;
    char type;  // 'P', 'I', 'U' or 'F'
};
struct Param {
    // Must stay the first member: a C++ caller takes the pointer at offset 0 for the object's
    // virtual table and calls through it.
    void* const* slot;
    Value v[64];
    int n;
};

// Returns the entry with this name. When there is none and add is true, it takes the next free
// entry and fills in only the name, leaving bits and type to the caller. Null means not found, or
// no room after 64 names.
Value* find(Param* p, const char* name, bool add) {
    for (int i = 0; i < p->n; i++)
        if (strcmp(p->v[i].name, name) == 0) return &p->v[i];
    if (!add || p->n == 64) return nullptr;
    Value* v = &p->v[p->n++];
    snprintf(v->name, sizeof v->name, "%s", name);
    return v;
}
template <class T> void set(Param* p, const char* name, T x, char type) {
    if (Value* v = find(p, name, true)) {
        // A 4-byte value fills only part of the field, so clearing it first keeps no bytes of a
        // pointer stored earlier under the same name.
        v->bits = 0;
        memcpy(&v->bits, &x, sizeof x);
        v->type = type;
    }
}
// Ignores the type letter and copies as many raw bytes as the caller's type has. For an unknown
// name it fails and leaves the output untouched.
template <class T> int32_t get(Param* p, const char* name, T* out) {
    Value* v = find(p, name, false);
    if (!v) return FAIL;
    memcpy(out, &v->bits, sizeof *out);
    if (is("layout")) {
        // A core with another layout: the values come back changed.
        unsigned char* b = (unsigned char*)out;
        // Flips the lowest bit of the first byte. On a little-endian machine a stored 1 reads back
        // as 0, and 320 (0x140) as 321.
        b[0] ^= 1;
    }
    return OK;
}

// The templates need plain functions with fixed signatures to have addresses for the table. The
// parameter object arrives as the first argument, where a virtual call passes its this pointer.
void set_p(Param* p, const char* n, void* x) { set(p, n, x, 'P'); }
void set_i(Param* p, const char* n, int32_t x) { set(p, n, x, 'I'); }
void set_u(Param* p, const char* n, uint32_t x) { set(p, n, x, 'U'); }
void set_f(Param* p, const char* n, float x) { set(p, n, x, 'F'); }
int32_t get_p(Param* p, const char* n, void** x) { return get(p, n, x); }
int32_t get_i(Param* p, const char* n, int32_t* x) { return get(p, n, x); }
int32_t get_u(Param* p, const char* n, uint32_t* x) { return get(p, n, x); }
int32_t get_f(Param* p, const char* n, float* x) { return get(p, n, x); }
// A call through a slot the fake does not serve stops the process at once instead of carrying on
// with a made-up answer.
void unused() { abort(); }

// The position is the contract, since callers pick a function by slot index alone. Setters sit at
// 0, 3, 4 and 6, and the getter of the same type is 8 slots later, at 8, 11, 12 and 14.
void* const VTBL[17] = {(void*)set_p, (void*)unused, (void*)unused, (void*)set_i, (void*)set_u, (void*)unused,
                        (void*)set_f, (void*)unused, (void*)get_p, (void*)unused, (void*)unused, (void*)get_i,
                        (void*)get_u, (void*)unused, (void*)get_f, (void*)unused, (void*)unused};

// Static and shared by every capability query, so it must not go to DestroyParameters, which frees
// what it is given.
Param g_caps;

// The resource record NGX reads.
struct ImageView {
    VkImageView view;
    VkImage image;
    VkImageSubresourceRange range;
    VkFormat format;
    uint32_t width, height;
};
struct Resource {
    ImageView image;
    int32_t type;
    bool rw;
};
// Pins the record to the layout callers fill in: two 8-byte handles, a 20-byte range, a 4-byte
// format and two 4-byte sizes make 48, then type at 48 and rw at 52, padded to 56.
static_assert(sizeof(Resource) == 56 && offsetof(Resource, type) == 48 && offsetof(Resource, rw) == 52);

VkDevice g_device;
PFN_vkGetDeviceProcAddr g_gdpa;

// Returns false so that a check can end in "|| bad(...)" and both log and fail in one expression.
bool bad(const char* name, const char* why) {
    fprintf(stderr, "fake ngx: parameter %s %s\n", name, why);
    return false;
}
// The value of name when it was set with type; false (logged) otherwise.
template <class T> bool typed(Param* p, const char* name, char type, T* out) {
    Value* v = find(p, name, false);
    if (!v) return bad(name, "missing");
    // No conversion is made: a 1 set as 'I' is refused where 'U' is wanted, although the bytes are
    // the same.
    if (v->type != type) return bad(name, "of another type");
    memcpy(out, &v->bits, sizeof *out);
    return true;
}
bool is_u(Param* p, const char* name, uint32_t want) {
    uint32_t u;
    if (!typed(p, name, 'U', &u)) return false;
    return u == want || bad(name, "of another value");
}
// Called only from EvaluateFeature, so it has no caller when that function is compiled out. Exact
// comparison is fine here, as the wanted values are 0 and 1.
[[maybe_unused]] bool is_f(Param* p, const char* name, float want) {
    float f;
    if (!typed(p, name, 'F', &f)) return false;
    return f == want || bad(name, "of another value");
}
// An image resource: type 0, base level and layer 0, one of each, rw as given, and (when given)
// the format and size.
[[maybe_unused]] bool image(Param* p, const char* name, bool rw, int fmt, uint32_t w, uint32_t h,
                           const Resource** out) {
    void* ptr = nullptr;
    if (!typed(p, name, 'P', &ptr)) return false;
    const Resource* r = (const Resource*)ptr;
    *out = r;
    // A null pointer set with type 'P' passes the type check, so it has to be caught before the
    // record is read.
    if (!r) return bad(name, "null");
    const VkImageSubresourceRange& s = r->image.range;
    if (r->type != 0 || r->rw != rw || !r->image.view || !r->image.image || s.baseMipLevel != 0 || s.levelCount != 1 ||
        s.baseArrayLayer != 0 || s.layerCount != 1)
        return bad(name, "not a resource of one image level and layer as expected");
    // A format or width of 0 means that the caller accepts any.
    if ((fmt && (int)r->image.format != fmt) || (w && (r->image.width != w || r->image.height != h)))
        return bad(name, "of another format or size");
    return true;
}

struct Feature {
    uint32_t w, h, ow, oh;
};

// One instance extension every instance has, one twice, and a device extension lavapipe lacks.
const char* const INSTANCE_EXTS[] = {"VK_KHR_surface", "VK_KHR_get_physical_device_properties2", "VK_KHR_surface"};
const char* const DEVICE_EXTS[] = {"VK_KHR_push_descriptor", "VK_NVX_binary_import", "VK_KHR_push_descriptor"};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_Init_Ext2(uint64_t, const wchar_t* folder, void*, void*,
                                                                          VkDevice device, void*,
                                                                          PFN_vkGetDeviceProcAddr gdpa, int32_t version,
                                                                          const void*) {
    fprintf(stderr, "fake ngx: Init folder=%ls version=%#x\n", folder, (unsigned)version);
    g_device = device;
    g_gdpa = gdpa;
    return is("initfail") ? FAIL : OK;
}

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_RequiredExtensions(uint32_t* ni,
                                                                                   const char* const** inst,
                                                                                   uint32_t* nd,
                                                                                   const char* const** dev) {
    // The count of 3 includes the repeated name. The caller gets pointers to static arrays and
    // must not free them.
    note("RequiredExtensions");
    *ni = 3;
    *inst = INSTANCE_EXTS;
    *nd = 3;
    *dev = DEVICE_EXTS;
    return OK;
}

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_GetCapabilityParameters(Param** out) {
    note("GetCapabilityParameters");
    g_caps.slot = VTBL;
    // The "driver" mode leaves this at 1, so DLSS is reported as available and in need of an
    // update at once. Repeated queries overwrite the same two entries.
    const bool has = !is("unavailable");
    set(&g_caps, "SuperSampling.Available", (int32_t)has, 'I');
    set(&g_caps, "SuperSampling.NeedsUpdatedDriver", (int32_t)is("driver"), 'I');
    *out = &g_caps;
    return OK;
}

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_AllocateParameters(Param** out) {
    note("AllocateParameters");
    // Zeroed memory gives a count of 0, which is an empty table.
    Param* p = (Param*)calloc(1, sizeof(Param));
    if (!p) return FAIL;
    p->slot = VTBL;
    *out = p;
    return OK;
}

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_DestroyParameters(Param* p) {
    note("DestroyParameters");
    free(p);
    return OK;
}

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_CreateFeature(VkCommandBuffer cb, int32_t feature,
                                                                              Param* p, void** out) {
    note("CreateFeature");
    if (!cb || feature != 1 || !p || !out || is("createfail")) return FAIL;
    uint32_t w, h, ow, oh, hint[6];
    int32_t q, flags, subrects;
    static const char* const HINTS[6] = {"DLAA",     "UltraQuality", "Quality",
                                         "Balanced", "Performance",  "UltraPerformance"};
    // Evaluation stops at the first bad parameter, so one failure logs one line. The locals are
    // set only when the whole chain holds, and must not be read otherwise.
    bool ok = is_u(p, "CreationNodeMask", 1) && is_u(p, "VisibilityNodeMask", 1) && typed(p, "Width", 'U', &w) &&
              typed(p, "Height", 'U', &h) && typed(p, "OutWidth", 'U', &ow) && typed(p, "OutHeight", 'U', &oh) &&
              typed(p, "PerfQualityValue", 'I', &q) && typed(p, "DLSS.Feature.Create.Flags", 'I', &flags) &&
              typed(p, "DLSS.Enable.Output.Subrects", 'I', &subrects);
    // All six hints must have been set as 'U'. Their values are logged, not judged.
    for (int i = 0; i < 6 && ok; i++) {
        char name[64];
        snprintf(name, sizeof name, "DLSS.Hint.Render.Preset.%s", HINTS[i]);
        ok = typed(p, name, 'U', &hint[i]);
    }
    // Output may equal input, as in 320x180 to 320x180, but may not be smaller on either axis.
    if (!ok || subrects != 0 || !w || !h || ow < w || oh < h) return FAIL;
    fprintf(stderr, "fake ngx: created %ux%u -> %ux%u quality %d flags %#x hints %u %u %u %u %u %u\n", w, h, ow, oh,
            q, (unsigned)flags, hint[0], hint[1], hint[2], hint[3], hint[4], hint[5]);
    Feature* f = (Feature*)calloc(1, sizeof(Feature));
    if (!f) return FAIL;
    *f = {w, h, ow, oh};
    *out = f;
    return OK;
}

#ifndef NGX_FAKE_NO_EVALUATE
__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_EvaluateFeature(VkCommandBuffer cb, void* feat,
                                                                                Param* p, void*) {
    // Logged before any check, so a refused evaluation still shows up as a call.
    note("EvaluateFeature");
    const Feature* f = (const Feature*)feat;
    if (!cb || !f || !p || is("evalfail")) return FAIL;
    const Resource *color, *output, *depth, *mv, *mask;
    float jx, jy, delta;
    int32_t reset;
    void* mask_ptr = nullptr;
    // The mask parameter must be present but may hold null; only a non-null one is checked as an
    // image. Colour and depth may have any format.
    const bool ok = image(p, "Color", false, 0, f->w, f->h, &color) &&
                    image(p, "Output", true, VK_FORMAT_R16G16B16A16_SFLOAT, f->ow, f->oh, &output) &&
                    image(p, "Depth", false, 0, f->w, f->h, &depth) &&
                    image(p, "MotionVectors", false, VK_FORMAT_R16G16_SFLOAT, f->w, f->h, &mv) &&
                    typed(p, "Jitter.Offset.X", 'F', &jx) && typed(p, "Jitter.Offset.Y", 'F', &jy) &&
                    is_f(p, "Sharpness", 0) && typed(p, "Reset", 'I', &reset) &&
                    typed(p, "DLSS.Input.Bias.Current.Color.Mask", 'P', &mask_ptr) &&
                    (!mask_ptr || image(p, "DLSS.Input.Bias.Current.Color.Mask", false, VK_FORMAT_R8_UNORM, f->w, f->h,
                                        &mask)) &&
                    is_u(p, "DLSS.Input.Bias.Current.Color.Subrect.Base.X", 0) &&
                    is_u(p, "DLSS.Input.Bias.Current.Color.Subrect.Base.Y", 0) && is_f(p, "MV.Scale.X", 1) &&
                    is_f(p, "MV.Scale.Y", 1) && is_u(p, "DLSS.Render.Subrect.Dimensions.Width", f->w) &&
                    is_u(p, "DLSS.Render.Subrect.Dimensions.Height", f->h) && is_f(p, "DLSS.Pre.Exposure", 1) &&
                    is_f(p, "DLSS.Exposure.Scale", 1) && typed(p, "FrameTimeDeltaInMsec", 'F', &delta);
    // The order matters: depth is set only when the checks passed. A combined depth and stencil
    // aspect is refused too.
    if (!ok || (depth->image.range.aspectMask != VK_IMAGE_ASPECT_DEPTH_BIT)) return FAIL;
    fprintf(stderr, "fake ngx: evaluated %ux%u -> %ux%u reset %d delta %.2f jitter %.4f %.4f mask %s\n", f->w, f->h,
            f->ow, f->oh, reset, delta, jx, jy, mask_ptr ? "yes" : "no");
    // Looked up through the caller's function, so the library itself needs no link to Vulkan.
    auto blit = g_gdpa ? (PFN_vkCmdBlitImage)g_gdpa(g_device, "vkCmdBlitImage") : nullptr;
    if (!blit) return FAIL;
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The first corner stays at zero from the initialiser, and a depth of 1 is what a 2D image
    // needs.
    b.srcOffsets[1] = {(int32_t)f->w, (int32_t)f->h, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[1] = {(int32_t)f->ow, (int32_t)f->oh, 1};
    // This only records into the caller's command buffer; the copy happens once the caller submits
    // it. At equal sizes the linear filter samples pixel centres, so the scene comes through
    // unscaled.
    blit(cb, color->image.image, VK_IMAGE_LAYOUT_GENERAL, output->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
         VK_FILTER_LINEAR);
    return OK;
}
#endif

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_ReleaseFeature(void* f) {
    note("ReleaseFeature");
    free(f);
    return OK;
}
}
