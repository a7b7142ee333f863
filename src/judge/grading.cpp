/*
 * Fetches a judge's answer with one size-capped request and turns it into either a JudgeView or an
 * error text. own_address fetches directly to learn this machine's address. grade_through fetches
 * through a proxy and grades the answer against that address, so own_address has to run first for
 * a grade to mean anything.
 */
#include "judge/grading.h"

#include "http/http_request.h"

namespace kestrova::judge {

namespace {

// A judge's answer is a screenful; anything much larger is not one.
constexpr std::size_t answer_cap = 256 * 1024;

struct Fetched {
    std::optional<JudgeView> view;
    std::string error;
};

Fetched fetch_view(const std::string& proxy, const std::string& judge_url, int timeout_seconds) {
    int status = 0;
    http::RequestReport report;
    http::HttpRequest request;
    request.url = judge_url;
    request.proxy = proxy;
    request.timeout_seconds = timeout_seconds;
    request.status = &status;
    request.body_cap = answer_cap;
    request.report = &report;
    const std::string body = http::http_request(request);
    // Checked in this order: a judge not reached, then a status other than 200, then an answer cut
    // at answer_cap. Only a whole 200 answer is parsed.
    if (report.failed)
        return {std::nullopt, "judge not reached: " + report.failure.text()};
    if (status != 200)
        return {std::nullopt, "judge answered with status " + std::to_string(status)};
    if (report.body_capped)
        return {std::nullopt,
                "judge's answer is larger than " + std::to_string(answer_cap) + " bytes"};
    ParsedAnswer parsed = parse_judge_answer(body);
    return {std::move(parsed.view), std::move(parsed.error)};
}

} // namespace

OwnAddress own_address(const std::string& judge_url, int timeout_seconds) {
    Fetched fetched = fetch_view({}, judge_url, timeout_seconds);
    if (!fetched.view)
        return {{}, fetched.error};
    return {fetched.view->client_address, {}};
}

GradeOutcome grade_through(const std::string& proxy, const std::string& judge_url,
                           const std::string& own_address, int timeout_seconds) {
    // An empty proxy would mean a direct fetch, as in own_address, where the judge sees this
    // machine itself.
    if (proxy.empty())
        return {std::nullopt, {}, "no proxy given"};
    Fetched fetched = fetch_view(proxy, judge_url, timeout_seconds);
    if (!fetched.view)
        return {std::nullopt, {}, fetched.error};
    return {grade_view(*fetched.view, own_address), fetched.view->client_address, {}};
}

} // namespace kestrova::judge
