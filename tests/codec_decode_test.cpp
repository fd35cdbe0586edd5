// The movie overrides, called with the guest main thread's register record as the game would call
// them (the sample game's SDK loaded for its system-event functions). Streams are VP8 and VP9
// encoded here by libvpx from synthetic frames (colour bars and a block showing the frame number):
// an odd size, a size change, a corrupt packet and an end-of-stream packet without data. Covers
// the buffer cycle and its generations, the hold limit and the submission-ready event, reads in
// RGBA and NV12 against the source, refused reads, native images, sync-point events, handles the
// host did not make or has finalised, and the fatal stop for H.264.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "services/codec.h"
#include "services/codec_pic.h"
#include "kern_util.h"
#include "override_util.h"
#include "run_util.h"

#include "../sample/movie_build.h"
#include "../sample/sample_game.h"

using namespace kt;

namespace {

// Runs the overrides against guest memory: fn_of finds a function by its demangled name, call
// loads the arguments into the guest main thread's record, and Movie holds one decoder with its
// pool. A buffer is registered, acquired and released; a submitted picture fills the oldest
// released buffer or is held until one is released. Tests that race a finalisation use host
// threads with register records of their own. The two flags are set by a comma expression during
// static initialisation, before a test can call setup(), and g_sample itself ends as 1.
const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

// One override under both of its names. The signature serves twice: fn_of searches by its
// beginning, and a test of its own checks that the symbol demangles to exactly this text.
struct Row {
    const char* sym;
    const char* sig;
};

// Adjacent string literals join, so DEC("9") becomes "nn::codec::Vp9DecoderType*" inside a
// signature. The macro is undefined again after the table.
#define DEC(v) "nn::codec::Vp" v "DecoderType*"
// Order matters where one name has two forms, because fn_of returns the first match. The
// initialisations with a work buffer stand before those without, so
// "nn::codec::InitializeVp9Decoder" gives the form with seven arguments that Movie passes. With
// the two rows swapped, the arguments would land on the wrong parameters.
const Row ROWS[] = {
    {"_ZN2nn5codec5video10InitializeEv", "nn::codec::video::Initialize()"},
    {"_ZN2nn5codec5video8FinalizeEv", "nn::codec::video::Finalize()"},
    {"_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE",
     "nn::codec::MakeDecodeImagePreference(unsigned short, unsigned short, nn::codec::VideoDecoderOutputFormat, "
     "nn::codec::CodecMode)"},
    {"_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj",
     "nn::codec::CalculateDecoderImagePoolBuffer(unsigned long*, unsigned long*, nn::codec::VideoDecoderImagePreference "
     "const&, unsigned int)"},
    {"_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEjNS0_9CodecModeE",
     "nn::codec::InitializeDecoderImagePool(nn::codec::VideoDecoderImagePoolType*, void*, unsigned long, "
     "nn::codec::VideoDecoderImagePreference const&, unsigned int, nn::codec::CodecMode)"},
    {"_ZN2nn5codec24FinalizeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeE",
     "nn::codec::FinalizeDecoderImagePool(nn::codec::VideoDecoderImagePoolType*)"},
    {"_ZN2nn5codec36GetDecoderImagePoolNativeImageHandleEPNS0_25VideoDecoderImagePoolTypeEj",
     "nn::codec::GetDecoderImagePoolNativeImageHandle(nn::codec::VideoDecoderImagePoolType*, unsigned int)"},
    {"_ZN2nn5codec26ReadDecoderOutputImageRgbaEPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmm",
     "nn::codec::ReadDecoderOutputImageRgba(nn::codec::VideoDecoderImagePoolType*, unsigned int, unsigned int, unsigned "
     "int, unsigned int, unsigned int, void*, unsigned long, unsigned long)"},
    {"_ZN2nn5codec26ReadDecoderOutputImageNv12EPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmmS3_mm",
     "nn::codec::ReadDecoderOutputImageNv12(nn::codec::VideoDecoderImagePoolType*, unsigned int, unsigned int, unsigned "
     "int, unsigned int, unsigned int, void*, unsigned long, unsigned long, void*, unsigned long, unsigned long)"},
    {"_ZN2nn5codec29CalculateVp8DecoderWorkBufferEPmS1_tt",
     "nn::codec::CalculateVp8DecoderWorkBuffer(unsigned long*, unsigned long*, unsigned short, unsigned short)"},
    {"_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_tt",
     "nn::codec::CalculateVp9DecoderWorkBuffer(unsigned long*, unsigned long*, unsigned short, unsigned short)"},
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeVp9Decoder(" DEC("9") ", void*, unsigned long, unsigned short, unsigned short, "
     "nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeVp9Decoder(" DEC("9") ", unsigned short, unsigned short, nn::codec::VideoDecoderInputFormat, "
     "nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeVp8Decoder(" DEC("8") ", void*, unsigned long, unsigned short, unsigned short, "
     "nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeVp8Decoder(" DEC("8") ", unsigned short, unsigned short, nn::codec::VideoDecoderInputFormat, "
     "nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE", "nn::codec::FinalizeVp9Decoder(" DEC("9") ")"},
    {"_ZN2nn5codec18FinalizeVp8DecoderEPNS0_14Vp8DecoderTypeE", "nn::codec::FinalizeVp8Decoder(" DEC("8") ")"},
    {"_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj",
     "nn::codec::RegisterVp9DecoderBuffer(" DEC("9") ", unsigned int, nn::codec::VideoDecoderImagePoolType*, unsigned int)"},
    {"_ZN2nn5codec24RegisterVp8DecoderBufferEPNS0_14Vp8DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj",
     "nn::codec::RegisterVp8DecoderBuffer(" DEC("8") ", unsigned int, nn::codec::VideoDecoderImagePoolType*, unsigned int)"},
    {"_ZN2nn5codec26UnregisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEj",
     "nn::codec::UnregisterVp9DecoderBuffer(" DEC("9") ", unsigned int)"},
    {"_ZN2nn5codec26UnregisterVp8DecoderBufferEPNS0_14Vp8DecoderTypeEj",
     "nn::codec::UnregisterVp8DecoderBuffer(" DEC("8") ", unsigned int)"},
    {"_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE", "nn::codec::StartVp9Decoder(" DEC("9") ")"},
    {"_ZN2nn5codec15StartVp8DecoderEPNS0_14Vp8DecoderTypeE", "nn::codec::StartVp8Decoder(" DEC("8") ")"},
    {"_ZN2nn5codec14StopVp9DecoderEPNS0_14Vp9DecoderTypeE", "nn::codec::StopVp9Decoder(" DEC("9") ")"},
    {"_ZN2nn5codec14StopVp8DecoderEPNS0_14Vp8DecoderTypeE", "nn::codec::StopVp8Decoder(" DEC("8") ")"},
    {"_ZN2nn5codec15FlushVp9DecoderEPNS0_14Vp9DecoderTypeE", "nn::codec::FlushVp9Decoder(" DEC("9") ")"},
    {"_ZN2nn5codec15FlushVp8DecoderEPNS0_14Vp8DecoderTypeE", "nn::codec::FlushVp8Decoder(" DEC("8") ")"},
    {"_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp9DecoderTypeE",
     "nn::codec::GetVp9DecoderSubmissionReadyEvent(nn::os::SystemEventType**, " DEC("9") ")"},
    {"_ZN2nn5codec33GetVp8DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp8DecoderTypeE",
     "nn::codec::GetVp8DecoderSubmissionReadyEvent(nn::os::SystemEventType**, " DEC("8") ")"},
    {"_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb",
     "nn::codec::SubmitVp9DecoderInputBuffer(unsigned long*, " DEC("9") ", void const*, unsigned long, nn::TimeSpan, bool)"},
    {"_ZN2nn5codec27SubmitVp8DecoderInputBufferEPmPNS0_14Vp8DecoderTypeEPKvmNS_8TimeSpanEb",
     "nn::codec::SubmitVp8DecoderInputBuffer(unsigned long*, " DEC("8") ", void const*, unsigned long, nn::TimeSpan, bool)"},
    {"_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE",
     "nn::codec::AcquireVp9DecoderOutputBuffer(unsigned int*, nn::gs::NativeSyncHandle*, " DEC("9") ")"},
    {"_ZN2nn5codec29AcquireVp8DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp8DecoderTypeE",
     "nn::codec::AcquireVp8DecoderOutputBuffer(unsigned int*, nn::gs::NativeSyncHandle*, " DEC("8") ")"},
    {"_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE",
     "nn::codec::ReleaseVp9DecoderOutputBuffer(" DEC("9") ", unsigned int, nn::gs::NativeSyncHandle)"},
    {"_ZN2nn5codec29ReleaseVp8DecoderOutputBufferEPNS0_14Vp8DecoderTypeEjNS_2gs16NativeSyncHandleE",
     "nn::codec::ReleaseVp8DecoderOutputBuffer(" DEC("8") ", unsigned int, nn::gs::NativeSyncHandle)"},
    {"_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj",
     "nn::codec::GetVp9DecoderOutputBufferProperties(unsigned short*, unsigned short*, unsigned short*, unsigned short*, "
     "nn::TimeSpan*, bool*, " DEC("9") ", unsigned int)"},
    {"_ZN2nn5codec35GetVp8DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp8DecoderTypeEj",
     "nn::codec::GetVp8DecoderOutputBufferProperties(unsigned short*, unsigned short*, unsigned short*, unsigned short*, "
     "nn::TimeSpan*, bool*, " DEC("8") ", unsigned int)"},
    {"_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeAv1Decoder(nn::codec::Av1DecoderType*, void*, unsigned long, unsigned short, unsigned short, "
     "nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeAv1Decoder(nn::codec::Av1DecoderType*, unsigned short, unsigned short, "
     "nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeH264Decoder(nn::codec::H264DecoderType*, void*, unsigned long, unsigned short, unsigned short, "
     "nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
     "nn::codec::InitializeH264Decoder(nn::codec::H264DecoderType*, unsigned short, unsigned short, "
     "nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)"},
    {"_ZN2nn2gs17TryWaitNativeSyncERKNS0_16NativeSyncHandleE", "nn::gs::TryWaitNativeSync(nn::gs::NativeSyncHandle const&)"},
    {"_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS0_18SyncPointEventTypeE",
     "nn::syncpt::sdk::CreateSyncPointEvent(nn::syncpt::SyncPointEventType*)"},
    {"_ZN2nn6syncpt3sdk25InitializeMultiWaitHolderEPNS_2os19MultiWaitHolderTypeEPNS0_18SyncPointEventTypeE",
     "nn::syncpt::sdk::InitializeMultiWaitHolder(nn::os::MultiWaitHolderType*, nn::syncpt::SyncPointEventType*)"},
    {"_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS0_18SyncPointEventTypeERKNS0_15SyncPointHandleE",
     "nn::syncpt::sdk::RequestSyncPointEvent(nn::syncpt::SyncPointEventType*, nn::syncpt::SyncPointHandle const&)"},
    {"_ZN2nn6syncpt3sdk20CancelSyncPointEventEPNS0_18SyncPointEventTypeE",
     "nn::syncpt::sdk::CancelSyncPointEvent(nn::syncpt::SyncPointEventType*)"},
    {"_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS0_18SyncPointEventTypeE",
     "nn::syncpt::sdk::DestroySyncPointEvent(nn::syncpt::SyncPointEventType*)"},
};
#undef DEC

// The row whose signature starts with the name (e.g. "nn::codec::StartVp9Decoder(").
GuestFn fn_of(const char* name) {
    const size_t n = strlen(name);
    // The "(" right after the name makes it a whole-name match. Reading sig[n] is within the
    // string, because an equal prefix shows that the signature has at least n characters.
    for (const Row& r : ROWS)
        if (strncmp(r.sig, name, n) == 0 && r.sig[n] == '(') return hostfn_override(r.sym);
    ADD_FAILURE() << "no row " << name;
    return nullptr;
}

// Turns a host pointer into the 64-bit value a guest register holds. The address is passed as it
// is, so overrides write straight into the test's variables; a null pointer becomes 0.
template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// Calls an override on the guest main thread with its own register record: up to eight
// arguments in x0.., the rest on the guest stack, x8 as given. x0 afterwards.
uint64_t call(const char* name, std::initializer_list<uint64_t> args, uint64_t x8 = 0) {
    const GuestFn fn = fn_of(name);
    if (!fn) return ~0ull;
    // With no row found, or until the override has run, the result is all ones, so a check for
    // success (0) fails instead of passing by accident.
    uint64_t r = ~0ull;
    on_main([&](Cpu* c) {
        // The whole register record is put back after the call, apart from x0, so the main thread
        // carries on as though only a return value had changed. Without this, the lowered sp and
        // the argument registers would leak into the next call.
        Cpu saved = *c;
        int i = 0;
        // Makes room for eight stack arguments of 8 bytes, so a call may have sixteen at most.
        // Moving by 64 also keeps the 16-byte stack alignment AArch64 asks for. The longest call
        // here, the NV12 read, has twelve: the last four go to sp+0, +8, +16 and +24.
        c->sp -= 64;
        for (uint64_t a : args) {
            if (i < 8) c->x[i] = a;
            else *(uint64_t*)(uintptr_t)(c->sp + 8 * (uint64_t)(i - 8)) = a;
            i++;
        }
        // AArch64 returns a structure larger than 16 bytes through the address in x8. The 24-byte
        // image preference comes back this way, which is why its callers pass the destination here
        // and not among the arguments.
        c->x[8] = x8;
        fn(c);
        r = c->x[0];
        saved.x[0] = r;
        *c = saved;
    });
    return r;
}

// Guest kernel memory, zeroed, so a new decoder or pool object starts with 0 in its first word,
// where the handle will stand. setup() runs first because the allocation may be the first thing a
// test does. A failed allocation is returned as null without being cleared.
uint8_t* kmem(uint64_t size, uint64_t align = 16) {
    setup();
    uint8_t* m = (uint8_t*)mem_kernel_alloc(size, align);
    if (m) memset(m, 0, size);
    return m;
}

// Reads the readable handle out of an SDK system event. The volatile access makes each call look
// at memory again, since the guest's functions write there through other pointers.
uint32_t readable_of(uint64_t ev) { return *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_READABLE); }

// One decoder with its pool, as the game would hold them.
struct Movie {
    int vp9;
    const char* v;  // "8" or "9"
    uint16_t w, h;
    // The first word of this object, and of the pool object below, holds the handle that the host
    // gave out; finalising sets it back to 0.
    uint8_t* dec;
    uint8_t* pool;
    // The pool's picture memory. Tests with native images look for the decoded pixels here, or
    // check that none arrived.
    uint8_t* mem;
    uint64_t mem_size;
    uint32_t pictures;
    // Accepted submissions so far, which is also the id the last accepted one must have returned.
    uint64_t submits = 0;

    // Puts the codec's digit into a function name, so one test body serves both codecs:
    // f("nn::codec::StartVp", "Decoder") gives "nn::codec::StartVp9Decoder" when v is "9".
    std::string f(const char* pre, const char* post) const { return std::string(pre) + v + post; }

    // Goes through the set-up in the order its results are needed: the preference gives the pool's
    // size, the size gives the memory, and the pool and decoder follow. Failures are reported with
    // EXPECT, since an ASSERT returns from its function and cannot be used in a constructor. There
    // is no destructor that finalises: a test calls finish() itself.
    Movie(int is_vp9, uint16_t w_, uint16_t h_, uint32_t n = 3, bool native = false)
        : vp9(is_vp9), v(is_vp9 ? "9" : "8"), w(w_), h(h_), pictures(n) {
        dec = kmem(512);
        pool = kmem(64);
        uint8_t pref[24];
        call("nn::codec::MakeDecodeImagePreference", {w, h, 0, 0}, p(pref));
        uint64_t size = 0, align = 0;
        EXPECT_EQ(0u, call("nn::codec::CalculateDecoderImagePoolBuffer", {p(&size), p(&align), p(pref), n}));
        mem_size = size;
        // The alignment is the one that the size calculation answers with, as FixedAnswers checks.
        mem = kmem(size, 16384);
        EXPECT_EQ(0u, call("nn::codec::InitializeDecoderImagePool", {p(pool), p(mem), size, p(pref), n, 0}));
        // Tests that look at the pool's memory ask for a native image before anything is decoded.
        // A handle of 0 would mean that the request was refused.
        if (native) {
            EXPECT_NE(0u, call("nn::codec::GetDecoderImagePoolNativeImageHandle", {p(pool), 0}));
        }
        // A null work buffer with a size of 4096 is accepted; 4096 is what the work buffer
        // calculation reports.
        EXPECT_EQ(0u, call(f("nn::codec::InitializeVp", "Decoder").c_str(), {p(dec), 0, 4096, w, h, 0, 0}));
    }
    // Undoes the constructor in reverse, the decoder before the pool its buffers name. The pool's
    // result is not checked, because one test has already finalised the pool by the time it gets
    // here.
    void finish() {
        EXPECT_EQ(0u, call(f("nn::codec::FinalizeVp", "Decoder").c_str(), {p(dec)}));
        call("nn::codec::FinalizeDecoderImagePool", {p(pool)});
    }
    // idx is the decoder's own number for the buffer and pidx the picture in the pool. They need
    // not agree: tests register buffer 5 on picture 0 and buffer 0 on picture 2.
    uint64_t reg(uint32_t idx, uint32_t pidx) {
        return call(f("nn::codec::RegisterVp", "DecoderBuffer").c_str(), {p(dec), idx, p(pool), pidx});
    }
    uint64_t unreg(uint32_t idx) { return call(f("nn::codec::UnregisterVp", "DecoderBuffer").c_str(), {p(dec), idx}); }
    uint64_t acquire(uint32_t* idx, CvSync* s) {
        return call(f("nn::codec::AcquireVp", "DecoderOutputBuffer").c_str(), {p(idx), p(s), p(dec)});
    }
    // A structure of 16 bytes passed by value travels in two registers on AArch64, so the handle
    // is split into two words and given as two arguments.
    void release(uint32_t idx, const CvSync& s) {
        uint64_t a[2];
        memcpy(a, &s, 16);
        call(f("nn::codec::ReleaseVp", "DecoderOutputBuffer").c_str(), {p(dec), idx, a[0], a[1]});
    }
    // An empty packet is passed as a null pointer with size 0, which together with eos is how a
    // stream ends without a last picture.
    uint64_t submit(const std::vector<uint8_t>& pkt, int64_t ts, bool eos = false) {
        uint64_t id = 0;
        const uint64_t r = call(f("nn::codec::SubmitVp", "DecoderInputBuffer").c_str(),
                                {p(&id), p(dec), pkt.empty() ? 0 : p(pkt.data()), pkt.size(), (uint64_t)ts, eos});
        // Ids count accepted submissions only, starting from 1. A refused one uses up no number:
        // after twelve accepted and one refused, the next accepted submission must get 13.
        if (r == 0) {
            EXPECT_EQ(id, ++submits);
        }
        return r;
    }
    // The starting values are ones the tests do not expect back, so a size or time the override
    // failed to write shows up. An end of stream without data, for example, must turn 9 and -1
    // into 0.
    struct Props {
        uint16_t w = 9, h = 9, w2 = 9, h2 = 9;
        int64_t ts = -1;
        bool eos = false;
        uint64_t r = 0;
    };
    Props props(uint32_t idx) {
        Props o;
        o.r = call(f("nn::codec::GetVp", "DecoderOutputBufferProperties").c_str(),
                   {p(&o.w), p(&o.h), p(&o.w2), p(&o.h2), p(&o.ts), p(&o.eos), p(dec), idx});
        return o;
    }
    // The submission-ready event lies inside the guest's decoder object, so its address is taken
    // from there without a call.
    uint64_t event() const { return p(dec) + CV_DEC_EVENT; }
};

// Gives 1 when the buffer's generation has been reached and 0 while it is still awaited; it does
// not block.
uint64_t trywait(const CvSync& s) { return call("nn::gs::TryWaitNativeSync", {p(&s)}); }

// Nine arguments, so the size is the one that goes on the guest stack. A caller that bypasses
// call() has to place it there itself, as the thread in FinalisationWhileAnotherThreadCalls does.
uint64_t read_rgba(uint8_t* pool, uint32_t i, uint32_t x, uint32_t y, uint32_t w, uint32_t h, void* dst, uint64_t stride,
                   uint64_t size) {
    return call("nn::codec::ReadDecoderOutputImageRgba", {p(pool), i, x, y, w, h, p(dst), stride, size});
}

// y of the picture area is fixed at 0. Only x can be varied, and it comes last so that ordinary
// reads can leave it out.
uint64_t read_nv12(uint8_t* pool, uint32_t i, uint32_t w, uint32_t h, void* y, uint64_t ys, uint64_t ysize, void* uv,
                   uint64_t uvs, uint64_t uvsize, uint32_t x = 0) {
    return call("nn::codec::ReadDecoderOutputImageNv12", {p(pool), i, x, 0, w, h, p(y), ys, ysize, p(uv), uvs, uvsize});
}

// Expects one packet per frame, so stream[k] is the picture showing the number first + k. The
// encoding is lossless, which is what lets the tests compare pixels with the source within a
// margin of 2. Each call is an encoding of its own, so two results can be joined to make a stream
// that restarts or changes size.
std::vector<std::vector<uint8_t>> encode(int vp9, uint32_t w, uint32_t h, uint32_t frames, uint32_t first = 0) {
    MovieEncode e;
    e.vp9 = vp9;
    e.w = w;
    e.h = h;
    e.frames = frames;
    e.first = first;
    e.lossless = 1;
    std::vector<std::vector<uint8_t>> s = movie_encode(e);
    EXPECT_EQ(s.size(), frames);
    return s;
}

// RGBA of the synthetic source at a pixel, through the same matrix the read uses.
void source_rgba(uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t n, uint8_t out[4]) {
    uint8_t yuv[3];
    movie_yuv_at(w, x, y, n, yuv);
    // Three single bytes act as the planes of a 1x1 picture. The pixel keeps its own chroma this
    // way, where a larger 4:2:0 picture would share it with its neighbours.
    CvPic pic{1, 1, CV_CS_UNKNOWN, 0, {&yuv[0], &yuv[1], &yuv[2]}, {1, 1, 1}};
    uint8_t px[4];
    to_rgba(&pic, px, 1, 1, 4);
    (void)h;
    memcpy(out, px, 4);
}

// Pixels away from bar and cell edges, where 4:2:0 and the codec keep the source's colour.
std::vector<std::pair<uint32_t, uint32_t>> probe_points(uint32_t w, uint32_t h) {
    std::vector<std::pair<uint32_t, uint32_t>> pts;
    for (uint32_t k = 0; k < 8; k++) pts.push_back({k * MOVIE_CELL + MOVIE_CELL / 2, MOVIE_CELL / 2});
    // Centres of the eight bars, at (2b + 1) / 16 of the width. For a width of 321, bar 0 gives x
    // = 321 / 16 = 20 and bar 7 gives 4815 / 16 = 300. With two rows per bar and the eight cell
    // centres above, 24 points are compared.
    for (uint32_t b = 0; b < 8; b++)
        for (uint32_t y : {h / 2, h - 3}) pts.push_back({(uint32_t)(((uint64_t)2 * b + 1) * w / 16), y});
    return pts;
}

// The parameter is 0 for VP8 and 1 for VP9, and goes unchanged to encode() and Movie.
class Codec : public testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(g_sample); }
};

TEST(CodecRows, NamesDemangleToTheirSignatures) {
    for (const Row& r : ROWS) expect_override_row(r.sym, r.sig);
}

TEST(CodecRows, FixedAnswers) {
    uint64_t size = 0, align = 0;
    uint8_t pref[24];
    // Filled with a pattern so that a byte left unwritten shows. All 24 bytes are compared, so the
    // last eight, which the initialiser of the expected array leaves at zero, must have been
    // written as zeros too.
    memset(pref, 0xEE, sizeof pref);
    call("nn::codec::MakeDecodeImagePreference", {1920, 1080, 5, 2}, p(pref));
    const uint8_t want[24] = {0x80, 0x07, 0x38, 0x04, 5, 0, 0, 0, 2, 0, 0, 0, 0x44, 0x6D, 0x43, 0x56};
    EXPECT_EQ(0, memcmp(pref, want, 24));
    EXPECT_EQ(0u, call("nn::codec::CalculateDecoderImagePoolBuffer", {p(&size), p(&align), p(pref), 3}));
    // Three pictures of 8306688 bytes, and one picture is 507 x 16384, so every picture in the
    // pool starts on the alignment.
    EXPECT_EQ(24920064u, size);
    EXPECT_EQ(16384u, align);
    EXPECT_EQ(0u, call("nn::codec::CalculateDecoderImagePoolBuffer", {p(&size), p(&align), p(pref), 0}));
    EXPECT_EQ(8306688u, size) << "no pictures counts as one";
    for (const char* w : {"nn::codec::CalculateVp8DecoderWorkBuffer", "nn::codec::CalculateVp9DecoderWorkBuffer"}) {
        // Cleared for each codec, so the VP9 answers cannot pass on what the VP8 call left behind.
        size = align = 0;
        EXPECT_EQ(0u, call(w, {p(&size), p(&align), 640, 480}));
        EXPECT_EQ(4096u, size);
        EXPECT_EQ(4096u, align);
    }
    EXPECT_EQ(0u, call("nn::codec::video::Initialize", {}));
    EXPECT_EQ(0u, call("nn::codec::video::Finalize", {}));
}

// The whole cycle on an odd size: register, acquire at once, release, submit, acquire the
// filled buffer, properties, RGBA and NV12 against the source.
TEST_P(Codec, DecodesThroughTheBufferCycle) {
    const uint32_t W = 321, H = 241, N = 5;
    // The numbers start at 40, so a picture that reads back as 40 + k cannot be confused with a
    // buffer index or a loop count.
    const auto stream = encode(GetParam(), W, H, N, 40);
    Movie m(GetParam(), W, H);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(0u, m.reg(i, i));
    EXPECT_EQ(0u, call(m.f("nn::codec::StartVp", "Decoder").c_str(), {p(m.dec)}));
    // Registered buffers can be acquired before anything is decoded, in the order of their
    // registration and with generation 0. Releasing them is what queues them to be filled, so the
    // loop below needs this round first.
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t idx = 99;
        CvSync s{};
        ASSERT_EQ(0u, m.acquire(&idx, &s));
        EXPECT_EQ(idx, i);
        EXPECT_EQ(s.magic, CV_SYNC_MAGIC);
        EXPECT_EQ(s.gen, 0u);
        EXPECT_EQ(CV_NOTHING, m.props(idx).r) << "not filled yet";
        m.release(idx, s);
    }
    std::vector<uint8_t> rgba((size_t)W * H * 4), nv12((size_t)W * H * 3 / 2);
    for (uint32_t k = 0; k < N; k++) {
        // A released buffer is waiting, so the picture is decoded and placed during this call and
        // the acquisition right after it finds the buffer filled.
        ASSERT_EQ(0u, m.submit(stream[k], 1000 * k));
        uint32_t idx = 99;
        CvSync s{};
        ASSERT_EQ(0u, m.acquire(&idx, &s));
        EXPECT_EQ(idx, k % 3);
        // Three buffers take turns, and a buffer's generation grows by one each time it is
        // acquired. Pictures 0 to 2 come in buffers 0 to 2 with generation 1; picture 3 comes in
        // buffer 0 with generation 1 + 3 / 3 = 2.
        EXPECT_EQ(s.gen, 1u + k / 3);
        EXPECT_EQ(1u, trywait(s));
        const Movie::Props pr = m.props(idx);
        ASSERT_EQ(0u, pr.r);
        EXPECT_EQ(pr.w, W);
        EXPECT_EQ(pr.h, H);
        EXPECT_EQ(pr.w2, W);
        EXPECT_EQ(pr.h2, H);
        EXPECT_EQ(pr.ts, 1000 * k);
        EXPECT_FALSE(pr.eos);
        ASSERT_EQ(0u, read_rgba(m.pool, idx, 0, 0, W, H, rgba.data(), W * 4, rgba.size()));
        ASSERT_EQ(0u, read_nv12(m.pool, idx, W, H, nv12.data(), W, (uint64_t)W * H, nv12.data() + (size_t)W * H, W,
                                (uint64_t)W * H / 2));
        EXPECT_EQ(movie_number_rgba(rgba.data(), W * 4), 40 + k);
        for (auto [x, y] : probe_points(W, H)) {
            uint8_t want[4], yuv[3];
            source_rgba(W, H, x, y, 40 + k, want);
            const uint8_t* got = &rgba[((size_t)y * W + x) * 4];
            for (int c = 0; c < 4; c++) EXPECT_NEAR(got[c], want[c], 2) << x << "," << y << " channel " << c;
            movie_yuv_at(W, x, y, 40 + k, yuv);
            EXPECT_NEAR(nv12[(size_t)y * W + x], yuv[0], 2) << x << "," << y;
            // Chroma follows the luma plane at half resolution, with U and V side by side. For x =
            // 20 and y = 120 the pair is in chroma row 60 at byte 20; (x / 2) * 2 would round an
            // odd x down to the start of its pair.
            const uint8_t* uv = &nv12[(size_t)W * H + (size_t)(y / 2) * W + (x / 2) * 2];
            EXPECT_NEAR(uv[0], yuv[1], 2) << x << "," << y;
            EXPECT_NEAR(uv[1], yuv[2], 2) << x << "," << y;
        }
        // NV12 into two separate areas gives the same bytes.
        std::vector<uint8_t> y2((size_t)W * H), uv2((size_t)W * H / 2);
        ASSERT_EQ(0u, read_nv12(m.pool, idx, W, H, y2.data(), W, y2.size(), uv2.data(), W, uv2.size()));
        EXPECT_EQ(0, memcmp(y2.data(), nv12.data(), y2.size()));
        EXPECT_EQ(0, memcmp(uv2.data(), nv12.data() + y2.size(), uv2.size()));
        // Puts the buffer at the end of the fill queue. Without it no released buffer would be
        // left after three pictures, and the fourth would be held.
        m.release(idx, s);
    }
    m.finish();
}

TEST_P(Codec, GenerationsAreReachedWhenFilled) {
    const auto stream = encode(GetParam(), 128, 64, 2);
    Movie m(GetParam(), 128, 64);
    // Buffer number 5 with nothing registered below it: the index is the caller's choice and comes
    // back unchanged from the acquisition.
    ASSERT_EQ(0u, m.reg(5, 0));
    uint32_t idx;
    CvSync s0{}, s1{};
    ASSERT_EQ(0u, m.acquire(&idx, &s0));
    EXPECT_EQ(idx, 5u);
    EXPECT_EQ(1u, trywait(s0)) << "a fresh buffer's generation 0 is reached at once";
    m.release(idx, s0);
    // The second acquisition promises generation 1 although no picture has filled the buffer yet.
    // The handle counts as not reached until a submission fills it.
    ASSERT_EQ(0u, m.acquire(&idx, &s1));
    EXPECT_EQ(s1.gen, 1u);
    EXPECT_EQ(0u, trywait(s1));

    // A sync-point event armed for it fires on the drain that fills it.
    uint8_t* spt = kmem(CV_SPT_SIZE);
    EXPECT_EQ(0u, call("nn::syncpt::sdk::CreateSyncPointEvent", {p(spt)}));
    EXPECT_EQ(CV_SYNC_MAGIC, *(uint32_t*)(spt + CV_SPT_HOST));
    uint8_t holder[16] = {};
    call("nn::syncpt::sdk::InitializeMultiWaitHolder", {p(holder), p(spt)});
    EXPECT_EQ(p(spt), *(uint64_t*)holder) << "the SDK's holder names the event";
    // The event is armed while generation 1 is still awaited, so the poll below times out. The
    // submission then signals and disarms it within the call, with no other thread involved.
    call("nn::syncpt::sdk::RequestSyncPointEvent", {p(spt), p(&s1)});
    EXPECT_EQ(1u, *(uint32_t*)(spt + CV_SPT_HOST + 4)) << "armed";
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(p(spt))));
    ASSERT_EQ(0u, m.submit(stream[0], 0));
    EXPECT_EQ(0u, poll(readable_of(p(spt))));
    EXPECT_EQ(0u, *(uint32_t*)(spt + CV_SPT_HOST + 4)) << "disarmed";
    EXPECT_EQ(1u, trywait(s1));
    // Already reached: signalled at the request.
    call("nn::syncpt::sdk::RequestSyncPointEvent", {p(spt), p(&s1)});
    EXPECT_EQ(0u, poll(readable_of(p(spt))));
    // Cancelled: cleared and not fired by the next fill.
    m.release(idx, s1);
    CvSync s2{};
    ASSERT_EQ(0u, m.acquire(&idx, &s2));
    EXPECT_EQ(s2.gen, 2u);
    call("nn::syncpt::sdk::RequestSyncPointEvent", {p(spt), p(&s2)});
    call("nn::syncpt::sdk::CancelSyncPointEvent", {p(spt)});
    ASSERT_EQ(0u, m.submit(stream[1], 1));
    // The cancelled event stays quiet although the generation it had been armed for is reached, as
    // the next check shows.
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(p(spt))));
    EXPECT_EQ(1u, trywait(s2));
    // The handle is read before the destruction, so that the poll below can ask for the old handle
    // itself and must be told that it no longer exists.
    const uint32_t h = readable_of(p(spt));
    call("nn::syncpt::sdk::DestroySyncPointEvent", {p(spt)});
    EXPECT_EQ(0u, *(uint32_t*)(spt + CV_SPT_HOST));
    EXPECT_EQ(KERN_ERR_HANDLE, poll(h)) << "the SDK destroyed the event";
    m.finish();
}

TEST_P(Codec, TwelveHeldPicturesRefuseASubmission) {
    const auto stream = encode(GetParam(), 128, 64, 14);
    Movie m(GetParam(), 128, 64);
    ASSERT_EQ(0u, m.reg(0, 0));
    EXPECT_EQ(0u, poll(readable_of(m.event()))) << "signalled at creation";
    // Buffer 0 is registered but not released, so no picture has anywhere to go and each
    // submission adds one to those held.
    for (uint32_t k = 0; k < 12; k++) {
        ASSERT_EQ(0u, m.submit(stream[k], k)) << k;
        // The event follows "more than 3 held".
        EXPECT_EQ(k + 1 > 3 ? KERN_ERR_TIMEOUT : 0u, poll(readable_of(m.event()))) << k;
    }
    call(m.f("nn::codec::StartVp", "Decoder").c_str(), {p(m.dec)});
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(m.event()))) << "Start signals only with at most 3 held";
    // Signalled by hand, then cleared by the refused submission, which changes nothing else.
    kern_signal_system_event(m.event());
    EXPECT_EQ(CV_HELD_FULL, m.submit(stream[12], 12));
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(m.event())));
    // Releases drain the oldest pictures first.
    uint32_t idx;
    CvSync s{};
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    // Each release hands the buffer over to the oldest held picture at once, so the times come out
    // as 0 to 8. Nine releases bring the twelve held pictures down to three, the point where the
    // event is signalled again.
    for (uint32_t k = 0; k < 9; k++) {
        m.release(idx, s);
        ASSERT_EQ(0u, m.acquire(&idx, &s));
        EXPECT_EQ(m.props(idx).ts, (int64_t)k);
    }
    EXPECT_EQ(0u, poll(readable_of(m.event()))) << "3 held after draining from more than 3";
    // The packet that was refused before is submitted again and accepted, so the refusal left the
    // decoder's place in the stream where it was.
    EXPECT_EQ(0u, m.submit(stream[12], 12));
    // Stop drops what is held and signals.
    call(m.f("nn::codec::StopVp", "Decoder").c_str(), {p(m.dec)});
    EXPECT_EQ(0u, poll(readable_of(m.event())));
    // The buffer goes to the fill queue, but Stop has dropped the pictures, so it stays unfilled
    // and its properties answer that there is nothing.
    m.release(idx, s);
    EXPECT_EQ(CV_NOTHING, m.props(idx).r) << "nothing was held to fill it";
    m.finish();
}

TEST_P(Codec, EndOfStreamWithoutDataMarksTheNextFilledBuffer) {
    const auto stream = encode(GetParam(), 128, 64, 2);
    Movie m(GetParam(), 128, 64);
    ASSERT_EQ(0u, m.reg(0, 0));
    uint32_t idx;
    CvSync s{};
    // The buffer is kept while both submissions are made, so the picture and the empty
    // end-of-stream packet are both held and are handed out in that order by the two releases
    // below.
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    ASSERT_EQ(0u, m.submit(stream[0], 7));
    ASSERT_EQ(0u, m.submit({}, 0, true));
    m.release(idx, s);  // takes the picture
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    Movie::Props pr = m.props(idx);
    EXPECT_EQ(pr.w, 128);
    EXPECT_FALSE(pr.eos);
    // The log line for the end of the stream is written when a buffer takes the end, not when the
    // end is submitted, so it is this release that has to be captured.
    std::string err = stderr_of([&] { m.release(idx, s); });  // takes the end of stream
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    pr = m.props(idx);
    ASSERT_EQ(0u, pr.r);
    EXPECT_EQ(pr.w, 0);
    EXPECT_EQ(pr.h, 0);
    EXPECT_EQ(pr.ts, 0);
    EXPECT_TRUE(pr.eos);
    EXPECT_NE(err.find(std::string("codec: VP") + m.v + " decoder "), std::string::npos) << err;
    EXPECT_NE(err.find(": end of stream after 1 pictures"), std::string::npos) << err;
    // With data, the packet's own picture carries the end.
    m.release(idx, s);
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    // The buffer was released and acquired again just before this, so the submission fills it
    // while the caller already has it. The properties can therefore be read without a further
    // acquisition.
    ASSERT_EQ(0u, m.submit(stream[1], 9, true));
    pr = m.props(idx);
    EXPECT_EQ(pr.w, 128);
    EXPECT_TRUE(pr.eos);
    m.finish();
}

// After a corrupt packet a VP9 decoder waits for the next key frame, so the stream goes on with
// one (frames 1 and 2 of a second encoding).
TEST_P(Codec, CorruptPacketIsLoggedAndTheStreamGoesOn) {
    auto stream = encode(GetParam(), 128, 64, 1);
    const auto rest = encode(GetParam(), 128, 64, 2, 1);
    stream.insert(stream.end(), rest.begin(), rest.end());
    Movie m(GetParam(), 128, 64);
    ASSERT_EQ(0u, m.reg(0, 0));
    uint32_t idx;
    CvSync s{};
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    ASSERT_EQ(0u, m.submit(stream[0], 0));
    m.release(idx, s);
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    const std::vector<uint8_t> junk(64, 0);
    // A corrupt packet still answers 0 and uses up a submission id; the failure is visible only in
    // the log and in the picture that does not come.
    const std::string err = stderr_of([&] { EXPECT_EQ(0u, m.submit(junk, 1)); });
    EXPECT_NE(err.find(std::string("[RED] codec: VP") + m.v + ": "), std::string::npos) << err;
    m.release(idx, s);
    EXPECT_EQ(CV_NOTHING, m.props(idx).r) << "the corrupt packet gave no picture";
    // The buffer released above is still waiting, so the first picture of the second encoding
    // fills it. Its time of 2 and the number 1 read from its pixels show that the junk left
    // nothing in between.
    ASSERT_EQ(0u, m.submit(stream[1], 2));
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    EXPECT_EQ(m.props(idx).ts, 2);
    std::vector<uint8_t> rgba(128 * 64 * 4);
    ASSERT_EQ(0u, read_rgba(m.pool, 0, 0, 0, 128, 64, rgba.data(), 512, rgba.size()));
    EXPECT_EQ(movie_number_rgba(rgba.data(), 512), 1u);
    m.release(idx, s);
    ASSERT_EQ(0u, m.submit(stream[2], 3));
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    EXPECT_EQ(m.props(idx).ts, 3);
    ASSERT_EQ(0u, read_rgba(m.pool, 0, 0, 0, 128, 64, rgba.data(), 512, rgba.size()));
    EXPECT_EQ(movie_number_rgba(rgba.data(), 512), 2u);
    m.finish();
}

TEST_P(Codec, SizeChangeMidStream) {
    auto stream = encode(GetParam(), 321, 241, 2);
    // The second encoding goes on with numbers 2 and 3 at the smaller size, so the number read
    // from a picture equals k across the change.
    const auto second = encode(GetParam(), 176, 144, 2, 2);
    stream.insert(stream.end(), second.begin(), second.end());
    Movie m(GetParam(), 321, 241, 1);
    ASSERT_EQ(0u, m.reg(0, 0));
    uint32_t idx;
    CvSync s{};
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    const uint16_t want_w[] = {321, 321, 176, 176}, want_h[] = {241, 241, 144, 144};
    std::vector<uint8_t> rgba(321 * 241 * 4);
    for (uint32_t k = 0; k < 4; k++) {
        m.release(idx, s);
        ASSERT_EQ(0u, m.submit(stream[k], k));
        ASSERT_EQ(0u, m.acquire(&idx, &s));
        const Movie::Props pr = m.props(idx);
        EXPECT_EQ(pr.w, want_w[k]) << k;
        EXPECT_EQ(pr.h, want_h[k]) << k;
        // The read asks for the pool's full size even when the picture has become smaller; it
        // succeeds, and the area outside the picture is filled in.
        ASSERT_EQ(0u, read_rgba(m.pool, 0, 0, 0, 321, 241, rgba.data(), 321 * 4, rgba.size()));
        EXPECT_EQ(movie_number_rgba(rgba.data(), 321 * 4), k);
        if (k >= 2) {
            // The offset is that of the last pixel, (320, 240), which lies outside a 176x144
            // picture. It must be opaque black, not what remained of the larger picture.
            EXPECT_EQ(0, memcmp(&rgba[(240 * 321 + 320) * 4], "\0\0\0\xff", 4)) << "black past the picture";
        }
    }
    m.finish();
}

INSTANTIATE_TEST_SUITE_P(Vp8AndVp9, Codec, testing::Values(0, 1), [](const testing::TestParamInfo<int>& i) {
    return i.param ? std::string("Vp9") : std::string("Vp8");
});

// A refused read answers 0 just like a successful one, so the refusal can be seen only in a
// destination that keeps its 0xAB pattern.
TEST(CodecReads, RefusedReadsWriteNothing) {
    Movie m(1, 64, 32);
    std::vector<uint8_t> buf(1 << 16, 0xAB);
    struct Case {
        uint32_t x, y, w, h;
        uint64_t stride, size;
    };
    // A read needs 4w + stride x (h - 1) bytes. For 16x16 with stride 64 that is 1024, so 64 * 15
    // + 63 = 1023 is one short. In the overflow rows an unchecked sum would look small enough: 4 x
    // 2^62 wraps to 0 and leaves 64, and a stride of 2^64 - 11 plus 64 wraps to 53, both below
    // 4096.
    const Case rgba[] = {
        {8, 0, 16, 16, 64, 4096},                       // x not 0
        {0, 1, 16, 16, 64, 4096},                       // y not 0
        {0, 0, 16, 16, 60, 4096},                       // stride below 4w
        {0, 0, 16, 16, 64, 64 * 15 + 63},               // one byte short
        {0, 0, 16, 0, 64, 4096},                        // no rows: 4w + stride x (0 - 1) cannot be computed
        {0, 0, 16, 5, 1ull << 62, 4096},                // stride x (h - 1) overflows
        {0, 0, 16, 2, ~0ull - 10, 4096},                // the sum overflows
    };
    for (const Case& k : rgba) {
        EXPECT_EQ(0u, read_rgba(m.pool, 0, k.x, k.y, k.w, k.h, buf.data(), k.stride, k.size));
        for (uint8_t b : buf) ASSERT_EQ(b, 0xAB) << k.x << " " << k.h << " " << k.stride;
    }
    struct Nv {
        uint32_t x, w, h;
        uint64_t ys, ysize, uvs, uvsize;
    };
    // A 16x16 read needs 256 bytes of luma and 128 of chroma. The rows with a wrong stride are
    // given larger sizes to match, so that the stride alone is the reason for the refusal.
    const Nv nv[] = {
        {8, 16, 16, 16, 256, 16, 128},  // x not 0
        {0, 16, 16, 32, 512, 16, 128},  // luma stride not w
        {0, 16, 16, 16, 256, 32, 256},  // chroma stride not w
        {0, 16, 16, 16, 255, 16, 128},  // luma short
        {0, 16, 16, 16, 256, 16, 127},  // chroma short
    };
    for (const Nv& k : nv) {
        EXPECT_EQ(0u, read_nv12(m.pool, 0, k.w, k.h, buf.data(), k.ys, k.ysize, buf.data() + 1024, k.uvs, k.uvsize, k.x));
        for (uint8_t b : buf) ASSERT_EQ(b, 0xAB) << k.x << " " << k.ys << " " << k.uvs;
    }
    m.finish();
}

TEST(CodecReads, PicturesNotDecodedYetReadAsBlack) {
    Movie m(1, 64, 32, 2);
    for (uint32_t i : {0u, 1u, 2u, 1000u}) {  // 2 and 1000 are past the pool's count
        // The 16 extra bytes are not part of the size passed in; the first of them must keep its
        // pattern.
        std::vector<uint8_t> rgba(64 * 32 * 4 + 16, 0xAB);
        EXPECT_EQ(0u, read_rgba(m.pool, i, 0, 0, 64, 32, rgba.data(), 256, 64 * 32 * 4));
        // Before anything is decoded even the alpha is 0, unlike the opaque black that surrounds a
        // picture smaller than the read.
        for (size_t k = 0; k < 64 * 32 * 4; k++) ASSERT_EQ(rgba[k], 0) << i << " " << k;
        EXPECT_EQ(rgba[64 * 32 * 4], 0xAB);
        std::vector<uint8_t> nv(64 * 48, 0xAB);
        EXPECT_EQ(0u, read_nv12(m.pool, i, 64, 32, nv.data(), 64, 2048, nv.data() + 2048, 64, 1024));
        // The first 2048 bytes are the 64x32 luma plane and the rest is chroma. Black in
        // limited-range YUV is luma 16 with both chroma values at 128, not zeros.
        for (size_t k = 0; k < nv.size(); k++) ASSERT_EQ(nv[k], k < 2048 ? 16 : 128) << i << " " << k;
    }
    m.finish();
}

TEST(CodecReads, NativeImagesLandInThePoolsMemory) {
    const auto stream = encode(1, 130, 40, 1, 9);
    Movie m(1, 130, 40, 3, true);
    EXPECT_EQ(0u, call("nn::codec::GetDecoderImagePoolNativeImageHandle", {p(m.pool), 3})) << "past the count";
    const uint64_t h2 = call("nn::codec::GetDecoderImagePoolNativeImageHandle", {p(m.pool), 2});
    // The low byte of a native handle is the picture's index and the bits above it must not be 0,
    // so that even the handle of picture 0 differs from the 0 of a refusal.
    EXPECT_EQ(h2 & 0xFF, 2u);
    EXPECT_NE(h2 >> 8, 0u);
    // Buffer 0 is placed on pool picture 2, so a write that went by the buffer's index would land
    // in picture 0 and be caught below.
    ASSERT_EQ(0u, m.reg(0, 2));
    uint32_t idx;
    CvSync s{};
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    m.release(idx, s);
    ASSERT_EQ(0u, m.submit(stream[0], 0));
    const uint64_t one = native_size(130, 40), stride = native_stride(130);
    // 130 pixels take 520 bytes, so a row of 576 ends in 56 bytes of padding.
    EXPECT_EQ(stride, 576u);
    // The pictures lie one after another in the pool's memory, so picture 2 begins after two whole
    // picture sizes.
    const uint8_t* pic = m.mem + 2 * one;
    EXPECT_EQ(movie_number_rgba(pic, stride), 9u);
    for (uint64_t k = 0; k < 2 * one; k++) ASSERT_EQ(m.mem[k], 0) << "pictures 0 and 1 untouched at " << k;
    // Byte 4 * 129 + 3 is the alpha of the first row's last pixel. Byte 520, looked at next, is
    // the first one of the padding.
    EXPECT_EQ(pic[4 * 129 + 3], 255);
    EXPECT_EQ(pic[4 * 130], 0) << "the row's padding is not written";
    m.finish();
}

// A decoder keeps two orders, the buffers that can be acquired and the buffers waiting to be
// filled, and a release appends to both. Taking a buffer out of the middle has to close the gap in
// both of them without changing the order of the others.
TEST(CodecQueues, UnregisterCompactsBothQueuesInOrder) {
    const auto stream = encode(1, 64, 32, 3);
    Movie m(1, 64, 32, 4);
    for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(0u, m.reg(i, i));
    uint32_t idx;
    CvSync s{};
    // Take all four, release 3, 1, 2, 0: both queues hold 3 1 2 0.
    for (int i = 0; i < 4; i++) ASSERT_EQ(0u, m.acquire(&idx, &s));
    // The loop above keeps only the last handle, so these are built by hand with generation 0, the
    // one a first acquisition gives.
    for (uint32_t i : {3u, 1u, 2u, 0u}) m.release(i, CvSync{CV_SYNC_MAGIC, 1, i, 0});
    EXPECT_EQ(0u, m.unreg(1));
    EXPECT_EQ(CV_BAD_HANDLE, m.unreg(32));
    // The acquirable queue is 3 2 0; the fill queue fills 3, then 2, then 0.
    for (uint32_t k = 0; k < 3; k++) ASSERT_EQ(0u, m.submit(stream[k], k));
    // Both queues held 3 1 2 0 and lost the 1. Checking the time along with the index shows that
    // they still agree: picture 0 went to buffer 3, picture 1 to buffer 2 and picture 2 to buffer
    // 0.
    const uint32_t order[] = {3, 2, 0};
    for (uint32_t k = 0; k < 3; k++) {
        ASSERT_EQ(0u, m.acquire(&idx, &s));
        EXPECT_EQ(idx, order[k]);
        EXPECT_EQ(m.props(idx).ts, (int64_t)k) << idx;
    }
    EXPECT_EQ(CV_NOTHING, m.acquire(&idx, &s));
    EXPECT_EQ(CV_NOTHING, m.props(1).r) << "unregistered";
    // Releasing an unregistered buffer is logged and ignored.
    const std::string err = stderr_of([&] { m.release(1, s); });
    EXPECT_NE(err.find("[RED] codec: Release\u2026DecoderOutputBuffer index 1"), std::string::npos) << err;
    EXPECT_EQ(CV_NOTHING, m.acquire(&idx, &s));
    m.finish();
}

TEST(CodecSync, HandlesTheHostDidNotMakeCountAsReached) {
    CvSync zero{};
    std::string err = stderr_of([&] { EXPECT_EQ(1u, trywait(zero)); });
    EXPECT_EQ(err.find("sync handle the host did not make"), std::string::npos) << "all zero is quiet";
    // These carry the host's mark but a decoder or buffer number with nothing behind it. They must
    // count as reached, as a game waiting for them would otherwise wait for ever.
    const CvSync outside[] = {{CV_SYNC_MAGIC, 0, 0, 1}, {CV_SYNC_MAGIC, 17, 0, 1}, {CV_SYNC_MAGIC, 16, 0, 1},
                              {CV_SYNC_MAGIC, 1, 32, 1}};
    for (const CvSync& s : outside) EXPECT_EQ(1u, trywait(s)) << s.dec << " " << s.idx;
    const CvSync foreign{0x1234, 1, 0, 5};
    // Two calls, one line. The log is written once per process, so a test that passed a foreign
    // handle earlier in the same process would leave this capture without its line.
    err = stderr_of([&] {
        EXPECT_EQ(1u, trywait(foreign));
        EXPECT_EQ(1u, trywait(foreign));
    });
    const std::string line = "[RED] codec: a sync handle the host did not make (0x1234): signalled";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "once per process";
}

// Handles that are not the host's, and handles of finalised decoders and pools, kept by the game.
TEST(CodecHandles, BadAndFinalisedHandlesAreRefused) {
    Movie m(1, 64, 32);
    // Taken before the finalisation, which clears the first word of both objects. They stand for
    // copies of the handles that a game still has.
    const uint64_t dec_handle = *(uint64_t*)m.dec, pool_handle = *(uint64_t*)m.pool;
    EXPECT_NE(dec_handle, 0u);
    m.finish();
    EXPECT_EQ(0u, *(uint64_t*)m.dec);
    EXPECT_EQ(0u, *(uint64_t*)m.pool);
    uint8_t* junk = kmem(512);
    // The junk object's first word is the address of this variable. A host that used the word as a
    // pointer would reach real memory, and the check near the end of the test shows that the value
    // was not changed.
    uint64_t stack_word = 0x1234;
    *(uint64_t*)junk = p(&stack_word);
    uint8_t* old_dec = kmem(512);
    uint8_t* old_pool = kmem(64);
    *(uint64_t*)old_dec = dec_handle;
    *(uint64_t*)old_pool = pool_handle;
    // Three kinds of bad decoder are tried with both codecs: a word that was not given out as a
    // handle, the handle of a finalised decoder, and a null object, which has no first word to
    // read.
    for (uint8_t* d : {junk, old_dec, (uint8_t*)nullptr}) {
        for (const char* v : {"8", "9"}) {
            const std::string V = v;
            SCOPED_TRACE(V + (d == junk ? " junk" : d ? " finalised" : " null"));
            uint64_t id = 0, ev = 7;
            uint32_t idx = 0;
            CvSync s{};
            uint16_t w;
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::RegisterVp" + V + "DecoderBuffer").c_str(), {p(d), 0, p(old_pool), 0}));
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::UnregisterVp" + V + "DecoderBuffer").c_str(), {p(d), 0}));
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::StartVp" + V + "Decoder").c_str(), {p(d)}));
            // Stop and Flush leave 0 in x0 for a bad handle, where the calls around them report an
            // error.
            EXPECT_EQ(0u, call(("nn::codec::StopVp" + V + "Decoder").c_str(), {p(d)}));
            EXPECT_EQ(0u, call(("nn::codec::FlushVp" + V + "Decoder").c_str(), {p(d)}));
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::GetVp" + V + "DecoderSubmissionReadyEvent").c_str(), {p(&ev), p(d)}));
            // ev started at 7, so the override has to write a null event on failure and not leave
            // the caller's old value in place.
            EXPECT_EQ(0u, ev);
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::SubmitVp" + V + "DecoderInputBuffer").c_str(),
                                          {p(&id), p(d), p(junk), 16, 0, 0}));
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::AcquireVp" + V + "DecoderOutputBuffer").c_str(), {p(&idx), p(&s), p(d)}));
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::GetVp" + V + "DecoderOutputBufferProperties").c_str(),
                                          {p(&w), p(&w), p(&w), p(&w), p(&id), p(&idx), p(d), 0}));
            EXPECT_EQ(CV_BAD_HANDLE, call(("nn::codec::FinalizeVp" + V + "Decoder").c_str(), {p(d)}));
            // No error code is looked at for Release; the log line is the sign that the call was
            // turned away.
            const std::string err = stderr_of(
                [&] { call(("nn::codec::ReleaseVp" + V + "DecoderOutputBuffer").c_str(), {p(d), 0, 0, 0}); });
            EXPECT_NE(err.find("[RED] codec: Release\u2026DecoderOutputBuffer index 0"), std::string::npos) << err;
        }
    }
    for (uint8_t* pl : {junk, old_pool}) {
        std::vector<uint8_t> buf(4096, 0xAB);
        EXPECT_EQ(CV_BAD_HANDLE, read_rgba(pl, 0, 0, 0, 16, 16, buf.data(), 64, 1024));
        EXPECT_EQ(CV_BAD_HANDLE, read_nv12(pl, 0, 16, 16, buf.data(), 16, 256, buf.data() + 256, 16, 128));
        for (uint8_t b : buf) ASSERT_EQ(b, 0xAB);
        EXPECT_EQ(0u, call("nn::codec::GetDecoderImagePoolNativeImageHandle", {p(pl), 0}));
        // Finalising a pool that does not exist has no result to compare; it has to return and
        // leave the stack word behind the junk object alone.
        call("nn::codec::FinalizeDecoderImagePool", {p(pl)});
    }
    EXPECT_EQ(stack_word, 0x1234u);
    // Nothing is made for a null object.
    uint8_t pref[24];
    call("nn::codec::MakeDecodeImagePreference", {64, 32, 0, 0}, p(pref));
    EXPECT_EQ(CV_BAD_HANDLE, call("nn::codec::InitializeDecoderImagePool", {0, p(junk), 16384, p(pref), 1, 0}));
    EXPECT_EQ(CV_BAD_HANDLE, call("nn::codec::InitializeVp9Decoder", {0, 0, 4096, 64, 32, 0, 0}));
    EXPECT_EQ(CV_BAD_HANDLE, call("nn::codec::InitializeVp8Decoder", {0, 0, 4096, 64, 32, 0, 0}));
}

// A pool finalised while a registered buffer names it: the buffer loses it, and its next picture
// fills the buffer without landing anywhere.
TEST(CodecHandles, PoolFinalisedUnderARegisteredBuffer) {
    const auto stream = encode(1, 64, 32, 1);
    // Native images are asked for, so a picture decoded with the pool still attached would be
    // expected in its memory. That is what gives the all-zero check at the end its meaning.
    Movie m(1, 64, 32, 1, true);
    ASSERT_EQ(0u, m.reg(0, 0));
    uint32_t idx;
    CvSync s{};
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    m.release(idx, s);
    call("nn::codec::FinalizeDecoderImagePool", {p(m.pool)});
    EXPECT_EQ(0u, *(uint64_t*)m.pool);
    // The submission succeeds without a pool: the buffer still gets its time and reaches its
    // generation, and only the pixels are dropped.
    ASSERT_EQ(0u, m.submit(stream[0], 5));
    ASSERT_EQ(0u, m.acquire(&idx, &s));
    EXPECT_EQ(m.props(idx).ts, 5);
    EXPECT_EQ(1u, trywait(s));
    for (uint64_t k = 0; k < m.mem_size; k++) ASSERT_EQ(m.mem[k], 0) << "no native write after finalisation at " << k;
    m.finish();
}

// A finalisation while another thread keeps calling with the same decoder and pool: the record
// stays until the calls in progress end, and later calls see a bad handle.
TEST(CodecHandles, FinalisationWhileAnotherThreadCalls) {
    const auto stream = encode(1, 64, 32, 1);
    // Repeated because the interleaving of the two threads differs from run to run.
    for (int round = 0; round < 4; round++) {
        Movie m(1, 64, 32);
        ASSERT_EQ(0u, m.reg(0, 0));
        uint32_t idx;
        CvSync s{};
        ASSERT_EQ(0u, m.acquire(&idx, &s));
        m.release(idx, s);
        ASSERT_EQ(0u, m.submit(stream[0], 0));
        // The functions are looked up beforehand and called directly by the thread. Going through
        // call() would run them on the guest main thread, one after the other with the
        // finalisation, and nothing would overlap.
        const GuestFn props = fn_of("nn::codec::GetVp9DecoderOutputBufferProperties");
        const GuestFn read = fn_of("nn::codec::ReadDecoderOutputImageRgba");
        std::atomic<int> go{0}, bad{0}, calls{0};
        const uint64_t dec_handle = *(uint64_t*)m.dec, pool_handle = *(uint64_t*)m.pool;
        std::thread t([&] {
            alignas(64) Cpu c{};
            // The read's ninth argument, its size of 8192 bytes, is found at the guest stack
            // pointer, which is set to this array below.
            uint64_t stack[4] = {64 * 32 * 4};
            std::vector<uint8_t> rgba(64 * 32 * 4);
            uint16_t w;
            int64_t ts;
            bool eos;
            // The game's copies of the handles, as they were before the finalisation.
            alignas(16) uint8_t dec[512] = {}, pool[64] = {};
            memcpy(dec, &dec_handle, 8);
            memcpy(pool, &pool_handle, 8);
            go = 1;
            // bad is counted afresh on each pass, so the loop ends only when the decoder and the
            // pool are both refused in the same pass, after finish() has got through both.
            while (bad < 2) {
                c.x[0] = p(&w), c.x[1] = p(&w), c.x[2] = p(&w), c.x[3] = p(&w), c.x[4] = p(&ts), c.x[5] = p(&eos);
                c.x[6] = p(dec), c.x[7] = 0;
                props(&c);
                const uint64_t r1 = c.x[0];
                // The record is cleared between the calls because the read takes its picture
                // index, x and y from x1 to x3, which still hold pointers from the call before.
                c = Cpu{};
                c.x[0] = p(pool), c.x[4] = 64, c.x[5] = 32, c.x[6] = p(rgba.data()), c.x[7] = 256, c.sp = p(stack);
                read(&c);
                const uint64_t r2 = c.x[0];
                EXPECT_TRUE(r1 == 0 || r1 == CV_BAD_HANDLE) << r1;
                EXPECT_TRUE(r2 == 0 || r2 == CV_BAD_HANDLE) << r2;
                bad = (r1 == CV_BAD_HANDLE) + (r2 == CV_BAD_HANDLE);
                calls++;
            }
        });
        while (!go || calls < 3) std::this_thread::yield();
        // At least three passes have been made by now, so the finalisation meets a thread that is
        // already busy with both handles.
        m.finish();
        t.join();
    }
}

// The system call a thread of this process is blocked in (from /proc), or -1 while it runs.
long blocked_in(uint32_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    f >> first;
    // The file's first word is the number of the system call, or "running". An empty word, when
    // the file could not be read, also counts as not blocked.
    return first.empty() || first == "running" ? -1 : strtol(first.c_str(), nullptr, 10);
}
// These are the x86-64 numbers; another architecture numbers its system calls differently, and the
// waits below would not end there.
constexpr long SYS_WRITE = 1, SYS_FUTEX = 202;

void wait_blocked(uint32_t tid, long nr) {
    while (blocked_in(tid) != nr) std::this_thread::yield();
}

// A call with a register record of its own on a host thread, as a game thread would make it.
uint64_t call_here(const char* name, std::initializer_list<uint64_t> args) {
    // Unlike call(), this does not pass through the guest main thread, so it can run while that
    // thread is busy. No guest stack is set up and sp stays 0, so it suits only functions with at
    // most eight arguments.
    alignas(64) Cpu c{};
    int i = 0;
    for (uint64_t a : args) c.x[i++] = a;
    fn_of(name)(&c);
    return c.x[0];
}

// Runs in a fresh child with KEZ_CODEC_TRACE on, standard error a full pipe: every trace line
// then blocks its writer, which pins a call at a chosen point. A submit is pinned after it found
// the decoder and before it takes the decoder's lock (and, with `release`, a release is pinned
// under that lock); the decoder is finalised meanwhile, and its pool too as soon as that
// finalisation returns. The pinned calls are let go only once the finalisation has returned or
// sleeps waiting: it must not return while they are pinned, and they must end or fail cleanly (a
// submit let go after both finalisations would decode into a freed pool).
void race_child(bool release) {
    // All the decoding set-up comes before standard error is replaced, because a trace line
    // written into the full pipe would block this thread as well.
    const auto stream = encode(1, 64, 32, 1);
    Movie m(1, 64, 32, 3, true);
    uint32_t idx[2];
    CvSync s[2]{};
    for (uint32_t b = 0; b < 2; b++) {
        // Exit code 3 stands for a failed set-up, apart from the 0 and 1 of the verdict. _exit
        // also leaves without running exit handlers in a process whose threads may be blocked.
        if (m.reg(b, b) != 0 || m.acquire(&idx[b], &s[b]) != 0) _exit(3);
    }
    m.release(idx[0], s[0]);
    uint32_t main_tid = 0;
    // The finalisation runs on the guest main thread by way of call(), so it is that thread's id
    // that shows later whether the finalisation is asleep.
    on_main([&](Cpu*) { main_tid = plat_thread_id(); });

    fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    // Non-blocking only while the pipe is being filled, so that the write that finds no room
    // returns and ends the loop. The flag is cleared again below; otherwise a trace line would
    // fail at once and pin nothing.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    static char junk[4096];
    while (write(fds[1], junk, sizeof junk) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    const int saved = dup(2);
    dup2(fds[1], 2);
    // Leaves descriptor 2 as the only write end. That is what lets the reader see the end of the
    // pipe once standard error is restored.
    close(fds[1]);

    // Numbers the calls in the order they return; the at_ values take their number from it and
    // appear in the report.
    std::atomic<int> seq{0};
    std::atomic<uint32_t> tid_submit{0}, tid_release{0};
    int at_submit = 0, at_release = 0, at_fin = 0, at_pool_fin = 0;
    uint64_t r_submit = ~0ull;
    std::thread sub([&] {
        tid_submit = plat_thread_id();
        uint64_t id = 0;
        r_submit = call_here("nn::codec::SubmitVp9DecoderInputBuffer",
                             {p(&id), p(m.dec), p(stream[0].data()), stream[0].size(), 7, 0});
        at_submit = ++seq;
    });
    while (!tid_submit) std::this_thread::yield();
    // Once the thread sleeps in a write, the submit is stuck in its trace line, past the lookup of
    // the decoder. Starting the finalisation sooner could let it win the race without testing
    // anything.
    wait_blocked(tid_submit, SYS_WRITE);
    std::thread rel;
    if (release) {
        rel = std::thread([&] {
            tid_release = plat_thread_id();
            uint64_t a[2];
            memcpy(a, &s[1], 16);
            call_here("nn::codec::ReleaseVp9DecoderOutputBuffer", {p(m.dec), idx[1], a[0], a[1]});
            at_release = ++seq;
        });
        while (!tid_release) std::this_thread::yield();
        wait_blocked(tid_release, SYS_WRITE);
    }
    std::atomic<int> fin_done{0};
    std::thread fin([&] {
        call("nn::codec::FinalizeVp9Decoder", {p(m.dec)});
        at_fin = ++seq;
        fin_done = 1;
    });
    // The finalisation has begun once the decoder's handle is refused; then it either returns
    // or waits (in a futex) for the pinned calls.
    uint64_t ev;
    // Asked from this thread with a record of its own, since the guest main thread is taken up by
    // the finalisation.
    while (call_here("nn::codec::GetVp9DecoderSubmissionReadyEvent", {p(&ev), p(m.dec)}) != CV_BAD_HANDLE)
        std::this_thread::yield();
    while (!fin_done && !(blocked_in(main_tid) == SYS_FUTEX && !fin_done)) std::this_thread::yield();
    // Noted while the calls are still pinned. If the finalisation is done at this point, it did
    // not wait for them, and the child reports failure.
    const bool fin_first = fin_done;
    // Finalises the pool as well before the pinned calls go on, so that a submit which outlived
    // its decoder would run into the missing pool here and not go unnoticed.
    if (fin_done) {
        fin.join();
        call("nn::codec::FinalizeDecoderImagePool", {p(m.pool)});
        at_pool_fin = ++seq;
    }
    std::string drained;
    // Emptying the pipe is what lets the pinned calls go on, so the reader must not start before
    // the state of the finalisation has been noted.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) drained.append(buf, (size_t)n);
    });
    sub.join();
    if (release) rel.join();
    if (fin.joinable()) fin.join();
    // When the finalisation waited as it must, the pool is still there and is finalised only now,
    // after the decoder and the calls in flight.
    if (!at_pool_fin) {
        call("nn::codec::FinalizeDecoderImagePool", {p(m.pool)});
        at_pool_fin = ++seq;
    }
    // Restoring standard error closes the last write end of the pipe. Only then does the reader's
    // read() return 0, so this has to come before its join.
    dup2(saved, 2);
    close(saved);
    reader.join();
    close(fds[0]);
    // A submit may end in two ways, decoded or refused with a bad handle. The starting value of
    // all ones is neither, so a call that gave no result would count as a failure.
    const bool ok = !fin_first && (r_submit == 0 || r_submit == CV_BAD_HANDLE);
    fprintf(stderr, "finalisation %s the pinned calls; submit %llu returned %d, release %d, decoder %d, pool %d\n",
            fin_first ? "returned before" : "waited for", (unsigned long long)r_submit, at_submit, at_release, at_fin,
            at_pool_fin);
    fprintf(stderr, ok ? "race: the calls in flight ended first\n" : "race: a call outlived the finalisation\n");
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

// A decoder, then its pool, finalised while other threads' submit and release are in flight.
TEST(CodecHandlesDeathTest, FinalisationWaitsForCallsInFlight) {
    // In this style the child runs the test program again from the start and does not continue
    // from a fork, so it begins with the variable set below in its environment and can start guest
    // threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "submit and release" : "submit");
        setenv("KEZ_CODEC_TRACE", "1", 1);
        EXPECT_EXIT(race_child(release), testing::ExitedWithCode(0), "race: the calls in flight ended first");
        unsetenv("KEZ_CODEC_TRACE");
    }
}

// In the child only the calling thread exists, so the override runs with a record of its own.
TEST(CodecDeathTest, H264AndAv1DecodersStop) {
    for (const Row& r : ROWS) {
        // Leaves four rows, the two initialisations of each codec, so the form without a work
        // buffer is covered here even though fn_of would find only the first.
        if (!strstr(r.sig, "H264") && !strstr(r.sig, "Av1")) continue;
        // The record has no arguments and no stack, just a link register (x30) inside the sample's
        // code, so the stop has to come before the override uses its parameters. The place named
        // after "from" is matched loosely, but exit code 70 and the rest of the message are fixed.
        EXPECT_EXIT(
            {
                alignas(64) Cpu c{};
                c.x[30] = SAMPLE_MAIN_BASE + 0x204;
                hostfn_override(r.sym)(&c);
            },
            testing::ExitedWithCode(70), "FATAL: nn::codec: an H.264 or AV1 decoder from .*: only VP8 and VP9 are served")
            << r.sig;
    }
}

}  // namespace
