// WebRTC peers in a build without GStreamer (the Windows program, for which no WebRTC library can
// be built here): no peer starts. The host never runs its WebRTC mode then, and the menu shows the
// mode unavailable with the reason; the WebSocket carries every player's media and input.
#include "stream/stream_webrtc.h"

const char* webrtc_missing() { return "not part of this build (no WebRTC library for Windows)"; }

void webrtc_init() {}

void webrtc_shutdown() {}

void webrtc_shutdown_detached() {}

int webrtc_peer_start(int, const char*, const char*, WebRtcSignalCb, void*, WebRtcInputCb, WebRtcStateCb, void*) {
    return 0;
}
void webrtc_peer_handle_signal(int, const char*) {}

void webrtc_peer_close(int) {}

void webrtc_peer_close_owned(int, void*) {}

int webrtc_peer_is_open(int) { return 0; }

int webrtc_broadcast_media(const uint8_t*, size_t) { return 0; }

int webrtc_broadcast_media_ex(const uint8_t*, size_t, unsigned* socket_slots) {
    if (socket_slots) *socket_slots = 0;
    return 0;
}

void webrtc_test_attach(int, const WebRtcChannelOps*, void*) {}

void webrtc_test_library(int) {}

int webrtc_test_starts_done() { return 0; }

void webrtc_test_steps(void (*)(const char*)) {}

int webrtc_test_has_peer(int) { return 0; }

int webrtc_test_answer_set(int) { return 0; }
