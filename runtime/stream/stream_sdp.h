// The browser's WebRTC answer, checked before the peer hands it to the WebRTC library, which
// takes what an answer says on trust: an answer that calls the data channel's line an audio or
// video line ends the whole process inside the library. Depends on nothing but the standard
// library, so the check can be fuzzed on its own.
#pragma once

#include <cstddef>

// Null when `sdp` (len bytes, NUL not needed) is an answer the host's offer can take: exactly one
// media line, "m=application <port> UDP/DTLS/SCTP webrtc-datachannel" with a port of 1..65535,
// whose "a=mid:" is `offer_mid`; a DTLS fingerprint ("a=fingerprint:" with a hash name and a
// value) and ICE credentials ("a=ice-ufrag:" and "a=ice-pwd:", not empty), each at the session
// or the media level. Otherwise the reason, a short constant text.
const char* sdp_answer_fault(const char* sdp, size_t len, const char* offer_mid);
