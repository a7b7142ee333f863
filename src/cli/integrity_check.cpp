/*
 * Builds a reference copy of the probe page and grades each proxy's captured body against it.
 * fetch_integrity_reference fetches the probe URL directly twice and keeps the body and its
 * SHA-256 digest only when both fetches return the same bytes. load_integrity_reference stores
 * that reference in the settings once per run. apply_integrity compares a probe's digest with the
 * reference digest. On a mismatch, modification_text builds the reason from changes in element
 * counts followed by a size or byte-difference summary.
 */
#include "cli/integrity_check.h"

#include "http/http_request.h"
#include "text/ascii_case.h"
#include "verify/timing.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace kestrova::cli {

namespace {

/// Elements whose appearance or loss is worth naming: what injectors add.
constexpr std::array<std::string_view, 8> watched_elements = {"script", "iframe", "object", "embed",
                                                              "link",   "img",    "style",  "meta"};

/// Most elements named in one description; the byte count always follows.
constexpr std::size_t most_elements_named = 2;

// Result of one direct fetch: an empty error means the body may serve as the reference.
struct DirectBody {
    std::string body;
    std::string error;
};

// The cap is one byte past largest_reference, so a page of exactly 16 MiB fits, while a larger one
// shows up as body_capped or as a body one byte too long. Size is checked first, then transport
// failure, then status, so the first reason that applies is the one reported; only a 2xx answer
// passes.
DirectBody fetch_directly(const std::string& url, int timeout_seconds) {
    DirectBody fetched;
    int status = 0;
    http::RequestReport report;
    http::HttpRequest request;
    request.url = url;
    request.status = &status;
    request.timeout_seconds = timeout_seconds;
    request.body_cap = largest_reference + 1;
    request.report = &report;
    fetched.body = http::http_request(request);
    if (report.body_capped || fetched.body.size() > largest_reference)
        fetched.error = "it is larger than 16 MiB";
    else if (report.failed)
        fetched.error = "it cannot be fetched directly (" + report.failure.text() + ")";
    else if (status < 200 || status >= 300)
        fetched.error = "it answers HTTP " + std::to_string(status) + " directly";
    return fetched;
}

/// Opening tags of `element` in `html`: "<name" then a blank, "/" or ">",
/// in any case.
std::size_t count_elements(std::string_view html, std::string_view element) {
    std::size_t count = 0;
    // Each '<' is tried as a tag start. The size test skips a name with nothing after it, such as
    // a page ending in "<img". Closing tags begin with "</", so they never match a name.
    for (std::size_t at = html.find('<'); at != std::string_view::npos;
         at = html.find('<', at + 1)) {
        const std::string_view rest = html.substr(at + 1);
        if (rest.size() <= element.size() || !text::starts_with_ignoring_ascii_case(rest, element))
            continue;
        // For "img", "<IMG src=x>" counts because case is ignored and a blank follows, while
        // "<imgs>" does not count, since 's' may not follow the name.
        const char after = rest[element.size()];
        if (after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\n' ||
            after == '\r' || after == '\f')
            ++count;
    }
    return count;
}

/// "1 <script> added", ... for the watched elements whose counts differ.
std::vector<std::string> element_changes(std::string_view reference, std::string_view body) {
    std::vector<std::string> changes;
    for (std::string_view element : watched_elements) {
        const std::size_t before = count_elements(reference, element);
        const std::size_t after = count_elements(body, element);
        // Once two differing elements are named, later ones in watched_elements are skipped. For
        // example, one more script, one fewer img and one more style give only "1 <script> added"
        // and "1 <img> removed".
        if (before == after || changes.size() == most_elements_named)
            continue;
        // The absolute difference is taken without signed types: 3 before and 1 after gives "2
        // <iframe> removed".
        const std::size_t difference = after > before ? after - before : before - after;
        changes.push_back(std::to_string(difference) + " <" + std::string(element) + "> " +
                          (after > before ? "added" : "removed"));
    }
    return changes;
}

// Only a count of exactly 1 takes the singular, so 0 gives "0 bytes".
std::string bytes_word(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

/// Bodies of the same size: how many bytes differ, and where the first is.
std::string changed_bytes(std::string_view reference, std::string_view body) {
    std::size_t changed = 0;
    // min keeps the lowest mismatching index. For example, "abcd" against "abXY" gives "2 bytes
    // changed at offset 2".
    std::size_t first = reference.size();
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (reference[i] != body[i]) {
            first = std::min(first, i);
            ++changed;
        }
    return bytes_word(changed) + " changed at offset " + std::to_string(first);
}

std::string size_change(const IntegrityReference& reference, const verify::CapturedBody& body) {
    const std::string_view page = reference.body;
    const std::string_view got = body.bytes;
    // With over_limit set, the text reads "over +N", because the growth shown is at least that
    // much.
    if (body.over_limit)
        return "over +" + bytes_word(got.size() - page.size());
    // A longer body whose first page.size() bytes equal the page only had bytes appended: a
    // 1000-byte page followed by 312 more bytes gives "+312 bytes at the end".
    if (got.size() > page.size())
        return "+" + bytes_word(got.size() - page.size()) +
               (got.substr(0, page.size()) == page ? " at the end" : "");
    // A shorter body marked cut_short gets ", cut off": 995 of 1000 bytes gives "-5 bytes, cut
    // off".
    if (got.size() < page.size())
        return "-" + bytes_word(page.size() - got.size()) + (body.cut_short ? ", cut off" : "");
    // Here the sizes are equal, which is why changed_bytes may index body by the length of
    // reference.
    return changed_bytes(page, got);
}

} // namespace

// For example, a 4000-byte page gives 4000 + 65536 = 69536 bytes.
std::size_t IntegrityReference::body_limit() const {
    return body.size() + integrity_room;
}

ReferenceFetch fetch_integrity_reference(const std::string& url, int timeout_seconds) {
    ReferenceFetch fetch;
    // Every error text starts with this prefix, so the user sees which option and which URL
    // failed.
    const std::string cannot = "--integrity cannot use the probe page " + url + ": ";
    DirectBody first = fetch_directly(url, timeout_seconds);
    if (!first.error.empty()) {
        fetch.error = cannot + first.error;
        return fetch;
    }
    // A page that varies per request would make every proxy look modified, so the second fetch
    // must match the first.
    DirectBody second = fetch_directly(url, timeout_seconds);
    if (!second.error.empty()) {
        fetch.error = cannot + second.error;
        return fetch;
    }
    if (first.body != second.body) {
        fetch.error = cannot + "it changed between two direct fetches (" +
                      bytes_word(first.body.size()) + ", then " + bytes_word(second.body.size()) +
                      "); it needs a page that stays the same, such as /static of "
                      "kestrova-cli judge";
        return fetch;
    }
    auto reference = std::make_shared<IntegrityReference>();
    // The digest is taken before the body is moved out of first.
    reference->sha256 = verify::sha256_of(first.body);
    reference->body = std::move(first.body);
    fetch.reference = std::move(reference);
    return fetch;
}

std::string load_integrity_reference(CheckSettings& settings) {
    // Without --integrity, or when a reference is already present, nothing is fetched, so repeated
    // calls fetch at most once. On error the stored reference is null.
    if (!settings.integrity || settings.integrity_reference)
        return {};
    ReferenceFetch fetch = fetch_integrity_reference(
        settings.probe_url, verify::probe_timeout_seconds(settings.timeout_ms));
    settings.integrity_reference = std::move(fetch.reference);
    return fetch.error;
}

std::string modification_text(const IntegrityReference& reference,
                              const verify::CapturedBody& body) {
    std::string text;
    // A body cut off lacks what came after the cut: that is no removal.
    if (!body.cut_short)
        for (const std::string& change : element_changes(reference.body, body.bytes))
            text.append(change).append(", ");
    // Element changes come first, each followed by ", ", and the size description always closes
    // the text: "1 <script> added, +312 bytes".
    return text + size_change(reference, body);
}

void apply_integrity(CheckResult& result, const verify::ProbeResult& probe,
                     const IntegrityReference& reference, bool allow_modified) {
    // Results that are already unusable, and probes that captured no body, keep their integrity
    // unset.
    if (!result.usable() || !probe.body)
        return;
    const verify::CapturedBody& body = *probe.body;
    // An over-limit body counts as modified without a digest comparison; otherwise equal SHA-256
    // digests are taken as equal bodies.
    if (!body.over_limit && body.sha256 == reference.sha256) {
        result.integrity = "intact";
        return;
    }
    result.integrity = "modified";
    result.reason = "modified: " + modification_text(reference, body);
    // With allow_modified the outcome stays as it was, but integrity and reason still record the
    // change.
    if (!allow_modified)
        result.outcome = ProbeOutcome::unusable;
}

} // namespace kestrova::cli
