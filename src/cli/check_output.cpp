/*
 * Turns a finished check into output text. write_rows walks the rows that a ListRows reports and
 * rebuilds each CheckResult from the packed ResultTable, one at a time. It formats each with a
 * ResultFormatter and hands the text to a PieceWriter, which writes in large pieces and keeps only
 * the first error. write_unchecked does the same for addresses that got no result, and same_file
 * compares two paths by device and inode.
 */
#include "cli/check_output.h"

#include "text/codepage.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <sys/stat.h>
#include <vector>

namespace kestrova::cli {

namespace {

// An invalid line keeps its own text and its 1-based line number; it never had a row in the table.
CheckResult invalid_row(const ProxyList& list, const InvalidLine& line) {
    return invalid_result(std::string(list.text_of(line)), address_problem_name(line.problem),
                          line.line);
}

// The table keeps neither the address nor the line, so both are put back from the list; the row
// must have a result.
CheckResult result_row(const ResultTable& table, const ProxyList& list, std::size_t row) {
    CheckResult result = table.get(row, list.addresses[row]);
    result.line = list.lines.line_of(row);
    return result;
}

// Input order: the results by row, each invalid line where it stood.
void write_in_input_order(PieceWriter& out, ResultFormatter& formatter, const ListRows& rows,
                          const ResultTable& table, const ProxyList& list) {
    // Both walks only move forward, which assumes list.invalid is ordered by line like the rows
    // are. Each invalid line is thus written just before the first reported row standing below it.
    auto invalid = list.invalid.begin();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (!rows.reported(row))
            continue;
        CheckResult result = result_row(table, list, row);
        for (; invalid != list.invalid.end() && invalid->line < result.line; ++invalid)
            out.add(formatter.item(invalid_row(list, *invalid)));
        out.add(formatter.item(result));
    }
    // The invalid lines after the last reported row.
    for (; invalid != list.invalid.end(); ++invalid)
        out.add(formatter.item(invalid_row(list, *invalid)));
}

// By latency: the usable rows from the fastest (equal times in input
// order), then the other results, then the invalid lines, in input order.
void write_by_latency(PieceWriter& out, ResultFormatter& formatter, const ListRows& rows,
                      const ResultTable& table, const ProxyList& list) {
    // Row indexes are kept as 32-bit values, so the index list costs four bytes a usable row.
    std::vector<std::uint32_t> usable;
    for (std::size_t row = 0; row < rows.size(); ++row)
        if (rows.reported(row) && table.usable(row))
            usable.push_back(static_cast<std::uint32_t>(row));
    // The indexes start ascending and stable_sort keeps equal latencies in that input order.
    std::stable_sort(usable.begin(), usable.end(), [&table](std::uint32_t a, std::uint32_t b) {
        return table.milliseconds(a) < table.milliseconds(b);
    });
    for (std::uint32_t row : usable)
        out.add(formatter.item(result_row(table, list, row)));
    usable = {};
    // Second pass: the unusable and untested rows, in input order.
    for (std::size_t row = 0; row < rows.size(); ++row)
        if (rows.reported(row) && !table.usable(row))
            out.add(formatter.item(result_row(table, list, row)));
    for (const InvalidLine& line : list.invalid)
        out.add(formatter.item(invalid_row(list, line)));
}

} // namespace

std::string write_rows(OutputFile& output, const ListRows& rows, const ResultTable& table,
                       const ProxyList& list, const RowsToWrite& how) {
    PieceWriter out(output);
    ResultFormatter formatter(how.format, how.min_anonymity, how.countries);
    // The header is written only for tsv; the other formats ignore the header flag.
    if (how.header && how.format == OutputFormat::tsv)
        out.add(tsv_header());
    if (how.sort == SortOrder::latency)
        write_by_latency(out, formatter, rows, table, list);
    else
        write_in_input_order(out, formatter, rows, table, list);
    // For json this closes the array, or writes an empty array when no item was formatted.
    out.add(formatter.closing());
    return out.finish();
}

std::string write_unchecked(OutputFile& output, CheckRows& rows) {
    PieceWriter out(output);
    rows.for_each_unchecked(
        [&out](std::string_view address) { out.add(text::ansi_to_utf8(address).append("\n")); });
    return out.finish();
}

bool same_file(const std::string& a, const std::string& b) {
    // Standard input or output and an empty path never count as the same file, not even as each
    // other.
    if (a == "-" || b == "-" || a.empty() || b.empty())
        return false;
    struct stat first {
    }, second{};
    // The same device and inode mean the same file even under different paths or links; a path
    // that cannot be stat'ed counts as different.
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace kestrova::cli
