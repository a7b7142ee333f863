/*
 * Sends a command's output either to standard output through write_all or to a
 * proxylist::FileReplacement that stands in for the target until commit. open chooses between
 * them: an empty path or "-" leaves file_ null, and write, commit and abandon each test file_
 * first. write_all loops until every byte is out, and ignore_broken_pipes makes a closed reader
 * show up as a failed write.
 */
#include "cli/output_file.h"

#include "proxylist/file_io.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace kestrova::cli {

// error is cleared first so the caller can test it alone; when the open fails the OutputFile is
// still returned, holding the replacement that did not open.
OutputFile OutputFile::open(const std::string& path, std::string& error) {
    OutputFile output;
    error.clear();
    if (path.empty() || path == "-")
        return output;
    output.name_ = path;
    output.file_ = std::make_unique<proxylist::FileReplacement>();
    if (std::error_code failed = output.file_->open(path))
        error = "cannot write " + path + ": " + failed.message();
    return output;
}

OutputFile::OutputFile() : name_("standard output") {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

std::string OutputFile::write(std::string_view bytes) {
    if (!file_)
        return write_all(STDOUT_FILENO, bytes);
    std::error_code error = file_->write(bytes);
    return error ? error.message() : std::string();
}

std::string OutputFile::commit() {
    // Standard output, or a replacement that never opened, has nothing to commit and reports no
    // error.
    if (!file_ || !file_->is_open())
        return {};
    std::error_code error = file_->commit();
    return error ? error.message() : std::string();
}

void OutputFile::abandon() {
    if (file_)
        file_->abandon();
}

std::string write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // A write interrupted by a signal before any byte went out is retried, not reported.
        if (written < 0 && errno == EINTR)
            continue;
        // A zero return is reported as "nothing written" rather than retried, since retrying could
        // loop for ever.
        if (written <= 0)
            return written < 0 ? std::strerror(errno) : "nothing written";
        // A partial write leaves the rest for the next turn of the loop.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace kestrova::cli
