#pragma once
// How a program of the installation (the client) starts the updater.
#include <QString>

namespace qub {

// The updater's program file in the running program's folder: "updater", or
// "updater.exe" when only that one exists.
QString UpdaterExePath();

// Starts a new updater from the running program's folder with the running program's
// switches, then "/ROOTPROCESS:<own id>", then "/UPDATEMODE" unless interactive, then
// engineParams. Earlier /ROOTPROCESS, /UPDATEMODE and /AFTERUPDATE switches of the running
// program are not handed on (they belong to the run that started it). Answers whether the
// program could be started; callers are free to ignore it.
bool StartUpdater(bool interactive, const QString& engineParams);

} // namespace qub
