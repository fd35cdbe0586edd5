// The GPU vendors' libraries on Windows: NVML and ADL in the system folder (NVML's older drivers
// in NVSMI's folder), NGX's core where the driver registered it.
#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <cstdio>
#include <cstring>

namespace {

using RegGetValueFn = LSTATUS(WINAPI*)(HKEY, const wchar_t*, const wchar_t*, DWORD, DWORD*, void*, DWORD*);
RegGetValueFn g_reg_get;
INIT_ONCE g_reg_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK reg_load(INIT_ONCE*, void*, void**) {
    HMODULE m = win_system_lib(L"advapi32.dll");
    if (m) g_reg_get = (RegGetValueFn)(void*)GetProcAddress(m, "RegGetValueW");
    return TRUE;
}

// A string value under HKEY_LOCAL_MACHINE in UTF-8; false when it is missing, not a string or
// does not fit.
bool machine_string(const wchar_t* key, const wchar_t* value, char* out, size_t cap) {
    InitOnceExecuteOnce(&g_reg_once, reg_load, nullptr, nullptr);
    if (!g_reg_get) return false;
    wchar_t w[MAX_PATH + 1];
    DWORD bytes = sizeof w;
    // A string, NUL-terminated by the call; an expandable one comes expanded (asking for its own
    // type too would be refused without RRF_NOEXPAND).
    if (g_reg_get(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, w, &bytes) != ERROR_SUCCESS)
        return false;
    return win_utf8(w, out, cap);
}

}  // namespace

void* plat_vendor_lib_open(int which) {
    if (which == PLAT_VENDOR_NVML) {
        void* l = plat_lib_open("nvml.dll");
        return l ? l : plat_lib_open("C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll");
    }
    if (which == PLAT_VENDOR_ADL) return plat_lib_open("atiadlxx.dll");
    return nullptr;
}

int plat_ngx_core(char* out, size_t cap, const char** why) {
    if (why) *why = "";
    char dir[MAX_PATH * 3 + 1];
    if (!machine_string(L"SOFTWARE\\NVIDIA Corporation\\Global\\NGXCore", L"FullPath", dir, sizeof dir) || !dir[0]) {
        if (why) *why = "registry NGXCore missing";
        return 0;
    }
    const int n = snprintf(out, cap, "%s\\_nvngx.dll", dir);
    if (n > 0 && (size_t)n < cap) return 1;
    if (why) *why = "registry NGXCore too long";
    return -1;
}

const char* plat_ngx_dlss_file() { return "nvngx_dlss.dll"; }
