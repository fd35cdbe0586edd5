// The local account: the identity in "account.uid" (two little-endian 64-bit words, word 0
// first), the 64 tokens of open user handles, and the nn::account overrides.
//
// Lock: account_lock (reader-writer) guards the identity and the tokens; GetUserId reads them
// shared. Under it only the platform layer and the log are called, never guest code; guest
// memory is read before it is taken and written after it is released.
//
// The identity names every save folder ("%016llx%016llx", word 1 then word 0), so a lost or
// emptied account.uid would silently cut the player off from every save. Before a new identity
// is made, the save folders of every profile are searched for one named like an identity: a
// single such name is adopted; with several, none can be chosen and each is logged.
#include "services/ov_account.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/fs_save.h"
#include "core/host.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

constexpr size_t PATH_CAP = 1100;
constexpr char NICKNAME[] = "Local";

struct Account {
    PlatMutex account_lock;
    Uid local;      // zero until loaded
    int32_t loaded; // set with release once local holds the identity
    uint64_t tokens[ACCOUNT_TOKENS];  // 0 = free
    uint64_t next_token = 1;
};
Account A;

bool is_zero(const Uid& u) { return u.w[0] == 0 && u.w[1] == 0; }
bool same(const Uid& a, const Uid& b) { return a.w[0] == b.w[0] && a.w[1] == b.w[1]; }

// A save folder's name as an identity: 32 lowercase hexadecimal digits, word 1 then word 0, not
// all zero.
bool uid_of_name(const char* name, Uid* out) {
    if (strlen(name) != 32) return false;
    uint64_t w[2] = {0, 0};
    for (int i = 0; i < 32; i++) {
        const char ch = name[i];
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else return false;
        uint64_t& word = w[i < 16 ? 1 : 0];
        word = word << 4 | (uint64_t)v;
    }
    *out = Uid{{w[0], w[1]}};
    return !is_zero(*out);
}

// Every identity-named folder in the save folders of all profiles (P/save, P/saves/*/save).
struct Scan {
    const char* save_dir;  // the save folder being listed
    void (*fn)(const char* folder, const Uid& uid, void* ctx);
    void* ctx;
};

int scan_save_entry(const char* name, int kind, uint64_t, void* p) {
    Scan* s = (Scan*)p;
    Uid u;
    if (kind != PLAT_FS_DIR || !uid_of_name(name, &u)) return 1;
    char folder[PATH_CAP];
    const int n = snprintf(folder, sizeof folder, "%s/%s", s->save_dir, name);
    if (n > 0 && (size_t)n < sizeof folder) s->fn(folder, u, s->ctx);
    return 1;
}

void scan_save_dir(const char* save_dir, Scan* s) {
    s->save_dir = save_dir;
    plat_fs_list(save_dir, scan_save_entry, s);
}

struct ProfileScan {
    const char* saves;
    Scan* scan;
};

int scan_profile_entry(const char* name, int kind, uint64_t, void* p) {
    ProfileScan* ps = (ProfileScan*)p;
    if (kind != PLAT_FS_DIR) return 1;
    char save_dir[PATH_CAP];
    const int n = snprintf(save_dir, sizeof save_dir, "%s/%s/save", ps->saves, name);
    if (n > 0 && (size_t)n < sizeof save_dir) scan_save_dir(save_dir, ps->scan);
    return 1;
}

void scan_identity_folders(const char* profile, void (*fn)(const char*, const Uid&, void*), void* ctx) {
    Scan s{nullptr, fn, ctx};
    char dir[PATH_CAP];
    int n = snprintf(dir, sizeof dir, "%s/save", profile);
    if (n > 0 && (size_t)n < sizeof dir) scan_save_dir(dir, &s);
    char saves[PATH_CAP];
    n = snprintf(saves, sizeof saves, "%s/saves", profile);
    if (n <= 0 || (size_t)n >= sizeof saves) return;
    ProfileScan ps{saves, &s};
    plat_fs_list(saves, scan_profile_entry, &ps);
}

struct Found {
    Uid first;
    int names;  // distinct identities seen, counted up to 2
    char folder[PATH_CAP];  // where the first was seen
};

void note_found(const char* folder, const Uid& u, void* p) {
    Found* f = (Found*)p;
    if (f->names == 0) {
        f->first = u;
        f->names = 1;
        snprintf(f->folder, sizeof f->folder, "%s", folder);
    } else if (!same(f->first, u)) {
        f->names = 2;
    }
}

void log_left_behind(const char* folder, const Uid&, void*) {
    rt_log("account: the save folder %s belongs to another identity and is left behind", folder);
}

void persist(const char* path, const Uid& u) {
    uint8_t bytes[16];
    memcpy(bytes, u.w, 16);
    const char* found = nullptr;
    if (plat_file_write_over_file(path, bytes, sizeof bytes, &found) == PLAT_FS_OK) return;
    char why[160];
    if (found) snprintf(why, sizeof why, "it is %s, not a regular file, and is left as it is", found);
    else plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
    rt_fatal("account: persist the local account identity to %s: %s", path, why);
}

// A missing or empty account.uid: adopt the one identity that names save folders, else draw a
// new one.
void make_uid(const char* profile, const char* path) {
    Found* f = (Found*)calloc(1, sizeof(Found));
    if (!f) rt_fatal("%s", "account: scan allocation");
    scan_identity_folders(profile, note_found, f);
    if (f->names == 1) {
        A.local = f->first;
        persist(path, A.local);
        rt_log("account: %s was missing or empty; adopted the identity of the save folder %s", path, f->folder);
        free(f);
        return;
    }
    const int several = f->names > 1;
    free(f);
    Uid u{{0, 0}};
    while (is_zero(u))
        if (!plat_random(u.w, sizeof u.w)) rt_fatal("%s", "account: random uid");
    persist(path, u);
    A.local = u;
    rt_log("account: new local account in %s", path);
    if (several) scan_identity_folders(profile, log_left_behind, nullptr);
}

// Under account_lock, held exclusively; nothing to do once loaded.
void load_uid() {
    if (A.loaded) return;
    const char* profile = rt_config()->profile ? rt_config()->profile : "";
    // "" would put the identity file at the file system's root.
    if (!profile[0]) rt_fatal("account: no profile folder is set (its name is empty)");
    if (!plat_file_mkdir_p(profile)) {
        char why[160];
        plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
        rt_fatal("account: cannot create %s: %s", profile, why);
    }
    char path[PATH_CAP];
    const int n = snprintf(path, sizeof path, "%s/account.uid", profile);
    if (n < 0 || (size_t)n >= sizeof path) rt_fatal("%s", "account: path too long");
    // Another instance on this folder would make an identity of its own at the same time.
    fs_profile_lock();
    if (plat_file_size(path) <= 0) {
        make_uid(profile, path);
    } else {
        uint64_t size = 0;
        char* bytes = plat_file_read(path, &size);
        const bool sized = bytes && size == sizeof(Uid);
        if (sized) memcpy(A.local.w, bytes, sizeof(Uid));
        free(bytes);
        if (!sized || is_zero(A.local)) rt_fatal("account: %s is not a local account identity (16 bytes)", path);
    }
    __atomic_store_n(&A.loaded, 1, __ATOMIC_RELEASE);
}

// The identity, loaded when needed.
Uid local_uid() {
    if (!__atomic_load_n(&A.loaded, __ATOMIC_ACQUIRE)) {
        plat_mutex_lock(&A.account_lock);
        load_uid();
        plat_mutex_unlock(&A.account_lock);
    }
    return A.local;  // fixed once loaded
}

bool token_open(uint64_t token) {
    if (token == 0) return false;
    for (uint64_t t : A.tokens)
        if (t == token) return true;
    return false;
}

// ---- overrides ----

void ov_account_initialize(Cpu* c) {
    local_uid();
    ret_x(c, 0);
}

void ov_try_open_preselected_user(Cpu* c) {
    UserHandle* h = (UserHandle*)arg_p(c, 0);
    if (!h) rt_fatal("nn::account::TryOpenPreselectedUser: null handle");
    const Uid uid = local_uid();
    uint64_t token = 0;
    plat_mutex_lock(&A.account_lock);
    for (uint64_t& t : A.tokens)
        if (t == 0) {
            token = t = A.next_token++;
            break;
        }
    plat_mutex_unlock(&A.account_lock);
    if (!token) {
        ret_x(c, 0);
        return;
    }
    *h = UserHandle{uid, token};
    ret_x(c, 1);
}

void ov_close_user(Cpu* c) {
    const UserHandle* p = (const UserHandle*)arg_p(c, 0);
    UserHandle h{};
    if (p) h = *p;
    bool open = false;
    plat_mutex_lock(&A.account_lock);
    if (p && A.loaded && same(h.uid, A.local) && token_open(h.token)) {
        open = true;
        for (uint64_t& t : A.tokens)
            if (t == h.token) t = 0;
    }
    plat_mutex_unlock(&A.account_lock);
    if (!open) rt_fatal("nn::account::CloseUser: not an open user handle");
    ret_x(c, 0);
}

void ov_get_user_id(Cpu* c) {
    Uid* out = (Uid*)arg_p(c, 0);
    const UserHandle* p = (const UserHandle*)arg_p(c, 1);
    if (!out || !p) {
        ret_x(c, ACCOUNT_NO_USER);
        return;
    }
    const UserHandle h = *p;
    plat_mutex_lock_shared(&A.account_lock);
    const bool ok = A.loaded && same(h.uid, A.local) && token_open(h.token);
    const Uid uid = A.local;
    plat_mutex_unlock_shared(&A.account_lock);
    if (!ok) {
        ret_x(c, ACCOUNT_NO_USER);
        return;
    }
    *out = uid;
    ret_x(c, 0);
}

void ov_get_user_existence(Cpu* c) {
    uint8_t* out = (uint8_t*)arg_p(c, 0);
    const Uid* uid = (const Uid*)arg_p(c, 1);
    if (!out || !uid) {
        ret_x(c, ACCOUNT_NO_USER);
        return;
    }
    *out = same(*uid, local_uid()) ? 1 : 0;
    ret_x(c, 0);
}

void ov_get_nickname(Cpu* c) {
    char* out = (char*)arg_p(c, 0);
    const Uid* uid = (const Uid*)arg_p(c, 1);
    if (!out || !uid || !same(*uid, local_uid())) {
        ret_x(c, ACCOUNT_NO_USER);
        return;
    }
    char name[ACCOUNT_NICKNAME_SIZE] = {};
    memcpy(name, NICKNAME, sizeof NICKNAME);
    memcpy(out, name, sizeof name);
    ret_x(c, 0);
}

}  // namespace

void account_uid(uint64_t* out) {
    const Uid u = local_uid();
    out[0] = u.w[0];
    out[1] = u.w[1];
}

RT_OVERRIDE("_ZN2nn7account10InitializeEv", ov_account_initialize);
RT_OVERRIDE("_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE", ov_try_open_preselected_user);
RT_OVERRIDE("_ZN2nn7account9CloseUserERKNS0_10UserHandleE", ov_close_user);
RT_OVERRIDE("_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE", ov_get_user_id);
RT_OVERRIDE("_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE", ov_get_user_existence);
RT_OVERRIDE("_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE", ov_get_nickname);
