// The release check. Not part of this build: no check is made and no release is ever known.
#pragma once

#include <cstdint>

// The release-check state the menu reads (a copy).
struct UpdateInfo {
    int available;           // 1 once a newer release is known
    char tag[32];            // the release's tag
    char url[256];           // its web page
    char download_url[512];  // the chosen package's address; empty when none suits
    uint64_t bytes_done;     // package bytes written so far
    uint64_t bytes_total;    // the package size
    int state;               // 0 idle, 1 downloading, 2 done, 3 failed
    char error[128];         // the last failure's message
};

// Starts the release check once per process (called by the menu every frame).
void update_check_start();
// Copies the state into *out when out is not null; returns available.
int update_check_status(UpdateInfo* out);
// Opens the release's web page when one is known.
void update_check_open_url();
// 1 when a release is known, it has a package and the updater lies beside the executable.
int update_check_can_install();
// Starts downloading and installing the known release.
void update_check_start_install();
