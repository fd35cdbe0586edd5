// The client's side of the message format: writes a request into a 256-byte message buffer and
// reads a reply out of one, as the game's SDK does. Used by tests and by the sample game's
// translated code, so it is header-only and needs nothing but the standard library.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/ipc.h"

// A request to encode. Type 4 is a CMIF request, 5 a control request, 16 + n a TIPC request of
// command n (cmd is then ignored), 2 or 15 a close. A/B/W descriptors carry their mode in index.
struct IpcEncRequest {
    unsigned type;
    unsigned cmd;
    int send_pid;
    uint64_t pid;
    uint32_t copy[IPC_MAX_HANDLES];
    uint32_t move[IPC_MAX_HANDLES];
    unsigned ncopy, nmove;
    IpcBuffer x[IPC_MAX_BUFFERS], a[IPC_MAX_BUFFERS], b[IPC_MAX_BUFFERS], w[IPC_MAX_BUFFERS],
        c[IPC_MAX_BUFFERS];
    unsigned nx, na, nb, nw, nc;
    const void* data;  // the command's arguments
    uint32_t data_size;
};

// What a reply holds. For CMIF replies data_size is what the raw-data count leaves after the
// header, which may run past the handler's data: callers read only what the command answers.
struct IpcEncReply {
    uint32_t result;
    const uint8_t* data;
    uint32_t data_size;
    uint32_t copy[IPC_MAX_HANDLES];
    uint32_t move[IPC_MAX_HANDLES];
    unsigned ncopy, nmove;
    IpcBuffer x[IPC_MAX_BUFFERS];
    unsigned nx;
};

inline void ipc_enc_wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline uint32_t ipc_enc_rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Writes r into msg (256 bytes, cleared first); the number of bytes used, 0 when it does not fit
// or breaks a limit.
inline uint32_t ipc_enc_request(const IpcEncRequest* r, uint8_t* msg) {
    if (r->nx > IPC_MAX_BUFFERS || r->na > IPC_MAX_BUFFERS || r->nb > IPC_MAX_BUFFERS ||
        r->nw > IPC_MAX_BUFFERS || r->nc > IPC_MAX_BUFFERS || r->ncopy > IPC_MAX_HANDLES ||
        r->nmove > IPC_MAX_HANDLES || r->type > 0xFFFF)
        return 0;
    const bool cmif = r->type >= 4 && r->type <= 7;
    const bool special = r->send_pid || r->ncopy || r->nmove;
    uint32_t raw_start = 8 + (special ? 4 : 0) + (r->send_pid ? 8 : 0) + 4 * (r->ncopy + r->nmove) +
                         8 * r->nx + 12 * (r->na + r->nb + r->nw);
    uint32_t payload = raw_start, raw_bytes = r->data_size;
    if (cmif) {
        payload = (raw_start + 15) & ~15u;
        raw_bytes = payload - raw_start + 16 + r->data_size;
    }
    const uint32_t raw_words = (raw_bytes + 3) / 4;
    const uint32_t end = raw_start + 4 * raw_words + 8 * r->nc;
    if (end > IPC_MSG_SIZE) return 0;

    memset(msg, 0, IPC_MSG_SIZE);
    const unsigned cmode = r->nc == 0 ? 0 : r->nc == 1 ? 2 : r->nc + 2;
    ipc_enc_wr32(msg, r->type | r->nx << 16 | r->na << 20 | r->nb << 24 | r->nw << 28);
    ipc_enc_wr32(msg + 4, raw_words | cmode << 10 | (special ? 0x80000000u : 0));
    uint32_t off = 8;
    if (special) {
        ipc_enc_wr32(msg + 8, (r->send_pid ? 1 : 0) | r->ncopy << 1 | r->nmove << 5);
        off = 12;
        if (r->send_pid) {
            ipc_enc_wr32(msg + off, (uint32_t)r->pid);
            ipc_enc_wr32(msg + off + 4, (uint32_t)(r->pid >> 32));
            off += 8;
        }
        for (unsigned i = 0; i < r->ncopy; i++, off += 4) ipc_enc_wr32(msg + off, r->copy[i]);
        for (unsigned i = 0; i < r->nmove; i++, off += 4) ipc_enc_wr32(msg + off, r->move[i]);
    }
    for (unsigned i = 0; i < r->nx; i++, off += 8) {
        const IpcBuffer& b = r->x[i];
        ipc_enc_wr32(msg + off, (b.index & 0x3F) | (uint32_t)((b.addr >> 36) & 0x3F) << 6 |
                                    (uint32_t)((b.addr >> 32) & 0xF) << 12 |
                                    (uint32_t)(b.size & 0xFFFF) << 16);
        ipc_enc_wr32(msg + off + 4, (uint32_t)b.addr);
    }
    const IpcBuffer* lists[3] = {r->a, r->b, r->w};
    const unsigned counts[3] = {r->na, r->nb, r->nw};
    for (int l = 0; l < 3; l++) {
        for (unsigned i = 0; i < counts[l]; i++, off += 12) {
            const IpcBuffer& b = lists[l][i];
            ipc_enc_wr32(msg + off, (uint32_t)b.size);
            ipc_enc_wr32(msg + off + 4, (uint32_t)b.addr);
            ipc_enc_wr32(msg + off + 8, (b.index & 3) | (uint32_t)((b.addr >> 36) & 0x3FFFFF) << 2 |
                                            (uint32_t)((b.size >> 32) & 0xF) << 24 |
                                            (uint32_t)((b.addr >> 32) & 0xF) << 28);
        }
    }
    if (cmif) {
        ipc_enc_wr32(msg + payload, IPC_MAGIC_SFCI);
        ipc_enc_wr32(msg + payload + 8, r->cmd);
        payload += 16;
    }
    if (r->data_size) memcpy(msg + payload, r->data, r->data_size);
    off = raw_start + 4 * raw_words;
    for (unsigned i = 0; i < r->nc; i++, off += 8) {
        const IpcBuffer& b = r->c[i];
        ipc_enc_wr32(msg + off, (uint32_t)b.addr);
        ipc_enc_wr32(msg + off + 4, (uint32_t)((b.addr >> 32) & 0xFFFF) | (uint32_t)(b.size & 0xFFFF) << 16);
    }
    return end;
}

// Reads a reply (CMIF, or TIPC when tipc is set) out of msg; 0 when it is well formed, -1 when
// it is not (a type other than 0, counts beyond the limits, a bad magic or a layout past 256).
inline int ipc_enc_reply(const uint8_t* msg, int tipc, IpcEncReply* out) {
    memset(out, 0, sizeof *out);
    const uint32_t h0 = ipc_enc_rd32(msg), h1 = ipc_enc_rd32(msg + 4);
    if ((h0 & 0xFFFF) != 0 || (h0 >> 20) != 0) return -1;
    out->nx = (h0 >> 16) & 15;
    if (out->nx > IPC_MAX_BUFFERS) return -1;
    uint32_t off = 8;
    if (h1 & 0x80000000u) {
        const uint32_t sp = ipc_enc_rd32(msg + 8);
        out->ncopy = (sp >> 1) & 15;
        out->nmove = (sp >> 5) & 15;
        if ((sp & 1) || out->ncopy > IPC_MAX_HANDLES || out->nmove > IPC_MAX_HANDLES) return -1;
        off = 12;
    }
    if (off + 4 * (out->ncopy + out->nmove) + 8 * out->nx > IPC_MSG_SIZE) return -1;
    for (unsigned i = 0; i < out->ncopy; i++, off += 4) out->copy[i] = ipc_enc_rd32(msg + off);
    for (unsigned i = 0; i < out->nmove; i++, off += 4) out->move[i] = ipc_enc_rd32(msg + off);
    for (unsigned i = 0; i < out->nx; i++, off += 8) {
        const uint32_t w0 = ipc_enc_rd32(msg + off), w1 = ipc_enc_rd32(msg + off + 4);
        out->x[i].index = w0 & 0x3F;
        out->x[i].addr = (uint64_t)w1 | (uint64_t)((w0 >> 12) & 0xF) << 32 |
                         (uint64_t)((w0 >> 6) & 0x3F) << 36;
        out->x[i].size = w0 >> 16;
    }
    uint32_t raw_end = off + 4 * (h1 & 0x3FF);
    if (raw_end > IPC_MSG_SIZE) raw_end = IPC_MSG_SIZE;
    uint32_t data = off;
    if (tipc) {
        if (off + 4 > IPC_MSG_SIZE) return -1;
        out->result = ipc_enc_rd32(msg + off);
        data = off + 4;
    } else {
        const uint32_t hdr = (off + 15) & ~15u;
        if (hdr + 16 > IPC_MSG_SIZE || ipc_enc_rd32(msg + hdr) != IPC_MAGIC_SFCO) return -1;
        out->result = ipc_enc_rd32(msg + hdr + 8);
        data = hdr + 16;
    }
    out->data = msg + data;
    out->data_size = raw_end > data ? raw_end - data : 0;
    return 0;
}
