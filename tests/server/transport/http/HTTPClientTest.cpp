// The request layer: form parameters and their encoding, text decoding, the
// system proxy, and redirects and error statuses through both back-ends
// against the reference server.
#include "server/transport/http/HTTPClient.h"

#include "RefServerProcess.h"
#include "common/Variants.h"
#include "platform/Registry.h"
#include "server/transport/http/HTTPLib_Indy.h"
#include "server/transport/http/HTTPLib_WinHttp.h"
#include "support/TestSandbox.h"

#include <QBuffer>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <gtest/gtest.h>
#include <thread>

using namespace qub;

// Worked example: "job_get_status" goes out as "job%5Fget%5Fstatus" because the underscore in a
// value is escaped. The names "sessionid" and "job_id" stay as written, so only values are
// encoded. Pairs keep the order they were set in and are joined by "&".
TEST(TfxHttpParams, FormTextOfTheJobStatusExample) {
    TfxHttpParams p;
    p.SetParam("method", "job_get_status");
    p.SetParam("sessionid", qint64(123456));
    p.SetParam("job_id", 17);
    EXPECT_EQ(p.GetURLStr(), "method=job%5Fget%5Fstatus&sessionid=123456&job_id=17");

    // A zero session id still appears as "sessionid=0" and is not left out. A space becomes %20,
    // not "+".
    TfxHttpParams q;
    q.SetParam("method", "job_start");
    q.SetParam("sessionid", qint64(0));
    q.SetParam("task", "a b");
    EXPECT_EQ(q.GetURLStr(), "method=job%5Fstart&sessionid=0&task=a%20b");
}

// A task handed over as UTF-8 bytes goes out byte for byte as the same task given as text.
TEST(TfxHttpParams, Utf8ValuesEncodeAsTheirText) {
    // The task mixes Cyrillic, a backslash, CR LF, a tab and every punctuation sign, so both input
    // paths must agree on each escape.
    const QString task =
        QString::fromUtf8("<CLIENTUPDATE action=\"compare_files\"><FILE NAME=\"Бюджет\\a b&c+d%e.dat\" "
                          "SIZE=\"1\"/>\r\n\t~`!@#$^*()_=[]{}|;:',./?</CLIENTUPDATE>");
    TfxHttpParams as_text, as_bytes;
    for (TfxHttpParams* p : {&as_text, &as_bytes}) {
        p->SetParam("method", "job_process");
        p->SetParam("sessionid", qint64(42));
    }
    as_text.SetParam("task", task);
    // The same task given as UTF-8 bytes must yield exactly the bytes of the QString path, so byte
    // values are read as UTF-8 text and not escaped one byte at a time.
    as_bytes.SetParam("task", task.toUtf8());
    EXPECT_EQ(as_bytes.GetURLBytes(), as_text.GetURLBytes());
    // GetURLBytes is the UTF-8 of GetURLStr. The string form keeps Cyrillic unescaped ("Бюджет"
    // appears literally in the expected text below), so non-ASCII letters leave as raw UTF-8
    // bytes.
    EXPECT_EQ(as_text.GetURLBytes(), as_text.GetURLStr().toUtf8());
    EXPECT_TRUE(as_text.GetURLStr().contains(
        QString::fromUtf8("%22%3E%3CFILE%20NAME%3D%22Бюджет%5Ca%20b%26c%2Bd%25e%2Edat%22")))
        << as_text.GetURLStr().toStdString();
    // Percent-decoding everything after "task=" gives back the original text; this works only
    // because task is the last parameter here.
    const QString decoded =
        QUrl::fromPercentEncoding(as_bytes.GetURLBytes().mid(as_bytes.GetURLBytes().indexOf("task=") + 5));
    EXPECT_EQ(decoded, task);
}

// A null value emits the bare name "flag". An empty string emits "empty=" with nothing after the
// sign.
TEST(TfxHttpParams, NullEmptyReplaceAndOrder) {
    TfxHttpParams p;
    p.SetParam("flag", MakeNull());
    p.SetParam("empty", QString());
    p.SetParam("Name", "first");
    p.SetParam("other", "x");
    // Names match without regard to case: "NAME" replaces the value of "Name" but keeps its first
    // spelling and its place, so the count stays 4.
    p.SetParam("NAME", "second");
    EXPECT_EQ(p.Count(), 4);
    EXPECT_EQ(p.GetURLStr(), "flag&empty=&Name=second&other=x");
    for (int i = 0; i < 20; ++i)
        p.SetParam(QString("p%1").arg(i), i);
    // 4 existing names plus 20 new ones give 24.
    EXPECT_EQ(p.Count(), 24);
    TfxHttpParams a;
    a.SetParam("other", "y");
    // Append merges p into a. The existing "other" takes p's value "x" but stays first, and p's
    // other parameters follow in p's order.
    a.Append(p);
    EXPECT_TRUE(a.GetURLStr().startsWith("other=x&flag&empty=&Name=second&p0=0"));
}

TEST(TfxHttpParams, EncodingRulesAndDates) {
    // In this ASCII range only digits, letters and "@" pass through. Every other printable sign,
    // even "-", ".", "_" and "~", becomes %XX with upper-case hex.
    EXPECT_EQ(URLEncode(" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"),
              "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C%2D%2E%2F09%3A%3B%3C%3D%3E%3F@AZ%5B%5C%5D%5E%5F%60az%"
              "7B%7C%7D%7E");
    // Characters outside printable ASCII (here Cyrillic, a tab and DEL) are returned unchanged by
    // URLEncode.
    EXPECT_EQ(URLEncode(QString::fromUtf8("Счёт\t\x7f")), QString::fromUtf8("Счёт\t\x7f"));

    // Zero gives an empty string, a date alone gives only the day, and a time alone gives only the
    // time. A date plus a time joins both with "T", and milliseconds always take three digits.
    EXPECT_EQ(DateTimeToParamStr(0), "");
    EXPECT_EQ(DateTimeToParamStr(EncodeDate(2016, 3, 5)), "2016-03-05");
    EXPECT_EQ(DateTimeToParamStr(EncodeTime(8, 30, 15, 250)), "08:30:15.250");
    EXPECT_EQ(DateTimeToParamStr(EncodeDate(2016, 3, 5) + EncodeTime(8, 30, 15, 250)),
              "2016-03-05T08:30:15.250");

    TfxHttpParams p;
    // QDateTime and QDate values are formatted by the same rules as DateTimeToParamStr.
    p.SetParam("d", QDateTime(QDate(2016, 3, 5), QTime(8, 30, 15, 250)));
    p.SetParam("day", QDate(2020, 1, 2));
    EXPECT_EQ(p.GetURLStr(), "d=2016-03-05T08:30:15.250&day=2020-01-02");
}

TEST(TfxHttpParams, FormTextDecodesWithPythonToTheSameValues) {
    TfxHttpParams p;
    p.SetParam("method", "job_process");
    p.SetParam("task", QString::fromUtf8("<T a=\"1 + 2\">Счёт; 100% & ~x</T>"));
    bool ok = false;
    // Python's parse_qs decodes the form text, and keep_blank_values keeps empty values. The task
    // holds "+", "%", "&", ";" and "~", each of which must be escaped to come back as a literal
    // character.
    const QByteArray out = test::runPython(
        "import sys,urllib.parse\n"
        "d=urllib.parse.parse_qs(sys.stdin.buffer.read().decode('utf-8'), keep_blank_values=True)\n"
        "sys.stdout.buffer.write(d['task'][0].encode('utf-8'))\n",
        p.GetURLStr().toUtf8(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(QString::fromUtf8(out), QString::fromUtf8("<T a=\"1 + 2\">Счёт; 100% & ~x</T>"));
}

TEST(HttpHelpers, StreamToTextHonoursByteOrderMarks) {
    // Each case decodes an in-memory device, in the same way a response body is read.
    auto decode = [](const QByteArray& bytes) {
        QBuffer b;
        b.setData(bytes);
        b.open(QIODevice::ReadOnly);
        return StreamToText(b);
    };
    const QString text = QString::fromUtf8("Привет");
    EXPECT_EQ(decode("\xEF\xBB\xBF" + text.toUtf8()), text);
    // UTF-16 is built by hand after its mark: "П" (U+041F) becomes bytes 1F 04 little-endian and
    // 04 1F big-endian.
    QByteArray le("\xFF\xFE"), be("\xFE\xFF");
    for (QChar c : text) {
        le += char(c.unicode() & 0xFF);
        le += char(c.unicode() >> 8);
        be += char(c.unicode() >> 8);
        be += char(c.unicode() & 0xFF);
    }
    EXPECT_EQ(decode(le), text);
    EXPECT_EQ(decode(be), text);
    // Without a mark the bytes are decoded as Windows-1251, one byte per letter, as the message
    // states.
    EXPECT_EQ(decode("\xcf\xf0\xe8\xe2\xe5\xf2"), text) << "no mark: Windows-1251";
}

TEST(HttpHelpers, SystemProxyFromRegistryElseEnvironment) {
    test::TestSandbox sandbox;
    // Both spellings of both proxy variables are cleared, so that no proxy from the environment
    // running the test reaches the first checks.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    qunsetenv("https_proxy");
    qunsetenv("HTTPS_PROXY");
    auto request = CreateHttpRequest(CreateIndyHttpLib());
    QString host, port;
    EXPECT_FALSE(GetSystemProxy(host, port));
    EXPECT_FALSE(request->UseSystemProxy());
    EXPECT_TRUE(request->GetProxyServer().isEmpty());

    // With no registry value, the environment is used. The scheme and trailing slash are stripped,
    // leaving host "envproxy.example" and port "8081".
    qputenv("http_proxy", "http://envproxy.example:8081/");
    EXPECT_TRUE(GetSystemProxy(host, port));
    EXPECT_EQ(host, "envproxy.example");
    EXPECT_EQ(port, "8081");

    // The registry ProxyServer value wins over http_proxy, which is still set here. Its
    // "host:port" is split at the colon, and the request reads it at the time UseSystemProxy is
    // called.
    auto key = RegistryKey::open(RegHive::CurrentUser,
                                 "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", true);
    key->write_string("ProxyServer", "proxy.local:3128");
    EXPECT_TRUE(request->UseSystemProxy());
    EXPECT_EQ(request->GetProxyServer(), "proxy.local");
    EXPECT_EQ(request->GetProxyPort(), "3128");
    // Leaves no variable behind for the tests that follow.
    qunsetenv("http_proxy");
}

// ------------------------------------------------------------ through both back-ends

class RequestLayer : public ::testing::TestWithParam<const char*> {
protected:
    // Each test gets its own reference server, so recorded requests and fault rules never carry
    // over from an earlier test.
    void SetUp() override {
        server_ = std::make_unique<test::RefServerProcess>(sandbox_.path("srv"));
        ASSERT_TRUE(server_->running());
    }
    // Any parameter other than "INDY" selects the WinHttp back-end.
    bool indy() const { return QString(GetParam()) == "INDY"; }
    IfxHttpLibPtr lib() const { return indy() ? CreateIndyHttpLib() : CreateWinHttpLib(); }

    test::TestSandbox sandbox_;
    std::unique_ptr<test::RefServerProcess> server_;
};

// "/redirect/N" answers with N redirects before its final answer. A chain of 3 or 4 succeeds,
// while 5 with status=301 ends on the 301, so at most five exchanges happen in all.
TEST_P(RequestLayer, RedirectChainsAreFollowedUpToFiveExchanges) {
    auto request = CreateHttpRequest(lib());
    IfxHttpResponsePtr response;
    EXPECT_TRUE(request->Post(server_->url("/redirect/3"), "a=1", response));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 200);
    // The POST body "a=1" is sent again at each hop instead of the request turning into a GET.
    EXPECT_EQ(StreamToText(*response->Document()), "redirected POST a=1")
        << "the POST is repeated with its body";
    EXPECT_EQ(server_->records().size(), 0) << "helper routes are not recorded";

    // After five exchanges the last 301 is returned as the response, with false as the result
    // rather than an exception.
    EXPECT_FALSE(request->Get(server_->url("/redirect/5?status=301"), QString(), response));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 301) << "the fifth answer is the result";

    QString text;
    // Four redirects is the longest chain that still succeeds. A GET carries an empty body, hence
    // the trailing space.
    EXPECT_TRUE(request->GetText(server_->url("/redirect/4"), text));
    EXPECT_EQ(text, "redirected GET ");
}

TEST_P(RequestLayer, NotFoundIsAResponseOrTheProtocolError) {
    auto request = CreateHttpRequest(lib());
    IfxHttpResponsePtr response;
    // The back-ends differ on error statuses. The first throws EHttpProtocolError carrying the
    // code and the status line. The second returns false along with the response, its status text
    // and its body.
    if (indy()) {
        try {
            request->Get(server_->url("/status/404"), QString(), response);
            FAIL() << "no exception";
        } catch (const EHttpProtocolError& e) {
            EXPECT_EQ(e.ErrorCode, 404);
            EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
            // A protocol error is not counted as error code 901.
            EXPECT_FALSE(request->SameError(e, 901));
        }
        // The pooled client is usable again.
        QString text;
        EXPECT_TRUE(request->GetText(server_->url("/redirect/0"), text));
    } else {
        EXPECT_FALSE(request->Get(server_->url("/status/404"), QString(), response));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->StatusCode(), 404);
        EXPECT_EQ(response->StatusText(), "Not Found");
        EXPECT_EQ(StreamToText(*response->Document()), "status 404");
        // On failure, GetText clears its output string instead of keeping the earlier "stale"
        // value.
        QString text = "stale";
        EXPECT_FALSE(request->GetText(server_->url("/status/404"), text));
        EXPECT_TRUE(text.isEmpty());
    }
}

TEST_P(RequestLayer, ClosedPortIsTheNoConnectionError) {
    auto request = CreateHttpRequest(lib());
    IfxHttpResponsePtr response;
    // A port with nothing listening, so the connect itself fails.
    const QString url = QString("http://127.0.0.1:%1/").arg(test::closedPort());
    try {
        request->Post(url, "a=1", response);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // Both back-ends match a failed connect to 901 and not to 902. The second raises
        // EOleSysError, whose message ends with the system code after a CR.
        EXPECT_TRUE(request->SameError(e, 901)) << e.Message().toStdString();
        EXPECT_FALSE(request->SameError(e, 902));
        if (!indy()) {
            EXPECT_EQ(e.className(), "EOleSysError");
            EXPECT_TRUE(e.Message().endsWith("\rError code: -2147012867")) << e.Message().toStdString();
        }
    }
    // When the connection fails, no response object is set.
    EXPECT_FALSE(response);
}

TEST_P(RequestLayer, ResetConnectionsAreTheNoConnectionErrorInIndy) {
    // The fault rule makes the server reset the connection on a job_process request instead of
    // answering it.
    ASSERT_TRUE(server_->setFaults(R"([{"when":{"method":"job_process"},"kind":"drop_reset"}])"));
    auto request = CreateHttpRequest(lib());
    IfxHttpResponsePtr response;
    try {
        request->Post(server_->url("/"), "method=job_process&task=%3CA%2F%3E", response);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // Only the first back-end counts a reset as "no connection"; the second only a failed connect.
        EXPECT_EQ(request->SameError(e, 901), indy()) << e.Message().toStdString();
    }
}

// A kept-alive connection can be closed by the server just as the next request goes out
// (an idle pause outlasting its keep-alive): that request, which got no answer byte, is sent
// once more on a new connection. In the first back-end a new connection that gets nothing
// stays the error; the second one's network layer sends it once more as well.
TEST_P(RequestLayer, ARequestLostOnAKeptAliveConnectionIsSentOnceMoreOnANewOne) {
    // skip 1 lets a first request succeed and keep its connection, then drops the second request
    // sent on that connection. skip 0 drops the very first request, which always uses a new
    // connection.
    const QString task = "method=job_process&task=%3CA%2F%3E";
    const struct {
        const char* kind;
        int skip; // 1: the second request, on the kept-alive connection; 0: the first, on a new one
    } cases[] = {{"drop_close", 1}, {"drop_reset", 1}, {"drop_close", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.skip ? " on a kept-alive connection" : " on a new connection"));
        // A server of its own: no connection of an earlier case is kept. Its keep-alive outlasts
        // any pause of a loaded machine: the fault, not the keep-alive, ends the connection.
        test::RefServerProcess server(sandbox_.path(QString("srv-%1-%2").arg(c.kind).arg(c.skip)),
                                      {"--keep-alive", "600", "--faults", QString(R"([{"when":{"method":"job_process"},"kind":"%1",)"
                                                           R"("skip":%2,"times":1}])")
                                                       .arg(c.kind)
                                                       .arg(c.skip)});
        ASSERT_TRUE(server.running());
        auto request = CreateHttpRequest(lib());
        IfxHttpResponsePtr response;
        bool answered = false;
        // Sends skip+1 requests through one request object, so the second one reuses the
        // kept-alive connection of the first.
        for (int i = 0; i <= c.skip; ++i) {
            answered = false;
            try {
                answered = request->Post(server.url("/"), task, response);
            } catch (const Exception& e) {
                // Only a drop on a new connection in the first back-end may raise; any other
                // exception fails the case.
                EXPECT_TRUE(indy() && !c.skip) << e.Message().toStdString();
            }
        }
        const QList<QJsonObject> records = server.records();
        if (indy() && !c.skip) {
            EXPECT_FALSE(answered) << "a new connection that gets nothing is not tried again";
            // The server saw only the dropped request, with no resend.
            EXPECT_EQ(records.size(), 1);
            continue;
        }
        EXPECT_TRUE(answered);
        // Records, in order: the earlier successful request (when skip is 1), the lost one, and
        // the resend.
        ASSERT_EQ(records.size(), c.skip + 2);
        const QJsonObject& lost = records[c.skip];
        const QJsonObject& again = records[c.skip + 1];
        if (c.skip)
            EXPECT_EQ(lost["remote_port"], records[0]["remote_port"]) << "sent on the kept-alive connection";
        // The recorded drop kind is the fault name without its "drop_" prefix: "drop_close" gives
        // "close".
        EXPECT_EQ(lost["answer_dropped"].toString(), QString(c.kind).mid(5));
        // The resend comes from a different port, meaning a new connection, and gets a normal 200.
        EXPECT_NE(again["remote_port"], lost["remote_port"]) << "sent again on a new connection";
        EXPECT_FALSE(again.contains("answer_dropped"));
        EXPECT_EQ(again["answer_status"].toInt(), 200);
    }
}

TEST_P(RequestLayer, HeadersContentTypeCookiesAndFiles) {
    auto request = CreateHttpRequest(lib());
    // Custom headers are given as "name=value" strings and arrive as the headers "method" and
    // "sessionid".
    request->CustomHeaders() << "method=job_process"
                             << "sessionid=5000000001";
    IfxHttpResponsePtr response;
    // /__echo returns the received headers and the body in base64 as JSON. The cookie string
    // arrives as one Cookie header whose order is not fixed, so the pairs are sorted before
    // comparing.
    ASSERT_TRUE(
        request->PostData(server_->url("/__echo"), QByteArray("\x00\x01raw", 5), response, "a=1; b=2"));
    const QJsonObject echo = QJsonDocument::fromJson(response->Document()->readAll()).object();
    const QJsonObject headers = echo["headers"].toObject();
    EXPECT_EQ(headers["method"].toString(), "job_process");
    EXPECT_EQ(headers["sessionid"].toString(), "5000000001");
    // Raw data goes out as application/octet-stream by default.
    EXPECT_EQ(headers["content-type"].toString(), "application/octet-stream");
    QStringList cookies = headers["cookie"].toString().remove(' ').split(';');
    cookies.sort();
    EXPECT_EQ(cookies, QStringList({"a=1", "b=2"}));
    EXPECT_EQ(QByteArray::fromBase64(echo["body_base64"].toString().toLatin1()),
              QByteArray("\x00\x01raw", 5));
    if (!indy()) {
        // The second back-end asks for an uncompressed answer.
        EXPECT_EQ(headers["accept-encoding"].toString(), "identity");
    }

    // The content type set here applies to later posts, and clearing CustomHeaders removes
    // "method" from them.
    request->SetContentType("text/plain");
    request->CustomHeaders().clear();
    ASSERT_TRUE(request->Post(server_->url("/__echo"), QString::fromUtf8("x=Счёт"), response));
    const QJsonObject echo2 = QJsonDocument::fromJson(response->Document()->readAll()).object();
    EXPECT_EQ(echo2["headers"].toObject()["content-type"].toString(), "text/plain");
    EXPECT_FALSE(echo2["headers"].toObject().contains("method"));
    // A QString body is sent as its UTF-8 bytes.
    EXPECT_EQ(QByteArray::fromBase64(echo2["body_base64"].toString().toLatin1()),
              QString::fromUtf8("x=Счёт").toUtf8());

    const QString file = sandbox_.path("out/answer.bin");
    // GetFile follows the redirect and writes the final body to the path.
    EXPECT_TRUE(request->GetFile(server_->url("/redirect/1"), file));
    EXPECT_EQ(test::readFile(file), QByteArray("redirected GET "));
    if (indy()) {
        // As with 404, the first back-end throws on status 500, while the second returns false.
        EXPECT_THROW(request->GetFile(server_->url("/status/500"), file), EHttpProtocolError);
    } else {
        EXPECT_FALSE(request->GetFile(server_->url("/status/500"), file));
    }
    EXPECT_EQ(test::readFile(file), QByteArray("redirected GET "))
        << "a failed download leaves the file alone";
}

// Each TEST_P runs once per back-end, labelled "INDY" and "WINHTTP".
INSTANTIATE_TEST_SUITE_P(Backends, RequestLayer, ::testing::Values("INDY", "WINHTTP"));
