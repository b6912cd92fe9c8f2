/*
 * Fake transport for session tests: each override records its call name under a mutex, ProcessJob
 * also keeps the task text, and answers come from a hook the test set or from built-in defaults.
 * DefaultAnswer reads the task's root element and action and builds SESSIONPROVIDER answers for
 * the session check, login, certificate login and logout from the public fields sessionExists,
 * canOverwrite, nextSessionId and failLogout; any other task gets an element named after its root.
 * The readers return the recorded lists and state under the same lock.
 */
#include "ScriptedConnection.h"

#include "common/NXMLUtils.h"
#include "common/Variants.h"
#include "server/errors/NError.h"

#include <QMutexLocker>

namespace qub::test {

ScriptedConnection::ScriptedConnection() = default;

void ScriptedConnection::Record(const QString& call) {
    QMutexLocker locker(&lock_);
    calls_ << call;
}

// Record takes the lock itself, so connected_ is set under a second lock taken after it; holding
// lock_ while calling Record would deadlock on the non-recursive QMutex.
void ScriptedConnection::Connect(const QString& userName, bool certificateMode) {
    Record(
        QStringLiteral("Connect %1%2").arg(userName, certificateMode ? QStringLiteral(" cert") : QString()));
    QMutexLocker locker(&lock_);
    connected_ = true;
}

void ScriptedConnection::Disconnect() {
    Record(QStringLiteral("Disconnect"));
    QMutexLocker locker(&lock_);
    connected_ = false;
    // The session id drops to 0 on disconnect, while TNServer keeps its own copy.
    sessionId_ = 0;
}

void ScriptedConnection::SetSessionID(qint64 sessionId) {
    Record(QStringLiteral("SetSessionID"));
    QMutexLocker locker(&lock_);
    sessionId_ = sessionId;
}

void ScriptedConnection::PrepareLogout() {
    Record(QStringLiteral("PrepareLogout"));
}

QString ScriptedConnection::ProcessJob(const QString& task, bool compress) {
    // Uncompressed jobs are recorded with a " plain" suffix so tests can tell the two kinds apart.
    Record(QStringLiteral("ProcessJob%1").arg(compress ? QString() : QStringLiteral(" plain")));
    {
        QMutexLocker locker(&lock_);
        tasks_ << task;
    }
    // A hook replaces the default answer and can still call DefaultAnswer for the tasks it does
    // not handle.
    return onProcessJob ? onProcessJob(task) : DefaultAnswer(task);
}

int ScriptedConnection::StartJob(const QString& task) {
    Record(QStringLiteral("StartJob"));
    Q_UNUSED(task);
    // Every started job gets id 1.
    return 1;
}

bool ScriptedConnection::CancelJob(int jobId) {
    Record(QStringLiteral("CancelJob %1").arg(jobId));
    return true;
}

QVariant ScriptedConnection::GetJobStatus(int jobId) {
    Record(QStringLiteral("GetJobStatus %1").arg(jobId));
    // By default the job reports one unit of work, already complete.
    return onGetJobStatus ? onGetJobStatus(jobId) : QVariant(StatusXml(1, 1));
}

QString ScriptedConnection::FetchJob(int jobId) {
    Record(QStringLiteral("FetchJob %1").arg(jobId));
    return onFetchJob ? onFetchJob(jobId) : QStringLiteral("<RESULT job=\"%1\"/>").arg(jobId);
}

QVariant ScriptedConnection::GetMetadata(const QString& providerName) {
    Record(QStringLiteral("GetMetadata %1").arg(providerName));
    return onGetMetadata ? onGetMetadata(providerName) : QVariant(QStringLiteral("<M/>"));
}

QString ScriptedConnection::DefaultAnswer(const QString& task) {
    const XmlNode root = XMLPr::LoadRootNode(task);
    const QString action = VarToStr(root.attribute(QStringLiteral("action")));
    if (root.nodeName() == QLatin1String("SESSIONPROVIDER")) {
        if (action == QLatin1String("check_sessions_count"))
            return QStringLiteral(
                       "<SESSIONPROVIDER session_already_exists=\"%1\" can_overwrite_session=\"%2\"/>")
                .arg(sessionExists ? 1 : 0)
                .arg(canOverwrite ? 1 : 0);
        if (action == QLatin1String("login"))
            return QStringLiteral("<SESSIONPROVIDER SESSION_ID=\"%1\"/>").arg(nextSessionId);
        if (action == QLatin1String("crtlogin"))
            return QStringLiteral("<SESSIONPROVIDER SESSION_ID=\"%1\" USER_NAME=\"cert user\"/>")
                .arg(nextSessionId);
        if (action == QLatin1String("logout"))
            return failLogout ? QStringLiteral("QUB-0042 logout refused")
                              : QStringLiteral("<SESSIONPROVIDER/>");
    }
    // Tasks with no scripted answer get a generic element carrying the task's root name.
    return QStringLiteral("<%1 answer=\"1\"/>").arg(root.nodeName());
}

QString ScriptedConnection::StatusXml(int workAmount, int completion, const QString& taskName) {
    return QStringLiteral("<JOB><status global_work_amount=\"%1\" global_completion_status=\"%2\" "
                          "global_task_name=\"%3\" local_work_amount=\"0\" local_completion_status=\"0\" "
                          "local_task_name=\"\"/></JOB>")
        .arg(workAmount)
        .arg(completion)
        .arg(taskName);
}

QStringList ScriptedConnection::Calls() const {
    QMutexLocker locker(&lock_);
    return calls_;
}

QStringList ScriptedConnection::Tasks() const {
    QMutexLocker locker(&lock_);
    return tasks_;
}

// Matches the action text anywhere in the task, so an inner element with the same action also
// counts.
QStringList ScriptedConnection::TasksWithAction(const QString& action) const {
    QStringList out;
    for (const QString& t : Tasks())
        if (t.contains(QStringLiteral("action=\"%1\"").arg(action)))
            out << t;
    return out;
}

qint64 ScriptedConnection::SessionId() const {
    QMutexLocker locker(&lock_);
    return sessionId_;
}

bool ScriptedConnection::Connected() const {
    QMutexLocker locker(&lock_);
    return connected_;
}

} // namespace qub::test
