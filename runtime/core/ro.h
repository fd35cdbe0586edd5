// Dynamic modules: the game's nn::ro calls, answered in the host. The game registers the digests
// of its NRO with an NRR list and loads the image from its own memory; the image is accepted only
// when a registered digest matches and the game library has a place for it ("nro"), and is then
// loaded by the module loader. In the capture mode an image without a place is written to disk
// instead, so that the installation can translate it.
//
// The nine functions reach the game only as rows of the override table (host.h); this header
// names what they answer.
#pragma once

#include <cstdint>

// Results in x0.
inline constexpr uint32_t RO_NOT_REGISTERED = 0x216;  // not registered, not found, or no NRR
inline constexpr uint32_t RO_NOT_NRO = 0x816;         // not an NRO image

// At most this many registered digests; later ones are dropped.
inline constexpr int RO_MAX_DIGESTS = 64;

// The NRR list: "NRR0" at 0, the version byte at 5, the hash-list descriptor (u32 offset of the
// digests from the list's start, u32 count) at 0x4c0 for version 1 and at 0x340 otherwise.
inline constexpr uint64_t RO_NRR_VERSION_AT = 5;
inline constexpr uint64_t RO_NRR_LIST_V1 = 0x4c0;
inline constexpr uint64_t RO_NRR_LIST_V0 = 0x340;

// The NRO header fields read here: "NRO0" at 0x10, the image size (u32) at 0x18, the BSS size
// (u32) at 0x38.
inline constexpr uint64_t RO_NRO_MAGIC_AT = 0x10;
inline constexpr uint64_t RO_NRO_SIZE_AT = 0x18;
inline constexpr uint64_t RO_NRO_BSS_AT = 0x38;
inline constexpr uint64_t RO_NRO_HEADER = 0x40;  // bytes that must be readable to read the fields

// The game's nn::ro::Module record, filled on a successful load.
inline constexpr uint64_t RO_MODULE_BASE_AT = 0;    // u64 module base
inline constexpr uint64_t RO_MODULE_STATE_AT = 8;   // u32, 1 once loaded
inline constexpr uint64_t RO_MODULE_IMAGE_AT = 16;  // u64 the image's address
inline constexpr uint64_t RO_MODULE_BUFFER_AT = 24; // u64 the buffer argument

// Called by the game's ends that exit with 0 (its process exit, the boot's end event): in the
// capture mode a game that ends without having loaded its NRO gave nothing to capture, which is a
// fatal stop saying so rather than a success.
void ro_capture_end();

// Where the capture goes when KEZ_NRO_CAPTURE is unset, relative to the executable's folder.
#define RO_CAPTURE_DEFAULT "../generated/runtime/0400B7E5A19C2000/1.1.1/nro-captured.nro"
