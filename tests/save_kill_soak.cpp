// save-kill-soak: the save storage's commits killed from outside, as a player's power button or the
// system's task manager ends the program, through the platform layer's process functions alone
// (on Windows TerminateProcess of the child's job), so it runs on both systems.
//
// A round: a child started from this program loops over save generations (mount, about 20 changes
// with deletions, creations and a subfolder, the manifest written beside the profile, Commit,
// flush, acknowledge) and says "commit" before each Commit and "done" after its flush. The parent
// kills it either where a crash point of the commit holds it (the child says "point NAME" there and
// waits), or at a random moment after a "commit", up to about one commit's length (a kill after
// the next "done" did not land in a commit and does not count). A second child then starts the
// storage, which recovers, and the parent checks the folders: the save equals the manifest of the
// last acknowledged generation or of the next, save-tx is empty, at most three backups, each a
// whole older generation, ascending; every third round a second start changes nothing.
//
//   save-kill-soak [--kills N] [--dir D] [--seed S]   (N kills during commits, 30 by default)
//   save-kill-soak --commits DIR SEED POINT HITS      (the committing child; POINT "-" for none)
//   save-kill-soak --start PROFILE                    (a start of the storage, "started" when whole)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/fs_save.h"
#include "start.h"

namespace fs = std::filesystem;

namespace {

// The crash points a commit passes (the recovery's and a superseded ready folder's need other
// states than a plain commit leaves).
const char* const COMMIT_POINTS[] = {"copy.file",  "copy.dir",     "commit.staged", "commit.point",
                                     "swap.old",   "swap.new",     "rotate.moved",  "rotate.pruned"};
constexpr int COMMIT_POINT_COUNT = sizeof COMMIT_POINTS / sizeof COMMIT_POINTS[0];
const char* const UID_DIR = "100f0e0d0c0b0a090807060504030201";

fs::path g_dir;      // the soak's folder: profile/, manifests/, ack
fs::path g_profile;  // the profile folder
std::string g_point;  // the crash point the committing child stops at, "" for none
int g_hits;           // which hit of it

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

uint64_t fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// "path size hash" per file and "path/" per folder, sorted, with '/' between names on both systems.
std::string manifest_of(const fs::path& dir) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (fs::exists(dir, ec))
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string rel = fs::relative(e.path(), dir).generic_string();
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
    if (!plat_file_write_atomic(p.string().c_str(), text.data(), text.size())) {
        fprintf(stderr, "soak: cannot write %s\n", p.string().c_str());
        fflush(stderr);
        plat_exit(3);
    }
}

// A line to the parent, at once.
void say(const std::string& line) {
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

void configure() {
    static std::string p;  // the configuration keeps the pointer
    p = g_profile.string();
    char a0[] = "kez-vantor", a1[] = "--profile";
    char* argv[] = {a0, a1, (char*)p.c_str(), nullptr};
    RtMode mode;
    if (!rt_configure(3, argv, &mode)) plat_exit(99);
}

// ---- the children ----

// At the chosen hit of the chosen point the commit stops there until the parent kills the child.
void hold_at(const char* point) {
    if (g_point != point || --g_hits != 0) return;
    say(std::string("point ") + point);
    for (;;) plat_sleep_ms(1000);
}

[[noreturn]] void generations(uint64_t seed) {
    configure();
    if (!g_point.empty()) fs_save_crash = hold_at;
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
                files.erase(std::remove_if(files.begin(), files.end(), [&](const fs::path& f) { return !fs::exists(f); }),
                            files.end());
            }
            save_change_end();
        }
        save_change_begin();
        std::ofstream(work / "gen") << g + 1;
        save_change_end();
        write_atomic(manifest_path(g + 1), manifest_of(work));
        say("commit");
        save_commit();
        fs_save_flush();
        write_atomic(g_dir / "ack", std::to_string(g + 1));
        say("done");
        save_unmount_lock();
        save_mount_drop();
        save_tx_unlock();
    }
}

// ---- the parent ----

struct Child {
    PlatChild c;
    std::string out;  // what it wrote so far
};

bool start_child(Child* ch, const std::vector<std::string>& args) {
    static char exe[PLAT_PATH_MAX];
    if (!plat_exe_path(exe, sizeof exe)) return false;
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ch->out.clear();
    return plat_child_start(exe, argv.data(), &ch->c) == 1;
}

// Reads until a line `want` (a prefix) follows `from` in the output or the output ends; the offset
// after that line, or npos.
size_t read_for(Child* ch, const std::string& want, size_t from, uint32_t ms) {
    const uint64_t until = plat_now_ns() + (uint64_t)ms * 1000000ull;
    for (;;) {
        for (size_t at = from; at < ch->out.size();) {
            const size_t nl = ch->out.find('\n', at);
            if (nl == std::string::npos) break;
            if (ch->out.compare(at, want.size(), want) == 0) return nl + 1;
            at = nl + 1;
        }
        const uint64_t now = plat_now_ns();
        if (now >= until) return std::string::npos;
        char buf[4096];
        const int64_t n = plat_child_read(&ch->c, buf, sizeof buf, (uint32_t)((until - now) / 1000000ull) + 1);
        if (n == 0) return std::string::npos;
        if (n > 0) ch->out.append(buf, (size_t)n);
    }
}

// Everything the child still had in its output, once it ended.
void drain(Child* ch) {
    char buf[4096];
    for (int64_t n; (n = plat_child_read(&ch->c, buf, sizeof buf, 2000)) > 0;) ch->out.append(buf, (size_t)n);
}

// Starts the storage in a child; its output.
std::string start_storage(const fs::path& profile) {
    Child ch;
    if (!start_child(&ch, {"save-kill-soak", "--start", profile.string()})) return "(the start could not be started)";
    read_for(&ch, "started", 0, 300000);
    drain(&ch);
    plat_child_close(&ch.c);
    return ch.out;
}

struct State {
    std::string save;                  // manifest of the committed save
    std::vector<std::string> backups;  // manifests, by name
    std::vector<std::string> tx;       // names in save-tx
};

State state_of(const fs::path& profile) {
    State s;
    s.save = manifest_of(profile / "save" / UID_DIR);
    std::error_code ec;
    if (fs::exists(profile / "save-backup", ec)) {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(profile / "save-backup")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (auto& n : names) s.backups.push_back(manifest_of(profile / "save-backup" / n));
    }
    if (fs::exists(profile / "save-tx", ec))
        for (auto& e : fs::directory_iterator(profile / "save-tx")) s.tx.push_back(e.path().filename().string());
    return s;
}

long generation_of(const std::string& manifest, long hi) {
    for (long g = hi; g >= 0; g--)
        if (fs::exists(manifest_path(g)) && slurp(manifest_path(g)) == manifest) return g;
    return -1;
}

struct Tally {
    int rounds = 0, failed = 0, at_points = 0, at_random = 0, after = 0;
    uint64_t commit_ns = 30000000;  // the longest commit seen, for the random kills' range
};

// One round; false when a check failed.
bool round_of(int round, std::mt19937_64& rng, Tally* t) {
    bool ok = true;
    auto check = [&](bool cond, const std::string& what) {
        if (!cond) {
            fprintf(stderr, "save kill soak: round %d: %s\n", round, what.c_str());
            ok = false;
        }
    };
    // Every other round stops at a crash point of a commit, on its first to third hit.
    const bool at_point = round % 2 == 0;
    const std::string point = at_point ? COMMIT_POINTS[(round / 2) % COMMIT_POINT_COUNT] : "-";
    const int hits = 1 + (int)(rng() % 3);
    Child ch;
    if (!start_child(&ch, {"save-kill-soak", "--commits", g_dir.string(), std::to_string(rng()), point,
                           std::to_string(hits)})) {
        check(false, "the committing child could not be started");
        return false;
    }
    // A minute bounds a hang: on a loaded machine under Wine a commit can take seconds.
    bool during = false;
    if (at_point) {
        during = read_for(&ch, "point " + point, 0, 60000) != std::string::npos;
        check(during, "the child never reached " + point + ": " + ch.out);
        plat_child_kill(&ch.c);
        if (during) t->at_points++;
    } else {
        // After the first to third commit, a random moment up to the longest commit seen.
        size_t at = 0;
        const int nth = 1 + (int)(rng() % 3);
        uint64_t began = 0;
        for (int i = 0; i < nth && at != std::string::npos; i++) {
            at = read_for(&ch, "commit", at, 60000);
            began = plat_now_ns();
            if (i + 1 < nth && at != std::string::npos) {
                const size_t done = read_for(&ch, "done", at, 60000);
                if (done != std::string::npos) t->commit_ns = std::max(t->commit_ns, plat_now_ns() - began);
                at = done;
            }
        }
        check(at != std::string::npos, "the child never committed: " + ch.out);
        const uint64_t wait = rng() % (t->commit_ns + 1);
        if (plat_now_ns() - began < wait) plat_sleep_ns(wait - (plat_now_ns() - began));
        plat_child_kill(&ch.c);
        drain(&ch);
        // A "done" after that "commit" means the commit ended before the kill.
        during = at != std::string::npos && ch.out.find("done", at) == std::string::npos;
        if (during)
            t->at_random++;
        else
            t->after++;
    }
    plat_child_close(&ch.c);
    check(ch.out.find("FATAL") == std::string::npos, "the committing child stopped: " + ch.out);
    const long ack = atol(slurp(g_dir / "ack").c_str());

    // The next start recovers; then the save must be whole.
    const std::string v = start_storage(g_profile);
    check(v.find("started") != std::string::npos && v.find("FATAL") == std::string::npos, "the start after the kill failed: " + v);
    const State s = state_of(g_profile);
    const long gen = generation_of(s.save, ack + 1);
    check(gen == ack || gen == ack + 1,
          "the save is generation " + std::to_string(gen) + ", acknowledged " + std::to_string(ack) + " (" +
              (at_point ? "killed at " + point : std::string("killed at random")) + ")");
    check(s.tx.empty(), "save-tx is not empty after the start");
    check(s.backups.size() <= 3, std::to_string(s.backups.size()) + " backups");
    long prev = -1;
    for (const std::string& b : s.backups) {
        const long bg = generation_of(b, gen);
        check(bg > prev && bg < gen && bg >= 0, "a backup of generation " + std::to_string(bg) + " out of order or not whole");
        prev = bg;
    }
    // A second start changes nothing (every third round: a start costs a second under Wine).
    if (round % 3) return ok;
    const std::string again = start_storage(g_profile);
    const State s2 = state_of(g_profile);
    check(again.find("started") != std::string::npos && s2.save == s.save && s2.backups == s.backups && s2.tx == s.tx,
          "a second start changed the save: " + again);
    return ok;
}

int soak(int kills, uint64_t seed, bool keep) {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    fs::create_directories(g_dir / "manifests");
    g_dir = fs::canonical(g_dir);
    g_profile = g_dir / "profile";
    fs::create_directories(g_profile);
    std::string uid;
    for (int i = 1; i <= 16; i++) uid.push_back((char)i);
    write_atomic(g_profile / "account.uid", uid);
    write_atomic(manifest_path(0), "");
    write_atomic(g_dir / "ack", "0");
    std::mt19937_64 rng(seed);
    fprintf(stderr, "save kill soak: seed %llu in %s\n", (unsigned long long)seed, g_dir.string().c_str());
    Tally t;
    // Kills that came after their commit do not count; four times the rounds bound the soak.
    while (t.at_points + t.at_random < kills && t.rounds < 4 * kills) {
        t.rounds++;
        if (!round_of(t.rounds, rng, &t)) t.failed++;
    }
    const int during = t.at_points + t.at_random;
    printf("save kill soak: %d rounds, %d failed; %d kills during commits (%d at crash points, %d at random "
           "moments), %d after a commit ended; longest commit %.1f ms\n",
           t.rounds, t.failed, during, t.at_points, t.at_random, t.after, (double)t.commit_ns / 1e6);
    if (during < kills) fprintf(stderr, "save kill soak: only %d of %d kills landed in a commit\n", during, kills);
    const bool passed = !t.failed && during >= kills;
    if (!keep && passed) fs::remove_all(g_dir, ec);
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--commits" && argc == 6) {
        g_dir = argv[2];
        g_profile = g_dir / "profile";
        g_point = strcmp(argv[4], "-") ? argv[4] : "";
        g_hits = atoi(argv[5]);
        generations(strtoull(argv[3], nullptr, 10));
    }
    if (mode == "--start" && argc == 3) {
        g_profile = argv[2];
        configure();
        storage_init();
        say("started");
        fflush(stderr);
        plat_exit(0);
    }
    int kills = 30;
    uint64_t seed = plat_now_ns();
    bool keep = false;
    g_dir = fs::temp_directory_path() / ("save-kill-soak-" + std::to_string(plat_process_id()));
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--kills" && i + 1 < argc) kills = atoi(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) g_dir = argv[++i], keep = true;
        else if (a == "--seed" && i + 1 < argc) seed = strtoull(argv[++i], nullptr, 10);
        else {
            fprintf(stderr, "usage: save-kill-soak [--kills N] [--dir D] [--seed S]\n");
            return 2;
        }
    }
    return soak(kills, seed, keep);
}
