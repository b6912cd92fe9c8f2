/*
 * Runs a server task as a job, either as one request answered directly or by starting a
 * server-side job and polling it from a worker thread. Execute stamps the task document; RunLoop
 * then calls RunOnce, which sends the first request on the caller's thread when waiting or when
 * flag 1 is set, and otherwise in the worker. An answer beginning "job started:" yields a job id,
 * which the worker polls with growing pauses until the status says finished and then fetches the
 * answer. Results reach the job's result procedure on the caller when waiting, or through the main
 * thread's event queue in the background; redo reruns the loop. Job fields are guarded by FLock,
 * and worker completion is signalled through FDoneLock and FDoneCond.
 */
#include "server/session/NServerJobs.h"

#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/Md5.h"
#include "common/SysUtils.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "common/Variants.h"
#include "platform/HeapPages.h"
#include "server/errors/NError.h"
#include "server/errors/NServerResult.h"
#include "server/session/NServerMain.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>
#include <QtEndian>
#include <chrono>
#include <optional>
#include <utility>

namespace qub {

namespace {

// Polling pauses in milliseconds, indexed through ServerJobPollPause: 500 for the first poll,
// doubling up to 16000, then 30000 from the seventh poll on.
const int kPauses[] = {500, 1000, 2000, 4000, 8000, 16000, 30000};
const QString kJobStarted = QStringLiteral("job started:");

struct PauseSettings {
    std::mutex lock;
    ServerJobPauseFunction pause;
    // Multiplies the built-in sleep; it is ignored while a pause function is installed.
    double scale = 1.0;
};

PauseSettings& pauseSettings() {
    static PauseSettings s;
    return s;
}

void pauseFor(int ms) {
    // The settings are copied under the lock and the sleep happens outside it, so a long pause
    // never blocks a concurrent setter.
    ServerJobPauseFunction pause;
    double scale = 1.0;
    {
        PauseSettings& s = pauseSettings();
        std::lock_guard<std::mutex> g(s.lock);
        pause = s.pause;
        scale = s.scale;
    }
    if (pause) {
        pause(ms);
        return;
    }
    // In short slices, so that the end of the session is noticed within one.
    qint64 left = qMax<qint64>(0, qint64(ms * scale));
    while (left > 0 && !EndOfSessionRequested()) {
        const qint64 slice = qMin<qint64>(left, 100);
        QThread::msleep(ulong(slice));
        left -= slice;
    }
}

// The workers' own pool: a waiting caller must never find every thread taken
// by workers that wait for the main thread. It is left to the process end.
QThreadPool& jobPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        // Idle threads expire after 30 s.
        p->setMaxThreadCount(256);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

// Runs call on the main thread and waits for it; its exception comes back here.
void runOnMainThreadBlocking(const std::function<void()>& call) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application, or when already on the main thread, the call runs directly; a
    // blocking queued call from a thread to itself would deadlock.
    if (!app || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    // Capturing by reference is sound here because BlockingQueuedConnection returns only after the
    // lambda has run.
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                call();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
}

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// How long the main thread waits at most before it looks at its windows again.
constexpr std::chrono::milliseconds kPumpSlice{20};

// Runs call and returns its result. On the main thread the call runs on a
// worker of the pool while the main thread keeps processing window events,
// so that a slow server does not freeze the windows; the outcome is the same.
template <typename F> auto runKeepingWindowsAlive(F call) -> decltype(call()) {
    // Off the main thread there is nothing to pump, so the call runs in place.
    if (!onMainThread())
        return call();
    struct Shared {
        std::mutex lock;
        std::condition_variable cond;
        bool done = false;
        // optional, because the result type need not be default-constructible; it stays empty when
        // call throws.
        std::optional<decltype(call())> result;
        std::exception_ptr failure;
    };
    auto shared = std::make_shared<Shared>();
    jobPool().start([shared, call = std::move(call)]() mutable {
        UseLargePagesForThreadHeap();
        std::optional<decltype(call())> result;
        std::exception_ptr failure;
        try {
            result.emplace(call());
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> g(shared->lock);
        shared->result = std::move(result);
        shared->failure = failure;
        shared->done = true;
        shared->cond.notify_all();
    });
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared->lock);
            // Waits at most 20 ms for completion, then releases the lock and processes pending
            // events before waiting again. processEvents may run other handlers re-entrantly on
            // this thread.
            if (shared->cond.wait_for(lock, kPumpSlice, [&] { return shared->done; })) {
                if (shared->failure)
                    std::rethrow_exception(shared->failure);
                return std::move(*shared->result);
            }
        }
        QCoreApplication::processEvents();
    }
}

} // namespace

int ServerJobPollPause(int n) {
    // n counts polls so far: values below 1 act as 1 and values above 7 as 7. For example, 3 gives
    // 2000 and 12 gives 30000.
    if (n < 1)
        n = 1;
    return kPauses[qMin(n, 7) - 1];
}

ServerJobPauseFunction SetServerJobPauseFunction(ServerJobPauseFunction pause) {
    PauseSettings& s = pauseSettings();
    std::lock_guard<std::mutex> g(s.lock);
    // The previous function is answered so the caller can restore it.
    ServerJobPauseFunction old = std::move(s.pause);
    s.pause = std::move(pause);
    return old;
}

double SetServerJobPauseScale(double scale) {
    PauseSettings& s = pauseSettings();
    std::lock_guard<std::mutex> g(s.lock);
    const double old = s.scale;
    s.scale = scale;
    return old;
}

QString TaskTrustCode(const XmlNode& root) {
    QString text = root.nodeName();
    // The hashed text is the root name followed by the texts of these six attributes; attributes
    // such as timeout or zip_result do not enter it.
    for (const char* name : {"action", "ID", "VERSION", "DOCUMENT_ID", "DOCUMENTCLASS_ID", "ref_name"})
        text += VarToStr(root.attribute(QString::fromLatin1(name)));
    // A run of equal tasks (a piece of a file after another) has the same
    // code: it is hashed once, not per request.
    thread_local QString last_text;
    // thread_local gives each worker its own one-entry cache, with no locking between threads.
    thread_local QString last_code;
    if (!last_code.isEmpty() && text == last_text)
        return last_code;
    // Two bytes per UTF-16 code unit, written little-endian whatever the host byte order, so the
    // same text hashes the same on every platform.
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    last_code = Md5Hex(bytes);
    last_text = text;
    return last_code;
}

void PrepareTaskDocument(XmlNode& doc, bool wait, bool serverCompression) {
    // A background task gets a timeout of 1000 unless it already has one. TRUST_CODE is computed
    // afterwards, and zip_result is set last.
    if (!wait && !doc.hasAttribute(QStringLiteral("timeout")))
        doc.setAttribute(QStringLiteral("timeout"), QStringLiteral("1000"));
    doc.setAttribute(QStringLiteral("TRUST_CODE"), TaskTrustCode(doc));
    doc.setAttribute(QStringLiteral("zip_result"), serverCompression ? QStringLiteral("1") : QStringLiteral("0"));
}

void HandleMainThreadException(std::exception_ptr e) {
    // EAbort is the silent abort and is dropped. ENError shows its message and details, other
    // standard exceptions show their text, and anything else is only logged.
    try {
        std::rethrow_exception(e);
    } catch (const EAbort&) {
    } catch (const ENError& ne) {
        LogException(ne);
        GetUiHost().MessageDialog(mtError, ne.Msg(), ne.Info(), msgButtons({mbOK}));
    } catch (const std::exception& ex) {
        LogException(ex);
        GetUiHost().MessageDialog(mtError, GetErrorText(ex), QString(), msgButtons({mbOK}));
    } catch (...) {
        WriteLog(QStringLiteral("Unknown exception"));
    }
}

void QueueOnMainThread(std::function<void()> call) {
    // Exceptions never leave the queued call. Without an application, the call runs at once on
    // this thread; otherwise it is posted, and this returns before it runs.
    auto guarded = [call = std::move(call)] {
        try {
            call();
        } catch (...) {
            HandleMainThreadException(std::current_exception());
        }
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        guarded();
        return;
    }
    QMetaObject::invokeMethod(app, guarded, Qt::QueuedConnection);
}

TNServerJob::TNServerJob(TNServer* server, const XmlNode& doc, int flags)
    : FServer(server), FTaskDoc(doc), FFlags(flags) {}

TNServerJob::~TNServerJob() = default;

INServerSession* TNServerJob::GetSession() const {
    return FServer;
}

XmlNode TNServerJob::GetTaskDoc() const {
    QMutexLocker locker(&FLock);
    return FTaskDoc;
}

void TNServerJob::SetTaskDoc(const XmlNode& doc) {
    QMutexLocker locker(&FLock);
    FTaskDoc = doc;
}

bool TNServerJob::IsRunning() const {
    // A job counts as running while a worker task is attached. The task is detached when its body
    // ends, and Wait detaches it as well.
    return bool(ThreadTask());
}

QString TNServerJob::GetResultData() const {
    QMutexLocker locker(&FLock);
    return FResultData;
}

void TNServerJob::SetResultData(const QString& value) {
    QMutexLocker locker(&FLock);
    FResultData = value;
    // New text drops any kept bytes and prepared answer, so TakeResultBytes falls back to this
    // text.
    FResultBytes = QByteArray();
    FResultPrepared.reset();
}

QByteArray TNServerJob::TakeResultBytes() {
    QMutexLocker locker(&FLock);
    // A null FResultBytes means no bytes were kept. Kept bytes are handed over once; a later call
    // gets the text's UTF-8, which is empty after a kept answer.
    if (FResultBytes.isNull())
        return FResultData.toUtf8();
    return std::exchange(FResultBytes, QByteArray());
}

TPreparedAnswerPtr TNServerJob::TakeResultPrepared() {
    QMutexLocker locker(&FLock);
    return std::exchange(FResultPrepared, nullptr);
}

TNServerJobStatusProc TNServerJob::GetStatusProc() const {
    QMutexLocker locker(&FLock);
    return FStatusProc;
}

void TNServerJob::SetStatusProc(TNServerJobStatusProc proc) {
    QMutexLocker locker(&FLock);
    FStatusProc = std::move(proc);
}

std::shared_ptr<TNServerJobThreadTask> TNServerJob::ThreadTask() const {
    QMutexLocker locker(&FLock);
    return FThreadTask;
}

void TNServerJob::DropThreadTask(const TNServerJobThreadTask* task) {
    std::shared_ptr<TNServerJobThreadTask> dropped;
    QMutexLocker locker(&FLock);
    // Only the task still attached is detached. A stale worker that ends after a re-run attached a
    // new task leaves the new one in place.
    if (FThreadTask.get() == task)
        dropped = std::move(FThreadTask); // freed after the lock is released
    locker.unlock();
}

int TNServerJob::GetJobID() const {
    const auto t = ThreadTask();
    return t ? t->JobID() : -1;
}

void TNServerJob::Execute(bool wait, TNServerJobResultProc resultProc) {
    {
        QMutexLocker locker(&FLock);
        // Stored under the lock because a background completion reads it from the main thread's
        // queue.
        FResultProc = std::move(resultProc);
    }
    XmlNode doc = GetTaskDoc();
    PrepareTaskDocument(doc, wait, FServer->ServerCompression());
    RunLoop(wait);
}

void TNServerJob::RunLoop(bool wait) {
    // Holding self keeps the job alive until the loop ends, even if the result procedure drops the
    // caller's reference.
    const INServerJobPtr self = shared_from_this();
    bool redo = false;
    do {
        redo = false;
        // false means the first request was answered directly with no job id. The result is then
        // already stored and is delivered below, whatever wait was.
        const bool started = RunOnce(wait);
        // A background worker delivers the result itself, through the main thread's queue.
        if (started && !wait)
            break;
        TNServerJobResultProc proc;
        {
            QMutexLocker locker(&FLock);
            proc = FResultProc;
        }
        if (proc)
            proc(self, redo);
    } while (redo);
}

int TNServerJob::ProcessFirstRequest() {
    SetResultData(QString());
    int id = -1;
    try {
        const XmlNode doc = GetTaskDoc();
        TNServer* server = FServer;
        QString answer;
        // Bytes are kept only for a single task; a TASK batch always takes the text route.
        if ((FFlags & kJobKeepsAnswerBytes) && doc.nodeName() != QLatin1String("TASK")) {
            const QString task = doc.xml();
            // An answer sent ahead is taken without a worker thread's round
            // trip: on the main thread one still on its way is awaited right
            // here, pumping events as a worker's wait would (handing the wait
            // to a worker costs two thread wake-ups per answer).
            QByteArray bytes;
            TPreparedAnswerPtr prepared;
            const bool taken = onMainThread() ? server->TakePrefetchedPumping(
                                                    task, bytes, int(kPumpSlice.count()),
                                                    [] { QCoreApplication::processEvents(); }, &prepared)
                                              : server->TakeReadyPrefetched(task, bytes, &prepared);
            // With no answer sent ahead, the request is sent now, on a pool worker when this is
            // the main thread.
            if (!taken)
                bytes = runKeepingWindowsAlive([server, task] { return server->ProcessJobBytes(task); });
            // Only a document is kept as bytes: error and job texts take the
            // text route and meet the error checks exactly as always. A
            // prepared answer was found to be a document by its worker.
            if (prepared || IsDocumentAnswer(bytes)) {
                QMutexLocker locker(&FLock);
                FResultData = QString();
                FResultBytes = std::move(bytes);
                FResultPrepared = std::move(prepared);
                // -1: the answer arrived directly, so there is no job to poll.
                return -1;
            }
            answer = QString::fromUtf8(bytes);
        } else {
            const QByteArray task = doc.xmlUtf8();
            answer = runKeepingWindowsAlive([server, task] { return server->ProcessJobUtf8(task); });
        }
        SetResultData(answer);
        // For example, "job started:42" gives id 42. Any other answer is a direct result and
        // leaves id at -1.
        if (answer.startsWith(kJobStarted))
            id = StrToInt(answer.mid(kJobStarted.size()));
    } catch (...) {
        // A failed request becomes an error text in the result, so it meets the same error checks
        // as a server error instead of propagating.
        SetResultData(ExceptionToErrorText(std::current_exception()));
        id = -1;
    }
    return id;
}

bool TNServerJob::RunOnce(bool wait) {
    FServer->CheckInit();
    std::shared_ptr<TNServerJobThreadTask> task;
    // Waiting, or flag 1, sends the first request here so that a direct answer needs no worker.
    // Otherwise the worker is given id -1 and sends the request itself.
    if (wait || (FFlags & 1)) {
        const int id = ProcessFirstRequest();
        if (id < 0)
            return false;
        task = std::make_shared<TNServerJobThreadTask>(shared_from_this(), id, wait);
    } else {
        task = std::make_shared<TNServerJobThreadTask>(shared_from_this(), -1, wait);
    }
    {
        QMutexLocker locker(&FLock);
        FThreadTask = task;
    }
    task->Start();
    // With wait, the worker's completion delivers nothing; RunLoop calls the result procedure once
    // Wait returns.
    if (wait)
        Wait();
    return true;
}

void TNServerJob::Wait() {
    const auto t = ThreadTask();
    if (!t)
        return;
    t->WaitDone();
    DropThreadTask(t.get());
}

void TNServerJob::Cancel() {
    const auto t = ThreadTask();
    // A job without an attached worker has nothing to cancel.
    if (!t)
        return;
    FServer->CancelJob(t->JobID());
    t->MarkCancelled();
}

TNServerJobThreadTask::TNServerJobThreadTask(std::shared_ptr<TNServerJob> job, int jobId, bool wait)
    : FJob(std::move(job)), FJob_ID(jobId), FWait(wait) {}

void TNServerJobThreadTask::Start() {
    // The pool's runnable keeps the task alive until its completion has run.
    std::shared_ptr<TNServerJobThreadTask> self = shared_from_this();
    jobPool().start([self] { self->Run(); });
}

void TNServerJobThreadTask::WaitDone() {
    // Off the main thread the wait blocks outright. On it, the same 20 ms pumping loop as
    // runKeepingWindowsAlive keeps the windows responsive.
    if (!onMainThread()) {
        std::unique_lock<std::mutex> lock(FDoneLock);
        FDoneCond.wait(lock, [this] { return FDone; });
        return;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(FDoneLock);
            if (FDoneCond.wait_for(lock, kPumpSlice, [this] { return FDone; }))
                return;
        }
        QCoreApplication::processEvents();
    }
}

void TNServerJobThreadTask::Run() {
    std::exception_ptr escaped;
    try {
        Body();
    } catch (...) {
        escaped = std::current_exception();
    }
    // Completion runs even when Body threw, so every waiter is released.
    ProcessCompleteEvents(escaped);
}

void TNServerJobThreadTask::Body() {
    const std::shared_ptr<TNServerJob> job = FJob;
    // Detaches this task from the job on every exit from Body, before completion is signalled.
    struct DropOnExit {
        TNServerJob* job;
        const TNServerJobThreadTask* task;
        ~DropOnExit() { job->DropThreadTask(task); }
    } drop{job.get(), this};

    int id = FJob_ID;
    // A background job sends its first request here. A direct answer leaves id at -1 and ends the
    // body with the result already stored.
    if (id < 0) {
        id = job->ProcessFirstRequest();
        FJob_ID = id;
    }
    if (id < 0)
        return;
    TNServer* server = job->GetServer();
    int c = 0;
    try {
        for (;;) {
            CheckEndOfSession();
            const TNServerJobStatus status = server->GetJobStatus(id);
            // The status procedure runs on the main thread while the worker waits for it, so
            // reports arrive in order, one at a time.
            if (const TNServerJobStatusProc proc = job->GetStatusProc())
                runOnMainThreadBlocking([&] { proc(status); });
            if (status.finished()) {
                job->SetResultData(server->FetchJob(id));
                break;
            }
            // c climbs to 7 and stays there: 500, 1000, … 16000 ms, then 30000 ms for every later
            // poll.
            if (c < 7)
                ++c;
            pauseFor(ServerJobPollPause(c));
        }
    } catch (...) {
        // Any failure while polling or fetching becomes the job's error text.
        job->SetResultData(ExceptionToErrorText(std::current_exception()));
    }
}

void TNServerJobThreadTask::ProcessCompleteEvents(std::exception_ptr escaped) {
    // FJob is moved out so the task no longer keeps the job alive once completion is done.
    std::shared_ptr<TNServerJob> job = std::move(FJob);
    if (escaped) {
        // An exception that escaped Body is rethrown on the main thread, where the guarded queue
        // call reports it.
        QueueOnMainThread([escaped] { std::rethrow_exception(escaped); });
    } else if (!FWait) {
        // A background job's result procedure runs from the main thread's queue. A redo there
        // restarts the job in the background from that point.
        QueueOnMainThread([job] {
            TNServerJobResultProc proc;
            {
                QMutexLocker locker(&job->FLock);
                proc = job->FResultProc;
            }
            bool redo = false;
            if (proc)
                proc(job, redo);
            if (redo)
                job->RunLoop(false);
        });
    }
    // Released before FDone is set, so when a waiter wakes, this worker no longer holds the job.
    job.reset();
    {
        // FDone is set under FDoneLock, so a waiter checking it between wait slices cannot miss
        // the notification.
        std::lock_guard<std::mutex> g(FDoneLock);
        FDone = true;
    }
    FDoneCond.notify_all();
}

} // namespace qub
