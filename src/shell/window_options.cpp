/*
 * Reads the window's command-line options and merges them with a settings file into probe
 * settings. parse_window_arguments takes the options it knows, in both the separate and the
 * name=value forms, and keeps the other arguments in order for unknown_arguments_error to report.
 * choose_probe_settings then prefers an option over the same key in the file and checks each
 * value. Errors are returned as texts, and each step stops at the first one.
 */
#include "shell/window_options.h"

#include "http/url_check.h"
#include "text/ascii_case.h"

#include <array>
#include <string_view>

namespace kestrova::shell {

namespace {

struct ValueOption {
    std::string_view name;
    std::optional<std::string> WindowArguments::*value;
    std::string_view value_name;
};

// Each entry points at the field its value fills, so take_option handles both forms of both
// options in one loop.
constexpr std::array<ValueOption, 2> value_options = {{
    {"--probe-url", &WindowArguments::probe_url, "a URL"},
    {"--marker", &WindowArguments::marker, "a text"},
}};

constexpr std::string_view no_direct_check = "--no-direct-check";

/// Takes one of our options at `arguments[i]`, moving `i` past its value;
/// false when it is none of ours.
bool take_option(const std::vector<std::string>& arguments, std::size_t& i,
                 WindowArguments& parsed) {
    const std::string_view argument = arguments[i];
    if (argument == no_direct_check) {
        parsed.no_direct_check = true;
        return true;
    }
    // The equals sign is checked so that a longer option that merely shares the name does not
    // match. The index stays in bounds because an exact match has already returned above.
    if (argument.starts_with(no_direct_check) && argument[no_direct_check.size()] == '=') {
        parsed.error = std::string(no_direct_check) + " takes no value";
        return true;
    }
    for (const ValueOption& option : value_options) {
        if (argument == option.name) {
            // The value is the next argument, which ++i then skips; as the last argument the
            // option has none. For {"--marker", "x", "y"} the marker is "x" and "y" stays in rest.
            if (i + 1 == arguments.size())
                parsed.error =
                    std::string(option.name) + " needs " + std::string(option.value_name);
            else
                parsed.*option.value = arguments[++i];
            return true;
        }
        if (argument.starts_with(option.name) && argument[option.name.size()] == '=') {
            // The value may be empty here, as with --marker=; choose_into rejects an empty value
            // later.
            parsed.*option.value = std::string(argument.substr(option.name.size() + 1));
            return true;
        }
    }
    return false;
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::optional<bool> truth_value(std::string_view text) {
    // The match ignores case: "Yes" and "ON" count, "2" does not.
    const std::string word = text::to_ascii_lower(text);
    if (word == "true" || word == "yes" || word == "on" || word == "1")
        return true;
    if (word == "false" || word == "no" || word == "off" || word == "0")
        return false;
    return std::nullopt;
}

/// The file's values by key, or the error for a key it may not hold.
struct FileValues {
    std::optional<std::string> probe_url;
    std::optional<std::string> marker;
    std::optional<std::string> direct_check;
    std::string error;
};

FileValues file_values(const SettingsFile& file) {
    FileValues values;
    // When the entries repeat a key, the last one read wins; only the first unknown key is
    // reported.
    for (const auto& [key, value] : file.entries) {
        if (key == probe_url_key)
            values.probe_url = value;
        else if (key == marker_key)
            values.marker = value;
        else if (key == direct_check_key)
            values.direct_check = value;
        else if (values.error.empty())
            values.error = "unknown key " + in_quotes(key) + " (the keys are " + probe_url_key +
                           ", " + marker_key + " and " + direct_check_key + ")";
    }
    return values;
}

/// Why `url` cannot be the probe page; "" when it can.
std::string url_problem(const std::string& url) {
    if (url.empty())
        return "must not be empty";
    std::string problem = http::url_problem(url);
    // An empty result from http::url_problem means the URL is accepted.
    return problem.empty() ? problem : in_quotes(url) + " does not parse: " + problem;
}

/// A setting's value, from the options or else the file, and where it came
/// from, for a message.
struct Chosen {
    std::optional<std::string> value;
    std::string source;
};

Chosen choose(const std::optional<std::string>& option, std::string_view option_name,
              const std::optional<std::string>& from_file, std::string_view key,
              const std::string& path) {
    // An option beats the file. The source names the option, or the file's path and key, and
    // begins any error message about the value.
    if (option)
        return {option, std::string(option_name)};
    if (from_file)
        return {from_file, path + ": " + std::string(key)};
    return {};
}

std::string choose_direct_check(bool off_by_option, const std::optional<std::string>& from_file,
                                const std::string& path, bool& direct_check) {
    // --no-direct-check turns the check off whatever the file says; with neither the option nor
    // the key, settings.direct_check keeps the value it had.
    if (off_by_option) {
        direct_check = false;
        return {};
    }
    if (!from_file)
        return {};
    std::optional<bool> on = truth_value(*from_file);
    if (!on)
        return path + ": " + direct_check_key + " takes true or false, not " +
               in_quotes(*from_file);
    direct_check = *on;
    return {};
}

/// Fills `settings` and says what is wrong, or "".
std::string choose_into(const WindowArguments& options, const SettingsFile& file,
                        ProbeSettings& settings) {
    // Checks run in order: file problem, keys, URL, marker, direct check. The first error is
    // returned, and settings filled before it stay filled.
    if (!file.problem.empty())
        return file.path + ": " + file.problem;
    const FileValues values = file_values(file);
    if (!values.error.empty())
        return file.path + ": " + values.error;
    const Chosen url =
        choose(options.probe_url, "--probe-url", values.probe_url, probe_url_key, file.path);
    if (url.value) {
        if (std::string problem = url_problem(*url.value); !problem.empty())
            return url.source + " " + problem;
        settings.probe_url = *url.value;
    }
    const Chosen marker = choose(options.marker, "--marker", values.marker, marker_key, file.path);
    if (marker.value) {
        if (marker.value->empty())
            return marker.source + " must not be empty";
        settings.marker_utf8 = *marker.value;
    }
    return choose_direct_check(options.no_direct_check, values.direct_check, file.path,
                               settings.direct_check);
}

} // namespace

WindowArguments parse_window_arguments(const std::vector<std::string>& arguments) {
    WindowArguments parsed;
    // Parsing stops at the first error; the argument that caused it never reaches rest.
    for (std::size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i)
        if (!take_option(arguments, i, parsed))
            parsed.rest.push_back(arguments[i]);
    return parsed;
}

ProbeSettingsChoice choose_probe_settings(const WindowArguments& options,
                                          const SettingsFile& file) {
    ProbeSettingsChoice choice;
    choice.error = choose_into(options, file, choice.settings);
    return choice;
}

std::string unknown_arguments_error(const std::vector<std::string>& left) {
    if (left.empty())
        return {};
    const std::string& first = left.front();
    // Only the first leftover argument is reported; a leading dash makes it an unknown option
    // rather than an unexpected argument.
    if (first.starts_with('-'))
        return "unknown option " + in_quotes(first);
    return "unexpected argument " + in_quotes(first);
}

} // namespace kestrova::shell
