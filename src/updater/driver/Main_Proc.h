#pragma once
// One run of an update from start to end, and the relaunch of the client
// program after an automatic run.
namespace qub {

// Waits for the client to end, chooses the engine by the update kind, brings
// the client folder up to date (never the updater's own component) and, under
// /UPDATEMODE, starts the client again. A failure is logged and shown once;
// it is raised again only without /UPDATEMODE, where the caller keeps its
// window open, while under /UPDATEMODE the client is restarted instead.
// When the session ends during the run, the run stops at its next safe
// point (rolled back before the commit, finished during it), nothing is
// shown, the client is not started again and EEndOfSession is raised.
void RunUpdate(bool AInteractive);
// How the last RunUpdate of the process ended.
enum class TRunOutcome { NotRun, Succeeded, Failed, Interrupted, Stopped };
TRunOutcome LastRunOutcome();

// Waits up to about ten seconds for the client-instance lock to go, then
// starts the client program beside the updater with the updater's switches
// less /UPDATEMODE, plus /AFTERUPDATE. The start's result is ignored.
void RestartClient();

} // namespace qub
