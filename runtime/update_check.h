// The release check. Not part of this build: no check is made.
#pragma once

// Starts the release check once per process (called by the menu every frame).
void update_check_start();
