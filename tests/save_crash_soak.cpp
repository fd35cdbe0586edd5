// save-crash-soak: kills a process that commits save generations, at each crash point of the save
// storage and after random delays, then starts the storage in a verifier process and checks what
// it finds.
//
// A round: a child loops over generations (mount, about 20 changes with deletions, creations and
// a subfolder, the manifest written beside the profile, Commit, flush, acknowledge) until it is
// killed; a second child starts the storage and is killed during its recovery; a verifier starts
// it again. Checked: no fatal stop; the save equals the manifest of the last acknowledged
// generation or of the next; save-tx is empty; at most three older backups, each a complete
// older generation, ascending; a second start changes nothing; the state equals what a recovery
// of a copy taken before the interrupted recovery gives. From the platform layer's record of the
// first child: every file and folder of a staging copy flushed after its last change and before
// the commit-point rename, and both parents flushed after each rename before the next step.
// Every crash point planned must be reached at least once, or the soak fails.
//
//   save-crash-soak [--rounds N] [--each-point] [--random N] [--dir D] [--seed S]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/fs_save.h"
#include "platform/platform.h"
#include "start.h"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;       // the soak's folder: profile/, manifests/, ack, record
fs::path g_profile;   // the profile folder
const char* g_point;  // the crash point of this child, or null
int g_hits;           // the hit of that point that kills
int g_record_fd = -1;
bool g_hold_save;     // the committed save cannot be renamed: finished commits wait in save-tx

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

uint64_t fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// "path size hash" per file and "path/" per folder, sorted.
std::string manifest_of(const fs::path& dir) {
    std::vector<std::string> lines;
    if (fs::exists(dir))
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string rel = fs::relative(e.path(), dir).string();
            if (e.is_directory()) {
                lines.push_back(rel + "/");
            } else {
                const std::string b = slurp(e.path());
                char l[64];
                snprintf(l, sizeof l, " %zu %016llx", b.size(), (unsigned long long)fnv(b));
                lines.push_back(rel + l);
            }
        }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

fs::path manifest_path(long g) { return g_dir / "manifests" / std::to_string(g); }

void write_atomic(const fs::path& p, const std::string& text) {
    if (!plat_file_write_atomic(p.c_str(), text.data(), text.size())) {
        fprintf(stderr, "soak: cannot write %s\n", p.c_str());
        _exit(3);
    }
}

void configure() {
    static std::string p;  // the configuration keeps the pointer
    p = g_profile.string();
    char a0[] = "kez-vantor", a1[] = "--profile";
    char* argv[] = {a0, a1, (char*)p.c_str(), nullptr};
    RtMode mode;
    if (!rt_configure(3, argv, &mode)) _exit(99);
}

void crash_at(const char* point) {
    if (!g_point || strcmp(point, g_point) != 0 || --g_hits != 0) return;
    const int fd = open((g_dir / "reached").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0 && write(fd, point, strlen(point)) >= 0 && write(fd, "\n", 1) >= 0) close(fd);
    kill(getpid(), SIGKILL);
}

int hold_save(int op, const char*, const char* to, void*) {
    return g_hold_save && op == PLAT_FSOP_RENAME && strstr(to, "/save-tx/old") ? PLAT_FS_BUSY : PLAT_FS_OK;
}

void record(int op, const char* a, const char* b, void*) {
    static const char* names[] = {"create", "write", "fsync", "mkdir", "link", "rename", "unlink", "rmdir", "syncdir"};
    std::string l = std::string(names[op]) + "\t" + a + "\t" + (b ? b : "") + "\n";
    if (write(g_record_fd, l.data(), l.size()) < 0) _exit(4);
}

// ---- the committing child ----

[[noreturn]] void generations(uint64_t seed) {
    const int log = open((g_dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 2);
    close(log);
    configure();
    g_record_fd = open((g_dir / "record").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    static PlatFsSeam seam{hold_save, record, nullptr};
    plat_fs_seam(&seam);
    fs_save_crash = crash_at;
    std::mt19937_64 rng(seed);
    for (;;) {
        storage_init();
        save_tx_lock();
        save_mount_add();
        save_tx_unlock();
        const fs::path work = fs_save_paths()->work_root;
        const long g = fs::exists(work / "gen") ? atol(slurp(work / "gen").c_str()) : 0;
        write_atomic(g_dir / "ack", std::to_string(g));
        std::vector<fs::path> files;
        for (auto& e : fs::recursive_directory_iterator(work))
            if (e.is_regular_file() && e.path().filename() != "gen") files.push_back(e.path());
        const int changes = 16 + (int)(rng() % 9);
        for (int i = 0; i < changes; i++) {
            const unsigned r = (unsigned)(rng() % 100);
            save_change_begin();
            if (r < 40 && !files.empty()) {  // rewrite
                const fs::path f = files[rng() % files.size()];
                std::ofstream(f, std::ios::binary) << std::string(rng() % 20000, (char)('a' + rng() % 26)) << g;
            } else if (r < 70) {  // create, at the top or in the subfolder
                const bool sub = rng() % 2;
                if (sub) fs::create_directories(work / "sub");
                const fs::path f = work / (sub ? "sub" : "") / ("f" + std::to_string(g + 1) + "_" + std::to_string(i));
                std::ofstream(f, std::ios::binary) << std::string(rng() % 70000, (char)('A' + rng() % 26));
                files.push_back(f);
            } else if (r < 95 && !files.empty()) {  // delete
                const size_t k = rng() % files.size();
                fs::remove(files[k]);
                files.erase(files.begin() + (long)k);
            } else if (fs::exists(work / "sub")) {  // the whole subfolder
                fs::remove_all(work / "sub");
                files.erase(std::remove_if(files.begin(), files.end(),
                                           [&](const fs::path& f) { return !fs::exists(f); }),
                            files.end());
            }
            save_change_end();
        }
        save_change_begin();
        std::ofstream(work / "gen") << g + 1;
        save_change_end();
        write_atomic(manifest_path(g + 1), manifest_of(work));
        save_commit();
        fs_save_flush();
        write_atomic(g_dir / "ack", std::to_string(g + 1));
        save_unmount_lock();
        save_mount_drop();
        save_tx_unlock();
    }
}

// ---- processes ----

// Runs fn in a forked child; kills it after kill_ms (negative: never); its exit code, or -signal.
template <class F>
int child(F fn, int kill_ms, int wait_s = 120) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        fn();
        fflush(stderr);
        _exit(0);
    }
    int st = 0;
    const uint64_t t0 = plat_now_ns();
    const uint64_t kill_at = kill_ms >= 0 ? (uint64_t)kill_ms * 1000000ull : (uint64_t)wait_s * 1000000000ull;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (plat_now_ns() - t0 >= kill_at) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        plat_sleep_ns(200000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

struct Started {
    int code;
    std::string log;
};

// Starts the storage in a child, its standard error in a file.
Started start_storage(const fs::path& profile, const char* point, int hits, int kill_ms) {
    const fs::path log = g_dir / "start.log";
    const int code = child(
        [&] {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            close(fd);
            g_profile = profile;
            configure();
            g_point = point;
            g_hits = hits;
            fs_save_crash = crash_at;
            storage_init();
        },
        kill_ms);
    return Started{code, slurp(log)};
}

// ---- checks ----

const char* const UID_DIR = "100f0e0d0c0b0a090807060504030201";

struct State {
    std::string save;                  // manifest of the committed save
    std::vector<std::string> backups;  // manifests, by name
    std::vector<std::string> tx;       // names in save-tx
};

State state_of(const fs::path& profile) {
    State s;
    s.save = manifest_of(profile / "save" / UID_DIR);
    if (fs::exists(profile / "save-backup")) {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(profile / "save-backup")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (auto& n : names) s.backups.push_back(manifest_of(profile / "save-backup" / n));
    }
    if (fs::exists(profile / "save-tx"))
        for (auto& e : fs::directory_iterator(profile / "save-tx")) s.tx.push_back(e.path().filename().string());
    return s;
}

long generation_of(const std::string& manifest, long hi) {
    for (long g = hi; g >= 0; g--)
        if (fs::exists(manifest_path(g)) && slurp(manifest_path(g)) == manifest) return g;
    return -1;
}

std::string dirname(const std::string& p) {
    const size_t at = p.rfind('/');
    return at == std::string::npos ? "." : at == 0 ? "/" : p.substr(0, at);
}

struct Rec {
    std::string op, a, b;
};

// The durability of the first child's staging copies and renames, from its record.
std::vector<std::string> check_record(const fs::path& profile) {
    std::vector<std::string> bad;
    std::vector<Rec> r;
    std::istringstream in(slurp(g_dir / "record"));
    for (std::string l; std::getline(in, l);) {
        if (in.eof()) break;  // a line the kill cut short
        std::istringstream ls(l);
        Rec x;
        std::getline(ls, x.op, '\t');
        std::getline(ls, x.a, '\t');
        std::getline(ls, x.b, '\t');
        r.push_back(x);
    }
    const std::string root = (profile / "save-tx" / "new").string();
    auto staged = [&](const std::string& p) { return p == root || p.rfind(root + "/", 0) == 0; };
    size_t window = 0;  // where the current staging copy began
    for (size_t k = 0; k < r.size(); k++) {
        const Rec& x = r[k];
        if (x.op == "mkdir" && x.a == root) window = k;
        if (x.op == "rename") {
            const std::set<std::string> parents = {dirname(x.a), dirname(x.b)};
            std::set<std::string> flushed;
            size_t j = k + 1;
            for (; j < r.size() && r[j].op == "syncdir"; j++) flushed.insert(r[j].a);
            const bool both = std::includes(flushed.begin(), flushed.end(), parents.begin(), parents.end());
            if (j < r.size() && !both) bad.push_back("rename without both parents flushed: " + x.a + " -> " + x.b);
        }
        if (x.op == "rename" && x.a == root && x.b.find("/save-tx/ready-") != std::string::npos) {
            std::map<std::string, size_t> changed, flushed;
            for (size_t i = window; i < k; i++) {
                const Rec& y = r[i];
                if (y.op == "create" || y.op == "write") changed[y.a] = i;
                if (y.op == "create" || y.op == "mkdir" || y.op == "link") changed[dirname(y.a)] = i;
                if (y.op == "mkdir") changed[y.a] = i;
                if (y.op == "fsync" || y.op == "syncdir") flushed[y.a] = i;
            }
            for (auto& [p, at] : changed)
                if (staged(p) && (!flushed.count(p) || flushed[p] < at))
                    bad.push_back("not flushed before the commit point: " + p);
        }
    }
    return bad;
}

int g_failed_rounds;

void fail(int round, const std::string& what) {
    fprintf(stderr, "save crash soak: round %d: %s\n", round, what.c_str());
}

// One round; true when every check held.
bool round_of(int round, const char* point, std::mt19937_64& rng) {
    bool ok = true;
    auto check = [&](bool cond, const std::string& what) {
        if (!cond) {
            fail(round, what);
            ok = false;
        }
    };
    const bool recovery_point = point && strncmp(point, "recover.", 8) == 0;
    // 1. The committing child, killed at the point or after 0-50 ms. Before a crash point of
    // the recovery it is killed where it leaves what that point repairs; superseded ready
    // folders need a committed save that cannot be replaced.
    g_point = point;
    g_hits = 1 + (int)(rng() % 3);
    g_hold_save = false;
    if (point && (!strcmp(point, "commit.superseded") || !strcmp(point, "recover.scan"))) g_hold_save = true;
    if (point && !strcmp(point, "recover.scan")) g_point = "commit.point", g_hits = 2;
    if (point && !strcmp(point, "recover.new")) g_point = "copy.file";
    if (point && !strcmp(point, "recover.work")) g_point = "commit.staged";
    // The committed save moved to old with no finished commit left to swap in: no crash of the
    // storage leaves that, a finished commit lost afterwards does (deleted by hand or by a disk
    // check). Killed after the first rename of a swap-in, its ready folder then deleted.
    if (point && !strcmp(point, "recover.old")) g_point = "swap.old";
    // A child with a point runs until the point kills it (the time only bounds a hang): under a
    // sanitizer on a loaded machine a point can take many seconds to come round.
    const uint64_t seed = rng();
    const int kill_ms = g_point ? 120000 : (int)(rng() % 51);
    const int code = child([&] { generations(seed); }, kill_ms);
    check(code == -SIGKILL, "the committing child ended with " + std::to_string(code));
    for (const std::string& b : check_record(g_profile)) check(false, b);
    const long ack = atol(slurp(g_dir / "ack").c_str());
    if (point && !strcmp(point, "recover.old"))
        for (const std::string& n : state_of(g_profile).tx)
            if (n.rfind("ready-", 0) == 0) fs::remove_all(g_profile / "save-tx" / n);

    // 2. What a clean recovery of this state gives, on a copy.
    const fs::path copy = g_dir / "copy";
    fs::remove_all(copy);
    fs::copy(g_profile, copy, fs::copy_options::recursive);
    const Started clean = start_storage(copy, nullptr, 0, -1);
    check(clean.code == 0, "recovery of the copy ended with " + std::to_string(clean.code) + ": " + clean.log);

    // 3. A recovery killed at a point or after 0-10 ms, then the verifier's start.
    start_storage(g_profile, recovery_point ? point : nullptr, 1, recovery_point ? -1 : (int)(rng() % 11));
    const Started v = start_storage(g_profile, nullptr, 0, -1);
    check(v.code == 0 && v.log.find("FATAL") == std::string::npos, "the verifier's start failed: " + v.log);
    const State s = state_of(g_profile);
    const long gen = generation_of(s.save, ack + 1);
    check(gen == ack || gen == ack + 1, "the save is generation " + std::to_string(gen) + ", acknowledged " + std::to_string(ack));
    check(s.tx.empty(), "save-tx is not empty");
    check(s.backups.size() <= 3, std::to_string(s.backups.size()) + " backups");
    long prev = -1;
    for (const std::string& b : s.backups) {
        const long bg = generation_of(b, gen);
        check(bg > prev && bg < gen && bg >= 0, "a backup of generation " + std::to_string(bg) + " out of order or incomplete");
        prev = bg;
    }
    const State c = state_of(copy);
    check(c.save == s.save && c.backups == s.backups, "the interrupted recovery differs from a clean one");
    // 4. A second start changes nothing.
    const Started again = start_storage(g_profile, nullptr, 0, -1);
    const State s2 = state_of(g_profile);
    check(again.code == 0 && s2.save == s.save && s2.backups == s.backups && s2.tx == s.tx, "a second start changed the save");
    if (!ok) g_failed_rounds++;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = -1, random_rounds = -1;
    bool each_point = false;
    uint64_t seed = plat_now_ns();
    g_dir = fs::temp_directory_path() / ("save-crash-soak-" + std::to_string(plat_process_id()));
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (a == "--random" && i + 1 < argc) random_rounds = atoi(argv[++i]);
        else if (a == "--each-point") each_point = true;
        else if (a == "--dir" && i + 1 < argc) g_dir = argv[++i], keep = true;
        else if (a == "--seed" && i + 1 < argc) seed = strtoull(argv[++i], nullptr, 10);
        else {
            fprintf(stderr, "usage: save-crash-soak [--rounds N] [--each-point] [--random N] [--dir D] [--seed S]\n");
            return 2;
        }
    }
    if (rounds < 0 && random_rounds < 0 && !each_point) rounds = 200;
    fs::remove_all(g_dir);
    fs::create_directories(g_dir / "manifests");
    g_dir = fs::canonical(g_dir);  // the record names files by their real paths
    g_profile = g_dir / "profile";
    fs::create_directories(g_profile);
    std::string uid;
    for (int i = 1; i <= 16; i++) uid.push_back((char)i);
    write_atomic(g_profile / "account.uid", uid);
    write_atomic(manifest_path(0), "");
    write_atomic(g_dir / "ack", "0");
    std::mt19937_64 rng(seed);
    fprintf(stderr, "save crash soak: seed %llu in %s\n", (unsigned long long)seed, g_dir.c_str());

    // Plan: each crash point once, random kills, or both alternating.
    std::vector<const char*> plan;
    if (each_point)
        for (int i = 0; i < FS_SAVE_CRASH_POINT_COUNT; i++) plan.push_back(FS_SAVE_CRASH_POINTS[i]);
    for (int i = 0; i < random_rounds; i++) plan.push_back(nullptr);
    for (int i = 0; i < rounds; i++) plan.push_back(i % 2 ? FS_SAVE_CRASH_POINTS[(i / 2) % FS_SAVE_CRASH_POINT_COUNT] : nullptr);
    for (size_t i = 0; i < plan.size(); i++) round_of((int)i + 1, plan[i], rng);
    std::set<std::string> reached;
    std::istringstream hits(slurp(g_dir / "reached"));
    for (std::string l; std::getline(hits, l);) reached.insert(l);
    fprintf(stderr, "save crash soak: %zu of %d crash points reached:", reached.size(), FS_SAVE_CRASH_POINT_COUNT);
    for (auto& r : reached) fprintf(stderr, " %s", r.c_str());
    fprintf(stderr, "\n");
    // A point planned and never reached was never tested: the soak fails.
    int missed = 0;
    std::set<std::string> planned;
    for (const char* p : plan)
        if (p) planned.insert(p);
    for (const std::string& p : planned)
        if (!reached.count(p)) {
            fprintf(stderr, "save crash soak: the crash point %s was never reached\n", p.c_str());
            missed++;
        }
    printf("save crash soak: %zu rounds, %d failed, %d crash points not reached\n", plan.size(), g_failed_rounds, missed);
    if (!keep && !g_failed_rounds && !missed) fs::remove_all(g_dir);
    return g_failed_rounds || missed ? 1 : 0;
}
