#pragma once
// Shared pieces of the session tests: a session over a scripted connection,
// recorded job pauses, an independent MD5 from Python, and waiting for the
// main thread's queue.
#include "ScriptedConnection.h"
#include "common/NXMLUtils.h"
#include "common/Variants.h"
#include "server/errors/TestUiHost.h"
#include "server/session/NServerJobs.h"
#include "server/session/NServerMain.h"
#include "support/TestSandbox.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

namespace qub::test {

// Pumps the main thread's events until pred holds (false when it never does).
inline bool WaitUntil(const std::function<bool()>& pred, int limitMs = 30000) {
    QDeadlineTimer deadline(limitMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// The MD5 of bytes computed by Python's hashlib, upper-case hexadecimal.
inline QString PythonMd5(const QByteArray& bytes) {
    QProcess p;
    p.start(QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral(
                 "import hashlib,sys; print(hashlib.md5(sys.stdin.buffer.read()).hexdigest().upper())")});
    p.waitForStarted();
    p.write(bytes);
    p.closeWriteChannel();
    p.waitForFinished();
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn = std::make_shared<ScriptedConnection>();
        server = std::make_unique<TNServer>();
        server->Init(conn);
        previousPause = SetServerJobPauseFunction([this](int ms) {
            QMutexLocker locker(&pauseLock);
            pauses << ms;
        });
    }
    void TearDown() override {
        server.reset();
        SetServerJobPauseFunction(previousPause);
    }
    QList<int> Pauses() {
        QMutexLocker locker(&pauseLock);
        return pauses;
    }

    TestSandbox sandbox;
    ScopedTestUiHost ui;
    std::shared_ptr<ScriptedConnection> conn;
    std::unique_ptr<TNServer> server;
    QMutex pauseLock;
    QList<int> pauses;
    ServerJobPauseFunction previousPause;
};

} // namespace qub::test
