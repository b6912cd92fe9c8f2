#pragma once
// A transport for session tests: answers every request from the test's
// script (by default a small application server that knows logins, logouts
// and background jobs) and records what the session sent. Safe for
// concurrent calls, as real transports are.
#include "server/session/NServerIntf.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QStringList>
#include <functional>

namespace qub::test {

class ScriptedConnection : public INServerConnection {
public:
    ScriptedConnection();

    QString GetConnectionMode() override { return mode; }
    void Connect(const QString& userName, bool certificateMode) override;
    void Disconnect() override;
    void SetSessionID(qint64 sessionId) override;
    void PrepareLogout() override;
    QString ProcessJob(const QString& task, bool compress) override;
    int StartJob(const QString& task) override;
    bool CancelJob(int jobId) override;
    QVariant GetJobStatus(int jobId) override;
    QString FetchJob(int jobId) override;
    QVariant GetMetadata(const QString& providerName) override;

    // Scripted answers; each default answers as the built-in server does.
    std::function<QString(const QString& task)> onProcessJob;
    std::function<QVariant(int jobId)> onGetJobStatus;
    std::function<QString(int jobId)> onFetchJob;
    std::function<QVariant(const QString& provider)> onGetMetadata;

    // The built-in server's answer to a task (root/action based).
    QString DefaultAnswer(const QString& task);
    // A status document of the built-in form.
    static QString StatusXml(int workAmount, int completion,
                             const QString& taskName = QStringLiteral("работа"));

    // What the session sent, in order ("Connect nobody", "ProcessJob <task>", "GetJobStatus 42", ...).
    QStringList Calls() const;
    // The task texts of ProcessJob calls, in order.
    QStringList Tasks() const;
    // Tasks whose root has the given action.
    QStringList TasksWithAction(const QString& action) const;
    qint64 SessionId() const;
    bool Connected() const;

    QString mode = QStringLiteral("HTTP");
    qint64 nextSessionId = 4294967301LL; // above 2^32
    bool sessionExists = false;
    bool canOverwrite = true;
    bool failLogout = false;

private:
    void Record(const QString& call);

    mutable QMutex lock_;
    QStringList calls_;
    QStringList tasks_;
    qint64 sessionId_ = 0;
    bool connected_ = false;
};

} // namespace qub::test
