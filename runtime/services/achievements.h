// Launcher link and achievements: when a launcher names its session in VL_SESSION, the runtime
// connects once to its local stream (a Unix socket, or a named pipe), introduces itself and
// reports, one JSON object a line, when the save has loaded and when the player first unlocks
// content, found by watching the game's unlock bitfield once per presented picture. A run touched
// by cheats is "casual": the launcher is told so and gets no unlock events.
#pragma once

// Once per presented picture, on the present thread.
void achievements_tick();
// Marks the run casual and tells the launcher; a null reason logs "cheats" and sends
// "Cheats enabled".
void achievements_notify_casual(const char* reason);
// 1 when casual was announced, the active save profile is tainted or a cheat setting is on.
int achievements_is_casual();
// 1 while the launcher link is open and usable.
int achievements_connected();
// At start-up: with VL_SESSION set, one line saying that no picture is presented yet to start
// the launcher link, so that the run does not look connected.
void achievements_session_note();
