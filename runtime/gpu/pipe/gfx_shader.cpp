// The shader module: the shader store (translated shaders found by a key derived from their NVN2
// control section and code), the cache that keeps every loaded shader for the life of the process,
// the boot prewarm, host shaders and the answers notes. The reflection reader and the fix-ups are
// pure functions of the bytes (gfx_shader_reflect.cpp); this file adds what touches the rest of
// the program.
//
// A record is built by one thread alone, before anything else can see it; the cache is under a
// reader-writer lock (walks shared, inserts exclusive), and so is the notes table (lookups shared;
// an insert, its line in answers.tsv and the log exclusive). Notes come from the draw path of
// every replay thread, so a note already made costs one shared lookup by its key.
#include <spirv-tools/libspirv.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/cfg.h"
#include "gpu/device/vk_hooks.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/sha256.h"
#include "base/spirv_words.h"

namespace {

constexpr int BUCKETS = 4096;
constexpr int NOTES_MAX = 4096;
constexpr uint32_t NOTE_SLOTS = 2 * NOTES_MAX;  // open addressing, never more than half full
// Unusable store entries said by name; later ones are counted with the misses only.
constexpr int UNUSABLE_SAID = 64;
// The largest file the platform reads whole.
constexpr int64_t STORED_MAX = 0x3FFFFFFF;
const char LABEL_PLAIN[14] = "NVN2 prebuilt";
const char LABEL_MVPREV[14] = "NVN2 mvprev  ";

struct ShaderState {
    std::atomic<int> txd_on{-1};  // KEZ_TXD_TRANSPOSE, -1 until first read
    std::atomic<int> txd_logged{0};
    std::atomic<int> trace{-1};  // KEZ_SHADER_TRACE, -1 until first read

    PlatOnce dir_once{};
    char dir[1024];

    PlatMutex cache_lock{};  // shared for walks, exclusive for inserts
    GfxShader* buckets[BUCKETS];

    std::atomic<int> misses{0}, loads{0}, bad_ctl{0}, no_code{0};

    PlatMutex unusable_lock{};  // the names of unusable entries already said
    uint64_t unusable[UNUSABLE_SAID];
    int n_unusable;

    PlatMutex note_lock{};  // the table, its count and the appends to answers.tsv
    uint64_t note_key[NOTE_SLOTS];
    uint32_t note_val[NOTE_SLOTS];  // 0 marks a free slot: a stored value has bit 24 set
    int notes;
    int notes_logged;
    bool notes_full_logged;
};
ShaderState g_shader;

bool pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

const char* stage_label(int stage) {
    static const char* const names[] = {"vs", "hs", "ds", "gs", "ps"};
    return stage >= 0 && stage < 5 ? names[stage] : "cs";
}

// out = a b c, when it fits in cap with its NUL.
bool path_join(char* out, size_t cap, const char* a, const char* b, const char* c = "") {
    const size_t na = strlen(a), nb = strlen(b), nc = strlen(c);
    if (na + nb + nc >= cap) return false;
    memcpy(out, a, na);
    memcpy(out + na, b, nb);
    memcpy(out + na + nb, c, nc + 1);
    return true;
}

void dir_find(void*) {
    ShaderState& g = g_shader;
    const char* env = cfg_get("KEZ_SHADER_DIR");
    if (env && *env) {
        path_join(g.dir, sizeof g.dir, env, "") || path_join(g.dir, sizeof g.dir, ".", "");
    } else {
        const char* exe = plat_exe_dir();
        if (!exe || !*exe || strlen(exe) > 1023) exe = ".";
        char try_dir[1100];
        if (!(path_join(try_dir, sizeof try_dir, exe, "/shaders") && plat_dir_exists(try_dir) &&
              path_join(g.dir, sizeof g.dir, try_dir, "")) &&
            !path_join(g.dir, sizeof g.dir, exe, "/../generated/shaders/spv"))
            path_join(g.dir, sizeof g.dir, ".", "/shaders");
    }
    rt_log("gfx_shader: NVN2 shaders from %s (prebuilt; KEZ_SHADER_DIR overrides)", g.dir);
    if (env && *env && !plat_dir_exists(g.dir))
        rt_log("[RED] gfx_shader: KEZ_SHADER_DIR %s is not a folder: no stored shader is found, their draws are "
               "skipped",
               g.dir);
}

// ---- the validator ----
// A store module reaches the driver only after SPIRV-Tools' validator passed it: a module that
// merely walks whole can still crash a driver or its validation layer. Each module is checked
// once: one that passed is known by the SHA-256 of the validator's version and the module's words,
// in memory and in CHECKS_FILE beside the pipeline files (32 bytes a module), so a later run with
// the same files skips it. A refused one is checked again each run (few, and named each run).

constexpr const char* CHECKS_FILE = "shader-checks.bin";
constexpr size_t CHECKS_MAX = 1 << 18;  // 8 MiB of verdicts; past it they are kept in memory only
using Digest = std::array<uint8_t, 32>;
struct DigestHash {
    size_t operator()(const Digest& d) const {
        size_t h;
        memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

struct Checks {
    PlatOnce once{};
    uint8_t tool[32];  // the validator's version and target, hashed into every digest
    PlatMutex lock{};  // everything below
    std::unordered_set<Digest, DigestHash> known;
    std::string folder;         // where the verdicts are kept, with its separator; "" for nowhere
    int writes;                 // this instance writes the file (it holds the pipeline files' lock)
    bool loaded;                // the file of folder was read
    PlatAppend* out;            // the file, rewritten whole from this run's first new verdict on
    bool out_failed;
    std::atomic<int> validated{0};
};
Checks g_checks;

void checks_setup(void*) {
    const std::string tool = std::string(spvSoftwareVersionDetailsString()) + " vulkan1.3";
    rt_sha256(tool.data(), tool.size(), g_checks.tool);
}

// Reads the verdicts of the folder once (whole records only: a file cut short keeps what it holds
// whole, and is rewritten with the first new one). Under lock.
void checks_load() {
    Checks& c = g_checks;
    if (c.loaded || c.folder.empty()) return;
    c.loaded = true;
    const std::string path = c.folder + CHECKS_FILE;
    uint64_t n = 0;
    char* data = plat_file_not_regular(path.c_str()) ? nullptr : plat_file_read(path.c_str(), &n);
    if (!data) return;
    for (uint64_t at = 0; at + 32 <= n && c.known.size() < CHECKS_MAX; at += 32) {
        Digest d;
        memcpy(d.data(), data + at, 32);
        c.known.insert(d);
    }
    free(data);
}

// Keeps a new verdict in the folder's file: its first one of the run writes the file anew with
// every verdict known, later ones are appended. Under lock.
void checks_keep(const Digest& d) {
    Checks& c = g_checks;
    if (c.folder.empty() || !c.writes || c.out_failed) return;
    const std::string path = c.folder + CHECKS_FILE;
    bool ok;
    if (!c.out) {
        const char* found = nullptr;
        c.out = plat_append_open(path.c_str(), &found);
        if (!c.out) {
            c.out_failed = true;
            char why[160];
            if (found) snprintf(why, sizeof why, "it is %s, not a regular file", found);
            else plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
            rt_log("gfx_shader: %s cannot be written (%s): the validator checks the store's modules again next run",
                   path.c_str(), why);
            return;
        }
        std::string all;
        all.reserve(c.known.size() * sizeof(Digest));
        for (const Digest& k : c.known) all.append((const char*)k.data(), k.size());
        ok = plat_append_write(c.out, all.data(), all.size());
    } else {
        ok = plat_append_write(c.out, d.data(), d.size());
    }
    if (!ok) {
        c.out_failed = true;
        char why[160];
        plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
        rt_log("gfx_shader: %s cannot be written (%s): the validator checks the store's modules again next run",
               path.c_str(), why);
    }
}

// 1 when the validator passes the module (now or in a run before), else 0 with its first message
// in why.
int checked_valid(const uint32_t* words, uint64_t n, char* why, size_t cap) {
    Checks& c = g_checks;
    plat_once(&c.once, checks_setup, nullptr);
    Digest d;
    Sha256 h;
    sha256_init(&h);
    sha256_update(&h, c.tool, sizeof c.tool);
    sha256_update(&h, words, n * 4);
    sha256_final(&h, d.data());
    plat_mutex_lock(&c.lock);
    checks_load();
    const bool known = c.known.count(d) > 0;
    plat_mutex_unlock(&c.lock);
    if (known) return 1;

    c.validated.fetch_add(1, std::memory_order_relaxed);
    // A context of its own a call: the prewarm's threads validate at once.
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_3);
    if (!ctx) gfx_shader_oom();
    spv_const_binary_t bin{words, (size_t)n};
    spv_diagnostic diag = nullptr;
    const spv_result_t r = spvValidate(ctx, &bin, &diag);
    if (r != SPV_SUCCESS) {
        // The first line of the message: one line for the log.
        const char* text = diag && diag->error ? diag->error : "refused";
        snprintf(why, cap, "%.*s", (int)strcspn(text, "\n"), text);
    }
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    if (r != SPV_SUCCESS) return 0;
    plat_mutex_lock(&c.lock);
    if (c.known.size() < CHECKS_MAX && c.known.insert(d).second) checks_keep(d);
    plat_mutex_unlock(&c.lock);
    return 1;
}

uint32_t bucket_of(const uint8_t key[32]) { return (uint32_t)key[0] | (uint32_t)(key[1] & 15) << 8; }

GfxShader* chain_find(const uint8_t key[32]) {
    for (GfxShader* s = g_shader.buckets[bucket_of(key)]; s; s = s->next)
        if (memcmp(s->key, key, 32) == 0) return s;
    return nullptr;
}

GfxShader* cache_find(const uint8_t key[32]) {
    ShaderState& g = g_shader;
    plat_mutex_lock_shared(&g.cache_lock);
    GfxShader* s = chain_find(key);
    plat_mutex_unlock_shared(&g.cache_lock);
    return s;
}

// Inserts a new record, or frees it and returns the equal one another thread inserted first.
GfxShader* cache_insert(GfxShader* s) {
    ShaderState& g = g_shader;
    plat_mutex_lock(&g.cache_lock);
    GfxShader* have = chain_find(s->key);
    if (!have) {
        GfxShader** head = &g.buckets[bucket_of(s->key)];
        s->next = *head;
        *head = s;
    }
    plat_mutex_unlock(&g.cache_lock);
    if (have) gfx_shader_free(s);
    return have ? have : s;
}

// True the first time an unusable entry of this key is met, for the first UNUSABLE_SAID keys.
bool first_unusable(const uint8_t key[32]) {
    ShaderState& g = g_shader;
    uint64_t id;
    memcpy(&id, key, 8);
    id ^= key[8] == LABEL_MVPREV[8] && memcmp(key + 8, LABEL_MVPREV, 13) == 0 ? 1 : 0;
    plat_mutex_lock(&g.unusable_lock);
    bool first = g.n_unusable < UNUSABLE_SAID;
    for (int i = 0; i < g.n_unusable && first; i++) first = g.unusable[i] != id;
    if (first) g.unusable[g.n_unusable++] = id;
    plat_mutex_unlock(&g.unusable_lock);
    return first;
}

void key_build(const uint8_t hash8[8], int mvprev, uint8_t key[32]) {
    memset(key, 0, 32);
    memcpy(key, hash8, 8);
    memcpy(key + 8, mvprev ? LABEL_MVPREV : LABEL_PLAIN, 13);
}

void hash8_of(const uint8_t* ctl, const void* code, uint8_t out[8]) {
    uint8_t head[NVN2_KEYED_BYTES];
    memcpy(head, ctl, sizeof head);
    memset(head + 48, 0, 4);
    uint32_t len;
    memcpy(&len, ctl + NVN2_CODE_LEN_AT, 4);
    Sha256 h;
    sha256_init(&h);
    sha256_update(&h, head, sizeof head);
    sha256_update(&h, code, len);
    uint8_t d[32];
    sha256_final(&h, d);
    memcpy(out, d, 8);
}

// A whole module: the header and at least one instruction, each whole (a header alone is no shader).
bool spirv_ok(const uint32_t* w, uint64_t bytes) {
    return bytes > SPIRV_HEADER_WORDS * 4 && bytes % 4 == 0 && w[0] == 0x07230203 && spirv_walk_whole(w, bytes / 4);
}

// Why a file of a store entry could not be read whole: "" when it is not there at all.
void unread_cause(const char* path, const char* name, char* why, size_t cap) {
    if (const char* kind = plat_file_not_regular(path)) {
        snprintf(why, cap, "%s is %s", name, kind);
        return;
    }
    const int64_t size = plat_file_size(path);
    if (size < 0)
        snprintf(why, cap, "%s is missing", name);
    else if (size == 0)
        snprintf(why, cap, "%s is empty", name);
    else if (size > STORED_MAX)
        snprintf(why, cap, "%s has %lld bytes, more than the %lld a stored file may have", name, (long long)size,
                 (long long)STORED_MAX);
    else
        snprintf(why, cap, "%s cannot be read", name);
}

// Reads and checks the two files of a store entry; on success the caller owns both buffers. On
// failure why holds what was found, or is empty when neither file is there.
bool nvn2_read(const char* hex, const char* suffix, const char* need_stage, char** refl, uint64_t* refl_size,
               uint32_t** spirv, uint64_t* spirv_size, char* why, size_t why_cap) {
    const char* dir = g_shader.dir;
    char rpath[1100], spath[1100];
    char rname[40], sname[40];
    why[0] = 0;
    path_join(rname, sizeof rname, hex, suffix, ".res.json");
    path_join(rpath, sizeof rpath, dir, "/", rname);
    path_join(sname, sizeof sname, hex, suffix, ".spv");
    path_join(spath, sizeof spath, dir, "/", sname);
    uint64_t rn = 0, sn = 0;
    char* r = plat_file_read(rpath, &rn);
    uint32_t* w = r ? (uint32_t*)plat_file_read(spath, &sn) : nullptr;
    bool ok = r && w;
    if (!r) {
        // Neither file there is a plain miss.
        if (plat_file_exists(rpath) || plat_file_exists(spath)) unread_cause(rpath, rname, why, why_cap);
    } else if (!w) {
        unread_cause(spath, sname, why, why_cap);
    } else if (!reflection_valid(r, rn)) {
        ok = false;
        snprintf(why, why_cap, "%s is not a valid reflection", rname);
    } else if (!spirv_ok(w, sn)) {
        ok = false;
        snprintf(why, why_cap, "%s is not whole SPIR-V (%llu bytes)", sname, (unsigned long long)sn);
    } else if (need_stage) {
        // The value as the validity check finds it: the next quoted word after "stage".
        const char* k = strstr(r, "\"stage\"");
        const char* q = k ? strchr(k + 7, '"') : nullptr;
        ok = q && strncmp(q + 1, need_stage, 2) == 0;
        if (!ok) snprintf(why, why_cap, "%s is for another stage than %s", rname, need_stage);
    }
    if (!ok) {
        free(r);
        free(w);
        return false;
    }
    *refl = r;
    *refl_size = rn;
    *spirv = w;
    *spirv_size = sn;
    return true;
}

const GfxShader* shader_by_control(int stage, void* control, const void* code, const GfxShaderAnswers* answers) {
    ShaderState& g = g_shader;
    uint8_t* ctl = (uint8_t*)control;
    uint32_t head[2] = {};
    if (ctl) memcpy(head, ctl, sizeof head);
    if (!ctl || head[0] != NVN2_MAGIC || head[1] != NVN2_VERSION) {
        if (g.bad_ctl.fetch_add(1, std::memory_order_relaxed) < 4)
            rt_log("[RED] gfx_shader: a shader without an NVN2 control section: not supported");
        return nullptr;
    }
    const int mvprev = answers && answers->mvprev;
    uint8_t* state = ctl + NVN2_KEY_STATE_AT;
    // An mvprev variant that failed to build gives up that variant alone; the plain one still draws.
    if (*state == 2 || (mvprev && ctl[NVN2_MVPREV_OFF_AT])) return nullptr;
    uint32_t len;
    memcpy(&len, ctl + NVN2_CODE_LEN_AT, 4);
    if (!code || !len) {
        if (g.no_code.fetch_add(1, std::memory_order_relaxed) < 16)
            rt_log("[RED] gfx_shader: NVN2 %s shader with code %p, length %u: not loaded (stage byte %u)",
                   stage_label(stage), code, len, ctl[NVN2_STAGE_BYTE_AT]);
        return nullptr;
    }
    uint8_t h8[8];
    if (*state == 0) {
        hash8_of(ctl, code, h8);
        memcpy(ctl + NVN2_KEY_HASH_AT, h8, 8);
        *state = 1;
    } else {
        memcpy(h8, ctl + NVN2_KEY_HASH_AT, 8);
    }
    uint8_t key[32];
    key_build(h8, mvprev, key);
    if (GfxShader* s = cache_find(key)) return s;

    plat_once(&g.dir_once, dir_find, nullptr);
    char hex[17];
    gfx_shader_hex(key, hex);
    const char* suffix = mvprev ? ".mvprev" : "";
    char* refl;
    uint64_t rn, sn;
    uint32_t* w;
    char why[200];
    if (!nvn2_read(hex, suffix, stage_label(stage), &refl, &rn, &w, &sn, why, sizeof why)) {
        const int n = g.misses.fetch_add(1, std::memory_order_relaxed) + 1;
        if (why[0]) {
            // An entry that is there but cannot be used says what was found, once (an mvprev
            // variant is looked for again at every draw).
            if (first_unusable(key))
                rt_log("[RED] gfx_shader: stored NVN2 %s shader %s%s in %s cannot be used: %s: its draws are skipped",
                       stage_label(stage), hex, suffix, g.dir, why);
        } else if (n <= 16 || pow2(n)) {
            rt_log("[RED] gfx_shader: no prebuilt NVN2 %s shader %s%s in %s (%d so far): its draws are skipped",
                   stage_label(stage), hex, suffix, g.dir, n);
        }
        if (!mvprev) *state = 2;
        return nullptr;
    }
    const GfxShader* s = nvn2_make(key, hex, stage_label(stage), stage, refl, rn, w, sn);
    if (!s) {
        if (mvprev) ctl[NVN2_MVPREV_OFF_AT] = 1;
        else *state = 2;
    }
    return s;
}

struct Warm {
    const uint8_t (*iids)[32];
    size_t n;
    const GfxShader** out;
    std::atomic<uint64_t> next{0};
    std::atomic<int32_t> missing{0};
};

const GfxShader* nvn2_load_id(const uint8_t iid[32]) {
    if (GfxShader* s = cache_find(iid)) return s;
    const char* suffix;
    if (memcmp(iid + 8, LABEL_MVPREV, 13) == 0) suffix = ".mvprev";
    else if (memcmp(iid + 8, LABEL_PLAIN, 13) == 0) suffix = "";
    else return nullptr;
    char hex[17];
    gfx_shader_hex(iid, hex);
    char* refl;
    uint64_t rn, sn;
    uint32_t* w;
    char why[200];
    if (!nvn2_read(hex, suffix, nullptr, &refl, &rn, &w, &sn, why, sizeof why)) return nullptr;
    return nvn2_make(iid, hex, "recorded", -1, refl, rn, w, sn);
}

void warm_worker(void* arg) {
    Warm* job = (Warm*)arg;
    for (;;) {
        const uint64_t i = job->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job->n) break;
        job->out[i] = nvn2_load_id(job->iids[i]);
        if (!job->out[i]) job->missing.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void gfx_shader_hex(const uint8_t key[32], char hex[17]) {
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", key[i]);
}

void gfx_shader_nvn2_key(const void* control, const void* code, int mvprev, uint8_t key[32]) {
    uint8_t h8[8];
    hash8_of((const uint8_t*)control, code, h8);
    key_build(h8, mvprev, key);
}

const char* gfx_shader_dir() {
    plat_once(&g_shader.dir_once, dir_find, nullptr);
    return g_shader.dir;
}

const GfxShader* gfx_shader_get(int stage, void* control, const void* code, uint64_t, const void*,
                                const GfxShaderAnswers* answers) {
    return shader_by_control(stage, control, code, answers);
}

const GfxShader* gfx_shader_get_async(int stage, void* control, const void* code, uint64_t,
                                      const GfxShaderAnswers* answers, int* pending) {
    if (pending) *pending = 0;
    return shader_by_control(stage, control, code, answers);
}

const GfxShader* gfx_shader_await(int stage, void* control, const void* code, uint64_t,
                                  const GfxShaderAnswers* answers) {
    return shader_by_control(stage, control, code, answers);
}

GfxShader* gfx_shader_own(const uint32_t* spirv, uint64_t words, const char* res_json) {
    if (!res_json || !spirv || words <= SPIRV_HEADER_WORDS || spirv[0] != 0x07230203 || !spirv_walk_whole(spirv, words)) return nullptr;
    const uint64_t tn = strlen(res_json);
    if (!reflection_valid(res_json, tn)) return nullptr;
    GfxShader* s = (GfxShader*)calloc(1, sizeof(GfxShader));
    if (!s) return nullptr;
    Sha256 h;
    sha256_init(&h);
    sha256_update(&h, spirv, words * 4);
    sha256_update(&h, res_json, tn);
    sha256_final(&h, s->key);
    s->spirv = (uint32_t*)malloc(words * 4);
    s->reflection = (char*)malloc(tn + 1);
    if (!s->spirv || !s->reflection) gfx_shader_oom();
    memcpy(s->spirv, spirv, words * 4);
    memcpy(s->reflection, res_json, tn + 1);
    s->words = words;
    s->reflection_size = tn;
    if (!reflect(s)) {
        gfx_shader_free(s);
        return nullptr;
    }
    return s;
}

void gfx_shader_prewarm(const uint8_t (*iids)[32], size_t n, const GfxShader** out, int threads) {
    plat_once(&g_shader.dir_once, dir_find, nullptr);
    const uint64_t t0 = plat_now_ms();
    for (size_t i = 0; i < n; i++) out[i] = nullptr;
    int k = threads < 2 ? 1 : threads > 64 ? 64 : threads;
    if (n < (size_t)k) k = n ? (int)n : 1;
    Warm job;
    job.iids = iids;
    job.n = n;
    job.out = out;
    PlatThread* th[64];
    int started = 0;
    for (int i = 0; i < k; i++)
        if ((th[started] = plat_thread_new(warm_worker, &job, "shader prewarm"))) started++;
    if (!started) warm_worker(&job);
    for (int i = 0; i < started; i++) plat_thread_join(th[i]);
    rt_log("gfx_shader: prewarm: %zu shaders named by pipeline keys (%ld not there) on %d threads in %llu ms", n,
           (long)job.missing.load(), started, (unsigned long long)(plat_now_ms() - t0));
}

namespace {

// The slot of a note in the table: its own, or the free one where it goes. The caller holds
// note_lock, shared or exclusive.
uint32_t note_slot(uint64_t k, uint32_t v) {
    const ShaderState& g = g_shader;
    uint32_t i = (uint32_t)(((k ^ (uint64_t)v << 40) * 0x9e3779b97f4a7c15ull) >> 51) & (NOTE_SLOTS - 1);
    while (g.note_val[i] && !(g.note_key[i] == k && g.note_val[i] == v)) i = (i + 1) & (NOTE_SLOTS - 1);
    return i;
}

}  // namespace

void gfx_shader_answer_note(const GfxShader* s, int fout, int slot, int type) {
    if (!s || slot < 0 || slot > 31 || memcmp(s->key + 8, LABEL_PLAIN, 13) != 0) return;
    ShaderState& g = g_shader;
    uint64_t k;
    memcpy(&k, s->key, 8);
    // Bit 24 keeps a stored value non-zero.
    const uint32_t v = 1u << 24 | (uint32_t)(fout ? 1 : 0) << 16 | (uint32_t)slot << 8 | ((uint32_t)type & 0xff);
    plat_mutex_lock_shared(&g.note_lock);
    const bool known = g.note_val[note_slot(k, v)] != 0;
    const bool full = g.notes >= NOTES_MAX && g.notes_full_logged;  // and said so
    plat_mutex_unlock_shared(&g.note_lock);
    if (known || full) return;

    plat_once(&g.dir_once, dir_find, nullptr);
    const char* tname = type == 1 ? "sint" : type == 2 ? "uint" : "float";
    char hex[17];
    gfx_shader_hex(s->key, hex);
    char path[1100];
    path_join(path, sizeof path, g.dir, "/../answers.tsv");
    plat_mutex_lock(&g.note_lock);
    const uint32_t at = note_slot(k, v);
    if (g.note_val[at]) {  // another thread noted it meanwhile
        plat_mutex_unlock(&g.note_lock);
        return;
    }
    // Past a full table nothing more is written: each mismatching draw would append its line again.
    if (g.notes >= NOTES_MAX) {
        if (!g.notes_full_logged) {
            g.notes_full_logged = true;
            rt_log("[RED] gfx_shader: %d shader type mismatches noted in %s: no more are written", NOTES_MAX, path);
        }
        plat_mutex_unlock(&g.note_lock);
        return;
    }
    g.note_key[at] = k;
    g.note_val[at] = v;
    g.notes++;
    const char* found = nullptr;
    FILE* f = plat_file_create(path, PLAT_FILE_APPEND, &found);
    if (f) fprintf(f, "%s\t%s\t%d\t%s\n", hex, fout ? "fout" : "attr", slot, tname);
    const bool noted = f && plat_file_finish(f);
    if (g.notes_logged < 8) {
        g.notes_logged++;
        if (noted) {
            rt_log("[RED] gfx_shader: NVN2 shader %s %s %d is %s in the pipeline, not as translated: noted in %s "
                   "(the shader translator's --answers option)",
                   hex, fout ? "output" : "input", slot, tname, path);
        } else {
            char why[160];
            plat_file_why(found, why, sizeof why);
            rt_log("[RED] gfx_shader: NVN2 shader %s %s %d is %s in the pipeline, not as translated: not noted, %s "
                   "could not be written: %s",
                   hex, fout ? "output" : "input", slot, tname, path, why);
        }
    }
    plat_mutex_unlock(&g.note_lock);
}

const char* gfx_shader_reflection(const GfxShader* s) { return s ? s->reflection : nullptr; }
const uint8_t* gfx_shader_key(const GfxShader* s) { return s->key; }
const uint8_t* gfx_shader_input_id(const GfxShader* s) { return s->iid; }
const uint32_t* gfx_shader_spirv(const GfxShader* s, uint64_t* words) {
    if (words) *words = s->words;
    return s->spirv;
}
int gfx_shader_stage(const GfxShader* s) { return s->stage; }
int gfx_shader_resources(const GfxShader* s, int kind, const GfxShaderRes** out) {
    if (kind < 0 || kind >= GFX_RES_KINDS) return 0;
    if (out) *out = s->res[kind];
    return s->nres[kind];
}
uint32_t gfx_shader_inputs(const GfxShader* s, GfxShaderIo* io) {
    if (io) memcpy(io, s->in, sizeof s->in);
    return s->in_mask;
}
uint32_t gfx_shader_outputs(const GfxShader* s, GfxShaderIo* io) {
    if (io) memcpy(io, s->out, sizeof s->out);
    return s->out_mask;
}
uint32_t gfx_shader_mvprev_banks(const GfxShader* s) { return s->mvprev_banks; }
int gfx_shader_misses() { return g_shader.misses.load(std::memory_order_relaxed); }
int gfx_shader_validated() { return g_checks.validated.load(std::memory_order_relaxed); }

void gfx_shader_checks_folder(const char* folder, int writes) {
    Checks& c = g_checks;
    plat_mutex_lock(&c.lock);
    const std::string f = folder ? folder : "";
    // Another folder starts over from its own file.
    if (f != c.folder) {
        if (c.out) plat_append_close(c.out);
        c.out = nullptr;
        c.out_failed = false;
        c.loaded = false;
        c.folder = f;
        c.known.clear();
    }
    c.writes = writes;
    plat_mutex_unlock(&c.lock);
}
int gfx_shader_loads() { return g_shader.loads.load(std::memory_order_relaxed); }

int gfx_shader_txd_on() {
    int on = g_shader.txd_on.load(std::memory_order_relaxed);
    if (on < 0) {
        on = gfx_txd_setting_on(cfg_get("KEZ_TXD_TRANSPOSE"));
        g_shader.txd_on.store(on, std::memory_order_relaxed);
    }
    return on;
}

void gfx_shader_txd_noted(int count) {
    if (g_shader.txd_logged.fetch_add(1, std::memory_order_relaxed) < 4)
        rt_log("gfx_shader: %d gradient samples now read their derivatives per coordinate", count);
}

void gfx_shader_oom() { rt_fatal("gfx_shader: out of memory"); }

GfxShader* nvn2_build(const uint8_t key[32], const char* hex, const char* stage_name, int stage, char* refl,
                      uint64_t refl_size, uint32_t* spirv, uint64_t spirv_size) {
    GfxShader* s = (GfxShader*)calloc(1, sizeof(GfxShader));
    if (!s) gfx_shader_oom();
    memcpy(s->key, key, 32);
    memcpy(s->iid, key, 32);
    s->spirv = spirv;
    s->words = spirv_size / 4;

    if (spirv_size >= 20) {
        uint64_t n;
        if (uint32_t* w = ensure_storage_caps(s->spirv, s->words, &n)) {
            free(s->spirv);
            s->spirv = w;
            s->words = n;
        }
    }

    s->reflection = refl;
    s->reflection_size = refl_size;
    if (!reflect(s)) {
        rt_log("[RED] gfx_shader: NVN2 %s shader %s: its reflection's \"%s\" of %d does not fit: its %s skipped",
               stage_name, hex, s->refused, s->refused_value, stage == GFX_STAGE_CS ? "dispatches are" : "draws are");
        gfx_shader_free(s);
        return nullptr;
    }
    patch_txd_transpose(s);
    nvn2_driver_banks(s);

    const uint64_t descriptors = gfx_shader_descriptors(s);
    if (descriptors > GFX_SHADER_MAX_DESCRIPTORS) {
        rt_log("[RED] gfx_shader: NVN2 %s shader %s has %u descriptors, more than the replay binds: its %s skipped (open)",
               stage_name, hex, (unsigned)descriptors, stage == GFX_STAGE_CS ? "dispatches are" : "draws are");
        gfx_shader_free(s);
        return nullptr;
    }

    if (s->stage == GFX_STAGE_FS) vk_hdr_shader_swap(&s->spirv, &s->words);
    return s;
}

GfxShader* nvn2_make(const uint8_t key[32], const char* hex, const char* stage_name, int stage, char* refl,
                     uint64_t refl_size, uint32_t* spirv, uint64_t spirv_size) {
    GfxShader* s = nvn2_build(key, hex, stage_name, stage, refl, refl_size, spirv, spirv_size);
    if (!s) return nullptr;
    ShaderState& g = g_shader;
    // The module as the load left it, before anything hands it to the driver.
    char why[300];
    if (!checked_valid(s->spirv, s->words, why, sizeof why)) {
        if (first_unusable(key)) {
            plat_once(&g.dir_once, dir_find, nullptr);
            rt_log("[RED] gfx_shader: stored NVN2 %s shader %s%s in %s is not valid SPIR-V (%s): it is taken as missing, "
                   "its %s skipped",
                   stage_name, hex, memcmp(key + 8, LABEL_MVPREV, 13) == 0 ? ".mvprev" : "", g.dir, why,
                   stage == GFX_STAGE_CS ? "dispatches are" : "draws are");
        }
        gfx_shader_free(s);
        return nullptr;
    }
    int trace = g.trace.load(std::memory_order_relaxed);
    if (trace < 0) {
        trace = cfg_bool("KEZ_SHADER_TRACE");
        g.trace.store(trace, std::memory_order_relaxed);
    }
    const int n = g.loads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (trace || pow2(n)) rt_log("gfx_shader: %d prebuilt NVN2 shaders loaded (latest %s, %s)", n, hex, stage_name);
    return cache_insert(s);
}
