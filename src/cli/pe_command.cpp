/*
 * Runs the pe command: reads a whole file into bytes, loads it with skin::MemoryModule, prints its
 * base, entry point and exports, and with an export name calls it with up to ten 32-bit words
 * through skin::call_by_address. Arguments are checked before the file is read, so wrong usage
 * returns 2 without opening anything. The style sheet routine of the host library is served before
 * loading, and the sizes it receives are printed after the call. A load failure is explained by
 * image_header_problem, or by a fixed list of later causes when the headers pass.
 */
#include "cli/pe_command.h"

#include "skin/call.h"
#include "skin/emulated_platform.h"
#include "skin/loader.h"
#include "skin/memory_module.h"
#include "skin/skin_step.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kestrova::cli {

namespace {

// With FILE and EXPORT before them, this makes at most twelve words in args.
constexpr std::size_t max_words = 10;
constexpr const char* usage = "usage: kestrova-cli pe FILE [EXPORT [WORD ...]]  (up to ten "
                              "decimal words)\n";

std::optional<std::vector<std::byte>> read_file(const std::string& path, std::string& error) {
    // errno is cleared so an open that fails without setting it reports "cannot open it" instead
    // of a stale message.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = errno != 0 ? std::strerror(errno) : "cannot open it";
        return std::nullopt;
    }
    // Reads to the end of the file through a stream buffer iterator; the extra parentheses keep
    // the line from parsing as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // Only bad() marks a read error; reaching the end of the file is the normal stop.
    if (file.bad()) {
        error = "a read failed";
        return std::nullopt;
    }
    std::vector<std::byte> image(bytes.size());
    std::transform(bytes.begin(), bytes.end(), image.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return image;
}

// A 32-bit word in decimal: 0 to 4294967295, or down to -2147483648 for
// the two's complement of a negative number.
std::optional<std::uint32_t> parse_word(const std::string& text) {
    // Parsed into 64 bits so both ranges fit: "-1" and "4294967295" give the same word 0xffffffff,
    // while "4294967296" and "-2147483649" are refused.
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // stop != end refuses trailing characters, as in "12x" or "12 ".
    if (text.empty() || error != std::errc{} || stop != end || value < INT32_MIN ||
        value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Sixteen bytes hold "0x", eight hex digits and the terminator.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

void print_image(const skin::MemoryModule& module, std::ostream& out) {
    out << "base: " << hex(module.base_address()) << '\n';
    out << "entry point: " << hex(module.entry_point_address()) << '\n';
    for (const skin::ExportEntry& entry : skin::list_exports(module.platform(), module.base)) {
        // An export without a name is labelled by its ordinal.
        std::string label =
            entry.name.empty() ? "ordinal " + std::to_string(entry.ordinal) : entry.name;
        out << "export: " << label << ' ' << hex(entry.address) << '\n';
    }
}

// Why an image did not load: its headers, or the step after them that failed.
std::string load_problem(std::span<const std::byte> image) {
    std::string problem = skin::image_header_problem(image);
    if (!problem.empty())
        return problem;
    // Reached only when the headers pass, so the failure lies in one of the later load steps.
    return "its headers pass, but mapping it failed: a section outside the file, a relocation "
           "or import walk leaving the image, an import nobody supplies, or its start routine "
           "refused";
}

// Images that import the host library's style sheet routine (the skin
// engine) load here too; what they hand over is only measured.
std::shared_ptr<std::vector<std::size_t>> serve_host_library() {
    // The vector is shared with the callback, so the sizes outlive this function and can be
    // printed after the call.
    auto received = std::make_shared<std::vector<std::size_t>>();
    skin::serve_style_sheet_routine([received](std::string_view sheet, skin::Address) {
        received->push_back(sheet.size());
        return true;
    });
    return received;
}

} // namespace

int run_pe_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    // --help is honoured only as the single word, before the count check.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << usage;
        return 0;
    }
    // No FILE at all, or more than ten words after FILE and EXPORT, is wrong usage.
    if (args.empty() || args.size() > 2 + max_words) {
        err << usage;
        return 2;
    }
    // Word slots that no argument fills stay zero from value initialisation.
    skin::CallWords words{};
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::optional<std::uint32_t> word = parse_word(args[i]);
        if (!word) {
            err << "kestrova-cli pe: not a decimal word: " << args[i] << '\n' << usage;
            return 2;
        }
        // args[0] is FILE and args[1] EXPORT, so argument i lands in slot i - 2.
        words[i - 2] = *word;
    }
    std::string read_error;
    std::optional<std::vector<std::byte>> image = read_file(args[0], read_error);
    // Served before load, so an image that imports the routine can have it supplied while it is
    // mapped.
    auto style_sheets = serve_host_library();
    skin::MemoryModule module;
    bool loaded = image && module.load(*image);
    // "loaded:" is printed first whatever follows, even when the file could not be read.
    out << "loaded: " << (loaded ? "yes" : "no") << '\n';
    if (!image)
        err << "kestrova-cli pe: cannot read " << args[0] << ": " << read_error << '\n';
    else if (!loaded)
        err << "kestrova-cli pe: " << args[0] << " did not load: " << load_problem(*image) << '\n';
    if (!loaded)
        return 1;
    print_image(module, out);
    int code = 0;
    if (args.size() >= 2) {
        skin::Address routine = module.find_export(args[1]);
        // find_export yields 0 for a name the image does not export.
        if (routine == 0) {
            err << "kestrova-cli pe: export not found: " << args[1] << '\n';
            code = 1;
        } else {
            std::uint32_t result = skin::call_by_address(module.platform(), routine, words);
            // The emulated platform's last fault tells whether the call stopped early; the result
            // is printed either way.
            std::string fault = skin::emulated_platform().last_fault();
            if (!fault.empty())
                err << "kestrova-cli pe: the call stopped: " << fault << '\n';
            for (std::size_t size : *style_sheets)
                out << "host: " << skin::style_sheet_routine << " received " << size << " bytes\n";
            out << "result: " << result << '\n';
        }
    }
    // Unloaded whether or not the export was found or the call faulted.
    module.unload();
    return code;
}

} // namespace kestrova::cli
