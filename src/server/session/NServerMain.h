#pragma once
// The client's session with the application server: transport choice, logins
// (password, certificate, anonymous "nobody", design account), logout, the
// interactive lock of the error handlers, and the entry points through which
// tasks, jobs, metadata and data-set fetches reach the transport.
#include "common/DateTime.h"
#include "common/NDataTypes.h"
#include "server/session/NServerIntf.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <functional>
#include <memory>

namespace qub {

class INServerTask;
using INServerTaskPtr = std::shared_ptr<INServerTask>;

// One field of a data-set provider.
struct TNServerFieldDef {
    QString Name;
    TNDataType DataType = dtString;
    int Length = 0;
    int Scale = 0;
    bool unused = false;
};

// The fields, header fields and parameters of a data-set provider.
struct TNServerMetadata {
    QList<TNServerFieldDef> Fields;
    QList<TNServerFieldDef> Header;
    QList<TNServerFieldDef> Params;
};

// What a fetch answer carries besides the request's own values.
struct TNFetchAnswer {
    int recordCount = 0;
    double dataVersion = 0;
    bool finished = false;
    // The result rows (VarArray2D, field index first), the header values and
    // the keys of deleted records (one-dimensional lists).
    QVariant rows;
    QVariant header;
    QVariant deletedRecords;
};

// Reads a fetch answer as plain text: the counts, data version and finished
// flag from their attributes, the three packets from their CDATA sections.
// Raises the ExtractVal error for a missing value, the conversion error for a
// count that is not an integer, and EVariantError for packets that do not fit
// their counts (counts far beyond the answer's own size included).
TNFetchAnswer ParseFetchAnswer(const QString& answer);
// The provider description of a metadata answer: an XML text, or a variant
// array of three arrays of (types, names, lengths, scales).
TNServerMetadata ParseMetadata(const QVariant& answer);

// The login password as the server expects it: "ver3:" and the upper-case
// hexadecimal MD5 of the password's bytes in the ANSI code page.
QString EncodePassword(const QString& password);

class TaskPrefetch;

// An answer kept as the server's bytes is a document: text that starts with
// "<" and is valid UTF-8 (error and job texts take the text route).
bool IsDocumentAnswer(const QByteArray& answer);

// A session with the application server.
class TNServer : public INServerSession {
public:
    // A session without transport: not initialised, inactive, compression on.
    TNServer();
    // Closes the session (failures swallowed) and releases the transport.
    ~TNServer() override;
    TNServer(const TNServer&) = delete;
    TNServer& operator=(const TNServer&) = delete;

    // ServerMode of section SERVER of ini, or of the client ini view when ini
    // is null; upper-cased.
    static QString GetServerMode(const IniFile* ini);
    // Closes and releases the current transport, then adopts intf.
    void Init(INServerConnectionPtr intf);
    // Creates the transport named by ServerMode of ini (the client ini view
    // when null) and reads the Interactive and compression flags.
    void Init(const IniFile* ini);
    // Init from the client ini view.
    void Init() { Init(static_cast<const IniFile*>(nullptr)); }
    // Closes the session (failures swallowed) and releases the transport.
    void Done();
    // Raise the general error when the condition does not hold.
    void CheckInit() const;
    void CheckActive() const;
    void CheckInactive() const;

    // Password login; initialises from the client ini view when needed.
    void Open(const QString& userName, const QString& password, qint64 budgetId, TDateTime workDate);
    // Password login that also sets a new password (when not empty).
    void Open(const QString& userName, const QString& password, const QString& newPassword, qint64 budgetId,
              TDateTime workDate);
    // Certificate login.
    void OpenCert(const QString& userName, const QString& keyPhrase, const QString& signedPhrase,
                  const QString& certSN, const QString& certIssuerSN, const QString& certEncodedBlob,
                  qint64 budgetId, TDateTime workDate);
    // Logs out; the transport is disconnected and the session inactive whatever
    // fails. A failure is logged, and raised only with raiseMode.
    void Close(bool raiseMode);
    // Anonymous login as "nobody", unless already logged in as that user.
    void OpenNoBody();
    // Initialises from the developer's ini file (or a local CORBA server).
    void InitForDesign();
    // Logs in with the design account (settings DesignUserName/DesignPassword).
    void OpenForDesign();

    // The interactive lock: taken only when nobody holds it.
    bool AcquireInteractive() override;
    void DisableInteractive() override;
    void EnableInteractive() override;
    // True while a session is open.
    bool GetActive() const override { return FActive; }

    // Pass-through to the transport; safe from job worker threads.
    // Sends a task document (compressed per ClientCompression) and answers the server's answer.
    QString ProcessJob(const QString& task);
    // ProcessJob with the answer as the server's bytes (see INServerConnection::ProcessJobBytes).
    QByteArray ProcessJobBytes(const QString& task);
    // ProcessJob of a task given as its UTF-8 text (see INServerConnection::ProcessJobUtf8).
    QString ProcessJobUtf8(const QByteArray& task);
    // Starts a task as a server job; answers its id.
    int StartJob(const QString& task);
    // Asks the server to cancel a job.
    bool CancelJob(int jobId);
    // The answer of a finished server job.
    QString FetchJob(int jobId);
    // The status of a server job, from either status form of the transport.
    TNServerJobStatus GetJobStatus(int jobId);
    // Requests sent ahead. The request that executing a task on doc (waiting
    // for it) would send is sent now, on a worker thread; when that task is
    // executed, its request takes this answer instead of being sent again,
    // and everything else of the execution (error checks, handlers, messages)
    // happens as always, on the executing thread. A request sent ahead that
    // got no answer at all is sent again by the execution itself. doc is
    // completed as the job would complete it. Answers the request's text.
    // prepare, when given, runs on the worker on an answer that is a document
    // (see IsDocumentAnswer) and what it makes is taken with the answer.
    QString PrefetchTask(XmlNode doc, TAnswerPreparer prepare = {});
    // A batch sent ahead: the tasks on docs travel as the sub-tasks of one
    // request whose root is TASK, and the answer of each sub-task is kept for
    // the request that executing its own task (alone, waiting for it) would
    // send, so that executing it takes that answer with every check, handler
    // and message of a single request: a completed sub-task's answer element
    // (without its completed attribute), a failed one's "error:" text. A
    // sub-task the answer does not complete, and every sub-task of a batch that
    // got no answer at all, count as failed on their way (the execution sends
    // them itself); a batch the server refuses (an error text, or no TASK
    // answer) does the same and is remembered (see BatchRefusal). Each doc is
    // completed as the job would complete it. Answers the requests' texts, in
    // the order of docs.
    // prepareElement, when given, prepares a sub-task's answer straight from
    // the batch answer (the long base64 values decoded once, read apart);
    // prepare then only takes what it could not.
    QStringList PrefetchBatch(const QList<XmlNode>& docs, TAnswerPreparer prepare = {},
                              TElementPreparer prepareElement = {});
    // Waits, pumping as TakePrefetchedPumping, until the request sent ahead
    // for taskText (alone or in a batch) has its answer or failed, without
    // taking it; at once when there is none.
    void AwaitPrefetched(const QString& taskText, int sliceMs, const std::function<void()>& pump);
    // The server's answer to the first batch it refused (empty while none was):
    // from then on the caller sends single requests.
    QString BatchRefusal() const;
    // With count > 0, at most count requests sent ahead run at once (the
    // others wait in the order they were sent), and a request of
    // ProcessJobBytes not sent ahead waits for the next free one of them, so
    // that no more than count run at all; 0 (as at the start) lifts the limit.
    void SetPrefetchConcurrency(int count);
    // The answer sent ahead for taskText when it has already arrived (then no
    // worker thread is needed to wait for it); false otherwise, and for a
    // request that failed on its way (then forgotten: the caller sends it itself).
    // prepared, when given, receives what the request's preparer made (or null).
    bool TakeReadyPrefetched(const QString& taskText, QByteArray& answer,
                             TPreparedAnswerPtr* prepared = nullptr);
    // The answer sent ahead for taskText, waited for on the calling thread in
    // slices of sliceMs with pump called between them (so windows stay alive
    // without a worker thread's round trip). False when nothing was sent ahead
    // for it, or it failed on its way (then forgotten: the caller sends it itself).
    bool TakePrefetchedPumping(const QString& taskText, QByteArray& answer, int sliceMs,
                               const std::function<void()>& pump, TPreparedAnswerPtr* prepared = nullptr);
    // Forgets one answer sent ahead and not taken (the request may still be running).
    void DropPrefetched(const QString& taskText);
    // How many requests sent ahead have not been taken yet.
    int PrefetchedCount() const;
    // Waits until no request sent ahead is running and forgets every answer
    // not taken; requests still waiting for a worker are not sent.
    void CancelPrefetch();

    // Makes a job on doc (flags as TNServerJob's) and executes it.
    void ExecJob(const XmlNode& doc, bool wait, TNServerJobResultProc resultProc, INServerJobPtr& job,
                 int flags = 1);

    // A new task: procType 1 an object task (root = name upper-cased), 2 a
    // reference task (REFERENCE with ref_name); attribute action when given.
    INServerTaskPtr GetNServerTaskIntf(int procType, const QString& name, const QString& action);
    // A task over an existing root element.
    INServerTaskPtr GetNServerTaskIntf(const XmlNode& doc);

    // The fields, header and parameters of a data-set provider.
    TNServerMetadata GetMetadata(const QString& providerName);
    // Reads rows of a provider; answers the result rows (field index first).
    QVariant Fetch(const QString& providerName, const QVariant& paramNames, const QVariant& paramValues,
                   const QVariant& fields, const QVariant& indexFieldNames, const QVariant& indexFieldValues,
                   int maxRows, const QVariant& headFields, QVariant& header, bool& finished,
                   double& dataVersion, int& recordCount, QVariant& deletedRecords);

    // True when the session has a transport.
    bool Initialized() const;
    // The values of the last login; they stay after Close.
    qint64 SessionID() const { return FSessionID; }
    QString UserName() const { return FUserName; }
    qint64 Budget_ID() const { return FBudget_ID; }
    TDateTime WorkDate() const { return FWorkDate; }
    // A setting for host programs; nothing in the updater reads it.
    bool Interactive() const { return FInteractive; }
    void SetInteractive(bool value) { FInteractive = value; }
    // Requests may be compressed.
    bool ClientCompression() const { return FClientCompression; }
    void SetClientCompression(bool value) { FClientCompression = value; }
    // Answers may be compressed (zip_result of the tasks).
    bool ServerCompression() const { return FServerCompression; }
    void SetServerCompression(bool value) { FServerCompression = value; }
    // The transport's mode, empty when not initialised.
    QString ConnectionMode() const;
    // The current value of the interactive lock counter.
    int InteractiveLockCount() const { return FInteractiveLockCount; }
    // The transport (null when not initialised).
    INServerConnectionPtr Connection() const;

private:
    void ApplyServerFlags(const QString& interactive, const QString& serverCompression,
                          const QString& clientCompression);
    void CheckSessionsCount(const QString& login, const QString& certSN, const QString& certIssuerSN);
    void DoLogin(const QString& userName, const QString& password, const QString& newPassword,
                 qint64 budgetId, TDateTime workDate);
    void VerifyCertificate(const QString& certEncodedBlob);
    void DoCertLogin(const QString& userName, const QString& keyPhrase, const QString& signedPhrase,
                     const QString& certSN, const QString& certIssuerSN, const QString& certEncodedBlob,
                     qint64 budgetId, TDateTime workDate);
    void DoLogout();
    INServerConnectionPtr intf() const;
    // The transport, or the not-initialised error when there is none.
    INServerConnectionPtr checkedIntf() const;

    mutable QMutex FIntfLock; // guards FIntf: workers read it while the main thread may replace it
    INServerConnectionPtr FIntf;
    qint64 FSessionID = 0;
    bool FActive = false;
    QString FUserName;
    qint64 FBudget_ID = 0;
    TDateTime FWorkDate = 0;
    bool FInteractive = false;
    int FInteractiveLockCount = 0;
    std::atomic<bool> FClientCompression{true}; // read by job workers
    std::atomic<bool> FServerCompression{true};
    QString FDesignUserName;
    QString FDesignPassword;
    std::unique_ptr<TaskPrefetch> FPrefetch;
    mutable QMutex FBatchLock;
    QString FBatchRefusal;
};

// The process-wide session; it lives until FreeGlobalServer.
TNServer& GlobalServer();
// Points GlobalServer at another session (null: back to the process-wide one);
// answers the session it pointed at before. The caller keeps ownership.
TNServer* SetGlobalServer(TNServer* server);
// Closes and frees the process-wide session (the driver calls it at the end).
void FreeGlobalServer();

// Puts a replacement GlobalServer in place for one scope and the previous one back after it.
class GlobalServerSwitch {
public:
    explicit GlobalServerSwitch(TNServer* server) : FPrevious(SetGlobalServer(server)) {}
    ~GlobalServerSwitch() { SetGlobalServer(FPrevious); }
    GlobalServerSwitch(const GlobalServerSwitch&) = delete;
    GlobalServerSwitch& operator=(const GlobalServerSwitch&) = delete;

private:
    TNServer* FPrevious;
};

} // namespace qub
