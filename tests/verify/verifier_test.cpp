/*
 * Drives a Verifier over the in-memory window through VerifyFixture. Each test adds rows, clicks
 * start and waits for the run-finished callback, then reads the status and address columns, the
 * captions, the progress bar and the activity log. Proxies are loopback servers with scripted
 * replies, so each verdict depends only on what the reply carries. The fixed clock gives every log
 * line the same timestamp.
 */
#include "verify_fixture.h"

namespace kestrova::verify_test {
namespace {

// A single good row. The start button shows its stop caption while the run goes on and its start
// caption again after on_run_finished fires. The progress bar ends at 1 of 1, and both counters
// read zero once the run is over.
TEST_F(VerifyFixture, OneRowRunMarksLogsPurgesAndEnds) {
    std::string good = add_good_proxy();
    add_rows({good});
    make_verifier();
    verifier->click_start_button();
    EXPECT_EQ(caption(controls::start_button), gbk("停止验证"));
    ASSERT_TRUE(wait_for_runs_finished(1));

    EXPECT_EQ(window->read_cell(0, column::status), gbk("可以用"));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  gbk("[2026-01-02 03:04:05]IP代理 [") + good + gbk("] 可以用"),
                  gbk("[2026-01-02 03:04:05] - 代理验证完毕！有效代理：1 个 失效代理：0 个"),
                  gbk("[2026-01-02 03:04:05] - 失效代理已清除！共清除 0 个 失效代理"),
              }));
    EXPECT_EQ(caption(controls::start_button), gbk("开始验证"));
    EXPECT_EQ(caption(controls::proxy_frame), gbk("代理(1)"));
    EXPECT_EQ(window->progress_maximum(controls::progress_bar), 1);
    EXPECT_EQ(window->progress_position(controls::progress_bar), 1);
    EXPECT_EQ(verifier->usable_count(), 0);
    EXPECT_EQ(verifier->unusable_count(), 0);
}

// Sixteen rows in one run. Only the three whose body holds the marker as UTF-8 bytes are usable,
// whatever the status code, so the 403 one counts. A GBK marker, a shifted marker, a NUL before
// the marker, stalled, dripping or endless replies and bad addresses all fail.
TEST_F(VerifyFixture, VerdictsOnGoodAndHostileProxies) {
    std::string marker_gbk_page = "<html>" + gbk("百度一下") + "</html>";
    // The marker's GBK bytes shifted by one: they begin on a second byte.
    std::string shifted = "\x81" + gbk("百度一下");
    struct Case {
        const char* name;
        std::string address;
        bool usable;
    };
    std::vector<Case> cases = {
        {"good", add_good_proxy(), true},
        {"good slow", add_good_proxy(300ms), true},
        {"no marker", add_proxy(proxy_answering(Reply::text("<html>hello</html>"))), false},
        {"gbk page", add_proxy(proxy_answering(Reply::text(marker_gbk_page))), false},
        {"marker on second byte", add_proxy(proxy_answering(Reply::text(shifted))), false},
        {"nul before marker",
         add_proxy(proxy_answering(Reply::text(std::string("ok\0", 3) + probe_page()))), false},
        {"403 with marker", add_proxy(proxy_answering(Reply::text(probe_page(), 403))), true},
        {"empty 200", add_proxy(proxy_answering(Reply::text(""))), false},
        {"never answers", add_proxy(proxy_answering(Reply::hang())), false},
        {"drips", add_proxy(proxy_answering(Reply::drip(200ms))), false},
        {"garbage", add_proxy(proxy_answering(Reply::garbage())), false},
        {"endless", add_proxy(proxy_answering(Reply::endless("no marker here "))), false},
        {"closes", add_proxy(proxy_answering(Reply::close())), false},
        {"refused", "127.0.0.1:" + std::to_string(test_support::unused_port()), false},
        {"not an address", "not a proxy", false},
        {"empty", "", false},
    };
    for (const Case& c : cases)
        add_rows({c.address});
    // A value of 1000 in the box gives one second per phase, which stops the hanging and dripping
    // proxies from stretching the run.
    window->set_box_text(controls::timeout_box, "1000");
    make_verifier();
    auto start = std::chrono::steady_clock::now();
    verifier->click_start_button();
    // The 30 s wait is longer than the 12 s bound below, so a run that is merely slow fails the
    // bound check rather than this wait.
    ASSERT_TRUE(wait_for_runs_finished(1, 30s));
    // Every request is bounded: 1 s per phase, 4 s in all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);

    // Verdicts are keyed by address, so every case needs a distinct address. verdicts.at throws
    // for a row that reported no result.
    std::map<std::string, bool> verdicts;
    for (const ProbeResult& result : results())
        verdicts[result.address] = result.usable();
    for (const Case& c : cases)
        EXPECT_EQ(verdicts.at(c.address), c.usable) << c.name;

    // The unusable rows are gone, the usable ones renumbered in order.
    std::vector<std::string> kept;
    for (const Case& c : cases)
        if (c.usable)
            kept.push_back(c.address);
    EXPECT_EQ(column_texts(column::address), kept);
    // The three usable rows survive the purge and are numbered 1 to 3 in list order.
    EXPECT_EQ(column_texts(column::number), (std::vector<std::string>{"1", "2", "3"}));
    std::vector<std::string> lines = log_lines();
    // The summary counts 3 usable and 13 unusable, and the purge line removes the same 13.
    EXPECT_EQ(lines[lines.size() - 2],
              gbk("[2026-01-02 03:04:05] - 代理验证完毕！有效代理：3 个 失效代理：13 个"));
    EXPECT_EQ(lines.back(), gbk("[2026-01-02 03:04:05] - 失效代理已清除！共清除 13 个 失效代理"));
    EXPECT_EQ(caption(controls::proxy_frame), gbk("代理(3)"));
}

// An empty address is judged unusable without any connection: the loop accepts none, and its
// result has requested set to false.
TEST_F(VerifyFixture, EmptyAddressSendsNoRequest) {
    add_rows({""});
    VerifierOptions options;
    options.check_probe_page = false; // its own direct request would count
    make_verifier(std::move(options));
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1));
    ASSERT_EQ(results().size(), 1u);
    EXPECT_FALSE(results()[0].requested);
    EXPECT_EQ(loop.connections_accepted(), 0u);
    EXPECT_EQ(log_lines()[0], gbk("[2026-01-02 03:04:05]IP代理 [] 不可用"));
}

// With no rows the run ends without probing. The log holds only the summary with zero counts and
// the purge line, and the frame shows a count of 0.
TEST_F(VerifyFixture, EmptyListEndsAtOnce) {
    make_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1, 5s));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  gbk("[2026-01-02 03:04:05] - 代理验证完毕！有效代理：0 个 失效代理：0 个"),
                  gbk("[2026-01-02 03:04:05] - 失效代理已清除！共清除 0 个 失效代理"),
              }));
    EXPECT_EQ(caption(controls::start_button), gbk("开始验证"));
    EXPECT_EQ(caption(controls::proxy_frame), gbk("代理(0)"));
}

TEST_F(VerifyFixture, LargeUtf8PageWithTheMarkerAtItsEnd) {
    // Far beyond the request's default body cap: the probe keeps no body.
    std::string page(64 << 20, 'a');
    // 64 << 20 is 67,108,864 bytes of padding ahead of the marker, so the verdict needs the whole
    // stream scanned without keeping it.
    page += probe_page();
    add_rows({add_proxy(proxy_answering(Reply::text(page)))});
    // A value of 10000 gives 10 s per phase, enough time to stream the large body over loopback.
    window->set_box_text(controls::timeout_box, "10000");
    make_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1, 60s));
    EXPECT_TRUE(results().at(0).usable());
}

// A probe page that is down for the whole run: the window blames and purges
// no proxy, logs each row as untested with the reason and says how many.
TEST_F(VerifyFixture, APageDownForTheWholeRunPurgesNothing) {
    const Reply down = Reply::text("<p>Service Unavailable</p>", 503);
    probe_page_url =
        "http://127.0.0.1:" +
        std::to_string(loop.listen("127.0.0.1", 0, [down](const auto&) { return down; })) + "/";
    const std::string first = add_proxy(proxy_answering(down)),
                      second = add_proxy(proxy_answering(down));
    add_rows({first, second});
    window->write_cell(1, column::status, gbk("可以用")); // from an earlier run
    VerifierOptions options;
    // The probe page and both proxies answer 503 without the marker. Zero patience for an unseen
    // page keeps the run within the usual wait.
    options.unseen_page_patience = 0ms;
    make_verifier(std::move(options));
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(column_texts(column::address), (std::vector<std::string>{first, second}));
    // Untested rows keep their status cells: row 0 stays empty and row 1 keeps the earlier status.
    EXPECT_EQ(column_texts(column::status), (std::vector<std::string>{"", gbk("可以用")}));
    const std::vector<std::string> lines = log_lines();
    // Six lines: the note about the page, one untested line per row, and the three closing lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(
        lines[0].starts_with(gbk("[2026-01-02 03:04:05] - 注意：本机无法直接打开验证页面 ") +
                             probe_page_url + gbk("（the answer was HTTP 503）")))
        << lines[0];
    // Exactly one untested line names the first proxy. The order of the two row lines is not
    // checked.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   gbk("[2026-01-02 03:04:05]IP代理 [") + first + gbk("] 未验证：验证页面无应答")),
        1);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{
                  gbk("[2026-01-02 03:04:05] - 代理验证完毕！有效代理：0 个 失效代理：0 个"),
                  gbk("[2026-01-02 03:04:05] - 未验证代理：2 个（验证页面无应答，未清除）"),
                  gbk("[2026-01-02 03:04:05] - 失效代理已清除！共清除 0 个 失效代理"),
              }));
}

} // namespace
} // namespace kestrova::verify_test
