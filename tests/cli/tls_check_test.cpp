// The TLS verdict of one result, from the certificate its tunnel showed and
// the one the probe page showed directly.
#include "cli/tls_check.h"

#include <gtest/gtest.h>

namespace kestrova::cli {
namespace {

// The two certificates differ in both fields, and other's issuer text is what the intercepted
// reasons below name.
const http::PeerCertificate page_own{std::string(64, 'a'), "CN=kestrova-test"};
const http::PeerCertificate other{std::string(64, 'b'), "CN=Corporate Inspection CA,O=Example"};

// Starts with an empty reason, so whatever reason the verdict leaves comes from the TLS comparison
// alone.
CheckResult usable_result() {
    CheckResult result;
    result.outcome = ProbeOutcome::usable;
    return result;
}

// An already failed result keeps its own reason; the table shows the verdict then only fills tls,
// and leaves it empty when no certificate was shown.
CheckResult failed_result(std::string reason) {
    CheckResult result;
    result.outcome = ProbeOutcome::unusable;
    result.reason = std::move(reason);
    return result;
}

TEST(TlsVerdict, ComparesTheTunnelsCertificateWithThePagesOwn) {
    struct Case {
        const char* name;
        CheckResult result;
        http::PeerCertificate shown;
        TlsReference reference;
        ProbeOutcome outcome;
        std::string reason;
        std::string tls;
    };
    // The second field decides the outcome only: with it true an intercepted proxy stays usable,
    // yet reason and tls still report the interception.
    const TlsReference checked{page_own, false};
    const TlsReference allowing{page_own, true};
    // The last case, an empty reference, changes nothing and leaves tls empty, since no page
    // certificate was learned.
    const Case cases[] = {
        {"the page's own", usable_result(), page_own, checked, ProbeOutcome::usable, "", "genuine"},
        {"another", usable_result(), other, checked, ProbeOutcome::unusable,
         "tls-intercepted: issuer CN=Corporate Inspection CA", "intercepted"},
        {"another, allowed", usable_result(), other, allowing, ProbeOutcome::usable,
         "tls-intercepted: issuer CN=Corporate Inspection CA", "intercepted"},
        // The page came back, but over no TLS at all.
        {"none on a usable proxy",
         usable_result(),
         {},
         checked,
         ProbeOutcome::unusable,
         "tls-intercepted: no certificate",
         "intercepted"},
        {"another on a failed proxy", failed_result("no-marker"), other, checked,
         ProbeOutcome::unusable, "no-marker", "intercepted"},
        {"none on a failed proxy",
         failed_result("refused"),
         {},
         checked,
         ProbeOutcome::unusable,
         "refused",
         ""},
        {"no reference", usable_result(), other, {}, ProbeOutcome::usable, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy is needed because the cases are const and apply_tls_verdict edits the result in
        // place.
        CheckResult result = c.result;
        apply_tls_verdict(result, c.shown, c.reference);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.tls, c.tls);
    }
}

// A CN part is preferred, then an O part, else the whole text; e.g. 103 characters become 64
// ("CN=" plus 61), and a tab becomes '?'.
TEST(TlsVerdict, NamesTheIssuerShortlyInPrintableAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"CN=Squid CA,O=Example,C=DE", "CN=Squid CA"},
        {"O=Example Inc.,C=US", "O=Example Inc."},
        {"C=US,ST=Somewhere", "C=US,ST=Somewhere"},
        // An escaped comma is part of the name, not a separator.
        {"O=Example\\, Inc.,CN=Box", "CN=Box"},
        {"O=Example\\, Inc.,C=US", "O=Example\\, Inc."},
        {"CN=" + std::string(100, 'x'), "CN=" + std::string(61, 'x')},
        {"CN=tab\there", "CN=tab?here"},
        {"", ""},
    };
    // Streaming the issuer labels a failure with its input.
    for (const auto& [issuer, expected] : cases)
        EXPECT_EQ(short_issuer(issuer), expected) << issuer;
}

} // namespace
} // namespace kestrova::cli
