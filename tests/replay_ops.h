// Command records for the replay tests on lavapipe: one command handle's records built from the
// front end's payload structs, submitted through the Vulkan back end's table.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx.h"
#include "nvn_ops.h"
#include "vk_backend.h"
#include "vkdev_util.h"

struct Ops {
    std::vector<uint64_t> w;
    template <class P>
    Ops& add(uint32_t op, const P& p) {
        const op_hdr h{op, nvn_op_size(sizeof p)};
        const size_t at = w.size();
        w.resize(at + h.size / 8);
        memcpy(&w[at], &h, sizeof h);
        memcpy((uint8_t*)&w[at] + sizeof h, &p, sizeof p);
        return *this;
    }
    // Ends the records and submits them without waiting; returns the fence. The records are
    // emptied for the next submission.
    uint64_t send() {
        const op_hdr end{OP_END, 8};
        w.push_back(0);
        memcpy(&w.back(), &end, sizeof end);
        const uint64_t handle = (uint64_t)(uintptr_t)w.data();
        const uint64_t f = gfx_vulkan_backend.submit(&handle, 1);
        w.clear();
        return f;
    }
    // The same, waiting for the fence (and so for its completion callbacks).
    uint64_t submit() {
        const uint64_t f = send();
        CHILD_CHECK(gfx_vulkan_backend.fence_wait(f, ~0ull));
        return f;
    }
};
