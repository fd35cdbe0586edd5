// Fuzz target of the reading of a browser's WebRTC answer and of what the WebRTC library is given
// for it: the input is the answer's text (the first byte picks the offer's mid). Nothing may be
// read outside the input; an answer taken is written as one data-channel section, which the
// library's own SDP parser reads back as such, whose ICE credentials the library's look-up finds
// without meeting two of a kind (it asserts on two at the session level, ending the process), and
// which reads back to itself.
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/stream_sdp.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

int count(const GstSDPMedia* m, const char* key) {
    int n = 0;
    for (guint i = 0; i < gst_sdp_media_attributes_len(m); i++) n += strcmp(gst_sdp_media_get_attribute(m, i)->key, key) == 0;
    return n;
}

int count(const GstSDPMessage* s, const char* key) {
    int n = 0;
    for (guint i = 0; i < gst_sdp_message_attributes_len(s); i++)
        n += strcmp(gst_sdp_message_get_attribute(s, i)->key, key) == 0;
    return n;
}

// The library's look-up of a section's ICE credentials: the section's pair when it holds both,
// else the session's, where a second user fragment or password is an assertion (an abort).
void credentials(const GstSDPMessage* s, const GstSDPMedia* m) {
    if (gst_sdp_media_get_attribute_val(m, "ice-ufrag") && gst_sdp_media_get_attribute_val(m, "ice-pwd")) return;
    check(count(s, "ice-ufrag") <= 1 && count(s, "ice-pwd") <= 1);
}

// What the library reads of the answer it is given.
void library_reads(const std::string& text, const char* mid) {
    GstSDPMessage* s = nullptr;
    check(gst_sdp_message_new_from_text(text.c_str(), &s) == GST_SDP_OK && s);
    check(gst_sdp_message_medias_len(s) == 1);
    const GstSDPMedia* m = gst_sdp_message_get_media(s, 0);
    check(!strcmp(gst_sdp_media_get_media(m), "application") && gst_sdp_media_formats_len(m) == 1 &&
          !strcmp(gst_sdp_media_get_format(m, 0), "webrtc-datachannel") &&
          !strcmp(gst_sdp_media_get_proto(m), "UDP/DTLS/SCTP"));
    credentials(s, m);
    for (const char* k : {"ice-ufrag", "ice-pwd", "fingerprint", "setup", "mid"}) {
        check(count(s, k) == 0);
        check(count(m, k) == 1);
    }
    check(!strcmp(gst_sdp_media_get_attribute_val(m, "mid"), mid));
    const char* setup = gst_sdp_media_get_attribute_val(m, "setup");
    check(!strcmp(setup, "active") || !strcmp(setup, "passive"));
    check(count(m, "sctp-port") == 1 && atoi(gst_sdp_media_get_attribute_val(m, "sctp-port")) > 0);
    gst_sdp_message_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const mids[] = {"0", "data", "application0"};
    const char* mid = mids[data[0] % 3];
    // An exactly sized copy, so that AddressSanitizer sees any read past it.
    char* text = (char*)malloc(size - 1 ? size - 1 : 1);
    memcpy(text, data + 1, size - 1);
    SdpAnswer a;
    if (!sdp_answer_rebuild(text, size - 1, mid, &a)) {
        library_reads(a.text, mid);
        SdpAnswer again;
        check(!sdp_answer_rebuild(a.text.data(), a.text.size(), mid, &again) && again.text == a.text &&
              again.candidates.empty());
        for (const std::string& c : a.candidates) check(c.rfind("candidate:", 0) == 0 && !c.empty());
    } else {
        check(a.text.empty() && a.candidates.empty());
    }
    free(text);
    return 0;
}
