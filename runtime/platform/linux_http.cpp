// HTTPS GET on libcurl, for the release feed and the package download. Every transfer checks the
// peer's certificate and host name; a redirect may only lead to an https address, so a download
// that began secure never continues in the clear. One easy handle per call: the two callers run
// once per process each, so nothing is pooled. The library's global set-up runs once, before the
// first handle. The library (and the thirty it brings: TLS, LDAP, SSH, Kerberos...) is loaded then,
// not at the start of every process: most runs, and nearly every test process, never fetch.
#include "platform/platform.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

PlatOnce g_once;
thread_local char t_error[CURL_ERROR_SIZE + 64];

// The entry points used, from libcurl.so.4 (the ABI of every libcurl 7.16 and later).
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};
Curl g_curl;
bool g_loaded;
char g_load_error[256];

template <class F>
bool sym(void* lib, const char* name, F* out) {
    *out = (F)plat_lib_sym(lib, name);
    return *out != nullptr;
}

void global_up(void*) {
    void* lib = plat_lib_open("libcurl.so.4");
    if (!lib) {
        snprintf(g_load_error, sizeof g_load_error, "the HTTP library could not be loaded (%s)", plat_lib_error());
        return;
    }
    if (!sym(lib, "curl_global_init", &g_curl.global_init) || !sym(lib, "curl_easy_init", &g_curl.easy_init) ||
        !sym(lib, "curl_easy_setopt", &g_curl.easy_setopt) || !sym(lib, "curl_easy_perform", &g_curl.easy_perform) ||
        !sym(lib, "curl_easy_getinfo", &g_curl.easy_getinfo) || !sym(lib, "curl_easy_strerror", &g_curl.easy_strerror) ||
        !sym(lib, "curl_easy_cleanup", &g_curl.easy_cleanup) || !sym(lib, "curl_slist_append", &g_curl.slist_append) ||
        !sym(lib, "curl_slist_free_all", &g_curl.slist_free_all)) {
        snprintf(g_load_error, sizeof g_load_error, "the HTTP library lacks an entry point (%s)", plat_lib_error());
        return;
    }
    g_curl.global_init(CURL_GLOBAL_DEFAULT);
    g_loaded = true;
}

struct Sink {
    const PlatHttpGet* g;
    CURL* h;
    bool head_seen;
    bool stopped;
};

size_t on_write(char* p, size_t size, size_t n, void* user) {
    auto* s = (Sink*)user;
    const size_t bytes = size * n;
    if (!s->head_seen) {
        s->head_seen = true;
        long code = 0;
        curl_off_t len = -1;
        g_curl.easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
        g_curl.easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (s->g->status) *s->g->status = code;
        if (s->g->length) *s->g->length = len;
    }
    if (bytes && s->g->on_data && !s->g->on_data(p, bytes, s->g->ctx)) {
        s->stopped = true;
        return 0;  // the library ends the transfer with a write error
    }
    return bytes;
}

}  // namespace

const char* plat_http_error() { return t_error; }

int plat_http_get(const PlatHttpGet* g) {
    t_error[0] = 0;
    if (g->status) *g->status = 0;
    if (g->length) *g->length = -1;
    const bool https = g->url && strncmp(g->url, "https://", 8) == 0;
    if (!g->url || !(https || (!g->https_only && strncmp(g->url, "http://", 7) == 0))) {
        snprintf(t_error, sizeof t_error, "not an http%s address", g->https_only ? "s" : "(s)");
        return PLAT_HTTP_BAD_URL;
    }
    plat_once(&g_once, global_up, nullptr);
    if (!g_loaded) {
        snprintf(t_error, sizeof t_error, "%s", g_load_error);
        return PLAT_HTTP_FAILED;
    }
    CURL* h = g_curl.easy_init();
    if (!h) {
        snprintf(t_error, sizeof t_error, "the HTTP library could not start");
        return PLAT_HTTP_FAILED;
    }
    // The CA file is read here, whole, by the reader that takes only a regular file, and handed
    // to the library as bytes: the library's own open of a FIFO put there would wait for ever.
    uint64_t ca_n = 0;
    char* ca = nullptr;
    if (g->ca_file && *g->ca_file && !(ca = plat_file_read(g->ca_file, &ca_n))) {
        snprintf(t_error, sizeof t_error, "the CA file \"%.200s\" is not a readable regular file", g->ca_file);
        g_curl.easy_cleanup(h);
        return PLAT_HTTP_FAILED;
    }
    char err[CURL_ERROR_SIZE] = "";
    Sink sink{g, h, false, false};
    curl_slist* headers = nullptr;
    for (const char* const* l = g->headers; l && *l; l++) headers = g_curl.slist_append(headers, *l);
    // The address must parse as one of the allowed schemes, else it is refused before any I/O.
    const bool url_ok = g_curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, g->https_only ? "https" : "http,https") == CURLE_OK &&
                        g_curl.easy_setopt(h, CURLOPT_URL, g->url) == CURLE_OK;
    g_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    g_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    g_curl.easy_setopt(h, CURLOPT_USERAGENT, g->user_agent ? g->user_agent : "");
    g_curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca) {
        curl_blob blob{ca, (size_t)ca_n, CURL_BLOB_COPY};
        // a library before 7.77 takes no bytes: the path, a regular file a moment ago
        if (g_curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) g_curl.easy_setopt(h, CURLOPT_CAINFO, g->ca_file);
        free(ca);
    }
    g_curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    g_curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    g_curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    g_curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, (long)g->connect_ms);
    if (g->total_ms) g_curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)g->total_ms);
    // A response that stalls for idle_ms (below one byte a second) is given up.
    g_curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    g_curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (long)((g->idle_ms + 999) / 1000));
    g_curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    g_curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = url_ok ? g_curl.easy_perform(h) : CURLE_URL_MALFORMAT;
    if (!sink.head_seen) {
        // an empty body: no piece came, the status is still wanted
        long code = 0;
        curl_off_t len = -1;
        g_curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        g_curl.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (g->status) *g->status = code;
        if (g->length) *g->length = len;
    }
    int result = PLAT_HTTP_OK;
    if (sink.stopped) {
        result = PLAT_HTTP_STOPPED;
    } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        // a redirect to a scheme other than https comes back as unsupported: a failure of the
        // transfer, not of the address it started from
        const bool redirected = rc == CURLE_UNSUPPORTED_PROTOCOL && url_ok;
        result = redirected ? PLAT_HTTP_FAILED : PLAT_HTTP_BAD_URL;
    } else if (rc != CURLE_OK) {
        result = PLAT_HTTP_FAILED;
    }
    if (rc != CURLE_OK && !sink.stopped)
        snprintf(t_error, sizeof t_error, "%s", err[0] ? err : g_curl.easy_strerror(rc));
    g_curl.easy_cleanup(h);
    g_curl.slist_free_all(headers);
    return result;
}
