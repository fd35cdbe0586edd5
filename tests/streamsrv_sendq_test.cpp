// A browser's send queue alone: what it keeps and drops for each kind of message, the key frame
// it asks for once it drains after a drop, and pushers on two threads beside a sender that takes
// and a close that ends it (ThreadSanitizer's case).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "stream/stream_sendq.h"

namespace {

constexpr uint64_t DEADLINE = 1000;

SendMsg* msg(int kind, size_t len, uint8_t tag = 0) {
    std::vector<uint8_t> b(len, tag);
    return sendq_msg_new(kind, nullptr, 0, b.data(), b.size());
}

int push(SendQueue* q, int kind, size_t len, uint8_t tag = 0) {
    SendMsg* m = msg(kind, len, tag);
    const int r = sendq_push(q, m, 5);
    sendq_msg_unref(m);
    return r;
}

// The kinds (and tags) in the queue, in order: C control, A audio, K key, D delta.
std::string contents(SendQueue* q) {
    std::string s;
    for (uint32_t i = 0; i < q->n; i++) {
        const SendMsg* m = q->ring[(q->head + i) % SENDQ_CAP].m;
        s += "CAKD"[m->kind];
        if (m->bytes[0]) s += (char)('0' + m->bytes[0]);
    }
    return s;
}

// Takes and finishes the oldest message: its kind letter, and "!" when the queue asked for a key.
std::string send_one(SendQueue* q) {
    uint64_t due = 0;
    SendMsg* m = sendq_next(q, &due);
    if (!m) return "-";
    EXPECT_EQ(due, 5 + DEADLINE);
    std::string s(1, "CAKD"[m->kind]);
    return sendq_done(q) ? s + "!" : s;
}
std::string send_n(SendQueue* q, int n) {
    std::string s;
    while (n--) s += send_one(q);
    return s;
}

TEST(SendQueue, KindsOfStreamMessages) {
    const struct {
        std::vector<uint8_t> bytes;
        int kind;
    } rows[] = {
        {{1, 0x00}, SENDQ_DELTA}, {{1, 0x21}, SENDQ_KEY}, {{1, 0x10}, SENDQ_DELTA}, {{1}, SENDQ_CONTROL},
        {{2, 0xE0, 1}, SENDQ_AUDIO}, {{3, 1, 0}, SENDQ_CONTROL}, {{0x11}, SENDQ_CONTROL}, {{}, SENDQ_CONTROL},
    };
    for (const auto& r : rows) EXPECT_EQ(sendq_kind_of(r.bytes.data(), r.bytes.size()), r.kind) << r.bytes.size();
}

TEST(SendQueue, DropsPicturesWhileTheyPileUpAndAsksAKeyOnceDrained) {
    SendQueue q;
    sendq_init(&q, DEADLINE);
    EXPECT_EQ(push(&q, SENDQ_CONTROL, 10), SENDQ_QUEUED);
    for (int i = 1; i <= SENDQ_PICTURES; i++) EXPECT_EQ(push(&q, SENDQ_DELTA, 100, (uint8_t)i), SENDQ_QUEUED);
    // One picture too many: dropped, and every delta after it, audio still goes in.
    EXPECT_EQ(push(&q, SENDQ_DELTA, 100, 4), SENDQ_DROPPED);
    EXPECT_EQ(push(&q, SENDQ_AUDIO, 100), SENDQ_QUEUED);
    EXPECT_EQ(send_one(&q), "C");  // room again, but the deltas wait for a key frame
    EXPECT_EQ(push(&q, SENDQ_DELTA, 100, 5), SENDQ_DROPPED);
    EXPECT_EQ(contents(&q), "D1D2D3A");
    // Drained: the key frame is asked for once, on the last message out.
    EXPECT_EQ(send_n(&q, 4), "DDDA!");
    EXPECT_EQ(push(&q, SENDQ_DELTA, 100, 6), SENDQ_DROPPED);
    EXPECT_EQ(push(&q, SENDQ_AUDIO, 100), SENDQ_QUEUED);
    EXPECT_EQ(send_one(&q), "A");  // asked already
    // The key frame ends the skipping.
    EXPECT_EQ(push(&q, SENDQ_KEY, 100, 7), SENDQ_QUEUED);
    EXPECT_EQ(push(&q, SENDQ_DELTA, 100, 8), SENDQ_QUEUED);
    EXPECT_EQ(send_n(&q, 2), "KD");
    SendCounts c;
    sendq_counts(&q, &c);
    EXPECT_EQ(c.dropped_pictures, 3u);
    EXPECT_EQ(c.key_asks, 1u);
    EXPECT_EQ(c.queued, 8u);
    sendq_destroy(&q);
}

TEST(SendQueue, KeyFrameReplacesTheWaitingPicturesNotTheOneBeingSent) {
    SendQueue q;
    sendq_init(&q, DEADLINE);
    push(&q, SENDQ_DELTA, 100, 1);
    uint64_t due;
    ASSERT_NE(sendq_next(&q, &due), nullptr);  // D1 is being written
    push(&q, SENDQ_DELTA, 100, 2);
    push(&q, SENDQ_AUDIO, 50);
    push(&q, SENDQ_DELTA, 100, 3);
    EXPECT_EQ(push(&q, SENDQ_KEY, 100, 4), SENDQ_QUEUED);
    EXPECT_EQ(contents(&q), "D1AK4");
    EXPECT_EQ(q.pictures, 1);
    EXPECT_EQ(q.bytes, 250u);
    sendq_done(&q);
    sendq_destroy(&q);
}

// A picture its sender could not hand over (a WebRTC channel holding too much): the deltas after
// it go with it, until a key frame; one already waiting stays and ends the skipping.
TEST(SendQueue, PictureTheSenderDropsTakesItsDeltasAlong) {
    const struct {
        const char* what;
        std::vector<int> queued;  // after the taken head
        int head;
        const char* left;  // contents after the drop
        const char* then;  // the rest sent (! asked a key)
        uint64_t dropped;
    } rows[] = {
        {"delta, deltas and sound behind", {SENDQ_DELTA, SENDQ_AUDIO, SENDQ_DELTA}, SENDQ_DELTA, "A", "A!", 3},
        {"delta, a key frame behind", {SENDQ_AUDIO, SENDQ_KEY, SENDQ_DELTA}, SENDQ_DELTA, "AKD", "AKD", 1},
        {"key frame alone", {}, SENDQ_KEY, "", "", 1},
    };
    for (const auto& r : rows) {
        SendQueue q;
        sendq_init(&q, DEADLINE);
        push(&q, r.head, 100);
        uint64_t due;
        ASSERT_NE(sendq_next(&q, &due), nullptr) << r.what;
        for (int k : r.queued) ASSERT_EQ(push(&q, k, 100), SENDQ_QUEUED) << r.what;
        const int asked = sendq_drop(&q);
        EXPECT_EQ(contents(&q), r.left) << r.what;
        EXPECT_EQ(send_n(&q, (int)strlen(r.then) - (strchr(r.then, '!') ? 1 : 0)), r.then) << r.what;
        // Drained with nothing to send after the drop: the key frame is asked at the drop itself.
        EXPECT_EQ(asked, r.queued.empty() ? 1 : 0) << r.what;
        // Deltas pushed now wait for a key frame unless one went.
        const bool key_went = strchr(r.then, 'K') != nullptr;
        EXPECT_EQ(push(&q, SENDQ_DELTA, 100), key_went ? SENDQ_QUEUED : SENDQ_DROPPED) << r.what;
        SendCounts c;
        sendq_counts(&q, &c);
        EXPECT_EQ(c.dropped_pictures, r.dropped + (key_went ? 0 : 1)) << r.what;
        sendq_destroy(&q);
    }
}

TEST(SendQueue, LimitsByBytesAndCount) {
    struct Row {
        const char* what;
        std::vector<std::pair<int, size_t>> before;  // pushed first
        int kind;
        size_t len;
        int want;
        bool behind;
    };
    const Row rows[] = {
        {"delta past the picture bytes", {{SENDQ_KEY, SENDQ_PICTURE_BYTES - 10}}, SENDQ_DELTA, 20, SENDQ_DROPPED, false},
        {"audio past its bytes", {{SENDQ_CONTROL, SENDQ_AUDIO_BYTES - 10}}, SENDQ_AUDIO, 20, SENDQ_DROPPED, false},
        // A key frame larger than the sound's bound waits to go: the sound behind it is not lost.
        {"audio behind a large key frame", {{SENDQ_KEY, SENDQ_AUDIO_BYTES + 1000}}, SENDQ_AUDIO, 20, SENDQ_QUEUED, false},
        {"key frame past all bytes", {{SENDQ_CONTROL, SENDQ_BYTES - 10}}, SENDQ_KEY, 20, SENDQ_DROPPED, false},
        {"key frame that fits once the deltas go", {{SENDQ_DELTA, 600000}, {SENDQ_DELTA, 300000}}, SENDQ_KEY,
         SENDQ_BYTES - 100, SENDQ_QUEUED, false},
        {"control past all bytes", {{SENDQ_CONTROL, SENDQ_BYTES - 10}}, SENDQ_CONTROL, 20, SENDQ_BEHIND, true},
        {"control at the count", std::vector<std::pair<int, size_t>>(SENDQ_CAP, {SENDQ_CONTROL, 1}), SENDQ_CONTROL, 1,
         SENDQ_BEHIND, true},
    };
    for (const Row& r : rows) {
        SendQueue q;
        sendq_init(&q, DEADLINE);
        for (const auto& [kind, len] : r.before) ASSERT_EQ(push(&q, kind, len), SENDQ_QUEUED) << r.what;
        EXPECT_EQ(push(&q, r.kind, r.len), r.want) << r.what;
        // A browser behind gets nothing more: its sender finds no message and drops it.
        EXPECT_EQ(sendq_behind(&q), r.behind ? 1 : 0) << r.what;
        if (r.behind) {
            EXPECT_EQ(push(&q, SENDQ_AUDIO, 1), SENDQ_CLOSED) << r.what;
            uint64_t due;
            EXPECT_EQ(sendq_next(&q, &due), nullptr) << r.what;
        }
        sendq_destroy(&q);
    }
}

// Two pushers (the present and audio threads) beside the sender: every message pushed is sent or
// dropped (at its push, or replaced by a key frame), and a close wakes the waiting sender.
TEST(SendQueue, PushersBesideASenderAndAClose) {
    SendQueue q;
    sendq_init(&q, DEADLINE);
    std::atomic<bool> go{false};
    std::atomic<uint64_t> refused{0};
    auto pusher = [&](int kind, int every7) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 3000; i++) {
            SendMsg* m = msg(i % 7 ? kind : every7, 64, (uint8_t)(i & 0x7F));
            if (sendq_push(&q, m, 5) == SENDQ_DROPPED) refused++;
            sendq_msg_unref(m);
        }
    };
    uint64_t sent = 0, asks = 0;
    std::thread sender([&] {
        uint64_t due;
        while (SendMsg* m = sendq_next(&q, &due)) {
            EXPECT_EQ(m->len, 64u);
            sent++;
            asks += sendq_done(&q);
        }
    });
    std::thread video(pusher, SENDQ_DELTA, SENDQ_KEY), sound(pusher, SENDQ_AUDIO, SENDQ_AUDIO);
    go = true;
    video.join();
    sound.join();
    // The sender empties the queue, then waits until the close.
    for (;;) {
        plat_mutex_lock(&q.lock);
        const uint32_t n = q.n;
        plat_mutex_unlock(&q.lock);
        if (!n) break;
        std::this_thread::yield();
    }
    sendq_close(&q);
    sender.join();
    SendCounts c;
    sendq_counts(&q, &c);
    EXPECT_EQ(c.queued + refused, sent + c.dropped_pictures + c.dropped_audio);
    EXPECT_EQ(asks, c.key_asks);
    EXPECT_GT(sent, 0u);
    sendq_destroy(&q);
}

}  // namespace
