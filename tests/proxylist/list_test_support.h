// Helpers shared by the proxy list tests: the rows of a window as values, a
// scratch folder, whole-file reading and writing.
#pragma once

#include "port/window_port.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kestrova::testing {

// One window row's three columns as text. The defaulted == lets EXPECT_EQ compare vectors of rows,
// and operator<< prints them when a comparison fails.
struct Row {
    std::string number;
    std::string address;
    std::string status;
    bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.number << ", \"" << row.address << "\", \"" << row.status << "\"}";
}

// Reads rows by index from 0 to row_count, so the result is in display order.
inline std::vector<Row> rows_of(port::WindowPort& port) {
    std::vector<Row> rows;
    for (std::size_t row = 0; row < port.row_count(); ++row)
        rows.push_back({port.read_cell(row, port::column::number),
                        port.read_cell(row, port::column::address),
                        port.read_cell(row, port::column::status)});
    return rows;
}

inline std::vector<std::string> addresses_of(port::WindowPort& port) {
    std::vector<std::string> addresses;
    for (std::size_t row = 0; row < port.row_count(); ++row)
        addresses.push_back(port.read_cell(row, port::column::address));
    return addresses;
}

inline std::vector<std::string> numbers_of(port::WindowPort& port) {
    std::vector<std::string> numbers;
    for (std::size_t row = 0; row < port.row_count(); ++row)
        numbers.push_back(port.read_cell(row, port::column::number));
    return numbers;
}

/// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchFolder {
public:
    // The name is built from two random_device draws, making clashes between concurrent runs
    // unlikely. create_directories throws if the folder cannot be made.
    ScratchFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("kestrova-list-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    // Uses the error_code overload so the destructor never throws; a folder that cannot be fully
    // removed is left as it is.
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // `name` may hold a relative subpath, such as "out/list".
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Binary mode writes CR, LF and NUL bytes unchanged, and trunc replaces any old content.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Binary mode keeps CRLF as two bytes. A file that cannot be opened reads as "".
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace kestrova::testing
