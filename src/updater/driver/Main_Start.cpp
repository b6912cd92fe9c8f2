#include "updater/driver/Main_Start.h"

#include "common/ClientVars.h"
#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/FolderLock.h"
#include "server/errors/NError.h"
#include "server/session/NServerMain.h"
#include "settings/ClientIniParams.h"
#include "ui/Main_Form.h"
#include "ui/QtUiHost.h"
#include "updater/driver/Client_Start.h"
#include "updater/driver/KorvelCopy.h"
#include "updater/driver/Main_Proc.h"
#include "updater/driver/PmParamStr.h"
#include "updater/engine/ChecksumCache.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/ClientUpdateUtils.h"
#include "updater/engine/UpdateFromServer.h"

#include <QApplication>
#include <memory>

namespace qub::MainForm {

namespace {

const QString kApplicationTitle = QStringLiteral("Обновление клиентской части");
// How long a staging run of this machine has to give the folder up before it is ended.
constexpr int kStagingStopTimeoutMs = 15000;

QString message_of(const std::exception& e) {
    if (const auto* n = dynamic_cast<const ENError*>(&e))
        return n->Msg();
    if (const auto* x = dynamic_cast<const Exception*>(&e))
        return x->Message();
    return QString::fromLocal8Bit(e.what());
}

void close_session() {
    WriteLog(QStringLiteral("Connection closing..."));
    GlobalServer().Done();
    WriteLog(QStringLiteral("Connection close: ok"));
}

// Ends the session when Start is left by an error after the session was initialised.
class SessionGuard {
public:
    ~SessionGuard() {
        if (!armed_)
            return;
        try {
            close_session();
        } catch (const std::exception& e) {
            LogException(e);
        }
    }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    bool armed_ = false;
};

TMainFormHooks window_hooks() {
    TMainFormHooks hooks;
    hooks.RunUpdate = [](bool interactive) { RunUpdate(interactive); };
    hooks.IsServerActive = [] { return GlobalServer().GetActive(); };
    hooks.ConnectServer = [] {
        GlobalServer().OpenNoBody();
        LoadParamsFromServer();
    };
    return hooks;
}

// Creates and shows the settings window as the main window; without a display
// nobody could answer it, so only the reason is logged.
std::unique_ptr<TMainForm> show_settings_window(const QString& reason) {
    if (!HasDisplay()) {
        WriteLog(QStringLiteral("Settings window not shown (no display): ") + reason);
        return nullptr;
    }
    auto window = std::make_unique<TMainForm>(window_hooks());
    window->setWindowTitle(kApplicationTitle);
    window->show();
    return window;
}

} // namespace

int Start() {
    InitLogDir();
    if (!CheckSingleInstance())
        return kExitAlreadyRunning;
    struct InstanceRelease {
        ~InstanceRelease() { ReleaseSingleInstance(); }
    } instance_release;
    // One run per client folder, whichever user, session or machine starts it;
    // taken before the journal is looked at, so a live run's journal is never
    // taken for an interrupted one.
    FolderLock folder_lock(TUpdateEngine::GetExePath());
    FolderLock::Result taken = folder_lock.Take();
    if (taken == FolderLock::Result::Busy && folder_lock.HolderIsStaging()) {
        // A staging run only prepares copies: it stops at its next safe point
        // (its complete copies stay) and the user does not wait for it.
        WriteLog(QStringLiteral("Staging run on ") + folder_lock.Holder() + QStringLiteral(" asked to stop"));
        taken = folder_lock.TakeFromStaging(kStagingStopTimeoutMs);
    }
    switch (taken) {
    case FolderLock::Result::Busy:
        WriteLog(QStringLiteral("Обновление уже выполняется на ") + folder_lock.Holder());
        return kExitAlreadyRunning;
    case FolderLock::Result::Unavailable:
        WriteLog(QStringLiteral("The client folder cannot be locked (") + folder_lock.Reason() +
                 QStringLiteral("): nothing in it can be changed by this user"));
        break;
    case FolderLock::Result::Taken:
        if (!folder_lock.TakenOver().isEmpty())
            WriteLog(QStringLiteral("Снята блокировка завершившегося обновления (") +
                     folder_lock.TakenOver() + QStringLiteral(")"));
        break;
    }
    // A run that was killed or lost its power left its journal: the folder is
    // made whole again before anything reads it.
    const bool recovered = TUpdaterTransaction::Recover(TUpdateEngine::GetExePath()) !=
                           TUpdaterTransaction::TRecovery::Failed;
    if (EndOfSessionRequested()) {
        HandleEndOfSession();
        return recovered ? kExitInterrupted : kExitRecoveryFailed;
    }

    SetApplicationTitle(kApplicationTitle);
    QCoreApplication::setApplicationName(kApplicationTitle);

    InitClientEnvironment(TUpdateEngine::GetExePath() + ClientExeName());
    struct InstanceControlEnd {
        ~InstanceControlEnd() { FinalizeInstanceControl(); }
    } instance_control_end;
    WriteLog(QStringLiteral("Updater is starting.."));
    // The CORBA transport runs from a temporary copy; it goes on every way out of Start.
    TKorvelLibraryCopy korvel_copy;
    korvel_copy.Install();

    const bool updateMode = ParamExists(QStringLiteral("/UPDATEMODE"));

    if (!file_exists(ClientIniFileName())) {
        const ENError e(
            QStringLiteral("Не найден файл параметров \"") + ClientIniFileName() + QStringLiteral("\""), -1);
        LogException(e);
        throw e;
    }

    // The client files' checksums are kept between runs unless the client ini says otherwise.
    SetChecksumCacheEnabled(ChecksumCacheSettingOn(GetClientIniValue(ChecksumCacheSettingKey())));
    // get_file requests kept in flight by a server update; anything but a
    // positive number keeps the default.
    bool inFlightOk = false;
    const int inFlight = GetClientIniValue(RequestsInFlightSettingKey()).trimmed().toInt(&inFlightOk);
    SetRequestsInFlight(inFlightOk && inFlight > 0 ? inFlight : 4);
    // get_file requests carried by one batch request, by number and by the bytes they ask for.
    bool countOk = false, kbOk = false;
    const int batchCount = GetClientIniValue(BatchCountSettingKey()).trimmed().toInt(&countOk);
    const qint64 batchKB = GetClientIniValue(BatchKBSettingKey()).trimmed().toLongLong(&kbOk);
    SetBatchLimits(countOk && batchCount > 0 ? batchCount : kDefaultBatchCount,
                   (kbOk && batchKB > 0 ? batchKB : kDefaultBatchKB) * 1024);

    GlobalServer().Init();
    SessionGuard guard;
    guard.arm();

    bool connected = true;
    try {
        GlobalServer().OpenNoBody();
        LoadParamsFromServer();
    } catch (const EAbort&) {
        // The user declined to restore the connection: no error to show on top.
        connected = false;
        WriteLog(QStringLiteral("Connection to the application server abandoned"));
    } catch (const std::exception& e) {
        connected = false;
        const QString text = QStringLiteral("Не удалось подключиться к серверу приложения.") +
                             QStringLiteral("\r\r") + message_of(e);
        ShowMessageBox(text, MB_ICONERROR);
    }

    ShowProgress = true;

    std::unique_ptr<TMainForm> window;
    if (!updateMode) {
        window = show_settings_window(QStringLiteral("started without /UPDATEMODE"));
    } else if (!connected) {
        window = show_settings_window(QStringLiteral("the application server could not be reached"));
    } else {
        try {
            RunUpdate(false);
        } catch (const std::exception& e) {
            if (!dynamic_cast<const EAbort*>(&e))
                LogException(e);
            // A run the user stopped has started the client again: nothing more to show.
            if (!EndOfSessionRequested() && LastRunOutcome() != TRunOutcome::Stopped)
                window = show_settings_window(QStringLiteral("the automatic update failed"));
        }
    }

    if (window && !EndOfSessionRequested())
        QApplication::exec();
    window.reset();
    // A signal that ended a wait before any event was handled still gets its log lines.
    if (EndOfSessionRequested() && !TerminationRequested())
        HandleEndOfSession();

    // Whatever way the run went, nothing of a commit is left for later.
    TUpdaterTransaction::GlobalFinishCommit();
    WriteLog(QStringLiteral("Updater finished"));
    guard.disarm();
    close_session();

    // Files named in the log: a run or recovery whose outcome the folder does not show.
    if (TUpdaterTransaction::EndStateMismatchesOfProcess() > 0)
        return kExitNotInLine;
    if (!recovered)
        return kExitRecoveryFailed;
    // Copies set aside that could not be deleted stay until a later start manages it.
    const bool filesLeft =
        TUpdaterTransaction::LeftoversOfProcess() > 0 || TUpdaterTransaction::LeftoversAfterRecover() > 0;
    switch (LastRunOutcome()) {
    case TRunOutcome::Succeeded:
        return filesLeft ? kExitFilesLeft : kExitSuccess;
    case TRunOutcome::Failed:
        return kExitUpdateFailed;
    case TRunOutcome::Interrupted:
        return kExitInterrupted;
    case TRunOutcome::Stopped:
        return kExitStopped;
    case TRunOutcome::NotRun:
        break;
    }
    if (EndOfSessionRequested())
        return kExitInterrupted;
    // An automatic run that never started (the server was not reached) did not update.
    if (updateMode)
        return kExitUpdateFailed;
    return filesLeft ? kExitFilesLeft : kExitSuccess;
}

} // namespace qub::MainForm
