// The local account: the one console user of every run, whose identity is made once at random,
// kept as "account.uid" in the profile folder and names the save folders, and the SDK overrides
// of nn::account that answer for that user.
#pragma once

#include <cstdint>

// Account calls with a wrong or missing user (module 103, description 62).
inline constexpr uint32_t ACCOUNT_NO_USER = 0x7C67;
// User handles that can be open at once.
inline constexpr int ACCOUNT_TOKENS = 64;

// nn::account::Uid: word 0 is the first 8 bytes of "account.uid". All zero is no identity.
struct Uid {
    uint64_t w[2];
};
static_assert(sizeof(Uid) == 16);

// nn::account::UserHandle as the game keeps it.
struct UserHandle {
    Uid uid;
    uint64_t token;
};
static_assert(sizeof(UserHandle) == 24);

// nn::account::Nickname.
inline constexpr int ACCOUNT_NICKNAME_SIZE = 33;

// The identity's two words (out[0] = word 0), loaded (or made) on first use.
void account_uid(uint64_t* out);
