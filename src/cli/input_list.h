// Reading a proxy list for the command line: the whole input from a file or
// standard input, and its addresses under the import rules of the proxy list
// files (LF or CR LF, a UTF-8 byte-order mark dropped, UTF-16 with a
// byte-order mark decoded).
#pragma once

#include "cli/address_form.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {

/// Inputs larger than this are refused, as the list import refuses them.
inline constexpr std::size_t max_input_bytes = std::size_t{1} << 30;

struct InputBytes {
    std::string bytes;
    std::string error; ///< not empty: nothing could be read (why, one line)
};

/// The whole content of `path`, or of standard input for "-". A folder, a
/// missing file and more than `max_bytes` are errors; pipes and devices are
/// read to their end.
InputBytes read_input(const std::string& path, std::size_t max_bytes = max_input_bytes);

struct AddressList {
    std::vector<std::string> addresses; ///< code page 936, in input order
    std::size_t blank_lines = 0;        ///< lines of nothing but spaces and tabs, skipped
    std::size_t first_blank_line = 0;   ///< 1-based; 0 when there is none
    std::string problem;                ///< not empty: the input is no proxy list (why)
};

/// The lines of a list's bytes, one entry per line, blank lines skipped
/// (the sources of a harvest). Text with control bytes (other than tab and
/// the line ends), or with a NUL byte followed by more data, is binary and
/// has no lines; trailing NUL padding ends the text, as in the list import.
AddressList addresses_from_bytes(std::string bytes);

/// A piece of a list's text: where it begins and how long it is.
struct TextSpan {
    std::uint64_t offset : 40;
    std::uint64_t length : 24;
};

/// The addresses of a list as spans of the list's own text: 8 bytes an
/// address beside the text, not a string each, so a list of millions costs
/// little more than its bytes.
class AddressTable {
public:
    /// Longest address a span can hold; a longer line is no address.
    static constexpr std::size_t longest = (std::size_t{1} << 24) - 1;

    std::size_t size() const { return spans_.size(); }
    bool empty() const { return spans_.empty(); }
    std::string_view operator[](std::size_t index) const { return view(spans_[index]); }
    std::string_view view(TextSpan span) const {
        return std::string_view(text_).substr(span.offset, span.length);
    }
    /// The list's text: every span points into it.
    std::string& text() { return text_; }
    /// `piece` must lie inside text().
    TextSpan span_of(std::string_view piece) const {
        return {static_cast<std::uint64_t>(piece.data() - text_.data()), piece.size()};
    }
    void add(TextSpan span) { spans_.push_back(span); }
    void clear() {
        spans_.clear();
        spans_.shrink_to_fit();
    }

private:
    std::string text_;
    std::vector<TextSpan> spans_;
};

/// A line of a proxy list that is no proxy address.
struct InvalidLine {
    std::size_t line;       ///< 1-based
    AddressProblem problem; ///< never `none`
    TextSpan text;          ///< code page 936, blanks around it trimmed
};

/// The input line of each address, kept as the runs of other lines between
/// addresses: nothing for a list of addresses only, and one entry per gap.
class LineNumbers {
public:
    void address() { ++addresses_; }
    void other_line();
    /// The 1-based line of the address of index `index`.
    std::size_t line_of(std::size_t index) const;

private:
    struct Gap {
        std::size_t addresses_before; ///< the gap comes right before this address
        std::size_t lines_through;    ///< other lines up to the end of the gap
    };
    std::vector<Gap> gaps_;
    std::size_t addresses_ = 0;
};

/// What one line of a proxy list is, blanks around it trimmed.
struct ListLine {
    enum class Kind { blank, comment, address, invalid };
    Kind kind = Kind::blank;
    std::string_view text;                         ///< trimmed, at most AddressTable::longest
    AddressProblem problem = AddressProblem::none; ///< invalid: what is wrong
};

/// Sorts one line of a proxy list (without its line end): a blank line, a
/// comment ('#' first), an address, or an invalid line.
ListLine sort_list_line(std::string_view line);

/// Why a line makes its list binary data rather than text ("binary data, not
/// text (byte 0x01 on line 5)"); empty when it has no control byte (other
/// than tab) where a character begins.
std::string control_byte_problem(std::string_view line, std::size_t number);

/// How a list's lines were sorted: what the messages about them say.
struct LineTally {
    static constexpr std::size_t lines_named = 5;
    std::size_t blank_lines = 0;
    std::size_t first_blank_line = 0; ///< 1-based; 0 when there is none
    std::size_t comment_lines = 0;
    std::size_t invalid_lines = 0;
    std::vector<std::size_t> first_invalid; ///< the first `lines_named` invalid lines

    /// Counts line `number` unless it holds an address.
    void count(ListLine::Kind kind, std::size_t number);
    /// Why a list without an address is no list ("no addresses, only blank lines").
    std::string no_addresses() const;
    /// "2 lines are not proxy addresses (lines 3, 7)", the first few named.
    std::string invalid_lines_text() const;
};

struct ProxyList {
    AddressTable addresses;           ///< code page 936, blanks trimmed, in input order
    std::vector<InvalidLine> invalid; ///< in input order
    LineNumbers lines;                ///< the line of each address
    std::size_t blank_lines = 0;      ///< lines of nothing but spaces and tabs, skipped
    std::size_t first_blank_line = 0; ///< 1-based; 0 when there is none
    std::size_t comment_lines = 0;    ///< lines starting with '#' (after blanks), skipped
    std::string problem;              ///< not empty: the input is no proxy list (why)

    std::string_view text_of(const InvalidLine& line) const { return addresses.view(line.text); }
    LineTally tally() const;
};

/// A proxy list's bytes under the same rules as addresses_from_bytes, every
/// line with the blanks around it trimmed: blank lines and comments (a '#'
/// first) are skipped, an address goes to `addresses`, any other line to
/// `invalid`. Input without a line of either kind is a problem.
ProxyList proxy_list_from_bytes(std::string bytes);

} // namespace kestrova::cli
