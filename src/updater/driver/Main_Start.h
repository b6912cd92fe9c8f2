#pragma once
// The whole life of the updater process: environment, server session, the
// automatic run or the settings window, and the orderly end of the session.
namespace qub::MainForm {

// The exit status of the process, for scripts that run the updater.
enum ExitStatus : int {
    kExitSuccess = 0,        // updated, nothing to update, or the settings window closed
    kExitStartFailed = 1,    // the updater could not start (for example no client ini file)
    kExitUpdateFailed = 2,   // the update failed and was rolled back, or the server was not reached
    kExitInterrupted = 3,    // the session ended: the run stopped, nothing was changed
    kExitAlreadyRunning = 4, // another updater is running, or another run holds the client folder
    kExitRecoveryFailed = 5, // an interrupted update could not be completed or rolled back
    kExitFilesLeft = 6, // updated, but set-aside copies could not be deleted (tried again at the next start)
    kExitStopped = 7,   // the user stopped the run ("Прервать") before its commit: nothing was changed
    kExitNotInLine = 8, // the folder, read back after a commit, rollback or recovery, is not as the run meant
};

// Runs the updater: log folder, single instance (another updater running ends
// this one silently), client environment, the server session opened without a
// user with the published update parameters, then either the automatic run
// (/UPDATEMODE with a reachable server) or the settings window, then the
// message loop, and finally the session is ended. Without a display the
// settings window is not shown: the reason goes to the log and Start returns.
// Raises ENError "Не найден файл параметров ..." when the client ini file is
// missing (the session is ended first). Before anything else, under the
// single-instance lock, an update that was interrupted (killed, power lost)
// is finished or rolled back from its journal. Answers the exit status.
int Start();

} // namespace qub::MainForm
