// The movie functions known without their parameter types bind by name: other forms bind like
// the mangled rows, and the decoder initialisation with a work buffer (a void* after the decoder)
// is told from the form without one.
#include <gtest/gtest.h>

#include "core/hostfn.h"
#include "override_util.h"

namespace {

// Compares pointers only: an exact lookup of a known mangled name, an exact lookup of another
// parameter form of the same function, and a lookup by name that must lead both forms to one
// override. No decoder is created and no override runs, so a row needs nothing but its three
// strings. A last pair of by-name lookups, on initialisations cut off after the sizes, checks that
// the two VP9 entry points stay apart.
TEST(CodecByName, OtherFormsBindLikeTheMangledRows) {
    const struct {
        // The demangled name without its parameters. Where a second initialisation exists, the key
        // runs on through "void*", because that second parameter is what tells the two apart.
        const char* key;
        const char* mangled;  // an existing row
        const char* other;    // another form
    } rows[] = {
        // Initialisation with a work buffer, here with a count between the sizes and the formats.
        {"nn::codec::InitializeVp9Decoder(nn::codec::Vp9DecoderType*, void*",
         "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_"
         "24VideoDecoderOutputFormatE",
         "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmttiNS0_23VideoDecoderInputFormatENS0_"
         "24VideoDecoderOutputFormatE"},
        {"nn::codec::InitializeVp9Decoder",
         "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_"
         "24VideoDecoderOutputFormatE",
         "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEttii"},
        {"nn::codec::InitializeVp8Decoder(nn::codec::Vp8DecoderType*, void*",
         "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_"
         "24VideoDecoderOutputFormatE",
         "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmttii"},
        {"nn::codec::InitializeVp8Decoder",
         "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_"
         "24VideoDecoderOutputFormatE",
         "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEttii"},
        {"nn::codec::CalculateVp9DecoderWorkBuffer", "_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_tt",
         "_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_ttNS0_9CodecModeE"},
        {"nn::codec::InitializeH264Decoder",
         "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_"
         "24VideoDecoderOutputFormatE",
         "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmtti"},
        {"nn::codec::InitializeAv1Decoder",
         "_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_"
         "24VideoDecoderOutputFormatE",
         "_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEPvmtti"},
        {"nn::codec::SubmitVp9DecoderInputBuffer",
         "_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb",
         "_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmlb"},
        {"nn::codec::FinalizeVp8Decoder", "_ZN2nn5codec18FinalizeVp8DecoderEPNS0_14Vp8DecoderTypeE",
         "_ZN2nn5codec18FinalizeVp8DecoderEPv"},
        {"nn::codec::ReadDecoderOutputImageRgba",
         "_ZN2nn5codec26ReadDecoderOutputImageRgbaEPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmm",
         "_ZN2nn5codec26ReadDecoderOutputImageRgbaEPKNS0_25VideoDecoderImagePoolTypeEiiiiiPvmm"},
    };
    for (const auto& r : rows) {
        // The null check has to come first: were the known row missing, the comparison at the end
        // of the loop could be met by two nulls and prove nothing.
        const GuestFn exact = hostfn_override(r.mangled);
        ASSERT_NE(exact, nullptr) << r.mangled;
        // The other form must miss in the exact lookup. If it became a row of its own, the lookup
        // by name would no longer be what this table tests.
        EXPECT_EQ(hostfn_override(r.other), nullptr) << r.other;
        // Both forms have to give the pointer found above. For FinalizeVp8Decoder, the name ending
        // in Vp8DecoderTypeE and the one ending in a plain Pv (a void*) lead to the same function.
        EXPECT_EQ(expect_by_name(r.key, {r.mangled, r.other}), exact) << r.key;
    }
    // The two initialisations differ.
    EXPECT_NE(hostfn_override_by_name("_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmtt", nullptr),
              hostfn_override_by_name("_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEtt", nullptr));
}

}  // namespace
