/*
 * Reads a proxy list from a file or standard input in pieces and passes each finished line, with
 * its number, to a callback. read() polls the input together with an eventfd, so cancel() from
 * another thread can wake it. It then reads one piece into take(), which settles the encoding from
 * a byte-order mark: UTF-16 goes through take_utf16 into code page 936 text, and other input is
 * taken as code page 936 bytes up to a NUL. take_text splits lines, and at end of input finish()
 * flushes held bytes and a last line without LF.
 */
#include "cli/list_reader.h"

#include "cli/input_list.h"
#include "proxylist/lines.h"
#include "text/codepage.h"
#include "text/text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::cli {

namespace {

using proxylist::replacement_character;
using proxylist::utf16be_bom;
using proxylist::utf16le_bom;
using proxylist::utf8_bom;

/// A line keeps this much: a longer one is no address whatever follows
/// (sort_list_line cuts it to AddressTable::longest and finds it too long).
constexpr std::size_t kept_line_bytes = AddressTable::longest + 1;

// High surrogates are 0xD800 to 0xDBFF; one at the end of a piece waits there for its low half.
bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

} // namespace

std::unique_ptr<ListReader> ListReader::open(const std::string& path, std::string& error,
                                             std::size_t piece_bytes) {
    error.clear();
    // "-" selects standard input, which the reader does not own and so never closes.
    const bool standard_input = path == "-";
    const std::string name = standard_input ? "standard input" : path;
    int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    // A failed fstat is tolerated: the reader still opens and treats the input as not regular.
    const bool known = ::fstat(fd, &status) == 0;
    if (known && S_ISDIR(status.st_mode)) {
        if (!standard_input)
            ::close(fd);
        error = "cannot read " + name + ": is a folder";
        return nullptr;
    }
    std::unique_ptr<ListReader> reader(
        new ListReader(fd, !standard_input, name, piece_bytes == 0 ? 1 : piece_bytes));
    reader->regular_ = known && S_ISREG(status.st_mode);
    return reader;
}

// If eventfd fails, wake_fd_ is negative; the later checks skip it, and poll watches the input
// alone.
ListReader::ListReader(int fd, bool owned, std::string name, std::size_t piece_bytes)
    : fd_(fd), owned_(owned), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      name_(std::move(name)), piece_bytes_(piece_bytes) {}

ListReader::~ListReader() {
    if (owned_)
        ::close(fd_);
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

// The eventfd write wakes a poll already blocked in wait_for_input, which the flag alone could not
// end.
void ListReader::cancel() {
    cancelled_ = true;
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]]
        auto written = ::write(wake_fd_, &one, sizeof one);
}

// Reading the eventfd returns its counter and resets it to zero, so later polls block again.
void ListReader::uncancel() {
    cancelled_ = false;
    std::uint64_t count = 0;
    if (wake_fd_ >= 0) [[maybe_unused]]
        auto got = ::read(wake_fd_, &count, sizeof count);
}

ListReader::Step ListReader::read(const LineFn& line) {
    // After end or a problem, each later call returns the same verdict without reading.
    if (done_)
        return problem_.empty() ? Step::ended : Step::problem;
    if (wait_for_input() == Step::cancelled)
        return Step::cancelled;
    buffer_.resize(piece_bytes_);
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
        // EINTR or EAGAIN yields more, so the caller simply calls again.
        if (errno == EINTR || errno == EAGAIN)
            return Step::more;
        problem_ = "cannot read " + name_ + ": " + std::strerror(errno);
        done_ = true;
        return Step::problem;
    }
    // A zero-byte read is end of input; finish flushes whatever is held.
    if (got == 0)
        return finish(line);
    return take(std::string_view(buffer_.data(), static_cast<std::size_t>(got)), false, line);
}

// Until the input can be read (or has ended), or cancel() came.
ListReader::Step ListReader::wait_for_input() {
    for (;;) {
        if (cancelled_.load())
            return Step::cancelled;
        pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // With timeout -1 the wait has no limit. Any event on the input, including hangup or
        // error, returns more so that read() itself meets the end or the error.
        const int ready = ::poll(watched, wake_fd_ >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || watched[0].revents != 0)
            return Step::more; // a failed poll leaves the verdict to read()
    }
}

ListReader::Step ListReader::take(std::string_view raw, bool at_end, const LineFn& line) {
    std::string head;
    if (encoding_ == Encoding::unknown) {
        // Up to three bytes tell a byte-order mark.
        head_.append(raw);
        // For example, with piece_bytes 2 a first piece of 2 bytes is held until a third byte
        // arrives, unless the input ends first.
        if (head_.size() < utf8_bom.size() && !at_end)
            return Step::more;
        std::string_view start = head_;
        // Without a mark the input is taken as plain bytes.
        encoding_ = start.starts_with(utf16le_bom)   ? Encoding::utf16le
                    : start.starts_with(utf16be_bom) ? Encoding::utf16be
                                                     : Encoding::bytes;
        // The mark is skipped but counted in offset_, so offsets count from the start of the
        // input: after a UTF-8 mark, the first text byte is at offset 3.
        std::size_t mark = encoding_ != Encoding::bytes  ? 2
                           : start.starts_with(utf8_bom) ? utf8_bom.size()
                                                         : 0;
        offset_ = mark;
        head = head_.substr(mark);
        head_.clear();
        raw = head;
    }
    if (encoding_ == Encoding::bytes) {
        if (!take_bytes(raw, line))
            return Step::problem;
    } else if (!take_utf16(raw, at_end, line)) {
        return Step::problem;
    }
    return Step::more;
}

// Code page 936 bytes: the text ends at a NUL byte, and only NUL bytes may
// follow it.
bool ListReader::take_bytes(std::string_view raw, const LineFn& line) {
    while (!raw.empty()) {
        if (text_ended_) {
            // After the first NUL only more NULs may follow. Any other byte is reported with the
            // offset of that first NUL.
            if (raw.find_first_not_of('\0') != std::string_view::npos) {
                problem_ = "binary data, not text (NUL byte at offset " +
                           std::to_string(nul_offset_) + ")";
                done_ = true;
                return false;
            }
            offset_ += raw.size();
            return true;
        }
        const std::size_t nul = raw.find('\0');
        const std::string_view text = raw.substr(0, nul);
        if (!take_text(text, line))
            return false;
        offset_ += text.size();
        if (nul == std::string_view::npos)
            return true;
        text_ended_ = true;
        nul_offset_ = offset_;
        // The NUL stays at the front of raw, so the next pass checks it and the rest with
        // text_ended_ set.
        raw.remove_prefix(nul);
    }
    return true;
}

// UTF-16 after its byte-order mark, up to its first NUL unit: whole units,
// a surrogate pair never split between pieces, an odd last byte replaced.
bool ListReader::take_utf16(std::string_view raw, bool at_end, const LineFn& line) {
    if (text_ended_)
        return true;
    // A high surrogate held back from the last piece, and an odd trailing byte, go in front of the
    // new data.
    std::u16string units = std::move(units_);
    units_.clear();
    std::string bytes = std::move(odd_byte_);
    odd_byte_.clear();
    bytes.append(raw);
    const bool big_endian = encoding_ == Encoding::utf16be;
    std::size_t pos = 0;
    for (; pos + 1 < bytes.size(); pos += 2) {
        const auto first = static_cast<unsigned char>(bytes[pos]);
        const auto second = static_cast<unsigned char>(bytes[pos + 1]);
        // Bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
        const auto unit =
            static_cast<char16_t>(big_endian ? first << 8 | second : second << 8 | first);
        // A NUL unit ends the text; bytes after it are not checked, unlike in take_bytes.
        if (unit == 0) {
            text_ended_ = true;
            break;
        }
        units.push_back(unit);
    }
    // An odd byte waits for the next piece; at end of input it becomes the replacement character.
    if (!text_ended_ && pos < bytes.size()) {
        if (at_end)
            units.push_back(replacement_character);
        else
            odd_byte_ = bytes.substr(pos);
    }
    // A trailing high surrogate waits so that encode_from_wide sees the pair whole; at end of
    // input it is passed on alone.
    if (!text_ended_ && !at_end && !units.empty() && is_high_surrogate(units.back())) {
        units_.push_back(units.back());
        units.pop_back();
    }
    return take_text(text::encode_from_wide(units), line);
}

// Code page 936 text: a line ends at an LF that begins a character, and a
// CR that is a character of its own right before it belongs to the line end.
bool ListReader::take_text(std::string_view text, const LineFn& line) {
    for (const char byte : text) {
        // The byte after a lead byte is always kept, even an LF or CR, so a double-byte character
        // never breaks a line.
        if (in_pair_) {
            if (line_.size() < kept_line_bytes)
                line_.push_back(byte);
            ++line_length_;
            in_pair_ = false;
            after_cr_ = false;
            continue;
        }
        if (byte == '\n') {
            // Equal sizes mean nothing was cut at kept_line_bytes, so the last stored byte is that
            // CR; in a cut line the CR was never stored.
            if (after_cr_ && line_.size() == line_length_)
                line_.pop_back();
            if (!end_line(line))
                return false;
            continue;
        }
        // Bytes past kept_line_bytes are counted in line_length_ but not stored; the kept part is
        // already too long to be an address.
        if (line_.size() < kept_line_bytes)
            line_.push_back(byte);
        ++line_length_;
        in_pair_ = text::is_lead_byte(byte);
        after_cr_ = byte == '\r';
    }
    return true;
}

bool ListReader::end_line(const LineFn& line) {
    ++number_;
    // A line with control bytes stops the whole read, and the problem names its line number.
    problem_ = control_byte_problem(line_, number_);
    if (!problem_.empty()) {
        done_ = true;
        return false;
    }
    line(number_, line_);
    line_.clear();
    line_length_ = 0;
    in_pair_ = false;
    after_cr_ = false;
    return true;
}

ListReader::Step ListReader::finish(const LineFn& line) {
    // With at_end true, take settles an encoding when fewer than three bytes came, and flushes an
    // odd byte or a held surrogate.
    if (take(std::string_view(), true, line) == Step::problem)
        return Step::problem;
    done_ = true;
    // A last line without LF is passed on only if it had any byte, so an input ending in LF adds
    // no empty line.
    if (line_length_ > 0 && !end_line(line))
        return Step::problem;
    return Step::ended;
}

} // namespace kestrova::cli
