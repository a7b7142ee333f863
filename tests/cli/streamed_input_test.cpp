// check --stream reads its list while it runs: results come while the input
// is still open, memory does not grow with the list, and what an interrupted
// run never read is kept for the next one.
#include "cli_fixture.h"

#include <atomic>
#include <csignal>
#include <fstream>

namespace kestrova::cli_test {
namespace {

class StreamedInput : public CliFixture {
protected:
    /// A proxy that hangs on its first request and serves the page after.
    std::string add_proxy_hanging_once() {
        const std::string address = "127.0.0.211";
        const std::uint16_t port = loop.listen(
            address, 0, test_support::simulated_proxy([this](const auto&) {
                return hung_once_.exchange(true) ? Reply::text(probe_page()) : Reply::hang();
            }));
        return address + ":" + std::to_string(port);
    }
    /// Waits (bounded) until `done` holds, with the process still running.
    template <typename Fn> void wait_until(CliProcess& process, Fn done, const std::string& what) {
        for (int i = 0; i < 800 && !done(); ++i)
            ASSERT_TRUE(process.still_running_after(25ms)) << "ended before " << what;
        ASSERT_TRUE(done()) << what;
    }
    void wait_for_contact(CliProcess& process, const std::string& address) {
        wait_until(
            process, [&] { return contacted().contains(address); }, address);
    }
    /// The second once the first has been taken (two at once arrive as one).
    void signal_twice(CliProcess& process, int signal) {
        process.send_signal(signal);
        wait_until(
            process, [&] { return process.errors_so_far().find("stopping:") != std::string::npos; },
            "the first signal taken");
        process.send_signal(signal);
    }
    /// Requests the proxy at `address` ("127.0.0.2:4000") has received.
    std::size_t requests_to(const std::string& address) const {
        std::size_t count = 0;
        for (const test_support::ReceivedRequest& request : loop.requests())
            count += request.local_address + ":" + std::to_string(request.local_port) == address;
        return count;
    }
    static long resident_kb(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:"))
                return std::stol(line.substr(6));
        return -1;
    }

private:
    std::atomic<bool> hung_once_{false};
};

/// The tsv rows of `out` by address: outcome and input line.
std::map<std::string, std::string> rows_by_address(const std::string& out) {
    std::map<std::string, std::string> rows;
    for (const std::string& line : lines_of(out)) {
        const std::vector<std::string> fields = tsv_fields(line);
        if (fields.size() == 14)
            rows[fields[0]] = fields[1] + " " + fields[7];
    }
    return rows;
}

// Results come while standard input is still open: the list is not read to
// its end first. Invalid lines come as they are met.
TEST_F(StreamedInput, ResultsComeWhileThePipeIsStillOpen) {
    const std::string first = add_good_proxy(), second = add_good_proxy();
    CliProcess process(OpenInput{},
                       check_args({"--stream", "--format", "tsv", "--threads", "1", "-"}));
    process.write_input(first + "\n");
    wait_until(
        process, [&] { return process.output_so_far().find(first) != std::string::npos; },
        "the first result");
    process.write_input("not a proxy\n" + second + "\n");
    wait_until(
        process, [&] { return process.output_so_far().find(second) != std::string::npos; },
        "the second result");
    process.close_input();
    CliResult run = process.finish(30s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(rows_by_address(run.out),
              (std::map<std::string, std::string>{
                  {first, "usable 1"}, {"not a proxy", "invalid 2"}, {second, "usable 3"}}));
    EXPECT_NE(run.err.find("1 line is not a proxy address (line 2); written as invalid\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("\n2 of 2 checked: 2 usable, 0 unusable, "), std::string::npos)
        << run.err;
}

// Binary data after the run began: the rows before it are checked and
// written, and the input error is the exit code.
TEST_F(StreamedInput, BinaryDataAfterTheFirstResultsEndsTheInput) {
    const std::string good = add_good_proxy();
    CliProcess process(OpenInput{}, check_args({"--stream", "--quiet", "-"}));
    process.write_input(good + "\n");
    wait_until(
        process, [&] { return process.output_so_far().find(good) != std::string::npos; },
        "the first result");
    process.write_input("a\x01:1\n" + add_good_proxy() + "\n");
    process.close_input();
    CliResult run = process.finish(30s);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, good + "\n");
    EXPECT_EQ(run.err, "kestrova-cli check: standard input: binary data, not text (byte 0x01 on "
                       "line 2); nothing after that line was read\n");
}

// An interrupted run keeps the rest of a pipe it never read: until the
// input ends, or until one more signal ends the copy.
TEST_F(StreamedInput, AnInterruptedRunKeepsTheRestOfAPipe) {
    for (bool input_ends : {true, false}) {
        SCOPED_TRACE(input_ends ? "the input ends" : "a signal ends the copy");
        const std::string good = add_good_proxy(), hanging = add_hanging_proxy();
        const std::string left = path_of("left.txt");
        CliProcess process(OpenInput{}, check_args({"--stream", "--threads", "1", "--timeout",
                                                    "30000", "--quiet", "--remaining", left, "-"}));
        process.write_input(good + "\n" + hanging + "\n");
        wait_for_contact(process, hanging);
        signal_twice(process, SIGTERM);
        wait_until(
            process,
            [&] {
                return process.errors_so_far().find("keeping the rest of standard input in " +
                                                    left + " until it ends") != std::string::npos;
            },
            "the copy of the rest");
        if (input_ends) {
            process.write_input("# later\nlater:1\n");
            process.close_input();
        } else {
            process.send_signal(SIGTERM);
        }
        CliResult run = process.finish(10s);
        EXPECT_EQ(run.exit_code, 143) << run.err;
        EXPECT_EQ(run.out, good + "\n");
        EXPECT_EQ(read_file(left), hanging + "\n" + (input_ends ? "# later\nlater:1\n" : ""));
        if (!input_ends) {
            EXPECT_NE(run.err.find("a signal stopped the copy: standard input was not kept past "
                                   "line 2"),
                      std::string::npos)
                << run.err;
        }
    }
}

// A list far longer than what is read ahead: the rows never read are kept
// with the ones read and never checked, lines as they stand, and a second
// run over them completes the first.
TEST_F(StreamedInput, WhatALongListNeverReadCompletesTheRunLater) {
    constexpr int refused_rows = 20'000;
    const std::string first = add_good_proxy(), once = add_proxy_hanging_once(),
                      last = add_good_proxy(), refused = refused_address();
    std::string rest;
    for (int i = 0; i < refused_rows; ++i)
        rest += refused + "\n";
    rest += "not a proxy\n" + last + "\n";
    const std::string list = write_file("list.txt", first + "\n" + once + "\n" + rest);
    const std::string done = path_of("done.tsv"), left = path_of("left.txt");
    CliProcess process(
        check_args({"--stream", "--threads", "1", "--timeout", "30000", "--quiet", "--format",
                    "tsv", "--output", done, "--remaining", left, list}));
    wait_for_contact(process, once);
    signal_twice(process, SIGTERM);
    CliResult run = process.finish(30s);
    EXPECT_EQ(run.exit_code, 143) << run.err;
    EXPECT_EQ(rows_by_address(read_file(done)),
              (std::map<std::string, std::string>{{first, "usable 1"}}));
    EXPECT_TRUE(read_file(left) == once + "\n" + rest) << "the rest was not kept as it stands";

    const std::string left_again = path_of("left-again.txt");
    CliResult rerun = run_cli(check_args({"--stream", "--threads", "50", "--quiet", "--format",
                                          "tsv", "--remaining", left_again, left}),
                              {}, 120s);
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    std::map<std::string, int> outcomes;
    for (const std::string& line : lines_of(rerun.out))
        ++outcomes[tsv_fields(line).at(1)];
    EXPECT_EQ(outcomes, (std::map<std::string, int>{
                            {"usable", 2}, {"unusable", refused_rows}, {"invalid", 1}}));
    EXPECT_EQ(read_file(left_again), "") << "a whole run leaves nothing unchecked";
}

// Pending rows cost nothing with --stream: two million rows waiting behind
// a probe that never answers hold no more memory than one row does (read
// whole first, they cost about 24 bytes each: 48 MB here).
TEST_F(StreamedInput, TwoMillionPendingRowsCostNoMoreThanOne) {
    const std::string hanging = add_hanging_proxy();
    auto resident_with = [&](std::size_t rows) {
        const std::string list = path_of("list-" + std::to_string(rows) + ".txt");
        {
            std::ofstream file(list, std::ios::binary);
            for (std::size_t i = 0; i < rows; ++i)
                file << hanging << '\n';
        }
        CliProcess process(
            check_args({"--stream", "--threads", "1", "--timeout", "30000", "--quiet", "--format",
                        "tsv", "--output", path_of("out.tsv"), list}));
        const std::size_t asked = requests_to(hanging);
        wait_until(
            process, [&] { return requests_to(hanging) > asked; }, "the first probe");
        const long kb = resident_kb(process.pid());
        std::filesystem::remove(list);
        return kb;
    };
    const long one = resident_with(1);
    const long many = resident_with(2'000'000);
    ASSERT_GT(one, 0);
    ASSERT_GT(many, 0);
    std::cerr << "resident with 1 row pending: " << one << " kB, with 2000000: " << many << " kB\n";
    EXPECT_LT(many - one, 16 * 1024) << "kB more for 2 million rows";
}

} // namespace
} // namespace kestrova::cli_test
