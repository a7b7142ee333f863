/*
 * Reads a list from a file or standard input and sorts its lines. read_input takes the whole input
 * under a size cap. for_each_list_line refuses binary data, decodes the text and passes each line
 * on with its 1-based number. addresses_from_bytes keeps non-blank lines as strings.
 * proxy_list_from_bytes sorts each line with sort_list_line, stores addresses and invalid lines as
 * spans into one shared text, and records line numbers through LineNumbers.
 */
#include "cli/input_list.h"

#include "proxylist/lines.h"
#include "text/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::cli {

namespace {

std::string system_error_text(int error) {
    return std::strerror(error);
}

// Reads `fd` to its end; an error text when reading fails or the input is
// larger than `max_bytes`.
std::string read_to_end(int fd, std::size_t max_bytes, std::string& bytes) {
    char buffer[1 << 16];
    for (;;) {
        // A read interrupted by a signal is retried.
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            return {};
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return system_error_text(errno);
        }
        // The size is checked before appending, so bytes never exceeds max_bytes; with the default
        // cap of 1 << 30 the message reads "larger than 1024 MiB".
        if (bytes.size() + static_cast<std::size_t>(got) > max_bytes)
            return "larger than " + std::to_string(max_bytes >> 20) + " MiB";
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

bool is_utf16(std::string_view bytes) {
    // A UTF-16 byte-order mark skips the NUL check in for_each_list_line, since UTF-16 text holds
    // NUL bytes.
    return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// Offset of a NUL byte that has more than NUL bytes after it, or npos.
std::size_t embedded_nul(std::string_view bytes) {
    std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos)
        return nul;
    // Only NUL bytes running to the end are allowed: "ab\0\0" gives npos, while "a\0b" gives 1.
    std::size_t data_after = bytes.find_first_not_of('\0', nul);
    return data_after == std::string_view::npos ? std::string_view::npos : nul;
}

bool is_control(char byte) {
    auto value = static_cast<unsigned char>(byte);
    // Tab is the only byte below 0x20 that is not counted as a control byte; 0x7F is counted.
    return (value < 0x20 && byte != '\t') || value == 0x7F;
}

// The first control byte of `line` that begins a character, or npos.
std::size_t find_control(std::string_view line) {
    // After a lead byte the position moves by two, so the second byte of a double-byte character
    // is never tested.
    for (std::size_t pos = 0; pos < line.size(); pos += text::is_lead_byte(line[pos]) ? 2 : 1)
        if (is_control(line[pos]))
            return pos;
    return std::string_view::npos;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::string hex_byte(char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned char>(byte));
    return text;
}

// Calls `line(number, text)` for every line of a list's bytes (numbers from
// 1), each a view into `text`, where the bytes' text is kept; what is wrong
// when the bytes are no text.
template <typename Fn>
std::string for_each_list_line(std::string bytes, std::string& text, Fn&& line) {
    if (!is_utf16(bytes)) {
        std::size_t nul = embedded_nul(bytes);
        if (nul != std::string::npos)
            return "binary data, not text (NUL byte at offset " + std::to_string(nul) + ")";
    }
    // The views handed to `line` point into `text`, so they are valid only while the caller keeps
    // it; proxy_list_from_bytes passes the table's own text.
    text = proxylist::proxy_file_text(std::move(bytes));
    std::string problem;
    std::size_t number = 0;
    proxylist::for_each_line(text, proxylist::LineEnds::lf_or_crlf,
                             [&](std::string_view text_line) {
                                 ++number;
                                 // After the first control byte, later lines are still numbered
                                 // but are neither checked nor passed to `line`; the first problem
                                 // found is returned.
                                 if (problem.empty())
                                     problem = control_byte_problem(text_line, number);
                                 if (problem.empty())
                                     line(number, text_line);
                             });
    return problem;
}

} // namespace

InputBytes read_input(const std::string& path, std::size_t max_bytes) {
    InputBytes input;
    const bool standard_input = path == "-";
    const std::string name = standard_input ? "standard input" : path;
    // Standard input is used as it is and never closed; a named file is opened and closed here.
    int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        input.error = "cannot read " + name + ": " + system_error_text(errno);
        return input;
    }
    struct stat status {};
    std::string error;
    // If fstat does not succeed, the file is read anyway; a folder is the only thing refused
    // before reading.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
        error = "is a folder";
    else
        error = read_to_end(fd, max_bytes, input.bytes);
    if (!standard_input)
        ::close(fd);
    if (!error.empty()) {
        // Partial bytes are dropped on error, so callers get either the whole input or an error.
        input.bytes.clear();
        input.error = "cannot read " + name + ": " + error;
    }
    return input;
}

AddressList addresses_from_bytes(std::string bytes) {
    AddressList list;
    std::string text;
    list.problem =
        for_each_list_line(std::move(bytes), text, [&](std::size_t number, std::string_view line) {
            if (is_blank(line)) {
                if (list.blank_lines++ == 0)
                    list.first_blank_line = number;
            } else {
                // An address is kept as the line was written, including any spaces or tabs around
                // it.
                list.addresses.emplace_back(line);
            }
        });
    if (!list.problem.empty())
        list.addresses.clear();
    else if (list.addresses.empty())
        list.problem = list.blank_lines > 0 ? "no addresses, only blank lines" : "no addresses";
    return list;
}

void LineNumbers::other_line() {
    // lines_through is a running total: a gap at the same address count grows by one, and
    // otherwise a new gap starts at the previous total plus one.
    if (!gaps_.empty() && gaps_.back().addresses_before == addresses_)
        ++gaps_.back().lines_through;
    else
        gaps_.push_back({addresses_, gaps_.empty() ? 1 : gaps_.back().lines_through + 1});
}

std::size_t LineNumbers::line_of(std::size_t index) const {
    // For lines A, #, blank, B, C there is one gap {1, 2}; line_of(1) finds it as the last gap
    // with addresses_before <= 1 and gives 1+1+2 = 4, and line_of(0) finds none and gives 1.
    auto after =
        std::upper_bound(gaps_.begin(), gaps_.end(), index, [](std::size_t wanted, const Gap& gap) {
            return wanted < gap.addresses_before;
        });
    return index + 1 + (after == gaps_.begin() ? 0 : std::prev(after)->lines_through);
}

std::string control_byte_problem(std::string_view line, std::size_t number) {
    std::size_t control = find_control(line);
    if (control == std::string_view::npos)
        return {};
    return "binary data, not text (byte " + hex_byte(line[control]) + " on line " +
           std::to_string(number) + ")";
}

ListLine sort_list_line(std::string_view line) {
    std::string_view trimmed = proxylist::trim_blanks(line);
    // Only a password could be this long; a span cannot hold it.
    if (trimmed.size() > AddressTable::longest)
        trimmed = trimmed.substr(0, AddressTable::longest);
    if (trimmed.empty())
        return {ListLine::Kind::blank, trimmed};
    if (trimmed.front() == '#')
        return {ListLine::Kind::comment, trimmed};
    // A line that is exactly longest long, including one cut to that length, is marked as bad
    // credentials without checking its form.
    AddressProblem problem = trimmed.size() == AddressTable::longest
                                 ? AddressProblem::bad_credentials
                                 : address_problem(trimmed);
    if (problem != AddressProblem::none)
        return {ListLine::Kind::invalid, trimmed, problem};
    return {ListLine::Kind::address, trimmed};
}

void LineTally::count(ListLine::Kind kind, std::size_t number) {
    switch (kind) {
    case ListLine::Kind::blank:
        if (blank_lines++ == 0)
            first_blank_line = number;
        break;
    case ListLine::Kind::comment:
        ++comment_lines;
        break;
    case ListLine::Kind::invalid:
        // invalid_lines counts every invalid line, but only the first lines_named (5) line numbers
        // are kept.
        if (invalid_lines++ < lines_named)
            first_invalid.push_back(number);
        break;
    case ListLine::Kind::address:
        break;
    }
}

std::string LineTally::no_addresses() const {
    // Comments take precedence over blank lines in the message.
    return comment_lines > 0 ? "no addresses, only comments and blank lines"
           : blank_lines > 0 ? "no addresses, only blank lines"
                             : "no addresses";
}

std::string LineTally::invalid_lines_text() const {
    const std::size_t count = invalid_lines;
    std::string text =
        std::to_string(count) + (count == 1 ? " line is not a proxy address (line "
                                            : " lines are not proxy addresses (lines ");
    for (std::size_t i = 0; i < first_invalid.size(); ++i)
        text.append(i == 0 ? "" : ", ").append(std::to_string(first_invalid[i]));
    return text + (count > first_invalid.size() ? ", ...)" : ")");
}

LineTally ProxyList::tally() const {
    LineTally tally;
    tally.blank_lines = blank_lines;
    tally.first_blank_line = first_blank_line;
    tally.comment_lines = comment_lines;
    tally.invalid_lines = invalid.size();
    // The same cap of lines_named applies as in LineTally::count.
    for (std::size_t i = 0; i < invalid.size() && i < LineTally::lines_named; ++i)
        tally.first_invalid.push_back(invalid[i].line);
    return tally;
}

ProxyList proxy_list_from_bytes(std::string bytes) {
    ProxyList list;
    AddressTable& table = list.addresses;
    list.problem = for_each_list_line(
        std::move(bytes), table.text(), [&](std::size_t number, std::string_view line) {
            // sorted.text is a view into table.text(), which is what span_of requires.
            const ListLine sorted = sort_list_line(line);
            switch (sorted.kind) {
            case ListLine::Kind::blank:
                if (list.blank_lines++ == 0)
                    list.first_blank_line = number;
                break;
            case ListLine::Kind::comment:
                ++list.comment_lines;
                break;
            case ListLine::Kind::invalid:
                list.invalid.push_back({number, sorted.problem, table.span_of(sorted.text)});
                break;
            case ListLine::Kind::address:
                table.add(table.span_of(sorted.text));
                list.lines.address();
                // Addresses return here, so only the other kinds of line reach other_line and
                // become gaps.
                return;
            }
            list.lines.other_line();
        });
    if (!list.problem.empty()) {
        list.addresses.clear();
        list.invalid.clear();
    } else if (list.addresses.empty() && list.invalid.empty()) {
        list.problem = list.tally().no_addresses();
    }
    return list;
}

} // namespace kestrova::cli
