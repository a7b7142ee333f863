/*
 * Reads an HTTP/1.x request head incrementally: each read() call resumes at scanned_ and cuts
 * lines at LF, dropping one trailing CR. Each line goes to line(), which sends the first non-empty
 * one to request_line(), folded lines onto the previous header value, others to header_line(), and
 * the blank line to finish(), which settles body framing and keep-alive. scanned_ and line_start_
 * are offsets into the buffer, so each call must pass the same bytes from the same start, possibly
 * grown. Any broken rule goes through reject(), which fixes the state for good.
 */
#include "judge/request_head.h"

#include "http/header_text.h"
#include "text/ascii_case.h"

#include <algorithm>

namespace kestrova::judge {

namespace {

// Bytes no line of a head may hold; a CR is judged with the byte after it.
bool is_forbidden(unsigned char c) {
    // CR and LF pass here because read() judges a CR by the byte after it. Tab is allowed, but
    // every other byte below 0x20 is forbidden, and so is DEL.
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Calls `each` with every trimmed, non-empty element of a comma list.
template <typename Each> void for_each_element(std::string_view list, Each each) {
    while (!list.empty()) {
        // With no comma left, find gives npos and min turns it into the list's size, so the last
        // element is the rest of the list.
        const std::size_t comma = std::min(list.find(','), list.size());
        if (std::string_view element = trim_blanks(list.substr(0, comma)); !element.empty())
            each(element);
        // Clamped so that skipping past a final element without a comma empties the list and ends
        // the loop. For example, "a, ,b" yields "a" and "b" and skips the blank element.
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

HeadReader::State HeadReader::read(std::string_view buffer) {
    while (state_ == State::incomplete && scanned_ < buffer.size()) {
        // Checked before each byte. Before the request line ends, the long line is the target, so
        // the code is 414; after that it is 431.
        if (scanned_ >= limit_)
            return reject(have_request_line_ ? 431 : 414, "the request head is too long");
        const char c = buffer[scanned_];
        if (c == '\n') {
            std::string_view text = buffer.substr(line_start_, scanned_ - line_start_);
            if (!text.empty() && text.back() == '\r')
                text.remove_suffix(1);
            line_start_ = ++scanned_;
            line(text);
            continue;
        }
        // A CR as the last byte so far: the loop stops without advancing, so the next call looks
        // at it again with its following byte.
        if (c == '\r' && scanned_ + 1 == buffer.size())
            break; // its LF may come with the next bytes
        if (c == '\r' && buffer[scanned_ + 1] != '\n')
            return reject(400, "a CR without LF in the request head");
        if (is_forbidden(static_cast<unsigned char>(c)))
            return reject(400, "a control byte in the request head");
        ++scanned_;
    }
    return state_;
}

HeadReader::State HeadReader::line(std::string_view text) {
    // Empty lines before the request line are skipped without error.
    if (!have_request_line_)
        return text.empty() ? state_ : request_line(text);
    if (text.empty())
        return finish();
    if (text.front() == ' ' || text.front() == '\t') {
        // A folded line continues the value before it (RFC 9112, 5.2).
        if (head_.headers.empty())
            return reject(400, "a folded line before the first header");
        // Appended in place: a head of many short folds costs no more than
        // its length.
        std::string& value = head_.headers.back().second;
        const std::string_view more = trim_blanks(text);
        // The joining space goes in only when both parts are non-empty. For example, "a" with a
        // fold of "  b " becomes "a b".
        if (!value.empty() && !more.empty())
            value += ' ';
        value += more;
        return state_;
    }
    return header_line(text);
}

HeadReader::State HeadReader::request_line(std::string_view text) {
    have_request_line_ = true;
    const std::size_t first = text.find(' ');
    // npos carries through when there is no first space. The version is everything after the
    // second space, so "GET / HTTP/1.1 x" fails the size check below.
    const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos)
        return reject(400, "the request line is not METHOD TARGET VERSION");
    const std::string_view method = text.substr(0, first);
    const std::string_view target = text.substr(first + 1, second - first - 1);
    const std::string_view version = text.substr(second + 1);
    if (!http::is_token(method))
        return reject(400, "the method is not a token");
    if (target.empty() || std::any_of(target.begin(), target.end(),
                                      [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
        return reject(400, "the request target is empty or holds a blank");
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
        !all_digits(version.substr(5, 1)) || !all_digits(version.substr(7, 1)))
        return reject(400, "the version is not HTTP/x.y");
    // Only the major digit picks 505 over success, so "HTTP/2.0" gets 505 and "HTTP/1.9" is
    // accepted.
    if (version[5] != '1')
        return reject(505, "only HTTP/1.x is served");
    head_.method = method;
    head_.target = target;
    head_.minor_version = version[7] - '0';
    return state_;
}

HeadReader::State HeadReader::header_line(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !http::is_token(text.substr(0, colon)))
        return reject(400, "a header line is not NAME: value");
    // Names are kept as sent and in order, repeats included. Only the value is trimmed.
    head_.headers.emplace_back(text.substr(0, colon), trim_blanks(text.substr(colon + 1)));
    return state_;
}

HeadReader::State HeadReader::finish() {
    int lengths = 0;
    std::string_view length;
    std::string codings;
    bool close = false;
    bool keep_alive = false;
    for (const auto& [name, value] : head_.headers) {
        if (text::equals_ignoring_ascii_case(name, "Content-Length")) {
            ++lengths;
            length = value;
        } else if (text::equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
            // Values from every Transfer-Encoding header are chained. For example, "gzip" and
            // "chunked" give ",gzip,chunked", and the leading empty element is skipped below.
            codings += ',' + value;
        } else if (text::equals_ignoring_ascii_case(name, "Connection")) {
            for_each_element(value, [&](std::string_view option) {
                close = close || text::equals_ignoring_ascii_case(option, "close");
                keep_alive = keep_alive || text::equals_ignoring_ascii_case(option, "keep-alive");
            });
        }
    }
    // Two readers could take a different end of the body from any of
    // these, so none of them is guessed at.
    if (lengths > 1)
        return reject(400, "more than one Content-Length");
    if (lengths == 1 && !codings.empty())
        return reject(400, "Content-Length together with Transfer-Encoding");
    // At most 18 digits keeps the value under 10^18, which fits in unsigned long long, so stoull
    // below cannot overflow.
    if (lengths == 1 && (!all_digits(length) || length.size() > 18))
        return reject(400, "Content-Length is not a number");
    if (!codings.empty()) {
        std::string_view last;
        for_each_element(codings, [&](std::string_view coding) { last = coding; });
        if (!text::equals_ignoring_ascii_case(last, "chunked"))
            return reject(400, "the last transfer coding is not chunked");
        head_.body = RequestHead::Body::chunked;
    } else if (lengths == 1 && std::stoull(std::string(length)) > 0) {
        head_.body = RequestHead::Body::length;
        head_.content_length = std::stoull(std::string(length));
    }
    // close always wins. Otherwise HTTP/1.1 stays open by default, and HTTP/1.0 stays open only
    // when it sends keep-alive.
    head_.keep_alive = !close && (head_.minor_version >= 1 || keep_alive);
    state_ = State::complete;
    return state_;
}

// read() loops only while incomplete, so every later call returns rejected at once.
HeadReader::State HeadReader::reject(int status, std::string reason) {
    status_ = status;
    reason_ = std::move(reason);
    state_ = State::rejected;
    return state_;
}

} // namespace kestrova::judge
