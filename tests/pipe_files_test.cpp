// The pipeline module's start-up on lavapipe and its two files: each case starts the module in a
// child of its own (the device and the module stay up for the life of a process) with the cache
// file in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "re_util.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "vkdev_util.h"

namespace fs = std::filesystem;

namespace {

struct Dir {
    Dir() {
        char t[] = "/tmp/kez-pipe-XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { fs::remove_all(path); }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

std::string slurp(const std::string& path) {
    uint64_t n = 0;
    char* d = plat_file_read(path.c_str(), &n);
    std::string s = d ? std::string(d, n) : std::string();
    free(d);
    return s;
}

void put(const std::string& path, const std::string& bytes) {
    ASSERT_EQ(plat_file_write_atomic(path.c_str(), bytes.data(), bytes.size()), 1);
}

std::string header(uint32_t version = KEYS_VERSION) {
    KeysHeader h;
    memcpy(h.magic, "KEZPKEYS", 8);
    h.version = version;
    h.rec_size = sizeof(KeyRec);
    return std::string((const char*)&h, sizeof h);
}

// A record this device can build: a vertex shader named, one RGBA8 target.
KeyRec record(uint8_t id) {
    KeyRec r;
    memset(&r, 0, sizeof r);
    r.vs[0] = id;
    vk_pipe_state_defaults(&r.s);
    r.s.color_fmt[0] = 37;
    return r;
}
std::string bytes(const KeyRec& r) { return std::string((const char*)&r, sizeof r); }

// A shader of the store, named by its input id.
GfxShader shader(int stage, uint8_t id) {
    GfxShader s;
    memset(&s, 0, sizeof s);
    s.stage = stage;
    s.iid[0] = id;
    return s;
}

// The default state drawn with that vertex shader alone.
VkPipeState state_of(const GfxShader* vs) {
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = vs;
    return s;
}

// Notes a state as a built pipeline would.
void note(const VkPipeState& s) {
    plat_mutex_lock(&P.lock);
    keys_note(&s);
    plat_mutex_unlock(&P.lock);
}

// Starts the module as the boot does, the prewarm claiming the records when asked.
void start(bool claim) {
    vk_pipeline_async_enable();
    K.warm = claim;
    CHILD_CHECK(ensure_init() == 1);
}

std::vector<std::pair<const char*, const char*>> env(const Dir& d, std::vector<std::pair<const char*, const char*>> more = {}) {
    static std::string cache;
    cache = d.file("pipeline-cache.bin");
    more.push_back({"KEZ_PIPELINE_CACHE", cache.c_str()});
    return more;
}

TEST(PipeFiles, StartUpLineOnLavapipe) {
    Dir d;
    const ChildRun r = in_child(env(d), [] { start(false); });
    expect_clean(r);
    const std::string line = "\\[host\\] vk_pipeline: max push descriptors 32; dynamic vertex input 1, depth clamp 1, "
                             "polygon mode 1, blend enable 1, blend equation 1, write mask 1, alpha to coverage 1; "
                             "cache /tmp/kez-pipe-[A-Za-z0-9]+/pipeline-cache.bin\n";
    EXPECT_TRUE(re_search(r.err, line)) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: graphics pipeline library ")) << r.err;
    EXPECT_FALSE(has_text(r.err, "dynamic vertex input off")) << r.err;
    EXPECT_FALSE(has_text(r.err, "dynamic alpha to coverage off")) << r.err;
    EXPECT_FALSE(has_text(r.err, "synchronous pipeline builds")) << r.err;
}

TEST(PipeFiles, WholeRecordsOfAPartialFileLoadAndAreRewrittenWhole) {
    Dir d;
    const std::string keys = d.file("pipeline-keys.bin");
    put(keys, header() + bytes(record(1)) + bytes(record(2)) + std::string(100, '\x5a'));
    const ChildRun r = in_child(env(d), [] {
        start(true);
        CHILD_CHECK(K.file_n == 2);
        CHILD_CHECK(K.header_ok == 0);
        CHILD_CHECK(K.pend_n == 2);
        keys_flush();
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "another format")) << r.err;
    EXPECT_FALSE(has_text(r.err, "cannot write")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: " + keys +
                                    " ends in 100 bytes of a cut-off record; they are dropped and the file is rewritten"))
        << r.err;
    EXPECT_EQ(slurp(keys), header() + bytes(record(1)) + bytes(record(2)));
}

TEST(PipeFiles, AnotherVersionIsRewrittenAndNotLoaded) {
    Dir d;
    const std::string keys = d.file("pipeline-keys.bin");
    put(keys, header(3) + bytes(record(1)));
    const ChildRun r = in_child(env(d), [] {
        start(true);
        CHILD_CHECK(K.file_n == 0);
        GfxShader vs = shader(GFX_STAGE_VS, 9);
        note(state_of(&vs));
        keys_flush();
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: " + keys + " has another format or version; it is rewritten")) << r.err;
    const std::string got = slurp(keys);
    ASSERT_EQ(got.size(), sizeof(KeysHeader) + sizeof(KeyRec));
    EXPECT_EQ(got.substr(0, 16), header());
    EXPECT_EQ((uint8_t)got[16], 9);
}

TEST(PipeFiles, EqualStatesGiveOneRecordAppendedToAGoodFile) {
    Dir d;
    const std::string keys = d.file("pipeline-keys.bin");
    put(keys, header() + bytes(record(1)));
    const ChildRun r = in_child(env(d), [] {
        start(true);
        CHILD_CHECK(K.header_ok == 1);
        GfxShader vs = shader(GFX_STAGE_VS, 1), fs = shader(GFX_STAGE_FS, 2), host = shader(GFX_STAGE_FS, 0);
        VkPipeState s = state_of(&vs);
        s.color_fmt[0] = 37;
        note(s);  // the record on disk already
        s.fs = &fs;
        note(s);
        s.prim_restart = 1;  // not recorded
        note(s);
        VkPipeState junk = s;  // the padding bytes are not part of the record
        ((uint8_t*)&junk)[41] = 0xab;
        ((uint8_t*)&junk)[171] = 0xcd;
        note(junk);
        CHILD_CHECK(K.pend_n == 1);
        s.fs = &host;  // a host-made shader: not recorded
        note(s);
        s.fs = nullptr;
        s.gs = &fs;  // geometry stages: not recorded
        note(s);
        CHILD_CHECK(K.pend_n == 1);
        keys_flush();
        CHILD_CHECK(K.pend_n == 0);
        keys_flush();  // nothing new: nothing written
        // The seen set grows past its first 4096 slots and keeps every hash.
        s.gs = nullptr;
        for (int pass = 0; pass < 2; pass++)
            for (uint32_t i = 0; i < 3000; i++) {
                s.vattr[0] = i + 1;
                note(s);
            }
        CHILD_CHECK(K.pend_n == 3000);
        CHILD_CHECK(K.seen_cap == 8192);
        K.path[0] = 0;  // keep them off the file
    });
    expect_clean(r);
    const std::string got = slurp(keys);
    ASSERT_EQ(got.size(), sizeof(KeysHeader) + 2 * sizeof(KeyRec));
    KeyRec rec;
    memcpy(&rec, got.data() + 16 + sizeof(KeyRec), sizeof rec);
    EXPECT_EQ(rec.vs[0], 1);
    EXPECT_EQ(rec.fs[0], 2);
    EXPECT_EQ(rec.has_fs, 1u);
    EXPECT_EQ(rec.s.vs, nullptr);
    EXPECT_EQ(rec.s.fs, nullptr);
    EXPECT_EQ(rec.s.prim_restart, 0);
    EXPECT_EQ(rec.s.color_fmt[0], 37);
}

TEST(PipeFiles, TheAutosaveThreadWritesNewKeys) {
    Dir d;
    static std::string keys;
    keys = d.file("pipeline-keys.bin");
    const ChildRun r = in_child(env(d), [] {
        vk_pipeline_autosave();  // before the module is up: no thread
        start(false);
        GfxShader vs = shader(GFX_STAGE_VS, 7);
        note(state_of(&vs));
        vk_pipeline_autosave();
        vk_pipeline_autosave();
        // The thread checks every half second; the bound only ends a hang.
        const uint64_t end = plat_now_ms() + 60000;
        while (plat_file_size(keys.c_str()) != (int64_t)(sizeof(KeysHeader) + sizeof(KeyRec)) && plat_now_ms() < end)
            plat_sleep_ms(20);
        CHILD_CHECK(plat_file_size(keys.c_str()) == (int64_t)(sizeof(KeysHeader) + sizeof(KeyRec)));
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "cannot start the autosave thread")) << r.err;
}

TEST(PipeFiles, SynchronousBuildsReadAndWriteNoKeysFile) {
    Dir d;
    const std::string keys = d.file("pipeline-keys.bin");
    const std::string before = header() + bytes(record(1));
    put(keys, before);
    const ChildRun r = in_child(env(d, {{"KEZ_PIPE_SYNC", "1"}}), [] {
        start(true);
        CHILD_CHECK(vk_pipeline_async_on() == 0);
        CHILD_CHECK(K.file_n == 0);
        CHILD_CHECK(K.path[0] == 0);
        GfxShader vs = shader(GFX_STAGE_VS, 5);
        note(state_of(&vs));
        vk_pipeline_save();
    });
    expect_clean(r);
    EXPECT_EQ(slurp(keys), before);
}

TEST(PipeFiles, AFlushThatCannotOpenItsFileKeepsItsRecords) {
    Dir d;
    static std::string cache;
    cache = d.file("later/pipeline-cache.bin");
    static std::string later;
    later = d.file("later");
    const ChildRun r = in_child({{"KEZ_PIPELINE_CACHE", cache.c_str()}}, [] {
        start(true);
        GfxShader vs = shader(GFX_STAGE_VS, 3);
        note(state_of(&vs));
        keys_flush();  // no folder yet
        CHILD_CHECK(K.pend_n == 1);
        fs::create_directory(later);
        keys_flush();
        CHILD_CHECK(K.pend_n == 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: cannot write " + d.file("later/pipeline-keys.bin"))) << r.err;
    const std::string got = slurp(d.file("later/pipeline-keys.bin"));
    ASSERT_EQ(got.size(), sizeof(KeysHeader) + sizeof(KeyRec));
    EXPECT_EQ((uint8_t)got[16], 3);
}

TEST(PipeFiles, RecordsThisDeviceCannotBuildAreDroppedAtLoad) {
    Dir d;
    const std::string keys = d.file("pipeline-keys.bin");
    std::string file = header() + bytes(record(1));
    KeyRec bad = record(2);
    bad.s.samples = 3;  // not a power of two
    file += bytes(bad);
    bad = record(3);
    bad.s.samples = 64;  // beyond lavapipe
    file += bytes(bad);
    bad = record(4);
    bad.s.color_fmt[1] = 65;  // BC1: no attachment
    file += bytes(bad);
    bad = record(5);
    bad.s.depth_fmt = 37;  // a colour format has no depth aspect: no depth target, usable
    file += bytes(bad);
    bad = record(6);
    bad.s.feedback = 4;  // no such loop
    file += bytes(bad);
    bad = record(0);  // no vertex shader named
    file += bytes(bad);
    bad = record(7);
    bad.s.vattr[2] = 46 | 0x7FFFFu << 8;  // an attribute offset past the device's limit
    file += bytes(bad);
    bad = record(8);
    bad.s.vattr[0] = 46 | 1u << 27;  // a stream stride past it
    bad.s.vstream[1].stride = 1u << 20;
    file += bytes(bad);
    bad = record(9);
    bad.s.vattr[0] = 46 | 1u << 27;  // the same stride on a stream no attribute reads: usable
    bad.s.vstream[2].stride = 1u << 20;
    bad.s.vattr[1] = 46 | 16u << 8 | 20u << 27;  // an attribute of stream 20 reads the zero binding
    file += bytes(bad);
    bad = record(10);
    bad.s.prim = 14;  // patches without the tessellation stages
    file += bytes(bad);
    put(keys, file);
    const ChildRun r = in_child(env(d), [] {
        start(true);
        CHILD_CHECK(K.file_n == 3);
        CHILD_CHECK(K.file[0].vs[0] == 1);
        CHILD_CHECK(K.file[1].vs[0] == 5);
        CHILD_CHECK(K.file[2].vs[0] == 9);
        CHILD_CHECK(K.header_ok == 1);
        CHILD_CHECK(K.disk_n == 11);  // all of them kept for a rewrite of the file
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "; 8 recorded pipelines dropped (not valid on this device)\n")) << r.err;
    EXPECT_EQ(slurp(keys), file) << "the file is kept as it is";
}

// A keys file deleted during the run comes back whole, header first, with every record the run
// knows: those it read (one this device cannot build among them), those it wrote and those noted
// since. The next save brings it back also when nothing new was noted. The next start reads them.
TEST(PipeFiles, AKeysFileDeletedDuringTheRunComesBackWhole) {
    Dir d;
    static std::string keys, first;
    keys = d.file("pipeline-keys.bin");
    KeyRec bad = record(5);
    bad.s.samples = 3;
    first = header() + bytes(record(1)) + bytes(bad);
    put(keys, first);
    const ChildRun r = in_child(env(d), [] {
        start(true);
        fs::remove(keys);
        vk_pipeline_save();
        CHILD_CHECK(slurp(keys) == first);
        GfxShader a = shader(GFX_STAGE_VS, 2), b = shader(GFX_STAGE_VS, 3);
        note(state_of(&a));
        keys_flush();
        CHILD_CHECK(plat_file_size(keys.c_str()) == (int64_t)(sizeof(KeysHeader) + 3 * sizeof(KeyRec)));
        fs::remove(keys);
        note(state_of(&b));
        keys_flush();
        // A file cut short of a whole record gets it cut off before the next ones.
        const std::string cut = slurp(keys) + std::string(100, '\x5a');
        put(keys, cut);
        GfxShader c = shader(GFX_STAGE_VS, 4);
        note(state_of(&c));
        keys_flush();
        // Present and whole: a save with nothing new leaves it as it is.
        const std::string whole = slurp(keys);
        vk_pipeline_save();
        CHILD_CHECK(slurp(keys) == whole);
    });
    expect_clean(r);
    const std::string got = slurp(keys);
    ASSERT_EQ(got.size(), sizeof(KeysHeader) + 5 * sizeof(KeyRec)) << r.err;
    EXPECT_EQ(got.substr(0, 16), header());
    const uint8_t ids[] = {1, 5, 2, 3, 4};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ((uint8_t)got[16 + i * sizeof(KeyRec)], ids[i]) << i;
    EXPECT_FALSE(has_text(r.err, "cannot write")) << r.err;
}

// A keys file that cannot be read (over 1 GiB, or not a file) is left as it is and says why; the
// run records no keys rather than write over it.
TEST(PipeFiles, AKeysFileThatCannotBeReadIsLeftAlone) {
    Dir d;
    static std::string keys;
    keys = d.file("pipeline-keys.bin");
    put(keys, header() + bytes(record(1)));
    const uint64_t big = (1ull << 30) + sizeof(KeysHeader);
    fs::resize_file(keys, big);  // sparse
    ChildRun r = in_child(env(d), [] {
        start(true);
        CHILD_CHECK(K.path[0] == 0 && K.file_n == 0);
        GfxShader vs = shader(GFX_STAGE_VS, 2);
        note(state_of(&vs));
        vk_pipeline_save();
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: " + keys +
                                    " has 1073741840 bytes, more than the 1 GiB a keys file may have: it is left as it "
                                    "is, and this run records no pipeline keys"))
        << r.err;
    EXPECT_EQ(fs::file_size(keys), big);
    fs::remove(keys);
    fs::create_directory(keys);
    r = in_child(env(d), [] {
        start(true);
        CHILD_CHECK(K.path[0] == 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: " + keys + " is a folder, not a regular file: it is left as it is")) << r.err;
}

// A FIFO, a folder or a link to the null device in place of any of the pipeline files is left as
// it is with one line, and the run goes on: nothing blocks on it (a FIFO opened for reading waits
// for a writer) and nothing replaces it or writes through it.
TEST(PipeFiles, WhatIsNotARegularFileIsLeftAloneWithOneLine) {
    struct Kind {
        const char* what;
        void (*make)(const std::string&);
    };
    const Kind kinds[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }},
        {"a symbolic link", [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
    };
    struct File {
        const char* name;
        const char* after;  // the rest of its line
    };
    const File files[] = {
        {"pipeline-cache.bin", "this run keeps its pipelines in memory only"},
        {"pipeline-keys.bin", "this run records no pipeline keys"},
        {"pipeline-files.lock", "this run reads the pipeline files and writes neither"},
    };
    for (const File& f : files) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(f.name) + " is " + k.what);
            Dir d;
            const std::string path = d.file(f.name);
            k.make(path);
            const ChildRun r = in_child(env(d), [] {
                start(true);
                GfxShader vs = shader(GFX_STAGE_VS, 2);
                note(state_of(&vs));
                vk_pipeline_save();
            });
            expect_clean(r);
            const std::string line = "[host] vk_pipeline: " + path + " is " + k.what +
                                     ", not a regular file: it is left as it is, and " + f.after;
            EXPECT_TRUE(has_line(r.err, line)) << r.err;
            EXPECT_EQ(r.err.find(path), r.err.rfind(path)) << r.err;  // once
            const fs::file_status st = fs::symlink_status(path);
            if (!strcmp(k.what, "a FIFO")) EXPECT_EQ(st.type(), fs::file_type::fifo);
            else if (!strcmp(k.what, "a folder")) EXPECT_TRUE(fs::is_directory(st) && fs::is_empty(path));
            else EXPECT_EQ(fs::read_symlink(path), "/dev/null");
            // Only the cache is still written, and only beside an unusable keys file: without the
            // cache file there is no folder for keys, and without the lock nothing is written.
            const bool keys_bad = !strcmp(f.name, "pipeline-keys.bin");
            if (strcmp(f.name, "pipeline-cache.bin")) {
                EXPECT_EQ(fs::is_regular_file(d.file("pipeline-cache.bin")), keys_bad);
            }
            if (!keys_bad) {
                EXPECT_FALSE(fs::exists(d.file("pipeline-keys.bin")));
            }
        }
    }
    // A device named as the cache: nothing is written in its folder either.
    const ChildRun r = in_child({{"KEZ_PIPELINE_CACHE", "/dev/null"}}, [] {
        start(true);
        CHILD_CHECK(P.cache_path[0] == 0 && K.path[0] == 0);
        vk_pipeline_save();
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: /dev/null is a device, not a regular file: it is left as it is, "
                                "and this run keeps its pipelines in memory only"))
        << r.err;
    EXPECT_FALSE(fs::exists("/dev/pipeline-keys.bin"));
}

// A write that fails once the file is open (a full disk) leaves the file as it was and keeps its
// records for the next flush: appending to a whole file, and writing a new one.
int g_full;  // 1: every write to the keys file or its temporary fails with "no space"
int no_space(int op, const char* path, const char*, void*) {
    return g_full && op == PLAT_FSOP_WRITE && strstr(path, "pipeline-keys.bin") ? -28 : PLAT_FS_OK;
}

TEST(PipeFiles, AWriteOnAFullDiskKeepsItsRecords) {
    for (const bool whole : {true, false}) {
        Dir d;
        static std::string keys;
        keys = d.file("pipeline-keys.bin");
        const std::string before = header() + bytes(record(1));
        if (whole) put(keys, before);
        const ChildRun r = in_child(env(d), [] {
            static const PlatFsSeam seam = {no_space, nullptr, nullptr};
            plat_fs_seam(&seam);
            start(true);
            GfxShader a = shader(GFX_STAGE_VS, 2), b = shader(GFX_STAGE_VS, 3);
            note(state_of(&a));
            g_full = 1;
            keys_flush();
            CHILD_CHECK(K.pend_n == 1);
            note(state_of(&b));
            keys_flush();
            CHILD_CHECK(K.pend_n == 2);
            fprintf(stderr, "after the failed writes: %lld bytes\n", (long long)plat_file_size(keys.c_str()));
            g_full = 0;
            keys_flush();
            CHILD_CHECK(K.pend_n == 0);
        });
        expect_clean(r);
        char line[80];
        snprintf(line, sizeof line, "after the failed writes: %lld bytes", whole ? (long long)before.size() : -1ll);
        EXPECT_TRUE(has_line(r.err, line)) << r.err;
        EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: cannot write " + keys + ": No space left on device")) << r.err;
        const std::string got = slurp(keys);
        ASSERT_EQ(got.size(), sizeof(KeysHeader) + (whole ? 3 : 2) * sizeof(KeyRec)) << r.err;
        EXPECT_EQ(got.substr(0, 16), header());
        const size_t first = whole ? 16 + sizeof(KeyRec) : 16;
        EXPECT_EQ((uint8_t)got[first], 2);
        EXPECT_EQ((uint8_t)got[first + sizeof(KeyRec)], 3);
        EXPECT_FALSE(fs::exists(keys + ".tmp"));
    }
}

// Two instances in one folder: the second reads the pipeline files and writes neither, and says
// so; the first keeps writing them.
TEST(PipeFiles, ASecondInstanceInTheFolderOnlyReadsThePipelineFiles) {
    Dir d;
    static std::string keys, cache;
    keys = d.file("pipeline-keys.bin");
    cache = d.file("pipeline-cache.bin");
    put(keys, header() + bytes(record(1)));
    const ChildRun r = in_child(env(d), [] {
        int go[2];
        CHILD_CHECK(pipe(go) == 0);
        const pid_t second = fork();
        if (second == 0) {
            char c;
            CHILD_CHECK(read(go[0], &c, 1) == 1);  // the first instance is up
            start(true);
            CHILD_CHECK(P.read_only == 1);
            CHILD_CHECK(K.file_n == 1);
            GfxShader vs = shader(GFX_STAGE_VS, 6);
            note(state_of(&vs));
            vk_pipeline_save();
            fprintf(stderr, "second: cache %s\n", fs::exists(cache) ? "written" : "not written");
            fflush(stderr);
            _exit(child_failures() ? 1 : 0);
        }
        start(true);
        CHILD_CHECK(P.read_only == 0);
        CHILD_CHECK(write(go[1], "g", 1) == 1);
        int status = 0;
        waitpid(second, &status, 0);
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        GfxShader vs = shader(GFX_STAGE_VS, 7);
        note(state_of(&vs));
        vk_pipeline_save();
    });
    expect_clean(r);
    EXPECT_TRUE(re_search(r.err, "\\[host\\] vk_pipeline: the pipeline files in " + d.path +
                                     " are in use by another instance \\(process [1-9][0-9]*\\): this run reads "
                                     "them and writes neither\n"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "second: cache not written")) << r.err;
    const std::string got = slurp(keys);
    ASSERT_EQ(got.size(), sizeof(KeysHeader) + 2 * sizeof(KeyRec)) << r.err;
    EXPECT_EQ((uint8_t)got[16 + sizeof(KeyRec)], 7);
    EXPECT_TRUE(fs::exists(cache));
}

// The autosave tries a cache that is off, or cannot be written, once per change of the pipelines
// built, not every 20 seconds for the whole run (each try logs the library statistics).
TEST(PipeFiles, TheAutosaveTriesOncePerChange) {
    struct Case {
        const char* what;
        const char* pipe_cache;  // KEZ_VK_PIPE_CACHE
        bool folder;             // a folder where the cache file goes
    } cases[] = {{"off", "0", false}, {"unwritable", nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dir d;
        if (c.folder) fs::create_directory(d.file("pipeline-cache.bin"));
        const ChildRun r = in_child(env(d, {{"KEZ_VK_PIPE_CACHE", c.pipe_cache}}), [] {
            start(false);
            CHILD_CHECK(P.gpl == 1);  // lavapipe: each save logs the library statistics, once there are any
            plat_mutex_lock(&P.lock);
            vk_pipeline_gpl_stats.links = 1;
            plat_mutex_unlock(&P.lock);
            auto built = [](uint64_t n) {
                plat_mutex_lock(&P.lock);
                P.stats.graphics = n;
                plat_mutex_unlock(&P.lock);
            };
            built(3);
            for (uint64_t t = 100000; t <= 160000; t += 20000) vk_pipeline_autosave_check(t);
            built(4);
            for (uint64_t t = 180000; t <= 260000; t += 20000) vk_pipeline_autosave_check(t);
        });
        expect_clean(r);
        size_t saves = 0;
        for (size_t at = r.err.find("vk_pipeline: gpl: 1 fast links"); at != std::string::npos;
             at = r.err.find("vk_pipeline: gpl: 1 fast links", at + 1))
            saves++;
        EXPECT_EQ(saves, 2u) << r.err;
    }
}

// Mend: the exit's save after an autosave with nothing built since wrote the cache again and
// logged the library statistics a second time.
TEST(PipeFiles, ASaveWithNothingNewWritesAndSaysNothing) {
    Dir d;
    static std::string cache;
    cache = d.file("pipeline-cache.bin");
    const ChildRun r = in_child(env(d), [] {
        start(false);
        plat_mutex_lock(&P.lock);
        vk_pipeline_gpl_stats.links = 1;
        P.stats.graphics = 3;
        plat_mutex_unlock(&P.lock);
        vk_pipeline_save();  // the autosave
        CHILD_CHECK(plat_fs_unlink(cache.c_str()) == PLAT_FS_OK);
        vk_pipeline_save();  // the exit
        CHILD_CHECK(!plat_file_exists(cache.c_str()));
        plat_mutex_lock(&P.lock);
        P.stats.graphics = 4;
        plat_mutex_unlock(&P.lock);
        vk_pipeline_save();
        CHILD_CHECK(plat_file_exists(cache.c_str()));
    });
    expect_clean(r);
    size_t saves = 0;
    for (size_t at = r.err.find("vk_pipeline: gpl: 1 fast links"); at != std::string::npos;
         at = r.err.find("vk_pipeline: gpl: 1 fast links", at + 1))
        saves++;
    EXPECT_EQ(saves, 2u) << r.err;
}

// Mend: the temporaries of a run killed while writing the pipeline files stayed for ever; the
// instance holding the folder's lock removes them, a second instance leaves them.
TEST(PipeFiles, TemporariesOfEndedRunsAreRemovedAtStartUp) {
    Dir d;
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string cache_tmp = d.file("pipeline-cache.bin.") + std::to_string(gone) + ".3.tmp";
    const std::string keys_tmp = d.file("pipeline-keys.bin.tmp");
    put(cache_tmp, "part");
    put(keys_tmp, "part");
    const ChildRun r = in_child(env(d), [] { start(false); });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: removed 2 temporary files that ended runs left in " + d.path))
        << r.err;
    EXPECT_FALSE(fs::exists(cache_tmp));
    EXPECT_FALSE(fs::exists(keys_tmp));
}

TEST(PipeFiles, UnclaimedRecordsAreDroppedAtStartUp) {
    Dir d;
    put(d.file("pipeline-keys.bin"), header() + bytes(record(1)));
    const ChildRun r = in_child(env(d), [] {
        start(false);
        CHILD_CHECK(K.file_n == 0 && K.file == nullptr);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: prebuild off (no boot prewarm); 1 records not built")) << r.err;
}

// The cache of this device: the header lavapipe writes, then what the test appends.
TEST(PipeFiles, CacheFilesFromElsewhereOrDamagedStartEmpty) {
    Dir d;
    const std::string cache = d.file("pipeline-cache.bin");
    ChildRun r = in_child(env(d), [] {
        start(false);
        vk_pipeline_save();
    });
    expect_clean(r);
    const std::string own = slurp(cache);
    ASSERT_GE(own.size(), 32u) << r.err;
    std::string body;
    for (int i = 0; i < 300; i++) body += (char)(i * 37 + 11);
    struct Case {
        const char* what;
        std::string bytes;
        bool foreign;
    };
    std::string other = own.substr(0, 32) + body;
    other[8] ^= 1;  // vendor
    std::string uuid = own.substr(0, 32) + body;
    uuid[20] ^= 0x40;
    std::string big = own.substr(0, 32) + body;
    big[1] = 0x7f;  // a header larger than the file
    std::string cut = own + body;
    cut.resize(own.size() + 77);
    std::string flipped = own + body;
    flipped[own.size() + 5] ^= 0x10;
    const Case cases[] = {
        {"another vendor", other, true},
        {"another driver", uuid, true},
        {"a header past the end", big, true},
        {"32 bytes", own.substr(0, 32), false},  // a whole cache without pipelines: nothing to say
        {"31 bytes", own.substr(0, 31), false},
        {"a cut body", cut, false},
        {"a flipped bit in the body", flipped, false},
    };
    for (const Case& c : cases) {
        put(cache, c.bytes);
        r = in_child(env(d), [] {
            start(false);
            CHILD_CHECK(P.cache != VK_NULL_HANDLE);
        });
        expect_clean(r);
        EXPECT_EQ(has_text(r.err, "vk_pipeline: " + cache + " was written by another device or driver; starting empty"),
                  c.foreign)
            << c.what << "\n"
            << r.err;
        EXPECT_EQ(has_text(r.err, "vk_pipeline: " + cache + " has " + std::to_string(c.bytes.size()) +
                                      " bytes, too few for a pipeline cache; starting empty"),
                  c.bytes.size() < 32)
            << c.what << "\n"
            << r.err;
    }
    // Mend: a file over the read limit was said to be unreadable with the error of an earlier call
    // ("No such file or directory"). Its size is the reason given.
    put(cache, own);
    fs::resize_file(cache, (1ull << 30) + 16);  // sparse
    r = in_child(env(d), [] {
        start(false);
        CHILD_CHECK(P.cache != VK_NULL_HANDLE);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: " + cache +
                                    " has 1073741840 bytes, more than the 1 GiB a pipeline cache may have; starting "
                                    "empty"))
        << r.err;
    EXPECT_FALSE(has_text(r.err, "cannot be read")) << r.err;
    fs::remove(cache);
}

TEST(PipeFiles, NoCacheMeansNoCacheFile) {
    Dir d;
    const ChildRun r = in_child(env(d, {{"KEZ_VK_PIPE_CACHE", "0"}}), [] {
        start(false);
        CHILD_CHECK(P.cache == VK_NULL_HANDLE);
        vk_pipeline_save();
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: VkPipelineCache disabled (KEZ_VK_PIPE_CACHE=0)")) << r.err;
    EXPECT_FALSE(fs::exists(d.file("pipeline-cache.bin")));
}

}  // namespace
