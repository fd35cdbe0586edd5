// Fuzz target of the control-datagram checks: any datagram a peer can send (up to the control
// thread's 2,316-byte buffer) must be refused or accepted without a read outside it, and an
// accepted one must have the payload its type needs inside the datagram, a member number that
// indexes the tables, and a network info that fits the records. The datagram is copied into a
// buffer of its exact size so AddressSanitizer sees any stray read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "services/ldn.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2316) size = 2316;
    std::vector<uint8_t> d(data, data + size);
    // Most random headers fail the magic at once: the first byte can put it in place.
    if (size >= 4 && (d[0] & 0x80)) memcpy(d.data(), "LDN1", 4);
    LdnPacket pk;
    if (!ldn_parse(d.data(), d.size(), &pk)) return 0;
    const PktHdr& h = pk.hdr;
    check(h.magic == LDN_MAGIC && h.type >= PKT_SCAN_REQ && h.type <= PKT_PORT_MAP);
    check(pk.payload == d.data() + sizeof(PktHdr) && sizeof(PktHdr) + h.payload_len <= d.size());
    static const uint16_t need[8] = {0, 0, sizeof(LdnNetworkInfo), sizeof(LdnUserConfig), sizeof(SyncPayload),
                                     sizeof(SyncPayload), 0, 0};
    check(h.payload_len == need[h.type]);
    if (h.type >= PKT_JOIN_RSP) check(h.node_id >= 1 && h.node_id < LDN_NODES);
    if (need[h.type] >= sizeof(LdnNetworkInfo)) {
        LdnNetworkInfo net;
        memcpy(&net, pk.payload, sizeof net);
        check(net.ldn.node_count_max <= 8 && net.ldn.node_count <= 8 && net.common.ssid_len <= 32 &&
              net.ldn.advertise_data_size <= 384);
    }
    return 0;
}
