// The window port over a real Qt window. Every call runs on the UI thread:
// directly there; from elsewhere through the UI-thread bridge, where a call
// that answers (a read, a test, a dialog) waits for its turn and a write
// that answers nothing is queued without waiting. Either way a thread's
// calls run in the order it made them. Once the window is gone, calls
// change nothing and read as empty.
#pragma once

#include "port/window_port.h"
#include "shell/proxy_table_model.h"
#include "shell/user_dialogs.h"

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QProgressBar;

namespace kestrova::shell {

class QtWindowPort : public port::WindowPort, public std::enable_shared_from_this<QtWindowPort> {
public:
    /// `window` holds the controls (found by object name); `rows` is its proxy
    /// list model, if it has one. Must be created on the UI thread, and held
    /// by a shared_ptr (queued writes keep the port alive).
    QtWindowPort(QWidget* window, ProxyTableModel* rows);

    /// Replaces the dialogs (tests answer them through ScriptedDialogs).
    void set_dialogs(std::shared_ptr<UserDialogs> dialogs);
    /// From now on the port acts as if the window were gone (UI thread; the
    /// window calls it when it closes).
    void detach();

    std::size_t row_count() override;
    std::size_t append_row() override;
    void write_cell(std::size_t row, int column, std::string_view text) override;
    std::string read_cell(std::size_t row, int column) override;
    void remove_row(std::size_t row) override;
    void remove_all_rows() override;
    std::optional<port::RowId> row_id(std::size_t row) override;
    std::optional<std::string> read_cell_of(port::RowId id, int column) override;
    bool write_cell_of(port::RowId id, int column, std::string_view text) override;
    bool remove_row_if(std::size_t row, int column, std::string_view text) override;

    void set_caption(std::string_view control, std::string_view text) override;
    std::string box_text(std::string_view control) override;
    void append_to_box(std::string_view control, std::string_view text) override;
    std::size_t box_line_count(std::string_view control) override;
    std::string take_box_lines(std::string_view control, std::size_t lines) override;
    void set_enabled(std::string_view control, bool enabled) override;

    void set_progress_maximum(std::string_view bar, int maximum) override;
    void set_progress_position(std::string_view bar, int position) override;
    void step_progress(std::string_view bar, int delta) override;

    bool run_if(const std::function<bool()>& wanted,
                const std::function<void(WindowPort&)>& steps) override;
    void post(std::function<void(WindowPort&)> steps) override;
    std::uint64_t version() override;

    void let_messages_through() override;
    void message_box(std::string_view text) override;
    bool ask_yes_no(std::string_view text) override;
    std::optional<std::string> ask_open_file(const port::FileDialogRequest& request) override;
    std::optional<std::string> ask_save_file(const port::FileDialogRequest& request) override;

private:
    /// Runs `work` on the UI thread while the window exists; `fallback` else.
    template <typename Result, typename Fn> Result with_window(Result fallback, Fn&& work);
    template <typename Fn> void with_window(Fn&& work);
    /// Runs `work(*this, args...)` on the UI thread while the window exists,
    /// without waiting: texts among `args` are copied for the queue.
    template <typename Fn, typename... Args> void apply(Fn work, const Args&... args);

    QWidget* control(std::string_view name);

    // Bumped on the UI thread; shared with the signal connections, which may
    // outlive the port.
    std::shared_ptr<std::atomic<std::uint64_t>> version_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    QPointer<QWidget> window_;
    bool detached_ = false; ///< UI thread only
    // Controls found so far, by object name (touched on the UI thread only).
    std::map<std::string, QPointer<QWidget>, std::less<>> controls_;
    QPointer<ProxyTableModel> rows_;
    std::shared_ptr<UserDialogs> dialogs_;
};

/// A progress bar's range and position as the port set them. A maximum of 0
/// shows as an empty bar of one step (Qt's range 0..0 is a busy indicator).
int bar_maximum(const QProgressBar* bar);
int bar_position(const QProgressBar* bar);

} // namespace kestrova::shell
