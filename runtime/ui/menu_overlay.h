// The small overlays around the menu (performance overlay, release notice, browser-player
// notices). Not part of this build: nothing is ever due or drawn.
#pragma once

#include <cstdint>

struct MenuTarget;

void perf_tick(uint64_t now_ns, const MenuTarget* t);
// The performance overlay's mode: 0 off, 1 frame rate, 2 full panel.
int perf_mode();
bool mp_toast_active();
bool update_toast_active();
void perf_draw(const MenuTarget* t, float scale);
void update_toast_draw(const MenuTarget* t, float scale);
void mp_toast_draw(const MenuTarget* t, float scale);
