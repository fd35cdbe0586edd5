// The menu's layout: its tabs and pages. Not part of this build: the open menu shows nothing.
#pragma once

// One frame of the open menu's windows for a target of width x height at the menu scale.
void layout_menu(float width, float height, float scale);
