// IPC with the two services the game still reaches through the console's message passing
// ("audren:u" and "nfp:user"): sessions as kernel handles, the message format in the thread's
// 256-byte message buffer (HIPC with CMIF or TIPC payloads), the named port "sm:" and its service
// manager, and transfer memory. There are no other processes: every request is served at once on
// the calling guest thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/rows.h"
#include "core/cpu.h"

// The message buffer: the first 256 bytes of the thread-local region, or the user buffer.
inline constexpr uint32_t IPC_MSG_SIZE = 256;
// Most descriptors of one list, and most handles of one kind, in a message.
inline constexpr unsigned IPC_MAX_BUFFERS = 8;
inline constexpr unsigned IPC_MAX_HANDLES = 8;
// Most bytes of reply data.
inline constexpr uint32_t IPC_MAX_DATA = 256;

inline constexpr uint32_t IPC_MAGIC_SFCI = 0x49434653;  // "SFCI", CMIF request header
inline constexpr uint32_t IPC_MAGIC_SFCO = 0x4F434653;  // "SFCO", CMIF reply header

struct IpcSession;
struct IpcRequest;
struct IpcResponse;

// Serves one request of a session.
typedef void (*IpcHandler)(IpcSession* s, const IpcRequest* rq, IpcResponse* rs);

// A service the manager "sm:" opens by name; each service module adds its row beside its handler:
//   RT_SERVICE("audren:u", audren_manager_handler);
// The name is at most 8 bytes and matched zero-padded on all 8, as the request carries it.
struct IpcServiceRow {
    const char* name;
    IpcHandler handler;
};
#define RT_SERVICE(name, handler) RT_ROW(kez_ipc_service, IpcServiceRow) = {name, handler}

// Shared by every handle of the session; freed when the last handle closes.
struct IpcSession {
    char name[32];
    IpcHandler handler;
    void* state;                 // owned by the service
    void (*close)(void* state);  // may be null
    volatile int32_t refs;       // open handles
};

struct IpcBuffer {
    uint64_t addr;   // guest address
    uint64_t size;
    unsigned index;  // send statics: the descriptor's index field; others: position in the list
};

// A parsed request; data points into the message buffer.
struct IpcRequest {
    unsigned type;  // message type
    unsigned cmd;   // command id
    int has_pid;
    uint64_t pid;
    uint32_t copy[IPC_MAX_HANDLES];
    uint32_t move[IPC_MAX_HANDLES];
    unsigned ncopy, nmove;
    IpcBuffer x[IPC_MAX_BUFFERS];  // send statics
    IpcBuffer a[IPC_MAX_BUFFERS];  // send buffers
    IpcBuffer b[IPC_MAX_BUFFERS];  // receive buffers
    IpcBuffer w[IPC_MAX_BUFFERS];  // exchange buffers
    IpcBuffer c[IPC_MAX_BUFFERS];  // receive statics
    unsigned nx, na, nb, nw, nc;
    const uint8_t* data;  // the command's arguments
    uint32_t data_size;
};

// A handler's answer; zeroed before the handler runs.
struct IpcResponse {
    uint32_t result;  // the service's own result, carried in the payload
    uint8_t data[IPC_MAX_DATA];
    uint32_t data_size;
    uint32_t copy[IPC_MAX_HANDLES];
    uint32_t move[IPC_MAX_HANDLES];
    unsigned ncopy, nmove;
    IpcBuffer xout[IPC_MAX_BUFFERS];  // send-static descriptors of the reply
    unsigned nxout;
};

// Behind a transfer-memory handle; freed when its handle and every hold are gone.
struct IpcTransferMemory {
    uint64_t addr;
    uint64_t size;
    uint32_t perm;
    volatile int32_t refs;  // the handle and the holds (kern_handle_hold)
};

// What a message asks for, by its type.
enum IpcMsgClass : int {
    IPC_MSG_CLOSE = 0,    // types 2 and 15: no reply
    IPC_MSG_CMIF = 1,     // types 4 and 6
    IPC_MSG_CONTROL = 2,  // types 5 and 7
    IPC_MSG_TIPC = 3,     // types 16 and above: the command is type - 16
    IPC_MSG_OTHER = 4,    // not served
};

// Parses the 256-byte message at msg into rq without reading outside it. For CMIF and control
// messages *magic receives the payload header's magic word (0 for the others). Returns the
// message's class, or -1 when the message does not fit its buffer or breaks a limit, with the
// reason (the text of the fatal stop) in why.
int ipc_parse(const uint8_t* msg, IpcRequest* rq, uint32_t* magic, char* why, size_t cap);
// Writes the reply of rs over the whole 256-byte buffer out, CMIF or TIPC. 0 when it fits; -1
// with the reason in why when it does not (out is then unspecified).
int ipc_reply_build(const IpcResponse* rs, int tipc, uint8_t* out, char* why, size_t cap);

// New session with one reference, returned as a session handle.
uint32_t ipc_session_new(const char* name, IpcHandler handler, void* state, void (*close)(void*));
// Called by the kernel after a session or transfer-memory handle was closed.
void ipc_handle_closed(int kind, void* obj);
// A client buffer as a host pointer; fatal when it is null with a size, wraps or ends above 2^39.
void* ipc_guest(uint64_t addr, uint64_t size);
// n payload bytes at off; fatal when they are not all inside the payload.
const void* ipc_arg(const IpcRequest* rq, uint32_t off, uint32_t n);
// Appends n bytes to the reply data; fatal past 256 bytes in all.
void ipc_out(IpcResponse* rs, const void* p, uint32_t n);
// The stop for commands a handler does not serve.
[[noreturn]] void ipc_unimplemented(IpcSession* s, const IpcRequest* rq);
// Writes the requesting guest code and its frame chain to the log; nothing outside a request.
void ipc_backtrace();
// The IPC supervisor calls; 0 when imm is not one of them.
int ipc_svc(Cpu* cpu, uint32_t imm);
