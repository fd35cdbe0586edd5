// Stand-in until the option rows are built: the menu changes no setting, so no save is pending.
#include "options.h"

__attribute__((weak)) int opt_save_tick(int) { return 0; }
