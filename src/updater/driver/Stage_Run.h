#pragma once
// The staging run (/STAGE): prepares the next update in the background while
// the client works, so that the update after the client ends has only the
// comparison and the commit left to do.
namespace qub::StageRun {

// The exit status of a staging run, for the timer or script that starts it.
enum ExitStatus : int {
    kStageDone = 0,            // every file the next update brings is staged (or there is none)
    kStageStartFailed = 1,     // the run could not start (for example no client ini file)
    kStageFailed = 2,          // the server or share failed or could not be reached; copies made so far stay
    kStageStopped = 3,         // another run needed the folder, or the session ended; copies made so far stay
    kStageBusy = 4,            // another updater runs, or another run holds the client folder: nothing done
    kStageRecoveryPending = 5, // an interrupted update awaits its completion: left to the next update
    kStageFloorReached = 7,    // stopped at the free-space floor: some files are not staged
};

// True when the command line asks for a staging run.
bool Requested(int argc, char** argv);
// Before the program starts any thread: lowest CPU and I/O priority for the
// process and every thread it starts (idle scheduling class, idle I/O class).
void LowerPriority();
// The whole staging run: never waits for the client, shows no window and no
// message box, logs to QubBoot[_<prefix>]_stage.log, and never changes, sets
// aside or deletes a client file. Answers the exit status.
int Start();

} // namespace qub::StageRun
