// The language of the windows. Their texts are written in Chinese, the
// source language: a Chinese desktop gets them as they stand, every other
// desktop the English translation (translations/kestrova_en.ts, compiled into
// the program), with Qt's own translations for its dialogs in the same
// language when they are installed.
#pragma once

#include <QStringList>

namespace kestrova::shell {

enum class Language { chinese, english };

/// The language for a desktop's languages in order of preference, as
/// QLocale::uiLanguages() gives them ("zh-CN", "de-DE", ...): the first that
/// is Chinese or English; English when neither is there.
Language language_for(const QStringList& ui_languages);

/// Shows the windows created from now on, and every text the core writes
/// into any window, in `language` (UI thread; the application must exist).
void use_language(Language language);
/// use_language for the desktop's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
void use_desktop_language();
Language current_language();

} // namespace kestrova::shell
