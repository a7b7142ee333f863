// A compact, editable store of UTF-16 text split into lines: the activity
// log's memory. One buffer holds every character ('\n' between lines, as a
// plain text editor's text reads) and one array holds where each line
// begins, so a line costs its characters plus one offset.
//
// Both arrays grow with realloc: for large sizes the C library maps fresh
// pages and moves them without copying, and the room reserved ahead is not
// resident until it is written.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrova::shell {

/// A growing array of trivially copyable values over malloc/realloc.
template <typename T> class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowingArray() = default;
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;
    ~GrowingArray() { std::free(data_); }

    std::size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    /// Opens a gap of `count` values at `at` (uninitialised) and returns it.
    T* open_gap(std::size_t at, std::size_t count);
    /// Removes `count` values from `at`.
    void close_gap(std::size_t at, std::size_t count);
    void clear();

private:
    void reserve(std::size_t wanted);

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class TextLines {
public:
    TextLines();

    /// Characters in the whole text, '\n' separators included.
    std::size_t size() const { return chars_.size(); }
    /// Lines; an empty text has one empty line.
    std::size_t line_count() const { return starts_.size(); }
    std::size_t line_start(std::size_t line) const { return starts_[line]; }
    /// Characters of a line without its '\n'.
    std::size_t line_length(std::size_t line) const;
    std::u16string_view line(std::size_t line) const;
    /// The line that holds position `pos` (0 ... size()).
    std::size_t line_of(std::size_t pos) const;

    std::u16string_view view() const { return {chars_.data(), chars_.size()}; }
    std::u16string text(std::size_t pos, std::size_t count) const;

    /// Inserts `text` at `pos` (clamped to the end).
    void insert(std::size_t pos, std::u16string_view text);
    void append(std::u16string_view text) { insert(size(), text); }
    /// Removes up to `count` characters from `pos`.
    void erase(std::size_t pos, std::size_t count);
    void clear();

    /// Bytes the store holds for its text and its line offsets.
    std::size_t bytes_used() const;

private:
    GrowingArray<char16_t> chars_;
    GrowingArray<std::size_t> starts_;
};

// --- GrowingArray ------------------------------------------------------------

template <typename T> T* GrowingArray<T>::open_gap(std::size_t at, std::size_t count) {
    if (at > size_)
        at = size_;
    reserve(size_ + count);
    std::char_traits<char>::move(reinterpret_cast<char*>(data_ + at + count),
                                 reinterpret_cast<const char*>(data_ + at),
                                 (size_ - at) * sizeof(T));
    size_ += count;
    return data_ + at;
}

template <typename T> void GrowingArray<T>::close_gap(std::size_t at, std::size_t count) {
    if (at >= size_)
        return;
    if (count > size_ - at)
        count = size_ - at;
    std::char_traits<char>::move(reinterpret_cast<char*>(data_ + at),
                                 reinterpret_cast<const char*>(data_ + at + count),
                                 (size_ - at - count) * sizeof(T));
    size_ -= count;
}

template <typename T> void GrowingArray<T>::clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

template <typename T> void GrowingArray<T>::reserve(std::size_t wanted) {
    if (wanted <= capacity_)
        return;
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity < wanted)
        capacity += capacity / 2;
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (!grown)
        throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
}

} // namespace kestrova::shell
