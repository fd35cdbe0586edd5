// Tables filled when the program is linked, so that a lower layer reaches a higher one without
// naming it: a row is a static record in a named section; the table's owner (the lower layer)
// defines one empty row, so that the section exists in every link, and walks the rows between
// the linker's __start_ and __stop_ symbols. Rows are constant-initialised aggregates of one type
// per section: no constructor runs, and any thread may read them without a lock. Every program
// that links the runtime gets the same wiring, with no registration call to forget.
//
//   RT_ROW(kez_ipc_service, IpcServiceRow) = {"audren:u", audren_manager_handler};   // the provider
//   RT_ROWS(kez_ipc_service, IpcServiceRow);                                          // the owner
//   for (IpcServiceRow* r = __start_kez_ipc_service; r < __stop_kez_ipc_service; r++) ...
//
// Rows are not const (const and non-const objects in one section conflict); section names are
// kez_* C identifiers. Each row keeps its type's own alignment: the compiler would otherwise align
// a large global further (32 bytes for 32 and more), leaving gaps between the rows of two objects.
#pragma once

#include <cstddef>

#include "platform/platform.h"

#define RT_ROW_CAT2(a, b) a##b
#define RT_ROW_CAT(a, b) RT_ROW_CAT2(a, b)
// The object format decides how a section's bounds are found. ELF: the rows' section is named after
// the table and the linker defines its __start_ and __stop_ symbols. PE/COFF (the Windows program):
// the linker merges the sections "<table>$<x>" into one in the order of x, so the rows go to
// "<table>$m" and the owner's RT_ROWS defines the bounds as empty arrays in "$a" and "$z".
#ifdef __ELF__
#define RT_ROW_SECTION(sect) #sect
#define RT_ROWS(sect, Type) extern "C" Type __start_##sect[], __stop_##sect[]
#else
#define RT_ROW_SECTION(sect) #sect "$m"
#define RT_ROWS(sect, Type)                                                                 \
    extern "C" {                                                                            \
    [[gnu::used, gnu::section(#sect "$a"), gnu::aligned(alignof(Type))]] Type __start_##sect[0]; \
    [[gnu::used, gnu::section(#sect "$z"), gnu::aligned(alignof(Type))]] Type __stop_##sect[0];  \
    }                                                                                       \
    extern "C" Type __start_##sect[], __stop_##sect[]
#endif
#define RT_ROW(sect, Type) \
    [[gnu::used, gnu::section(RT_ROW_SECTION(sect)), gnu::aligned(alignof(Type))]] static Type RT_ROW_CAT(rt_row_, __COUNTER__)

// A slot table: rows of one struct of function pointers, each row filling some slots and leaving the
// rest null. Merges the rows [first, last) into *out (zeroed first), walking them in link order and
// each row's slots in field order; returns the index of the first slot met that two rows fill (a
// link fault), else -1.
template <typename T>
long rt_slots_merge(const T* first, const T* last, T* out) {
    static_assert(sizeof(T) % sizeof(void (*)()) == 0, "a slot table holds function pointers only");
    constexpr unsigned long N = sizeof(T) / sizeof(void (*)());
    void (*slots[N])() = {};
    for (const T* r = first; r < last; r++) {
        void (*row[N])();
        __builtin_memcpy(row, r, sizeof(T));
        for (unsigned long i = 0; i < N; i++) {
            if (!row[i]) continue;
            if (slots[i]) return (long)i;
            slots[i] = row[i];
        }
    }
    __builtin_memcpy(out, slots, sizeof(T));
    return -1;
}

// A slot's name, for the line that stops on a doubled slot: RT_SLOT(Type, field).
struct RtSlotName {
    unsigned long index;  // the slot's place in the table
    const char* name;
};
#define RT_SLOT(Type, field) RtSlotName{offsetof(Type, field) / sizeof(void (*)()), #field}

// Where a slot table comes from: its section, its rows and every slot's name.
template <typename T>
struct RtSlotRows {
    const char* section;
    const T* first;
    const T* last;
    const RtSlotName* names;
    unsigned long n_names;
};

// Declared only: calling it at compile time stops the build.
void rt_slot_named_twice();

// The rows [first, last) of section with every slot's name; a slot left unnamed or named twice
// stops the build.
template <typename T, unsigned long K>
consteval RtSlotRows<T> rt_slot_rows(const char* section, const T* first, const T* last,
                                     const RtSlotName (&names)[K]) {
    constexpr unsigned long N = sizeof(T) / sizeof(void (*)());
    static_assert(K == N, "name every slot of the table once");
    bool named[N] = {};
    for (const RtSlotName& s : names) {
        if (s.index >= N || named[s.index]) rt_slot_named_twice();
        named[s.index] = true;
    }
    return {section, first, last, names, K};
}
#define RT_SLOT_ROWS(sect, names) rt_slot_rows(#sect, __start_##sect, __stop_##sect, names)

// The owner's record of a slot table, merged from its rows once, on first use:
//   constexpr RtSlotName k_sync_slots[] = {RT_SLOT(VkSyncClients, mem_note), ...};
//   RtSlotTable<VkSyncClients> g_sync_clients = {RT_SLOT_ROWS(kez_vk_sync_client, k_sync_slots)};
//   const VkSyncClients* clients() { return rt_slots_once(&g_sync_clients); }
// Constant-initialised, so that it is ready before any constructor runs.
template <typename T>
struct RtSlotTable {
    RtSlotRows<T> rows;
    PlatOnce once = {};
    T merged = {};
};

// Stops the program on a slot that two rows of section fill, naming the slot.
[[noreturn]] void rt_slots_doubled(const char* section, const RtSlotName* names, unsigned long n, long slot);

template <typename T>
void rt_slots_merge_once(void* arg) {
    RtSlotTable<T>* t = (RtSlotTable<T>*)arg;
    const long slot = rt_slots_merge(t->rows.first, t->rows.last, &t->merged);
    if (slot >= 0) rt_slots_doubled(t->rows.section, t->rows.names, t->rows.n_names, slot);
}

// The table merged from its rows: on the first call (of any thread) the rows are merged, and a slot
// filled twice stops the program; later calls return the same table.
template <typename T>
const T* rt_slots_once(RtSlotTable<T>* t) {
    plat_once(&t->once, rt_slots_merge_once<T>, t);
    return &t->merged;
}

// The rows of [first, last) that live(row) keeps, into out in ascending `order` (rows of one order
// keep their link order); the count, or -1 when more than cap are kept (a link fault).
template <typename T, typename Live>
int rt_rows_sorted(T* first, T* last, Live live, T** out, int cap) {
    int n = 0;
    for (T* r = first; r < last; r++) {
        if (!live(*r)) continue;
        if (n == cap) return -1;
        // Insertion keeps equal orders in link order; the lists hold a handful of rows.
        int j = n++;
        for (; j > 0 && out[j - 1]->order > r->order; j--) out[j] = out[j - 1];
        out[j] = r;
    }
    return n;
}
