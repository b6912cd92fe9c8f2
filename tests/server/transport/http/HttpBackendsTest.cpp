// The two back-ends: the libcurl pool under concurrent requests, the
// methods each accepts, cookies, and a real authenticating proxy (tinyproxy).
#include "RefServerProcess.h"
#include "platform/IniFile.h"
#include "server/transport/http/HTTPIntf.h"
#include "server/transport/http/HTTPLib_Indy.h"
#include "server/transport/http/HTTPLib_WinHttp.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

using namespace qub;

namespace {

// post() builds a form-encoded POST with the given body as its URL data.
TfxHttpRequestParams post(const QString& url, const QByteArray& body) {
    TfxHttpRequestParams p;
    p.Init("POST", url);
    p.URLData = body;
    p.ContentType = "application/x-www-form-urlencoded;charset=utf-8";
    return p;
}

// A loopback port free at the moment of the call. tinyproxy takes no port 0,
// so the port is released for it to bind; another program may take it
// first, which the caller's retries cover.
int releasedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// A tinyproxy on a free port with basic authentication and a private config.
class TinyProxy {
public:
    // The constructor makes up to five attempts. Each attempt takes a released port, rewrites the
    // config, starts tinyproxy in the foreground and then polls a TCP connect every 50 ms for up
    // to 10 s. If the process cannot be started at all, the loop stops and port_ stays -1, which
    // the tests assert against.
    explicit TinyProxy(const QString& dir) : dir_(dir) {
        QDir().mkpath(dir);
        for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
            const int port = releasedPort();
            QFile conf(dir + "/tinyproxy.conf");
            // Truncate makes each attempt write a whole new config with its own port, not append
            // to the last one.
            conf.open(QIODevice::WriteOnly | QIODevice::Truncate);
            conf.write(QString("Port %1\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                               "BasicAuth proxyuser proxysecret\nAllow 127.0.0.1\nLogLevel Info\n"
                               "LogFile \"%2/tinyproxy.log\"\nPidFile \"%2/tinyproxy.pid\"\n")
                           .arg(port)
                           .arg(dir)
                           .toUtf8());
            conf.close();
            process_.start("tinyproxy", {"-d", "-c", dir + "/tinyproxy.conf"});
            if (!process_.waitForStarted(5000))
                break;
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 10000 && process_.state() == QProcess::Running) {
                QTcpSocket s;
                s.connectToHost("127.0.0.1", static_cast<quint16>(port));
                if (s.waitForConnected(200)) {
                    port_ = port;
                    break;
                }
                QThread::msleep(50);
            }
            // If no connect succeeded, the attempt's process is killed and waited for. This frees
            // the config for the next attempt and leaves no stray proxy behind.
            if (port_ < 0) {
                process_.kill();
                process_.waitForFinished();
            }
        }
    }
    // terminate asks the proxy to stop; kill follows only if it has not exited within 5 s.
    ~TinyProxy() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    int port() const { return port_; }
    // What the proxy wrote to its log so far.
    QString log() const { return QString::fromUtf8(test::readFile(dir_ + "/tinyproxy.log")); }

private:
    QString dir_;
    QProcess process_;
    // -1 means no proxy is listening yet. It also ends the constructor's retry loop once set.
    int port_ = -1;
};

} // namespace

TEST(IndyBackend, PoolGrowsToRequestsInFlightAndReusesTheLastClient) {
    test::TestSandbox sandbox;
    test::RefServerProcess server(sandbox.path("srv"));
    ASSERT_TRUE(server.running());
    // The server holds requests to /gate until four are in flight at once.
    ASSERT_TRUE(server.setFaults(R"([{"when":{"path":"/gate"},"kind":"gate","count":4}])"));

    auto lib = std::make_shared<HTTPLib_Indy::TfxHttpLib>();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            IfxHttpResponsePtr r;
            lib->DoRequest(post(server.url("/gate"), "method=job_get_status&job_id=1"), r);
            if (r && r->StatusCode() == 200)
                ++ok;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(lib->PoolCount(), 4);

    // Sequential requests afterwards: no new client, the last one is taken,
    // and its connection stays open (same client port at the server).
    const int before = lib->RequestCountAt(3);
    for (int i = 0; i < 3; ++i) {
        IfxHttpResponsePtr r;
        lib->DoRequest(post(server.url("/"), "method=job_get_status&job_id=1"), r);
    }
    EXPECT_EQ(lib->PoolCount(), 4);
    EXPECT_EQ(lib->RequestCountAt(3), before + 3);
    const auto records = server.records();
    ASSERT_GE(records.size(), 7);
    QSet<int> lastPorts;
    // The last three records must share one client port at the server, so the reused client kept
    // its connection alive between requests.
    for (qsizetype i = records.size() - 3; i < records.size(); ++i)
        lastPorts << records[i]["remote_port"].toInt();
    EXPECT_EQ(lastPorts.size(), 1) << "one kept-alive connection";

    // At the end of a session the pool lets go of its connections.
    lib->CloseIdle();
    EXPECT_EQ(lib->PoolCount(), 0);
    IfxHttpResponsePtr r;
    lib->DoRequest(post(server.url("/"), "method=job_get_status&job_id=1"), r);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode(), 200);
    EXPECT_EQ(lib->PoolCount(), 1);
}

TEST(IndyBackend, MethodsCookiesAndFailuresLeaveTheClientIdle) {
    test::TestSandbox sandbox;
    test::RefServerProcess server(sandbox.path("srv"));
    ASSERT_TRUE(server.running());
    auto lib = std::make_shared<HTTPLib_Indy::TfxHttpLib>();
    IfxHttpResponsePtr r;

    TfxHttpRequestParams put;
    put.Init("PUT", server.url("/__echo"));
    // Indy refuses PUT by name before sending.
    try {
        lib->DoRequest(put, r);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "HTTP (INDY): invalid request method \"PUT\"");
    }
    TfxHttpRequestParams get;
    // A lowercase "get" is accepted (it succeeds at 555). With a body it throws, yet the client
    // still returns to the pool.
    get.Init("get", server.url("/__echo"));
    get.URLData = "body";
    EXPECT_THROW(lib->DoRequest(get, r), Exception);
    EXPECT_EQ(lib->PoolCount(), 1) << "the failed client went back to the pool";

    get.URLData.clear();
    get.Cookies = "one=1; two=2";
    lib->DoRequest(get, r);
    EXPECT_EQ(lib->PoolCount(), 1);
    EXPECT_EQ(r->StatusCode(), 200);
    // The echo reply shows the cookie store holds exactly the cookies sent with this request.
    EXPECT_EQ(r->Cookies(), "one=1; two=2") << "the store holds the cookies sent";

    TfxHttpRequestParams plain;
    plain.Init("GET", server.url("/redirect/1"));
    lib->DoRequest(plain, r);
    // The 302 comes back as the response; the client does not follow it. Cookies from the previous
    // request do not carry over.
    EXPECT_EQ(r->StatusCode(), 302) << "redirects are returned, not followed";
    EXPECT_TRUE(r->Cookies().isEmpty()) << "cookies of an earlier request are gone";
}

TEST(WinHttpBackend, AnyMethodPassesAndNoSetCookieGivesEmptyCookies) {
    test::TestSandbox sandbox;
    test::RefServerProcess server(sandbox.path("srv"));
    ASSERT_TRUE(server.running());
    HTTPLib_WinHttp::TfxHttpLib lib;
    IfxHttpResponsePtr r;
    TfxHttpRequestParams put;
    put.Init("PUT", server.url("/__echo"));
    // WinHttp sends PUT unchanged, so the 404 comes from the server, not from the client.
    lib.DoRequest(put, r);
    EXPECT_EQ(r->StatusCode(), 404) << "passed on unchanged; the server has no PUT route";
    TfxHttpRequestParams get;
    get.Init("GET", server.url("/redirect/2"));
    lib.DoRequest(get, r);
    EXPECT_EQ(r->StatusCode(), 302);
    // The redirect is not followed here either. Its Location header still points one hop on, and
    // no Set-Cookie leaves Cookies empty.
    EXPECT_TRUE(HeaderValue(r->Headers(), "Location").endsWith("/redirect/1"));
    EXPECT_TRUE(r->Cookies().isEmpty());
}

class ThroughProxy : public ::testing::TestWithParam<const char*> {};

TEST_P(ThroughProxy, BasicAuthenticationAtARealProxy) {
    test::TestSandbox sandbox;
    test::RefServerProcess server(sandbox.path("srv"));
    ASSERT_TRUE(server.running());
    TinyProxy proxy(sandbox.path("proxy"));
    ASSERT_GT(proxy.port(), 0) << "tinyproxy did not start";
    const bool indy = QString(GetParam()) == "INDY";
    IfxHttpLibPtr lib = indy ? CreateIndyHttpLib() : CreateWinHttpLib();

    // The body is a URL-encoded job_process for a PUBLIC verify_cert task with session id 0. The
    // server echoes it as verified.
    TfxHttpRequestParams p = post(server.url("/"), "method=job_process&sessionid=0&task=%3CPUBLIC%20action%"
                                                   "3D%22verify%5Fcert%22%20cert%3D%22x%22%2F%3E");
    p.ProxyServer = "127.0.0.1";
    p.ProxyPort = QString::number(proxy.port());
    p.ProxyUserName = "proxyuser";
    p.ProxyPassword = "proxysecret";
    IfxHttpResponsePtr r;
    lib->DoRequest(p, r);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode(), 200);
    EXPECT_EQ(QString::fromUtf8(r->Document()->readAll()), "<PUBLIC verified=\"1\"/>");
    ASSERT_EQ(server.records().size(), 1);
    EXPECT_EQ(server.records()[0]["root"].toString(), "PUBLIC");

    // A wrong password counts as refused whether the back-end throws or returns 407 or 401. The
    // record count staying at 1 proves the request never reached the server.
    p.ProxyPassword = "wrong";
    bool refused = false;
    try {
        r.reset();
        lib->DoRequest(p, r);
        refused = r && (r->StatusCode() == 407 || r->StatusCode() == 401);
    } catch (const Exception&) {
        refused = true;
    }
    EXPECT_TRUE(refused) << "wrong proxy credentials do not pass; status " << (r ? r->StatusCode() : -1);
    EXPECT_EQ(server.records().size(), 1);
}

TEST_P(ThroughProxy, ConnectionSettingsFromTheIniFileReachTheServerThroughTheProxy) {
    test::TestSandbox sandbox;
    test::RefServerProcess server(sandbox.path("srv"));
    ASSERT_TRUE(server.running());
    TinyProxy proxy(sandbox.path("proxy"));
    ASSERT_GT(proxy.port(), 0) << "tinyproxy did not start";
    IniFile ini;
    ini.write_string("HTTP", "HttpLib", GetParam());
    ini.write_string("HTTP", "URL", server.url("/"));
    ini.write_string("HTTP", "ProxyServer", "127.0.0.1");
    ini.write_string("HTTP", "ProxyPort", QString::number(proxy.port()));
    // "manual" authentication passes ProxyUser and ProxyPassword from the ini to the back-end.
    ini.write_string("HTTP", "ProxyAuthentication", "manual");
    ini.write_string("HTTP", "ProxyUser", "proxyuser");
    ini.write_string("HTTP", "ProxyPassword", "proxysecret");
    TfxHTTPConnection conn(&ini);
    conn.SetSessionID(5000000001LL);
    // The task is over 8192 bytes. With compress set it goes raw and packed; without it, it goes
    // as a form field. The session id travels as a header in the first case and a field in the
    // second.
    const QString big = "<PUBLIC action=\"verify_cert\" cert=\"" + QString(10000, 'c') + "\"/>";
    EXPECT_EQ(conn.ProcessJob(big, true), "<PUBLIC verified=\"1\"/>");
    EXPECT_EQ(conn.ProcessJob(big, false), "<PUBLIC verified=\"1\"/>");
    const auto recs = server.records();
    ASSERT_EQ(recs.size(), 2);
    EXPECT_TRUE(recs[0]["body_compressed"].toBool());
    EXPECT_EQ(recs[0]["header_sessionid"].toString(), "5000000001");
    EXPECT_EQ(recs[1]["fields"].toObject()["task"].toString(), big);
    EXPECT_EQ(recs[1]["sessionid"].toString(), "5000000001");
    // Qt first asks without credentials and repeats after the 407 answer.
    EXPECT_GE(proxy.log().count("POST " + server.url("/")), 2) << proxy.log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Backends, ThroughProxy, ::testing::Values("INDY", "WINHTTP"));

class TlsVerification : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsVerification, ASelfSignedServerIsRefused) {
    test::TestSandbox sandbox;
    const QString dir = sandbox.path("tls");
    QDir().mkpath(dir);
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                              "-days", "1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              dir + "/key.pem", "-out", dir + "/cert.pem"});
    ASSERT_TRUE(openssl.waitForFinished(60000) && openssl.exitCode() == 0) << "openssl failed";
    QProcess server;
    server.start(
        "python3",
        {"-c",
         QString("import http.server,ssl,sys\n"
                 "class H(http.server.BaseHTTPRequestHandler):\n"
                 "  def do_GET(self):\n"
                 "    self.send_response(200); self.send_header('Content-Length','2');"
                 " self.end_headers(); self.wfile.write(b'ok')\n"
                 "s=http.server.HTTPServer(('127.0.0.1',0),H)\n"
                 "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain('%1/cert.pem','%1/key.pem')\n"
                 "s.socket=c.wrap_socket(s.socket, server_side=True)\n"
                 "print(s.server_address[1], flush=True)\n"
                 "s.serve_forever()\n")
             .arg(dir)});
    ASSERT_TRUE(server.waitForReadyRead(20000));
    const int port = server.readLine().trimmed().toInt();
    ASSERT_GT(port, 0);

    IfxHttpLibPtr lib = QString(GetParam()) == "INDY" ? CreateIndyHttpLib() : CreateWinHttpLib();
    TfxHttpRequestParams p;
    p.Init("GET", QString("https://127.0.0.1:%1/").arg(port));
    IfxHttpResponsePtr r;
    try {
        lib->DoRequest(p, r);
        ADD_FAILURE() << "a certificate nobody vouches for was accepted";
    } catch (const Exception& e) {
        // The refusal must come as an Exception for which SameError with 901 is false, and no
        // response may be produced.
        EXPECT_FALSE(lib->SameError(e, 901)) << e.Message().toStdString();
    }
    EXPECT_FALSE(r);
    // The HTTPS server runs serve_forever, so it is killed, not asked to stop.
    server.kill();
    server.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsVerification, ::testing::Values("INDY", "WINHTTP"));
