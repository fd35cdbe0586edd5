// The console's six shared system fonts: loaded on first request from the user's ".bfttf" font
// files, unscrambled, and handed to the game inside guest-visible kernel memory; a host TrueType
// font, and last the embedded Roboto Medium, stands in for a missing file.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int FONT_TYPES = 6;
// The largest font file read.
inline constexpr int64_t FONT_MAX_FILE = 64ll << 20;
// Signatures of the font after the 8-byte header: TrueType and OpenType with CFF outlines.
inline constexpr uint32_t FONT_SIG_TTF = 0x00010000;
inline constexpr uint32_t FONT_SIG_OTTO = 0x4F54544F;
// The host font that stands in when KEZ_SHARED_FONT_TTF is unset.
#define FONT_HOST_TTF "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

// The font folder (KEZ_SHARED_FONTS, else "shared-fonts" beside the executable when it holds
// the standard font, else "../../firmware/shared-fonts" from the RomFS folder) into buf.
const char* ov_shared_font_dir(char* buf, size_t n);
// The font size of a BFTTF image in memory (its key derived from the font's first word), or 0 when
// it is not one.
uint64_t ov_bfttf_size(const void* p, uint64_t len);
// The header's first word unscrambled: the format's constant, as the last font file read showed
// it (a project value until then). Stand-in headers carry it, and LoadFont's header skip looks
// for it.
uint32_t ov_bfttf_constant();
// The guest address and size of a font type (loaded when needed); fn names the caller in
// messages. Fatal for a type above 5.
uint64_t ov_shared_font_address(uint64_t type, const char* fn, uint64_t ret_addr);
uint64_t ov_shared_font_size(uint64_t type, const char* fn, uint64_t ret_addr);
// Tests: forget every loaded font (their blocks stay allocated).
void ov_shared_fonts_test_reset();
