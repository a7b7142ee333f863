// The results of `kestrova-cli check` and the three ways of writing them.
// Addresses are code page 936 inside the system and come out as UTF-8.
#pragma once

#include "verify/engine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova::cli {

using verify::ProbeOutcome;

/// One row of the results: a probe's verdict on an address, or an input
/// line that is no proxy address and was never probed ("invalid"; the
/// engine knows nothing of those).
struct CheckResult {
    std::string address;                           ///< code page 936
    ProbeOutcome outcome = ProbeOutcome::unusable; ///< the verdict; not for an invalid row
    std::int64_t milliseconds = 0;
    std::string protocol{};     ///< how a usable proxy was spoken to ("http", ...)
    std::string anonymity{};    ///< "transparent", "anonymous", "elite" or unknown ("")
    std::string exit_address{}; ///< the address a judge saw, when known
    std::string reason{};       ///< why not usable, or why invalid (ASCII)
    /// Checked against the page fetched directly (--integrity): "intact" or
    /// "modified"; "" not compared.
    std::string integrity{};
    /// An https:// probe page: "genuine" when the tunnel showed the
    /// certificate the direct fetch saw, "intercepted" when it did not; ""
    /// for a plain page or no tunnel.
    std::string tls{};
    std::string country{};              ///< ISO code where the exit is (--geoip), "" unknown
    std::uint32_t asn = 0;              ///< the exit's autonomous system, 0 unknown
    std::string as_org{};               ///< the organisation owning it (UTF-8)
    std::optional<bool> exit_differs{}; ///< the judge saw another address than the proxy's
    std::uint64_t row = 0;              ///< the address's index in the list the run was given
    std::size_t line = 0;               ///< 1-based input line; 0 unknown
    bool invalid = false;               ///< no proxy address: `reason` names what is wrong

    bool usable() const { return !invalid && outcome == ProbeOutcome::usable; }
};

/// Every row's result, packed into 16 bytes a row: a run over millions of
/// addresses keeps their results, not a CheckResult each. Names (protocols,
/// grades, reasons) are kept once; the texts only a judge gives (an exit
/// address, why it could not grade) are kept aside for the rows that have
/// them. Not thread-safe: its owner serialises.
class ResultTable {
public:
    explicit ResultTable(std::size_t rows) : rows_(rows) {}
    std::size_t size() const { return rows_.size(); }
    bool has(std::size_t row) const { return rows_[row].outcome != 0; }
    /// Keeps `result` for `row` (its address is the caller's to give back).
    void put(std::size_t row, const CheckResult& result);
    /// The result of a row that has one, with its address.
    CheckResult get(std::size_t row, std::string_view address) const;
    bool usable(std::size_t row) const;
    std::uint32_t milliseconds(std::size_t row) const { return rows_[row].milliseconds; }

private:
    struct Row {
        std::uint32_t milliseconds = 0;
        std::uint16_t reason = 0;  ///< a name's number; 0 none
        std::uint16_t network = 0; ///< a network's number; 0 none
        std::uint8_t outcome = 0;  ///< 0 no result yet, else the ProbeOutcome + 1
        std::uint8_t protocol = 0; ///< these four: short names' numbers
        std::uint8_t anonymity = 0;
        std::uint8_t integrity = 0;
        std::uint8_t tls = 0;
        std::uint8_t country = 0;      ///< a country's number
        std::uint8_t exit_differs = 0; ///< 0 unknown, 1 no, 2 yes
    };
    /// The texts of a row that are one of a kind, or whose book was full.
    struct Extra {
        std::string exit_address;
        std::string reason;
        std::string country;
        std::string network;
    };
    /// Names numbered from 1 (0 stands for none), up to `most` of them.
    class NameBook {
    public:
        explicit NameBook(std::size_t most) : most_(most) {}
        /// 0 for "" and for a new name once the book is full.
        std::uint16_t number_of(const std::string& name);
        const std::string& name(std::uint16_t number) const;

    private:
        std::size_t most_;
        std::vector<std::string> names_;
        std::unordered_map<std::string, std::uint16_t> numbers_;
    };

    std::vector<Row> rows_;
    NameBook short_names_{255}; ///< protocols, grades, integrity and TLS verdicts
    NameBook reasons_{65535};
    NameBook countries_{255};
    NameBook networks_{65535}; ///< exits' networks: "number\torganisation"
    std::unordered_map<std::size_t, Extra> extras_;
};

/// The row of an input line that is no proxy address.
CheckResult invalid_result(std::string address, std::string_view reason, std::size_t line);

/// "usable", "unusable" or "untested".
const char* outcome_name(ProbeOutcome outcome);
/// The same, or "invalid".
const char* outcome_name(const CheckResult& result);

enum class OutputFormat { txt, tsv, json, jsonl };
enum class SortOrder { input, latency };

std::optional<OutputFormat> output_format_named(std::string_view name);
std::optional<SortOrder> sort_order_named(std::string_view name);

/// In input order, or by latency: the usable results from the fastest (equal
/// times keep their input order), then the unusable and untested ones, then
/// the invalid ones, each in input order.
void sort_results(std::vector<CheckResult>& results, SortOrder order);

/// txt: the usable addresses, one per line, a bare one with the scheme of
/// the protocol that worked unless that is plain HTTP. tsv: address, outcome
/// ("usable", "unusable", "untested" or "invalid"), milliseconds, protocol,
/// anonymity, exit address, reason, input line, integrity, tls, country,
/// asn, as_org and exit_differs ("yes" or "no"), separated by tabs (empty
/// when unknown; a backslash or tab is written as \\ or \t). json: an array
/// of objects with the same fields (unknown ones null) and "usable", one
/// object per line.
/// Every line ends with LF.
/// jsonl: one such object per line, no array.
std::string format_results(const std::vector<CheckResult>& results, OutputFormat format,
                           const std::string& min_anonymity = {});

/// tsv's first line with --header: the names of its columns, as json names
/// the fields.
std::string tsv_header();

/// The same text a result at a time, for writing results as they arrive:
/// item() for each in turn, then closing(); together they make exactly
/// what format_results gives for the same results.
class ResultFormatter {
public:
    /// `min_anonymity` ("anonymous" or "elite"): txt keeps only usable
    /// proxies graded at least that anonymous.
    explicit ResultFormatter(OutputFormat format, std::string min_anonymity = {})
        : format_(format), min_anonymity_(std::move(min_anonymity)) {}
    std::string item(const CheckResult& result);
    std::string closing() const;

private:
    OutputFormat format_;
    std::string min_anonymity_;
    bool any_ = false;
};

/// `utf8` as a JSON string literal, quotes included.
std::string json_string(std::string_view utf8);

} // namespace kestrova::cli
