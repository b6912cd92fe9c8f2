// The real Korvel.dll through TCorbaIntf against the reference server's CORBA
// side, over IIOP on loopback.
#include "platform/ComObj.h"
#include "platform/IniFile.h"
#include "server/errors/NError.h"
#include "server/transport/corba/CorbaIntf.h"
#include "server/transport/corba/PmComObj.h"
#include "server/transport/http/CompressionUtils.h"
#include "support/TestCertificates.h"
#include "support/TestSandbox.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace qub;

namespace {

// refserver with its CORBA side on a free port.
class CorbaServer {
public:
    // Starts refserver recording every call as JSON lines. It waits until the HTTP port file is
    // non-empty, the process stops, or 20 s pass, polling every 20 ms. It then reads the CORBA
    // port; an empty or missing file gives port 0, which the tests assert against.
    CorbaServer(const test::TestSandbox& box, const QStringList& args = {}, const QString& name = "ref") {
        const QString portFile = box.path(name + ".http.port");
        corbaPortFile_ = box.path(name + ".corba.port");
        record_ = box.path(name + ".jsonl");
        // The server's error output is forwarded into the test output, so a failed start shows its
        // reason.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(QUB_BIN_DIR "/refserver"),
                       QStringList{"--port-file", portFile, "--corba-port", "0", "--corba-port-file",
                                   corbaPortFile_, "--record", record_} +
                           args);
        process_.waitForStarted(10000);
        QElapsedTimer t;
        t.start();
        while (QFileInfo(portFile).size() == 0 && t.elapsed() < 20000 &&
               process_.state() == QProcess::Running)
            QThread::msleep(20);
        port_ = test::readFile(corbaPortFile_).trimmed().toInt();
    }
    // The server gets up to 5 s to stop after terminate.
    ~CorbaServer() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    int port() const { return port_; }
    // Each non-blank line of the record file is one JSON object, one per call the server received.
    // The tests count these objects to check how often a call arrived.
    QList<QJsonObject> records() const {
        QList<QJsonObject> out;
        for (const QByteArray& line : test::readFile(record_).split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }

private:
    QProcess process_;
    QString corbaPortFile_;
    QString record_;
    int port_ = 0;
};

QString location(int port, const char* service) {
    return QStringLiteral("corbaloc:iiop:1.2@127.0.0.1:%1/%2").arg(port).arg(service);
}

class KorvelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The real library is registered from the build's binary directory, so Connect does not
        // search beside the test program.
        ClearComRegistrations();
        RegisterTypeLib(QStringLiteral(QUB_BIN_DIR "/Korvel.dll"));
    }
    void TearDown() override { ClearComRegistrations(); }
    test::TestSandbox box_;
};

TEST_F(KorvelTest, TheTaskProtocolTravelsOverIiop) {
    // The fault makes action "slow" run as a background job that takes two status polls.
    CorbaServer server(box_, {"--faults", R"([{"when":{"action":"slow"},"kind":"job","polls":2}])"});
    ASSERT_GT(server.port(), 0);
    TCorbaIntf intf(location(server.port(), "SessionProvider"), location(server.port(), "DataSetProvider"),
                    location(server.port(), "TransactEngine"));
    intf.Connect("ivanov", false);
    // The login asks for a compressed task and a compressed result. The server answers with a
    // session id above 2^32.
    const QString login = intf.ProcessJob(
        "<SESSIONPROVIDER action=\"login\" LOGIN=\"Иванов\" PASSWORD=\"x\" zip_result=\"1\"/>", true);
    EXPECT_TRUE(login.contains("SESSION_ID=\"5000000001\"")) << login.toStdString();
    intf.SetSessionID(5000000001LL);

    // A job started in the background: status as a six-element array, then its result.
    const QString started = intf.ProcessJob("<PUBLIC action=\"slow\"/>", false);
    ASSERT_TRUE(started.startsWith("job started:")) << started.toStdString();
    // "job started:" is 12 characters, so the rest of the text is the job id.
    const int id = started.mid(12).toInt();
    const QVariantList first = intf.GetJobStatus(id).toList();
    // The first poll reports step 1 of 2 and the second poll step 2, so each GetJobStatus reaches
    // the server.
    ASSERT_EQ(first.size(), 6);
    EXPECT_EQ(first[0], QVariant(2));
    EXPECT_EQ(first[1], QVariant(1));
    EXPECT_EQ(first[2], QVariant(QStringLiteral("Выполнение задания")));
    EXPECT_EQ(intf.GetJobStatus(id).toList().value(1), QVariant(2));
    // The job still finishes, but its fetched result is the server's error for the unknown action.
    EXPECT_TRUE(intf.FetchJob(id).startsWith("error:")); // PUBLIC has no action "slow"
    EXPECT_TRUE(intf.CancelJob(id));
    // Cancelling an unknown job id gives false, not an error.
    EXPECT_FALSE(intf.CancelJob(9999));
    // StartJob returns the id directly, without the "job started:" text.
    const int job = intf.StartJob("<PUBLIC action=\"verify_cert\" cert=\"c\"/>");
    EXPECT_GT(job, 0);
    EXPECT_TRUE(intf.FetchJob(job).contains("verified=\"1\""));
    EXPECT_TRUE(intf.GetMetadata("TEST_PROVIDER").toString().startsWith("<METADATA"));

    // A large task goes compressed and arrives whole.
    const QString cert(20000, QChar(u'ё'));
    EXPECT_TRUE(
        intf.ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"" + cert + "\"/>", true).contains("verified"));
    const QList<QJsonObject> records = server.records();
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records.last().value("body_compressed").toBool());
    EXPECT_TRUE(records.last().value("task").toString().contains(cert));
    for (const QJsonObject& r : records)
        EXPECT_EQ(r.value("transport").toString(), "corba");
    // The services carry the low 32 bits of the session id.
    EXPECT_EQ(records.last().value("sessionid").toString(), "705032705");
}

TEST_F(KorvelTest, ServerErrorsOfJobCallsCarryTheServersText) {
    CorbaServer server(box_);
    ASSERT_GT(server.port(), 0);
    TCorbaIntf intf(location(server.port(), "SessionProvider"), location(server.port(), "DataSetProvider"),
                    location(server.port(), "TransactEngine"));
    intf.Connect("u", false);
    try {
        // For an unknown job the server's own text must reach the EOleException message.
        intf.GetJobStatus(777);
        FAIL();
    } catch (const EOleException& e) {
        EXPECT_TRUE(e.Message().contains("Задание 777 не найдено")) << e.Message().toStdString();
    }
}

TEST_F(KorvelTest, ADeadFirstServerFailsOverToTheNextAndNoServerIsAClearError) {
    CorbaServer server(box_);
    ASSERT_GT(server.port(), 0);
    // closedPort gives a port with no listener, so the first Server entry is dead and the second
    // is live.
    const int dead = test::closedPort();
    const QString ini =
        box_.writeFile("Qub2Clnt.ini", QStringLiteral("[CORBA]\r\nServer=127.0.0.1:%1;127.0.0.1:%2\r\n")
                                           .arg(dead)
                                           .arg(server.port())
                                           .toUtf8());
    IniFile file(ini);
    TCorbaIntf intf(&file);
    intf.Connect("u", false);
    EXPECT_TRUE(intf.ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"c\"/>", false).contains("verified"));
    EXPECT_TRUE(intf.ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"c\"/>", false).contains("verified"));
    // Two records for two calls: each call reached the live server once after passing over the
    // dead one.
    EXPECT_EQ(server.records().size(), 2);

    // With every location dead, a call fails with E_ABORT. The message starts with the
    // no-connection header and two CRs, and its details name the dead port.
    TCorbaIntf nowhere(location(dead, "SessionProvider"), location(dead, "DataSetProvider"),
                       location(dead, "TransactEngine"));
    nowhere.Connect("u", false);
    try {
        nowhere.ProcessJob("<PUBLIC/>", false);
        FAIL();
    } catch (const EOleException& e) {
        EXPECT_EQ(e.ErrorCode, com::E_ABORT);
        EXPECT_TRUE(e.Message().startsWith("Нет соединения с сервером приложений.\r\r"))
            << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(QString::number(dead)));
    }
}

TEST_F(KorvelTest, CallsFromSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
    CorbaServer server(box_);
    ASSERT_GT(server.port(), 0);
    TCorbaIntf intf(location(server.port(), "SessionProvider"), location(server.port(), "DataSetProvider"),
                    location(server.port(), "TransactEngine"));
    intf.Connect("u", false);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The run is 6 threads of 15 calls each, 90 in all. Task sizes cycle through extra lengths of
    // 0, 3000 and 6000 characters, and compression alternates. A wrong answer or any exception
    // counts as one failure.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const QString cert =
                    QStringLiteral("t%1-i%2-").arg(t).arg(i) + QString(3000 * (i % 3), QChar('x'));
                try {
                    const QString answer =
                        intf.ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"" + cert + "\"/>", i % 2 == 0);
                    wrong += answer.contains("verified=\"1\"") ? 0 : 1;
                } catch (...) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Exactly 90 records means no call was lost or repeated under concurrency.
    EXPECT_EQ(server.records().size(), 90);
}

TEST_F(KorvelTest, ACallDroppedByTheServerIsAnErrorAndNeverSentToTheNextServer) {
    // The first server drops its first job_process call with a connection reset, once only.
    CorbaServer first(
        box_, {"--faults", R"([{"when":{"method":"job_process"},"kind":"drop_reset","times":1}])"}, "first");
    CorbaServer second(box_, {}, "second");
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(second.port(), 0);
    const QString ini =
        box_.writeFile("Qub2Clnt.ini", QStringLiteral("[CORBA]\r\nServer=127.0.0.1:%1;127.0.0.1:%2\r\n")
                                           .arg(first.port())
                                           .arg(second.port())
                                           .toUtf8());
    IniFile file(ini);
    TCorbaIntf intf(&file);
    intf.Connect("u", false);
    // The task may have been carried out: it is not repeated anywhere.
    EXPECT_THROW(intf.ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"c\"/>", false), EOleException);
    // The dropped call was received once by the first server and never by the second.
    EXPECT_EQ(first.records().size(), 1);
    EXPECT_EQ(second.records().size(), 0);
    // The next call goes to the first server again, which now answers.
    EXPECT_TRUE(intf.ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"c\"/>", false).contains("verified"));
    // The fault was for one time only, so the retry reaches the first server again and is
    // answered.
    EXPECT_EQ(first.records().size(), 2);
}

// A figure of the process's memory, in bytes: "VmHWM" (the peak resident
// size since the last reset) or "VmRSS" (now).
qint64 memory(const char* field) {
    // Lines read like "VmHWM:   81234 kB". The text after the name and colon is trimmed and its
    // first word taken; times 1024 that gives 83183616 bytes. The result is -1 if the file cannot
    // be read or the field is absent.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field)) + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// A metadata answer past MaxAnswerMB is refused with the limit and its
// setting named, whether the ORB refuses it from its header (far larger), the
// library once it is in (larger than the limit but within the ORB's message
// limit) or as it unpacks (compressed); the memory it costs stays near the
// limit. The connection is usable afterwards.
TEST_F(KorvelTest, MetadataAnswersPastTheLimitAreRefusedWithinBoundedMemory) {
    // The answer limit is 4 MB. The three cases go past it in different ways: 256 MB, 8 MB, and 1
    // GB sent compressed.
    constexpr int kLimitMB = 4;
    const struct {
        const char* what;
        const char* fault;
    } cases[] = {
        {"256 MB", R"("size":268435456)"},
        {"8 MB", R"("size":8388608)"},
        {"1 GB packed", R"("size":1073741824,"compressed":true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own server, named from its label with spaces replaced, such as
        // "256_MB". The flood fault inflates only the first get_metadata answer.
        CorbaServer server(
            box_,
            {"--faults", QStringLiteral(R"([{"when":{"method":"get_metadata"},"kind":"flood",%1,)"
                                        R"("times":1}])")
                             .arg(QString::fromLatin1(c.fault))},
            QString::fromLatin1(c.what).replace(' ', '_'));
        ASSERT_GT(server.port(), 0);
        // MaxAnswerMB is read from [SERVER] and the locations from [CORBA] of the same ini object
        // handed to TCorbaIntf.
        IniFile file(box_.writeFile(
            "Qub2Clnt.ini", QStringLiteral("[SERVER]\r\nMaxAnswerMB=%1\r\n[CORBA]\r\nServer=127.0.0.1:%2\r\n")
                                .arg(kLimitMB)
                                .arg(server.port())
                                .toUtf8()));
        TCorbaIntf intf(&file);
        intf.Connect("u", false);
        QFile clear("/proc/self/clear_refs");
        // Writing "5" to clear_refs resets the peak resident size on Linux. The peak check below
        // runs only when that write succeeded, because otherwise the peak could predate the call.
        const bool fresh = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        clear.close();
        // The baseline is taken after Connect, so only what the refused answer costs is measured.
        const qint64 before = memory("VmRSS");
        try {
            intf.GetMetadata("TEST_PROVIDER");
            ADD_FAILURE() << "the answer was taken";
        } catch (const EAnswerTooLarge& e) {
            EXPECT_EQ(e.Message(),
                      QStringLiteral("Ответ сервера больше допустимых %1 МБ. Предел задаёт параметр "
                                     "MaxAnswerMB раздела [SERVER] файла Qub2Clnt.ini.")
                          .arg(kLimitMB));
        }
        // The allowance is (4 + 16) << 20 = 20971520 bytes above the baseline.
        if (fresh) {
            // At most a message within the ORB's floor of 16 MB, or the limit's
            // worth of the answer unpacked: never the ORB's or the library's own
            // default limit (64 MB), which an answer limit not handed on would leave.
            EXPECT_LT(memory("VmHWM") - before, qint64(kLimitMB + 16) << 20);
        }
        // The fault fired once, so the same connection now gets a normal metadata answer.
        EXPECT_TRUE(intf.GetMetadata("TEST_PROVIDER").toString().startsWith("<METADATA"));
    }
}

// A TLS connection through the test certificate provider, which reads the
// key material from certs when Connect runs.
std::unique_ptr<TCorbaIntf> tlsConnection(const test::TestSandbox& box, const QString& host, int port,
                                          const QString& certs, const QString& more = QString()) {
    // A counter that persists across calls gives each connection its own ini file: tls1.ini,
    // tls2.ini, and so on.
    static int n = 0;
    const QString ini = box.writeFile(
        QStringLiteral("tls%1.ini").arg(++n),
        QStringLiteral(
            "[CORBA]\r\nServer=%1:%2\r\nUseSSL=TRUE\r\nSSLProvider=Korvel.TestCertificateProvider\r\n")
                .arg(host)
                .arg(port)
                .toUtf8() +
            more.toUtf8());
    IniFile file(ini);
    auto intf = std::make_unique<TCorbaIntf>(&file);
    // The provider reads the key material during Connect. The directory is set only around that
    // call and removed afterwards.
    qputenv("KORVEL_TEST_CERT_DIR", certs.toUtf8());
    intf->Connect("u", false);
    qunsetenv("KORVEL_TEST_CERT_DIR");
    return intf;
}

const char* const kVerify = "<PUBLIC action=\"verify_cert\" cert=\"c\"/>";

TEST_F(KorvelTest, PlainAndTlsServersAreUsedSideBySideEachByItsOwnSetting) {
    const QString certs = box_.path("certs");
    // makeCertificates returns an empty text on success and the failure text otherwise.
    ASSERT_EQ(test::makeCertificates(certs), "");
    CorbaServer plain(box_, {}, "plain");
    CorbaServer tls(box_, {"--corba-tls-key", certs + "/server.pem", "--corba-tls-ca", certs + "/ca.crt"},
                    "tls");
    ASSERT_GT(plain.port(), 0);
    ASSERT_GT(tls.port(), 0);
    TCorbaIntf first(location(plain.port(), "SessionProvider"), location(plain.port(), "DataSetProvider"),
                     location(plain.port(), "TransactEngine"));
    first.Connect("u", false);
    EXPECT_TRUE(first.ProcessJob(kVerify, false).contains("verified"));
    auto secure = tlsConnection(box_, "127.0.0.1", tls.port(), certs);
    EXPECT_TRUE(secure->ProcessJob(kVerify, false).contains("verified"));
    // A plain connection made after the TLS one stays plain.
    TCorbaIntf later(location(plain.port(), "SessionProvider"), location(plain.port(), "DataSetProvider"),
                     location(plain.port(), "TransactEngine"));
    later.Connect("u", false);
    EXPECT_TRUE(later.ProcessJob(kVerify, false).contains("verified"));
    EXPECT_TRUE(first.ProcessJob(kVerify, false).contains("verified"));
    // The plain server got three calls (two from first, one from later) and the TLS server got
    // one.
    EXPECT_EQ(plain.records().size(), 3);
    EXPECT_EQ(tls.records().size(), 1);

    // Other key material for the same TLS server cannot be held at once: a clear refusal at Connect.
    try {
        // A second TLS connection to the same server with different settings is refused at
        // Connect. The connection already made keeps working, as the last check shows.
        tlsConnection(box_, "127.0.0.1", tls.port(), certs, "SSLVerifyServerName=FALSE\r\n");
        FAIL() << "no error";
    } catch (const EOleException& e) {
        EXPECT_TRUE(e.Message().startsWith(
            QStringLiteral("Соединение TLS с сервером 127.0.0.1:%1 невозможно").arg(tls.port())))
            << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains("omniORB держит для одного адреса сервера одни ключи"));
    }
    EXPECT_TRUE(secure->ProcessJob(kVerify, false).contains("verified"));
}

TEST_F(KorvelTest, TheServerCertificateMustBeIssuedForTheHostOfTheLocation) {
    struct Case {
        const char* what;
        QStringList alternative;
        QString commonName;
        QString host;
        QString more;  // further ini lines
        QString error; // empty: the call succeeds
    };
    // In the expected texts, the certificate's names are listed as alternative names followed by
    // the common name. A "DNS" entry holding an address does not match an address host.
    const Case cases[] = {
        {"IP entry", {"IP:127.0.0.1"}, "server", "127.0.0.1", "", ""},
        {"an address needs an IP entry",
         {"DNS:localhost", "DNS:127.0.0.1"},
         "127.0.0.1",
         "127.0.0.1",
         "",
         "сертификат выдан не для узла 127.0.0.1 (имена в сертификате: localhost, 127.0.0.1, CN 127.0.0.1)"},
        {"common name without alternative names", {}, "localhost", "localhost", "", ""},
        {"alternative names hide the common name",
         {"DNS:other.example", "IP:10.9.9.9"},
         "localhost",
         "localhost",
         "",
         "сертификат выдан не для узла localhost (имена в сертификате: other.example, IP 10.9.9.9, CN "
         "localhost)"},
        {"check turned off",
         {"DNS:other.example"},
         "other.example",
         "127.0.0.1",
         "SSLVerifyServerName=FALSE\r\n",
         ""},
    };
    struct Run {
        std::unique_ptr<CorbaServer> server;
        std::unique_ptr<TCorbaIntf> intf;
        QString outcome;
    };
    std::vector<Run> runs;
    for (const Case& c : cases) {
        // Each case gets its own certificate directory and server, numbered by the runs made so
        // far.
        const QString certs = box_.path(QStringLiteral("certs%1").arg(runs.size()));
        ASSERT_EQ(test::makeCertificates(certs, QString(), {c.alternative, c.commonName}), "") << c.what;
        Run r;
        r.server = std::make_unique<CorbaServer>(
            box_, QStringList{"--corba-tls-key", certs + "/server.pem", "--corba-tls-ca", certs + "/ca.crt"},
            QStringLiteral("s%1").arg(runs.size()));
        ASSERT_GT(r.server->port(), 0) << c.what;
        // Every connection is made first, one at a time. The calls then run concurrently below.
        r.intf = tlsConnection(box_, c.host, r.server->port(), certs, c.more);
        runs.push_back(std::move(r));
    }
    // All at once, each on its own thread: every refusal reaches its own call.
    std::vector<std::thread> threads;
    // Each thread writes only its own Run's outcome. The runs vector is not resized after this
    // point, so the captured references stay valid.
    for (Run& r : runs)
        threads.emplace_back([&r] {
            try {
                r.outcome = r.intf->ProcessJob(kVerify, false).contains("verified") ? "" : "no answer";
            } catch (const Exception& e) {
                r.outcome = e.Message();
            }
        });
    for (auto& t : threads)
        t.join();
    // A success must leave exactly one server record. A refusal must leave none, because the
    // certificate check fails before any task reaches the server.
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        if (c.error.isEmpty()) {
            EXPECT_EQ(runs[i].outcome, "") << c.what;
            EXPECT_EQ(runs[i].server->records().size(), 1) << c.what;
        } else {
            EXPECT_TRUE(
                runs[i].outcome.startsWith("Нет соединения с сервером приложений.\r\rСертификат сервера не "
                                           "прошёл проверку: " +
                                           c.error))
                << c.what << ": " << runs[i].outcome.toStdString();
            EXPECT_EQ(runs[i].server->records().size(), 0) << c.what;
        }
    }
}

// The error text of a call is its own, also right after another call failed on the same thread.
TEST_F(KorvelTest, EachFailingCallDescribesItsOwnFailure) {
    const int dead = test::closedPort();
    // The engine is driven directly through its COM interface, without TCorbaIntf, and given a
    // dead location.
    auto engine = ComCast<korvel::ITransactEngine>(CreateComObjectEx(korvel::CLASS_TransactEngine).get(),
                                                   korvel::IID_ITransactEngine);
    com::OLESTR where = OleStrFromQString(location(dead, "TransactEngine"));
    OleCheck(engine->SetLocation(where), engine.get());
    // SetLocation has been given the text, and the caller frees it with the task allocator.
    com::CoTaskMemFree(where);
    // OleCheck is given the engine so the failure text comes from its error information. The
    // lambda returns an empty text if the code is a success.
    auto message = [&](com::HRESULT hr) {
        try {
            OleCheck(hr, engine.get());
        } catch (const EOleException& e) {
            return e.Message();
        }
        return QString();
    };
    com::OLESTR task = OleStrFromQString("<PUBLIC/>");
    std::int32_t job = 0;
    // The first failure is the unreachable server, leaving that error behind on this thread.
    const QString unreachable = message(engine->StartJob(task, &job));
    com::CoTaskMemFree(task);
    EXPECT_TRUE(unreachable.startsWith("Нет соединения с сервером приложений.")) << unreachable.toStdString();
    // The very next failure must describe the null result pointer, not the earlier connection
    // error.
    const QString pointer = message(engine->GetJobStatus(1, nullptr));
    EXPECT_EQ(pointer, "Библиотеке Korvel не передан адрес для результата вызова");
    // Retry counts outside 0 to 10 are refused with their own range message.
    const QString range = message(engine->SetRetryCount(11));
    EXPECT_EQ(range, "Число повторов вызова должно быть от 0 до 10");
    com::ComPtr<com::IUnknown> none;
    const QString missing = message(engine->QueryInterface(korvel::IID_IDataSetProvider, none.put_void()));
    EXPECT_EQ(missing, "Объект библиотеки Korvel не поддерживает запрошенный интерфейс");
    // After the interface failure, another null-pointer failure gives the pointer text again, so
    // each text belongs to its own call.
    const QString again = message(engine->GetLocation(nullptr));
    EXPECT_EQ(again, pointer);
}

} // namespace
