// The sample game's local-play scenarios, one per instance on 127.0.0.1 with the same
// KEZ_LDN_PORT: the host creates a network, binds game port 7000 and echoes the first datagram it
// receives, then waits for the station to leave; the station scans, connects, binds 7000, sends to
// 10.114.0.1:7000, polls, receives the echo from 10.114.0.1:7000 and disconnects. Every call goes
// through an import slot of the main module, bound to the runtime's overrides; every wait is
// bounded.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_LDN_HOST = 80, SCN_LDN_STATION = 81 };

#define SAMPLE_LDN_IMPORTS(X)                                                                                         \
    X(LDN_INIT, "_ZN2nn3ldn10InitializeEv")                                                                          \
    X(LDN_FINI, "_ZN2nn3ldn8FinalizeEv")                                                                             \
    X(LDN_OPEN_AP, "_ZN2nn3ldn15OpenAccessPointEv")                                                                  \
    X(LDN_CLOSE_AP, "_ZN2nn3ldn16CloseAccessPointEv")                                                                \
    X(LDN_CREATE, "_ZN2nn3ldn13CreateNetworkERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_10UserConfigE")   \
    X(LDN_DESTROY, "_ZN2nn3ldn14DestroyNetworkEv")                                                                   \
    X(LDN_OPEN_STATION, "_ZN2nn3ldn11OpenStationEv")                                                                 \
    X(LDN_CLOSE_STATION, "_ZN2nn3ldn12CloseStationEv")                                                               \
    X(LDN_SCAN, "_ZN2nn3ldn4ScanEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi")                                        \
    X(LDN_CONNECT,                                                                                                    \
      "_ZN2nn3ldn7ConnectERKNS0_11NetworkInfoERKNS0_14SecurityConfigERKNS0_10UserConfigEiNS0_13ConnectOptionE")     \
    X(LDN_DISCONNECT, "_ZN2nn3ldn10DisconnectEv")                                                                    \
    X(LDN_NET_INFO, "_ZN2nn3ldn14GetNetworkInfoEPNS0_11NetworkInfoE")                                                \
    X(SK_SOCKET, "_ZN2nn6socket6SocketEiii")                                                                         \
    X(SK_BIND, "_ZN2nn6socket4BindEiPK8sockaddrj")                                                                   \
    X(SK_SENDTO, "_ZN2nn6socket6SendToEiPKvmiPK8sockaddrj")                                                          \
    X(SK_RECVFROM, "_ZN2nn6socket8RecvFromEiPvmiP8sockaddrPj")                                                       \
    X(SK_POLL, "_ZN2nn6socket4PollEP6pollfdmi")                                                                      \
    X(SK_CLOSE, "_ZN2nn6socket5CloseEi")

#define SAMPLE_LDN_ID(id, sym) id,
enum : uint32_t { SAMPLE_LDN_IMPORTS(SAMPLE_LDN_ID) LDN_IMPORT_COUNT };
#undef SAMPLE_LDN_ID

#define SAMPLE_LDN_SYM(id, sym) sym,
inline constexpr const char* LDN_IMPORT_NAMES[] = {SAMPLE_LDN_IMPORTS(SAMPLE_LDN_SYM)};
#undef SAMPLE_LDN_SYM

// The import slots (u64 each, GLOB_DAT) in the main module's data.
inline constexpr uint64_t SAMPLE_MAIN_LDN_SLOTS_OFF = SAMPLE_DATA_OFF + 0xB000;
// The scenarios' records in the heap, from the heap base.
inline constexpr uint64_t LDN_SCN_AT = 0x1F0000;

// Steps that did not go as planned, as the scenario's result.
enum : uint32_t {
    LDN_STEP_INIT = 1,
    LDN_STEP_NETWORK,  // open and create, or scan and connect
    LDN_STEP_SOCKET,
    LDN_STEP_DATAGRAM,  // nothing arrived in time, or not what was sent
    LDN_STEP_SOURCE,    // the echo came from elsewhere than 10.114.0.1:7000
    LDN_STEP_LEAVE,     // the host never saw the station leave
    LDN_STEP_CLOSE,
};

uint64_t sample_ldn_scenario(Cpu* c, uint64_t base, uint32_t which);
