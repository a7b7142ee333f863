#include "shell/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <atomic>
#include <memory>

namespace kestrova::shell {

namespace {
std::atomic<Language> language_in_use{Language::chinese};

// What is installed for the language in use: our translation and Qt's own
// (dialog buttons, the edit boxes' menus). Destroying a translator takes it
// out of the application.
struct Translators {
    std::unique_ptr<QTranslator> ours;
    std::unique_ptr<QTranslator> qt;
};

Translators& installed() {
    static Translators translators;
    return translators;
}

// "zh" of "zh-Hans-CN", "zh_CN" or "zh".
QString primary_tag(const QString& language) {
    return language.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
}

std::unique_ptr<QTranslator> install(const QString& file, const QString& folder) {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(file, folder))
        return nullptr; // Qt's translations are optional; ours are built in
    QCoreApplication::installTranslator(translator.get());
    return translator;
}
} // namespace

Language language_for(const QStringList& ui_languages) {
    for (const QString& language : ui_languages) {
        const QString primary = primary_tag(language);
        if (primary == QLatin1String("zh"))
            return Language::chinese;
        if (primary == QLatin1String("en"))
            return Language::english;
    }
    return Language::english;
}

void use_language(Language language) {
    Translators& translators = installed();
    translators = {};
    const QString qt_folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (language == Language::english) {
        translators.ours = install(QStringLiteral("kestrova_en"), QStringLiteral(":/i18n"));
        translators.qt = install(QStringLiteral("qtbase_en"), qt_folder);
    } else {
        translators.qt = install(QStringLiteral("qtbase_zh_CN"), qt_folder);
    }
    language_in_use = language;
}

void use_desktop_language() {
    use_language(language_for(QLocale::system().uiLanguages()));
}

Language current_language() {
    return language_in_use;
}

} // namespace kestrova::shell
