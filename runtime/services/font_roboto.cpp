#include "services/font_roboto.h"

#include "base/link.h"

// Roboto Medium, taken into the program when it is built (the path comes from the build), in the
// object format's read-only data section.
asm(
#ifdef __ELF__
    ".section .rodata\n"
#else
    ".section .rdata,\"dr\"\n"
#endif
    ".balign 16\n"
    ".globl kez_roboto_ttf_begin\n"
#ifdef __ELF__
    ".hidden kez_roboto_ttf_begin\n"
#endif
    ".globl kez_roboto_ttf_end\n"
#ifdef __ELF__
    ".hidden kez_roboto_ttf_end\n"
#endif
    "kez_roboto_ttf_begin:\n"
    ".incbin \"" KEZ_ROBOTO_TTF "\"\n"
    "kez_roboto_ttf_end:\n"
    ".byte 0\n"
#ifdef __ELF__
    ".previous\n"
#else
    ".text\n"
#endif
);
extern "C" RT_HIDDEN const uint8_t kez_roboto_ttf_begin[];
extern "C" RT_HIDDEN const uint8_t kez_roboto_ttf_end[];

const uint8_t* font_roboto_ttf() { return kez_roboto_ttf_begin; }
size_t font_roboto_ttf_size() { return (size_t)(kez_roboto_ttf_end - kez_roboto_ttf_begin); }
