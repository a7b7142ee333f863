// The web engine's start-up chatter on standard error (its sandbox and
// graphics set-up, its context dump) says nothing a user can act on. It is
// kept off unless KESTROVA_WEBENGINE_LOG is set in the environment.
#pragma once

#include <QtGlobal>

namespace kestrova::shell {

/// Before the application object exists: when KESTROVA_WEBENGINE_LOG is not
/// set, drops the web engine's logging categories, its known start-up lines
/// and Chromium's own log below fatal; every other message passes as before.
void quiet_web_engine_log();

/// True for a message the web engine writes at start-up.
bool is_web_engine_chatter(const char* category, const QString& message);

} // namespace kestrova::shell
