#include "services/font_roboto.h"

// Roboto Medium, taken into the program when it is built (the path comes from the build).
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl kez_roboto_ttf_begin\n"
    ".hidden kez_roboto_ttf_begin\n"
    ".globl kez_roboto_ttf_end\n"
    ".hidden kez_roboto_ttf_end\n"
    "kez_roboto_ttf_begin:\n"
    ".incbin \"" KEZ_ROBOTO_TTF "\"\n"
    "kez_roboto_ttf_end:\n"
    ".byte 0\n"
    ".previous\n");
extern "C" [[gnu::visibility("hidden")]] const uint8_t kez_roboto_ttf_begin[];
extern "C" [[gnu::visibility("hidden")]] const uint8_t kez_roboto_ttf_end[];

const uint8_t* font_roboto_ttf() { return kez_roboto_ttf_begin; }
size_t font_roboto_ttf_size() { return (size_t)(kez_roboto_ttf_end - kez_roboto_ttf_begin); }
