// The game window's window system: Win32 under SDL2. SDL makes the window and pumps its messages
// on the window thread; what SDL does not offer comes from user32 here: showing the window without
// activating it, its client area on the screen, the refresh rate of the display that shows it, and
// the Vulkan surface and presentation query. user32 is SDL's own import, in the process by the time
// a window exists; the Vulkan loader's entry point comes from the loader the program loaded. Win32
// calls need no thread mode, no flush and no error handler: those calls of the X11 side do nothing.
#define VK_USE_PLATFORM_WIN32_KHR
#include <SDL_syswm.h>
#include <vulkan/vulkan.h>

#include "platform/platform.h"
#include "platform/sdl_lib.h"
#include "platform/windows_internal.h"

namespace {

HWND hwnd_of(const PlatWsys* w) { return (HWND)(uintptr_t)w->window; }

// The user32 and Vulkan entry points used, looked up once.
struct User {
    decltype(&::ShowWindow) ShowWindow;
    decltype(&::SetWindowPos) SetWindowPos;
    decltype(&::GetClientRect) GetClientRect;
    decltype(&::ClientToScreen) ClientToScreen;
    decltype(&::MonitorFromPoint) MonitorFromPoint;
    decltype(&::MonitorFromWindow) MonitorFromWindow;
    decltype(&::GetMonitorInfoW) GetMonitorInfoW;
    decltype(&::EnumDisplaySettingsW) EnumDisplaySettingsW;
    decltype(&::GetDisplayConfigBufferSizes) GetDisplayConfigBufferSizes;
    decltype(&::QueryDisplayConfig) QueryDisplayConfig;
    decltype(&::DisplayConfigGetDeviceInfo) DisplayConfigGetDeviceInfo;
    bool ok;
} user;
PlatOnce user_once;

void user_load(void*) {
    HMODULE u = win_system_lib(L"user32.dll");
    if (!u) return;
    bool all = true;
#define SYM(f) all = all && (user.f = (decltype(user.f))(void*)GetProcAddress(u, #f)) != nullptr;
    SYM(ShowWindow)
    SYM(SetWindowPos)
    SYM(GetClientRect)
    SYM(ClientToScreen)
    SYM(MonitorFromPoint)
    SYM(MonitorFromWindow)
    SYM(GetMonitorInfoW)
    SYM(EnumDisplaySettingsW)
#undef SYM
    // The exact refresh rates (59.94 Hz, not 59) where the system has them.
    user.GetDisplayConfigBufferSizes =
        (decltype(user.GetDisplayConfigBufferSizes))(void*)GetProcAddress(u, "GetDisplayConfigBufferSizes");
    user.QueryDisplayConfig = (decltype(user.QueryDisplayConfig))(void*)GetProcAddress(u, "QueryDisplayConfig");
    user.DisplayConfigGetDeviceInfo =
        (decltype(user.DisplayConfigGetDeviceInfo))(void*)GetProcAddress(u, "DisplayConfigGetDeviceInfo");
    user.ok = all;
}

bool user_up() {
    plat_once(&user_once, user_load, nullptr);
    return user.ok;
}

// The Vulkan loader the program loaded; null before it has.
PFN_vkVoidFunction vk_proc(VkInstance instance, const char* name) {
    HMODULE vk = GetModuleHandleW(L"vulkan-1.dll");
    auto gipa = vk ? (PFN_vkGetInstanceProcAddr)(void*)GetProcAddress(vk, "vkGetInstanceProcAddr") : nullptr;
    return gipa ? gipa(instance, name) : nullptr;
}

// The refresh rate of the display named by its GDI name ("\\.\DISPLAY1"), in millihertz, from the
// active display paths; 0 when they do not say.
uint32_t path_mhz(const wchar_t* gdi_name) {
    if (!user.GetDisplayConfigBufferSizes || !user.QueryDisplayConfig || !user.DisplayConfigGetDeviceInfo) return 0;
    UINT32 np = 0, nm = 0;
    if (user.GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &np, &nm) != ERROR_SUCCESS || !np) return 0;
    auto* paths = (DISPLAYCONFIG_PATH_INFO*)calloc(np, sizeof(DISPLAYCONFIG_PATH_INFO));
    auto* modes = (DISPLAYCONFIG_MODE_INFO*)calloc(nm ? nm : 1, sizeof(DISPLAYCONFIG_MODE_INFO));
    uint32_t mhz = 0;
    if (paths && modes && user.QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &np, paths, &nm, modes, nullptr) == ERROR_SUCCESS) {
        for (UINT32 i = 0; i < np && !mhz; i++) {
            DISPLAYCONFIG_SOURCE_DEVICE_NAME src{};
            src.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
            src.header.size = sizeof src;
            src.header.adapterId = paths[i].sourceInfo.adapterId;
            src.header.id = paths[i].sourceInfo.id;
            if (user.DisplayConfigGetDeviceInfo(&src.header) != ERROR_SUCCESS || wcscmp(src.viewGdiDeviceName, gdi_name))
                continue;
            const DISPLAYCONFIG_RATIONAL r = paths[i].targetInfo.refreshRate;
            if (r.Denominator) mhz = (uint32_t)(((uint64_t)r.Numerator * 1000 + r.Denominator / 2) / r.Denominator);
        }
    }
    free(paths);
    free(modes);
    return mhz;
}

}  // namespace

void plat_wsys_threads() {}

int plat_wsys_of_sdl(void* sdl_window, PlatWsys* out) {
    if (!plat_sdl_ready()) return 0;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo((SDL_Window*)sdl_window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) return 0;
    out->display = (void*)info.info.win.hinstance;
    out->window = (uint64_t)(uintptr_t)info.info.win.window;
    return out->display && out->window;
}

void plat_wsys_show_below(const PlatWsys* w) {
    if (!user_up()) return;
    user.ShowWindow(hwnd_of(w), SW_SHOWNOACTIVATE);
    user.SetWindowPos(hwnd_of(w), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// A window's class is SDL's, named when SDL made it.
void plat_wsys_class(const PlatWsys*, const char*, const char*) {}

void plat_wsys_sync(const PlatWsys*) {}

uint32_t plat_wsys_mode_mhz(uint64_t dot_clock, uint32_t htotal, uint32_t vtotal, int interlace, int doublescan) {
    unsigned __int128 den = (unsigned __int128)htotal * vtotal * (doublescan ? 2 : 1);
    if (!den) return 0;
    const unsigned __int128 num = (unsigned __int128)dot_clock * 1000 * (interlace ? 2 : 1);
    const unsigned __int128 mhz = (num + den / 2) / den;
    return mhz > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)mhz;
}

int plat_wsys_refresh(const PlatWsys* w, uint64_t* crtc, uint32_t* mhz) {
    *crtc = 0;
    *mhz = 0;
    int x, y, width, height;
    if (!user_up() || !plat_wsys_geometry(w, &x, &y, &width, &height)) return 0;
    // The display that shows the window's centre, else the one that shows most of it.
    HMONITOR m = user.MonitorFromPoint(POINT{x + width / 2, y + height / 2}, MONITOR_DEFAULTTONULL);
    if (!m) m = user.MonitorFromWindow(hwnd_of(w), MONITOR_DEFAULTTONULL);
    if (!m) return 0;
    MONITORINFOEXW mi{};
    mi.cbSize = sizeof mi;
    if (!user.GetMonitorInfoW(m, &mi)) return 0;
    *crtc = (uint64_t)(uintptr_t)m;
    *mhz = path_mhz(mi.szDevice);
    if (!*mhz) {
        DEVMODEW dm{};
        dm.dmSize = sizeof dm;
        // Whole hertz; 0 and 1 mean the hardware's default.
        if (user.EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) && dm.dmDisplayFrequency > 1)
            *mhz = dm.dmDisplayFrequency * 1000;
    }
    return 1;
}

int plat_wsys_vk_presentable(const PlatWsys*, VkInstance instance, VkPhysicalDevice phys, uint32_t family) {
    auto query = (PFN_vkGetPhysicalDeviceWin32PresentationSupportKHR)vk_proc(
        instance, "vkGetPhysicalDeviceWin32PresentationSupportKHR");
    if (!query) return 1;
    return query(phys, family) == VK_TRUE;
}

int plat_wsys_vk_surface(const PlatWsys* w, VkInstance instance, VkSurfaceKHR* out) {
    *out = VK_NULL_HANDLE;
    auto create = (PFN_vkCreateWin32SurfaceKHR)vk_proc(instance, "vkCreateWin32SurfaceKHR");
    if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkWin32SurfaceCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR;
    ci.hinstance = (HINSTANCE)w->display;
    ci.hwnd = hwnd_of(w);
    return create(instance, &ci, nullptr, out);
}

int plat_wsys_geometry(const PlatWsys* w, int* x, int* y, int* width, int* height) {
    RECT r;
    POINT origin{0, 0};
    if (!user_up() || !user.GetClientRect(hwnd_of(w), &r) || !user.ClientToScreen(hwnd_of(w), &origin)) return 0;
    *x = origin.x;
    *y = origin.y;
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    return 1;
}

// The desktop's window manager is always there and carries out SDL's borderless and fullscreen
// requests.
int plat_wsys_wm_running(const PlatWsys*) { return 1; }

// No X server: nothing reports protocol errors or a lost connection.
void plat_wsys_watch(void (*)(const PlatXError*), void (*)()) {}

int plat_wsys_destroyed(const PlatWsys* w, const void* syswm_msg) {
    const SDL_SysWMmsg* m = (const SDL_SysWMmsg*)syswm_msg;
    if (!m || m->subsystem != SDL_SYSWM_WINDOWS) return 0;
    return m->msg.win.msg == WM_DESTROY && m->msg.win.hwnd == hwnd_of(w);
}
