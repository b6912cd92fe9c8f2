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

// Marks the session as ending. Safe to call from a signal handler.
void RequestEndOfSession() noexcept;

// True once the session is ending; any thread.
bool EndOfSessionRequested() noexcept;

// Raises EEndOfSession when the session is ending; otherwise nothing.
void CheckEndOfSession();

// Forgets an earlier request (tests run several sessions in one process).
void ResetEndOfSession() noexcept;

} // namespace qub
