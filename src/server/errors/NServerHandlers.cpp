/*
 * Keeps one process-wide table of server error handlers keyed by code, plus a default handler, a
 * relogin hook and a forced-close hook. TNServerErrorHandlers::Handle dispatches an error first to
 * its code's handler, then to the default one while the error is still unhandled. The start-up
 * handlers set redo to ask the caller to run the job again. The relogin and connection handlers
 * hold the session's interactive lock while they run, and release it on any exit.
 */
#include "server/errors/NServerHandlers.h"

#include "common/EndOfSession.h"

#include "common/Exceptions.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "server/errors/NError.h"

#include <QCoreApplication>
#include <QMap>
#include <QMetaObject>

namespace qub {

namespace {

struct Registry {
    QMap<qint64, TNServerResultHandlerProc> handlers;
    TNServerResultHandlerProc defaultHandler;
    ReloginFunction relogin;
    ForceCloseMainFormFunction forceClose;

    // E_ABORT is a negative int (-2147467260). The key matches because Handle widens GetCode's int
    // the same way. A code registered as the positive 0x80004004 would never match.
    Registry() {
        defaultHandler = IgnoreErrorHandler;
        handlers.insert(8, ReloginErrorHandler);
        handlers.insert(qint64(E_ABORT), ConnectionLostHandler);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

// Gives the session's interactive lock back whatever happens in between.
struct InteractiveRelease {
    INServerSession* session;
    ~InteractiveRelease() { session->EnableInteractive(); }
};

} // namespace

void TNServerErrorHandlers::RegisterHandler(qint64 code, TNServerResultHandlerProc handler) {
    Registry& r = registry();
    // A start-up code (8 or E_ABORT) is already present, so replacing its handler needs
    // UnregisterHandler first.
    if (r.handlers.contains(code))
        throw EListError(QStringLiteral("Duplicates not allowed"));
    r.handlers.insert(code, std::move(handler));
}

TNServerResultHandlerProc TNServerErrorHandlers::UnregisterHandler(qint64 code) {
    return registry().handlers.take(code);
}

TNServerResultHandlerProc TNServerErrorHandlers::SetDefaultHandler(TNServerResultHandlerProc handler) {
    TNServerResultHandlerProc old = std::move(registry().defaultHandler);
    registry().defaultHandler = std::move(handler);
    return old;
}

void TNServerErrorHandlers::Handle(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo) {
    redo = false;
    Registry& r = registry();
    // Copies: a handler may change the registry while it runs.
    const TNServerResultHandlerProc handler = r.handlers.value(qint64(error->GetCode()));
    if (handler)
        handler(job, error, redo);
    const TNServerResultHandlerProc def = r.defaultHandler;
    // The default handler runs only if the code's handler did not mark the error handled. Relogin
    // and connection handlers mark it only after taking the interactive lock, so a busy or missing
    // session falls through to IgnoreErrorHandler.
    if (!error->GetHandled() && def)
        def(job, error, redo);
}

void IgnoreErrorHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo) {
    // A non-ignorable error stays unhandled, so the caller's RaiseOrAbort raises it as an ENError.
    if (!error->GetIgnorable())
        return;
    ErrorDialogData data;
    data.responseData = error->GetResponseData();
    data.message = error->GetMessageText();
    data.exInfo = error->GetExInfo();
    data.canIgnore = error->GetIgnorable();
    data.canIgnoreAll = error->HasIgnoreParams();
    // Marked handled first: the user has decided about it whatever follows.
    error->SetHandled(true);
    const int r = GetUiHost().ErrorDialog(data);
    // "Да для всех" (mrYesToAll) writes codes only, without params. Any answer but Cancel requests
    // a re-run.
    if (r != mrCancel) {
        error->AssignIgnoreParams(job, r == mrYesToAll);
        redo = true;
    }
}

void ReloginErrorHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo) {
    INServerSession* s = job->GetSession();
    // Without a session or the lock, the error is left unhandled for the default handler.
    if (!s || !s->AcquireInteractive())
        return;
    // Releases the lock on return and also when the relogin hook throws.
    InteractiveRelease release{s};
    error->SetHandled(true);
    const ReloginFunction relogin = registry().relogin;
    if (relogin && relogin())
        redo = true;
    else
        ForceCloseMainForm();
}

void ConnectionLostHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo) {
    INServerSession* s = job->GetSession();
    // A closed session is not offered a reconnect.
    if (!s || !s->GetActive() || !s->AcquireInteractive())
        return;
    InteractiveRelease release{s};
    error->SetHandled(true);
    // The question says nothing of the cause; the log keeps it.
    WriteLog(QStringLiteral("Потеряно соединение с сервером приложений: ") + error->GetMessageText());
    // Nobody is left to answer once the session ends.
    if (EndOfSessionRequested())
        return;
    // Without a display nobody answers either: the question is logged and
    // answered "no", or a lost server would be retried without end.
    const int defaultNo = GetUiHost().IsInteractive() ? 0 : MB_DEFBUTTON2;
    const int r = GetUiHost().MessageBox(
        QStringLiteral("Нет соединения с сервером приложений.\r\rПопробовать восстановить?"),
        MB_YESNO | MB_ICONERROR | MB_TASKMODAL | defaultNo);
    // Any answer other than Yes, including the non-interactive default, leaves redo false.
    if (r == mrYes)
        redo = true;
}

ReloginFunction SetReloginProc(ReloginFunction proc) {
    ReloginFunction old = std::move(registry().relogin);
    registry().relogin = std::move(proc);
    return old;
}

ReloginFunction GetReloginProc() {
    return registry().relogin;
}

ForceCloseMainFormFunction SetForceCloseMainFormProc(ForceCloseMainFormFunction proc) {
    ForceCloseMainFormFunction old = std::move(registry().forceClose);
    registry().forceClose = std::move(proc);
    return old;
}

void ForceCloseMainForm() {
    if (const ForceCloseMainFormFunction f = registry().forceClose) {
        f();
        return;
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

} // namespace qub
