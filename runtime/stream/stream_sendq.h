// One browser's outgoing messages: a bounded queue between the threads that make the stream's
// messages (the present thread's video, the audio thread's sound, the client and signalling
// threads' control frames) and the browser's own sender, which alone waits on its transport. A
// push never waits: it queues, or drops what the browser cannot take in time. Every message has a
// deadline by which its sender must have handed it over whole; a browser that misses one has
// fallen behind and is dropped by its sender. The queue knows nothing of the transport, so a
// socket's sender and a data channel's can share it.
//
// What is dropped: a video delta frame while pictures pile up (more than SENDQ_PICTURES waiting,
// or SENDQ_PICTURE_BYTES queued) and every delta after it until a key frame, which also replaces
// the pictures still waiting; sound while SENDQ_AUDIO_BYTES of sound and control frames are
// queued (pictures have their own bounds: a large key frame waiting never costs the sound). A control frame is never
// dropped: one that finds no room (SENDQ_BYTES, SENDQ_CAP) marks the browser as behind. After a
// dropped picture the queue asks for a key frame once it has drained, so one slow browser costs the
// others a key frame when it can take one, not one for every picture it lost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

enum : int { SENDQ_CONTROL = 0, SENDQ_AUDIO = 1, SENDQ_KEY = 2, SENDQ_DELTA = 3 };

inline constexpr int SENDQ_CAP = 128;                     // messages queued at most
inline constexpr size_t SENDQ_BYTES = 4u << 20;          // bytes queued at most
inline constexpr int SENDQ_PICTURES = 3;                  // pictures waiting before deltas drop
inline constexpr size_t SENDQ_PICTURE_BYTES = 1u << 20;  // or bytes queued
inline constexpr size_t SENDQ_AUDIO_BYTES = 256u << 10;  // sound is dropped past this

// One message as it goes out (a WebSocket frame: header and payload), shared by the queues of
// every browser it is for.
struct SendMsg {
    int refs;  // atomic
    int kind;  // SENDQ_
    size_t len;
    uint8_t bytes[1];
};
// A message of header and body bytes, one reference held; null when memory is short.
SendMsg* sendq_msg_new(int kind, const void* head, size_t hl, const void* body, size_t bl);
void sendq_msg_ref(SendMsg* m);
void sendq_msg_unref(SendMsg* m);
// The kind of a stream message by its first bytes: video with its key bit, sound, else control.
int sendq_kind_of(const uint8_t* payload, size_t len);

struct SendEntry {
    SendMsg* m;
    uint64_t due;  // handed over whole by then (plat_now_ns)
};

struct SendCounts {
    uint64_t queued;            // messages taken in
    uint64_t dropped_pictures;  // video frames dropped (deltas and keys)
    uint64_t dropped_audio;
    uint64_t key_asks;          // times the drained queue asked for a key frame
};

struct SendQueue {
    PlatMutex lock;
    PlatCond wake;       // a message came, or the queue closed
    uint64_t deadline;   // ns a message may take from its push to its last byte
    SendEntry ring[SENDQ_CAP];
    uint32_t head, n;
    int taken;           // the head is with the sender
    size_t bytes;        // of the queued messages
    size_t picture_bytes;  // of the queued pictures
    int pictures;        // video messages waiting (not the one taken)
    int skip_to_key;     // a picture was dropped: deltas go until a key frame
    int key_asked;       // ... and the drained queue has asked for it
    int closed;          // nothing more goes in; the sender ends
    int behind;          // a control frame found no room
    SendCounts counts;
};

void sendq_init(SendQueue* q, uint64_t deadline_ns);
// Frees every message still queued. Nobody uses the queue any more.
void sendq_destroy(SendQueue* q);
// Results of sendq_push.
enum : int { SENDQ_QUEUED = 0, SENDQ_DROPPED = 1, SENDQ_CLOSED = 2, SENDQ_BEHIND = 3 };
// Queues the message (taking a reference of its own) with the deadline now + the queue's, or drops
// it as above. Never waits on anything but the queue's lock.
int sendq_push(SendQueue* q, SendMsg* m, uint64_t now);
// The sender's side: waits for the oldest message, which stays queued until sendq_done. Null once
// the queue is closed or behind; *due is the message's deadline.
SendMsg* sendq_next(SendQueue* q, uint64_t* due);
// The message from sendq_next went out whole: 1 when the queue is now empty and owes the browser a
// key frame (asked once per drop).
int sendq_done(SendQueue* q);
// The picture from sendq_next could not go out (its transport held too much to take it): it is
// dropped as one dropped on its push, with the deltas still waiting unless a key frame waits
// behind them. 1 as from sendq_done.
int sendq_drop(SendQueue* q);
// Nothing more goes in; a waiting sender wakes and ends.
void sendq_close(SendQueue* q);
// 1 when a control frame found no room: the browser has fallen behind.
int sendq_behind(SendQueue* q);
void sendq_counts(SendQueue* q, SendCounts* out);
