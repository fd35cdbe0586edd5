// Amiibo: one NFC reader that is always present and never finds a tag, reached two ways by the
// game: the "nfp:user" IPC service with its "nfp:IUser" sessions, and the nn::nfp overrides. Both
// sit on the same backend, so they see one reader.
#pragma once

#include <cstdint>

#include "core/ipc.h"

enum AmiiboDeviceState : uint32_t {
    AMIIBO_DEV_STATE_INITIALIZED = 0,
    AMIIBO_DEV_STATE_SEARCHING = 1,
    AMIIBO_DEV_STATE_TAG_FOUND = 2,
    AMIIBO_DEV_STATE_TAG_REMOVED = 3,
    AMIIBO_DEV_STATE_TAG_MOUNTED = 4,
    AMIIBO_DEV_STATE_UNAVAILABLE = 5,
};

// Console results: no tag (also no reader), and nothing mounted.
inline constexpr uint32_t AMIIBO_ERR_NO_TAG = 0x8073;
inline constexpr uint32_t AMIIBO_ERR_NOT_MOUNTED = 0x927F;

// Records in the console's layouts, and the application area's size.
inline constexpr uint32_t AMIIBO_TAG_INFO_SIZE = 88;
inline constexpr uint32_t AMIIBO_MODEL_INFO_SIZE = 64;
inline constexpr uint32_t AMIIBO_COMMON_INFO_SIZE = 64;
inline constexpr uint32_t AMIIBO_REGISTER_INFO_SIZE = 256;
inline constexpr uint32_t AMIIBO_APP_AREA_SIZE = 216;
// The one device handle, and the reader's npad (player 1).
inline constexpr uint64_t AMIIBO_DEVICE_HANDLE = 1;
inline constexpr uint32_t AMIIBO_NPAD_ID = 0;

// Each call takes and releases g_amiibo_lock.
bool amiibo_is_device_present();
void amiibo_start_detection();
void amiibo_stop_detection();
bool amiibo_has_tag();
bool amiibo_is_mounted();
bool amiibo_mount();
void amiibo_unmount();
AmiiboDeviceState amiibo_get_device_state();
// Fill the record (of the size above) at out.
void amiibo_get_tag_info(void* out);
void amiibo_get_model_info(void* out);
void amiibo_get_common_info(void* out);
void amiibo_get_register_info(void* out);
// Copies the application area into buf (size bytes at most); the bytes copied.
uint32_t amiibo_get_application_area(void* buf, uint32_t size);

// Test switch, 0 in normal runs: when non-zero the reader holds a mounted tag, so that the answers
// for a tag can be reached.
extern int amiibo_test_tag;

// What an "nfp:IUser" session owns: its writable kernel event handles (0 = none).
struct NfpUserState {
    uint32_t activate_event, deactivate_event, avail_event;
};

// "nfp:user" in the service manager's table; the "nfp:IUser" sessions it opens.
void nfp_user_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs);
void nfp_user_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs);
void nfp_user_close(void* state);
