// The answer's reading and the answer written from it. Lines are split where the library's SDP
// reader splits them (at CR or LF, leading blanks skipped, a line without '=' after its type
// ignored), so that a media line hidden behind a lone CR counts as one.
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

// A decimal number of 1..10 digits within lo..hi.
bool number(const char* w, size_t n, unsigned lo, unsigned hi) {
    if (n < 1 || n > 10) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; i++) {
        if (w[i] < '0' || w[i] > '9') return false;
        v = v * 10 + (unsigned)(w[i] - '0');
    }
    return v >= lo && v <= hi;
}

bool data_channel_line(const Line& l, std::string* port) {
    const char* w[4];
    size_t wn[4];
    if (words(l.v, l.n, w, wn, 4) != 4 || !is(w[0], wn[0], "application") || !number(w[1], wn[1], 1, 65535) ||
        !is(w[2], wn[2], "UDP/DTLS/SCTP") || !is(w[3], wn[3], "webrtc-datachannel"))
        return false;
    port->assign(w[1], wn[1]);
    return true;
}

// ICE characters (letters, digits, '+', '/'), between lo and hi of them.
bool ice_chars(const char* v, size_t n, size_t lo, size_t hi) {
    if (n < lo || n > hi) return false;
    for (size_t i = 0; i < n; i++) {
        const char c = v[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    }
    return true;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "<hash> <value>": a hash name of letters, digits and '-', a value of hex pairs joined by ':'.
bool fingerprint(const char* v, size_t n, std::string* out) {
    const char* w[2];
    size_t wn[2];
    if (words(v, n, w, wn, 2) != 2 || wn[0] > 16 || wn[1] % 3 != 2 || wn[1] > 3 * 64) return false;
    for (size_t i = 0; i < wn[0]; i++) {
        const char c = w[0][i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    for (size_t i = 0; i < wn[1]; i++)
        if (i % 3 == 2 ? w[1][i] != ':' : !hex(w[1][i])) return false;
    *out = std::string(w[0], wn[0]) + " " + std::string(w[1], wn[1]);
    return true;
}

// What one level (the session, or the media section) says; each at most once.
struct Level {
    const char* ufrag = nullptr;
    size_t ufrag_n = 0;
    const char* pwd = nullptr;
    size_t pwd_n = 0;
    bool has_fp = false;
    std::string fp;
    const char* setup = nullptr;
    size_t setup_n = 0;
};

// Reads one of the fields a level holds; null, or the reason to refuse.
const char* level_line(const Line& l, Level* lv) {
    size_t n = 0;
    const char* v;
    if ((v = attr(l, "ice-ufrag", &n))) {
        if (lv->ufrag) return "two ICE user fragments at one level";
        if (!ice_chars(v, n, 4, 256)) return "a malformed ICE user fragment";
        lv->ufrag = v, lv->ufrag_n = n;
    } else if ((v = attr(l, "ice-pwd", &n))) {
        if (lv->pwd) return "two ICE passwords at one level";
        if (!ice_chars(v, n, 22, 256)) return "a malformed ICE password";
        lv->pwd = v, lv->pwd_n = n;
    } else if ((v = attr(l, "fingerprint", &n))) {
        if (lv->has_fp) return "two DTLS fingerprints at one level";
        if (!fingerprint(v, n, &lv->fp)) return "a malformed fingerprint";
        lv->has_fp = true;
    } else if ((v = attr(l, "setup", &n))) {
        if (lv->setup) return "two DTLS roles at one level";
        if (!is(v, n, "active") && !is(v, n, "passive")) return "a DTLS role an answer cannot take";
        lv->setup = v, lv->setup_n = n;
    }
    return nullptr;
}

}  // namespace

const char* sdp_answer_rebuild(const char* sdp, size_t len, const char* offer_mid, SdpAnswer* out) {
    if (!sdp || !offer_mid || !*offer_mid || !out) return "no offer to answer";
    // The mid is written back as a word of its own.
    for (const char* m = offer_mid; *m; m++)
        if (*m <= ' ' || *m > '~') return "no offer to answer";
    if (memchr(sdp, 0, len)) return "a NUL byte in the text";
    const char* p = sdp;
    const char* end = sdp + len;
    Line l;
    if (!next_line(&p, end, &l) || l.type != 'v' || !is(l.v, l.n, "0")) return "not a session description";
    Level session, media;
    int medias = 0;
    bool mid = false, bundle = false;
    std::string port, sctp_port, max_message;
    std::vector<std::string> cands;
    while (next_line(&p, end, &l)) {
        if (l.type == 'm') {
            if (++medias > 1) return "more than one media line";
            if (!data_channel_line(l, &port)) return "its media line is not the data channel's";
            continue;
        }
        if (const char* why = level_line(l, medias ? &media : &session)) return why;
        size_t n = 0;
        const char* v;
        if (!medias) {
            // The offer bundles its one section: a bundle group may only name it.
            if ((v = attr(l, "group", &n)) && n >= 6 && memcmp(v, "BUNDLE", 6) == 0 && (n == 6 || blank(v[6]))) {
                const char* w[2];
                size_t wn[2];
                if (bundle || words(v + 6, n - 6, w, wn, 1) != 1 || !is(w[0], wn[0], offer_mid))
                    return "its bundle group is not the offer's";
                bundle = true;
            }
        } else if ((v = attr(l, "mid", &n))) {
            if (mid || !is(v, n, offer_mid)) return "its mid is not the offer's";
            mid = true;
        } else if ((v = attr(l, "sctp-port", &n))) {
            if (!sctp_port.empty() || !number(v, n, 1, 65535)) return "a malformed SCTP port";
            sctp_port.assign(v, n);
        } else if ((v = attr(l, "max-message-size", &n))) {
            if (!max_message.empty() || !number(v, n, 0, 0xFFFFFFFFu)) return "a malformed largest message";
            max_message.assign(v, n);
        } else if ((v = attr(l, "candidate", &n))) {
            cands.push_back("candidate:" + std::string(v, n));
        }
    }
    if (!medias) return "no data channel line";
    if (!mid) return "its mid is not the offer's";
    auto pick = [](const char* m, size_t mn, const char* s, size_t sn, std::string* to) {
        if (m) to->assign(m, mn);
        else if (s) to->assign(s, sn);
        return m || s;
    };
    std::string ufrag, pwd, setup;
    if (!pick(media.ufrag, media.ufrag_n, session.ufrag, session.ufrag_n, &ufrag) ||
        !pick(media.pwd, media.pwd_n, session.pwd, session.pwd_n, &pwd))
        return "no ICE credentials";
    if (!media.has_fp && !session.has_fp) return "no DTLS fingerprint";
    if (!pick(media.setup, media.setup_n, session.setup, session.setup_n, &setup)) return "no DTLS role";

    std::string t = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    if (bundle) t += "a=group:BUNDLE " + std::string(offer_mid) + "\r\n";
    t += "m=application " + port + " UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    t += "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
    t += "a=fingerprint:" + (media.has_fp ? media.fp : session.fp) + "\r\n";
    t += "a=setup:" + setup + "\r\na=mid:" + offer_mid + "\r\n";
    t += "a=sctp-port:" + (sctp_port.empty() ? std::string("5000") : sctp_port) + "\r\n";
    if (!max_message.empty()) t += "a=max-message-size:" + max_message + "\r\n";
    out->text = std::move(t);
    out->candidates = std::move(cands);
    return nullptr;
}
