// WebRTC peers in a build without GStreamer (the Windows program): no peer starts, and the first
// browser that asks for one is told so in the log once; its player stays on the WebSocket, which
// carries the same media and input.
#include "stream/stream_webrtc.h"

#include "base/log.h"
#include "platform/platform.h"

namespace {

PlatOnce g_said;

void say(void*) { rt_log("stream: WebRTC peers are not part of this build; browsers stream over the WebSocket"); }

}  // namespace

void webrtc_init() {}

void webrtc_shutdown() {}

void webrtc_shutdown_detached() {}

int webrtc_peer_start(int, const char*, const char*, WebRtcSignalCb, void*, WebRtcInputCb, WebRtcStateCb, void*) {
    plat_once(&g_said, say, nullptr);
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
