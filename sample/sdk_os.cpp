// The sample SDK's system events (nn::os), translated code like the rest of the game: the kernel
// binds the game's SystemEventType objects through the first two functions; the movie overrides
// destroy them and put them in multi-wait holders through the other two.
#include <initializer_list>

#include "translated.h"

namespace {

constexpr uint64_t CREATE = SAMPLE_SDK_BASE + 0x0700;
constexpr uint64_t DESTROY = SAMPLE_SDK_BASE + 0x0800;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

}  // namespace

// nn::os::CreateSystemEvent(SystemEventType* event, EventClearMode mode, bool interprocess): a
// kernel event behind the object; x0 the result.
void f_nn_os_CreateSystemEvent(Cpu* c) {
    const uint64_t ev = c->x[0];
    const uint8_t mode = static_cast<uint8_t>(c->x[1]);
    rt_svc(c, 0x45, CREATE + 0x10);
    if (c->x[0] != 0) return;
    guest<uint32_t>(ev + SAMPLE_SE_WRITABLE) = static_cast<uint32_t>(c->x[1]);
    guest<uint32_t>(ev + SAMPLE_SE_READABLE) = static_cast<uint32_t>(c->x[2]);
    guest<uint8_t>(ev + SAMPLE_SE_CLEAR) = mode;
    guest<uint32_t>(ev + SAMPLE_SE_CREATES) += 1;
    __atomic_store_n(&guest<uint8_t>(ev + SAMPLE_SE_STATE), uint8_t{1}, __ATOMIC_RELEASE);
    c->x[0] = 0;
}

// nn::os::GetWritableHandleOfSystemEvent(const SystemEventType* event): x0 the handle.
void f_nn_os_GetWritableHandleOfSystemEvent(Cpu* c) { c->x[0] = guest<uint32_t>(c->x[0] + SAMPLE_SE_WRITABLE); }

// nn::os::DestroySystemEvent(SystemEventType* event): closes both kernel handles and marks the
// object uninitialised.
void f_nn_os_DestroySystemEvent(Cpu* c) {
    const uint64_t ev = c->x[0];
    if (!__atomic_load_n(&guest<uint8_t>(ev + SAMPLE_SE_STATE), __ATOMIC_ACQUIRE)) return;
    __atomic_store_n(&guest<uint8_t>(ev + SAMPLE_SE_STATE), uint8_t{0}, __ATOMIC_RELEASE);
    for (uint64_t off : {SAMPLE_SE_READABLE, SAMPLE_SE_WRITABLE}) {
        c->x[0] = guest<uint32_t>(ev + off);
        rt_svc(c, 0x16, DESTROY + 0x10);
    }
}

// nn::os::InitializeMultiWaitHolder(MultiWaitHolderType* holder, SystemEventType* event): the
// holder names the event.
void f_nn_os_InitializeMultiWaitHolder(Cpu* c) { guest<uint64_t>(c->x[0]) = c->x[1]; }
