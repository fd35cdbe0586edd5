// The settings of a bench that opens the game window, and the line that says what it ran with.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/cfg.h"
#include "present/gfx_window.h"
#include "present/vk_swapchain.h"

// Settings for a bench, through the settings store: the program reads its environment before main,
// so a variable set there now would be ignored.
inline void bench_settings(std::initializer_list<std::pair<const char*, const char*>> settings) {
    for (const auto& kv : settings) cfg_set(kv.first, kv.second);
}

// One line of the settings a bench ran with, as the program read them, and the present mode and
// window size it got.
inline void bench_settings_ran_with(const char* bench, std::initializer_list<const char*> keys) {
    std::string line;
    for (const char* k : keys) line += std::string(" ") + k + "=" + cfg_value(k);
    int w = 0, h = 0;
    wsys_client_size(&w, &h);
    fprintf(stderr, "%s: ran with%s; present mode %s, window %dx%d\n", bench, line.c_str(), gfx_window_present_mode(),
            w, h);
}

// One line of the settings a bench row ran with, as the program read them.
inline void bench_settings_said(const char* bench, std::initializer_list<const char*> keys) {
    std::string line;
    for (const char* k : keys) line += std::string(" ") + k + "=" + cfg_value(k);
    fprintf(stderr, "%s: ran with%s\n", bench, line.c_str());
}
