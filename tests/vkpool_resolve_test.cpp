// Pools on the GPU and address resolution on lavapipe with the validation layer: a table of ranges
// over imported, physical and virtual pools, mappings refused and kept, pools removed and
// initialised again, and imports failing through the replaceable import calls. Each case runs in
// a child of its own (vkdev_util.h): the device and the pool index live for a whole process.
// Imported pools lie in host memory mapped below 512 GiB, where guest memory would be; physical
// and virtual pools lie in the GPU-only window, which holds no memory.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "vkpool_util.h"

namespace {

typedef unsigned long long ull;

constexpr uint32_t CPU_NO_ACCESS = NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS, CPU_UNCACHED = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED,
                   CPU_CACHED = NVN_MEMORY_POOL_FLAGS_CPU_CACHED, GPU_NO_ACCESS = NVN_MEMORY_POOL_FLAGS_GPU_NO_ACCESS,
                   PHYSICAL = NVN_MEMORY_POOL_FLAGS_PHYSICAL, VIRTUAL = NVN_MEMORY_POOL_FLAGS_VIRTUAL;
constexpr uint64_t K64 = 0x10000;
constexpr uint64_t HOST = 0x4000000000ull;  // 256 GiB
constexpr uint64_t GPU = 0x8000000000ull;

// Host memory at a fixed address; null (checked) when it cannot be had.
uint8_t* host_at(uint64_t addr, uint64_t n) {
    void* p = mmap((void*)addr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    CHILD_CHECK(p == (void*)addr);
    return p == (void*)addr ? (uint8_t*)p : nullptr;
}

pool_t pool(uint32_t flags, uint64_t mem, uint64_t size) {
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = flags;
    p.mem = p.game_mem = (uint8_t*)mem;
    p.size = size;
    return p;
}

nvn_mapping_t map(pool_t* phys, uint64_t poff, uint64_t voff, uint64_t size) {
    return nvn_mapping_t{phys, (int64_t)poff, (int64_t)voff, size, 0, 0};
}

VkBuffer buffer_of(uint64_t addr) {
    VkMemSpan s;
    CHILD_CHECK(vk_mem_resolve(addr, 1, &s) == 1);
    return s.buffer;
}

// Waits until every submission so far, and the retirements queued for it, are done.
void settle() {
    const uint64_t v = vk_sync_submit(nullptr, 0);
    CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
}

struct Row {
    const char* what;
    uint64_t addr, size;
    int pool;  // index into the expected buffers, -1: must fail
    uint64_t offset, avail;
    int cls;
};

// Resolves every row twice (the second time may come from the thread's cache) and compares all
// fields of both answers with the row.
void run_rows(const std::vector<Row>& rows, const std::vector<VkBuffer>& bufs, const std::vector<VmaAllocation>& allocs) {
    for (const Row& w : rows)
        for (int pass = 0; pass < 2; pass++) {
            VkMemSpan s;
            memset(&s, 0xA5, sizeof s);
            const int ok = vk_mem_resolve(w.addr, w.size, &s);
            const bool want = w.pool >= 0;
            const bool good = ok == (want ? 1 : 0) &&
                              (want ? s.buffer == bufs[(size_t)w.pool] && s.offset == w.offset && s.avail == w.avail &&
                                          s.cls == w.cls && s.alloc == allocs[(size_t)w.pool] &&
                                          s.alloc_offset == (s.alloc ? w.offset : 0) &&
                                          (s.pool != nullptr) == (w.cls != VK_MCLS_DEVICE)
                                    : s.buffer == VK_NULL_HANDLE && s.offset == 0 && s.avail == 0 && !s.alloc &&
                                          s.cls == VK_MCLS_NONE && !s.pool);
            if (!good)
                fprintf(stderr, "row \"%s\" pass %d: ok %d offset %#llx avail %#llx cls %d\n", w.what, pass, ok,
                        (ull)s.offset, (ull)s.avail, s.cls);
            CHILD_CHECK(good);
        }
}

// Imported (two overlapping), physical and virtual pools, a pool of size 0 and a GPU-inaccessible
// one; then mappings refused, physical pools removed and pools initialised again.
TEST(VkPoolResolve, RangesOverPools) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        uint8_t* h = host_at(HOST, 0x100000);
        if (!h) return;
        pool_t a = pool(CPU_CACHED, HOST + 0x800, 0x2000);
        pool_t b = pool(CPU_UNCACHED, HOST + 0x10000, 0x4000);
        pool_t c = pool(CPU_NO_ACCESS | CPU_CACHED, HOST + 0x11000, 0x1000);  // inside b
        pool_t p = pool(PHYSICAL | CPU_NO_ACCESS, GPU, 0x20000);
        pool_t q = pool(PHYSICAL | CPU_NO_ACCESS, GPU + 0x100000, 0x20000);
        pool_t v = pool(VIRTUAL | CPU_NO_ACCESS, GPU + 0x1000000, 6 * K64);
        pool_t z = pool(CPU_CACHED, HOST + 0x20000, 0);
        pool_t g = pool(GPU_NO_ACCESS, HOST + 0x30000, 0x1000);
        for (pool_t* x : {&a, &b, &c, &p, &q, &v, &z, &g}) CHILD_CHECK(vk_pool_init(x) == 1);
        const nvn_mapping_t m[] = {
            map(&p, 0, 0, 2 * K64),           // pages 0 and 1: p at consecutive offsets
            map(&q, 0, 2 * K64, K64),         // page 2: another physical pool
            map(&p, K64, 4 * K64, K64),       // page 4: p at 64 KiB ...
            map(&p, 0, 5 * K64, K64 + 0x123), // ... page 5: p at 0 (the remainder maps nothing)
        };
        CHILD_CHECK(vk_pool_map_virtual(&v, 4, m) == 1);
        CHILD_CHECK(vk_pool_map_virtual(&v, 0, nullptr) == 1);

        VmaAllocation pa = nullptr, qa = nullptr;
        {
            VkMemSpan s;
            CHILD_CHECK(vk_mem_resolve(GPU, 1, &s) && s.alloc);
            pa = s.alloc;
            CHILD_CHECK(vk_mem_resolve(GPU + 0x100000, 1, &s) && s.alloc);
            qa = s.alloc;
        }
        const std::vector<VkBuffer> bufs = {buffer_of(HOST + 0x800), buffer_of(HOST + 0x10000), buffer_of(HOST + 0x11000),
                                            buffer_of(GPU), buffer_of(GPU + 0x100000)};
        const std::vector<VmaAllocation> allocs = {nullptr, nullptr, nullptr, pa, qa};
        for (size_t i = 0; i < bufs.size(); i++)
            for (size_t j = 0; j < i; j++) CHILD_CHECK(bufs[i] != bufs[j]);
        enum { A, B, C, P, Q };
        const uint64_t V = GPU + 0x1000000;
        const std::vector<Row> rows = {
            {"a whole", HOST + 0x800, 0x2000, A, 0x800, 0x2800, VK_MCLS_HOST_CACHED},
            {"a one byte more", HOST + 0x800, 0x2001, -1, 0, 0, 0},
            {"a last byte", HOST + 0x27FF, 1, A, 0x27FF, 0x801, VK_MCLS_HOST_CACHED},
            {"inside b before c", HOST + 0x10800, 0x100, B, 0x800, 0x3800, VK_MCLS_HOST_UNC},
            {"across c's end: b", HOST + 0x11800, 0x1000, B, 0x1800, 0x2800, VK_MCLS_HOST_UNC},
            {"inside both: c", HOST + 0x11000, 0x100, C, 0, 0x1000, VK_MCLS_HOST_NOACC},  // same cache slot
            {"b whole", HOST + 0x10000, 0x4000, B, 0, 0x4000, VK_MCLS_HOST_UNC},
            {"b one byte more", HOST + 0x10000, 0x4001, -1, 0, 0, 0},
            {"p whole", GPU, 0x20000, P, 0, 0x20000, VK_MCLS_DEVICE},
            {"p one byte more", GPU, 0x20001, -1, 0, 0, 0},
            {"p middle", GPU + 0x1234, 0x10, P, 0x1234, 0x20000 - 0x1234, VK_MCLS_DEVICE},
            {"v pages 0-1", V, 2 * K64, P, 0, 0x20000, VK_MCLS_DEVICE},
            {"v across pages 0-1", V + 0x8000, K64, P, 0x8000, 0x18000, VK_MCLS_DEVICE},
            {"v across p and q", V + 0x18000, K64, -1, 0, 0, 0},
            {"v page 2: q", V + 2 * K64, K64, Q, 0, K64, VK_MCLS_DEVICE},
            {"v across into unmapped", V + 0x28000, K64, -1, 0, 0, 0},
            {"v unmapped page", V + 3 * K64, 1, -1, 0, 0, 0},
            {"v page 4", V + 4 * K64, K64, P, K64, K64, VK_MCLS_DEVICE},
            {"v pages 4-5 not consecutive", V + 0x48000, K64, -1, 0, 0, 0},
            {"v page 5", V + 5 * K64 + 0x10, 0x100, P, 0x10, K64 - 0x10, VK_MCLS_DEVICE},
            {"v past its end", V + 0x5FFFF, 2, -1, 0, 0, 0},
            {"wrapping range", ~0ull - 4, 16, -1, 0, 0, 0},
            {"pool of size 0", HOST + 0x20000, 1, -1, 0, 0, 0},
            {"GPU-inaccessible pool", HOST + 0x30000, 1, -1, 0, 0, 0},
        };
        run_rows(rows, bufs, allocs);

        // A mapping past the end of its physical pool is refused; requests before it stay.
        const nvn_mapping_t past[] = {map(&q, K64, 3 * K64, K64), map(&p, K64, 3 * K64, 2 * K64)};
        CHILD_CHECK(vk_pool_map_virtual(&v, 2, past) == 0);
        // A physical pool without memory, and a pool that is not virtual.
        const nvn_mapping_t stray[] = {map(&a, 0, 0, K64)};
        CHILD_CHECK(vk_pool_map_virtual(&v, 1, stray) == 0);
        CHILD_CHECK(vk_pool_map_virtual(&p, 1, m) == 0);
        // Pages outside the table.
        const nvn_mapping_t outside[] = {map(&p, 0, 5 * K64, 2 * K64)};
        CHILD_CHECK(vk_pool_map_virtual(&v, 1, outside) == 0);
        run_rows({{"v page 3: q at 64 KiB", V + 3 * K64, K64, Q, K64, K64, VK_MCLS_DEVICE},
                  {"v page 4 kept", V + 4 * K64, K64, P, K64, K64, VK_MCLS_DEVICE},
                  {"v page 5 kept", V + 5 * K64, 1, P, 0, K64, VK_MCLS_DEVICE}},
                 bufs, allocs);

        // Removing p: p itself and every page that mapped it fail, even right after a cache hit.
        run_rows({{"p before removal", GPU + 0x100, 4, P, 0x100, 0x20000 - 0x100, VK_MCLS_DEVICE}}, bufs, allocs);
        const uint64_t gen = vk_mem_gen();
        vk_pool_fini(&p);
        CHILD_CHECK(vk_mem_gen() != gen);
        run_rows({{"p removed", GPU + 0x100, 4, -1, 0, 0, 0},
                  {"v page 0 of p", V, 1, -1, 0, 0, 0},
                  {"v page 4 of p", V + 4 * K64, 1, -1, 0, 0, 0},
                  {"v pages 2-3 of q", V + 2 * K64, 2 * K64, Q, 0, 2 * K64, VK_MCLS_DEVICE},
                  {"q itself", GPU + 0x100000, 0x20000, Q, 0, 0x20000, VK_MCLS_DEVICE}},
                 bufs, allocs);
        vk_pool_fini(&p);  // not indexed any more: nothing

        // Initialised again: the new range replaces the old entry.
        a = pool(CPU_UNCACHED, HOST + 0x40000, 0x1000);
        CHILD_CHECK(vk_pool_init(&a) == 1);
        const VkBuffer a2 = buffer_of(HOST + 0x40000);
        CHILD_CHECK(a2 != VK_NULL_HANDLE && a2 != bufs[A]);
        run_rows({{"a's old range", HOST + 0x800, 1, -1, 0, 0, 0}}, bufs, allocs);
        // A physical pool initialised again leaves the pages that mapped its old memory.
        settle();  // p's memory freed
        const uint32_t before = live_allocs();
        q = pool(PHYSICAL | CPU_NO_ACCESS, GPU + 0x200000, 0x20000);
        CHILD_CHECK(vk_pool_init(&q) == 1);
        run_rows({{"v page 2 of the old q", V + 2 * K64, 1, -1, 0, 0, 0},
                  {"q's old range", GPU + 0x100000, 1, -1, 0, 0, 0}},
                 bufs, allocs);
        CHILD_CHECK(buffer_of(GPU + 0x200000) != VK_NULL_HANDLE);
        settle();
        CHILD_CHECK(live_allocs() == before);  // the old q's memory freed, the new one's made

        for (pool_t* x : {&a, &b, &c, &q, &v, &z, &g}) vk_pool_fini(x);
        settle();
        int32_t imports = 0, failures = 0;
        vk_pool_import_counts(&imports, &failures);
        CHILD_CHECK(imports == 4 && failures == 0);
        munmap(h, 0x100000);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: MapVirtual request 1 runs past the end of physical pool 0x")) << r.err;
    EXPECT_TRUE(has_text(r.err, " (0x10000 + 0x20000 > 0x20000)\n")) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: MapVirtual request 0 names physical pool 0x")) << r.err;
    EXPECT_TRUE(has_text(r.err, " that has no Vulkan memory\n")) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: MapVirtual on pool 0x8001000000 failed\n")) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: MapVirtual on pool 0x8000000000 failed\n")) << r.err;
}

// ---- imports failing ----

enum Fail { F_NONE, F_QUERY, F_NO_TYPE_BITS, F_CREATE, F_TYPE, F_ALLOC };
Fail g_fail;

VkResult fake_host_props(VkDevice d, VkExternalMemoryHandleTypeFlagBits t, const void* host,
                         VkMemoryHostPointerPropertiesEXT* out) {
    if (g_fail == F_QUERY) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    static const auto real =
        (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(d, "vkGetMemoryHostPointerPropertiesEXT");
    const VkResult r = real(d, t, host, out);
    if (g_fail == F_NO_TYPE_BITS) out->memoryTypeBits = 0;
    if (g_fail == F_TYPE) out->memoryTypeBits = 1u << 31;  // a type no buffer allows
    return r;
}

VkResult fake_create(VkDevice d, const VkBufferCreateInfo* ci, const VkAllocationCallbacks* ac, VkBuffer* out) {
    if (g_fail == F_CREATE) return VK_ERROR_OUT_OF_HOST_MEMORY;
    return vkCreateBuffer(d, ci, ac, out);
}

VkResult fake_allocate(VkDevice d, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks* ac, VkDeviceMemory* out) {
    if (g_fail == F_ALLOC) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return vkAllocateMemory(d, ai, ac, out);
}

const VkPoolImportCalls FAKE = {fake_host_props, fake_create, fake_allocate};

// Each way an import fails leaves an indexed record without a buffer: a range inside it fails
// although a larger pool around it has a buffer. The first 8 failures are logged with their
// count, the ninth and later only counted.
TEST(VkPoolResolve, ImportFailures) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        vk_pool_import_calls_set(&FAKE);
        uint8_t* h = host_at(HOST, 0x100000);
        if (!h) return;
        pool_t w = pool(CPU_CACHED, HOST, 0x100000);
        CHILD_CHECK(vk_pool_init(&w) == 1);
        const Fail order[] = {F_QUERY, F_NO_TYPE_BITS, F_CREATE, F_TYPE, F_ALLOC,
                              F_QUERY, F_QUERY,        F_QUERY,  F_QUERY, F_ALLOC};
        pool_t bad[10];
        for (int i = 0; i < 10; i++) {
            g_fail = order[i];
            bad[i] = pool(CPU_UNCACHED, HOST + (uint64_t)(i + 1) * K64 + 0x1000, 0x1000);
            CHILD_CHECK(vk_pool_init(&bad[i]) == 1);
        }
        g_fail = F_NONE;
        VkMemSpan s;
        for (int i = 0; i < 10; i++) {
            const uint64_t lo = HOST + (uint64_t)(i + 1) * K64 + 0x1000;
            CHILD_CHECK(vk_mem_resolve(lo + 0x10, 0x10, &s) == 0);
            CHILD_CHECK(vk_mem_resolve(lo - 0x10, 0x10, &s) == 1 && s.offset == lo - 0x10 - HOST);
        }
        int32_t imports = 0, failures = 0;
        vk_pool_import_counts(&imports, &failures);
        CHILD_CHECK(imports == 1 && failures == 10);
        for (pool_t& x : bad) vk_pool_fini(&x);
        vk_pool_fini(&w);
        const uint64_t v = vk_sync_submit(nullptr, 0);
        CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
        vk_pool_import_calls_set(nullptr);
        munmap(h, 0x100000);
    });
    expect_clean(r);
    struct Want {
        const char* fmt;
        uint64_t lo;
    };
    auto at = [](int i) { return HOST + (uint64_t)(i + 1) * K64 + 0x1000; };
    char line[256];
    const Want lines[] = {
        {"vk: pool %#llx+0x1000: host pointer not importable (-1000072003)", at(0)},
        {"vk: pool %#llx+0x1000: host pointer not importable (0)", at(1)},
        {"vk: pool %#llx: vkCreateBuffer for the import failed (-1)", at(2)},
        {"vk: pool %#llx: no memory type for the import (buffer ", at(3)},
        {"vk: pool %#llx+0x1000: host memory import failed (-2)", at(4)},
    };
    for (const Want& w : lines) {
        snprintf(line, sizeof line, w.fmt, (ull)w.lo);
        EXPECT_TRUE(has_text(r.err, line)) << line << "\n" << r.err;
    }
    for (int i = 0; i < 10; i++) {
        snprintf(line, sizeof line, "vk: pool %p (flags 0x2, 0x1000 bytes) has no GPU buffer (%d so far)", (void*)at(i),
                 i + 1);
        EXPECT_EQ(has_line(r.err, line), i < 8) << line;
    }
    EXPECT_TRUE(has_text(r.err, "host 0x80000000, size 0x")) << r.err;
}

// A CPU-visible pool over memory the host cannot read gets no buffer, in import and in shadow
// mode, with the one line of a pool without one: resolution into it fails, and a GPU copy into it
// is skipped.
TEST(VkPoolResolve, UnreadableMemoryGetsNoBuffer) {
    for (const char* shadow : {"0", "1"}) {
        SCOPED_TRACE(shadow);
        const ChildRun r = in_child({{"KEZ_SHADOW", shadow}, {"KEZ_MEMORY", "import"}}, [] {
            vk_sync_start();
            uint8_t* h = host_at(HOST, K64);
            if (!h) return;
            memset(h, 0x5A, K64);
            pool_t ok = pool(CPU_UNCACHED, HOST, K64);
            pool_t gone = pool(CPU_UNCACHED, HOST + 16 * K64, K64);  // never mapped
            CHILD_CHECK(vk_pool_init(&ok) == 1 && vk_pool_init(&gone) == 1);
            VkMemSpan s;
            CHILD_CHECK(vk_mem_resolve(HOST + 16 * K64, 16, &s) == 0);
            int32_t imports = 0, failures = 0;
            vk_pool_import_counts(&imports, &failures);
            CHILD_CHECK(imports == 1 && failures == 1);
            // One submission copying 256 bytes from the readable pool into the other.
            uint64_t words[8] = {};
            const op_hdr copy{OP_COPY_B2B, 8 + (uint32_t)sizeof(p_copy_b2b)}, end{OP_END, 8};
            const p_copy_b2b c{HOST, HOST + 16 * K64, 256};
            memcpy(words, &copy, 8);
            memcpy((uint8_t*)words + 8, &c, sizeof c);
            memcpy((uint8_t*)words + copy.size, &end, 8);
            const uint64_t handle = (uint64_t)(uintptr_t)words;
            vk_texture_new_submit();
            CHILD_CHECK(vk_sync_fence_wait(vk_sync_submit(&handle, 1), WAIT_FOREVER) == 1);
            vk_pool_fini(&gone);
            vk_pool_fini(&ok);
            settle();
        });
        expect_clean(r);
        char line[160];
        snprintf(line, sizeof line, "[host] vk: pool %p (flags 0x2, 0x10000 bytes) has no GPU buffer (1 so far)",
                 (void*)(HOST + 16 * K64));
        EXPECT_TRUE(has_line(r.err, line)) << r.err;
        EXPECT_TRUE(has_text(r.err, "leaves backed memory: rest skipped")) << r.err;
    }
}

}  // namespace
