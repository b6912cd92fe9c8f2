// Whole-program runs: the built updater copied into a sandboxed client folder
// beside the stand-in client, the reference server (or a scripted one) on a
// free port, and the result read from the client folder, the log, the
// client's record of its starts and the server's record of requests.
#include "e2e/ScriptedServer.h"
#include "support/TestSandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <zlib.h>

using qub::test::ScriptedServer;
using qub::test::TestSandbox;

namespace {

const char* const kDescription =
    "<RESOURCELIST CAPTION=\"Список ресурсов\"><RESOURCE>\r\n"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление клиентской части\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>\r\n"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"*.BPL\"/><ITEM PATH=\"*.DAT\"/><ITEM PATH=\"REPORTS\\*.*\"/></ITEM></RESOURCE>\r\n"
    "</RESOURCE></RESOURCELIST>";

// Files that belong to the installation but not to the compared components.
const QStringList kProgramFiles = {"Dravik.exe", "Dravik.exe.calls.log", "updater", "Qub2Clnt.ini"};

QString binDir() {
    return qEnvironmentVariable("QUB_BIN_DIR", QStringLiteral(QUB_BIN_DIR));
}

QByteArray pattern(int size, int seed) {
    QByteArray data(size, '\0');
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 16);
    }
    return data;
}

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

// relative name -> content of every file below folder, program files left out.
std::map<QString, QByteArray> snapshot(const QString& folder) {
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

std::vector<std::string> names(const std::map<QString, QByteArray>& files) {
    std::vector<std::string> out;
    for (const auto& [name, content] : files)
        out.push_back(name.toStdString());
    return out;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 90000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// A free loopback port with nobody listening on it.
int closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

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
    ~RefServer() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    bool started() const { return started_ && port_ > 0; }
    int port() const { return port_; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }

    // Every request recorded so far.
    QList<QJsonObject> records() const {
        QList<QJsonObject> out;
        for (const QByteArray& line : qub::test::readFile(record_).split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }
    // The tasks of the given action, in order.
    QList<QJsonObject> tasks(const QString& action) const {
        QList<QJsonObject> out;
        for (const QJsonObject& r : records())
            if (r.value("action").toString() == action)
                out.append(r);
        return out;
    }

private:
    QProcess process_;
    QString portFile_;
    QString record_;
    int port_ = 0;
    bool started_ = false;
};

QString taskAttribute(const QJsonObject& record, const QString& name) {
    const auto m =
        QRegularExpression(name + QStringLiteral("=\"([^\"]*)\"")).match(record.value("task").toString());
    return m.hasMatch() ? m.captured(1) : QString();
}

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

    // The client ini for a server at url; more lines go to [SERVER].
    void writeIni(const QString& url, const QString& more = QString()) {
        writeFile(
            client_ + "/Qub2Clnt.ini",
            QStringLiteral("[SERVER]\r\nServerMode=HTTP\r\n%2[HTTP]\r\nURL=%1\r\n").arg(url, more).toUtf8());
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
        // The updater releases its lock last; give it the moment to end.
        QThread::msleep(200);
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

TEST_F(E2E, ServerUpdateBringsTheClientFolderInLineAndRelaunchesTheClient) {
    writeFile(ref_ + "/changed.bpl", "new content of the library");
    writeFile(client_ + "/changed.bpl", "old");
    writeFile(ref_ + "/same.dat", "the same on both sides");
    writeFile(client_ + "/same.dat", "the same on both sides");
    writeFile(ref_ + "/Reports/new.txt", "Отчёт, новый");
    writeFile(client_ + "/gone.bpl", "no longer in the reference");
    writeFile(ref_ + "/big.dat", pattern(250000, 1));
    writeFile(ref_ + "/empty.dat", QByteArray());
    const QDateTime sameTime = QFileInfo(client_ + "/same.dat").lastModified();

    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    // One request at a time: the pieces arrive in their order.
    writeIni(server.url(), "RequestsInFlight=1\r\n");
    runAutomaticUpdate();

    const auto reference = snapshot(ref_);
    const auto result = snapshot(client_);
    EXPECT_EQ(names(result), names(reference));
    EXPECT_TRUE(result == reference);
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    EXPECT_EQ(QFileInfo(client_ + "/same.dat").lastModified(), sameTime);

    // Started once by the test, once by the updater: its switches less /UPDATEMODE, plus /AFTERUPDATE.
    EXPECT_EQ(calls(), (QStringList{"--start-updater=auto /NOSPLASH", relaunchLine()}));

    expectLogInOrder({"Updater is starting..", "Controller stopping...", "Update kind: 3",
                      "Update from server...", "Synchronize...", "Changed files: 5",
                      "Копируется файл: ", "Удаляется файл: ", "Starting Dravik.exe " + relaunchLine(),
                      "Updater finished", "Connection closing...", "Connection close: ok"});

    // The large file travels in pieces of at most 100000 bytes, the empty one in one request.
    QList<QString> bigOffsets;
    QList<QString> emptyOffsets;
    for (const QJsonObject& r : server.tasks("get_file")) {
        if (taskAttribute(r, "file_name") == "big.dat")
            bigOffsets.append(taskAttribute(r, "offset"));
        if (taskAttribute(r, "file_name") == "empty.dat")
            emptyOffsets.append(taskAttribute(r, "offset"));
        EXPECT_EQ(taskAttribute(r, "max_size"), "100000");
        EXPECT_NE(taskAttribute(r, "file_name"), "same.dat");
    }
    EXPECT_EQ(bigOffsets, (QList<QString>{"0", "100000", "200000"}));
    EXPECT_EQ(emptyOffsets, (QList<QString>{"0"}));
    // The updater's own component is never asked for.
    const QList<QJsonObject> compare = server.tasks("compare_files");
    ASSERT_EQ(compare.size(), 1);
    EXPECT_TRUE(compare[0].value("task").toString().contains("<RESOURCE NAME=\"CLIENT\"/>"));
    EXPECT_FALSE(compare[0].value("task").toString().contains("NAME=\"UPDATER\""));
}

TEST_F(E2E, FailedDownloadRollsEverythingBackAndStillRelaunchesTheClient) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/b.bpl", "new b");
    writeFile(client_ + "/b.bpl", "old b");
    writeFile(ref_ + "/Reports/c.txt", "new c");
    writeFile(client_ + "/gone.dat", "to be deleted");
    const auto before = snapshot(client_);

    RefServer server(box_, "ref",
                     refArgs({"--faults", R"([{"when":{"root":"CLIENTUPDATE","action":"get_file"},)"
                                          R"("kind":"error","skip":1,"times":1,"code":11,)"
                                          R"("message":"Файл временно недоступен"}])"}));
    ASSERT_TRUE(server.started());
    // One request at a time: nothing is asked for after the failing piece.
    writeIni(server.url(), "RequestsInFlight=1\r\n");
    runAutomaticUpdate();

    // Staged downloads may stay for reuse; every client file is as it was.
    auto after = snapshot(client_);
    for (auto it = after.begin(); it != after.end();)
        it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
    EXPECT_EQ(names(after), names(before));
    EXPECT_TRUE(after == before);
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    EXPECT_EQ(server.tasks("get_file").size(), 2);
    EXPECT_TRUE(
        logText().contains("Ошибка в процессе обновления. \n\rТекст ошибки: Файл временно недоступен"))
        << logText().toStdString();
    EXPECT_EQ(calls().value(1), relaunchLine());
    expectLogInOrder({"Changed files: 4", "Ошибка в процессе обновления.", "Starting Dravik.exe",
                      "Updater finished", "Connection close: ok"});
}

// What one run leaves behind: the client folder (staged files included), the
// log without time stamps and the client's process id, and the get_file
// requests the server received (file and offset, sorted).
struct RunOutcome {
    std::map<QString, QByteArray> files;
    QStringList log;
    QStringList requests;
};

class E2EInFlight : public E2E {
protected:
    void SetUp() override {
        E2E::SetUp();
        writeFile(ref_ + "/big.dat", pattern(350000, 7));
        writeFile(ref_ + "/b.bpl", pattern(230000, 8));
        writeFile(client_ + "/b.bpl", pattern(230000, 9));
        writeFile(ref_ + "/empty.dat", QByteArray());
        for (int i = 0; i < 6; ++i)
            writeFile(ref_ + QStringLiteral("/Reports/r%1.txt").arg(i), pattern(1000 + 3000 * i, 20 + i));
        writeFile(client_ + "/gone.dat", "to be deleted");
        pristine_ = box_.path("pristine");
        ASSERT_EQ(QProcess::execute("cp", {"-a", client_, pristine_}), 0);
    }

    RunOutcome run(int inFlight, const QString& faults, const QString& name) {
        QDir(client_).removeRecursively();
        EXPECT_EQ(QProcess::execute("cp", {"-a", pristine_, client_}), 0);
        QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + "/ClientUpdater/ClientLog/QubBoot.log");
        RefServer server(box_, name,
                         refArgs(faults.isEmpty() ? QStringList() : QStringList{"--faults", faults}));
        EXPECT_TRUE(server.started());
        writeIni(server.url(), QStringLiteral("RequestsInFlight=%1\r\n").arg(inFlight));
        runAutomaticUpdate();
        RunOutcome out;
        out.files = snapshot(client_);
        for (QString line : logLines())
            out.log.append(line.replace(QString::number(clientPid_), "<pid>"));
        for (const QJsonObject& r : server.tasks("get_file"))
            out.requests.append(taskAttribute(r, "file_name") + "@" + taskAttribute(r, "offset"));
        out.requests.sort();
        return out;
    }

    QString pristine_;
};

TEST_F(E2EInFlight, RequestsInFlightGiveTheOutcomeOfOneAtATime) {
    const RunOutcome one = run(1, QString(), "one");
    const RunOutcome four = run(4, QString(), "four");
    EXPECT_EQ(names(one.files), names(four.files));
    EXPECT_TRUE(one.files == four.files);
    EXPECT_EQ(one.log, four.log);
    EXPECT_EQ(one.requests, four.requests);
    // And the outcome is the reference's.
    auto reference = snapshot(ref_);
    EXPECT_TRUE(four.files == reference);
    EXPECT_TRUE(one.requests.contains("big.dat@300000"));
}

TEST_F(E2EInFlight, AFailingPieceInTheMiddleRollsBackAsOneAtATime) {
    // The second piece of b.bpl fails; with requests in flight, later pieces
    // were asked for already. The one after the failing piece is slow, so a
    // run that did not wait for its requests would end before its answer.
    const QString faults =
        R"([{"when":{"action":"get_file","attrs":{"file_name":"b.bpl","offset":"100000"}},)"
        R"("kind":"error","code":11,"message":"Файл временно недоступен"},)"
        R"({"when":{"action":"get_file","attrs":{"file_name":"b.bpl","offset":"200000"}},)"
        R"("kind":"delay","delay_ms":1500}])";
    const RunOutcome one = run(1, faults, "one-failing");
    const RunOutcome four = run(4, faults, "four-failing");
    EXPECT_EQ(names(one.files), names(four.files));
    EXPECT_TRUE(one.files == four.files);
    EXPECT_EQ(one.log, four.log);
    // Everything rolled back: the client files are those of before.
    auto before = snapshot(pristine_);
    auto after = four.files;
    for (auto it = after.begin(); it != after.end();)
        it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
    EXPECT_TRUE(after == before);
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    EXPECT_TRUE(four.log.join("\n").contains("Файл временно недоступен"));
    // Every request of the one-at-a-time run was made; the others are pieces
    // planned after the failing one, and the slow one had its answer before the run ended.
    for (const QString& r : one.requests)
        EXPECT_TRUE(four.requests.contains(r)) << r.toStdString();
    EXPECT_LE(four.requests.size(), one.requests.size() + 3);
    EXPECT_TRUE(four.requests.contains("b.bpl@200000"));
}

TEST_F(E2E, CompareAnsweredAsABackgroundJobIsPolledToItsEnd) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(
        box_, "ref",
        refArgs({"--faults", R"([{"when":{"action":"compare_files"},"kind":"job","polls":3}])"}));
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    runAutomaticUpdate();

    const QList<QJsonObject> compare = server.tasks("compare_files");
    ASSERT_EQ(compare.size(), 1);
    EXPECT_TRUE(compare[0].value("answer").toString().startsWith("job started:"));
    int polls = 0;
    for (const QJsonObject& r : server.records())
        polls += r.value("method").toString() == "job_get_status" ? 1 : 0;
    EXPECT_GE(polls, 1);
    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a");
    EXPECT_EQ(calls().value(1), relaunchLine());
}

TEST_F(E2E, SeparateUpdateServerTakesTheRunsRequests) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer updateServer(box_, "update", refArgs());
    ASSERT_TRUE(updateServer.started());
    // The main server has no reference folder: only the update server can answer.
    const QString ini = QStringLiteral("[HTTP]\r\nURL=%1\r\n").arg(updateServer.url());
    RefServer mainServer(box_, "main",
                         {"--description", descriptionFile_, "--attr", "update_server_ini=" + ini});
    ASSERT_TRUE(mainServer.started());
    writeIni(mainServer.url());
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a");
    EXPECT_EQ(mainServer.tasks("compare_files").size(), 0);
    EXPECT_EQ(mainServer.tasks("get_file").size(), 0);
    EXPECT_EQ(updateServer.tasks("compare_files").size(), 1);
    EXPECT_EQ(updateServer.tasks("get_file").size(), 1);
    EXPECT_EQ(updateServer.tasks("login").size(), 1);
    EXPECT_EQ(updateServer.tasks("logout").size(), 1);
    expectLogInOrder({"Update from server...", "Switching to update server..", "Open connection...",
                      "Synchronize...", "Switching back to main server..", "Starting Dravik.exe",
                      "Updater finished"});
}

TEST_F(E2E, UpdateServerFromTheUpdaterParamsWinsOverTheAttribute) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer updateServer(box_, "update", refArgs());
    ASSERT_TRUE(updateServer.started());
    const QString unreachable = QStringLiteral("[HTTP]\r\nURL=http://127.0.0.1:%1/\r\n").arg(closedPort());
    const QString params =
        QStringLiteral("<PARAMS><ini>[HTTP]\nURL=%1\n</ini></PARAMS>").arg(updateServer.url());
    RefServer mainServer(box_, "main",
                         {"--description", descriptionFile_, "--attr", "update_server_ini=" + unreachable,
                          "--updater-params", params});
    ASSERT_TRUE(mainServer.started());
    writeIni(mainServer.url());
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a") << logText().toStdString();
    EXPECT_EQ(updateServer.tasks("get_file").size(), 1);
}

TEST_F(E2E, UnreachableServerWithoutDisplayEndsWithoutTouchingFiles) {
    writeFile(client_ + "/a.bpl", "old a");
    const auto before = snapshot(client_);
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort()));
    runAutomaticUpdate(false);

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_EQ(calls().size(), 1); // the settings window would follow: the client is not relaunched
    expectLogInOrder({"Updater is starting..", "Не удалось подключиться к серверу приложения.",
                      "Settings window not shown (no display)", "Updater finished", "Connection close: ok"});
    EXPECT_FALSE(logText().contains("Controller stopping..."));
}

TEST_F(E2E, WithoutUpdateModeOrIniFileNothingRunsHeadless) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());

    // No ini file: the start-up fails with the system's error.
    QProcess updater;
    updater.setWorkingDirectory(client_);
    updater.start(client_ + "/updater", {});
    ASSERT_TRUE(updater.waitForFinished(60000));
    EXPECT_NE(updater.exitCode(), 0);
    EXPECT_TRUE(logText().contains("ENError: Не найден файл параметров \"")) << logText().toStdString();

    // Without /UPDATEMODE the settings window would be shown: nothing is updated.
    writeIni(server.url());
    updater.start(client_ + "/updater", {});
    ASSERT_TRUE(updater.waitForFinished(60000));
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "old a");
    EXPECT_EQ(server.tasks("get_resource_description").size(), 1);
    EXPECT_EQ(server.tasks("compare_files").size(), 0);
    expectLogInOrder({"Settings window not shown (no display): started without /UPDATEMODE",
                      "Updater finished", "Connection close: ok"});
    EXPECT_FALSE(QFile::exists(client_ + "/Dravik.exe.calls.log"));
}

TEST_F(E2E, ShareUpdateChosenByTheServersDefaultKind) {
    const QString share = box_.path("share");
    writeFile(share + "/korvel.dll", "library");
    writeFile(share + "/a.bpl", "from the share");
    writeFile(share + "/Reports/r.txt", "report from the share");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "not in the share");
    RefServer server(
        box_, "ref",
        refArgs({"--attr", "client_update_type_default=1", "--attr", "client_share_folder=" + share}));
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "from the share");
    EXPECT_EQ(qub::test::readFile(client_ + "/Reports/r.txt"), "report from the share");
    EXPECT_FALSE(QFile::exists(client_ + "/gone.dat"));
    EXPECT_EQ(server.tasks("compare_files").size(), 0);
    expectLogInOrder({"Update kind: 1", "Копируется файл: a.bpl", "Starting Dravik.exe", "Updater finished"});
    EXPECT_EQ(calls().value(1), relaunchLine());
}

// The description the scripted server publishes, as an attribute value.
QString scriptedDescription() {
    QString description = QString::fromUtf8(kDescription).toHtmlEscaped();
    description.replace("\r\n", " ");
    return "<CLIENTUPDATE client_resource_description=\"" + description + "\"/>";
}

TEST_F(E2E, PieceDisagreeingWithItsPartSizeFailsTheRun) {
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "would be deleted");
    const auto before = snapshot(client_);
    ScriptedServer server;
    server.answer("get_resource_description", scriptedDescription());
    server.answer("compare_files", "<CLIENTUPDATE><FILES><FILE action=\"delete\" NAME=\"gone.dat\"/>"
                                   "<FILE action=\"copy\" NAME=\"a.bpl\"/></FILES></CLIENTUPDATE>");
    // Three bytes announced as five.
    server.answer("get_file", "<CLIENTUPDATE part_size=\"5\" finished=\"1\" time=\"2024-01-02T03:04:06.000\">"
                              "<FILE>bmV3</FILE></CLIENTUPDATE>");
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    runAutomaticUpdate();

    auto after = snapshot(client_);
    after.erase("a.bpl.~new");
    EXPECT_TRUE(after == before);
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    EXPECT_TRUE(logText().contains("Текст ошибки: Assertion failure (ClientUpdateUtils, line 594)"))
        << logText().toStdString();
    EXPECT_EQ(calls().value(1), relaunchLine());
}

TEST_F(E2E, StagedCopyReusedLibraryKeptAsideAndUnknownActionsCounted) {
    // A staged copy left by an earlier run whose checksum the server confirms.
    const QByteArray staged = "staged earlier";
    const quint32 crc =
        quint32(crc32(0, reinterpret_cast<const Bytef*>(staged.constData()), uInt(staged.size())));
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/a.bpl.~new", staged);
    writeFile(client_ + "/korvel.dll", "library in use");
    ScriptedServer server;
    server.answer("get_resource_description", scriptedDescription());
    server.answer("compare_files", QStringLiteral("<CLIENTUPDATE><FILES>"
                                                  "<FILE action=\"update\" NAME=\"x.bpl\"/>"
                                                  "<FILE action=\"copy\" NAME=\"a.bpl\" CRC=\"%1\"/>"
                                                  "<FILE action=\"copy\" NAME=\"\\KORVEL.DLL\"/>"
                                                  "</FILES></CLIENTUPDATE>")
                                       .arg(crc));
    server.answer("get_file", "<CLIENTUPDATE part_size=\"3\" finished=\"1\" time=\"2024-01-02T03:04:05.000\">"
                              "<FILE>bmV3</FILE></CLIENTUPDATE>");
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), staged) << logText().toStdString();
    EXPECT_EQ(qub::test::readFile(client_ + "/korvel.dll"), "library in use");
    EXPECT_EQ(qub::test::readFile(client_ + "/_KORVEL.DLL"), "new");
    // DOS time: odd seconds go down to the even second below.
    EXPECT_EQ(QFileInfo(client_ + "/_KORVEL.DLL").lastModified(),
              QDateTime(QDate(2024, 1, 2), QTime(3, 4, 4)));
    EXPECT_EQ(server.actions().count("get_file"), 1);
    EXPECT_FALSE(QFile::exists(client_ + "/x.bpl"));
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    expectLogInOrder({"Changed files: 3", "Starting Dravik.exe", "Updater finished"});
}

TEST_F(E2E, ServerNameReachingOutsideTheClientFolderIsRefusedWithNothingChanged) {
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "would be deleted");
    const auto before = snapshot(client_);

    ScriptedServer server;
    server.answer("get_resource_description", scriptedDescription());
    server.answer("compare_files", "<CLIENTUPDATE><FILES>"
                                   "<FILE action=\"delete\" NAME=\"gone.dat\"/>"
                                   "<FILE action=\"copy\" NAME=\"a.bpl\"/>"
                                   "<FILE action=\"copy\" NAME=\"..\\evil.bpl\"/>"
                                   "</FILES></CLIENTUPDATE>");
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    runAutomaticUpdate();

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_FALSE(QFile::exists(box_.root() + "/evil.bpl"));
    EXPECT_FALSE(server.actions().contains("get_file"));
    EXPECT_TRUE(logText().contains("..\\evil.bpl")) << logText().toStdString();
    expectLogInOrder(
        {"Changed files: 3", "Ошибка в процессе обновления.", "Starting Dravik.exe", "Updater finished"});
    EXPECT_EQ(calls().value(1), relaunchLine());
}

TEST_F(E2E, ServerNameLeadingThroughALinkOutsideTheClientFolderIsRefused) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/Reports/r.txt", "report");
    const QString outside = box_.path("outside");
    QDir().mkpath(outside);
    ASSERT_TRUE(QFile::link(outside, client_ + "/Reports"));
    const auto before = snapshot(client_);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    runAutomaticUpdate();

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(QDir(outside).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_EQ(server.tasks("get_file").size(), 0);
    expectLogInOrder(
        {"Changed files: 2", "Ошибка в процессе обновления.", "Starting Dravik.exe", "Updater finished"});
}

} // namespace
