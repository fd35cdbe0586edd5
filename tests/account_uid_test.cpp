// The local account: the identity file in the profile folder (made once, read again, refused when
// malformed, and recovered from the save folders when it was lost or emptied), the 64 user
// handles, and the account overrides' answers for the local user and for any other. The identity
// is loaded once per process, so every case that reads the file runs in a child process of its
// own (a fork at the assertion) with a profile folder of its own.
#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/game_abi.h"
#include "core/hostfn.h"
#include "services/ov_account.h"
#include "override_util.h"
#include "platform/platform.h"
#include "run_util.h"
#include "start.h"

namespace fs = std::filesystem;

namespace {

const char* const INIT = "_ZN2nn7account10InitializeEv";
const char* const OPEN = "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE";
const char* const CLOSE = "_ZN2nn7account9CloseUserERKNS0_10UserHandleE";
const char* const USER_ID = "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE";
const char* const EXISTS = "_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE";
const char* const NICKNAME = "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE";

// Runs an override as translated code would: arguments in x0..x2, the answer in x0.
uint64_t call(const char* sym, const void* a0 = nullptr, const void* a1 = nullptr) {
    const GuestFn fn = hostfn_override(sym);
    if (!fn) {
        ADD_FAILURE() << "no override " << sym;
        return ~0ull;
    }
    alignas(64) Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)a0;
    c.x[1] = (uint64_t)(uintptr_t)a1;
    fn(&c);
    return c.x[0];
}

void use_profile(const std::string& dir) {
    // The configuration keeps the pointer.
    char a0[] = "kez-vantor", a1[] = "--profile";
    char* argv[] = {a0, a1, strdup(dir.c_str()), nullptr};
    RtMode mode;
    if (!rt_configure(3, argv, &mode)) abort();
}

// The save folder name of an identity: word 1, then word 0.
std::string folder_name(const uint64_t* w) {
    char s[33];
    snprintf(s, sizeof s, "%016llx%016llx", (unsigned long long)w[1], (unsigned long long)w[0]);
    return s;
}

std::string file_identity(const fs::path& file) {
    const std::string b = slurp(file);
    if (b.size() != 16) return "size " + std::to_string(b.size());
    uint64_t w[2];
    memcpy(w, b.data(), 16);
    return folder_name(w);
}

// Child: loads the identity from the profile folder and prints its folder name.
[[noreturn]] void print_identity(const std::string& profile) {
    use_profile(profile);
    uint64_t w[2];
    account_uid(w);
    fprintf(stderr, "identity %s\n", folder_name(w).c_str());
    exit(0);
}

const std::string ID_A = "0123456789abcdef00000000000000a1";
const std::string ID_B = "fedcba987654321000000000000000b2";

class AccountFile : public testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = own_temp_dir("kez-account") / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
};

// A missing file: a new identity, written and logged; a second process reads the same one and
// makes none. The profile folder is made with its parents.
TEST_F(AccountFile, AMissingFileMakesAnIdentityThatTheNextRunReads) {
    const fs::path profile = dir / "p" / "q";
    const std::string file = (profile / "account.uid").string();
    EXPECT_EXIT(print_identity(profile.string()), testing::ExitedWithCode(0),
                "\\[host\\] account: new local account in " + file + "\nidentity [0-9a-f]{32}\n$");
    const std::string id = file_identity(file);
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_NE(id, std::string(32, '0'));
    EXPECT_EXIT(print_identity(profile.string()), testing::ExitedWithCode(0), "^identity " + id + "\n$");
    EXPECT_EQ(file_identity(file), id);
}

// Threads that ask at once load one identity: one new account, one answer, and 64 distinct
// tokens for 64 handles.
TEST_F(AccountFile, ThreadsAskingAtOnceShareOneIdentityAndGetDistinctTokens) {
    const auto child = [&] {
        use_profile(dir.string());
        UserHandle h[8][8] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&h, t] {
                for (UserHandle& u : h[t])
                    if (call(OPEN, &u) != 1) exit(2);
            });
        for (std::thread& t : threads) t.join();
        uint64_t me[2];
        account_uid(me);
        std::set<uint64_t> tokens;
        for (const auto& row : h)
            for (const UserHandle& u : row) {
                if (memcmp(&u.uid, me, 16) != 0) exit(3);
                tokens.insert(u.token);
            }
        if (tokens.size() != 64 || *tokens.begin() != 1 || *tokens.rbegin() != 64) exit(4);
        fprintf(stderr, "ok\n");
        exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^\\[host\\] account: new local account in [^\n]*\nok\n$");
}

struct BadFile {
    const char* what;
    std::string bytes;
};

TEST_F(AccountFile, AFileThatIsNotSixteenNonZeroBytesStops) {
    const BadFile cases[] = {
        {"15 bytes", std::string(15, '\x01')},
        {"17 bytes", std::string(17, '\x01')},
        {"16 zero bytes", std::string(16, '\0')},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "account.uid";
        write(file, c.bytes);
        // A save folder beside it is not adopted: only a missing or empty file is mended.
        fs::create_directories(dir / "save" / ID_A);
        EXPECT_EXIT(print_identity(dir.string()), testing::ExitedWithCode(70),
                    "FATAL: account: " + file.string() + " is not a local account identity \\(16 bytes\\)");
        EXPECT_EQ(slurp(file), c.bytes);
    }
}

TEST_F(AccountFile, AProfileFolderThatCannotBeMadeOrAPathTooLongStops) {
    write(dir / "plain", "x");
    EXPECT_EXIT(print_identity((dir / "plain").string()), testing::ExitedWithCode(70),
                "FATAL: account: cannot create " + (dir / "plain").string());
    std::string deep = dir.string();
    while (deep.size() + strlen("/account.uid") < 1100) deep += "/" + std::string(200, 'd');
    EXPECT_EXIT(print_identity(deep), testing::ExitedWithCode(70), "FATAL: account: path too long\n");
    // Mend: no folder at all stopped with "cannot create : Success" (a stale error).
    EXPECT_EXIT(
        {
            RtConfig c = *rt_config();
            c.profile = "";  // the command line and the defaults give none, a caller may
            rt_config_set(c);
            uint64_t w[2];
            account_uid(w);
            exit(0);
        },
        testing::ExitedWithCode(70),
                "FATAL: account: no profile folder is set \\(its name is empty\\)\n");
}

// A lost or emptied file: the one identity that names save folders is adopted, so the saves are
// found again; with two, none can be chosen: a new identity, and both folders are named.
struct Mend {
    const char* what;
    bool empty_file;                  // an empty account.uid (else none)
    std::vector<std::string> folders; // made under the profile folder
    std::string adopted;              // the identity taken, "" for a new one
    std::vector<std::string> left;    // folders logged as left behind
};

TEST_F(AccountFile, ALostFileAdoptsTheOneIdentityOfTheSaveFolders) {
    const Mend cases[] = {
        {"empty, one save folder", true, {"save/" + ID_A}, ID_A, {}},
        {"missing, a profile's save folder", false, {"saves/alt/save/" + ID_A}, ID_A, {}},
        {"the same identity in two profiles", true, {"save/" + ID_A, "saves/b/save/" + ID_A}, ID_A, {}},
        {"two identities", true, {"save/" + ID_A, "saves/b/save/" + ID_B}, "", {"save/" + ID_A, "saves/b/save/" + ID_B}},
        {"names that are no identity", true,
         {"save/" + std::string(32, '0'), "save/0123456789ABCDEF00000000000000a1", "save/0123456789abcdef00000000000000a",
          "save/0123456789abcdef00000000000000a1x", "saves/x/" + ID_A, "other/save/" + ID_B},
         "", {}},
    };
    for (const Mend& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        for (const std::string& f : c.folders) fs::create_directories(dir / f);
        // A file named like an identity is no save folder.
        write(dir / "save" / ("00000000000000000000000000000" "0c3"), "not a folder");
        const fs::path file = dir / "account.uid";
        if (c.empty_file) write(file, "");
        std::string want;
        if (!c.adopted.empty()) {
            want = "\\[host\\] account: " + file.string() + " was missing or empty; adopted the identity of the save folder " +
                   (dir / c.folders[0]).string() + "\nidentity " + c.adopted + "\n$";
        } else {
            want = "\\[host\\] account: new local account in " + file.string() + "\n";
            for (const std::string& l : c.left)
                want += "(.*\n)?\\[host\\] account: the save folder " + (dir / l).string() +
                        " belongs to another identity and is left behind\n";
            want += "(.*\n)?identity [0-9a-f]{32}\n$";
        }
        EXPECT_EXIT(print_identity(dir.string()), testing::ExitedWithCode(0), want);
        const std::string id = file_identity(file);
        if (!c.adopted.empty()) {
            EXPECT_EQ(id, c.adopted);
        } else {
            EXPECT_EQ(id.size(), 32u);
            EXPECT_NE(id, ID_A);
            EXPECT_NE(id, ID_B);
        }
    }
}

// ---- the overrides, in this process, on a profile folder of its own ----

class AccountCalls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path dir = own_temp_dir("kez-account-calls");
        fs::create_directories(dir);
        use_profile(dir.string());
    }
    static void TearDownTestSuite() { fs::remove_all(own_temp_dir("kez-account-calls")); }
    static UserHandle open_user() {
        UserHandle h{};
        EXPECT_EQ(call(OPEN, &h), 1u);
        return h;
    }
    static Uid local() {
        Uid u;
        account_uid(u.w);
        return u;
    }
};

TEST_F(AccountCalls, SixtyFourHandlesAtOnceAndACloseFreesOne) {
    EXPECT_EQ(call(INIT), 0u);
    const Uid me = local();
    std::vector<UserHandle> open;
    for (int i = 0; i < ACCOUNT_TOKENS; i++) {
        open.push_back(open_user());
        EXPECT_EQ(memcmp(&open.back().uid, &me, 16), 0);
        if (i) {
            EXPECT_GT(open[i].token, open[i - 1].token);
        }
    }
    UserHandle h;
    memset(&h, 0xAB, sizeof h);
    EXPECT_EQ(call(OPEN, &h), 0u) << "the 65th";
    EXPECT_EQ(h.token, 0xABABABABABABABABull) << "a refused handle is not written";

    EXPECT_EQ(call(CLOSE, &open[10]), 0u);
    Uid id{};
    EXPECT_EQ(call(USER_ID, &id, &open[10]), ACCOUNT_NO_USER) << "a closed handle";
    const UserHandle again = open_user();
    EXPECT_GT(again.token, open.back().token) << "tokens are never reused";
    EXPECT_EQ(call(OPEN, &h), 0u);

    open[10] = again;
    for (const UserHandle& u : open) EXPECT_EQ(call(CLOSE, &u), 0u);
}

TEST_F(AccountCalls, OnlyTheLocalUserIsAnswered) {
    const Uid me = local();
    const UserHandle mine = open_user();
    Uid other = me;
    other.w[1] ^= 1;
    const UserHandle foreign{other, mine.token};
    UserHandle unopened = mine;
    unopened.token = 0;

    struct IdCase {
        const char* what;
        Uid* out;
        const UserHandle* h;
        uint64_t want;
    };
    Uid got{};
    const IdCase ids[] = {
        {"local, open", &got, &mine, 0},
        {"another identity", &got, &foreign, ACCOUNT_NO_USER},
        {"token 0", &got, &unopened, ACCOUNT_NO_USER},
        {"no output", nullptr, &mine, ACCOUNT_NO_USER},
        {"no handle", &got, nullptr, ACCOUNT_NO_USER},
    };
    for (const IdCase& c : ids) {
        got = Uid{};
        EXPECT_EQ(call(USER_ID, c.out, c.h), c.want) << c.what;
        const Uid want = c.want == 0 && c.out ? me : Uid{};
        EXPECT_EQ(memcmp(&got, &want, 16), 0) << c.what;
    }

    struct UidCase {
        const char* what;
        bool give_out;
        const Uid* uid;
        uint64_t want;
        uint8_t exists;  // GetUserExistence's answer when it answers
    };
    const UidCase uids[] = {
        {"local", true, &me, 0, 1},
        {"another", true, &other, ACCOUNT_NO_USER, 0},
        {"no uid", true, nullptr, ACCOUNT_NO_USER, 0xAA},
        {"no output", false, &me, ACCOUNT_NO_USER, 0xAA},
    };
    for (const UidCase& c : uids) {
        SCOPED_TRACE(c.what);
        uint8_t exists = 0xAA;
        const uint64_t want_exist = c.give_out && c.uid ? 0 : ACCOUNT_NO_USER;
        EXPECT_EQ(call(EXISTS, c.give_out ? &exists : nullptr, c.uid), want_exist);
        EXPECT_EQ(exists, c.exists);

        char name[ACCOUNT_NICKNAME_SIZE + 1];
        memset(name, 0xAA, sizeof name);
        EXPECT_EQ(call(NICKNAME, c.give_out ? name : nullptr, c.uid), c.want);
        char want[ACCOUNT_NICKNAME_SIZE + 1];
        memset(want, 0xAA, sizeof want);
        if (c.want == 0) {
            memset(want, 0, ACCOUNT_NICKNAME_SIZE);
            memcpy(want, "Local", 5);
        }
        EXPECT_EQ(memcmp(name, want, sizeof want), 0) << "33 bytes, zero-filled, and nothing after them";
    }
    EXPECT_EQ(call(CLOSE, &mine), 0u);
}

TEST_F(AccountCalls, MisuseOfHandlesStops) {
    const UserHandle mine = open_user();
    UserHandle foreign = mine;
    foreign.uid.w[0] ^= 1;
    UserHandle closed = open_user();
    EXPECT_EQ(call(CLOSE, &closed), 0u);
    UserHandle zero = mine;
    zero.token = 0;
    struct Case {
        const char* sym;
        const UserHandle* h;
        const char* fatal;
    };
    const Case cases[] = {
        {OPEN, nullptr, "FATAL: nn::account::TryOpenPreselectedUser: null handle"},
        {CLOSE, nullptr, "FATAL: nn::account::CloseUser: not an open user handle"},
        {CLOSE, &foreign, "FATAL: nn::account::CloseUser: not an open user handle"},
        {CLOSE, &closed, "FATAL: nn::account::CloseUser: not an open user handle"},
        {CLOSE, &zero, "FATAL: nn::account::CloseUser: not an open user handle"},
    };
    for (const Case& c : cases) EXPECT_EXIT(call(c.sym, c.h), testing::ExitedWithCode(70), c.fatal);
    EXPECT_EQ(call(CLOSE, &mine), 0u) << "the handle survived the refusals";
}

// Every row demangles to the SDK function it stands for.
TEST(AccountRows, ManglingsNameTheSdkFunctions) {
    const std::pair<const char*, const char*> rows[] = {
        {INIT, "nn::account::Initialize()"},
        {OPEN, "nn::account::TryOpenPreselectedUser(nn::account::UserHandle*)"},
        {CLOSE, "nn::account::CloseUser(nn::account::UserHandle const&)"},
        {USER_ID, "nn::account::GetUserId(nn::account::Uid*, nn::account::UserHandle const&)"},
        {EXISTS, "nn::account::GetUserExistence(bool*, nn::account::Uid const&)"},
        {NICKNAME, "nn::account::GetNickname(nn::account::Nickname*, nn::account::Uid const&)"},
    };
    for (const auto& [mangled, sig] : rows) expect_override_row(mangled, sig);
}

}  // namespace
