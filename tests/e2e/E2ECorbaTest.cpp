// Whole-program runs over CORBA: the built updater with Korvel.dll beside it,
// the reference server's CORBA side on a free port, real IIOP (and TLS) on
// loopback; the result read from the client folder, the log, the client's
// record of its starts and the server's record of requests.
#include "e2e/E2EFixture.h"

#include <unistd.h>

using namespace qub::e2e;
using qub::test::readFile;

namespace {

const char* const kCorbaDescription =
    "<RESOURCELIST><RESOURCE>\r\n"
    "<RESOURCE NAME=\"UPDATER\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>\r\n"
    "<RESOURCE NAME=\"CLIENT\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"*.BPL\"/><ITEM PATH=\"REPORTS\\*.*\"/>"
    "</ITEM></RESOURCE>\r\n</RESOURCE></RESOURCELIST>";

// The reference server with its CORBA side on a free port as well.
class CorbaRefServer : public RefServer {
public:
    CorbaRefServer(const TestSandbox& box, const QStringList& args, const QString& name = "ref")
        : RefServer(box, name,
                    QStringList{"--corba-port", "0", "--corba-port-file", box.path(name + ".corba.port")} + args) {
        if (started())
            port_ = readFile(box.path(name + ".corba.port")).trimmed().toInt();
    }
    // The CORBA port.
    int port() const { return port_; }
    int httpPort() const { return RefServer::port(); }

private:
    int port_ = 0;
};

// A client installation with Korvel.dll beside the updater, configured for CORBA.
class E2ECorba : public E2E {
protected:
    void SetUp() override {
        E2E::SetUp();
        descriptionFile_ = box_.writeFile("resources.xml", kCorbaDescription);
        ASSERT_TRUE(QFile::copy(binDir() + "/Korvel.dll", client_ + "/Korvel.dll"));
    }
    void writeCorbaIni(const QString& corbaSection) {
        writeFile(client_ + "/Qub2Clnt.ini",
                  ("[SERVER]\r\nServerMode=CORBA\r\n[CORBA]\r\n" + corbaSection).toUtf8());
    }
    void runAutomaticUpdate(bool expectRelaunch = true) {
        E2E::runAutomaticUpdate(expectRelaunch);
        // The updater removes its library copy last.
        ASSERT_TRUE(waitFor([&] { return !QFile::exists(libraryCopy()); }, 10000));
    }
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
};

TEST_F(E2ECorba, ServerUpdateOverIiopRelaunchesTheClientAndRemovesTheLibraryCopy) {
    prepareChanges();
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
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
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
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
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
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
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(closedPort()));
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
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1;127.0.0.1:%2\r\n").arg(closedPort()).arg(server.port()));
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
    CorbaRefServer mainServer(box_, {"--description", descriptionFile_, "--attr", "update_server_ini=" + ini},
                              "main");
    ASSERT_GT(mainServer.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(mainServer.port()));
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
    writeCorbaIni(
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
