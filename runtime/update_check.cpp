// Stand-in until the release check is built: starts nothing.
#include "update_check.h"

__attribute__((weak)) void update_check_start() {}
