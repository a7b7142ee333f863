/*
 * Saves and loads the farm's truth file: header lines of the form "# key<TAB>value", then one
 * tab-separated line per proxy. truth_text renders a Truth and write_truth stores it under a
 * temporary name before renaming it into place. read_truth parses the file line by line with
 * read_header and read_proxy and stops at the first bad line, naming its line number.
 * least_ms_under gives the least probe time, using the time-out in place of the stored time for
 * time-out-bound proxies.
 */
#include "truth_file.h"

#include "farm_tampering.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kestrova::bench {

namespace {

// The two verdict texts are used both when writing and when parsing; a verdict column that matches
// neither makes read_proxy refuse the line.
constexpr const char* usable_text = "可以用";
constexpr const char* unusable_text = "不可用";

// Splits at every tab and keeps empty fields, so "a\t\tb" gives "a", "", "b", and a line with no
// tab gives one field.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    return fields;
}

// Succeeds only when the whole text is one number: "12x" stops the parse early and "" sets an
// error, so both fail.
template <typename Number> bool parse_number(std::string_view text, Number& value) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// The caller has already checked the "# " prefix, which is cut off here. A header with a field
// count other than two, such as the title or the columns line, counts as a comment. Unknown keys
// such as count are ignored. False comes back only when a numeric value does not parse.
bool read_header(std::string_view line, Truth& truth) {
    const auto fields = fields_of(line.substr(2));
    if (fields.size() != 2)
        return true; // a comment
    const std::string_view key = fields[0];
    const std::string_view value = fields[1];
    if (key == "probe_url")
        truth.probe_url = value;
    else if (key == "mix")
        truth.mix = value;
    else if (key == "timeout_ms")
        return parse_number(value, truth.timeout_ms);
    else if (key == "seed")
        return parse_number(value, truth.seed);
    else if (key == "farm_pid")
        return parse_number(value, truth.farm_pid);
    return true;
}

// Expects the five columns in the order truth_text writes them. It gives nullopt on a wrong column
// count, an unknown bound or behaviour name, an unknown verdict text, or a least time that is not
// a whole number.
std::optional<FarmProxy> read_proxy(std::string_view line) {
    const auto fields = fields_of(line);
    if (fields.size() != 5)
        return std::nullopt;
    FarmProxy proxy;
    proxy.address = fields[0];
    const auto bound = bound_from_name(fields[3]);
    const auto behaviour = behaviour_from_name(fields[4]);
    const bool verdict_known = fields[1] == usable_text || fields[1] == unusable_text;
    if (!bound || !behaviour || !verdict_known || !parse_number(fields[2], proxy.least_ms))
        return std::nullopt;
    proxy.usable = fields[1] == usable_text;
    proxy.bound = *bound;
    proxy.behaviour = *behaviour;
    // modified is not stored in the file; it is derived again from the behaviour.
    proxy.modified = tampering_of(proxy.behaviour).has_value();
    return proxy;
}

// count is written for readers of the file, but read_header ignores it; the proxy list sets the
// size on reading.
std::string truth_text(const Truth& truth) {
    std::ostringstream out;
    out << "# Kestrova proxy farm: the verdict each proxy deserves and the least time a probe "
           "of it needs\n"
        << "# probe_url\t" << truth.probe_url << "\n# timeout_ms\t" << truth.timeout_ms
        << "\n# seed\t" << truth.seed << "\n# mix\t" << truth.mix << "\n# farm_pid\t"
        << truth.farm_pid << "\n# count\t" << truth.proxies.size()
        << "\n# columns: address, verdict, least_ms, bound, behaviour\n";
    for (const FarmProxy& proxy : truth.proxies)
        out << proxy.address << '\t' << (proxy.usable ? usable_text : unusable_text) << '\t'
            << proxy.least_ms << '\t' << bound_name(proxy.bound) << '\t'
            << behaviour_name(proxy.behaviour) << '\n';
    return out.str();
}

} // namespace

// The braced values follow the field order of Truth.
Truth truth_of(const ProxyFarm& farm, long farm_pid) {
    return {farm.probe_url(),
            farm.options().timeout_ms,
            farm.options().seed,
            mix_text(farm.options().mix),
            farm_pid,
            farm.proxies()};
}

// The inner block closes the stream before the rename, so the renamed file is complete.
bool write_truth(const std::string& path, const Truth& truth) {
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << truth_text(truth);
        // A stream that failed to open or to write also fails here.
        if (!out.flush())
            return false;
    }
    // The rename swaps the finished file in as one step, replacing any file already at path.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::optional<Truth> read_truth(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    Truth truth;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Only lines starting with "# " reach read_header. A line such as "#x" or a bare "#" is
        // skipped below as a comment without being parsed.
        if (line.rfind("# ", 0) == 0 ? !read_header(line, truth) : false) {
            error = path + ":" + std::to_string(number) + ": bad header value";
            return std::nullopt;
        }
        if (line.empty() || line[0] == '#')
            continue;
        auto proxy = read_proxy(line);
        if (!proxy) {
            error = path + ":" + std::to_string(number) + ": not a proxy line";
            return std::nullopt;
        }
        truth.proxies.push_back(std::move(*proxy));
    }
    // A usable truth needs a probe URL, a positive time-out and at least one proxy. seed, mix and
    // farm_pid may be absent and then stay zero or empty.
    if (truth.probe_url.empty() || truth.proxies.empty() || truth.timeout_ms < 1) {
        error = path + ": no probe_url, time-out or proxies";
        return std::nullopt;
    }
    return truth;
}

// For a time-out-bound proxy under a 2000 ms time-out this gives 2000, whatever least time the
// proxy stores.
std::int64_t least_ms_under(const FarmProxy& proxy, std::int64_t timeout_ms) {
    return proxy.bound == Bound::timeout ? timeout_ms : proxy.least_ms;
}

} // namespace kestrova::bench
