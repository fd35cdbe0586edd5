// The answer's check. Lines are split where the library's SDP reader splits them (at CR or LF,
// leading blanks skipped, a line without '=' after its type ignored), so that the lines checked
// here are the lines it will read: a media line hidden behind a lone CR counts as one.
#include "stream/stream_sdp.h"

#include <cstring>

namespace {

struct Line {
    char type;
    const char* v;  // the text after "x="
    size_t n;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The next line from *p (before end); false at the end.
bool next_line(const char** p, const char* end, Line* out) {
    for (;;) {
        while (*p < end && (blank(**p) || **p == '\r' || **p == '\n')) (*p)++;
        if (*p >= end) return false;
        const char* s = *p;
        while (*p < end && **p != '\r' && **p != '\n') (*p)++;
        if (*p - s >= 2 && s[1] == '=') {
            *out = Line{s[0], s + 2, (size_t)(*p - s - 2)};
            return true;
        }
    }
}

// The value of attribute `key` ("a=key:value"), or null when the line is another.
const char* attr(const Line& l, const char* key, size_t* n) {
    const size_t k = strlen(key);
    if (l.type != 'a' || l.n < k + 1 || memcmp(l.v, key, k) != 0 || l.v[k] != ':') return nullptr;
    *n = l.n - k - 1;
    return l.v + k + 1;
}

// Up to `max` blank-separated words of the line; how many there were (max + 1 when more).
int words(const char* v, size_t n, const char* w[], size_t wn[], int max) {
    int c = 0;
    for (size_t i = 0; i < n;) {
        while (i < n && blank(v[i])) i++;
        if (i >= n) break;
        const size_t s = i;
        while (i < n && !blank(v[i])) i++;
        if (c == max) return max + 1;
        w[c] = v + s, wn[c] = i - s;
        c++;
    }
    return c;
}

bool is(const char* w, size_t n, const char* text) { return n == strlen(text) && memcmp(w, text, n) == 0; }

bool port_ok(const char* w, size_t n) {
    if (n < 1 || n > 5) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; i++) {
        if (w[i] < '0' || w[i] > '9') return false;
        v = v * 10 + (unsigned)(w[i] - '0');
    }
    return v >= 1 && v <= 65535;
}

bool data_channel_line(const Line& l) {
    const char* w[4];
    size_t wn[4];
    return words(l.v, l.n, w, wn, 4) == 4 && is(w[0], wn[0], "application") && port_ok(w[1], wn[1]) &&
           is(w[2], wn[2], "UDP/DTLS/SCTP") && is(w[3], wn[3], "webrtc-datachannel");
}

// "a=fingerprint:<hash> <value>".
bool fingerprint_ok(const char* v, size_t n) {
    const char* w[3];
    size_t wn[3];
    return words(v, n, w, wn, 2) == 2;
}

}  // namespace

const char* sdp_answer_fault(const char* sdp, size_t len, const char* offer_mid) {
    if (!sdp || !offer_mid || !*offer_mid) return "no offer to answer";
    if (memchr(sdp, 0, len)) return "a NUL byte in the text";
    const char* p = sdp;
    const char* end = sdp + len;
    Line l;
    if (!next_line(&p, end, &l) || l.type != 'v' || !is(l.v, l.n, "0")) return "not a session description";
    int media = 0;
    bool channel = false, mid = false, fp = false, ufrag = false, pwd = false;
    while (next_line(&p, end, &l)) {
        if (l.type == 'm') {
            if (++media > 1) return "more than one media line";
            if (!data_channel_line(l)) return "its media line is not the data channel's";
            channel = true;
            continue;
        }
        size_t n = 0;
        const char* v;
        if (media && (v = attr(l, "mid", &n))) {
            if (mid || !is(v, n, offer_mid)) return "its mid is not the offer's";
            mid = true;
        } else if ((v = attr(l, "fingerprint", &n))) {
            if (!fingerprint_ok(v, n)) return "a malformed fingerprint";
            fp = true;
        } else if ((v = attr(l, "ice-ufrag", &n))) {
            ufrag |= n > 0;
        } else if ((v = attr(l, "ice-pwd", &n))) {
            pwd |= n > 0;
        }
    }
    if (!channel) return "no data channel line";
    if (!mid) return "its mid is not the offer's";
    if (!fp) return "no DTLS fingerprint";
    if (!ufrag || !pwd) return "no ICE credentials";
    return nullptr;
}
