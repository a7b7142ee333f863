// Options of the kestrova-cli commands: "--name VALUE", "--name=VALUE",
// "--flag", and for the common ones a letter: "-n VALUE", "-nVALUE", "-f",
// several flags at once ("-qv"); "-h" is "--help" wherever there is one.
// "--" ends the options; "-" is an operand (standard input). A mistyped
// option is named with the nearest one there is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {

struct OptionSpec {
    std::string_view name; ///< without the leading "--"
    bool takes_value = false;
    char letter = 0; ///< the short form ("-t"), or none
};

struct ParsedArgs {
    std::map<std::string, std::string, std::less<>> values; ///< the last one given wins
    /// Every value of each option, in the order given (for repeatable ones).
    std::map<std::string, std::vector<std::string>, std::less<>> every_value;
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> operands;
    std::string error; ///< not empty: the arguments are wrong (why, one line)

    bool has_flag(std::string_view name) const { return flags.contains(name); }
    /// The option's value, or `fallback` when it was not given.
    std::string value_or(std::string_view name, std::string_view fallback) const;
    /// Every value the option was given, in order; none when it was not.
    std::vector<std::string> values_of(std::string_view name) const;
    void set_value(std::string name, std::string value);
    /// The one input FILE among the operands ("-" when none) into `input`;
    /// the text of a usage error when there are more, or when none was
    /// given and standard input is a terminal.
    std::string read_input_operand(std::string& input) const;
};

/// Options are stored under their long names, whichever form was given.
ParsedArgs parse_args(std::span<const std::string> args, std::span<const OptionSpec> options);

/// Of `known`, the one `typed` most likely meant (a slip of a letter or two,
/// the start of exactly one, or one with more after it); empty when none is
/// close.
std::string_view nearest_name(std::string_view typed, std::span<const std::string_view> known);

/// A whole decimal number from `min` to `max`: digits only (no sign, no
/// spaces), else nothing.
std::optional<std::int64_t> parse_number(std::string_view text, std::int64_t min, std::int64_t max);

} // namespace kestrova::cli
