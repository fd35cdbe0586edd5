// WebRTC peers of the browser stream: per browser slot one peer connection with two data
// channels, "media" (ordered, a message given up 150 ms after it was sent) carrying the same video
// and audio messages as the WebSocket, and "input" (unordered, never retransmitted) carrying the
// browser's input. Signalling (offer, answer, candidates) travels as JSON text over the slot's
// WebSocket through the callbacks below. Built on GStreamer's webrtcbin, data channels only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using WebRtcSignalCb = void (*)(void* user, const char* json_msg);
using WebRtcInputCb = void (*)(void* user, int slot, const uint8_t* data, size_t len);
using WebRtcStateCb = void (*)(void* user, int slot, int connected);

// Why this build makes no peers, as the menu shows it; null when it makes them (whether the
// system's libraries load is known only when the first peer starts).
const char* webrtc_missing();
// Sets up the library once per process (its log at warning level, its main-loop thread).
void webrtc_init();
// Closes the peers of slots 0, 1 and 2, and waits for the closes handed to a closer thread.
void webrtc_shutdown();
// Takes the peers of slots 0, 1 and 2 out of the table at once (no slot is open or sends from
// then on) and closes them on a thread of their own: the caller waits on none of the library's
// tear-down (the stream's stop from the menu, on the present thread).
void webrtc_shutdown_detached();
// Closes the slot's earlier peer and starts a new one that offers both channels; 1 on success, 0
// for a slot outside 0..2 or when the connection cannot be made. An empty or null STUN URL means
// no STUN server; the TURN URL likewise.
int webrtc_peer_start(int slot, const char* stun_url, const char* turn_url, WebRtcSignalCb sig_cb, void* sig_user,
                      WebRtcInputCb in_cb, WebRtcStateCb st_cb, void* cb_user);
// Applies an answer or a remote candidate from the browser (JSON text).
void webrtc_peer_handle_signal(int slot, const char* json_msg);
// Ends the slot's peer; slots outside 0..2 are ignored.
void webrtc_peer_close(int slot);
// Ends the slot's peer only while it is still the one started with `sig_user`: a client thread
// that leaves late never closes the peer of the slot's next occupant.
void webrtc_peer_close_owned(int slot, void* sig_user);
// 1 when the slot is active and its media channel is open.
int webrtc_peer_is_open(int slot);
// Queues one media message for every open media channel's own sender (nothing here waits on a
// channel); 1 when a video message finds a channel that dropped pictures (delta frames while it
// held more than 384 KiB) and has drained since: that browser needs a key frame.
int webrtc_broadcast_media(const uint8_t* data, size_t len);
// The same; sets bit s of *socket_slots for every open slot s that must get this message on its
// WebSocket instead: a message larger than the channel can carry, and that slot's video after it
// until a key frame fits the channel again.
int webrtc_broadcast_media_ex(const uint8_t* data, size_t len, unsigned* socket_slots);

// The string value of `key` in a JSON text: the first quoted occurrence of the key, then a colon,
// then a string; empty when one of them is missing.
std::string json_get_str(const char* json, const char* key);
// Text made safe inside a JSON string: quote, backslash, and every character below 0x20.
std::string json_escape(const char* s);

// Test seam: a media channel of the test's own in place of a library channel. The slot becomes
// active with its media channel open (no connection, no callbacks); webrtc_peer_close ends it.
struct WebRtcChannelOps {
    int (*is_open)(void* ch);
    uint64_t (*buffered)(void* ch);
    uint64_t (*max_message)(void* ch);  // 0: no limit known
    int (*send)(void* ch, const uint8_t* data, size_t len);
};
void webrtc_test_attach(int slot, const WebRtcChannelOps* ops, void* ch);
// Test seam: 0 makes webrtc_peer_start answer 0 without the library (programs under
// ThreadSanitizer, which cannot see how the library's threads synchronise); 1 again by default.
void webrtc_test_library(int on);
// Test seam: how many webrtc_peer_start calls have returned, so that a test attaches its own
// channel only after a slot's start (which closes the slot first) is over.
int webrtc_test_starts_done();
// Test seam: 1 while the slot holds a peer (a refused answer drops it).
int webrtc_test_has_peer(int slot);
// Test seam: 1 once the slot's peer has the browser's answer set (its candidates go straight on).
int webrtc_test_answer_set(int slot);
// Test seam: fn (null: none) is told the name of each step of a peer's set-up and tear-down just
// before the step runs, on the thread that runs it: "lookup" (the STUN server's address), "pipeline"
// (the pipeline starts), "channels" (the channels are made), "offer", "answer" (the browser's answer
// is set), "candidate" (a remote candidate is added), "sender" (the channel's sender ends),
// "close" (the channels close), "settle" (what the library has queued is waited for), "stop" (the
// pipeline stops). A test holds a step by not returning.
void webrtc_test_steps(void (*fn)(const char* step));
