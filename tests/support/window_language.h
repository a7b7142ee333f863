// The windows' language in tests. Window tests read the Chinese source texts,
// so they choose Chinese themselves, whatever locale the suite runs under; a
// test that looks at another language switches for its own scope. (Header
// only: it needs the shell, which kestrova_test_support does not link.)
#pragma once

#include "shell/translations.h"

#include <QString>
#include <algorithm>

namespace kestrova::test_support {

/// The source texts for the rest of the test binary's run (after the
/// application exists).
inline void show_windows_in_chinese() {
    shell::use_language(shell::Language::chinese);
}

/// Windows created while it lives speak `language`; Chinese again after.
class WindowLanguage {
public:
    explicit WindowLanguage(shell::Language language) { shell::use_language(language); }
    ~WindowLanguage() { show_windows_in_chinese(); }
    WindowLanguage(const WindowLanguage&) = delete;
    WindowLanguage& operator=(const WindowLanguage&) = delete;
};

/// Whether `text` holds a CJK ideograph or full-width punctuation.
inline bool has_chinese(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) ||
               (u >= 0xFF00 && u <= 0xFFEF);
    });
}

} // namespace kestrova::test_support
