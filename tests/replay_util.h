// A writer of the front end's command records for the replay tests: records built from the front
// end's own payload structs, in a buffer that never moves (JUMP and CALL targets stay valid), with
// ways to write malformed ones (any op, any size, a payload cut short).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "nvn/nvn_ops.h"

class RecWriter {
public:
    explicit RecWriter(size_t bytes = 1 << 20) : buf_((bytes + 7) / 8, 0) {}

    // The address of the next record.
    const op_hdr* here() const { return (const op_hdr*)(buf_.data() + at_ / 8); }
    uint64_t addr() const { return (uint64_t)(uintptr_t)here(); }

    // A record of op whose size is exactly size (a multiple of 8 or not); the payload's first
    // bytes are copied from p (at most size - 8), the rest stays zero. Returns its header.
    op_hdr* raw(uint32_t op, uint32_t size, const void* p = nullptr, size_t n = 0) {
        op_hdr* h = (op_hdr*)(buf_.data() + at_ / 8);
        h->op = op;
        h->size = size;
        const size_t room = size > 8 ? size - 8 : 0;
        if (p) memcpy(h + 1, p, n < room ? n : room);
        at_ += (size + 7) & ~7u;
        return h;
    }
    // A well-formed record: the payload padded to a multiple of 8.
    template <class T>
    op_hdr* put(uint32_t op, const T& p) {
        return raw(op, nvn_op_size(sizeof(T)), &p, sizeof(T));
    }
    op_hdr* op(uint32_t op) { return raw(op, 8); }
    op_hdr* jump(uint32_t op, const op_hdr* target) { return put(op, p_jump{(uint64_t)(uintptr_t)target}); }
    // A uniform update whose size field says size while the record carries `carried` data bytes.
    op_hdr* update(uint64_t dst, uint64_t size, uint32_t carried) {
        std::vector<uint8_t> p(sizeof(p_update_ub) + carried, 0xab);
        const p_update_ub u{dst, size};
        memcpy(p.data(), &u, sizeof u);
        return raw(OP_UPDATE_UB, nvn_op_size(p.size()), p.data(), p.size());
    }
    op_hdr* end() { return op(OP_END); }

private:
    std::vector<uint64_t> buf_;
    size_t at_ = 0;
};
