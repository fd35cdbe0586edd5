// Amiibo: the backend (one reader, always present, never a tag), the "nfp:user" service with its
// "nfp:IUser" sessions, and the nn::nfp overrides over the same backend.
//
// Lock: g_amiibo_lock guards the backend's detecting flag and start count only; each backend call
// takes and releases it, and nothing else runs under it (lines are logged after it is released).
// The handlers run on whichever guest thread sends the request; a session's state is only read
// by its handler and freed by its close callback, which the IPC layer calls once the session's
// last handle is gone. Guest buffers are checked by the IPC layer (ipc_guest) before they are
// written, and only up to their own size.
#include "services/nfp.h"

#include <cstdlib>
#include <cstring>

#include "core/host.h"
#include "core/kernel.h"
#include "base/log.h"
#include "platform/platform.h"

int amiibo_test_tag;

namespace {

struct Amiibo {
    PlatMutex g_amiibo_lock;
    bool detecting;
    uint64_t starts;
};
Amiibo A;

// The SDK overrides' state.
struct NfpSdk {
    int32_t nfp_state;     // 1 after Initialize, 0 after Finalize
    int32_t area_writes;   // SetApplicationArea/CreateApplicationArea with a tag, counted for one line
    int32_t applets;       // settings applets asked for, counted for one line
};
NfpSdk N;

bool test_tag() { return __atomic_load_n(&amiibo_test_tag, __ATOMIC_RELAXED) != 0; }

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// 2023-05-12: year as u16, month, day.
constexpr uint32_t AMIIBO_DATE = 0x0C0507E7;

}  // namespace

// ---- backend ----

bool amiibo_is_device_present() {
    plat_mutex_lock(&A.g_amiibo_lock);
    plat_mutex_unlock(&A.g_amiibo_lock);
    return true;
}

void amiibo_start_detection() {
    plat_mutex_lock(&A.g_amiibo_lock);
    A.detecting = true;
    const uint64_t n = ++A.starts;
    plat_mutex_unlock(&A.g_amiibo_lock);
    // A game that polls by restarting detection would flood the log; keep the first few and a tally.
    if (n <= 3) rt_log("amiibo: start detection");
    else if (n % 200 == 0) rt_log("amiibo: detection started %llu times so far", (unsigned long long)n);
}

void amiibo_stop_detection() {
    plat_mutex_lock(&A.g_amiibo_lock);
    A.detecting = false;
    const uint64_t n = A.starts;
    plat_mutex_unlock(&A.g_amiibo_lock);
    if (n <= 3) rt_log("amiibo: stop detection");
}

bool amiibo_has_tag() {
    plat_mutex_lock(&A.g_amiibo_lock);
    const bool t = test_tag();
    plat_mutex_unlock(&A.g_amiibo_lock);
    return t;
}

bool amiibo_is_mounted() { return amiibo_has_tag(); }
bool amiibo_mount() { return amiibo_has_tag(); }

void amiibo_unmount() {
    plat_mutex_lock(&A.g_amiibo_lock);
    plat_mutex_unlock(&A.g_amiibo_lock);
    rt_log("amiibo: unmounted tag");
}

AmiiboDeviceState amiibo_get_device_state() {
    plat_mutex_lock(&A.g_amiibo_lock);
    const bool d = A.detecting;
    plat_mutex_unlock(&A.g_amiibo_lock);
    return d ? AMIIBO_DEV_STATE_SEARCHING : AMIIBO_DEV_STATE_INITIALIZED;
}

void amiibo_get_tag_info(void* out) {
    uint8_t* p = (uint8_t*)out;
    memset(p, 0, AMIIBO_TAG_INFO_SIZE);
    p[10] = 7;        // UID length; the UID stays zero
    put32(p + 32, 1); // protocol
    put32(p + 36, 2); // tag type
}

void amiibo_get_model_info(void* out) { memset(out, 0, AMIIBO_MODEL_INFO_SIZE); }

void amiibo_get_common_info(void* out) {
    uint8_t* p = (uint8_t*)out;
    memset(p, 0, AMIIBO_COMMON_INFO_SIZE);
    put32(p, AMIIBO_DATE);
    put16(p + 4, 0x0100);
    p[6] = 2;
    put32(p + 8, AMIIBO_APP_AREA_SIZE);
}

void amiibo_get_register_info(void* out) {
    uint8_t* p = (uint8_t*)out;
    memset(p, 0, AMIIBO_REGISTER_INFO_SIZE);
    p[0] = 3;
    put32(p + 0x58, AMIIBO_DATE);
    memcpy(p + 0x5C, "Amiibo", 7);  // NUL-terminated inside its 41-byte field
}

uint32_t amiibo_get_application_area(void*, uint32_t) {
    plat_mutex_lock(&A.g_amiibo_lock);
    plat_mutex_unlock(&A.g_amiibo_lock);
    return 0;
}

// ---- "nfp:user" and "nfp:IUser" ----

namespace {

// What a session made by "nfp:user" owns: its state (first, so the session's state pointer is
// both) and the generations of its event handles when they were made.
struct UserSession {
    NfpUserState st;
    uint32_t gens[3];
};

void out32(IpcResponse* rs, uint32_t v) { ipc_out(rs, &v, 4); }

// The request's first B buffer as a host pointer when it holds at least need bytes, else null.
void* b_buffer(const IpcRequest* rq, uint64_t need) {
    if (rq->nb == 0 || rq->b[0].size < need) return nullptr;
    return ipc_guest(rq->b[0].addr, need);
}

// A new readable handle of one of the session's events as the reply's copy handle; nothing when
// the session has no state or no such event.
void attach(IpcSession* s, IpcResponse* rs, uint32_t NfpUserState::*which) {
    const NfpUserState* st = (const NfpUserState*)s->state;
    if (!st || !(st->*which)) return;
    rs->copy[rs->ncopy++] = kern_event_readable(st->*which);
}

void signal_event(IpcSession* s, uint32_t NfpUserState::*which) {
    const NfpUserState* st = (const NfpUserState*)s->state;
    if (st && st->*which) kern_event_signal(st->*which);
}

// A record answer when a tag is mounted: into a B buffer of the record's full size, else nothing.
void mounted_record(const IpcRequest* rq, IpcResponse* rs, uint32_t size, void (*fill)(void*)) {
    if (!amiibo_is_mounted()) {
        rs->result = AMIIBO_ERR_NOT_MOUNTED;
        return;
    }
    if (void* p = b_buffer(rq, size)) fill(p);
}

}  // namespace

void nfp_user_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd != 0) ipc_unimplemented(s, rq);
    UserSession* u = (UserSession*)calloc(1, sizeof *u);
    if (!u) rt_fatal("nfp: failed to allocate user state");
    NfpUserState* st = &u->st;
    st->activate_event = kern_event_new();
    st->deactivate_event = kern_event_new();
    st->avail_event = kern_event_new();
    u->gens[0] = kern_handle_gen(st->activate_event, O_EVENT_W);
    u->gens[1] = kern_handle_gen(st->deactivate_event, O_EVENT_W);
    u->gens[2] = kern_handle_gen(st->avail_event, O_EVENT_W);
    kern_event_signal(st->avail_event);
    const uint32_t h = ipc_session_new("nfp:IUser", nfp_user_handler, st, nfp_user_close);
    rs->move[rs->nmove++] = h;
    rt_log("nfp: created IUser session handle %#x", h);
}
RT_SERVICE("nfp:user", nfp_user_manager_handler);

void nfp_user_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case 0: rt_log("nfp: Initialize"); break;
    case 1:
        rt_log("nfp: Finalize");
        amiibo_stop_detection();
        amiibo_unmount();
        break;
    case 2: {  // ListDevices
        out32(rs, 1);
        if (void* p = b_buffer(rq, 8)) memcpy(p, &AMIIBO_DEVICE_HANDLE, 8);
        break;
    }
    case 3:
        amiibo_start_detection();
        if (amiibo_has_tag()) signal_event(s, &NfpUserState::activate_event);
        break;
    case 4: amiibo_stop_detection(); break;
    case 5: rs->result = AMIIBO_ERR_NO_TAG; break;
    case 6:
        amiibo_unmount();
        signal_event(s, &NfpUserState::deactivate_event);
        break;
    case 7: rs->result = AMIIBO_ERR_NOT_MOUNTED; break;
    case 8:  // GetApplicationArea
        if (!amiibo_is_mounted()) {
            rs->result = AMIIBO_ERR_NOT_MOUNTED;
        } else if (rq->nb > 0) {
            const uint64_t size = rq->b[0].size < 0xFFFFFFFFull ? rq->b[0].size : 0xFFFFFFFFull;
            out32(rs, amiibo_get_application_area(ipc_guest(rq->b[0].addr, size), (uint32_t)size));
        } else {
            out32(rs, AMIIBO_APP_AREA_SIZE);
        }
        break;
    case 13:  // GetTagInfo
        if (!amiibo_has_tag() && !amiibo_is_mounted()) {
            rs->result = AMIIBO_ERR_NO_TAG;
        } else if (void* p = b_buffer(rq, AMIIBO_TAG_INFO_SIZE)) {
            amiibo_get_tag_info(p);
        }
        break;
    case 14: mounted_record(rq, rs, AMIIBO_REGISTER_INFO_SIZE, amiibo_get_register_info); break;
    case 15: mounted_record(rq, rs, AMIIBO_COMMON_INFO_SIZE, amiibo_get_common_info); break;
    case 16: mounted_record(rq, rs, AMIIBO_MODEL_INFO_SIZE, amiibo_get_model_info); break;
    case 17: attach(s, rs, &NfpUserState::activate_event); break;
    case 18: attach(s, rs, &NfpUserState::deactivate_event); break;
    case 19: out32(rs, 1); break;
    case 20: out32(rs, amiibo_get_device_state()); break;
    case 21: out32(rs, AMIIBO_NPAD_ID); break;
    case 22: out32(rs, AMIIBO_APP_AREA_SIZE); break;
    case 23: attach(s, rs, &NfpUserState::avail_event); break;
    default: ipc_unimplemented(s, rq);  // 9 to 12 and 24 on
    }
}

void nfp_user_close(void* state) {
    UserSession* u = (UserSession*)state;
    if (u) {
        // Only a handle that is still the one the session made is closed: the game may have
        // closed the number itself, and the slot may hold another event by now, even one at the
        // same address; the slot's generation tells them apart.
        const uint32_t hs[3] = {u->st.activate_event, u->st.deactivate_event, u->st.avail_event};
        for (int i = 0; i < 3; i++)
            if (hs[i] && kern_handle_gen(hs[i], O_EVENT_W) == u->gens[i]) kern_handle_close(hs[i]);
        free(u);
    }
    rt_log("nfp: IUser session closed");
}

// ---- nn::nfp overrides ----

namespace {

bool tag_ready() { return amiibo_is_mounted() || amiibo_has_tag(); }

uint32_t read_u32_arg(const Cpu* c, int i) { return (uint32_t)arg_x(c, i); }

void ov_nfp_initialize(Cpu* c) {
    __atomic_store_n(&N.nfp_state, 1, __ATOMIC_RELEASE);
    ret_x(c, 0);
}

void ov_nfp_finalize(Cpu* c) {
    __atomic_store_n(&N.nfp_state, 0, __ATOMIC_RELEASE);
    amiibo_stop_detection();
    amiibo_unmount();
    ret_x(c, 0);
}

void ov_nfp_get_state(Cpu* c) { ret_x(c, (uint32_t)__atomic_load_n(&N.nfp_state, __ATOMIC_ACQUIRE)); }

void ov_nfp_list_devices(Cpu* c) {
    uint64_t* handles = (uint64_t*)arg_p(c, 0);
    int32_t* count = (int32_t*)arg_p(c, 1);
    const int32_t max = (int32_t)read_u32_arg(c, 2);
    if (!amiibo_is_device_present()) {
        if (count) *count = 0;
        ret_x(c, AMIIBO_ERR_NO_TAG);
        return;
    }
    if (handles && max > 0) handles[0] = AMIIBO_DEVICE_HANDLE;
    if (count) *count = 1;
    ret_x(c, 0);
}

void ov_nfp_attach_availability_change_event(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    if (!ev) rt_fatal("nn::nfp::AttachAvailabilityChangeEvent: null event");
    kern_bind_system_event(c, ev, 0);
    kern_signal_system_event(ev);
    ret_x(c, 0);
}

void ov_nfp_get_device_state(Cpu* c) { ret_x(c, amiibo_get_device_state()); }

void ov_nfp_get_npad_id(Cpu* c) {
    if (uint32_t* p = (uint32_t*)arg_p(c, 0)) *p = AMIIBO_NPAD_ID;
    ret_x(c, 0);
}

void ov_nfp_attach_activate_event(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    if (ev) {
        kern_bind_system_event(c, ev, 0);
        if (amiibo_has_tag()) kern_signal_system_event(ev);
    }
    ret_x(c, 0);
}

void ov_nfp_attach_deactivate_event(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    if (ev) kern_bind_system_event(c, ev, 0);
    ret_x(c, 0);
}

void ov_nfp_start_detection(Cpu* c) {
    amiibo_start_detection();
    ret_x(c, 0);
}

void ov_nfp_stop_detection(Cpu* c) {
    amiibo_stop_detection();
    ret_x(c, 0);
}

void ov_nfp_mount(Cpu* c) {
    if (!amiibo_has_tag()) {
        ret_x(c, AMIIBO_ERR_NO_TAG);
        return;
    }
    amiibo_mount();
    ret_x(c, 0);
}

void ov_nfp_unmount(Cpu* c) {
    amiibo_unmount();
    ret_x(c, 0);
}

void info(Cpu* c, void (*fill)(void*)) {
    if (!tag_ready()) {
        ret_x(c, AMIIBO_ERR_NO_TAG);
        return;
    }
    if (void* p = arg_p(c, 0)) fill(p);
    ret_x(c, 0);
}

void ov_nfp_get_tag_info(Cpu* c) { info(c, amiibo_get_tag_info); }
void ov_nfp_get_model_info(Cpu* c) { info(c, amiibo_get_model_info); }
void ov_nfp_get_common_info(Cpu* c) { info(c, amiibo_get_common_info); }
void ov_nfp_get_register_info(Cpu* c) { info(c, amiibo_get_register_info); }

// Flush, Restore, OpenApplicationArea.
void ov_nfp_needs_tag(Cpu* c) { ret_x(c, tag_ready() ? 0 : AMIIBO_ERR_NO_TAG); }

void ov_nfp_get_application_area(Cpu* c) {
    void* buf = arg_p(c, 0);
    uint64_t* size_out = (uint64_t*)arg_p(c, 1);
    const uint64_t size = arg_x(c, 3);
    if (size_out) *size_out = 0;
    if (!tag_ready()) {
        ret_x(c, AMIIBO_ERR_NO_TAG);
        return;
    }
    uint64_t n = 0;
    if (buf) n = amiibo_get_application_area(buf, size < 0xFFFFFFFFull ? (uint32_t)size : 0xFFFFFFFFu);
    if (size_out) *size_out = n;
    ret_x(c, 0);
}

// CreateApplicationArea, SetApplicationArea: nothing is stored.
void ov_nfp_write_application_area(Cpu* c) {
    if (!tag_ready()) {
        ret_x(c, AMIIBO_ERR_NO_TAG);
        return;
    }
    if (plat_inc32(&N.area_writes) == 1)
        rt_log("nfp: the game writes an amiibo application area: accepted, not saved to the dump");
    ret_x(c, 0);
}

// The amiibo settings applets.
void ov_nfp_settings_applet(Cpu* c) {
    if (plat_inc32(&N.applets) == 1)
        rt_log("nfp: the game opens an amiibo settings applet: not emulated, answered as no device");
    ret_x(c, AMIIBO_ERR_NO_TAG);
}

}  // namespace

RT_OVERRIDE("_ZN2nn3nfp10InitializeEv", ov_nfp_initialize);
RT_OVERRIDE("_ZN2nn3nfp8FinalizeEv", ov_nfp_finalize);
RT_OVERRIDE("_ZN2nn3nfp8GetStateEv", ov_nfp_get_state);
RT_OVERRIDE("_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii", ov_nfp_list_devices);
RT_OVERRIDE("_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE", ov_nfp_attach_availability_change_event);
RT_OVERRIDE("_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE", ov_nfp_get_device_state);
RT_OVERRIDE("_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE", ov_nfp_get_npad_id);
RT_OVERRIDE("_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE", ov_nfp_attach_activate_event);
RT_OVERRIDE("_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE", ov_nfp_attach_deactivate_event);
RT_OVERRIDE("_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE", ov_nfp_start_detection);
RT_OVERRIDE("_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE", ov_nfp_stop_detection);
RT_OVERRIDE("_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE", ov_nfp_mount);
RT_OVERRIDE("_ZN2nn3nfp7UnmountERKNS0_12DeviceHandleE", ov_nfp_unmount);
RT_OVERRIDE("_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE", ov_nfp_get_tag_info);
RT_OVERRIDE("_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE", ov_nfp_get_model_info);
RT_OVERRIDE("_ZN2nn3nfp13GetCommonInfoEPNS0_10CommonInfoERKNS0_12DeviceHandleE", ov_nfp_get_common_info);
RT_OVERRIDE("_ZN2nn3nfp15GetRegisterInfoEPNS0_12RegisterInfoERKNS0_12DeviceHandleE", ov_nfp_get_register_info);
RT_OVERRIDE("_ZN2nn3nfp5FlushERKNS0_12DeviceHandleE", ov_nfp_needs_tag);
RT_OVERRIDE("_ZN2nn3nfp7RestoreERKNS0_12DeviceHandleE", ov_nfp_needs_tag);
RT_OVERRIDE("_ZN2nn3nfp19OpenApplicationAreaERKNS0_12DeviceHandleEj", ov_nfp_needs_tag);
RT_OVERRIDE("_ZN2nn3nfp18GetApplicationAreaEPvPmRKNS0_12DeviceHandleEm", ov_nfp_get_application_area);
RT_OVERRIDE("_ZN2nn3nfp21CreateApplicationAreaERKNS0_12DeviceHandleERKNS0_25ApplicationAreaCreateInfoE",
            ov_nfp_write_application_area);
RT_OVERRIDE("_ZN2nn3nfp18SetApplicationAreaERKNS0_12DeviceHandleEPKvm", ov_nfp_write_application_area);
RT_OVERRIDE("_ZN2nn3nfp29StartNicknameAndOwnerSettingsEPNS0_12DeviceHandleEPbPNS0_12RegisterInfoERKNS0_"
            "24AmiiboSettingsStartParamERKNS0_7TagInfoE",
            ov_nfp_settings_applet);
RT_OVERRIDE("_ZN2nn3nfp19StartGameDataEraserEPNS0_12DeviceHandleERKNS0_24AmiiboSettingsStartParamERKNS0_7TagInfoE",
            ov_nfp_settings_applet);
RT_OVERRIDE("_ZN2nn3nfp13StartRestorerEPNS0_12DeviceHandleERKNS0_24AmiiboSettingsStartParamERKNS0_7TagInfoE",
            ov_nfp_settings_applet);
// Known by name and first parameter only; the rows above are their usual manglings.
RT_OVERRIDE_NAMED("nn::nfp::GetModelInfo(nn::nfp::ModelInfo*", ov_nfp_get_model_info);
RT_OVERRIDE_NAMED("nn::nfp::GetCommonInfo(nn::nfp::CommonInfo*", ov_nfp_get_common_info);
RT_OVERRIDE_NAMED("nn::nfp::GetRegisterInfo(nn::nfp::RegisterInfo*", ov_nfp_get_register_info);
RT_OVERRIDE_NAMED("nn::nfp::CreateApplicationArea", ov_nfp_write_application_area);
RT_OVERRIDE_NAMED("nn::nfp::SetApplicationArea", ov_nfp_write_application_area);
RT_OVERRIDE_NAMED("nn::nfp::StartNicknameAndOwnerSettings", ov_nfp_settings_applet);
RT_OVERRIDE_NAMED("nn::nfp::StartGameDataEraser", ov_nfp_settings_applet);
RT_OVERRIDE_NAMED("nn::nfp::StartRestorer", ov_nfp_settings_applet);
