#pragma once
// The whole life of the updater process: environment, server session, the
// automatic run or the settings window, and the orderly end of the session.
namespace qub::MainForm {

// Runs the updater: log folder, single instance (another updater running ends
// this one silently), client environment, the server session opened without a
// user with the published update parameters, then either the automatic run
// (/UPDATEMODE with a reachable server) or the settings window, then the
// message loop, and finally the session is ended. Without a display the
// settings window is not shown: the reason goes to the log and Start returns.
// Raises ENError "Не найден файл параметров ..." when the client ini file is
// missing (the session is ended first).
void Start();

} // namespace qub::MainForm
