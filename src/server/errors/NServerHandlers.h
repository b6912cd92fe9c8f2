#pragma once
// The registry of server error handlers keyed by error code, and the handlers
// installed at start-up: ignoring an ignorable error (with the user's consent),
// a new login for code 8, and restoring a lost connection (E_ABORT).
#include "server/session/NServerIntf.h"

#include <functional>

namespace qub {

// Process-wide handler registry. The start-up handlers are installed the first
// time the registry is used.
class TNServerErrorHandlers {
public:
    // Adds a handler for a code; a second handler for the same code fails with EListError.
    static void RegisterHandler(qint64 code, TNServerResultHandlerProc handler);
    // Calls the handler of the error's code, then, while the error is still
    // unhandled, the default handler. redo starts false.
    static void Handle(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo);
    // Replaces the default handler (an empty one switches it off); answers the previous one.
    static TNServerResultHandlerProc SetDefaultHandler(TNServerResultHandlerProc handler);
    // Removes the handler of a code (for hosts that replace a start-up handler); answers it.
    static TNServerResultHandlerProc UnregisterHandler(qint64 code);
};

// Asks an ignorable error's dialog and, on "Да"/"Да для всех", adds the ignore
// requests to the task and asks for a re-run. Marks every ignorable error handled.
void IgnoreErrorHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo);
// Code 8: a new login through ReloginProc, or the end of the program.
void ReloginErrorHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo);
// E_ABORT: asks whether to try again while the session is open.
void ConnectionLostHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo);

// A host's new login after server error 8; answers true when it succeeded.
using ReloginFunction = std::function<bool()>;
// Sets ReloginProc (nothing in the updater sets it); answers the previous one.
ReloginFunction SetReloginProc(ReloginFunction proc);
// The current ReloginProc (may be empty).
ReloginFunction GetReloginProc();

// Closes the application's main window without asking, ending the program.
// The user interface installs the real one; the default quits the application.
using ForceCloseMainFormFunction = std::function<void()>;
ForceCloseMainFormFunction SetForceCloseMainFormProc(ForceCloseMainFormFunction proc);
void ForceCloseMainForm();

} // namespace qub
