// The cheats on a bitfield of the child's own (unlock_util.h): which bytes
// each cheat touches, the snapshot they go back to, and a game thread changing other bits of the
// same bytes while the cheats switch on and off. Using a cheat marks the save profile, which
// starts the save storage once per process, so every case runs in a forked child.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/cfg.h"
#include "services/achievements.h"
#include "services/cheats.h"
#include "platform/platform.h"
#include "save_util.h"
#include "unlock_util.h"

namespace {

uint8_t* g_bits;

// The child's bitfield, filled with the byte; a failure ends the child.
void use_own_bits(uint8_t fill) {
    g_bits = unlock_test_bits();
    if (!g_bits) {
        fprintf(stderr, "FAIL no reservation\n");
        _exit(1);
    }
    memset(g_bits, fill, UNLOCK_BYTES);
}

bool bit(uint32_t n) { return (__atomic_load_n(&g_bits[n / 8], __ATOMIC_RELAXED) & (0x80u >> (n % 8))) != 0; }

void set(const char* key, int on) { cfg_set(key, on ? "1" : "0"); }

#define CHECK(cond, what)                                          \
    do {                                                           \
        if (!(cond)) fprintf(stderr, "FAIL %s\n", std::string(what).c_str()); \
    } while (0)

void expect_clean(const SaveChild& r) {
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
}

// Each cheat sets only its category: the modes' bits lie in bytes 672, 673, 674 and 714.
TEST(CheatBits, EachCheatSetsItsCategoryAndNothingElse) {
    struct Case {
        int cheat;
        std::vector<std::pair<uint32_t, uint8_t>> masks;  // byte, mask set
    };
    const Case cases[] = {
        {CHEAT_MODES, {{672, 0xC0}, {673, 0x01}, {674, 0xFC}, {714, 0x02}}},
        {CHEAT_COURTS, {{698, 0xFF}, {699, 0xFF}, {700, 0xC0}}},
        {CHEAT_CHARS, {{680, 0xFF}, {681, 0xFF}, {682, 0xFF}, {683, 0xFF}, {684, 0xFF}, {685, 0xC0}}},
    };
    for (const Case& c : cases) {
        const SaveChild r = save_in_child(save_profile("each"), [&] {
            use_own_bits(0);
            set(kCheatKeys[c.cheat], 1);
            cheats_tick();
            uint8_t want[UNLOCK_BYTES] = {};
            for (auto [byte, mask] : c.masks) want[byte] = mask;
            for (uint32_t i = 0; i < UNLOCK_BYTES; ++i) CHECK(g_bits[i] == want[i], "byte " + std::to_string(i));
        });
        expect_clean(r);
        EXPECT_NE(r.log.find(std::string("cheats: ") + kCheatKeys[c.cheat] + " -> on\n"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("achievements: switched to casual (Cheats enabled)"), std::string::npos) << r.log;
    }
}

// Turning a cheat off puts back the snapshot's bits, also those the game set itself meanwhile; a
// snapshot taken before the save loaded is empty, so off clears the category.
TEST(CheatBits, OffRestoresTheSnapshotOfTheFirstWritableFrame) {
    const SaveChild r = save_in_child(save_profile("restore"), [] {
        use_own_bits(0);
        cheats_tick();  // the snapshot: nothing set yet
        for (uint32_t n = 5632; n <= 5678; n += 2) g_bits[n / 8] |= (uint8_t)(0x80u >> (n % 8));
        g_bits[5600 / 8] |= 0x80u >> (5600 % 8);  // a court: not the rackets' business
        set("CHEAT_UNLOCK_RACKETS", 1);
        cheats_tick();
        for (uint32_t n = 5632; n <= 5678; ++n) CHECK(bit(n), "on " + std::to_string(n));
        set("CHEAT_UNLOCK_RACKETS", 0);
        cheats_tick();
        for (uint32_t n = 5632; n <= 5678; ++n) CHECK(!bit(n), "off " + std::to_string(n));
        CHECK(bit(5600), "the court stays");
        CHECK(bit(5631) == false && bit(5679) == false, "neighbours untouched");
    });
    expect_clean(r);
}

// A cheat switched on and off between two frames is never seen; cheats_set_all writes all five.
TEST(CheatBits, OnAndOffBetweenFramesAndSetAll) {
    const SaveChild r = save_in_child(save_profile("between"), [] {
        use_own_bits(0x5A);
        cheats_tick();
        set("CHEAT_UNLOCK_MODES", 1);
        set("CHEAT_UNLOCK_MODES", 0);
        cheats_tick();
        for (uint32_t i = 0; i < UNLOCK_BYTES; ++i) CHECK(g_bits[i] == 0x5A, "byte " + std::to_string(i));
        CHECK(cheats_available() == 1, "available");
        cheats_set_all(1);
        for (const char* key : kCheatKeys) CHECK(strcmp(cfg_get(key), "1") == 0, key);
        cheats_set_all(0);
        for (const char* key : kCheatKeys) CHECK(strcmp(cfg_get(key), "0") == 0, key);
        g_unlock_data.size = UNLOCK_BYTES + 1;  // a record the cheats cannot trust
        CHECK(cheats_available() == 0, "unavailable");
    });
    expect_clean(r);
    EXPECT_EQ(r.log.find("cheats: KEZ_CHEAT_UNLOCK_MODES"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("switched to casual"), std::string::npos) << r.log;
}

// A game thread keeps setting and clearing the other bits of the modes' bytes with atomic
// operations while the cheat switches on and off every frame: none of its changes is lost, and
// the cheat's own bits end as the snapshot had them.
TEST(CheatBits, TheGamesOwnChangesToOtherBitsOfTheSameBytesSurvive) {
    const SaveChild r = save_in_child(save_profile("race"), [] {
        use_own_bits(0);
        uint8_t* const bits = g_bits;
        const uint32_t bytes[] = {672, 673, 674, 714};
        const uint8_t cheat[] = {0xC0, 0x01, 0xFC, 0x02};
        cheats_tick();
        int stop = 0;
        long lost = 0;
        std::thread game([&] {
            // Only this thread writes the other bits, so after each of its writes they must read
            // back as it left them; a cheat write from a stale copy of the byte would undo one.
            for (uint32_t round = 0; !__atomic_load_n(&stop, __ATOMIC_RELAXED) || round < 20000; ++round)
                for (int i = 0; i < 4; ++i) {
                    uint8_t* p = &bits[bytes[i]];
                    const uint8_t other = (uint8_t)~cheat[i];
                    __atomic_fetch_and(p, (uint8_t)~other, __ATOMIC_RELAXED);
                    lost += (__atomic_load_n(p, __ATOMIC_RELAXED) & other) != 0;
                    __atomic_fetch_or(p, other, __ATOMIC_RELAXED);
                    lost += (__atomic_load_n(p, __ATOMIC_RELAXED) & other) != other;
                }
        });
        for (int frame = 0; frame < 20000; ++frame) {
            set("CHEAT_UNLOCK_MODES", frame % 2 == 0);
            cheats_tick();
        }
        __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
        game.join();
        CHECK(lost == 0, "the game's own changes lost: " + std::to_string(lost));
        set("CHEAT_UNLOCK_MODES", 0);
        cheats_tick();
        for (int i = 0; i < 4; ++i)
            CHECK(bits[bytes[i]] == (uint8_t)~cheat[i], "byte " + std::to_string(bytes[i]) + " is " +
                                                            std::to_string(bits[bytes[i]]));
    });
    expect_clean(r);
}

// The present thread runs both hooks every picture: neither reads the OS's list of mappings (a
// file read that takes milliseconds under load), whether the bitfield lies in a reservation, as
// guest memory does, or in host memory outside them (the sample game's address is outside), which
// the hooks leave alone: it is not the game's.
TEST(CheatBits, APictureOfBothHooksNeverReadsTheMapsList) {
    for (const bool reserved : {true, false}) {
        const SaveChild r = save_in_child(save_profile(reserved ? "maps-res" : "maps-host"), [reserved] {
            use_own_bits(0);
            if (!reserved) {
                g_bits = (uint8_t*)plat_mem_alloc(UNLOCK_BYTES);
                CHECK(g_bits != nullptr, "host memory");
                if (!g_bits) return;
                g_unlock_data.addr = (uint64_t)(uintptr_t)g_bits;
            }
            const uint64_t before = plat_mem_maps_reads();
            for (int frame = 0; frame < 4; ++frame) {
                set("CHEAT_UNLOCK_MODES", frame >= 2);
                cheats_tick();
                achievements_tick();
            }
            CHECK(plat_mem_maps_reads() == before,
                  "maps reads in 4 pictures: " + std::to_string(plat_mem_maps_reads() - before));
            CHECK(cheats_available() == (reserved ? 1 : 0), "available");
            CHECK(g_bits[672] == (reserved ? 0xC0 : 0), "the modes' first byte is " + std::to_string(g_bits[672]));
        });
        expect_clean(r);
    }
}

}  // namespace
