// Nothing is lost when a check is cut short: an output file is replaced only
// by a run with results, every signal that ends a run writes what is known,
// the addresses never checked can be kept and checked later, and a long
// list costs little memory a row.
#include "cli_fixture.h"

#include <atomic>
#include <csignal>
#include <fstream>

namespace kestrova::cli_test {
namespace {

class InterruptedRuns : public CliFixture {
protected:
    /// A proxy that hangs on its first request and serves the page after.
    std::string add_proxy_hanging_once() {
        const std::string address = "127.0.0.210";
        const std::uint16_t port = loop.listen(
            address, 0, test_support::simulated_proxy([this](const auto&) {
                return hung_once_.exchange(true) ? Reply::text(probe_page()) : Reply::hang();
            }));
        return address + ":" + std::to_string(port);
    }
    /// Waits until `address` has been asked, with the process still running:
    /// up to a minute, since a run may first read a million rows, and under a
    /// sanitizer on a loaded machine that alone took over ten seconds.
    void wait_for_contact(CliProcess& process, const std::string& address) {
        for (int i = 0; i < 2400 && !contacted().contains(address); ++i)
            ASSERT_TRUE(process.still_running_after(25ms)) << "ended before " << address;
        ASSERT_TRUE(contacted().contains(address));
    }
    /// Sends `signal` twice: the second once the first has been taken
    /// (two sent at once would arrive as one).
    void signal_twice(CliProcess& process, int signal) {
        process.send_signal(signal);
        for (int i = 0; i < 400 && process.errors_so_far().find("stopping:") == std::string::npos;
             ++i)
            ASSERT_TRUE(process.still_running_after(25ms)) << "the first waits for the probe out";
        ASSERT_NE(process.errors_so_far().find("stopping:"), std::string::npos);
        process.send_signal(signal);
    }
    bool temporaries_left() const {
        for (const auto& entry : std::filesystem::directory_iterator(path_of("")))
            if (entry.path().filename().string().find(".kestrova-") != std::string::npos)
                return true;
        return false;
    }

private:
    std::atomic<bool> hung_once_{false};
};

// A judge that cannot be reached ends the check before any probe: the output
// file, even when it is the list itself, stays as it was.
TEST_F(InterruptedRuns, AnErrorBeforeTheFirstResultLeavesTheOutputAsItWas) {
    const std::string list = write_file("list.txt", add_good_proxy() + "\n");
    const std::string other = write_file("old.txt", "old results\n");
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/json";
    for (const std::string& output : {other, list}) {
        SCOPED_TRACE(output);
        const std::string before = read_file(output);
        CliResult run = run_cli(check_args({"--judge", unreachable, "--output", output, list}));
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(read_file(output), before);
    }
    EXPECT_FALSE(temporaries_left());
}

// SIGINT, SIGTERM and SIGHUP each stop the run; the second ends it at once
// with what is known, the json array closed, and the first one's exit code.
TEST_F(InterruptedRuns, EverySignalEndsARunWithWhatIsKnown) {
    struct Case {
        int signal;
        int exit_code;
    };
    for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
        SCOPED_TRACE(c.signal);
        const std::string good = add_good_proxy(), hanging = add_hanging_proxy();
        const std::string output = path_of("out.json");
        CliProcess process(check_args({"--threads", "1", "--timeout", "30000", "--format", "json",
                                       "--quiet", "--output", output, "-"}),
                           good + "\n" + hanging + "\n" + refused_address() + "\n");
        // One probe at a time: the good one has reported once the hanging
        // one is asked.
        wait_for_contact(process, hanging);
        signal_twice(process, c.signal);
        CliResult run = process.finish(10s);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        const std::string written = read_file(output);
        EXPECT_TRUE(
            written.starts_with("[\n  {\"address\": \"" + good + "\", \"outcome\": \"usable\""))
            << written;
        EXPECT_TRUE(written.ends_with("}\n]\n")) << written;
        EXPECT_NE(run.err.find("2 addresses were never checked (--remaining FILE keeps them"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_FALSE(temporaries_left());
}

// Two Ctrl-C in a check of a list onto itself: the usable address stays,
// and so does every address the run never reached, streamed or not.
TEST_F(InterruptedRuns, AListCheckedOntoItselfKeepsWhatWasNeverChecked) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "at the end");
        const std::string good = add_good_proxy(), hanging = add_hanging_proxy(),
                          bad = add_bad_proxy(), later = add_good_proxy();
        const std::string list =
            write_file("list.txt", bad + "\n" + good + "\n" + hanging + "\n" + later + "\n");
        std::vector<std::string> args = {"--threads", "1",        "--timeout", "30000",
                                         "--quiet",   "--output", list,        list};
        if (stream)
            args.insert(args.begin(), "--stream");
        CliProcess process(check_args(args));
        wait_for_contact(process, hanging);
        signal_twice(process, SIGINT);
        CliResult run = process.finish(10s);
        EXPECT_EQ(run.exit_code, 130) << run.err;
        EXPECT_EQ(read_file(list), good + "\n" + hanging + "\n" + later + "\n");
    }
}

// --remaining keeps what an interrupted run never checked; a second run over
// it completes the first.
TEST_F(InterruptedRuns, RemainingAddressesCompleteARunLater) {
    const std::string first = add_good_proxy(), once = add_proxy_hanging_once(),
                      last = add_good_proxy();
    const std::string list = write_file("list.txt", first + "\n" + once + "\n" + last + "\n");
    const std::string done = path_of("done.txt"), left = path_of("left.txt");
    CliProcess process(check_args({"--threads", "1", "--timeout", "30000", "--quiet", "--output",
                                   done, "--remaining", left, list}));
    wait_for_contact(process, once);
    signal_twice(process, SIGTERM);
    CliResult run = process.finish(10s);
    EXPECT_EQ(run.exit_code, 143) << run.err;
    EXPECT_EQ(read_file(done), first + "\n");
    EXPECT_EQ(read_file(left), once + "\n" + last + "\n");
    CliResult rest = run_cli(check_args({"--quiet", "--remaining", left, left}));
    EXPECT_EQ(rest.exit_code, 0) << rest.err;
    EXPECT_EQ(rest.out, once + "\n" + last + "\n");
    EXPECT_EQ(read_file(left), "") << "a whole run leaves nothing unchecked";
}

// A million pending rows cost a few dozen bytes each, not a string and a
// result slot each (about 215 bytes a row before).
TEST_F(InterruptedRuns, AMillionPendingRowsCostLittleMemory) {
    const std::string hanging = add_hanging_proxy();
    constexpr std::size_t rows = 1'000'000;
    {
        std::ofstream file(path_of("long.txt"), std::ios::binary);
        for (std::size_t i = 0; i < rows; ++i)
            file << hanging << '\n';
    }
    CliProcess process(check_args({"--threads", "1", "--timeout", "30000", "--quiet", "--format",
                                   "tsv", "--output", path_of("out.tsv"), path_of("long.txt")}));
    wait_for_contact(process, hanging);
    std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
    std::size_t resident_kb = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            resident_kb = std::stoul(line.substr(6));
    ASSERT_GT(resident_kb, 0u);
    // The list's own bytes (about 20 MB here) and 21 bytes a row, with room
    // for the program itself and the allocator's slack.
    EXPECT_LT(resident_kb, 150u * 1024) << resident_kb << " kB resident";
    std::cerr << "resident with " << rows << " rows pending: " << resident_kb << " kB\n";
    signal_twice(process, SIGINT);
    CliResult run = process.finish(30s);
    EXPECT_EQ(run.exit_code, 130);
}

} // namespace
} // namespace kestrova::cli_test
