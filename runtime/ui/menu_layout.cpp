// Stand-in until the layout is built: an open menu draws no window.
#include "menu_layout.h"

__attribute__((weak)) void layout_menu(float, float, float) {}
