// The selection of the proxy list, the input box and the activity log shows
// only while the control has the focus, with and without the skin: the real
// widgets are rendered and their pixels compared.
#include "port/control_names.h"
#include "shell/application.h"
#include "shell/log_view.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "skin/skin_step.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTest>

using namespace kestrova;
using namespace kestrova::shell;

namespace {

// Skips the first six bytes of the skin data and reads the rest as UTF-8 text, which the skinned
// rows install as the application's style sheet.
QString skin_style_sheet() {
    std::span<const std::byte> skin = skin::skin_data();
    return QString::fromUtf8(reinterpret_cast<const char*>(skin.data()) + 6,
                             static_cast<qsizetype>(skin.size() - 6));
}

// Only the viewport is grabbed, so the frame and the scroll bars stay out of the picture. The
// conversion to RGB32 lets two grabs compare pixel for pixel and lets colours match exactly.
QImage picture_of(QAbstractScrollArea& control) {
    return control.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Counts exact matches only, so a blended or shaded highlight pixel does not count.
int pixels_of(const QImage& image, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y) == colour ? 1 : 0;
    return count;
}

} // namespace

// QTest calls each private slot as a test. The _data slot feeds its rows to the slot of the same
// name, and cleanup runs after each row.
class SelectionFocusTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Takes the skin off after each row, so a skinned row does not carry its style sheet into the
    // next unskinned one.
    void cleanup() { qApp->setStyleSheet(QString()); }
    void selectionShowsOnlyWithFocus_data();
    void selectionShowsOnlyWithFocus();
};

// Builds six rows: each of the three controls, first without and then with the skin. Each row
// passes the control's object name as a QString.
void SelectionFocusTest::selectionShowsOnlyWithFocus_data() {
    QTest::addColumn<bool>("skinned");
    QTest::addColumn<QString>("name");
    for (bool skinned : {false, true})
        for (std::string_view name : {port::controls::proxy_list, port::controls::proxy_input,
                                      port::controls::activity_log})
            QTest::addRow("%s %s", skinned ? "skinned" : "unskinned", name.data())
                << skinned << qs(name);
}

void SelectionFocusTest::selectionShowsOnlyWithFocus() {
    QFETCH(bool, skinned);
    QFETCH(QString, name);
    // The skin is installed before the window is created, so the window is built under it.
    if (skinned)
        qApp->setStyleSheet(skin_style_sheet());
    MainWindow window;
    window.show_centred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The window must be active: hasFocus only turns true in the active window, and the highlight
    // colour below is read from the Active colour group.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* control = window.findChild<QAbstractScrollArea*>(name);
    QVERIFY(control);
    // The timeout box is where the focus goes whenever the control must lose it.
    auto* elsewhere = window.findChild<QLineEdit*>(qs(port::controls::timeout_box));
    QVERIFY(elsewhere);

    auto port = window.port();
    // Three list rows, two input lines and one log line give each control text to select. Without
    // text, select_all would paint nothing and the highlight count could not rise.
    for (const char* address : {"10.0.0.1:8080", "10.0.0.2:3128", "10.0.0.3:80"}) {
        std::size_t row = port->append_row();
        port->write_cell(row, port::column::address, address);
    }
    window.rows().announce_rows();
    window.findChild<QPlainTextEdit*>(qs(port::controls::proxy_input))
        ->setPlainText(QStringLiteral("10.0.0.1:8080\n10.0.0.2:3128"));
    port->append_to_box(port::controls::activity_log, "[2026-01-01 00:00:00]line one\r\n");
    // Each kind of control selects in its own way: the list as a QTableView, the input box as a
    // QPlainTextEdit, and the log, which is neither, through LogView::select_all.
    auto select_all = [&] {
        if (auto* list = qobject_cast<QTableView*>(control))
            list->selectAll();
        else if (auto* box = qobject_cast<QPlainTextEdit*>(control))
            box->selectAll();
        else
            qobject_cast<LogView*>(control)->select_all();
    };

    // With the focus elsewhere, selecting everything must leave the viewport's pixels exactly as
    // they were.
    elsewhere->setFocus();
    QTRY_VERIFY(elsewhere->hasFocus());
    const QImage unselected = picture_of(*control);
    select_all();
    QCOMPARE(picture_of(*control), unselected);

    // Once focused, the selection must add more than 300 pixels of the Active highlight colour to
    // the unselected picture. The failure message names the colour that was looked for.
    control->setFocus();
    QTRY_VERIFY(control->hasFocus());
    const QColor highlight = control->palette().color(QPalette::Active, QPalette::Highlight);
    const QImage focused = picture_of(*control);
    QVERIFY2(pixels_of(focused, highlight) > pixels_of(unselected, highlight) + 300,
             qPrintable(highlight.name()));

    // Moving the focus away again must bring back exactly the unselected picture.
    elsewhere->setFocus();
    QTRY_VERIFY(!control->hasFocus());
    QCOMPARE(picture_of(*control), unselected);
}

int main(int argc, char** argv) {
    // The offscreen platform lets widgets render and be grabbed without a display. It must be set
    // before the QApplication is created, because the QApplication reads QT_QPA_PLATFORM.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    SelectionFocusTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "selection_focus_test.moc"
