#include "harvest/fetch_page.h"

#include "http/ascii_case.h"
#include "http/curl_setup.h"

#include <algorithm>
#include <curl/curl.h>
#include <memory>

namespace kestrova::harvest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* user_agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

/// What the callbacks of one fetch work on.
struct Download {
    const FetchBounds& bounds;
    CURL* handle = nullptr;
    std::string body{};
    Clock::time_point last_byte = Clock::now();
    bool capped = false; ///< more than `max_body` arrived: stopped on purpose
    char error[CURL_ERROR_SIZE] = {};
};

/// Growing a large body step by step would hold the old and the new copy at
/// once; a body of announced length gets its room in one piece.
void reserve_announced_length(Download& download) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(download.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
            CURLE_OK ||
        announced <= 0)
        return;
    download.body.reserve(std::min(static_cast<std::size_t>(announced), download.bounds.max_body));
}

size_t take_body(char* data, size_t size, size_t count, void* context) {
    auto& download = *static_cast<Download*>(context);
    const size_t arrived = size * count;
    const size_t room = download.bounds.max_body - download.body.size();
    download.last_byte = Clock::now();
    if (download.body.empty())
        reserve_announced_length(download);
    download.body.append(data, std::min(arrived, room));
    // Returning less than arrived stops the transfer: the page is what fits.
    download.capped = arrived > room;
    return arrived <= room ? arrived : 0;
}

size_t take_header(char*, size_t size, size_t count, void* context) {
    static_cast<Download*>(context)->last_byte = Clock::now();
    return size * count;
}

// libcurl calls this about once a second even while nothing arrives.
int check_idle(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& download = *static_cast<Download*>(context);
    return Clock::now() - download.last_byte > download.bounds.idle ? 1 : 0;
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

/// The address without its fragment, or "" when it is no http(s) address.
/// Control characters (a line break, say) would end up in the request head.
std::string fetchable_address(std::string_view address) {
    address = address.substr(0, address.find('#'));
    if (!http::starts_with_ignoring_ascii_case(address, "http://") &&
        !http::starts_with_ignoring_ascii_case(address, "https://"))
        return {};
    if (has_control_character(address))
        return {};
    return std::string(address);
}

long milliseconds(std::chrono::milliseconds duration) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

HeaderList request_headers() {
    curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
    if (list && !curl_slist_append(list, "Pragma: no-cache")) {
        curl_slist_free_all(list);
        list = nullptr;
    }
    return HeaderList(list);
}

void set_request(CURL* handle, const std::string& url, curl_slist* headers) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // Cookies live for this fetch only, so a redirect that sets one works.
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
}

void set_bounds_and_callbacks(CURL* handle, Download& download) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(download.bounds.connect));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(download.bounds.total));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &download);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_idle);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &download);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, download.error);
}

std::string failure_text(CURLcode result, const Download& download) {
    if (result == CURLE_ABORTED_BY_CALLBACK)
        return "nothing arrived for too long";
    std::string text = http::failure_text(result);
    if (!text.empty())
        return text;
    return download.error[0] != '\0' ? download.error : curl_easy_strerror(result);
}

/// "64 MiB", or "1000 bytes" for a size that is no whole number of MiB.
std::string size_text(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (bytes != 0 && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

/// What a fetch that ended with `result` says about its page.
FetchReport report_of(CURLcode result, const Download& download) {
    FetchReport report;
    if (result == CURLE_WRITE_ERROR && download.capped) {
        report.over_size = true;
        report.problem = "longer than the size limit of " + size_text(download.bounds.max_body) +
                         ", only its first " + size_text(download.bounds.max_body) + " were read";
        return report;
    }
    if (result == CURLE_OK)
        return report;
    report.problem = failure_text(result, download);
    if (!download.body.empty())
        report.problem += " (after " + std::to_string(download.body.size()) + " bytes)";
    return report;
}

} // namespace

std::string fetch_page(std::string_view address, const FetchBounds& bounds, FetchReport* report) {
    FetchReport ignored;
    FetchReport& said = report != nullptr ? *report : ignored;
    said = {};
    const std::string url = fetchable_address(address);
    if (url.empty()) {
        said.problem = "not an http:// or https:// address";
        return {};
    }
    http::initialise_curl();
    EasyHandle handle(curl_easy_init());
    HeaderList headers = request_headers();
    if (!handle || !headers) {
        said.problem = "no request handle (out of memory)";
        return {};
    }
    Download download{bounds, handle.get()};
    // Never fetched without the shared set-up (certificate checks, no proxy
    // from the environment).
    if (!http::apply_shared_options(handle.get()) || !http::set_proxy_option(handle.get(), "") ||
        !http::set_certificate_checks(handle.get(), true)) {
        said.problem = "libcurl refused a setting of the request";
        return {};
    }
    set_request(handle.get(), url, headers.get());
    set_bounds_and_callbacks(handle.get(), download);
    // Whatever went wrong, the bytes read until then are the page: none when
    // the connection failed, the first part when reading failed half-way.
    said = report_of(curl_easy_perform(handle.get()), download);
    return std::move(download.body);
}

} // namespace kestrova::harvest
