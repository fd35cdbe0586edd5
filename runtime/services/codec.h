// Movie decoding: the nn::codec VP8 and VP9 decoders, their image pools, native sync handles and
// sync-point events, served by libvpx on the calling guest thread. The overrides are reached only
// through their rows; this header holds the codes and layouts the tests and the sample share.
#pragma once

#include <cstdint>

inline constexpr uint32_t CV_MAGIC = 0x56436D44;       // decoder and pool records, preferences
inline constexpr uint32_t CV_SYNC_MAGIC = 0x53436D44;  // native sync handles, sync-point events
inline constexpr uint32_t CV_BAD_HANDLE = 1026159;
inline constexpr uint32_t CV_HELD_FULL = 1844847;
inline constexpr uint32_t CV_NOTHING = 1845359;
inline constexpr int CV_DECODERS = 16;
inline constexpr int CV_BUFFERS = 32;
inline constexpr int CV_HELD = 12;
// Offset of the submission-ready event inside the game's decoder object.
inline constexpr uint64_t CV_DEC_EVENT = 256;
// Size of a sync-point event object, and the offset of its host part.
inline constexpr uint64_t CV_SPT_SIZE = 88;
inline constexpr uint64_t CV_SPT_HOST = 64;
// The guest SDK functions the overrides call by name.
#define CV_SYM_DESTROY_SYSTEM_EVENT "_ZN2nn2os18DestroySystemEventEPNS0_15SystemEventTypeE"
#define CV_SYM_INIT_HOLDER "_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE"

// A native sync handle, as the game holds it.
struct CvSync {
    uint32_t magic, dec, idx, gen;
};
