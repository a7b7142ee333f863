// kestrova-cli check --integrity: relays on loopback that hand the judge's
// static page on honestly, with a script element injected, with bytes
// appended and with one byte changed; a probe page that changes by itself;
// and the descriptions of what changed.
#include "cli/integrity_check.h"
#include "cli_fixture.h"
#include "judge/judge_server.h"
#include "support/relay_proxies.h"

#include <map>

namespace kestrova::cli_test {
namespace {

using test_support::RelayKind;
using test_support::RelayProxies;
using test_support::Tampering;

const std::string marker = "百度一下";

// Given to the judge as its marker and also written into the self-changing page below, so that
// page carries the same marker text.
class CheckIntegrity : public CliFixture {
protected:
    // Starts the judge, then puts four relays on distinct loopback hosts, so that every output row
    // can be keyed by its address alone.
    void SetUp() override {
        CliFixture::SetUp();
        judge::JudgeServerOptions options;
        options.marker = marker;
        std::string error;
        judge_ = judge::JudgeServer::start(options, &error);
        ASSERT_TRUE(judge_) << error;
        static_url_ = "http://" + judge_->address() + "/static";
        honest_ = relay("127.0.0.21", std::nullopt);
        script_ = relay("127.0.0.22", Tampering::script_injected);
        appended_ = relay("127.0.0.23", Tampering::bytes_appended);
        changed_ = relay("127.0.0.24", Tampering::byte_changed);
        // The list is newline-terminated and in the order honest, script, appended, changed. The
        // txt run with --allow-modified compares its output to this string byte for byte, and the
        // json test reads objects by this position.
        list_ = honest_ + "\n" + script_ + "\n" + appended_ + "\n" + changed_ + "\n";
    }

    // Returns "host:port". A port of 0 means the relay could not be added; EXPECT rather than
    // ASSERT lets SetUp go on, so later checks report the failure.
    std::string relay(const std::string& host, std::optional<Tampering> tampering) {
        const std::uint16_t port = tampering ? relays_.add(host, RelayKind::http_elite, *tampering)
                                             : relays_.add(host, RelayKind::http_elite);
        EXPECT_NE(port, 0);
        return host + ":" + std::to_string(port);
    }

    // An empty url falls back to the judge's static page. The extra arguments go after the fixed
    // ones, and list_ is passed as the input text.
    CliResult check(std::vector<std::string> more, const std::string& url = {}) {
        std::vector<std::string> args = {"check",   "--probe-url", url.empty() ? static_url_ : url,
                                         "--quiet", "--timeout",   "5000"};
        args.insert(args.end(), more.begin(), more.end());
        return run_cli(args, list_);
    }

    /// address -> outcome, integrity and reason, from tsv.
    static std::map<std::string, std::string> verdicts(const std::string& tsv) {
        // Keys each row by column 0 and joins columns 1, 8 and 6, so the honest relay becomes
        // "usable|intact|". A row without exactly 14 fields fails the test and is left out of the
        // map.
        std::map<std::string, std::string> rows;
        for (const std::string& line : lines_of(tsv)) {
            const std::vector<std::string> fields = tsv_fields(line);
            EXPECT_EQ(fields.size(), 14u) << line;
            if (fields.size() == 14)
                rows[fields[0]] = fields[1] + "|" + fields[8] + "|" + fields[6];
        }
        return rows;
    }

    // The tampered rows' outcome is a parameter: "unusable" by default, "usable" under
    // --allow-modified. The byte counts come from the test_support constants, so they stay right
    // if those change.
    std::map<std::string, std::string> expected(const std::string& modified_outcome) const {
        const std::size_t script = test_support::injected_script.size();
        const std::size_t appended = test_support::appended_bytes.size();
        return {
            {honest_, "usable|intact|"},
            {script_, modified_outcome + "|modified|modified: 1 <script> added, +" +
                          std::to_string(script) + " bytes"},
            {appended_, modified_outcome + "|modified|modified: +" + std::to_string(appended) +
                            " bytes at the end"},
            {changed_, modified_outcome + "|modified|modified: 1 byte changed at offset 2"},
        };
    }

    std::unique_ptr<judge::JudgeServer> judge_;
    RelayProxies relays_;
    std::string static_url_, honest_, script_, appended_, changed_, list_;
};

TEST_F(CheckIntegrity, EachTamperingIsNamedAndUnusableInTsvAndJson) {
    CliResult tsv = check({"--integrity", "--format", "tsv"});
    EXPECT_EQ(tsv.exit_code, 0) << tsv.err;
    EXPECT_EQ(verdicts(tsv.out), expected("unusable"));

    CliResult json = check({"--integrity", "--format", "json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    const std::vector<std::string> objects = lines_of(json.out);
    // Each object takes one line, so objects[1] is the honest relay and objects[2] the one with an
    // injected script, following the list's order.
    ASSERT_EQ(objects.size(), 6u) << json.out; // "[", four objects, "]"
    EXPECT_NE(objects[1].find("\"usable\": true"), std::string::npos) << objects[1];
    EXPECT_NE(objects[1].find("\"integrity\": \"intact\""), std::string::npos) << objects[1];
    EXPECT_NE(objects[2].find("\"usable\": false"), std::string::npos) << objects[2];
    EXPECT_NE(objects[2].find("\"reason\": \"modified: 1 <script> added, +"), std::string::npos)
        << objects[2];
    EXPECT_NE(objects[2].find("\"integrity\": \"modified\""), std::string::npos) << objects[2];
}

TEST_F(CheckIntegrity, TxtLeavesModifiedOutUnlessAllowed) {
    CliResult plain = check({"--integrity"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    // txt lists only usable rows, and with --integrity every tampered relay is unusable.
    EXPECT_EQ(plain.out, honest_ + "\n");

    CliResult allowed = check({"--integrity", "--allow-modified"});
    EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
    EXPECT_EQ(allowed.out, list_);

    CliResult flagged = check({"--integrity", "--allow-modified", "--format", "tsv"});
    EXPECT_EQ(verdicts(flagged.out), expected("usable"));

    // Without --integrity nothing is compared: every relay is usable, unflagged.
    CliResult unasked = check({"--format", "tsv"});
    // With --integrity left off, both the integrity column and the reason column stay empty.
    for (const auto& [address, verdict] : verdicts(unasked.out))
        EXPECT_EQ(verdict, "usable||") << address;
}

// Detection, streamed output and a judge together: the verdicts are the same.
TEST_F(CheckIntegrity, GoesWithAutoStreamAndJudge) {
    const std::string judge_url = "http://" + judge_->address() + "/json";
    CliResult run = check(
        {"--integrity", "--protocol", "auto", "--stream", "--judge", judge_url, "--format", "tsv"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, std::string> rows = verdicts(run.out);
    EXPECT_EQ(rows, expected("unusable"));
    // The intact one was graded through its relay.
    const std::vector<std::string> lines = lines_of(run.out);
    for (const std::string& line : lines) {
        // Column 4 is the grade. "elite" matches the RelayKind the relay was added with, which
        // shows the judge saw the request through the relay.
        if (tsv_fields(line)[0] == honest_) {
            EXPECT_EQ(tsv_fields(line)[4], "elite") << line;
        }
    }
}

TEST_F(CheckIntegrity, PageThatChangesOnEveryFetchStopsBeforeAnyProbe) {
    // Counts fetches and puts the count in the body, so any two fetches return different bytes.
    int served = 0;
    const std::uint16_t port = loop.listen("127.0.0.1", 0, [&served](const auto&) {
        return Reply::text("<html><body>" + marker + " " + std::to_string(++served) +
                           "</body></html>");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    CliResult run = check({"--integrity", "--format", "tsv"}, url);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--integrity cannot use the probe page " + url +
                           ": it changed between two direct fetches"),
              std::string::npos)
        << run.err;
    // No relay was ever contacted, which shows the run stopped before probing anything.
    EXPECT_EQ(relays_.connections_accepted(), 0u);

    // A page that cannot be fetched at all is as clear.
    const std::string gone =
        "http://127.0.0.1:" + std::to_string(test_support::unused_port("127.0.0.1")) + "/static";
    CliResult refused = check({"--integrity"}, gone);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("--integrity cannot use the probe page " + gone +
                               ": it cannot be fetched directly"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(relays_.connections_accepted(), 0u);
}

// --- the descriptions, in process ---------------------------------------------

struct Described {
    const char* name;
    std::string body;
    // Passed through to CapturedBody; together with cut_short it selects the "over" and "cut off"
    // wordings.
    bool over_limit;
    bool cut_short;
    std::string text;
};

TEST(ModificationText, NamesElementsAndBytes) {
    const std::string page =
        "<html><head><script>a()</script></head><body><p>百度一下</p><iframe src=x></iframe>"
        "</body></html>";
    // The reference holds the honest page and its SHA-256; each body below is measured against it.
    cli::IntegrityReference reference{page, verify::sha256_of(page)};
    // The worked numbers: uppercase <SCRIPT>x</SCRIPT> is 18 bytes and <script src=y></script> is
    // 23, so 41 bytes added and both tags counted. The removed <iframe src=x></iframe> is 23
    // bytes. <scripted> adds 10 bytes but is not a script element. In "two bytes", a→b sits at
    // offset 20, right after "<html><head><script>", and x→y comes later; the offset given is the
    // first change.
    const std::vector<Described> cases = {
        {"two scripts", "<SCRIPT>x</SCRIPT>" + page + "<script src=y></script>", false, false,
         "2 <script> added, +41 bytes"},
        {"frame removed",
         "<html><head><script>a()</script></head><body><p>百度一下</p>"
         "</body></html>",
         false, false, "1 <iframe> removed, -23 bytes"},
        {"not an element", page + "<scripted>", false, false, "+10 bytes at the end"},
        {"cut off", page.substr(0, 40), false, true,
         "-" + std::to_string(page.size() - 40) + " bytes, cut off"},
        {"two bytes",
         "<html><head><script>b()</script></head><body><p>百度一下</p>"
         "<iframe src=y></iframe></body></html>",
         false, false, "2 bytes changed at offset 20"},
        {"over the limit", page + std::string(100, 'x'), true, false, "over +100 bytes"},
    };
    for (const Described& c : cases) {
        // Each body is hashed on its own, so it differs from the reference's digest whenever its
        // bytes differ.
        verify::CapturedBody body{c.body, verify::sha256_of(c.body), c.over_limit, c.cut_short};
        EXPECT_EQ(cli::modification_text(reference, body), c.text) << c.name;
    }
}

} // namespace
} // namespace kestrova::cli_test
