// Browser streaming, answering "not running" and "not connected" until the stream server exists.
#include "stream_host.h"

namespace {

StreamHostSeams g_seams;

}  // namespace

int stream_host_remote_connected(int) { return 0; }
int stream_host_pop_toast(int*, int*) { return 0; }

int stream_host_remote_poll(int, uint64_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }

int stream_host_active() { return g_seams.active ? g_seams.active() : 0; }

void stream_host_push_audio(const float*, unsigned, int, int) {}

void stream_host_push_video(const uint8_t* bgra, int w, int h, int stride) {
    if (g_seams.push_video) g_seams.push_video(bgra, w, h, stride);
}

int stream_host_target_size(int* w, int* h) {
    if (g_seams.target_size) return g_seams.target_size(w, h);
    if (w) *w = 1280;
    if (h) *h = 720;
    return 720;
}

void stream_host_seams(const StreamHostSeams* s) { g_seams = s ? *s : StreamHostSeams{}; }
