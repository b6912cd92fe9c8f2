#pragma once
// The end of the user's session as every long loop of the program sees it.
// The signal handlers and the session manager only raise a flag; loops that
// wait, download, poll or retry look at it at their next safe point and end
// the operation with EEndOfSession, so nothing blocks the end for longer
// than one step of such a loop.
#include "common/Exceptions.h"

namespace qub {

// Raised at a safe point once the session is ending. It unwinds like the
// silent abort (nothing is shown), so whoever started the operation decides
// what the end of the session means for it.
class EEndOfSession : public EAbort {
public:
    EEndOfSession() : EAbort(QStringLiteral("The session is ending")) {}
    QString className() const override { return QStringLiteral("EEndOfSession"); }
};

// Raised at a safe point once the user asked the run to stop ("Прервать").
// The run stops as at the end of the session; what follows differs (the
// client is started again after an automatic run, the exit status is its own).
class EUserStop : public EEndOfSession {
public:
    QString className() const override { return QStringLiteral("EUserStop"); }
};

// Marks the session as ending. Safe to call from a signal handler.
void RequestEndOfSession() noexcept;

// Asks the run to stop at its next safe point, as at the end of the session.
void RequestUserStop() noexcept;

// True once the session is ending or the user asked the run to stop; any
// thread. Every safe point of a run looks at this.
bool EndOfSessionRequested() noexcept;

// True once the user asked the run to stop (and the session is not ending).
bool UserStopRequested() noexcept;

// Raises EEndOfSession (EUserStop for the user's stop) when the run must stop; otherwise nothing.
void CheckEndOfSession();

// Forgets an earlier request (tests run several sessions in one process).
void ResetEndOfSession() noexcept;

} // namespace qub
