// Fuzz target of the request parser and the reply writer: any 256 bytes a guest can put in its
// message buffer (the input after its first byte) must be parsed or refused without a read outside the buffer, and whatever is
// accepted must point inside it. The buffer is exactly 256 bytes so AddressSanitizer sees any
// stray read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/ipc.h"
#include "core/ipc_encode.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

uint32_t rd(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void wr(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Random counts mostly break a limit at once; the first input byte can pull them into range so
// the layouts near the buffer's end are reached often.
void shape(uint8_t mode, uint8_t* msg) {
    uint32_t h0 = rd(msg), h1 = rd(msg + 4), sp = rd(msg + 8);
    if (mode & 1)
        for (int f = 16; f < 32; f += 4) h0 = (h0 & ~(15u << f)) | ((h0 >> f & 15) % 9) << f;
    if (mode & 2) h0 = (h0 & ~0xFFFFu) | ((h0 & 0xFFFF) % 20);
    if (mode & 4) h1 = (h1 & ~0x3FFu) | ((h1 & 0x3FF) % 65);
    if (mode & 8) h1 = (h1 & ~(15u << 10)) | ((h1 >> 10 & 15) % 11) << 10;
    if (mode & 16) sp = (sp & ~0x1FEu) | ((sp >> 1 & 15) % 9) << 1 | ((sp >> 5 & 15) % 9) << 5;
    wr(msg, h0);
    wr(msg + 4, h1);
    wr(msg + 8, sp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    data++;
    size--;
    uint8_t* msg = new uint8_t[IPC_MSG_SIZE];
    memset(msg, 0, IPC_MSG_SIZE);
    memcpy(msg, data, size < IPC_MSG_SIZE ? size : IPC_MSG_SIZE);
    shape(mode, msg);

    IpcRequest rq;
    uint32_t magic;
    char why[160];
    const int cls = ipc_parse(msg, &rq, &magic, why, sizeof why);
    if (cls >= 0) {
        check(cls <= IPC_MSG_OTHER);
        check(rq.nx <= IPC_MAX_BUFFERS && rq.na <= IPC_MAX_BUFFERS && rq.nb <= IPC_MAX_BUFFERS &&
              rq.nw <= IPC_MAX_BUFFERS && rq.nc <= IPC_MAX_BUFFERS);
        check(rq.ncopy <= IPC_MAX_HANDLES && rq.nmove <= IPC_MAX_HANDLES);
        check(rq.data >= msg && rq.data + rq.data_size <= msg + IPC_MSG_SIZE);
        // Touch every payload byte the handler could read.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < rq.data_size; i++) sum = sum + rq.data[i];
        (void)sum;
    } else {
        check(why[0] != 0);
    }

    // A reply made from the rest of the input: built or refused, never written past 256 bytes,
    // and what is built reads back with its handles and result.
    if (size > IPC_MSG_SIZE + 8) {
        const uint8_t* r = data + IPC_MSG_SIZE;
        IpcResponse rs;
        memset(&rs, 0, sizeof rs);
        rs.result = r[0] | r[1] << 8;
        rs.ncopy = r[2] % 10;
        rs.nmove = r[3] % 10;
        rs.nxout = r[4] % 10;
        rs.data_size = (uint32_t)(r[5] | r[6] << 8) % 300;
        for (unsigned i = 0; i < IPC_MAX_HANDLES; i++) rs.copy[i] = rs.move[i] = 0x1000 + i;
        const int tipc = r[7] & 1;
        uint8_t* out = new uint8_t[IPC_MSG_SIZE];
        if (ipc_reply_build(&rs, tipc, out, why, sizeof why) == 0) {
            IpcEncReply rep;
            check(ipc_enc_reply(out, tipc, &rep) == 0);
            check(rep.result == rs.result && rep.ncopy == rs.ncopy && rep.nmove == rs.nmove &&
                  rep.nx == rs.nxout);
            check(rep.data + rs.data_size <= out + IPC_MSG_SIZE);
        }
        delete[] out;
    }
    delete[] msg;
    return 0;
}
