#pragma once
// What the whole-program tests share: the built updater copied into a
// sandboxed client folder beside the stand-in client, the reference server
// on a free port, and readers of the client folder, the log, the client's
// record of its starts and the server's record of requests.
#include "support/TestSandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace qub::e2e {

using qub::test::TestSandbox;

inline const char* const kDescription =
    "<RESOURCELIST CAPTION=\"Список ресурсов\"><RESOURCE>\r\n"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление клиентской части\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>\r\n"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"*.BPL\"/><ITEM PATH=\"*.DAT\"/><ITEM PATH=\"REPORTS\\*.*\"/></ITEM></RESOURCE>\r\n"
    "</RESOURCE></RESOURCELIST>";

// Files that belong to the installation but not to the compared components.
inline const QStringList kProgramFiles = {"Dravik.exe", "Dravik.exe.calls.log", "updater", "Qub2Clnt.ini",
                                          "Korvel.dll"};

inline QString binDir() {
    return qEnvironmentVariable("QUB_BIN_DIR", QStringLiteral(QUB_BIN_DIR));
}

inline QByteArray pattern(int size, int seed) {
    QByteArray data(size, '\0');
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 16);
    }
    return data;
}

inline void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

// relative name -> content of every file below folder, program files left out.
inline std::map<QString, QByteArray> snapshot(const QString& folder) {
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (!kProgramFiles.contains(relative))
            files[relative] = qub::test::readFile(path);
    }
    return files;
}

inline std::vector<std::string> names(const std::map<QString, QByteArray>& files) {
    std::vector<std::string> out;
    for (const auto& [name, content] : files)
        out.push_back(name.toStdString());
    return out;
}

// How a folder's files differ from the expected ones, one line per name, for failure messages.
inline std::string differences(const std::map<QString, QByteArray>& got, const std::map<QString, QByteArray>& want) {
    std::string out;
    for (const auto& [name, content] : want) {
        const auto it = got.find(name);
        if (it == got.end())
            out += name.toStdString() + ": missing\n";
        else if (it->second != content)
            out += QStringLiteral("%1: %2 bytes of other content (expected %3 bytes)\n")
                       .arg(name)
                       .arg(it->second.size())
                       .arg(content.size())
                       .toStdString();
    }
    for (const auto& [name, content] : got)
        if (!want.count(name))
            out += QStringLiteral("%1: not expected (%2 bytes: \"%3\")\n")
                       .arg(name)
                       .arg(content.size())
                       .arg(QString::fromUtf8(content.left(40).toPercentEncoding(" ")))
                       .toStdString();
    return out;
}

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 90000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

using qub::test::closedPort;

// The reference server as a child process on a free port.
class RefServer {
public:
    RefServer(const TestSandbox& box, const QString& name, const QStringList& args) {
        portFile_ = box.path(name + ".port");
        record_ = box.path(name + ".jsonl");
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(binDir() + "/refserver",
                       QStringList{"--port-file", portFile_, "--record", record_} + args);
        started_ =
            process_.waitForStarted(10000) && waitFor([&] { return QFileInfo(portFile_).size() > 0; }, 20000);
        if (started_)
            port_ = qub::test::readFile(portFile_).trimmed().toInt();
    }
    ~RefServer() { stop(); }
    // Ends the server; its port refuses connections from then on.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    bool started() const { return started_ && port_ > 0; }
    int port() const { return port_; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }

    // Every request recorded so far.
    // The requests as the server received them, a batch as one.
    QList<QJsonObject> rawRecords() const {
        QList<QJsonObject> out;
        for (const QByteArray& line : qub::test::readFile(record_).split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }
    // The requests the server carried out, each sub-task of a batch that it
    // carried out in place of the batch: a record of its own with the batch's
    // fields, its root, action and task text, and "batch" holding the batch's
    // sequence number (a refused batch carried out none).
    QList<QJsonObject> records() const {
        QList<QJsonObject> out;
        static const QRegularExpression sub(QStringLiteral("<([A-Za-z_]+)((?: [^>]*?)?)/?>"));
        for (const QJsonObject& r : rawRecords()) {
            if (r.value("root").toString() != "TASK") {
                out.append(r);
                continue;
            }
            const QString task = r.value("task").toString();
            const qsizetype open = task.indexOf('>');
            qsizetype carried = r.value("sub_tasks").toArray().size();
            for (auto it = sub.globalMatch(task, open + 1); it.hasNext() && carried > 0;) {
                const auto m = it.next();
                if (m.captured(1) == "ignore_exception")
                    continue;
                QJsonObject part = r;
                part["batch"] = r.value("seq");
                part["root"] = m.captured(1);
                static const QRegularExpression action(QStringLiteral("action=\"([^\"]*)\""));
                const auto a = action.match(m.captured(2));
                part["action"] = a.hasMatch() ? a.captured(1) : QString();
                part["task"] = m.captured(0);
                out.append(part);
                --carried;
            }
        }
        return out;
    }
    // How many recorded requests have value in field.
    int count(const QString& field, const QString& value) const {
        int n = 0;
        for (const QJsonObject& r : records())
            n += r.value(field).toString() == value ? 1 : 0;
        return n;
    }
    // The tasks of the given action, in order.
    QList<QJsonObject> tasks(const QString& action) const {
        QList<QJsonObject> out;
        for (const QJsonObject& r : records())
            if (r.value("action").toString() == action)
                out.append(r);
        return out;
    }

    // The names of the requests hold rules hold now ("held") and of every one
    // they stopped so far ("arrived"), in the order they arrived.
    QStringList held(const char* which = "held") const {
        QStringList out;
        for (const QJsonValue& v : QJsonDocument::fromJson(control("GET", "/__control/held")).object().value(which).toArray())
            out << v.toString();
        return out;
    }
    // Lets the held requests of that name go on (all of them for an empty name); answers how many.
    int release(const QString& name = QString()) const {
        return control("POST", "/__control/release" +
                                   (name.isEmpty() ? QByteArray() : "?name=" + QUrl::toPercentEncoding(name)))
            .toInt();
    }

private:
    // One control request over a connection of its own; the body of the answer.
    QByteArray control(const QByteArray& method, const QByteArray& path) const {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port_));
        if (!socket.waitForConnected(30000))
            return QByteArray();
        socket.write(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                           "Connection: close\r\n\r\n");
        QByteArray answer;
        while (socket.waitForReadyRead(30000) || socket.bytesAvailable() > 0)
            answer += socket.readAll();
        answer += socket.readAll();
        const qsizetype body = answer.indexOf("\r\n\r\n");
        return body < 0 ? QByteArray() : answer.mid(body + 4);
    }

    QProcess process_;
    QString portFile_;
    QString record_;
    int port_ = 0;
    bool started_ = false;
};

inline QString taskAttribute(const QJsonObject& record, const QString& name) {
    const auto m =
        QRegularExpression(name + QStringLiteral("=\"([^\"]*)\"")).match(record.value("task").toString());
    return m.hasMatch() ? m.captured(1) : QString();
}

// A small disk of its own for the client folder: a tmpfs holding the
// programs and little more. Unmounted with the object.
class SmallDisk {
public:
    SmallDisk(const QString& folder, qint64 bytes) : folder_(folder) {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number((bytes + 4095) / 4096 * 4) + "k,mode=0755";
        mounted_ =
            ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0;
        if (!mounted_)
            reason_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const QString& reason() const { return reason_; }
    qint64 free() const {
        struct statvfs vfs {};
        return ::statvfs(QFile::encodeName(folder_).constData(), &vfs) == 0
                   ? qint64(vfs.f_bavail) * qint64(vfs.f_frsize)
                   : -1;
    }

private:
    QString folder_;
    QString reason_;
    bool mounted_ = false;
};

// A client installation in a sandbox: the stand-in client and the updater side by side.
class E2E : public ::testing::Test {
protected:
    void SetUp() override {
        ref_ = box_.path("reference");
        client_ = box_.path("client");
        QDir().mkpath(ref_);
        QDir().mkpath(client_);
        descriptionFile_ = box_.writeFile("resources.xml", QByteArray(kDescription));
        for (const QString& program : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")}) {
            ASSERT_TRUE(QFile::copy(binDir() + "/" + program, client_ + "/" + program))
                << "missing " << (binDir() + "/" + program).toStdString();
        }
    }

    QStringList refArgs(const QStringList& more = {}) const {
        return QStringList{"--reference", ref_, "--description", descriptionFile_, "--delete-extra"} + more;
    }

    // commonLines: further lines of the [COMMON] section (e.g. "RequestsInFlight=1\r\n").
    void writeIni(const QString& url, const QString& commonLines = QString()) {
        const QString common = commonLines.isEmpty() ? QString() : QStringLiteral("[COMMON]\r\n") + commonLines;
        writeFile(client_ + "/Qub2Clnt.ini",
                  (common + QStringLiteral("[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=%1\r\n").arg(url))
                      .toUtf8());
    }

    // Starts the client, which starts the updater for an automatic run and ends;
    // waits for the updater to end its session and, when expected, for the relaunch.
    void runAutomaticUpdate(bool expectRelaunch = true) {
        QProcess client;
        client.setWorkingDirectory(client_);
        client.setProcessChannelMode(QProcess::ForwardedChannels);
        client.start(client_ + "/Dravik.exe", {"--start-updater=auto", "/NOSPLASH"});
        ASSERT_TRUE(client.waitForStarted(10000));
        clientPid_ = client.processId();
        ASSERT_TRUE(client.waitForFinished(30000));
        ASSERT_EQ(client.exitCode(), 0);
        ASSERT_TRUE(waitFor([&] { return logLines().contains("Connection close: ok"); }))
            << logText().toStdString();
        if (expectRelaunch) {
            ASSERT_TRUE(waitFor([&] { return calls().size() >= 2; })) << logText().toStdString();
        }
        // The updater releases its lock last: the next run must not meet it.
        ASSERT_TRUE(waitForProgramsToEnd());
    }

    // Waits until no program of the client folder runs any more (the updater,
    // the client it started again), so that the next run meets neither of
    // them holding its lock.
    bool waitForProgramsToEnd(int timeoutMs = 60000) const {
        const QString folder = QFileInfo(client_).canonicalFilePath() + "/";
        return waitFor(
            [&] {
                for (const QFileInfo& entry : QDir("/proc").entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                    bool number = false;
                    entry.fileName().toLongLong(&number);
                    // A process that has ended (a zombie too) has no program any more.
                    if (number && QFile::symLinkTarget(entry.filePath() + "/exe").startsWith(folder))
                        return false;
                }
                return true;
            },
            timeoutMs);
    }

    QString logText() const {
        return QString::fromUtf8(qub::test::readFile(qEnvironmentVariable("XDG_DATA_HOME") +
                                                     "/ClientUpdater/ClientLog/QubBoot.log"));
    }
    // The log's lines without their time stamps.
    QStringList logLines() const {
        QStringList lines;
        for (const QString& line : logText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            lines.append(line.mid(20));
        return lines;
    }
    // The command lines the client was started with, one per start.
    QStringList calls() const {
        return QString::fromUtf8(qub::test::readFile(client_ + "/Dravik.exe.calls.log"))
            .split('\n', Qt::SkipEmptyParts);
    }
    QString relaunchLine() const {
        return QStringLiteral("/NOSPLASH /ROOTPROCESS:%1 /AFTERUPDATE").arg(clientPid_);
    }
    // Forgets the log and the client's record of its starts, so that a
    // further run in the same test is waited for on its own.
    void forgetEarlierRuns() {
        QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + "/ClientUpdater/ClientLog/QubBoot.log");
        QFile::remove(client_ + "/Dravik.exe.calls.log");
    }
    bool stagedFilesLeft(const char* suffix) const {
        QDirIterator it(client_, {QStringLiteral("*") + suffix}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext();
    }

    // Each expected line appears in the log after the one before it.
    void expectLogInOrder(const QStringList& expected) const {
        const QStringList lines = logLines();
        qsizetype at = 0;
        for (const QString& want : expected) {
            qsizetype found = -1;
            for (qsizetype i = at; i < lines.size() && found < 0; ++i)
                if (lines[i].contains(want))
                    found = i;
            ASSERT_GE(found, 0) << "missing or out of order: " << want.toStdString() << "\n"
                                << logText().toStdString();
            at = found + 1;
        }
    }

    TestSandbox box_;
    QString ref_;
    QString client_;
    QString descriptionFile_;
    qint64 clientPid_ = 0;
};

} // namespace qub::e2e
