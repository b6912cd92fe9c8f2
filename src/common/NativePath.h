#pragma once
// The one place where common code turns a path of the system's own texts
// ("C:\dir\file", "\\server\share", "dir\file") into a Linux path. The
// platform layer installs its mapper (drive letters, shares, names that differ
// in case) at start-up; until then "\" simply becomes "/".
#include <QString>
#include <functional>

namespace qub {

using NativePathMapper = std::function<QString(const QString& path)>;

// The Linux path of a path written in the system's own form.
QString ToNativePath(const QString& path);
// Installs the mapper used by ToNativePath; an empty function restores the default.
void SetNativePathMapper(NativePathMapper mapper);

// A text as the user reads it on Linux: every "\" (the separator of the
// system's own path forms) turned into "/". Everything the programs log or
// show goes through it; names sent to the server keep their own form.
QString ShownPath(const QString& text);

// The path text with "/" turned into "\", doubled backslashes after the first
// character made single, and trailing backslashes removed (one character stays).
QString NormalizePath(const QString& text);

} // namespace qub
