/*
 * Silences the web engine's start-up logging in three ways: Chromium's log level through its flags
 * variable, Qt's qt.webengine categories through filter rules, and a message handler that drops
 * the known lines the engine writes in the default category. Every other message goes on to the
 * earlier handler, or to standard error.
 */
#include "shell/web_engine_log.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <QStringView>
#include <cstdio>

namespace kestrova::shell {
namespace {

// The handler installed before ours; messages ours keeps are forwarded to it.
QtMessageHandler next_handler = nullptr;

// The web engine writes these in the default category, so no logging rule
// reaches them.
constexpr QStringView start_up_lines[] = {
    u"Sandboxing disabled by user.",
    u"WebEngineContext used before QtWebEngineCore::initialize()",
    u"No suitable graphics backend found",
};

void drop_web_engine_chatter(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    // Fatal messages always pass, whatever they say.
    if (type != QtFatalMsg && is_web_engine_chatter(context.category, message))
        return;
    if (next_handler != nullptr) {
        next_handler(type, context, message);
        return;
    }
    // Without an earlier handler, the line is formatted by Qt's message pattern and written to
    // standard error.
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
}

} // namespace

bool is_web_engine_chatter(const char* category, const QString& message) {
    if (category != nullptr && QByteArrayView(category).startsWith("qt.webengine"))
        return true;
    for (QStringView line : start_up_lines)
        if (message.startsWith(line))
            return true;
    return false;
}

void quiet_web_engine_log() {
    if (qEnvironmentVariableIsSet("KESTROVA_WEBENGINE_LOG"))
        return;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // A log level the user already set is kept; level 3 is appended after any other flags.
    if (!flags.contains("--log-level")) {
        flags.append(flags.isEmpty() ? "" : " ").append("--log-level=3"); // fatal only
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webengine*=false"));
    next_handler = qInstallMessageHandler(drop_web_engine_chatter);
}

} // namespace kestrova::shell
