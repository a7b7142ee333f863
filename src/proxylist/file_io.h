// Whole-file reading and writing for proxy list files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrova::proxylist {

/// Larger files are not read: holding them and their rows would exhaust memory.
inline constexpr std::size_t max_proxy_file_bytes = std::size_t{1} << 30;

/// The whole content of a regular file; nothing when it cannot be opened or
/// read (missing, a folder, a device or pipe, no permission, too large).
/// It is read in pieces of a megabyte, with `between_pieces` called after
/// each, so a caller on the UI thread can let messages through.
std::string read_whole_file(const std::string& path,
                            const std::function<void()>& between_pieces = {});

/// Makes `bytes` the whole content of `path`. A regular file (new or old) is
/// written to a temporary file in the same folder and renamed over it, so a
/// failure leaves an old file whole; a replaced file keeps its permissions.
/// A symbolic link is followed, and a device is written in place. Returns
/// the error, if any.
std::error_code replace_file(const std::string& path, std::string_view bytes);

/// A file written a piece at a time that replaces its target only when
/// committed, under the rules of replace_file: until then (and when
/// abandoned, or destroyed uncommitted) an old file stays whole. A device
/// or pipe is written in place from the start.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement() { abandon(); }
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    /// Checks that `path` may be replaced and opens the file to write.
    std::error_code open(const std::string& path);
    std::error_code write(std::string_view bytes);
    /// Flushes, closes and renames over the target.
    std::error_code commit();
    /// Forgets what was written, leaving the target as it was.
    void abandon();
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string temporary_; ///< empty when written in place
    std::string target_;
};

/// Why a write failed, for the user (code page 936).
std::string failure_reason(std::error_code error);

} // namespace kestrova::proxylist
