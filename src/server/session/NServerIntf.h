#pragma once
// The transport contract under the server session: everything the session
// sends to the application server goes through one INServerConnection.
// Implementations accept concurrent calls on one object (job workers poll
// while the main thread sends other requests).
// Beside it, the interfaces through which tasks, jobs and server errors meet:
// INServerJob (a task run as a server job) and INServerError (an error found
// in a server answer).
#include "common/XmlNode.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

namespace qub {

class IniFile;

// One transport to the application server.
class INServerConnection {
public:
    virtual ~INServerConnection() = default;
    // "HTTP" or "CORBA".
    virtual QString GetConnectionMode() = 0;
    // Prepares the transport for a login of userName (with a certificate when certificateMode).
    virtual void Connect(const QString& userName, bool certificateMode) = 0;
    // Forgets the session id (0) and releases what Connect made.
    virtual void Disconnect() = 0;
    // The session id sent with every later request.
    virtual void SetSessionID(qint64 sessionId) = 0;
    // Readies the transport for the logout request.
    virtual void PrepareLogout() = 0;
    // Sends a task document and answers the server's complete answer document
    // (decompressed when it carries the compression marker).
    virtual QString ProcessJob(const QString& task, bool compress) = 0;
    // ProcessJob with the answer as the server sent it (UTF-8), for callers
    // that read it as bytes; a transport that has only text gives its UTF-8.
    virtual QByteArray ProcessJobBytes(const QString& task, bool compress) {
        return ProcessJob(task, compress).toUtf8();
    }
    // ProcessJob of a task given as its UTF-8 text: a large task (the
    // inventory of an installation) goes out without a text copy of it.
    virtual QString ProcessJobUtf8(const QByteArray& task, bool compress) {
        return ProcessJob(QString::fromUtf8(task), compress);
    }
    // Starts a task as a server job and answers its job id.
    virtual int StartJob(const QString& task) = 0;
    // Asks the server to cancel a job; answers whether it agreed.
    virtual bool CancelJob(int jobId) = 0;
    // A status document as a string, or a variant list of six values.
    virtual QVariant GetJobStatus(int jobId) = 0;
    // The answer document of a finished job.
    virtual QString FetchJob(int jobId) = 0;
    // Provider metadata as a string (XML) or a variant list.
    virtual QVariant GetMetadata(const QString& providerName) = 0;
};
using INServerConnectionPtr = std::shared_ptr<INServerConnection>;

// Creates a transport from the given ini file, or from the merged client ini
// view when ini is null.
using ServerConnectionFactory = std::function<INServerConnectionPtr(const IniFile* ini)>;

// Transports register themselves under their mode ("HTTP", "CORBA"), upper case.
void RegisterServerConnection(const QString& mode, ServerConnectionFactory factory);
// Creates the transport of a mode; a mode nobody registered fails with ENError
// saying that this transport is not available in this build.
INServerConnectionPtr CreateServerConnection(const QString& mode, const IniFile* ini);

// The merged client ini view (Qub2Clnt.ini) as the server layers read it when
// they are given no ini file: GetClientIniValue of the settings layer, unless a
// host (or a test) installed a provider of its own.
using ClientIniValueProvider = std::function<QString(const QString& name)>;
// Installs a provider (empty: back to GetClientIniValue); answers the previous one.
ClientIniValueProvider SetClientIniValueProvider(ClientIniValueProvider provider);
// The value of a key in the client ini view; empty when absent.
QString ServerClientIniValue(const QString& name);
// The largest decoded answer a transport accepts, in bytes: key MaxAnswerMB
// (megabytes, 1 to 2047) of section SERVER of ini, or of the client ini view
// when ini is null; defaultSize when the key is absent or not such a number.
qint64 MaxAnswerSize(const IniFile* ini, qint64 defaultSize);

class TNServer;
class ENError;

// What the error handlers need of a session: whether it is open, and the
// interactive lock that keeps recovery dialogs from stacking.
class INServerSession {
public:
    virtual ~INServerSession() = default;
    // True while a session is open.
    virtual bool GetActive() const = 0;
    // Takes the interactive lock when nobody holds it; answers whether it did.
    virtual bool AcquireInteractive() = 0;
    // Takes the lock whatever its state (counted).
    virtual void DisableInteractive() = 0;
    // Gives back one AcquireInteractive or DisableInteractive.
    virtual void EnableInteractive() = 0;
};

// One status report of a server job.
struct TNServerJobStatus {
    int globalWorkAmount = 0;
    int globalCompletionStatus = 0;
    QString globalTaskName;
    int localWorkAmount = 0;
    int localCompletionStatus = 0;
    QString localTaskName;
    // True when the job is done.
    bool finished() const { return globalCompletionStatus >= globalWorkAmount; }
};

// What the worker that received an answer sent ahead made of it for the
// caller that will take it (see TNServer::PrefetchTask).
class TPreparedAnswer {
public:
    virtual ~TPreparedAnswer() = default;
};
using TPreparedAnswerPtr = std::shared_ptr<TPreparedAnswer>;
// Makes a TPreparedAnswer of a document answer's bytes, on the worker that
// received them; null when it made nothing (the caller then does the work).
using TAnswerPreparer = std::function<TPreparedAnswerPtr(const QByteArray& answer)>;
// Makes a TPreparedAnswer of a completed sub-task's element in a batch answer
// exactly as TAnswerPreparer would of that element printed as a document of
// its own; texts holds the base64 values the batch answer was read without
// (see XmlNode::ParseUtf8Base64Apart). Null when it made nothing.
using TElementPreparer = std::function<TPreparedAnswerPtr(const XmlNode& element, XmlBase64Texts& texts)>;

class INServerJob;
using INServerJobPtr = std::shared_ptr<INServerJob>;
class INServerError;
using INServerErrorPtr = std::shared_ptr<INServerError>;

// Receives each status report of a background job, on the main thread.
using TNServerJobStatusProc = std::function<void(const TNServerJobStatus& status)>;
// Receives a finished job on the main thread; setting redo runs the job again.
using TNServerJobResultProc = std::function<void(const INServerJobPtr& job, bool& redo)>;
// An error handler; setting redo runs the job again.
using TNServerResultHandlerProc =
    std::function<void(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo)>;

// A task document run as a server job.
class INServerJob {
public:
    virtual ~INServerJob() = default;
    // The session that runs the job.
    virtual TNServer* GetServer() const = 0;
    // The same session seen through its lock and state.
    virtual INServerSession* GetSession() const = 0;
    // The task document's root (shared with the task object).
    virtual XmlNode GetTaskDoc() const = 0;
    // Replaces the task document for later runs.
    virtual void SetTaskDoc(const XmlNode& doc) = 0;
    // True while the job runs in the background.
    virtual bool IsRunning() const = 0;
    // The answer of the last run (a result document or an error text).
    virtual QString GetResultData() const = 0;
    // Replaces the answer (the error checks empty it for error texts).
    virtual void SetResultData(const QString& value) = 0;
    // Takes the answer of the last run as UTF-8 bytes: a job that kept the
    // server's bytes gives them without a text copy, others their text's UTF-8.
    virtual QByteArray TakeResultBytes() { return GetResultData().toUtf8(); }
    // Takes what a worker prepared of the kept bytes (see TNServer::PrefetchTask); null if nothing.
    virtual TPreparedAnswerPtr TakeResultPrepared() { return nullptr; }
    // The procedure that receives status reports, if any.
    virtual TNServerJobStatusProc GetStatusProc() const = 0;
    // Sets the status procedure; a waiting caller must not set one.
    virtual void SetStatusProc(TNServerJobStatusProc proc) = 0;
    // Runs the job; with wait, returns only when it (and any re-run) has finished.
    virtual void Execute(bool wait, TNServerJobResultProc resultProc) = 0;
    // Waits for the background worker, when there is one.
    virtual void Wait() = 0;
    // Asks the server to cancel a background job.
    virtual void Cancel() = 0;
    // The server's job id, -1 when the job does not run in the background.
    virtual int GetJobID() const = 0;
};

// An error found in a server answer, handed to result procedures and handlers.
class INServerError {
public:
    virtual ~INServerError() = default;
    // "error:", "exception:" or "QUB-".
    virtual QString GetSourceType() const = 0;
    // The text after the prefix (the error document, or the whole "QUB-" text).
    virtual QString GetSourceData() const = 0;
    // The message for the user.
    virtual QString GetMessageText() const = 0;
    // The details shown on demand.
    virtual QString GetExInfo() const = 0;
    // The parameter text handed on to ENError.
    virtual QString GetParams() const = 0;
    // The error code, -1 when none.
    virtual int GetCode() const = 0;
    // True when the server lets the user ignore the error.
    virtual bool GetIgnorable() const = 0;
    // True when the error carries at least one ignore entry.
    virtual bool HasIgnoreParams() const = 0;
    // The error document for "error:" texts, empty otherwise.
    virtual QString GetResponseData() const = 0;
    // True once a handler has dealt with the error.
    virtual bool GetHandled() const = 0;
    // Marks the error as dealt with (or not).
    virtual void SetHandled(bool value) = 0;
    // Appends ignore_exception requests for this error to the job's task document.
    virtual void AssignIgnoreParams(const INServerJobPtr& job, bool codeOnly) = 0;
    // A new ENError carrying this error; the caller owns it.
    virtual std::unique_ptr<ENError> CreateException() const = 0;
    // Raises CreateException.
    [[noreturn]] virtual void RaiseError() const = 0;
    // The silent abort when handled, RaiseError otherwise.
    [[noreturn]] virtual void RaiseOrAbort() const = 0;
    // Nothing without e; raises e when unhandled; drops e and aborts silently when handled.
    virtual void RaiseOrAbort(std::unique_ptr<ENError>& e) const = 0;
    // Lets the registered handlers decide; then, when raise is set and no re-run
    // was asked for, RaiseOrAbort.
    virtual void Handle(const INServerJobPtr& job, bool& redo, bool raise) = 0;
};

} // namespace qub
