// Destruction of texture cache entries: an entry leaves both maps and its address chain, its
// slots resolve again (its bucket generation moves), and its image and record go to deferred
// destruction, so a pointer taken under the lock during a recording never dangles.
#include <cstdlib>

#include "log.h"
#include "tex_atlas.h"
#include "vk_exec.h"
#include "vk_mem_upload.h"
#include "vk_tex_gpu.h"
#include "vk_texture.h"

void destroy_tex(Tex* e) {
    const uint64_t addr = e->pub.addr;
    tex_bump(addr);
    tex_key_drop(&e->key);
    Tex* head = tex_chain(addr);
    if (head == e) {
        tex_chain_set(addr, e->next_at);
    } else {
        for (Tex* p = head; p; p = p->next_at)
            if (p->next_at == e) {
                p->next_at = e->next_at;
                break;
            }
    }
    e->next_at = nullptr;
    e->pub.gone = 1;
    unregister_r8_tex(e);
    vk_exec_image_gone(e->pub.image);
    vk_defer_image(e->pub.image, e->alloc);
    tex_gpu_forget(e);
    vk_defer_free(e);
}

void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc) {
    vk_texture_lock();
    AddrIndex x;
    if (!addr_index(&x)) {
        vk_texture_unlock();
        // Images left in memory about to be freed would be used after it.
        rt_fatal("vk: out of memory for the texture index");
    }
    for (int i = 0; i < x.n; i++) {
        Tex* e = x.e[i];
        if ((e->pub.addr >= lo && e->pub.addr - lo < size) || (alloc && e->bound_to == alloc)) destroy_tex(e);
    }
    addr_index_free(&x);
    vk_texture_unlock();
}
