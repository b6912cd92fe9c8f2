#pragma once
// Helpers shared by the sources of the platform layer; not part of its API.
#include <QString>

namespace qub::platform_detail {

// Records the failure of a bool-returning call for last_os_error_text().
void set_last_error(int code, const QString& text);
// Records success (clears the last error).
void clear_last_error();
// strerror text of an errno value, as QString.
QString errno_text(int code);
// The system's message for a failing call: "<what> \"<file>\": <errno text>".
QString os_message(const QString& what, const QString& file, int code);

} // namespace qub::platform_detail
