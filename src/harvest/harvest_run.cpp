#include "harvest/harvest_run.h"

#include "harvest/harvest_control_names.h"
#include "port/activity_log.h"
#include "port/control_names.h"
#include "text/codepage.h"
#include "text/text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova::harvest {

namespace {

namespace names = harvest::controls;

/// Matches are appended in pieces of about this size, each a run of whole
/// lines, so a page with a million matches costs few trips to the UI thread
/// and no page's matches are ever held all at once.
constexpr std::size_t append_piece_size = std::size_t{64} << 10;

/// Gathers match lines (match + CR LF) and appends them to the proxy input
/// box a piece at a time.
class MatchLines {
public:
    explicit MatchLines(port::WindowPort& main_window) : main_window_(main_window) {
        piece_.reserve(append_piece_size);
    }
    void add(std::string_view match) {
        const std::size_t start = piece_.size();
        piece_.append(match).append(text::crlf);
        // The box holds text, which ends at its first NUL: a NUL would lose
        // the rest of the piece. It shows as '?', like a character the code
        // page cannot hold.
        std::replace(piece_.begin() + static_cast<std::ptrdiff_t>(start), piece_.end(), '\0', '?');
        if (piece_.size() >= append_piece_size)
            flush();
    }
    void flush() {
        if (piece_.empty())
            return;
        main_window_.append_to_box(port::controls::proxy_input, piece_);
        piece_.clear();
    }

private:
    port::WindowPort& main_window_;
    std::string piece_;
};

std::string number(std::int64_t value) {
    return text::int_to_text(value);
}

std::string duration_text(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0)
        return number(time.count() / 1000) + text::gbk(" 秒");
    return number(time.count()) + text::gbk(" 毫秒");
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (bytes != 0 && bytes % mebibyte == 0)
        return number(static_cast<std::int64_t>(bytes / mebibyte)) + " MiB";
    return number(static_cast<std::int64_t>(bytes)) + text::gbk(" 字节");
}

/// Said after the count when the page was longer than the fetch takes.
std::string size_note(std::size_t max_body) {
    const std::string size = size_text(max_body);
    return text::gbk("（页面超过 ") + size + text::gbk(" 的大小上限，只读取了前 ") + size +
           text::gbk("）");
}

/// Said after the count when the page's matching was stopped.
std::string stop_note(const MatchSummary& summary) {
    const std::string why = summary.end == MatchEnd::out_of_time
                                ? text::gbk("超过本页 ") + duration_text(summary.time_allowed) +
                                      text::gbk("的处理器时间上限")
                                : text::gbk("过于复杂");
    return text::gbk("（从字节偏移 ") + number(static_cast<std::int64_t>(summary.stopped_at)) +
           text::gbk(" 起的搜索") + why + text::gbk("，已停止，页面其余部分未搜索）");
}

std::string log_entry(std::string_view address, const MatchSummary& summary,
                      const FetchReport& fetched, const FetchSettings& settings) {
    static const std::string probed = text::gbk("探测到地址：[");
    static const std::string found = text::gbk("]\r\n共有代理数量：");
    std::string entry = probed;
    entry.append(address).append(found).append(number(static_cast<std::int64_t>(summary.count)));
    if (fetched.over_size)
        entry.append(size_note(settings.max_body));
    if (summary.stopped())
        entry.append(stop_note(summary));
    return entry;
}

void harvest_source(port::WindowPort& main_window, port::WindowPort& harvest_window,
                    const std::string& address, const std::string& pattern,
                    const HarvestSettings& settings) {
    FetchReport fetched;
    const std::string body = fetch_page(address, settings.fetch, &fetched);
    MatchLines lines(main_window);
    const MatchSummary summary = for_each_match(
        pattern, body, [&lines](std::string_view match) { lines.add(match); }, settings.search);
    // Full pieces went out while matching; the entry comes before the rest,
    // so a page of ordinary size shows its entry first.
    port::log_line(main_window, log_entry(address, summary, fetched, settings.fetch));
    lines.flush();
    // One indivisible step, so two runs at once never lose each other's steps.
    harvest_window.step_progress(names::progress_bar, 1);
}

} // namespace

void harvest_run(port::WindowPort& main_window, port::WindowPort& harvest_window,
                 const HarvestSettings& settings) {
    const std::vector<std::string> sources =
        text::split(harvest_window.box_text(names::source_list), text::crlf);
    const std::string pattern = harvest_window.box_text(names::pattern);
    const auto source_count = static_cast<int>(std::min<std::size_t>(sources.size(), INT_MAX));
    harvest_window.set_progress_maximum(names::progress_bar, source_count);
    harvest_window.set_progress_position(names::progress_bar, 0);
    for (const std::string& address : sources)
        harvest_source(main_window, harvest_window, address, pattern, settings);
}

bool start_harvest(std::shared_ptr<port::WindowPort> main_window,
                   std::shared_ptr<port::WindowPort> harvest_window, HarvestSettings settings) {
    if (!main_window || !harvest_window)
        return false;
    try {
        std::thread([main_window, harvest_window, settings] {
            try {
                harvest_run(*main_window, *harvest_window, settings);
            } catch (...) {
                // Out of memory on a giant page: the run ends, the process lives.
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace kestrova::harvest
