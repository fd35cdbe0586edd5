// updater-kill-soak: SIGKILLs kez-updater 0 to 50 ms into its fast path, checks that every file of
// the runtime's folder is whole (its old or its new version, never a mix or a cut), then has a
// fresh kez-updater run to the end. The runtime that run starts is the package's own: a script
// that runs this program's check of the folder against the package (every file the package's, no
// NAME.new or NAME.old left, the settings untouched, the temporary files gone).
//
// Rounds apply two packages in turn (every file different in size and content), so each round
// replaces every file. The summary counts where the kills landed: before any file was replaced,
// with some replaced, after all were, or too late (the run had ended).
//
//   updater-kill-soak [--rounds N] [--dir D] [--seed S]
//   updater-kill-soak --check EXPECTED      (the package's runtime, in the runtime's folder)
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int FILES = 120;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const fs::path& p, const std::string& s) {
    std::ofstream f(p.string() + ".tmp", std::ios::binary);
    f << s;
    f.close();
    fs::rename(p.string() + ".tmp", p);
}

std::string name_of(int i) {
    char b[16];
    snprintf(b, sizeof b, "f%03d", i);
    return b;
}

// File i of package v (0 or 1): sizes and bytes differ between the two.
std::string content(int v, int i) {
    const size_t size = 1024 + (size_t)((i * 37 + v * 11) % 16) * 1024 + (size_t)v * 512;
    std::string s = "package " + std::to_string(v) + " file " + std::to_string(i) + "\n";
    s.resize(size, (char)('a' + (i + v * 7) % 26));
    return s;
}

const char* k_runtime = "#!/bin/sh\nexec \"$KEZ_SOAK_SELF\" --check \"$KEZ_SOAK_EXPECT\"\n";

struct Package {
    fs::path zip, expect;  // the package, and the list of its files for the check
};

Package write_package(const fs::path& dir, int v) {
    Package p{dir / ("package-" + std::to_string(v) + ".zip"), dir / ("expect-" + std::to_string(v))};
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, p.zip.c_str());
    auto add = [&](const std::string& name, const std::string& data, int perm) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, ("release/" + name).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, perm);
        archive_entry_set_size(e, (la_int64_t)data.size());
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    };
    std::string expect;
    add("kez-runtime-manifest.json", "{}", 0644);
    add("kez.ini", "the package's settings", 0644);
    add("kez-vantor", k_runtime, 0755);
    for (int i = 0; i < FILES; i++) {
        add(name_of(i), content(v, i), 0644);
        expect += name_of(i) + "\n";
    }
    if (v == 1) {
        add("only-in-1", content(1, FILES), 0644);
        expect += "only-in-1\n";
    }
    archive_write_close(a);
    archive_write_free(a);
    spit(p.expect, expect);
    return p;
}

// The check, run as the package's runtime in the runtime's folder; its verdict goes to the FIFO.
int check(const char* expect_path) {
    const int v = strstr(expect_path, "expect-1") ? 1 : 0;
    std::string bad;
    std::ifstream expect(expect_path);
    for (std::string name; std::getline(expect, name);) {
        const int i = name == "only-in-1" ? FILES : atoi(name.c_str() + 1);
        if (slurp(name) != content(v, i)) bad += " " + name;
    }
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && (n.ends_with(".new") || n.ends_with(".old"))) bad += " left:" + n;
    }
    if (slurp("kez.ini") != "the user's settings") bad += " kez.ini";
    for (const char* t : {"temp/update.zip", "temp/update-stage", "temp/update-work"})
        if (fs::exists(fs::symlink_status(t))) bad += std::string(" left:") + t;
    std::ofstream(getenv("KEZ_SOAK_FIFO")) << (bad.empty() ? "ok" : "bad:" + bad) << "\n";
    return 0;
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard error
};

Child start_updater(const fs::path& updater, const fs::path& dest, const std::vector<std::string>& env_more) {
    // Without a display: the soak follows the updater's standard error.
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
            strncmp(*e, "SDL_VIDEODRIVER=", 16) != 0)
            env.push_back(*e);
    env.insert(env.end(), env_more.begin(), env_more.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string d = dest.string(), z = (dest / "temp" / "update.zip").string();
    const char* argv[] = {updater.c_str(), "--dest", d.c_str(), "--zip", z.c_str(), nullptr};
    int p[2];
    Child c;
    if (pipe2(p, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    if (posix_spawn(&c.pid, updater.c_str(), &fa, nullptr, (char* const*)argv, envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    c.out = p[0];
    return c;
}

// Reads the child's standard error until text appears (true) or it ends (false).
bool read_until(int fd, std::string* got, const char* text) {
    char buf[4096];
    while (!text || got->find(text) == std::string::npos) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 60000) <= 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got->append(buf, (size_t)n);
    }
    return true;
}

int finish(Child* c, std::string* got) {
    read_until(c->out, got, nullptr);
    close(c->out);
    int status = 0;
    waitpid(c->pid, &status, 0);
    return status;
}

std::string fifo_line(int fd) {
    std::string got;
    while (got.find('\n') == std::string::npos) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 60000) <= 0) break;
        char b[4096];
        const ssize_t n = read(fd, b, sizeof b);
        if (n > 0) got.append(b, (size_t)n);
        if (n <= 0 && !(pf.revents & POLLIN)) break;
    }
    return got.substr(0, got.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--check") == 0) return check(argv[2]);
    int rounds = 200;
    unsigned seed = (unsigned)time(nullptr) ^ (unsigned)getpid();
    fs::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        else if (strcmp(argv[i], "--seed") == 0) seed = (unsigned)strtoul(argv[i + 1], nullptr, 10);
        else {
            fprintf(stderr, "usage: updater-kill-soak [--rounds N] [--dir D] [--seed S]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool own_dir = dir.empty();
    if (own_dir) dir = fs::temp_directory_path() / ("updater-kill-soak-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "dest" / "temp");
    const fs::path self = fs::read_symlink("/proc/self/exe"), updater = self.parent_path() / "kez-updater";
    const fs::path dest = dir / "dest", fifo = dir / "fifo";
    const Package pkg[2] = {write_package(dir, 0), write_package(dir, 1)};
    mkfifo(fifo.c_str(), 0600);
    const int fifo_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    // The folder starts with package 0 applied, and settings of the user's own.
    for (int i = 0; i < FILES; i++) spit(dest / name_of(i), content(0, i));
    spit(dest / "kez.ini", "the user's settings");
    spit(dest / "kez-vantor", k_runtime);
    fs::permissions(dest / "kez-vantor", fs::perms(0755));

    printf("updater kill soak: seed %u\n", seed);
    std::mt19937 rng(seed);
    int failed = 0, before = 0, mixed = 0, after = 0, late = 0;
    for (int r = 0; r < rounds; r++) {
        const int v = (r + 1) % 2;  // the package of this round; the folder holds the other one
        std::string why;
        const std::vector<std::string> env{"KEZ_SOAK_SELF=" + self.string(), "KEZ_SOAK_EXPECT=" + pkg[v].expect.string(),
                                           "KEZ_SOAK_FIFO=" + fifo.string()};
        fs::copy_file(pkg[v].zip, dest / "temp" / "update.zip", fs::copy_options::overwrite_existing);
        Child c = start_updater(updater, dest, env);
        std::string got;
        if (read_until(c.out, &got, "Applying fast runtime update...")) {
            usleep(std::uniform_int_distribution<unsigned>(0, 50000)(rng));
            kill(c.pid, SIGKILL);
        }
        const int status = finish(&c, &got);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            late++;
            if (const std::string l = fifo_line(fifo_fd); l != "ok") why += " the run that ended said \"" + l + "\";";
        } else if (!WIFSIGNALED(status)) {
            why += " the updater ended with " + std::to_string(WEXITSTATUS(status)) + ": " + got + ";";
        }
        // Every file whole: the old version or the new one.
        int news = 0;
        for (int i = 0; i < FILES; i++) {
            const std::string s = slurp(dest / name_of(i));
            if (s == content(v, i)) news++;
            else if (s != content(1 - v, i)) why += " " + name_of(i) + " is neither version;";
        }
        if (slurp(dest / "kez.ini") != "the user's settings") why += " kez.ini changed;";
        if (WIFSIGNALED(status)) (news == 0 ? before : news == FILES ? after : mixed)++;

        // A fresh run finishes the update; the runtime it starts checks the folder.
        fs::copy_file(pkg[v].zip, dest / "temp" / "update.zip", fs::copy_options::overwrite_existing);
        Child fresh = start_updater(updater, dest, env);
        std::string fresh_out;
        const int fs_status = finish(&fresh, &fresh_out);
        if (!WIFEXITED(fs_status) || WEXITSTATUS(fs_status) != 0)
            why += " the fresh run failed: " + fresh_out + ";";
        else if (const std::string l = fifo_line(fifo_fd); l != "ok")
            why += " the runtime's check said \"" + l + "\";";
        if (!why.empty()) {
            failed++;
            printf("round %d:%s\n", r, why.c_str());
        }
    }
    printf("kills: %d before any file was replaced, %d with some, %d after all, %d after the run ended\n", before,
           mixed, after, late);
    printf("updater kill soak: %d rounds, %d failed\n", rounds, failed);
    close(fifo_fd);
    if (own_dir && failed == 0) fs::remove_all(dir);
    return failed ? 1 : 0;
}
