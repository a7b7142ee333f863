// Start-up and shutdown of the real program, run as child processes.
#include "support/child_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrova::test_support::ChildProcess;
using kestrova::test_support::ChildResult;
using kestrova::test_support::count_of;

ChildResult run_helper(const char* mode, std::chrono::seconds limit) {
    return ChildProcess(EXIT_HELPER_PATH, {mode}).wait(limit);
}

// Children read their settings from a configuration folder of the test's
// own, never the user's.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        config_home = fs::temp_directory_path() /
                      ("kestrova-startup-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(config_home);
        setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(config_home);
    }
    fs::path config_home;
};

TEST_F(Startup, ExitsAtOnceWhileWorkersStillCallTheWindow) {
    ChildResult result = run_helper("workers", std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_of(result.out, "exit clean-up"), 1u) << result.out;
    ASSERT_GE(result.seconds_after_closing, 0.0) << result.out;
    EXPECT_LT(result.seconds_after_closing, 2.0);
}

TEST_F(Startup, ExitsAtOnceWhileWorkersSleep) {
    ChildResult result = run_helper("sleepers", std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_LT(result.seconds_after_closing, 2.0);
}

TEST_F(Startup, ReportsAMainWindowThatCannotBeCreated) {
    ChildResult result = run_helper("no-window", std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("main window could not be created"), std::string::npos) << result.err;
}

// A bad option value (before Qt starts), an option Qt does not take either,
// and a bad value in the settings file where the program looks for it: one
// line on standard error each, exit code 2, no window.
TEST_F(Startup, WrongUsageIsOneLineAndExitCode2) {
    const fs::path settings = config_home / "kestrova" / "kestrova.ini";
    const struct {
        std::vector<std::string> arguments;
        std::string settings_file;
        std::string says;
    } cases[] = {
        {{"--probe-url", "ftp://x.test/"},
         "",
         "--probe-url \"ftp://x.test/\" does not parse: not an http or https address"},
        {{"--marker="}, "", "--marker must not be empty"},
        {{"-platform", "offscreen", "--probe-urls", "http://a.test/"},
         "",
         "unknown option \"--probe-urls\""},
        {{},
         "probe_url=ftp://x.test/\n",
         settings.string() + ": probe_url \"ftp://x.test/\" does not parse"},
        // The option wins: the file's bad value is not read.
        {{"--probe-url", "http://127.0.0.1/", "--bogus"},
         "probe_url=ftp://x.test/\n",
         "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        fs::remove_all(settings.parent_path());
        if (!c.settings_file.empty()) {
            fs::create_directories(settings.parent_path());
            std::ofstream(settings) << c.settings_file;
        }
        ChildResult result =
            ChildProcess(KESTROVA_PATH, c.arguments).wait(std::chrono::seconds(60));
        ASSERT_FALSE(result.timed_out) << result.err;
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.out, "");
        // Qt may have said something of its own first; ours is the last line.
        ASSERT_TRUE(result.err.ends_with(" (kestrova --help shows usage)\n")) << result.err;
        const std::size_t line_start = result.err.rfind('\n', result.err.size() - 2) + 1;
        const std::string line = result.err.substr(line_start);
        EXPECT_TRUE(line.starts_with("kestrova: ")) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_EQ(count_of(result.err, "kestrova: "), 1u) << result.err;
    }
}

// The locale variables as they were, back when it goes.
class SavedLocale {
public:
    SavedLocale() {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            values_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedLocale() {
        for (std::size_t i = 0; i < values_.size(); ++i) {
            if (values_[i])
                setenv(names[i], values_[i]->c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }

private:
    static constexpr const char* names[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
    std::vector<std::optional<std::string>> values_;
};

// The desktop's locale chooses the windows' language at start-up: Chinese,
// the source texts, for a Chinese desktop; English for every other.
TEST_F(Startup, WindowsSpeakTheDesktopsLanguage) {
    SavedLocale saved;
    const struct {
        const char* lang;
        const char* language; ///< LANGUAGE, the preferences before LANG; "" for none
        const char* caption;
    } cases[] = {
        {"zh_CN.UTF-8", "", "开始验证"},    {"en_US.UTF-8", "", "Verify"},
        {"de_DE.UTF-8", "", "Verify"},      {"C", "", "Verify"},
        {"zh_CN.UTF-8", "en_US", "Verify"}, {"de_DE.UTF-8", "zh_CN", "开始验证"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + c.language);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", c.lang, 1);
        if (*c.language)
            setenv("LANGUAGE", c.language, 1);
        else
            unsetenv("LANGUAGE");
        ChildResult result = run_helper("language", std::chrono::seconds(60));
        ASSERT_FALSE(result.timed_out) << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find(std::string("caption: ") + c.caption + "\n"), std::string::npos)
            << result.out;
    }
}

// --help names the settings file where the program reads it.
TEST_F(Startup, HelpNamesTheSettingsFile) {
    ChildResult result = ChildProcess(KESTROVA_PATH, {"--help"}).wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find((config_home / "kestrova" / "kestrova.ini").string()),
              std::string::npos)
        << result.out;
}

} // namespace
