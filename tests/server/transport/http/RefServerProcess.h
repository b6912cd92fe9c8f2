#pragma once
// Starts the reference server (build/bin/refserver) on a free port for one
// test, reads what it recorded, and stops it at the end.
#include "support/TestSandbox.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace qub::test {

class RefServerProcess {
public:
    // Starts refserver with extra arguments; its files go below workDir.
    // Fails the current test (ADD_FAILURE) when it does not come up.
    RefServerProcess(const QString& workDir, const QStringList& args = {});
    ~RefServerProcess();
    RefServerProcess(const RefServerProcess&) = delete;
    RefServerProcess& operator=(const RefServerProcess&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    // http://127.0.0.1:<port><path>
    QString url(const QString& path = QStringLiteral("/")) const;
    // Every request recorded so far, in arrival order.
    QList<QJsonObject> records() const;
    // Replaces the fault rules (a JSON array text); true when accepted.
    bool setFaults(const QString& json) const;
    // The folder where raw request bodies are saved (<seq>.bin).
    QString bodiesDir() const { return workDir_ + QStringLiteral("/bodies"); }

private:
    QString workDir_;
    QProcess process_;
    int port_ = -1;
};

// Runs python3 with a script and stdin; answers its stdout (exit code in *ok).
QByteArray runPython(const QString& script, const QByteArray& input, bool* ok = nullptr);

} // namespace qub::test
