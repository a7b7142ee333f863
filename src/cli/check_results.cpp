#include "cli/check_results.h"

#include "text/codepage.h"

#include <algorithm>
#include <cstdio>

namespace kestrova::cli {

namespace {

std::string tsv_field(std::string_view utf8) {
    std::string field;
    field.reserve(utf8.size());
    for (char c : utf8) {
        if (c == '\\')
            field += "\\\\";
        else if (c == '\t')
            field += "\\t";
        else
            field += c;
    }
    return field;
}

// With the scheme that worked unless it is plain HTTP, so the output can be
// checked again as it is.
void append_txt(std::string& out, const CheckResult& result) {
    if (!result.usable())
        return;
    if (result.protocol != "http" && !result.protocol.empty() &&
        verify::address_scheme(result.address).empty())
        out.append(result.protocol).append("://");
    out.append(text::ansi_to_utf8(result.address)).append("\n");
}

std::string line_text(const CheckResult& result) {
    return result.line == 0 ? std::string() : std::to_string(result.line);
}

void append_tsv(std::string& out, const CheckResult& result) {
    out.append(tsv_field(text::ansi_to_utf8(result.address)))
        .append("\t")
        .append(outcome_name(result))
        .append("\t")
        .append(std::to_string(result.milliseconds));
    for (const std::string* field :
         {&result.protocol, &result.anonymity, &result.exit_address, &result.reason})
        out.append("\t").append(tsv_field(*field));
    out.append("\t").append(line_text(result)).append("\n");
}

/// transparent < anonymous < elite; unknown below them all, and no demand
/// ("") lets everything through.
int anonymity_rank(const std::string& grade) {
    if (grade == "transparent")
        return 1;
    if (grade == "anonymous")
        return 2;
    if (grade == "elite")
        return 3;
    return 0;
}

std::string json_or_null(const std::string& utf8) {
    return utf8.empty() ? "null" : json_string(utf8);
}

std::string json_object(const CheckResult& result) {
    std::string out = "{\"address\": ";
    out.append(json_string(text::ansi_to_utf8(result.address)))
        .append(", \"outcome\": \"")
        .append(outcome_name(result))
        .append("\", \"usable\": ")
        .append(result.usable() ? "true" : "false")
        .append(", \"milliseconds\": ")
        .append(std::to_string(result.milliseconds))
        .append(", \"protocol\": ")
        .append(json_or_null(result.protocol))
        .append(", \"anonymity\": ")
        .append(json_or_null(result.anonymity))
        .append(", \"exit_address\": ")
        .append(json_or_null(result.exit_address))
        .append(", \"reason\": ")
        .append(json_or_null(result.reason))
        .append(", \"line\": ")
        .append(result.line == 0 ? "null" : line_text(result))
        .append("}");
    return out;
}

} // namespace

CheckResult invalid_result(std::string address, std::string_view reason, std::size_t line) {
    CheckResult result;
    result.address = std::move(address);
    result.reason = std::string(reason);
    result.line = line;
    result.invalid = true;
    return result;
}

const char* outcome_name(const CheckResult& result) {
    return result.invalid ? "invalid" : outcome_name(result.outcome);
}

const char* outcome_name(ProbeOutcome outcome) {
    switch (outcome) {
    case ProbeOutcome::usable:
        return "usable";
    case ProbeOutcome::unusable:
        return "unusable";
    case ProbeOutcome::untested:
        return "untested";
    }
    return "unusable";
}

std::optional<OutputFormat> output_format_named(std::string_view name) {
    if (name == "txt")
        return OutputFormat::txt;
    if (name == "tsv")
        return OutputFormat::tsv;
    if (name == "json")
        return OutputFormat::json;
    if (name == "jsonl")
        return OutputFormat::jsonl;
    return std::nullopt;
}

std::optional<SortOrder> sort_order_named(std::string_view name) {
    if (name == "input")
        return SortOrder::input;
    if (name == "latency")
        return SortOrder::latency;
    return std::nullopt;
}

void sort_results(std::vector<CheckResult>& results, SortOrder order) {
    if (order != SortOrder::latency)
        return;
    auto rank = [](const CheckResult& result) {
        return result.usable() ? 0 : result.invalid ? 2 : 1;
    };
    std::stable_sort(results.begin(), results.end(),
                     [&rank](const CheckResult& a, const CheckResult& b) {
                         if (rank(a) != rank(b))
                             return rank(a) < rank(b);
                         return a.usable() && a.milliseconds < b.milliseconds;
                     });
}

std::string format_results(const std::vector<CheckResult>& results, OutputFormat format,
                           const std::string& min_anonymity) {
    ResultFormatter formatter(format, min_anonymity);
    std::string out;
    for (const CheckResult& result : results)
        out += formatter.item(result);
    return out + formatter.closing();
}

std::string ResultFormatter::item(const CheckResult& result) {
    std::string out;
    switch (format_) {
    case OutputFormat::txt:
        if (anonymity_rank(result.anonymity) >= anonymity_rank(min_anonymity_))
            append_txt(out, result);
        break;
    case OutputFormat::tsv:
        append_tsv(out, result);
        break;
    case OutputFormat::json:
        out.append(any_ ? ",\n  " : "[\n  ").append(json_object(result));
        break;
    case OutputFormat::jsonl:
        out.append(json_object(result)).append("\n");
        break;
    }
    any_ = true;
    return out;
}

std::string ResultFormatter::closing() const {
    if (format_ != OutputFormat::json)
        return {};
    return any_ ? "\n]\n" : "[]\n";
}

std::string json_string(std::string_view utf8) {
    std::string literal = "\"";
    for (char c : utf8) {
        switch (c) {
        case '"':
            literal += "\\\"";
            break;
        case '\\':
            literal += "\\\\";
            break;
        case '\t':
            literal += "\\t";
            break;
        case '\n':
            literal += "\\n";
            break;
        case '\r':
            literal += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
                literal += escape;
            } else {
                literal += c;
            }
        }
    }
    return literal + "\"";
}

} // namespace kestrova::cli
