// The stop on a slot table's doubled slot, out of line so that rows.h needs no log.
#include "base/rows.h"

#include "base/log.h"

void rt_slots_doubled(const char* section, const RtSlotName* names, unsigned long n, long slot) {
    for (unsigned long i = 0; i < n; i++)
        if (names[i].index == (unsigned long)slot)
            rt_fatal("%s: the slot %s is filled by two rows", section, names[i].name);
    rt_fatal("%s: the slot %ld is filled by two rows", section, slot);
}
