// Browser streaming, answering "not running" and "not connected" until the stream server exists.
#include "stream_host.h"

int stream_host_remote_connected(int) { return 0; }

int stream_host_remote_poll(int, uint64_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }

int stream_host_active() { return 0; }

void stream_host_push_audio(const float*, unsigned, int, int) {}
