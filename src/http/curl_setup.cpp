#include "http/curl_setup.h"

#include <curl/curl.h>
#include <mutex>

namespace kestrova::http {

namespace {
constexpr long max_redirects = 10;
}

void initialise_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool apply_shared_options(void* easy) {
    return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

bool set_proxy_option(void* easy, const std::string& proxy) {
    return curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOPROXY, "") == CURLE_OK;
}

bool set_certificate_checks(void* easy, bool check) {
    const long verify = check ? 1L : 0L;
    return curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify * 2) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2) == CURLE_OK;
}

std::string failure_text(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "the host name was not found";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "the proxy's host name was not found";
    case CURLE_COULDNT_CONNECT:
        return "no connection (refused or unreachable)";
    case CURLE_OPERATION_TIMEDOUT:
        return "it took too long";
    case CURLE_PEER_FAILED_VERIFICATION:
        return "the server's certificate is not trusted";
    case CURLE_SSL_CONNECT_ERROR:
        return "the TLS hand-shake failed";
    case CURLE_TOO_MANY_REDIRECTS:
        return "too many redirects";
    case CURLE_GOT_NOTHING:
        return "the connection closed without an answer";
    case CURLE_RECV_ERROR:
        return "the connection broke while receiving";
    case CURLE_SEND_ERROR:
        return "the connection broke while sending";
    case CURLE_PROXY:
        return "the proxy hand-shake failed";
    default:
        return {};
    }
}

FailureKind failure_kind_of(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
        return FailureKind::none;
    case CURLE_COULDNT_CONNECT:
        return FailureKind::refused;
    case CURLE_OPERATION_TIMEDOUT:
        return FailureKind::answer_timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return FailureKind::name_not_found;
    case CURLE_PROXY:
        return FailureKind::proxy_handshake;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return FailureKind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
        return FailureKind::too_many_redirects;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return FailureKind::connection_broke;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
        return FailureKind::wrong_protocol;
    case CURLE_FILESIZE_EXCEEDED:
        return FailureKind::body_too_large;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
        return FailureKind::setup_failed;
    default:
        return FailureKind::other;
    }
}

} // namespace kestrova::http
