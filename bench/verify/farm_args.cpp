/*
 * Parses the farm's command-line options and checks whether enough descriptors can be opened.
 * take_farm_option handles one name/value pair at a time. It uses parse_count for bounded whole
 * numbers and the farm's own checks for the base address and mix, and it reports a bad value
 * through error rather than the return value. farm_option_help gives the matching usage text.
 */
#include "farm_args.h"

#include "process/open_file_limit.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace kestrova::bench {

// The whole text must be a number: from_chars has to stop at the end, so "" and "12x" fail. A
// number above most also fails, for example 200001 for --count.
bool parse_count(std::string_view text, std::uint64_t most, std::uint64_t& value) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && value <= most;
}

bool take_farm_option(std::string_view name, std::string_view value, FarmOptions& options,
                      std::string& error) {
    std::uint64_t number = 0;
    // Returns true only when error is empty afterwards, so callers must pass error in empty.
    const auto need_number = [&](std::uint64_t most) {
        if (!parse_count(value, most, number))
            error = std::string(name) + " needs a whole number up to " + std::to_string(most);
        return error.empty();
    };
    if (name == "--count") {
        if (need_number(200'000))
            options.count = number;
    } else if (name == "--seed") {
        if (need_number(UINT64_MAX))
            options.seed = number;
    } else if (name == "--loops") {
        if (need_number(64))
            options.loops = number;
    } else if (name == "--timeout-ms") {
        if (need_number(600'000))
            options.timeout_ms = static_cast<std::int64_t>(number);
    } else if (name == "--endless-rate") {
        // Taken in kB/s and stored in bytes/s, so 8192 becomes 8388608.
        if (need_number(10'000'000))
            options.endless_bytes_per_second = number * 1024;
    } else if (name == "--base") {
        options.base_address = value;
        if (!is_loopback_address(value))
            error = "--base must be an address inside 127.0.0.0/8";
    } else if (name == "--mix") {
        auto mix = parse_mix(value);
        if (mix)
            options.mix = *mix;
        else
            error = "--mix wants name=share,... with names from: good refused blackhole drip "
                    "wrong_page gbk_page garbage endless empty_page forbidden redirect "
                    "script_injected bytes_appended byte_changed";
    } else {
        // An unknown name returns false and leaves error untouched, so the caller can try its own
        // options. A known name returns true even when error is set.
        return false;
    }
    return true;
}

const char* farm_option_help() {
    return "  --count N        proxies in the farm (5000)\n"
           "  --seed S         seed of the behaviour mix and latencies (1)\n"
           "  --loops K        server threads sharing the listeners (4)\n"
           "  --timeout-ms T   time-out the truth file assumes for proxies that never "
           "answer (2000)\n"
           "  --endless-rate K kB/s of each endless body, 0: as fast as the client takes "
           "it (8192)\n"
           "  --base A.B.C.D   the farm takes the addresses after this one (127.77.0.0)\n"
           "  --mix LIST       shares, e.g. good=55,refused=10,blackhole=6,drip=3,"
           "wrong_page=6,\n"
           "                   gbk_page=4,garbage=4,endless=1,empty_page=4,forbidden=4,"
           "redirect=3\n"
           "                   (tampering, usable but modified: script_injected,\n"
           "                   bytes_appended, byte_changed)\n";
}

bool ensure_open_files(unsigned long needed, const char* who) {
    // Compares needed with whatever limit raise_open_file_limit reached. needed is the caller's
    // estimate, for example the proxy count plus headroom.
    const unsigned long limit = process::raise_open_file_limit();
    if (limit >= needed)
        return true;
    std::fprintf(stderr,
                 "%s: the open file limit is %lu, about %lu are needed; raise the hard limit "
                 "(ulimit -Hn) or use fewer proxies\n",
                 who, limit, needed);
    return false;
}

} // namespace kestrova::bench
