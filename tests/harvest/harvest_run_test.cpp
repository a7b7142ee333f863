// harvest_run on in-memory windows, with its pages on loopback servers.
#include "harvest/harvest_control_names.h"
#include "harvest/harvest_run.h"
#include "page_server.h"
#include "port/control_names.h"
#include "port/timestamp.h"
#include "support/memory_window_port.h"
#include "text/codepage.h"
#include "text/text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace kestrova;
using namespace kestrova::port;
using namespace kestrova::harvest;
using namespace kestrova::harvest_test;
using test_support::LoopbackServer;
using test_support::MemoryWindowPort;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace names = harvest::controls;

const std::string default_pattern = R"(\d+\.\d+\.\d+\.\d+\:\d+)";

/// The log entry of one page, at the fixed clock of these tests; `note`
/// (UTF-8) follows the count.
std::string entry(const std::string& address, std::size_t count, const char* note = "") {
    // Each entry is two CRLF lines in the GBK code page, holding the fixed timestamp from SetUp's
    // clock. The address and count are ASCII and appended unconverted, and `note` is converted
    // from UTF-8 like the rest.
    return text::gbk("[2026-05-01 12:00:00]探测到地址：[") + address +
           text::gbk("]\r\n共有代理数量：") + std::to_string(count) + text::gbk(note) + "\r\n";
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string all;
    // Reserving once avoids repeated growth when 100'000 copies are joined.
    all.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        all.append(text);
    return all;
}

/// A bound of `ticks` seconds a page on a clock that moves one second every
/// time it is read.
SearchLimit ticking_limit(int ticks) {
    // A shared_ptr, so every copy of the clock lambda advances the same counter. Each read adds 1s
    // and returns the new total, so a 50-second bound trips after about 50 reads, whatever the
    // real time taken.
    auto now = std::make_shared<std::chrono::nanoseconds>();
    return {std::chrono::seconds(ticks), 0s, [now] { return *now += 1s; }};
}

/// Holds a page back until the test opens it (or `limit` passes).
class Gate {
public:
    // The flag is set under the lock before notify_all. With the predicate in wait, an open() that
    // comes before wait() is not missed.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait(std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        // wait_for gives up after `limit` even if the gate never opens, so a test that fails
        // before opening does not leave server threads blocked for good.
        opened_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

/// Records what each append to the proxy input box carried, and whether the
/// activity log held anything yet at that moment.
class AppendRecorder : public MemoryWindowPort {
public:
    struct Append {
        std::string text;
        bool after_log = false;
    };
    // Each append is recorded before it is forwarded, together with whether the activity log
    // already held text. after_log false therefore means the page's log entry did not exist yet.
    void append_to_box(std::string_view control, std::string_view text) override {
        if (control == port::controls::proxy_input) {
            std::lock_guard lock(mutex_);
            appends_.push_back(
                {std::string(text), !box_text(port::controls::activity_log).empty()});
        }
        MemoryWindowPort::append_to_box(control, text);
    }
    std::vector<Append> appends() {
        std::lock_guard lock(mutex_);
        return appends_;
    }

private:
    std::mutex mutex_;
    std::vector<Append> appends_;
};

// Every line ends in CRLF, the last one included, matching how the run appends each match.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines)
        joined += line + "\r\n";
    return joined;
}

/// Waits (bounded) until `done` holds.
template <typename Fn> bool eventually(Fn done, std::chrono::seconds limit = 20s) {
    // Polls every 10ms until the limit, then checks once more, so a condition that comes true
    // right at the deadline still counts.
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
        if (done())
            return true;
    return done();
}

class HarvestRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed clock makes each log timestamp match entry(). TearDown passes an empty function
        // to restore the normal clock.
        set_clock([] { return LocalTime{2026, 5, 1, 12, 0, 0}; });
    }
    void TearDown() override { set_clock({}); }

    void set_boxes(const std::string& sources, const std::string& pattern = default_pattern) {
        harvest_window->set_box_text(names::source_list, sources);
        harvest_window->set_box_text(names::pattern, pattern);
    }
    // harvest_run returns only when the run is done, so the tests read the boxes right after it.
    // start_harvest is the one that returns early.
    void run(const std::string& sources, const std::string& pattern = default_pattern,
             const HarvestSettings& settings = {}) {
        set_boxes(sources, pattern);
        harvest_run(*main_window, *harvest_window, settings);
    }
    std::string log() { return main_window->box_text(port::controls::activity_log); }
    std::string input() { return main_window->box_text(port::controls::proxy_input); }
    int bar_maximum() { return harvest_window->progress_maximum(names::progress_bar); }
    int bar_position() { return harvest_window->progress_position(names::progress_bar); }

    std::shared_ptr<MemoryWindowPort> main_window = MemoryWindowPort::main_window();
    std::shared_ptr<MemoryWindowPort> harvest_window = std::make_shared<MemoryWindowPort>();
};

TEST_F(HarvestRun, LogsEveryPageAndAppendsEveryMatchInOrder) {
    // /list gives two matches. /twice gives the same address twice and both are kept, since
    // nothing removes duplicates. /long gives the one address whose first part has three digits.
    LoopbackServer server(pages({{"/list", Reply::text("1.2.3.4:80 x 5.6.7.8:8080")},
                                 {"/twice", Reply::text("1.2.3.4:80\r\n1.2.3.4:80\r\n")},
                                 {"/long", Reply::text("912.34.56.78:31289")}}));
    const std::string list = server.url("/list"), twice = server.url("/twice"),
                      longer = server.url("/long");

    run(list + "\r\n" + twice + "\r\n" + longer);

    // The counts are 2, 2 and 1 per page. The bar's maximum is the number of sources, and its
    // position reaches it.
    EXPECT_EQ(log(), entry(list, 2) + entry(twice, 2) + entry(longer, 1));
    EXPECT_EQ(input(), join_lines({"1.2.3.4:80", "5.6.7.8:8080", "1.2.3.4:80", "1.2.3.4:80",
                                   "912.34.56.78:31289"}));
    EXPECT_EQ(bar_maximum(), 3);
    EXPECT_EQ(bar_position(), 3);
}

TEST_F(HarvestRun, AppendsAfterWhatTheInputBoxAlreadyHolds) {
    LoopbackServer server(pages({{"/", Reply::text("1.2.3.4:80")}}));
    // What the box already holds stays; the matches follow it.
    main_window->set_box_text(port::controls::proxy_input, "typed\r\n");
    run(server.url("/"));
    EXPECT_EQ(input(), "typed\r\n1.2.3.4:80\r\n");
}

TEST_F(HarvestRun, SplitsTheSourceListAtCrLf) {
    LoopbackServer server(
        pages({{"/a", Reply::text("1.1.1.1:1")}, {"/b", Reply::text("2.2.2.2:2")}}));
    const std::string a = server.url("/a"), b = server.url("/b");
    // A trailing CRLF adds no source. An empty line between two sources is logged as an empty
    // address with count 0 and sends no request. A lone LF does not split, so "a\nb" is one source
    // that is never requested.
    struct Case {
        std::string sources;
        std::string log;
        std::size_t requests;
    } cases[] = {
        {a + "\r\n" + b + "\r\n", entry(a, 1) + entry(b, 1), 2},
        {a + "\r\n\r\n" + b, entry(a, 1) + entry("", 0) + entry(b, 1), 2},
        {a + "\n" + b, entry(a + "\n" + b, 0), 0}, // a lone LF is ordinary text
    };
    std::size_t requests_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sources);
        // The log is cleared before each case, and requests are counted as differences, because
        // the server keeps every request across cases.
        main_window->set_box_text(port::controls::activity_log, "");
        run(c.sources);
        EXPECT_EQ(log(), c.log);
        EXPECT_EQ(server.requests().size() - requests_before, c.requests);
        requests_before = server.requests().size();
    }
}

TEST_F(HarvestRun, EmptySourceListLogsNothingAndEmptiesTheBar) {
    // The bar is preset to 100/40 so the test sees the run reset both values to 0 for an empty
    // list.
    harvest_window->set_progress_maximum(names::progress_bar, 100);
    harvest_window->set_progress_position(names::progress_bar, 40);
    run("");
    EXPECT_EQ(log(), "");
    EXPECT_EQ(input(), "");
    EXPECT_EQ(bar_maximum(), 0);
    EXPECT_EQ(bar_position(), 0);
}

TEST_F(HarvestRun, PatternThatDoesNotCompileLogsZeroForEverySource) {
    LoopbackServer server(pages({{"/a", Reply::text("1.2.3.4:80 ((")}}));
    const std::string a = server.url("/a");
    // "(" does not compile, so every source is logged with 0 and no match is appended, while the
    // bar still steps once per source.
    run(a + "\r\n" + a, "(");
    EXPECT_EQ(log(), entry(a, 0) + entry(a, 0));
    EXPECT_EQ(input(), "");
    EXPECT_EQ(bar_position(), 2);
}

// A NUL byte is matched past; one inside a match shows as '?', since the
// box holds text.
TEST_F(HarvestRun, NulByteIsMatchedPast) {
    LoopbackServer server(
        pages({{"/", Reply::text(std::string("a\0b 1.2.3.4:80\0 5.6.7.8:80", 26))}}));
    run(server.url("/"), R"(a.b|\d+\.\d+\.\d+\.\d+:\d+)");
    EXPECT_EQ(log(), entry(server.url("/"), 3));
    EXPECT_EQ(input(), "a?b\r\n1.2.3.4:80\r\n5.6.7.8:80\r\n");
}

TEST_F(HarvestRun, ZeroLengthMatchIsCountedAndAddsAnEmptyLine) {
    LoopbackServer server(pages({{"/", Reply::text("ab 1.2.3.4:80")}}));
    // \d* matches the empty string at offset 0. Only that one match is counted, although digits
    // follow later in the page.
    run(server.url("/"), R"(\d*)");
    EXPECT_EQ(log(), entry(server.url("/"), 1));
    EXPECT_EQ(input(), "\r\n");
}

TEST_F(HarvestRun, PagesThatFailLogZeroAndTheRunGoesOn) {
    LoopbackServer server(pages({{"/hang", Reply::hang()},
                                 {"/cut", cut_off("1.2.3.4:80\r\n5.6.7", 1000)},
                                 {"/missing", Reply::text("no proxies here", 404)},
                                 {"/good", Reply::text("1.2.3.4:80 5.6.7.8:80")}}));
    // Nothing listens on this port, so the fetch is refused at once.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/";
    const std::string sources[] = {refused, server.url("/hang"), server.url("/cut"),
                                   server.url("/missing"), server.url("/good")};
    HarvestSettings settings;
    // A one-second idle bound keeps /hang from holding the run; the whole run must still end
    // within 10s.
    settings.fetch.idle = 1s;

    const auto start = Clock::now();
    run(sources[0] + "\r\n" + sources[1] + "\r\n" + sources[2] + "\r\n" + sources[3] + "\r\n" +
            sources[4],
        default_pattern, settings);

    EXPECT_LT(Clock::now() - start, 10s);
    // /cut delivers one whole address before the break, /missing is a 404 without addresses, and
    // /good holds two. Each failure is logged and the run moves on to the next source.
    EXPECT_EQ(log(), entry(sources[0], 0) + entry(sources[1], 0) + entry(sources[2], 1) +
                         entry(sources[3], 0) + entry(sources[4], 2));
    EXPECT_EQ(input(), join_lines({"1.2.3.4:80", "1.2.3.4:80", "5.6.7.8:80"}));
    EXPECT_EQ(bar_position(), 5);
}

// The window takes a page's body whatever its status (kestrova-cli harvest
// does not): an error answer that lists addresses gives them, without a note.
TEST_F(HarvestRun, ErrorAnswerIsMatchedLikeAnyPage) {
    // Status 410, yet both addresses are taken, and no note follows the count.
    LoopbackServer server(pages({{"/gone", Reply::text("1.2.3.4:80 5.6.7.8:80", 410)}}));
    run(server.url("/gone"));
    EXPECT_EQ(log(), entry(server.url("/gone"), 2));
    EXPECT_EQ(input(), join_lines({"1.2.3.4:80", "5.6.7.8:80"}));
}

// A page cut at the size limit, a page over its time (all its searches
// together) and a search that Boost.Regex gives up on each name their cause
// after the count; the matches found stand.
TEST_F(HarvestRun, CutPagesAreLoggedWithTheirCauseAndEveryEarlierMatchKept) {
    // "(a+)+b|c" backtracks heavily on a long run of 'a' with no 'b'. The three 'c' matches end at
    // offset 4, where the a-run starts. The 9000-a page exceeds the 50-tick bound, the 1000-a page
    // makes Boost.Regex give up as too complex, and the endless 'c' page is cut at 10'000 bytes,
    // giving 10'000 matches.
    LoopbackServer server(pages({{"/runaway", Reply::text("c cc" + std::string(9000, 'a'))},
                                 {"/complex", Reply::text("c cc" + std::string(1000, 'a'))},
                                 {"/endless", Reply::endless("c")}}));
    const std::string pattern = "(a+)+b|c";
    HarvestSettings settings;
    // The ticking clock makes the time bound deterministic instead of dependent on machine speed.
    settings.search = ticking_limit(50);
    settings.fetch.max_body = 10'000;

    run(server.url("/runaway") + "\r\n" + server.url("/complex") + "\r\n" + server.url("/endless"),
        pattern, settings);
    EXPECT_EQ(log(),
              entry(server.url("/runaway"), 3,
                    "（从字节偏移 4 起的搜索超过本页 50 秒的处理器时间上限，已停止，页面其余部分"
                    "未搜索）") +
                  entry(server.url("/complex"), 3,
                        "（从字节偏移 4 起的搜索过于复杂，已停止，页面其余部分未搜索）") +
                  entry(server.url("/endless"), 10'000,
                        "（页面超过 10000 字节 的大小上限，只读取了前 10000 字节）"));
    // 3 + 3 + 10'000 matches, every one of them "c", are all kept.
    EXPECT_EQ(input(), repeated("c\r\n", 3 + 3 + 10'000));
    EXPECT_EQ(bar_position(), 3);
}

// Matches reach the input box in pieces of whole lines while the page is
// still being matched (before its log entry), not all at its end.
TEST_F(HarvestRun, MatchesAreAppendedInPiecesWhileThePageIsMatched) {
    // 100'000 × 11 bytes make a page of about 1.1 MB, enough to need several appends.
    const std::size_t many = 100'000;
    LoopbackServer server(pages({{"/", Reply::text(repeated("1.2.3.4:80 ", many))}}));
    auto recorder = std::make_shared<AppendRecorder>();
    harvest_window->set_box_text(names::source_list, server.url("/"));
    harvest_window->set_box_text(names::pattern, default_pattern);

    // The recorder stands in for the main window, so every append to the input box passes through
    // it.
    harvest_run(*recorder, *harvest_window);

    const std::vector<AppendRecorder::Append> appends = recorder->appends();
    ASSERT_GT(appends.size(), 2u);
    // The first piece arrives before the page's log entry exists, so matches are appended while
    // the page is still being searched.
    EXPECT_FALSE(appends.front().after_log);
    std::string all;
    for (const AppendRecorder::Append& append : appends) {
        // Each piece is at most 80 KiB (81'920 bytes) and ends on a whole match line, so no match
        // is split across two appends.
        EXPECT_LE(append.text.size(), std::size_t{80} << 10);
        EXPECT_TRUE(append.text.ends_with("1.2.3.4:80\r\n"));
        all += append.text;
    }
    // Joined in order, the pieces give every match once, with none lost or repeated between them.
    EXPECT_EQ(all, repeated("1.2.3.4:80\r\n", many));
    EXPECT_EQ(recorder->box_text(port::controls::activity_log), entry(server.url("/"), many));
}

// start_harvest returns while its page is still held back by the server.
TEST_F(HarvestRun, StartReturnsAtOnceAndTheRunKeepsItsWindows) {
    // The gate holds the page until start_harvest has returned, so the empty log at return shows
    // that start_harvest did not wait for the page.
    auto gate = std::make_shared<Gate>();
    LoopbackServer server([gate](const test_support::ReceivedRequest&) {
        gate->wait();
        return Reply::text("1.2.3.4:80");
    });
    set_boxes(server.url("/"));
    std::weak_ptr<MemoryWindowPort> harvest_alive = harvest_window;

    const bool started = start_harvest(main_window, harvest_window);
    const std::string log_at_return = log();
    // The test drops its own reference before opening the gate. The run must keep its own share of
    // the harvest window to finish, and release it afterwards, which the weak_ptr sees expire.
    harvest_window.reset();
    gate->open();

    ASSERT_TRUE(started);
    EXPECT_EQ(log_at_return, "");
    EXPECT_TRUE(eventually([&] { return log() == entry(server.url("/"), 1); })) << log();
    EXPECT_TRUE(eventually([&] { return harvest_alive.expired(); }));
    EXPECT_EQ(input(), "1.2.3.4:80\r\n");
}

TEST_F(HarvestRun, TwoRunsAtOnceBothDriveTheSameBar) {
    // No page is served until both runs have started.
    auto gate = std::make_shared<Gate>();
    LoopbackServer server([gate](const test_support::ReceivedRequest& request) {
        gate->wait();
        const std::string i = request.target.substr(1);
        return Reply::text("10.0.0." + i + ":80 10.0.1." + i + ":80");
    });
    auto url = [&](int i) { return server.url("/" + std::to_string(i)); };

    set_boxes(url(1) + "\r\n" + url(2) + "\r\n" + url(3));
    const bool first = start_harvest(main_window, harvest_window);
    // Waiting for the first run to set its maximum of 3 before the boxes are changed ensures that
    // run has read its own source list, not the second one.
    const bool first_set_its_bar = eventually([&] { return bar_maximum() == 3; });
    set_boxes(url(4) + "\r\n" + url(5));
    const bool second = start_harvest(main_window, harvest_window);
    const bool second_set_its_bar = eventually([&] { return bar_maximum() == 2; });
    gate->open();
    ASSERT_TRUE(first && first_set_its_bar && second && second_set_its_bar);

    // Five entries of two lines each. The runs finish in any order, so lines are paired back into
    // entries and both lists are sorted before comparing.
    ASSERT_TRUE(eventually([&] { return text::split(log(), "\r\n").size() == 10; })) << log();
    std::vector<std::string> entries = text::split(log(), "\r\n");
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i)
        expected.push_back(entry(url(i), 2));
    std::vector<std::string> logged;
    for (std::size_t i = 0; i < entries.size(); i += 2)
        logged.push_back(entries[i] + "\r\n" + entries[i + 1] + "\r\n");
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);

    ASSERT_TRUE(eventually([&] { return text::split(input(), "\r\n").size() == 10; }));
    // Ten addresses arrive in whatever order the runs interleave, so they are compared as sorted
    // sets.
    std::vector<std::string> lines = text::split(input(), "\r\n");
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected_lines;
    for (int i = 1; i <= 5; ++i) {
        expected_lines.push_back("10.0.0." + std::to_string(i) + ":80");
        expected_lines.push_back("10.0.1." + std::to_string(i) + ":80");
    }
    std::sort(expected_lines.begin(), expected_lines.end());
    EXPECT_EQ(lines, expected_lines);
    // The second run set the maximum to its own count; both runs stepped.
    EXPECT_TRUE(eventually([&] { return bar_position() == 2; }));
    EXPECT_EQ(bar_maximum(), 2);
}

} // namespace
