// The nn::hid overrides. Docked, players 1 to 4 are Pro Controllers on npad ids 0 to 3; handheld,
// one handheld controller on 0x20. Input comes from the input module, motion from the global
// filter; vibration goes to player 1's rumble.
//
// State: the shared sampling counter (atomic), the supported style set and the shake start
// (single words without a lock), and the two motors' amplitudes under vib_lock.
#include "services/hid.h"

#include <cmath>
#include <cstring>

#include "core/host.h"
#include "services/input.h"
#include "base/log.h"
#include "services/motion.h"
#include "services/ov_ldn.h"
#include "services/ov_system.h"
#include "platform/platform.h"

uint64_t (*hid_test_clock)() = nullptr;

namespace {

// One instance serves every override. The atomic words may be touched without a lock, while
// motor_amp and sent change together and so need vib_lock.
struct Hid {
    // Counts up before use, so the first state handed out carries 1. All npad ids and state types
    // draw from the same counter.
    uint64_t sampling = 0;
    uint32_t styles_supported = 0xffffffffu;
    // Time in nanoseconds at which the held shake key was first seen; 0 means no shake is running.
    uint64_t shake_t0 = 0;
    PlatMutex vib_lock;
    float motor_amp[2][2] = {};  // [motor][low, high]
    // The low and high values of the last input_rumble call, kept for hid_rumble_sent.
    float sent[2] = {};
};
Hid H;

// 5 ms per sample, or 200 samples a second. Both the reported delta and the sample number derive
// from it, so the two stay consistent.
constexpr uint64_t SIX_DELTA_NS = 5000000;

uint64_t now_ns() { return hid_test_clock ? hid_test_clock() : plat_now_ns(); }

// The npad id behind the game's id pointer; -1 for a null pointer.
int64_t read_id(const Cpu* c, int i) {
    const uint32_t* p = (const uint32_t*)arg_p(c, i);
    // Ids are unsigned 32-bit values widened to 64 bits, so no real id can collide with -1; even
    // 0xFFFFFFFF stays positive.
    return p ? (int64_t)*p : -1;
}

// Writes a complete state in every case. When the id does not have the asked style now, the game
// gets zero buttons, centred sticks and no attributes, but still a fresh sampling number.
void fill(NpadState* s, int64_t id, uint32_t style) {
    if (!s) return;
    memset(s, 0, sizeof *s);
    s->sampling = (int64_t)__atomic_add_fetch(&H.sampling, 1, __ATOMIC_RELAXED);
    if (!(style_of(id) & style)) return;
    uint64_t mask = 0;
    int32_t lx, ly, rx, ry;
    // The style check above leaves only ids 0 to 3 or 0x20 here, so the handheld id is the one
    // that maps to player index 0.
    input_poll_player(id > 3 ? 0 : (int)id, &mask, &lx, &ly, &rx, &ry);
    s->buttons = hid_buttons(mask, lx, ly, rx, ry);
    s->lx = lx;
    s->ly = ly;
    s->rx = rx;
    s->ry = ry;
    // 63 sets all six ATTR bits, wired ones included; a docked pad gets 1 + 4 + 16 = 21.
    s->attributes = id == NPAD_HANDHELD ? 63 : ATTR_CONNECTED | ATTR_LEFT_CONN | ATTR_RIGHT_CONN;
}

// Sends the louder of the two motors per band; fmaxf takes the other motor's value over a NaN.
void rumble_locked() {
    const float low = fmaxf(H.motor_amp[0][0], H.motor_amp[1][0]);
    const float high = fmaxf(H.motor_amp[0][1], H.motor_amp[1][1]);
    H.sent[0] = low;
    H.sent[1] = high;
    input_rumble(low, high, 200);
}

// Bit 16 of the handle picks the motor, so 0x10003 is motor 1 and 0x3 is motor 0. The id and style
// bytes are not looked at: handles of any npad write to the same two motors.
void set_motor(uint32_t handle, float low, float high) {
    const int motor = (int)(handle >> 16 & 1);
    plat_mutex_lock(&H.vib_lock);
    H.motor_amp[motor][0] = low;
    H.motor_amp[motor][1] = high;
    rumble_locked();
    plat_mutex_unlock(&H.vib_lock);
}

// __builtin_ctz is undefined for 0, hence the separate case. Style 4 gives 2; an empty set gives
// 32, an index that six_states refuses.
int lowest_bit(uint32_t set) { return set ? __builtin_ctz(set) : 32; }

// Fills n states and returns n, or returns 0 for a refused handle after zeroing the whole output,
// so the caller does not read stale memory. The handle is 64 bits wide so that -1 can stand for a
// null handle pointer.
int six_states(MotionState* out, int n, int64_t handle) {
    if (n <= 0 || !out) return 0;
    const uint32_t h = (uint32_t)handle;
    // The low byte is the style's bit index and the next byte the npad id: 0x2001 is style bit 1
    // on id 0x20.
    const uint32_t index = h & 0xff, id = h >> 8 & 0xff;
    const bool id_ok = ov_handheld() ? id == NPAD_HANDHELD : id <= 3;
    // The index test must come before the shift, because shifting a 32-bit value by 32 or more is
    // undefined.
    if (handle < 0 || index > 31 || !id_ok || !(style_of(id) & (1u << index))) {
        memset(out, 0, sizeof(MotionState) * (size_t)n);
        return 0;
    }
    // The clock is read once, so the filter, the shake wave and the sample numbers of one call
    // share the same instant.
    const uint64_t now = now_ns();
    MotionState sample;
    const int have = motion_read(motion_global(), &sample, 1, now);
    if (input_shake_held()) {
        // The start is stored only while it is 0, so the wave runs on across calls as long as the
        // key is held; releasing it resets the phase for the next shake.
        if (__atomic_load_n(&H.shake_t0, __ATOMIC_RELAXED) == 0) __atomic_store_n(&H.shake_t0, now, __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(&H.shake_t0, 0, __ATOMIC_RELAXED);
    }
    const uint64_t t0 = __atomic_load_n(&H.shake_t0, __ATOMIC_RELAXED);
    for (int i = 0; i < n; ++i) {
        MotionState m;
        if (have > 0) {
            m = sample;
        } else {
            // Without a filter sample the controller lies still: 1 g along negative z, and an
            // identity matrix as its orientation.
            m = MotionState{};
            m.acc[2] = -1.0f;
            m.dir[0] = m.dir[4] = m.dir[8] = 1.0f;
        }
        m.delta_ns = (int64_t)SIX_DELTA_NS;
        // Entries run from newest to oldest. With now at 1 s and n = 3 the numbers are 200, 199
        // and 198, though all three carry the same motion.
        m.sampling = (int64_t)(now / SIX_DELTA_NS) - i;
        m.attributes = 1;
        if (t0) {
            // 12 pi radians per second is a 6 Hz wave. It starts at 0 and peaks after 1/24 s,
            // about 41.7 ms, adding 3.0 to x acceleration and 1.5 to z rotation.
            const double phase = (double)(now - t0) * 12.0 * M_PI / 1e9;
            m.acc[0] += (float)(3.0 * sin(phase));
            m.gyro[2] += (float)(1.5 * sin(phase));
        }
        out[i] = m;
    }
    return n;
}

// ---- overrides ----

void state_full_key(Cpu* c) { fill((NpadState*)arg_p(c, 0), read_id(c, 1), STYLE_FULLKEY); }
void state_handheld(Cpu* c) { fill((NpadState*)arg_p(c, 0), read_id(c, 1), STYLE_HANDHELD); }

// Joy-Con styles never carry input.
void state_joy(Cpu* c) {
    if (NpadState* s = (NpadState*)arg_p(c, 0)) {
        memset(s, 0, sizeof *s);
        s->sampling = (int64_t)__atomic_add_fetch(&H.sampling, 1, __ATOMIC_RELAXED);
    }
}

void initialize_npad(Cpu*) {
    if (ov_handheld()) rt_log("hid: player 1 on npad %#x (%s)", NPAD_HANDHELD, "handheld");
    else rt_log("hid: player 1 on npad %#x (%s)", NPAD_NO1, "Pro Controller");
}

void get_style(Cpu* c) {
    const uint32_t* p = (const uint32_t*)arg_p(c, 0);
    ret_x(c, p ? style_of(*p) : 0);
}

// The set is kept for get_styles to hand back; style_of does not consult it.
void set_styles(Cpu* c) { __atomic_store_n(&H.styles_supported, (uint32_t)arg_x(c, 0), __ATOMIC_RELAXED); }
void get_styles(Cpu* c) { ret_x(c, __atomic_load_n(&H.styles_supported, __ATOMIC_RELAXED)); }

// Answers at once from the current connection count instead of waiting for players. The result
// record is filled on cancellation too.
void controller_support(Cpu* c) {
    uint32_t* info = (uint32_t*)arg_p(c, 0);
    const int8_t* arg = (const int8_t*)arg_p(c, 1);
    int count = input_connected_count();
    // At least one player is reported even with nothing connected, so a game asking for a minimum
    // of 1 is not canceled.
    if (count < 1) count = 1;
    uint64_t r = 0;
    if (arg) {
        const int lo = arg[0], hi = arg[1];
        const bool few = count < lo;
        rt_log("hid: controller applet wants %d to %d players, %d connected%s", lo, hi, count,
               few ? ": too few, closed as canceled" : "");
        // Only the minimum decides: a request for 2 to 4 players with 1 connected is canceled,
        // while more players than the maximum is just logged.
        if (few) r = HID_APPLET_CANCELED;
    }
    if (info) {
        info[0] = (uint32_t)count;
        info[1] = ov_handheld() ? (uint32_t)NPAD_HANDHELD : 0u;
    }
    ret_x(c, r);
}

void write_colors(uint32_t* rec) {
    if (!rec) return;
    rec[0] = 0xFF828282u;
    rec[1] = 0xFF0F0F0Fu;
}

void controller_color(Cpu* c) {
    write_colors((uint32_t*)arg_p(c, 0));
    ret_x(c, 0);
}

void controller_color2(Cpu* c) {
    write_colors((uint32_t*)arg_p(c, 0));
    write_colors((uint32_t*)arg_p(c, 1));
    ret_x(c, 0);
}

// Packs handles in the layout six_states takes apart, with the device number from bit 16 up. Id 1
// with style 4 gives 0x0102 and 0x10102. Whether the npad is connected is checked when the state
// is read, not here.
void six_handles(Cpu* c) {
    uint32_t* out = (uint32_t*)arg_p(c, 0);
    const int32_t n = (int32_t)arg_x(c, 1);
    const int64_t id = read_id(c, 2);
    const uint32_t style = (uint32_t)arg_x(c, 3);
    int k = style & (STYLE_HANDHELD | STYLE_JOYDUAL) ? 2 : 1;
    // The count is capped by the caller's array, and a zero or negative capacity ends in the
    // return of 0 below.
    if (k > n) k = n;
    if (k < 1) {
        ret_x(c, 0);
        return;
    }
    // A null id pointer becomes 0xFF, which six_states refuses in both operation modes.
    const uint32_t id8 = id < 0 ? 0xff : (uint32_t)id & 0xff;
    if (out)
        for (int i = 0; i < k; ++i) out[i] = id8 * 256 + (uint32_t)i * 0x10000 + (uint32_t)lowest_bit(style);
    ret_x(c, (uint64_t)k);
}

void six_state(Cpu* c) {
    const uint32_t* h = (const uint32_t*)arg_p(c, 1);
    // Widening from unsigned keeps real handles non-negative, so only a null pointer yields -1 and
    // a zeroed state.
    six_states((MotionState*)arg_p(c, 0), 1, h ? (int64_t)*h : -1);
}

void six_states_n(Cpu* c) {
    const uint32_t* h = (const uint32_t*)arg_p(c, 2);
    ret_x(c, (uint64_t)six_states((MotionState*)arg_p(c, 0), (int32_t)arg_x(c, 1), h ? (int64_t)*h : -1));
}

void vib_handles(Cpu* c) {
    uint32_t* out = (uint32_t*)arg_p(c, 0);
    const int32_t n = (int32_t)arg_x(c, 1);
    const int64_t id = read_id(c, 2);
    const uint32_t style = (uint32_t)arg_x(c, 3);
    const uint32_t own = style_of(id);
    // The requested set must contain the style the npad has now: a connected docked player has
    // style 1, so asking for style 4 alone returns no handles.
    if (!out || n <= 0 || (style & own) != own) {
        ret_x(c, 0);
        return;
    }
    const int count = n < 2 ? n : 2;
    // The id is one byte of the handle (0xFF for a null id pointer), as in the six-axis handles.
    const uint32_t id8 = id < 0 ? 0xff : (uint32_t)id & 0xff;
    const uint32_t base = id8 * 256 + 3 + (id == NPAD_HANDHELD ? 1 : 0);
    // Id 0 gives 0x3 and 0x10003, the handheld id 0x2004 and 0x12004. Bit 16 is what set_motor
    // later reads as the motor number.
    for (int i = 0; i < count; ++i) out[i] = base + (uint32_t)i * 0x10000;
    ret_x(c, (uint64_t)count);
}

void vib_init(Cpu* c) {
    // Silences this motor only; the other one's amplitude stays and is sent again as the louder of
    // the two.
    if (const uint32_t* h = (const uint32_t*)arg_p(c, 0)) set_motor(*h, 0, 0);
}

void vib_send_one(Cpu* c) {
    const uint32_t* h = (const uint32_t*)arg_p(c, 0);
    const VibrationValue* v = (const VibrationValue*)arg_p(c, 1);
    // Only the amplitudes are passed on; the two frequencies have no effect.
    if (h && v) set_motor(*h, v->amp_low, v->amp_high);
}

void vib_send_many(Cpu* c) {
    const uint32_t* h = (const uint32_t*)arg_p(c, 0);
    const VibrationValue* v = (const VibrationValue*)arg_p(c, 1);
    const int32_t n = (int32_t)arg_x(c, 2);
    if (h && v && n >= 1) {
        // One lock spans the whole batch and the rumble is sent once at the end, so a left and
        // right pair never goes out half updated. Calling set_motor here would send once per
        // handle. If two handles name the same motor, the later one wins.
        plat_mutex_lock(&H.vib_lock);
        for (int32_t i = 0; i < n; ++i) {
            const int motor = (int)(h[i] >> 16 & 1);
            H.motor_amp[motor][0] = v[i].amp_low;
            H.motor_amp[motor][1] = v[i].amp_high;
        }
        rumble_locked();
        plat_mutex_unlock(&H.vib_lock);
    }
    ret_x(c, 0);
}

void vib_permitted(Cpu* c) { ret_x(c, 1); }

}  // namespace

// Decides which npads exist: handheld, only id 0x20; docked, ids 0 to 3 while their player is
// connected. Other ids, including the -1 of read_id, get 0. The range test comes before the cast
// to int, so no out-of-range player number reaches the input module.
uint32_t style_of(int64_t id) {
    if (ov_handheld()) return id == NPAD_HANDHELD ? (uint32_t)STYLE_HANDHELD : 0u;
    return id >= 0 && id <= 3 && input_player_connected((int)id) ? (uint32_t)STYLE_FULLKEY : 0u;
}

uint64_t hid_buttons(uint64_t mask, int32_t lx, int32_t ly, int32_t rx, int32_t ry) {
    // Higher mask bits are dropped, so bits 16 to 23 come from the sticks alone.
    uint64_t b = mask & 0xffff;
    // Each stick adds four bits in the order negative x, positive y, positive x, negative y: the
    // left from bit 16, the right from bit 20. The comparisons are strict, so exactly 16384 sets
    // nothing. For example, lx = 20000 with ly = -20000 sets bits 18 and 19, 0xC0000.
    b |= (uint64_t)(lx < -16384) << 16 | (uint64_t)(ly > 16384) << 17 | (uint64_t)(lx > 16384) << 18 |
         (uint64_t)(ly < -16384) << 19 | (uint64_t)(rx < -16384) << 20 | (uint64_t)(ry > 16384) << 21 |
         (uint64_t)(rx > 16384) << 22 | (uint64_t)(ry < -16384) << 23;
    return b;
}

void hid_rumble_sent(float* low, float* high) {
    // The lock makes both values come from the same send. Either pointer may be null.
    plat_mutex_lock(&H.vib_lock);
    if (low) *low = H.sent[0];
    if (high) *high = H.sent[1];
    plat_mutex_unlock(&H.vib_lock);
}

// The overloads differ only in the state type, and that type selects the handler and with it the
// style to check.
RT_OVERRIDE("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", state_full_key);
RT_OVERRIDE("_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", state_handheld);
RT_OVERRIDE("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", state_joy);
RT_OVERRIDE("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj", state_joy);
RT_OVERRIDE("_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj", state_joy);
// The Joy-Con forms are known by their state type only.
RT_OVERRIDE_NAMED("nn::hid::GetNpadState(nn::hid::NpadJoyDualState*", state_joy);
RT_OVERRIDE_NAMED("nn::hid::GetNpadState(nn::hid::NpadJoyLeftState*", state_joy);
RT_OVERRIDE_NAMED("nn::hid::GetNpadState(nn::hid::NpadJoyRightState*", state_joy);
RT_OVERRIDE("_ZN2nn3hid14InitializeNpadEv", initialize_npad);
RT_OVERRIDE("_ZN2nn3hid15GetNpadStyleSetERKj", get_style);
RT_OVERRIDE("_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE", set_styles);
RT_OVERRIDE("_ZN2nn3hid24GetSupportedNpadStyleSetEv", get_styles);
RT_OVERRIDE("_ZN2nn3hid30SetNpadJoyAssignmentModeSingleEPjRKjNS0_17NpadJoyDeviceTypeE", ok);
RT_OVERRIDE("_ZN2nn3hid23MergeSingleJoyAsDualJoyERKjS2_", ok);
RT_OVERRIDE("_ZN2nn3hid24ShowControllerStrapGuideEv", ok);
RT_OVERRIDE("_ZN2nn3hid14DisconnectNpadERKj", nothing);
RT_OVERRIDE("_ZN2nn3hid18InitializeKeyboardEv", nothing);
RT_OVERRIDE("_ZN2nn3hid15InitializeMouseEv", nothing);
RT_OVERRIDE("_ZN2nn3hid21InitializeTouchScreenEv", nothing);
RT_OVERRIDE("_ZN2nn3hid25SetGyroscopeZeroDriftModeERKNS0_19SixAxisSensorHandleENS0_22GyroscopeZeroDriftModeE", nothing);
RT_OVERRIDE("_ZN2nn3hid29SetNpadHandheldActivationModeENS0_26NpadHandheldActivationModeE", nothing);
RT_OVERRIDE("_ZN2nn3hid28SetNpadJoyAssignmentModeDualERKj", nothing);
RT_OVERRIDE("_ZN2nn3hid30SetNpadJoyAssignmentModeSingleERKj", nothing);
RT_OVERRIDE("_ZN2nn3hid30SetNpadJoyAssignmentModeSingleERKjNS0_17NpadJoyDeviceTypeE", nothing);
RT_OVERRIDE("_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE", nothing);
RT_OVERRIDE("_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm", nothing);
RT_OVERRIDE("_ZN2nn3hid18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE", nothing);
RT_OVERRIDE("_ZN2nn3hid18SwapNpadAssignmentERKjS2_", nothing);
RT_OVERRIDE("_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE",
            controller_support);
RT_OVERRIDE("_ZN2nn3hid22GetNpadControllerColorEPNS0_19NpadControllerColorERKj", controller_color);
RT_OVERRIDE("_ZN2nn3hid22GetNpadControllerColorEPNS0_19NpadControllerColorES2_RKj", controller_color2);
// The id is passed by reference and the style set by value, which is why the handler dereferences
// argument 2 but uses argument 3 directly.
RT_OVERRIDE("_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
            six_handles);
RT_OVERRIDE("_ZN2nn3hid21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE", six_state);
RT_OVERRIDE("_ZN2nn3hid22GetSixAxisSensorStatesEPNS0_18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE", six_states_n);
RT_OVERRIDE("_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
            vib_handles);
RT_OVERRIDE("_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE", vib_init);
RT_OVERRIDE("_ZN2nn3hid18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_14VibrationValueE", vib_send_one);
RT_OVERRIDE("_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_14VibrationValueEi",
            vib_send_many);
RT_OVERRIDE("_ZN2nn3hid20IsVibrationPermittedEv", vib_permitted);
