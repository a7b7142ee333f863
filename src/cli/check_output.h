// Writing what a check found: every row in the order asked for, the invalid
// lines among them, straight from the packed results into the output, and
// the addresses never checked.
#pragma once

#include "cli/check_results.h"
#include "cli/check_run.h"
#include "cli/input_list.h"
#include "cli/output_file.h"

#include <string>

namespace kestrova::cli {

struct RowsToWrite {
    OutputFormat format = OutputFormat::txt;
    SortOrder sort = SortOrder::input;
    std::string min_anonymity;
    bool header = false; ///< tsv: the column names first
};

/// Writes every result of `results` (which must keep its table) and every
/// invalid line of `list`, formatted; an error text when writing failed.
/// Holds no more than the results themselves: rows are made one at a time.
std::string write_rows(OutputFile& output, const RunResults& results, const ProxyList& list,
                       const RowsToWrite& how);

/// Writes the addresses without a result, one per line, in input order; an
/// error text when writing failed.
std::string write_unchecked(OutputFile& output, const RunResults& results, const ProxyList& list);

/// How many rows have no result.
std::size_t unchecked_count(const RunResults& results);

/// Whether two paths name the same file ("-" names none).
bool same_file(const std::string& a, const std::string& b);

} // namespace kestrova::cli
