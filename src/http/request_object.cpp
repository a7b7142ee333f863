#include "http/request_object.h"

#include "http/curl_setup.h"
#include "http/header_text.h"
#include "http/transfer_loop.h"
#include "text/ascii_case.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace kestrova::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t max_head_bytes = std::size_t{1} << 20;
constexpr int longest_wait_ms = 1000;

enum class Method { none, get, post, head };

Clock::time_point after(Clock::time_point from, std::int64_t ms) {
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
    return ms >= room.count() ? Clock::time_point::max() : from + std::chrono::milliseconds(ms);
}

bool is_valid_header_name(std::string_view name) {
    return is_token(name);
}

bool is_valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_followable_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// "HTTP/1.1 302 Found" gives 302; anything unreadable gives 0.
int status_of_line(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4)
        return 0;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

/// The clock of one transfer: which phase it is in and when that phase, or
/// the whole transfer, runs out of time.
class PhaseClock {
public:
    enum class Phase { connecting, sending, receiving, between_hops };

    explicit PhaseClock(const PhaseTimeouts& budgets)
        : budgets_(budgets), started_(Clock::now()),
          total_deadline_(after(started_, budgets.total_ms)) {
        enter(Phase::connecting);
    }

    void enter(Phase phase) {
        phase_ = phase;
        phase_deadline_ = after(Clock::now(), budget_of(phase));
        bytes_arrived();
    }
    /// The wait for the next byte of the answer starts again.
    void bytes_arrived() {
        idle_deadline_ =
            budgets_.idle_ms > 0 ? after(Clock::now(), budgets_.idle_ms) : Clock::time_point::max();
    }
    Phase phase() const { return phase_; }
    Clock::time_point deadline() const {
        const Clock::time_point bound = std::min(phase_deadline_, total_deadline_);
        return awaits_answer() ? std::min(bound, idle_deadline_) : bound;
    }
    bool expired() const { return Clock::now() >= deadline(); }

    /// A time-out while connecting (proxy hand-shakes included) is the
    /// peer not taking the connection; any later one is an answer that did
    /// not come whole in time.
    Failure expiry() const {
        if (phase_ == Phase::connecting)
            return {FailureKind::connect_timed_out, "timed out while connecting"};
        if (Clock::now() >= total_deadline_)
            return {FailureKind::answer_timed_out, "timed out: the whole request took too long"};
        if (awaits_answer() && Clock::now() >= idle_deadline_)
            return {FailureKind::answer_timed_out, "timed out: nothing arrived for too long"};
        if (phase_ == Phase::sending)
            return {FailureKind::answer_timed_out, "timed out while sending the request"};
        return {FailureKind::answer_timed_out, "timed out while receiving the response"};
    }

    /// How long to wait for network activity before looking at the clock again.
    int wait_ms() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now())
                .count();
        return static_cast<int>(std::clamp<std::int64_t>(left + 1, 1, longest_wait_ms));
    }

private:
    /// The idle bound counts only while bytes of an answer are awaited.
    bool awaits_answer() const {
        return phase_ == Phase::receiving || phase_ == Phase::between_hops;
    }
    std::int64_t budget_of(Phase phase) const {
        switch (phase) {
        case Phase::connecting:
            return budgets_.connect_ms;
        case Phase::sending:
            return budgets_.send_ms;
        default:
            return budgets_.receive_ms;
        }
    }

    PhaseTimeouts budgets_;
    Clock::time_point started_;
    Clock::time_point total_deadline_;
    Phase phase_ = Phase::connecting;
    Clock::time_point phase_deadline_;
    Clock::time_point idle_deadline_ = Clock::time_point::max();
};

/// Everything the callbacks of one transfer work on.
struct Transfer {
    Transfer(const PhaseTimeouts& budgets, const BodyHandling& handling, std::size_t upload_size,
             bool follow)
        : clock(budgets), handling(handling), upload_size(upload_size), follow(follow) {}

    PhaseClock clock;
    const BodyHandling& handling;
    std::size_t upload_size;
    bool follow;
    CURL* easy = nullptr; ///< the handle it runs on, once configured

    std::string body;
    std::size_t taken = 0;
    std::string head;
    int head_status = 0;
    bool body_capped = false;
    bool stopped_by_observer = false;
    Failure callback_failure{};                ///< set by a callback that stopped the transfer
    LocalFailure no_loop = LocalFailure::none; ///< why no shared transfer loop took it
    PeerCertificate certificate{};             ///< of the connection the last hop uses

    // The last socket opened: the address it was for and why it failed.
    sockaddr_storage remote{};
    unsigned remote_length = 0;
    int socket_errno = 0;

    void request_sent() { clock.enter(PhaseClock::Phase::receiving); }

    /// Sending ends when libcurl has taken the whole body.
    void after_activity(CURL* easy) {
        if (clock.phase() != PhaseClock::Phase::sending)
            return;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (static_cast<std::size_t>(uploaded) >= upload_size)
            request_sent();
    }

    /// How a shared transfer loop looks at it.
    TransferWatch watch() {
        TransferWatch watch;
        watch.context = this;
        watch.deadline = [](const void* context) {
            return static_cast<const Transfer*>(context)->clock.deadline();
        };
        watch.after_activity = [](void* context, CURL* easy) {
            static_cast<Transfer*>(context)->after_activity(easy);
        };
        return watch;
    }
};

using Phase = PhaseClock::Phase;

// --- libcurl callbacks (no exception may cross them) -----------------------

curl_socket_t open_socket(void* context, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.clock.enter(Phase::connecting);
    transfer.remote_length = std::min<unsigned>(address->addrlen, sizeof transfer.remote);
    std::memcpy(&transfer.remote, &address->addr, transfer.remote_length);
    int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    transfer.socket_errno = socket < 0 ? errno : 0;
    return socket;
}

// Whether a failed transfer failed because of this machine.
LocalFailure local_failure_of(CURL* easy, const Transfer& transfer, CURLcode result) {
    if (transfer.no_loop != LocalFailure::none)
        return transfer.no_loop;
    if (result == CURLE_OUT_OF_MEMORY)
        return LocalFailure::memory;
    if (transfer.socket_errno != 0)
        return local_failure_of_errno(transfer.socket_errno);
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) {
        const auto* remote = reinterpret_cast<const sockaddr*>(&transfer.remote);
        bool routed = transfer.remote_length == 0 || has_route_to(remote, transfer.remote_length);
        return routed ? LocalFailure::none : LocalFailure::no_route;
    }
    return local_failure_of_errno(static_cast<int>(os_errno));
}

// What the libcurl code of a failed transfer stands for. A tunnel the proxy
// refused is told by its status, whatever code libcurl gave for it.
Failure transfer_failure(CURL* easy, CURLcode result) {
    long tunnel_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    if (tunnel_status >= 300) {
        Failure failure = Failure::of_status(static_cast<int>(tunnel_status));
        failure.detail = "the proxy refused the tunnel: HTTP " + std::to_string(tunnel_status);
        return failure;
    }
    FailureKind kind = failure_kind_of(result);
    if (result == CURLE_PROXY) {
        long proxy_code = 0;
        curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &proxy_code);
        if (proxy_code == CURLPX_BAD_VERSION)
            kind = FailureKind::wrong_protocol;
    }
    std::string own_words = failure_text(result);
    return {kind, own_words.empty() ? std::string(curl_easy_strerror(result)) : own_words};
}

Failure failure_of(CURL* easy, const Transfer& transfer, CURLcode result) {
    const LocalFailure local = local_failure_of(easy, transfer, result);
    if (local != LocalFailure::none)
        return transfer.callback_failure.is_local() ? transfer.callback_failure
                                                    : Failure::of_local(local);
    if (transfer.callback_failure)
        return transfer.callback_failure;
    if (result == CURLE_OPERATION_TIMEDOUT)
        return transfer.clock.expiry();
    return transfer_failure(easy, result);
}

int connection_ready(void* context, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(context);
    // Here, because a reused connection shows its certificate only while it
    // carries a transfer, and a redirect's next hop may use another.
    transfer.certificate = peer_certificate_of(transfer.easy);
    if (transfer.upload_size == 0)
        transfer.request_sent();
    else
        transfer.clock.enter(Phase::sending);
    return CURL_PREREQFUNC_OK;
}

void take_head_line(Transfer& transfer, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim 1xx).
        transfer.head.clear();
        transfer.head_status = status_of_line(line);
        if (transfer.clock.phase() == Phase::sending)
            transfer.request_sent();
    } else if (line.empty()) {
        // The next hop gets a receive budget of its own to drain this body and
        // resolve; connecting and sending then start their own budgets.
        if (transfer.follow && is_followable_status(transfer.head_status))
            transfer.clock.enter(Phase::between_hops);
    } else if (transfer.head.size() + line.size() <= max_head_bytes) {
        transfer.head.append(line).append("\r\n");
    } else {
        transfer.callback_failure = {FailureKind::body_too_large, "response headers too large"};
    }
}

size_t take_header(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.clock.bytes_arrived();
    try {
        take_head_line(transfer, without_line_end(std::string_view(data, size * count)));
    } catch (...) {
        transfer.callback_failure =
            Failure::of_local(LocalFailure::memory, "out of memory for response headers");
    }
    return transfer.callback_failure ? 0 : size * count;
}

/// Feeds the bytes to the observer; false when the transfer must stop.
bool observe(Transfer& transfer, std::string_view chunk) {
    const BodyObserver* observer = transfer.handling.observer;
    if (chunk.empty() || observer == nullptr || !*observer)
        return true;
    if ((*observer)(chunk))
        return true;
    transfer.stopped_by_observer = true;
    return false;
}

/// Growing a large body step by step would hold the old and the new copy at
/// once; a body of announced length gets its room (up to the cap) in one
/// piece. Only a saving: without the room the body grows as it comes.
void reserve_announced_length(Transfer& transfer) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
            CURLE_OK ||
        announced <= 0)
        return;
    try {
        transfer.body.reserve(std::min(static_cast<std::uint64_t>(announced),
                                       static_cast<std::uint64_t>(transfer.handling.cap)));
    } catch (...) {
    }
}

size_t take_body(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    const std::size_t room = transfer.handling.cap - transfer.taken;
    const std::string_view chunk(data, std::min(length, room));
    transfer.clock.bytes_arrived();
    if (transfer.taken == 0 && transfer.handling.keep)
        reserve_announced_length(transfer);
    try {
        transfer.taken += chunk.size();
        if (transfer.handling.keep)
            transfer.body.append(chunk);
        if (!observe(transfer, chunk))
            return CURL_WRITEFUNC_ERROR;
    } catch (...) {
        transfer.callback_failure =
            Failure::of_local(LocalFailure::memory, "body observer or body storage failed");
        return CURL_WRITEFUNC_ERROR;
    }
    if (chunk.size() < length) {
        transfer.body_capped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

/// Sets a transfer's options and remembers whether libcurl refused any, so
/// that no request is sent with a setting silently missing.
class OptionSetter {
public:
    explicit OptionSetter(CURL* easy) : easy_(easy) {}
    template <class Value> void set(CURLoption option, Value value) {
        check(curl_easy_setopt(easy_, option, value) == CURLE_OK);
    }
    void check(bool taken) { all_taken_ = all_taken_ && taken; }
    bool all_taken() const { return all_taken_; }

private:
    CURL* easy_;
    bool all_taken_ = true;
};

} // namespace

// --- the object ------------------------------------------------------------

struct RequestObject::State {
    CURL* easy = nullptr;
    CURLM* multi = nullptr; ///< none for a one-shot object: it runs on a shared loop

    // Settings that stay from one request to the next.
    PhaseTimeouts timeouts = default_timeouts;
    std::string proxy;
    std::string proxy_user;
    std::string proxy_password;
    bool has_proxy_credentials = false;
    bool follow_redirects = true;
    bool ignore_certificate_errors = false;
    bool http_1_0 = false;
    bool cookies = false;

    // The request being prepared, from `open` on.
    Method method = Method::none;
    std::string url;
    std::vector<std::string> header_lines;

    // The last response.
    std::string body;
    std::string head;
    int status = 0;
    SendOutcome outcome;

    explicit State(bool one_shot)
        : easy(curl_easy_init()), multi(one_shot ? nullptr : curl_multi_init()) {}
    bool one_shot() const { return multi == nullptr; }
    ~State() {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool configure(Transfer& transfer, std::string_view upload, curl_slist* headers);
    void configure_method(OptionSetter& options, std::string_view upload);
    void configure_proxy(OptionSetter& options);
    void configure_callbacks(OptionSetter& options, Transfer& transfer);
    CURLcode run(Transfer& transfer);
    CURLcode run_on_own_multi(Transfer& transfer);
    void finish(Transfer& transfer, CURLcode result);
};

namespace {

curl_slist* header_list(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    bool has_expect = false;
    for (const std::string& line : lines) {
        has_expect =
            has_expect ||
            text::equals_ignoring_ascii_case(std::string_view(line).substr(0, 7), "Expect:") ||
            text::equals_ignoring_ascii_case(std::string_view(line).substr(0, 7), "Expect;");
        if (curl_slist* longer = curl_slist_append(list, line.c_str()))
            list = longer;
    }
    // libcurl would otherwise ask for "100-continue" and wait before sending
    // larger bodies; the request object this stands for never does.
    if (!has_expect)
        if (curl_slist* longer = curl_slist_append(list, "Expect:"))
            list = longer;
    return list;
}

} // namespace

void RequestObject::State::configure_method(OptionSetter& options, std::string_view upload) {
    if (method == Method::head) {
        // A HEAD request carries no body: its meaning would be undefined, and
        // a server that ignores it would read it as the next request.
        options.set(CURLOPT_NOBODY, 1L);
        return;
    }
    if (method == Method::post)
        options.set(CURLOPT_POST, 1L);
    else
        options.set(CURLOPT_HTTPGET, 1L);
    if (upload.empty() && method != Method::post)
        return;
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
    options.set(CURLOPT_POSTFIELDS, upload.data());
    // A body on GET: keep the method word, send the body anyway.
    if (method == Method::get)
        options.set(CURLOPT_CUSTOMREQUEST, "GET");
}

void RequestObject::State::configure_proxy(OptionSetter& options) {
    options.check(set_proxy_option(easy, proxy));
    if (proxy.empty() || !has_proxy_credentials)
        return;
    options.set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    options.set(CURLOPT_PROXYUSERNAME, proxy_user.c_str());
    options.set(CURLOPT_PROXYPASSWORD, proxy_password.c_str());
}

void RequestObject::State::configure_callbacks(OptionSetter& options, Transfer& transfer) {
    transfer.easy = easy;
    options.set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
    options.set(CURLOPT_OPENSOCKETDATA, &transfer);
    options.set(CURLOPT_PREREQFUNCTION, connection_ready);
    options.set(CURLOPT_PREREQDATA, &transfer);
    options.set(CURLOPT_HEADERFUNCTION, take_header);
    options.set(CURLOPT_HEADERDATA, &transfer);
    options.set(CURLOPT_WRITEFUNCTION, take_body);
    options.set(CURLOPT_WRITEDATA, &transfer);
}

bool RequestObject::State::configure(Transfer& transfer, std::string_view upload,
                                     curl_slist* headers) {
    // A reset forgets every option but keeps live connections and caches.
    curl_easy_reset(easy);
    OptionSetter options(easy);
    options.check(apply_shared_options(easy));
    options.set(CURLOPT_URL, url.c_str());
    options.set(CURLOPT_HTTP_VERSION,
                static_cast<long>(http_1_0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
    // Never wait for a name lookup that is still running when time is up.
    options.set(CURLOPT_QUICK_EXIT, 1L);
    options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect_ms));
    options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total_ms));
    options.set(CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
    options.check(set_certificate_checks(easy, !ignore_certificate_errors));
    options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    options.set(CURLOPT_HTTPHEADER, headers);
    // A shared loop's connection cache belongs to no one object: a one-shot
    // request leaves no connection behind.
    options.set(CURLOPT_FORBID_REUSE, one_shot() ? 1L : 0L);
    // Nor a name: the shared name cache would hold every proxy address of a
    // run, and libcurl walks all of it on each lookup.
    options.set(CURLOPT_DNS_CACHE_TIMEOUT, one_shot() ? 0L : 60L);
    // "" turns the cookie engine on without reading a file.
    if (cookies)
        options.set(CURLOPT_COOKIEFILE, "");
    configure_proxy(options);
    configure_method(options, upload);
    configure_callbacks(options, transfer);
    return options.all_taken();
}

CURLcode RequestObject::State::run(Transfer& transfer) {
    if (!one_shot())
        return run_on_own_multi(transfer);
    const LoopedResult looped = run_on_shared_loop(easy, transfer.watch());
    transfer.no_loop = looped.no_loop;
    if (looped.no_loop != LocalFailure::none)
        transfer.callback_failure =
            Failure::of_local(looped.no_loop, "no transfer loop could be started");
    else if (looped.timed_out)
        transfer.callback_failure = transfer.clock.expiry();
    return looped.code;
}

CURLcode RequestObject::State::run_on_own_multi(Transfer& transfer) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    int running = 1;
    // Bounded by the clock: the total budget ends it at the latest.
    while (running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        transfer.after_activity(easy);
        if (running == 0)
            break;
        if (transfer.clock.expired()) {
            result = CURLE_OPERATION_TIMEDOUT;
            transfer.callback_failure = transfer.clock.expiry();
            break;
        }
        curl_multi_poll(multi, nullptr, 0, transfer.clock.wait_ms(), nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    curl_multi_remove_handle(multi, easy);
    return result;
}

void RequestObject::State::finish(Transfer& transfer, CURLcode result) {
    outcome = {};
    outcome.body_capped = transfer.body_capped;
    outcome.stopped_by_observer = transfer.stopped_by_observer;
    outcome.certificate = std::move(transfer.certificate);
    const bool stopped_on_purpose =
        result == CURLE_WRITE_ERROR && (transfer.body_capped || transfer.stopped_by_observer);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    outcome.connected =
        result == CURLE_OK || stopped_on_purpose || connect_time > 0 || transfer.head_status != 0;
    if (result == CURLE_OK || stopped_on_purpose) {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<int>(code);
        body = std::move(transfer.body);
        head = std::move(transfer.head);
        return;
    }
    outcome.failed = true;
    outcome.timed_out = result == CURLE_OPERATION_TIMEDOUT;
    outcome.failure = failure_of(easy, transfer, result);
    if (transfer.handling.keep_on_failure) {
        body = std::move(transfer.body);
        status = transfer.head_status;
    }
}

RequestObject::RequestObject() : RequestObject(false) {}

RequestObject::RequestObject(bool one_shot) {
    initialise_curl();
    auto state = std::make_unique<State>(one_shot);
    if (state->easy != nullptr && (one_shot || state->multi != nullptr))
        state_ = std::move(state);
}

RequestObject RequestObject::one_shot() {
    return RequestObject(true);
}

RequestObject::RequestObject(std::nullptr_t) noexcept {}
RequestObject::~RequestObject() = default;
RequestObject::RequestObject(RequestObject&& other) noexcept = default;
RequestObject& RequestObject::operator=(RequestObject&& other) noexcept = default;

bool RequestObject::set_timeouts(const PhaseTimeouts& timeouts) {
    const bool usable = timeouts.connect_ms >= 1 && timeouts.send_ms >= 1 &&
                        timeouts.receive_ms >= 1 && timeouts.total_ms >= 1 && timeouts.idle_ms >= 0;
    if (!state_ || !usable)
        return false;
    state_->timeouts = timeouts;
    return true;
}

bool RequestObject::set_proxy(std::string_view proxy) {
    if (!state_ || proxy.find('\0') != std::string_view::npos)
        return false;
    state_->proxy = proxy;
    return true;
}

bool RequestObject::set_proxy_credentials(std::string_view user, std::string_view password,
                                          int /*flag*/) {
    const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (!state_ || has_nul(user) || has_nul(password))
        return false;
    state_->proxy_user = user;
    state_->proxy_password = password;
    state_->has_proxy_credentials = true;
    return true;
}

bool RequestObject::open(std::string_view method, std::string_view url) {
    if (!state_)
        return false;
    State& s = *state_;
    s.header_lines.clear();
    s.body.clear();
    s.head.clear();
    s.status = 0;
    s.outcome = {};
    s.url = url;
    // An address with a NUL byte would be cut short on its way to libcurl.
    const bool usable_url = url.find('\0') == std::string_view::npos;
    s.method = !usable_url        ? Method::none
               : method == "GET"  ? Method::get
               : method == "POST" ? Method::post
               : method == "HEAD" ? Method::head
                                  : Method::none;
    return s.method != Method::none;
}

bool RequestObject::set_follow_redirects(bool follow) {
    if (!state_)
        return false;
    state_->follow_redirects = follow;
    return true;
}

bool RequestObject::set_ignore_certificate_errors(bool ignore) {
    if (!state_)
        return false;
    state_->ignore_certificate_errors = ignore;
    return true;
}

bool RequestObject::set_use_http_1_0(bool use) {
    if (!state_)
        return false;
    state_->http_1_0 = use;
    return true;
}

bool RequestObject::keep_cookies() {
    if (!state_)
        return false;
    state_->cookies = true;
    return true;
}

bool RequestObject::set_request_header(std::string_view name, std::string_view value) {
    if (!state_ || state_->method == Method::none || !is_valid_header_name(name) ||
        !is_valid_header_value(value))
        return false;
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    state_->header_lines.push_back(std::move(line));
    return true;
}

bool RequestObject::send(std::string_view body, const BodyHandling& handling) {
    if (!state_)
        return false;
    State& s = *state_;
    s.body.clear();
    s.head.clear();
    s.status = 0;
    s.outcome = {};
    if (s.method == Method::none) {
        s.outcome.failed = true;
        s.outcome.failure = {FailureKind::setup_failed, "no request opened"};
        return false;
    }
    const std::size_t upload_size = s.method == Method::head ? 0 : body.size();
    Transfer transfer(s.timeouts, handling, upload_size, s.follow_redirects);
    curl_slist* headers = header_list(s.header_lines);
    if (!s.configure(transfer, body.substr(0, upload_size), headers)) {
        curl_slist_free_all(headers);
        s.outcome.failed = true;
        s.outcome.failure = {FailureKind::setup_failed, "libcurl refused a setting of the request"};
        return false;
    }
    const CURLcode result = s.run(transfer);
    curl_slist_free_all(headers);
    s.finish(transfer, result);
    return !s.outcome.failed;
}

std::string RequestObject::take_response_body() {
    return state_ ? std::exchange(state_->body, std::string()) : std::string();
}

std::string RequestObject::response_headers() const {
    return state_ ? state_->head : std::string();
}

int RequestObject::status() const {
    return state_ ? state_->status : 0;
}

const SendOutcome& RequestObject::outcome() const {
    static const SendOutcome no_object{
        true, false, false, false,
        Failure::of_local(LocalFailure::curl_handle, "no request object")};
    return state_ ? state_->outcome : no_object;
}

PhaseTimeouts RequestObject::timeouts() const {
    return state_ ? state_->timeouts : PhaseTimeouts{};
}

} // namespace kestrova::http
