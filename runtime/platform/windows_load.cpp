// Machine load for the performance overlay: the system's and the process's processor times, and
// the system's performance counters (pdh.dll, loaded once when first needed) for the temperature
// of the thermal zones, the GPU engines' load and the dedicated video memory in use. Where a
// counter does not exist (Wine has none of them) its figure stays -1.
#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <pdh.h>
#include <pdhmsg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// FILETIME comes as two 32-bit halves in units of 100 ns. The high half is widened before the
// shift, since shifting a 32-bit value by 32 would be undefined. High 1 and low 5 give 4294967301.
uint64_t ft64(const FILETIME& f) { return (uint64_t)f.dwHighDateTime << 32 | f.dwLowDateTime; }

// Filled by pdh_load. The pointers may be called only once pdh_ok is true, because a failed lookup
// leaves the table partly null.
struct Pdh {
    PDH_STATUS(WINAPI* open)(const wchar_t* source, DWORD_PTR user, PDH_HQUERY* q);
    PDH_STATUS(WINAPI* add)(PDH_HQUERY q, const wchar_t* path, DWORD_PTR user, PDH_HCOUNTER* c);
    PDH_STATUS(WINAPI* collect)(PDH_HQUERY q);
    PDH_STATUS(WINAPI* array)(PDH_HCOUNTER c, DWORD format, DWORD* bytes, DWORD* n, PDH_FMT_COUNTERVALUE_ITEM_W* items);
    PDH_STATUS(WINAPI* close)(PDH_HQUERY q);
};
Pdh pdh;
bool pdh_ok;  // all five entry points found
INIT_ONCE pdh_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK pdh_load(INIT_ONCE*, void*, void**) {
    HMODULE m = win_system_lib(L"pdh.dll");
    // TRUE marks the one-time initialisation as done even without the library, so the load is not
    // tried again and pdh_ok stays false.
    if (!m) return TRUE;
    bool all = true;
// After the first name that is not found, the && skips the remaining lookups and their fields stay
// null.
#define SYM(field, name) all = all && (pdh.field = (decltype(pdh.field))(void*)GetProcAddress(m, name)) != nullptr;
    SYM(open, "PdhOpenQueryW")
    SYM(add, "PdhAddEnglishCounterW")
    SYM(collect, "PdhCollectQueryData")
    SYM(array, "PdhGetFormattedCounterArrayW")
    SYM(close, "PdhCloseQuery")
#undef SYM
    pdh_ok = all;
    return TRUE;
}

// The record plat_load_open hands out, with this system's counter queries behind it.
struct WinLoad {
    // Must stay the first member: win_of casts the public pointer straight back to WinLoad, which
    // works only while both share one address.
    PlatLoad pub;
    PDH_HQUERY thermal;
    PDH_HCOUNTER temp;
    PDH_HQUERY gpu;
    PDH_HCOUNTER engine, memory;  // null when that counter could not be added
};

WinLoad* win_of(PlatLoad* l) { return (WinLoad*)l; }

// Every valid instance of the counter with its name in UTF-8, in a malloc'd block; the count.
int instances(PDH_HCOUNTER c, DWORD format, PlatCounter** out, char** names) {
    *out = nullptr;
    *names = nullptr;
    DWORD bytes = 0, n = 0;
    // The call without a buffer only asks for the size, so PDH_MORE_DATA is the expected answer
    // here and anything else means there is nothing to read.
    if (pdh.array(c, format, &bytes, &n, nullptr) != (PDH_STATUS)PDH_MORE_DATA || !bytes) return 0;
    auto* items = (PDH_FMT_COUNTERVALUE_ITEM_W*)malloc(bytes);
    if (!items) return 0;
    // With n at 0 nothing is allocated below and the loop is skipped, so a failed read leaves
    // through the same cleanup as an empty result.
    if (pdh.array(c, format, &bytes, &n, items) != ERROR_SUCCESS) n = 0;
    // Names are short ASCII texts ("pid_4_luid_0x00000000_0x0000d1a2_phys_0_eng_0_engtype_3D"); one
    // that does not fit its slot is left out.
    constexpr size_t SLOT = 260;
    PlatCounter* v = n ? (PlatCounter*)calloc(n, sizeof *v) : nullptr;
    char* text = n ? (char*)malloc((size_t)n * SLOT) : nullptr;
    int k = 0;
    for (DWORD i = 0; v && text && i < n; i++) {
        const DWORD st = items[i].FmtValue.CStatus;
        if ((st != PDH_CSTATUS_VALID_DATA && st != PDH_CSTATUS_NEW_DATA) || !items[i].szName) continue;
        char* name = text + (size_t)k * SLOT;
        // k does not advance here, so the next instance reuses this slot and the results stay
        // packed.
        if (!win_utf8(items[i].szName, name, SLOT)) continue;
        v[k].name = name;
        v[k].value = items[i].FmtValue.doubleValue;
        k++;
    }
    free(items);
    if (!k) {
        free(v);
        free(text);
        return 0;
    }
    *out = v;
    *names = text;
    // The caller frees both blocks. The names inside v point into the text block, so that must
    // live as long as v is read. When the count is 0 both outputs are null and freeing them is
    // harmless.
    return k;
}

// The adapter part of an instance name ("luid_0x..._0x...", lower-cased, at most 26 characters;
// "" without one) and its engine type (after "engtype_", at most 31 characters).
void name_parts(const char* name, char adapter[27], char engine[32]) {
    adapter[0] = engine[0] = 0;
    if (const char* a = strstr(name, "luid_")) {
        size_t i = 0;
        // A full adapter part is 26 characters: 5 for "luid_", 10 for each hexadecimal number and
        // 1 for the underscore between them. Lower case makes it comparable with the text
        // plat_load_open builds.
        for (; i < 26 && a[i]; i++) adapter[i] = (char)(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]);
        adapter[i] = 0;
        // The adapter part ends where the name's next part begins ("_phys_...").
        if (char* cut = strstr(adapter + 5, "_p")) *cut = 0;
    }
    if (const char* e = strstr(name, "engtype_")) snprintf(engine, 32, "%s", e + 8);
}

// Leaves *q null when the query cannot be opened or takes none of the counters, so a non-null
// query has at least one to collect. A single counter that fails is null on its own and the others
// stay usable.
void counter_query(PDH_HQUERY* q, const wchar_t* const* paths, PDH_HCOUNTER* const* counters, int n) {
    *q = nullptr;
    if (pdh.open(nullptr, 0, q) != ERROR_SUCCESS) {
        *q = nullptr;
        return;
    }
    int added = 0;
    for (int i = 0; i < n; i++) {
        *counters[i] = nullptr;
        if (pdh.add(*q, paths[i], 0, counters[i]) == ERROR_SUCCESS)
            added++;
        else
            *counters[i] = nullptr;
    }
    if (!added) {
        pdh.close(*q);
        *q = nullptr;
    }
}

}  // namespace

// Adds up the instances of each adapter and engine type, then reports the busiest pair. On one
// adapter, 3D instances of 30 and 25 and a Copy instance of 10 make groups of 55 and 10, and the
// result is 55.
double plat_load_engine_pct(const PlatCounter* v, int n, const char* luid) {
    struct Group {
        char adapter[27], engine[32];
        double sum;
    } groups[32];
    int ng = 0;
    for (int i = 0; i < n; i++) {
        if (!v[i].name) continue;
        char adapter[27], engine[32];
        name_parts(v[i].name, adapter, engine);
        // Without a LUID all adapters pass, but the groups still keep them apart, so the loads of
        // two GPUs are not added together.
        if (luid && luid[0] && strcmp(adapter, luid) != 0) continue;
        int g = 0;
        while (g < ng && !(strcmp(groups[g].adapter, adapter) == 0 && strcmp(groups[g].engine, engine) == 0)) g++;
        if (g == ng) {
            // Pairs already in the table go on collecting their values after it is full.
            if (ng == 32) continue;  // further pairs are dropped
            memcpy(groups[g].adapter, adapter, sizeof adapter);
            memcpy(groups[g].engine, engine, sizeof engine);
            groups[g].sum = 0;
            ng++;
        }
        groups[g].sum += v[i].value;
    }
    double best = -1;
    for (int g = 0; g < ng; g++)
        if (groups[g].sum > best) best = groups[g].sum;
    if (best > 100) best = 100;
    // -1 means that no instance matched, while an idle GPU gives 0.
    return ng ? (best < 0 ? 0 : best) : -1;
}

// With a LUID the matching instances are summed; without one the largest single instance is taken,
// so adapters are not mixed. Values are bytes: 3221225472 becomes 3072 MiB.
double plat_load_dedicated_mib(const PlatCounter* v, int n, const char* luid) {
    const bool filter = luid && luid[0];
    double sum = 0, best = -1;
    bool any = false;
    for (int i = 0; i < n; i++) {
        if (!v[i].name) continue;
        if (filter) {
            char adapter[27], engine[32];
            name_parts(v[i].name, adapter, engine);
            if (strcmp(adapter, luid) != 0) continue;
            sum += v[i].value;
        } else if (!any || v[i].value > best) {
            best = v[i].value;
            any = true;
        }
    }
    if (filter) return sum > 0 ? sum / (1 << 20) : -1;
    return any && best >= 0 ? best / (1 << 20) : -1;
}

PlatLoad* plat_load_open(const uint8_t* gpu_luid) {
    // Zeroed memory matters: null queries mean no counter, an empty luid means no filter, and a
    // total of 0 means no earlier sample.
    WinLoad* w = (WinLoad*)calloc(1, sizeof(WinLoad));
    if (!w) return nullptr;
    PlatLoad* l = &w->pub;
    if (gpu_luid) {
        // The eight bytes hold the low half first, but the text puts the high half first. Bytes a2
        // d1 00 00 00 00 00 00 give "luid_0x00000000_0x0000d1a2".
        uint32_t lo, hi;
        memcpy(&lo, gpu_luid, 4);
        memcpy(&hi, gpu_luid + 4, 4);
        snprintf(l->luid, sizeof l->luid, "luid_0x%08x_0x%08x", hi, lo);
    }
    InitOnceExecuteOnce(&pdh_once, pdh_load, nullptr, nullptr);
    if (pdh_ok) {
        const wchar_t* thermal[] = {L"\\Thermal Zone Information(*)\\Temperature"};
        PDH_HCOUNTER* t[] = {&w->temp};
        counter_query(&w->thermal, thermal, t, 1);
        const wchar_t* gpu[] = {L"\\GPU Engine(*)\\Utilization Percentage", L"\\GPU Adapter Memory(*)\\Dedicated Usage"};
        PDH_HCOUNTER* g[] = {&w->engine, &w->memory};
        counter_query(&w->gpu, gpu, g, 2);
    }
    return l;
}

void plat_load_close(PlatLoad* l) {
    if (!l) return;
    WinLoad* w = win_of(l);
    // Closing a query also releases its counters, so they need no call of their own.
    if (w->thermal) pdh.close(w->thermal);
    if (w->gpu) pdh.close(w->gpu);
    free(w);
}

// Loads are averages over the time since the previous call on the same record, so the first call
// only stores its sample and leaves both percentages at -1.
void plat_cpu_load(PlatLoad* l, float* total_pct, float* process_pct, float* temp_c) {
    if (total_pct) *total_pct = -1;
    if (process_pct) *process_pct = -1;
    if (temp_c) *temp_c = -1;
    if (!l) return;
    FILETIME idle_t, kernel_t, user_t, c, e, pk, pu;
    if (GetSystemTimes(&idle_t, &kernel_t, &user_t)) {
        const bool own = GetProcessTimes(GetCurrentProcess(), &c, &e, &pk, &pu);
        // The system's kernel time counts its idle time too.
        const uint64_t total = ft64(kernel_t) + ft64(user_t), idle = ft64(idle_t);
        // If the process times cannot be read, the old value is carried over and stays the base
        // for the next call.
        const uint64_t proc = own ? ft64(pk) + ft64(pu) : l->proc;
        // Requiring the total to have grown also keeps dt above zero for the divisions.
        if (l->total && total > l->total) {
            const double dt = (double)(total - l->total);
            const double di = idle >= l->idle ? (double)(idle - l->idle) : 0;
            // If the total grew by 400 and idle by 300, the load is 25. The total covers all
            // processors, so one busy core of eight reads 12.5.
            if (total_pct) *total_pct = (float)((dt - di) * 100.0 / dt);
            if (own && process_pct) *process_pct = (float)((double)(proc >= l->proc ? proc - l->proc : 0) * 100.0 / dt);
        }
        l->total = total;
        l->idle = idle;
        l->proc = proc;
    }
    WinLoad* w = win_of(l);
    if (!temp_c || !w->thermal || pdh.collect(w->thermal) != ERROR_SUCCESS) return;
    PlatCounter* v;
    char* names;
    // PDH_FMT_NOCAP100 keeps a reading such as 300 Kelvin from being cut to 100.
    const int n = instances(w->temp, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &v, &names);
    // The zones report Kelvin.
    double celsius[64];
    int k = 0;
    for (int i = 0; i < n && k < 64; i++) celsius[k++] = v[i].value - 273.15;
    *temp_c = (float)plat_load_pick_temp(celsius, k);
    free(v);
    free(names);
}

void plat_gpu_load(PlatLoad* l, float* load_pct, float* vram_mib) {
    if (load_pct) *load_pct = -1;
    if (vram_mib) *vram_mib = -1;
    if (!l) return;
    WinLoad* w = win_of(l);
    // One collect serves both counters below, so load and memory come from the same sample.
    if (!w->gpu || pdh.collect(w->gpu) != ERROR_SUCCESS) return;
    PlatCounter* v;
    char* names;
    if (load_pct && w->engine) {
        const int n = instances(w->engine, PDH_FMT_DOUBLE, &v, &names);
        *load_pct = (float)plat_load_engine_pct(v, n, l->luid);
        free(v);
        free(names);
    }
    if (vram_mib && w->memory) {
        // Memory is in bytes, far above 100, hence the uncapped format that the engine percentages
        // do without.
        const int n = instances(w->memory, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &v, &names);
        *vram_mib = (float)plat_load_dedicated_mib(v, n, l->luid);
        free(v);
        free(names);
    }
}
