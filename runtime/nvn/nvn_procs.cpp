// NVN procedure defaults: for every procedure of the list a default entry point that stops the
// process ("NVN <name> is not implemented", one literal text each). A procedure of the group
// `fatal` keeps it: its entry point nvnp_<name> is an alias of the default. Every other group's
// module defines the entry point itself, and one it lacks fails the link. Kept apart from the
// table so that no definition here can be inlined into its callers.
#include "base/log.h"
#include "nvn/nvn.h"

#define NVN_PROC(run, name, group) \
    extern "C" void nvnd_##name(Cpu*) { rt_fatal("NVN " #name " is not implemented"); }
#include "nvn/nvn_procs.def"
#undef NVN_PROC

// NVN_FATAL(group): 1 for `fatal`, 0 for any other group (the probe expands to two arguments for
// `fatal` alone).
#define NVN_FATAL_PROBE_fatal ~, 1
#define NVN_SECOND(a, b, ...) b
#define NVN_SECOND_OF(...) NVN_SECOND(__VA_ARGS__)
#define NVN_FATAL(group) NVN_SECOND_OF(NVN_FATAL_PROBE_##group, 0, ~)
#define NVN_CAT2(a, b) a##b
#define NVN_CAT(a, b) NVN_CAT2(a, b)
#define NVN_ENTRY_DEFAULT_1(name) extern "C" void nvnp_##name(Cpu*) __attribute__((alias("nvnd_" #name)));
#define NVN_ENTRY_DEFAULT_0(name)
#define NVN_PROC(run, name, group) NVN_CAT(NVN_ENTRY_DEFAULT_, NVN_FATAL(group))(name)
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
