// Presentation and image quality: the exit paths other modules call.
#pragma once

// Flushes the game's save data, writes the pipeline cache files and saves the play time, in that
// order, before the process ends normally.
void rt_exit_saves();
