// Adding, clearing, removing duplicates and renumbering on the in-memory
// window, with messages let through after every row so an injected click can
// land between any two rows.
#include "list_test_support.h"
#include "port/control_names.h"
#include "proxylist/list_editing.h"
#include "support/memory_window_port.h"
#include "text/codepage.h"

#include <gtest/gtest.h>
#include <thread>

namespace kestrova::proxylist {
namespace {

using testing::numbers_of;
using testing::Row;
using testing::rows_of;
using text::gbk;

// With every_row, messages are let through once per row handled (1000 times for 1000 added lines),
// so the count given to click_at_message picks the row after which the click lands.
constexpr Pacing every_row = Pacing::every_row();

/// A window that counts reads, writes and removals of rows that do not exist.
class WatchedWindow : public test_support::MemoryWindowPort {
public:
    // Each override checks the row against row_count() before passing the call on, so an access to
    // a row that a click has already removed is counted.
    std::string read_cell(std::size_t row, int column) override {
        note(row);
        return test_support::MemoryWindowPort::read_cell(row, column);
    }
    void write_cell(std::size_t row, int column, std::string_view text) override {
        note(row);
        test_support::MemoryWindowPort::write_cell(row, column, text);
    }
    void remove_row(std::size_t row) override {
        note(row);
        test_support::MemoryWindowPort::remove_row(row);
    }
    int missing_rows_touched = 0;

private:
    void note(std::size_t row) {
        // On an emptied window every index is missing, so any access after clear_list counts.
        if (row >= row_count())
            ++missing_rows_touched;
    }
};

class ListEditing : public ::testing::Test {
protected:
    void add(const std::string& box) {
        window.set_box_text(port::controls::proxy_input, box);
        add_to_list(window, every_row);
    }
    // Only the address cell of each new row is written, without the trimming and numbering that
    // add_to_list does, so addresses keep their blanks exactly as given.
    void add_rows(const std::vector<std::string>& addresses) {
        for (const std::string& address : addresses)
            window.write_cell(window.append_row(), port::column::address, address);
    }
    /// Runs `click` once, at the `nth` (1-based) time messages are let through.
    void click_at_message(std::size_t nth, std::function<void()> click) {
        // The count sits behind a shared pointer, so every copy of the hook counts on one number.
        // The hook stays set after it fires, but click runs only when the count equals nth, so it
        // runs once.
        auto seen = std::make_shared<std::size_t>(0);
        window.set_message_hook([seen, nth, click] {
            if (++*seen == nth)
                click();
        });
    }
    std::string caption() { return window.caption(port::controls::proxy_frame); }

    WatchedWindow window;
};

struct AddCase {
    const char* name;
    std::string box;
    std::vector<std::string> addresses;
};

class AddToList : public ListEditing, public ::testing::WithParamInterface<AddCase> {};

// Each expected row has its 1-based line position as its number and an empty status. The box must
// end empty, and the caption must be proxy_count_caption of the row count.
TEST_P(AddToList, MakesOneNumberedRowPerLineAndEmptiesTheBox) {
    add(GetParam().box);
    std::vector<Row> expected;
    for (std::size_t i = 0; i < GetParam().addresses.size(); ++i)
        expected.push_back({std::to_string(i + 1), GetParam().addresses[i], ""});
    EXPECT_EQ(rows_of(window), expected);
    EXPECT_EQ(caption(), proxy_count_caption(expected.size()));
    EXPECT_EQ(window.box_text(port::controls::proxy_input), "");
}

// A final CR LF adds no empty row, but a box holding only CR LF gives one empty row and an empty
// box gives none. Spaces and tabs are trimmed from both ends while inner blanks stay, and a line
// of blanks only becomes an empty row.
INSTANTIATE_TEST_SUITE_P(
    Lines, AddToList,
    ::testing::Values(
        AddCase{"ThreeLinesAndAFinalCrLf",
                "1.1.1.1:80\r\n2.2.2.2:81\r\n3.3.3.3:82\r\n",
                {"1.1.1.1:80", "2.2.2.2:81", "3.3.3.3:82"}},
        AddCase{"NoFinalCrLf", "1.1.1.1:80\r\n2.2.2.2:81", {"1.1.1.1:80", "2.2.2.2:81"}},
        AddCase{"OnlyCrLf", "\r\n", {""}}, AddCase{"EmptyBox", "", {}},
        AddCase{"EmptyLineInTheMiddle", "a:1\r\n\r\nb:2", {"a:1", "", "b:2"}},
        AddCase{"BlanksAroundAreTrimmed",
                " 1.1.1.1:80 \r\n\t2.2.2.2:81\t \r\n \t \r\na b",
                {"1.1.1.1:80", "2.2.2.2:81", "", "a b"}},
        // 0xB0 0x20 is one character: its second byte is no blank.
        AddCase{"OnlyBlanksThatBeginACharacter", "x\xB0 \r\n\xB0\xA1 ", {"x\xB0 ", "\xB0\xA1"}},
        AddCase{"LoneCrAndLfAreText", "a\rb\nc\r\nd", {"a\rb\nc", "d"}},
        // 0xB0 0x0D is one character, so the CR LF after 0xB0 is no line end.
        AddCase{"SeparatorOnlyAtACharacterBoundary",
                "\xB0\r\nx\r\n\xB0\xA1\r\ny",
                {"\xB0\r\nx", "\xB0\xA1", "y"}}),
    [](const auto& info) { return info.param.name; });

// Numbers restart at 1 with each add, so the second add's rows read 1 and 2 after 1 to 5, while
// the caption counts all 7 rows.
TEST_F(ListEditing, AddedRowsFollowTheListAndNumberFromOneAgain) {
    add("a:1\r\nb:2\r\nc:3\r\nd:4\r\ne:5");
    add("f:6\r\ng:7\r\n");
    EXPECT_EQ(numbers_of(window), (std::vector<std::string>{"1", "2", "3", "4", "5", "1", "2"}));
    EXPECT_EQ(window.read_cell(6, port::column::address), "g:7");
    EXPECT_EQ(caption(), gbk("代理(7)"));
}

// A blank after an address does not make another proxy.
TEST_F(ListEditing, AnAddressWithBlanksAroundIsADuplicateOfTheSameAddress) {
    // add_to_list trims all three lines to the same address before duplicates are compared, so two
    // rows go. Rows written untrimmed through add_rows stay apart, as the BlankAddedAfter case
    // shows.
    add("1.1.1.1:80\r\n1.1.1.1:80 \r\n\t1.1.1.1:80");
    remove_duplicates(window, every_row);
    EXPECT_EQ(rows_of(window), (std::vector<Row>{{"1", "1.1.1.1:80", ""}}));
    EXPECT_EQ(window.message_boxes(), std::vector<std::string>{gbk("共删除2个重复内容！")});
}

TEST_F(ListEditing, AnEmptyBoxStillRewritesTheCaption) {
    add_rows({"a:1", "b:2"});
    // A stale count of 9 is set first, which proves that add rewrites the caption from the row
    // count (2) even when no line is added.
    window.set_caption(port::controls::proxy_frame, gbk("代理(9)"));
    add("");
    EXPECT_EQ(caption(), gbk("代理(2)"));
    EXPECT_EQ(window.row_count(), 2u);
}

TEST_F(ListEditing, ClearingEmptiesTheListOnly) {
    add("a:1\r\nb:2");
    window.set_box_text(port::controls::proxy_input, "c:3");
    window.append_to_box(port::controls::activity_log, "entry\r\n");
    clear_list(window);
    EXPECT_EQ(window.row_count(), 0u);
    EXPECT_EQ(caption(), gbk("代理(0)"));
    EXPECT_EQ(window.box_text(port::controls::proxy_input), "c:3");
    EXPECT_EQ(window.box_text(port::controls::activity_log), "entry\r\n");
}

struct DuplicateCase {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::string> kept;
    const char* report; // UTF-8
};

class RemoveDuplicates : public ListEditing, public ::testing::WithParamInterface<DuplicateCase> {};

// Kept addresses stay in first-seen order and are renumbered 1 to n. Exactly one message box
// reports the outcome, even for an empty list.
TEST_P(RemoveDuplicates, KeepsTheFirstOfEqualAddressesAndRenumbers) {
    add_rows(GetParam().addresses);
    remove_duplicates(window, every_row);
    EXPECT_EQ(testing::addresses_of(window), GetParam().kept);
    std::vector<std::string> numbers;
    for (std::size_t i = 1; i <= GetParam().kept.size(); ++i)
        numbers.push_back(std::to_string(i));
    EXPECT_EQ(numbers_of(window), numbers);
    EXPECT_EQ(window.message_boxes(), std::vector<std::string>{gbk(GetParam().report)});
    EXPECT_EQ(caption(), proxy_count_caption(GetParam().kept.size()));
}

// Repeats has five rows and two distinct addresses, so 3 go. The empty address counts like any
// other, so in EmptyFirstAndLater the first empty row stays and two go. In AcrossTheJoinOfTwo, an
// address holding CR LF is compared whole and matches no neighbour.
INSTANTIATE_TEST_SUITE_P(
    WholeAddresses, RemoveDuplicates,
    ::testing::Values(
        DuplicateCase{"EmptyList", {}, {}, "没有重复的内容！"},
        DuplicateCase{
            "Repeats", {"x:1", "y:2", "x:1", "x:1", "y:2"}, {"x:1", "y:2"}, "共删除3个重复内容！"},
        // A shorter address inside a longer one is a different proxy.
        DuplicateCase{"PrefixAfterLonger",
                      {"1.1.1.1:8080", "1.1.1.1:80"},
                      {"1.1.1.1:8080", "1.1.1.1:80"},
                      "没有重复的内容！"},
        DuplicateCase{"LongerAfterPrefix",
                      {"1.1.1.1:80", "1.1.1.1:8080"},
                      {"1.1.1.1:80", "1.1.1.1:8080"},
                      "没有重复的内容！"},
        DuplicateCase{"BlankAddedAfter",
                      {"1.1.1.1:80", "1.1.1.1:80 "},
                      {"1.1.1.1:80", "1.1.1.1:80 "},
                      "没有重复的内容！"},
        DuplicateCase{"BlankAddedBefore",
                      {"1.1.1.1:80 ", "1.1.1.1:80"},
                      {"1.1.1.1:80 ", "1.1.1.1:80"},
                      "没有重复的内容！"},
        DuplicateCase{"AcrossTheJoinOfTwo",
                      {"a:1", "b:2", "1\r\nb"},
                      {"a:1", "b:2", "1\r\nb"},
                      "没有重复的内容！"},
        DuplicateCase{"CaseDiffers",
                      {"proxy.Example:80", "proxy.example:80"},
                      {"proxy.Example:80", "proxy.example:80"},
                      "没有重复的内容！"},
        DuplicateCase{
            "EmptyFirstAndLater", {"", "a:1", "", ""}, {"", "a:1"}, "共删除2个重复内容！"},
        DuplicateCase{"EmptyAfterAddresses",
                      {"a:1", "b:2", "", "b:2"},
                      {"a:1", "b:2", ""},
                      "共删除1个重复内容！"},
        // Byte for byte: code page 936 text, and a pair that differs in its
        // trail byte only.
        DuplicateCase{"CodePage936",
                      {"\xB4\xFA\xC0\xED:1", "\xB4\xFA\xC0\xED:1", "\xB4\xFA\xC0\xEE:1"},
                      {"\xB4\xFA\xC0\xED:1", "\xB4\xFA\xC0\xEE:1"},
                      "共删除1个重复内容！"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ListEditing, StatusPlaysNoPartInRemovingDuplicates) {
    add("a:1\r\n");
    std::size_t verified = window.append_row();
    window.write_cell(verified, port::column::address, "a:1");
    // The row with a status is the later copy, so it is the one removed and the kept row has an
    // empty status: only the address decides, and the first row wins.
    window.write_cell(verified, port::column::status, gbk("可以用"));
    remove_duplicates(window, every_row);
    EXPECT_EQ(rows_of(window), (std::vector<Row>{{"1", "a:1", ""}}));
}

TEST_F(ListEditing, RemovingNothingStillRenumbers) {
    add("a:1\r\nb:2");
    add("c:3\r\nd:4");
    ASSERT_EQ(numbers_of(window), (std::vector<std::string>{"1", "2", "1", "2"}));
    remove_duplicates(window, every_row);
    // Renumbering runs over the whole list even when no row goes, turning the two adds' 1, 2, 1, 2
    // into 1 to 4.
    EXPECT_EQ(numbers_of(window), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(window.message_boxes(), std::vector<std::string>{gbk("没有重复的内容！")});
}

// --- clicks that land in the middle of a long action ------------------------

TEST_F(ListEditing, AClearInTheMiddleOfAddingLeavesTheRestOfTheBatch) {
    window.set_box_text(port::controls::proxy_input, "a:1\r\nb:2\r\nc:3");
    // The first let-through comes after a:1 is written, so the clear removes it. b:2 and c:3 are
    // then appended as the only rows but keep their batch numbers 2 and 3, and the caption shows
    // 2.
    click_at_message(1, [&] { clear_list(window); });
    add_to_list(window, every_row);
    EXPECT_EQ(rows_of(window), (std::vector<Row>{{"2", "b:2", ""}, {"3", "c:3", ""}}));
    EXPECT_EQ(caption(), gbk("代理(2)"));
    // Zero shows that no read or write went to a row index the clear had removed.
    EXPECT_EQ(window.missing_rows_touched, 0);
}

// A harvest run (or the user) appending to the box during an add loses
// nothing: only the text the add took leaves the box.
TEST_F(ListEditing, LinesAppendedDuringAnAddStayInTheBox) {
    window.set_box_text(port::controls::proxy_input, "a:1\r\nb:2\r\n");
    // c:3 arrives after the add has taken its text and written a:1, so it becomes no row of this
    // add.
    click_at_message(1, [&] { window.append_to_box(port::controls::proxy_input, "c:3\r\n"); });
    add_to_list(window, every_row);
    EXPECT_EQ(rows_of(window), (std::vector<Row>{{"1", "a:1", ""}, {"2", "b:2", ""}}));
    EXPECT_EQ(window.box_text(port::controls::proxy_input), "c:3\r\n");
}

// The box is taken a slice at a time: a nested add takes what the outer one
// has not taken yet, and no line becomes two rows.
TEST_F(ListEditing, ANestedAddTakesOnlyLinesNotTakenYet) {
    std::string box;
    const std::size_t lines = add_slice_lines + 2;
    for (std::size_t i = 1; i <= lines; ++i)
        box += "10.0.0.1:" + std::to_string(i) + "\r\n";
    window.set_box_text(port::controls::proxy_input, box);
    click_at_message(1, [&] { add_to_list(window, every_row); });
    add_to_list(window, every_row);

    const std::vector<Row> rows = rows_of(window);
    ASSERT_EQ(rows.size(), lines);
    // The outer add's first row, then the nested add's two, then the rest
    // of the outer add's first slice.
    EXPECT_EQ(rows[0], (Row{"1", "10.0.0.1:1", ""}));
    EXPECT_EQ(rows[1], (Row{"1", "10.0.0.1:" + std::to_string(lines - 1), ""}));
    EXPECT_EQ(rows[2], (Row{"2", "10.0.0.1:" + std::to_string(lines), ""}));
    EXPECT_EQ(rows[3], (Row{"2", "10.0.0.1:2", ""}));
    EXPECT_EQ(rows.back(), (Row{std::to_string(add_slice_lines),
                                "10.0.0.1:" + std::to_string(add_slice_lines), ""}));
    EXPECT_EQ(caption(), gbk("代理(") + std::to_string(lines) + ")");
    EXPECT_EQ(window.box_text(port::controls::proxy_input), "");
}

// Lines appended while a long add runs stay, also when they arrive after
// several slices were taken; the add ends with the lines that were there.
TEST_F(ListEditing, LinesAppendedDuringASlicedAddStayInTheBox) {
    std::string box;
    const std::size_t lines = 3 * add_slice_lines;
    for (std::size_t i = 0; i < lines; ++i)
        box += "a:" + std::to_string(i) + "\r\n";
    window.set_box_text(port::controls::proxy_input, box + "last");
    // Let-through add_slice_lines + 5 falls inside the second slice, after the first slice has
    // left the box. The appended text starts with CR LF, which ends the unterminated "last".
    click_at_message(add_slice_lines + 5,
                     [&] { window.append_to_box(port::controls::proxy_input, "\r\nnew:1\r\n"); });
    add_to_list(window, every_row);
    // All 3 × add_slice_lines + 1 original lines become rows, numbered in one run, while new:1,
    // which arrived later, adds no row.
    EXPECT_EQ(window.row_count(), lines + 1);
    EXPECT_EQ(window.read_cell(lines, port::column::address), "last");
    EXPECT_EQ(window.read_cell(lines, port::column::number), std::to_string(lines + 1));
    // The line break that ended "last" went with it.
    EXPECT_EQ(window.box_text(port::controls::proxy_input), "new:1\r\n");
}

TEST_F(ListEditing, AClearDuringRemovingDuplicatesEndsItWithoutTouchingMissingRows) {
    add_rows({"x:1", "x:1", "y:2", "y:2", "z:3"});
    // The second let-through comes once one x:1 has been removed, as the report of 1 shows. The
    // clear then ends the loop without it touching any row that no longer exists.
    click_at_message(2, [&] { clear_list(window); });
    remove_duplicates(window, every_row);
    EXPECT_EQ(window.row_count(), 0u);
    EXPECT_EQ(window.message_boxes(), std::vector<std::string>{gbk("共删除1个重复内容！")});
    EXPECT_EQ(caption(), gbk("代理(0)"));
    EXPECT_EQ(window.missing_rows_touched, 0);
}

TEST_F(ListEditing, RowsAddedDuringRemovingDuplicatesAreExaminedToo) {
    add_rows({"a:1", "a:1", "b:2"});
    // After the first row is checked, the add appends a:1 and c:3 at the end. The loop reaches
    // them too, so two later copies of a:1 go and c:3 is renumbered 3.
    click_at_message(1, [&] {
        window.set_box_text(port::controls::proxy_input, "a:1\r\nc:3");
        add_to_list(window, every_row);
    });
    remove_duplicates(window, every_row);
    EXPECT_EQ(rows_of(window),
              (std::vector<Row>{{"1", "a:1", ""}, {"2", "b:2", ""}, {"3", "c:3", ""}}));
    EXPECT_EQ(window.message_boxes(), std::vector<std::string>{gbk("共删除2个重复内容！")});
}

TEST_F(ListEditing, RenumberingReadsTheRowCountOnce) {
    add_rows({"x:1", "y:2"});
    // Lets through: x, y (the removal loop), then the first renumbered row.
    click_at_message(3, [&] {
        window.set_box_text(port::controls::proxy_input, "p:3\r\nq:4");
        add_to_list(window, every_row);
    });
    // p:3 and q:4 get numbers 1 and 2 from their own add. Renumbering read a count of 2 before
    // they arrived, so it leaves them as they are, while the caption counts all 4.
    remove_duplicates(window, every_row);
    EXPECT_EQ(numbers_of(window), (std::vector<std::string>{"1", "2", "1", "2"}));
    EXPECT_EQ(caption(), gbk("代理(4)"));
}

TEST_F(ListEditing, WritesToRowsClearedDuringRenumberingChangeNothing) {
    add_rows({"x:1", "y:2", "z:3"});
    // The removal loop lets messages through three times, once each for x, y and z, and the fourth
    // comes after the first renumbered row. The clear lands there, so the later writes for rows 1
    // and 2 find no rows.
    click_at_message(4, [&] { clear_list(window); });
    remove_duplicates(window, every_row);
    EXPECT_EQ(window.row_count(), 0u);
    EXPECT_EQ(caption(), gbk("代理(0)"));
}

// --- pacing -------------------------------------------------------------------

TEST(MessagePacer, EveryRowOrOncePerSlice) {
    test_support::MemoryWindowPort window;
    std::string box;
    for (int i = 0; i < 1000; ++i)
        box += "a:1\r\n";
    window.set_box_text(port::controls::proxy_input, box);
    add_to_list(window, Pacing::every_row());
    EXPECT_EQ(window.messages_let_through(), 1000u);

    window.set_box_text(port::controls::proxy_input, box);
    // A one-hour slice never passes during the add, so the count stays at 1000. The rows reach
    // 2000 because this add appends after the first one.
    add_to_list(window, Pacing::slices_of(std::chrono::hours(1)));
    EXPECT_EQ(window.messages_let_through(), 1000u);
    EXPECT_EQ(window.row_count(), 2000u);
}

// It is a global so the captureless clock lambda can return it. It starts zero-initialised and is
// moved only by hand, so slice timing never depends on the real clock.
std::chrono::steady_clock::time_point pacer_test_now;

TEST(MessagePacer, LetsMessagesThroughOnceASliceHasPassed) {
    test_support::MemoryWindowPort window;
    MessagePacer pacer(
        window, Pacing::slices_of(std::chrono::milliseconds(200), [] { return pacer_test_now; }));
    // 199 ms past the pacer's starting time falls short of the 200 ms slice. At exactly 200 ms one
    // let-through happens, and a further step at the same time adds none, so the next slice is
    // counted from that let-through.
    pacer_test_now += std::chrono::milliseconds(199);
    pacer.step_done();
    EXPECT_EQ(window.messages_let_through(), 0u);
    pacer_test_now += std::chrono::milliseconds(1);
    pacer.step_done();
    pacer.step_done();
    EXPECT_EQ(window.messages_let_through(), 1u);
}

} // namespace
} // namespace kestrova::proxylist
