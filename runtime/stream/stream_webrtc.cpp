// WebRTC peers of the browser stream over GStreamer's webrtcbin, data channels only.
//
// Locks: `g_mtx` guards the peer table `g_peers` and nothing else. It is never held while calling
// into GStreamer or into the host's callbacks: webrtcbin may emit its signals on the calling
// thread (a state change, a channel closing), and the host's callbacks take the stream server's
// locks. A peer is therefore made outside the lock and published under it; sends, closes and
// callbacks use references taken under it. `g_mtx` nests inside the server's send lock and the
// encoders' locks.
//
// Threads: GStreamer is set up once; one GLib main-loop thread ("webrtc loop") serves the
// pipelines' buses; webrtcbin's own threads run its signals and promises; a peer given candidates
// under mDNS names looks them up on a thread of its own ("stream rtc name"), so that the library
// never looks a name up (see resolver_main). A handler identifies its peer by a number, never by
// pointer: it looks the number up under `g_mtx`, and a peer that was closed or replaced meanwhile
// is simply not found.
//
// Sending: each peer's "media" channel has a bounded queue (stream_sendq.h) and a "stream rtc"
// thread of its own, the only one that talks to the channel (its state, its buffered amount, the
// browser's largest message, the sends: each takes a lock of the library that its threads hold
// while they negotiate). The present and audio threads only push: a picture the channel cannot
// take in time is dropped with the deltas after it, and once the channel has drained the next
// broadcast of a picture asks for a key frame.
//
// Closing: the peer leaves the table first (no handler, send or callback reaches it any more),
// then its sender ends, then what webrtcbin still has queued is waited for before the pipeline
// stops: a transport that its thread brings up while the pipeline goes down is never freed (its
// ICE agent's sockets, listening ports and eventfds stay). Nothing is queued into webrtcbin for
// a peer once its close has begun (`closing`, under the peer's `pend_mtx`). A close waits on the
// library, so it runs on the client threads and on the stop's closer thread, never on a library
// thread nor on the thread that stops the stream.
#include "stream/stream_webrtc.h"
#include "platform/platform.h"
#include "stream/stream_sdp.h"
#include "stream/stream_sendq.h"

#define GST_USE_UNSTABLE_API 1
// The casts of the library's macros stay plain: checked ones call into the library by name.
#define G_DISABLE_CAST_CHECKS 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

// GStreamer, libnice and GLib are loaded when the first peer starts, not linked: the sixty
// libraries they bring are then mapped only by a process that streams, not at the start of every
// process (each test case's among them). Every entry point used is called through this table; the
// names below stand for its members, and a header's inline function that would call the library
// by its own name (gst_promise_unref) is replaced the same way.
#define KEZ_GST_FNS(X) \
    X(g_bytes_get_data) \
    X(g_bytes_new) \
    X(g_bytes_unref) \
    X(g_error_free) \
    X(g_free) \
    X(g_getenv) \
    X(g_list_free_full) \
    X(g_main_context_invoke_full) \
    X(g_main_context_new) \
    X(g_main_context_ref) \
    X(g_main_context_unref) \
    X(g_main_context_push_thread_default) \
    X(g_main_loop_new) \
    X(g_main_loop_run) \
    X(g_object_class_find_property) \
    X(g_object_get) \
    X(g_object_set) \
    X(g_object_unref) \
    X(g_signal_connect_data) \
    X(g_signal_emit_by_name) \
    X(g_source_attach) \
    X(g_source_set_callback) \
    X(g_source_unref) \
    X(gst_bin_add) \
    X(gst_bus_create_watch) \
    X(gst_bus_remove_watch) \
    X(gst_debug_set_default_threshold) \
    X(gst_element_factory_find) \
    X(gst_element_factory_make) \
    X(gst_element_get_bus) \
    X(gst_element_set_state) \
    X(gst_init_check) \
    X(gst_message_parse_error) \
    X(gst_mini_object_unref) \
    X(gst_object_unref) \
    X(gst_pipeline_new) \
    X(gst_promise_get_reply) \
    X(gst_promise_new_with_change_func) \
    X(gst_promise_wait) \
    X(gst_sdp_media_get_attribute_val) \
    X(gst_sdp_message_as_text) \
    X(gst_sdp_message_free) \
    X(gst_sdp_message_get_media) \
    X(gst_sdp_message_medias_len) \
    X(gst_sdp_message_new_from_text) \
    X(gst_structure_free) \
    X(gst_structure_get) \
    X(gst_structure_has_field) \
    X(gst_structure_new) \
    X(gst_webrtc_data_channel_close) \
    X(gst_webrtc_data_channel_send_data_full) \
    X(gst_webrtc_session_description_free) \
    X(gst_webrtc_session_description_get_type) \
    X(gst_webrtc_session_description_new) \
    X(nice_address_free) \
    X(nice_address_new) \
    X(nice_address_set_from_string) \
    X(nice_agent_add_local_address) \
    X(nice_interfaces_get_local_ips)
struct KezGst {
#define X(n) decltype(&::n) n;
    KEZ_GST_FNS(X)
#undef X
};
KezGst kez_gst;

// Loads the libraries and fills the table; false (with the reason in `why`) when one is missing.
bool kez_gst_load(char* why, size_t n) {
    void* libs[2] = {plat_lib_open("libgstwebrtc-1.0.so.0"), plat_lib_open("libnice.so.10")};
    for (void* l : libs)
        if (!l) {
            snprintf(why, n, "%s", plat_lib_error());
            return false;
        }
    auto find = [&](const char* name) -> void* {
        for (void* l : libs)
            if (void* f = plat_lib_sym(l, name)) return f;
        snprintf(why, n, "no %s in its libraries", name);
        return nullptr;
    };
#define X(f) \
    if (!(kez_gst.f = (decltype(kez_gst.f))find(#f))) return false;
    KEZ_GST_FNS(X)
#undef X
    return true;
}

#define g_bytes_get_data (*kez_gst.g_bytes_get_data)
#define g_bytes_new (*kez_gst.g_bytes_new)
#define g_bytes_unref (*kez_gst.g_bytes_unref)
#define g_error_free (*kez_gst.g_error_free)
#define g_free (*kez_gst.g_free)
#define g_getenv (*kez_gst.g_getenv)
#define g_list_free_full (*kez_gst.g_list_free_full)
#define g_main_context_invoke_full (*kez_gst.g_main_context_invoke_full)
#define g_main_context_new (*kez_gst.g_main_context_new)
#define g_main_context_ref (*kez_gst.g_main_context_ref)
#define g_main_context_unref (*kez_gst.g_main_context_unref)
#define g_main_context_push_thread_default (*kez_gst.g_main_context_push_thread_default)
#define g_main_loop_new (*kez_gst.g_main_loop_new)
#define g_main_loop_run (*kez_gst.g_main_loop_run)
#define g_object_class_find_property (*kez_gst.g_object_class_find_property)
#define g_object_get (*kez_gst.g_object_get)
#define g_object_set (*kez_gst.g_object_set)
#define g_object_unref (*kez_gst.g_object_unref)
#define g_signal_connect_data (*kez_gst.g_signal_connect_data)
#define g_signal_emit_by_name (*kez_gst.g_signal_emit_by_name)
#define g_source_attach (*kez_gst.g_source_attach)
#define g_source_set_callback (*kez_gst.g_source_set_callback)
#define g_source_unref (*kez_gst.g_source_unref)
#define gst_bin_add (*kez_gst.gst_bin_add)
#define gst_bus_create_watch (*kez_gst.gst_bus_create_watch)
#define gst_bus_remove_watch (*kez_gst.gst_bus_remove_watch)
#define gst_debug_set_default_threshold (*kez_gst.gst_debug_set_default_threshold)
#define gst_element_factory_find (*kez_gst.gst_element_factory_find)
#define gst_element_factory_make (*kez_gst.gst_element_factory_make)
#define gst_element_get_bus (*kez_gst.gst_element_get_bus)
#define gst_element_set_state (*kez_gst.gst_element_set_state)
#define gst_init_check (*kez_gst.gst_init_check)
#define gst_message_parse_error (*kez_gst.gst_message_parse_error)
#define gst_mini_object_unref (*kez_gst.gst_mini_object_unref)
#define gst_object_unref (*kez_gst.gst_object_unref)
#define gst_pipeline_new (*kez_gst.gst_pipeline_new)
#define gst_promise_get_reply (*kez_gst.gst_promise_get_reply)
#define gst_promise_new_with_change_func (*kez_gst.gst_promise_new_with_change_func)
#define gst_promise_wait (*kez_gst.gst_promise_wait)
#define gst_sdp_media_get_attribute_val (*kez_gst.gst_sdp_media_get_attribute_val)
#define gst_sdp_message_as_text (*kez_gst.gst_sdp_message_as_text)
#define gst_sdp_message_free (*kez_gst.gst_sdp_message_free)
#define gst_sdp_message_get_media (*kez_gst.gst_sdp_message_get_media)
#define gst_sdp_message_medias_len (*kez_gst.gst_sdp_message_medias_len)
#define gst_sdp_message_new_from_text (*kez_gst.gst_sdp_message_new_from_text)
#define gst_structure_free (*kez_gst.gst_structure_free)
#define gst_structure_get (*kez_gst.gst_structure_get)
#define gst_structure_has_field (*kez_gst.gst_structure_has_field)
#define gst_structure_new (*kez_gst.gst_structure_new)
#define gst_webrtc_data_channel_close (*kez_gst.gst_webrtc_data_channel_close)
#define gst_webrtc_data_channel_send_data_full (*kez_gst.gst_webrtc_data_channel_send_data_full)
#define gst_webrtc_session_description_free (*kez_gst.gst_webrtc_session_description_free)
#define gst_webrtc_session_description_get_type (*kez_gst.gst_webrtc_session_description_get_type)
#define gst_webrtc_session_description_new (*kez_gst.gst_webrtc_session_description_new)
#define nice_address_free (*kez_gst.nice_address_free)
#define nice_address_new (*kez_gst.nice_address_new)
#define nice_address_set_from_string (*kez_gst.nice_address_set_from_string)
#define nice_agent_add_local_address (*kez_gst.nice_agent_add_local_address)
#define nice_interfaces_get_local_ips (*kez_gst.nice_interfaces_get_local_ips)
#undef gst_promise_unref
#define gst_promise_unref(p) gst_mini_object_unref(GST_MINI_OBJECT_CAST(p))

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"

namespace {

constexpr int kMaxPeers = 3;
// Delta frames are dropped while a channel holds more than this (384 KiB).
constexpr uint64_t kHoldBack = 0x60000;
// A message not handed to the channel within this of its push (or a channel that stays full this
// long) gives the channel up: the slot's media go back to its WebSocket.
constexpr uint64_t kChannelDeadlineNs = 4000000000ull;
// What webrtcbin still has queued at a close is waited for this long at most.
constexpr auto kSettle = std::chrono::seconds(5);
// Remote candidates a peer may give, held until its answer or handed on: a few dozen cover every
// interface of a browser's machine; a peer that sends more is dropped.
constexpr size_t kMaxRemoteCandidates = 48;

struct Peer {
    uint64_t id = 0;
    GstElement* pipe = nullptr;
    GstElement* wrtc = nullptr;
    GstWebRTCDataChannel* media = nullptr;
    GstWebRTCDataChannel* input = nullptr;
    // Test channel in place of `media`.
    const WebRtcChannelOps* ops = nullptr;
    void* ch = nullptr;
    // Remote candidates that came before the answer was set. The offer has one media line (the
    // channels'), so every candidate is for m-line 0.
    std::mutex pend_mtx;
    bool remote_set = false;
    std::vector<std::string> pending;
    size_t remote_cands = 0;  // taken so far, held or handed on
    // Candidates under an mDNS name, waiting for the peer's own look-up (see take_candidate):
    // the text before the name, the name, the text after it.
    struct Named {
        std::string before, name, after;
    };
    std::vector<Named> names;
    bool resolving = false;  // the peer's look-up thread runs
    // The offer is made once, after both channels exist: webrtcbin may ask for negotiation as
    // soon as it starts, before them, and an offer without them would carry nothing.
    std::atomic<bool> channels_made{false};
    std::atomic<bool> offered{false};
    // The browser's answer was taken: a later one is not (the library would refuse it anyway).
    std::atomic<bool> answered{false};
    // The offer's mid, kept as the offer goes out (under pend_mtx): the library sets its local
    // description later, and an answer may come back before.
    std::string offer_mid;
    // Set under pend_mtx as the close begins: nothing more is queued into webrtcbin.
    std::atomic<bool> closing{false};

    // The media channel's sending (see the top of the file).
    SendQueue q;
    PlatThread* sender = nullptr;
    std::atomic<uint64_t> max_msg{0};   // the browser's largest message; 0 while unknown
    std::atomic<bool> key_owed{false};  // drained after losing pictures: the next picture asks a key
    std::atomic<bool> refused{false};   // the channel refused a key frame: video goes to the socket
    bool opened = false;                // the sender has seen the channel open (sender only)
    GMainContext* ice_ctx = nullptr;    // the ICE agent's main context (a reference)

    Peer() { sendq_init(&q, kChannelDeadlineNs); }
    ~Peer() {
        sendq_destroy(&q);
        if (ice_ctx) g_main_context_unref(ice_ctx);
        if (media) g_object_unref(media);
        if (input) g_object_unref(input);
        if (pipe) gst_object_unref(pipe);
    }
};

struct PeerSlot {
    std::shared_ptr<Peer> peer;
    // The set-up that holds the slot (its peer's id) until it publishes its peer; a close of the
    // slot (the stop, the next start) clears it, and a set-up that finds it gone publishes nothing.
    uint64_t starting = 0;
    WebRtcSignalCb sig_cb = nullptr;
    void* sig_user = nullptr;
    WebRtcInputCb in_cb = nullptr;
    WebRtcStateCb st_cb = nullptr;
    void* cb_user = nullptr;
    bool media_open = false;
    // The media channel closed (or was given up): it opens no more.
    bool media_down = false;
    bool active = false;
    // The slot's video goes to its WebSocket until a key frame fits the channel.
    bool video_on_socket = false;
};

std::mutex g_mtx;
PeerSlot g_peers[kMaxPeers];
uint64_t g_next_id = 1;
// Peers being closed on a closer thread of their own (webrtc_shutdown_detached), under g_mtx.
int g_closers = 0;
std::condition_variable g_closers_cv;

// The test seam told of each step of a peer's set-up and tear-down (webrtc_test_steps).
std::atomic<void (*)(const char*)> g_step{nullptr};
void step(const char* name) {
    if (void (*fn)(const char*) = g_step.load()) fn(name);
}

// Set up once: 1 when GStreamer and webrtcbin are there.
std::once_flag g_init_once;
int g_gst_ok = 0;
std::atomic<int> g_library_on{1};
GMainContext* g_ctx = nullptr;
GMainLoop* g_loop = nullptr;

// ---- the library's channels behind the same operations as a test's ----

int dc_is_open(void* ch) {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(((Peer*)ch)->media, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

uint64_t dc_buffered(void* ch) {
    guint64 n = 0;
    g_object_get(((Peer*)ch)->media, "buffered-amount", &n, nullptr);
    return n;
}

// What the browser announced in its answer (a=max-message-size), once the transport exists.
uint64_t dc_max_message(void* ch) {
    GstWebRTCSCTPTransport* t = nullptr;
    g_object_get(((Peer*)ch)->wrtc, "sctp-transport", &t, nullptr);
    if (!t) return 0;
    guint64 m = 0;
    g_object_get(t, "max-message-size", &m, nullptr);
    gst_object_unref(t);
    return m;
}

int dc_send(void* ch, const uint8_t* data, size_t len) {
    GBytes* b = g_bytes_new(data, len);
    GError* err = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(((Peer*)ch)->media, b, &err);
    g_bytes_unref(b);
    if (err) g_error_free(err);
    return ok ? 1 : 0;
}

const WebRtcChannelOps k_dc_ops = {dc_is_open, dc_buffered, dc_max_message, dc_send};

// ---- set-up ----

gboolean on_bus(GstBus*, GstMessage* m, gpointer) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        rt_log("stream: WebRTC pipeline error: %s", e ? e->message : "?");
        if (e) g_error_free(e);
    }
    return TRUE;
}

void init_once() {
    char why[512];
    if (!kez_gst_load(why, sizeof why)) {
        rt_log("stream: WebRTC off: GStreamer could not be loaded (%s)", why);
        return;
    }
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        rt_log("stream: WebRTC off: GStreamer did not start (%s)", err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    // The library's own log at warning level, unless the user asked for more.
    if (!g_getenv("GST_DEBUG")) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    if (!f) {
        rt_log("stream: WebRTC off: GStreamer's webrtcbin is not installed");
        return;
    }
    gst_object_unref(f);
    g_ctx = g_main_context_new();
    g_loop = g_main_loop_new(g_ctx, FALSE);
    // Never joined: it serves the buses until the process ends.
    if (!plat_thread_spawn(
            [](void*) {
                g_main_context_push_thread_default(g_ctx);
                g_main_loop_run(g_loop);
            },
            nullptr, "webrtc loop", 256 * 1024)) {
        rt_log("stream: WebRTC off: its thread could not start");
        return;
    }
    g_gst_ok = 1;
}

// The slot whose current peer is `id`, or -1; under g_mtx.
int slot_of(uint64_t id) {
    for (int s = 0; s < kMaxPeers; s++)
        if (g_peers[s].peer && g_peers[s].peer->id == id) return s;
    return -1;
}

uint64_t id_of(gpointer user) { return (uint64_t)(uintptr_t)user; }

// The media line's mid of the m-line `index` in a description, or its number as text.
std::string mid_of(GstWebRTCSessionDescription* d, unsigned index) {
    if (d && d->sdp && index < gst_sdp_message_medias_len(d->sdp)) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(d->sdp, index), "mid");
        if (mid) return mid;
    }
    return std::to_string(index);
}

// The mid of a description's first media line; empty when it has none.
std::string first_mid(GstWebRTCSessionDescription* d) {
    if (!d || !d->sdp || !gst_sdp_message_medias_len(d->sdp)) return "";
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(d->sdp, 0), "mid");
    return mid ? mid : "";
}

// The slot's current peer when `id` is still it, else null; under g_mtx.
std::shared_ptr<Peer> peer_of(uint64_t id) {
    const int s = slot_of(id);
    return s >= 0 ? g_peers[s].peer : nullptr;
}

// Calls the slot's signalling callback with `msg`, when `id` is still the slot's active peer.
void signal_out(uint64_t id, const std::string& msg) {
    WebRtcSignalCb cb = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        const int s = slot_of(id);
        if (s < 0 || !g_peers[s].active) return;
        cb = g_peers[s].sig_cb;
        user = g_peers[s].sig_user;
    }
    if (cb) cb(user, msg.c_str());
}

// ---- webrtcbin's signals ----

void on_offer_created(GstPromise* p, gpointer user) {
    const uint64_t id = id_of(user);
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* r = gst_promise_get_reply(p);
        if (r) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(p);
    if (!offer) {
        rt_log("stream: WebRTC offer could not be made");
        return;
    }
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        peer = peer_of(id);
    }
    bool sent = false;
    if (peer) {
        std::lock_guard<std::mutex> l(peer->pend_mtx);
        if (!peer->closing) {
            peer->offer_mid = first_mid(offer);
            g_signal_emit_by_name(peer->wrtc, "set-local-description", offer, nullptr);
            sent = true;
        }
    }
    if (sent) {
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        signal_out(id, "{\"type\":\"offer\",\"sdp\":\"" + json_escape(text) + "\"}");
        g_free(text);
    }
    gst_webrtc_session_description_free(offer);
}

// The peer's one offer, once both channels exist and unless its close has begun.
void make_offer(Peer* p) {
    std::lock_guard<std::mutex> l(p->pend_mtx);
    if (p->closing || !p->channels_made || p->offered.exchange(true)) return;
    const gpointer user = (gpointer)(uintptr_t)p->id;
    step("offer");
    g_signal_emit_by_name(p->wrtc, "create-offer", nullptr,
                          gst_promise_new_with_change_func(on_offer_created, user, nullptr));
}

void on_negotiation_needed(GstElement*, gpointer user) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        peer = peer_of(id_of(user));
    }
    // One offer carries both channels: later renegotiation requests are not followed.
    if (peer) make_offer(peer.get());
}

void on_ice_candidate(GstElement* w, guint mline, gchar* cand, gpointer user) {
    if (!cand || !*cand) return;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(w, "local-description", &local, nullptr);
    const std::string mid = mid_of(local, mline);
    if (local) gst_webrtc_session_description_free(local);
    signal_out(id_of(user), "{\"type\":\"candidate\",\"candidate\":\"" + json_escape(cand) + "\",\"mid\":\"" +
                                json_escape(mid.c_str()) + "\"}");
}

// The media channel went down (channel closed, connection failed or closed).
void media_down(uint64_t id, bool only_active) {
    WebRtcStateCb cb = nullptr;
    void* user = nullptr;
    int slot = -1;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        slot = slot_of(id);
        if (slot < 0 || (only_active && !g_peers[slot].active)) return;
        PeerSlot& ps = g_peers[slot];
        const bool was = ps.media_open;
        ps.media_open = false;
        ps.media_down = true;
        ps.video_on_socket = false;
        if (!was) return;
        cb = ps.st_cb;
        user = ps.cb_user;
    }
    if (cb) cb(user, slot, 0);
}

void on_conn_state(GObject* w, GParamSpec*, gpointer user) {
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(w, "connection-state", &st, nullptr);
    if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
        media_down(id_of(user), false);
}

// A look at the channel for its sender, queued behind what it has (an empty control message):
// the channel opened, or its buffered amount fell to the low-water mark (kHoldBack).
void look_at_channel(GstWebRTCDataChannel*, gpointer user) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        peer = peer_of(id_of(user));
    }
    if (!peer) return;
    if (SendMsg* m = sendq_msg_new(SENDQ_CONTROL, nullptr, 0, nullptr, 0)) {
        sendq_push(&peer->q, m, plat_now_ns());
        sendq_msg_unref(m);
    }
}

void on_media_close(GstWebRTCDataChannel*, gpointer user) { media_down(id_of(user), false); }

// A lost association shows as an error of the channel, or its state going to closed, before (or
// instead of) its close signal.
void on_media_error(GstWebRTCDataChannel*, GError*, gpointer user) { media_down(id_of(user), false); }

void on_media_state(GObject* ch, GParamSpec*, gpointer user) {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    g_object_get(ch, "ready-state", &s, nullptr);
    if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)
        media_down(id_of(user), false);
}

void on_input_data(GstWebRTCDataChannel*, GBytes* b, gpointer user) {
    gsize n = 0;
    const uint8_t* p = b ? (const uint8_t*)g_bytes_get_data(b, &n) : nullptr;
    if (!p || !n) return;
    WebRtcInputCb cb = nullptr;
    void* cbu = nullptr;
    int slot;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        slot = slot_of(id_of(user));
        if (slot < 0 || !g_peers[slot].active) return;
        cb = g_peers[slot].in_cb;
        cbu = g_peers[slot].cb_user;
    }
    if (cb) cb(cbu, slot, p, n);
}

void on_remote_set(GstPromise* p, gpointer user) {
    // The library answers an answer it does not take with an error.
    bool taken = false;
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* r = gst_promise_get_reply(p);
        taken = !r || !gst_structure_has_field(r, "error");
    }
    gst_promise_unref(p);
    std::shared_ptr<Peer> peer;
    int slot;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        slot = slot_of(id_of(user));
        peer = peer_of(id_of(user));
    }
    if (!peer) return;
    if (!taken) {
        rt_log("stream: Player %d WebRTC answer not taken by the library: that browser stays on the WebSocket",
               slot + 2);
        return;
    }
    std::lock_guard<std::mutex> l(peer->pend_mtx);
    peer->remote_set = true;
    if (!peer->closing)
        for (const std::string& c : peer->pending) {
            step("candidate");
            g_signal_emit_by_name(peer->wrtc, "add-ice-candidate", 0u, c.c_str());
        }
    peer->pending.clear();
}

// ---- remote candidates ----

// Under the peer's pend_mtx: held until the answer is set, else handed to the library.
void give_candidate(Peer* p, const std::string& cand) {
    if (!p->remote_set) {
        p->pending.push_back(cand);
        return;
    }
    step("candidate");
    g_signal_emit_by_name(p->wrtc, "add-ice-candidate", 0u, cand.c_str());
}

// A candidate whose address (its fifth word, split at single blanks as the library splits it) is a
// name the library would look up itself, one ending in ".local": the text before and after it.
bool mdns_candidate(const std::string& cand, Peer::Named* out) {
    size_t at = 0;
    for (int word = 0; word < 4; word++) {
        at = cand.find(' ', at);
        if (at == std::string::npos) return false;
        at++;
    }
    size_t end = cand.find(' ', at);
    if (end == std::string::npos) end = cand.size();
    static const char kSuffix[] = ".local";
    const size_t sn = sizeof kSuffix - 1;
    if (end - at <= sn || cand.compare(end - sn, sn, kSuffix) != 0) return false;
    *out = {cand.substr(0, at), cand.substr(at, end - at), cand.substr(end)};
    return true;
}

// The peer's look-ups of remote names, one after another on a thread of its own, which holds the
// peer only between them. The library is handed the address and never looks a name up itself: its
// look-up answers on GLib's default main context, which nothing here runs, so the answer never
// comes, and the look-up keeps the peer's ICE agent (its thread, sockets and eventfds) alive and
// working after the pipeline is gone. A look-up of ours that ends after the close finds the peer
// closing, or gone, and drops its candidate: the close waits for none.
void resolver_main(void* arg) {
    std::weak_ptr<Peer>* w = (std::weak_ptr<Peer>*)arg;
    for (;;) {
        Peer::Named n;
        {
            std::shared_ptr<Peer> p = w->lock();
            if (!p) break;
            std::lock_guard<std::mutex> l(p->pend_mtx);
            if (p->closing || p->names.empty()) {
                p->resolving = false;
                break;
            }
            n = std::move(p->names.front());
            p->names.erase(p->names.begin());
        }
        uint32_t ip = 0;
        const bool found = plat_net_resolve4(n.name.c_str(), &ip);
        std::shared_ptr<Peer> p = w->lock();
        if (!p) break;
        std::lock_guard<std::mutex> l(p->pend_mtx);
        if (p->closing) {
            p->resolving = false;
            break;
        }
        if (found) {
            const uint8_t* b = (const uint8_t*)&ip;
            char t[16];
            snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            give_candidate(p.get(), n.before + t + n.after);
        }
    }
    delete w;
}

// A remote candidate: held until the answer is set, then handed to the library; one under an mDNS
// name is looked up first. False when the peer has given more than its share (it is then dropped).
bool take_candidate(const std::shared_ptr<Peer>& p, const std::string& cand) {
    std::lock_guard<std::mutex> l(p->pend_mtx);
    if (p->closing) return true;
    if (++p->remote_cands > kMaxRemoteCandidates) return false;
    Peer::Named n;
    if (!mdns_candidate(cand, &n)) {
        give_candidate(p.get(), cand);
        return true;
    }
    p->names.push_back(std::move(n));
    if (p->resolving) return true;
    auto* w = new std::weak_ptr<Peer>(p);
    if (plat_thread_spawn(resolver_main, w, "stream rtc name", 256 * 1024)) {
        p->resolving = true;
    } else {
        delete w;
        p->names.clear();
    }
    return true;
}

// ---- the media channel's sender ----

// The channel opened (its marker came through the queue): the browser's largest message is read
// (under webrtcbin's lock, hence here), then the slot counts as open unless the channel went down
// meanwhile.
void channel_opened(Peer* p) {
    p->max_msg = p->ops->max_message(p->ch);
    WebRtcStateCb cb = nullptr;
    void* user = nullptr;
    int slot;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        slot = slot_of(p->id);
        if (slot < 0 || !g_peers[slot].active || g_peers[slot].media_down) return;
        g_peers[slot].media_open = true;
        g_peers[slot].video_on_socket = false;
        cb = g_peers[slot].st_cb;
        user = g_peers[slot].cb_user;
    }
    if (cb) cb(user, slot, 1);
}

// Hands the queue's messages to the channel, one at a time, in order.
void sender_main(Peer* p) {
    uint64_t due = 0;
    bool late = false, owe = false;
    while (SendMsg* m = sendq_next(&p->q, &due)) {
        if (plat_now_ns() > due) {
            late = true;
            break;
        }
        int ask = 0;
        if (m->kind == SENDQ_CONTROL && !m->len) {
            if (!p->opened) channel_opened(p);
            p->opened = true;
            ask = sendq_done(&p->q);
        } else if (!p->ops->is_open(p->ch)) {
            // Closing: the slot is on its socket again, or soon.
            ask = sendq_done(&p->q);
        } else if (m->kind == SENDQ_DELTA && p->ops->buffered(p->ch) > kHoldBack) {
            ask = sendq_drop(&p->q);
        } else if (p->ops->send(p->ch, m->bytes, m->len)) {
            ask = sendq_done(&p->q);
        } else {
            if (m->kind == SENDQ_KEY && !p->refused.exchange(true)) {
                std::lock_guard<std::mutex> l(g_mtx);
                const int slot = slot_of(p->id);
                if (slot >= 0)
                    rt_log("stream: Player %d video on the WebSocket: the channel refused a key frame of %zu bytes",
                           slot + 2, m->len);
            }
            ask = sendq_drop(&p->q);
        }
        // The browser lost pictures: its key frame is asked for once the channel has room for it
        // (looked at again after each message, and when the library says it has drained).
        owe |= ask != 0;
        if (owe && p->ops->buffered(p->ch) <= kHoldBack) {
            owe = false;
            p->key_owed = true;
        }
    }
    if (p->closing || !(late || sendq_behind(&p->q))) return;
    // The channel does not take what it is given: the slot's media go back to its socket.
    int slot;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        slot = slot_of(p->id);
    }
    if (slot >= 0)
        rt_log("stream: Player %d WebRTC channel fell behind (a message waited over %u ms): its media go to the "
               "WebSocket",
               slot + 2, (unsigned)(kChannelDeadlineNs / 1000000ull));
    sendq_close(&p->q);
    media_down(p->id, false);
}

// The sender holds a reference of its own: its peer is never freed while it runs, whoever drops
// the others.
void sender_thread(void* arg) {
    auto* ref = (std::shared_ptr<Peer>*)arg;
    sender_main(ref->get());
    delete ref;
}

bool start_sender(const std::shared_ptr<Peer>& p) {
    auto* ref = new std::shared_ptr<Peer>(p);
    p->sender = plat_thread_new_ex(sender_thread, ref, "stream rtc", 256 * 1024);
    if (!p->sender) delete ref;
    return p->sender != nullptr;
}

// A wait for a library's answer, kSettle at most. The answer may come after the wait gave up:
// the library's side keeps its own reference.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
using DoneRef = std::shared_ptr<Done>;
void done_raise(gpointer u) {
    Done& x = **(DoneRef*)u;
    {
        std::lock_guard<std::mutex> l(x.m);
        x.done = true;
    }
    x.cv.notify_all();
}
void done_free(gpointer u) { delete (DoneRef*)u; }
void done_wait(const DoneRef& d) {
    std::unique_lock<std::mutex> l(d->m);
    d->cv.wait_for(l, kSettle, [&] { return d->done; });
}

// Waits until what the peer's library threads have queued is done, before its pipeline stops:
// - webrtcbin's operations (the offer's local description and the transports it brings up, the
//   channels' closes) run one after another on its own thread, so a statistics request queued
//   now answers after them;
// - the ICE agent's main context holds work of its own (a STUN server's look-up, whose answer
//   comes back there: one still pending when the context stops keeps it for good); a call
//   queued behind that work at a lower priority runs after it.
void settle(Peer* p) {
    auto d = std::make_shared<Done>();
    GstPromise* pr = gst_promise_new_with_change_func([](GstPromise*, gpointer u) { done_raise(u); },
                                                      new DoneRef(d), done_free);
    g_signal_emit_by_name(p->wrtc, "get-stats", nullptr, pr);
    gst_promise_unref(pr);
    done_wait(d);
    if (!p->ice_ctx) return;
    d = std::make_shared<Done>();
    g_main_context_invoke_full(
        p->ice_ctx, G_PRIORITY_LOW,
        [](gpointer u) -> gboolean {
            done_raise(u);
            return G_SOURCE_REMOVE;
        },
        new DoneRef(d), done_free);
    done_wait(d);
}

GstWebRTCDataChannel* make_channel(GstElement* w, const char* label, GstStructure* opts) {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(w, "create-data-channel", label, opts, &ch);
    gst_structure_free(opts);
    return ch;
}

// The STUN server's address and port ("stun:host:port", the port 3478 when left out), its host
// looked up here; false (with a line) when it is not found. Empty or null: none, false quietly.
bool stun_address(const char* url, int slot, std::string* ip, unsigned* port) {
    if (!url || !*url) return false;
    std::string u = url;
    for (const char* scheme : {"stun://", "stun:"})
        if (u.rfind(scheme, 0) == 0) {
            u.erase(0, strlen(scheme));
            break;
        }
    std::string host = u, p = "3478";
    if (!u.empty() && u[0] == '[') {
        const size_t end = u.find(']');
        host = u.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        if (end != std::string::npos && end + 1 < u.size() && u[end + 1] == ':') p = u.substr(end + 2);
    } else if (const size_t colon = u.rfind(':'); colon != std::string::npos) {
        host = u.substr(0, colon);
        p = u.substr(colon + 1);
    }
    const bool port_ok = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos &&
                         std::stoul(p) >= 1 && std::stoul(p) <= 65535;
    uint8_t addr[16];
    uint32_t v4 = 0;
    if (port_ok && plat_ip_parse(host.c_str(), addr)) {
        *ip = host;
    } else if (port_ok && !host.empty() && plat_net_resolve4(host.c_str(), &v4)) {
        const uint8_t* b = (const uint8_t*)&v4;
        char t[16];
        snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        *ip = t;
    } else {
        rt_log("stream: STUN server %s not found: Player %d's peer gathers without it", url, slot + 2);
        return false;
    }
    *port = (unsigned)std::stoul(p);
    return true;
}

// The peer's ICE agent (libnice) before it gathers:
// - the STUN server goes to the agent as an address: webrtcbin would look even an address up
//   through GLib's resolver, whose answer comes back on the ICE thread's main context; one that
//   comes after the peer closed keeps that context (an eventfd) for good, and libnice would look a
//   name up the same way;
// - no UPnP: the agent would ask the home router to open ports for it, with a thread of its own
//   for each peer that outlives the peer's close by seconds; the browsers reach the host without;
// - libnice finds the machine's addresses by itself but leaves loopback out: on a machine whose
//   only interface is loopback (the tests' network namespace) it would gather no candidate at all.
//   Then, and only then, the agent is given 127.0.0.1; an address given by hand replaces its own
//   search.
void tune_ice_agent(Peer* p, GstElement* w, const std::string& stun_ip, unsigned stun_port) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(w, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (!agent) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
    GMainContext* ctx = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "main-context"))
        g_object_get(agent, "main-context", &ctx, nullptr);
    if (ctx) p->ice_ctx = g_main_context_ref(ctx);
    if (!stun_ip.empty()) g_object_set(agent, "stun-server", stun_ip.c_str(), "stun-server-port", stun_port, nullptr);
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    const bool none = ips == nullptr;
    g_list_free_full(ips, g_free);
    if (none) {
        NiceAddress* a = nice_address_new();
        if (nice_address_set_from_string(a, "127.0.0.1")) nice_agent_add_local_address(agent, a);
        nice_address_free(a);
    }
    g_object_unref(agent);
}

// "stun:host:port" as the page writes it, "stun://host:port" as webrtcbin takes it.
std::string server_url(const char* url, const char* scheme) {
    std::string u = url;
    const std::string plain = std::string(scheme) + ":";
    if (u.rfind(plain, 0) == 0 && u.compare(plain.size(), 2, "//") != 0) u.insert(plain.size(), "//");
    return u;
}

// Takes the slot's peer out of the table, under g_mtx.
std::shared_ptr<Peer> take_peer(int slot) {
    PeerSlot& ps = g_peers[slot];
    std::shared_ptr<Peer> p = std::move(ps.peer);
    ps = PeerSlot{};
    return p;
}

// Ends a peer taken out of the table (see the top of the file).
void close_peer(std::shared_ptr<Peer> p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> l(p->pend_mtx);
        p->closing = true;
    }
    step("sender");
    sendq_close(&p->q);
    if (p->sender) plat_thread_join(p->sender);
    p->sender = nullptr;
    if (!p->pipe) return;
    step("close");
    if (p->media) gst_webrtc_data_channel_close(p->media);
    if (p->input) gst_webrtc_data_channel_close(p->input);
    step("settle");
    settle(p.get());
    step("stop");
    gst_element_set_state(p->pipe, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(p->pipe);
    if (bus) {
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
    }
}

// Ends the slot's peer while it is still `p`.
void drop_peer(int slot, const std::shared_ptr<Peer>& p) {
    std::shared_ptr<Peer> mine;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        if (g_peers[slot].peer == p) mine = take_peer(slot);
    }
    close_peer(std::move(mine));
}

// The browser's candidates for the slot's peer `p`; past its share the peer is dropped.
void take_candidates(int slot, const std::shared_ptr<Peer>& p, const std::vector<std::string>& cands) {
    for (const std::string& c : cands)
        if (!take_candidate(p, c)) {
            rt_log("stream: Player %d sent more than %zu WebRTC candidates: that browser stays on the WebSocket",
                   slot + 2, kMaxRemoteCandidates);
            drop_peer(slot, p);
            return;
        }
}

}  // namespace

const char* webrtc_missing() { return nullptr; }

void webrtc_init() { std::call_once(g_init_once, init_once); }

void webrtc_shutdown() {
    for (int s = 0; s < kMaxPeers; s++) webrtc_peer_close(s);
    // The closes handed to closer threads are over too, or have had their time.
    std::unique_lock<std::mutex> l(g_mtx);
    g_closers_cv.wait_for(l, 2 * kSettle, [] { return g_closers == 0; });
}

namespace {

void closer_main(void* arg) {
    auto* peers = (std::vector<std::shared_ptr<Peer>>*)arg;
    for (std::shared_ptr<Peer>& p : *peers) close_peer(std::move(p));
    delete peers;
    std::lock_guard<std::mutex> l(g_mtx);
    g_closers--;
    g_closers_cv.notify_all();
}

}  // namespace

void webrtc_shutdown_detached() {
    auto* peers = new std::vector<std::shared_ptr<Peer>>;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        for (int s = 0; s < kMaxPeers; s++) {
            if (g_peers[s].peer || g_peers[s].active) peers->push_back(take_peer(s));
            g_peers[s].starting = 0;  // a set-up still running publishes nothing
        }
        if (peers->empty()) {
            delete peers;
            return;
        }
        g_closers++;
    }
    // Closed here only when no thread can be had.
    if (!plat_thread_spawn(closer_main, peers, "webrtc close", 256 * 1024)) closer_main(peers);
}

namespace {

std::atomic<int> g_starts_done{0};

int peer_start(int slot, const char* stun_url, const char* turn_url, WebRtcSignalCb sig_cb, void* sig_user,
               WebRtcInputCb in_cb, WebRtcStateCb st_cb, void* cb_user) {
    if (slot < 0 || slot >= kMaxPeers) return 0;
    // The slot's earlier peer goes, and this set-up holds the slot until it publishes.
    auto peer = std::make_shared<Peer>();
    std::shared_ptr<Peer> earlier;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        earlier = take_peer(slot);
        peer->id = g_next_id++;
        g_peers[slot].starting = peer->id;
    }
    close_peer(std::move(earlier));
    if (!g_library_on) return 0;
    webrtc_init();
    if (!g_gst_ok) return 0;
    const gpointer user = (gpointer)(uintptr_t)peer->id;
    peer->pipe = gst_pipeline_new(nullptr);
    peer->wrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!peer->pipe || !peer->wrtc || !gst_bin_add(GST_BIN(peer->pipe), peer->wrtc)) {
        if (peer->wrtc && !GST_OBJECT_PARENT(peer->wrtc)) gst_object_unref(peer->wrtc);
        peer->wrtc = nullptr;
        return 0;
    }
    g_object_set(peer->wrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    std::string stun_ip;
    unsigned stun_port = 0;
    step("lookup");
    if (!stun_address(stun_url, slot, &stun_ip, &stun_port)) stun_ip.clear();
    tune_ice_agent(peer.get(), peer->wrtc, stun_ip, stun_port);
    if (turn_url && *turn_url) g_object_set(peer->wrtc, "turn-server", server_url(turn_url, "turn").c_str(), nullptr);
    g_signal_connect(peer->wrtc, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), user);
    g_signal_connect(peer->wrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), user);
    g_signal_connect(peer->wrtc, "notify::connection-state", G_CALLBACK(on_conn_state), user);
    GstBus* bus = gst_element_get_bus(peer->pipe);
    GSource* src = gst_bus_create_watch(bus);
    g_source_set_callback(src, (GSourceFunc)(void*)on_bus, nullptr, nullptr);
    g_source_attach(src, g_ctx);
    g_source_unref(src);
    gst_object_unref(bus);

    peer->ops = &k_dc_ops;
    peer->ch = peer.get();
    step("pipeline");
    bool ok = gst_element_set_state(peer->pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    if (ok) {
        step("channels");
        peer->media = make_channel(peer->wrtc, "media",
                                   gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE,
                                                     "max-packet-lifetime", G_TYPE_INT, 150, nullptr));
        peer->input = make_channel(peer->wrtc, "input",
                                   gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                     "max-retransmits", G_TYPE_INT, 0, nullptr));
        ok = peer->media && peer->input && start_sender(peer);
    }
    if (!ok) {
        rt_log("stream: Player %d WebRTC peer could not be made", slot + 2);
        close_peer(peer);
        return 0;
    }
    g_object_set(peer->media, "buffered-amount-low-threshold", (guint64)kHoldBack, nullptr);
    g_signal_connect(peer->media, "on-open", G_CALLBACK(look_at_channel), user);
    g_signal_connect(peer->media, "on-close", G_CALLBACK(on_media_close), user);
    g_signal_connect(peer->media, "on-error", G_CALLBACK(on_media_error), user);
    g_signal_connect(peer->media, "notify::ready-state", G_CALLBACK(on_media_state), user);
    g_signal_connect(peer->media, "on-buffered-amount-low", G_CALLBACK(look_at_channel), user);
    g_signal_connect(peer->input, "on-message-data", G_CALLBACK(on_input_data), user);
    peer->channels_made = true;
    // Published once it is whole, before it negotiates: its handlers find it from the offer on. A
    // close from elsewhere (the stop) thus never meets a peer half made. A set-up that outlived its
    // slot (the stream stopped meanwhile, or the slot's next browser started its own) publishes
    // nothing: its peer is closed here.
    bool lost;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        PeerSlot& ps = g_peers[slot];
        lost = ps.starting != peer->id || ps.peer;
        if (!lost) {
            ps.starting = 0;
            ps.peer = peer;
            ps.sig_cb = sig_cb;
            ps.sig_user = sig_user;
            ps.in_cb = in_cb;
            ps.st_cb = st_cb;
            ps.cb_user = cb_user;
            ps.media_open = false;
            ps.media_down = false;
            ps.video_on_socket = false;
            ps.active = true;
        }
    }
    if (lost) {
        rt_log("stream: Player %d's WebRTC set-up ended after its slot was closed: its peer is dropped", slot + 2);
        close_peer(peer);
        return 0;
    }
    make_offer(peer.get());
    return 1;
}

}  // namespace

int webrtc_peer_start(int slot, const char* stun_url, const char* turn_url, WebRtcSignalCb sig_cb, void* sig_user,
                      WebRtcInputCb in_cb, WebRtcStateCb st_cb, void* cb_user) {
    const int ok = peer_start(slot, stun_url, turn_url, sig_cb, sig_user, in_cb, st_cb, cb_user);
    g_starts_done++;
    return ok;
}

void webrtc_peer_handle_signal(int slot, const char* json_msg) {
    if (slot < 0 || slot >= kMaxPeers || !json_msg) return;
    const std::string type = json_get_str(json_msg, "type");
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        if (g_peers[slot].active) peer = g_peers[slot].peer;
    }
    if (!peer || !peer->wrtc) return;
    if (type == "candidate") {
        const std::string cand = json_get_str(json_msg, "candidate");
        if (cand.empty()) return;
        take_candidates(slot, peer, {cand});
    } else if (type == "answer") {
        const std::string sdp = json_get_str(json_msg, "sdp");
        if (sdp.empty() || peer->answered) return;
        // The library trusts the answer to match the offer (a data channel's line called audio, or
        // two user fragments, end the process inside it): it is given only the answer written from
        // what was read, and one that does not read as such is refused with its peer.
        std::string mid;
        {
            std::lock_guard<std::mutex> l(peer->pend_mtx);
            mid = peer->offer_mid;
        }
        SdpAnswer ans;
        if (const char* why = sdp_answer_rebuild(sdp.data(), sdp.size(), mid.c_str(), &ans)) {
            rt_log("stream: Player %d WebRTC answer refused (%s): that browser stays on the WebSocket", slot + 2, why);
            drop_peer(slot, peer);
            return;
        }
        GstSDPMessage* msg = nullptr;
        if (gst_sdp_message_new_from_text(ans.text.c_str(), &msg) != GST_SDP_OK || !msg) {
            if (msg) gst_sdp_message_free(msg);
            return;
        }
        GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
        {
            std::lock_guard<std::mutex> l(peer->pend_mtx);
            if (!peer->closing && !peer->answered.exchange(true)) {
                step("answer");
                g_signal_emit_by_name(peer->wrtc, "set-remote-description", d,
                                      gst_promise_new_with_change_func(on_remote_set, (gpointer)(uintptr_t)peer->id,
                                                                       nullptr));
            }
        }
        gst_webrtc_session_description_free(d);
        // Candidates written into the answer go the trickled ones' way.
        take_candidates(slot, peer, ans.candidates);
    }
}

void webrtc_peer_close(int slot) {
    if (slot < 0 || slot >= kMaxPeers) return;
    std::shared_ptr<Peer> p;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        p = take_peer(slot);
    }
    close_peer(std::move(p));
}

void webrtc_peer_close_owned(int slot, void* sig_user) {
    if (slot < 0 || slot >= kMaxPeers) return;
    std::shared_ptr<Peer> p;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        if (g_peers[slot].active && g_peers[slot].sig_user == sig_user) p = take_peer(slot);
    }
    close_peer(std::move(p));
}

int webrtc_peer_is_open(int slot) {
    if (slot < 0 || slot >= kMaxPeers) return 0;
    std::lock_guard<std::mutex> l(g_mtx);
    return g_peers[slot].active && g_peers[slot].media_open;
}

int webrtc_broadcast_media(const uint8_t* data, size_t len) { return webrtc_broadcast_media_ex(data, len, nullptr); }

int webrtc_broadcast_media_ex(const uint8_t* data, size_t len, unsigned* socket_slots) {
    if (socket_slots) *socket_slots = 0;
    if (!data || !len) return 0;
    const int kind = sendq_kind_of(data, len);
    const bool key = kind == SENDQ_KEY;
    const bool video = key || kind == SENDQ_DELTA;
    struct Taken {
        int slot;
        std::shared_ptr<Peer> peer;
        bool on_socket;
    } taken[kMaxPeers];
    int n = 0;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        for (int s = 0; s < kMaxPeers; s++) {
            const PeerSlot& ps = g_peers[s];
            if (ps.active && ps.media_open && ps.peer && ps.peer->ops) taken[n++] = {s, ps.peer, ps.video_on_socket};
        }
    }
    // Nothing here waits on a peer: the channel's own sender hands the message over.
    int owed = 0;
    SendMsg* m = nullptr;
    const uint64_t now = plat_now_ns();
    for (int i = 0; i < n; i++) {
        Peer& p = *taken[i].peer;
        const uint64_t most = p.max_msg;
        const bool too_big = most && len > most;
        bool to_socket = too_big;
        if (video) to_socket = p.refused || (key ? too_big : taken[i].on_socket);
        if (to_socket) {
            if (socket_slots) *socket_slots |= 1u << taken[i].slot;
        } else if (m || (m = sendq_msg_new(kind, nullptr, 0, data, len))) {
            sendq_push(&p.q, m, now);
        }
        // Only a picture takes the key frame owed: the video path answers it, the audio path not.
        if (video && p.key_owed.exchange(false)) owed = 1;
        if (video && to_socket != taken[i].on_socket) {
            if (to_socket && too_big)
                rt_log("stream: Player %d video on the WebSocket: a key frame of %zu bytes did not fit the channel",
                       taken[i].slot + 2, len);
            std::lock_guard<std::mutex> l(g_mtx);
            if (g_peers[taken[i].slot].peer == taken[i].peer) g_peers[taken[i].slot].video_on_socket = to_socket;
        }
    }
    sendq_msg_unref(m);
    return owed;
}

std::string json_get_str(const char* json, const char* key) {
    std::string out;
    if (!json || !key) return out;
    const std::string quoted = std::string("\"") + key + "\"";
    const char* p = strstr(json, quoted.c_str());
    if (!p) return out;
    p = strchr(p + quoted.size(), ':');
    if (!p) return out;
    p = strchr(p + 1, '"');
    if (!p) return out;
    for (p++; *p && *p != '"'; p++) {
        if (*p != '\\') {
            out += *p;
            continue;
        }
        if (!p[1]) {
            out += '\\';
            break;
        }
        p++;
        out += *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p;
    }
    return out;
}

std::string json_escape(const char* s) {
    std::string out;
    if (!s) return out;
    for (; *s; s++) {
        const unsigned char c = (unsigned char)*s;
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20) {
            // The page's JSON.parse refuses raw control characters.
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else out += (char)c;
    }
    return out;
}

void webrtc_test_attach(int slot, const WebRtcChannelOps* ops, void* ch) {
    if (slot < 0 || slot >= kMaxPeers) return;
    webrtc_peer_close(slot);
    auto p = std::make_shared<Peer>();
    p->ops = ops;
    p->ch = ch;
    p->max_msg = ops->max_message(ch);
    p->opened = true;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        p->id = g_next_id++;
    }
    if (!start_sender(p)) return;
    std::lock_guard<std::mutex> l(g_mtx);
    PeerSlot& ps = g_peers[slot];
    ps.peer = std::move(p);
    ps.active = true;
    ps.media_open = true;
}

void webrtc_test_library(int on) { g_library_on = on ? 1 : 0; }

int webrtc_test_starts_done() { return g_starts_done; }

void webrtc_test_steps(void (*fn)(const char* step)) { g_step = fn; }

int webrtc_test_has_peer(int slot) {
    if (slot < 0 || slot >= kMaxPeers) return 0;
    std::lock_guard<std::mutex> l(g_mtx);
    return g_peers[slot].peer != nullptr;
}

int webrtc_test_answer_set(int slot) {
    if (slot < 0 || slot >= kMaxPeers) return 0;
    std::shared_ptr<Peer> p;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        p = g_peers[slot].peer;
    }
    if (!p) return 0;
    std::lock_guard<std::mutex> l(p->pend_mtx);
    return p->remote_set ? 1 : 0;
}
