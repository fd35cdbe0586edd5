// The module loader. Modules are parsed first, all of them, so that relocations of one module can
// bind to definitions in any other; then relocated in load order, checked and sealed. A symbol a
// relocation names binds, in this order, to an observer (procedure-linkage slots only), an
// override of its mangled name, an override of its qualified name (demangled once per symbol),
// a definition, nothing (weak) or the unresolved-import stub.
#include "core/ldr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/game_host.h"
#include "core/hostfn.h"
#include "core/ldr_image.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "base/sha256.h"
#include "base/rt.h"

namespace {

// Places executable images at the addresses the game library's layout gives them, binds their
// symbols and answers questions about addresses and names. ldr_load brings in the start-up modules
// once, after mem_init; ldr_load_image adds one more image later and rebinds older modules to it.
// Both fill a Module in the shared Loader g, index it, raise g.count, then relocate and seal.
// Readers go through count_acq, so they see indexed modules, possibly before their relocations are
// applied. Loading changes g without a lock, so two loads must not overlap.
enum : uint8_t { RES_NONE, RES_MODULE, RES_OVERRIDE, RES_OBSERVER, RES_WEAK, RES_STUB };

// One symbol's binding. RES_NONE is 0, so a zeroed table reads as "not resolved yet". The value
// leaves out the relocation's addend, which lets relocations with different addends share one
// entry.
struct Res {
    uint64_t value;
    uint8_t kind;
};

// Lives in the static array g.mod and never moves, so the pub pointers given out by ldr_module and
// ldr_load_image stay valid.
struct Module {
    RtLoaded pub;
    LdrImage im;
    // Two tables, because an observed function needs the observer in its PLT slot while its other
    // references bind past the observer.
    Res* res;      // resolutions for everything but PLT slots, one per symbol
    Res* res_plt;  // resolutions for PLT slots
    uint64_t n_relative, n_abs, n_glob, n_jump, n_tls;
    // These count relocations, not symbols: an import named by three relocations adds three to
    // sym_import.
    uint64_t sym_own, sym_import;
    // Words handled by the RELR pass; also included in n_relative.
    uint64_t relr_words;
    // Symbol counts taken when the module is loaded. A later image that satisfies some of these
    // imports does not lower them.
    uint32_t imports, weak_unresolved, strong_unresolved;
    uint32_t imports_from[LDR_MAX_MODULES];
    uint32_t stubs;  // strong imports bound to the unresolved-import stub
    int32_t* named;  // per symbol: by-name row + 1, -1 none, 0 not looked up yet
    uint32_t bound_by_name;  // symbols bound to a by-name row
};

// A name -> first row index map over one host-function table, with the rows' used marks.
struct RowMap {
    // An open-addressed hash table; its capacity is mask + 1, a power of two.
    int rows;
    uint32_t mask;
    int* slot;  // row index + 1, 0 = empty
    uint8_t* used;
};

struct Loader {
    Module mod[LDR_MAX_MODULES];
    int count;  // published with release order once a module is searchable
    int loaded_exefs;
    RowMap ov, obs;
    int named_rows;
    uint8_t* named_used;  // per by-name row
    const RtFileHash* digests;  // replaces the library's table when set
    int ndigests;
    int maps_ready;
    uint64_t nnmain_refs;
} g;

// Pairs with the release stores of g.count: a reader that sees count n also sees the indexes of
// modules 0 to n - 1.
int count_acq() { return __atomic_load_n(&g.count, __ATOMIC_ACQUIRE); }

// Null when the name has no row. The result points into the game library's table, and
// ldr_load_image keeps its name pointer without a copy.
const RtLayoutEntry* layout_entry(const char* name) {
    int n = 0;
    const RtLayoutEntry* lay = game_host_layout(&n);
    const RtLayoutEntry* found = nullptr;
    for (int i = 0; i < n; ++i)
        if (lay[i].name && strcmp(lay[i].name, name) == 0) found = &lay[i];  // the last one counts
    return found;
}

void rowmap_build(RowMap* m, int observers) {
    m->rows = hostfn_table_size(observers);
    // Twice the rows, rounded up to a power of two, keeps at least half the slots empty, so
    // probing always reaches an empty slot and ends. 100 rows need 200, which gives 256 slots and
    // mask 255.
    uint32_t cap = 16;
    while (cap < 2u * (uint32_t)m->rows) cap <<= 1;
    m->mask = cap - 1;
    m->slot = (int*)calloc(cap, sizeof(int));
    // At least one byte, since calloc of zero may return null and an empty table would then count
    // as a failed allocation.
    m->used = (uint8_t*)calloc(m->rows ? m->rows : 1, 1);
    if (!m->slot || !m->used) rt_fatal("loader: resolution table allocation");
    for (int i = 0; i < m->rows; ++i) {
        const char* name = hostfn_table_name(observers, i);
        for (uint32_t h = ldr_fnv1a(name) & m->mask;; h = (h + 1) & m->mask) {
            if (!m->slot[h]) {
                m->slot[h] = i + 1;
                break;
            }
            // A duplicate row gets no slot, so its used mark stays 0 and probe_loader lists it as
            // matching no relocation.
            if (strcmp(hostfn_table_name(observers, m->slot[h] - 1), name) == 0) break;  // first row wins
        }
    }
}

// Row index of name in the table, -1 when absent.
int rowmap_find(const RowMap* m, int observers, const char* name) {
    // A map not built yet answers -1 as well, which is why the loads call maps_ready before they
    // relocate.
    if (!m->slot || !*name) return -1;
    for (uint32_t h = ldr_fnv1a(name) & m->mask;; h = (h + 1) & m->mask) {
        if (!m->slot[h]) return -1;
        if (strcmp(hostfn_table_name(observers, m->slot[h] - 1), name) == 0) return m->slot[h] - 1;
    }
}

// Builds the tables on the first load and does nothing on later ones, so the used marks add up
// over all loads.
void maps_ready() {
    if (g.maps_ready) return;
    rowmap_build(&g.ov, HOSTFN_OVERRIDES);
    rowmap_build(&g.obs, HOSTFN_OBSERVERS);
    g.named_rows = hostfn_table_size(HOSTFN_BY_NAME);
    g.named_used = (uint8_t*)calloc(g.named_rows ? g.named_rows : 1, 1);
    if (!g.named_used) rt_fatal("loader: resolution table allocation");
    g.maps_ready = 1;
}

// The by-name override of symbol si, looked up (and demangled) once per symbol; null when no
// by-name row serves it.
GuestFn by_name(Module* m, uint32_t si, const char* name) {
    // A reference, so the outcome of the lookup is stored in the module's table and a miss is
    // remembered too.
    int32_t& k = m->named[si];
    if (k == 0) {
        int row = -1;
        // Row 0 is stored as 1, which keeps 0 free for "not looked up yet".
        k = hostfn_override_by_name(name, &row) ? row + 1 : -1;
        // Counted on the first lookup only, so a symbol with both a PLT slot and a data reference
        // adds one.
        if (k > 0) ++m->bound_by_name;
    }
    if (k < 0) return nullptr;
    g.named_used[k - 1] = 1;
    return hostfn_table_fn(HOSTFN_BY_NAME, k - 1);
}

// First module in load order that defines name; -1 when none.
int find_definition(const char* name, int n, uint64_t* addr) {
    // The caller sets how many modules are searched. Load order decides between duplicate
    // definitions.
    for (int i = 0; i < n; ++i) {
        const Module& m = g.mod[i];
        // Index 0 is ELF's reserved null symbol, so it can stand for "not found".
        if (uint32_t s = ldr_image_find(&m.im, name)) {
            // addr may be null when only the module index matters, as in count_imports. It is left
            // untouched on a miss, so callers preset it.
            if (addr) *addr = m.pub.base + ldr_image_sym(&m.im, s).value;
            return i;
        }
    }
    return -1;
}


// The host function every strong unresolved import is bound to; its slot is named by the symbol.
void unresolved_import(Cpu* c) {
    // The pc is the stub's own registered address, which hostfn_name turns back into the symbol.
    // x[30] is the AArch64 link register, the address after the call; instructions are 4 bytes, so
    // subtracting 4 names the call itself.
    const char* name = hostfn_name(c->pc);
    rt_fatal("call to unresolved import %s from %s", name ? name : "?", ldr_describe_text(c->x[30] - 4).s);
}

void commit_image(const char* name, uint64_t base, uint64_t size) {
    if (!plat_mem_commit((void*)(uintptr_t)base, size))
        rt_fatal("loader: cannot commit %s at %#llx", name, (unsigned long long)base);
}

// Parses, hashes and indexes an image placed at its base; the module is then searchable.
void index_module(Module* m) {
    char err[LDR_ERR];
    // The order matters: the index is built only after the dynamic section has parsed without
    // error.
    if (ldr_image_dynamic(&m->im, err) != 0 || ldr_image_index(&m->im, err) != 0) rt_fatal("%s", err);
    // calloc leaves each entry at RES_NONE, which relocate_table takes as the sign to call
    // resolve.
    m->res = (Res*)calloc(m->im.nsyms ? m->im.nsyms : 1, sizeof(Res));
    m->res_plt = (Res*)calloc(m->im.nsyms ? m->im.nsyms : 1, sizeof(Res));
    m->named = (int32_t*)calloc(m->im.nsyms ? m->im.nsyms : 1, sizeof(int32_t));
    if (!m->res || !m->res_plt || !m->named) rt_fatal("loader: resolution table allocation");
    // 0 means no initialiser. Without the test, a module lacking one would report its base address
    // as an entry point.
    m->pub.init = m->im.has_init ? m->pub.base + m->im.init : 0;
    m->pub.init_array = m->pub.base + m->im.init_array;
    m->pub.init_array_size = m->im.init_array_size;
}

// Chooses the binding of symbol si and stores it in out, the entry of the table plt selects. The
// definition is looked up first because an observer is registered with that address even though it
// takes over the slot.
void resolve(Module* m, int mi, uint32_t si, bool plt, Res* out) {
    const LdrSym s = ldr_image_sym(&m->im, si);
    const char* name = ldr_image_sym_name(&m->im, &s);
    uint64_t addr = 0;
    // Section index 0 marks an undefined symbol. A module's own definition wins over the same name
    // in an earlier module.
    if (s.shndx != 0) addr = m->pub.base + s.value;
    else find_definition(name, count_acq(), &addr);

    int row;
    GuestFn named = nullptr;
    if (plt && (row = rowmap_find(&g.obs, HOSTFN_OBSERVERS, name)) >= 0) {
        // An observer comes before an override of the same name in PLT slots. The address passed
        // on is the module definition, 0 when there is none.
        out->value = hostfn_register_observer(name, hostfn_observer(name), addr);
        out->kind = RES_OBSERVER;
        g.obs.used[row] = 1;
    } else if ((row = rowmap_find(&g.ov, HOSTFN_OVERRIDES, name)) >= 0) {
        // Overrides are tried before addr is used, so they replace even functions the module
        // defines itself.
        out->value = hostfn_register(name, hostfn_override(name));
        out->kind = RES_OVERRIDE;
        g.ov.used[row] = 1;
    } else if ((named = by_name(m, si, name))) {
        // Known by its qualified name only: an override like the others, slot named by the symbol.
        out->value = hostfn_register(name, named);
        out->kind = RES_OVERRIDE;
    } else if (addr) {
        out->value = addr;
        out->kind = RES_MODULE;
    } else if ((s.info >> 4) == 2) {
        // The upper four bits of info are the ELF binding, and 2 is weak: 0x22 is a weak function,
        // 0x12 a global one. Guest code can test a weak import against null, so it gets 0 and not
        // a stub.
        out->value = 0;
        out->kind = RES_WEAK;
    } else {
        // Loading goes on; the fatal error comes only if guest code calls the import.
        out->value = hostfn_register(name, unresolved_import);
        out->kind = RES_STUB;
        // The table not being filled now. A stub already there means that the earlier call counted
        // and logged this symbol.
        const Res& other = plt ? m->res[si] : m->res_plt[si];
        if (other.kind != RES_STUB) {  // one count and one line per symbol
            ++m->stubs;
            rt_log("%s: strong import %s is unresolved", m->pub.name, name);
        }
    }
    (void)mi;
}

// memcpy allows a slot that is not 8-byte aligned and avoids aliasing trouble.
inline uint64_t rd64(uint64_t addr) { uint64_t v; memcpy(&v, (const void*)(uintptr_t)addr, 8); return v; }
inline void wr64(uint64_t addr, uint64_t v) { memcpy((void*)(uintptr_t)addr, &v, 8); }

// Writes a slot of an older module, opening its page(s) for the moment when they are not
// read-write (the game may have changed its data permissions).
void write_slot(uint64_t slot, uint64_t value) {
    // Eight bytes touch two pages at most.
    uint64_t restore[2][2];
    int nrestore = 0;
    // A slot at 0x1ffc ends at 0x2004, so pages 0x1000 and 0x2000 are both visited; one at 0x1ff8
    // ends at 0x2000 and stays within the first.
    for (uint64_t page = slot & ~0xfffull; page < slot + 8; page += 0x1000) {
        uint64_t end = 0;
        const int prot = plat_mem_state((const void*)(uintptr_t)page, page + 0x1000, &end);
        if (prot == PLAT_PROT_RW) continue;
        if (!plat_mem_protect((void*)(uintptr_t)page, 0x1000, PLAT_PROT_RW))
            rt_fatal("loader: cannot open %#llx to bind", (unsigned long long)slot);
        restore[nrestore][0] = page;
        // A page that was neither read-write nor read-only goes back to no access.
        restore[nrestore++][1] = (uint64_t)(prot == PLAT_PROT_READ ? PLAT_PROT_READ : PLAT_PROT_NONE);
    }
    wr64(slot, value);
    for (int i = 0; i < nrestore; ++i)
        if (!plat_mem_protect((void*)(uintptr_t)restore[i][0], 0x1000, (int)restore[i][1]))
            rt_fatal("loader: cannot open %#llx to bind", (unsigned long long)slot);
}

// Applies one table of relocations, resolving each symbol the first time it is needed and counting
// entries by type. The RELR words are not in these tables; relocate handles them separately.
void relocate_table(Module* m, int mi, uint64_t table, uint64_t count) {
    char err[LDR_ERR];
    const uint64_t base = m->pub.base;
    for (uint64_t i = 0; i < count; ++i) {
        const LdrRela r = ldr_image_rela(&m->im, table, i);
        // A bad entry ends the process before r.sym is used as an index or r.offset as an address.
        if (ldr_image_rela_check(&m->im, &r, i, err) != 0) rt_fatal("%s", err);
        if (r.type == LDR_R_RELATIVE) {
            // With base 0x8000000, offset 0x100 and addend 0x20, the word at 0x8000100 becomes
            // 0x8000020.
            wr64(base + r.offset, base + (uint64_t)r.addend);
            ++m->n_relative;
            continue;
        }
        if (r.type == LDR_R_TLSDESC) {
            // The descriptor is counted but not written; the module's own DT_INIT is left to fill
            // it.
            ++m->n_tls;
            continue;
        }
        const bool jump = r.type == LDR_R_JUMP_SLOT;
        Res& res = (jump ? m->res_plt : m->res)[r.sym];
        if (res.kind == RES_NONE) resolve(m, mi, r.sym, jump, &res);
        // A weak import stays exactly 0, without the addend, or a null test in the guest would
        // fail. For value 0x5000 and addend 8 a jump slot gets 0x5000 and the other types 0x5008.
        uint64_t v = res.kind == RES_WEAK ? 0 : jump ? res.value : res.value + (uint64_t)r.addend;
        wr64(base + r.offset, v);
        if (r.type == LDR_R_ABS64) ++m->n_abs;
        else if (r.type == LDR_R_GLOB_DAT) ++m->n_glob;
        else ++m->n_jump;
        if (ldr_image_sym(&m->im, r.sym).shndx != 0) ++m->sym_own;
        else ++m->sym_import;
    }
}

// Needs the module indexed and the row maps built. It writes through plain memory accesses, so it
// has to run before seal makes the front of the image read-only.
void relocate(Module* m, int mi) {
    char err[LDR_ERR];
    relocate_table(m, mi, m->im.rela, m->im.rela_count);
    relocate_table(m, mi, m->im.plt, m->im.plt_count);
    // RELR entries name no symbol, so nothing is resolved here; a negative result is an error
    // described in err.
    const int64_t words = ldr_image_relr(&m->im, m->pub.base, err);
    if (words < 0) rt_fatal("%s", err);
    m->relr_words = (uint64_t)words;
    m->n_relative += m->relr_words;
}

// Counts symbols against module definitions alone. An import served by an override still counts as
// unresolved here, whereas m->stubs leaves it out.
void count_imports(Module* m, int n) {
    m->imports = m->weak_unresolved = m->strong_unresolved = 0;
    memset(m->imports_from, 0, sizeof m->imports_from);
    // Symbol 0 is the ELF null symbol.
    for (uint32_t i = 1; i < m->im.nsyms; ++i) {
        const LdrSym s = ldr_image_sym(&m->im, i);
        const char* name = ldr_image_sym_name(&m->im, &s);
        if (s.shndx != 0 || !*name) continue;
        ++m->imports;
        const int d = find_definition(name, n, nullptr);
        if (d >= 0) ++m->imports_from[d];
        else if ((s.info >> 4) == 2) ++m->weak_unresolved;
        else ++m->strong_unresolved;
    }
}

// Everything below the data offset becomes read-only. A data offset of 0 leaves nothing to
// protect.
void seal(Module* m) {
    if (m->pub.data_off && !plat_mem_protect((void*)(uintptr_t)m->pub.base, m->pub.data_off, PLAT_PROT_READ))
        rt_fatal("loader: cannot seal %s", m->pub.name);
}

uint64_t relocation_total(const Module* m) { return m->im.rela_count + m->im.plt_count + m->relr_words; }

int named_rows_used() {
    int used = 0;
    for (int i = 0; i < g.named_rows; ++i) used += g.named_used[i];
    return used;
}

// The symbols of modules [from, to) that bound to by-name rows, logged when there are any.
void log_by_name(int from, int to) {
    uint32_t symbols = 0;
    for (int mi = from; mi < to; ++mi) symbols += g.mod[mi].bound_by_name;
    if (symbols)
        rt_log("loader: %u symbols of %s bound by name (%d of %d by-name overrides used)", symbols,
               to - from == 1 ? g.mod[from].pub.name : "the modules", named_rows_used(), g.named_rows);
}

// Every non-relative, non-PLT reference to nnMain must hold nnMain's own address.
void check_nnmain(int n) {
    // Reads back the words relocation wrote, so it follows relocate for all modules. PLT slots are
    // left out since an observer may sit there; elsewhere an override's host address, or nnMain
    // plus an addend, is fatal.
    uint64_t expect = 0;
    if (find_definition("nnMain", n, &expect) < 0) rt_fatal("loader: nnMain is not defined");
    uint64_t refs = 0;
    for (int mi = 0; mi < n; ++mi) {
        Module* m = &g.mod[mi];
        const uint64_t tables[2][2] = {{m->im.rela, m->im.rela_count}, {m->im.plt, m->im.plt_count}};
        for (const auto& t : tables) {
            for (uint64_t i = 0; i < t[1]; ++i) {
                const LdrRela r = ldr_image_rela(&m->im, t[0], i);
                if (r.type == LDR_R_RELATIVE || r.type == LDR_R_JUMP_SLOT || r.sym == 0 || r.sym >= m->im.nsyms)
                    continue;
                const LdrSym s = ldr_image_sym(&m->im, r.sym);
                if (strcmp(ldr_image_sym_name(&m->im, &s), "nnMain") != 0) continue;
                const uint64_t found = rd64(m->pub.base + r.offset);
                if (found != expect)
                    rt_fatal("loader: %s +%#llx refers to nnMain as %#llx, not %#llx", m->pub.name,
                             (unsigned long long)r.offset, (unsigned long long)found, (unsigned long long)expect);
                ++refs;
            }
        }
    }
    // With no reference found, the loop above compared nothing, and that must not pass as success.
    if (!refs) rt_fatal("loader: no reference to nnMain to check");
    g.nnmain_refs = refs;
}

// Digest of the ExeFS file name from the game library's table (the last row counts).
const char* expected_digest(const char* file) {
    // This count belongs to g.digests; without a replacement table game_host_hashes overwrites it.
    int n = g.ndigests;
    const RtFileHash* t = g.digests ? g.digests : game_host_hashes(&n);
    const char* found = nullptr;
    for (int i = 0; i < n; ++i)
        if (t[i].file && strcmp(t[i].file, file) == 0) found = t[i].sha256;
    return found;
}

}  // namespace

// A null table brings the library's own back. The pointer is kept, not copied, so the table must
// outlive the reads that use it.
void ldr_use_digests(const RtFileHash* table, int count) {
    g.digests = table;
    g.ndigests = table ? count : 0;
}

// Returns the file's bytes, which the caller frees, with their number in *length. The digest is
// taken over the same buffer that is returned, and each failure is fatal, so callers need no null
// check.
uint8_t* ldr_read_verified(const char* folder, const char* file, size_t* length) {
    const char* want = expected_digest(file);
    if (!want) rt_fatal("loader: no expected SHA-256 for %s in modules", file);
    // Room for the slash and the terminator: "exefs" and "main" need 5 + 4 + 2 = 11 bytes.
    const size_t plen = strlen(folder) + strlen(file) + 2;
    char* path = (char*)malloc(plen);
    if (!path) rt_fatal("loader: cannot read %s/%s (extract the game first)", folder, file);
    snprintf(path, plen, "%s/%s", folder, file);
    uint64_t n = 0;
    char* data = plat_file_read(path, &n);
    // A FIFO or a device is refused unopened (it could block the boot for ever).
    if (!data && plat_file_exists(path) && !plat_file_regular(path))
        rt_fatal("loader: %s is not a regular file", path);
    if (!data) rt_fatal("loader: cannot read %s (extract the game first)", path);
    uint8_t digest[32];
    char hex[65];
    rt_sha256(data, n, digest);
    sha256_hex(digest, hex);
    // The comparison is case-sensitive, so digests in the table must use the letter case
    // sha256_hex writes.
    if (strcmp(hex, want) != 0) rt_fatal("loader: %s has SHA-256 %s, expected %s", path, hex, want);
    free(path);
    *length = n;
    return (uint8_t*)data;
}

int ldr_load(const char* exefs) {
    if (g.loaded_exefs) rt_fatal("ldr_load called twice");
    if (!mem_layout() || !mem_layout()->pool) rt_fatal("ldr_load before mem_init");
    // Set before any work, so a second call is refused whatever the first one reached.
    g.loaded_exefs = 1;
    int nlay = 0;
    const RtLayoutEntry* lay = game_host_layout(&nlay);
    if (nlay > LDR_MAX_MODULES) rt_fatal("loader: %d modules in the layout", nlay);

    char err[LDR_ERR];
    for (int li = 0; li < nlay; ++li) {
        const RtLayoutEntry& e = lay[li];
        // No ExeFS file is read for this row; its place is left to ldr_load_image.
        if (strcmp(e.name, "nro") == 0) continue;
        // Taken from g.count and not from li, so a skipped row leaves no gap: of the rows main,
        // nro, sdk, the last becomes module 1.
        const int mi = g.count;
        Module* m = &g.mod[mi];
        size_t n = 0;
        uint8_t* file = ldr_read_verified(exefs, e.name, &n);
        LdrHeader h;
        if (ldr_nso_header(e.name, file, n, &h, err) != 0) rt_fatal("%s", err);
        // Checked before anything is committed, because the memory is sized from the layout while
        // the contents come from the file.
        if (h.image_size != e.size)
            rt_fatal("loader: %s image is %#llx bytes, layout says %#llx: the game library and the game files differ",
                     e.name, (unsigned long long)h.image_size, (unsigned long long)e.size);
        commit_image(e.name, e.base, e.size);
        uint8_t* img = (uint8_t*)(uintptr_t)e.base;
        if (ldr_nso_place(e.name, file, &h, img, err) != 0) rt_fatal("%s", err);
        free(file);

        m->im.name = e.name;
        m->im.img = img;
        m->im.size = h.image_size;
        if (ldr_image_segments(&m->im, &h, 1, err) != 0) rt_fatal("%s", err);
        m->pub.name = e.name;
        m->pub.base = e.base;
        m->pub.size = h.image_size;
        m->pub.text_end = m->im.text_end;
        m->pub.data_off = m->im.data_off;
        index_module(m);
        // Raised only once the module is indexed. Its slots still hold unrelocated values, since
        // relocation waits until the loop has placed all modules.
        __atomic_store_n(&g.count, mi + 1, __ATOMIC_RELEASE);
    }

    // Must come before relocate: with unbuilt maps rowmap_find finds nothing, and overrides and
    // observers would be skipped without a message.
    maps_ready();
    const int n = g.count;
    for (int mi = 0; mi < n; ++mi) {
        Module* m = &g.mod[mi];
        relocate(m, mi);
        count_imports(m, n);
        m->pub.ctor_flag = ldr_image_ctor_flag(&m->im, m->pub.base);
    }
    check_nnmain(n);
    // A separate pass after the check, so no module is sealed until all of them are relocated and
    // nnMain is verified.
    for (int mi = 0; mi < n; ++mi) seal(&g.mod[mi]);
    for (int mi = 0; mi < n; ++mi) {
        const Module& m = g.mod[mi];
        rt_log("loaded %-8s at %#llx size %#llx: %llu relocations, %u imports", m.pub.name,
               (unsigned long long)m.pub.base, (unsigned long long)m.pub.size,
               (unsigned long long)relocation_total(&m), m.imports);
    }
    log_by_name(0, n);
    return n;
}

// Loads one NRO image from memory into its layout place, then points older modules' open imports
// at it. Nothing is read after the return from the caller's image, which is copied.
const RtLoaded* ldr_load_image(const char* name, const void* image, uint64_t size) {
    const RtLayoutEntry* e = layout_entry(name);
    if (!e) rt_fatal("loader: %s has no place in the layout (translate it first)", name);
    const int n = g.count;
    for (int i = 0; i < n; ++i)
        if (strcmp(g.mod[i].pub.name, name) == 0) rt_fatal("loader: %s is loaded already", name);
    if (n >= LDR_MAX_MODULES) rt_fatal("loader: no module slot for %s", name);

    char err[LDR_ERR];
    LdrHeader h;
    if (!image || ldr_nro_header(name, (const uint8_t*)image, size, &h, err) != 0)
        rt_fatal("loader: %s is not an NRO image", name);
    // The second test keeps the copy below within the committed place. An image of 0x4000 bytes
    // spanning 0x5000 leaves 0x1000 bytes of BSS.
    if (h.image_size != e->size || h.image_size < size)
        rt_fatal("loader: %s spans %#llx bytes, layout says %#llx: the game library and the image differ", name,
                 (unsigned long long)h.image_size, (unsigned long long)e->size);
    commit_image(name, e->base, e->size);
    // The image's own bytes only; the rest of the place (BSS) stays zero as committed.
    memcpy((void*)(uintptr_t)e->base, image, size);

    // Does nothing when ldr_load has run already; needed when this is the first load.
    maps_ready();
    Module* m = &g.mod[n];
    m->im.name = e->name;
    m->im.img = (uint8_t*)(uintptr_t)e->base;
    m->im.size = h.image_size;
    if (ldr_image_segments(&m->im, &h, 0, err) != 0) rt_fatal("%s", err);
    m->pub.name = e->name;
    m->pub.base = e->base;
    m->pub.size = h.image_size;
    m->pub.text_end = m->im.text_end;
    m->pub.data_off = m->im.data_off;
    index_module(m);
    // From here other threads can find the module's symbols, although its slots are still being
    // written below.
    __atomic_store_n(&g.count, n + 1, __ATOMIC_RELEASE);

    relocate(m, n);
    count_imports(m, n + 1);
    m->pub.ctor_flag = ldr_image_ctor_flag(&m->im, m->pub.base);
    seal(m);

    // Older modules' unresolved imports that the new module defines now bind to it.
    for (int oi = 0; oi < n; ++oi) {
        Module* o = &g.mod[oi];
        uint32_t rebound = 0;
        const uint64_t tables[2][2] = {{o->im.rela, o->im.rela_count}, {o->im.plt, o->im.plt_count}};
        for (int t = 0; t < 2; ++t) {
            for (uint64_t i = 0; i < tables[t][1]; ++i) {
                const LdrRela r = ldr_image_rela(&o->im, tables[t][0], i);
                if (r.type == LDR_R_RELATIVE || r.type == LDR_R_TLSDESC || r.sym == 0 || r.sym >= o->im.nsyms)
                    continue;
                const LdrSym s = ldr_image_sym(&o->im, r.sym);
                if (s.shndx != 0) continue;
                const bool jump = r.type == LDR_R_JUMP_SLOT;
                Res& res = (jump ? o->res_plt : o->res)[r.sym];
                // Overrides, observers and bindings to earlier modules are kept, so the first
                // definition in load order still wins.
                if (res.kind != RES_WEAK && res.kind != RES_STUB) continue;
                const uint32_t d = ldr_image_find(&m->im, ldr_image_sym_name(&o->im, &s));
                if (!d) continue;
                const uint64_t addr = m->pub.base + ldr_image_sym(&m->im, d).value;
                // The same addend rule as in relocate_table: jump slots take the bare address.
                write_slot(o->pub.base + r.offset, jump ? addr : addr + (uint64_t)r.addend);
                // Counts slots, so an import with two relocations adds two.
                ++rebound;
            }
        }
        // The resolutions follow the slots.
        for (uint32_t si = 1; si < o->im.nsyms; ++si) {
            // Each table is tested by itself: a symbol can have an observer in its PLT entry and a
            // stub in the other.
            for (Res* res : {&o->res[si], &o->res_plt[si]}) {
                if (res->kind != RES_WEAK && res->kind != RES_STUB) continue;
                const LdrSym s = ldr_image_sym(&o->im, si);
                if (const uint32_t d = ldr_image_find(&m->im, ldr_image_sym_name(&o->im, &s))) {
                    res->value = m->pub.base + ldr_image_sym(&m->im, d).value;
                    res->kind = RES_MODULE;
                }
            }
        }
        if (rebound) rt_log("loader: %u of %s's imports now bind to %s", rebound, o->pub.name, name);
    }
    log_by_name(n, n + 1);

    rt_log("loaded %-8s at %#llx size %#llx: %llu relocations (%u TLS descriptors left to DT_INIT), %u imports, "
           "%u strong unresolved",
           name, (unsigned long long)m->pub.base, (unsigned long long)m->pub.size,
           (unsigned long long)relocation_total(m), (unsigned)m->n_tls, m->imports, m->strong_unresolved);
    return &m->pub;
}

int ldr_count() { return count_acq(); }

// Null for a negative index as well as for one past the published modules.
const RtLoaded* ldr_module(int i) { return i >= 0 && i < count_acq() ? &g.mod[i].pub : nullptr; }

int ldr_in_layout(const char* name) { return layout_entry(name) != nullptr; }

// Looks at module definitions only, not at overrides or observers. 0 means a null or unknown name;
// se_resolve in kernel_sync.cpp relies on that to detect a missing SDK function.
uint64_t ldr_symbol(const char* name) {
    uint64_t addr = 0;
    return name && find_definition(name, count_acq(), &addr) >= 0 ? addr : 0;
}

// Returned by value, so the text lasts until the end of the full expression and can be passed
// straight to a log call as .s.
LdrText ldr_describe_text(uint64_t addr) {
    LdrText t;
    ldr_describe(addr, t.s, sizeof t.s);
    return t;
}

// Writes module and offset, plus the function when one covers the address; outside all modules a
// host function's name or the bare number. Output longer than size is cut off but still
// terminated.
const char* ldr_describe(uint64_t addr, char* buf, size_t size) {
    if (!buf || !size) return buf;
    const int n = count_acq();
    for (int i = 0; i < n; ++i) {
        const Module& m = g.mod[i];
        // The lower bound is tested first, because the unsigned subtraction would wrap for an
        // address below the base.
        if (addr < m.pub.base || addr - m.pub.base >= m.pub.size) continue;
        const uint64_t off = addr - m.pub.base;
        const int64_t f = ldr_image_func_at(&m.im, off);
        if (f >= 0) {
            const LdrSym s = ldr_image_sym(&m.im, m.im.funcs[f]);
            // Offset 0x1234 in a function f that starts at 0x1200 of main gives "main+0x1234
            // (f+0x34)".
            snprintf(buf, size, "%s+%#llx (%s+%#llx)", m.pub.name, (unsigned long long)off,
                     ldr_image_sym_name(&m.im, &s), (unsigned long long)(off - s.value));
        } else {
            snprintf(buf, size, "%s+%#llx", m.pub.name, (unsigned long long)off);
        }
        return buf;
    }
    if (const char* host = hostfn_name(addr)) snprintf(buf, size, "host %s", host);
    else snprintf(buf, size, "%#llx", (unsigned long long)addr);
    return buf;
}

void ldr_check_npdm(const char* exefs) {
    size_t n = 0;
    uint8_t* d = ldr_read_verified(exefs, "main.npdm", &n);
    // The length is tested first, so neither memcmp nor the field reads below, which end at byte
    // 0x20, run past a short file.
    if (n < 128 || memcmp(d, "META", 4) != 0) rt_fatal("boot: main.npdm has no META header");
    const int prio = d[0x0e], core = d[0x0f];
    uint32_t stack;
    memcpy(&stack, d + 0x1c, 4);
    // The kernel creates the main thread with these fixed values, so a file that asks for others
    // stops the boot.
    if (prio != 44 || core != 0 || stack != 0x100000)
        rt_fatal("boot: main.npdm asks for priority %d, core %d, stack %#x; kernel builds 44, 0, 0x100000", prio, core,
                 stack);
    free(d);
}

// Runs the real ldr_load, which is fatal when called twice, so the process must not have loaded
// modules before. Returns 1 when a check fails; errors inside the loader end the process instead.
int probe_loader() {
    const char* exefs = rt_config()->exefs;
    const int n = ldr_load(exefs);
    int fails = 0;
    printf("modules (exefs %s):\n", exefs);
    for (int mi = 0; mi < n; ++mi) {
        const Module& m = g.mod[mi];
        char from[1024] = "";
        size_t used = 0;
        for (int d = 0; d < n; ++d) {
            if (!m.imports_from[d]) continue;
            int w = snprintf(from + used, sizeof from - used, "%s%s %u", used ? ", " : "", g.mod[d].pub.name,
                             m.imports_from[d]);
            // snprintf returns the length it wanted, even when cut off. With used at 1020 and w at
            // 10 the sum is held at 1023, so the remaining size never drops below 1.
            if (w > 0) used = std::min(sizeof from - 1, used + (size_t)w);
        }
        printf("  %-8s base %#llx image %#llx DT_INIT +%#x init_array %llu imports %u (%s), weak unresolved %u, "
               "strong unresolved %u\n",
               m.pub.name, (unsigned long long)m.pub.base, (unsigned long long)m.pub.size,
               (unsigned)(m.im.has_init ? m.im.init : 0), (unsigned long long)(m.im.init_array_size / 8), m.imports,
               from, m.weak_unresolved, m.strong_unresolved);
        printf("           RELATIVE %llu ABS64 %llu GLOB_DAT %llu JUMP_SLOT %llu (total %llu, RELR %llu)\n",
               (unsigned long long)m.n_relative, (unsigned long long)m.n_abs, (unsigned long long)m.n_glob,
               (unsigned long long)m.n_jump, (unsigned long long)relocation_total(&m),
               (unsigned long long)m.relr_words);
        printf("           constructor flag %s\n", m.pub.ctor_flag ? ldr_describe_text(m.pub.ctor_flag).s : "not decoded");
    }

    // Relocation must never have touched code or read-only data.
    for (int mi = 0; mi < n; ++mi) {
        const Module& m = g.mod[mi];
        size_t len = 0;
        uint8_t* file = ldr_read_verified(exefs, m.pub.name, &len);
        LdrHeader h;
        char err[LDR_ERR];
        if (ldr_nso_header(m.pub.name, file, len, &h, err) != 0) rt_fatal("%s", err);
        bool same = true;
        // Segments 0 and 1 are code and read-only data. The data segment is left out because
        // relocation is meant to change it.
        for (int s = 0; s < 2; ++s) {
            uint8_t* seg = (uint8_t*)malloc(h.seg[s].size ? h.seg[s].size : 1);
            if (!seg) rt_fatal("probe: allocation");
            if (ldr_nso_segment(file, &h, s, seg) != 0 ||
                memcmp(seg, (const void*)(uintptr_t)(m.pub.base + h.seg[s].mem_off), h.seg[s].size) != 0)
                same = false;
            free(seg);
        }
        free(file);
        printf("  %-8s text %#x+%#x rodata %#x+%#x: bytes %s the NSO\n", m.pub.name, (unsigned)h.seg[0].mem_off,
               (unsigned)h.seg[0].size, (unsigned)h.seg[1].mem_off, (unsigned)h.seg[1].size,
               same ? "equal" : "DIFFER FROM");
        if (!same) {
            printf("  FAIL: %s .text/.rodata changed after relocation\n", m.pub.name);
            ++fails;
        }
    }

    int ov_used = 0, obs_used = 0;
    for (int i = 0; i < g.ov.rows; ++i) {
        // The marks were set while symbols were resolved, so an unused row is one no relocation
        // named; that is reported but does not fail the probe.
        if (g.ov.used[i]) ++ov_used;
        else printf("  override %s matches no relocation\n", hostfn_table_name(HOSTFN_OVERRIDES, i));
    }
    for (int i = 0; i < g.named_rows; ++i)
        if (!g.named_used[i]) printf("  override %s (by name) matches no relocation\n", hostfn_table_name(HOSTFN_BY_NAME, i));
    for (int i = 0; i < g.obs.rows; ++i) obs_used += g.obs.used[i];
    printf("overrides installed %d of %d linked, observers %d of %d\n", ov_used, g.ov.rows, obs_used, g.obs.rows);
    uint32_t by_name_symbols = 0;
    for (int mi = 0; mi < n; ++mi) by_name_symbols += g.mod[mi].bound_by_name;
    printf("overrides by name %d of %d linked, bound to %u symbols\n", named_rows_used(), g.named_rows, by_name_symbols);
    printf("nnMain identity ok (%llu refs)\n", (unsigned long long)g.nnmain_refs);

    uint64_t stubs = 0;
    for (int mi = 0; mi < n; ++mi) stubs += g.mod[mi].stubs;
    // No stub passes, and so does exactly one if it belongs to module 0 and that module has no
    // other strong import without a module definition. One stub in module 1 fails.
    if (stubs > 1 || (stubs == 1 && (g.mod[0].stubs != 1 || g.mod[0].strong_unresolved != 1))) {
        printf("  FAIL: %llu strong imports are unresolved (named in the log); only main's _Z6Abort_v is expected\n",
               (unsigned long long)stubs);
        ++fails;
    }
    for (int mi = 0; mi < n; ++mi) {
        // A flag address of 0 means the constructor flag could not be decoded.
        if (g.mod[mi].pub.ctor_flag) continue;
        printf("  FAIL: %s constructor flag not decoded\n", g.mod[mi].pub.name);
        ++fails;
    }
    printf("probe-loader: %s (%d failures)\n", fails ? "FAILED" : "passed", fails);
    return fails ? 1 : 0;
}
