/*
 * Hands the skin engine a routine that applies its style sheets to the QApplication. run_skin_step
 * registers that routine before running the skin step, so it is in place when the engine calls it.
 * The optional observer is kept in an atomic that any thread may set, and is told only of sheets
 * that were applied.
 */
#include "shell/skin_host_qt.h"

#include <QApplication>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>

namespace kestrova::shell {

namespace {

std::atomic<StyleSheetObserver> style_sheet_observer{nullptr};

// The host routine behind "SetApplicationStyleSheet": UTF-8 text, applied
// to the application on its own thread only.
bool apply_to_application(std::string_view sheet, skin::Address address) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Without a QApplication, or when called off its thread, nothing is applied and the observer
    // is not told.
    if (!application || QThread::currentThread() != application->thread())
        return false;
    application->setStyleSheet(
        QString::fromUtf8(sheet.data(), static_cast<qsizetype>(sheet.size())));
    if (StyleSheetObserver observer = style_sheet_observer.load())
        observer(address, static_cast<std::uint32_t>(sheet.size()));
    return true;
}

} // namespace

void run_skin_step(skin::MemoryModule& skin_module, std::span<const std::byte> engine_image) {
    skin::serve_style_sheet_routine(apply_to_application);
    skin::skin_step(skin_module, engine_image);
}

void set_style_sheet_observer(StyleSheetObserver observer) {
    style_sheet_observer.store(observer);
}

} // namespace kestrova::shell
