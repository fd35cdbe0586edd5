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
// pipelines' buses; webrtcbin's own threads run its signals and promises. A handler identifies
// its peer by a number, never by pointer: it looks the number up under `g_mtx`, and a peer that
// was closed or replaced meanwhile is simply not found.
#include "stream_webrtc.h"
#include "platform/platform.h"
#include "stream_sdp.h"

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
    X(g_main_context_new) \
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
#define g_main_context_new (*kez_gst.g_main_context_new)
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
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "log.h"

namespace {

constexpr int kMaxPeers = 3;
// Delta frames wait while a channel holds more than this (384 KiB).
constexpr uint64_t kHoldBack = 0x60000;

struct Peer {
    uint64_t id = 0;
    GstElement* pipe = nullptr;
    GstElement* wrtc = nullptr;
    GstWebRTCDataChannel* media = nullptr;
    GstWebRTCDataChannel* input = nullptr;
    // Test channel in place of `media`.
    const WebRtcChannelOps* ops = nullptr;
    void* ch = nullptr;
    // Remote candidates that came before the answer was set (m-line index, line).
    std::mutex pend_mtx;
    bool remote_set = false;
    std::vector<std::pair<unsigned, std::string>> pending;
    // The offer is made once, after both channels exist: webrtcbin may ask for negotiation as
    // soon as it starts, before them, and an offer without them would carry nothing.
    std::atomic<bool> channels_made{false};
    std::atomic<bool> offered{false};
    // The browser's answer was taken: a later one is not (the library would refuse it anyway).
    std::atomic<bool> answered{false};
    // The offer's mid, kept as the offer goes out (under pend_mtx): the library sets its local
    // description later, and an answer may come back before.
    std::string offer_mid;

    ~Peer() {
        if (media) g_object_unref(media);
        if (input) g_object_unref(input);
        if (pipe) gst_object_unref(pipe);
    }
};

struct PeerSlot {
    std::shared_ptr<Peer> peer;
    WebRtcSignalCb sig_cb = nullptr;
    void* sig_user = nullptr;
    WebRtcInputCb in_cb = nullptr;
    WebRtcStateCb st_cb = nullptr;
    void* cb_user = nullptr;
    bool media_open = false;
    bool active = false;
    // The slot's video goes to its WebSocket until a key frame fits the channel.
    bool video_on_socket = false;
};

std::mutex g_mtx;
PeerSlot g_peers[kMaxPeers];
uint64_t g_next_id = 1;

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

// The m-line index of `mid` in a description; 0 when it names none (the channels' one line).
unsigned index_of(GstWebRTCSessionDescription* d, const std::string& mid) {
    if (d && d->sdp) {
        for (unsigned i = 0; i < gst_sdp_message_medias_len(d->sdp); i++) {
            const char* m = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(d->sdp, i), "mid");
            if (m && mid == m) return i;
        }
    }
    return 0;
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
        const int s = slot_of(id);
        if (s >= 0) peer = g_peers[s].peer;
    }
    if (peer) {
        {
            std::lock_guard<std::mutex> l(peer->pend_mtx);
            peer->offer_mid = first_mid(offer);
        }
        g_signal_emit_by_name(peer->wrtc, "set-local-description", offer, nullptr);
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        signal_out(id, "{\"type\":\"offer\",\"sdp\":\"" + json_escape(text) + "\"}");
        g_free(text);
    }
    gst_webrtc_session_description_free(offer);
}

void on_negotiation_needed(GstElement* w, gpointer user) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        const int s = slot_of(id_of(user));
        if (s >= 0) peer = g_peers[s].peer;
    }
    // One offer carries both channels: later renegotiation requests are not followed.
    if (!peer || !peer->channels_made || peer->offered.exchange(true)) return;
    g_signal_emit_by_name(w, "create-offer", nullptr, gst_promise_new_with_change_func(on_offer_created, user, nullptr));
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

void on_media_open(GstWebRTCDataChannel*, gpointer user) {
    WebRtcStateCb cb = nullptr;
    void* cbu = nullptr;
    int slot;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        slot = slot_of(id_of(user));
        if (slot < 0 || !g_peers[slot].active) return;
        g_peers[slot].media_open = true;
        g_peers[slot].video_on_socket = false;
        cb = g_peers[slot].st_cb;
        cbu = g_peers[slot].cb_user;
    }
    if (cb) cb(cbu, slot, 1);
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
    gst_promise_unref(p);
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> l(g_mtx);
        const int s = slot_of(id_of(user));
        if (s >= 0) peer = g_peers[s].peer;
    }
    if (!peer) return;
    std::vector<std::pair<unsigned, std::string>> held;
    {
        std::lock_guard<std::mutex> l(peer->pend_mtx);
        peer->remote_set = true;
        held.swap(peer->pending);
    }
    for (auto& c : held) g_signal_emit_by_name(peer->wrtc, "add-ice-candidate", c.first, c.second.c_str());
}

GstWebRTCDataChannel* make_channel(GstElement* w, const char* label, GstStructure* opts) {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(w, "create-data-channel", label, opts, &ch);
    gst_structure_free(opts);
    return ch;
}

// libnice finds the machine's addresses by itself but leaves loopback out: on a machine whose only
// interface is loopback (the tests' network namespace) it would gather no candidate at all. Then,
// and only then, its agent is given 127.0.0.1; an address given by hand replaces its own search.
void loopback_when_alone(GstElement* w) {
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    const bool none = ips == nullptr;
    g_list_free_full(ips, g_free);
    if (!none) return;
    GstWebRTCICE* ice = nullptr;
    g_object_get(w, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        NiceAddress* a = nice_address_new();
        if (nice_address_set_from_string(a, "127.0.0.1")) nice_agent_add_local_address(agent, a);
        nice_address_free(a);
        g_object_unref(agent);
    }
    gst_object_unref(ice);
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

void close_peer(std::shared_ptr<Peer> p) {
    if (!p || !p->pipe) return;
    if (p->media) gst_webrtc_data_channel_close(p->media);
    if (p->input) gst_webrtc_data_channel_close(p->input);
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

}  // namespace

void webrtc_init() { std::call_once(g_init_once, init_once); }

void webrtc_shutdown() {
    for (int s = 0; s < kMaxPeers; s++) webrtc_peer_close(s);
}

namespace {

std::atomic<int> g_starts_done{0};

int peer_start(int slot, const char* stun_url, const char* turn_url, WebRtcSignalCb sig_cb, void* sig_user,
               WebRtcInputCb in_cb, WebRtcStateCb st_cb, void* cb_user) {
    if (slot < 0 || slot >= kMaxPeers) return 0;
    webrtc_peer_close(slot);
    if (!g_library_on) return 0;
    webrtc_init();
    if (!g_gst_ok) return 0;

    auto peer = std::make_shared<Peer>();
    {
        std::lock_guard<std::mutex> l(g_mtx);
        peer->id = g_next_id++;
    }
    const gpointer user = (gpointer)(uintptr_t)peer->id;
    peer->pipe = gst_pipeline_new(nullptr);
    peer->wrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!peer->pipe || !peer->wrtc || !gst_bin_add(GST_BIN(peer->pipe), peer->wrtc)) {
        if (peer->wrtc && !GST_OBJECT_PARENT(peer->wrtc)) gst_object_unref(peer->wrtc);
        peer->wrtc = nullptr;
        return 0;
    }
    g_object_set(peer->wrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    loopback_when_alone(peer->wrtc);
    if (stun_url && *stun_url) g_object_set(peer->wrtc, "stun-server", server_url(stun_url, "stun").c_str(), nullptr);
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
    // Published before anything can negotiate, so that the first handler finds it.
    {
        std::lock_guard<std::mutex> l(g_mtx);
        PeerSlot& ps = g_peers[slot];
        ps.peer = peer;
        ps.sig_cb = sig_cb;
        ps.sig_user = sig_user;
        ps.in_cb = in_cb;
        ps.st_cb = st_cb;
        ps.cb_user = cb_user;
        ps.media_open = false;
        ps.video_on_socket = false;
        ps.active = true;
    }
    bool ok = gst_element_set_state(peer->pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    if (ok) {
        peer->media = make_channel(peer->wrtc, "media",
                                   gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE,
                                                     "max-packet-lifetime", G_TYPE_INT, 150, nullptr));
        peer->input = make_channel(peer->wrtc, "input",
                                   gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                     "max-retransmits", G_TYPE_INT, 0, nullptr));
        ok = peer->media && peer->input;
    }
    if (ok) {
        g_signal_connect(peer->media, "on-open", G_CALLBACK(on_media_open), user);
        g_signal_connect(peer->media, "on-close", G_CALLBACK(on_media_close), user);
        g_signal_connect(peer->media, "on-error", G_CALLBACK(on_media_error), user);
        g_signal_connect(peer->media, "notify::ready-state", G_CALLBACK(on_media_state), user);
        g_signal_connect(peer->input, "on-message-data", G_CALLBACK(on_input_data), user);
        peer->channels_made = true;
        if (!peer->offered.exchange(true))
            g_signal_emit_by_name(peer->wrtc, "create-offer", nullptr,
                                  gst_promise_new_with_change_func(on_offer_created, user, nullptr));
        return 1;
    }
    rt_log("stream: Player %d WebRTC peer could not be made", slot + 2);
    drop_peer(slot, peer);
    return 0;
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
        const std::string mid = json_get_str(json_msg, "mid");
        std::unique_lock<std::mutex> l(peer->pend_mtx);
        if (!peer->remote_set) {
            // The m-line is looked up in the offer: the answer keeps its mids.
            GstWebRTCSessionDescription* local = nullptr;
            g_object_get(peer->wrtc, "local-description", &local, nullptr);
            peer->pending.emplace_back(index_of(local, mid), cand);
            if (local) gst_webrtc_session_description_free(local);
            return;
        }
        l.unlock();
        GstWebRTCSessionDescription* remote = nullptr;
        g_object_get(peer->wrtc, "remote-description", &remote, nullptr);
        const unsigned idx = index_of(remote, mid);
        if (remote) gst_webrtc_session_description_free(remote);
        g_signal_emit_by_name(peer->wrtc, "add-ice-candidate", idx, cand.c_str());
    } else if (type == "answer") {
        const std::string sdp = json_get_str(json_msg, "sdp");
        if (sdp.empty() || peer->answered) return;
        // The library trusts the answer to match the offer (a data channel's line called audio
        // ends the process inside it): one that does not is refused with its peer.
        std::string mid;
        {
            std::lock_guard<std::mutex> l(peer->pend_mtx);
            mid = peer->offer_mid;
        }
        if (const char* why = sdp_answer_fault(sdp.data(), sdp.size(), mid.c_str())) {
            rt_log("stream: Player %d WebRTC answer refused (%s): that browser stays on the WebSocket", slot + 2, why);
            drop_peer(slot, peer);
            return;
        }
        if (peer->answered.exchange(true)) return;
        GstSDPMessage* msg = nullptr;
        if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
            if (msg) gst_sdp_message_free(msg);
            return;
        }
        GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
        g_signal_emit_by_name(peer->wrtc, "set-remote-description", d,
                              gst_promise_new_with_change_func(on_remote_set, (gpointer)(uintptr_t)peer->id, nullptr));
        gst_webrtc_session_description_free(d);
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
    const bool video = data[0] == 1 && len >= 2;
    const bool key = video && (data[1] & 1);
    const bool delta = video && !key;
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
    int held = 0;
    for (int i = 0; i < n; i++) {
        Peer& p = *taken[i].peer;
        if (!p.ops->is_open(p.ch)) continue;
        bool to_socket = false;
        if (video) {
            const uint64_t most = p.ops->max_message(p.ch);
            if (key) to_socket = most && len > most;
            else to_socket = taken[i].on_socket;
        } else if (p.ops->max_message(p.ch) && len > p.ops->max_message(p.ch)) {
            to_socket = true;
        }
        if (to_socket) {
            if (socket_slots) *socket_slots |= 1u << taken[i].slot;
        } else if (delta && p.ops->buffered(p.ch) > kHoldBack) {
            held = 1;
        } else if (!p.ops->send(p.ch, data, len) && key) {
            // A key frame the channel refused: the socket carries it and the video after it.
            to_socket = true;
            if (socket_slots) *socket_slots |= 1u << taken[i].slot;
        }
        if (video && to_socket != taken[i].on_socket) {
            if (to_socket)
                rt_log("stream: Player %d video on the WebSocket: a key frame of %zu bytes did not fit the channel",
                       taken[i].slot + 2, len);
            std::lock_guard<std::mutex> l(g_mtx);
            if (g_peers[taken[i].slot].peer == taken[i].peer) g_peers[taken[i].slot].video_on_socket = to_socket;
        }
    }
    return held;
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
    std::lock_guard<std::mutex> l(g_mtx);
    p->id = g_next_id++;
    PeerSlot& ps = g_peers[slot];
    ps.peer = std::move(p);
    ps.active = true;
    ps.media_open = true;
}

void webrtc_test_library(int on) { g_library_on = on ? 1 : 0; }

int webrtc_test_starts_done() { return g_starts_done; }

int webrtc_test_has_peer(int slot) {
    if (slot < 0 || slot >= kMaxPeers) return 0;
    std::lock_guard<std::mutex> l(g_mtx);
    return g_peers[slot].peer != nullptr;
}
