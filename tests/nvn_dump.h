// A text form of op records for the NVN tests: one line per record, its name, size and fields.
// Host pointers (pins, game objects, event words) change from run to run, so they print by name:
// the names a test gave them, else "pin1", "obj1", "ev1" ... in the order first seen; null prints
// "null". Guest addresses and every other value print as they are, so expected texts stay fixed.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "nvn/nvn_ops.h"

// Names are keyed by address alone, so a pointer keeps the name it first got even when it is later
// asked for under another kind. A test that fills known beforehand gets its own names in the text,
// and those entries use up no numbers.
struct NvnDumpNames {
    std::map<const void*, std::string> known;
    // One counter for each kind, with 0 for pins, 1 for objects and 2 for events, in the same
    // order as the prefix table in name().
    int next[3] = {1, 1, 1};
    // kind indexes both prefix and next without a check, so it must be 0, 1 or 2. Null is answered
    // before the lookup and takes no number. Asking for A, B and A again with kind 0 gives pin1,
    // pin2, pin1.
    std::string name(const void* p, int kind) {
        static const char* const prefix[3] = {"pin", "obj", "ev"};
        if (!p) return "null";
        auto it = known.find(p);
        if (it != known.end()) return it->second;
        std::string s = prefix[kind] + std::to_string(next[kind]++);
        known[p] = s;
        return s;
    }
};

namespace nvn_dump_detail {

// The # flag adds the 0x prefix to nonzero values only: 16 prints as 0x10, but 0 prints as a bare
// 0. The longest result is 18 characters, which fits the buffer with its terminator.
inline std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}
// %g keeps six significant digits and drops trailing zeros: 1.0 prints as 1 and 16777216 as
// 1.67772e+07. Two values that differ only beyond the sixth digit therefore give the same text.
inline std::string num(double v) {
    char b[32];
    snprintf(b, sizeof b, "%g", v);
    return b;
}
// Bytes print in memory order, two digits each, so a 32-bit 1 on a little-endian host reads
// 01000000. The buffer needs room for just two digits and the terminator.
inline std::string bytes(const void* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", ((const uint8_t*)p)[i]);
        s += b;
    }
    return s;
}
// A view that is not present prints as a dash and its stored bytes are ignored. A present one
// prints as raw memory, so a change to the layout of view_t changes the expected texts.
inline std::string view(const view_t& v, uint8_t has) { return has ? bytes(&v, sizeof v) : "-"; }
// Gives offsets, a blank, then the extent, as in 0,0,0 64x32x1. The blank sits inside one field's
// value, so a line cannot be split into fields on spaces alone.
inline std::string region(const NVNcopyRegion& r) {
    return std::to_string(r.xoffset) + "," + std::to_string(r.yoffset) + "," + std::to_string(r.zoffset) + " " +
           std::to_string(r.width) + "x" + std::to_string(r.height) + "x" + std::to_string(r.depth);
}

}  // namespace nvn_dump_detail

// One line of a record, without the newline.
inline std::string nvn_dump_record(const op_hdr* h, NvnDumpNames& nm) {
    using namespace nvn_dump_detail;
    // The size is the one in the header, which nvn_dump also uses as the step to the next record.
    std::string s = std::string(nvn_op_name(h->op)) + " " + std::to_string(h->size);
    const void* pl = nvn_op_payload(h);
    auto f = [&](const char* k, const std::string& v) { s += std::string(" ") + k + "=" + v; };
    // Going through int64_t keeps a 32-bit value as its own type reads it: a signed -1 prints -1,
    // an unsigned 0xFFFFFFFF prints 4294967295.
    auto i = [&](const char* k, int64_t v) { f(k, std::to_string(v)); };
    // Calls joined by commas in the cases run left to right. That order fixes both the field order
    // in the text and which new pointer gets the lower number.
    switch (h->op) {
        case OP_JUMP:
        case OP_CALL: f("to", hex(*(const uint64_t*)pl)); break;
        case OP_SIGNAL_EVENT: {
            auto p = (const p_signal_event*)pl;
            // val is the host pointer and prints by name; value is a plain number and prints as it
            // is.
            f("val", nm.name((const void*)p->val, 2)), i("mode", p->mode), i("value", p->value);
            break;
        }
        case OP_REPORT_COUNTER: {
            auto p = (const p_report_counter*)pl;
            i("type", (int64_t)p->type), f("addr", hex(p->addr));
            break;
        }
        case OP_RESET_COUNTER: i("type", (int64_t)((const p_reset_counter*)pl)->type); break;
        case OP_COPY_B2B: {
            auto p = (const p_copy_b2b*)pl;
            f("src", hex(p->src)), f("dst", hex(p->dst)), i("size", (int64_t)p->size);
            break;
        }
        case OP_UPDATE_UB: {
            auto p = (const p_update_ub*)pl;
            f("dst", hex(p->dst)), i("size", (int64_t)p->size);
            // Shows at most the first eight data bytes, with two dots when more follow. A size of
            // 12 gives sixteen digits and the dots, a size of 8 gives no dots, and a size of 0
            // leaves the field out.
            if (p->size) f("data", bytes(nvn_ub_data(p), p->size < 8 ? p->size : 8) + (p->size > 8 ? ".." : ""));
            break;
        }
        case OP_SET_RT: {
            auto p = (const p_set_rt*)pl;
            i("n", p->n);
            // n prints as stored while the loop stops at eight, so a record with n=9 would show
            // n=9 and eight colours. A slot with neither texture nor view prints as null/-.
            for (int k = 0; k < p->n && k < 8; k++) s += " c" + std::to_string(k) + "=" + nm.name(p->color[k], 0) + "/" + view(p->cview[k], p->has_cview[k]);
            f("depth", nm.name(p->depth, 0) + "/" + view(p->dview, p->has_dview));
            break;
        }
        case OP_CLEAR_COLOR: {
            auto p = (const p_clear_color*)pl;
            i("index", p->index), i("mask", p->mask);
            f("rgba", num(p->rgba[0]) + "," + num(p->rgba[1]) + "," + num(p->rgba[2]) + "," + num(p->rgba[3]));
            break;
        }
        case OP_CLEAR_DS: {
            auto p = (const p_clear_ds*)pl;
            f("depth", num(p->depth)), i("depth_mask", p->depth_mask), i("stencil", p->stencil), i("stencil_mask", p->stencil_mask);
            break;
        }
        case OP_VIEWPORTS: {
            auto p = (const p_viewports*)pl;
            i("first", p->first), i("n", p->n);
            for (int k = 0; k < p->n && k < 16; k++)
                s += " " + num(p->v[k][0]) + "," + num(p->v[k][1]) + "," + num(p->v[k][2]) + "," + num(p->v[k][3]);
            break;
        }
        case OP_SCISSOR: {
            auto p = (const p_scissor*)pl;
            i("x", p->x), i("y", p->y), i("w", p->w), i("h", p->h), i("index", p->index);
            break;
        }
        case OP_DEPTH_RANGE: {
            auto p = (const p_depth_range*)pl;
            f("n", num(p->n)), f("f", num(p->f));
            break;
        }
        case OP_DEPTH_CLAMP:
        case OP_RENDER_ENABLE:
        case OP_RASTER_DISCARD:
        // These four ops share one payload type, so only the op name at the start of the line
        // tells them apart.
        case OP_PATCH_SIZE: i("value", ((const p_flag*)pl)->value); break;
        case OP_RENDER_COND: {
            auto p = (const p_render_cond*)pl;
            i("mode", p->mode), f("addr", hex(p->addr));
            break;
        }
        case OP_PRIM_RESTART: {
            auto p = (const p_prim_restart*)pl;
            i("enable", p->enable), i("index", p->index);
            break;
        }
        case OP_BIND_PROGRAM: {
            auto p = (const p_bind_program*)pl;
            f("prog", nm.name(p->prog, 1)), i("stages", p->stages);
            break;
        }
        case OP_BIND_STATE: {
            auto p = (const p_bind_state*)pl;
            i("kind", p->kind);
            // The whole array prints whatever the kind is, so bytes that a given kind does not use
            // are part of the expected text too.
            f("bytes", bytes(p->bytes, sizeof p->bytes));
            break;
        }
        case OP_BIND_VATTR: {
            auto p = (const p_bind_vattr*)pl;
            i("n", p->n);
            for (int k = 0; k < p->n && k < 16; k++) s += " " + hex(p->st[k]);
            break;
        }
        case OP_BIND_VSTREAM: {
            auto p = (const p_bind_vstream*)pl;
            i("n", p->n);
            for (int k = 0; k < p->n && k < 16; k++) s += " " + std::to_string(p->st[k].stride) + "/" + std::to_string(p->st[k].divisor);
            break;
        }
        case OP_BIND_VBUF: {
            auto p = (const p_bind_vbuf*)pl;
            i("first", p->first), i("n", p->n);
            for (int k = 0; k < p->n && k < 16; k++) s += " " + hex(p->r[k].address) + "+" + std::to_string(p->r[k].size);
            break;
        }
        case OP_BIND_UBO:
        case OP_BIND_SSBO: {
            auto p = (const p_bind_buf*)pl;
            i("stage", p->stage), i("index", p->index), f("addr", hex(p->addr)), i("size", (int64_t)p->size);
            // The record's size tells whether the longer payload with src is there; reading src
            // from a shorter record would run into whatever follows it. When present, src prints
            // even if it is 0.
            if (h->size >= NVN_BIND_BUF_DEF_SIZE) f("src", hex(((const p_bind_buf_def*)pl)->src));
            break;
        }
        case OP_BIND_TEX:
        case OP_BIND_SAMP:
        case OP_BIND_IMG: {
            auto p = (const p_bind_handles*)pl;
            i("stage", p->stage), i("first", p->first), i("n", p->n);
            // Unlike the buffer binds, this payload has src in each record, and the field is left
            // out when it is 0.
            if (p->src) f("src", hex(p->src));
            for (int k = 0; k < p->n && k < 32; k++) s += " " + hex(p->h[k]);
            break;
        }
        case OP_STENCIL: {
            auto p = (const p_stencil*)pl;
            i("face", p->face), i("which", p->which);
            // Only the value that which selects is printed, under its own key: 0 gives value_mask,
            // 1 gives mask and any other number gives ref.
            i(p->which == 0 ? "value_mask" : p->which == 1 ? "mask" : "ref",
              p->which == 0 ? p->value_mask : p->which == 1 ? p->mask : p->ref);
            break;
        }
        case OP_POLY_OFFSET: {
            auto p = (const p_poly_offset*)pl;
            f("factor", num(p->factor)), f("units", num(p->units)), f("clamp", num(p->clamp));
            break;
        }
        case OP_DRAW: {
            auto p = (const p_draw*)pl;
            i("prim", p->prim), i("first", p->first), i("count", p->count), i("base_instance", p->base_instance), i("instances", p->instances);
            break;
        }
        case OP_DRAW_IDX: {
            auto p = (const p_draw_idx*)pl;
            i("prim", p->prim), i("itype", p->itype), i("count", p->count), i("base_vertex", p->base_vertex);
            i("base_instance", p->base_instance), i("instances", p->instances), f("ibuf", hex(p->ibuf));
            break;
        }
        case OP_DRAW_IDX_IND: {
            auto p = (const p_draw_idx_ind*)pl;
            i("prim", p->prim), i("itype", p->itype), f("ibuf", hex(p->ibuf)), f("ind", hex(p->ind));
            break;
        }
        case OP_DRAW_IND_MULTI: {
            auto p = (const p_draw_ind_multi*)pl;
            i("prim", p->prim), i("itype", p->itype), f("ibuf", hex(p->ibuf)), f("ind", hex(p->ind));
            // Here count is printed in hex like the other addresses, and max is the plain number;
            // in OP_DRAW the count field is itself a number.
            f("count", hex(p->count)), i("max", p->max), i("stride", p->stride);
            break;
        }
        case OP_DISPATCH: {
            auto p = (const p_dispatch*)pl;
            i("x", p->x), i("y", p->y), i("z", p->z), f("caller", hex(p->caller));
            break;
        }
        case OP_DISPATCH_IND: {
            auto p = (const p_dispatch_ind*)pl;
            f("ind", hex(p->ind)), f("caller", hex(p->caller));
            break;
        }
        case OP_CLEAR_BUF: {
            auto p = (const p_clear_buf*)pl;
            f("addr", hex(p->addr)), i("size", (int64_t)p->size), f("value", hex(p->value));
            break;
        }
        case OP_BARRIER: i("bits", ((const p_barrier*)pl)->bits); break;
        case OP_SET_TEX_POOL:
        case OP_SET_SAMP_POOL: f("pool", nm.name(((const p_set_pool*)pl)->pool, 1)); break;
        case OP_COPY_B2T:
        case OP_COPY_T2B: {
            auto p = (const p_copy_b2t*)pl;
            // Both copy directions are read through the same payload type, so the buffer address
            // in src prints under the neutral key buf.
            f("buf", hex(p->src)), f("tex", nm.name(p->tex, 0) + "/" + view(p->view, p->has_view));
            f("r", region(p->r)), i("flags", p->flags);
            break;
        }
        case OP_COPY_STRIDE:
        case OP_COPY_IMAGE_STRIDE: i("stride", ((const p_copy_stride*)pl)->stride); break;
        case OP_BLEND_COLOR: {
            auto p = (const p_blend_color*)pl;
            f("rgba", num(p->rgba[0]) + "," + num(p->rgba[1]) + "," + num(p->rgba[2]) + "," + num(p->rgba[3]));
            break;
        }
        case OP_COPY_T2T: {
            auto p = (const p_copy_t2t*)pl;
            // The source is named first, so with two new textures it gets the lower number. A copy
            // within one texture shows the same name twice.
            f("src", nm.name(p->src, 0) + "/" + view(p->sv, p->has_sv)), f("dst", nm.name(p->dst, 0) + "/" + view(p->dv, p->has_dv));
            f("sr", region(p->sr)), f("dr", region(p->dr)), i("flags", p->flags);
            break;
        }
        case OP_CLEAR_TEX: {
            auto p = (const p_clear_tex*)pl;
            f("tex", nm.name(p->tex, 0) + "/" + view(p->view, p->has_view)), f("r", region(p->r)), i("mask", p->mask);
            // is_uint picks the form of the clear value, and the key shows which was used: u for
            // integers, f for floats.
            if (p->is_uint)
                f("u", std::to_string(p->c.u[0]) + "," + std::to_string(p->c.u[1]) + "," + std::to_string(p->c.u[2]) + "," + std::to_string(p->c.u[3]));
            else
                f("f", num(p->c.f[0]) + "," + num(p->c.f[1]) + "," + num(p->c.f[2]) + "," + num(p->c.f[3]));
            break;
        }
        // Ops without a case, OP_END among them, print only their name and size.
        default: break;
    }
    return s;
}

// Every record from recs up to and including END, or up to n bytes, one line each. A header that
// cannot be walked further (size below 8) ends the text with "<bad size>".
inline std::string nvn_dump(const void* recs, size_t n, NvnDumpNames* names = nullptr) {
    // Without a caller's names the numbering starts again at 1 on each call. Pass the same object
    // to several dumps to keep a pointer's name the same across them.
    NvnDumpNames local;
    NvnDumpNames& nm = names ? *names : local;
    std::string out;
    size_t off = 0;
    // off never passes n, because the size check below limits each step to the bytes left, so the
    // unsigned subtraction cannot wrap. A tail shorter than a header ends the text with no mark.
    while (n - off >= sizeof(op_hdr)) {
        const op_hdr* h = (const op_hdr*)((const uint8_t*)recs + off);
        out += nvn_dump_record(h, nm) + "\n";
        // A size of 0 would keep the walk on the same header for ever, and one larger than the
        // rest would carry it past n. With n = 24 and two records of size 16, the second has 8
        // bytes left and ends the text here, after its own line.
        if (h->size < 8 || h->size > n - off) return out + "<bad size>\n";
        // Checked after the line is added, so the END record shows in the text and anything behind
        // it does not.
        if (h->op == OP_END) break;
        off += h->size;
    }
    return out;
}
