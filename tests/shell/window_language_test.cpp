// Both windows in the desktop's language, on the offscreen platform: English
// on every control and in message boxes, the Chinese source texts on a
// Chinese desktop, and every text fitting its control in both, with and
// without the skin.
#include "port/control_names.h"
#include "shell/application.h"
#include "shell/harvest_window.h"
#include "shell/log_view.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/translations.h"
#include "skin/skin_step.h"
#include "support/window_language.h"
#include "text/codepage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <span>

using namespace kestrova;
using namespace kestrova::shell;
using test_support::has_chinese;
using test_support::WindowLanguage;

namespace {

// Skips the first six bytes of the skin data and reads the rest as UTF-8 style sheet text.
QString skin_style_sheet() {
    std::span<const std::byte> skin = skin::skin_data();
    return QString::fromUtf8(reinterpret_cast<const char*>(skin.data()) + 6,
                             static_cast<qsizetype>(skin.size() - 6));
}

/// What a message box showed, read while it is open, then closed.
struct ShownBox {
    QString title;
    QString text;
    // The button captions, in the order the box's buttons() returns them.
    QStringList buttons;
};

/// Runs `open` (which opens a modal message box) and reads the box.
ShownBox read_message_box(const std::function<void()>& open) {
    ShownBox shown;
    QTimer reader;
    // The box is modal, so open() only returns once the box closes. The 10 ms timer fires inside
    // the box's own event loop and keeps polling until a QMessageBox is the active modal widget.
    // If open never shows one, the fields stay empty.
    QObject::connect(&reader, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        reader.stop();
        shown.title = box->windowTitle();
        shown.text = box->text();
        for (QAbstractButton* button : box->buttons())
            shown.buttons.append(button->text());
        // Rejecting the box ends its event loop, so open() can return with the texts already
        // copied.
        box->reject();
    });
    reader.start(10);
    open();
    return shown;
}

/// Every text a control of `window` shows, or offers in a menu, by where.
QStringList shown_texts(QWidget& window) {
    // Gathers the window title, button captions, group titles and list headers. It also gathers
    // the action texts of the standard context menu of each text box, line edit and log. Those
    // menus belong to the caller, so the unique_ptrs delete them on return.
    QStringList texts{window.windowTitle()};
    for (auto* button : window.findChildren<QAbstractButton*>())
        texts.append(button->text());
    for (auto* group : window.findChildren<QGroupBox*>())
        texts.append(group->title());
    for (auto* list : window.findChildren<QTableView*>())
        for (int column = 0; column < list->model()->columnCount(); ++column)
            texts.append(list->model()->headerData(column, Qt::Horizontal).toString());
    std::vector<std::unique_ptr<QMenu>> menus;
    for (auto* box : window.findChildren<QPlainTextEdit*>())
        menus.emplace_back(box->createStandardContextMenu());
    for (auto* line : window.findChildren<QLineEdit*>())
        menus.emplace_back(line->createStandardContextMenu());
    for (auto* log : window.findChildren<LogView*>())
        menus.emplace_back(log->create_standard_context_menu());
    for (const auto& menu : menus)
        for (QAction* action : menu->actions())
            texts.append(action->text());
    return texts;
}

/// The width a push button leaves its label, by its style (and style sheet).
int label_room(QPushButton& button) {
    // Asks the button's style, or the style sheet when one is set, for the contents rectangle.
    // That is the width left for the caption inside the frame and padding.
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    return button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button).width();
}

/// Where a group box's style (and style sheet) puts its title.
QRect title_place(QGroupBox& group) {
    // The option is built by hand with the title, alignment, frame and label sub-controls and a
    // line width of 1. The style then returns the label sub-control's rectangle in the group box's
    // coordinates.
    QStyleOptionGroupBox option;
    option.initFrom(&group);
    option.text = group.title();
    option.textAlignment = group.alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    option.lineWidth = 1;
    return group.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel,
                                         &group);
}

} // namespace

// Each private slot runs as a test, and each _data slot supplies the rows of the slot with the
// same name.
class WindowLanguageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void languageFollowsTheDesktopsPreferences_data();
    void languageFollowsTheDesktopsPreferences();
    void mainWindowSpeaksEnglish();
    void harvestWindowSpeaksEnglish();
    void chineseDesktopSeesTheSourceTexts();
    void messageBoxesSpeakTheWindowsLanguage();
    void textsFitTheirControls_data();
    void textsFitTheirControls();
};

// Each row lists the desktop's preferences in order, and whether the choice must be Chinese. A
// traditional Chinese tag counts as Chinese, while "C" or no preference gives English. Order
// decides: German then Chinese gives Chinese, but English then Chinese gives English.
void WindowLanguageTest::languageFollowsTheDesktopsPreferences_data() {
    QTest::addColumn<QStringList>("preferences");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("zh_CN") << QStringList{QStringLiteral("zh-CN")} << true;
    QTest::newRow("zh_TW") << QStringList{QStringLiteral("zh-Hant-TW"), QStringLiteral("zh-TW")}
                           << true;
    QTest::newRow("en_US") << QStringList{QStringLiteral("en-US"), QStringLiteral("en")} << false;
    QTest::newRow("de_DE") << QStringList{QStringLiteral("de-DE"), QStringLiteral("de")} << false;
    QTest::newRow("C") << QStringList{QStringLiteral("C")} << false;
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("German, then Chinese")
        << QStringList{QStringLiteral("de-DE"), QStringLiteral("zh-CN")} << true;
    QTest::newRow("English, then Chinese")
        << QStringList{QStringLiteral("en-GB"), QStringLiteral("zh_CN")} << false;
}

// Checks language_for alone; no window is built.
void WindowLanguageTest::languageFollowsTheDesktopsPreferences() {
    QFETCH(QStringList, preferences);
    QFETCH(bool, chinese);
    QCOMPARE(language_for(preferences) == Language::chinese, chinese);
}

void WindowLanguageTest::mainWindowSpeaksEnglish() {
    WindowLanguage english(Language::english);
    MainWindow window;
    window.show_centred();
    // No shown text may contain Chinese: not the title, captions, headers or context menu entries.
    for (const QString& text : shown_texts(window))
        QVERIFY2(!has_chinese(text), qPrintable(text));
    QCOMPARE(window.windowTitle(), qs("Kestrova By: Kestrova Team  https://kestrova.example/"));
    // Buttons are looked up by object names that stay the same in every language; only their
    // captions are translated.
    const std::pair<const char*, const char*> buttons[] = {
        {"按钮_截取代理", "Harvest Proxies"}, {"按钮_添加到列表", "Add to List"},
        {"按钮_导入代理", "Import"},          {"按钮_导出代理", "Export"},
        {"按钮_删除重复", "Dedupe"},          {"按钮_清空代理", "Clear"},
        {"按钮_开始验证", "Verify"},          {"按钮_暂停验证", "Pause"},
    };
    for (const auto& [name, caption] : buttons)
        QCOMPARE(window.button(name)->text(), qs(caption));
    // A group title with a count is translated with its number kept: 0 here, 12 after the port
    // writes it below.
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框1"))->title(), qs("Proxies (0)"));
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框14"))->title(), qs("Timeout"));
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框15"))->title(), qs("Threads"));
    auto* list = window.findChild<QTableView*>(qs("超级列表框1"));
    QCOMPARE(list->model()->headerData(1, Qt::Horizontal).toString(), qs("Proxy"));
    // The settings keep their numbers; the web view opens the English page.
    QCOMPARE(window.findChild<QLineEdit*>(qs("编辑框_超时时间"))->text(), qs("2000"));
    QCOMPARE(about_page_url().fileName(), qs("about_en.html"));

    // What the core writes comes out in English; the data in it as it was.
    auto port = window.port();
    // The core writes GBK-encoded Chinese through the port. The window must show the English for a
    // caption, a frame title and a status cell, while the address cell keeps what was written.
    port->set_caption(port::controls::start_button, text::gbk("停止验证"));
    port->set_caption(port::controls::proxy_frame, text::gbk("代理(12)"));
    const std::size_t row = port->append_row();
    port->write_cell(row, port::column::address, "1.2.3.4:80");
    port->write_cell(row, port::column::status, text::gbk("正在验证..."));
    // The log line is translated around its data: the bracketed proxy stays, and the "\r\n"
    // becomes "\n" in the shown text.
    port->append_to_box(port::controls::activity_log,
                        text::gbk("[2026-01-02 03:04:05]IP代理 [1.2.3.4:80] 不可用\r\n"));
    window.rows().announce_rows();
    QCOMPARE(window.button("按钮_开始验证")->text(), qs("Stop"));
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框1"))->title(), qs("Proxies (12)"));
    QCOMPARE(list->model()->index(0, 2).data().toString(), qs("Checking..."));
    QCOMPARE(list->model()->index(0, 1).data().toString(), qs("1.2.3.4:80"));
    QCOMPARE(window.findChild<LogView*>(qs("编辑框_输出"))->plain_text(),
             qs("[2026-01-02 03:04:05]Proxy [1.2.3.4:80] Unusable\n"));
    // The port still reads what the core wrote.
    QCOMPARE(port->read_cell(row, port::column::status), text::gbk("正在验证..."));
}

void WindowLanguageTest::harvestWindowSpeaksEnglish() {
    WindowLanguage english(Language::english);
    HarvestWindow window;
    window.show_centred();
    for (const QString& text : shown_texts(window))
        QVERIFY2(!has_chinese(text), qPrintable(text));
    QCOMPARE(window.start_button()->text(), qs("Harvest"));
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框1"))->title(),
             qs("Source pages (one per line)"));
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框2"))->title(), qs("Regular expression"));
    // The sources and the pattern are data, not words.
    QVERIFY(
        window.findChild<QPlainTextEdit*>(qs("编辑框1"))->toPlainText().startsWith(qs("https://")));
    QCOMPARE(window.findChild<QLineEdit*>(qs("编辑框2"))->text(),
             qs("\\d+\\.\\d+\\.\\d+\\.\\d+\\:\\d+"));
}

void WindowLanguageTest::chineseDesktopSeesTheSourceTexts() {
    WindowLanguage chinese(Language::chinese);
    MainWindow window;
    HarvestWindow harvest;
    // On a Chinese desktop the source texts show unchanged. The title differs from the English one
    // only in its full-width colon, and the about page is the Chinese one.
    QCOMPARE(window.windowTitle(), qs("Kestrova By：Kestrova Team  https://kestrova.example/"));
    QCOMPARE(window.button("按钮_删除重复")->text(), qs("删除重复"));
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框14"))->title(), qs("设置超时时间"));
    QCOMPARE(harvest.findChild<QGroupBox*>(qs("分组框1"))->title(), qs("获取地址（一行一个）"));
    QCOMPARE(about_page_url().fileName(), qs("about.html"));
    auto port = window.port();
    const std::string line = text::gbk("[2026-01-02 03:04:05]IP代理 [1.2.3.4:80] 不可用\r\n");
    port->append_to_box(port::controls::activity_log, line);
    port->set_caption(port::controls::start_button, text::gbk("停止验证"));
    // The log must show the written line exactly as to_qt_lines converts it, with nothing
    // translated.
    QCOMPARE(window.findChild<LogView*>(qs("编辑框_输出"))->plain_text(), to_qt_lines(line));
    QCOMPARE(window.button("按钮_开始验证")->text(), qs("停止验证"));
    // With Qt's Chinese translations installed, the log's menu reads as the
    // other boxes' menus do.
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) +
                       QStringLiteral("/qtbase_zh_CN.qm")))
        QSKIP("Qt's Chinese translations are not installed");
    std::unique_ptr<QMenu> menu(
        window.findChild<LogView*>(qs("编辑框_输出"))->create_standard_context_menu());
    std::unique_ptr<QMenu> input_menu(
        window.findChild<QPlainTextEdit*>(qs("编辑框_代理IP"))->createStandardContextMenu());
    // The log's "select all" is read as the last entry of its menu and must be in Chinese. One
    // entry of the input box's menu must start with the same text; startsWith lets that entry
    // carry more after it.
    const QString select_all = menu->actions().last()->text();
    QVERIFY2(has_chinese(select_all), qPrintable(select_all));
    const QList<QAction*> input_actions = input_menu->actions();
    QVERIFY(std::any_of(input_actions.begin(), input_actions.end(),
                        [&](QAction* action) { return action->text().startsWith(select_all); }));
}

// For each language a fresh window opens two boxes through the port: an information box, and a
// yes/no question whose text begins with a path and "\r\n". In English the title, text, OK button
// and question text are checked, and the question's buttons must hold no Chinese. In Chinese the
// source texts stay. In both, the "\r\n" shows as "\n" and the question has exactly two buttons.
void WindowLanguageTest::messageBoxesSpeakTheWindowsLanguage() {
    for (Language language : {Language::english, Language::chinese}) {
        WindowLanguage chosen(language);
        MainWindow window;
        window.show_centred();
        auto port = window.port();
        const ShownBox saved =
            read_message_box([&] { port->message_box(text::gbk("保存成功！")); });
        const ShownBox question = read_message_box(
            [&] { port->ask_yes_no("/tmp/list.txt\r\n" + text::gbk("文件已存在，要替换它吗？")); });
        if (language == Language::english) {
            QCOMPARE(saved.title, qs("Information"));
            QCOMPARE(saved.text, qs("Saved!"));
            QCOMPARE(saved.buttons, QStringList{qs("OK")});
            QCOMPARE(question.text, qs("/tmp/list.txt\nThe file already exists. Replace it?"));
            for (const QString& button : question.buttons)
                QVERIFY2(!has_chinese(button), qPrintable(button));
        } else {
            QCOMPARE(saved.title, qs("信息："));
            QCOMPARE(saved.text, qs("保存成功！"));
            QCOMPARE(question.text, qs("/tmp/list.txt\n文件已存在，要替换它吗？"));
        }
        QCOMPARE(question.buttons.size(), 2);
    }
}

// Four rows: English and Chinese, each without and then with the skin.
void WindowLanguageTest::textsFitTheirControls_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("skinned");
    for (bool english : {true, false})
        for (bool skinned : {false, true})
            QTest::addRow("%s %s", english ? "English" : "Chinese",
                          skinned ? "skinned" : "unskinned")
                << english << skinned;
}

// Each caption the core may write is tried on its control too. The window
// keeps its layout: a text that does not fit is a translation to shorten.
void WindowLanguageTest::textsFitTheirControls() {
    QFETCH(bool, english);
    QFETCH(bool, skinned);
    WindowLanguage chosen(english ? Language::english : Language::chinese);
    // The style sheet is set before the windows are built, so every size below is measured under
    // it.
    qApp->setStyleSheet(skinned ? skin_style_sheet() : QString());
    MainWindow window;
    HarvestWindow harvest;
    window.show_centred();
    harvest.show_centred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto port = window.port();
    const std::pair<std::string_view, const char*> captions[] = {
        {port::controls::start_button, "停止验证"},     {port::controls::start_button, "开始验证"},
        {port::controls::pause_button, "恢复验证"},     {port::controls::pause_button, "暂停验证"},
        {port::controls::proxy_frame, "代理(1000000)"},
    };
    // A push button passes when its caption's advance width fits the style's contents rectangle. A
    // group box passes when its title rectangle lies inside the box and the title's width, counted
    // from that rectangle's left edge, stays within the box. Each failure names the object and its
    // text.
    auto check_buttons_and_frames = [](QWidget& shown) {
        for (auto* button : shown.findChildren<QPushButton*>()) {
            const int text = button->fontMetrics().horizontalAdvance(button->text());
            QVERIFY2(text <= label_room(*button),
                     qPrintable(button->objectName() + QStringLiteral(": ") + button->text()));
        }
        for (auto* group : shown.findChildren<QGroupBox*>()) {
            const QRect label = title_place(*group);
            const int text = group->fontMetrics().horizontalAdvance(group->title());
            QVERIFY2(label.left() >= 0 && label.right() < group->width() &&
                         label.left() + text <= group->width(),
                     qPrintable(group->objectName() + QStringLiteral(": ") + group->title()));
        }
    };
    check_buttons_and_frames(window);
    check_buttons_and_frames(harvest);
    // Each caption the core may write is set through the port as GBK, and the main window is
    // checked again after each one. The widest is a frame title with a seven-digit count.
    for (const auto& [control, caption] : captions) {
        port->set_caption(control, text::gbk(caption));
        check_buttons_and_frames(window);
    }
    // A QVERIFY inside the lambda only returns from the lambda, so failures there do not stop this
    // function. They are read here, and the list checks are skipped once anything has failed.
    if (QTest::currentTestFailed())
        return;

    // Every header's size hint must fit the column's current width, so no header is cut short.
    auto* list = window.findChild<QTableView*>(qs("超级列表框1"));
    for (int column = 0; column < list->model()->columnCount(); ++column)
        QVERIFY2(list->horizontalHeader()->sectionSizeHint(column) <= list->columnWidth(column),
                 qPrintable(list->model()->headerData(column, Qt::Horizontal).toString()));
    // Item views keep a margin of the focus frame and one pixel each side.
    const int margins =
        2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    // Each status the core may write goes into a new row. The text shown in column 2 of that row,
    // plus the margins, must fit the status column's width.
    for (const char* status : {"等待验证", "正在验证...", "可以用", "不可用"}) {
        const std::size_t row = port->append_row();
        port->write_cell(row, port::column::status, text::gbk(status));
        window.rows().announce_rows();
        const QString shown = list->model()->index(static_cast<int>(row), 2).data().toString();
        QVERIFY2(list->fontMetrics().horizontalAdvance(shown) + margins <=
                     list->columnWidth(port::column::status),
                 qPrintable(shown));
    }
    // Takes the skin off the application again once every check has passed.
    qApp->setStyleSheet(QString());
}

int main(int argc, char** argv) {
    // The offscreen platform lets the windows show without a display. It must be set before the
    // QApplication, which reads it, is created.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    WindowLanguageTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "window_language_test.moc"
