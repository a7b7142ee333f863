// The window port: everything the core does to a window goes through here.
//
// Each call is one indivisible operation, safe from any thread. Texts cross
// as code page 936 bytes; edit box texts cross with CR LF line breaks.
// Controls are named by their object names (control_names.h).
#pragma once

#include "port/row_id.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::port {

/// How a file dialog is set up before it opens.
struct FileDialogRequest {
    std::string dialog;             ///< object name of the dialog (通用对话框1, ...)
    std::string filter_description; ///< e.g. "文本文档" (code page 936)
    std::string filter_pattern;     ///< e.g. "*.txt"
    std::string initial_directory;  ///< local file system path
    std::string initial_file;       ///< pre-filled file name or full path
    bool confirm_overwrite = true;  ///< save dialogs: ask before replacing
};

class WindowPort {
public:
    virtual ~WindowPort() = default;

    // --- the proxy list -------------------------------------------------
    virtual std::size_t row_count() = 0;
    /// Appends a row with three empty cells; returns its index.
    virtual std::size_t append_row() = 0;
    /// Writing to a row or column that does not exist changes nothing.
    virtual void write_cell(std::size_t row, int column, std::string_view text) = 0;
    /// Reading a row or column that does not exist gives "".
    virtual std::string read_cell(std::size_t row, int column) = 0;
    virtual void remove_row(std::size_t row) = 0;
    virtual void remove_all_rows() = 0;
    /// The id of the row at `row`, if there is one.
    virtual std::optional<RowId> row_id(std::size_t row) = 0;
    /// A cell of the row with `id`, wherever it has moved; nothing once the
    /// row is gone.
    virtual std::optional<std::string> read_cell_of(RowId id, int column) = 0;
    /// Writes a cell of the row with `id`; false (nothing written) once the
    /// row is gone.
    virtual bool write_cell_of(RowId id, int column, std::string_view text) = 0;
    /// Removes the row at `row` when its cell `column` holds exactly `text`,
    /// as one step; true when it was removed.
    virtual bool remove_row_if(std::size_t row, int column, std::string_view text) = 0;

    // --- captions, box texts, buttons -------------------------------------
    /// Sets the caption of a button or group box.
    virtual void set_caption(std::string_view control, std::string_view text) = 0;
    /// Whole text of an edit box.
    virtual std::string box_text(std::string_view control) = 0;
    /// Moves the caret to the end (clearing any selection) and inserts there.
    virtual void append_to_box(std::string_view control, std::string_view text) = 0;
    /// Lines of an edit box: one per CR LF, plus a last line after the last
    /// CR LF when it is not empty (the lines an add to the list would take).
    virtual std::size_t box_line_count(std::string_view control) = 0;
    /// Removes the first `lines` lines of an edit box (all when it has
    /// fewer), each with the CR LF that follows it, and returns them, as one
    /// step: only that much of the box is read.
    virtual std::string take_box_lines(std::string_view control, std::size_t lines) = 0;
    virtual void set_enabled(std::string_view control, bool enabled) = 0;

    // --- the progress bar ---------------------------------------------------
    virtual void set_progress_maximum(std::string_view bar, int maximum) = 0;
    virtual void set_progress_position(std::string_view bar, int position) = 0;
    /// Adds `delta` to the position as one indivisible step.
    virtual void step_progress(std::string_view bar, int delta) = 0;

    // --- several operations as one ---------------------------------------------
    /// Tests `wanted()` and, when it holds, runs `steps` on this port, as one
    /// indivisible operation: no other window operation (nor, on a real
    /// window, any click) comes between the test and the last step. `wanted`
    /// must not use the port; `steps` may. True when the steps ran.
    virtual bool run_if(const std::function<bool()>& wanted,
                        const std::function<void(WindowPort&)>& steps) = 0;
    /// Runs `steps` on this port as one indivisible operation, like run_if,
    /// but may return before they have run: they come after every operation
    /// this thread asked for before, and before every one it asks for after.
    /// For writes whose outcome the caller does not need; `steps` must not
    /// open a dialog.
    virtual void post(std::function<void(WindowPort&)> steps) = 0;

    /// A number that changes whenever a row is removed, a cell other than a
    /// status cell is written, the text of a single-line box changes or the
    /// window goes; read at once from any thread, without waiting for the UI
    /// thread. While it holds, what was read earlier of the rows by index
    /// (rows may have been appended since), of their cells but the status
    /// and of single-line boxes still holds: a front end may keep it.
    virtual std::uint64_t version() = 0;

    // --- the user -------------------------------------------------------------
    /// Lets pending window messages be handled (UI thread); elsewhere nothing.
    virtual void let_messages_through() = 0;
    /// Modal message box, title "信息：", one OK button, no icon.
    virtual void message_box(std::string_view text) = 0;
    /// Modal yes/no question with the same title; true for yes.
    virtual bool ask_yes_no(std::string_view text) = 0;
    /// The chosen path, or nothing when cancelled.
    virtual std::optional<std::string> ask_open_file(const FileDialogRequest& request) = 0;
    virtual std::optional<std::string> ask_save_file(const FileDialogRequest& request) = 0;
};

/// The column numbers of a proxy list row.
namespace column {
inline constexpr int number = 0;
inline constexpr int address = 1;
inline constexpr int status = 2;
} // namespace column

} // namespace kestrova::port
