// The NVN procedures that may block in the back end (program set-up and release, memory-pool
// set-up, tear-down and virtual mapping) reach it with the calling guest thread's virtual core
// given up, and take the core back before they return. The procedures run on a real guest
// thread (the guest main thread of tests/kern_util.h, which holds its core), and a spy back end
// asks the kernel, in each operation, whether the caller still holds a core.
//
// The guest address space is laid out for the main thread's stack, so the case is skipped where
// the build's sanitizer keeps its shadow memory over the guest ranges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kern_util.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_pool.h"

namespace nvn_core_test {

using namespace kt;

namespace {

std::vector<std::string> g_ops;  // written on the guest main thread only

// What the back end saw: the operation, and whether its caller held a core then.
void note(const char* op) {
    int away = kern_core_away();
    g_ops.push_back(std::string(op) + (away ? " with a core" : ""));
    kern_core_back(&away);
}

GfxBackend make_spy() {
    GfxBackend b = gfx_null_backend;
    b.name = "core spy";
    b.pool_init = [](pool_t*) {
        note("pool_init");
        return 1;
    };
    b.pool_fini = [](pool_t*) { note("pool_fini"); };
    b.pool_map_virtual = [](pool_t*, int, const void*) {
        note("pool_map_virtual");
        return 1;
    };
    b.program_release = [](const prog_t*) { note("program_release"); };
    return b;
}
const GfxBackend spy_backend = make_spy();

template <class T>
uint64_t ga(T* p) {
    return (uint64_t)(uintptr_t)p;
}

TEST(NvnCore, BlockingProceduresReachTheBackEndWithoutTheCore) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the guest address space cannot be laid out under this sanitizer";
#endif
    gfx_backend_use(&spy_backend);
    constexpr uint64_t K64 = 0x10000;
    alignas(64) static uint8_t program[192], physical[NVN_MEMORY_POOL_STORAGE],
        virt[NVN_MEMORY_POOL_STORAGE];
    void* storage = aligned_alloc(K64, K64);
    ASSERT_NE(storage, nullptr);
    const NVNshaderData stage{0x1000, nullptr};
    struct {
        uint64_t data;
        const void* control;
        uint64_t reserved;
    } ext{0x2000, nullptr, 0};
    const pool_builder_t pb{nullptr, (uint8_t*)storage, K64,
                            NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS};
    const pool_builder_t vb{nullptr, nullptr, K64, NVN_MEMORY_POOL_FLAGS_VIRTUAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS};
    const nvn_mapping_t map{physical, 0, 0, K64, 0, 0};

    struct Step {
        const char* what;
        GuestFn f;
        std::vector<uint64_t> args;
        const char* op;  // what the back end is asked to do
    };
    const Step steps[] = {
        {"ProgramInitialize", nvnp_nvnProgramInitialize, {ga(program)}, nullptr},
        {"ProgramSetShaders", nvnp_nvnProgramSetShaders, {ga(program), 1, ga(&stage)}, nullptr},
        {"ProgramSetShaders again", nvnp_nvnProgramSetShaders, {ga(program), 1, ga(&stage)}, "program_release"},
        {"ProgramSetShadersExt", nvnp_nvnProgramSetShadersExt, {ga(program), 1, ga(&ext)}, "program_release"},
        {"ProgramInitialize over a live one", nvnp_nvnProgramInitialize, {ga(program)}, "program_release"},
        {"ProgramSetShaders once more", nvnp_nvnProgramSetShaders, {ga(program), 1, ga(&stage)}, nullptr},
        {"ProgramFinalize", nvnp_nvnProgramFinalize, {ga(program)}, "program_release"},
        {"MemoryPoolInitialize", nvnp_nvnMemoryPoolInitialize, {ga(physical), ga(&pb)}, "pool_init"},
        {"MemoryPoolInitialize virtual", nvnp_nvnMemoryPoolInitialize, {ga(virt), ga(&vb)}, "pool_init"},
        {"MemoryPoolMapVirtual", nvnp_nvnMemoryPoolMapVirtual, {ga(virt), 1, ga(&map)}, "pool_map_virtual"},
        {"MemoryPoolFinalize", nvnp_nvnMemoryPoolFinalize, {ga(virt)}, "pool_fini"},
        {"MemoryPoolFinalize physical", nvnp_nvnMemoryPoolFinalize, {ga(physical)}, "pool_fini"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        int core_after = -1;
        g_ops.clear();
        on_main([&](Cpu* c) {
            int i = 0;
            for (uint64_t a : s.args) c->x[i++] = a;
            s.f(c);
            // Back on its core afterwards: giving it up again succeeds.
            core_after = kern_core_away();
            int away = core_after;
            kern_core_back(&away);
        });
        EXPECT_EQ(g_ops, s.op ? std::vector<std::string>{s.op} : std::vector<std::string>{});
        EXPECT_EQ(core_after, 1);
    }
    free(storage);
    gfx_backend_use(&gfx_null_backend);
}

}  // namespace
}  // namespace nvn_core_test
