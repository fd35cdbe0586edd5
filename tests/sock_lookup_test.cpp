// The scan's look-up of KEZ_LDN_HOST, made by the game's Scan on a guest thread: a name look-up
// can wait on the network for seconds, so it runs with the thread's virtual core given up. The
// C library's getaddrinfo is replaced here by one that notes the calling guest thread's
// scheduling state before it asks the real one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <string>

#include "core/hostfn.h"
#include "kern_util.h"
#include "services/ldn.h"
#include "ldn_util.h"

namespace {

std::atomic<uint32_t> g_watched{0};  // the guest thread whose look-ups are noted
std::atomic<int> g_state{-1};        // its state during the last look-up
std::atomic<int> g_lookups{0};

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    if (const uint32_t h = g_watched.load()) {
        g_state = kt::state(h);
        ++g_lookups;
    }
    using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Fn real = (Fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real ? real(node, service, hints, res) : EAI_FAIL;
}

namespace {

TEST(SockLookup, TheScansHostLookUpGivesTheCoreUp) {
    plat_udp_loopback_only(1);
    plat_setenv("KEZ_LDN_PORT", std::to_string(ldn_free_port()).c_str());
    plat_setenv("KEZ_LDN_HOST", "localhost");
    GuestFn scan = hostfn_override("_ZN2nn3ldn4ScanEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi");
    ASSERT_NE(scan, nullptr);
    int32_t found = -1;
    LdnNetworkInfo out[1];
    uint64_t result = ~0ull;
    kt::on_main([&](Cpu* c) {
        EXPECT_EQ(kt::state(c->thread->handle), S_RUN);
        g_watched = c->thread->handle;
        c->x[0] = (uint64_t)(uintptr_t)out;
        c->x[1] = (uint64_t)(uintptr_t)&found;
        c->x[3] = 0;
        c->x[4] = 1;
        scan(c);
        g_watched = 0;
        result = c->x[0];
    });
    EXPECT_EQ(result, LDN_RES_OK);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(g_lookups.load(), 1);
    EXPECT_EQ(g_state.load(), S_HOST) << "the look-up ran in scheduling state " << g_state.load();
}

}  // namespace
