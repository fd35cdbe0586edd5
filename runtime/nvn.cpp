// NVN graphics front end: the procedure table. For now registration does nothing and every
// lookup answers 0; the table comes next.
#include "nvn.h"

void nvn_procs_register() {}

uint64_t nvn_proc_address(const char*) { return 0; }
