// Sessions, the serving of requests, the named port "sm:" with its service manager, and transfer
// memory. The message format itself is in ipc_msg.cpp.
#include "core/ipc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/crash.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "base/rows.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "core/svc.h"

// The anchor row: the table exists in every link, with or without a service.
RT_SERVICE(nullptr, nullptr);
RT_ROWS(kez_ipc_service, IpcServiceRow);

namespace {

// The Cpu record of the request being served on this thread, for backtraces.
thread_local Cpu* t_req;

constexpr uint64_t PAGE = 0x1000;


// A name out of guest bytes for a log line: up to the first NUL, at most n bytes.
void text_of(const void* p, size_t n, char* out, size_t cap) {
    size_t i = 0;
    const char* s = (const char*)p;
    for (; i < n && i + 1 < cap && s[i]; i++) out[i] = s[i];
    out[i] = 0;
}

// Control messages: cloning a session and the pointer-buffer size; domains are not served.
void control(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case 2:
    case 4:
        plat_inc32(&s->refs);
        rs->move[0] = kern_handle_new(KERN_SESSION, s);
        rs->nmove = 1;
        return;
    case 3: {
        const uint16_t size = 0x8000;
        ipc_out(rs, &size, 2);
        return;
    }
    default:
        ipc_backtrace();
        rt_fatal("ipc: %s control command %u is not implemented (domains are not served)", s->name, rq->cmd);
    }
}

void sm_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case 0:  // client registration
        return;
    case 1: {
        const char* name = (const char*)ipc_arg(rq, 0, 8);
        for (IpcServiceRow* sv = __start_kez_ipc_service; sv < __stop_kez_ipc_service; sv++) {
            if (!sv->name) continue;
            // Compared on all 8 bytes, the row's name zero-padded as the request's is.
            char want[8] = {};
            memcpy(want, sv->name, strnlen(sv->name, sizeof want));
            if (memcmp(name, want, 8) != 0) continue;
            char text[9];
            text_of(want, 8, text, sizeof text);
            rs->move[0] = ipc_session_new(text, sv->handler, nullptr, nullptr);
            rs->nmove = 1;
            rt_log("ipc: opened service %s", text);
            return;
        }
        char text[9];
        text_of(name, 8, text, sizeof text);
        fflush(stdout);
        ipc_backtrace();
        rt_fatal("sm: service \"%s\" is not implemented", text);
    }
    default:
        ipc_unimplemented(s, rq);
    }
}

// A request in the thread's message buffer, or in a user buffer (checked like a client buffer).
void serve(Cpu* cpu, uint32_t imm, uint32_t handle, uint64_t buf, uint64_t size, bool user) {
    // Held for the request: another thread may close the handle meanwhile.
    IpcSession* s = (IpcSession*)kern_handle_hold(handle, KERN_SESSION);
    if (!s) {
        rt_log("ipc: svc %#x on %#x, not a session handle", imm, handle);
        cpu->x[0] = KERN_ERR_HANDLE;
        return;
    }
    Cpu* saved = t_req;
    t_req = cpu;
    if (!buf || size < IPC_MSG_SIZE)
        rt_fatal("ipc: svc %#x message buffer %p size %#llx", imm, (void*)(uintptr_t)buf,
                 (unsigned long long)size);
    uint8_t* msg = user ? (uint8_t*)ipc_guest(buf, size) : (uint8_t*)(uintptr_t)buf;
    // The request is read from the user buffer and the reply written over it: a bad one would
    // fault in host code.
    if (user && !svc_guest_writable(buf, IPC_MSG_SIZE)) {
        ipc_backtrace();
        rt_fatal("SendSyncRequestWithUserBuffer: user buffer %#llx+%#x is not writable guest memory",
                 (unsigned long long)buf, IPC_MSG_SIZE);
    }

    // Served from a copy: the guest may change its buffer meanwhile, and a handler's nested
    // request reuses this thread's message buffer.
    uint8_t m[IPC_MSG_SIZE];
    memcpy(m, msg, IPC_MSG_SIZE);
    IpcRequest rq;
    uint32_t magic = 0;
    char why[160];
    const int cls = ipc_parse(m, &rq, &magic, why, sizeof why);
    if (cls < 0) {
        ipc_backtrace();
        rt_fatal("%s", why);
    }
    if (cls == IPC_MSG_CLOSE) {  // the guest closes the handle itself with CloseHandle
        t_req = saved;
        ipc_handle_closed(KERN_SESSION, s);
        cpu->x[0] = 0;
        return;
    }
    if (cls == IPC_MSG_OTHER) {
        fflush(stdout);
        char line[256];
        int n = snprintf(line, sizeof line, "ipc: %s message type %u:", s->name, rq.type);
        for (int i = 0; i < 16 && n > 0 && n < (int)sizeof line; i++) {
            uint32_t w;
            memcpy(&w, m + 4 * i, 4);
            n += snprintf(line + n, sizeof line - n, " %08x", w);
        }
        rt_logf("%s\n", line);
        ipc_backtrace();
        rt_fatal("ipc: %s message type %u is not implemented", s->name, rq.type);
    }
    if ((cls == IPC_MSG_CMIF || cls == IPC_MSG_CONTROL) && magic != IPC_MAGIC_SFCI) {
        ipc_backtrace();
        rt_fatal("ipc: %s: CMIF magic %#x (domain sessions are not served)", s->name, magic);
    }

    IpcResponse rs;
    memset(&rs, 0, sizeof rs);
    const char* kind = cls == IPC_MSG_TIPC ? "tipc" : cls == IPC_MSG_CONTROL ? "control" : "cmd";
    if (cls == IPC_MSG_CONTROL)
        control(s, &rq, &rs);
    else
        s->handler(s, &rq, &rs);

    if (rt_trace & RT_TRACE_IPC) {
        char where[256];
        rt_log("ipc: %s %s %u -> %#x (copy %u move %u) from %s", s->name, kind, rq.cmd, rs.result,
               rs.ncopy, rs.nmove, ldr_describe(cpu->x[30], where, sizeof where));
    }
    uint8_t out[IPC_MSG_SIZE];
    if (ipc_reply_build(&rs, cls == IPC_MSG_TIPC, out, why, sizeof why) < 0) rt_fatal("%s", why);
    memcpy(msg, out, IPC_MSG_SIZE);
    t_req = saved;
    ipc_handle_closed(KERN_SESSION, s);
    cpu->x[0] = 0;
}

void connect_to_named_port(Cpu* cpu) {
    const uint64_t addr = cpu->x[1];
    char name[13];
    size_t n = 0;
    for (; n < 12; n++) {
        const uint64_t a = addr + n;
        // Each page the name touches is checked before its first byte is read.
        if ((n == 0 || a % PAGE == 0) && (!a || a < addr || !mem_guest_readable(a, 1)))
            rt_fatal("ConnectToNamedPort: name at %#llx", (unsigned long long)addr);
        name[n] = *(const char*)(uintptr_t)a;
        if (!name[n]) break;
    }
    name[n] = 0;
    if (strcmp(name, "sm:") != 0) {
        Cpu* saved = t_req;
        t_req = cpu;
        ipc_backtrace();
        t_req = saved;
        rt_fatal("ConnectToNamedPort(\"%s\"): only sm: is served", name);
    }
    cpu->x[1] = ipc_session_new("sm:", sm_handler, nullptr, nullptr);
    cpu->x[0] = 0;
}

void create_transfer_memory(Cpu* cpu) {
    const uint64_t addr = cpu->x[1], size = cpu->x[2];
    const uint32_t perm = (uint32_t)cpu->x[3];
    if (addr % PAGE || addr + size < addr || addr + size > MEM_GUEST_END) {
        cpu->x[0] = MEM_ERR_ADDRESS;
        return;
    }
    if (size == 0 || size % PAGE) {
        cpu->x[0] = MEM_ERR_SIZE;
        return;
    }
    IpcTransferMemory* t = (IpcTransferMemory*)calloc(1, sizeof *t);
    if (!t) rt_fatal("ipc: transfer memory allocation");
    t->addr = addr;
    t->size = size;
    t->perm = perm;
    t->refs = 1;
    cpu->x[1] = kern_handle_new(KERN_TMEM, t);
    cpu->x[0] = 0;
}

}  // namespace

uint32_t ipc_session_new(const char* name, IpcHandler handler, void* state, void (*close)(void*)) {
    IpcSession* s = (IpcSession*)calloc(1, sizeof *s);
    if (!s) rt_fatal("ipc: session allocation");
    snprintf(s->name, sizeof s->name, "%s", name ? name : "");
    s->handler = handler;
    s->state = state;
    s->close = close;
    s->refs = 1;
    return kern_handle_new(KERN_SESSION, s);
}

void ipc_handle_closed(int kind, void* obj) {
    if (kind == KERN_TMEM) {
        if (plat_dec32(&((IpcTransferMemory*)obj)->refs) <= 0) free(obj);
        return;
    }
    if (kind != KERN_SESSION) rt_fatal("ipc_handle_closed: handle kind %d", kind);
    IpcSession* s = (IpcSession*)obj;
    if (plat_dec32(&s->refs) != 0) return;
    if (rt_trace & RT_TRACE_IPC) rt_log("ipc: %s closed", s->name);
    if (s->close) s->close(s->state);
    free(s);
}

void* ipc_guest(uint64_t addr, uint64_t size) {
    if (size == 0 || (addr && addr + size >= addr && addr + size <= MEM_GUEST_END))
        return (void*)(uintptr_t)addr;
    ipc_backtrace();
    rt_fatal("ipc: client buffer %#llx+%#llx", (unsigned long long)addr, (unsigned long long)size);
}

const void* ipc_arg(const IpcRequest* rq, uint32_t off, uint32_t n) {
    if ((uint64_t)off + n <= rq->data_size) return rq->data + off;
    ipc_backtrace();
    rt_fatal("ipc: command %u argument %u+%u beyond %u bytes", rq->cmd, off, n, rq->data_size);
}

void ipc_out(IpcResponse* rs, const void* p, uint32_t n) {
    if (rs->data_size > IPC_MAX_DATA || n > IPC_MAX_DATA - rs->data_size)
        rt_fatal("ipc: response larger than %u bytes", IPC_MAX_DATA);
    memcpy(rs->data + rs->data_size, p, n);
    rs->data_size += n;
}

void ipc_unimplemented(IpcSession* s, const IpcRequest* rq) {
    fflush(stdout);
    rt_logf("ipc: %s command %u (type %u, data %u bytes, x%u a%u b%u w%u c%u, copy %u move %u)\n", s->name,
            rq->cmd, rq->type, rq->data_size, rq->nx, rq->na, rq->nb, rq->nw, rq->nc, rq->ncopy, rq->nmove);
    ipc_backtrace();
    rt_fatal("ipc: %s command %u is not implemented", s->name, rq->cmd);
}

void ipc_backtrace() {
    const Cpu* c = t_req;
    if (!c) return;
    char where[256];
    rt_logf("  ipc request from %s\n", ldr_describe(c->x[30], where, sizeof where));
    uint64_t ret[23];
    const int n = crash_guest_frames(c->x[29], ret, 23);
    for (int i = 0; i < n; i++) rt_logf("  guest frame %2d: %s\n", i, ldr_describe(ret[i], where, sizeof where));
}

int ipc_svc(Cpu* cpu, uint32_t imm) {
    switch (imm) {
    case 0x15:
        create_transfer_memory(cpu);
        return 1;
    case 0x1F:
        connect_to_named_port(cpu);
        return 1;
    case 0x21:
        serve(cpu, imm, (uint32_t)cpu->x[0], cpu->tpidrro, IPC_MSG_SIZE, false);
        return 1;
    case 0x22:
        serve(cpu, imm, (uint32_t)cpu->x[2], cpu->x[0], cpu->x[1], true);
        return 1;
    default:
        return 0;
    }
}
