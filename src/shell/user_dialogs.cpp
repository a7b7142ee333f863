/*
 * Puts the program's dialogs behind one interface in two forms. QtDialogs opens real,
 * application-modal Qt message boxes and file dialogs. ScriptedDialogs answers from queues a test
 * fills beforehand and records every text and request it was given. Both forms turn an empty file
 * path into no choice, through chosen. ScriptedDialogs guards all its queues and records with one
 * mutex, so a test thread may queue answers and read records while other threads ask.
 */
#include "shell/user_dialogs.h"

#include "shell/core_texts.h"
#include "shell/qt_text.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace kestrova::shell {

namespace {
QString dialog_title() {
    // The source text is translated under the context UserDialogs, so the title follows whichever
    // translator use_language installed.
    return QCoreApplication::translate("UserDialogs", "信息：");
}

QString filter_text(const port::FileDialogRequest& request) {
    // Builds Qt's filter form, the description followed by the pattern in parentheses; only the
    // description goes through shown_text.
    return shown_text(to_qstring(request.filter_description)) + QStringLiteral(" (") +
           qs(request.filter_pattern) + QStringLiteral(")");
}

QString initial_path(const port::FileDialogRequest& request) {
    // An initial file, when set, takes precedence over the initial directory.
    if (!request.initial_file.empty())
        return qs(request.initial_file);
    return qs(request.initial_directory);
}

std::optional<QString> chosen(const QString& path) {
    // Qt's file dialogs return an empty string when cancelled, so empty means no choice.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}
} // namespace

void QtDialogs::message_box(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, dialog_title(), text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, dialog_title(), text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    box.setWindowModality(Qt::ApplicationModal);
    // No is the default button, so pressing Enter does not confirm.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::open_file(QWidget* parent,
                                            const port::FileDialogRequest& request) {
    return chosen(QFileDialog::getOpenFileName(parent, QString(), initial_path(request),
                                               filter_text(request)));
}

std::optional<QString> QtDialogs::save_file(QWidget* parent,
                                            const port::FileDialogRequest& request) {
    QFileDialog::Options options;
    // Qt asks before overwriting by default; the flag turns that off only when the request does
    // not want the question.
    if (!request.confirm_overwrite)
        options |= QFileDialog::DontConfirmOverwrite;
    return chosen(QFileDialog::getSaveFileName(parent, QString(), initial_path(request),
                                               filter_text(request), nullptr, options));
}

void ScriptedDialogs::message_box(QWidget*, const QString& text) {
    std::lock_guard lock(mutex_);
    messages_.push_back(text);
}

bool ScriptedDialogs::ask_yes_no(QWidget*, const QString& text) {
    std::lock_guard lock(mutex_);
    questions_.push_back(text);
    // With no answer queued, the question gets No, the same as the real box's default button.
    if (answers_.empty())
        return false;
    bool yes = answers_.front();
    answers_.pop_front();
    return yes;
}

std::optional<QString> ScriptedDialogs::open_file(QWidget*,
                                                  const port::FileDialogRequest& request) {
    return next_file_choice(request);
}

std::optional<QString> ScriptedDialogs::save_file(QWidget*,
                                                  const port::FileDialogRequest& request) {
    return next_file_choice(request);
}

std::optional<QString> ScriptedDialogs::next_file_choice(const port::FileDialogRequest& request) {
    std::lock_guard lock(mutex_);
    // The request is recorded before the queue is checked, so a test sees it even when the queue
    // is empty, which cancels the dialog.
    file_requests_.push_back(request);
    if (file_choices_.empty())
        return std::nullopt;
    QString choice = file_choices_.front();
    file_choices_.pop_front();
    // A queued empty path also comes back as no choice.
    return chosen(choice);
}

void ScriptedDialogs::queue_answer(bool yes) {
    std::lock_guard lock(mutex_);
    answers_.push_back(yes);
}

void ScriptedDialogs::queue_file_choice(const QString& path) {
    std::lock_guard lock(mutex_);
    file_choices_.push_back(path);
}

std::vector<QString> ScriptedDialogs::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<QString> ScriptedDialogs::questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

std::vector<port::FileDialogRequest> ScriptedDialogs::file_requests() const {
    std::lock_guard lock(mutex_);
    return file_requests_;
}

} // namespace kestrova::shell
