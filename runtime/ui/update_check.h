// The release check: once per process the feed's latest release is compared with this runtime's
// version, and a newer one is published for the menu (its tag, page, package and notes). On the
// user's request the package is downloaded into `temp` beside the executable, checked against the
// SHA-256 digest the feed lists for it, and handed to a copy of the updater; the runtime then
// saves what its own exits save and ends with 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct UpdateInfo {
    int available;            // 1 once a newer release is known
    char tag[32];             // as published
    char url[256];            // its web page
    char download_url[512];   // the chosen package; "" when none suits
    uint64_t bytes_done;      // of the package written so far
    uint64_t bytes_total;     // the feed's size, or the response's Content-Length when not 0
    int state;                // 0 idle, 1 downloading, 2 done (hand-over under way), 3 failed
    char error[128];          // the last failure's message
};

// Starts the check once per process (the menu calls it every frame); later calls do nothing.
void update_check_start();
// Copies the state into *out when out is not null; returns `available`.
int update_check_status(UpdateInfo* out);
// Opens the release's page with the desktop's opener, when a release is known and the page is an
// https address.
void update_check_open_url();
// 1 when a release is known, it has a package and the updater lies beside the executable.
int update_check_can_install();
// Starts the download and hand-over when a release is known and none is under way (state 0 or 3).
void update_check_start_install();

// ---- the feed's parsers, pure functions over its text ----

// Three integers from the first decimal digit on ("v1.2.3" 1.2.3, "2.1" 2.1.0, none 0.0.0); 0
// (and 0.0.0) when one of them does not fit an int.
int update_parse_semver(const char* text, int out[3]);
// 1 when candidate's triple is greater than current's; 0 for a candidate that is refused.
int update_is_newer(const char* candidate, const char* current);
// The first string value of "key" (escapes taken literally, at most cap - 1 characters); 1 when
// at least one character was copied.
int update_json_str(const char* json, const char* key, char* out, size_t cap);
// The release notes of "body" decoded for the notes file: \n becomes CR LF (LF alone after a CR),
// \r CR, \t two spaces, any other escaped character itself; stops 3 bytes before cap. Its length.
size_t update_json_notes(const char* json, char* out, size_t cap);
// The package for this system: assets whose address holds "Windows-x64.zip" (Linux
// "Linux-x64.zip"); a runtime package
// ("KEZ-Runtime-" too) when prefer_runtime, else the first full package. Its size and digest are
// the last "size" and "digest" members in the 1024 bytes before its address. 1 when one was found.
struct UpdateAsset {
    char url[512];
    uint64_t size;
    char digest[65];  // 64 lower-case hex digits; "" when the feed gives no valid "sha256:" digest
};
int update_find_asset(const char* json, int prefer_runtime, UpdateAsset* out);

// ---- test seams (null fields keep the default) ----
struct UpdateSeams {
    const char* exe_dir;     // the executable's folder (plat_exe_dir)
    int (*settings_save)();  // cfg_save
    void (*changed)();       // after every change of the shared state and when the check ends
};
void update_check_seams(const UpdateSeams* s);
// Forgets the check and the release so that a test can run another; no worker may be running.
void update_check_reset();
