// Where a command's results go: a file, or standard output. A file is
// written beside its target and takes its place only when the command
// commits it, so a run that ends before its first result, or a failed write,
// leaves an old file whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrova::proxylist {
class FileReplacement;
}

namespace kestrova::cli {

class OutputFile {
public:
    /// Standard output.
    OutputFile();
    /// Opens `path` ("-" or empty: standard output) before any work begins,
    /// so an unwritable output is known at once; `error` says why not.
    static OutputFile open(const std::string& path, std::string& error);
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    /// Abandons an uncommitted file.
    ~OutputFile();

    /// Writes all of `bytes`; an error text when that fails ("" when it worked).
    std::string write(std::string_view bytes);
    /// The file takes its target's place; an error text when it could not.
    std::string commit();
    /// The target stays as it was.
    void abandon();
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::unique_ptr<proxylist::FileReplacement> file_; ///< none for standard output
};

/// Writes all of `bytes` to `fd`; an error text when that fails.
std::string write_all(int fd, std::string_view bytes);

/// Writes to a closed pipe fail with an error instead of ending the process.
void ignore_broken_pipes();

} // namespace kestrova::cli
