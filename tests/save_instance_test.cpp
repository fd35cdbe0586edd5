// One instance per profile folder: an instance holds the folder's lock from before anything in it
// is read or made (the account identity included) until it ends, however it ends; a second
// instance on the folder stops with a FATAL line naming the folder and the holder; instances on
// other folders run beside it. The holder is a forked child that takes the lock and then waits
// for the parent's word on a pipe, so every other start meets it at a known point.
#include <sched.h>
#include <sys/mount.h>

#include <csignal>

#include "services/ov_account.h"
#include "save_util.h"

namespace {

// A child on profile that runs body, says so on a pipe and then waits until told to end (or is
// killed); the parent reads its log afterwards.
// In a forked child: standard error into log, and the process configured as a start on profile is.
void as_instance_on(const fs::path& profile, const fs::path& log) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    // The configuration keeps pointers into the arguments: they live as long as the child.
    static std::string p;
    p = profile.string();
    static char a0[] = "kez-vantor", a1[] = "--profile";
    static char* argv[4];
    argv[0] = a0, argv[1] = a1, argv[2] = (char*)p.c_str(), argv[3] = nullptr;
    RtMode mode;
    if (!rt_configure(3, argv, &mode)) _exit(99);
}

struct Holder {
    pid_t pid = -1;
    int go = -1;  // write end: the child ends when it reads a byte or the pipe closes
    fs::path log;

    Holder(const fs::path& profile, const std::function<void()>& body) : log(profile.string() + ".holder.log") {
        int ready[2], wait[2];
        if (pipe(ready) != 0 || pipe(wait) != 0) abort();
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(wait[1]);
            as_instance_on(profile, log);
            body();
            fflush(stderr);
            char b = 1;
            if (write(ready[1], &b, 1) != 1) _exit(98);
            if (read(wait[0], &b, 1) < 0) _exit(97);
            _exit(0);
        }
        close(ready[1]);
        close(wait[0]);
        go = wait[1];
        char b = 0;
        EXPECT_EQ(read(ready[0], &b, 1), 1) << "the holder did not start: " << slurp(log);
        close(ready[0]);
    }
    // Ends the child (killed when kill is set); its exit code, or -signal.
    int end(bool kill_it = false) {
        if (kill_it) kill(pid, SIGKILL);
        close(go);
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
};

std::string in_use(const fs::path& profile, pid_t holder) {
    return "FATAL: fs: the profile folder " + profile.string() + " is in use by another instance (process " +
           std::to_string(holder) + "); one instance runs per profile folder\n";
}

TEST(SaveInstance, ASecondInstanceOnTheFolderStopsBeforeItReadsOrMakesAnything) {
    const fs::path p = own_temp_dir("save") / "instance";
    fs::remove_all(p);
    fs::create_directories(p);  // empty: no identity yet
    Holder first(p, [] { fs_profile_lock(); });
    struct Case {
        const char* what;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"the storage", [] { storage_init(); }},
        {"the account identity", [] {
             uint64_t uid[2];
             account_uid(uid);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SaveChild r = save_in_child(p, c.body);
        EXPECT_EQ(r.code, 70) << r.log;
        EXPECT_NE(r.log.find(in_use(p, first.pid)), std::string::npos) << r.log;
        // Nothing was made: no identity, no save folders.
        EXPECT_EQ(save_names(p), std::vector<std::string>{"instance.lock"});
    }
    // Another profile folder runs beside it.
    const fs::path other = save_profile("instance-other");
    const SaveChild beside = save_in_child(other, [] { storage_init(); });
    EXPECT_EQ(beside.code, 0) << beside.log;
    EXPECT_NE(beside.log.find("host save recovery: nothing to recover"), std::string::npos) << beside.log;
    EXPECT_EQ(first.end(), 0);
    // Once the holder ended, the folder is free again.
    const SaveChild after = save_in_child(p, [] { storage_init(); });
    EXPECT_EQ(after.code, 0) << after.log;
    EXPECT_EQ(save_count(after.log, "account: new local account in "), 1) << after.log;
}

TEST(SaveInstance, AKilledHolderLeavesTheFolderFree) {
    const fs::path p = save_profile("instance-killed");
    Holder first(p, [] {
        storage_init();
        fprintf(stderr, "holding\n");
    });
    const SaveChild refused = save_in_child(p, [] { storage_init(); });
    EXPECT_EQ(refused.code, 70) << refused.log;
    EXPECT_NE(refused.log.find(in_use(p, first.pid)), std::string::npos) << refused.log;
    EXPECT_EQ(first.end(true), -SIGKILL);
    const SaveChild next = save_in_child(p, [] { storage_init(); });
    EXPECT_EQ(next.code, 0) << next.log;
    EXPECT_NE(next.log.find("host save storage: "), std::string::npos) << next.log;
}

// A start that a restart made: KEZ_RESTART_WAIT names the restarting instance as the restart hands
// it on; the child takes the lock as the start does and says so. Not waited for here.
struct Restarted {
    pid_t pid = -1;
    fs::path log;
    Restarted(const fs::path& profile, const std::string& wait) : log(profile.string() + ".restarted.log") {
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            // Not a holder's pipe: a holder ends when its pipe closes.
            close_range(3, ~0u, 0);
            as_instance_on(profile, log);
            plat_setenv("KEZ_RESTART_WAIT", wait.c_str());
            fs_profile_lock();
            fprintf(stderr, "locked\n");
            fflush(stderr);
            _exit(0);
        }
    }
    int st = 0;
    bool ended = false;
    // True once it has ended (reaped here).
    bool gone() { return ended || (ended = waitpid(pid, &st, WNOHANG) == pid); }
    // Its exit code (or -signal) and log.
    SaveChild end() {
        if (!ended) waitpid(pid, &st, 0);
        ended = true;
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), slurp(log)};
    }
};

// Mend: "Restart now" ended the game when the new instance reached the profile folder's lock before
// the old one had ended: it stopped with "in use by another instance" and no window came back. The
// new instance waits, with a line, for the instance that restarted it to end, and then takes the
// folder; any other holder still stops it at once.
TEST(SaveInstance, ARestartedInstanceWaitsForTheOneThatRestartedIt) {
    const fs::path p = save_profile("instance-restart");
    Holder old(p, [] { fs_profile_lock(); });
    const std::string wait = std::to_string(old.pid) + "." + std::to_string(plat_process_start((uint32_t)old.pid));
    Restarted next(p, wait);
    const std::string waiting = "[host] fs: the profile folder " + p.string() +
                                " is still held by the instance that restarted this one (process " +
                                std::to_string(old.pid) + "); waiting up to 30 s for it to end\n";
    // The old instance ends only once the new one waits for it.
    for (int i = 0; i < 60000 && slurp(next.log).find(waiting) == std::string::npos && !next.gone(); i++) usleep(1000);
    ASSERT_NE(slurp(next.log).find(waiting), std::string::npos) << slurp(next.log);
    EXPECT_EQ(old.end(), 0);
    const SaveChild r = next.end();
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log, waiting + "[host] fs: the instance that restarted this one has ended; the profile folder is "
                               "taken\nlocked\n");

    // Held by another instance than the one named, or named by a value that is none: stopped at once.
    Holder other(p, [] { fs_profile_lock(); });
    struct Case {
        std::string wait;
        std::string line;  // before the FATAL line
    } cases[] = {
        {std::to_string(getpid()) + "." + std::to_string(plat_process_start((uint32_t)getpid())), ""},
        {std::to_string(other.pid) + ".1", ""},  // that id, but not the process started then
        {"restart", "[host] fs: KEZ_RESTART_WAIT \"restart\" is not a process id and start time; no earlier "
                    "instance is waited for\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        Restarted refused(p, c.wait);
        const SaveChild f = refused.end();
        EXPECT_EQ(f.code, 70) << f.log;
        EXPECT_EQ(f.log.find(c.line + in_use(p, other.pid)), 0u) << f.log;
    }
    EXPECT_EQ(other.end(), 0);
}

// In a child: dir becomes read-only for this process alone (a private mount namespace with a
// read-only bind mount over it), as a folder on a read-only file system is even for root. False
// where the system does not let the process do it.
bool read_only_here(const fs::path& dir) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool can_mount_read_only() {
    const fs::path d = own_temp_dir("save") / "ro-probe";
    fs::create_directories(d);
    const pid_t pid = fork();
    if (pid == 0) _exit(read_only_here(d) ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Mend: a FIFO, a folder or a link named instance.lock turned the lock off, and two instances on
// one profile then both committed saves. A lock that cannot be taken stops the start with a FATAL
// line naming the lock file and why, before anything in the folder is read or made; what was there
// is left as it is. On a read-only file system the line names that cause, not a missing file, also
// where the lock is the first thing the start does (a folder that must be made for it).
TEST(SaveInstance, ALockThatCannotBeTakenStopsTheStart) {
    const bool ro = can_mount_read_only();
    struct Case {
        const char* name;
        const char* why;  // the end of the FATAL line
        int ro;           // 1: the profile folder read-only, 2: its parent read-only (the folder missing)
        bool lock_only;   // the lock alone, as the program's start takes it, not the storage
    } cases[] = {
        {"FIFO", "it is a FIFO, not a regular file, and is left as it is", 0, false},
        {"folder", "it is a folder, not a regular file, and is left as it is", 0, false},
        {"link", "it is a symbolic link, not a regular file, and is left as it is", 0, false},
        {"read-only folder", "Read-only file system", 1, false},
        {"read-only parent", "Read-only file system", 2, false},
        {"read-only parent, the lock first", "Read-only file system", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ro && !ro) {
            printf("(%s: no read-only mount can be made here, not run)\n", c.name);
            continue;
        }
        const fs::path parent = own_temp_dir("save") / (std::string("lock-") + c.name);
        fs::remove_all(parent);
        const fs::path p = c.ro == 2 ? parent / "profile" : save_profile(std::string("lock-") + c.name);
        fs::create_directories(c.ro == 2 ? parent : p);
        const fs::path lock = p / "instance.lock", victim = p.parent_path() / (std::string(c.name) + ".victim");
        save_write(victim, "another file");
        if (c.name[0] == 'F') {
            ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
        }
        if (c.name[0] == 'f') fs::create_directory(lock);
        if (c.name[0] == 'l') fs::create_symlink(victim, lock);
        // Names only (a FIFO is never read), but the child's own log beside the profile.
        const auto names = [&] {
            std::vector<std::string> v;
            for (const std::string& n : save_names(c.ro == 2 ? parent : p))
                if (n.size() < 4 || n.substr(n.size() - 4) != ".log") v.push_back(n);
            return v;
        };
        const auto before = names();
        static fs::path ro_dir;
        ro_dir = c.ro == 2 ? parent : p;
        static int ro_mode;
        ro_mode = c.ro;
        static bool lock_only;
        lock_only = c.lock_only;
        const SaveChild r = save_in_child(p, [] {
            if (ro_mode && !read_only_here(ro_dir)) _exit(98);
            if (lock_only) fs_profile_lock();
            else storage_init();
        });
        EXPECT_EQ(r.code, 70) << r.log;
        const std::string line = c.ro == 2 ? "FATAL: fs: cannot create directory " + p.string() + ": " + c.why + "\n"
                                           : "FATAL: fs: cannot lock the profile folder " + p.string() + " with " +
                                                 lock.string() + ": " + c.why +
                                                 "; one instance runs per profile folder, and without the lock "
                                                 "another would not be noticed\n";
        EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
        EXPECT_EQ(names(), before) << "nothing was made";
        EXPECT_EQ(slurp(victim), "another file");
    }
}

}  // namespace
