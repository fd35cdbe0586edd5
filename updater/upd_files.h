// The updater's file work in the runtime's folder: removing folders, choosing the package's root,
// and the fast path's copy with roll-back. Every call works relative to an open folder and never
// through a link.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Removes the entry name of the folder dir_fd and, for a folder, everything in it, with unlinkat;
// a link is removed itself, never followed. 0 when it is gone (or was never there).
int upd_remove_tree(int dir_fd, const char* name);

// The package's root inside the stage: its only entry when that is a folder and there are no
// files beside it, else the stage itself ("" in *sub).
void upd_root(int stage_fd, std::string* sub);

// Copies the regular file src of src_dir into a new file dst of dst_dir with the same permission
// bits, flushed to the disk. 0 on success; the new file is removed on failure.
int upd_copy_file(int src_dir, const char* src, int dst_dir, const char* dst);

// Replaces dst in dst_dir by a copy of src (written beside it as dst.new, then renamed over it).
int upd_replace_file(int src_dir, const char* src, int dst_dir, const char* dst);

struct UpdFastResult {
    std::string failed;  // the file that could not be copied
    int restored;        // 1 when every file of the destination is as it was before
    // What lies at the package's top and is no file, so not applied ("sub/" for a folder, else
    // the name and what it is), sorted.
    std::vector<std::string> left_out;
};

// The fast path: every regular file directly in root_fd, but the game library, the DLSS library,
// the settings and the manifest (in any case), over the file of the same name in dest_fd; what
// else lies there (a folder) is not applied and is listed in res->left_out. Each
// file is first put beside its target as NAME.new and flushed; then the old one is hard-linked as
// NAME.old and NAME.new renamed over it, so that NAME always holds a whole file. A failure renames
// every NAME.old back; success removes them. Leftovers of a run that was killed are handled first:
// NAME.new is removed, NAME.old removed when NAME holds a file, else renamed back.
// 0 on success; -1 with *res filled.
int upd_fast_apply(int root_fd, int dest_fd, UpdFastResult* res);

// Opens name in the folder dir_fd for writing, emptied, where it holds a regular file or nothing:
// never through a link, never waiting on a FIFO, never a folder or a device. Null otherwise, with
// why filled ("it is a FIFO, not a regular file", or the system's text).
FILE* upd_open_regular(int dir_fd, const char* name, char* why, size_t cap);

// What a path holds that is not a regular file ("a FIFO"), for a message; null for a file.
const char* upd_kind_of(unsigned mode);
