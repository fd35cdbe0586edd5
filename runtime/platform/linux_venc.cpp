// The GPU's hardware video encoder on Linux: no system service reaches one (the vendors' encoders
// have no common interface here), so every call answers no.
#include "platform/platform.h"

struct PlatVenc {};

int plat_venc_service() { return 0; }

int plat_venc_has(int) { return 0; }

PlatVenc* plat_venc_open(int, int, int, int, int, int, PlatVencFail* why) {
    if (why) *why = PlatVencFail{PLAT_VENC_NONE, 0};
    return nullptr;
}

int plat_venc_async(const PlatVenc*) { return 0; }

int plat_venc_feed(PlatVenc*, const uint8_t*, int, uint32_t) { return 0; }

int plat_venc_packet(PlatVenc*, const uint8_t**, size_t*, int*) { return 0; }

void plat_venc_close(PlatVenc*) {}

void plat_venc_seam(void* (*)(int, void*), void*) {}
