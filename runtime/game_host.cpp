// Binding of the game library and the runtime's copies of its description.
#include "game_host.h"

#include <immintrin.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crash.h"
#include "log.h"
#include "platform/platform.h"

namespace {

// The runtime's own copies of the description's fields, kept for the life of the process.
struct GameHost {
    // Set to 1 as the last step of game_host_bind. While it is 0 the accessors hand out the empty
    // initial values, and once it is 1 further bind and load calls return at once.
    int bound;
    void* lib;
    const RtLayoutEntry* layout;
    int layout_count;
    KezLinkedModulesFn linked_modules;
    const RtFileHash* hashes;
    int hash_count;
    const char* default_exefs;
    const char* default_romfs;
    const char* default_profile;
    int game_version;
};

// The three strings start as "" rather than null, so the default path getters can be used even
// before a library is bound.
GameHost g_host = {0, nullptr, nullptr, 0, nullptr, nullptr, 0, "", "", "", 0};

constexpr uint32_t MXCSR_DAZ = 1u << 6;
constexpr uint32_t MXCSR_RC = 3u << 13;
constexpr uint32_t MXCSR_FTZ = 1u << 15;

// ELF64 as the System V ABI lays it out.
constexpr uint64_t EHDR_SIZE = 64;
// Doubles as the stride between table entries, which is why the checker rejects a file whose own
// entry size differs.
constexpr uint64_t PHDR_SIZE = 56;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_TLS = 7, PT_GNU_PROPERTY = 0x6474e553;
// The first read of the library; its program headers follow its 64-byte header in every linker's
// output, so a second read is rare.
constexpr uint64_t HEAD_READ = 4096;

using ull = unsigned long long;

// Copies through memcpy because p may have any alignment inside the buffer. The bytes are taken in
// host order, which fits because the checker refuses files that are not little-endian before it
// reads wider fields.
template <typename T>
T rd(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Writes the reason when there is a buffer for it and returns GAME_ELF_BAD, so a check can report
// and leave in one return statement.
int bad(char* why, size_t n, const char* fmt, ...) RT_PRINTF(3, 4);
int bad(char* why, size_t n, const char* fmt, ...) {
    if (why && n) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, n, fmt, ap);
        va_end(ap);
    }
    return GAME_ELF_BAD;
}

struct Phdr {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
};

// Picks out the fields the checks use; the flags at byte 4 and the physical address at byte 24 are
// skipped. The caller must have 56 readable bytes at p.
Phdr phdr(const uint8_t* p) {
    return Phdr{rd<uint32_t>(p), rd<uint64_t>(p + 8), rd<uint64_t>(p + 16), rd<uint64_t>(p + 32), rd<uint64_t>(p + 40)};
}

// [lo, lo + n) inside [base, base + size), without wrapping.
bool within(uint64_t lo, uint64_t n, uint64_t base, uint64_t size) {
    // The order matters: each subtraction is reached only once the test before it has ruled out
    // underflow. With base 0x1000, size 0x200 and lo 0x1100, 0x100 bytes remain, so n = 0x100
    // passes and 0x101 fails. An empty range exactly at the end passes.
    return lo >= base && lo - base <= size && n <= size - (lo - base);
}

// Reads the library's first bytes and checks them; a damaged file is a fatal stop. A path that
// cannot be opened is left to the dynamic loader, whose message says why.
void check_library_file(const char* path) {
    uint8_t first[HEAD_READ];
    uint64_t size = 0;
    int64_t got = plat_file_head(path, first, sizeof first, &size);
    if (got == PLAT_HEAD_MISSING) return;
    if (got == PLAT_HEAD_NOT_FILE) rt_fatal("game_host: %s is not a regular file", path);
    char why[256];
    uint64_t need = 0;
    int r = game_host_elf_check(first, (uint64_t)got, size, &need, why, sizeof why);
    if (r == GAME_ELF_MORE) {
        // The checker asks only for ranges it has already found inside the file size, so need
        // cannot exceed the size reported by the first read.
        uint8_t* all = (uint8_t*)malloc(need);
        if (!all) rt_fatal("game_host: no memory to read the program headers of %s", path);
        // size is filled in again here, so the second check judges the file as it is now.
        got = plat_file_head(path, all, need, &size);
        r = got < 0 ? GAME_ELF_BAD : game_host_elf_check(all, (uint64_t)got, size, &need, why, sizeof why);
        if (got < 0) snprintf(why, sizeof why, "it cannot be read again");
        free(all);
        // There is one retry only. GAME_ELF_MORE leaves why unwritten, so the text has to be
        // supplied before the fatal message below prints it.
        if (r == GAME_ELF_MORE) snprintf(why, sizeof why, "it changed while it was read");
    }
    if (r != GAME_ELF_OK)
        rt_fatal("game_host: %s is not a usable x86-64 shared library: %s; install the game library again", path, why);
}

}  // namespace

// Works on the bytes given and does no reading itself. GAME_ELF_BAD comes with a reason in why;
// GAME_ELF_MORE comes with the number of leading bytes required in need, and the caller repeats
// the call with at least that many.
int game_host_elf_check(const uint8_t* head, uint64_t head_len, uint64_t file_size, uint64_t* need, char* why,
                        size_t why_size) {
    if (head_len > file_size) head_len = file_size;
    // Tested before the head length: a file this short can never supply a full header, so asking
    // for more bytes would be pointless.
    if (file_size < EHDR_SIZE) return bad(why, why_size, "%llu bytes, too short for an ELF header", (ull)file_size);
    if (head_len < EHDR_SIZE) {
        if (need) *need = EHDR_SIZE;
        return GAME_ELF_MORE;
    }
    if (memcmp(head, "\x7f" "ELF", 4) != 0) return bad(why, why_size, "not an ELF file");
    if (head[4] != 2) return bad(why, why_size, "not a 64-bit ELF file (class %u)", head[4]);
    if (head[5] != 1) return bad(why, why_size, "not little-endian (data encoding %u)", head[5]);
    if (head[6] != 1 || rd<uint32_t>(head + 20) != 1)
        return bad(why, why_size, "ELF version %u/%u, not 1", head[6], rd<uint32_t>(head + 20));
    const uint16_t type = rd<uint16_t>(head + 16), machine = rd<uint16_t>(head + 18);
    // Type 3 is ET_DYN, and machine 62 below is EM_X86_64.
    if (type != 3) return bad(why, why_size, "not a shared object (type %u)", type);
    if (machine != 62) return bad(why, why_size, "built for machine %u, not x86-64", machine);
    const uint64_t phoff = rd<uint64_t>(head + 32);
    const uint16_t phentsize = rd<uint16_t>(head + 54), phnum = rd<uint16_t>(head + 56);
    if (phentsize != PHDR_SIZE) return bad(why, why_size, "program header size %u, not %llu", phentsize, (ull)PHDR_SIZE);
    // 0xffff is the ELF escape value saying that the real count is stored in a section header.
    // That form is refused, not followed.
    if (phnum == 0 || phnum == 0xffff) return bad(why, why_size, "%u program headers", phnum);
    const uint64_t phbytes = (uint64_t)phnum * PHDR_SIZE;
    if (!within(phoff, phbytes, 0, file_size))
        return bad(why, why_size, "program headers %#llx+%#llx lie outside the file (%#llx bytes)", (ull)phoff,
                   (ull)phbytes, (ull)file_size);
    // The sum cannot wrap, because the range was just found inside the file. With the table at
    // offset 64, a 4096-byte head holds exactly 72 entries (64 + 72 * 56 = 4096); 73 entries set
    // need to 4152.
    if (phoff + phbytes > head_len) {
        if (need) *need = phoff + phbytes;
        return GAME_ELF_MORE;
    }
    const uint8_t* ph = head + phoff;
    int loads = 0;
    for (uint16_t i = 0; i < phnum; i++) {
        const Phdr p = phdr(ph + i * PHDR_SIZE);
        if (p.type != PT_LOAD) continue;
        loads++;
        if (!within(p.offset, p.filesz, 0, file_size))
            return bad(why, why_size,
                       "loadable segment (program header %u, %#llx+%#llx) lies outside the file (%#llx bytes)", i,
                       (ull)p.offset, (ull)p.filesz, (ull)file_size);
        // Less file data than memory is normal, as the rest is zero-filled; the reverse has no
        // valid meaning.
        if (p.filesz > p.memsz)
            return bad(why, why_size,
                       "loadable segment (program header %u) holds %#llx file bytes in %#llx bytes of memory", i,
                       (ull)p.filesz, (ull)p.memsz);
    }
    if (!loads) return bad(why, why_size, "no loadable segment");
    // What the loader reads through its mapping while it loads must lie in the file-backed part
    // of one loadable segment.
    for (uint16_t i = 0; i < phnum; i++) {
        const Phdr p = phdr(ph + i * PHDR_SIZE);
        const char* what = p.type == PT_DYNAMIC        ? "the dynamic section"
                           : p.type == PT_TLS          ? "the TLS image"
                           : p.type == PT_GNU_PROPERTY ? "the property note"
                                                       : nullptr;
        if (!what) continue;
        bool inside = false;
        for (uint16_t j = 0; j < phnum && !inside; j++) {
            const Phdr l = phdr(ph + j * PHDR_SIZE);
            // Compares against the segment's filesz, not its memsz, so an address in the
            // zero-filled tail does not count as inside.
            inside = l.type == PT_LOAD && within(p.vaddr, p.filesz, l.vaddr, l.filesz);
        }
        if (!inside)
            return bad(why, why_size, "%s (program header %u, %#llx+%#llx) lies outside the loadable segments", what,
                       i, (ull)p.vaddr, (ull)p.filesz);
    }
    return GAME_ELF_OK;
}

// The first successful call wins: a later call returns without looking at its path. Failures end
// in rt_fatal, so g_host is filled only from a description that passed the checks.
void game_host_bind(const char* path) {
    if (g_host.bound) return;
    // Must come before the library is opened. The loader reads through a file mapping, where
    // touching pages beyond the end of a truncated file raises a signal instead of returning an
    // error.
    check_library_file(path);
    void* lib = plat_lib_open(path);
    if (!lib) rt_fatal("game_host: could not load %s (%s)", path, plat_lib_error());
    auto get_desc = (KezGameDescFn)plat_lib_sym(lib, KEZ_GAME_DESC_SYMBOL);
    if (!get_desc) rt_fatal("game_host: kez_game_desc export missing in %s", path);
    const KezGameDesc* d = get_desc();
    if (!d) rt_fatal("game_host: kez_game_desc() returned NULL");
    // Checked before the other fields are read, since their layout and meaning depend on the ABI
    // version.
    if (d->abi_version != KEZ_GAME_ABI)
        rt_fatal("game_host: " GAME_HOST_LIBRARY " ABI %d does not match runtime ABI %d (full update required)",
                 d->abi_version, KEZ_GAME_ABI);

    // Only the pointers are copied below, not the data or code behind them, so the library must
    // stay loaded.
    g_host.lib = lib;
    g_host.layout = d->layout;
    // A null table forces the count to 0, so a loop over the count never touches a null pointer.
    // The hashes get the same treatment.
    g_host.layout_count = d->layout ? d->layout_count : 0;
    g_host.linked_modules = d->linked_modules;
    g_host.hashes = d->exefs_sha256;
    g_host.hash_count = d->exefs_sha256 ? d->exefs_sha256_count : 0;
    g_host.default_exefs = d->default_exefs ? d->default_exefs : "";
    g_host.default_romfs = d->default_romfs ? d->default_romfs : "";
    g_host.default_profile = d->default_profile ? d->default_profile : "";
    g_host.game_version = d->game_version;
    g_host.bound = 1;
}

void game_host_load() {
    if (g_host.bound) return;
    // Registered before binding, so the handler is already in place while the library loads.
    plat_crash_hook(crash_handler);
    const char* dir = plat_exe_dir();
    if (!dir[0]) rt_fatal("game_host: readlink /proc/self/exe failed");
    char path[PLAT_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/" GAME_HOST_LIBRARY, dir);
    // snprintf returns the length it wanted to write, so a result equal to the buffer size already
    // means the path was cut.
    if (n < 0 || (size_t)n >= sizeof path)
        rt_fatal("game_host: the path of " GAME_HOST_LIBRARY " beside %s is too long", dir);
    game_host_bind(path);
}

int game_host_bound() { return g_host.bound; }

// Returns 0 when nothing is bound or the library supplies no function. The library's answer is
// clamped to what out can hold: with max 8, a result of 12 becomes 8 and -1 becomes 0.
int rt_linked_modules(RtModule* out, int max) {
    if (!g_host.bound || !g_host.linked_modules || !out || max <= 0) return 0;
    int n = g_host.linked_modules(out, max);
    return n < 0 ? 0 : (n > max ? max : n);
}

// count may be null. Before binding this gives null and a count of 0.
const RtLayoutEntry* game_host_layout(int* count) {
    if (count) *count = g_host.layout_count;
    return g_host.layout;
}

const RtFileHash* game_host_hashes(int* count) {
    if (count) *count = g_host.hash_count;
    return g_host.hashes;
}

const char* game_host_default_exefs() { return g_host.default_exefs; }
const char* game_host_default_romfs() { return g_host.default_romfs; }
const char* game_host_default_profile() { return g_host.default_profile; }
int game_host_game_version() { return g_host.game_version; }

// Carries over only the flush-to-zero bit, which sets both FTZ and DAZ; rounding is set to nearest
// whatever fpcr holds. Exception masks and sticky flags are kept. For example, 0x1f80 with FZ set
// gives 0x9fc0, and without FZ it turns back into 0x1f80.
uint32_t rt_fpcr_mxcsr(uint32_t mxcsr, uint64_t fpcr) {
    uint32_t m = mxcsr & ~(MXCSR_RC | MXCSR_FTZ | MXCSR_DAZ);
    if (fpcr & CPU_FPCR_FZ) m |= MXCSR_FTZ | MXCSR_DAZ;
    return m;
}

// MXCSR belongs to the calling thread, so this must run on the thread that executes the guest
// code.
void rt_fpcr_sync(const Cpu* cpu) {
    uint32_t cur = _mm_getcsr();
    uint32_t want = rt_fpcr_mxcsr(cur, cpu->fpcr);
    // Skips the register write when nothing would change.
    if (want != cur) _mm_setcsr(want);
}

void check_cpu(int* fails) {
    int ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
    printf("cpu: x86-64-v3 (AVX2, FMA, BMI2) %s\n", ok ? "present" : "MISSING");
    if (!ok) {
        printf("  FAIL: the lifted code is built for x86-64-v3\n");
        ++*fails;
    }
}

// Prints each module and adds its failures to *fails without stopping, so one run shows every
// problem. Entries must be in ascending base order, which is why comparing each with its
// predecessor is enough.
void check_layout_entries(const RtLayoutEntry* l, int n, int* fails) {
    // Exclusive upper bound for modules: one may end exactly here.
    constexpr uint64_t kernel_base = 0x7010000000ull;
    printf("layout: %d modules\n", n);
    for (int i = 0; i < n; i++) {
        const RtLayoutEntry& e = l[i];
        const char* name = e.name ? e.name : "?";
        unsigned long long base = e.base, size = e.size, end = e.base + e.size;
        printf("  %-8s base %#llx  size %#10llx  end %#llx\n", name, base, size, end);
        int bad = 0;
        if (size == 0) {
            printf("  FAIL: %s has size 0\n", name);
            bad++;
        }
        // The low 16 bits must be zero: 0x20000 passes, 0x18000 fails.
        if (base & 0xffff) {
            printf("  FAIL: %s base is not 64 KiB aligned\n", name);
            bad++;
        }
        // An end past the top of the address space wraps: it reaches the kernel region too.
        if (base > kernel_base || size > kernel_base - base) {
            printf("  FAIL: %s reaches into the kernel region\n", name);
            bad++;
        }
        if (i > 0) {
            const RtLayoutEntry& p = l[i - 1];
            const char* pname = p.name ? p.name : "?";
            unsigned long long pend = p.base + p.size;
            if (base <= p.base) {
                printf("  FAIL: %s base is not above %s\n", name, pname);
                bad++;
            }
            // Touching neighbours are fine, as pend may equal base. A previous module at 0x10000
            // of size 0x18000 ends at 0x28000 and overlaps one at 0x20000. The second test catches
            // an end that wrapped below its own base.
            if (pend > base || pend < p.base) {
                printf("  FAIL: %s overlaps %s\n", pname, name);
                bad++;
            }
        }
        *fails += bad;
    }
}
