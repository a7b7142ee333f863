/*
 * Keeps starts_ ascending with starts_[0] == 0, and each later entry one past a '\n' in chars_.
 * Lookups binary-search starts_. Edits shift chars_ first, then move the offsets of the lines
 * after the edited one and add or drop line starts.
 */
#include "shell/text_lines.h"

#include <algorithm>

namespace kestrova::shell {

TextLines::TextLines() {
    *starts_.open_gap(0, 1) = 0;
}

std::size_t TextLines::line_length(std::size_t line) const {
    std::size_t end = line + 1 < starts_.size() ? starts_[line + 1] - 1 : chars_.size();
    return end - starts_[line];
}

std::u16string_view TextLines::line(std::size_t line) const {
    return {chars_.data() + starts_[line], line_length(line)};
}

std::size_t TextLines::line_of(std::size_t pos) const {
    const std::size_t* first = starts_.data();
    const std::size_t* found = std::upper_bound(first, first + starts_.size(), pos);
    return static_cast<std::size_t>(found - first) - 1;
}

std::u16string TextLines::text(std::size_t pos, std::size_t count) const {
    pos = std::min(pos, size());
    count = std::min(count, size() - pos);
    return std::u16string(chars_.data() + pos, count);
}

void TextLines::insert(std::size_t pos, std::u16string_view text) {
    if (text.empty())
        return;
    pos = std::min(pos, size());
    const std::size_t line = line_of(pos);
    std::copy(text.begin(), text.end(), chars_.open_gap(pos, text.size()));
    for (std::size_t i = line + 1; i < starts_.size(); ++i)
        starts_[i] += text.size();
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), u'\n'));
    if (breaks == 0)
        return;
    // New starts go right after `line`, each one past a '\n'. Inserting "x\ny" at 1 into "ab\ncd"
    // moves {0,3} to {0,6}, then adds 3, giving {0,3,6}.
    std::size_t* added = starts_.open_gap(line + 1, breaks);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == u'\n')
            *added++ = pos + i + 1;
}

void TextLines::erase(std::size_t pos, std::size_t count) {
    pos = std::min(pos, size());
    count = std::min(count, size() - pos);
    if (count == 0)
        return;
    // Lines that began inside the removed text go; later ones move up.
    const std::size_t first_gone = line_of(pos) + 1;
    std::size_t end_gone = first_gone;
    // A line is gone when its start falls in (pos, pos+count], meaning its '\n' was removed.
    // erase(2,1) on "ab\ncd" drops start 3.
    while (end_gone < starts_.size() && starts_[end_gone] <= pos + count)
        ++end_gone;
    chars_.close_gap(pos, count);
    starts_.close_gap(first_gone, end_gone - first_gone);
    for (std::size_t i = first_gone; i < starts_.size(); ++i)
        starts_[i] -= count;
}

void TextLines::clear() {
    chars_.clear();
    starts_.clear();
    *starts_.open_gap(0, 1) = 0;
}

std::size_t TextLines::bytes_used() const {
    return chars_.size() * sizeof(char16_t) + starts_.size() * sizeof(std::size_t);
}

} // namespace kestrova::shell
