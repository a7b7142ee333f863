// Writing what a check found: every row in the order asked for, the invalid
// lines among them, straight from the packed results into the output, and
// the addresses never checked.
#pragma once

#include "cli/check_results.h"
#include "cli/check_rows.h"
#include "cli/input_list.h"
#include "cli/output_file.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {

struct RowsToWrite {
    OutputFormat format = OutputFormat::txt;
    SortOrder sort = SortOrder::input;
    std::string min_anonymity;
    bool header = false; ///< tsv: the column names first
    /// txt keeps only these countries (ISO codes); none keeps all
    std::vector<std::string> countries;
};

/// Writes every result of `table` (the rows that `rows` says have one) and
/// every invalid line of `list`, formatted; an error text when writing
/// failed. Holds no more than the results themselves: rows are made one at
/// a time.
std::string write_rows(OutputFile& output, const ListRows& rows, const ResultTable& table,
                       const ProxyList& list, const RowsToWrite& how);

/// Writes the addresses without a result, one per line (UTF-8), in input
/// order; an error text when writing failed.
std::string write_unchecked(OutputFile& output, CheckRows& rows);

/// Collects output text and hands it on in pieces of about a megabyte.
class PieceWriter {
public:
    explicit PieceWriter(OutputFile& output) : output_(output) {}
    void add(std::string_view text) {
        piece_ += text;
        if (piece_.size() >= piece_bytes)
            flush();
    }
    /// Writes what is collected; the first error text, if any.
    std::string finish() {
        flush();
        return error_;
    }

private:
    static constexpr std::size_t piece_bytes = std::size_t{1} << 20;
    void flush() {
        if (error_.empty() && !piece_.empty())
            error_ = output_.write(piece_);
        piece_.clear();
    }
    OutputFile& output_;
    std::string piece_;
    std::string error_;
};

/// Whether two paths name the same file ("-" names none).
bool same_file(const std::string& a, const std::string& b);

} // namespace kestrova::cli
