// The updater's file work in the runtime's folder: removing folders, choosing the package's root,
// and the fast path's copy with roll-back. Every call goes through the platform layer, which
// handles a link as the link itself (removed, replaced, kept as a backup), never following it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Removes path and, for a folder, everything in it; a link is removed itself, never followed. 0
// when it is gone (or was never there).
int upd_remove_tree(const std::string& path);

// The package's root inside the stage: its only entry when that is a folder and there are no
// files beside it, else the stage itself ("" in *sub).
void upd_root(const std::string& stage, std::string* sub);

// Replaces dst by a copy of the regular file src (written beside it, flushed, then moved over it).
// 0 on success.
int upd_replace_file(const std::string& src, const std::string& dst);

struct UpdFastResult {
    std::string failed;  // the file that could not be copied
    int restored;        // 1 when every file of the destination is as it was before
    // What lies at the package's top and is no file, so not applied ("sub/" for a folder, else
    // the name and what it is), sorted.
    std::vector<std::string> left_out;
};

// The fast path: every regular file directly in root, but the game library, the DLSS library,
// the settings and the manifest (in any case), over the file of the same name in dest; what
// else lies there (a folder) is not applied and is listed in res->left_out. Each file is first
// put beside its target as NAME.new (moved there from the stage, or copied where it cannot be
// moved) and flushed; then the old one is hard-linked (or copied) as NAME.old and NAME.new moved
// over it, so that NAME always holds a whole file. A failure moves every NAME.old back; success
// removes them. Leftovers of a run that was killed are handled first: NAME.new (and a copy's
// temporary) is removed, NAME.old removed when NAME holds a file, else moved back.
// 0 on success; -1 with *res filled.
int upd_fast_apply(const std::string& root, const std::string& dest, UpdFastResult* res);

// Opens path for writing, emptied, where it holds a regular file or nothing: never through a link,
// never waiting on a FIFO, never a folder or a device. Null otherwise, with why filled ("it is a
// FIFO, not a regular file, and is left as it is", or the system's text).
FILE* upd_open_regular(const std::string& path, char* why, size_t cap);

// What the notes box shows for notes_path: with no path, a missing path or a folder, the default
// text; a regular file of 1 to 65,535 bytes whole; nothing for any other file or size, or a file
// that cannot be read.
std::string upd_notes_read(const char* notes_path);

// The text shown without notes.
extern const char* const k_upd_default_notes;
