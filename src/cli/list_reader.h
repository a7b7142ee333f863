// Reading a proxy list a piece at a time, for a check that reads its input
// while it runs: the same lines under the same rules as reading the whole
// input and splitting it (input_list.h), LF or CR LF, a UTF-8 byte-order
// mark dropped, UTF-16 with a byte-order mark decoded, text ending at a NUL
// that only NULs follow, without ever holding more than a piece and the line
// under way. No size limit: memory does not grow with the input.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova::cli {

class ListReader {
public:
    static constexpr std::size_t default_piece_bytes = std::size_t{1} << 16;

    /// Opens `path`, or standard input for "-"; null with `error` set (in
    /// read_input's words) when it cannot be read. Reads at most
    /// `piece_bytes` at a time.
    static std::unique_ptr<ListReader> open(const std::string& path, std::string& error,
                                            std::size_t piece_bytes = default_piece_bytes);
    ~ListReader();
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;

    enum class Step {
        more,      ///< a piece was read; more may follow
        ended,     ///< the input has ended and its last line was handed over
        problem,   ///< the input is no text, or could not be read: problem()
        cancelled, ///< cancel() came while it waited for input; nothing was read
    };
    using LineFn = std::function<void(std::size_t number, std::string_view text)>;

    /// Reads one piece and hands over every line it completes: its 1-based
    /// number and its code page 936 text without the line end. Once `ended`
    /// or `problem`, every later call says so again. One thread at a time.
    Step read(const LineFn& line);
    /// Why reading stopped for good: the input is binary data, or reading
    /// failed. Empty otherwise.
    const std::string& problem() const { return problem_; }
    /// "standard input" or the path.
    const std::string& name() const { return name_; }
    /// A file that is read to its end at once (not a pipe, terminal or socket).
    bool regular_file() const { return regular_; }
    /// Lines handed over so far.
    std::size_t lines() const { return number_; }

    /// Wakes a read() that waits for input, and makes every later one return
    /// `cancelled` until uncancel(). Any thread.
    void cancel();
    void uncancel();

private:
    ListReader(int fd, bool owned, std::string name, std::size_t piece_bytes);
    enum class Encoding { unknown, bytes, utf16le, utf16be };

    Step wait_for_input();
    Step take(std::string_view raw, bool at_end, const LineFn& line);
    bool take_bytes(std::string_view raw, const LineFn& line);
    bool take_utf16(std::string_view raw, bool at_end, const LineFn& line);
    bool take_text(std::string_view text, const LineFn& line);
    bool end_line(const LineFn& line);
    Step finish(const LineFn& line);

    int fd_;
    bool owned_;
    int wake_fd_; ///< an eventfd: cancel() makes it readable
    std::atomic<bool> cancelled_{false};
    std::string name_;
    std::size_t piece_bytes_;
    bool regular_ = false;
    bool done_ = false;
    std::string problem_;
    std::string buffer_;

    // Decoding:
    Encoding encoding_ = Encoding::unknown;
    std::string head_;           ///< the first bytes, until the encoding is known
    std::size_t offset_ = 0;     ///< input bytes taken so far
    std::size_t nul_offset_ = 0; ///< where the text ended at a NUL byte
    bool text_ended_ = false;    ///< a NUL byte or unit came: only NULs may follow
    std::string odd_byte_;       ///< UTF-16: a unit's first byte
    std::u16string units_;       ///< UTF-16: a high surrogate waiting for its pair

    // The line under way:
    std::string line_;
    std::size_t line_length_ = 0; ///< its bytes, counted beyond what is kept
    bool in_pair_ = false;        ///< the last byte began a two-byte character
    bool after_cr_ = false;       ///< the last character was a CR
    std::size_t number_ = 0;
};

} // namespace kestrova::cli
