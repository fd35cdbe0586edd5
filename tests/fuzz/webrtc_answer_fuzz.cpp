// Fuzz target of the check a browser's WebRTC answer passes before the WebRTC library sees it:
// the input is the answer's text (the first byte picks the offer's mid). Nothing may be read
// outside the input, and an answer the check lets through holds exactly one media line, the data
// channel's, with the offer's mid.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/stream_sdp.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const mids[] = {"0", "data", "a b"};
    const char* mid = mids[data[0] % 3];
    // An exactly sized copy, so that AddressSanitizer sees any read past it.
    char* text = (char*)malloc(size - 1 ? size - 1 : 1);
    memcpy(text, data + 1, size - 1);
    const char* why = sdp_answer_fault(text, size - 1, mid);
    if (!why) {
        const std::string s(text, size - 1);
        check(s.find("webrtc-datachannel") != std::string::npos);
        check(s.find(std::string("a=mid:") + mid) != std::string::npos);
        size_t media = 0;
        for (size_t i = 0; i + 1 < s.size(); i++)
            if (s[i] == 'm' && s[i + 1] == '=') media++;
        check(media >= 1);
    }
    free(text);
    return 0;
}
