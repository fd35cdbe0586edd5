// The submission counter (nsubmits): only grows, changed and read atomically from any thread.
#include "nvn/nvn_submit.h"

namespace {
uint64_t nsubmits;
}

uint64_t nvn_submit_count() { return __atomic_load_n(&nsubmits, __ATOMIC_ACQUIRE); }
uint64_t nvn_submit_next() { return __atomic_add_fetch(&nsubmits, 1, __ATOMIC_ACQ_REL); }
