// The choice of graphics back end among the linked rows, and the front end's calls that go to
// it.
//
// The choice is made once, on the first front-end operation that needs a back end, and published
// with one atomic store: threads that choose at the same time choose the same table.
#include "nvn/gfx.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/rt.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_prep.h"

// Every program has the table, even one that links no back end.
GFX_BACKEND(nullptr, nullptr);
RT_ROWS(kez_gfx_backend, GfxBackendRow);

namespace {

const GfxBackend* g_chosen;

const GfxBackend* linked(const char* name) {
    for (GfxBackendRow* r = __start_kez_gfx_backend; r < __stop_kez_gfx_backend; r++)
        if (r->name && strcmp(r->name, name) == 0) return r->table;
    return nullptr;
}

}  // namespace

const GfxBackend* gfx_backend_for(const char* gpu) {
    return linked(gpu && strcmp(gpu, "null") == 0 ? "null" : "vulkan");
}

const GfxBackend* gfx_backend() {
    const GfxBackend* t = __atomic_load_n(&g_chosen, __ATOMIC_ACQUIRE);
    if (t) return t;
    const GfxBackend* want = gfx_backend_for(rt_config()->gpu);
    // A back end without the replay's answers would go unnoticed: the front end would prepare
    // every submission for the wrong mode.
    if (!want || (want != linked("null") && (!want->replay_async || !want->replayed_submits)))
        rt_fatal("gfx: the Vulkan back end is chosen but its gfx_replay_async and gfx_replayed_submits are not "
                 "linked");
    const GfxBackend* expected = nullptr;
    // A thread that lost the race takes the winner's choice, which is the same table.
    if (!__atomic_compare_exchange_n(&g_chosen, &expected, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return expected;
    return want;
}

void gfx_backend_use(const GfxBackend* t) { __atomic_store_n(&g_chosen, t, __ATOMIC_RELEASE); }

// Free functions in an object of their own, so that tests may wrap the front end's calls.
int gfx_replay_async() {
    const GfxBackend* b = gfx_backend();
    return b->replay_async ? b->replay_async() : 0;
}

uint64_t gfx_replayed_submits() {
    const GfxBackend* b = gfx_backend();
    return b->replayed_submits ? b->replayed_submits() : nvn_sync_replayed();
}

// Every linked back end that keeps copies of pools hears of the flush, whichever is active.
void nvn_pool_flushed(pool_t* pool, uint64_t off, uint64_t size) {
    for (GfxBackendRow* r = __start_kez_gfx_backend; r < __stop_kez_gfx_backend; r++)
        if (r->table && r->table->pool_flushed) r->table->pool_flushed(pool, off, size);
}

// Stands in until the graphics back end defines the counters (its definition wins the link).
__attribute__((weak)) GfxStats gfx_counters;
