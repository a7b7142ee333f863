/*
 * Packs check results into a compact table and writes them out as txt, tsv, json or jsonl.
 * ResultTable::put numbers each repeated name (protocol, grade, verdict, country, network, reason)
 * through a NameBook and keeps any text that got no number in an Extra entry for that row. get
 * reverses this, taking the address from the caller. ResultFormatter::item turns one result into
 * text for its format, remembering whether anything came before so that json gets its brackets and
 * commas, and closing() ends the text; format_results runs the same formatter over a whole vector.
 */
#include "cli/check_results.h"

#include "text/codepage.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace kestrova::cli {

namespace {

// Only backslash and tab are escaped, so the columns of a tab-separated line stay apart: a tab
// inside a field becomes backslash-t, and a lone backslash becomes two.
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
    // An unusable result writes nothing in txt.
    if (!result.usable())
        return;
    if (result.protocol != "http" && !result.protocol.empty() &&
        verify::address_scheme(result.address).empty())
        out.append(result.protocol).append("://");
    out.append(text::ansi_to_utf8(result.address)).append("\n");
}

std::string line_text(const CheckResult& result) {
    // A line of 0 means unknown and gives an empty field.
    return result.line == 0 ? std::string() : std::to_string(result.line);
}

std::string asn_text(const CheckResult& result) {
    return result.asn == 0 ? std::string() : std::to_string(result.asn);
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
    out.append("\t").append(line_text(result));
    // Newer columns come after the line, so readers of the older ones go on.
    for (const std::string* field : {&result.integrity, &result.tls, &result.country})
        out.append("\t").append(tsv_field(*field));
    out.append("\t").append(asn_text(result)).append("\t").append(tsv_field(result.as_org));
    // The last column is exit_differs: yes, no, or empty when unknown.
    out.append("\t");
    if (result.exit_differs)
        out.append(*result.exit_differs ? "yes" : "no");
    out.append("\n");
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
    // Any other grade, the empty one included, ranks 0. With a demand of anonymous (2) an ungraded
    // proxy is dropped, while no demand (0) keeps it.
    return 0;
}

std::string json_or_null(const std::string& utf8) {
    // Empty text becomes JSON null rather than an empty string.
    return utf8.empty() ? "null" : json_string(utf8);
}

std::string json_object(const CheckResult& result) {
    // Fields follow tsv's column order with "usable" added after outcome; line and asn are bare
    // numbers, or null when 0.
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
        .append(", \"integrity\": ")
        .append(json_or_null(result.integrity))
        .append(", \"tls\": ")
        .append(json_or_null(result.tls))
        .append(", \"country\": ")
        .append(json_or_null(result.country))
        .append(", \"asn\": ")
        .append(result.asn == 0 ? "null" : asn_text(result))
        .append(", \"as_org\": ")
        .append(json_or_null(result.as_org))
        .append(", \"exit_differs\": ")
        .append(!result.exit_differs   ? "null"
                : *result.exit_differs ? "true"
                                       : "false")
        .append("}");
    return out;
}

/// A network as one name: its number and organisation, or "" for none.
std::string network_key(const CheckResult& result) {
    // When both are unknown the key is empty, which NameBook numbers 0, so no network is stored.
    if (result.asn == 0 && result.as_org.empty())
        return {};
    // asn 64500 with organisation Example gives "64500\tExample"; asn 0 with a known organisation
    // still keeps it as "0\t" plus the name.
    return std::to_string(result.asn) + '\t' + result.as_org;
}

void read_network_key(CheckResult& result, std::string_view key) {
    // An empty key has no tab and leaves asn at 0 and as_org empty; otherwise the digits before
    // the tab are parsed back with stoul.
    const std::size_t tab = key.find('\t');
    if (tab == std::string_view::npos)
        return;
    result.asn = static_cast<std::uint32_t>(std::stoul(std::string(key.substr(0, tab))));
    result.as_org = std::string(key.substr(tab + 1));
}

} // namespace

// --- the table --------------------------------------------------------------------

std::uint16_t ResultTable::NameBook::number_of(const std::string& name) {
    // The empty name is always 0 and never takes a slot.
    if (name.empty())
        return 0;
    if (auto known = numbers_.find(name); known != numbers_.end())
        return known->second;
    // A full book gives 0 for a new name; put then keeps that text in the row's Extra, so the text
    // is still written out.
    if (names_.size() >= most_)
        return 0;
    names_.push_back(name);
    // Numbers start at 1 (the first name is 1 and the 255th is 255), so 0 stays free to mean none.
    const auto number = static_cast<std::uint16_t>(names_.size());
    numbers_.emplace(name, number);
    return number;
}

const std::string& ResultTable::NameBook::name(std::uint16_t number) const {
    static const std::string none;
    // Number 0 gives a static empty string, so the returned reference outlives the call.
    return number == 0 ? none : names_[number - 1];
}

void ResultTable::put(std::size_t row, const CheckResult& result) {
    Row& packed = rows_[row];
    // Stored as the outcome plus one, so that 0 can mean "no result yet", which has() tests.
    packed.outcome = static_cast<std::uint8_t>(static_cast<int>(result.outcome) + 1);
    // Clamped into 32 bits: -5 becomes 0, and anything above 4294967295 becomes 4294967295.
    packed.milliseconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        result.milliseconds, 0, std::numeric_limits<std::uint32_t>::max()));
    // Protocols and grades are a handful of names: their numbers fit a byte.
    packed.protocol = static_cast<std::uint8_t>(short_names_.number_of(result.protocol));
    packed.anonymity = static_cast<std::uint8_t>(short_names_.number_of(result.anonymity));
    packed.integrity = static_cast<std::uint8_t>(short_names_.number_of(result.integrity));
    packed.tls = static_cast<std::uint8_t>(short_names_.number_of(result.tls));
    // countries_ holds at most 255 names, so a country's number fits the byte.
    packed.country = static_cast<std::uint8_t>(countries_.number_of(result.country));
    const std::string network = network_key(result);
    packed.network = networks_.number_of(network);
    // nullopt is stored as 0, false as 1 and true as 2; get reads 2 as true and 1 as false.
    packed.exit_differs = !result.exit_differs ? 0 : *result.exit_differs ? 2 : 1;
    // A judge's own words are one of a kind: they stay with their row.
    const bool a_name = result.reason.find(' ') == std::string::npos;
    packed.reason = a_name ? reasons_.number_of(result.reason) : 0;
    // Extra always holds exit_address, and holds reason, country or network only when they got no
    // number. A row with none of these texts gets no map entry at all.
    Extra extra;
    extra.exit_address = result.exit_address;
    if (packed.reason == 0)
        extra.reason = result.reason;
    if (packed.country == 0)
        extra.country = result.country;
    if (packed.network == 0)
        extra.network = network;
    if (!extra.exit_address.empty() || !extra.reason.empty() || !extra.country.empty() ||
        !extra.network.empty())
        extras_[row] = std::move(extra);
}

CheckResult ResultTable::get(std::size_t row, std::string_view address) const {
    const Row& packed = rows_[row];
    CheckResult result;
    result.address = address;
    result.row = row;
    // Meant for a row where has() is true; the stored byte is the outcome plus one.
    result.outcome = static_cast<ProbeOutcome>(packed.outcome - 1);
    result.milliseconds = packed.milliseconds;
    result.protocol = short_names_.name(packed.protocol);
    result.anonymity = short_names_.name(packed.anonymity);
    result.reason = reasons_.name(packed.reason);
    result.integrity = short_names_.name(packed.integrity);
    result.tls = short_names_.name(packed.tls);
    result.country = countries_.name(packed.country);
    // A view into a book name or into the Extra entry; it is parsed by read_network_key before get
    // returns.
    std::string_view network = networks_.name(packed.network);
    if (packed.exit_differs != 0)
        result.exit_differs = packed.exit_differs == 2;
    if (auto extra = extras_.find(row); extra != extras_.end()) {
        result.exit_address = extra->second.exit_address;
        // Extra text is read only where the packed number is 0, mirroring how put stored it.
        if (packed.reason == 0)
            result.reason = extra->second.reason;
        if (packed.country == 0)
            result.country = extra->second.country;
        if (packed.network == 0)
            network = extra->second.network;
    }
    read_network_key(result, network);
    return result;
}

bool ResultTable::usable(std::size_t row) const {
    // Compares the packed byte, so a row with no result yet (0) is never usable.
    return rows_[row].outcome == static_cast<int>(ProbeOutcome::usable) + 1;
}

CheckResult invalid_result(std::string address, std::string_view reason, std::size_t line) {
    CheckResult result;
    result.address = std::move(address);
    result.reason = std::string(reason);
    result.line = line;
    result.invalid = true;
    return result;
}

const char* outcome_name(const CheckResult& result) {
    // An invalid row never had a probe, so its outcome field is not consulted.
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
    // Reached only for a value outside the three named outcomes.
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
        // Rank 0 is usable, 1 is unusable or untested, and 2 is invalid; a lower rank always sorts
        // first.
        return result.usable() ? 0 : result.invalid ? 2 : 1;
    };
    std::stable_sort(results.begin(), results.end(),
                     [&rank](const CheckResult& a, const CheckResult& b) {
                         if (rank(a) != rank(b))
                             return rank(a) < rank(b);
                         // Within a rank only usable results compare by time; the others compare
                         // equal, and stable_sort keeps their input order.
                         return a.usable() && a.milliseconds < b.milliseconds;
                     });
}

std::string format_results(const std::vector<CheckResult>& results, OutputFormat format,
                           const std::string& min_anonymity) {
    ResultFormatter formatter(format, min_anonymity);
    std::string out;
    for (const CheckResult& result : results)
        out += formatter.item(result);
    // closing() is appended once after all items, so json gets its brackets even when there are no
    // results.
    return out + formatter.closing();
}

std::string tsv_header() {
    return "address\toutcome\tmilliseconds\tprotocol\tanonymity\texit_address\treason\tline\t"
           "integrity\ttls\tcountry\tasn\tas_org\texit_differs\n";
}

std::string ResultFormatter::item(const CheckResult& result) {
    std::string out;
    switch (format_) {
    case OutputFormat::txt:
        // With no demand both ranks are 0 and every usable result passes. Against a demand of
        // anonymous (2), elite (3) passes and transparent (1) does not.
        if (anonymity_rank(result.anonymity) >= anonymity_rank(min_anonymity_))
            append_txt(out, result);
        break;
    case OutputFormat::tsv:
        append_tsv(out, result);
        break;
    case OutputFormat::json:
        // The first object opens the array and each later one is preceded by a comma; two results
        // give "[\n  {...},\n  {...}" before closing() adds "\n]\n".
        out.append(any_ ? ",\n  " : "[\n  ").append(json_object(result));
        break;
    case OutputFormat::jsonl:
        out.append(json_object(result)).append("\n");
        break;
    }
    // Set for every format, though only the json branch and closing() read it.
    any_ = true;
    return out;
}

std::string ResultFormatter::closing() const {
    if (format_ != OutputFormat::json)
        return {};
    // With no items the output is [] on one line; otherwise a newline and a bracket end the array
    // left open by item().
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
