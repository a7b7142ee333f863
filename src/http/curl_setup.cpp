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

void apply_shared_options(void* easy) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

void set_proxy_option(void* easy, const std::string& proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

void set_certificate_checks(void* easy, bool check) {
    const long verify = check ? 1L : 0L;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify * 2);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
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

} // namespace kestrova::http
