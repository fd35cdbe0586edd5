// The control protocol's checks of received datagrams and the hosts' budgets: pure
// functions of their arguments that depend on nothing but the standard library, so the parser
// of peers' datagrams can be fuzzed alone. The local-play module around them does the I/O.
#include <algorithm>
#include <cstring>

#include "services/ldn.h"

int ldn_net_sane(const LdnNetworkInfo* net) {
    return net->ldn.node_count_max <= LDN_NODES && net->ldn.node_count <= LDN_NODES &&
           net->common.ssid_len <= LDN_SSID_MAX && net->ldn.advertise_data_size <= LDN_ADVERTISE_MAX;
}

int ldn_parse(const void* buf, size_t n, LdnPacket* out) {
    if (!buf || n < sizeof(PktHdr)) return 0;
    PktHdr h;
    memcpy(&h, buf, sizeof h);
    if (h.magic != LDN_MAGIC || n < sizeof h + h.payload_len) return 0;
    const uint8_t* payload = (const uint8_t*)buf + sizeof h;
    size_t need = 0;
    bool member = false;  // node_id must name a station, 1 to 7
    switch (h.type) {
    case PKT_SCAN_REQ: break;
    case PKT_SCAN_RSP: need = sizeof(LdnNetworkInfo); break;
    case PKT_JOIN_REQ: need = sizeof(LdnUserConfig); break;
    case PKT_JOIN_RSP:
    case PKT_SYNC: need = sizeof(SyncPayload), member = true; break;
    case PKT_LEAVE:
    case PKT_PORT_MAP: member = true; break;
    default: return 0;
    }
    if (h.payload_len != need) return 0;
    if (member && (h.node_id < 1 || h.node_id >= LDN_NODES)) return 0;
    if (need == sizeof(LdnNetworkInfo) || need == sizeof(SyncPayload)) {
        LdnNetworkInfo net;
        memcpy(&net, payload, sizeof net);
        if (!ldn_net_sane(&net)) return 0;
    }
    if (out) *out = LdnPacket{h, payload};
    return 1;
}

int ldn_rate_allow(LdnRate* r, uint32_t ip, uint64_t now_ns, uint16_t port, int* first_refusal) {
    auto refill = [now_ns](double tokens, uint64_t since, double rate) {
        if (now_ns <= since) return tokens;
        return std::min(rate, tokens + (double)(now_ns - since) * rate / 1e9);
    };
    if (first_refusal) *first_refusal = 0;
    if (r->nsrc == 0 && r->total_ns == 0 && r->total == 0) r->total = LDN_RATE_TOTAL;
    r->total = refill(r->total, r->total_ns, LDN_RATE_TOTAL);
    r->total_ns = std::max(r->total_ns, now_ns);
    LdnRate::Src* s = nullptr;
    for (int i = 0; i < r->nsrc && !s; ++i)
        if (r->src[i].ip == ip && r->src[i].port == port) s = &r->src[i];
    if (!s) {
        // A new source takes a free entry or the one heard from longest ago.
        if (r->nsrc < LDN_RATE_SOURCES) {
            s = &r->src[r->nsrc++];
        } else {
            s = &r->src[0];
            for (int i = 1; i < r->nsrc; ++i)
                if (r->src[i].last_ns < s->last_ns) s = &r->src[i];
        }
        *s = LdnRate::Src{ip, port, 0, now_ns, (double)LDN_RATE_PER_SOURCE};
    }
    s->tokens = refill(s->tokens, s->last_ns, LDN_RATE_PER_SOURCE);
    s->last_ns = std::max(s->last_ns, now_ns);
    if (s->tokens < 1 || r->total < 1) {
        if (first_refusal && !s->refused) *first_refusal = 1;
        s->refused = 1;
        return 0;
    }
    s->tokens -= 1;
    r->total -= 1;
    return 1;
}
