/*
 * Converts between code page 936 bytes and QString by way of UTF-8, and between CR LF line breaks
 * and Qt's "\n".
 */
#include "shell/qt_text.h"

#include "text/codepage.h"

namespace kestrova::shell {

QString to_qstring(std::string_view gbk_text) {
    std::string utf8 = text::ansi_to_utf8(gbk_text);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string from_qstring(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    return text::utf8_to_ansi(std::string_view(utf8.constData(), utf8.size()));
}

QString to_qt_lines(std::string_view gbk_text) {
    QString text = to_qstring(gbk_text);
    // Only CR LF pairs become "\n"; a lone CR stays in the text.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

std::string from_qt_lines(const QString& text) {
    QString lines = text;
    // QTextCursor::selectedText puts paragraph separators at line breaks. They become "\n" first,
    // so the next replacement turns both kinds into CR LF.
    lines.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    lines.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return from_qstring(lines);
}

} // namespace kestrova::shell
