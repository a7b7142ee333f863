// Reading an HTTP/1.x request head for the judge, line by line as bytes
// arrive. Names and values are kept as sent (order, case), and every rule
// that would let two readers of the same bytes disagree is enforced: a head
// that breaks one is rejected with the status to answer, so what the judge
// echoes is what a proxy really sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::judge {

struct RequestHead {
    std::string method;
    std::string target;    ///< as sent, query included
    int minor_version = 1; ///< HTTP/1.minor
    /// In the order received; a folded line is joined to the value it
    /// continues with one space; blanks around a value are trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    bool keep_alive = true; ///< the client lets the connection serve another request
    enum class Body { none, length, chunked } body = Body::none;
    std::uint64_t content_length = 0; ///< when `body` is `length`
};

/// Reads one head at the start of a buffer that only grows between calls.
/// Each call looks only at bytes it has not seen yet, so a head sent a byte
/// at a time costs no more than one sent at once.
///
/// Rejected (with the status to answer): a control byte other than a tab,
/// a CR not followed by LF, a method that is not a token, a target with a
/// blank or control byte, a version other than HTTP/1.x (505), a header
/// name that is not a token or has blanks before its colon, a folded line
/// before the first header, more than one Content-Length or one that is not
/// a number, Content-Length together with Transfer-Encoding, a last transfer
/// coding other than chunked, and a head longer than the limit (414 while
/// still in the request line, else 431). Blank lines before the request
/// line are skipped.
class HeadReader {
public:
    enum class State { incomplete, complete, rejected };

    /// `limit`: the most bytes a head may take, its blank line included.
    explicit HeadReader(std::size_t limit) : limit_(limit) {}

    State read(std::string_view buffer);

    State state() const { return state_; }
    /// When complete: the head, and the bytes it took (the body follows).
    const RequestHead& head() const { return head_; }
    std::size_t length() const { return scanned_; }
    /// When rejected: the status to answer and why, in a few words.
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }

private:
    State line(std::string_view text);
    State request_line(std::string_view text);
    State header_line(std::string_view text);
    State finish();
    State reject(int status, std::string reason);

    std::size_t limit_;
    std::size_t scanned_ = 0; ///< bytes checked so far
    std::size_t line_start_ = 0;
    State state_ = State::incomplete;
    bool have_request_line_ = false;
    RequestHead head_;
    int status_ = 0;
    std::string reason_;
};

} // namespace kestrova::judge
