// The desktop's opener as each system's side provides it, behind plat_open_url and
// plat_open_folder (common.cpp, which checks what is opened); not part of the layer's interface.
#pragma once

// Hands a checked address (folder 0) or folder (folder 1) to the desktop; a PLAT_OPEN_ result.
int plat_shell_open(const char* target, int folder);
