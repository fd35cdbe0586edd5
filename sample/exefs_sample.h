// The sample game's ExeFS: main.npdm and the NSO modules "main" and "sdk" laid out as
// sample_game.h says, and broken copies that each carry one fault the loader must stop on.
#pragma once

#include <string>
#include <vector>

#include "exefs_build.h"

struct SampleFile {
    std::string name;
    XBytes bytes;
};

// The two modules before linking, for tests that add their own symbols and relocations.
XModule sample_main_module();
XModule sample_sdk_module();

// The files of one ExeFS folder: "" for the good game, else one of SAMPLE_EXEFS_BROKEN.
bool sample_exefs(const std::string& variant, std::vector<SampleFile>* out, std::string* why);

// Names of the broken variants, null-terminated.
extern const char* const SAMPLE_EXEFS_BROKEN[];
