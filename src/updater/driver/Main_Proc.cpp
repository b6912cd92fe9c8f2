#include "updater/driver/Main_Proc.h"

#include "common/ClientVars.h"
#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "platform/Process.h"
#include "server/errors/NError.h"
#include "settings/Updater_Params.h"
#include "updater/driver/Client_Start.h"
#include "updater/driver/PmParamStr.h"
#include "updater/driver/RootProcess.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/ClientUpdateUtils.h"
#include "updater/engine/UpdateFromServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <memory>

namespace qub {

namespace {

const QString kUpdateMode = QStringLiteral("/UPDATEMODE");

// The text of an error as the run reports it.
QString error_text(const std::exception& e) {
    if (const auto* n = dynamic_cast<const ENError*>(&e))
        return n->Msg();
    if (const auto* x = dynamic_cast<const Exception*>(&e))
        return x->Message();
    return QString::fromLocal8Bit(e.what());
}

// The source folder by the update kind; empty means the application server.
QString source_path(int kind, bool updateMode) {
    if (kind == ukShareFolder)
        return GlobalUpdaterParams->GetPath();
    if (kind == ukFolderList) {
        QString path = ParamValue(QStringLiteral("/UPDATESHAREPATH"), QString());
        if (path.isEmpty() && !updateMode)
            path = TUpdateEngine::LookupPath(GlobalUpdaterParams->GetExPathes(), false);
        return path;
    }
    return QString();
}

void run(bool interactive, bool updateMode) {
    WriteLog(QStringLiteral("Controller stopping..."));
    WaitForRootProcess();
    const int kind = GlobalUpdaterParams->UpdateKind();
    const QString path = source_path(kind, updateMode);
    WriteLog(QStringLiteral("Update kind: ") + QString::number(kind));
    IUpdateEnginePtr engine;
    if (path.isEmpty())
        engine = std::make_shared<TUpdateFromServer>();
    else
        engine = std::make_shared<TUpdateFromShare>(path, kind == ukFolderList);

    // The client is started again right after the commit: the previous versions
    // of the replaced files are deleted once it runs, not while the user waits.
    TUpdaterTransaction::SetFinishCommitLater(updateMode && !interactive);
    RunEngine(*engine, [&](const QStringList& names) { engine->Update(names); });
    if (UserStopRequested()) {
        // The stop came once the commit had begun: the update was finished.
        WriteLog(QStringLiteral("Обновление не прервано: изменения уже применялись, обновление завершено"));
        ResetEndOfSession();
    }
    if (EndOfSessionRequested()) {
        // The commit had begun, so it was finished; nobody is left to start the client for.
        TUpdaterTransaction::GlobalFinishCommit();
        WriteLog(
            QStringLiteral("The session is ending: the update is complete, the client is not started again"));
        return;
    }
    if (interactive) {
        QString text = QStringLiteral("Процесс обновления завершен");
        if (const QString summary = engine->Summary(); !summary.isEmpty())
            text += QStringLiteral("\r\r") + summary;
        ShowMessageBox(text, MB_ICONINFORMATION);
    }
    if (updateMode)
        RestartClient();
    TUpdaterTransaction::GlobalFinishCommit();
}

TRunOutcome g_lastOutcome = TRunOutcome::NotRun;

} // namespace

TRunOutcome LastRunOutcome() {
    return g_lastOutcome;
}

void RunUpdate(bool AInteractive) {
    const bool updateMode = ParamExists(kUpdateMode);
    try {
        g_lastOutcome = TRunOutcome::Failed;
        run(AInteractive, updateMode);
        g_lastOutcome = TRunOutcome::Succeeded;
    } catch (const std::exception& e) {
        // A failure after the commit (the folder not showing it done) leaves nothing for later.
        TUpdaterTransaction::GlobalFinishCommit();
        if (UserStopRequested()) {
            // Stopped before the commit, as at the end of the session: every change rolled back.
            g_lastOutcome = TRunOutcome::Stopped;
            WriteLog(QStringLiteral("Обновление прервано пользователем: изменения отменены"));
            // The stop is dealt with; what follows (the client's start, another
            // run from the settings window) runs as usual.
            ResetEndOfSession();
            if (updateMode)
                RestartClient();
            throw EAbort(QStringLiteral("Обновление прервано пользователем"));
        }
        if (dynamic_cast<const EEndOfSession*>(&e) || EndOfSessionRequested()) {
            // Stopped before the commit: the engine rolled every change back.
            g_lastOutcome = TRunOutcome::Interrupted;
            WriteLog(
                QStringLiteral("The session is ending: the update was stopped before its commit, nothing "
                               "was changed, the client is not started again"));
            throw EEndOfSession();
        }
        if (dynamic_cast<const EAbort*>(&e)) {
            // The silent abort: whoever raised it has dealt with the error (the user
            // declined to go on), so it is no error of the run to report.
            WriteLog(QStringLiteral("Update aborted"));
            if (!updateMode)
                throw;
            RestartClient();
            return;
        }
        const QString text = QStringLiteral("Ошибка в процессе обновления. ") + QStringLiteral("\n\r") +
                             QStringLiteral("Текст ошибки: ") + error_text(e);
        ShowMessageBox(text, MB_ICONERROR); // logged with the box
        if (!updateMode)
            throw;
        RestartClient();
    }
}

void RestartClient() {
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::processEvents();
        if (!IsInstanceRunning())
            break;
        // A second's pause in which the windows stay painted and answer.
        QEventLoop pause;
        QTimer::singleShot(1000, &pause, &QEventLoop::quit);
        pause.exec();
    }
    RemoveParam(kUpdateMode);
    const QString arguments = ParamsText() + QStringLiteral(" /AFTERUPDATE");
    const QString folder = TUpdateEngine::GetExePath();
    WriteLog(QStringLiteral("Starting ") + ClientExeName() + QStringLiteral(" ") + arguments.trimmed());
    start_detached_cmdline(folder + ClientExeName(), arguments, folder);
}

} // namespace qub
