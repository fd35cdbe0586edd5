// The guest's side of IPC for the tests: a register record with its own message buffer, and
// requests sent through the IPC supervisor calls as the game's SDK sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cpu.h"
#include "core/ipc.h"
#include "core/ipc_encode.h"
#include "core/kernel.h"

struct IpcClient {
    alignas(64) Cpu cpu{};
    alignas(16) uint8_t tls[1536]{};  // the thread-local region; its first 256 bytes are the message
    IpcEncReply reply{};

    IpcClient() {
        cpu.excl_addr = CPU_NO_EXCL;
        cpu.tpidrro = (uint64_t)(uintptr_t)tls;
    }

    uint64_t svc(uint32_t imm) {
        if (!ipc_svc(&cpu, imm)) ADD_FAILURE() << "ipc_svc declined " << imm;
        return cpu.x[0];
    }

    // ConnectToNamedPort; the session handle, 0 on failure.
    uint32_t connect(const char* name) {
        cpu.x[1] = (uint64_t)(uintptr_t)name;
        return svc(0x1F) == 0 ? (uint32_t)cpu.x[1] : 0;
    }

    // Sends r on handle h with SendSyncRequest; x0 of the call. The reply is in `reply` when the
    // message was a request (TIPC replies are read as such).
    uint64_t send(uint32_t h, const IpcEncRequest& r) {
        if (ipc_enc_request(&r, tls) == 0) ADD_FAILURE() << "request does not fit";
        cpu.x[0] = h;
        const uint64_t rc = svc(0x21);
        if (rc == 0 && r.type != 2 && r.type != 15) {
            EXPECT_EQ(0, ipc_enc_reply(tls, r.type >= 16, &reply)) << "malformed reply";
        }
        return rc;
    }

    // A CMIF request (type 4) of command cmd with the given argument bytes.
    uint64_t cmif(uint32_t h, unsigned cmd, const void* data = nullptr, uint32_t size = 0) {
        IpcEncRequest r{};
        r.type = 4;
        r.cmd = cmd;
        r.data = data;
        r.data_size = size;
        return send(h, r);
    }

    // GetService of the service manager, as a CMIF or TIPC request; the move handle or 0.
    uint32_t get_service(uint32_t sm, const char* name, bool tipc = false) {
        char n[8] = {};
        memcpy(n, name, strnlen(name, 8));
        IpcEncRequest r{};
        r.type = tipc ? 16 + 1 : 4;
        r.cmd = 1;
        r.data = n;
        r.data_size = 8;
        if (send(sm, r) != 0 || reply.result != 0 || reply.nmove != 1) return 0;
        return reply.move[0];
    }

    // The reply's data as a value.
    template <typename T>
    T out(uint32_t off = 0) const {
        T v;
        memcpy(&v, reply.data + off, sizeof v);
        return v;
    }

    uint64_t close(uint32_t h) {
        cpu.x[0] = h;
        if (!kern_svc(&cpu, 0x16)) ADD_FAILURE() << "CloseHandle not served";
        return cpu.x[0];
    }
};

// The session behind a handle, or null.
inline IpcSession* ipc_session_of(uint32_t h) { return (IpcSession*)kern_handle_get(h, KERN_SESSION); }
