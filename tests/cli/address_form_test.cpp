// Which lines of a list are proxy addresses, what is wrong with the others,
// and on which input line each address stood.
#include "cli/address_form.h"
#include "cli/input_list.h"
#include "text/codepage.h"

#include <gtest/gtest.h>
#include <random>

namespace kestrova::cli {
namespace {

using Problem = AddressProblem;

TEST(AddressProblem, NamesWhatIsWrongWithALine) {
    const std::string label63(63, 'a');
    // Four labels of 63 and a dot between each: 255 characters.
    const std::string host255 = label63 + "." + label63 + "." + label63 + "." + label63;
    const std::string host253 = host255.substr(2);
    struct Case {
        std::string line;
        Problem problem;
    };
    const Case cases[] = {
        {"1.2.3.4:8080", Problem::none},
        {"example.com:3128", Problem::none},
        {"proxy-1.Example.COM.:80", Problem::none},
        {"under_score.example:80", Problem::none},
        {"a:1", Problem::none},
        {"1.2.3.4:00080", Problem::none},
        {"1.2.3.4:65535", Problem::none},
        {"[::1]:8080", Problem::none},
        {"[2001:db8::1]:1080", Problem::none},
        {"http://1.2.3.4:80", Problem::none},
        {"SOCKS5H://host:1", Problem::none},
        {"socks4a://[::1]:1080", Problem::none},
        {"socks5://user:pass@1.2.3.4:1080", Problem::none},
        {"https://user:@host:443", Problem::none},
        {"http://user:p@ss@host:80", Problem::none},
        {host253 + ":80", Problem::none},

        {"1.2.3.4", Problem::missing_port},
        {"example.com", Problem::missing_port},
        {"[::1]", Problem::missing_port},
        {"[::1]8080", Problem::missing_port},
        {"socks5://1.2.3.4", Problem::missing_port},

        {"1.2.3.4:", Problem::bad_port},
        {"1.2.3.4:0", Problem::bad_port},
        {"1.2.3.4:000", Problem::bad_port},
        {"1.2.3.4:65536", Problem::bad_port},
        {"1.2.3.4:99999999999999999999", Problem::bad_port},
        {"1.2.3.4:80a", Problem::bad_port},
        {"1.2.3.4:+80", Problem::bad_port},
        {"1.2.3.4:-1", Problem::bad_port},
        {"1.2.3.4: 80", Problem::bad_port},
        {"http://1.2.3.4:80/", Problem::bad_port},
        {"[::1]:x", Problem::bad_port},

        {":8080", Problem::bad_host},
        {"1.2.3.4 :80", Problem::bad_host},
        {"1.2.3.4 8080", Problem::bad_host},
        {"256.1.1.1:80", Problem::bad_host},
        {"1.2.3:80", Problem::bad_host},
        {"01.2.3.4:80", Problem::bad_host},
        {"::1:8080", Problem::bad_host},
        {"1.2.3.4:80:90", Problem::bad_host},
        {"[::g]:80", Problem::bad_host},
        {"[::1:80", Problem::bad_host},
        {"[1.2.3.4]:80", Problem::bad_host},
        {"[]:80", Problem::bad_host},
        {"-bad.example:80", Problem::bad_host},
        {"bad-.example:80", Problem::bad_host},
        {"a..b:80", Problem::bad_host},
        {".:80", Problem::bad_host},
        {label63 + "a.example:80", Problem::bad_host},
        {text::gbk("代理") + ":8080", Problem::bad_host},
        {"<td>1.2.3.4</td><td>8080</td>", Problem::bad_host},
        {"http:/1.2.3.4:80", Problem::bad_host},

        {"a" + host253 + ":80", Problem::host_too_long},
        {host255 + ".:80", Problem::host_too_long},

        {"ftp://1.2.3.4:21", Problem::unknown_scheme},
        {"auto://1.2.3.4:80", Problem::unknown_scheme},
        {"://1.2.3.4:80", Problem::unknown_scheme},
        {"1.2.3.4:80://x", Problem::unknown_scheme},

        {"user:pass@1.2.3.4:80", Problem::bad_credentials},
        {"socks5://user@1.2.3.4:1080", Problem::bad_credentials},
        {"socks5://:pass@1.2.3.4:1080", Problem::bad_credentials},
        {"socks5://us er:pw@1.2.3.4:1080", Problem::bad_credentials},
    };
    for (const Case& c : cases)
        EXPECT_EQ(address_problem_name(address_problem(c.line)), address_problem_name(c.problem))
            << c.line;
}

// One list with every kind of line: the addresses, trimmed, with their line
// numbers; the invalid lines with theirs; blanks and comments counted.
TEST(ProxyListFromBytes, SortsEveryLineIntoAddressesInvalidBlankOrComment) {
    const std::string bytes = "# harvested today\r\n"
                              "  1.2.3.4:80 \t\r\n"
                              "\r\n"
                              "\t# 5.5.5.5:80 is down\n"
                              "not a proxy\n"
                              "5.6.7.8:8080\n"
                              " 5.6.7.8\n"
                              "[::1]:1\t\n"
                              "  \n";
    ProxyList list = proxy_list_from_bytes(bytes);
    EXPECT_EQ(list.problem, "");
    std::vector<std::string> addresses;
    std::vector<std::size_t> lines;
    for (std::size_t i = 0; i < list.addresses.size(); ++i) {
        addresses.emplace_back(list.addresses[i]);
        lines.push_back(list.lines.line_of(i));
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"1.2.3.4:80", "5.6.7.8:8080", "[::1]:1"}));
    EXPECT_EQ(lines, (std::vector<std::size_t>{2, 6, 8}));
    ASSERT_EQ(list.invalid.size(), 2u);
    EXPECT_EQ(list.invalid[0].line, 5u);
    EXPECT_EQ(list.text_of(list.invalid[0]), "not a proxy");
    EXPECT_EQ(list.invalid[0].problem, Problem::bad_host);
    EXPECT_EQ(list.invalid[1].line, 7u);
    EXPECT_EQ(list.text_of(list.invalid[1]), "5.6.7.8");
    EXPECT_EQ(list.invalid[1].problem, Problem::missing_port);
    EXPECT_EQ(list.blank_lines, 2u);
    EXPECT_EQ(list.first_blank_line, 3u);
    EXPECT_EQ(list.comment_lines, 2u);
}

TEST(ProxyListFromBytes, AListWithoutAddressesOrInvalidLinesIsAProblem) {
    EXPECT_EQ(proxy_list_from_bytes("").problem, "no addresses");
    EXPECT_EQ(proxy_list_from_bytes(" \n\t\n").problem, "no addresses, only blank lines");
    EXPECT_EQ(proxy_list_from_bytes("# a\n\n #b\n").problem,
              "no addresses, only comments and blank lines");
    EXPECT_EQ(proxy_list_from_bytes("a:1\nb\x01:2\n").problem,
              "binary data, not text (byte 0x01 on line 2)");
    // Invalid lines alone are rows to write; what to make of it is the caller's.
    ProxyList invalid_only = proxy_list_from_bytes("# list\nx\n");
    EXPECT_EQ(invalid_only.problem, "");
    EXPECT_TRUE(invalid_only.addresses.empty());
    EXPECT_EQ(invalid_only.invalid.size(), 1u);
}

// The line numbers kept as gaps match a plain count, whatever the mix.
TEST(LineNumbers, MatchTheLineOfEveryAddress) {
    std::mt19937 random(19);
    for (int round = 0; round < 50; ++round) {
        LineNumbers numbers;
        std::vector<std::size_t> expected;
        const int lines = static_cast<int>(random() % 60);
        for (int line = 1; line <= lines; ++line) {
            if (random() % 3 == 0) {
                numbers.other_line();
            } else {
                numbers.address();
                expected.push_back(static_cast<std::size_t>(line));
            }
        }
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(numbers.line_of(i), expected[i]) << "round " << round << ", address " << i;
    }
}

} // namespace
} // namespace kestrova::cli
