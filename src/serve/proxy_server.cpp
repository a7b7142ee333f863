/*
 * A proxy server on one Boost.Asio io_context. It accepts clients that speak plain HTTP, HTTP
 * CONNECT or SOCKS5, picks upstream proxies through UpstreamChoice, performs each upstream's
 * hand-shake (HTTP, SOCKS4/4a or SOCKS5), then relays bytes both ways. Each accepted socket
 * becomes a Session kept alive by the shared_ptr its pending handlers capture, and all sessions
 * share one Shared object with the settings, counters and an end callback. Control runs start →
 * first_bytes → the HTTP or SOCKS opening → next_upstream → resolve, connect, handshake → carry →
 * relay, and an upstream setback loops back to next_upstream. Attempt numbers and deadline
 * generations make late handlers of an abandoned try or timer do nothing.
 */
#include "serve/proxy_server.h"

#include "serve/wire.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <stdexcept>
#include <vector>

namespace kestrova::serve {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using verify::ProxyProtocol;

// relay_buffer sizes each of the two buffers allocated once relaying begins; read_chunk is how far
// in_ and up_in_ grow per read during the opening and the hand-shakes.
constexpr std::size_t relay_buffer = 16 * 1024;
constexpr std::size_t read_chunk = 4096;
/// Most bytes an upstream's hand-shake reply may take.
constexpr std::size_t max_handshake_reply = 16 * 1024;

/// What every session shares with the server.
struct Shared {
    // Sessions hold this by shared_ptr, so it can outlive the server's Impl. The settings are a
    // copy, but the UpstreamChoice is only referenced and must outlive every session.
    Shared(const ServerSettings& settings, UpstreamChoice& choice)
        : settings(settings), choice(choice) {}
    const ServerSettings settings;
    UpstreamChoice& choice;
    // Updated by every session's handlers and read through ProxyServer::counters(); open counts
    // live Session objects and is what accept() compares with max_clients.
    ServerCounters counters;
    std::function<void()> on_session_end; ///< the server's, while it lives
};

/// What a client asked for.
enum class Front { http_plain, http_connect, socks5 };

/// How an upstream attempt ended, when it did not carry the client.
enum class Setback {
    upstream, ///< the upstream refused, timed out or failed its hand-shake: try another
    target,   ///< the upstream could not reach the target: tell the client
};

// One client connection from its first byte to its close. Every asynchronous handler captures
// shared_from_this(), so the object lives until its last pending handler returns; callbacks that
// capture plain `this` rely on an outer handler holding that reference.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The upstream socket, resolver and timer all use the client's executor. The remote endpoint
    // is read with its error ignored, so a client that has already gone still gets a session, with
    // the default endpoint's address.
    Session(tcp::socket client, std::shared_ptr<Shared> shared)
        : client_(std::move(client)), upstream_(client_.get_executor()),
          resolver_(client_.get_executor()), timer_(client_.get_executor()),
          shared_(std::move(shared)) {
        ++shared_->counters.open;
        error_code ignored;
        client_address_ = client_.remote_endpoint(ignored).address().to_string();
    }
    // Freeing the last session is what lets a shutdown waiting on open == 0 stop the loop, through
    // on_session_end.
    ~Session() {
        --shared_->counters.open;
        if (shared_->on_session_end)
            shared_->on_session_end();
    }

    // head_time covers the whole opening (HTTP head or the full SOCKS5 negotiation); nothing
    // re-arms the deadline until next_upstream sets upstream_time.
    void start() {
        set_deadline(limits().head_time);
        read_client([this] { first_bytes(); });
    }

private:
    const ServerLimits& limits() const { return shared_->settings.limits; }
    UpstreamChoice& choice() { return shared_->choice; }

    // --- timing ------------------------------------------------------------

    void set_deadline(std::chrono::milliseconds after) {
        // Re-arming cancels the previous wait, but a handler already queued with success would
        // still run; the generation captured with each wait makes such a stale handler do nothing.
        ++deadline_generation_;
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this(),
                           generation = deadline_generation_](const error_code& error) {
            if (!error && generation == self->deadline_generation_)
                self->deadline_passed();
        });
    }

    // Three cases: an upstream attempt overran, a relay may have gone idle, or the opening took
    // too long. Nothing happens once the session is closed.
    void deadline_passed() {
        if (closed_)
            return;
        if (attempt_open_) { // the upstream's time is up: its handlers see the close
            // Cancelling and closing makes the attempt's pending handler fail and call setback,
            // which marks this upstream failed and moves on; this path is not counted as
            // timed_out.
            resolver_.cancel();
            error_code ignored;
            upstream_.close(ignored);
            return;
        }
        // Idle time runs from the last moved byte, not from when the timer was set. With idle 60 s
        // and the last byte 45 s ago, the timer is re-armed for 15 s instead of closing.
        if (relaying_) {
            const auto quiet = Clock::now() - last_activity_;
            if (quiet < limits().idle) {
                set_deadline(
                    std::chrono::duration_cast<std::chrono::milliseconds>(limits().idle - quiet));
                return;
            }
        }
        ++shared_->counters.timed_out;
        // Only an HTTP client still sending its head gets a 408. front_known_ is false when no
        // byte has arrived yet, because front_ defaults to http_plain; a SOCKS client and an idle
        // relay are closed without an answer.
        if (!relaying_ && front_known_ && front_ != Front::socks5)
            return answer_and_close(http_answer(408, "Request Timeout",
                                                "kestrova-cli serve: the request head took too "
                                                "long\n"));
        close();
    }

    // --- the client's request ------------------------------------------------

    /// Reads more of the client's opening bytes into in_, then `then`.
    void read_client(std::function<void()> then) {
        // The buffer grows by one chunk, the read fills the tail, and the handler trims it back to
        // the bytes that arrived before looking at the error, so in_ never keeps unfilled space.
        const std::size_t old = in_.size();
        in_.resize(old + read_chunk);
        client_.async_read_some(
            asio::buffer(in_.data() + old, read_chunk),
            [self = shared_from_this(), old, then = std::move(then)](const error_code& error,
                                                                     std::size_t got) {
                self->in_.resize(old + got);
                self->shared_->counters.bytes_from_clients += got;
                // Any read error, end of stream included, closes without an answer.
                if (error || self->closed_)
                    return self->close();
                // Checking after every read bounds in_ at about max_head plus one chunk. A SOCKS
                // client has no message for this case and is just closed.
                if (self->opening_too_large()) {
                    if (self->front_ == Front::socks5)
                        return self->close();
                    return self->answer_and_close(
                        http_answer(431, "Request Header Fields Too Large",
                                    "kestrova-cli serve: the request head is larger than " +
                                        std::to_string(self->limits().max_head) + " bytes\n"));
                }
                then();
            });
    }

    /// More opening bytes than --max-head: a SOCKS5 negotiation, or an HTTP
    /// head (a body that came with a whole head is no part of it).
    bool opening_too_large() const {
        // head_end gives 0 while no whole head is buffered, and then every buffered byte counts.
        // For example, with max_head 8192, a 300-byte head followed by 10000 body bytes gives end
        // 300 and is not too large.
        const std::size_t end = front_ == Front::socks5 ? 0 : head_end(in_);
        return (end == 0 ? in_.size() : end) > limits().max_head;
    }

    // in_ is never empty here: read_client calls on only after a read without error, which
    // delivers at least one byte.
    void first_bytes() {
        front_known_ = true;
        // A first byte of 5 (the SOCKS version) means SOCKS5; anything else is handled as HTTP and
        // rejected later if it does not parse.
        if (in_.front() == '\x05') {
            front_ = Front::socks5;
            return socks_greeting();
        }
        front_ = Front::http_plain;
        http_head();
    }

    void http_head() {
        const std::size_t end = head_end(in_);
        // head_end returns 0 until a whole head is buffered, so this keeps reading until it has
        // one or the size limit answers 431.
        if (end == 0)
            return read_client([this] { http_head(); });
        std::optional<RequestHead> head = parse_request_head(std::string_view(in_).substr(0, end));
        if (!head)
            return answer_and_close(
                http_answer(400, "Bad Request", "kestrova-cli serve: not an HTTP request\n"));
        head_ = std::move(*head);
        // Only the bytes after the head stay in in_; they are a body or early data that carry()
        // forwards after the head.
        in_.erase(0, end);
        if (shared_->settings.auth) {
            auto given = head_.header("Proxy-Authorization");
            if (!given ||
                !credentials_match(*given, shared_->settings.user, shared_->settings.password)) {
                ++shared_->counters.refused_auth;
                return answer_and_close(
                    http_answer(407, "Proxy Authentication Required",
                                "kestrova-cli serve: this proxy needs a user and password\n",
                                "Proxy-Authenticate: Basic realm=\"kestrova\"\r\n"));
            }
        }
        std::optional<Target> target;
        // CONNECT takes an authority-form target (host:port). Any other method must carry an
        // absolute http URI, which also fills path_ for use when the upstream is a SOCKS proxy.
        if (head_.method == "CONNECT") {
            front_ = Front::http_connect;
            target = authority_target(head_.target);
        } else {
            target = absolute_target(head_.target, path_);
        }
        if (!target)
            return answer_and_close(http_answer(
                400, "Bad Request",
                "kestrova-cli serve: this is a proxy: send CONNECT host:port or a request for "
                "an absolute http:// URI\n"));
        target_ = std::move(*target);
        next_upstream();
    }

    void socks_greeting() {
        Socks5Greeting greeting = read_socks5_greeting(in_);
        if (greeting.length == 0)
            return read_client([this] { socks_greeting(); });
        in_.erase(0, greeting.length);
        // Only one method is acceptable: 0x02 (user and password) when auth is on, else 0x00
        // (none). If the client does not offer it, it gets 0x05 0xFF, no acceptable method.
        const char wanted = shared_->settings.auth ? '\x02' : '\x00';
        if (greeting.methods.find(wanted) == std::string::npos) {
            if (shared_->settings.auth)
                ++shared_->counters.refused_auth;
            return answer_and_close(std::string("\x05\xff", 2));
        }
        // The chosen method is written before the next stage reads anything, and the next stage
        // parses bytes already left in in_ first.
        write_client(std::string{'\x05', wanted}, [this] {
            if (shared_->settings.auth)
                socks_login();
            else
                socks_request();
        });
    }

    void socks_login() {
        // The user/password sub-negotiation; 0x01 0x01 refuses and 0x01 0x00 accepts, and only an
        // exact match of both fields passes.
        Socks5Login login = read_socks5_login(in_);
        if (login.length == 0)
            return read_client([this] { socks_login(); });
        in_.erase(0, login.length);
        if (!login.valid || login.user != shared_->settings.user ||
            login.password != shared_->settings.password) {
            ++shared_->counters.refused_auth;
            return answer_and_close(std::string("\x01\x01", 2));
        }
        write_client(std::string("\x01\x00", 2), [this] { socks_request(); });
    }

    void socks_request() {
        Socks5Request request = read_socks5_request(in_);
        // A length of 0 means the request is not whole yet. A parsed request the server does not
        // serve comes back with a refusal code, which is sent as the SOCKS5 reply before closing.
        if (request.length == 0)
            return read_client([this] { socks_request(); });
        in_.erase(0, request.length);
        if (request.refusal)
            return answer_and_close(socks5_reply(*request.refusal));
        target_ = std::move(request.target);
        next_upstream();
    }

    // --- upstreams -------------------------------------------------------------

    void next_upstream() {
        const auto now = Clock::now();
        std::optional<std::size_t> index;
        // At most settings.tries upstreams per client; choose gets the indices already tried and
        // the client's address, and may return none.
        if (tried_.size() < static_cast<std::size_t>(shared_->settings.tries))
            index = choice().choose(client_address_, tried_, now);
        if (!index)
            return no_upstream(now);
        tried_.push_back(*index);
        current_ = *index;
        ++choice().counters(current_).tries;
        // Each attempt gets a new number. Handlers capture it and compare with attempt_, so one
        // from an earlier try cannot act on this one.
        ++attempt_;
        attempt_open_ = true;
        // Leftover hand-shake bytes from the previous upstream are dropped, and its socket is
        // closed before the new connect.
        up_in_.clear();
        error_code ignored;
        upstream_.close(ignored);
        // One deadline covers resolve, connect and the whole hand-shake of this upstream; on
        // expiry deadline_passed closes the socket, which turns into a setback.
        set_deadline(limits().upstream_time);
        const Upstream& upstream = choice().upstream(current_);
        resolver_.async_resolve(
            upstream.host, std::to_string(upstream.port),
            [self = shared_from_this(), attempt = attempt_](
                const error_code& error, const tcp::resolver::results_type& places) {
                if (error)
                    return self->setback(attempt, Setback::upstream);
                asio::async_connect(
                    self->upstream_, places,
                    [self, attempt](const error_code& failed, const tcp::endpoint&) {
                        if (failed)
                            return self->setback(attempt, Setback::upstream);
                        self->handshake(attempt);
                    });
            });
    }

    // Counted once per client whose tries ran out. SOCKS clients get a general failure reply.
    void no_upstream(Clock::time_point now) {
        ++shared_->counters.no_upstream;
        if (front_ == Front::socks5)
            return answer_and_close(socks5_reply(Socks5Reply::general_failure));
        // Nothing tried means the pool had no usable upstream (503, with how many are usable and
        // how many are resting). Otherwise every tried upstream failed (502). For example, three
        // tries give "3 proxies tried, none reached host:443".
        if (tried_.empty())
            return answer_and_close(http_answer(
                503, "Service Unavailable",
                "kestrova-cli serve: no usable proxy in the pool right now (" +
                    std::to_string(choice().size()) + " usable in the pool, " +
                    std::to_string(choice().resting(now)) + " resting after failures)\n"));
        answer_and_close(http_answer(502, "Bad Gateway",
                                     "kestrova-cli serve: " + std::to_string(tried_.size()) +
                                         (tried_.size() == 1 ? " proxy" : " proxies") +
                                         " tried, none reached " + target_.host + ":" +
                                         std::to_string(target_.port) + "\n"));
    }

    /// An attempt that did not carry the client.
    void setback(std::uint64_t attempt, Setback what,
                 Socks5Reply code = Socks5Reply::host_unreachable) {
        // A stale attempt or a closed session is ignored. That lets both the deadline's close and
        // the failing handler lead here while only one of them acts.
        if (attempt != attempt_ || closed_)
            return;
        attempt_open_ = false;
        error_code ignored;
        upstream_.close(ignored);
        if (what == Setback::upstream) {
            // Reporting the failure lets choice rest this upstream before the next one is picked.
            choice().failed(current_, Clock::now());
            return next_upstream();
        }
        // The target itself failed, so no other upstream is tried. The SOCKS code defaults to host
        // unreachable unless a SOCKS5 upstream gave its own.
        if (front_ == Front::socks5)
            return answer_and_close(socks5_reply(code));
        answer_and_close(http_answer(502, "Bad Gateway",
                                     "kestrova-cli serve: the proxy could not reach " +
                                         target_.host + ":" + std::to_string(target_.port) + "\n"));
    }

    void handshake(std::uint64_t attempt) {
        const Upstream& upstream = choice().upstream(current_);
        // SOCKS4/4a and SOCKS5/5h upstreams get their own hand-shakes; every other protocol is
        // treated as an HTTP proxy. A plain request is forwarded to it as it is, while CONNECT and
        // SOCKS5 clients get a CONNECT tunnel through it.
        switch (upstream.protocol) {
        case ProxyProtocol::socks4:
        case ProxyProtocol::socks4a:
            return socks4_handshake(attempt);
        case ProxyProtocol::socks5:
        case ProxyProtocol::socks5h:
            return socks5_handshake(attempt);
        default:
            if (front_ == Front::http_plain)
                return forward_to_http_proxy(attempt);
            return http_connect_handshake(attempt);
        }
    }

    /// Writes `bytes` to the upstream, then `then`; a failure is a setback.
    void write_upstream(std::uint64_t attempt, std::string bytes, std::function<void()> then) {
        // up_out_ owns the bytes until the write completes, since an asio buffer only points at
        // them. A write error is passed to setback even for a stale attempt, because setback
        // checks the number itself.
        up_out_ = std::move(bytes);
        asio::async_write(upstream_, asio::buffer(up_out_),
                          [self = shared_from_this(), attempt,
                           then = std::move(then)](const error_code& error, std::size_t) {
                              if (error)
                                  return self->setback(attempt, Setback::upstream);
                              if (attempt == self->attempt_ && !self->closed_)
                                  then();
                          });
    }

    /// Reads the upstream's reply into up_in_ until `complete` gives its
    /// length (0: more needed, negative: not a reply), then `then(length)`.
    void read_upstream(std::uint64_t attempt, std::function<int(std::string_view)> complete,
                       std::function<void(std::size_t)> then) {
        // Bytes already buffered are checked before any read. The recursion reads one chunk at a
        // time until `complete` gives a length that is buffered, says the bytes are not a reply,
        // or the buffer passes max_handshake_reply. End of stream from the upstream is a setback.
        const int length = complete(up_in_);
        if (length < 0 || up_in_.size() > max_handshake_reply)
            return setback(attempt, Setback::upstream);
        if (length > 0 && up_in_.size() >= static_cast<std::size_t>(length))
            return then(static_cast<std::size_t>(length));
        const std::size_t old = up_in_.size();
        up_in_.resize(old + read_chunk);
        upstream_.async_read_some(
            asio::buffer(up_in_.data() + old, read_chunk),
            [self = shared_from_this(), attempt, old, complete = std::move(complete),
             then = std::move(then)](const error_code& error, std::size_t got) mutable {
                self->up_in_.resize(old + got);
                if (error)
                    return self->setback(attempt, Setback::upstream);
                if (attempt == self->attempt_ && !self->closed_)
                    self->read_upstream(attempt, std::move(complete), std::move(then));
            });
    }

    /// A plain request to an HTTP proxy is its own hand-shake. One that can
    /// be sent again (GET, HEAD or OPTIONS without a body) is carried once
    /// the proxy's first byte comes back, so a proxy silent or closing
    /// before it is tried on another; any other is carried at once.
    void forward_to_http_proxy(std::uint64_t attempt) {
        const bool idempotent =
            head_.method == "GET" || head_.method == "HEAD" || head_.method == "OPTIONS";
        // A body is assumed when Content-Length is anything but "0", when any Transfer-Encoding is
        // present, or when body bytes already came after the head.
        const bool body = head_.header("Content-Length").value_or("0") != "0" ||
                          head_.header("Transfer-Encoding").has_value() || !in_.empty();
        // Such a request goes straight to carry(), which builds and sends the head itself because
        // request_sent_ is still false.
        if (!idempotent || body)
            return carry(attempt);
        const Upstream& upstream = choice().upstream(current_);
        const std::string credentials = upstream.user.empty()
                                            ? std::string()
                                            : basic_credentials(upstream.user, upstream.password);
        // Tells carry() that the head has already gone and must not be sent again.
        request_sent_ = true;
        write_upstream(attempt, forwarded_head(head_, head_.target, credentials), [this, attempt] {
            // `complete` gives 1 as soon as any byte arrived, so carry() runs on the first reply
            // byte and hands all of up_in_ to the client. Silence until the deadline, or a close
            // before that byte, is a setback, and the request goes to the next upstream.
            read_upstream(
                attempt, [](std::string_view bytes) { return bytes.empty() ? 0 : 1; },
                [this, attempt](std::size_t) { carry(attempt); });
        });
    }

    void http_connect_handshake(std::uint64_t attempt) {
        const Upstream& upstream = choice().upstream(current_);
        write_upstream(attempt, http_connect_request(target_, upstream.user, upstream.password),
                       [this, attempt] {
                           read_upstream(
                               attempt,
                               [](std::string_view bytes) {
                                   // A reply that does not start with 'H' cannot be an HTTP status
                                   // line and is a setback at once; otherwise the whole head is
                                   // awaited.
                                   if (!bytes.empty() && !bytes.starts_with("H"))
                                       return -1;
                                   return static_cast<int>(head_end(bytes));
                               },
                               [this, attempt](std::size_t length) {
                                   // The status is read before the head is erased. Bytes after the
                                   // head stay in up_in_ and reach the client in carry().
                                   const int status = http_status(up_in_);
                                   up_in_.erase(0, length);
                                   if (status >= 200 && status < 300)
                                       return carry(attempt);
                                   // A gateway's answer speaks of the target; the rest of the
                                   // proxy.
                                   setback(attempt, status >= 502 && status <= 504
                                                        ? Setback::target
                                                        : Setback::upstream);
                               });
                       });
    }

    void socks4_handshake(std::uint64_t attempt) {
        const Upstream& upstream = choice().upstream(current_);
        std::optional<std::string> request =
            socks4_request(target_, upstream.protocol == ProxyProtocol::socks4a, upstream.user);
        if (request)
            return socks4_send(attempt, std::move(*request));
        // SOCKS4 takes an IPv4 address: the name is looked up here.
        resolver_.async_resolve(
            tcp::v4(), target_.host, std::to_string(target_.port),
            [self = shared_from_this(), attempt](const error_code& error,
                                                 const tcp::resolver::results_type& places) {
                // The lookup is IPv4 only and only its first address is used. A name that does not
                // resolve is the target's fault, so the client is answered rather than another
                // upstream tried.
                if (error || places.empty())
                    return self->setback(attempt, Setback::target);
                Target resolved{places.begin()->endpoint().address().to_string(),
                                self->target_.port};
                self->socks4_send(
                    attempt,
                    *socks4_request(resolved, false, self->choice().upstream(self->current_).user));
            });
    }

    void socks4_send(std::uint64_t attempt, std::string request) {
        write_upstream(attempt, std::move(request), [this, attempt] {
            read_upstream(
                attempt, [](std::string_view) { return 8; },
                [this, attempt](std::size_t length) {
                    const bool granted = up_in_[1] == '\x5a';
                    up_in_.erase(0, length);
                    if (granted)
                        return carry(attempt);
                    setback(attempt, Setback::upstream);
                });
        });
    }

    void socks5_handshake(std::uint64_t attempt) {
        // The password method is offered only when the upstream has a user, and a reply choosing
        // 0x02 is accepted only then. The reply must also carry version 5.
        const bool with_password = !choice().upstream(current_).user.empty();
        write_upstream(attempt, socks5_greeting(with_password), [this, attempt, with_password] {
            read_upstream(
                attempt, [](std::string_view) { return 2; },
                [this, attempt, with_password](std::size_t) {
                    const char method = up_in_[1];
                    const bool ok = up_in_[0] == '\x05' &&
                                    (method == '\x00' || (method == '\x02' && with_password));
                    up_in_.erase(0, 2);
                    if (!ok)
                        return setback(attempt, Setback::upstream);
                    if (method == '\x02')
                        return socks5_login(attempt);
                    socks5_connect(attempt);
                });
        });
    }

    void socks5_login(std::uint64_t attempt) {
        const Upstream& upstream = choice().upstream(current_);
        write_upstream(attempt, socks5_password_request(upstream.user, upstream.password),
                       [this, attempt] {
                           read_upstream(
                               attempt, [](std::string_view) { return 2; },
                               [this, attempt](std::size_t) {
                                   // The sub-negotiation reply's second byte 0 means the user and
                                   // password were accepted.
                                   const bool ok = up_in_[1] == '\x00';
                                   up_in_.erase(0, 2);
                                   if (!ok)
                                       return setback(attempt, Setback::upstream);
                                   socks5_connect(attempt);
                               });
                       });
    }

    void socks5_connect(std::uint64_t attempt) {
        write_upstream(attempt, socks5_connect_request(target_), [this, attempt] {
            // socks5_reply_length computes the reply's full length, which varies with its address
            // type, so `then` gets the whole reply.
            read_upstream(attempt, socks5_reply_length, [this, attempt](std::size_t length) {
                const auto code = static_cast<unsigned char>(up_in_[1]);
                up_in_.erase(0, length);
                if (code == 0)
                    return carry(attempt);
                // 3 to 6 speak of the target; the rest of the proxy.
                if (code >= 3 && code <= 6)
                    return setback(attempt, Setback::target, static_cast<Socks5Reply>(code));
                setback(attempt, Setback::upstream);
            });
        });
    }

    // --- carrying the client ---------------------------------------------------

    /// The upstream is ready: from here on nothing is tried again.
    void carry(std::uint64_t attempt) {
        // Past this check the attempt is final, and the deadline switches from upstream_time to
        // the idle limit.
        if (attempt != attempt_ || closed_)
            return;
        attempt_open_ = false;
        committed_ = true;
        ++choice().counters(current_).connections;
        ++shared_->counters.relayed;
        std::string to_upstream;
        std::string to_client;
        if (request_sent_) {
            // forward_to_http_proxy sent the head; the reply has begun
        } else if (front_ == Front::http_plain) {
            const Upstream& upstream = choice().upstream(current_);
            const bool http_upstream = upstream.protocol == ProxyProtocol::http;
            const std::string credentials =
                http_upstream && !upstream.user.empty()
                    ? basic_credentials(upstream.user, upstream.password)
                    : std::string();
            to_upstream = forwarded_head(head_, http_upstream ? head_.target : path_, credentials);
        } else if (front_ == Front::http_connect) {
            to_client = "HTTP/1.1 200 Connection established\r\n\r\n";
        } else {
            to_client = socks5_reply(Socks5Reply::succeeded);
        }
        // Client bytes that came after the head or SOCKS request go to the upstream behind it, and
        // upstream bytes that came after the hand-shake reply go to the client behind the success
        // answer.
        to_upstream += in_;
        to_client += up_in_;
        in_.clear();
        up_in_.clear();
        relaying_ = true;
        last_activity_ = Clock::now();
        set_deadline(limits().idle);
        // The upstream is written first, then the client, and only then does relaying start. An
        // empty to_upstream completes at once.
        write_upstream(attempt, std::move(to_upstream), [this, to_client = std::move(to_client)] {
            write_client(to_client, [this] { relay(); });
        });
    }

    // Two independent pumps, each doing one read and then one write on its own buffer, so a buffer
    // is never refilled while its write is pending.
    void relay() {
        to_upstream_buffer_.resize(relay_buffer);
        to_client_buffer_.resize(relay_buffer);
        pump_from_client();
        pump_from_upstream();
    }

    void pump_from_client() {
        client_.async_read_some(
            asio::buffer(to_upstream_buffer_),
            [self = shared_from_this()](const error_code& error, std::size_t got) {
                if (self->closed_)
                    return;
                // When the client finishes sending, only the upstream's sending side is shut, so
                // the upstream can still finish its answer through the other pump.
                if (error) { // the client is done sending: the upstream may still answer
                    error_code ignored;
                    self->upstream_.shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->moved(got, true);
                asio::async_write(self->upstream_, asio::buffer(self->to_upstream_buffer_, got),
                                  [self](const error_code& failed, std::size_t) {
                                      if (failed)
                                          return self->close();
                                      self->pump_from_client();
                                  });
            });
    }

    void pump_from_upstream() {
        upstream_.async_read_some(
            asio::buffer(to_client_buffer_),
            [self = shared_from_this()](const error_code& error, std::size_t got) {
                // The end of the upstream's stream, or any error on it, closes the whole session.
                if (error || self->closed_)
                    return self->close();
                self->moved(got, false);
                asio::async_write(self->client_, asio::buffer(self->to_client_buffer_, got),
                                  [self](const error_code& failed, std::size_t) {
                                      if (failed)
                                          return self->close();
                                      self->pump_from_upstream();
                                  });
            });
    }

    void moved(std::size_t bytes, bool from_client) {
        // last_activity_ is what deadline_passed measures idle time against. The bytes count both
        // for the upstream in use and in the server totals.
        last_activity_ = Clock::now();
        choice().counters(current_).bytes += bytes;
        if (from_client)
            shared_->counters.bytes_from_clients += bytes;
        else
            shared_->counters.bytes_to_clients += bytes;
    }

    // --- answers and the end ---------------------------------------------------

    void write_client(std::string bytes, std::function<void()> then) {
        // client_out_ holds the bytes until the write completes. Bytes written before an error are
        // still counted.
        client_out_ = std::move(bytes);
        asio::async_write(client_, asio::buffer(client_out_),
                          [self = shared_from_this(),
                           then = std::move(then)](const error_code& error, std::size_t written) {
                              self->shared_->counters.bytes_to_clients += written;
                              if (error || self->closed_)
                                  return self->close();
                              then();
                          });
    }

    void answer_and_close(std::string bytes) {
        attempt_open_ = false;
        ++attempt_; // an upstream's late handler must not start another try
        // After the answer, the sending side is shut before the close; if the write fails,
        // write_client closes instead.
        write_client(std::move(bytes), [this] {
            error_code ignored;
            client_.shutdown(tcp::socket::shutdown_send, ignored);
            close();
        });
    }

    // Calling this again does nothing. Cancelling and closing makes every pending operation
    // complete with an error, and the Session is freed once the last of those handlers returns.
    void close() {
        if (closed_)
            return;
        closed_ = true;
        error_code ignored;
        timer_.cancel();
        resolver_.cancel();
        client_.close(ignored);
        upstream_.close(ignored);
    }

    tcp::socket client_;
    tcp::socket upstream_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::shared_ptr<Shared> shared_;
    std::string client_address_;

    std::string in_;         ///< the client's bytes not yet handled
    std::string client_out_; ///< being written to the client
    std::string up_in_;      ///< the upstream's hand-shake reply and what came after
    std::string up_out_;     ///< being written to the upstream
    std::vector<char> to_upstream_buffer_;
    std::vector<char> to_client_buffer_;

    Front front_ = Front::http_plain;
    bool front_known_ = false;
    RequestHead head_;
    std::string path_; ///< a plain request's path, for a site reached through SOCKS
    Target target_;

    // Indices into choice, in the order tried; its size is compared with settings.tries.
    std::vector<std::size_t> tried_;
    std::size_t current_ = 0;
    std::uint64_t attempt_ = 0;
    bool attempt_open_ = false; ///< an upstream is being connected to or shaken hands with
    bool request_sent_ = false; ///< a plain request went to this attempt's HTTP proxy
    bool committed_ = false;    ///< the client is carried: no other upstream is tried
    bool relaying_ = false;
    bool closed_ = false;
    // Bumped on every set_deadline; a timer handler acts only when its captured value still
    // matches.
    std::uint64_t deadline_generation_ = 0;
    Clock::time_point last_activity_{};
};

} // namespace

// The io_context, acceptor and timers behind ProxyServer. Members are destroyed after this
// destructor body, with io last. Destroying io frees sessions still referenced by its pending
// handlers, so on_session_end is cleared first to keep those destructors from reaching this Impl.
struct ProxyServer::Impl {
    Impl(const ServerSettings& settings, UpstreamChoice& choice)
        : shared(std::make_shared<Shared>(settings, choice)), acceptor(io), grace_timer(io) {}
    ~Impl() { shared->on_session_end = nullptr; }

    void accept() {
        // The accept is re-armed after each completion, errors included, until shut_down sets
        // stopping or closes the acceptor.
        acceptor.async_accept([this](const error_code& error, tcp::socket client) {
            if (stopping || !acceptor.is_open())
                return;
            if (!error) {
                ++shared->counters.accepted;
                // Clients over max_clients are closed at once without an answer. They are still
                // counted as accepted, and also as over_limit.
                if (shared->counters.open >= shared->settings.limits.max_clients) {
                    ++shared->counters.over_limit;
                    error_code ignored;
                    client.close(ignored);
                } else {
                    std::make_shared<Session>(std::move(client), shared)->start();
                }
            }
            accept();
        });
    }

    void stop_when_idle() {
        // Called from shut_down and from each session's destructor, so the loop stops as soon as
        // the last session goes during a shutdown.
        if (stopping && shared->counters.open == 0)
            io.stop();
    }

    // The argument is the concurrency hint, one thread.
    asio::io_context io{1};
    std::shared_ptr<Shared> shared;
    tcp::acceptor acceptor;
    asio::steady_timer grace_timer;
    // A std::list keeps each timer at a fixed address as more are added, which every() relies on
    // when its closures capture a timer by reference.
    std::list<asio::steady_timer> periodic;
    // Owns each periodic tick; the tick's own handlers hold only a weak_ptr to it, so it does not
    // keep itself alive.
    std::vector<std::shared_ptr<std::function<void()>>> periodic_ticks;
    bool stopping = false;
};

ProxyServer::ProxyServer(const ServerSettings& settings, UpstreamChoice& choice)
    : impl_(std::make_unique<Impl>(settings, choice)) {
    // listen_host must be an IP literal, because make_address does no name lookup.
    const std::string where = settings.listen_host + ":" + std::to_string(settings.listen_port);
    error_code error;
    asio::ip::address address = asio::ip::make_address(settings.listen_host, error);
    if (error)
        throw std::runtime_error("cannot listen on " + where + ": not an IP address");
    const tcp::endpoint endpoint(address, settings.listen_port);
    tcp::acceptor& acceptor = impl_->acceptor;
    // Each step runs only if the one before succeeded, and the first error throws with the listen
    // address in its message.
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("cannot listen on " + where + ": " + error.message());
    // The callback holds a raw Impl pointer; ~Impl clears it before Impl's members go away.
    impl_->shared->on_session_end = [impl = impl_.get()] { impl->stop_when_idle(); };
    impl_->accept();
}

ProxyServer::~ProxyServer() = default;

// Reads the bound port back from the socket, which tells the port the system chose when
// listen_port is 0.
std::uint16_t ProxyServer::port() const {
    error_code ignored;
    return impl_->acceptor.local_endpoint(ignored).port();
}

// The first run comes one period after this call. Each later period starts only after the task
// returns, so runs are spaced by period plus the task's own time.
void ProxyServer::every(std::chrono::milliseconds period, std::function<void()> task) {
    asio::steady_timer& timer = impl_->periodic.emplace_back(impl_->io);
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [&timer, period, task = std::move(task), weak = std::weak_ptr(tick)] {
        timer.expires_after(period);
        // A cancelled wait (from shut_down) or a tick no longer owned ends the chain. The task is
        // reached by reference inside the closure that the tick owns.
        timer.async_wait([&task, weak](const error_code& error) {
            auto again = weak.lock();
            if (error || !again)
                return;
            task();
            (*again)();
        });
    };
    impl_->periodic_ticks.push_back(tick);
    (*tick)();
}

void ProxyServer::run() {
    // Blocks until io.stop() from stop_when_idle or the grace timer, or until no work is left.
    impl_->io.run();
}

void ProxyServer::shut_down(std::chrono::milliseconds grace) {
    // Posted onto the loop, so it runs among the loop's handlers; a second call finds stopping
    // already set and does nothing.
    asio::post(impl_->io, [impl = impl_.get(), grace] {
        if (impl->stopping)
            return;
        impl->stopping = true;
        error_code ignored;
        // Closing the acceptor and cancelling the periodic timers leaves only the open sessions
        // and the grace timer as pending work.
        impl->acceptor.close(ignored);
        for (asio::steady_timer& timer : impl->periodic)
            timer.cancel();
        impl->stop_when_idle();
        // The loop stops when the last session ends or when the grace period passes, whichever
        // comes first.
        impl->grace_timer.expires_after(grace);
        impl->grace_timer.async_wait([impl](const error_code& error) {
            if (!error)
                impl->io.stop();
        });
    });
}

// The live counters, still changing while the loop runs.
const ServerCounters& ProxyServer::counters() const {
    return impl_->shared->counters;
}

} // namespace kestrova::serve
