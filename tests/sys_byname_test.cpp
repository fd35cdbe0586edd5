// The display and system answers known by qualified name only: each binds every plausible
// mangling of its name (other parameter lists, const methods) and answers as the others of its
// service do; the layer HDR metadata calls log at most twice per return address modulo 8.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/cpu.h"
#include "core/hostfn.h"
#include "services/ov_ldn.h"
#include "services/ov_offline.h"
#include "override_util.h"

#include "../sample/sample_game.h"

namespace {

template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// Three manglings of a name: no parameters, a buffer and its size, and a handle with a text
// (a const method when the name is a class's).
GuestFn forms_of(const char* key, bool method = false) {
    return expect_by_name(key, {mangle_nested(key, "v"), mangle_nested(key, "Pvm"), mangle_nested(key, "iPKc", method)});
}

const char* const HDR_METADATA[] = {
    "nn::vi::SetLayerNextHdrAdjustableBezierMetadata",
    "nn::vi::SetLayerNextHdrContentGamutMetadata",
    "nn::vi::SetLayerNextHdrExtendedContentLuminanceRangeMetadata",
    "nn::vi::SetLayerNextHdrStandardContentLuminanceRangeMetadata",
    "nn::vi::SetLayerNextHdrToSdrToneMappingMetadata",
    "nn::vi::ClearLayerNextHdrAdjustableBezierMetadata",
    "nn::vi::ClearLayerNextHdrContentGamutMetadata",
    "nn::vi::ClearLayerNextHdrToSdrToneMappingMetadata",
};

uint64_t metadata_call(GuestFn fn, uint64_t x30) {
    alignas(64) Cpu c{};
    c.x[0] = 0x700;
    c.x[1] = 0x11;
    c.x[2] = 0x22;
    c.x[3] = 0x33;
    const float s[3] = {1.0f, 0.5f, 0.25f};
    for (int i = 0; i < 3; ++i) memcpy(&c.v[i].s[0], &s[i], 4);
    c.x[30] = x30;
    fn(&c);
    return c.x[0];
}

TEST(SysByName, LayerHdrMetadataIsAcceptedAndLoggedTwicePerReturnAddressModulo8) {
    const GuestFn fn = forms_of(HDR_METADATA[0]);
    ASSERT_NE(fn, nullptr);
    for (const char* key : HDR_METADATA) EXPECT_EQ(forms_of(key), fn) << key;
    // The look-alike of a name binds nothing.
    EXPECT_EQ(hostfn_override_by_name(mangle_nested("nn::vi::SetLayerNextHdrFoo", "v").c_str(), nullptr), nullptr);

    const uint64_t at = SAMPLE_MAIN_BASE + 0x210;  // 0 modulo 8
    testing::internal::CaptureStderr();
    for (uint64_t x30 : {at, at, at + 8, at + 16, at + 4, at + 4, at + 12}) EXPECT_EQ(metadata_call(fn, x30), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "vi: layer HDR metadata from %#llx: 0x11 0x22 0x33 / 1 0.5 0.25\n";
    auto with = [&](uint64_t x30) {
        char b[128];
        snprintf(b, sizeof b, line.c_str(), (unsigned long long)x30);
        return std::string(b);
    };
    size_t n = 0;
    for (size_t i = err.find("vi: layer HDR metadata"); i != std::string::npos; i = err.find("vi: layer HDR", i + 1)) ++n;
    EXPECT_EQ(n, 4u) << err;
    const size_t first = err.find(with(at)), second = err.find(with(at), first + 1), odd = err.find(with(at + 4));
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_NE(second, std::string::npos) << err;
    EXPECT_NE(odd, std::string::npos) << err;
    EXPECT_EQ(err.find(with(at + 8)), std::string::npos) << err;
    EXPECT_NE(err.find(with(at + 4), odd + 1), std::string::npos) << err;
}

TEST(SysByName, GraphicsAllocatorsAreTakenAndNotUsed) {
    for (const char* key : {"nv::SetGraphicsAllocator", "nv::SetGraphicsDevtoolsAllocator"}) {
        // The usual allocator signature and two others.
        const GuestFn fn = expect_by_name(
            key, {mangle_nested(key, "PFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_"), mangle_nested(key, "PvS0_S0_S0_"),
                  mangle_nested(key, "Pvm")});
        EXPECT_EQ(fn, nothing) << key;
        EXPECT_EQ(hostfn_override(mangle_nested(key, "PFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_").c_str()), nullptr)
            << "no guessed mangling is kept for " << key;
    }
}

// The network-service, secure-socket, stream-play and play-report rows known by name: their
// answers, and what they write.
TEST(SysByName, NetworkServicesAnswerOffline) {
    const struct {
        const char* key;
        bool method;
        uint64_t x0;
    } rows[] = {
        {"nn::account::EnsureNetworkServiceAccountAvailable", false, OFFLINE_UNAVAILABLE},
        {"nn::account::EnsureNetworkServiceAccountIdTokenCacheAsync", false, OFFLINE_UNAVAILABLE},
        {"nn::account::GetNetworkServiceAccountId", false, OFFLINE_UNAVAILABLE},
        {"nn::friends::AddPlayHistory", false, OFFLINE_UNAVAILABLE},
        {"nn::friends::DeclareOpenOnlinePlaySession", false, OFFLINE_UNAVAILABLE},
        {"nn::friends::DeclareCloseOnlinePlaySession", false, OFFLINE_UNAVAILABLE},
        {"nn::friends::GetPlayHistoryRegistrationKey", false, OFFLINE_UNAVAILABLE},
        {"nn::friends::NotificationQueue::Initialize", true, OFFLINE_UNAVAILABLE},
        {"nn::friends::NotificationQueue::Pop", true, OFFLINE_UNAVAILABLE},
        {"nn::friends::StartFriendInvitation", false, OFFLINE_UNAVAILABLE},
        {"nn::friends::UpdateFriendInfo", false, OFFLINE_UNAVAILABLE},
        {"nn::friends::TryPopFriendInvitationNotificationInfo", false, 0},
        {"nn::ssl::Context::ImportClientPki", true, OFFLINE_UNAVAILABLE},
        {"nn::ssl::Context::ImportServerPki", true, OFFLINE_UNAVAILABLE},
        {"nn::ssl::Context::ImportCrl", true, OFFLINE_UNAVAILABLE},
        {"nn::ssl::BuiltInManager::GetBuiltInCertificates", false, OFFLINE_UNAVAILABLE},
        {"nn::streamplay::GetRequiredMemorySize", false, OFFLINE_STREAM_MEMORY},
        {"nn::prepo::AddInternetConnectionStatus", false, 0},
    };
    for (const auto& r : rows) {
        const GuestFn fn = forms_of(r.key, r.method);
        if (!fn) continue;
        uint64_t out[2] = {~0ull, ~0ull};
        EXPECT_EQ(call_host(fn, {p(out), p(out + 1), 0x100}), r.x0) << r.key;
    }

    // The identifier of an import (x1), the certificate list (x0) and the buffer size (x0, 32
    // bits) read 0 and nothing else is written; null outputs are skipped.
    const GuestFn import = expect_by_name("nn::ssl::Context::ImportServerPki", {"_ZN2nn3ssl7Context15ImportServerPkiEPmPKcjNS0_17CertificateFormatE"});
    uint64_t context[2] = {5, 5}, id[2] = {7, 7};
    EXPECT_EQ(call_host(import, {p(context), p(id), 0, 0}), OFFLINE_UNAVAILABLE);
    EXPECT_EQ(id[0], 0u);
    EXPECT_EQ(id[1], 7u);
    EXPECT_EQ(context[0], 5u);
    EXPECT_EQ(call_host(import, {p(context), 0}), OFFLINE_UNAVAILABLE);

    const GuestFn list = forms_of("nn::ssl::BuiltInManager::GetBuiltInCertificates");
    uint64_t certs[2] = {7, 7};
    EXPECT_EQ(call_host(list, {p(certs), 0x1000, 0x100}), OFFLINE_UNAVAILABLE);
    EXPECT_EQ(certs[0], 0u);
    EXPECT_EQ(certs[1], 7u);
    EXPECT_EQ(call_host(list, {0}), OFFLINE_UNAVAILABLE);

    // Known with its first parameter: other first parameters are not this function.
    const char* const SIZE = "nn::ssl::BuiltInManager::GetBuiltInCertificateBufSize(unsigned int*";
    const GuestFn size = expect_by_name(
        SIZE, {"_ZN2nn3ssl14BuiltInManager28GetBuiltInCertificateBufSizeEPj",
               "_ZN2nn3ssl14BuiltInManager28GetBuiltInCertificateBufSizeEPjPKjj"});
    EXPECT_EQ(hostfn_override_by_name("_ZN2nn3ssl14BuiltInManager28GetBuiltInCertificateBufSizeEPm", nullptr), nullptr);
    uint32_t words[2] = {7, 7};
    EXPECT_EQ(call_host(size, {p(words), 0x100, 1}), OFFLINE_UNAVAILABLE);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 7u);
    EXPECT_EQ(call_host(size, {0}), OFFLINE_UNAVAILABLE);
}

}  // namespace
