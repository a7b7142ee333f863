#include "proxylist/list_editing.h"

#include "port/control_names.h"
#include "proxylist/address_set.h"
#include "text/codepage.h"
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace kestrova::proxylist {

namespace {

std::string removal_report(std::size_t removed) {
    if (removed == 0)
        return text::gbk("没有重复的内容！");
    return text::gbk("共删除") + text::int_to_text(static_cast<std::int64_t>(removed)) +
           text::gbk("个重复内容！");
}

// The loop reads the number of rows afresh on every pass and keeps no index
// from one pass to the next, so rows removed by a nested action end it early.
std::size_t remove_repeated_rows(port::WindowPort& port, Pacing pacing) {
    AddressSet seen(port.row_count());
    MessagePacer pacer(port, pacing);
    std::size_t removed = 0;
    for (std::size_t row = 0; row < port.row_count();) {
        if (seen.insert(port.read_cell(row, port::column::address))) {
            ++row;
        } else {
            port.remove_row(row);
            ++removed;
        }
        pacer.step_done();
    }
    return removed;
}

// One line of text as a new row: its batch number, the line without the
// blanks around it, and a status when there is one.
void append_row(port::WindowPort& port, std::int64_t number, std::string_view line,
                std::string_view status) {
    std::size_t row = port.append_row();
    port.write_cell(row, port::column::number, text::int_to_text(number));
    port.write_cell(row, port::column::address, trim_blanks(line));
    if (!status.empty())
        port.write_cell(row, port::column::status, status);
}

} // namespace

std::string proxy_count_caption(std::size_t rows) {
    return text::gbk("代理(") + text::int_to_text(static_cast<std::int64_t>(rows)) + ")";
}

void write_proxy_count(port::WindowPort& port) {
    port.set_caption(port::controls::proxy_frame, proxy_count_caption(port.row_count()));
}

void append_lines(port::WindowPort& port, std::string_view text, LineEnds ends,
                  std::string_view status, Pacing pacing) {
    MessagePacer pacer(port, pacing);
    std::int64_t number = 0;
    for_each_line(text, ends, [&](std::string_view line) {
        append_row(port, ++number, line, status);
        pacer.step_done();
    });
}

// The box is taken a slice of lines at a time, each slice read and removed
// in one step, so a million lines never hold the window, and nothing the
// action took stays behind to be added twice. Only the lines there at the
// start are taken: lines a harvest run or the user add meanwhile stay for
// the next add.
void add_to_list(port::WindowPort& port, Pacing pacing) {
    const auto box = port::controls::proxy_input;
    MessagePacer pacer(port, pacing);
    std::int64_t number = 0;
    for (std::size_t left = port.box_line_count(box); left > 0;) {
        const std::string slice = port.take_box_lines(box, std::min(left, add_slice_lines));
        if (slice.empty()) // a click let through emptied the box
            break;
        for_each_line(slice, LineEnds::crlf, [&](std::string_view line) {
            append_row(port, ++number, line, {});
            left -= left > 0 ? 1 : 0;
            pacer.step_done();
        });
    }
    write_proxy_count(port);
}

void clear_list(port::WindowPort& port) {
    port.remove_all_rows();
    port.set_caption(port::controls::proxy_frame, proxy_count_caption(0));
}

void remove_duplicates(port::WindowPort& port, Pacing pacing) {
    std::size_t removed = remove_repeated_rows(port, pacing);
    port.message_box(removal_report(removed));
    renumber_list(port, pacing);
    write_proxy_count(port);
}

void renumber_list(port::WindowPort& port, Pacing pacing) {
    MessagePacer pacer(port, pacing);
    std::size_t rows = port.row_count();
    for (std::size_t row = 0; row < rows; ++row) {
        port.write_cell(row, port::column::number,
                        text::int_to_text(static_cast<std::int64_t>(row) + 1));
        pacer.step_done();
    }
}

} // namespace kestrova::proxylist
