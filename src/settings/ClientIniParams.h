#pragma once
// The merged view of the client ini file: the keys of [COMMON], [SERVER] and
// the section of the server mode, as one sorted list of name=value lines,
// built on first use and kept for the life of the process.
#include <QString>
#include <QStringList>

namespace qub {

// The value of name in the merged client ini view (names compare without regard to
// case; the line that sorts first wins); empty when absent. The first call reads
// ClientIniFileName and raises EFOpenError when it cannot be read.
QString GetClientIniValue(const QString& name);
// The lines of the merged view in their sorted order (built on first use like GetClientIniValue).
QStringList ClientIniViewLines();
// Forgets the view so the next lookup reads the file again (tests, a new ini file).
void ResetClientIniView();

} // namespace qub
