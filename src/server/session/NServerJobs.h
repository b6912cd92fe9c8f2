#pragma once
// Server jobs: a task sent to the server, which answers at once or turns it
// into a background job that is polled on a worker thread with growing pauses;
// status reports are handed to the main thread synchronously, the result is
// delivered there through the event queue.
#include "server/session/NServerIntf.h"

#include <QMutex>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace qub {

class TNServer;
class TNServerJobThreadTask;

// The pause after the n-th unfinished status report (n from 1): 500, 1000,
// 2000, 4000, 8000, 16000, then 30000 ms.
int ServerJobPollPause(int n);

// Waits between two status requests; receives the nominal pause in milliseconds.
using ServerJobPauseFunction = std::function<void(int milliseconds)>;
// Replaces how workers pause (empty: sleep the nominal pause times the scale);
// answers the previous function. Tests use it to see and shorten the pauses.
ServerJobPauseFunction SetServerJobPauseFunction(ServerJobPauseFunction pause);
// Scales the default pause (1.0: real pauses); answers the previous scale.
double SetServerJobPauseScale(double scale);

// The integrity code of a task document: the upper-case hexadecimal MD5 of the
// UTF-16LE bytes of the root's name followed by its attributes action, ID,
// VERSION, DOCUMENT_ID, DOCUMENTCLASS_ID and ref_name.
QString TaskTrustCode(const XmlNode& root);
// Completes a task document as a job sends it: the time-out of a job that is
// not waited for, TRUST_CODE and zip_result.
void PrepareTaskDocument(XmlNode& doc, bool wait, bool serverCompression);

// A task document run as a job of a session.
class TNServerJob : public INServerJob, public std::enable_shared_from_this<TNServerJob> {
public:
    // Flags bit 0: the first job_process request is made on the calling thread.
    // Bit 1 (kJobKeepsAnswerBytes): an answer that is a plain document (not a
    // batch's, not an error or job text) is kept as the server's bytes for
    // TakeResultBytes, and GetResultData is empty.
    TNServerJob(TNServer* server, const XmlNode& doc, int flags);
    static constexpr int kJobKeepsAnswerBytes = 2;
    ~TNServerJob() override;

    // INServerJob.

    TNServer* GetServer() const override { return FServer; }
    INServerSession* GetSession() const override;
    XmlNode GetTaskDoc() const override;
    void SetTaskDoc(const XmlNode& doc) override;
    bool IsRunning() const override;
    QString GetResultData() const override;
    void SetResultData(const QString& value) override;
    QByteArray TakeResultBytes() override;
    TPreparedAnswerPtr TakeResultPrepared() override;
    TNServerJobStatusProc GetStatusProc() const override;
    void SetStatusProc(TNServerJobStatusProc proc) override;
    void Execute(bool wait, TNServerJobResultProc resultProc) override;
    void Wait() override;
    void Cancel() override;
    int GetJobID() const override;

    // Bit 0: the first request on the calling thread.
    int Flags() const { return FFlags; }
    void SetFlags(int value) { FFlags = value; }

private:
    friend class TNServerJobThreadTask;
    // The run loop of Execute, also used by a re-run asked for on the main thread.
    void RunLoop(bool wait);
    // One run; answers whether a worker was started.
    bool RunOnce(bool wait);
    // The job_process request; answers the job id of a "job started:" answer, else -1.
    int ProcessFirstRequest();
    // Drops the worker if it is still the given one.
    void DropThreadTask(const TNServerJobThreadTask* task);
    std::shared_ptr<TNServerJobThreadTask> ThreadTask() const;

    TNServer* FServer;
    XmlNode FTaskDoc;
    QString FResultData;
    QByteArray FResultBytes; // see kJobKeepsAnswerBytes; null when the answer is in FResultData
    TPreparedAnswerPtr FResultPrepared; // what a worker prepared of FResultBytes, if anything
    TNServerJobStatusProc FStatusProc;
    TNServerJobResultProc FResultProc;
    std::shared_ptr<TNServerJobThreadTask> FThreadTask;
    int FFlags = 0;
    mutable QMutex FLock; // guards the fields above that the worker and the main thread share
};

// The worker of one background job on the thread pool.
class TNServerJobThreadTask : public std::enable_shared_from_this<TNServerJobThreadTask> {
public:
    // A worker for job: jobId -1 makes the job_process request first; wait: a caller waits for it.
    TNServerJobThreadTask(std::shared_ptr<TNServerJob> job, int jobId, bool wait);
    // Queues the body on the pool.
    void Start();
    // Blocks until the body and the completion processing have run; on the
    // main thread the windows keep being painted and answering meanwhile.
    void WaitDone();
    // Marks the task cancelled (the body keeps polling until the server says finished).
    void MarkCancelled() { FCancelled = true; }
    // True once Cancel marked the task.
    bool Cancelled() const { return FCancelled; }
    // The server's job id (-1 until the first request gave one).
    int JobID() const { return FJob_ID; }

private:
    void Run();
    void Body();
    void ProcessCompleteEvents(std::exception_ptr escaped);

    std::shared_ptr<TNServerJob> FJob;
    std::atomic<int> FJob_ID;
    bool FWait;
    std::atomic<bool> FCancelled{false};
    std::mutex FDoneLock;
    std::condition_variable FDoneCond;
    bool FDone = false;
};

// Runs a call on the main thread out of the event queue; an exception it
// raises is reported the way the application reports unhandled errors (the
// silent abort is dropped).
void QueueOnMainThread(std::function<void()> call);
// Reports an error that reached the main event loop: logged, and shown unless it is the silent abort.
void HandleMainThreadException(std::exception_ptr e);

} // namespace qub
