// The boot-progress events the game library and a few host functions report (rt_boot_event,
// declared with the other exports in game_abi.h), and the word that says the modules'
// initialisers have run.
#pragma once

// The boot marks it once the main and SDK modules' DT_INITs have run; an "nnMain" event before
// it is a fatal stop.
void boot_event_mark_inits_done();
int boot_event_inits_done();
