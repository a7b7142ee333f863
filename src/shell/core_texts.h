// The texts the core writes into the windows, in the windows' language.
//
// The core knows no language but its Chinese source texts: captions, row
// statuses, activity log lines and messages. Here, at the point they are
// shown, each is looked up as a whole: a fixed text through its translation,
// a text with variable parts (numbers, addresses, a reason) through a table
// of templates with placeholders, whose translations put the parts back.
#pragma once

#include <QString>

namespace kestrova::shell {

/// `text` (lines separated by "\n") in the language in use. A line that is
/// one of the core's texts, after the timestamp a log line begins with,
/// comes out translated; any other line (an address, a path, what the user
/// typed) comes out as it was. In Chinese, the whole text as it was.
QString shown_text(const QString& text);

} // namespace kestrova::shell
