// The HTTP server connection against the reference server: ini keys and
// proxy settings, form and raw posts, the compression threshold, 64-bit
// session ids, jobs, and the errors of an unreachable or failing server.
#include "server/transport/http/HTTPIntf.h"

#include "RefServerProcess.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "server/errors/NError.h"
#include "server/transport/http/CompressionUtils.h"
#include "server/transport/http/HTTPLib_Indy.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <thread>

using namespace qub;

namespace {

IniFile http_ini(const QList<QPair<QString, QString>>& values) {
    IniFile ini;
    for (const auto& [k, v] : values)
        ini.write_string("HTTP", k, v);
    return ini;
}

// A task document of exactly n UTF-8 bytes.
QString task_of_size(int n) {
    // task_of_size pads with 'c' between a fixed ASCII head and tail, so QString length equals the
    // UTF-8 byte count. The head is 35 characters and the tail 3, so n = 100 gives 62 padding
    // characters.
    const QString head = "<PUBLIC action=\"verify_cert\" cert=\"";
    const QString tail = "\"/>";
    return head + QString(n - head.size() - tail.size(), QLatin1Char('c')) + tail;
}

} // namespace

// The HttpLib key chooses the back-end regardless of case: "indy" gives INDY and "WinHttp" gives
// WINHTTP. An absent key or an unknown name such as "curl" falls back to INDY. The connection mode
// stays "HTTP" whichever library is chosen.
TEST(TfxHTTPConnection, BackendChoice) {
    struct Case {
        const char* value;
        const char* lib;
    } cases[] = {{nullptr, "INDY"}, {"indy", "INDY"}, {"WinHttp", "WINHTTP"}, {"curl", "INDY"}};
    for (const auto& c : cases) {
        IniFile ini = c.value ? http_ini({{"HttpLib", c.value}}) : http_ini({});
        TfxHTTPConnection conn(&ini);
        EXPECT_EQ(conn.HttpLibName(), c.lib) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(conn.GetConnectionMode(), "HTTP");
    }
}

// MaxAnswerMB is read from section SERVER as a whole number of megabytes, with surrounding blanks
// ignored, and shifted left by 20. For example, " 16 " gives 16 << 20 = 16777216 bytes. Values
// from 1 to 2047 are taken. 0, negatives, 2048 and text with a unit such as "64MB" all give
// kDefaultMaxAnswerSize.
TEST(TfxHTTPConnection, AnswerLimitKey) {
    struct Case {
        const char* value;
        qint64 bytes;
    } cases[] = {{nullptr, kDefaultMaxAnswerSize},
                 {"1", 1 << 20},
                 {" 16 ", 16 << 20},
                 {"2047", qint64(2047) << 20},
                 {"0", kDefaultMaxAnswerSize},
                 {"-5", kDefaultMaxAnswerSize},
                 {"2048", kDefaultMaxAnswerSize},
                 {"64MB", kDefaultMaxAnswerSize}};
    for (const auto& c : cases) {
        IniFile ini = http_ini({});
        if (c.value)
            ini.write_string("SERVER", "MaxAnswerMB", c.value);
        // The HTTP section gets a value of 3 in every case. Because no case expects 3 << 20, this
        // proves that key is ignored.
        ini.write_string("HTTP", "MaxAnswerMB", "3"); // the key belongs to section SERVER
        TfxHTTPConnection conn(&ini);
        EXPECT_EQ(conn.MaxAnswerSizeBytes(), c.bytes) << (c.value ? c.value : "(absent)");
    }
}

TEST(TfxHTTPConnection, ProxySettings) {
    test::TestSandbox sandbox;
    // The proxy environment variables are cleared so the "true" case with no server finds no
    // system proxy from the environment. The host it expects stays empty.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
        qunsetenv(v);
    struct Case {
        QString enable, server, auth;
        QString wantServer, wantPort;
        bool wantAuto;
        QString wantUser;
    } cases[] = {
        {"", "proxy.a", "", "proxy.a", "3128", true, ""},
        {"FALSE", "proxy.a", "", "", "", false, ""},
        {"true", "", "", "", "", true, ""}, // no system proxy: no host
        {"", "proxy.a", "manual", "proxy.a", "3128", false, "bob"},
        {"TRUE", "proxy.a", "Basic", "proxy.a", "3128", false, ""},
        {"", "", "MANUAL", "", "", false, ""},
    };
    // The cases show these rules. An empty ProxyEnable with a server turns the proxy on. "FALSE"
    // turns it off. "manual" authentication passes ProxyUser and turns auto-auth off. "Basic"
    // turns auto-auth off without a user. Without a server, the user and port are dropped too.
    for (const auto& c : cases) {
        IniFile ini = http_ini({{"URL", "http://127.0.0.1:1/"},
                                {"ProxyEnable", c.enable},
                                {"ProxyServer", c.server},
                                {"ProxyPort", "3128"},
                                {"ProxyAuthentication", c.auth},
                                {"ProxyUser", "bob"},
                                {"ProxyPassword", "pw"}});
        TfxHTTPConnection conn(&ini);
        auto http = conn.HttpRequest();
        const std::string label = (c.enable + "/" + c.server + "/" + c.auth).toStdString();
        EXPECT_EQ(http->GetProxyServer(), c.wantServer) << label;
        EXPECT_EQ(http->GetProxyPort(), c.wantPort) << label;
        EXPECT_EQ(http->GetProxyAutoAuth(), c.wantAuto) << label;
        EXPECT_EQ(http->GetProxyUserName(), c.wantUser) << label;
    }
    // "true" with no server takes the user's Internet settings.
    RegistryKey::open(RegHive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                      true)
        ->write_string("ProxyServer", "sys.proxy:8080");
    // The system setting "sys.proxy:8080" written just above is split at the colon into host
    // "sys.proxy" and port "8080". This is because ProxyEnable is "true" and the ini names no
    // server.
    IniFile ini = http_ini({{"ProxyEnable", "true"}});
    TfxHTTPConnection conn(&ini);
    EXPECT_EQ(conn.HttpRequest()->GetProxyServer(), "sys.proxy");
    EXPECT_EQ(conn.HttpRequest()->GetProxyPort(), "8080");
}

// Each parameter value selects the back-end under test. SetUp must start the reference server
// before building the ini, because the URL needs the port the server reports.
class HttpConnection : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        QDir().mkpath(sandbox_.path("ref"));
        QByteArray big;
        // The file holds 60000 bytes of A to Z repeated. CompressedAnswersAreUnpacked checks this
        // size as part_size="60000" and compares the decoded piece with it byte for byte.
        for (int i = 0; i < 60000; ++i)
            big += char('A' + i % 26);
        sandbox_.writeFile("ref/DRAVIK.EXE", big);
        server_ = std::make_unique<test::RefServerProcess>(sandbox_.path("srv"),
                                                           QStringList{"--reference", sandbox_.path("ref")});
        ASSERT_TRUE(server_->running());
        ini_ = http_ini({{"HttpLib", GetParam()}, {"URL", server_->url("/")}});
        conn_ = std::make_unique<TfxHTTPConnection>(&ini_);
    }
    // last() returns an empty object when nothing was recorded. Field lookups then compare against
    // empty values instead of indexing an empty list.
    QJsonObject last() const {
        return server_->records().isEmpty() ? QJsonObject() : server_->records().last();
    }

    test::TestSandbox sandbox_;
    std::unique_ptr<test::RefServerProcess> server_;
    IniFile ini_;
    std::unique_ptr<TfxHTTPConnection> conn_;
};

TEST_P(HttpConnection, FormAndRawPostsAndTheCompressionThreshold) {
    // 5000000001 is above the 32-bit range, so the recorded "sessionid" proves the full 64-bit
    // value travels.
    conn_->SetSessionID(5000000001LL);
    struct Case {
        int size;
        bool compress;
        bool wantRaw;
        bool wantCompressed;
    } cases[] = {{100, true, true, false},
                 {8192, true, true, false},
                 {8193, true, true, true},
                 {10000, true, true, true},
                 {10000, false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.compress ? " compress" : " plain"));
        const QString task = task_of_size(c.size);
        // This guards task_of_size itself; a wrong size would make the threshold cases
        // meaningless.
        ASSERT_EQ(task.toUtf8().size(), c.size);
        EXPECT_EQ(conn_->ProcessJob(task, c.compress), "<PUBLIC verified=\"1\"/>");
        const QJsonObject rec = last();
        const std::string label = std::to_string(c.size) + (c.compress ? " compress" : " plain");
        EXPECT_EQ(rec["task"].toString(), task) << label;
        EXPECT_EQ(rec["method"].toString(), "job_process") << label;
        EXPECT_EQ(rec["sessionid"].toString(), "5000000001") << label;
        if (c.wantRaw) {
            EXPECT_EQ(rec["content_type"].toString(), "application/octet-stream") << label;
            EXPECT_EQ(rec["header_method"].toString(), "job_process") << label;
            EXPECT_EQ(rec["body_compressed"].toBool(), c.wantCompressed) << label;
            // The body as sent, unpacked by an independent reader.
            const QByteArray body =
                test::readFile(server_->bodiesDir() + QString("/%1.bin").arg(rec["seq"].toInt()));
            bool ok = false;
            // The script strips a leading 6-byte "gzipv2" marker and gunzips the rest, or passes
            // an unmarked body through. Both the packed and the plain raw cases must therefore
            // yield the task's UTF-8 bytes.
            const QByteArray plain = test::runPython(
                "import gzip,sys\nd=sys.stdin.buffer.read()\n"
                "sys.stdout.buffer.write(gzip.decompress(d[6:]) if d[:6]==b'gzipv2' else d)\n",
                body, &ok);
            EXPECT_EQ(plain, task.toUtf8()) << label;
        } else {
            EXPECT_EQ(rec["content_type"].toString(), "application/x-www-form-urlencoded;charset=utf-8");
            EXPECT_EQ(rec["fields"].toObject()["task"].toString(), task);
        }
    }
    // After Disconnect, the next request carries session id "0", so Disconnect resets the id set
    // by SetSessionID.
    conn_->Disconnect();
    conn_->ProcessJob(task_of_size(100), false);
    EXPECT_EQ(last()["sessionid"].toString(), "0");
}

TEST_P(HttpConnection, CompressedAnswersAreUnpacked) {
    // zip_result="1" asks the server to compress its answer. "answer_compressed" confirms it did,
    // and the client must unpack it before returning text.
    const QString task = "<CLIENTUPDATE action=\"get_file\" file_name=\"dravik.exe\" max_size=\"100000\" "
                         "offset=\"0\" zip_result=\"1\"/>";
    const QString answer = conn_->ProcessJob(task, true);
    EXPECT_TRUE(last()["answer_compressed"].toBool());
    EXPECT_TRUE(answer.startsWith("<CLIENTUPDATE file_name=\"dravik.exe\" part_size=\"60000\""));
    // Adding 6 skips the "<FILE>" tag itself. The base64 text between the tags is then decoded and
    // compared with the 60000-byte file.
    const qsizetype from = answer.indexOf("<FILE>") + 6;
    const QByteArray piece =
        QByteArray::fromBase64(answer.mid(from, answer.indexOf("</FILE>") - from).toLatin1());
    EXPECT_EQ(piece, test::readFile(sandbox_.path("ref/DRAVIK.EXE")));
}

TEST_P(HttpConnection, CompressedAnswerAboveTheConfiguredLimitFails) {
    // A 2 MB file whose piece comes packed in less than 1 MB and decodes to
    // more: refused as it unpacks with MaxAnswerMB=1, read in full with the default.
    QByteArray content;
    quint32 x = 12345;
    // A linear congruential sequence picks one of four letters per byte. This fills 2 << 20 =
    // 2097152 bytes that compress to under 1 MB yet decode to more.
    while (content.size() < (2 << 20)) {
        x = x * 1103515245u + 12345u;
        content += char('A' + (x >> 16) % 4);
    }
    sandbox_.writeFile("ref/BIG.DAT", content);
    const QString task = "<CLIENTUPDATE action=\"get_file\" file_name=\"big.dat\" max_size=\"3000000\" "
                         "offset=\"0\" zip_result=\"1\"/>";
    const QString answer = conn_->ProcessJob(task, true);
    EXPECT_TRUE(last()["answer_compressed"].toBool());
    // The answer carries the file as base64, which is about 4/3 of the 2 MiB content. The text is
    // therefore longer than 2 << 20 characters even before the surrounding XML.
    EXPECT_GT(answer.size(), 2 << 20);

    // The limit is given to a new connection, and only that one is expected to refuse. conn_,
    // built before the key was written, still reads the answer in full.
    ini_.write_string("SERVER", "MaxAnswerMB", "1");
    TfxHTTPConnection limited(&ini_);
    try {
        limited.ProcessJob(task, true);
        ADD_FAILURE() << "a 2.7 MB answer passed a 1 MB limit";
    } catch (const EAnswerTooLarge& e) {
        EXPECT_EQ(e.Message(), "Ответ сервера больше допустимых 1 МБ. Предел задаёт параметр MaxAnswerMB "
                               "раздела [SERVER] файла Qub2Clnt.ini.");
    }
    // The server did send a compressed answer. The refusal therefore comes from the size while
    // unpacking, not from the request failing.
    EXPECT_TRUE(last()["answer_compressed"].toBool());
}

TEST_P(HttpConnection, JobsStatusFetchCancelAndMetadata) {
    // The fault turns a job_process with root PUBLIC into a job that completes after two status
    // polls under the task name "Проверка".
    ASSERT_TRUE(server_->setFaults(
        R"([{"when":{"method":"job_process","root":"PUBLIC"},"kind":"job","polls":2,"task_name":"Проверка"}])"));
    const QString started = conn_->ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"x\"/>", false);
    ASSERT_TRUE(started.startsWith("job started:")) << started.toStdString();
    // mid(12) skips the 12 characters of "job started:" to reach the job id.
    const int id = started.mid(12).toInt();
    const QVariant s1 = conn_->GetJobStatus(id);
    EXPECT_EQ(s1.typeId(), QMetaType::QString);
    // The first poll reports status 1 and the second status 2. FetchJob then returns the result
    // and sends the id as form field job_id.
    EXPECT_TRUE(s1.toString().contains("global_completion_status=\"1\""));
    EXPECT_TRUE(s1.toString().contains(QString::fromUtf8("global_task_name=\"Проверка\"")));
    EXPECT_TRUE(conn_->GetJobStatus(id).toString().contains("global_completion_status=\"2\""));
    EXPECT_EQ(conn_->FetchJob(id), "<PUBLIC verified=\"1\"/>");
    EXPECT_EQ(last()["fields"].toObject()["job_id"].toString(), QString::number(id));

    const int id2 = conn_->StartJob("<PUBLIC action=\"verify_cert\" cert=\"x\"/>");
    EXPECT_GT(id2, id);
    EXPECT_TRUE(conn_->CancelJob(id2));
    // An id the server does not know gives false rather than an exception.
    EXPECT_FALSE(conn_->CancelJob(99999));

    const QVariant meta = conn_->GetMetadata("TEST_PROVIDER");
    EXPECT_EQ(meta.typeId(), QMetaType::QString);
    EXPECT_TRUE(meta.toString().contains("name=\"AMOUNT\""));
    EXPECT_EQ(last()["fields"].toObject()["provider_name"].toString(), "TEST_PROVIDER");

    // An error fault with code 5 on job_start must surface as an Exception with exactly this text.
    ASSERT_TRUE(server_->setFaults(R"([{"when":{"method":"job_start"},"kind":"error","code":5}])"));
    try {
        conn_->StartJob("<PUBLIC action=\"verify_cert\" cert=\"x\"/>");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "XMLPr.ExtractVal:\rXML format error!");
    }
}

TEST_P(HttpConnection, RedirectsAreFollowed) {
    // One job_process is redirected through three hops. That gives three redirect records plus the
    // final request, four in all.
    ASSERT_TRUE(
        server_->setFaults(R"([{"when":{"method":"job_process"},"kind":"redirect","hops":3,"times":1}])"));
    EXPECT_EQ(conn_->ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"x\"/>", true),
              "<PUBLIC verified=\"1\"/>");
    const auto recs = server_->records();
    ASSERT_EQ(recs.size(), 4);
    // The final hop must still carry the raw post's method header and a non-empty body, so
    // following redirects keeps both.
    EXPECT_EQ(recs[3]["header_method"].toString(), "job_process") << "the raw post kept its headers";
    EXPECT_TRUE(recs[3]["body_size"].toInt() > 0);
}

TEST_P(HttpConnection, ErrorStatusesAreNotTurnedIntoENError) {
    ASSERT_TRUE(
        server_->setFaults(R"([{"when":{"method":"job_process"},"kind":"http_status","status":404}])"));
    // ENError is caught ahead of the general Exception handler so that getting it is reported as
    // its own failure. Indy raises an EHttpProtocolError, while WinHttp's message is the status
    // text.
    try {
        conn_->ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"x\"/>", false);
        FAIL() << "no exception";
    } catch (const ENError&) {
        FAIL() << "an error status is not the connection error";
    } catch (const Exception& e) {
        if (QString(GetParam()) == "INDY") {
            EXPECT_EQ(e.className(), "EHttpProtocolError");
        } else {
            EXPECT_EQ(e.Message(), "Not Found");
        }
    }
}

TEST_P(HttpConnection, ConcurrentRawAndFormRequestsKeepTheirOwnHeaders) {
    conn_->SetSessionID(77);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // There are 6 threads with 10 requests each, all sharing conn_. Even-numbered threads post
    // raw, so 3 × 10 = 30 raw requests are expected out of 60.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const QString task = QString("<PUBLIC action=\"verify_cert\" cert=\"%1-%2\"/>").arg(t).arg(i);
                if (conn_->ProcessJob(task, t % 2 == 0) == "<PUBLIC verified=\"1\"/>")
                    ++good;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good.load(), 60);
    int raw = 0;
    for (const QJsonObject& r : server_->records()) {
        const bool isRaw = r["content_type"].toString() == "application/octet-stream";
        raw += isRaw;
        EXPECT_EQ(r["method"].toString(), "job_process");
        EXPECT_EQ(r["sessionid"].toString(), "77");
        // Form posts must have no "header_method". A raw request's header leaking into a
        // concurrent form request would show up here.
        if (!isRaw) {
            EXPECT_FALSE(r.contains("header_method"));
        }
    }
    EXPECT_EQ(raw, 30);
}

TEST_P(HttpConnection, UnreachableServerIsENErrorEAbort) {
    // closedPort() gives a port nothing listens on. The connection itself builds without
    // contacting the server.
    IniFile ini =
        http_ini({{"HttpLib", GetParam()}, {"URL", QString("http://127.0.0.1:%1/").arg(test::closedPort())}});
    TfxHTTPConnection down(&ini);
    // All seven operations must fail with ENError E_ABORT, flagged as an invalid server
    // connection, with the fixed message prefix. Any other exception type escapes the loop and
    // fails the test.
    const std::vector<std::function<void()>> ops = {[&] { down.ProcessJob("<A/>", true); },
                                                    [&] { down.ProcessJob("<A/>", false); },
                                                    [&] { down.StartJob("<A/>"); },
                                                    [&] { down.CancelJob(1); },
                                                    [&] { down.GetJobStatus(1); },
                                                    [&] { down.FetchJob(1); },
                                                    [&] { down.GetMetadata("TEST_PROVIDER"); }};
    for (const auto& op : ops) {
        try {
            op();
            ADD_FAILURE() << "no exception";
        } catch (const ENError& e) {
            EXPECT_EQ(e.Code(), E_ABORT);
            EXPECT_TRUE(e.IsServerConnectionInvalid());
            EXPECT_TRUE(e.Msg().startsWith(QString::fromUtf8("Нет соединения с сервером приложений.\r\r")))
                << e.Msg().toStdString();
        }
    }
}

// ReceiveTimeout is a number of seconds of silence: an answer that starts
// after half of it comes through, one that starts past it fails the request
// and says which setting set the limit.
TEST_P(HttpConnection, ReceiveTimeoutCountsSecondsOfSilence) {
    IniFile ini = http_ini({{"HttpLib", GetParam()}, {"URL", server_->url("/")}, {"ReceiveTimeout", "3"}});
    TfxHTTPConnection conn(&ini);
    const struct {
        int delayMs;
        bool answered;
    } cases[] = {{1500, true}, {4000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delayMs);
        ASSERT_TRUE(server_->setFaults(
            QString(R"([{"when":{"action":"verify_cert"},"kind":"delay","delay_ms":%1}])").arg(c.delayMs)));
        QString answer, error;
        try {
            answer = conn.ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"x\"/>", false);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        if (c.answered) {
            EXPECT_EQ(answer, "<PUBLIC verified=\"1\"/>") << error.toStdString();
        } else {
            EXPECT_TRUE(answer.isEmpty());
            EXPECT_TRUE(error.contains(QString::fromUtf8("Сервер ничего не передаёт дольше 3 с")))
                << error.toStdString();
        }
    }
}

TEST_P(HttpConnection, RegisteredUnderHttp) {
    // Registering twice in a row must be harmless, and the factory must then build a working
    // connection under the name "HTTP".
    RegisterHttpServerConnection();
    RegisterHttpServerConnection();
    auto conn = CreateServerConnection("HTTP", &ini_);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->GetConnectionMode(), "HTTP");
    EXPECT_EQ(conn->ProcessJob("<PUBLIC action=\"verify_cert\" cert=\"x\"/>", false),
              "<PUBLIC verified=\"1\"/>");
}

// Every HttpConnection test runs once with each back-end.
INSTANTIATE_TEST_SUITE_P(Backends, HttpConnection, ::testing::Values("INDY", "WINHTTP"));
