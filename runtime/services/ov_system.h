// The application environment's answers: operation and performance mode, the desired language,
// the focus state and the notification messages that focus changes of the host window become.
#pragma once

#include <cstdint>

// The console's focus-state-changed notification message.
inline constexpr uint32_t OE_MSG_FOCUS_STATE_CHANGED = 15;
inline constexpr uint32_t OE_RING_SIZE = 32;

// 1 when handheld, 0 when docked; settled once per run from KEZ_OPERATION_MODE.
int ov_handheld();
// The console language code the game is given; settled once per run.
const char* ov_language();
// The language code of a locale tag ("pt_PT", "zh-Hant-HK", ...); never null.
const char* switch_language(const char* tag);

// For the window thread: the focus state, then the message (a full ring drops it).
void oe_set_focus(int in_focus);
void oe_push_message(uint32_t message);
uint32_t oe_pending_messages();
