// The activity log's line store: lines, positions and edits anywhere.
#include "shell/text_lines.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrova::shell {
namespace {

// Collects every line through line(i). An empty store already counts one line, so the result is
// never empty.
std::vector<std::u16string> lines_of(const TextLines& lines) {
    std::vector<std::u16string> all;
    for (std::size_t i = 0; i < lines.line_count(); ++i)
        all.emplace_back(lines.line(i));
    return all;
}

// Every edit leaves the store as if the resulting text had been appended at
// once: same lines, same starts.
void expect_consistent(const TextLines& lines) {
    // Rebuilds a store from the whole text with a single append. The edited store must match it
    // line for line and start for start.
    TextLines fresh;
    fresh.append(lines.view());
    ASSERT_EQ(lines_of(lines), lines_of(fresh));
    for (std::size_t i = 0; i < lines.line_count(); ++i)
        EXPECT_EQ(lines.line_start(i), fresh.line_start(i)) << i;
}

TEST(TextLines, SplitsAtLineBreaksOnly) {
    TextLines lines;
    EXPECT_EQ(lines.line_count(), 1u);
    EXPECT_EQ(lines.size(), 0u);
    lines.append(u"first\n\nthird\rstill third\n");
    EXPECT_EQ(lines_of(lines),
              (std::vector<std::u16string>{u"first", u"", u"third\rstill third", u""}));
    EXPECT_EQ(lines.line_of(0), 0u);
    EXPECT_EQ(lines.line_of(5), 0u); // the '\n' belongs to its line
    EXPECT_EQ(lines.line_of(6), 1u);
    EXPECT_EQ(lines.line_of(lines.size()), 3u);
    EXPECT_EQ(lines.text(6, 6), u"\nthird");
    EXPECT_EQ(lines.text(30, 5), u"");
}

// Each edit erases and then inserts at the same position, and positions and counts past the end
// are clipped. For example, "replace across lines" erases 6 characters from 1 ("b\ncd\ne") to
// leave "af", then inserts "Z\nY" at 1 to give "aZ\nYf".
TEST(TextLines, EditsAnywhereKeepLinesAndStarts) {
    struct Edit {
        const char* what;
        std::size_t pos;
        std::size_t erase;
        std::u16string insert;
        std::u16string result;
    };
    const std::u16string start = u"ab\ncd\nef";
    const Edit edits[] = {
        {"insert a break inside a line", 1, 0, u"\n", u"a\nb\ncd\nef"},
        {"insert lines at the start", 0, 0, u"x\ny\n", u"x\ny\nab\ncd\nef"},
        {"append past the end", 99, 0, u"\ngh", u"ab\ncd\nef\ngh"},
        {"join two lines", 2, 1, u"", u"abcd\nef"},
        {"remove whole lines", 3, 3, u"", u"ab\nef"},
        {"replace across lines", 1, 6, u"Z\nY", u"aZ\nYf"},
        {"remove everything", 0, 99, u"", u""},
        {"remove nothing at the end", 8, 5, u"", u"ab\ncd\nef"},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        TextLines lines;
        lines.append(start);
        lines.erase(edit.pos, edit.erase);
        lines.insert(edit.pos, edit.insert);
        EXPECT_EQ(lines.view(), edit.result);
        expect_consistent(lines);
    }
}

// Memory is counted exactly: two bytes per UTF-16 character, plus one size_t start per line. 10000
// appends of a line ending in '\n' give 10001 lines. After clear, one empty line remains, holding
// its single start.
TEST(TextLines, ManyAppendsCostTheirCharactersAndOneOffsetEach) {
    TextLines lines;
    const std::u16string line = u"[2026-01-01 00:00:00]IP代理 [10.0.0.1:8080] 不可用\n";
    for (int i = 0; i < 10000; ++i)
        lines.append(line);
    EXPECT_EQ(lines.line_count(), 10001u);
    EXPECT_EQ(lines.line(9999), line.substr(0, line.size() - 1));
    EXPECT_EQ(lines.bytes_used(), 10000 * line.size() * 2 + 10001 * sizeof(std::size_t));
    lines.clear();
    EXPECT_EQ(lines.line_count(), 1u);
    EXPECT_EQ(lines.bytes_used(), sizeof(std::size_t));
}

} // namespace
} // namespace kestrova::shell
