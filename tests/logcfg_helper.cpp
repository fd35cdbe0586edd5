// Stands in for the program in the log and settings tests: copied into a temporary folder, it
// runs the commands of its command line in order, so that "beside the executable" is that folder.
//
//   open | stderr-only | state | log TEXT | lines N LEN TAG | to-cap BELOW | threads T N | fatal TEXT
//   init | get NAME | value NAME | set NAME VALUE | unset NAME | fill N | version | save
//   block-tmp | saves N TAG | choose NAME VALUE | take-chosen | reset NAME | until-eof
//
// VALUE may hold \n, \r, \t and \\ escapes; printed values are escaped the same way.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"

static std::string unescape(const char* s) {
    std::string out;
    for (; *s; s++) {
        if (*s == '\\' && s[1]) {
            s++;
            out += *s == 'n' ? '\n' : *s == 'r' ? '\r' : *s == 't' ? '\t' : *s;
        } else {
            out += *s;
        }
    }
    return out;
}

static std::string escape(const char* s) {
    std::string out;
    for (; *s; s++) {
        if (*s == '\n')
            out += "\\n";
        else if (*s == '\r')
            out += "\\r";
        else if (*s == '\t')
            out += "\\t";
        else if (*s == '\\')
            out += "\\\\";
        else
            out += *s;
    }
    return out;
}

static std::string exe_dir() { return plat_exe_dir()[0] ? plat_exe_dir() : "."; }

struct ThreadArg {
    int id;
    int lines;
};

static void log_thread(void* p) {
    ThreadArg* a = (ThreadArg*)p;
    for (int i = 0; i < a->lines; i++)
        rt_log("thr %02d %06d %s end", a->id, i, "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz");
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* c = argv[i];
        auto arg = [&](int k) -> const char* {
            if (i + k >= argc) {
                fprintf(stderr, "helper: %s needs %d arguments\n", c, k);
                exit(3);
            }
            return argv[i + k];
        };
        if (!strcmp(c, "open")) {
            rt_log_open();
        } else if (!strcmp(c, "stderr-only")) {
            rt_log_stderr_only();
        } else if (!strcmp(c, "state")) {
            printf("state=%d file=%s\n", rt_log_state(), rt_log_file());
        } else if (!strcmp(c, "log")) {
            rt_log("%s", arg(1));
            i += 1;
        } else if (!strcmp(c, "lines")) {
            int n = atoi(arg(1)), len = atoi(arg(2));
            std::string pad((size_t)len, 'x');
            for (int k = 0; k < n; k++) rt_log("%s %06d %s", arg(3), k, pad.c_str());
            i += 3;
        } else if (!strcmp(c, "to-cap")) {
            // Raw filler until the file holds the cap minus BELOW bytes.
            int64_t have = plat_file_size(rt_log_file());
            int64_t want = 0x4000000 - atoll(arg(1));
            std::string chunk(1 << 20, 'f');
            for (size_t k = 63; k < chunk.size(); k += 64) chunk[k] = '\n';
            while (have < want) {
                size_t n = (size_t)std::min<int64_t>(want - have, (int64_t)chunk.size());
                rt_log_raw(chunk.data(), n);
                have += (int64_t)n;
            }
            i += 1;
        } else if (!strcmp(c, "threads")) {
            int t = atoi(arg(1)), n = atoi(arg(2));
            ThreadArg args[64];
            PlatThread* th[64];
            for (int k = 0; k < t && k < 64; k++) {
                args[k] = {k, n};
                th[k] = plat_thread_new(log_thread, &args[k], "logger");
            }
            for (int k = 0; k < t && k < 64; k++) plat_thread_join(th[k]);
            i += 2;
        } else if (!strcmp(c, "fatal")) {
            rt_fatal("%s", arg(1));
        } else if (!strcmp(c, "init")) {
            cfg_init();
        } else if (!strcmp(c, "get")) {
            const char* v = cfg_get(arg(1));
            printf("get %s=%s\n", arg(1), v ? escape(v).c_str() : "(null)");
            i += 1;
        } else if (!strcmp(c, "value")) {
            printf("value %s=%s\n", arg(1), escape(cfg_value(arg(1))).c_str());
            i += 1;
        } else if (!strcmp(c, "set")) {
            cfg_set(arg(1), unescape(arg(2)).c_str());
            i += 2;
        } else if (!strcmp(c, "choose")) {
            cfg_set_chosen(arg(1), unescape(arg(2)).c_str());
            i += 2;
        } else if (!strcmp(c, "take-chosen")) {
            printf("taken=%d\n", cfg_take_chosen());
        } else if (!strcmp(c, "reset")) {
            const char* key = arg(1);
            printf("reset=%d\n", cfg_reset(&key, 1));
            i += 1;
        } else if (!strcmp(c, "unset")) {
            cfg_set(arg(1), nullptr);
            i += 1;
        } else if (!strcmp(c, "fill")) {
            char key[32];
            for (int k = 0; k < atoi(arg(1)); k++) {
                snprintf(key, sizeof key, "LIMIT_%d", k);
                cfg_set(key, "v");
            }
            i += 1;
        } else if (!strcmp(c, "version")) {
            printf("version=%u\n", cfg_version());
        } else if (!strcmp(c, "save")) {
            int ok = cfg_save();
            printf("save=%d last=%d\n", ok, cfg_last_save_ok());
        } else if (!strcmp(c, "block-tmp")) {
            // A folder where this thread's temporary file would go makes the save fail.
            std::string tmp = exe_dir() + "/kez.ini." + std::to_string(plat_process_id()) + "." +
                              std::to_string(plat_thread_id()) + ".tmp";
            plat_fs_mkdir(tmp.c_str());
        } else if (!strcmp(c, "saves")) {
            int n = atoi(arg(1)), failed = 0;
            for (int k = 0; k < n; k++) {
                std::string v = std::string(arg(2)) + "-" + std::to_string(k);
                cfg_set("WHO", v.c_str());
                cfg_set("WHO_TOO", v.c_str());
                failed += !cfg_save();
            }
            printf("saves failed=%d\n", failed);
            i += 2;
        } else if (!strcmp(c, "until-eof")) {
            // Keeps the process (and the log file it writes) alive until its standard input ends.
            while (fgetc(stdin) != EOF) {
            }
        } else {
            fprintf(stderr, "helper: unknown command %s\n", c);
            return 3;
        }
        fflush(stdout);
    }
    return 0;
}
