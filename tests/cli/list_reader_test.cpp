// Reading a list a piece at a time gives what reading it whole gives: the
// same lines, numbers, addresses and invalid lines, or the same problem,
// wherever the pieces happen to be cut.
#include "cli/input_list.h"
#include "cli/list_reader.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrova::cli {
namespace {

/// What a list's lines came to: comparable between both ways of reading.
struct Sorted {
    std::vector<std::pair<std::size_t, std::string>> addresses; ///< line, text
    std::vector<std::tuple<std::size_t, AddressProblem, std::string>> invalid;
    std::size_t blank_lines = 0;
    std::size_t first_blank_line = 0;
    std::size_t comment_lines = 0;
    std::string problem; ///< no text at all (not "no addresses")
    bool operator==(const Sorted&) const = default;
};

Sorted read_whole(const std::string& bytes) {
    const ProxyList list = proxy_list_from_bytes(bytes);
    Sorted sorted;
    if (list.problem.starts_with("binary")) {
        sorted.problem = list.problem;
        return sorted;
    }
    for (std::size_t i = 0; i < list.addresses.size(); ++i)
        sorted.addresses.emplace_back(list.lines.line_of(i), list.addresses[i]);
    for (const InvalidLine& line : list.invalid)
        sorted.invalid.emplace_back(line.line, line.problem, list.text_of(line));
    sorted.blank_lines = list.blank_lines;
    sorted.first_blank_line = list.first_blank_line;
    sorted.comment_lines = list.comment_lines;
    return sorted;
}

class ListReading : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path_); }

    Sorted read_in_pieces(const std::string& bytes, std::size_t piece_bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
        std::string error;
        std::unique_ptr<ListReader> reader = ListReader::open(path_, error, piece_bytes);
        EXPECT_TRUE(reader) << error;
        Sorted sorted;
        LineTally tally;
        std::size_t expected_number = 1;
        ListReader::Step step = ListReader::Step::more;
        // Every piece is at least a byte: the loop ends.
        for (std::size_t reads = 0; step == ListReader::Step::more && reads <= bytes.size() + 2;
             ++reads)
            step = reader->read([&](std::size_t number, std::string_view text) {
                EXPECT_EQ(number, expected_number++);
                const ListLine line = sort_list_line(text);
                tally.count(line.kind, number);
                if (line.kind == ListLine::Kind::address)
                    sorted.addresses.emplace_back(number, line.text);
                else if (line.kind == ListLine::Kind::invalid)
                    sorted.invalid.emplace_back(number, line.problem, line.text);
            });
        EXPECT_NE(step, ListReader::Step::more) << "the input never ended";
        if (step == ListReader::Step::problem) {
            EXPECT_EQ(reader->read([](std::size_t, std::string_view) {}),
                      ListReader::Step::problem);
            Sorted failed;
            failed.problem = reader->problem();
            return failed;
        }
        EXPECT_EQ(reader->read([](std::size_t, std::string_view) {}), ListReader::Step::ended);
        sorted.blank_lines = tally.blank_lines;
        sorted.first_blank_line = tally.first_blank_line;
        sorted.comment_lines = tally.comment_lines;
        return sorted;
    }

private:
    std::string path_ = (std::filesystem::temp_directory_path() /
                         ("kestrova-list-reader-" + std::to_string(::getpid())))
                            .string();
};

std::string utf16(std::u16string_view text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

TEST_F(ListReading, PiecesGiveWhatTheWholeInputGives) {
    using namespace std::string_literals;
    const std::u16string wide = u"1.2.3.4:80\r\n# 代理 \U0001F600 list\r\n\r\nnot one\n5.6.7.8:1";
    const std::string cases[] = {
        "",
        "a:1\nb:2\n",
        "  1.2.3.4:80 \t\r\n\r\n# comment\r\nx y\r\n5.6.7.8:8080",
        "\xEF\xBB\xBF"
        "a:1\n\xEF\xBB\xBF"
        "b:2\n",
        "\xEF\xBB",
        utf16(wide, false),
        utf16(wide, true),
        utf16(u"a:1\nb:2", false) + "\x33", // an odd last byte
        utf16(u"a:1\n\xD83D", true),        // a high surrogate left alone at the end
        utf16(u"a:1\nb:2", false) + "\0\0c\0"s,
        // A lead byte takes the next byte with it, even an LF or a CR.
        "\xB0\nx:1\nb:2\n",
        "\xB0\r\nx:1\n",
        "a:1\n\xB0",
        "a:1\n\0\0\0"s,
        "a:1\nb:2\0\0"s,
        "a:1\n\0b:2\n"s,
        "a:1\nb\x07:2\nc:3\n",
        "a:1\rb:2\n",
        "a:1\nb:2\r",
        "\n\n\n",
    };
    for (const std::string& bytes : cases) {
        const Sorted whole = read_whole(bytes);
        for (std::size_t piece : {1, 2, 3, 5, 64 * 1024}) {
            SCOPED_TRACE(::testing::PrintToString(bytes) + " in pieces of " +
                         std::to_string(piece));
            EXPECT_EQ(read_in_pieces(bytes, piece), whole);
        }
    }
}

// A line longer than any address can be is cut, not held whole, and is
// invalid as it is when read whole; the lines after it are read as usual.
TEST_F(ListReading, AnOverlongLineIsInvalidAndReadingGoesOn) {
    const std::string bytes =
        "a:1\nsocks5://u:" + std::string(AddressTable::longest + 100, 'p') + "@h:1\nb:2\n";
    const Sorted whole = read_whole(bytes);
    ASSERT_EQ(whole.invalid.size(), 1u);
    EXPECT_EQ(std::get<1>(whole.invalid[0]), AddressProblem::bad_credentials);
    EXPECT_EQ(read_in_pieces(bytes, 64 * 1024), whole);
}

TEST_F(ListReading, AFolderOrAMissingFileCannotBeRead) {
    std::string error;
    EXPECT_FALSE(ListReader::open(std::filesystem::temp_directory_path().string(), error));
    EXPECT_TRUE(error.starts_with("cannot read ")) << error;
    EXPECT_TRUE(error.ends_with(": is a folder")) << error;
    EXPECT_FALSE(ListReader::open("/no/such/list.txt", error));
    EXPECT_EQ(error, "cannot read /no/such/list.txt: No such file or directory");
}

// A reader that waits for input (a pipe nothing writes to yet) wakes up
// cancelled, and reads again once uncancelled.
TEST_F(ListReading, CancelWakesAReaderThatWaitsForInput) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    std::string error;
    std::unique_ptr<ListReader> reader = ListReader::open("-", error);
    ASSERT_TRUE(reader) << error;
    EXPECT_FALSE(reader->regular_file());
    std::vector<std::string> lines;
    auto keep = [&](std::size_t, std::string_view text) { lines.emplace_back(text); };

    std::thread canceller([&] { reader->cancel(); });
    EXPECT_EQ(reader->read(keep), ListReader::Step::cancelled);
    canceller.join();
    reader->uncancel();
    ASSERT_EQ(::write(ends[1], "a:1\n", 4), 4);
    ::close(ends[1]);
    ListReader::Step step = ListReader::Step::more;
    for (int i = 0; i < 10 && step == ListReader::Step::more; ++i)
        step = reader->read(keep);
    EXPECT_EQ(step, ListReader::Step::ended);
    EXPECT_EQ(lines, std::vector<std::string>{"a:1"});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(ends[0]);
}

} // namespace
} // namespace kestrova::cli
