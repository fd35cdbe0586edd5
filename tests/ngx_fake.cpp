// A fake NGX core for the NGX tests, built as libnvidia-ngx.so.1 in a folder of its own. What it
// answers is chosen by KEZ_FAKE_NGX: "ok" (the default), "unavailable" (no DLSS), "driver" (DLSS
// with a driver update wanted), "layout" (getters that answer other values than were set),
// "initfail". Built with NGX_FAKE_NO_EVALUATE it lacks an entry point. Every call is logged to
// standard error as "fake ngx: <call>".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t OK = 1;
constexpr int32_t FAIL = (int32_t)0xBAD00001u;

const char* mode() {
    const char* m = getenv("KEZ_FAKE_NGX");
    return m && m[0] ? m : "ok";
}
bool is(const char* m) { return strcmp(mode(), m) == 0; }
void note(const char* call) { fprintf(stderr, "fake ngx: %s\n", call); }

struct Value {
    char name[64];
    uint64_t bits;
};
struct Param {
    void* const* slot;
    Value v[16];
    int n;
};

Value* find(Param* p, const char* name, bool add) {
    for (int i = 0; i < p->n; i++)
        if (strcmp(p->v[i].name, name) == 0) return &p->v[i];
    if (!add || p->n == 16) return nullptr;
    Value* v = &p->v[p->n++];
    snprintf(v->name, sizeof v->name, "%s", name);
    return v;
}
template <class T> void set(Param* p, const char* name, T x) {
    if (Value* v = find(p, name, true)) {
        v->bits = 0;
        memcpy(&v->bits, &x, sizeof x);
    }
}
template <class T> int32_t get(Param* p, const char* name, T* out) {
    Value* v = find(p, name, false);
    if (!v) return FAIL;
    memcpy(out, &v->bits, sizeof *out);
    if (is("layout")) {
        // A core with another layout: the values come back changed.
        unsigned char* b = (unsigned char*)out;
        b[0] ^= 1;
    }
    return OK;
}

void set_p(Param* p, const char* n, void* x) { set(p, n, x); }
void set_i(Param* p, const char* n, int32_t x) { set(p, n, x); }
void set_u(Param* p, const char* n, uint32_t x) { set(p, n, x); }
void set_f(Param* p, const char* n, float x) { set(p, n, x); }
int32_t get_p(Param* p, const char* n, void** x) { return get(p, n, x); }
int32_t get_i(Param* p, const char* n, int32_t* x) { return get(p, n, x); }
int32_t get_u(Param* p, const char* n, uint32_t* x) { return get(p, n, x); }
int32_t get_f(Param* p, const char* n, float* x) { return get(p, n, x); }
void unused() { abort(); }

void* const VTBL[17] = {(void*)set_p, (void*)unused, (void*)unused, (void*)set_i, (void*)set_u, (void*)unused,
                        (void*)set_f, (void*)unused, (void*)get_p, (void*)unused, (void*)unused, (void*)get_i,
                        (void*)get_u, (void*)unused, (void*)get_f, (void*)unused, (void*)unused};

Param g_caps;

// One instance extension every instance has, one twice, and a device extension lavapipe lacks.
const char* const INSTANCE_EXTS[] = {"VK_KHR_surface", "VK_KHR_get_physical_device_properties2", "VK_KHR_surface"};
const char* const DEVICE_EXTS[] = {"VK_KHR_push_descriptor", "VK_NVX_binary_import", "VK_KHR_push_descriptor"};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_Init_Ext2(uint64_t, const wchar_t* folder, void*, void*,
                                                                          void*, void*, void*, int32_t version,
                                                                          const void*) {
    fprintf(stderr, "fake ngx: Init folder=%ls version=%#x\n", folder, (unsigned)version);
    return is("initfail") ? FAIL : OK;
}

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_RequiredExtensions(uint32_t* ni,
                                                                                   const char* const** inst,
                                                                                   uint32_t* nd,
                                                                                   const char* const** dev) {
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
    const bool has = !is("unavailable");
    set(&g_caps, "SuperSampling.Available", (int32_t)has);
    set(&g_caps, "SuperSampling.NeedsUpdatedDriver", (int32_t)is("driver"));
    *out = &g_caps;
    return OK;
}

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_AllocateParameters(Param** out) {
    note("AllocateParameters");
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

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_CreateFeature(void*, int32_t, Param*, void**) {
    note("CreateFeature");
    return FAIL;
}

#ifndef NGX_FAKE_NO_EVALUATE
__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_EvaluateFeature(void*, void*, Param*, void*) {
    note("EvaluateFeature");
    return FAIL;
}
#endif

__attribute__((visibility("default"))) int32_t NVSDK_NGX_VULKAN_ReleaseFeature(void*) {
    note("ReleaseFeature");
    return OK;
}
}
