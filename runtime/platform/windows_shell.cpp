// The desktop's opener on Windows: the shell's "open" verb (shell32.dll, loaded when first
// needed), and COM's entry points, which the shell and Media Foundation share.
#include "platform/platform.h"
#include "platform/shell_internal.h"
#include "platform/windows_internal.h"

#include <objbase.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

WinCom g_com;
INIT_ONCE g_com_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK com_load(INIT_ONCE*, void*, void**) {
    HMODULE m = win_system_lib(L"ole32.dll");
    if (m) {
        g_com.init = (decltype(g_com.init))(void*)GetProcAddress(m, "CoInitializeEx");
        g_com.uninit = (decltype(g_com.uninit))(void*)GetProcAddress(m, "CoUninitialize");
        g_com.free = (decltype(g_com.free))(void*)GetProcAddress(m, "CoTaskMemFree");
    }
    return TRUE;
}

using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int);
ShellExecuteFn g_shell_execute;
INIT_ONCE g_shell_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK shell_load(INIT_ONCE*, void*, void**) {
    HMODULE m = win_system_lib(L"shell32.dll");
    if (m) g_shell_execute = (ShellExecuteFn)(void*)GetProcAddress(m, "ShellExecuteW");
    return TRUE;
}

}  // namespace

const WinCom& win_com() {
    InitOnceExecuteOnce(&g_com_once, com_load, nullptr, nullptr);
    return g_com;
}

int plat_shell_open(const char* target, int folder) {
    (void)folder;
    InitOnceExecuteOnce(&g_shell_once, shell_load, nullptr, nullptr);
    if (!g_shell_execute) return PLAT_OPEN_FAILED;
    const size_t n = strlen(target) + 1;
    wchar_t* w = (wchar_t*)malloc(n * sizeof(wchar_t));
    if (!w || !win_wide(target, w, n)) {
        free(w);
        return PLAT_OPEN_FAILED;
    }
    // The shell may hand the verb to extensions, which want COM on the calling thread; a thread
    // already in an apartment keeps it.
    const WinCom& com = win_com();
    const HRESULT joined = com.init ? com.init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) : E_FAIL;
    const INT_PTR r = (INT_PTR)g_shell_execute(nullptr, L"open", w, nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(joined) && com.uninit) com.uninit();
    free(w);
    // Above 32 the shell started what shows it.
    return r > 32 ? PLAT_OPEN_OK : PLAT_OPEN_FAILED;
}

int plat_path_absolute(const char* p) {
    if (!p) return 0;
    const bool drive = ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
    const bool share = (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    return drive || share;
}
