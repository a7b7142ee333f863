// kestrova-cli check --geoip end to end: a judge on loopback, proxies that
// leave from their own address or from another one, the fields in every
// format, --country, and databases that stop the check before any probe.
#include "../cli/cli_process.h"
#include "../judge/forwarding_proxy.h"
#include "../judge/judge_process.h"
#include "support/loopback_server.h"
#include "support/relay_proxies.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace kestrova::geo_test {
namespace {

using cli_test::CliResult;
using cli_test::run_cli;
using judge_test::ForwardingProxy;
using judge_test::JudgeProcess;
using test_support::RelayKind;
using test_support::RelayProxies;
using namespace std::chrono_literals;

const std::string data_folder = KESTROVA_GEO_TEST_DATA;
const std::string country_file = data_folder + "/test-country.mmdb";
const std::string asn_file = data_folder + "/test-asn.mmdb";

/// The geo fields of one row, as every format gives them ("" / 0 / "null"
/// when unknown).
struct GeoRow {
    std::string outcome;
    std::string exit_address;
    std::string country;
    std::uint32_t asn = 0;
    std::string as_org;
    std::string exit_differs; ///< "yes", "no" or "" unknown
    bool operator==(const GeoRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const GeoRow& row) {
    return out << row.outcome << '|' << row.exit_address << '|' << row.country << '|' << row.asn
               << '|' << row.as_org << '|' << row.exit_differs;
}

using Rows = std::map<std::string, GeoRow>;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

Rows rows_from_tsv(const std::string& tsv) {
    Rows rows;
    for (const std::string& line : split(tsv, '\n')) {
        std::vector<std::string> f = split(line, '\t');
        f.resize(14);
        const auto asn = static_cast<std::uint32_t>(f[11].empty() ? 0 : std::stoul(f[11]));
        rows[f[0]] = {f[1], f[5], f[10], asn, f[12], f[13]};
    }
    return rows;
}

GeoRow row_from_json(const nlohmann::json& object) {
    auto text = [&object](const char* name) {
        return object[name].is_null() ? std::string() : object[name].get<std::string>();
    };
    const nlohmann::json& differs = object["exit_differs"];
    return {text("outcome"), text("exit_address"),
            text("country"), object["asn"].is_null() ? 0u : object["asn"].get<std::uint32_t>(),
            text("as_org"),  differs.is_null() ? "" : differs.get<bool>() ? "yes" : "no"};
}

Rows rows_from_json(const std::string& json) {
    Rows rows;
    for (const nlohmann::json& object : nlohmann::json::parse(json))
        rows[object["address"].get<std::string>()] = row_from_json(object);
    return rows;
}

Rows rows_from_jsonl(const std::string& jsonl) {
    Rows rows;
    for (const std::string& line : split(jsonl, '\n')) {
        nlohmann::json object = nlohmann::json::parse(line);
        rows[object["address"].get<std::string>()] = row_from_json(object);
    }
    return rows;
}

Rows rows_in(const std::string& format, const std::string& out) {
    if (format == "tsv")
        return rows_from_tsv(out);
    return format == "json" ? rows_from_json(out) : rows_from_jsonl(out);
}

/// A judge that also serves the probe page, and three proxies: one that
/// leaves from its own address, one that leaves from another, one that
/// refuses, and a working one written with a host name.
class CheckGeo : public ::testing::Test {
protected:
    void SetUp() override {
        judge_at_ = judge_.wait_until_listening(10s);
        ASSERT_FALSE(judge_at_.empty()) << judge_.standard_error();
        own_exit_ = "127.0.0.2:" + std::to_string(relays_.add("127.0.0.2", RelayKind::http_elite));
        named_ = "localhost:" + std::to_string(relays_.add("127.0.0.1", RelayKind::http_elite));
        refused_ = "127.0.0.4:" + std::to_string(test_support::unused_port("127.0.0.4"));
        list_ = own_exit_ + "\n" + other_exit_.host_port() + "\n" + refused_ + "\n" + named_ + "\n";
    }

    CliResult check(std::vector<std::string> more) const {
        std::vector<std::string> args = {"check",     "--probe-url", "http://" + judge_at_ + "/",
                                         "--timeout", "5000",        "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        return run_cli(args, list_, 60s);
    }
    std::vector<std::string> with_judge(std::vector<std::string> more) const {
        more.insert(more.begin(), {"--judge", "http://" + judge_at_ + "/"});
        return more;
    }

    JudgeProcess judge_{{"--listen", "127.0.0.1:0", "--marker", "百度一下"}};
    RelayProxies relays_;
    ForwardingProxy other_exit_{"127.0.0.3", {}}; ///< listens on 127.0.0.1
    std::string judge_at_, own_exit_, named_, refused_, list_;
};

const std::vector<std::string> both_files = {"--geoip", country_file, "--geoip", asn_file};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With a judge, the location is the exit's: the proxy on 127.0.0.1 that
// leaves from 127.0.0.3 is in XB, not in 127.0.0.1's XA. A proxy that
// failed has no exit: its own address is looked up. A host name is not
// resolved, but its exit is known.
TEST_F(CheckGeo, FieldsAreTheExitsInEveryFormat) {
    const Rows expected = {
        {own_exit_, {"usable", "127.0.0.2", "ZZ", 64501, "Test Net A", "no"}},
        {other_exit_.host_port(),
         {"usable", "127.0.0.3", "XB", 64502, "T\xc3\xa9st Net \"B\"", "yes"}},
        {refused_, {"unusable", "", "XC", 64500, "Test Loopback", ""}},
        {named_, {"usable", "127.0.0.1", "XA", 64500, "Test Loopback", ""}},
    };
    for (const char* format : {"tsv", "json", "jsonl"}) {
        SCOPED_TRACE(format);
        CliResult run = check(with_judge(joined({"--format", format}, both_files)));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(rows_in(format, run.out), expected) << run.out;
    }
}

// Without a judge the proxy's own address is all there is; exit_differs
// stays unknown.
TEST_F(CheckGeo, WithoutAJudgeTheProxysOwnAddressIsLookedUp) {
    const Rows expected = {
        {own_exit_, {"usable", "", "ZZ", 64501, "Test Net A", ""}},
        {other_exit_.host_port(), {"usable", "", "XA", 64500, "Test Loopback", ""}},
        {refused_, {"unusable", "", "XC", 64500, "Test Loopback", ""}},
        {named_, {"usable", "", "", 0, "", ""}},
    };
    CliResult run = check(joined({"--format", "tsv"}, both_files));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(rows_from_tsv(run.out), expected) << run.out;
}

// exit_differs needs only the judge.
TEST_F(CheckGeo, ExitDiffersIsKnownWithoutDatabases) {
    CliResult run = check(with_judge({"--format", "tsv"}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    Rows rows = rows_from_tsv(run.out);
    EXPECT_EQ(rows[own_exit_], (GeoRow{"usable", "127.0.0.2", "", 0, "", "no"}));
    EXPECT_EQ(rows[other_exit_.host_port()], (GeoRow{"usable", "127.0.0.3", "", 0, "", "yes"}));
}

// The pool keeps what its checks found: pool check --geoip fills each row's
// location, and pool list shows it and filters on it.
TEST_F(CheckGeo, PoolCheckKeepsTheLocationForPoolList) {
    const std::string db = (std::filesystem::temp_directory_path() /
                            ("kestrova-geo-pool-" + std::to_string(getpid()) + ".sqlite3"))
                               .string();
    CliResult added = run_cli({"pool", "add", "--db", db, "-"}, list_, 60s);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    CliResult checked =
        run_cli(joined({"pool", "check", "--db", db, "--probe-url", "http://" + judge_at_ + "/",
                        "--judge", "http://" + judge_at_ + "/", "--timeout", "5000"},
                       both_files),
                "", 60s);
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    CliResult listed = run_cli({"pool", "list", "--db", db, "-f", "tsv"}, "", 60s);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    Rows rows = rows_from_tsv(listed.out);
    EXPECT_EQ(rows[own_exit_], (GeoRow{"usable", "127.0.0.2", "ZZ", 64501, "Test Net A", "no"}));
    EXPECT_EQ(rows[other_exit_.host_port()],
              (GeoRow{"usable", "127.0.0.3", "XB", 64502, "T\xc3\xa9st Net \"B\"", "yes"}));
    CliResult in_xb = run_cli({"pool", "list", "--db", db, "--country", "XB"}, "", 60s);
    EXPECT_EQ(in_xb.out, other_exit_.host_port() + "\n") << in_xb.err;
    CliResult no_file =
        run_cli({"pool", "check", "--db", db, "--geoip", data_folder + "/none.mmdb"}, "", 60s);
    EXPECT_EQ(no_file.exit_code, 1);
    EXPECT_NE(no_file.err.find("--geoip"), std::string::npos) << no_file.err;
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(db + suffix);
}

TEST_F(CheckGeo, CountryKeepsOnlyTheseExitsInTxt) {
    struct Case {
        const char* countries;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"zz,XB", {own_exit_, other_exit_.host_port()}},
        {"XB", {other_exit_.host_port()}},
        {"XA", {named_}},
        {"XC", {}}, // only the refused proxy is there: never usable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.countries);
        CliResult run = check(with_judge(joined({"--country", c.countries}, both_files)));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::string kept;
        for (const std::string& address : c.kept) // in input order
            kept += address + "\n";
        EXPECT_EQ(run.out, kept);
    }
    // Written as they arrive, through the same filter.
    CliResult streamed = check(with_judge(joined({"--stream", "--country", "xb"}, both_files)));
    EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
    EXPECT_EQ(streamed.out, other_exit_.host_port() + "\n");
}

/// A probe page and a proxy in front of it that count what reaches them.
class GeoErrors : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint16_t page = loop_.listen(
            "127.0.0.1", 0, [](const auto&) { return test_support::Reply::text("百度一下"); });
        const std::uint16_t proxy =
            loop_.listen("127.0.0.2", 0, test_support::simulated_proxy([](const auto&) {
                             return test_support::Reply::text("百度一下");
                         }));
        probe_url_ = "http://127.0.0.1:" + std::to_string(page) + "/";
        proxy_ = "127.0.0.2:" + std::to_string(proxy) + "\n";
        folder_ = std::filesystem::temp_directory_path() /
                  ("kestrova-geo-errors-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    CliResult check(std::vector<std::string> more) const {
        std::vector<std::string> args = {"check", "--probe-url", probe_url_, "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        return run_cli(args, proxy_);
    }
    std::string truncated_copy(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string copy = (folder_ / "truncated.mmdb").string();
        std::ofstream(copy, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
        return copy;
    }

    test_support::ServerLoop loop_;
    std::string probe_url_, proxy_;
    std::filesystem::path folder_;
};

// A database that cannot be read is an input error, said before anything
// else happens: no direct fetch of the probe page, no probe, no output.
TEST_F(GeoErrors, ABadDatabaseStopsTheCheckBeforeAnyProbe) {
    const std::string missing = (folder_ / "missing.mmdb").string();
    const std::string truncated = truncated_copy(country_file);
    for (const std::string& bad : {missing, truncated}) {
        SCOPED_TRACE(bad);
        CliResult run = check({"--geoip", asn_file, "--geoip", bad, "--format", "tsv"});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("kestrova-cli check: --geoip " + bad + ": ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_TRUE(loop_.requests().empty());
    // The same files, readable, let the same check through.
    CliResult good = check({"--geoip", asn_file, "--geoip", country_file, "--format", "tsv"});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_NE(good.out.find("\tZZ\t64501\tTest Net A\t\n"), std::string::npos) << good.out;
}

TEST_F(GeoErrors, WrongGeoOptionsAreUsageErrors) {
    const std::vector<std::string> wrong[] = {
        {"--country", "DE"},                           // needs --geoip
        {"--geoip", country_file, "--country", "DEU"}, // three letters
        {"--geoip", country_file, "--country", "D1"},
        {"--geoip", country_file, "--country", "DE,,FR"},
        {"--geoip", country_file, "--country", ""},
        {"--geoip", ""},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(args.back());
        CliResult run = check(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("(kestrova-cli check --help shows usage)"), std::string::npos)
            << run.err;
    }
    EXPECT_TRUE(loop_.requests().empty());
}

} // namespace
} // namespace kestrova::geo_test
