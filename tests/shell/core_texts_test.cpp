// The core's Chinese texts in English, where the shell shows them: lines of
// each kind by table, what real list actions, harvest and verification runs
// write, every Chinese text in the core's sources against the templates,
// and the English translation file against the sources.
#include "harvest/harvest_control_names.h"
#include "harvest/harvest_run.h"
#include "port/control_names.h"
#include "proxylist/file_io.h"
#include "proxylist/list_editing.h"
#include "proxylist/list_files.h"
#include "shell/core_texts.h"
#include "shell/qt_text.h"
#include "shell/translations.h"
#include "support/loopback_server.h"
#include "support/memory_window_port.h"
#include "support/window_language.h"
#include "text/codepage.h"
#include "text/text.h"
#include "verify/verifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

using namespace kestrova;
using namespace kestrova::shell;
using namespace std::chrono_literals;
using test_support::has_chinese;
using test_support::MemoryWindowPort;
using test_support::Reply;
using test_support::WindowLanguage;

namespace {

/// Code page 936 text as the window would show it.
QString shown(const std::string& gbk_text) {
    // Converts code page 936 bytes to Qt text and passes them through shown_text, the same step
    // the window's texts take, so in English mode the result is the translated line.
    return shown_text(to_qt_lines(gbk_text));
}

/// What a message of the translation file says.
struct TsMessage {
    QString context;
    QString source;
    QString translation;
    QString type; ///< "unfinished", "vanished", "obsolete" or ""
};

// Reads a Qt Linguist .ts file into a flat list of messages; an unreadable file yields an empty
// list, which the callers' checks on size then reject.
std::vector<TsMessage> read_ts(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::vector<TsMessage> messages;
    QString context;
    QXmlStreamReader xml(&file);
    // readNextStartElement returns false at each end element; the atEnd test keeps the loop going
    // past them, so start elements at any depth are visited until the document ends.
    while (xml.readNextStartElement() || !xml.atEnd()) {
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name")) {
            // A context's name comes before its messages, so it is remembered and stamped on each
            // message that follows.
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            messages.push_back({context, {}, {}, {}});
        } else if (xml.name() == QLatin1String("source") && !messages.empty()) {
            messages.back().source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation") && !messages.empty()) {
            // The type attribute is read first, because readElementText moves the reader past the
            // start element and its attributes.
            messages.back().type = xml.attributes().value(QLatin1String("type")).toString();
            messages.back().translation = xml.readElementText();
        }
    }
    return messages;
}

// Collects the distinct %0 to %9 markers in sorted order, e.g. "%2 of %1, %1" gives %1 and %2, so
// a translation may reorder or repeat them.
QStringList placeholders(const QString& text) {
    QStringList found;
    static const QRegularExpression placeholder(QStringLiteral("%\\d"));
    for (const QRegularExpressionMatch& match : placeholder.globalMatch(text))
        if (!found.contains(match.captured()))
            found.append(match.captured());
    found.sort();
    return found;
}

/// The source texts of the core's translations.
QStringList core_templates() {
    // Only messages of the CoreText context count as the core's templates.
    QStringList sources;
    for (const TsMessage& message : read_ts(qs(KESTROVA_SOURCE_DIR "/translations/kestrova_en.ts")))
        if (message.context == QLatin1String("CoreText"))
            sources.append(message.source);
    return sources;
}

/// Waits for a verification run's end.
class RunEnd {
public:
    void finished() {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    // Returns false if 30 seconds pass; the predicate also covers a run that finished before the
    // wait began.
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

} // namespace

class CoreTextsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each test starts with the shell in English, and cleanup switches the windows back to
    // Chinese.
    void init() { shell::use_language(Language::english); }
    void cleanup() { test_support::show_windows_in_chinese(); }
    void linesInEnglish_data();
    void linesInEnglish();
    void chineseKeepsEveryByte();
    void listActionsSpeakEnglish();
    void harvestRunSpeaksEnglish();
    void verificationRunSpeaksEnglish();
    void everyChineseTextOfTheCoreHasATemplate();
    void englishTranslationIsComplete();
};

void CoreTextsTest::linesInEnglish_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("english");
    const std::pair<const char*, const char*> lines[] = {
        {"[2026-01-02 03:04:05]IP代理 [1.2.3.4:80] 可以用",
         "[2026-01-02 03:04:05]Proxy [1.2.3.4:80] Usable"},
        {"[2026-01-02 03:04:05]IP代理 [1.2.3.4:80] 未验证：本机没有网络路由",
         "[2026-01-02 03:04:05]Proxy [1.2.3.4:80] not verified: this machine has no network "
         "route"},
        // An address is data, however it reads.
        {"IP代理 [5 秒] 不可用", "Proxy [5 秒] Unusable"},
        {"IP代理 [a] 未验证：b] 可以用", "Proxy [a] not verified: b] 可以用"},
        {"[2026-01-02 03:04:05] - 注意：本机无法直接打开验证页面 http://p.test/%2（the answer "
         "was HTTP 503），失败的代理待页面恢复后重试",
         "[2026-01-02 03:04:05] - Note: this machine cannot open the probe page "
         "http://p.test/%2 directly (the answer was HTTP 503); failed proxies are tried again "
         "once the page is back"},
        {" - 验证页面已恢复：http://p.test/", " - The probe page is back: http://p.test/"},
        {" - 未验证代理：2 个（本机原因，未清除）",
         " - Proxies not verified: 2 (this machine's fault, not removed)"},
        {" - 未验证代理：3 个（验证页面无应答，未清除）",
         " - Proxies not verified: 3 (the probe page did not answer, not removed)"},
        {"代理(1000000)", "Proxies (1000000)"},
        {"保存失败：No such device (errno 19)\n/dev/x",
         "Saving failed: No such device (errno 19)\n/dev/x"},
        {"共有代理数量：12（页面超过 64 MiB 的大小上限，只读取了前 64 MiB）（从字节偏移 "
         "7 起的搜索超过本页 1500 毫秒的处理器时间上限，已停止，页面其余部分未搜索）",
         "Proxies found: 12 (the page is over the size limit of 64 MiB; only its first 64 MiB "
         "were read) (the search from byte offset 7 went over the page's processor time limit "
         "of 1500 ms and was stopped; the rest of the page was not searched)"},
        // Anything else, what the user typed or harvested among it, stays.
        {"1.2.3.4:8080\n[2026-01-02 03:04:05]hand-written 可以用",
         "1.2.3.4:8080\n[2026-01-02 03:04:05]hand-written 可以用"},
        {"代理(many)", "代理(many)"},
        {"", ""},
    };
    // Each row is named after its Chinese line, so a failure names the line.
    for (const auto& [line, english] : lines)
        QTest::newRow(line) << qs(line) << qs(english);
}

void CoreTextsTest::linesInEnglish() {
    QFETCH(QString, line);
    QFETCH(QString, english);
    QCOMPARE(shown_text(line), english);
}

void CoreTextsTest::chineseKeepsEveryByte() {
    // With the windows in Chinese, shown_text must return lines unchanged.
    WindowLanguage chinese(Language::chinese);
    const QString line = qs("[2026-01-02 03:04:05] - 代理验证完毕！有效代理：1 个 失效代理：0 个");
    QCOMPARE(shown_text(line), line);
    QCOMPARE(shown_text(qs("可以用")), qs("可以用"));
}

// Messages, captions, statuses and the dialogs' filter, as the actions make them.
void CoreTextsTest::listActionsSpeakEnglish() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string list_path = folder.filePath(QStringLiteral("list.txt")).toStdString();
    QFile list(qs(list_path));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("1.1.1.1:80\r\n2.2.2.2:80\r\n");
    list.close();

    MemoryWindowPort window;
    proxylist::ListFileDialogs dialogs;
    // The steps below make six message boxes in order: no duplicates, saved, saved again after the
    // overwrite question, saving failed for the missing folder, one duplicate removed, and no
    // duplicates again.
    window.queue_file_choice(list_path);
    proxylist::import_proxies(window, dialogs);
    proxylist::remove_duplicates(window);
    // The second export picks the same file, so it asks whether to overwrite, and the queued true
    // answers that question.
    window.queue_file_choice(list_path + ".twice");
    window.queue_file_choice(list_path + ".twice");
    window.queue_answer(true);
    window.queue_file_choice(folder.filePath(QStringLiteral("gone/x.txt")).toStdString());
    for (int exports = 0; exports < 3; ++exports)
        proxylist::export_proxies(window, dialogs);
    // An address already in the list gives the next removal exactly one duplicate; the removal
    // after it finds none.
    window.write_cell(window.append_row(), port::column::address, "1.1.1.1:80");
    proxylist::remove_duplicates(window);
    proxylist::remove_duplicates(window);

    QStringList texts;
    for (const std::string& message : window.message_boxes())
        texts.append(shown(message));
    for (const std::string& question : window.questions())
        texts.append(shown(question));
    texts.append(shown(window.caption(port::controls::proxy_frame)));
    texts.append(shown(window.file_requests().front().filter_description));
    texts.append(shown(window.read_cell(0, port::column::status)));
    // Each errno's failure reason, behind the Chinese prefix of a saving failure, must translate
    // as a whole.
    for (int error :
         {ENOSPC, EDQUOT, EFBIG, EACCES, EPERM, EROFS, EISDIR, ENOENT, ENOTDIR, ENAMETOOLONG, EIO})
        texts.append(shown(text::gbk("保存失败：") + proxylist::failure_reason(std::error_code(
                                                         error, std::generic_category()))));
    for (const QString& text : texts)
        QVERIFY2(!has_chinese(text), qPrintable(text));
    // Six messages, one question, the caption, the filter and a status, then eleven failure
    // reasons.
    QCOMPARE(texts.size(), 6 + 1 + 3 + 11);
    QCOMPARE(texts.at(0), qs("No duplicates found!"));
    QCOMPARE(texts.at(1), qs("Saved!"));
    // Index 2 is the save after the overwrite question; index 3 is the export into a folder that
    // does not exist.
    QVERIFY2(texts.at(3).startsWith(qs("Saving failed: The folder does not exist (")),
             qPrintable(texts.at(3)));
    QCOMPARE(texts.at(4), qs("Duplicates removed: 1"));
    // Index 6 is the question; the caption counts the two imported rows.
    QCOMPARE(texts.at(7), qs("Proxies (2)"));
    QCOMPARE(texts.at(8), qs("Text files"));
    // The status of the first imported row.
    QCOMPARE(texts.at(9), qs("Waiting"));
}

void CoreTextsTest::harvestRunSpeaksEnglish() {
    test_support::LoopbackServer server([](const test_support::ReceivedRequest& request) {
        if (request.target == "/runaway")
            return Reply::text("c cc" + std::string(9000, 'a'));
        if (request.target == "/complex")
            return Reply::text("c cc" + std::string(1000, 'a'));
        return Reply::endless("c");
    });
    harvest::HarvestSettings settings;
    // A clock that moves a second each time it is read stops the first page.
    auto now = std::make_shared<std::chrono::nanoseconds>();
    settings.search = {50s, 0s, [now] { return *now += 1s; }};
    // The endless body is cut at 10000 bytes, which the log reports as the size limit; the other
    // two bodies stay below it.
    settings.fetch.max_body = 10'000;
    MemoryWindowPort main_window;
    MemoryWindowPort harvest_window;
    harvest_window.set_box_text(harvest::controls::source_list,
                                server.url("/runaway") + "\r\n" + server.url("/complex") + "\r\n" +
                                    server.url("/endless"));
    // Nested quantifiers over long runs of a make the search backtrack heavily, which drives the
    // page stops checked below.
    harvest_window.set_box_text(harvest::controls::pattern, "(a+)+b|c");
    harvest::harvest_run(main_window, harvest_window, settings);

    const QString log = shown(main_window.box_text(port::controls::activity_log));
    QVERIFY2(!has_chinese(log), qPrintable(log));
    QVERIFY2(log.contains(qs("over the page's processor time limit of 50 s")), qPrintable(log));
    QVERIFY2(log.contains(qs("was too complex")), qPrintable(log));
    QVERIFY2(log.contains(qs("the size limit of 10000 bytes")), qPrintable(log));
    // All three pages are fetched and reported, whatever stopped their searches.
    QCOMPARE(log.count(qs("Page fetched: [")), 3);
}

// A run with a usable and an unusable proxy, more threads asked for than the
// machine is said to hold: captions, statuses and every line of its log.
void CoreTextsTest::verificationRunSpeaksEnglish() {
    const std::string page = "<p>百度一下</p>";
    test_support::ServerLoop loop;
    auto answer = [page](const test_support::ReceivedRequest&) { return Reply::text(page); };
    const std::uint16_t page_port = loop.listen("127.0.0.1", 0, answer);
    const std::uint16_t proxy_port =
        loop.listen("127.0.0.2", 0, test_support::simulated_proxy(answer));
    std::shared_ptr<MemoryWindowPort> window = MemoryWindowPort::main_window();
    // The first row goes through the simulated proxy and should be usable; the second points at a
    // port nothing listens on and should be unusable.
    for (const std::string& address :
         {"127.0.0.2:" + std::to_string(proxy_port),
          "127.0.0.1:" + std::to_string(test_support::unused_port())}) {
        const std::size_t row = window->append_row();
        window->write_cell(row, port::column::address, address);
    }
    RunEnd end;
    QStringList seen;
    verify::VerifierOptions options;
    options.probe_url = "http://127.0.0.1:" + std::to_string(page_port) + "/";
    // With capacity 1, the log must report verifying at most 1 at once.
    options.probe_capacity = [] { return 1; };
    options.on_run_finished = [&end] { end.finished(); };
    auto verifier = verify::Verifier::create(window, options);
    verifier->click_start_button();
    // Read right after the start, the start button's caption has turned to Stop.
    seen.append(shown(window->caption(port::controls::start_button)));
    // Waits up to 30 s for the run-finished callback, then up to 20 s until no check still runs,
    // before reading the final captions and log.
    QVERIFY(end.wait());
    QTRY_COMPARE_WITH_TIMEOUT(verifier->running_count(), 0, 20'000);
    seen.append(shown(window->caption(port::controls::start_button)));
    seen.append(shown(window->caption(port::controls::pause_button)));
    const QString log = shown(window->box_text(port::controls::activity_log));
    seen.append(log);
    for (const QString& text : seen)
        QVERIFY2(!has_chinese(text), qPrintable(text));
    QCOMPARE(seen.mid(0, 3), (QStringList{qs("Stop"), qs("Verify"), qs("Pause")}));
    QVERIFY2(log.contains(qs("] Usable\n")) && log.contains(qs("] Unusable\n")), qPrintable(log));
    QVERIFY2(log.contains(qs(" - Verification done! Usable proxies: 1, unusable proxies: 1\n")),
             qPrintable(log));
    QVERIFY2(log.contains(qs(" - Unusable proxies removed! 1 removed in all\n")), qPrintable(log));
    QVERIFY2(log.contains(qs("verifying at most 1 at once")), qPrintable(log));
}

// A Chinese text written in the core without a template here would reach an
// English window untranslated: every Chinese string literal of the core's
// sources (split at escapes such as \r\n) is part of some template.
void CoreTextsTest::everyChineseTextOfTheCoreHasATemplate() {
    const QStringList templates = core_templates();
    QVERIFY(!templates.isEmpty());
    // Matches a double-quoted literal, letting backslash escapes such as \" stay inside it, and
    // captures its contents.
    static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    int checked = 0;
    for (const char* folder : {"port", "proxylist", "verify", "harvest"}) {
        QDirIterator files(qs(KESTROVA_SOURCE_DIR "/src/") + qs(folder), {QStringLiteral("*.cpp")});
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            for (const QString& line : lines) {
                // Only whole-line comments are skipped; a literal after code on a line is still
                // checked.
                if (line.trimmed().startsWith(QLatin1String("//")))
                    continue;
                for (const QRegularExpressionMatch& match : literal.globalMatch(line)) {
                    // Splitting at each backslash escape, e.g. 代理\r\n gives 代理 and empty pieces,
                    // so only the text between escapes must appear inside some template.
                    for (const QString& piece :
                         match.captured(1).split(QRegularExpression(QStringLiteral("\\\\.")))) {
                        if (!has_chinese(piece))
                            continue;
                        ++checked;
                        const bool known = std::any_of(
                            templates.begin(), templates.end(),
                            [&](const QString& source) { return source.contains(piece); });
                        QVERIFY2(known, qPrintable(file.fileName() + QStringLiteral(": ") + piece));
                    }
                }
            }
        }
    }
    // A low count means the scan found few sources, as with a wrong source folder, and the test
    // would pass with nearly nothing checked.
    QVERIFY(checked > 40);
}

// lupdate over the shell's sources into a copy of the translation file: a
// text added to the windows or the core's table without its English
// translation shows up unfinished there.
void CoreTextsTest::englishTranslationIsComplete() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString copy = folder.filePath(QStringLiteral("kestrova_en.ts"));
    QVERIFY(QFile::copy(qs(KESTROVA_SOURCE_DIR "/translations/kestrova_en.ts"), copy));
    // The copy may keep the original's read-only bits, so the owner gets write permission before
    // lupdate writes into it.
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    QProcess lupdate;
    // -no-obsolete drops texts no longer in the sources and -locations none keeps line references
    // out, so only current texts remain to check.
    lupdate.start(qs(LUPDATE_PATH),
                  {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("none"),
                   QStringLiteral("-no-obsolete"), qs(KESTROVA_SOURCE_DIR "/src/shell"),
                   QStringLiteral("-ts"), copy});
    QVERIFY(lupdate.waitForFinished(120'000));
    QCOMPARE(lupdate.exitCode(), 0);

    const std::vector<TsMessage> messages = read_ts(copy);
    // Guards against an empty or unread file, which would let the loop below pass with nothing
    // checked.
    QVERIFY(messages.size() > 60);
    for (const TsMessage& message : messages) {
        const QString where = message.context + QStringLiteral(": ") + message.source;
        // An empty type means the message is neither unfinished nor vanished.
        QVERIFY2(message.type.isEmpty(), qPrintable(where + QStringLiteral(" is ") + message.type));
        QVERIFY2(!message.translation.isEmpty(), qPrintable(where));
        QVERIFY2(!has_chinese(message.translation), qPrintable(where));
        // The translation must use exactly the same set of placeholders as its source.
        QCOMPARE(placeholders(message.translation), placeholders(message.source));
    }
}

int main(int argc, char** argv) {
    // A core application is enough; these tests build no widgets.
    QCoreApplication app(argc, argv);
    CoreTextsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "core_texts_test.moc"
