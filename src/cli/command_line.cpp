/*
 * Turns command-line words into ParsedArgs by checking them against a table of OptionSpec entries.
 * Long options come as --name, --name=value or --name value, short letters can be grouped as in
 * -abc, and a lone "-" or any word after "--" is an operand. The first wrong word stops parsing
 * and leaves its message in parsed.error. For an unknown long name, nearest_name suggests the
 * closest known name: first by edit distance (adjacent swaps included), then by a prefix that
 * matches only one name. parse_number accepts only plain decimal digits within inclusive bounds.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unistd.h>

namespace kestrova::cli {

namespace {

const OptionSpec* find_option(std::span<const OptionSpec> options, std::string_view name) {
    auto found = std::find_if(options.begin(), options.end(),
                              [name](const OptionSpec& option) { return option.name == name; });
    return found == options.end() ? nullptr : &*found;
}

const OptionSpec* find_letter(std::span<const OptionSpec> options, char letter) {
    auto found = std::find_if(options.begin(), options.end(), [letter](const OptionSpec& option) {
        // An 'h' finds the option named help even when help's own letter is different.
        return option.letter == letter || (letter == 'h' && option.name == "help");
    });
    return found == options.end() ? nullptr : &*found;
}

bool is_option(std::string_view arg) {
    // A lone "-" is not an option, so it is kept as an operand; read_input_operand also uses "-"
    // as the default input.
    return arg.size() > 1 && arg.front() == '-';
}

// Edits (insert, delete, replace, swap of neighbours) from one to the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] holds the distance between the first i characters of a and the first j characters of
    // b; the first row and column count pure inserts or deletes.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Swapping two neighbouring characters counts as one edit, so "hlep" against "help"
            // scores 1 instead of 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string unknown_option(std::string_view arg, std::string_view name,
                           std::span<const OptionSpec> options) {
    std::vector<std::string_view> names;
    for (const OptionSpec& option : options)
        names.push_back(option.name);
    std::string message = "unknown option " + std::string(arg);
    // The suggestion is built from the bare name, so any dashes and "=value" the user typed are
    // not compared.
    if (std::string_view near = nearest_name(name, names); !near.empty())
        message += "; did you mean --" + std::string(near) + "?";
    return message;
}

std::string dashed(const OptionSpec& option) {
    return "--" + std::string(option.name);
}

// "-abc": flags, or a letter that takes the rest (or the next word) as its
// value. Returns false, with the error set, when the word is wrong.
bool take_letters(std::span<const std::string> args, std::size_t& i,
                  std::span<const OptionSpec> options, ParsedArgs& parsed) {
    // is_option made sure there is at least one letter after the single dash.
    std::string_view letters = std::string_view(args[i]).substr(1);
    for (std::size_t at = 0; at < letters.size(); ++at) {
        const OptionSpec* option = find_letter(options, letters[at]);
        if (!option) {
            parsed.error = "unknown option -" + std::string(1, letters[at]);
            return false;
        }
        if (!option->takes_value) {
            parsed.flags.emplace(option->name);
            continue;
        }
        // A letter that takes a value uses the rest of the word, so "-t40" and "-t=40" both give
        // "40"; only one leading '=' is removed.
        if (at + 1 < letters.size()) {
            std::string_view rest = letters.substr(at + 1);
            if (rest.front() == '=')
                rest.remove_prefix(1);
            parsed.set_value(std::string(option->name), std::string(rest));
        } else if (i + 1 < args.size()) {
            // The next word is taken as the value even if it starts with a dash, and advancing i
            // makes parse_args skip that word.
            parsed.set_value(std::string(option->name), args[++i]);
        } else {
            parsed.error =
                dashed(*option) + " (-" + std::string(1, option->letter) + ") needs a value";
            return false;
        }
        // Once a letter has taken a value, the rest of the word is used up, so the loop ends here.
        return true;
    }
    return true;
}

} // namespace

std::string ParsedArgs::value_or(std::string_view name, std::string_view fallback) const {
    auto found = values.find(name);
    return found == values.end() ? std::string(fallback) : found->second;
}

std::vector<std::string> ParsedArgs::values_of(std::string_view name) const {
    auto found = every_value.find(name);
    return found == every_value.end() ? std::vector<std::string>() : found->second;
}

// Returns an error message, or an empty string on success; with no operand the input is "-".
std::string ParsedArgs::read_input_operand(std::string& input) const {
    if (operands.size() > 1)
        return "one input FILE at most";
    input = operands.empty() ? "-" : operands.front();
    // A terminal on standard input is refused only when no operand was given, so piped input and
    // an explicit "-" both pass.
    if (operands.empty() && isatty(STDIN_FILENO))
        return "no input: give a FILE, or pipe the addresses in (\"-\" reads the terminal)";
    return {};
}

void ParsedArgs::set_value(std::string name, std::string value) {
    // Repeats add up: "--x a --x b" leaves values at "b" and every_value at [a, b].
    every_value[name].push_back(value);
    values.insert_or_assign(std::move(name), std::move(value));
}

ParsedArgs parse_args(std::span<const std::string> args, std::span<const OptionSpec> options) {
    ParsedArgs parsed;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // After "--", every word is an operand, even one that starts with a dash.
        if (options_ended || !is_option(arg)) {
            parsed.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (!arg.starts_with("--")) {
            // "-threads" is "--threads" with a dash missing.
            std::string_view name = arg.substr(1, arg.find('=') - 1);
            if (name.size() > 1 && find_option(options, name)) {
                parsed.error = "unknown option " + std::string(arg.substr(0, 1 + name.size())) +
                               "; did you mean --" + std::string(name) + "?";
                return parsed;
            }
            if (!take_letters(args, i, options, parsed))
                return parsed;
            continue;
        }
        std::string_view body = arg.substr(2);
        std::size_t equals = body.find('=');
        std::string_view name = body.substr(0, equals);
        const OptionSpec* option = find_option(options, name);
        if (!option) {
            // The error shows only the dashes and the name, not any value after '='.
            parsed.error = unknown_option(arg.substr(0, 2 + name.size()), name, options);
            return parsed;
        }
        if (!option->takes_value) {
            // A flag given "=value" is an error; the value is not silently ignored.
            if (equals != std::string_view::npos) {
                parsed.error = "--" + std::string(name) + " takes no value";
                return parsed;
            }
            parsed.flags.emplace(name);
            continue;
        }
        if (equals != std::string_view::npos) {
            parsed.set_value(std::string(name), std::string(body.substr(equals + 1)));
        } else if (i + 1 < args.size()) {
            // The next word is taken as the value whatever it looks like, so "--probe-url
            // --verbose" makes "--verbose" the URL.
            parsed.set_value(std::string(name), args[++i]);
        } else {
            parsed.error = "--" + std::string(name) + " needs a value";
            return parsed;
        }
    }
    return parsed;
}

std::string_view nearest_name(std::string_view typed, std::span<const std::string_view> known) {
    if (typed.empty())
        return {};
    // A slip: about one edit in four letters, at least one.
    const std::size_t allowed = std::max<std::size_t>(1, typed.size() / 4);
    std::string_view best;
    // Starting just above the allowance keeps only close enough names; on a tie the earlier name
    // in the list wins.
    std::size_t best_distance = allowed + 1;
    for (std::string_view name : known) {
        std::size_t distance = edit_distance(typed, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    if (!best.empty())
        return best;
    // The start of one name and of no other, or one name with more after it.
    std::string_view started;
    // If no name is close enough, a prefix of at least 3 characters is used, but only if it fits
    // exactly one name: "thr" gives "threads" when no other name starts with it.
    for (std::string_view name : known)
        if (typed.size() >= 3 && name.size() >= 3 &&
            (name.starts_with(typed) || typed.starts_with(name))) {
            if (!started.empty())
                return {};
            started = name;
        }
    return started;
}

std::optional<std::int64_t> parse_number(std::string_view text, std::int64_t min,
                                         std::int64_t max) {
    // Checking the digits first turns away signs, spaces and empty text, which from_chars would
    // otherwise accept in part.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Too many digits make from_chars report an error, so an overflowing number is refused like
    // one outside [min, max].
    if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace kestrova::cli
