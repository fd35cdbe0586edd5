// The pipeline module's start-up and its two files beside the executable: the Vulkan pipeline cache
// ("pipeline-cache.bin", the driver's data, replaced whole) and the recorded pipeline keys
// ("pipeline-keys.bin", appended whole records at a time) that the next start builds ahead.
//
// One instance writes the files of a folder: the start-up takes the lock file "pipeline-files.lock"
// beside them (held until the process ends), and a second instance reads them and writes neither.
// A keys file is only ever appended to while it holds the header and whole records; otherwise it
// is written anew beside itself and moved over (so a file deleted or replaced during a run comes
// back whole). Records whose write failed go back to the pending list for the next flush.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/cfg.h"
#include "base/log.h"
#include "base/rt.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/tex/vk_formats.h"
#include "gpu/pipe/vk_pipeline_rec.h"

VkPipeModule P;
VkPipeKeys K;

namespace {

const char* setting(const char* name) {
    const char* v = cfg_get(name);
    return v && *v ? v : nullptr;
}

}  // namespace

VkPipeRules vk_pipeline_rules(const VkPipeDevice* d, const char* dyn_vertex, const char* dyn_a2c,
                              const char* pipe_sync) {
    VkPipeRules r{};
    if (dyn_vertex && *dyn_vertex) {
        r.dyn_vi_asked = strcmp(dyn_vertex, "0") != 0;
        if (!r.dyn_vi_asked) r.vi_off = "KEZ_VK_DYN_VERTEX=0";
    } else if (d->vendor == 0x8086 && d->api < VK_MAKE_API_VERSION(0, 1, 3, 216)) {
        r.vi_off = "Intel's older Windows driver draws nothing with it";
    } else {
        r.dyn_vi_asked = 1;
    }
    if (!d->vids) r.vi_off = nullptr;  // nothing was turned off
    r.a2c_dyn = 1;
    if (dyn_a2c && *dyn_a2c) {
        if (strcmp(dyn_a2c, "0") == 0) r.a2c_dyn = 0, r.a2c_off = "KEZ_VK_DYN_A2C=0";
    } else if (d->amd_sc) {
        r.a2c_dyn = 0, r.a2c_off = "AMD's driver for RDNA 2 and older";
    }
    if (pipe_sync && *pipe_sync) {
        if (strcmp(pipe_sync, "0") != 0) r.sync = 1, r.sync_why = "KEZ_PIPE_SYNC";
    } else if (d->vendor == 0x10DE && !d->gpl) {
        r.sync = 1, r.sync_why = "NVIDIA without GPL; KEZ_PIPE_SYNC=0 overrides";
    }
    return r;
}

namespace {

// KEZ_PIPE_WAIT: "draw" has a waiting draw build its libraries itself; anything else leaves them
// to the workers.
int lib_jobs_setting() {
    return strcmp(cfg_word("KEZ_PIPE_WAIT"), "draw") != 0;
}

}  // namespace

void vk_pipeline_async_enable() {
    A.lib_jobs = lib_jobs_setting();
    const char* sync = setting("KEZ_PIPE_SYNC");
    if (sync) {
        A.on.store(strcmp(sync, "0") == 0);
        return;
    }
    const VkCtx* c = vk_ctx();
    A.on.store(!(c && c->props.vendorID == 0x10DE && !vk_caps.gpl));
}

int vk_pipeline_async_on() { return A.on.load(); }

// ---- the keys file ----

uint64_t vk_pipeline_key_rec_hash(const KeyRec* r) {
    uint64_t h = 0xcbf29ce484222325ull;
    const uint8_t* b = (const uint8_t*)r;
    for (size_t i = 0; i < sizeof *r; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h ? h : 1;
}

int seen_add(uint64_t h) {
    if (K.seen_cap < 2 * K.seen_n + 2) {
        const size_t cap = K.seen_cap ? K.seen_cap * 2 : 4096;
        uint64_t* t = (uint64_t*)calloc(cap, sizeof *t);
        if (!t) return 1;  // keep the record rather than lose it
        for (size_t i = 0; i < K.seen_cap; i++) {
            if (!K.seen[i]) continue;
            size_t j = K.seen[i] & (cap - 1);
            while (t[j]) j = (j + 1) & (cap - 1);
            t[j] = K.seen[i];
        }
        free(K.seen);
        K.seen = t;
        K.seen_cap = cap;
    }
    size_t j = h & (K.seen_cap - 1);
    while (K.seen[j]) {
        if (K.seen[j] == h) return 0;
        j = (j + 1) & (K.seen_cap - 1);
    }
    K.seen[j] = h;
    K.seen_n++;
    return 1;
}

namespace {

// Appends n records to a list growing by doubling from 64; 0 when memory ran out.
int recs_add(KeyRec** list, size_t* len, size_t* cap, const KeyRec* r, size_t n) {
    if (*len + n > *cap) {
        size_t c = *cap ? *cap : 64;
        while (c < *len + n) c *= 2;
        KeyRec* p = (KeyRec*)realloc(*list, c * sizeof *p);
        if (!p) return 0;
        *list = p;
        *cap = c;
    }
    memcpy(*list + *len, r, n * sizeof *r);
    *len += n;
    return 1;
}

int pend_add(const KeyRec* r, size_t n) { return recs_add(&K.pend, &K.pend_n, &K.pend_cap, r, n); }
int disk_add(const KeyRec* r, size_t n) { return recs_add(&K.disk, &K.disk_n, &K.disk_cap, r, n); }

bool id_zero(const uint8_t id[32]) {
    for (int i = 0; i < 32; i++)
        if (id[i]) return false;
    return true;
}

}  // namespace

void keys_note(const VkPipeState* s) {
    // A second instance in the folder writes no keys: it keeps none either.
    if (!A.on.load() || !K.path[0] || P.read_only || !s->vs || s->gs || s->tcs || s->tes) return;
    const uint8_t* fs_id = s->fs ? gfx_shader_input_id(s->fs) : nullptr;
    if (fs_id && id_zero(fs_id)) return;  // host-made shaders are not in the store
    KeyRec r;
    memset(&r, 0, sizeof r);
    memcpy(r.vs, gfx_shader_input_id(s->vs), 32);
    if (fs_id) memcpy(r.fs, fs_id, 32);
    r.has_fs = fs_id ? 1 : 0;
    memcpy(&r.s, s, sizeof r.s);
    r.s.vs = r.s.fs = nullptr;
    r.s.prim_restart = 0;
    // The padding is hashed and written too: whatever a copy of the state left there goes.
    uint8_t* b = (uint8_t*)&r.s;
    memset(b + offsetof(VkPipeState, patch_size) + 1, 0, offsetof(VkPipeState, color_fmt) - offsetof(VkPipeState, patch_size) - 1);
    memset(b + offsetof(VkPipeState, ms) + sizeof(ms_st), 0, offsetof(VkPipeState, poly) - offsetof(VkPipeState, ms) - sizeof(ms_st));
    if (seen_add(vk_pipeline_key_rec_hash(&r))) pend_add(&r, 1);
}

namespace {

KeysHeader keys_header() {
    KeysHeader h;
    memcpy(h.magic, "KEZPKEYS", 8);
    h.version = KEYS_VERSION;
    h.rec_size = sizeof(KeyRec);
    return h;
}

bool header_is_ours(const KeysHeader& h) {
    return memcmp(h.magic, "KEZPKEYS", 8) == 0 && h.version == KEYS_VERSION && h.rec_size == sizeof(KeyRec);
}

// Writes n bytes at off, in pieces the platform's call takes.
bool write_at(PlatFile* f, const void* data, uint64_t n, uint64_t off) {
    const uint8_t* p = (const uint8_t*)data;
    while (n) {
        const uint32_t piece = n > (1u << 30) ? (1u << 30) : (uint32_t)n;
        if (plat_file_pwrite(f, p, piece, off) != (int64_t)piece) return false;
        p += piece;
        off += piece;
        n -= piece;
    }
    return true;
}

// The records after the file's whole records, on disk: 1 when written, 0 when the file is not
// (or no longer) one to append to, -1 when the write failed (the file is cut back as it was).
int keys_append(const KeyRec* recs, size_t n, char* why, size_t cap) {
    // Put in the file's place during the run: the rewrite says what is there and leaves it.
    if (plat_file_not_regular(K.path)) return 0;
    int err = 0;
    PlatFile* f = plat_fs_open(K.path, 1, &err);
    if (!f) return 0;  // gone: written anew
    KeysHeader h{};
    const int64_t size = plat_file_size(K.path);
    if (size < (int64_t)sizeof h || plat_file_pread(f, &h, sizeof h, 0) != (int64_t)sizeof h || !header_is_ours(h)) {
        plat_file_close(f);
        return 0;
    }
    // A tail short of a whole record (a write cut off) goes, or every later record would be read
    // out of step.
    const uint64_t end = sizeof h + (uint64_t)(size - (int64_t)sizeof h) / sizeof(KeyRec) * sizeof(KeyRec);
    bool ok = end == (uint64_t)size || plat_file_set_size(f, end) == PLAT_FS_OK;
    ok = ok && write_at(f, recs, (uint64_t)n * sizeof *recs, end) && plat_file_fsync(f) == 1;
    if (!ok) {
        plat_fs_error_text(plat_fs_os_error(), why, cap);
        plat_file_set_size(f, end);
    }
    plat_file_close(f);
    return ok ? 1 : -1;
}

// A whole keys file of the header and the records, written beside the file and moved over it
// where it is a regular file or nothing; why it failed goes to why.
bool keys_rewrite(const KeyRec* recs, size_t n, char* why, size_t cap) {
    char tmp[sizeof K.path + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", K.path);
    plat_fs_unlink(tmp);  // left by a run that stopped midway
    int err = 0;
    PlatFile* f = plat_fs_create(tmp, &err);
    bool ok = f != nullptr;
    if (f) {
        const KeysHeader h = keys_header();
        ok = write_at(f, &h, sizeof h, 0) && write_at(f, recs, (uint64_t)n * sizeof *recs, sizeof h) &&
             plat_file_fsync(f) == 1;
        plat_file_close(f);
    }
    if (!ok) {
        plat_fs_error_text(plat_fs_os_error(), why, cap);
        if (f) plat_fs_unlink(tmp);
        return false;
    }
    const char* found = nullptr;
    const int r = plat_file_replace_file(tmp, K.path, &found);
    if (r == PLAT_FS_OK) return true;
    if (found) snprintf(why, cap, "it is %s, not a regular file, and is left as it is", found);
    else plat_fs_error_text(plat_fs_os_error(), why, cap);
    return false;
}

}  // namespace

void vk_pipeline_keys_drop(const uint64_t* gone, size_t n) {
    if (!n || !K.path[0]) return;
    std::vector<uint64_t> g(gone, gone + n);
    std::sort(g.begin(), g.end());
    const auto is_gone = [&](const KeyRec* r) {
        return std::binary_search(g.begin(), g.end(), vk_pipeline_key_rec_hash(r));
    };
    // The seen set forgets them, so that a shader back in the store is recorded again.
    uint64_t* old = K.seen;
    const size_t cap = K.seen_cap;
    K.seen = nullptr;
    K.seen_cap = K.seen_n = 0;
    for (size_t i = 0; i < cap; i++)
        if (old[i] && !std::binary_search(g.begin(), g.end(), old[i])) seen_add(old[i]);
    free(old);
    const auto drop = [&](KeyRec* list, size_t* len) {
        size_t kept = 0;
        for (size_t i = 0; i < *len; i++)
            if (!is_gone(&list[i])) list[kept++] = list[i];
        const bool any = kept != *len;
        *len = kept;
        return any;
    };
    drop(K.pend, &K.pend_n);
    // The file is rewritten whole at the next flush, without them.
    if (drop(K.disk, &K.disk_n)) {
        K.header_ok = 0;
        K.redo = 1;
    }
}

void keys_flush() {
    if (!K.path[0] || P.read_only) return;
    plat_mutex_lock(&K.io);
    plat_mutex_lock(&P.lock);
    KeyRec* recs = K.pend;
    const size_t n = K.pend_n;
    const int append = K.header_ok;
    const bool redo = K.redo, known = K.disk_n != 0;
    K.pend = nullptr;
    K.pend_n = K.pend_cap = 0;
    plat_mutex_unlock(&P.lock);
    __atomic_store_n(&K.last_flush_ms, plat_now_ms(), __ATOMIC_RELAXED);
    // A file that went missing during the run comes back whole at the next flush, also when
    // nothing new was noted.
    if (n || redo || (known && plat_fs_kind(K.path) == PLAT_FS_MISSING)) {
        char why[160] = "";
        int r = append && n ? keys_append(recs, n, why, sizeof why) : 0;
        if (r == 0) {
            // Everything the run knows: what the file held, then what is new.
            plat_mutex_lock(&P.lock);
            const size_t total = K.disk_n + n;
            KeyRec* all = (KeyRec*)malloc((total ? total : 1) * sizeof *all);
            if (all && K.disk_n) memcpy(all, K.disk, K.disk_n * sizeof *all);
            if (all && n) memcpy(all + K.disk_n, recs, n * sizeof *all);
            plat_mutex_unlock(&P.lock);
            r = all && keys_rewrite(all, total, why, sizeof why) ? 1 : -1;
            if (!all) snprintf(why, sizeof why, "out of memory for %zu records", total);
            free(all);
        }
        if (r == 1) {
            plat_mutex_lock(&P.lock);
            K.header_ok = 1;
            K.redo = 0;
            if (n && !disk_add(recs, n)) rt_log("vk_pipeline: out of memory for pipeline keys");
            plat_mutex_unlock(&P.lock);
            K.failing = 0;
        } else {
            // Said once while the writes keep failing (a full disk is tried again every flush).
            if (!K.failing) rt_log("vk_pipeline: cannot write %s: %s", K.path, why);
            K.failing = 1;
            // The records go back ahead of those noted meanwhile, or their hashes in the seen set
            // would keep them out of every later flush.
            plat_mutex_lock(&P.lock);
            KeyRec* later = K.pend;
            const size_t later_n = K.pend_n;
            K.pend = recs;
            K.pend_n = K.pend_cap = n;
            recs = nullptr;
            if (later_n && !pend_add(later, later_n)) rt_log("vk_pipeline: out of memory for pipeline keys");
            plat_mutex_unlock(&P.lock);
            free(later);
        }
    }
    free(recs);
    plat_mutex_unlock(&K.io);
}

namespace {

// A recorded state this device can build: a vertex shader named, a sample count it supports,
// target formats it can render to and feedback loops only where it has them. Anything else is
// invalid usage that some drivers crash on.
bool rec_usable(const KeyRec* r, const VkCtx* c) {
    if (id_zero(r->vs)) return false;
    const uint32_t samples = r->s.samples ? r->s.samples : 1;
    if (samples & (samples - 1)) return false;
    VkSampleCountFlags counts = c->props.limits.framebufferColorSampleCounts;
    for (int i = 0; i < 8; i++) {
        if (!r->s.color_fmt[i]) continue;
        TexVkFormat t;
        if (!tex_vk_format(r->s.color_fmt[i], &t)) continue;  // no target: it stays out of the key
        if (!(vk_pipeline_format_features(t.vk, 1) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) return false;
    }
    if (r->s.depth_fmt) {
        TexVkFormat t;
        if (tex_vk_format(r->s.depth_fmt, &t) && (t.depth || t.stencil)) {
            if (!(vk_pipeline_format_features(t.vk, 1) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) return false;
            counts &= t.depth ? c->props.limits.framebufferDepthSampleCounts
                              : c->props.limits.framebufferStencilSampleCounts;
        }
    }
    if (!(counts & samples)) return false;
    if (r->s.feedback & ~3u) return false;
    if (r->s.feedback && c->feedback != VK_FEEDBACK_LAYOUT) return false;
    // Patches need the tessellation stages, which no record names.
    if (r->s.prim == 14) return false;
    // Attribute offsets and the strides of the streams they read within the device's limits.
    const VkPhysicalDeviceLimits& lim = c->props.limits;
    for (int i = 0; i < 16; i++) {
        const va_st a = r->s.vattr[i];
        const uint64_t stream = nvn_field_get(a, VA_STREAM);
        if (!nvn_field_get(a, VA_FMT) || stream >= 16) continue;
        if (nvn_field_get(a, VA_OFFSET) > lim.maxVertexInputAttributeOffset) return false;
        if (r->s.vstream[stream].stride > lim.maxVertexInputBindingStride) return false;
    }
    return true;
}

// Reads the keys file named in K.path. A file that cannot be read is left as it is, and this run
// keeps no keys (K.path cleared), with a line saying why; a missing or empty one is made by the
// first flush.
void keys_load(const VkCtx* c) {
    if (plat_fs_kind(K.path) == PLAT_FS_MISSING) return;
    const int64_t on_disk = plat_file_size(K.path);
    const char* why = nullptr;
    char size_text[96];
    if (const char* found = plat_file_not_regular(K.path)) {
        snprintf(size_text, sizeof size_text, "is %s, not a regular file", found);
        why = size_text;
    } else if (on_disk == 0) {
        return;
    } else if (on_disk >= (int64_t)1 << 30) {
        snprintf(size_text, sizeof size_text, "has %lld bytes, more than the 1 GiB a keys file may have",
                 (long long)on_disk);
        why = size_text;
    }
    uint64_t size = 0;
    char* data = why ? nullptr : plat_file_read(K.path, &size);
    if (!data) {
        rt_log("vk_pipeline: %s %s: it is left as it is, and this run records no pipeline keys", K.path,
               why ? why : "cannot be read");
        K.path[0] = 0;
        return;
    }
    KeysHeader h{};
    if (size >= sizeof h) memcpy(&h, data, sizeof h);
    if (size < sizeof h || memcmp(h.magic, "KEZPKEYS", 8) != 0 || h.version != KEYS_VERSION ||
        h.rec_size != sizeof(KeyRec)) {
        rt_log("vk_pipeline: %s has another format or version; it is rewritten", K.path);
        free(data);
        return;
    }
    K.header_ok = 1;
    const size_t n = (size_t)((size - sizeof h) / sizeof(KeyRec));
    if (size != sizeof h + n * sizeof(KeyRec)) {
        K.header_ok = 0;
        rt_log("vk_pipeline: %s ends in %llu bytes of a cut-off record; they are dropped and the file is rewritten",
               K.path, (unsigned long long)(size - sizeof h - n * sizeof(KeyRec)));
    }
    if (n) {
        K.file = (KeyRec*)malloc(n * sizeof(KeyRec));
        if (!K.file) {
            K.header_ok = 0;
            free(data);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            KeyRec r;
            memcpy(&r, data + sizeof h + i * sizeof r, sizeof r);
            seen_add(vk_pipeline_key_rec_hash(&r));  // present on disk, so not noted again
            if (!rec_usable(&r, c)) {
                K.dropped++;  // not built here; another device may, so a rewrite keeps it
                continue;
            }
            K.file[K.file_n++] = r;
        }
        // Whatever is written next keeps what was read (also what this device cannot use): the
        // file's own records, or the pending ones of the rewrite that a partial tail asks for.
        const KeyRec* read = (const KeyRec*)(data + sizeof h);
        if (K.header_ok) disk_add(read, n);
        else pend_add(read, n);
    }
    free(data);
}

PFN_vkVoidFunction dev_fn(VkDevice d, const char* name) { return vkGetDeviceProcAddr(d, name); }

// The length of the folder part of a path, its last '/' or '\' included; 0 without one.
int folder_len(const char* path) {
    const char* slash = strrchr(path, '/');
    if (const char* bs = strrchr(path, '\\'); bs && (!slash || bs > slash)) slash = bs;
    return slash ? (int)(slash - path + 1) : 0;
}

// Takes "pipeline-files.lock" beside the cache file for this process. Held by another instance:
// this one reads the files and writes neither (P.read_only), as a second instance on a profile
// folder keeps off its saves.
void files_lock() {
    const int dir = folder_len(P.cache_path);
    char path[sizeof P.cache_path + 32];
    snprintf(path, sizeof path, "%.*spipeline-files.lock", dir, P.cache_path);
    if (const char* found = plat_file_not_regular(path)) {
        // Without the lock another instance could write the same files: this one writes none.
        P.read_only = 1;
        rt_log("vk_pipeline: %s is %s, not a regular file: it is left as it is, and this run reads the pipeline "
               "files and writes neither",
               path, found);
        return;
    }
    uint32_t holder = 0;
    const int r = plat_fs_lock(path, &holder);
    if (r == PLAT_FS_OK) {
        // Temporaries of a run killed midway; with the lock no other instance writes them.
        char folder[sizeof P.cache_path];
        snprintf(folder, sizeof folder, "%.*s", dir > 1 ? dir - 1 : 1, dir ? P.cache_path : ".");
        const char* const names[] = {P.cache_path + dir, nullptr};
        int n = plat_file_remove_stale_temps(folder, names);
        char tmp[sizeof P.cache_path + 32];
        snprintf(tmp, sizeof tmp, "%.*spipeline-keys.bin.tmp", dir, P.cache_path);
        if (!plat_file_not_regular(tmp) && plat_fs_unlink(tmp) == PLAT_FS_OK) n++;
        if (n) rt_log("vk_pipeline: removed %d temporary file%s that ended runs left in %s", n, n == 1 ? "" : "s", folder);
        return;
    }
    if (r == PLAT_FS_BUSY) {
        char folder[sizeof P.cache_path];
        if (dir > 1) snprintf(folder, sizeof folder, "%.*s", dir - 1, P.cache_path);
        else snprintf(folder, sizeof folder, "%s", dir ? "/" : ".");
        P.read_only = 1;
        rt_log("vk_pipeline: the pipeline files in %s are in use by another instance (process %u): this run reads "
               "them and writes neither",
               folder, holder);
        return;
    }
    char text[256];
    plat_fs_error_text(plat_fs_os_error(), text, sizeof text);
    rt_log("vk_pipeline: cannot lock %s (%s); another instance writing these pipeline files would not be noticed", path,
           text);
}

// The cache file's data when it was written by this device and driver; null otherwise.
char* cache_read(const VkCtx* c, uint64_t* size) {
    if (plat_fs_kind(P.cache_path) == PLAT_FS_MISSING) return nullptr;
    const int64_t on_disk = plat_file_size(P.cache_path);
    if (on_disk >= (int64_t)1 << 30) {
        rt_log("vk_pipeline: %s has %lld bytes, more than the 1 GiB a pipeline cache may have; starting empty",
               P.cache_path, (long long)on_disk);
        return nullptr;
    }
    char* data = on_disk > 0 ? plat_file_read(P.cache_path, size) : nullptr;
    if (!data && on_disk > 0) {
        char why[160];
        plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
        rt_log("vk_pipeline: %s cannot be read (%lld bytes: %s); starting empty", P.cache_path, (long long)on_disk, why);
        return nullptr;
    }
    // A header alone is a whole cache with no pipelines (what a driver that keeps none writes back).
    if (!data || *size < 32) {
        rt_log("vk_pipeline: %s has %lld bytes, too few for a pipeline cache; starting empty", P.cache_path,
               (long long)(on_disk > 0 ? on_disk : 0));
        free(data);
        return nullptr;
    }
    uint32_t hsize, hver, vendor, device;
    memcpy(&hsize, data, 4);
    memcpy(&hver, data + 4, 4);
    memcpy(&vendor, data + 8, 4);
    memcpy(&device, data + 12, 4);
    if (hsize < 32 || hsize > *size || hver != VK_PIPELINE_CACHE_HEADER_VERSION_ONE ||
        vendor != c->props.vendorID || device != c->props.deviceID ||
        memcmp(data + 16, c->props.pipelineCacheUUID, VK_UUID_SIZE) != 0) {
        rt_log("vk_pipeline: %s was written by another device or driver; starting empty", P.cache_path);
        free(data);
        return nullptr;
    }
    return data;
}

void startup(const VkCtx* c) {
    P.device = c->device;
    P.max_push = vk_caps.max_push;
    // Also where the boot set no build mode (--boot), so that what the log says of waiting draws
    // is what the setting says.
    A.lib_jobs = lib_jobs_setting();

    // 1. Libraries.
    P.indep = P.gpl = vk_caps.gpl;
    if (P.gpl)
        rt_log("vk_pipeline: graphics pipeline library on: a draw whose pipeline is building gets a fast-linked one, "
               "the optimised build replaces it when done");
    else
        rt_log("vk_pipeline: graphics pipeline library off: draws wait for or skip pipelines that are building");

    // 2. Stage-independent layouts.
    P.push_stage = strcmp(cfg_word("KEZ_PUSH_STAGE"), "fs") == 0 ? GFX_STAGE_FS : GFX_STAGE_VS;
    P.vs_outs_all = strcmp(cfg_word("KEZ_VS_OUTS"), "all") == 0;
    if (P.indep)
        rt_log("vk_pipeline: stage-independent layouts: vertex set 0, fragment set 1, %s set pushed; vertex outputs: %s",
               P.push_stage == GFX_STAGE_FS ? "fragment" : "vertex",
               P.vs_outs_all ? "all 32 locations" : "union of paired fragment inputs");

    // 3. Features.
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{};
    eds3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    VkPhysicalDeviceProvokingVertexFeaturesEXT pv{};
    pv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    VkPhysicalDeviceVulkan13Features f13{};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f13;
    void** tail = &f13.pNext;
    if (c->has_eds3) *tail = &eds3, tail = &eds3.pNext;
    if (c->has_provoking_vertex) *tail = &pv, tail = &pv.pNext;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    P.pv_last = c->has_provoking_vertex && pv.provokingVertexLast;
    if (!P.pv_last) rt_log("vk_pipeline: provokingVertexLast unavailable: flat outputs come from the first vertex (NVN: last)");
    if (f13.subgroupSizeControl) {
        P.sg32_stages = vk_caps.sg_pin_stages;
        rt_log("vk_pipeline: subgroup size %u-%u, requiredSubgroupSizeStages %#x, pinning %u on %#x",
               vk_caps.sg_min, vk_caps.sg_max, vk_caps.sg_required, vk_caps.sg_size,
               P.sg32_stages);
    }
    P.f_logic_op = f2.features.logicOp;
    P.f_depth_clamp = f2.features.depthClamp;
    P.f_dual_src = f2.features.dualSrcBlend;
    P.f_fill_non_solid = f2.features.fillModeNonSolid;

    // 4. Descriptor functions.
    VkDevice d = c->device;
    P.push = (PFN_vkCmdPushDescriptorSetKHR)dev_fn(d, "vkCmdPushDescriptorSetKHR");
    if (rt_knob("DESC_TEMPLATE", "1") == 0) {
        rt_log("vk_pipeline: descriptor update templates off (KEZ_DESC_TEMPLATE=0)");
    } else {
        P.tpl_create = (PFN_vkCreateDescriptorUpdateTemplate)dev_fn(d, "vkCreateDescriptorUpdateTemplate");
        P.tpl_destroy = (PFN_vkDestroyDescriptorUpdateTemplate)dev_fn(d, "vkDestroyDescriptorUpdateTemplate");
        P.tpl_update = (PFN_vkUpdateDescriptorSetWithTemplate)dev_fn(d, "vkUpdateDescriptorSetWithTemplate");
        if (c->props.apiVersion < VK_API_VERSION_1_1 || !P.tpl_create || !P.tpl_destroy || !P.tpl_update) {
            P.tpl_create = nullptr, P.tpl_destroy = nullptr, P.tpl_update = nullptr;
            rt_log("vk_pipeline: descriptor update templates unavailable: sets are written with write structs");
        } else {
            P.tpl = 1;
            P.tpl_push =
                (PFN_vkCmdPushDescriptorSetWithTemplateKHR)dev_fn(d, "vkCmdPushDescriptorSetWithTemplateKHR");
            if (!P.tpl_push)
                rt_log("vk_pipeline: vkCmdPushDescriptorSetWithTemplateKHR missing: push sets are written with write "
                       "structs");
        }
    }

    // 5. to 7. Dynamic states, under the vendor rules.
    const VkPipeDevice dev = {c->props.vendorID, c->props.apiVersion, c->has_vertex_input_dynamic_state, vk_caps.gpl,
                              vk_caps.amd_sc};
    const VkPipeRules rules = vk_pipeline_rules(&dev, cfg_word("KEZ_VK_DYN_VERTEX"), cfg_word("KEZ_VK_DYN_A2C"), nullptr);
    if (rules.dyn_vi_asked && c->has_vertex_input_dynamic_state) {
        P.set_vi = (PFN_vkCmdSetVertexInputEXT)dev_fn(d, "vkCmdSetVertexInputEXT");
        P.dyn_vi = P.set_vi != nullptr;
    }
    if (rules.vi_off) rt_log("vk_pipeline: dynamic vertex input off (%s)", rules.vi_off);
    if (c->has_eds3) {
        P.set_clamp = (PFN_vkCmdSetDepthClampEnableEXT)dev_fn(d, "vkCmdSetDepthClampEnableEXT");
        P.set_poly = (PFN_vkCmdSetPolygonModeEXT)dev_fn(d, "vkCmdSetPolygonModeEXT");
        P.set_blend_en = (PFN_vkCmdSetColorBlendEnableEXT)dev_fn(d, "vkCmdSetColorBlendEnableEXT");
        P.set_blend_eq = (PFN_vkCmdSetColorBlendEquationEXT)dev_fn(d, "vkCmdSetColorBlendEquationEXT");
        P.set_wmask = (PFN_vkCmdSetColorWriteMaskEXT)dev_fn(d, "vkCmdSetColorWriteMaskEXT");
        P.set_a2c = (PFN_vkCmdSetAlphaToCoverageEnableEXT)dev_fn(d, "vkCmdSetAlphaToCoverageEnableEXT");
        P.dyn_clamp = eds3.extendedDynamicState3DepthClampEnable && P.f_depth_clamp && P.set_clamp;
        P.dyn_poly = eds3.extendedDynamicState3PolygonMode && P.set_poly;
        P.dyn_blend_en = eds3.extendedDynamicState3ColorBlendEnable && P.set_blend_en;
        P.dyn_blend_eq = eds3.extendedDynamicState3ColorBlendEquation && P.set_blend_eq;
        P.dyn_wmask = eds3.extendedDynamicState3ColorWriteMask && P.set_wmask;
        P.dyn_a2c = eds3.extendedDynamicState3AlphaToCoverageEnable && P.set_a2c;
    }
    if (!rules.a2c_dyn) {
        P.dyn_a2c = 0;
        rt_log("vk_pipeline: dynamic alpha to coverage off (%s)", rules.a2c_off);
    }

    // 8. The dynamic list.
    static const VkDynamicState always[] = {
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,   VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_DEPTH_BIAS,            VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,  VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,     VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,            VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,     VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,      VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,            VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    };
    P.n_dyn = 0;
    for (VkDynamicState s : always) P.dyn[P.n_dyn++] = s;
    P.dyn[P.n_dyn++] = P.dyn_vi ? VK_DYNAMIC_STATE_VERTEX_INPUT_EXT : VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
    if (P.dyn_clamp) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT;
    if (P.dyn_poly) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_POLYGON_MODE_EXT;
    if (P.dyn_blend_en) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT;
    if (P.dyn_blend_eq) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT;
    if (P.dyn_wmask) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT;
    if (P.dyn_a2c) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_ALPHA_TO_COVERAGE_ENABLE_EXT;

    // 9. Where the cache lives.
    const char* cp = cfg_get("KEZ_PIPELINE_CACHE");
    P.cache_path[0] = 0;
    if (cp && *cp && strlen(cp) <= 2047) {
        snprintf(P.cache_path, sizeof P.cache_path, "%s", cp);
    } else {
        char exe[2048];
        if (plat_exe_path(exe, sizeof exe)) {
            char* slash = strrchr(exe, '/');
            if (char* bs = strrchr(exe, '\\'); bs && (!slash || bs > slash)) slash = bs;
            if (slash) {
                slash[0] = 0;
                if (strlen(exe) + sizeof "/pipeline-cache.bin" <= sizeof P.cache_path) {
                    const int n = snprintf(P.cache_path, sizeof P.cache_path, "%s/pipeline-cache.bin", exe);
                    if (n < 0 || n >= (int)sizeof P.cache_path) P.cache_path[0] = 0;
                }
            }
        }
    }

    // Only a regular file is read or replaced: a FIFO would block the reads, and a device or a
    // link would be replaced by a regular file (or written through).
    if (const char* found = P.cache_path[0] ? plat_file_not_regular(P.cache_path) : nullptr) {
        rt_log("vk_pipeline: %s is %s, not a regular file: it is left as it is, and this run keeps its pipelines "
               "in memory only",
               P.cache_path, found);
        P.cache_path[0] = 0;
    }

    // One instance writes the files of a folder.
    if (P.cache_path[0]) files_lock();
    // The validator's verdicts on the store's modules are kept with these files.
    if (P.cache_path[0]) {
        const int dir = folder_len(P.cache_path);
        char folder[sizeof P.cache_path];
        if (dir) snprintf(folder, sizeof folder, "%.*s", dir, P.cache_path);
        else snprintf(folder, sizeof folder, "./");
        gfx_shader_checks_folder(folder, !P.read_only);
    }

    // 10. The cache.
    const char* pc = cfg_get("KEZ_VK_PIPE_CACHE");
    if (pc && strcmp(pc, "0") == 0) {
        rt_log("vk_pipeline: VkPipelineCache disabled (KEZ_VK_PIPE_CACHE=0)");
    } else {
        uint64_t size = 0;
        char* data = P.cache_path[0] ? cache_read(c, &size) : nullptr;
        VkPipelineCacheCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        ci.initialDataSize = data ? (size_t)size : 0;
        ci.pInitialData = data;
        if (vkCreatePipelineCache(d, &ci, nullptr, &P.cache) != VK_SUCCESS) {
            P.cache = VK_NULL_HANDLE;
            ci.initialDataSize = 0;
            ci.pInitialData = nullptr;
            if (vkCreatePipelineCache(d, &ci, nullptr, &P.cache) != VK_SUCCESS) P.cache = VK_NULL_HANDLE;
        }
        free(data);
    }

    // 12. The keys file, only while builds are asynchronous; read before the start-up line so that
    // the line can count what this device cannot use.
    if (A.on.load() && P.cache_path[0]) {
        const int dir = folder_len(P.cache_path);
        snprintf(K.path, sizeof K.path, "%.*spipeline-keys.bin", dir, P.cache_path);
        keys_load(c);
    }

    // 11. The start-up line.
    char dropped[96] = "";
    if (K.dropped)
        snprintf(dropped, sizeof dropped, "; %zu recorded pipelines dropped (not valid on this device)", K.dropped);
    rt_log("vk_pipeline: max push descriptors %u; dynamic vertex input %d, depth clamp %d, polygon mode %d, blend "
           "enable %d, blend equation %d, write mask %d, alpha to coverage %d; cache %s%s",
           P.max_push, P.dyn_vi, P.dyn_clamp, P.dyn_poly, P.dyn_blend_en, P.dyn_blend_eq, P.dyn_wmask, P.dyn_a2c,
           P.cache_path[0] ? P.cache_path : "<memory only>", dropped);
}

// Steps 13 and 14, after ready: the build-mode rule now that the device is known, and the records
// no prewarm claimed.
void after_startup(const VkCtx* c) {
    const VkPipeDevice dev = {c->props.vendorID, c->props.apiVersion, c->has_vertex_input_dynamic_state, vk_caps.gpl,
                              vk_caps.amd_sc};
    plat_mutex_lock(&P.lock);
    vk_pipeline_build_mode_recheck(&dev);
    if (!K.warm && K.file) {
        if (K.file_n)
            rt_log("vk_pipeline: prebuild off%s; %zu records not built",
                   rt_knob("PIPE_PREBUILD", "1") ? " (no boot prewarm)" : " (KEZ_PIPE_PREBUILD=0)", K.file_n);
        free(K.file);
        K.file = nullptr;
        K.file_n = 0;
    }
    plat_mutex_unlock(&P.lock);
}

PlatMutex g_init_lock;  // one start-up at a time; the module lock is taken inside it

}  // namespace

void vk_pipeline_build_mode_recheck(const VkPipeDevice* dev) {
    const VkPipeRules rules = vk_pipeline_rules(dev, nullptr, nullptr, setting("KEZ_PIPE_SYNC"));
    if (rules.sync && A.on.load()) {
        A.on.store(0);
        rt_log("vk_pipeline: synchronous pipeline builds (%s)", rules.sync_why);
    }
}

int ensure_init() {
    if (__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE)) return 1;
    if (!vk_init()) return 0;
    const VkCtx* c = vk_ctx();
    plat_mutex_lock(&g_init_lock);
    bool first = false;
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE)) {
        plat_mutex_lock(&P.lock);
        startup(c);
        __atomic_store_n(&P.ready, 1, __ATOMIC_RELEASE);
        plat_mutex_unlock(&P.lock);
        first = true;
    }
    if (first) after_startup(c);
    plat_mutex_unlock(&g_init_lock);
    return 1;
}

int vk_pipeline_vertex_input_dynamic() { return ensure_init() ? P.dyn_vi : 0; }

// ---- saving ----

void vk_pipeline_save() {
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE)) return;
    keys_flush();
    plat_mutex_lock(&P.save_lock);
    plat_mutex_lock(&P.lock);
    const uint64_t built = P.stats.graphics + P.stats.compute;
    plat_mutex_unlock(&P.lock);
    // Nothing built since the cache was last saved (the exit after an autosave): nothing to write
    // and the statistics were said.
    if (__atomic_load_n(&P.saved_any, __ATOMIC_RELAXED) && built == __atomic_load_n(&P.saved_built, __ATOMIC_RELAXED)) {
        plat_mutex_unlock(&P.save_lock);
        return;
    }
    vk_pipeline_gpl_log_stats();
    if (!P.cache || !P.cache_path[0] || P.read_only) {
        plat_mutex_unlock(&P.save_lock);
        return;
    }
    size_t size = 0;
    char* data = nullptr;
    plat_mutex_lock(&P.cache_lock);
    if (vkGetPipelineCacheData(P.device, P.cache, &size, nullptr) == VK_SUCCESS && size) {
        data = (char*)malloc(size);
        if (data && vkGetPipelineCacheData(P.device, P.cache, &size, data) != VK_SUCCESS) size = 0;
    }
    plat_mutex_unlock(&P.cache_lock);
    if (data && size) {
        const char* found = nullptr;
        const int r = plat_file_write_over_file(P.cache_path, data, size, &found);
        if (r == PLAT_FS_OK) {
            __atomic_store_n(&P.saved_built, built, __ATOMIC_RELAXED);
            __atomic_store_n(&P.saved_any, 1, __ATOMIC_RELAXED);
        } else {
            char why[160];
            if (found) snprintf(why, sizeof why, "it is %s, not a regular file, and is left as it is", found);
            else plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
            rt_log("vk_pipeline: cannot write %s: %s", P.cache_path, why);
        }
    }
    free(data);
    plat_mutex_unlock(&P.save_lock);
}

// Written at exit only once the pipeline module is up (vk_pipeline_save returns before that).
RT_EXIT_HOOK(20, "pipelines", vk_pipeline_save);

namespace {

std::atomic<int> g_autosave;  // 1 once the thread was asked for

// The autosave thread's own: when it last saved, and the pipelines built then.
uint64_t g_auto_saved_ms;
uint64_t g_auto_saved_built;

void autosave_main(void*) {
    plat_thread_priority(PLAT_PRIO_BELOW_NORMAL);
    for (;;) {
        plat_sleep_ms(500);
        if (__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE)) vk_pipeline_autosave_check(plat_now_ms());
    }
}

}  // namespace

void vk_pipeline_autosave_check(uint64_t now) {
    plat_mutex_lock(&P.lock);
    const size_t pending = K.pend_n;
    const uint64_t built = P.stats.graphics + P.stats.compute;
    plat_mutex_unlock(&P.lock);
    if (pending && now - __atomic_load_n(&K.last_flush_ms, __ATOMIC_RELAXED) >= 2000) keys_flush();
    // Once per change: a cache that is off or cannot be written is not tried (nor its statistics
    // logged) again until more pipelines were built.
    if (now - g_auto_saved_ms >= 20000 && built != g_auto_saved_built &&
        built != __atomic_load_n(&P.saved_built, __ATOMIC_RELAXED)) {
        g_auto_saved_ms = now;
        g_auto_saved_built = built;
        vk_pipeline_save();
    }
}

void vk_pipeline_autosave() {
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE) || g_autosave.exchange(1)) return;
    if (!plat_thread_spawn(autosave_main, nullptr, "pipe autosave", 0))
        rt_log("vk_pipeline: cannot start the autosave thread; the cache is saved at exit only");
}
