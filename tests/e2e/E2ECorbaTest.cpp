// Whole-program runs over CORBA: the built updater with Korvel.dll beside it,
// the reference server's CORBA side on a free port, real IIOP (and TLS) on
// loopback; the result read from the client folder, the log, the client's
// record of its starts and the server's record of requests.
#include "support/TestSandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

using qub::test::readFile;
using qub::test::TestSandbox;

namespace {

const char* const kDescription =
    "<RESOURCELIST><RESOURCE>\r\n"
    "<RESOURCE NAME=\"UPDATER\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>\r\n"
    "<RESOURCE NAME=\"CLIENT\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"*.BPL\"/><ITEM PATH=\"REPORTS\\*.*\"/>"
    "</ITEM></RESOURCE>\r\n</RESOURCE></RESOURCELIST>";

const QStringList kProgramFiles = {"Dravik.exe", "Dravik.exe.calls.log", "updater", "Qub2Clnt.ini",
                                   "Korvel.dll"};

QString binDir() {
    return qEnvironmentVariable("QUB_BIN_DIR", QStringLiteral(QUB_BIN_DIR));
}

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

std::map<QString, QByteArray> snapshot(const QString& folder) {
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (!kProgramFiles.contains(relative))
            files[relative] = readFile(path);
    }
    return files;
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

int closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The reference server with its CORBA side on a free port.
class CorbaRefServer {
public:
    CorbaRefServer(const TestSandbox& box, const QStringList& args, const QString& name = "ref") {
        const QString portFile = box.path(name + ".http.port");
        const QString corbaPortFile = box.path(name + ".corba.port");
        record_ = box.path(name + ".jsonl");
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(binDir() + "/refserver",
                       QStringList{"--port-file", portFile, "--corba-port", "0", "--corba-port-file",
                                   corbaPortFile, "--record", record_} +
                           args);
        if (process_.waitForStarted(10000) &&
            waitFor([&] { return QFileInfo(portFile).size() > 0; }, 20000)) {
            port_ = readFile(corbaPortFile).trimmed().toInt();
            httpPort_ = readFile(portFile).trimmed().toInt();
        }
    }
    ~CorbaRefServer() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
    }
    int port() const { return port_; }
    int httpPort() const { return httpPort_; }
    QList<QJsonObject> records() const {
        QList<QJsonObject> out;
        for (const QByteArray& line : readFile(record_).split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }
    int count(const QString& field, const QString& value) const {
        int n = 0;
        for (const QJsonObject& r : records())
            n += r.value(field).toString() == value ? 1 : 0;
        return n;
    }

private:
    QProcess process_;
    QString record_;
    int port_ = 0;
    int httpPort_ = 0;
};

class E2ECorba : public ::testing::Test {
protected:
    void SetUp() override {
        ref_ = box_.path("reference");
        client_ = box_.path("client");
        QDir().mkpath(ref_);
        QDir().mkpath(client_);
        description_ = box_.writeFile("resources.xml", kDescription);
        for (const char* program : {"Dravik.exe", "updater", "Korvel.dll"})
            ASSERT_TRUE(QFile::copy(binDir() + "/" + program, client_ + "/" + program)) << program;
    }
    QStringList refArgs(const QStringList& more = {}) const {
        return QStringList{"--reference", ref_, "--description", description_, "--delete-extra"} + more;
    }
    void writeIni(const QString& corbaSection) {
        writeFile(client_ + "/Qub2Clnt.ini",
                  ("[SERVER]\r\nServerMode=CORBA\r\n[CORBA]\r\n" + corbaSection).toUtf8());
    }
    void runAutomaticUpdate(bool expectRelaunch = true) {
        QProcess client;
        client.setWorkingDirectory(client_);
        client.setProcessChannelMode(QProcess::ForwardedChannels);
        client.start(client_ + "/Dravik.exe", {"--start-updater=auto"});
        ASSERT_TRUE(client.waitForStarted(10000));
        clientPid_ = client.processId();
        ASSERT_TRUE(client.waitForFinished(30000));
        ASSERT_TRUE(waitFor([&] { return logText().contains("Connection close: ok"); }))
            << logText().toStdString();
        if (expectRelaunch) {
            ASSERT_TRUE(waitFor([&] { return calls().size() >= 2; })) << logText().toStdString();
        }
        // The updater releases its lock and removes its library copy last.
        ASSERT_TRUE(waitFor([&] { return !QFile::exists(libraryCopy()); }, 10000));
    }
    QString logText() const {
        return QString::fromUtf8(
            readFile(qEnvironmentVariable("XDG_DATA_HOME") + "/ClientUpdater/ClientLog/QubBoot.log"));
    }
    QStringList calls() const {
        return QString::fromUtf8(readFile(client_ + "/Dravik.exe.calls.log")).split('\n', Qt::SkipEmptyParts);
    }
    QString relaunchLine() const { return QStringLiteral("/ROOTPROCESS:%1 /AFTERUPDATE").arg(clientPid_); }
    QString libraryCopy() const {
        return qEnvironmentVariable("TMPDIR") + QStringLiteral("/qub-%1/korvel.dll.!!!").arg(getuid());
    }
    void prepareChanges() {
        writeFile(ref_ + "/changed.bpl", "new content of the library");
        writeFile(client_ + "/changed.bpl", "old");
        writeFile(ref_ + "/Reports/new.txt", "Отчёт, новый");
        writeFile(client_ + "/gone.bpl", "no longer in the reference");
        writeFile(ref_ + "/big.bpl", QByteArray(250000, 'z'));
    }
    void expectClientEqualsReference() {
        EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
        EXPECT_EQ(calls().value(1), relaunchLine());
    }

    TestSandbox box_;
    QString ref_;
    QString client_;
    QString description_;
    qint64 clientPid_ = 0;
};

TEST_F(E2ECorba, ServerUpdateOverIiopRelaunchesTheClientAndRemovesTheLibraryCopy) {
    prepareChanges();
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.port(), 0);
    writeIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
    runAutomaticUpdate();

    expectClientEqualsReference();
    EXPECT_FALSE(logText().contains("Ошибка")) << logText().toStdString();
    // Every request came over CORBA, with the low 32 bits of the session id after the login.
    const QList<QJsonObject> records = server.records();
    ASSERT_FALSE(records.isEmpty());
    for (const QJsonObject& r : records)
        EXPECT_EQ(r.value("transport").toString(), "corba");
    EXPECT_EQ(server.count("action", "compare_files"), 1);
    EXPECT_EQ(server.count("action", "get_file"), 5); // three pieces of big.bpl, one per other file
    EXPECT_EQ(records.last().value("action").toString(), "logout");
    EXPECT_EQ(records.last().value("sessionid").toString(), "705032705");
}

TEST_F(E2ECorba, CompareAnsweredAsABackgroundJobIsPolledToItsEnd) {
    prepareChanges();
    CorbaRefServer server(
        box_, refArgs({"--faults", R"([{"when":{"action":"compare_files"},"kind":"job","polls":3}])"}));
    ASSERT_GT(server.port(), 0);
    writeIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
    runAutomaticUpdate();

    expectClientEqualsReference();
    EXPECT_GE(server.count("method", "job_get_status"), 1);
    EXPECT_EQ(server.count("method", "job_fetch"), 1);
}

TEST_F(E2ECorba, ServerErrorIsLoggedWithItsTextAndNothingChanges) {
    prepareChanges();
    const auto before = snapshot(client_);
    CorbaRefServer server(
        box_, refArgs({"--faults", R"([{"when":{"action":"compare_files"},"kind":"error",)"
                                   R"("code":21,"message":"Сверка файлов временно недоступна"}])"}));
    ASSERT_GT(server.port(), 0);
    writeIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
    runAutomaticUpdate();

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(logText().contains(
        "Ошибка в процессе обновления. \n\rТекст ошибки: Сверка файлов временно недоступна"))
        << logText().toStdString();
    EXPECT_EQ(calls().value(1), relaunchLine());
}

TEST_F(E2ECorba, ServerDownIsAClearErrorAndNothingChanges) {
    prepareChanges();
    const auto before = snapshot(client_);
    writeIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(closedPort()));
    runAutomaticUpdate(false);

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(
        logText().contains("Не удалось подключиться к серверу приложения.\r\rНет соединения с сервером "
                           "приложений."))
        << logText().toStdString();
    EXPECT_EQ(calls().size(), 1);
}

TEST_F(E2ECorba, ADeadFirstServerEntryFailsOverToTheLiveSecond) {
    prepareChanges();
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.port(), 0);
    writeIni(QStringLiteral("Server=127.0.0.1:%1;127.0.0.1:%2\r\n").arg(closedPort()).arg(server.port()));
    runAutomaticUpdate();
    expectClientEqualsReference();
}

TEST_F(E2ECorba, SeparateUpdateServerTakesTheRunsRequests) {
    prepareChanges();
    CorbaRefServer updateServer(box_, refArgs(), "update");
    ASSERT_GT(updateServer.port(), 0);
    // The main server has no reference folder: only the update server can answer.
    const QString ini = QStringLiteral("[SERVER]\r\nServerMode=CORBA\r\n[CORBA]\r\nServer=127.0.0.1:%1\r\n")
                            .arg(updateServer.port());
    CorbaRefServer mainServer(box_, {"--description", description_, "--attr", "update_server_ini=" + ini},
                              "main");
    ASSERT_GT(mainServer.port(), 0);
    writeIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(mainServer.port()));
    runAutomaticUpdate();

    expectClientEqualsReference();
    EXPECT_EQ(mainServer.count("action", "compare_files"), 0);
    EXPECT_EQ(updateServer.count("action", "compare_files"), 1);
    EXPECT_EQ(updateServer.count("action", "login"), 1);
    EXPECT_EQ(updateServer.count("action", "logout"), 1);
}

TEST_F(E2ECorba, ABrokenLibraryInTheProgramFolderDoesNotStopAnHttpUpdate) {
    prepareChanges();
    writeFile(client_ + "/Korvel.dll", "half-written library");
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.httpPort(), 0);
    writeFile(client_ + "/Qub2Clnt.ini",
              QStringLiteral("[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:%1/\r\n")
                  .arg(server.httpPort())
                  .toUtf8());
    runAutomaticUpdate();
    expectClientEqualsReference();
    // The refused registration is logged, and the copy is gone all the same.
    EXPECT_TRUE(logText().contains("EOleSysError: Error loading type library/DLL."))
        << logText().toStdString();
    EXPECT_EQ(readFile(client_ + "/Korvel.dll"), "half-written library");
}

TEST_F(E2ECorba, WithoutTheLibraryInTheProgramFolderNothingIsCopiedOrDeleted) {
    prepareChanges();
    QFile::remove(client_ + "/Korvel.dll");
    // Someone else's file of that name in the temporary folder stays untouched.
    writeFile(libraryCopy(), "kept");
    QFile::setPermissions(QFileInfo(libraryCopy()).absolutePath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.httpPort(), 0);
    writeFile(client_ + "/Qub2Clnt.ini",
              QStringLiteral("[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:%1/\r\n")
                  .arg(server.httpPort())
                  .toUtf8());
    QProcess updater;
    updater.setWorkingDirectory(client_);
    updater.start(client_ + "/updater", {"/UPDATEMODE"});
    ASSERT_TRUE(updater.waitForFinished(60000));
    EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
    EXPECT_EQ(readFile(libraryCopy()), "kept");
}

// A certificate authority, a server certificate for 127.0.0.1 and a client
// certificate, made with the openssl command in folder.
bool makeCertificates(const QString& folder, const QString& prefix) {
    const QStringList steps[] = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + prefix + " Test CA",
         "-keyout", prefix + "ca.key", "-out", prefix + "ca.crt"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", prefix + "server.key",
         "-out", prefix + "server.csr"},
        {"x509", "-req", "-in", prefix + "server.csr", "-CA", prefix + "ca.crt", "-CAkey", prefix + "ca.key",
         "-CAcreateserial", "-days", "2", "-out", prefix + "server.crt"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=nobody", "-keyout", prefix + "client.key",
         "-out", prefix + "client.csr"},
        {"x509", "-req", "-in", prefix + "client.csr", "-CA", prefix + "ca.crt", "-CAkey", prefix + "ca.key",
         "-CAcreateserial", "-days", "2", "-out", prefix + "client.crt"},
    };
    for (const QStringList& args : steps) {
        QProcess p;
        p.setWorkingDirectory(folder);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("openssl", args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << p.readAll().toStdString();
            return false;
        }
    }
    // The server reads its key and certificate from one file.
    writeFile(folder + "/" + prefix + "server.pem", readFile(folder + "/" + prefix + "server.key") +
                                                        readFile(folder + "/" + prefix + "server.crt"));
    return true;
}

TEST_F(E2ECorba, LoginOverTlsWithATestCertificateAndTheServerCertificateVerified) {
    const QString certs = box_.path("certs");
    QDir().mkpath(certs);
    ASSERT_TRUE(makeCertificates(certs, ""));
    ASSERT_TRUE(makeCertificates(certs, "other-"));
    prepareChanges();
    CorbaRefServer server(
        box_, refArgs({"--corba-tls-key", certs + "/server.pem", "--corba-tls-ca", certs + "/ca.crt"}));
    ASSERT_GT(server.port(), 0);
    writeIni(
        QStringLiteral("Server=127.0.0.1:%1\r\nUseSSL=TRUE\r\nSSLProvider=Korvel.TestCertificateProvider\r\n")
            .arg(server.port()));

    // A client that trusts another authority refuses the server's certificate.
    const QString wrongTrust = box_.path("wrong-trust");
    QDir().mkpath(wrongTrust);
    QFile::copy(certs + "/client.crt", wrongTrust + "/client.crt");
    QFile::copy(certs + "/client.key", wrongTrust + "/client.key");
    QFile::copy(certs + "/other-ca.crt", wrongTrust + "/ca.crt");
    qputenv("KORVEL_TEST_CERT_DIR", wrongTrust.toUtf8());
    const auto before = snapshot(client_);
    runAutomaticUpdate(false);
    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(logText().contains("Не удалось подключиться к серверу приложения."))
        << logText().toStdString();
    EXPECT_TRUE(logText().contains("Сертификат сервера не прошёл проверку")) << logText().toStdString();
    EXPECT_EQ(server.count("action", "login"), 0);

    // With the right authority the whole run goes over TLS.
    QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + "/ClientUpdater/ClientLog/QubBoot.log");
    QFile::remove(client_ + "/Dravik.exe.calls.log");
    qputenv("KORVEL_TEST_CERT_DIR", certs.toUtf8());
    runAutomaticUpdate();
    qunsetenv("KORVEL_TEST_CERT_DIR");
    expectClientEqualsReference();
    EXPECT_EQ(server.count("action", "login"), 1);
}

} // namespace
