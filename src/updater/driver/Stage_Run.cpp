#include "updater/driver/Stage_Run.h"

#include "common/ClientVars.h"
#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/FolderLock.h"
#include "platform/NamedMutex.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"
#include "server/session/NServerMain.h"
#include "settings/ClientIniParams.h"
#include "settings/Updater_Params.h"
#include "updater/driver/Client_Start.h"
#include "updater/driver/KorvelCopy.h"
#include "updater/driver/PmParamStr.h"
#include "updater/engine/ChecksumCache.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/ClientUpdateUtils.h"
#include "updater/engine/StagedCopies.h"
#include "updater/engine/UpdateFromServer.h"

#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qub::StageRun {

namespace {

const QString kApplicationTitle = QStringLiteral("Обновление клиентской части");

// Set when another run asked this one to give the folder up (not when the session ends).
std::atomic<bool> g_yield{false};

extern "C" void on_stop_signal(int) {
    g_yield.store(true, std::memory_order_relaxed);
    RequestEndOfSession();
}

QString message_of(const std::exception& e) {
    if (const auto* n = dynamic_cast<const ENError*>(&e))
        return n->Msg();
    if (const auto* x = dynamic_cast<const Exception*>(&e))
        return x->Message();
    return QString::fromLocal8Bit(e.what());
}

// The log of staging runs stays apart from the updates' log.
void use_stage_log() {
    SetLogSuffix(
        JoinWithUnderscore(ParamValue(QStringLiteral("/PREFIX"), QString()), QStringLiteral("stage")));
}

// Watches the folder for a run that asks this one to stop (a run on another
// machine cannot signal): the request is met as the end of the session is,
// at the run's next safe point.
class StopWatch {
public:
    explicit StopWatch(const QString& folder) {
        dir_ =
            ::open(QFile::encodeName(resolve_path(folder)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0)
            return;
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
                if (FolderLock::StopRequested(dir_)) {
                    g_yield.store(true, std::memory_order_relaxed);
                    RequestEndOfSession();
                }
            }
        });
    }
    ~StopWatch() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            thread_.join();
        }
        if (dir_ >= 0)
            ::close(dir_);
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

private:
    int dir_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

int ini_number(const QString& key, int fallback, int low, int high) {
    bool ok = false;
    const int value = GetClientIniValue(key).trimmed().toInt(&ok);
    return ok ? qBound(low, value, high) : fallback;
}

void read_settings() {
    SetChecksumCacheEnabled(ChecksumCacheSettingOn(GetClientIniValue(ChecksumCacheSettingKey())));
    StageSettings settings;
    settings.maxBytesPerSecond = qint64(ini_number(QStringLiteral("StageMaxKBps"), 0, 0, 1 << 30)) * 1024;
    settings.minFreeBytes =
        qint64(ini_number(QStringLiteral("StageMinFreeMB"), 1024, 0, 1 << 30)) * 1024 * 1024;
    SetStageSettings(settings);
    // One request at a time unless the ini asks for more.
    SetRequestsInFlight(ini_number(QStringLiteral("StageRequestsInFlight"), 1, 1, 16));
    // Each piece its own request, so that the cap and a request to stop act piece by piece.
    SetBatchLimits(1, BatchBytes());
}

// The random pause before the first request, so that the timers of a whole
// office do not all ask at once; a request to stop ends it.
void jitter() {
    const int seconds = ini_number(QStringLiteral("StageJitterSec"), 0, 0, 24 * 3600);
    if (seconds <= 0)
        return;
    const qint64 ms = qint64(QRandomGenerator::global()->bounded(quint64(seconds) * 1000 + 1));
    WriteLog(QStringLiteral("Waiting %1 ms before the first request").arg(ms));
    for (qint64 left = ms; left > 0; left -= 100) {
        CheckEndOfSession();
        QThread::msleep(ulong(qMin<qint64>(left, 100)));
    }
    CheckEndOfSession();
}

// The source folder by the update kind, as the automatic run chooses it.
QString source_path(int kind) {
    if (kind == ukShareFolder)
        return GlobalUpdaterParams->GetPath();
    if (kind == ukFolderList)
        return ParamValue(QStringLiteral("/UPDATESHAREPATH"), QString());
    return QString();
}

int stage(bool& floor_reached) {
    jitter();
    GlobalServer().OpenNoBody();
    LoadParamsFromServer();
    const int kind = GlobalUpdaterParams->UpdateKind();
    const QString path = source_path(kind);
    WriteLog(QStringLiteral("Update kind: ") + QString::number(kind));
    std::shared_ptr<TUpdateEngine> engine;
    if (path.isEmpty())
        engine = std::make_shared<TUpdateFromServer>();
    else
        engine = std::make_shared<TUpdateFromShare>(path, kind == ukFolderList);
    RunEngine(*engine, [&](const QStringList& names) { engine->Stage(names); });
    floor_reached = engine->StageFloorReached();
    return floor_reached ? kStageFloorReached : kStageDone;
}

} // namespace

bool Requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (qstricmp(argv[i], "/STAGE") == 0)
            return true;
    return false;
}

void LowerPriority() {
    struct sched_param param {};
    ::sched_setscheduler(0, SCHED_IDLE, &param);
    // ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)); threads started later
    // inherit it.
    constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
    ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

int Start() {
    InitLogDir();
    use_stage_log();
    // Installed before the folder is taken: a run that finds this one holding
    // it signals as soon as the owner file names this process.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(FolderLock::kStopSignal, &action, nullptr);

    WriteLog(QStringLiteral("Staging run is starting.."));
    const QString folder = TUpdateEngine::GetExePath();
    // An update or the settings window of this user: the folder is theirs.
    if (NamedMutex::is_held(QString::fromLatin1(kUpdaterMutexName))) {
        WriteLog(QStringLiteral("Another updater is running: nothing staged"));
        return kStageBusy;
    }
    FolderLock folder_lock(folder, FolderLock::Purpose::Stage);
    switch (folder_lock.Take()) {
    case FolderLock::Result::Busy:
        WriteLog(QStringLiteral("Обновление уже выполняется на ") + folder_lock.Holder() +
                 QStringLiteral(": nothing staged"));
        return kStageBusy;
    case FolderLock::Result::Unavailable:
        WriteLog(QStringLiteral("The client folder cannot be locked (") + folder_lock.Reason() +
                 QStringLiteral("): nothing staged"));
        return kStageFailed;
    case FolderLock::Result::Taken:
        if (!folder_lock.TakenOver().isEmpty())
            WriteLog(QStringLiteral("Снята блокировка завершившегося обновления (") +
                     folder_lock.TakenOver() + QStringLiteral(")"));
        break;
    }
    // A request to stop left for an earlier holder is not meant for this run.
    folder_lock.ClearStopRequest();
    StopWatch watch(folder);
    // The folder of an interrupted update is made whole by the next update, never by a staging run.
    if (file_exists(TUpdaterTransaction::JournalFileName(folder))) {
        WriteLog(
            QStringLiteral("An interrupted update awaits its completion by the next update: nothing staged"));
        return kStageRecoveryPending;
    }

    SetApplicationTitle(kApplicationTitle);
    InitIniFileName();
    InitRegistryRoot(folder + ClientExeName());
    use_stage_log();
    TUpdaterParams::Init();
    InitFormatSettings();
    if (!file_exists(ClientIniFileName())) {
        WriteLog(QStringLiteral("Не найден файл параметров \"") + ClientIniFileName() + QStringLiteral("\""));
        return kStageStartFailed;
    }
    read_settings();
    SetStaging(true);
    ResetStagePace();

    TKorvelLibraryCopy korvel_copy;
    korvel_copy.Install(QStringLiteral("korvel.dll.stage-%1.!!!").arg(::getpid()));
    GlobalServer().Init();

    int status = kStageFailed;
    bool floor_reached = false;
    try {
        status = stage(floor_reached);
    } catch (const std::exception& e) {
        // A stop asked for while a request was on its way ends that request with
        // the transport's own error ("Callback aborted"): still a stop, told as one.
        if (EndOfSessionRequested()) {
            if (!dynamic_cast<const EAbort*>(&e))
                WriteLog(QStringLiteral("The request on its way was ended by the stop: ") + message_of(e));
            status = kStageStopped;
            WriteLog(g_yield ? QStringLiteral("Staging stopped: another run needs the client folder; "
                                              "the copies made so far stay")
                             : QStringLiteral(
                                   "Staging stopped: the session is ending; the copies made so far stay"));
        } else {
            status = kStageFailed;
            WriteLog(QStringLiteral("Staging failed: ") + message_of(e));
        }
    }
    // The run that asked for the folder has it before this one logs out.
    if (g_yield) {
        folder_lock.Release();
        ResetEndOfSession();
    }
    WriteLog(QStringLiteral("Connection closing..."));
    try {
        GlobalServer().Done();
        WriteLog(QStringLiteral("Connection close: ok"));
    } catch (const std::exception& e) {
        LogException(e);
    }
    WriteLog(QStringLiteral("Staging run finished"));
    SetStaging(false);
    return status;
}

} // namespace qub::StageRun
