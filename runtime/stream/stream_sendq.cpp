// The per-browser send queue: a ring of shared messages under one lock, which the pushers hold
// only to look at the ring and change it.
#include "stream/stream_sendq.h"

#include <cstdlib>
#include <cstring>

namespace {

SendEntry& at(SendQueue* q, uint32_t i) { return q->ring[(q->head + i) % SENDQ_CAP]; }

bool picture(const SendMsg* m) { return m->kind == SENDQ_KEY || m->kind == SENDQ_DELTA; }

// Under the lock: the pictures still waiting go (a key frame makes them useless); the one being
// sent stays.
void drop_waiting_pictures(SendQueue* q) {
    uint32_t keep = q->taken ? 1 : 0;
    for (uint32_t i = keep; i < q->n; i++) {
        SendEntry e = at(q, i);
        if (picture(e.m)) {
            q->bytes -= e.m->len;
            q->picture_bytes -= e.m->len;
            q->counts.dropped_pictures++;
            sendq_msg_unref(e.m);
            continue;
        }
        at(q, keep++) = e;
    }
    q->n = keep;
    q->pictures = 0;
}

// A dropped key frame must be asked for again; a delta dropped after an ask waits for that key.
void drop_picture(SendQueue* q, int key) {
    q->counts.dropped_pictures++;
    q->skip_to_key = 1;
    if (key) q->key_asked = 0;
}

}  // namespace

SendMsg* sendq_msg_new(int kind, const void* head, size_t hl, const void* body, size_t bl) {
    SendMsg* m = (SendMsg*)malloc(offsetof(SendMsg, bytes) + hl + bl);
    if (!m) return nullptr;
    m->refs = 1;
    m->kind = kind;
    m->len = hl + bl;
    if (hl) memcpy(m->bytes, head, hl);
    if (bl) memcpy(m->bytes + hl, body, bl);
    return m;
}

void sendq_msg_ref(SendMsg* m) { __atomic_add_fetch(&m->refs, 1, __ATOMIC_RELAXED); }

void sendq_msg_unref(SendMsg* m) {
    if (m && __atomic_sub_fetch(&m->refs, 1, __ATOMIC_ACQ_REL) == 0) free(m);
}

int sendq_kind_of(const uint8_t* p, size_t len) {
    if (len >= 2 && p[0] == 1) return p[1] & 1 ? SENDQ_KEY : SENDQ_DELTA;
    if (len >= 1 && p[0] == 2) return SENDQ_AUDIO;
    return SENDQ_CONTROL;
}

void sendq_init(SendQueue* q, uint64_t deadline_ns) {
    memset((void*)q, 0, sizeof *q);
    q->deadline = deadline_ns;
}

void sendq_destroy(SendQueue* q) {
    for (uint32_t i = 0; i < q->n; i++) sendq_msg_unref(at(q, i).m);
    q->n = 0;
}

int sendq_push(SendQueue* q, SendMsg* m, uint64_t now) {
    plat_mutex_lock(&q->lock);
    int r = SENDQ_QUEUED;
    const bool full = q->n >= SENDQ_CAP || q->bytes + m->len > SENDQ_BYTES;
    if (q->closed || q->behind) {
        r = SENDQ_CLOSED;
    } else if (m->kind == SENDQ_DELTA) {
        if (q->skip_to_key || full || q->pictures >= SENDQ_PICTURES || q->bytes + m->len > SENDQ_PICTURE_BYTES) {
            drop_picture(q, 0);
            r = SENDQ_DROPPED;
        }
    } else if (m->kind == SENDQ_KEY) {
        drop_waiting_pictures(q);
        if (q->n >= SENDQ_CAP || q->bytes + m->len > SENDQ_BYTES) {
            drop_picture(q, 1);
            r = SENDQ_DROPPED;
        } else {
            q->skip_to_key = 0;
            q->key_asked = 0;
        }
    } else if (m->kind == SENDQ_AUDIO) {
        if (full || q->bytes - q->picture_bytes + m->len > SENDQ_AUDIO_BYTES) {
            q->counts.dropped_audio++;
            r = SENDQ_DROPPED;
        }
    } else if (full) {
        q->behind = 1;
        r = SENDQ_BEHIND;
    }
    if (r == SENDQ_QUEUED) {
        sendq_msg_ref(m);
        at(q, q->n++) = SendEntry{m, now + q->deadline};
        q->bytes += m->len;
        if (picture(m)) {
            q->pictures++;
            q->picture_bytes += m->len;
        }
        q->counts.queued++;
    }
    if (r == SENDQ_QUEUED || r == SENDQ_BEHIND) plat_cond_broadcast(&q->wake);
    plat_mutex_unlock(&q->lock);
    return r;
}

SendMsg* sendq_next(SendQueue* q, uint64_t* due) {
    plat_mutex_lock(&q->lock);
    while (!q->n && !q->closed && !q->behind) plat_cond_wait(&q->wake, &q->lock);
    SendMsg* m = nullptr;
    if (q->n && !q->closed && !q->behind) {
        const SendEntry& e = at(q, 0);
        m = e.m;
        if (due) *due = e.due;
        if (!q->taken && picture(m)) q->pictures--;
        q->taken = 1;
    }
    plat_mutex_unlock(&q->lock);
    return m;
}

namespace {

// Under the lock: the taken head leaves the queue; 1 when the queue, now empty, owes a key frame.
int finish_head(SendQueue* q, bool dropped) {
    if (!q->taken || !q->n) return 0;
    SendMsg* m = at(q, 0).m;
    q->head = (q->head + 1) % SENDQ_CAP;
    q->n--;
    q->bytes -= m->len;
    if (picture(m)) q->picture_bytes -= m->len;
    q->taken = 0;
    if (dropped && picture(m)) {
        bool key_waits = false;
        for (uint32_t i = 0; i < q->n; i++) key_waits |= at(q, i).m->kind == SENDQ_KEY;
        // Every picture queued before a key frame was dropped on its push: with none waiting,
        // the waiting pictures are deltas on the one that went.
        if (!key_waits) {
            drop_waiting_pictures(q);
            drop_picture(q, m->kind == SENDQ_KEY);
        } else {
            q->counts.dropped_pictures++;
        }
    }
    sendq_msg_unref(m);
    if (!q->n && q->skip_to_key && !q->key_asked) {
        q->key_asked = 1;
        q->counts.key_asks++;
        return 1;
    }
    return 0;
}

}  // namespace

int sendq_done(SendQueue* q) {
    plat_mutex_lock(&q->lock);
    const int ask = finish_head(q, false);
    plat_mutex_unlock(&q->lock);
    return ask;
}

int sendq_drop(SendQueue* q) {
    plat_mutex_lock(&q->lock);
    const int ask = finish_head(q, true);
    plat_mutex_unlock(&q->lock);
    return ask;
}

void sendq_close(SendQueue* q) {
    plat_mutex_lock(&q->lock);
    q->closed = 1;
    plat_cond_broadcast(&q->wake);
    plat_mutex_unlock(&q->lock);
}

int sendq_behind(SendQueue* q) {
    plat_mutex_lock(&q->lock);
    const int b = q->behind;
    plat_mutex_unlock(&q->lock);
    return b;
}

void sendq_counts(SendQueue* q, SendCounts* out) {
    plat_mutex_lock(&q->lock);
    *out = q->counts;
    plat_mutex_unlock(&q->lock);
}
