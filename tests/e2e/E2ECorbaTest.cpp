// Whole-program runs over CORBA: the built updater with Korvel.dll beside it,
// the reference server's CORBA side on a free port, real IIOP (and TLS) on
// loopback; the result read from the client folder, the log, the client's
// record of its starts and the server's record of requests.
#include "e2e/E2EFixture.h"
#include "support/TestCertificates.h"

#include <unistd.h>

using namespace qub::e2e;
using qub::test::makeCertificates;
using qub::test::readFile;

namespace {

// Drives the built updater as a separate process against one or two reference servers whose CORBA
// side listens on a port the system picks. Each run is judged only by its effects: the client
// folder compared with the reference folder, the log text, the recorded relaunch arguments and the
// server's request records. Most tests write their changes first, then start the servers, point
// the client ini at their ports, run the updater and check. The description names two required
// resources, the updater itself and the client's BPL files plus everything under REPORTS. SetUp
// writes it to resources.xml, so a main server can be given it directly.
const char* const kCorbaDescription =
    "<RESOURCELIST><RESOURCE>\r\n"
    "<RESOURCE NAME=\"UPDATER\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>\r\n"
    "<RESOURCE NAME=\"CLIENT\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"*.BPL\"/><ITEM PATH=\"REPORTS\\*.*\"/>"
    "</ITEM></RESOURCE>\r\n</RESOURCE></RESOURCELIST>";

// The reference server with its CORBA side on a free port as well.
class CorbaRefServer : public RefServer {
public:
    // Puts --corba-port 0 and a port file ahead of the caller's arguments, so the server picks a
    // free port and writes it to <name>.corba.port. The name is part of the file name, so two
    // servers in one sandbox each have their own file. The port is read only if the server
    // started; otherwise it stays 0, which the tests catch with ASSERT_GT.
    CorbaRefServer(const TestSandbox& box, const QStringList& args, const QString& name = "ref")
        : RefServer(box, name,
                    QStringList{"--corba-port", "0", "--corba-port-file", box.path(name + ".corba.port")} + args) {
        if (started())
            port_ = readFile(box.path(name + ".corba.port")).trimmed().toInt();
    }
    // The CORBA port.
    int port() const { return port_; }
    // The HTTP port of the same server process, kept by the base class. The HTTP-mode tests need
    // it because port() here answers the CORBA port.
    int httpPort() const { return RefServer::port(); }

private:
    // Stays 0 when the server did not start or the port file holds no number, since toInt answers
    // 0 then.
    int port_ = 0;
};

// The ini lines of a TLS connection with the test certificate provider.
const char* const kTlsLines = "UseSSL=TRUE\r\nSSLProvider=Korvel.TestCertificateProvider\r\n";

// A client installation with Korvel.dll beside the updater, configured for CORBA.
class E2ECorba : public E2E {
protected:
    // The base setup runs first, because box_ and client_ come from it.
    void SetUp() override {
        E2E::SetUp();
        descriptionFile_ = box_.writeFile("resources.xml", kCorbaDescription);
        // Every CORBA test gets the library from the build folder beside the updater; a failed
        // copy stops the test.
        ASSERT_TRUE(QFile::copy(binDir() + "/Korvel.dll", client_ + "/Korvel.dll"));
    }
    // Replaces the whole client ini with a SERVER section selecting CORBA, followed by the
    // caller's CORBA lines, each of which must carry its own CRLF ending.
    void writeCorbaIni(const QString& corbaSection) {
        writeFile(client_ + "/Qub2Clnt.ini",
                  ("[SERVER]\r\nServerMode=CORBA\r\n[CORBA]\r\n" + corbaSection).toUtf8());
    }
    // Starts the updater for an automatic run as the client does and answers
    // its exit status, once the library copy is gone and, when expected, the
    // client has been started again.
    int runAutomaticUpdate(bool expectRelaunch = true) {
        QProcess updater;
        updater.setWorkingDirectory(client_);
        updater.setProcessChannelMode(QProcess::ForwardedChannels);
        // /NOSPLASH and /UPDATEMODE are the arguments of an automatic run; forwarded channels make
        // the updater's output appear in the test output.
        updater.start(client_ + "/updater", {"/NOSPLASH", "/UPDATEMODE"});
        EXPECT_TRUE(updater.waitForStarted(10000));
        // EXPECT rather than ASSERT, so the exit status, relaunch and library-copy checks still
        // report after a hang or crash.
        EXPECT_TRUE(updater.waitForFinished(180000)) << "the updater did not end";
        EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
        // The relaunch can arrive after the updater exits, so calls() is polled. Runs that fail to
        // connect pass false, because they start no client.
        if (expectRelaunch) {
            EXPECT_TRUE(waitFor([&] { return !calls().isEmpty(); })) << logText().toStdString();
        }
        // The updater removes its library copy last.
        EXPECT_FALSE(QFile::exists(libraryCopy()));
        return updater.exitCode();
    }
    QString libraryCopy() const {
        // The updater's copy of the library lives in a folder under TMPDIR whose name carries the
        // numeric user id. If TMPDIR is unset, the path starts at the root.
        return qEnvironmentVariable("TMPDIR") + QStringLiteral("/qub-%1/korvel.dll.!!!").arg(getuid());
    }
    void prepareChanges() {
        // One difference of each kind: a changed file, a new file with non-ASCII text in a
        // subfolder, and a file the reference lacks, which must be deleted. The 250000-byte file
        // is large enough to be fetched in several requests.
        writeFile(ref_ + "/changed.bpl", "new content of the library");
        writeFile(client_ + "/changed.bpl", "old");
        writeFile(ref_ + "/Reports/new.txt", "Отчёт, новый");
        writeFile(client_ + "/gone.bpl", "no longer in the reference");
        writeFile(ref_ + "/big.bpl", QByteArray(250000, 'z'));
    }
    void expectClientEqualsReference() {
        // Whole snapshots are compared, so any extra, missing or differing file fails. Exactly one
        // relaunch with the after-update arguments must have been recorded.
        EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
        EXPECT_EQ(calls(), QStringList{kRelaunchLine});
    }
    // Runs an update and expects it to succeed: exit status 0, the folder equal to the reference.
    void expectSuccessfulUpdate() {
        EXPECT_EQ(runAutomaticUpdate(), 0) << logText().toStdString();
        expectClientEqualsReference();
    }
    // The arguments the client must be started with after a run.
    static constexpr const char* kRelaunchLine = "/NOSPLASH /AFTERUPDATE";
};

TEST_F(E2ECorba, ServerUpdateOverIiopRelaunchesTheClientAndRemovesTheLibraryCopy) {
    prepareChanges();
    // A copy left behind by an earlier run is overwritten, not used.
    writeFile(libraryCopy(), "stale copy of an earlier run");
    // Before the run, the copy's folder is limited to owner access.
    QFile::setPermissions(QFileInfo(libraryCopy()).absolutePath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
    expectSuccessfulUpdate();
    // The log must hold no error text, even though the run succeeded.
    EXPECT_FALSE(logText().contains("Ошибка")) << logText().toStdString();
    // Every request came over CORBA, with the low 32 bits of the session id after the login.
    const QList<QJsonObject> records = server.records();
    ASSERT_FALSE(records.isEmpty());
    // Each record, from login to logout, must be tagged corba, so no request of the run went over
    // HTTP.
    for (const QJsonObject& r : records)
        EXPECT_EQ(r.value("transport").toString(), "corba");
    EXPECT_EQ(server.count("action", "compare_files"), 1);
    EXPECT_EQ(server.count("action", "get_file"), 5); // three pieces of big.bpl, one per other file
    EXPECT_EQ(records.last().value("action").toString(), "logout");
    EXPECT_EQ(records.last().value("sessionid").toString(), "705032705");
}

TEST_F(E2ECorba, CompareAnsweredAsABackgroundJobIsPolledToItsEnd) {
    prepareChanges();
    // The fault makes compare_files come back as a job that needs three status polls; the run must
    // still end exactly like a plain one.
    CorbaRefServer server(
        box_, refArgs({"--faults", R"([{"when":{"action":"compare_files"},"kind":"job","polls":3}])"}));
    ASSERT_GT(server.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
    expectSuccessfulUpdate();
    // The number of status polls is not fixed, but the finished result is fetched exactly once.
    EXPECT_GE(server.count("method", "job_get_status"), 1);
    EXPECT_EQ(server.count("method", "job_fetch"), 1);
}

TEST_F(E2ECorba, ServerErrorIsLoggedWithItsTextAndNothingChanges) {
    prepareChanges();
    const auto before = snapshot(client_);
    // compare_files fails with code 21 and a message. The run must end with status 2, leave the
    // folder unchanged and log that message.
    CorbaRefServer server(
        box_, refArgs({"--faults", R"([{"when":{"action":"compare_files"},"kind":"error",)"
                                   R"("code":21,"message":"Сверка файлов временно недоступна"}])"}));
    ASSERT_GT(server.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()));
    // Status 2 marks a failed run. Here the client is still relaunched, unlike the runs that never
    // reach a server.
    EXPECT_EQ(runAutomaticUpdate(), 2);

    EXPECT_TRUE(snapshot(client_) == before);
    // The separator is matched exactly as the log holds it, with \n before \r.
    EXPECT_TRUE(logText().contains(
        "Ошибка в процессе обновления. \n\rТекст ошибки: Сверка файлов временно недоступна"))
        << logText().toStdString();
    EXPECT_EQ(calls(), QStringList{kRelaunchLine});
}

TEST_F(E2ECorba, ServerDownIsAClearErrorAndNothingChanges) {
    prepareChanges();
    const auto before = snapshot(client_);
    // No server is started; the ini points at the fixture's closedPort().
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(closedPort()));
    EXPECT_EQ(runAutomaticUpdate(false), 2);

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(
        logText().contains("Не удалось подключиться к серверу приложения.\r\rНет соединения с сервером "
                           "приложений."))
        << logText().toStdString();
    // No relaunch at all when the server cannot be reached.
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(E2ECorba, ADeadFirstServerEntryFailsOverToTheLiveSecond) {
    prepareChanges();
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.port(), 0);
    // Entries are separated by ';'. The first has nothing listening, so a successful run shows
    // that the second entry was used.
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1;127.0.0.1:%2\r\n").arg(closedPort()).arg(server.port()));
    expectSuccessfulUpdate();
}

TEST_F(E2ECorba, SeparateUpdateServerTakesTheRunsRequests) {
    prepareChanges();
    CorbaRefServer updateServer(box_, refArgs(), "update");
    ASSERT_GT(updateServer.port(), 0);
    // The main server has no reference folder: only the update server can answer.
    const QString ini = QStringLiteral("[SERVER]\r\nServerMode=CORBA\r\n[CORBA]\r\nServer=127.0.0.1:%1\r\n")
                            .arg(updateServer.port());
    // Only the description and the update_server_ini attribute are passed, without refArgs().
    CorbaRefServer mainServer(box_, {"--description", descriptionFile_, "--attr", "update_server_ini=" + ini},
                              "main");
    ASSERT_GT(mainServer.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(mainServer.port()));
    expectSuccessfulUpdate();
    // Comparing, login and logout for the run all went to the update server.
    EXPECT_EQ(mainServer.count("action", "compare_files"), 0);
    EXPECT_EQ(updateServer.count("action", "compare_files"), 1);
    EXPECT_EQ(updateServer.count("action", "login"), 1);
    EXPECT_EQ(updateServer.count("action", "logout"), 1);
}

TEST_F(E2ECorba, ABrokenLibraryInTheProgramFolderDoesNotStopAnHttpUpdate) {
    prepareChanges();
    // Overwrites the copied library with bytes that are not a library; in HTTP mode the update
    // must still succeed.
    writeFile(client_ + "/Korvel.dll", "half-written library");
    CorbaRefServer server(box_, refArgs());
    ASSERT_GT(server.httpPort(), 0);
    // HTTP mode uses the HTTP side of the same server process.
    writeFile(client_ + "/Qub2Clnt.ini",
              QStringLiteral("[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:%1/\r\n")
                  .arg(server.httpPort())
                  .toUtf8());
    expectSuccessfulUpdate();
    // The refused registration is logged, and the copy is gone all the same.
    EXPECT_TRUE(logText().contains("EOleSysError: Ошибка загрузки библиотеки типов/DLL."))
        << logText().toStdString();
    // The broken file keeps its bytes after the run.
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
    // Started without /NOSPLASH and without the relaunch wait of runAutomaticUpdate; only the exit
    // code, the folder and the copy path are checked.
    updater.start(client_ + "/updater", {"/UPDATEMODE"});
    ASSERT_TRUE(updater.waitForFinished(60000));
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
    EXPECT_EQ(readFile(libraryCopy()), "kept");
}

TEST_F(E2ECorba, LoginOverTlsWithATestCertificateAndTheServerCertificateVerified) {
    const QString certs = box_.path("certs");
    // makeCertificates answers an empty string on success. The second call writes a separate set
    // whose file names start with other-.
    ASSERT_EQ(makeCertificates(certs), "");
    ASSERT_EQ(makeCertificates(certs, "other-"), "");
    prepareChanges();
    CorbaRefServer server(
        box_, refArgs({"--corba-tls-key", certs + "/server.pem", "--corba-tls-ca", certs + "/ca.crt"}));
    ASSERT_GT(server.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()) + kTlsLines);

    // A client that trusts another authority refuses the server's certificate.
    const QString wrongTrust = box_.path("wrong-trust");
    QDir().mkpath(wrongTrust);
    // The client keeps its own certificate and key but gets the other authority's certificate as
    // ca.crt.
    QFile::copy(certs + "/client.crt", wrongTrust + "/client.crt");
    QFile::copy(certs + "/client.key", wrongTrust + "/client.key");
    QFile::copy(certs + "/other-ca.crt", wrongTrust + "/ca.crt");
    // The client's certificate folder is taken from this variable, which is set process-wide.
    qputenv("KORVEL_TEST_CERT_DIR", wrongTrust.toUtf8());
    const auto before = snapshot(client_);
    EXPECT_EQ(runAutomaticUpdate(false), 2);
    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(logText().contains("Не удалось подключиться к серверу приложения."))
        << logText().toStdString();
    EXPECT_TRUE(logText().contains("Сертификат сервера не прошёл проверку")) << logText().toStdString();
    // The refusal comes before any request, so the server records no login.
    EXPECT_EQ(server.count("action", "login"), 0);

    // With the right authority the whole run goes over TLS.
    forgetEarlierRuns();
    qputenv("KORVEL_TEST_CERT_DIR", certs.toUtf8());
    expectSuccessfulUpdate();
    // Unset right away, so later tests in the same process do not inherit it.
    qunsetenv("KORVEL_TEST_CERT_DIR");
    // One login for both runs together, so the refused run never reached the server.
    EXPECT_EQ(server.count("action", "login"), 1);
}

TEST_F(E2ECorba, ACertificateIssuedForAnotherHostIsRefusedWithTheNamesItCarries) {
    const QString certs = box_.path("certs");
    // The server certificate carries a DNS name, an IP address and a common name, none of them
    // 127.0.0.1. The expected log line lists all three in that order.
    ASSERT_EQ(makeCertificates(certs, "", {{"DNS:other.example", "IP:10.9.9.9"}, "other.example"}), "");
    prepareChanges();
    const auto before = snapshot(client_);
    CorbaRefServer server(
        box_, refArgs({"--corba-tls-key", certs + "/server.pem", "--corba-tls-ca", certs + "/ca.crt"}));
    ASSERT_GT(server.port(), 0);
    writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(server.port()) + kTlsLines);
    qputenv("KORVEL_TEST_CERT_DIR", certs.toUtf8());
    // Refused before login, so the run ends with status 2 and no relaunch.
    EXPECT_EQ(runAutomaticUpdate(false), 2);
    qunsetenv("KORVEL_TEST_CERT_DIR");
    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(
        logText().contains("Не удалось подключиться к серверу приложения.\r\rНет соединения с сервером "
                           "приложений."))
        << logText().toStdString();
    EXPECT_TRUE(
        logText().contains("Сертификат сервера не прошёл проверку: сертификат выдан не для узла 127.0.0.1 "
                           "(имена в сертификате: other.example, IP 10.9.9.9, CN other.example)"))
        << logText().toStdString();
    EXPECT_EQ(server.count("action", "login"), 0);
}

// The main server and the update server of a run each use their own TLS setting.
TEST_F(E2ECorba, PlainAndTlsServersServeOneRunEachWithItsOwnSetting) {
    const QString certs = box_.path("certs");
    ASSERT_EQ(makeCertificates(certs), "");
    const QStringList tlsArgs{"--corba-tls-key", certs + "/server.pem", "--corba-tls-ca", certs + "/ca.crt"};
    // Set once for both rounds; only the servers started with tlsArgs actually use TLS.
    qputenv("KORVEL_TEST_CERT_DIR", certs.toUtf8());
    // In the first round the main server is plain and the update server uses TLS; the second round
    // reverses this.
    for (const bool mainUsesTls : {false, true}) {
        SCOPED_TRACE(mainUsesTls ? "TLS main server, plain update server"
                                 : "plain main server, TLS update server");
        forgetEarlierRuns();
        prepareChanges();
        // Each round uses different server names, so the port files and request records of the two
        // rounds stay apart.
        CorbaRefServer updateServer(box_, refArgs(mainUsesTls ? QStringList() : tlsArgs),
                                    mainUsesTls ? "update1" : "update0");
        ASSERT_GT(updateServer.port(), 0);
        const QString updateIni =
            QStringLiteral("[SERVER]\r\nServerMode=CORBA\r\n[CORBA]\r\nServer=127.0.0.1:%1\r\n")
                .arg(updateServer.port()) +
            // Over the client's own ini: TLS has to be turned off by name.
            (mainUsesTls ? QStringLiteral("UseSSL=FALSE\r\n") : QString(kTlsLines));
        CorbaRefServer mainServer(
            box_,
            QStringList{"--description", descriptionFile_, "--attr", "update_server_ini=" + updateIni} +
                (mainUsesTls ? tlsArgs : QStringList()),
            mainUsesTls ? "main1" : "main0");
        ASSERT_GT(mainServer.port(), 0);
        // The client ini turns on TLS only when the main server uses it.
        writeCorbaIni(QStringLiteral("Server=127.0.0.1:%1\r\n").arg(mainServer.port()) +
                      (mainUsesTls ? QString(kTlsLines) : QString()));
        expectSuccessfulUpdate();
        // The main server answers only the resource description; compare, login and logout go to
        // the update server in both rounds.
        EXPECT_EQ(mainServer.count("action", "get_resource_description"), 1);
        EXPECT_EQ(mainServer.count("action", "compare_files"), 0);
        EXPECT_EQ(updateServer.count("action", "compare_files"), 1);
        EXPECT_EQ(updateServer.count("action", "login"), 1);
        EXPECT_EQ(updateServer.count("action", "logout"), 1);
    }
    // Removed after both rounds, so no later test sees the certificate folder.
    qunsetenv("KORVEL_TEST_CERT_DIR");
}

} // namespace
