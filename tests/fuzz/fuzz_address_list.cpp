// Fuzz target for reading a proxy list on the command line: every input is
// taken as a list's bytes. Checks: a list is either a problem or addresses
// and invalid lines; every address and invalid text lies inside the list's
// text and is the trimmed text of the line its number names; addresses are
// valid and invalid lines are not, with the problem address_problem gives;
// line numbers rise and stay within the line count; addresses, invalid,
// blank and comment lines add up to the lines of the text; reading the
// bytes as the sources of a harvest agrees on lines and problems. Every
// address stays valid with a scheme and credentials in front of it.
#include "cli/address_form.h"
#include "cli/input_list.h"
#include "fuzz_check.h"
#include "proxylist/lines.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova::cli;
using kestrova::proxylist::LineEnds;

bool inside(TextSpan span, const std::string& text) {
    return span.offset <= text.size() && span.length <= text.size() - span.offset;
}

void check_address_form(std::string_view address) {
    const AddressProblem problem = address_problem(address);
    CHECK(address_problem(address) == problem);
    CHECK((problem == AddressProblem::none) == address_problem_name(problem).empty());
    if (problem != AddressProblem::none || address.find("://") != std::string_view::npos ||
        address.find('@') != std::string_view::npos)
        return;
    const std::string with_scheme = "socks5h://" + std::string(address);
    CHECK(address_problem(with_scheme) == AddressProblem::none);
    CHECK(address_problem("HTTP://user:pass@" + std::string(address)) == AddressProblem::none);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first line as one address, untrimmed and with any bytes.
    check_address_form(std::string_view(bytes).substr(0, bytes.find('\n')));
    ProxyList list = proxy_list_from_bytes(bytes);
    const AddressList sources = addresses_from_bytes(bytes);
    // A text without lines other than blanks is no list either way; one with
    // nothing but comments and blanks still has sources to harvest.
    CHECK(sources.problem.empty() || !list.problem.empty());
    CHECK(list.problem.empty() || !sources.problem.empty() || list.comment_lines > 0);
    CHECK(list.problem.empty() == (!list.addresses.empty() || !list.invalid.empty()));
    if (!list.problem.empty())
        return 0;

    // The lines of the text, as the list reads them.
    const std::string& text = list.addresses.text();
    std::vector<std::string_view> lines;
    kestrova::proxylist::for_each_line(text, LineEnds::lf_or_crlf,
                                       [&](std::string_view line) { lines.push_back(line); });
    CHECK(list.addresses.size() + list.invalid.size() + list.blank_lines + list.comment_lines ==
          lines.size());
    CHECK(sources.blank_lines == list.blank_lines &&
          sources.first_blank_line == list.first_blank_line);
    std::vector<std::string_view> filled;
    for (std::string_view line : lines)
        if (line.find_first_not_of(" \t") != std::string_view::npos)
            filled.push_back(line);
    CHECK(sources.addresses.size() == filled.size());
    for (std::size_t i = 0; i < filled.size(); ++i)
        CHECK(sources.addresses[i] == filled[i]);
    CHECK((list.blank_lines == 0) == (list.first_blank_line == 0));
    if (list.first_blank_line != 0)
        CHECK(list.first_blank_line <= lines.size() &&
              kestrova::proxylist::trim_blanks(lines[list.first_blank_line - 1]).empty());

    std::vector<bool> taken(lines.size() + 1, false);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < list.addresses.size(); ++i) {
        const std::size_t line = list.lines.line_of(i);
        CHECK(line > previous && line <= lines.size());
        previous = line;
        taken[line] = true;
        const std::string_view address = list.addresses[i];
        CHECK(address.data() >= text.data() &&
              address.data() + address.size() <= text.data() + text.size());
        CHECK(address == kestrova::proxylist::trim_blanks(lines[line - 1]));
        CHECK(!address.empty() && address.front() != '#');
        CHECK(address_problem(address) == AddressProblem::none);
        check_address_form(address);
    }
    previous = 0;
    for (const InvalidLine& invalid : list.invalid) {
        CHECK(invalid.line > previous && invalid.line <= lines.size());
        previous = invalid.line;
        CHECK(!taken[invalid.line]);
        taken[invalid.line] = true;
        CHECK(invalid.problem != AddressProblem::none);
        CHECK(inside(invalid.text, text));
        const std::string_view trimmed = kestrova::proxylist::trim_blanks(lines[invalid.line - 1]);
        const std::string_view shown = list.text_of(invalid);
        CHECK(!shown.empty() && shown.front() != '#');
        if (shown.size() < AddressTable::longest) {
            CHECK(shown == trimmed);
            CHECK(address_problem(shown) == invalid.problem);
        } else {
            CHECK(trimmed.starts_with(shown));
        }
    }
    return 0;
}
