#include "shell/core_texts.h"

#include "shell/translations.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace kestrova::shell {

namespace {

constexpr char context[] = "CoreText";

/// Texts the core shows as they stand.
const char* const fixed_texts[] = {
    // Captions of the verification buttons.
    QT_TRANSLATE_NOOP("CoreText", "开始验证"),
    QT_TRANSLATE_NOOP("CoreText", "停止验证"),
    QT_TRANSLATE_NOOP("CoreText", "暂停验证"),
    QT_TRANSLATE_NOOP("CoreText", "恢复验证"),
    // Row statuses.
    QT_TRANSLATE_NOOP("CoreText", "等待验证"),
    QT_TRANSLATE_NOOP("CoreText", "正在验证..."),
    QT_TRANSLATE_NOOP("CoreText", "可以用"),
    QT_TRANSLATE_NOOP("CoreText", "不可用"),
    // Why a row was not verified.
    QT_TRANSLATE_NOOP("CoreText", "验证页面无应答"),
    QT_TRANSLATE_NOOP("CoreText", "本机文件描述符已用尽"),
    QT_TRANSLATE_NOOP("CoreText", "本机内存或网络缓冲区不足"),
    QT_TRANSLATE_NOOP("CoreText", "本机没有可用的端口"),
    QT_TRANSLATE_NOOP("CoreText", "本机没有网络路由"),
    QT_TRANSLATE_NOOP("CoreText", "本机无法创建线程"),
    QT_TRANSLATE_NOOP("CoreText", "本机无法创建请求对象"),
    QT_TRANSLATE_NOOP("CoreText", "验证已停止"),
    // The list's messages and file dialogs.
    QT_TRANSLATE_NOOP("CoreText", "没有重复的内容！"),
    QT_TRANSLATE_NOOP("CoreText", "保存成功！"),
    QT_TRANSLATE_NOOP("CoreText", "文件已存在，要替换它吗？"),
    QT_TRANSLATE_NOOP("CoreText", "文本文档"),
    // Why a file could not be written.
    QT_TRANSLATE_NOOP("CoreText", "磁盘空间不足"),
    QT_TRANSLATE_NOOP("CoreText", "磁盘配额已用完"),
    QT_TRANSLATE_NOOP("CoreText", "文件太大"),
    QT_TRANSLATE_NOOP("CoreText", "没有写入权限"),
    QT_TRANSLATE_NOOP("CoreText", "磁盘是只读的"),
    QT_TRANSLATE_NOOP("CoreText", "这是一个文件夹"),
    QT_TRANSLATE_NOOP("CoreText", "文件夹不存在"),
    QT_TRANSLATE_NOOP("CoreText", "路径中有一段不是文件夹"),
    QT_TRANSLATE_NOOP("CoreText", "文件名太长"),
    QT_TRANSLATE_NOOP("CoreText", "读写出错"),
    // Why a harvest page's matching stopped.
    QT_TRANSLATE_NOOP("CoreText", "过于复杂"),
};

/// What a placeholder stands for: taken as it is (an address, a page, a
/// library's words), a whole number, or a text of the core's own, itself
/// translated.
enum class Part { verbatim, number, translated };

struct Template {
    const char* source;
    std::array<Part, 3> parts{}; ///< of %1, %2, %3
};

using enum Part;

/// Texts the core puts together from a fixed text and variable parts.
const Template templates[] = {
    {QT_TRANSLATE_NOOP("CoreText", "代理(%1)"), {number}},
    {QT_TRANSLATE_NOOP("CoreText", "共删除%1个重复内容！"), {number}},
    {QT_TRANSLATE_NOOP("CoreText", "保存失败：%1 (%2)"), {translated, verbatim}},
    {QT_TRANSLATE_NOOP("CoreText", "保存失败：%1"), {verbatim}},
    // The activity log of a verification run.
    {QT_TRANSLATE_NOOP("CoreText", "IP代理 [%1] %2"), {verbatim, translated}},
    {QT_TRANSLATE_NOOP("CoreText", "IP代理 [%1] 未验证：%2"), {verbatim, translated}},
    {QT_TRANSLATE_NOOP("CoreText",
                       " - 注意：本机无法直接打开验证页面 %1（%2），失败的代理待页面恢复后重试"),
     {verbatim, verbatim}},
    {QT_TRANSLATE_NOOP("CoreText", " - 验证页面已恢复：%1"), {verbatim}},
    {QT_TRANSLATE_NOOP("CoreText", " - 注意：验证线程数量 %1 超出本机所能容纳，同时最多验证 %2 个"),
     {number, number}},
    {QT_TRANSLATE_NOOP("CoreText", " - 代理验证完毕！有效代理：%1 个 失效代理：%2 个"),
     {number, number}},
    {QT_TRANSLATE_NOOP("CoreText", " - 未验证代理：%1 个（本机原因，未清除）"), {number}},
    {QT_TRANSLATE_NOOP("CoreText", " - 未验证代理：%1 个（验证页面无应答，未清除）"), {number}},
    {QT_TRANSLATE_NOOP("CoreText", " - 失效代理已清除！共清除 %1 个 失效代理"), {number}},
    // The activity log of a harvest run: the page, then the count and what
    // cut the page short.
    {QT_TRANSLATE_NOOP("CoreText", "探测到地址：[%1]"), {verbatim}},
    {QT_TRANSLATE_NOOP("CoreText", "共有代理数量：%1"), {translated}},
    {QT_TRANSLATE_NOOP("CoreText", "%1（页面超过 %2 的大小上限，只读取了前 %2）"),
     {translated, translated}},
    {QT_TRANSLATE_NOOP("CoreText", "%1（从字节偏移 %2 起的搜索%3，已停止，页面其余部分未搜索）"),
     {translated, number, translated}},
    {QT_TRANSLATE_NOOP("CoreText", "超过本页 %1的处理器时间上限"), {translated}},
    {QT_TRANSLATE_NOOP("CoreText", "%1 秒"), {number}},
    {QT_TRANSLATE_NOOP("CoreText", "%1 毫秒"), {number}},
    {QT_TRANSLATE_NOOP("CoreText", "%1 字节"), {number}},
};

/// Nested parts go at most this deep (a harvest count line needs four).
constexpr int max_depth = 6;

/// A template ready for matching: the whole text as a pattern, and the
/// literal text around its placeholders for a quick look first.
struct Matcher {
    const Template* entry;
    QString head;        ///< before the first placeholder
    QString tail;        ///< after the last
    QStringList between; ///< between placeholders
    QRegularExpression pattern;
    std::array<int, 3> group{}; ///< capture group of %1, %2, %3 (0: not used)
    qsizetype literal_length = 0;
};

Matcher matcher_for(const Template& entry) {
    Matcher matcher{&entry, {}, {}, {}, {}, {}, 0};
    const QString source = QString::fromUtf8(entry.source);
    static const QRegularExpression placeholder(QStringLiteral("%([1-3])"));
    QString pattern;
    qsizetype literal_from = 0;
    int groups = 0;
    for (const QRegularExpressionMatch& found : placeholder.globalMatch(source)) {
        const QString literal = source.mid(literal_from, found.capturedStart() - literal_from);
        if (literal_from == 0)
            matcher.head = literal;
        else if (!literal.isEmpty())
            matcher.between.append(literal);
        matcher.literal_length += literal.size();
        pattern += QRegularExpression::escape(literal);
        const int index = found.captured(1).toInt() - 1;
        if (matcher.group[index] != 0) {
            pattern += QStringLiteral("\\g{%1}").arg(matcher.group[index]);
        } else {
            matcher.group[index] = ++groups;
            pattern +=
                entry.parts[index] == number ? QStringLiteral("(-?\\d+)") : QStringLiteral("(.*)");
        }
        literal_from = found.capturedEnd();
    }
    matcher.tail = source.mid(literal_from);
    matcher.literal_length += matcher.tail.size();
    pattern += QRegularExpression::escape(matcher.tail);
    matcher.pattern.setPattern(QRegularExpression::anchoredPattern(pattern));
    matcher.pattern.optimize();
    return matcher;
}

/// The most specific template first: a text that two templates describe
/// ("IP代理 [a] 未验证：b" and "IP代理 [a] b") goes by the longer one.
const std::vector<Matcher>& matchers() {
    static const std::vector<Matcher> all = [] {
        std::vector<Matcher> built;
        for (const Template& entry : templates)
            built.push_back(matcher_for(entry));
        std::stable_sort(built.begin(), built.end(), [](const Matcher& a, const Matcher& b) {
            return a.literal_length > b.literal_length;
        });
        return built;
    }();
    return all;
}

const QHash<QString, const char*>& fixed() {
    static const QHash<QString, const char*> all = [] {
        QHash<QString, const char*> built;
        for (const char* source : fixed_texts)
            built.insert(QString::fromUtf8(source), source);
        return built;
    }();
    return all;
}

/// `pattern` with %1, %2, %3 replaced by `parts`, in one pass: a part that
/// itself holds "%2" stays as it is.
QString fill_in(const QString& pattern, const QStringList& parts) {
    QString filled;
    filled.reserve(pattern.size() + 64);
    for (qsizetype at = 0; at < pattern.size(); ++at) {
        const int index = at + 1 < pattern.size() && pattern[at] == QLatin1Char('%')
                              ? pattern[at + 1].digitValue() - 1
                              : -1;
        if (index >= 0 && index < parts.size()) {
            filled += parts[index];
            ++at;
        } else {
            filled += pattern[at];
        }
    }
    return filled;
}

std::optional<QString> translation_of(const QString& text, int depth);

std::optional<QString> translation_by(const Matcher& matcher, const QString& text, int depth) {
    if (text.size() < matcher.literal_length || !text.startsWith(matcher.head) ||
        !text.endsWith(matcher.tail))
        return std::nullopt;
    for (const QString& literal : matcher.between)
        if (!text.contains(literal))
            return std::nullopt;
    const QRegularExpressionMatch match = matcher.pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    QStringList parts;
    for (std::size_t index = 0; index < matcher.group.size() && matcher.group[index] != 0;
         ++index) {
        QString part = match.captured(matcher.group[index]);
        if (matcher.entry->parts[index] == Part::translated && depth < max_depth)
            part = translation_of(part, depth + 1).value_or(part);
        parts.append(part);
    }
    return fill_in(QCoreApplication::translate(context, matcher.entry->source), parts);
}

std::optional<QString> translation_of(const QString& text, int depth) {
    if (const char* source = fixed().value(text))
        return QCoreApplication::translate(context, source);
    for (const Matcher& matcher : matchers())
        if (std::optional<QString> result = translation_by(matcher, text, depth))
            return result;
    return std::nullopt;
}

bool is_digit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

/// The length of the timestamp a log line begins with ("[2026-01-02 03:04:05]"),
/// else 0. Read by hand: every line of the log passes here.
qsizetype timestamp_length(const QString& line) {
    if (!line.startsWith(QLatin1Char('[')))
        return 0;
    qsizetype at = 1;
    while (at < line.size() && is_digit(line[at]))
        ++at;
    if (at == 1)
        return 0;
    // After the year: 0 stands for a digit, anything else for itself.
    static const QString rest = QStringLiteral("-00-00 00:00:00]");
    if (line.size() - at < rest.size())
        return 0;
    for (qsizetype k = 0; k < rest.size(); ++k, ++at) {
        const bool fits = rest[k] == QLatin1Char('0') ? is_digit(line[at]) : line[at] == rest[k];
        if (!fits)
            return 0;
    }
    return at;
}

QString shown_line(const QString& line) {
    const qsizetype start = timestamp_length(line);
    std::optional<QString> rest = translation_of(line.mid(start), 0);
    return rest ? line.left(start) + *rest : line;
}

} // namespace

QString shown_text(const QString& text) {
    if (current_language() == Language::chinese)
        return text;
    if (!text.contains(QLatin1Char('\n')))
        return shown_line(text);
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = shown_line(line);
    return lines.join(QLatin1Char('\n'));
}

} // namespace kestrova::shell
