// The sample game's ExeFS: main.npdm and the NSO modules "main" and "sdk" laid out as
// sample_game.h says, and broken copies that each carry one fault the loader must stop on; and
// the dynamic module with its NRR (sample_nro.h).
#pragma once

#include <string>
#include <vector>

#include "exefs_build.h"

struct SampleFile {
    std::string name;
    XBytes bytes;
};

// The two modules before linking; tests may add symbols and relocations (PLT slots get their
// places and stubs here).
XModule sample_main_module(const std::vector<XSym>& more_syms = {}, const std::vector<XRel>& more_rela = {},
                           const std::vector<XRel>& more_plt = {});
XModule sample_sdk_module(const std::vector<XSym>& more_syms = {}, const std::vector<XRel>& more_rela = {},
                          const std::vector<XRel>& more_plt = {});
// Writes the files of a folder from two linked-to-be modules and the program description.
bool sample_exefs_of(XModule main, XModule sdk, std::vector<SampleFile>* out, std::string* why);

// The files of one ExeFS folder: "" for the good game, else one of SAMPLE_EXEFS_BROKEN.
bool sample_exefs(const std::string& variant, std::vector<SampleFile>* out, std::string* why);

// The dynamic module before linking, its NRO image, the NRR that lists the image's digest, and the
// digest of the image with the byte at SAMPLE_NRO_PATCH_AT flipped (registered by no NRR).
XModule sample_nro_module();
struct SampleNro {
    XBytes nro, nrr;
    uint8_t patched_sha256[32];
};
bool sample_nro(SampleNro* out, std::string* why);

// Names of the broken variants, null-terminated.
extern const char* const SAMPLE_EXEFS_BROKEN[];
