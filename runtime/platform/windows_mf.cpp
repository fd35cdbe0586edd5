// The GPU's hardware video encoder on Windows: Media Foundation's hardware encoder transforms
// (mfplat.dll and COM, loaded when first needed). The transform is driven as its kind asks: a
// synchronous one takes a picture and gives what it has; an asynchronous one is fed only when it
// has asked for a picture and read only when it has announced a packet. Its events are polled, so
// no wait lasts longer than the caller allows. Every packet taken out waits in order until the
// caller takes it: none is dropped, also those announced before the next picture.
#include "platform/platform.h"
#include "platform/windows_internal.h"

// The GUIDs these headers name are defined here, so no uuid library is linked.
#include <initguid.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <cstdlib>
#include <cstring>

namespace {

// ICodecAPI's identifier, which the headers declare but define nowhere.
const IID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

struct Mf {
    HRESULT(WINAPI* startup)(ULONG version, DWORD flags);
    HRESULT(WINAPI* enum_ex)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* in,
                             const MFT_REGISTER_TYPE_INFO* out, IMFActivate*** acts, UINT32* n);
    HRESULT(WINAPI* media_type)(IMFMediaType** out);
    HRESULT(WINAPI* sample)(IMFSample** out);
    HRESULT(WINAPI* memory_buffer)(DWORD size, IMFMediaBuffer** out);
};
Mf mf;
bool mf_loaded;      // every entry point found
bool mf_started;     // COM joined and MFStartup done (under g_start)
SRWLOCK g_start = SRWLOCK_INIT;
INIT_ONCE g_load_once = INIT_ONCE_STATIC_INIT;

void* (*g_seam)(int codec, void* ctx);
void* g_seam_ctx;

BOOL CALLBACK mf_load(INIT_ONCE*, void*, void**) {
    HMODULE m = win_system_lib(L"mfplat.dll");
    if (!m) return TRUE;
    bool all = true;
#define SYM(field, name) all = all && (mf.field = (decltype(mf.field))(void*)GetProcAddress(m, name)) != nullptr;
    SYM(startup, "MFStartup")
    SYM(enum_ex, "MFTEnumEx")
    SYM(media_type, "MFCreateMediaType")
    SYM(sample, "MFCreateSample")
    SYM(memory_buffer, "MFCreateMemoryBuffer")
#undef SYM
    mf_loaded = all && win_com().init && win_com().free;
    return TRUE;
}

// Starts Media Foundation once; a start that failed is tried again by the next call.
bool ensure_mf() {
    InitOnceExecuteOnce(&g_load_once, mf_load, nullptr, nullptr);
    if (!mf_loaded) return false;
    AcquireSRWLockExclusive(&g_start);
    if (!mf_started) {
        // A thread already in another apartment keeps it; Media Foundation's objects serve both.
        win_com().init(nullptr, COINIT_MULTITHREADED);
        mf_started = SUCCEEDED(mf.startup(MF_VERSION, MFSTARTUP_LITE));
    }
    const bool ok = mf_started;
    ReleaseSRWLockExclusive(&g_start);
    return ok;
}

const GUID* subtype_of(int codec) {
    if (codec == PLAT_VENC_H264) return &MFVideoFormat_H264;
    if (codec == PLAT_VENC_AV1) return &MFVideoFormat_AV1;
    return nullptr;
}

// The system's hardware encoders for the codec, best first; the caller releases each and frees
// the array (CoTaskMemFree). 0 when there is none.
UINT32 hardware_encoders(const GUID& subtype, IMFActivate*** acts) {
    *acts = nullptr;
    const MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, subtype};
    UINT32 n = 0;
    const HRESULT hr = mf.enum_ex(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                                  nullptr, &out, acts, &n);
    if (FAILED(hr)) {
        *acts = nullptr;
        return 0;
    }
    return n;
}

void release_all(IMFActivate** acts, UINT32 n) {
    for (UINT32 i = 0; i < n; i++)
        if (acts[i]) acts[i]->Release();
    if (acts) win_com().free(acts);
}

template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

struct Packet {
    uint8_t* data;
    size_t len, cap;
    int kf;
};

}  // namespace

struct PlatVenc {
    IMFTransform* mft;
    ICodecAPI* props;              // the codec's properties, when it offers them
    IMFMediaEventGenerator* events;  // an asynchronous transform's
    bool async;
    bool provides_samples;  // the transform allocates its output samples
    bool streaming;         // streaming began (the stream is ended at close)
    int w, h, fps;
    DWORD out_size;         // bytes of an output sample this side allocates
    uint64_t frame;         // pictures fed
    int asked;              // pictures an asynchronous transform asked for and did not get yet
    Packet* q;              // packets taken out, oldest at head
    size_t q_cap, q_head, q_n;
    Packet out;             // the packet handed out last
};

namespace {

Packet* queue_slot(PlatVenc* v) {
    if (v->q_n == v->q_cap) {
        const size_t cap = v->q_cap ? v->q_cap * 2 : 8;
        Packet* q = (Packet*)calloc(cap, sizeof *q);
        if (!q) return nullptr;
        // Every slot moves, the free ones with the buffers they keep for reuse.
        for (size_t i = 0; i < v->q_cap; i++) q[i] = v->q[(v->q_head + i) % v->q_cap];
        free(v->q);
        v->q = q;
        v->q_cap = cap;
        v->q_head = 0;
    }
    return &v->q[(v->q_head + v->q_n) % v->q_cap];
}

// Copies a sample's bytes to the end of the queue.
void queue_sample(PlatVenc* v, IMFSample* s) {
    UINT32 clean = 0;
    const int kf = SUCCEEDED(s->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean;
    IMFMediaBuffer* buf = nullptr;
    if (FAILED(s->ConvertToContiguousBuffer(&buf)) || !buf) return;
    BYTE* p = nullptr;
    DWORD len = 0;
    if (SUCCEEDED(buf->Lock(&p, nullptr, &len))) {
        Packet* k = len ? queue_slot(v) : nullptr;
        if (k && k->cap < len) {
            uint8_t* d = (uint8_t*)realloc(k->data, len);
            if (d) {
                k->data = d;
                k->cap = len;
            }
        }
        if (k && k->cap >= len) {
            memcpy(k->data, p, len);
            k->len = len;
            k->kf = kf;
            v->q_n++;
        }
        buf->Unlock();
    }
    buf->Release();
}

enum { TAKE_NONE = 0, TAKE_PACKET = 1, TAKE_FAILED = -1 };

// Asks output stream 0 for one packet and queues it. After a format change the transform's new
// type is taken and the packet asked for again, so none is lost.
int take_output(PlatVenc* v) {
    for (int attempt = 0; attempt < 2; attempt++) {
        IMFSample* own = nullptr;
        if (!v->provides_samples) {
            IMFMediaBuffer* b = nullptr;
            if (FAILED(mf.sample(&own)) || FAILED(mf.memory_buffer(v->out_size, &b)) || FAILED(own->AddBuffer(b))) {
                release(b);
                release(own);
                return TAKE_FAILED;
            }
            b->Release();
        }
        MFT_OUTPUT_DATA_BUFFER ob{};
        ob.dwStreamID = 0;
        ob.pSample = own;
        DWORD status = 0;
        const HRESULT hr = v->mft->ProcessOutput(0, 1, &ob, &status);
        release(ob.pEvents);
        IMFSample* got = ob.pSample;
        int r = TAKE_NONE;
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            IMFMediaType* t = nullptr;
            const bool retyped = SUCCEEDED(v->mft->GetOutputAvailableType(0, 0, &t)) && t &&
                                 SUCCEEDED(v->mft->SetOutputType(0, t, 0));
            release(t);
            if (got && got != own) got->Release();
            release(own);
            if (!retyped) return TAKE_FAILED;
            continue;
        }
        if (SUCCEEDED(hr) && got) {
            const size_t before = v->q_n;
            queue_sample(v, got);
            r = v->q_n > before ? TAKE_PACKET : TAKE_NONE;
        } else if (hr != MF_E_TRANSFORM_NEED_MORE_INPUT) {
            r = TAKE_FAILED;
        }
        if (got && got != own) got->Release();
        release(own);
        return r;
    }
    return TAKE_NONE;
}

// One event of an asynchronous transform without waiting, handled: its type, or MEUnknown when
// none is pending (or the queue failed).
MediaEventType next_event(PlatVenc* v) {
    IMFMediaEvent* e = nullptr;
    if (FAILED(v->events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e)) || !e) return MEUnknown;
    MediaEventType t = MEUnknown;
    if (FAILED(e->GetType(&t))) t = MEUnknown;
    e->Release();
    if (t == METransformNeedInput) v->asked++;
    if (t == METransformHaveOutput) take_output(v);
    return t == MEUnknown ? (MediaEventType)MEError : t;
}

// Handles an asynchronous transform's events until `until` says stop or the deadline passes;
// polls, as the event queue's own wait has no time-out.
template <class Stop>
void pump(PlatVenc* v, uint64_t deadline, Stop until) {
    // A transform that keeps sending events cannot hold the caller either.
    for (int events = 0; events < 64;) {
        const MediaEventType t = next_event(v);
        if (t != MEUnknown) {
            if (until(t)) return;
            events++;
            continue;
        }
        if (plat_now_ns() >= deadline) return;
        Sleep(1);
    }
}

void set_prop(ICodecAPI* p, const GUID& key, VARTYPE vt, UINT32 value) {
    VARIANT x;
    memset(&x, 0, sizeof x);
    x.vt = vt;
    if (vt == VT_BOOL)
        x.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    else
        x.ulVal = value;
    p->SetValue(&key, &x);
}

// A media type of the stream's shape; null when it cannot be made.
IMFMediaType* video_type(const GUID& subtype, int w, int h, int fps) {
    IMFMediaType* t = nullptr;
    if (FAILED(mf.media_type(&t)) || !t) return nullptr;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, subtype);
    t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    t->SetUINT64(MF_MT_FRAME_SIZE, (UINT64)(UINT32)w << 32 | (UINT32)h);
    t->SetUINT64(MF_MT_FRAME_RATE, (UINT64)(UINT32)fps << 32 | 1u);
    t->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64)1 << 32 | 1u);
    return t;
}

IMFTransform* first_encoder(int codec, const GUID& subtype) {
    if (g_seam) return (IMFTransform*)g_seam(codec, g_seam_ctx);
    IMFActivate** acts = nullptr;
    const UINT32 n = hardware_encoders(subtype, &acts);
    IMFTransform* t = nullptr;
    if (n && acts[0] && FAILED(acts[0]->ActivateObject(__uuidof(IMFTransform), (void**)&t))) t = nullptr;
    release_all(acts, n);
    return t;
}

}  // namespace

int plat_venc_service() { return 1; }

int plat_venc_has(int codec) {
    const GUID* sub = subtype_of(codec);
    if (!sub || !ensure_mf()) return 0;
    IMFActivate** acts = nullptr;
    const UINT32 n = hardware_encoders(*sub, &acts);
    release_all(acts, n);
    return n > 0;
}

PlatVenc* plat_venc_open(int codec, int w, int h, int fps, int kbps, int kf_dist, PlatVencFail* why) {
    PlatVencFail fail{PLAT_VENC_NONE, 0};
    if (why) *why = fail;
    const GUID* sub = subtype_of(codec);
    if (!sub || w <= 0 || h <= 0 || !ensure_mf()) return nullptr;
    if (fps < 1) fps = 60;
    const UINT32 bits = kbps > 0 ? (UINT32)kbps * 1000u : 0u;
    PlatVenc* v = (PlatVenc*)calloc(1, sizeof *v);
    if (!v) return nullptr;
    v->w = w, v->h = h, v->fps = fps;
    v->mft = first_encoder(codec, *sub);
    bool ok = v->mft != nullptr;

    IMFAttributes* attrs = nullptr;
    UINT32 async = 0;
    if (ok && SUCCEEDED(v->mft->GetAttributes(&attrs)) && attrs && SUCCEEDED(attrs->GetUINT32(MF_TRANSFORM_ASYNC, &async)) &&
        async) {
        v->async = true;
        attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
        // An asynchronous transform without its event generator cannot be driven.
        ok = SUCCEEDED(v->mft->QueryInterface(__uuidof(IMFMediaEventGenerator), (void**)&v->events)) && v->events;
    }
    release(attrs);

    if (ok && SUCCEEDED(v->mft->QueryInterface(kIidCodecApi, (void**)&v->props)) && v->props) {
        set_prop(v->props, CODECAPI_AVLowLatencyMode, VT_BOOL, 1);
        set_prop(v->props, CODECAPI_AVEncCommonRateControlMode, VT_UI4, eAVEncCommonRateControlMode_CBR);
        set_prop(v->props, CODECAPI_AVEncCommonMeanBitRate, VT_UI4, bits);
        set_prop(v->props, CODECAPI_AVEncMPVGOPSize, VT_UI4, (UINT32)(kf_dist > 0 ? kf_dist : 0));
        set_prop(v->props, CODECAPI_AVEncCommonQualityVsSpeed, VT_UI4, 70);
    }

    if (ok) {
        IMFMediaType* t = video_type(*sub, w, h, fps);
        ok = t != nullptr;
        if (t) {
            t->SetUINT32(MF_MT_AVG_BITRATE, bits);
            if (codec == PLAT_VENC_H264) t->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Main);
            const HRESULT hr = v->mft->SetOutputType(0, t, 0);
            if (FAILED(hr)) fail = PlatVencFail{PLAT_VENC_OUTPUT_TYPE, (uint32_t)hr}, ok = false;
            t->Release();
        }
    }
    if (ok) {
        IMFMediaType* t = video_type(MFVideoFormat_NV12, w, h, fps);
        ok = t != nullptr;
        if (t) {
            t->SetUINT32(MF_MT_DEFAULT_STRIDE, (UINT32)w);
            const HRESULT hr = v->mft->SetInputType(0, t, 0);
            if (FAILED(hr)) fail = PlatVencFail{PLAT_VENC_INPUT_TYPE, (uint32_t)hr}, ok = false;
            t->Release();
        }
    }
    if (ok) {
        MFT_OUTPUT_STREAM_INFO info{};
        if (SUCCEEDED(v->mft->GetOutputStreamInfo(0, &info)))
            v->provides_samples = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
        const uint64_t room = (uint64_t)w * (uint64_t)h * 2;
        v->out_size = (DWORD)(room > info.cbSize ? (room < 0xFFFFFFFFu ? room : 0xFFFFFFFFu) : info.cbSize);
        v->streaming = SUCCEEDED(v->mft->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
        ok = v->streaming && SUCCEEDED(v->mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
    }
    if (!ok) {
        if (why) *why = fail;
        plat_venc_close(v);
        return nullptr;
    }
    return v;
}

int plat_venc_async(const PlatVenc* v) { return v && v->async; }

int plat_venc_feed(PlatVenc* v, const uint8_t* nv12, int force_kf, uint32_t wait_ms) {
    if (!v || !nv12) return 0;
    const uint64_t deadline = plat_now_ns() + (uint64_t)wait_ms * 1000000u;
    if (force_kf && v->props) {
        VARIANT x;
        memset(&x, 0, sizeof x);
        x.vt = VT_UI4;
        x.ulVal = 1;
        // The documented type is a 32-bit number; some encoders take a boolean.
        if (FAILED(v->props->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &x))) {
            x.vt = VT_BOOL;
            x.boolVal = VARIANT_TRUE;
            v->props->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &x);
        }
    }
    if (v->async) {
        // What came since the last call (packets announced before this picture included), then,
        // when the transform has not asked for a picture, a wait for it to ask.
        pump(v, 0, [](MediaEventType) { return false; });
        pump(v, deadline, [v](MediaEventType) { return v->asked > 0; });
        if (v->asked <= 0) return 0;
    }

    const size_t n = (size_t)v->w * (size_t)v->h * 3 / 2;
    IMFMediaBuffer* buf = nullptr;
    IMFSample* s = nullptr;
    BYTE* p = nullptr;
    bool made = SUCCEEDED(mf.memory_buffer((DWORD)n, &buf)) && buf && SUCCEEDED(buf->Lock(&p, nullptr, nullptr));
    if (made) {
        memcpy(p, nv12, n);
        buf->Unlock();
        const LONGLONG d = 10000000 / v->fps;
        made = SUCCEEDED(buf->SetCurrentLength((DWORD)n)) && SUCCEEDED(mf.sample(&s)) && s && SUCCEEDED(s->AddBuffer(buf)) &&
               SUCCEEDED(s->SetSampleTime((LONGLONG)v->frame * d)) && SUCCEEDED(s->SetSampleDuration(d));
    }
    HRESULT hr = E_FAIL;
    if (made) {
        hr = v->mft->ProcessInput(0, s, 0);
        // A synchronous transform that still holds output takes no input until it is read.
        if (hr == MF_E_NOTACCEPTING && !v->async) {
            for (int i = 0; i < 16 && take_output(v) == TAKE_PACKET; i++) {
            }
            hr = v->mft->ProcessInput(0, s, 0);
        }
    }
    release(s);
    release(buf);
    if (FAILED(hr)) return 0;
    v->frame++;

    if (!v->async) {
        for (int i = 0; i < 16 && take_output(v) == TAKE_PACKET; i++) {
        }
        return 1;
    }
    v->asked--;
    // The packet of this picture, when it comes within the time left; a request for the next
    // picture ends the wait too (its packet is collected by a later call).
    const size_t before = v->q_n;
    pump(v, deadline, [v, before](MediaEventType t) { return v->q_n > before || t == METransformNeedInput; });
    return 1;
}

int plat_venc_packet(PlatVenc* v, const uint8_t** buf, size_t* len, int* kf) {
    if (!v || !v->q_n) return 0;
    // The head's buffer becomes the handed-out one; the old handed-out buffer takes its place.
    Packet& h = v->q[v->q_head];
    const Packet old = v->out;
    v->out = h;
    h = Packet{old.data, 0, old.cap, 0};
    v->q_head = (v->q_head + 1) % v->q_cap;
    v->q_n--;
    if (buf) *buf = v->out.data;
    if (len) *len = v->out.len;
    if (kf) *kf = v->out.kf;
    return 1;
}

void plat_venc_close(PlatVenc* v) {
    if (!v) return;
    if (v->mft) {
        // What the stream still holds is not collected.
        if (v->streaming) {
            v->mft->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
            v->mft->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
        }
        // An asynchronous transform's event queue holds references until it is shut down.
        IMFShutdown* down = nullptr;
        if (v->async && SUCCEEDED(v->mft->QueryInterface(__uuidof(IMFShutdown), (void**)&down)) && down) {
            down->Shutdown();
            down->Release();
        }
    }
    release(v->props);
    release(v->events);
    release(v->mft);
    for (size_t i = 0; i < v->q_cap; i++) free(v->q[i].data);
    free(v->q);
    free(v->out.data);
    free(v);
}

void plat_venc_seam(void* (*make)(int codec, void* ctx), void* ctx) {
    g_seam_ctx = ctx;
    g_seam = make;
}
