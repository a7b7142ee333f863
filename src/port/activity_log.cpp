/*
 * Builds each activity log entry as timestamp, message and CR LF, and adds it to the log box in
 * one append.
 */
#include "port/activity_log.h"

#include "port/control_names.h"
#include "port/timestamp.h"
#include "text/text.h"

#include <string>

namespace kestrova::port {

void log_line(WindowPort& window, std::string_view message) {
    std::string line = timestamp_text();
    line.append(message);
    line.append(text::crlf);
    window.append_to_box(controls::activity_log, line);
}

} // namespace kestrova::port
