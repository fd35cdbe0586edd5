// HTTPS GET on WinHTTP, for the release feed and the package download; winhttp.dll is loaded with
// the first request. The system checks the peer's certificate and host name against its store;
// with a CA file the certificate must chain to a certificate of that file instead (crypt32 checks
// the chain and the name once the handshake is done, before any byte of the body is handed on).
// Redirects are followed here, not by the library, so that each one can be refused unless it leads
// to an https address: a download that began secure never continues in the clear.
#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// WinHTTP's entry points, with types taken from the header's declarations so that signature and
// calling convention match without linking the import library. load fills the table; no pointer in
// it may be called before plat_http_get has seen `ok`.
struct Http {
    decltype(&::WinHttpOpen) Open;
    decltype(&::WinHttpConnect) Connect;
    decltype(&::WinHttpOpenRequest) OpenRequest;
    decltype(&::WinHttpSendRequest) SendRequest;
    decltype(&::WinHttpReceiveResponse) ReceiveResponse;
    decltype(&::WinHttpQueryHeaders) QueryHeaders;
    decltype(&::WinHttpReadData) ReadData;
    decltype(&::WinHttpCloseHandle) CloseHandle;
    decltype(&::WinHttpSetTimeouts) SetTimeouts;
    decltype(&::WinHttpSetOption) SetOption;
    decltype(&::WinHttpQueryOption) QueryOption;
    decltype(&::WinHttpCrackUrl) CrackUrl;
    decltype(&::WinHttpAddRequestHeaders) AddRequestHeaders;
    bool ok;
} http;

// The crypt32 counterpart, with an `ok` of its own: when it is false, a request without a CA file
// still works and one that names a CA file fails.
struct Crypt {
    decltype(&::CertOpenStore) OpenStore;
    decltype(&::CertCloseStore) CloseStore;
    decltype(&::CryptStringToBinaryA) StringToBinaryA;
    decltype(&::CertAddEncodedCertificateToStore) AddEncoded;
    decltype(&::CertGetCertificateChain) GetChain;
    decltype(&::CertFreeCertificateChain) FreeChain;
    decltype(&::CertVerifyCertificateChainPolicy) VerifyPolicy;
    decltype(&::CertFindCertificateInStore) FindInStore;
    decltype(&::CertFreeCertificateContext) FreeContext;
    bool ok;
} crypt;

PlatOnce g_once;
thread_local char t_error[512];
// Shared by all threads, unlike t_error: load runs once, on whichever thread comes first, and
// later callers on other threads copy its message from here.
char g_load_error[256];

// Deduces the pointer type from the field it fills. A null module or a missing name gives a null
// pointer and false, which ends the && chains in load, so the fields after it stay null.
template <class F>
bool sym(HMODULE m, const char* name, F* out) {
    *out = m ? (F)(void*)GetProcAddress(m, name) : nullptr;
    return *out != nullptr;
}

// Runs once through plat_once and reports by state rather than by a result: the two `ok` flags and
// g_load_error. When winhttp.dll is missing it returns early, and both flags keep their initial
// false.
void load(void*) {
    HMODULE w = win_system_lib(L"winhttp.dll");
    if (!w) {
        snprintf(g_load_error, sizeof g_load_error, "the HTTP library could not be loaded (Windows error %lu)",
                 (unsigned long)GetLastError());
        return;
    }
    http.ok = sym(w, "WinHttpOpen", &http.Open) && sym(w, "WinHttpConnect", &http.Connect) &&
              sym(w, "WinHttpOpenRequest", &http.OpenRequest) && sym(w, "WinHttpSendRequest", &http.SendRequest) &&
              sym(w, "WinHttpReceiveResponse", &http.ReceiveResponse) &&
              sym(w, "WinHttpQueryHeaders", &http.QueryHeaders) && sym(w, "WinHttpReadData", &http.ReadData) &&
              sym(w, "WinHttpCloseHandle", &http.CloseHandle) && sym(w, "WinHttpSetTimeouts", &http.SetTimeouts) &&
              sym(w, "WinHttpSetOption", &http.SetOption) && sym(w, "WinHttpQueryOption", &http.QueryOption) &&
              sym(w, "WinHttpCrackUrl", &http.CrackUrl) && sym(w, "WinHttpAddRequestHeaders", &http.AddRequestHeaders);
    if (!http.ok) snprintf(g_load_error, sizeof g_load_error, "the HTTP library lacks an entry point");
    HMODULE c = win_system_lib(L"crypt32.dll");
    crypt.ok = sym(c, "CertOpenStore", &crypt.OpenStore) && sym(c, "CertCloseStore", &crypt.CloseStore) &&
               sym(c, "CryptStringToBinaryA", &crypt.StringToBinaryA) &&
               sym(c, "CertAddEncodedCertificateToStore", &crypt.AddEncoded) &&
               sym(c, "CertGetCertificateChain", &crypt.GetChain) && sym(c, "CertFreeCertificateChain", &crypt.FreeChain) &&
               sym(c, "CertVerifyCertificateChainPolicy", &crypt.VerifyPolicy) &&
               sym(c, "CertFindCertificateInStore", &crypt.FindInStore) &&
               sym(c, "CertFreeCertificateContext", &crypt.FreeContext);
}

// Handles closed at the end of the call.
struct Handles {
    // Closing goes from child to parent: request, connection, session. Being a local of
    // plat_http_get, it covers every early return there. A non-null `ca` implies crypt.ok, so
    // CloseStore is loaded when the destructor calls it.
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;
    HCERTSTORE ca = nullptr;
    // Also called between two hops, while the session lives on. The fields are nulled so that the
    // destructor does not close the same handles again.
    void close_request() {
        if (request) http.CloseHandle(request);
        if (connect) http.CloseHandle(connect);
        request = connect = nullptr;
    }
    ~Handles() {
        close_request();
        if (session) http.CloseHandle(session);
        if (ca) crypt.CloseStore(ca, 0);
    }
};

// The certificates of a PEM (or DER) text in a store of their own; null when it holds none.
HCERTSTORE ca_store(const char* text, size_t n) {
    HCERTSTORE s = crypt.OpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!s) return nullptr;
    // Counts the certificates that went in. A PEM block that does not decode is skipped without
    // spoiling the others; zero at the end makes the whole text fail.
    int added = 0;
    const char* p = text;
    const char* end = text + n;
    static const char BEGIN[] = "-----BEGIN CERTIFICATE-----", END[] = "-----END CERTIFICATE-----";
    while (p < end) {
        const char* b = strstr(p, BEGIN);
        const char* e = b ? strstr(b, END) : nullptr;
        if (!b || !e) break;
        // Steps over the end marker (sizeof counts the terminator, hence 26 - 1 = 25 characters),
        // so the block handed to the decoder has both marker lines and the next search starts
        // behind it.
        e += sizeof END - 1;
        DWORD len = 0;
        // The first call has no buffer and only yields the decoded size in `len`; the second one
        // decodes into the allocation of that size.
        if (crypt.StringToBinaryA(b, (DWORD)(e - b), CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr)) {
            BYTE* der = (BYTE*)malloc(len);
            if (der && crypt.StringToBinaryA(b, (DWORD)(e - b), CRYPT_STRING_BASE64HEADER, der, &len, nullptr, nullptr) &&
                crypt.AddEncoded(s, X509_ASN_ENCODING, der, len, CERT_STORE_ADD_ALWAYS, nullptr))
                added++;
            free(der);
        }
        p = e;
    }
    // Reached with nothing added, so the text may be DER: the whole of it is offered as one
    // encoded certificate.
    if (!added && crypt.AddEncoded(s, X509_ASN_ENCODING, (const BYTE*)text, (DWORD)n, CERT_STORE_ADD_ALWAYS, nullptr))
        added++;
    if (!added) {
        crypt.CloseStore(s, 0);
        return nullptr;
    }
    return s;
}

// The peer's certificate chains to a certificate of the CA store and names the host.
bool peer_from_ca(HINTERNET request, HCERTSTORE ca, const wchar_t* host) {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    // The option hands over a certificate context that the caller owns; it is released at the end,
    // whatever the verdict.
    if (!http.QueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return false;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // `ca` goes in as an additional store, so the chain can be completed with certificates the
    // system does not hold. Success here means only that a chain was built, not that it is
    // trusted.
    bool ok = crypt.GetChain(nullptr, cert, nullptr, ca, &para, 0, nullptr, &chain) && chain &&
              chain->cChain > 0 && chain->rgpChain[0]->cElement > 0;
    if (ok) {
        // The root the system found must be one of the file's (the system's own roots do not count).
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // The elements run from the peer's certificate up, so the last is the root. A CA file that
        // holds just an intermediate therefore does not match when the chain goes on to a root
        // above it.
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT mine = crypt.FindInStore(ca, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
        ok = mine != nullptr;
        if (mine) crypt.FreeContext(mine);
    }
    if (ok) {
        // Everything else as the system checks it (dates, use, the host name); its trust in the
        // root is the file's.
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        // A private root is unknown to the system and would fail the policy for that alone.
        // Waiving this one error is tied to the root match above; without that match, any
        // self-made root would pass.
        ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        ssl.pwszServerName = (wchar_t*)host;
        CERT_CHAIN_POLICY_PARA pp{};
        pp.cbSize = sizeof pp;
        pp.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS st{};
        st.cbSize = sizeof st;
        // The call's own result says only that the policy could be evaluated; the verdict is in
        // dwError, so both have to be tested.
        ok = crypt.VerifyPolicy(CERT_CHAIN_POLICY_SSL, chain, &pp, &st) && st.dwError == 0;
    }
    if (chain) crypt.FreeChain(chain);
    crypt.FreeContext(cert);
    return ok;
}

// A header's value as text; false when absent.
bool header(HINTERNET request, DWORD what, wchar_t* out, DWORD cap_bytes) {
    return http.QueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out, &cap_bytes, WINHTTP_NO_HEADER_INDEX);
}

// `fmt` must take a %s and then a %lu. Call it directly after the failed call, because another
// system call in between could replace the error code it reads.
int fail(const char* fmt, const char* what) {
    snprintf(t_error, sizeof t_error, fmt, what, (unsigned long)GetLastError());
    return PLAT_HTTP_FAILED;
}

// Hops 0 to 10 make at most 11 requests; a redirect answered at hop 10 is the eleventh and ends
// the call.
constexpr int REDIRECTS_MAX = 10;
// In UTF-16 units, terminator included. The address, path and Location buffers share this size,
// which is what lets a Location be copied into `url` without a length check.
constexpr size_t URL_CAP = 4096;

}  // namespace

// The text belongs to the calling thread and lasts until its next plat_http_get, which clears it
// first.
const char* plat_http_error() { return t_error; }

int plat_http_get(const PlatHttpGet* g) {
    // The outputs are reset before any check, so an early failure leaves status 0 and length -1
    // rather than values of an earlier call.
    t_error[0] = 0;
    if (g->status) *g->status = 0;
    if (g->length) *g->length = -1;
    const bool https = g->url && strncmp(g->url, "https://", 8) == 0;
    if (!g->url || !(https || (!g->https_only && strncmp(g->url, "http://", 7) == 0))) {
        snprintf(t_error, sizeof t_error, "not an http%s address", g->https_only ? "s" : "(s)");
        return PLAT_HTTP_BAD_URL;
    }
    plat_once(&g_once, load, nullptr);
    if (!http.ok) {
        snprintf(t_error, sizeof t_error, "%s", g_load_error);
        return PLAT_HTTP_FAILED;
    }
    Handles h;
    // The CA file is read here, whole, by the reader that takes only a regular file.
    if (g->ca_file && *g->ca_file) {
        uint64_t n = 0;
        char* text = plat_file_read(g->ca_file, &n);
        if (!text) {
            snprintf(t_error, sizeof t_error, "the CA file \"%.200s\" is not a readable regular file", g->ca_file);
            return PLAT_HTTP_FAILED;
        }
        h.ca = crypt.ok ? ca_store(text, (size_t)n) : nullptr;
        // The store keeps its own copies of the certificates, so the text can go now.
        free(text);
        if (!h.ca) {
            snprintf(t_error, sizeof t_error, "the CA file \"%.200s\" holds no certificate", g->ca_file);
            return PLAT_HTTP_FAILED;
        }
    }
    // Per thread and kept off the stack. `url` carries the address from hop to hop: a redirect
    // overwrites it and the next round parses it again.
    static thread_local wchar_t url[URL_CAP];
    static thread_local wchar_t agent[512];
    if (!win_wide(g->url, url, URL_CAP)) {
        snprintf(t_error, sizeof t_error, "not an http%s address", g->https_only ? "s" : "(s)");
        return PLAT_HTTP_BAD_URL;
    }
    // A user agent that does not convert or fit is replaced by an empty one; it does not fail the
    // request.
    if (!win_wide(g->user_agent ? g->user_agent : "", agent, 512)) agent[0] = 0;
    h.session = http.Open(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // Systems before Windows 8.1 do not know the automatic proxy type, so a refusal is answered
    // with the older default type.
    if (!h.session)
        h.session = http.Open(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!h.session) return fail("the HTTP library could not start%s (Windows error %lu)", "");
    // Clamped because the library takes signed values: 0xFFFFFFFF would turn into -1, which means
    // no timeout. The connect limit also covers name resolution, the idle limit sending and
    // receiving.
    const int connect_ms = (int)(g->connect_ms > 0x7FFFFFFF ? 0x7FFFFFFF : g->connect_ms);
    const int idle_ms = (int)(g->idle_ms > 0x7FFFFFFF ? 0x7FFFFFFF : g->idle_ms);
    http.SetTimeouts(h.session, connect_ms, connect_ms, idle_ms, idle_ms);
    // Set once before the first hop, so redirects use up the same budget; a total of 0 means no
    // deadline. It is compared only between body reads, so a wait inside one library call is
    // bounded by the timeouts above.
    const uint64_t deadline = g->total_ms ? plat_now_ns() + (uint64_t)g->total_ms * 1000000ull : UINT64_MAX;

    bool first = true;
    for (int hop = 0; hop <= REDIRECTS_MAX; hop++) {
        // With buffers supplied, the parser copies host and path out as terminated strings. A host
        // name of 256 units or more does not fit and fails the parse.
        URL_COMPONENTS u{};
        u.dwStructSize = sizeof u;
        wchar_t host[256], path[URL_CAP];
        u.lpszHostName = host;
        u.dwHostNameLength = 256;
        u.lpszUrlPath = path;
        u.dwUrlPathLength = URL_CAP;
        // A redirect (never the first address) may only lead to https.
        if (!http.CrackUrl(url, 0, 0, &u) || (u.nScheme != INTERNET_SCHEME_HTTPS && u.nScheme != INTERNET_SCHEME_HTTP)) {
            if (first) {
                snprintf(t_error, sizeof t_error, "not an http%s address", g->https_only ? "s" : "(s)");
                return PLAT_HTTP_BAD_URL;
            }
            snprintf(t_error, sizeof t_error, "a redirect to an address that is not https was refused");
            return PLAT_HTTP_FAILED;
        }
        // This holds even if https_only is off: http to https is followed, while http to http is
        // refused like https to http.
        if (!first && u.nScheme != INTERNET_SCHEME_HTTPS) {
            snprintf(t_error, sizeof t_error, "a redirect to an address that is not https was refused");
            return PLAT_HTTP_FAILED;
        }
        first = false;
        const bool secure = u.nScheme == INTERNET_SCHEME_HTTPS;
        char host8[256];
        if (!win_utf8(host, host8, sizeof host8)) snprintf(host8, sizeof host8, "?");
        h.connect = http.Connect(h.session, host, u.nPort, 0);
        if (!h.connect) return fail("cannot reach %s (Windows error %lu)", host8);
        h.request = http.OpenRequest(h.connect, L"GET", path[0] ? path : L"/", nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
        if (!h.request) return fail("cannot ask %s (Windows error %lu)", host8);
        // Must be set before sending. Otherwise the library would follow redirects itself and the
        // scheme test above would never see them.
        DWORD v = WINHTTP_DISABLE_REDIRECTS;
        http.SetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &v, sizeof v);
        if (h.ca && secure) {
            // The file's roots stand in for the system's: the chain is checked below.
            v = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            http.SetOption(h.request, WINHTTP_OPTION_SECURITY_FLAGS, &v, sizeof v);
        }
        for (const char* const* l = g->headers; l && *l; l++) {
            wchar_t line[1024];
            // A header line that does not convert or exceeds 1023 units is left out and the
            // request goes on. The length -1 tells the library that the line is null-terminated.
            if (win_wide(*l, line, 1024)) http.AddRequestHeaders(h.request, line, (DWORD)-1, WINHTTP_ADDREQ_FLAG_ADD);
        }
        if (!http.SendRequest(h.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !http.ReceiveResponse(h.request, nullptr))
            return fail("the request to %s failed (Windows error %lu)", host8);
        if (h.ca && secure && !peer_from_ca(h.request, h.ca, host)) {
            snprintf(t_error, sizeof t_error, "the certificate of %s does not chain to the CA file", host8);
            return PLAT_HTTP_FAILED;
        }
        DWORD code = 0, size = sizeof code;
        http.QueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &code, &size, WINHTTP_NO_HEADER_INDEX);
        // The status is the last response's, a redirect's too when the next hop is refused.
        if (g->status) *g->status = (long)code;
        wchar_t location[URL_CAP];
        // Other 3xx codes, such as 304, and a redirect without a usable Location are treated as
        // the final response: their body goes to the caller.
        const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        if (redirect && header(h.request, WINHTTP_QUERY_LOCATION, location, sizeof location)) {
            if (hop == REDIRECTS_MAX) {
                snprintf(t_error, sizeof t_error, "more than %d redirects", REDIRECTS_MAX);
                return PLAT_HTTP_FAILED;
            }
            // The next address: absolute, or on this host.
            if (wcsstr(location, L"://")) {
                wcscpy(url, location);
            } else {
                const wchar_t* scheme = secure ? L"https" : L"http";
                if (location[0] == L'/')
                    swprintf(url, URL_CAP, L"%ls://%ls:%u%ls", scheme, host, (unsigned)u.nPort, location);
                else {
                    // A relative Location replaces what follows the last slash: "/rel/v1/feed"
                    // with "pkg.zip" gives "/rel/v1/pkg.zip". `path` may be cut in place, since
                    // the next hop fills a new one.
                    wchar_t* slash = wcsrchr(path, L'/');
                    if (slash) slash[1] = 0;
                    swprintf(url, URL_CAP, L"%ls://%ls:%u%ls%ls", scheme, host, (unsigned)u.nPort,
                             slash ? path : L"/", location);
                }
            }
            // The next hop assigns both handles anew, so these must be closed first or they would
            // leak.
            h.close_request();
            continue;
        }
        // The announced length, to tell a body cut short (the connection closed early reads as its end).
        int64_t announced = -1;
        wchar_t len[32];
        if (header(h.request, WINHTTP_QUERY_CONTENT_LENGTH, len, sizeof len)) announced = (int64_t)_wcstoi64(len, nullptr, 10);
        if (g->length) *g->length = announced;
        int64_t received = 0;
        static thread_local char buf[65536];
        for (;;) {
            if (plat_now_ns() >= deadline) {
                snprintf(t_error, sizeof t_error, "the transfer took longer than %u ms", g->total_ms);
                return PLAT_HTTP_FAILED;
            }
            DWORD got = 0;
            if (!http.ReadData(h.request, buf, sizeof buf, &got)) return fail("the response of %s was cut (Windows error %lu)", host8);
            // A successful read of zero bytes marks the end. With 1000 bytes announced and 600
            // received, the call fails instead of passing off a partial file as complete.
            if (got == 0) {
                if (announced >= 0 && received < announced) {
                    snprintf(t_error, sizeof t_error, "the response of %.200s ended after %lld of %lld bytes", host8,
                             (long long)received, (long long)announced);
                    return PLAT_HTTP_FAILED;
                }
                // OK means the body arrived, not that the server agreed: a 404 ends here too, so
                // the caller has to look at the status.
                return PLAT_HTTP_OK;
            }
            received += got;
            // The bytes are valid only during the callback, as the next read reuses the buffer. A
            // false answer stops the transfer and leaves the error text empty; without a callback
            // the body is read and dropped.
            if (g->on_data && !g->on_data(buf, got, g->ctx)) return PLAT_HTTP_STOPPED;
        }
    }
    snprintf(t_error, sizeof t_error, "more than %d redirects", REDIRECTS_MAX);
    return PLAT_HTTP_FAILED;
}
