// The local-play, socket and shared-answer rows known by qualified name only: each binds every
// plausible mangling of its name (the five GetGuestPadStates forms, the three forms of each
// profanity-filter call, const methods) to the answer it shares with its service, and the forms
// that also have mangled rows bind to the same host function as those.
#include <gtest/gtest.h>

#include <string>

#include "core/hostfn.h"
#include "services/ov_ldn.h"
#include "override_util.h"

namespace {

// Three manglings of a name: no parameters, a buffer and its size, and a count with a text (a
// const method when the name is a class's).
GuestFn forms_of(const char* key, bool method = false) {
    return expect_by_name(key, {mangle_nested(key, "v"), mangle_nested(key, "Pvm"), mangle_nested(key, "iPKc", method)});
}

TEST(SockByName, SharedAnswersServeEveryForm) {
    const struct {
        const char* key;
        bool method;
        GuestFn answer;
    } rows[] = {
        {"nn::ldn::ConnectPrivate", false, unavailable},
        {"nn::streamplay::SetSupportedGuestNpadStyleSet", false, nothing},
        {"nn::streamplay::SetGuestNpadJoyHoldType", false, nothing},
        {"nn::streamplay::SetSupportedHidFeatureSet", false, nothing},
        {"nn::streamplay::OpenSessionWithMatchmakeSupport", false, unavailable},
        {"nn::streamplay::WriteGuestAudioStream", false, unavailable},
        {"nn::streamplay::GetNativeWindowHandle", false, zero},
        {"nn::streamplay::GetGuestPadStyleSet", false, zero},
        {"nn::streamplay::GetGuestPadStates", false, zero},
        {"nn::streamplay::GetGuestSixAxisSensorHandles", false, zero},
        {"nn::streamplay::GetGuestSixAxisSensorStates", false, zero},
        {"nn::ssl::Context::Create", true, ok},
        {"nn::streamplay::Initialize", false, ok},
        {"nn::ngc::ProfanityFilter::CheckProfanityWords", true, ok},
        {"nn::ngc::ProfanityFilter::MaskProfanityWordsInText", true, ok},
    };
    for (const auto& r : rows) EXPECT_EQ(forms_of(r.key, r.method), r.answer) << r.key;

    // The five pad-state forms (one per npad style) and the filter's three forms each.
    EXPECT_EQ(expect_by_name("nn::streamplay::GetGuestPadStates",
                             {"_ZN2nn10streamplay17GetGuestPadStatesEPNS_3hid16NpadFullKeyStateEiRKj",
                              "_ZN2nn10streamplay17GetGuestPadStatesEPNS_3hid17NpadHandheldStateEiRKj",
                              "_ZN2nn10streamplay17GetGuestPadStatesEPNS_3hid16NpadJoyDualStateEiRKj",
                              "_ZN2nn10streamplay17GetGuestPadStatesEPNS_3hid16NpadJoyLeftStateEiRKj",
                              "_ZN2nn10streamplay17GetGuestPadStatesEPNS_3hid17NpadJoyRightStateEiRKj"}),
              zero);
    EXPECT_EQ(expect_by_name("nn::ngc::ProfanityFilter::CheckProfanityWords",
                             {"_ZN2nn3ngc15ProfanityFilter19CheckProfanityWordsEPjjPKPKcm",
                              "_ZN2nn3ngc15ProfanityFilter19CheckProfanityWordsEPjjPKPKDsm",
                              "_ZNK2nn3ngc15ProfanityFilter19CheckProfanityWordsEPjPKPKcm"}),
              ok);
    EXPECT_EQ(expect_by_name("nn::ngc::ProfanityFilter::MaskProfanityWordsInText",
                             {"_ZN2nn3ngc15ProfanityFilter24MaskProfanityWordsInTextEPiPcj",
                              "_ZN2nn3ngc15ProfanityFilter24MaskProfanityWordsInTextEPiPDsj",
                              "_ZNK2nn3ngc15ProfanityFilter24MaskProfanityWordsInTextEPiPcjb"}),
              ok);

    // What the answers leave: x0 untouched, 0, or 674; outputs never written.
    uint32_t word = 0xAAAAAAAAu;
    EXPECT_EQ(call_host(nothing, {0x1234}), 0x1234u);
    EXPECT_EQ(call_host(ok, {(uint64_t)(uintptr_t)&word, (uint64_t)(uintptr_t)&word}), 0u);
    EXPECT_EQ(call_host(unavailable, {}), 674u);
    EXPECT_EQ(word, 0xAAAAAAAAu);
}

// Names whose usual forms have mangled rows: their other forms bind by name to the same function.
TEST(SockByName, OtherFormsBindLikeTheMangledRows) {
    const struct {
        const char* key;
        const char* mangled;  // an existing row
        const char* other;    // another form
    } rows[] = {
        {"nn::ldn::ScanPrivate", "_ZN2nn3ldn11ScanPrivateEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi",
         "_ZN2nn3ldn11ScanPrivateEPNS0_11NetworkInfoEPiiPKNS0_10ScanFilterEi"},
        {"nn::socket::SendTo", "_ZN2nn6socket6SendToEiPKvmiPK8sockaddrj", "_ZN2nn6socket6SendToEiPKvliPK8sockaddrj"},
        {"nn::socket::RecvFrom", "_ZN2nn6socket8RecvFromEiPvmiP8sockaddrPj", "_ZN2nn6socket8RecvFromEiPvliP8sockaddrPj"},
        {"nn::socket::GetAddrInfo", "_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_",
         "_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_PvmPjj"},
        {"nn::socket::FreeAddrInfo", "_ZN2nn6socket12FreeAddrInfoEP8addrinfo", "_ZN2nn6socket12FreeAddrInfoEPv"},
    };
    for (const auto& r : rows) {
        const GuestFn exact = hostfn_override(r.mangled);
        ASSERT_NE(exact, nullptr) << r.mangled;
        EXPECT_EQ(hostfn_override(r.other), nullptr) << r.other;
        EXPECT_EQ(expect_by_name(r.key, {r.mangled, r.other}), exact) << r.key;
    }
}

}  // namespace
