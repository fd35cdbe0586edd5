// The boot. Not built yet: a run that needs it stops plainly instead of pretending to start.
#include "boot.h"

#include "log.h"

void rt_boot() { rt_fatal("boot: the boot sequence is not part of this build yet"); }
