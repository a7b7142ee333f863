/*
 * Sets up libcurl for every transfer: a once-per-process global initialisation, groups of options
 * applied to an easy handle before it is performed, and one table that turns a CURLcode into a
 * failure kind and, for common codes, fixed wording. Each setter chains its options with &&, so it
 * stops at the first option libcurl refuses and returns false. failure_text and failure_kind_of
 * read the same table, so a code missing from it has no words and counts as other.
 */
#include "http/curl_setup.h"

#include <curl/curl.h>
#include <mutex>

namespace kestrova::http {

namespace {
// Passed as long, the type CURLOPT_MAXREDIRS takes; an eleventh redirect ends the transfer with
// CURLE_TOO_MANY_REDIRECTS.
constexpr long max_redirects = 10;
}

void initialise_curl() {
    static std::once_flag once;
    // call_once makes threads racing here wait until the single initialisation has finished, so no
    // handle is made before it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool apply_shared_options(void* easy) {
    // Limiting the redirect protocols too keeps a redirect from moving the transfer to a scheme
    // other than http or https.
    return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

bool set_proxy_option(void* easy, const std::string& proxy) {
    // An empty proxy string turns proxy use off even when the environment names one, and an empty
    // no-proxy list keeps no_proxy from exempting any host.
    return curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOPROXY, "") == CURLE_OK;
}

bool set_certificate_checks(void* easy, bool check) {
    const long verify = check ? 1L : 0L;
    // VERIFYHOST takes 2 to check the host name and 0 to skip it, hence verify * 2: true gives 1
    // and 2, false gives 0 and 0.
    return curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify * 2) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2) == CURLE_OK;
}

namespace {

/// What a transfer failure is, and our own words for the ones users meet
/// most, so that messages do not change with libcurl's wording.
struct CodeMeaning {
    CURLcode code;
    FailureKind kind;
    const char* words; ///< "" where libcurl's own will do
};

// Searched front to back by meaning_of; each code appears once, and an empty string makes
// failure_text return "" for that code.
constexpr CodeMeaning code_meanings[] = {
    {CURLE_COULDNT_CONNECT, FailureKind::refused, "no connection (refused or unreachable)"},
    {CURLE_OPERATION_TIMEDOUT, FailureKind::answer_timed_out, "it took too long"},
    {CURLE_COULDNT_RESOLVE_HOST, FailureKind::name_not_found, "the host name was not found"},
    {CURLE_COULDNT_RESOLVE_PROXY, FailureKind::name_not_found,
     "the proxy's host name was not found"},
    {CURLE_PROXY, FailureKind::proxy_handshake, "the proxy hand-shake failed"},
    {CURLE_SSL_CONNECT_ERROR, FailureKind::tls, "the TLS hand-shake failed"},
    {CURLE_PEER_FAILED_VERIFICATION, FailureKind::tls, "the server's certificate is not trusted"},
    {CURLE_SSL_CERTPROBLEM, FailureKind::tls, ""},
    {CURLE_SSL_CIPHER, FailureKind::tls, ""},
    {CURLE_SSL_CACERT_BADFILE, FailureKind::tls, ""},
    {CURLE_SSL_ISSUER_ERROR, FailureKind::tls, ""},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, FailureKind::tls, ""},
    {CURLE_SSL_INVALIDCERTSTATUS, FailureKind::tls, ""},
    {CURLE_SSL_SHUTDOWN_FAILED, FailureKind::tls, ""},
    {CURLE_USE_SSL_FAILED, FailureKind::tls, ""},
    {CURLE_TOO_MANY_REDIRECTS, FailureKind::too_many_redirects, "too many redirects"},
    {CURLE_GOT_NOTHING, FailureKind::connection_broke, "the connection closed without an answer"},
    {CURLE_RECV_ERROR, FailureKind::connection_broke, "the connection broke while receiving"},
    {CURLE_SEND_ERROR, FailureKind::connection_broke, "the connection broke while sending"},
    {CURLE_PARTIAL_FILE, FailureKind::connection_broke,
     "the connection closed before the whole answer came"},
    {CURLE_HTTP2, FailureKind::connection_broke, ""},
    {CURLE_HTTP2_STREAM, FailureKind::connection_broke, ""},
    {CURLE_WEIRD_SERVER_REPLY, FailureKind::wrong_protocol, ""},
    {CURLE_UNSUPPORTED_PROTOCOL, FailureKind::wrong_protocol, ""},
    {CURLE_BAD_CONTENT_ENCODING, FailureKind::wrong_protocol, ""},
    {CURLE_FILESIZE_EXCEEDED, FailureKind::body_too_large, ""},
    {CURLE_URL_MALFORMAT, FailureKind::setup_failed, ""},
    {CURLE_BAD_FUNCTION_ARGUMENT, FailureKind::setup_failed, ""},
    {CURLE_NOT_BUILT_IN, FailureKind::setup_failed, ""},
    {CURLE_UNKNOWN_OPTION, FailureKind::setup_failed, ""},
    {CURLE_FAILED_INIT, FailureKind::setup_failed, ""},
};

const CodeMeaning* meaning_of(int curl_code) {
    for (const CodeMeaning& meaning : code_meanings)
        if (meaning.code == static_cast<CURLcode>(curl_code))
            return &meaning;
    return nullptr;
}

} // namespace

std::string failure_text(int curl_code) {
    const CodeMeaning* meaning = meaning_of(curl_code);
    return meaning ? meaning->words : "";
}

FailureKind failure_kind_of(int curl_code) {
    // CURLE_OK has no row in the table, so it is checked first; otherwise it would come out as
    // other.
    if (curl_code == CURLE_OK)
        return FailureKind::none;
    const CodeMeaning* meaning = meaning_of(curl_code);
    return meaning ? meaning->kind : FailureKind::other;
}

} // namespace kestrova::http
