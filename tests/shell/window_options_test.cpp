// The window program's probe page: its options over its settings file over
// the defaults, the errors for bad values, and reading the file (QtCore only,
// no application object).
#include "shell/settings_file.h"
#include "shell/window_options.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Only the path given to every SettingsFile that settle builds, so that expected file errors can
// begin with it. Nothing is ever read from it.
const std::string file_path = "/home/u/.config/kestrova/kestrova.ini";

/// What the program makes of `arguments` and a file holding `entries`:
/// the settings, or the first error.
ProbeSettingsChoice settle(const std::vector<std::string>& arguments, const Entries& entries = {},
                           const std::string& file_problem = {}) {
    // Arguments are parsed first. An argument error returns at once with empty settings, so the
    // file's entries and problem are never weighed against it.
    WindowArguments parsed = parse_window_arguments(arguments);
    if (!parsed.error.empty())
        return {{}, parsed.error};
    // The file problem goes along with the entries. The last error case shows it is reported even
    // when every option is valid: "cannot be read" comes back as the file path, a colon, and the
    // problem.
    return choose_probe_settings(parsed, SettingsFile{file_path, entries, file_problem});
}

// Builds an expected ProbeSettings in field order (URL, marker, direct check) so that case tables
// stay one line each.
ProbeSettings settings(std::string url, std::string marker, bool direct_check) {
    return {std::move(url), std::move(marker), direct_check};
}

TEST(WindowOptions, OptionsWinOverTheFileAndTheFileOverTheDefaults) {
    // A default-constructed ProbeSettings supplies the expected values wherever neither an option
    // nor the file sets one. Cases compare against its fields rather than spelling the defaults
    // out.
    const ProbeSettings defaults;
    const Entries file = {
        {"probe_url", "http://file.test/p"}, {"marker", "file marker"}, {"direct_check", "false"}};
    // Each case gives arguments, file entries and the expected settings. A file value counts only
    // where no option sets that field, which is why the bad ftp probe_url in the file raises no
    // error once --probe-url replaces it.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        Entries entries;
        ProbeSettings expected;
    } cases[] = {
        {"nothing given", {}, {}, defaults},
        {"the file alone", {}, file, settings("http://file.test/p", "file marker", false)},
        {"options over the file",
         {"--probe-url", "https://opt.test/", "--marker", "百度一下 ok"},
         file,
         settings("https://opt.test/", "百度一下 ok", false)},
        {"one option, the rest from the file",
         {"--marker=m"},
         file,
         settings("http://file.test/p", "m", false)},
        {"--name=VALUE, and the last of two wins",
         {"--probe-url=http://a.test/", "--probe-url=http://b.test/x?y=1"},
         {},
         settings("http://b.test/x?y=1", defaults.marker_utf8, true)},
        {"--no-direct-check over a file that says true",
         {"--no-direct-check"},
         {{"direct_check", "true"}},
         settings(defaults.probe_url, defaults.marker_utf8, false)},
        {"a bad file value the option replaces is not read",
         {"--probe-url", "http://ok.test/"},
         {{"probe_url", "ftp://bad.test/"}},
         settings("http://ok.test/", defaults.marker_utf8, true)},
        {"a value that looks like an option is still the value",
         {"--marker", "--no-direct-check"},
         {},
         settings(defaults.probe_url, "--no-direct-check", true)},
    };
    for (const auto& c : cases) {
        // Names the failing case in gtest's output, since the loop itself carries no case number.
        SCOPED_TRACE(c.what);
        // No file problem is passed here, so every case must come out without an error.
        ProbeSettingsChoice choice = settle(c.arguments, c.entries);
        EXPECT_EQ(choice.error, "");
        EXPECT_EQ(choice.settings, c.expected);
    }
}

// The file's direct_check is read without regard to case ("FALSE", "True"), and also takes 0/1,
// no/yes and off/on.
TEST(WindowOptions, DirectCheckInTheFileTakesTheUsualWordsForTrueAndFalse) {
    for (const char* off : {"false", "FALSE", "0", "no", "off"})
        EXPECT_FALSE(settle({}, {{"direct_check", off}}).settings.direct_check) << off;
    for (const char* on : {"true", "True", "1", "yes", "on"})
        EXPECT_TRUE(settle({}, {{"direct_check", on}}).settings.direct_check) << on;
}

// Option errors name the option. File errors start with the file path and name the key, and quote
// the bad value where there is one.
TEST(WindowOptions, BadValuesGiveOneLineNamingWhereTheyCameFrom) {
    const struct {
        std::vector<std::string> arguments;
        Entries entries;
        std::string file_problem;
        std::string error;
    } cases[] = {
        {{"--probe-url", ""}, {}, "", "--probe-url must not be empty"},
        {{"--probe-url=ftp://x.test/"},
         {},
         "",
         "--probe-url \"ftp://x.test/\" does not parse: not an http or https address"},
        {{"--probe-url", "www.example.org"},
         {},
         "",
         "--probe-url \"www.example.org\" does not parse: no http:// or https:// at its start"},
        {{"--probe-url", "http:///path"},
         {},
         "",
         "--probe-url \"http:///path\" does not parse: no host name"},
        {{"--marker", ""}, {}, "", "--marker must not be empty"},
        {{"--marker"}, {}, "", "--marker needs a text"},
        {{"--probe-url"}, {}, "", "--probe-url needs a URL"},
        {{"--no-direct-check=yes"}, {}, "", "--no-direct-check takes no value"},
        {{},
         {{"probe_url", "ftp://x.test/"}},
         "",
         file_path + ": probe_url \"ftp://x.test/\" does not parse: not an http or https address"},
        {{}, {{"probe_url", ""}}, "", file_path + ": probe_url must not be empty"},
        {{}, {{"marker", ""}}, "", file_path + ": marker must not be empty"},
        {{},
         {{"direct_check", "maybe"}},
         "",
         file_path + ": direct_check takes true or false, not \"maybe\""},
        {{},
         {{"probe-url", "http://a.test/"}},
         "",
         file_path +
             ": unknown key \"probe-url\" (the keys are probe_url, marker and direct_check)"},
        {{"--probe-url", "http://ok.test/"}, {}, "cannot be read", file_path + ": cannot be read"},
    };
    for (const auto& c : cases) {
        ProbeSettingsChoice choice = settle(c.arguments, c.entries, c.file_problem);
        EXPECT_EQ(choice.error, c.error);
        // Every error must fit on one line, so it is checked to hold no newline.
        EXPECT_EQ(choice.error.find('\n'), std::string::npos);
    }
}

TEST(WindowOptions, WhatIsNotOursIsLeftForQtInOrder) {
    // Only the program's own options and their values are taken out; everything else stays in its
    // original order, including the unrecognised "--x", for Qt to parse.
    WindowArguments parsed = parse_window_arguments(
        {"-platform", "offscreen", "--probe-url", "http://a.test/", "-style", "fusion", "--x"});
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.rest,
              (std::vector<std::string>{"-platform", "offscreen", "-style", "fusion", "--x"}));
    // What Qt leaves in turn is wrong usage.
    EXPECT_EQ(unknown_arguments_error({}), "");
    EXPECT_EQ(unknown_arguments_error({"--probe-urls", "x"}), "unknown option \"--probe-urls\"");
    EXPECT_EQ(unknown_arguments_error({"list.txt"}), "unexpected argument \"list.txt\"");
}

// --- the file itself ---------------------------------------------------------------

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name keeps each test's folder apart, from other tests and
        // from parallel runs.
        folder = fs::temp_directory_path() /
                 ("kestrova-settings-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
    }
    // Removes the folder and everything written into it, so no test sees another's file.
    void TearDown() override { fs::remove_all(folder); }
    std::string write(const std::string& text) {
        const fs::path path = folder / "kestrova.ini";
        // Binary mode keeps "\n" as written. The temporary stream closes at the end of the
        // statement, so the file is complete before it is read.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    fs::path folder;
};

// The same three keys must come out whether the file has no section or a [General] header. The
// double quotes around the marker are stripped and its comma is kept.
TEST_F(SettingsFileTest, ReadsTheKeysWithAndWithoutASection) {
    const Entries expected = {{"direct_check", "false"},
                              {"marker", "百度一下, ok"},
                              {"probe_url", "http://127.0.0.1:8080/probe"}};
    for (const char* head : {"", "[General]\n"}) {
        SettingsFile file =
            read_settings_file(write(std::string(head) + "probe_url=http://127.0.0.1:8080/probe\n"
                                                         "marker=\"百度一下, ok\"\n"
                                                         "direct_check=false\n"));
        EXPECT_EQ(file.problem, "") << head;
        Entries entries = file.entries;
        // Sorted first because the order of entries is not part of what is checked.
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, expected) << head;
    }
}

// A missing file is not a problem: it has no entries, and default-constructed arguments over it
// give the default settings.
TEST_F(SettingsFileTest, AFileThatIsNotThereHoldsNothing) {
    SettingsFile file = read_settings_file((folder / "none.ini").string());
    EXPECT_EQ(file.problem, "");
    EXPECT_TRUE(file.entries.empty());
    EXPECT_EQ(choose_probe_settings({}, file).settings, ProbeSettings{});
}

TEST_F(SettingsFileTest, SaysWhatIsWrongWithTheFile) {
    // QSettings would split an unquoted value at its commas.
    EXPECT_EQ(read_settings_file(write("marker=a, b\n")).problem,
              "marker holds a comma: put its value in double quotes");
    // A directory in place of the file gives "cannot be read".
    EXPECT_EQ(read_settings_file(folder.string()).problem, "cannot be read");
    // A key in a section of its own is not one of ours.
    SettingsFile sectioned = read_settings_file(write("[verify]\nprobe_url=http://a.test/\n"));
    EXPECT_EQ(choose_probe_settings({}, sectioned).error,
              sectioned.path + ": unknown key \"verify/probe_url\" (the keys are probe_url, "
                               "marker and direct_check)");
}

TEST(SettingsFilePath, IsTheUsersIniFileForKestrova) {
    // Only the end of the path is checked, since the user's home folder differs from one machine
    // to another.
    EXPECT_TRUE(settings_file_path().ends_with("/kestrova/kestrova.ini")) << settings_file_path();
}

} // namespace
} // namespace kestrova::shell
