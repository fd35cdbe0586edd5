// The browser's WebRTC answer, read before the peer hands anything to the WebRTC library, which
// takes what an answer says on trust: a data channel's line called an audio or video line, or two
// ICE user fragments at the session level, end the whole process inside it. The library is never
// given the browser's text: only an answer written here from the fields read. Depends on nothing
// but the standard library, so the reading can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct SdpAnswer {
    // The answer the library is given: one data-channel section holding, as its own lines, the
    // ICE credential pair, the DTLS fingerprint and role, the offer's mid, the SCTP port and the
    // largest message; at the session level only the bundle group, when the browser kept it.
    std::string text;
    // The browser's candidates written into its answer, each as a trickled one reads
    // ("candidate:..."), in order: they take the path of the trickled ones.
    std::vector<std::string> candidates;
};

// Reads `sdp` (len bytes, NUL not needed) as an answer to the host's offer, whose one media line
// has the mid `offer_mid` (a word of printable characters). Null, with *out filled, when it reads as exactly one
// "m=application <port 1..65535> UDP/DTLS/SCTP webrtc-datachannel" line with a=mid `offer_mid`,
// one ICE user fragment (4..256 ICE characters) and one password (22..256), one fingerprint
// ("<hash> <hex:hex:...>") and one DTLS role (active or passive): each taken from the media
// section, else from the session level, and never given twice at one level. At most one SCTP port
// (5000 when left out) and one largest message; a bundle group, when there is one, names the mid
// alone.
// Otherwise the reason, a short constant text, and *out is left as it was.
const char* sdp_answer_rebuild(const char* sdp, size_t len, const char* offer_mid, SdpAnswer* out);
