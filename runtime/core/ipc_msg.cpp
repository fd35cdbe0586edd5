// The console's message format: parsing a request out of the 256-byte message buffer and writing
// a reply into it. Requests are written by guest code, so every count is checked against the
// limits and every part against the buffer before a byte of it is read. Depends on nothing but
// the standard library, so the parser can be fuzzed on its own.
#include <cstdio>
#include <cstring>

#include "core/ipc.h"

namespace {

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

int fail(char* why, size_t cap, const char* fmt, unsigned a = 0, unsigned b = 0, unsigned c = 0,
         unsigned d = 0) {
    if (why && cap) snprintf(why, cap, fmt, a, b, c, d);
    return -1;
}

constexpr const char* EXCEEDS = "ipc: request exceeds the message buffer";

}  // namespace

int ipc_parse(const uint8_t* msg, IpcRequest* rq, uint32_t* magic, char* why, size_t cap) {
    memset(rq, 0, sizeof *rq);
    if (magic) *magic = 0;
    // Each header word is read once: the buffer is guest memory and may change under us.
    const uint32_t h0 = rd32(msg), h1 = rd32(msg + 4);
    rq->type = h0 & 0xFFFF;
    const unsigned nx = (h0 >> 16) & 15, na = (h0 >> 20) & 15, nb = (h0 >> 24) & 15, nw = h0 >> 28;
    if (nx > IPC_MAX_BUFFERS || na > IPC_MAX_BUFFERS || nb > IPC_MAX_BUFFERS || nw > IPC_MAX_BUFFERS)
        return fail(why, cap, "ipc: too many buffers (x%u a%u b%u w%u)", nx, na, nb, nw);
    const uint32_t raw_words = h1 & 0x3FF;
    const unsigned cmode = (h1 >> 10) & 15;
    const unsigned nc = cmode == 2 ? 1 : cmode > 2 ? cmode - 2 : 0;

    uint32_t off = 8;
    uint32_t special = 0;
    if (h1 & 0x80000000u) {
        special = rd32(msg + 8);
        off = 12;
    }
    const int has_pid = special & 1;
    const unsigned ncopy = (special >> 1) & 15, nmove = (special >> 5) & 15;
    if (ncopy > IPC_MAX_HANDLES || nmove > IPC_MAX_HANDLES)
        return fail(why, cap, "ipc: too many handles (copy %u move %u)", ncopy, nmove);
    if (nc > IPC_MAX_BUFFERS) return fail(why, cap, "ipc: %u receive buffers", nc);

    // The whole layout, up to the end of the receive list, must lie inside the buffer.
    const uint32_t raw_start =
        off + (has_pid ? 8 : 0) + 4 * (ncopy + nmove) + 8 * nx + 12 * (na + nb + nw);
    const uint32_t raw_end = raw_start + 4 * raw_words;
    if (raw_end + 8 * nc > IPC_MSG_SIZE) return fail(why, cap, EXCEEDS);

    rq->has_pid = has_pid;
    if (has_pid) {
        rq->pid = (uint64_t)rd32(msg + off) | (uint64_t)rd32(msg + off + 4) << 32;
        off += 8;
    }
    rq->ncopy = ncopy;
    rq->nmove = nmove;
    for (unsigned i = 0; i < ncopy; i++, off += 4) rq->copy[i] = rd32(msg + off);
    for (unsigned i = 0; i < nmove; i++, off += 4) rq->move[i] = rd32(msg + off);

    rq->nx = nx;
    for (unsigned i = 0; i < nx; i++, off += 8) {
        const uint32_t w0 = rd32(msg + off), w1 = rd32(msg + off + 4);
        IpcBuffer& b = rq->x[i];
        b.index = w0 & 0x3F;
        b.addr = (uint64_t)w1 | (uint64_t)((w0 >> 12) & 0xF) << 32 | (uint64_t)((w0 >> 6) & 0x3F) << 36;
        b.size = w0 >> 16;
    }
    IpcBuffer* lists[3] = {rq->a, rq->b, rq->w};
    const unsigned counts[3] = {na, nb, nw};
    for (int l = 0; l < 3; l++) {
        for (unsigned i = 0; i < counts[l]; i++, off += 12) {
            const uint32_t w0 = rd32(msg + off), w1 = rd32(msg + off + 4), w2 = rd32(msg + off + 8);
            IpcBuffer& b = lists[l][i];
            b.index = i;
            b.size = (uint64_t)w0 | (uint64_t)((w2 >> 24) & 0xF) << 32;
            b.addr = (uint64_t)w1 | (uint64_t)(w2 >> 28) << 32 | (uint64_t)((w2 >> 2) & 0x3FFFFF) << 36;
        }
    }
    rq->na = na;
    rq->nb = nb;
    rq->nw = nw;

    rq->nc = nc;
    for (unsigned i = 0; i < nc; i++) {
        const uint8_t* d = msg + raw_end + 8 * i;
        const uint32_t w0 = rd32(d), w1 = rd32(d + 4);
        IpcBuffer& b = rq->c[i];
        b.index = i;
        b.addr = (uint64_t)w0 | (uint64_t)(w1 & 0xFFFF) << 32;
        b.size = w1 >> 16;
    }

    const unsigned type = rq->type;
    if (type == 2 || type == 15) {
        rq->data = msg + raw_start;
        rq->data_size = raw_end - raw_start;
        return IPC_MSG_CLOSE;
    }
    if (type >= 16) {
        rq->cmd = type - 16;
        rq->data = msg + raw_start;
        rq->data_size = raw_end - raw_start;
        return IPC_MSG_TIPC;
    }
    if (type >= 4 && type <= 7) {
        // The payload header sits at the first 16-byte boundary at or after the raw data.
        const uint32_t hdr = (raw_start + 15) & ~15u;
        if (hdr + 16 > IPC_MSG_SIZE) return fail(why, cap, EXCEEDS);
        if (magic) *magic = rd32(msg + hdr);
        rq->cmd = rd32(msg + hdr + 8);
        rq->data = msg + hdr + 16;
        rq->data_size = raw_end > hdr + 16 ? raw_end - (hdr + 16) : 0;
        return (type & 1) ? IPC_MSG_CONTROL : IPC_MSG_CMIF;
    }
    rq->data = msg + raw_start;
    rq->data_size = raw_end - raw_start;
    return IPC_MSG_OTHER;
}

int ipc_reply_build(const IpcResponse* rs, int tipc, uint8_t* out, char* why, size_t cap) {
    // The handler's record is ours, but a broken one must not make us read past its arrays.
    if (rs->data_size > IPC_MAX_DATA)
        return fail(why, cap, "ipc: response larger than %u bytes", IPC_MAX_DATA);
    if (rs->ncopy > IPC_MAX_HANDLES || rs->nmove > IPC_MAX_HANDLES || rs->nxout > IPC_MAX_BUFFERS)
        return fail(why, cap, "ipc: response exceeds the message buffer");

    memset(out, 0, IPC_MSG_SIZE);
    const bool handles = rs->ncopy + rs->nmove > 0;
    uint32_t off = 8;
    if (handles) {
        wr32(out + 8, rs->ncopy << 1 | rs->nmove << 5);
        off = 12;
        for (unsigned i = 0; i < rs->ncopy; i++, off += 4) wr32(out + off, rs->copy[i]);
        for (unsigned i = 0; i < rs->nmove; i++, off += 4) wr32(out + off, rs->move[i]);
    }
    for (unsigned i = 0; i < rs->nxout; i++, off += 8) {
        const IpcBuffer& b = rs->xout[i];
        const uint32_t w0 = (b.index & 0x3F) | (uint32_t)((b.addr >> 36) & 0x3F) << 6 |
                            (uint32_t)((b.addr >> 32) & 0xF) << 12 | (uint32_t)(b.size & 0xFFFF) << 16;
        wr32(out + off, w0);
        wr32(out + off + 4, (uint32_t)b.addr);
    }

    uint32_t words;
    if (tipc) {
        if (off + 4 + rs->data_size > IPC_MSG_SIZE)
            return fail(why, cap, "ipc: response exceeds the message buffer");
        wr32(out + off, rs->result);
        memcpy(out + off + 4, rs->data, rs->data_size);
        words = (rs->data_size + 7) / 4;
    } else {
        const uint32_t hdr = (off + 15) & ~15u;
        if (hdr + 16 + rs->data_size > IPC_MSG_SIZE)
            return fail(why, cap, "ipc: response exceeds the message buffer");
        wr32(out + hdr, IPC_MAGIC_SFCO);
        wr32(out + hdr + 8, rs->result);
        memcpy(out + hdr + 16, rs->data, rs->data_size);
        words = (hdr - off + rs->data_size + 35) / 4;
    }
    wr32(out, rs->nxout << 16);
    wr32(out + 4, words | (handles ? 0x80000000u : 0));
    return 0;
}
