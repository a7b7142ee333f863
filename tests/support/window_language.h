// The windows' language in tests. Window tests read the Chinese source texts,
// so they choose Chinese themselves, whatever locale the suite runs under; a
// test that looks at another language switches for its own scope. (Header
// only: it needs the shell, which kestrova_test_support does not link.)
#pragma once

#include "shell/translations.h"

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

} // namespace kestrova::test_support
