// The updater's window on Windows: Win32's own controls. A read-only multi-line edit box for the
// notes (its own scroll bar), two static labels, a smooth common-controls progress bar over
// 0..1000, in "Segoe UI" at 13 pixels, in a 500 x 360 window of the class "KezUpdaterWnd"
// centred on the primary screen. The worker posts WM_APP + 1 (wParam the percentage, lParam a
// status text it allocated, freed here) and WM_APP + 2 (its last report); a close while it runs is
// held, as on Linux, until the running step ends.
//
// The window lives on the thread that opened it; the worker only posts messages and reads the
// closing flag. Only this file of the updater includes the system's headers: the window is the
// updater's own, beside the platform layer that its other steps go through.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upd_files.h"
#include "upd_window.h"
#include "updater.h"

const char* const k_upd_closing = "Closing when the current step ends...";
const UpdWinRect k_upd_notes{18, 16, 448, 224}, k_upd_status{18, 252, 386, 20}, k_upd_percent{410, 252, 56, 20},
    k_upd_bar{18, 278, 448, 24};

namespace {

constexpr const wchar_t* CLASS = L"KezUpdaterWnd";
constexpr const char* CAPTION = "KEZ Vantor Updater";
constexpr UINT MSG_PROGRESS = WM_APP + 1, MSG_DONE = WM_APP + 2;
// An installer may report faster than the window draws: past this many waiting reports a new one
// is dropped (a later one shows), so the queue keeps room for the last report.
constexpr int PENDING_MAX = 1000;

struct Win {
    HWND wnd, notes, status, percent, bar;
    HFONT font;
    bool own_font;
    std::string notes_text;
    bool closing, done;
};
Win W;
std::atomic<bool> g_open, g_closing;
std::atomic<int> g_pending;

std::wstring wide(const std::string& s) {
    if (s.empty()) return L"";
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w((size_t)std::max(n, 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
    return w;
}

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s((size_t)std::max(n, 1), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(strlen(s.c_str()));
    return s;
}

std::string text_of(HWND h) {
    const int n = GetWindowTextLengthW(h);
    std::wstring w((size_t)n + 1, L'\0');
    GetWindowTextW(h, w.data(), n + 1);
    return utf8(w.c_str());
}

// The edit box breaks lines at CR LF only: a lone LF or CR gets its pair.
std::wstring crlf(const std::wstring& s) {
    std::wstring o;
    o.reserve(s.size() + s.size() / 16);
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == L'\r') {
            o += L"\r\n";
            if (i + 1 < s.size() && s[i + 1] == L'\n') i++;
        } else if (s[i] == L'\n') {
            o += L"\r\n";
        } else {
            o += s[i];
        }
    }
    return o;
}

void set_percent(int percent) {
    percent = std::clamp(percent, 0, 100);
    SendMessageW(W.bar, PBM_SETPOS, (WPARAM)(percent * 10), 0);
    wchar_t p[16];
    swprintf(p, 16, L"%d%%", percent);
    SetWindowTextW(W.percent, p);
}

void close_request() {
    if (W.done || W.closing) return;
    W.closing = true;
    g_closing.store(true);
    SetWindowTextW(W.status, wide(k_upd_closing).c_str());
    fprintf(stderr, "KEZ Vantor Updater: the window was closed; the update stops when its current step ends.\n");
}

LRESULT CALLBACK wnd_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
        case MSG_PROGRESS: {
            g_pending.fetch_sub(1);
            char* text = (char*)lp;
            set_percent((int)wp);
            if (!W.closing) SetWindowTextW(W.status, wide(text ? text : "").c_str());
            free(text);
            return 0;
        }
        case MSG_DONE: W.done = true; return 0;
        case WM_CLOSE: upd_win_close(); return 0;
        case WM_CTLCOLORSTATIC: {
            // The labels and the read-only notes box on the window's own colour, opaque.
            HDC dc = (HDC)wp;
            SetBkMode(dc, OPAQUE);
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            return (LRESULT)GetSysColorBrush(COLOR_WINDOW);
        }
        default: return DefWindowProcW(h, m, wp, lp);
    }
}

HWND child(const wchar_t* cls, const wchar_t* text, DWORD style, DWORD ex, const UpdWinRect& r) {
    HWND c = CreateWindowExW(ex, cls, text, WS_CHILD | WS_VISIBLE | style, r.x, r.y, r.w, r.h, W.wnd, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (c && W.font) SendMessageW(c, WM_SETFONT, (WPARAM)W.font, FALSE);
    return c;
}

// Whether the desktop takes a window at all (a session without one, or Wine without a display,
// does not): a hidden window is made and destroyed.
bool desktop_takes_windows() {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr),
                                 nullptr);
    if (!probe) return false;
    DestroyWindow(probe);
    return true;
}

}  // namespace

int upd_win_open(const char* notes_path) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wnd_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = CLASS;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        fprintf(stderr, "KEZ Vantor Updater: no window (class: error %lu); reporting here\n", GetLastError());
        return -1;
    }
    // 500 x 360 with its frame, centred on the primary screen; the controls fit in its client area.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - UPD_WIN_W) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - UPD_WIN_H) / 2;
    W = Win{};
    W.wnd = CreateWindowExW(WS_EX_APPWINDOW, CLASS, wide(CAPTION).c_str(), style, std::max(x, 0), std::max(y, 0),
                            UPD_WIN_W, UPD_WIN_H, nullptr, nullptr, inst, nullptr);
    if (!W.wnd) {
        fprintf(stderr, "KEZ Vantor Updater: no window (window: error %lu); reporting here\n", GetLastError());
        return -1;
    }
    W.font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
    W.own_font = W.font != nullptr;
    if (!W.font) W.font = (HFONT)GetStockObject(DEFAULT_GUI_FONT);
    W.notes_text = upd_notes_read(notes_path);
    const std::wstring notes = crlf(wide(W.notes_text));
    W.notes = child(L"EDIT", notes.c_str(), ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, WS_EX_CLIENTEDGE,
                    k_upd_notes);
    W.status = child(L"STATIC", wide("Starting update...").c_str(), SS_LEFT, 0, k_upd_status);
    W.percent = child(L"STATIC", L"0%", SS_RIGHT, 0, k_upd_percent);
    W.bar = child(PROGRESS_CLASSW, L"", PBS_SMOOTH, 0, k_upd_bar);
    if (!W.notes || !W.status || !W.percent || !W.bar) {
        fprintf(stderr, "KEZ Vantor Updater: no window (controls: error %lu); reporting here\n", GetLastError());
        upd_win_shut();
        return -1;
    }
    SendMessageW(W.bar, PBM_SETRANGE32, 0, 1000);
    set_percent(0);
    g_closing.store(false);
    g_pending.store(0);
    g_open.store(true);
    ShowWindow(W.wnd, SW_SHOWNORMAL);
    UpdateWindow(W.wnd);
    return 0;
}

bool upd_win_is_open() { return g_open.load(); }

void upd_win_run() {
    MSG m;
    while (!W.done) {
        const BOOL r = GetMessageW(&m, nullptr, 0, 0);
        if (r <= 0) {
            if (r < 0) fprintf(stderr, "KEZ Vantor Updater: the window stopped taking messages: error %lu\n", GetLastError());
            return;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

bool upd_win_pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return W.done;
}

void upd_win_shut() {
    g_open.store(false);
    if (W.wnd) {
        // Reports never handled still own their texts.
        MSG m;
        while (PeekMessageW(&m, W.wnd, MSG_PROGRESS, MSG_PROGRESS, PM_REMOVE)) free((char*)m.lParam);
        DestroyWindow(W.wnd);
    }
    if (W.own_font) DeleteObject(W.font);
    W = Win{};
}

void upd_win_post_progress(int percent, const char* text) {
    if (g_pending.fetch_add(1) >= PENDING_MAX) {
        g_pending.fetch_sub(1);
        return;
    }
    char* copy = text ? strdup(text) : nullptr;
    if (!PostMessageW(W.wnd, MSG_PROGRESS, (WPARAM)percent, (LPARAM)copy)) {
        g_pending.fetch_sub(1);
        free(copy);
    }
}

void upd_win_post_done() { PostMessageW(W.wnd, MSG_DONE, 0, 0); }

bool upd_win_closing() { return g_closing.load(); }

void upd_win_close() { close_request(); }

int upd_win_message(const char* text) {
    if (W.wnd || desktop_takes_windows()) {
        const UpdSeam* seam = upd_seam_now();
        if (seam && seam->box) {
            if (seam->box(CAPTION, text) == 0) return 0;
        } else if (MessageBoxW(W.wnd, wide(text).c_str(), wide(CAPTION).c_str(), MB_OK | MB_ICONERROR) != 0) {
            return 0;
        }
    }
    fprintf(stderr, "KEZ Vantor Updater: %s\n", text);
    return -1;
}

void upd_win_view(UpdWinView* v) {
    *v = UpdWinView{};
    if (!W.wnd) return;
    v->notes = W.notes_text;
    v->status = text_of(W.status);
    v->percent = text_of(W.percent);
    v->bar = (int)SendMessageW(W.bar, PBM_GETPOS, 0, 0);
    v->top = (int)SendMessageW(W.notes, EM_GETFIRSTVISIBLELINE, 0, 0);
    v->lines = (int)SendMessageW(W.notes, EM_GETLINECOUNT, 0, 0);
    RECT r{};
    SendMessageW(W.notes, EM_GETRECT, 0, (LPARAM)&r);
    HDC dc = GetDC(W.notes);
    HGDIOBJ old = SelectObject(dc, W.font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(W.notes, dc);
    v->visible = tm.tmHeight > 0 ? std::max(1, (int)(r.bottom - r.top) / (int)tm.tmHeight) : 1;
    v->closing = W.closing;
    v->done = W.done;
}
