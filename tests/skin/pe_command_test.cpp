// kestrova-cli pe on the fixture DLLs and the carried skin engine.
#include "cli/pe_command.h"
#include "pe_builder.h"
#include "skin/skin_step.h"
#include "test_images.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

using namespace kestrova;
using namespace kestrova::skin::testing;

namespace {

// The outcome of one command run: exit code, standard output split into lines, and standard error
// kept whole; code starts at -1 until the command returns.
struct PeRun {
    int code = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Runs the pe command in-process against string streams, so no real console or child process is
// involved.
PeRun pe(std::vector<std::string> args) {
    std::ostringstream out, err;
    PeRun run;
    run.code = cli::run_pe_command(args, out, err);
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);)
        run.lines.push_back(line);
    run.err = err.str();
    return run;
}

// rfind(prefix, 0) only matches at position 0, which makes this a prefix test on any output line.
bool has_line(const PeRun& run, const std::string& prefix) {
    for (const std::string& line : run.lines)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(PeCommand, ListsAnImage) {
    // Uses the exports fixture; an export without a name is listed by its ordinal.
    PeRun run = pe({fixture_path("exports")});
    EXPECT_EQ(run.code, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], "loaded: yes");
    EXPECT_TRUE(has_line(run, "base: 0x"));
    EXPECT_TRUE(has_line(run, "entry point: 0x"));
    EXPECT_TRUE(has_line(run, "export: Sum10Std 0x"));
    EXPECT_TRUE(has_line(run, "export: ordinal 9 0x")); // exported without a name
}

TEST(PeCommand, CallsAnExportWithDecimalWords) {
    PeRun run = pe(
        {fixture_path("exports"), "Sum10Std", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.lines.front(), "loaded: yes");
    EXPECT_EQ(run.lines.back(), "result: 385");

    // Results print as unsigned 32-bit decimals, so the word "-1" comes back as 4294967295, which
    // is 2^32 − 1.
    EXPECT_EQ(pe({fixture_path("exports"), "6", "-1"}).lines.back(), "result: 4294967295");
    EXPECT_EQ(pe({fixture_path("exports"), "Answer"}).lines.back(), "result: 42");
}

// Exit code 1 means the image or call failed with output already begun, while code 2 means wrong
// usage with nothing on standard output.
TEST(PeCommand, FailuresAndWrongUsage) {
    PeRun missing_export = pe({fixture_path("exports"), "answer"});
    EXPECT_EQ(missing_export.code, 1);
    EXPECT_NE(missing_export.err.find("export not found: answer"), std::string::npos);
    EXPECT_FALSE(has_line(missing_export, "result:"));

    PeRun not_loaded = pe({fixture_path("needs_other")}); // imports nobody supplies
    EXPECT_EQ(not_loaded.code, 1);
    // A failed load prints only "loaded: no" and then stops; no base, entry point or exports
    // follow.
    EXPECT_EQ(not_loaded.lines, (std::vector<std::string>{"loaded: no"}));

    PeRun no_file = pe({"/nonexistent/kestrova.dll"});
    EXPECT_EQ(no_file.code, 1);
    EXPECT_EQ(no_file.lines, (std::vector<std::string>{"loaded: no"}));
    // The reason includes the path and the system error text for a missing file.
    EXPECT_NE(no_file.err.find("cannot read /nonexistent/kestrova.dll: No such file or directory"),
              std::string::npos)
        << no_file.err;

    // Wrong usage: no arguments; a hex word, since only decimals are accepted; 4294967296, which
    // is 2^32 and one past the 32-bit range; and eleven words, one more than the ten accepted
    // above.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {fixture_path("exports"), "Answer", "0x10"},
        {fixture_path("exports"), "Answer", "4294967296"},
        {fixture_path("exports"), "Answer", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
         "11"},
    };
    for (const auto& args : wrong) {
        PeRun run = pe(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_TRUE(run.lines.empty());
    }
}

// Writes the embedded engine image to a temporary file so it goes through the same file path as
// the fixtures.
TEST(PeCommand, LoadsTheSkinEngineWhichImportsTheHostLibrary) {
    std::string path = ::testing::TempDir() + "/kestrova_skin_engine.dll";
    {
        std::span<const std::byte> image = skin::skin_engine_image();
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    PeRun run = pe({path, "SkinH_AttachRes"});
    EXPECT_EQ(run.lines.front(), "loaded: yes");
    EXPECT_TRUE(has_line(run, "export: SkinH_AttachRes 0x"));
    EXPECT_EQ(run.lines.back(), "result: 0"); // no skin given: refused
    std::remove(path.c_str());
}

namespace {

// The "kestrova_pe_" prefix keeps the file name apart from other tests' files; the stream is
// flushed and closed when it goes out of scope at return.
std::string write_temporary(const std::string& name, const std::vector<std::byte>& bytes) {
    std::string path = ::testing::TempDir() + "/kestrova_pe_" + name;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<std::byte> text_bytes(std::string_view text) {
    std::vector<std::byte> bytes;
    for (char c : text)
        bytes.push_back(static_cast<std::byte>(c));
    return bytes;
}

// A header-only image with one section whose table is cut short.
std::vector<std::byte> cut_image(std::uint16_t characteristics, std::uint16_t optional_magic) {
    // The section has raw bytes, so build_image places them after the aligned section table, and
    // the cut below drops them too.
    skin::testing::PeSpec spec;
    spec.characteristics = characteristics;
    spec.sections.push_back({0x1000, 0x100, skin::testing::Blob(0x10), {}, {}});
    skin::testing::Blob image;
    image.bytes = skin::testing::build_image(spec);
    // Overwrites the optional header magic at nt + 24, for example with 0x20B for PE32+.
    image.put16(static_cast<std::size_t>(spec.e_lfanew) + 24, optional_magic);
    // Cuts the last 20 bytes of the 40-byte section header, so the table ends past the end of the
    // file.
    image.bytes.resize(skin::testing::section_table_end(spec) - 20);
    return image.bytes;
}

} // namespace

// An image that does not load says why, on standard error, after "loaded: no".
TEST(PeCommand, SaysWhyAnImageDidNotLoad) {
    std::vector<std::byte> truncated = fixture("exports");
    // Cutting to 200 bytes keeps the DOS header but leaves fields pointing beyond the end of the
    // file.
    truncated.resize(200);
    struct Case {
        std::string name;
        std::vector<std::byte> bytes;
        std::string reason;
    };
    // Each case gives a temporary file name, its bytes and a substring of the expected reason;
    // 0x2100 lacks the executable-image flag 0x0002 that 0x2102 carries.
    const Case cases[] = {
        {"text", text_bytes("root:x:0:0:root:/root:/bin/bash\n" + std::string(100, '#')),
         "not a PE32 image: it does not start with \"MZ\""},
        {"short", text_bytes("MZ"), "not a PE32 image: 2 bytes, shorter than a DOS header (64)"},
        {"truncated", truncated, "do not lie inside the file"},
        {"pe32plus", cut_image(0x2102, 0x20B),
         "a 64-bit (PE32+) image: only 32-bit PE32 images load"},
        {"not_executable", cut_image(0x2100, 0x10B), "the image is not marked executable"},
        {"cut_sections", cut_image(0x2102, 0x10B),
         "its section table runs past the end of the file (1 section)"},
        {"needs_other", fixture("needs_other"), "its headers pass, but mapping it failed"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, since every case shares the same checks.
        SCOPED_TRACE(c.name);
        const std::string path = write_temporary(c.name, c.bytes);
        PeRun run = pe({path});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.lines, (std::vector<std::string>{"loaded: no"}));
        EXPECT_NE(run.err.find(path + " did not load: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        std::remove(path.c_str());
    }
}
