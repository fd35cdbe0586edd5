// The boot. Not built yet: a run that needs it stops plainly instead of pretending to start.
// rt_boot_event exists so that a game library linking against it loads; without the boot no
// guest code can reach it.
#include "boot.h"

#include "game_abi.h"
#include "log.h"

void rt_boot() { rt_fatal("boot: the boot sequence is not part of this build yet"); }

extern "C" void rt_boot_event(const char* what, Cpu*, const char*) {
    rt_fatal("boot: event %s without the boot sequence", what ? what : "");
}
