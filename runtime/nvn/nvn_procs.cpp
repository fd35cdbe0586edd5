// NVN procedure defaults: for every procedure of the list a default entry point that stops the
// process ("NVN <name> is not implemented", one literal text each), and the entry point nvnp_<name>
// as a weak alias of it, which an implementing module's strong definition replaces at link time.
// Kept apart from the table so that no definition here can be inlined into its callers.
#include "base/log.h"
#include "nvn/nvn.h"

#define NVN_PROC(run, name, group) \
    extern "C" void nvnd_##name(Cpu*) { rt_fatal("NVN " #name " is not implemented"); }
#include "nvn/nvn_procs.def"
#undef NVN_PROC

#define NVN_PROC(run, name, group) extern "C" void nvnp_##name(Cpu*) __attribute__((weak, alias("nvnd_" #name)));
#include "nvn/nvn_procs.def"
#undef NVN_PROC

namespace {

const NvnProcInfo g_info[] = {
#define NVN_PROC(run, name, group) {#name, #group, run, nvnp_##name, nvnd_##name},
#include "nvn/nvn_procs.def"
#undef NVN_PROC
};
static_assert(sizeof g_info / sizeof g_info[0] == NVN_PROCS);

}  // namespace

const NvnProcInfo* nvn_proc_info(int i) { return i >= 0 && i < NVN_PROCS ? &g_info[i] : nullptr; }
