// SDL2, opened on first use: the window, the sound and the gamepads go through this table, so a
// process that never opens any of them (most tests, every helper program) does not map SDL and the
// thirty-odd libraries it brings at its start. SDL's headers are used for types and constants
// only; the function names below stand for the table's members. A file that includes this header
// includes no other SDL header after it (SDL_syswm.h goes before).
#pragma once

// The program's main is its own: SDL's stand-in for it (on Windows) stays out.
#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED
#endif
#include <SDL.h>
#include <SDL_vulkan.h>

struct SDL_SysWMinfo;

// Every entry point the program calls, resolved by name from the library.
#define KEZ_SDL_FNS(X) \
    X(SDL_CloseAudioDevice) \
    X(SDL_CreateRGBSurfaceWithFormat) \
    X(SDL_CreateWindow) \
    X(SDL_DestroyWindow) \
    X(SDL_DisableScreenSaver) \
    X(SDL_EnableScreenSaver) \
    X(SDL_EventState) \
    X(SDL_FlashWindow) \
    X(SDL_FreeSurface) \
    X(SDL_GameControllerClose) \
    X(SDL_GameControllerEventState) \
    X(SDL_GameControllerGetAttached) \
    X(SDL_GameControllerGetAxis) \
    X(SDL_GameControllerGetButton) \
    X(SDL_GameControllerGetJoystick) \
    X(SDL_GameControllerGetSensorData) \
    X(SDL_GameControllerGetType) \
    X(SDL_GameControllerHasSensor) \
    X(SDL_GameControllerOpen) \
    X(SDL_GameControllerRumble) \
    X(SDL_GameControllerSetSensorEnabled) \
    X(SDL_GameControllerUpdate) \
    X(SDL_GetAudioDeviceStatus) \
    X(SDL_GetCurrentDisplayMode) \
    X(SDL_GetDefaultAudioInfo) \
    X(SDL_GetDesktopDisplayMode) \
    X(SDL_GetDisplayBounds) \
    X(SDL_GetDisplayDPI) \
    X(SDL_GetDisplayUsableBounds) \
    X(SDL_GetError) \
    X(SDL_GetKeyFromScancode) \
    X(SDL_GetModState) \
    X(SDL_GetWindowBordersSize) \
    X(SDL_GetWindowDisplayIndex) \
    X(SDL_GetWindowFlags) \
    X(SDL_GetWindowID) \
    X(SDL_GetWindowSize) \
    X(SDL_HideWindow) \
    X(SDL_InitSubSystem) \
    X(SDL_IsGameController) \
    X(SDL_JoystickEventState) \
    X(SDL_JoystickGetDeviceInstanceID) \
    X(SDL_JoystickName) \
    X(SDL_JoystickPath) \
    X(SDL_NumJoysticks) \
    X(SDL_OpenAudioDevice) \
    X(SDL_PauseAudioDevice) \
    X(SDL_PumpEvents) \
    X(SDL_PushEvent) \
    X(SDL_QuitSubSystem) \
    X(SDL_RaiseWindow) \
    X(SDL_RegisterEvents) \
    X(SDL_RestoreWindow) \
    X(SDL_SetClipboardText) \
    X(SDL_SetHint) \
    X(SDL_SetWindowAlwaysOnTop) \
    X(SDL_SetWindowFullscreen) \
    X(SDL_SetWindowIcon) \
    X(SDL_SetWindowSize) \
    X(SDL_SetWindowTitle) \
    X(SDL_StartTextInput) \
    X(SDL_StopTextInput) \
    X(SDL_Vulkan_GetDrawableSize) \
    X(SDL_Vulkan_GetInstanceExtensions) \
    X(SDL_WaitEvent) \
    X(SDL_free)

struct PlatSdl {
#define X(n) decltype(&::n) n;
    KEZ_SDL_FNS(X)
#undef X
    SDL_bool (*SDL_GetWindowWMInfo)(SDL_Window*, SDL_SysWMinfo*);  // SDL_syswm.h's, which takes in Xlib
};
extern PlatSdl plat_sdl;

// Opens the library and fills plat_sdl, once for the process (any thread may ask, at once); 1 when
// every entry point is there, else 0 with the reason in plat_sdl_error() ("the SDL library could
// not be loaded (...)"), and every later call answers the same.
int plat_sdl_open();
// The same with the library's file named: the first open of the process decides (tests name a
// missing file).
int plat_sdl_open_file(const char* file);
// 1 when an earlier open succeeded; never loads the library.
int plat_sdl_ready();
const char* plat_sdl_error();

#ifndef KEZ_SDL_TABLE_ONLY
#define SDL_CloseAudioDevice (*plat_sdl.SDL_CloseAudioDevice)
#define SDL_CreateRGBSurfaceWithFormat (*plat_sdl.SDL_CreateRGBSurfaceWithFormat)
#define SDL_CreateWindow (*plat_sdl.SDL_CreateWindow)
#define SDL_DestroyWindow (*plat_sdl.SDL_DestroyWindow)
#define SDL_DisableScreenSaver (*plat_sdl.SDL_DisableScreenSaver)
#define SDL_EnableScreenSaver (*plat_sdl.SDL_EnableScreenSaver)
#define SDL_EventState (*plat_sdl.SDL_EventState)
#define SDL_FlashWindow (*plat_sdl.SDL_FlashWindow)
#define SDL_FreeSurface (*plat_sdl.SDL_FreeSurface)
#define SDL_GameControllerClose (*plat_sdl.SDL_GameControllerClose)
#define SDL_GameControllerEventState (*plat_sdl.SDL_GameControllerEventState)
#define SDL_GameControllerGetAttached (*plat_sdl.SDL_GameControllerGetAttached)
#define SDL_GameControllerGetAxis (*plat_sdl.SDL_GameControllerGetAxis)
#define SDL_GameControllerGetButton (*plat_sdl.SDL_GameControllerGetButton)
#define SDL_GameControllerGetJoystick (*plat_sdl.SDL_GameControllerGetJoystick)
#define SDL_GameControllerGetSensorData (*plat_sdl.SDL_GameControllerGetSensorData)
#define SDL_GameControllerGetType (*plat_sdl.SDL_GameControllerGetType)
#define SDL_GameControllerHasSensor (*plat_sdl.SDL_GameControllerHasSensor)
#define SDL_GameControllerOpen (*plat_sdl.SDL_GameControllerOpen)
#define SDL_GameControllerRumble (*plat_sdl.SDL_GameControllerRumble)
#define SDL_GameControllerSetSensorEnabled (*plat_sdl.SDL_GameControllerSetSensorEnabled)
#define SDL_GameControllerUpdate (*plat_sdl.SDL_GameControllerUpdate)
#define SDL_GetAudioDeviceStatus (*plat_sdl.SDL_GetAudioDeviceStatus)
#define SDL_GetCurrentDisplayMode (*plat_sdl.SDL_GetCurrentDisplayMode)
#define SDL_GetDefaultAudioInfo (*plat_sdl.SDL_GetDefaultAudioInfo)
#define SDL_GetDesktopDisplayMode (*plat_sdl.SDL_GetDesktopDisplayMode)
#define SDL_GetDisplayBounds (*plat_sdl.SDL_GetDisplayBounds)
#define SDL_GetDisplayDPI (*plat_sdl.SDL_GetDisplayDPI)
#define SDL_GetDisplayUsableBounds (*plat_sdl.SDL_GetDisplayUsableBounds)
#define SDL_GetError (*plat_sdl.SDL_GetError)
#define SDL_GetKeyFromScancode (*plat_sdl.SDL_GetKeyFromScancode)
#define SDL_GetModState (*plat_sdl.SDL_GetModState)
#define SDL_GetWindowBordersSize (*plat_sdl.SDL_GetWindowBordersSize)
#define SDL_GetWindowDisplayIndex (*plat_sdl.SDL_GetWindowDisplayIndex)
#define SDL_GetWindowFlags (*plat_sdl.SDL_GetWindowFlags)
#define SDL_GetWindowID (*plat_sdl.SDL_GetWindowID)
#define SDL_GetWindowSize (*plat_sdl.SDL_GetWindowSize)
#define SDL_GetWindowWMInfo (*plat_sdl.SDL_GetWindowWMInfo)
#define SDL_HideWindow (*plat_sdl.SDL_HideWindow)
#define SDL_InitSubSystem (*plat_sdl.SDL_InitSubSystem)
#define SDL_IsGameController (*plat_sdl.SDL_IsGameController)
#define SDL_JoystickEventState (*plat_sdl.SDL_JoystickEventState)
#define SDL_JoystickGetDeviceInstanceID (*plat_sdl.SDL_JoystickGetDeviceInstanceID)
#define SDL_JoystickName (*plat_sdl.SDL_JoystickName)
#define SDL_JoystickPath (*plat_sdl.SDL_JoystickPath)
#define SDL_NumJoysticks (*plat_sdl.SDL_NumJoysticks)
#define SDL_OpenAudioDevice (*plat_sdl.SDL_OpenAudioDevice)
#define SDL_PauseAudioDevice (*plat_sdl.SDL_PauseAudioDevice)
#define SDL_PumpEvents (*plat_sdl.SDL_PumpEvents)
#define SDL_PushEvent (*plat_sdl.SDL_PushEvent)
#define SDL_QuitSubSystem (*plat_sdl.SDL_QuitSubSystem)
#define SDL_RaiseWindow (*plat_sdl.SDL_RaiseWindow)
#define SDL_RegisterEvents (*plat_sdl.SDL_RegisterEvents)
#define SDL_RestoreWindow (*plat_sdl.SDL_RestoreWindow)
#define SDL_SetClipboardText (*plat_sdl.SDL_SetClipboardText)
#define SDL_SetHint (*plat_sdl.SDL_SetHint)
#define SDL_SetWindowAlwaysOnTop (*plat_sdl.SDL_SetWindowAlwaysOnTop)
#define SDL_SetWindowFullscreen (*plat_sdl.SDL_SetWindowFullscreen)
#define SDL_SetWindowIcon (*plat_sdl.SDL_SetWindowIcon)
#define SDL_SetWindowSize (*plat_sdl.SDL_SetWindowSize)
#define SDL_SetWindowTitle (*plat_sdl.SDL_SetWindowTitle)
#define SDL_StartTextInput (*plat_sdl.SDL_StartTextInput)
#define SDL_StopTextInput (*plat_sdl.SDL_StopTextInput)
#define SDL_Vulkan_GetDrawableSize (*plat_sdl.SDL_Vulkan_GetDrawableSize)
#define SDL_Vulkan_GetInstanceExtensions (*plat_sdl.SDL_Vulkan_GetInstanceExtensions)
#define SDL_WaitEvent (*plat_sdl.SDL_WaitEvent)
#define SDL_free (*plat_sdl.SDL_free)
#endif
