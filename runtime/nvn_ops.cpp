// NVN op records: the op names and the check of a finished recording. No state, no lock; the
// check reads only the n bytes it is given, so a broken size can never lead it outside them.
#include "nvn_ops.h"

#include "log.h"

static const char* const g_names[OP_COUNT_] = {
    "END",          "JUMP",           "BEGIN",       "CALL",           "SIGNAL_EVENT",
    "REPORT_COUNTER", "COPY_B2B",     "UPDATE_UB",   "SET_RT",         "CLEAR_COLOR",
    "CLEAR_DS",     "VIEWPORTS",      "SCISSOR",     "DEPTH_RANGE",    "BIND_PROGRAM",
    "BIND_STATE",   "BIND_VATTR",     "BIND_VSTREAM", "BIND_VBUF",     "BIND_UBO",
    "BIND_SSBO",    "BIND_TEX",       "BIND_SAMP",   "STENCIL",        "POLY_OFFSET",
    "DRAW",         "DRAW_IDX",       "DISPATCH",    "BARRIER",        "SET_TEX_POOL",
    "SET_SAMP_POOL", "COPY_B2T",      "COPY_STRIDE", "BLEND_COLOR",    "COPY_T2B",
    "BIND_IMG",     "COPY_T2T",       "RESET_COUNTER", "CLEAR_TEX",    "DEPTH_CLAMP",
    "RENDER_ENABLE", "RASTER_DISCARD", "RENDER_COND", "PRIM_RESTART",  "DRAW_IDX_IND",
    "DISPATCH_IND", "CLEAR_BUF",      "COPY_IMAGE_STRIDE", "PATCH_SIZE", "DRAW_IND_MULTI",
};

const char* nvn_op_name(uint32_t op) { return op < OP_COUNT_ ? g_names[op] : "?"; }

void nvn_ops_check(const void* recs, size_t n, void (*each)(const op_hdr*, void*), void* ctx) {
    const uint8_t* base = (const uint8_t*)recs;
    size_t off = 0;
    while (n - off >= sizeof(op_hdr)) {
        const op_hdr* h = (const op_hdr*)(base + off);
        const bool bad = (off == 0 && h->op != OP_BEGIN) || h->size < 8 || (h->size & 7) ||
                         h->op >= OP_COUNT_ || h->op == OP_JUMP || h->op == OP_CALL || h->size > n - off;
        if (bad) rt_fatal("nvn: corrupt recording at %p (op %u size %u)", (const void*)h, h->op, h->size);
        if (each) each(h, ctx);
        off += h->size;
        if (h->op == OP_END) {
            if (off != n) rt_fatal("nvn: recording at %p ends at %zu of %zu bytes", recs, off, n);
            return;
        }
    }
    // No END: the recorder always writes one, so this is the recorder's own fault.
    rt_fatal("nvn: recording at %p has no END record (%zu of %zu bytes walked)", recs, off, n);
}
