// The game window's window system: X11 under SDL2. SDL makes the window and pumps its events on
// the window thread; what SDL does not offer comes from Xlib here: mapping the window without
// activating it, its class, the refresh rate of the CRTC that shows it (XRandR), and the Vulkan
// surface and presentation query on SDL's connection. Xlib is put in its thread-safe mode before
// anything else talks to X, since the present thread uses that connection through the swapchain.
#define VK_USE_PLATFORM_XLIB_KHR
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <vulkan/vulkan.h>

#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/sdl_lib.h"

namespace {

Display* dpy_of(const PlatWsys* w) { return (Display*)w->display; }

void init_threads(void*) { XInitThreads(); }

PlatOnce g_threads;

void (*g_on_error)(const PlatXError* e);
void (*g_on_lost)();
int32_t g_lost_taken;

int on_x_error(Display*, XErrorEvent* e) {
    const PlatXError x{e->error_code, e->request_code, e->minor_code, (uint64_t)e->resourceid};
    if (void (*f)(const PlatXError*) = __atomic_load_n(&g_on_error, __ATOMIC_ACQUIRE)) f(&x);
    return 0;
}

// Xlib ends the process when this returns: the first thread ends it through `lost`, any other
// waits here for that.
int on_x_io_error(Display*) {
    void (*f)() = __atomic_load_n(&g_on_lost, __ATOMIC_ACQUIRE);
    if (f && !__atomic_exchange_n(&g_lost_taken, 1, __ATOMIC_ACQ_REL)) f();
    for (;;) pause();
}

}  // namespace

int plat_wsys_geometry(const PlatWsys* w, int* x, int* y, int* width, int* height) {
    Display* d = dpy_of(w);
    XWindowAttributes a;
    Window child;
    if (!XGetWindowAttributes(d, (Window)w->window, &a) ||
        !XTranslateCoordinates(d, (Window)w->window, a.root, 0, 0, x, y, &child))
        return 0;
    *width = a.width;
    *height = a.height;
    return 1;
}

namespace {

// The window a _NET_SUPPORTING_WM_CHECK property of `on` names, or 0.
Window wm_check_of(Display* d, Window on, Atom check) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(d, on, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32 && n == 1)
        found = (Window) * (unsigned long*)data;
    if (data) XFree(data);
    return found;
}

}  // namespace

int plat_wsys_wm_running(const PlatWsys* w) {
    Display* d = dpy_of(w);
    const Window root = DefaultRootWindow(d);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const Window wm = wm_check_of(d, root, check);
    if (!wm) return 0;
    // A window manager that ended leaves the root's property naming a window that is gone: asked
    // only once it is seen among the root's children (a request on it would fail).
    Window r, parent, *kids = nullptr;
    unsigned n = 0;
    int there = 0;
    if (XQueryTree(d, root, &r, &parent, &kids, &n))
        for (unsigned i = 0; i < n && !there; i++) there = kids[i] == wm;
    if (kids) XFree(kids);
    return there && wm_check_of(d, wm, check) == wm;
}

void plat_wsys_watch(void (*error)(const PlatXError* e), void (*lost)()) {
    __atomic_store_n(&g_on_error, error, __ATOMIC_RELEASE);
    __atomic_store_n(&g_on_lost, lost, __ATOMIC_RELEASE);
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_x_io_error);
}

int plat_wsys_destroyed(const PlatWsys* w, const void* syswm_msg) {
    const SDL_SysWMmsg* m = (const SDL_SysWMmsg*)syswm_msg;
    if (!m || m->subsystem != SDL_SYSWM_X11) return 0;
    const XEvent& e = m->msg.x11.event;
    return e.type == DestroyNotify && e.xdestroywindow.window == (Window)w->window;
}

void plat_wsys_threads() { plat_once(&g_threads, init_threads, nullptr); }

int plat_wsys_of_sdl(void* sdl_window, PlatWsys* out) {
    if (!plat_sdl_ready()) return 0;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo((SDL_Window*)sdl_window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    out->display = info.info.x11.display;
    out->window = info.info.x11.window;
    return out->display && out->window;
}

void plat_wsys_show_below(const PlatWsys* w) {
    XMapWindow(dpy_of(w), (Window)w->window);
    XLowerWindow(dpy_of(w), (Window)w->window);
    XSync(dpy_of(w), False);
}

void plat_wsys_class(const PlatWsys* w, const char* name, const char* cls) {
    XClassHint hint;
    hint.res_name = (char*)name;
    hint.res_class = (char*)cls;
    XSetClassHint(dpy_of(w), (Window)w->window, &hint);
}

void plat_wsys_sync(const PlatWsys* w) { XSync(dpy_of(w), False); }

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
    Display* d = dpy_of(w);
    int ev, err;
    if (!XRRQueryExtension(d, &ev, &err)) return 0;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, (Window)w->window, &a)) return 0;
    int x, y;
    Window child;
    if (!XTranslateCoordinates(d, (Window)w->window, a.root, 0, 0, &x, &y, &child)) return 0;
    const long cx = x + a.width / 2, cy = y + a.height / 2;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, a.root);
    if (!res) return 0;
    RRCrtc best = 0;
    RRMode best_mode = 0;
    long best_area = 0;
    bool centred = false;
    for (int i = 0; i < res->ncrtc && !centred; i++) {
        XRRCrtcInfo* c = XRRGetCrtcInfo(d, res, res->crtcs[i]);
        if (!c) continue;
        if (c->mode != None && c->width && c->height) {
            const long l = c->x, t = c->y, r = l + (long)c->width, b = t + (long)c->height;
            const long ow = std::min<long>(r, x + a.width) - std::max<long>(l, x);
            const long oh = std::min<long>(b, y + a.height) - std::max<long>(t, y);
            const long area = ow > 0 && oh > 0 ? ow * oh : 0;
            centred = cx >= l && cx < r && cy >= t && cy < b;
            if (centred || area > best_area) {
                best = res->crtcs[i];
                best_mode = c->mode;
                best_area = area;
            }
        }
        XRRFreeCrtcInfo(c);
    }
    for (int i = 0; best && i < res->nmode; i++) {
        const XRRModeInfo& m = res->modes[i];
        if (m.id == best_mode)
            *mhz = plat_wsys_mode_mhz(m.dotClock, m.hTotal, m.vTotal, (m.modeFlags & RR_Interlace) != 0,
                                      (m.modeFlags & RR_DoubleScan) != 0);
    }
    XRRFreeScreenResources(res);
    *crtc = best;
    return best != 0;
}

namespace {

// An instance command of the surface extension, through the loader this layer opened.
PFN_vkVoidFunction instance_fn(VkInstance instance, const char* name) {
    auto gipa = (PFN_vkGetInstanceProcAddr)plat_vk_sym("vkGetInstanceProcAddr");
    return gipa ? gipa(instance, name) : nullptr;
}

}  // namespace

int plat_wsys_vk_presentable(const PlatWsys* w, VkInstance instance, VkPhysicalDevice phys, uint32_t family) {
    auto query = (PFN_vkGetPhysicalDeviceXlibPresentationSupportKHR)instance_fn(
        instance, "vkGetPhysicalDeviceXlibPresentationSupportKHR");
    XWindowAttributes a;
    if (!query || !XGetWindowAttributes(dpy_of(w), (Window)w->window, &a)) return 1;
    return query(phys, family, dpy_of(w), XVisualIDFromVisual(a.visual)) == VK_TRUE;
}

int plat_wsys_vk_surface(const PlatWsys* w, VkInstance instance, VkSurfaceKHR* out) {
    *out = VK_NULL_HANDLE;
    auto create = (PFN_vkCreateXlibSurfaceKHR)instance_fn(instance, "vkCreateXlibSurfaceKHR");
    if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkXlibSurfaceCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    ci.dpy = dpy_of(w);
    ci.window = (Window)w->window;
    return create(instance, &ci, nullptr, out);
}
