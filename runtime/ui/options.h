// The menu's option rows and the delayed save of changed settings. Not part of this build.
#pragma once

// Saves the settings when a save is due (or at once with force); non-zero while one is pending.
// Nothing is ever pending here.
int opt_save_tick(int force);
