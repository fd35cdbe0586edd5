// A stand-in hardware encoder transform for the encoder's tests on Windows, built as
// kez-mft-fake.dll and handed to the platform through its seam (plat_venc_seam). It holds the
// transform's side of the contract strictly and notes every breach in its log ("BREACH ..."):
// media types before streaming, output type before input type, an NV12 picture of the open size
// with its time and duration, an asynchronous transform fed only when it asked and read only when
// it announced, a synchronous one read before it takes more, no blocking wait for an event.
// Each "packet" is the text "frame=<n> y=<first luma byte> kf=<0|1>".
//
// Modes (the seam's context, a string): "sync"; "async" (announces the packet, then asks for the
// next picture); "async-split" (asks first, announces after); "async-busy" (never asks);
// "stream-change" (synchronous; its first output is a format change); "badoutput" and "badinput"
// (refuse that media type with MF_E_INVALIDMEDIATYPE).
#include <initguid.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

const IID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

// One log for every transform in this DLL. It grows across instances until kez_mft_fake_reset, so
// a test that makes several transforms reads their lines in call order.
std::string g_log;
// Raised in the constructor of Fake and lowered in its destructor, so a count above zero after the
// encoder has closed means that a reference is still held somewhere.
long g_live;

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats one line and appends it to g_log with a newline. vsnprintf cuts the text at 255
// characters, so a longer line loses its tail but cannot overrun the buffer.
void note(const char* fmt, ...) {
    char b[256];
    va_list a;
    va_start(a, fmt);
    vsnprintf(b, sizeof b, fmt, a);
    va_end(a);
    g_log += b;
    g_log += '\n';
}

// Gives the name that SetValue writes to the log. A property missing here is still logged, as
// "other", so add it to this chain before a test looks for it by name.
const char* prop_name(const GUID* g) {
    if (*g == CODECAPI_AVLowLatencyMode) return "LowLatency";
    if (*g == CODECAPI_AVEncCommonRateControlMode) return "RateControl";
    if (*g == CODECAPI_AVEncCommonMeanBitRate) return "MeanBitRate";
    if (*g == CODECAPI_AVEncMPVGOPSize) return "GOPSize";
    if (*g == CODECAPI_AVEncCommonQualityVsSpeed) return "QualityVsSpeed";
    if (*g == CODECAPI_AVEncVideoForceKeyFrame) return "ForceKeyFrame";
    return "other";
}

const char* subtype_name(const GUID& g) {
    if (g == MFVideoFormat_H264) return "H264";
    if (g == MFVideoFormat_AV1) return "AV1";
    if (g == MFVideoFormat_NV12) return "NV12";
    return "other";
}

// The transform and its event source in one object. ProcessInput turns each picture into a text
// packet in ready, ProcessOutput hands the packets out in order, and in the asynchronous modes
// GetEvent tells the caller when to do either. Most breaches are only noted and the call goes on,
// so one run can record several; the calls that would upset the queues or counts are refused as
// well.
struct Fake : IMFTransform, IMFMediaEventGenerator, ICodecAPI, IMFShutdown {
    // The count starts at one for the reference that kez_mft_fake_make hands to its caller, so the
    // maker calls no AddRef.
    LONG refs = 1;
    std::string mode;
    // The first three stay as the constructor set them. change is state: it starts true in
    // "stream-change" and goes false once SetOutputType receives the renewed type.
    bool async, split, busy, change;
    IMFAttributes* attrs = nullptr;
    bool out_set = false, in_set = false, streaming = false, shut = false;
    UINT32 w = 0, h = 0, rate = 0;
    // Events wait here in the order they were raised, and GetEvent takes them from the front. That
    // order is the only difference between "async" and "async-split".
    std::deque<MediaEventType> events;
    int asked = 0;                // pictures asked for and not fed
    std::deque<std::string> ready;  // packets made and not read (announced ones, when async)
    // Runs in step with ready: entry i is the key-picture flag of packet i. Push and pop both
    // together, or packets get another picture's flag.
    std::deque<int> ready_kf;
    int announced = 0;            // packets announced and not read
    bool force_kf = false;
    // Pictures accepted so far. It is also the number of the next packet, starting at 0, and the
    // basis of the sample time that ProcessInput expects.
    uint64_t fed = 0;

    explicit Fake(const char* m) : mode(m) {
        // This is a prefix test, so "async", "async-split" and "async-busy" all match, while
        // "sync" does not. A new asynchronous mode must keep the prefix to get events and its own
        // samples.
        async = mode.rfind("async", 0) == 0;
        split = mode == "async-split";
        busy = mode == "async-busy";
        change = mode == "stream-change";
        MFCreateAttributes(&attrs, 2);
        // Marks the transform as asynchronous. The caller answers by setting
        // MF_TRANSFORM_ASYNC_UNLOCK in this same attribute store, where ProcessInput looks for it.
        if (async && attrs) attrs->SetUINT32(MF_TRANSFORM_ASYNC, 1);
        InterlockedIncrement(&g_live);
    }
    virtual ~Fake() {
        if (attrs) attrs->Release();
        InterlockedDecrement(&g_live);
    }

    // ---- IUnknown, shared by the four interfaces ----
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
        *out = nullptr;
        // Each interface base has its own vtable pointer, so the cast has to be made before the
        // pointer becomes void*. IUnknown is answered through IMFTransform each time, which keeps
        // the object's COM identity the same. Events and shutdown are offered only in the
        // asynchronous modes; a synchronous one answers E_NOINTERFACE.
        if (id == __uuidof(IUnknown) || id == __uuidof(IMFTransform)) *out = static_cast<IMFTransform*>(this);
        else if (async && id == __uuidof(IMFMediaEventGenerator)) *out = static_cast<IMFMediaEventGenerator*>(this);
        else if (id == kIidCodecApi) *out = static_cast<ICodecAPI*>(this);
        else if (async && id == __uuidof(IMFShutdown)) *out = static_cast<IMFShutdown*>(this);
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result is kept in r because the object, and refs with it, is gone after the delete.
        const LONG r = InterlockedDecrement(&refs);
        if (r == 0) delete this;
        return (ULONG)r;
    }

    // ---- IMFTransform ----
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
        *a = *b = *c = *d = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* i, DWORD* o) override {
        *i = *o = 1;
        return S_OK;
    }
    // With E_NOTIMPL here, Media Foundation callers number the streams from 0, which agrees with
    // the checks for id 0 in the other methods.
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO* i) override {
        memset(i, 0, sizeof *i);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* i) override {
        if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
        memset(i, 0, sizeof *i);
        // This flag decides who allocates the output sample. ProcessOutput holds the caller to it:
        // with the flag set a given sample is a breach, without it a missing one is.
        i->dwFlags = async ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
        // The same size as the pkt buffer in ProcessInput, so a caller that allocates cbSize bytes
        // has room for any packet. Change the two together.
        i->cbSize = 64;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** a) override {
        if (!attrs) return E_NOTIMPL;
        // The caller gets a reference of its own and must release it; the one held by attrs lasts
        // until the destructor.
        attrs->AddRef();
        *a = attrs;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** t) override {
        if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (index != 0) return MF_E_NO_MORE_TYPES;
        // Offers the accepted size with level 42 as a marker. The caller has to pass that level
        // back to SetOutputType, which recognises the renewal by it and ends the format change.
        if (FAILED(MFCreateMediaType(t))) return E_OUTOFMEMORY;
        (*t)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        (*t)->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
        (*t)->SetUINT64(MF_MT_FRAME_SIZE, (UINT64)w << 32 | h);
        (*t)->SetUINT32(MF_MT_MPEG2_LEVEL, 42);  // the "new" format
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD id, IMFMediaType* t, DWORD) override {
        if (id != 0 || !t) return MF_E_INVALIDSTREAMNUMBER;
        if (!out_set) note("BREACH input type before output type");
        if (streaming) note("BREACH input type while streaming");
        GUID major{}, sub{};
        UINT64 size = 0, fr = 0, par = 0;
        UINT32 stride = 0, inter = 0;
        t->GetGUID(MF_MT_MAJOR_TYPE, &major);
        t->GetGUID(MF_MT_SUBTYPE, &sub);
        t->GetUINT64(MF_MT_FRAME_SIZE, &size);
        t->GetUINT64(MF_MT_FRAME_RATE, &fr);
        t->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &par);
        t->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride);
        t->GetUINT32(MF_MT_INTERLACE_MODE, &inter);
        // The size, rate and aspect attributes each pack two 32-bit numbers, the first in the high
        // half: 1280x720 is stored as 1280 << 32 | 720. An attribute the caller left out keeps its
        // zero and shows as 0 in the line.
        note("input %s video=%d %ux%u rate %u/%u par %u/%u stride %u progressive=%d", subtype_name(sub),
             major == MFMediaType_Video, (unsigned)(size >> 32), (unsigned)size, (unsigned)(fr >> 32), (unsigned)fr,
             (unsigned)(par >> 32), (unsigned)par, stride, inter == MFVideoInterlace_Progressive);
        // Refused only after the line is logged, so a test can still see which type was offered.
        // in_set stays false, and a later begin of streaming is noted as a breach.
        if (mode == "badinput") return MF_E_INVALIDMEDIATYPE;
        in_set = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD id, IMFMediaType* t, DWORD) override {
        if (id != 0 || !t) return MF_E_INVALIDSTREAMNUMBER;
        GUID major{}, sub{};
        UINT64 size = 0, fr = 0, par = 0;
        UINT32 bits = 0, profile = 0, inter = 0, level = 0;
        t->GetGUID(MF_MT_MAJOR_TYPE, &major);
        t->GetGUID(MF_MT_SUBTYPE, &sub);
        t->GetUINT64(MF_MT_FRAME_SIZE, &size);
        t->GetUINT64(MF_MT_FRAME_RATE, &fr);
        t->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &par);
        t->GetUINT32(MF_MT_AVG_BITRATE, &bits);
        t->GetUINT32(MF_MT_MPEG2_PROFILE, &profile);
        t->GetUINT32(MF_MT_INTERLACE_MODE, &inter);
        // A type with level 42 counts as the answer to a format change and returns early, leaving
        // w, h and rate as the first type set them. A type without a level makes GetUINT32 fail
        // and takes the normal path below.
        if (SUCCEEDED(t->GetUINT32(MF_MT_MPEG2_LEVEL, &level)) && level == 42) {
            note("output type renewed");
            change = false;
            return S_OK;
        }
        note("output %s video=%d %ux%u rate %u/%u par %u/%u bitrate %u profile %u progressive=%d", subtype_name(sub),
             major == MFMediaType_Video, (unsigned)(size >> 32), (unsigned)size, (unsigned)(fr >> 32), (unsigned)fr,
             (unsigned)(par >> 32), (unsigned)par, bits, profile, inter == MFVideoInterlace_Progressive);
        if (mode == "badoutput") return MF_E_INVALIDMEDIATYPE;
        // Only the numerator of the frame rate is kept. ProcessInput works out the expected times
        // from it and the expected picture size from w and h.
        w = (UINT32)(size >> 32), h = (UINT32)size, rate = (UINT32)(fr >> 32);
        out_set = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR) override {
        switch (m) {
            case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
                note("begin streaming");
                if (!out_set || !in_set) note("BREACH streaming without media types");
                streaming = true;
                break;
            case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
                note("start of stream");
                // Posts the first request for a picture. Later requests come from ProcessInput, so
                // without this one an asynchronous transform would never be fed. In "async-busy"
                // asked therefore stays 0 and each input is refused.
                if (async && !busy) ask();
                break;
            case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
                note("end of stream");
                break;
            case MFT_MESSAGE_COMMAND_DRAIN:
                note("drain");
                break;
            default:
                note("message %d", (int)m);
                break;
        }
        return S_OK;
    }

    // The count and the event go together: the event tells the caller it may feed one picture, and
    // ProcessInput checks and lowers the count.
    void ask() {
        asked++;
        events.push_back(METransformNeedInput);
    }
    void announce() {
        announced++;
        events.push_back(METransformHaveOutput);
    }

    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD id, IMFSample* s, DWORD) override {
        if (id != 0 || !s) return MF_E_INVALIDSTREAMNUMBER;
        if (!streaming) note("BREACH input before streaming");
        UINT32 unlocked = 0;
        // An asynchronous transform takes no input until the caller has set the unlock attribute
        // to a nonzero value. A missing store, a missing attribute and a zero all count as locked.
        if (async && (!attrs || FAILED(attrs->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || !unlocked)) {
            note("BREACH input to a locked asynchronous transform");
            return MF_E_TRANSFORM_ASYNC_LOCKED;
        }
        if (async && asked <= 0) {
            note("BREACH input not asked for");
            return MF_E_NOTACCEPTING;
        }
        // A synchronous transform holds one packet at most. Refusing here is normal flow and no
        // breach: the caller should read the output, then offer the same picture again.
        if (!async && !ready.empty()) return MF_E_NOTACCEPTING;
        LONGLONG t = -1, d = -1;
        s->GetSampleTime(&t);
        s->GetSampleDuration(&d);
        // Media Foundation times are in units of 100 ns. At rate 60 the division gives 166666, so
        // picture 3 must carry time 499998 and duration 166666. The remainder is dropped before
        // multiplying, and the caller has to round the same way. A rate of 0 expects zeros and
        // avoids dividing by zero.
        const LONGLONG want = rate ? 10000000 / rate : 0;
        if (d != want || t != (LONGLONG)fed * want) note("BREACH time %lld duration %lld", (long long)t, (long long)d);
        IMFMediaBuffer* b = nullptr;
        // No byte can be 999, so "y=999" in a packet shows that the picture could not be read or
        // had the wrong size.
        unsigned y = 999;
        if (SUCCEEDED(s->ConvertToContiguousBuffer(&b))) {
            BYTE* p = nullptr;
            DWORD len = 0;
            if (SUCCEEDED(b->Lock(&p, nullptr, &len))) {
                // NV12 has one luma byte per pixel and half as many chroma bytes, so 1280x720 must
                // be exactly 1382400 bytes, with no row padding.
                if (len != w * h * 3 / 2) note("BREACH picture of %u bytes", (unsigned)len);
                else y = p[0];
                b->Unlock();
            }
            b->Release();
        }
        char pkt[64];
        // The first picture is a key picture without being asked. A forced key lasts for one
        // picture, since the flag is cleared just below.
        const int kf = fed == 0 || force_kf;
        snprintf(pkt, sizeof pkt, "frame=%llu y=%u kf=%d", (unsigned long long)fed, y, kf);
        force_kf = false;
        fed++;
        ready.push_back(pkt);
        ready_kf.push_back(kf);
        if (async) {
            asked--;
            // With "async-split" the request is queued before the packet's announcement, so a
            // caller that acts on events in order may feed the next picture while this packet is
            // still unread. ready can then hold more than one.
            if (split) {
                ask();
                announce();
            } else {
                announce();
                ask();
            }
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD n, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override {
        *status = 0;
        if (n != 1 || out[0].dwStreamID != 0) return E_INVALIDARG;
        out[0].pEvents = nullptr;
        out[0].dwStatus = 0;
        if (async && announced <= 0) {
            note("BREACH output not announced");
            return E_UNEXPECTED;
        }
        // Reached with nothing to give only in the synchronous modes, because announced and the
        // length of ready rise and fall together in the asynchronous ones.
        if (ready.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        // The packet stays in ready, and every call ends here until SetOutputType has cleared
        // change. The next read then returns that same packet, so no picture is lost over the
        // format change.
        if (change) {
            note("format change");
            out[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        const std::string pkt = ready.front();
        const int kf = ready_kf.front();
        IMFSample* s = out[0].pSample;
        if (async) {
            if (s) note("BREACH a sample given to a transform that provides its own");
            IMFMediaBuffer* b = nullptr;
            if (FAILED(MFCreateSample(&s)) || FAILED(MFCreateMemoryBuffer((DWORD)pkt.size(), &b))) return E_OUTOFMEMORY;
            // The sample takes its own reference to the buffer, so the local one can go at once.
            // The new sample's reference passes to the caller through pSample.
            s->AddBuffer(b);
            b->Release();
            out[0].pSample = s;
        } else if (!s) {
            note("BREACH no sample given");
            return E_INVALIDARG;
        }
        IMFMediaBuffer* b = nullptr;
        if (FAILED(s->GetBufferByIndex(0, &b))) return E_FAIL;
        BYTE* p = nullptr;
        DWORD max = 0;
        if (SUCCEEDED(b->Lock(&p, &max, nullptr))) {
            if (max < pkt.size()) note("BREACH output buffer of %u bytes", (unsigned)max);
            else memcpy(p, pkt.data(), pkt.size());
            b->Unlock();
            b->SetCurrentLength((DWORD)pkt.size());
        }
        b->Release();
        // Set for key pictures only; for others the attribute is left as it was, which matters to
        // a caller that reuses its own sample.
        if (kf) s->SetUINT32(MFSampleExtension_CleanPoint, 1);
        // The packet is removed only after the failure returns above, so a refused call leaves it
        // in place for the next one.
        ready.pop_front();
        ready_kf.pop_front();
        if (async) announced--;
        return S_OK;
    }

    // ---- IMFMediaEventGenerator ----
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** e) override {
        *e = nullptr;
        // Checked before the flags, so after Shutdown even a blocking call gets MF_E_SHUTDOWN and
        // is not noted as a breach.
        if (shut) return MF_E_SHUTDOWN;
        if (!(flags & MF_EVENT_FLAG_NO_WAIT)) {
            note("BREACH a blocking wait for an event");
            return E_NOTIMPL;
        }
        if (events.empty()) return MF_E_NO_EVENTS_AVAILABLE;
        const MediaEventType t = events.front();
        events.pop_front();
        const GUID none{};
        return MFCreateMediaEvent(t, none, S_OK, nullptr, e);
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override { return E_NOTIMPL; }

    // ---- ICodecAPI ----
    HRESULT STDMETHODCALLTYPE IsSupported(const GUID*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsModifiable(const GUID*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* v) override {
        const char* name = prop_name(api);
        if (v->vt == VT_BOOL) note("set %s bool %d", name, v->boolVal == VARIANT_TRUE);
        else if (v->vt == VT_UI4) note("set %s ui4 %u", name, (unsigned)v->ulVal);
        else note("set %s vt %d", name, (int)v->vt);
        // The documented type of a forced key picture is a 32-bit number.
        if (*api == CODECAPI_AVEncVideoForceKeyFrame) {
            // The call was logged above before this refusal, so the log shows the wrong type too.
            // A value of 0 is accepted and withdraws a key picture that was requested but not yet
            // made.
            if (v->vt != VT_UI4) return E_INVALIDARG;
            force_kf = v->ulVal != 0;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

    // ---- IMFShutdown ----
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        note("shutdown");
        shut = true;
        // Pending events are dropped, but packets and counts stay. Only GetEvent and
        // GetShutdownStatus look at shut.
        events.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* s) override {
        if (!shut) return MF_E_INVALIDREQUEST;
        *s = MFSHUTDOWN_COMPLETED;
        return S_OK;
    }
};

}  // namespace

// The seam's maker: a new transform of the mode `ctx` names; the reference passes to the caller.
extern "C" __declspec(dllexport) void* kez_mft_fake_make(int codec, void* ctx) {
    // The codec number is logged and does not change how the transform behaves. ctx must point to
    // a string, since the mode is built from it.
    note("made for codec %d", codec);
    // Cast before it becomes void*, so the caller must read the result back as IMFTransform* and
    // as no other interface.
    return static_cast<IMFTransform*>(new Fake((const char*)ctx));
}

// What the transforms noted so far, and how many are alive.
extern "C" __declspec(dllexport) const char* kez_mft_fake_log() { return g_log.c_str(); }
extern "C" __declspec(dllexport) long kez_mft_fake_live() { return g_live; }
// Clears the text only; the live count is kept. A pointer obtained earlier from kez_mft_fake_log
// must not be used after this, nor after a new line has been noted.
extern "C" __declspec(dllexport) void kez_mft_fake_reset() { g_log.clear(); }
