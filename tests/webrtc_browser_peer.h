// A webrtcbin peer that plays the browser for the stream's WebRTC slots, in the same process: it
// answers the host's offer, trades candidates as the page does (JSON text through the slot's
// signalling callback and webrtc_peer_handle_signal), takes the "media" and "input" channels the
// host opens, counts what arrives on "media" and sends on "input". Shared by the tests and the
// bench; it runs on the loopback interface only.
#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "stream/stream_webrtc.h"

struct BrowserPeer {
    int slot = 0;
    GstElement* pipe = nullptr;
    GstElement* wrtc = nullptr;
    std::mutex mtx;
    std::condition_variable cv;
    GstWebRTCDataChannel* media = nullptr;
    GstWebRTCDataChannel* input = nullptr;
    bool media_open = false, input_open = false;
    uint64_t media_msgs = 0, media_bytes = 0;
    std::vector<uint8_t> last_media;
    std::vector<std::string> host_msgs;  // every signalling text the host sent
    std::string answer_prefix;          // sent before the real answer (empty-sdp test)
    // The answer goes out only after the first candidate: the host must hold that candidate.
    bool answer_after_candidate = false;
    std::string deferred_answer;
    std::vector<std::string> mids;  // of the candidates sent to the host

    // Waits until pred() holds (under mtx); false after `ms`.
    template <class P>
    bool wait(P pred, int ms = 20000) {
        std::unique_lock<std::mutex> l(mtx);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    void bump() {
        std::lock_guard<std::mutex> l(mtx);
        cv.notify_all();
    }

    void start() {
        gst_init(nullptr, nullptr);
        pipe = gst_pipeline_new(nullptr);
        wrtc = gst_element_factory_make("webrtcbin", nullptr);
        gst_bin_add(GST_BIN(pipe), wrtc);
        g_object_set(wrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        // Loopback only, as the host does when nothing else is there.
        GstWebRTCICE* ice = nullptr;
        g_object_get(wrtc, "ice-agent", &ice, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        NiceAddress* a = nice_address_new();
        nice_address_set_from_string(a, "127.0.0.1");
        nice_agent_add_local_address(agent, a);
        nice_address_free(a);
        g_object_unref(agent);
        gst_object_unref(ice);
        g_signal_connect(wrtc, "on-ice-candidate", G_CALLBACK(on_candidate), this);
        g_signal_connect(wrtc, "on-data-channel", G_CALLBACK(on_channel), this);
        GstBus* bus = gst_element_get_bus(pipe);
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
        gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    void stop() {
        if (!pipe) return;
        gst_element_set_state(pipe, GST_STATE_NULL);
        std::lock_guard<std::mutex> l(mtx);
        if (media) g_object_unref(media);
        if (input) g_object_unref(input);
        media = input = nullptr;
        gst_object_unref(pipe);
        pipe = nullptr;
    }
    ~BrowserPeer() { stop(); }

    // The host's signalling callback: sig_user is the BrowserPeer.
    static void host_signal(void* user, const char* json) {
        BrowserPeer* b = (BrowserPeer*)user;
        {
            std::lock_guard<std::mutex> l(b->mtx);
            b->host_msgs.push_back(json);
        }
        const std::string type = json_get_str(json, "type");
        if (type == "offer") {
            GstSDPMessage* sdp = nullptr;
            gst_sdp_message_new_from_text(json_get_str(json, "sdp").c_str(), &sdp);
            GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
            g_signal_emit_by_name(b->wrtc, "set-remote-description", d,
                                  gst_promise_new_with_change_func(on_offer_set, b, nullptr));
            gst_webrtc_session_description_free(d);
        } else if (type == "candidate") {
            // The page maps the mid to the only m-line as well. Only the host's loopback
            // candidates are taken: outside a namespace nothing else is ever probed.
            const std::string c = json_get_str(json, "candidate");
            if (c.find(" 127.0.0.1 ") != std::string::npos)
                g_signal_emit_by_name(b->wrtc, "add-ice-candidate", 0u, c.c_str());
        }
        b->bump();
    }

    static void on_offer_set(GstPromise* p, gpointer user) {
        gst_promise_unref(p);
        BrowserPeer* b = (BrowserPeer*)user;
        g_signal_emit_by_name(b->wrtc, "create-answer", nullptr, gst_promise_new_with_change_func(on_answer, b, nullptr));
    }
    static void on_answer(GstPromise* p, gpointer user) {
        BrowserPeer* b = (BrowserPeer*)user;
        GstWebRTCSessionDescription* ans = nullptr;
        gst_promise_wait(p);
        const GstStructure* r = gst_promise_get_reply(p);
        if (r) gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr);
        gst_promise_unref(p);
        if (!ans) return;
        gchar* text = gst_sdp_message_as_text(ans->sdp);
        const std::string msg = "{\"type\":\"answer\",\"sdp\":\"" + json_escape(text) + "\"}";
        g_free(text);
        if (b->answer_after_candidate) {
            std::lock_guard<std::mutex> l(b->mtx);
            b->deferred_answer = msg;
        }
        g_signal_emit_by_name(b->wrtc, "set-local-description", ans, nullptr);
        gst_webrtc_session_description_free(ans);
        if (!b->answer_prefix.empty()) webrtc_peer_handle_signal(b->slot, b->answer_prefix.c_str());
        if (!b->answer_after_candidate) webrtc_peer_handle_signal(b->slot, msg.c_str());
    }
    // Candidates carry the m-line's mid, as a browser's do.
    static void on_candidate(GstElement* w, guint mline, gchar* cand, gpointer user) {
        BrowserPeer* b = (BrowserPeer*)user;
        std::string mid = "0";
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(w, "local-description", &local, nullptr);
        if (local && mline < gst_sdp_message_medias_len(local->sdp)) {
            const char* m = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid");
            if (m) mid = m;
        }
        if (local) gst_webrtc_session_description_free(local);
        {
            std::lock_guard<std::mutex> l(b->mtx);
            b->mids.push_back(mid);
        }
        webrtc_peer_handle_signal(b->slot, ("{\"type\":\"candidate\",\"candidate\":\"" + json_escape(cand) +
                                            "\",\"mid\":\"" + json_escape(mid.c_str()) + "\"}")
                                               .c_str());
        std::string answer;
        {
            std::lock_guard<std::mutex> l(b->mtx);
            answer.swap(b->deferred_answer);
        }
        if (!answer.empty()) webrtc_peer_handle_signal(b->slot, answer.c_str());
    }
    static void on_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer user) {
        BrowserPeer* b = (BrowserPeer*)user;
        gchar* label = nullptr;
        g_object_get(ch, "label", &label, nullptr);
        const bool is_media = label && !strcmp(label, "media");
        g_free(label);
        {
            std::lock_guard<std::mutex> l(b->mtx);
            (is_media ? b->media : b->input) = (GstWebRTCDataChannel*)g_object_ref(ch);
        }
        if (is_media) g_signal_connect(ch, "on-message-data", G_CALLBACK(on_media), b);
        g_signal_connect(ch, "on-open", G_CALLBACK(is_media ? on_media_open : on_input_open), b);
        // A channel handed over already open gets no on-open of its own.
        GstWebRTCDataChannelState s;
        g_object_get(ch, "ready-state", &s, nullptr);
        if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) (is_media ? on_media_open : on_input_open)(ch, b);
        b->bump();
    }
    static void on_media_open(GstWebRTCDataChannel*, gpointer user) {
        BrowserPeer* b = (BrowserPeer*)user;
        std::lock_guard<std::mutex> l(b->mtx);
        b->media_open = true;
        b->cv.notify_all();
    }
    static void on_input_open(GstWebRTCDataChannel*, gpointer user) {
        BrowserPeer* b = (BrowserPeer*)user;
        std::lock_guard<std::mutex> l(b->mtx);
        b->input_open = true;
        b->cv.notify_all();
    }
    static void on_media(GstWebRTCDataChannel*, GBytes* bytes, gpointer user) {
        BrowserPeer* b = (BrowserPeer*)user;
        gsize n = 0;
        const uint8_t* p = (const uint8_t*)g_bytes_get_data(bytes, &n);
        std::lock_guard<std::mutex> l(b->mtx);
        b->media_msgs++;
        b->media_bytes += n;
        b->last_media.assign(p, p + n);
        b->cv.notify_all();
    }

    void send_input(const uint8_t* p, size_t n) {
        GBytes* bytes = g_bytes_new(p, n);
        gst_webrtc_data_channel_send_data_full(input, bytes, nullptr);
        g_bytes_unref(bytes);
    }
    void close_media() { gst_webrtc_data_channel_close(media); }
};
