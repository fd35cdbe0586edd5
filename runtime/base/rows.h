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

#define RT_ROW_CAT2(a, b) a##b
#define RT_ROW_CAT(a, b) RT_ROW_CAT2(a, b)
#define RT_ROW(sect, Type) \
    [[gnu::used, gnu::section(#sect), gnu::aligned(alignof(Type))]] static Type RT_ROW_CAT(rt_row_, __COUNTER__)
#define RT_ROWS(sect, Type) extern "C" Type __start_##sect[], __stop_##sect[]

// A slot table: rows of one struct of function pointers, each row filling some slots and leaving the
// rest null. Merges the rows [first, last) into *out (zeroed first); returns the byte offset of a
// slot that two rows fill (a link fault), else -1.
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
            if (slots[i]) return (long)(i * sizeof(void (*)()));
            slots[i] = row[i];
        }
    }
    __builtin_memcpy(out, slots, sizeof(T));
    return -1;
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
