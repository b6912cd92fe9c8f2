// The server session driven over real HTTP against the reference server,
// through each back-end: login and logout, a task with warnings, an ignorable
// error answered "Да", and a background job with status polling.
#include "RefServerProcess.h"
#include "common/DateTime.h"
#include "common/Exceptions.h"
#include "common/NXMLUtils.h"
#include "platform/IniFile.h"
#include "server/errors/NError.h"
#include "server/errors/TestUiHost.h"
#include "server/session/NServerExec.h"
#include "server/session/NServerJobs.h"
#include "server/session/NServerMain.h"
#include "server/transport/http/HTTPIntf.h"
#include "support/TestSandbox.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace qub;

namespace {

// Runs once per back-end name, written to HttpLib. Each test gets a fresh server with two users,
// the second with an empty password, and a session initialised in http mode.
class SessionOverHttp : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // Done before session_.Init reads ServerMode=http; the refusal test below registers first
        // as well.
        RegisterHttpServerConnection();
        server_ = std::make_unique<test::RefServerProcess>(
            sandbox_.path("srv"),
            QStringList{"--user", QString::fromUtf8("Иванов=пароль"), "--user", "nobody="});
        ASSERT_TRUE(server_->running());
        ini_.write_string("SERVER", "ServerMode", "http");
        ini_.write_string("HTTP", "HttpLib", GetParam());
        ini_.write_string("HTTP", "URL", server_->url("/"));
        session_.Init(&ini_);
        // Job pauses are recorded instead of slept, so polling tests run at once and can check
        // each pause length. The previous function is kept so TearDown can restore it for later
        // tests.
        previousPause_ = SetServerJobPauseFunction([this](int ms) { pauses_ << ms; });
    }
    void TearDown() override { SetServerJobPauseFunction(previousPause_); }

    // A certificate check task, the simplest task the server answers.
    INServerTaskPtr verifyTask() {
        auto task = session_.GetNServerTaskIntf(1, "public", "verify_cert");
        task->SetAttribute("cert", "MIIB");
        return task;
    }

    // Server records whose action matches, in arrival order.
    QList<QJsonObject> protocolRecords(const QString& action) const {
        QList<QJsonObject> out;
        for (const QJsonObject& r : server_->records())
            if (r["action"].toString() == action)
                out << r;
        return out;
    }

    test::TestSandbox sandbox_;
    test::ScopedTestUiHost ui_;
    std::unique_ptr<test::RefServerProcess> server_;
    IniFile ini_;
    TNServer session_;
    QList<int> pauses_;
    ServerJobPauseFunction previousPause_;
};

// 5000000001 does not fit in 32 bits, so the test shows the id is carried whole: in later tasks as
// sessionid and in the logout as SESSION_ID. The login itself goes out with sessionid 0 and the
// CURDATE given to Open. A wrong password throws and leaves the session inactive.
TEST_P(SessionOverHttp, PasswordLoginCarriesTheFullSessionIdAndLogsOut) {
    EXPECT_EQ(session_.ConnectionMode(), "HTTP");
    session_.Open(QString::fromUtf8("Иванов"), QString::fromUtf8("пароль"), 7, EncodeDate(2024, 2, 29));
    ASSERT_TRUE(session_.GetActive());
    EXPECT_EQ(session_.SessionID(), 5000000001LL);

    const auto logins = protocolRecords("login");
    ASSERT_EQ(logins.size(), 1);
    // The server accepted the digest of the password in Windows-1251 (checked by its own code).
    EXPECT_TRUE(logins[0]["task"].toString().contains("CURDATE=\"2024-02-29\""));
    EXPECT_EQ(logins[0]["sessionid"].toString(), "0");
    EXPECT_EQ(protocolRecords("check_sessions_count").size(), 1);

    const QString answer = verifyTask()->ExecStr();
    EXPECT_EQ(answer, "<PUBLIC verified=\"1\"/>");
    EXPECT_EQ(protocolRecords("verify_cert").last()["sessionid"].toString(), "5000000001");

    session_.Close(true);
    EXPECT_FALSE(session_.GetActive());
    const auto logouts = protocolRecords("logout");
    ASSERT_EQ(logouts.size(), 1);
    EXPECT_TRUE(logouts[0]["task"].toString().contains("SESSION_ID=\"5000000001\""));

    EXPECT_THROW(session_.Open(QString::fromUtf8("Иванов"), "wrong", 0, 0), ENError);
    EXPECT_FALSE(session_.GetActive());
}

// The warnings fault adds two messages to the answer. ExecStr still returns them in the text,
// StripResultMessages removes the block, and the user sees one warning dialog listing them
// numbered, each line ending in CR LF.
TEST_P(SessionOverHttp, WarningsOfAnAnswerAreShownAndRemoved) {
    ASSERT_TRUE(server_->setFaults(QString::fromUtf8(
        R"([{"when":{"root":"CLIENTUPDATE","action":"get_resource_description"},"kind":"warnings","messages":["Первое","Второе"]}])")));
    session_.OpenNoBody();
    const QString answer =
        session_.GetNServerTaskIntf(1, "CLIENTUPDATE", "get_resource_description")->ExecStr();
    EXPECT_TRUE(answer.contains("<WARNINGS>"));
    const QString stripped = StripResultMessages(answer);
    EXPECT_FALSE(stripped.contains("WARNINGS"));
    EXPECT_TRUE(stripped.contains("client_resource_description"));
    ASSERT_EQ(ui_->dialogs.size(), 1);
    EXPECT_EQ(ui_->dialogs[0].type, mtWarning);
    EXPECT_EQ(ui_->dialogs[0].message, QString::fromUtf8("1. Первое\r\n2. Второе\r\n"));
}

// After the user answers mrYes, the task is sent again with an ignore_exception element built from
// the fault's ignore_params (id from code, param from param). That second request is answered
// normally, so exactly two verify_cert requests are recorded.
TEST_P(SessionOverHttp, IgnorableErrorAnsweredYesRunsTheTaskAgain) {
    ASSERT_TRUE(server_->setFaults(QString::fromUtf8(
        R"([{"when":{"root":"PUBLIC"},"kind":"error","code":5,"message":"Сертификат устарел","ignorable":true,
             "ignore_params":[{"code":"5","param":"p1"}]}])")));
    session_.OpenNoBody();
    ui_->errorDialogAnswer = mrYes;
    const QString answer = verifyTask()->ExecStr();
    EXPECT_EQ(answer, "<PUBLIC verified=\"1\"/>");
    ASSERT_EQ(ui_->errorDialogs.size(), 1);
    EXPECT_EQ(ui_->errorDialogs[0].message, QString::fromUtf8("Сертификат устарел"));
    const auto sent = protocolRecords("verify_cert");
    ASSERT_EQ(sent.size(), 2);
    EXPECT_FALSE(sent[0]["task"].toString().contains("ignore_exception"));
    EXPECT_TRUE(sent[1]["task"].toString().contains("<ignore_exception id=\"5\" param=\"p1\"/>"))
        << sent[1]["task"].toString().toStdString();

    // "Нет" raises the error to the caller.
    ui_->errorDialogAnswer = mrCancel;
    EXPECT_THROW(verifyTask()->ExecStr(), EAbort);
}

// With polls 3, the fetch becomes job_process, three job_get_status calls and job_fetch, which the
// last five methods confirm. Pauses of 500 and 1000 ms are recorded. The result callback runs with
// the data and no error, and one status form shows the fault's task_name.
TEST_P(SessionOverHttp, BackgroundJobIsPolledToItsEnd) {
    ASSERT_TRUE(server_->setFaults(QString::fromUtf8(
        R"([{"when":{"root":"DATASETFETCH"},"kind":"job","polls":3,"task_name":"Выборка данных"}])")));
    session_.OpenNoBody();
    QString data;
    bool called = false;
    INServerJobPtr job;
    auto task = session_.GetNServerTaskIntf(1, "DATASETFETCH", "fetch");
    task->SetAttribute("providerName", "TEST_PROVIDER");
    task->Exec(false, efDefault, TNServerResultDataProc([&](const QString& d, const INServerErrorPtr& e) {
                   EXPECT_FALSE(e);
                   data = d;
                   called = true;
               }),
               job);
    ASSERT_TRUE(called);
    EXPECT_TRUE(data.contains("recordCount=\"3\""));
    EXPECT_EQ(pauses_, QList<int>({500, 1000}));
    ASSERT_EQ(ui_->statusForms.size(), 1);
    EXPECT_TRUE(ui_->statusForms[0]->infos.contains(QString::fromUtf8("Выборка данных")));

    QStringList methods;
    for (const QJsonObject& r : server_->records())
        methods << r["method"].toString();
    EXPECT_EQ(methods.mid(methods.size() - 5), QStringList({"job_process", "job_get_status", "job_get_status",
                                                            "job_get_status", "job_fetch"}));
    EXPECT_TRUE(server_->records().first()["task"].toString().isEmpty() ||
                server_->records().first()["method"].toString() == "job_process");
}

// Requests sent ahead that still wait for a worker when the run cancels them
// are never sent: one worker, the first request held by the server, the other
// two queued behind it. The first is waited for (or dropped as well, had it
// not started); the session goes on as before.
TEST_P(SessionOverHttp, CancellingRequestsSentAheadDropsThoseStillWaiting) {
    ASSERT_TRUE(server_->setFaults(
        R"([{"when":{"action":"verify_cert","attrs":{"cert":"first"}},"kind":"delay","delay_ms":10000}])"));
    session_.OpenNoBody();
    session_.SetPrefetchConcurrency(1);
    for (const char* cert : {"first", "second", "third"}) {
        XmlNode doc = XMLPr::NewRootNode(QStringLiteral("PUBLIC"));
        doc.setAttribute(QStringLiteral("action"), QStringLiteral("verify_cert"));
        doc.setAttribute(QStringLiteral("cert"), QString::fromLatin1(cert));
        session_.PrefetchTask(doc);
    }
    // Returns only once the first request is over, which can take up to the fault's 10000 ms
    // delay.
    session_.CancelPrefetch();
    EXPECT_EQ(session_.PrefetchedCount(), 0);
    QStringList sent;
    for (const QJsonObject& r : protocolRecords("verify_cert"))
        sent << r["task"].toString();
    EXPECT_LE(sent.size(), 1) << sent.join('\n').toStdString();
    EXPECT_FALSE(sent.join('\n').contains("cert=\"second\"") || sent.join('\n').contains("cert=\"third\""))
        << sent.join('\n').toStdString();

    // An ordinary task is still answered afterwards, so the cancel left the session usable.
    session_.SetPrefetchConcurrency(0);
    EXPECT_EQ(verifyTask()->ExecStr(), "<PUBLIC verified=\"1\"/>");
}

// The name given to OpenCert is empty, and the user name comes from the server. The whole record
// list is compared, so no other request is sent: the certificate check and the session count come
// before crtlogin.
TEST_P(SessionOverHttp, CertificateLoginTakesTheServersUserName) {
    session_.OpenCert("", "phrase", "signed", "SN1", "ISSUER1", "MIIB", 3, EncodeDate(2024, 1, 1));
    ASSERT_TRUE(session_.GetActive());
    EXPECT_EQ(session_.UserName(), "cert_user");
    QStringList actions;
    for (const QJsonObject& r : server_->records())
        actions << r["action"].toString();
    EXPECT_EQ(actions, QStringList({"verify_cert", "check_sessions_count", "crtlogin"}));
}

// The server says a session exists and may not be overwritten. Open throws with the user's login
// in the message, and the refusal comes before any login request reaches the server.
TEST(SessionOverHttpRefusal, AnOpenSessionThatMayNotBeReplacedStopsTheLogin) {
    RegisterHttpServerConnection();
    test::TestSandbox sandbox;
    test::ScopedTestUiHost ui;
    test::RefServerProcess server(sandbox.path("srv"), {"--session-exists", "1", "--can-overwrite", "0"});
    ASSERT_TRUE(server.running());
    IniFile ini;
    ini.write_string("SERVER", "ServerMode", "HTTP");
    ini.write_string("HTTP", "URL", server.url("/"));
    TNServer session;
    session.Init(&ini);
    try {
        session.Open("petrov", "x", 0, 0);
        FAIL() << "no exception";
    } catch (const ENError& e) {
        EXPECT_EQ(e.Msg(),
                  QString::fromUtf8("Для пользователя с логином 'petrov' уже существует открытая сессия. "
                                    "Вход в систему невозможен."));
    }
    EXPECT_FALSE(session.GetActive());
    for (const QJsonObject& r : server.records())
        EXPECT_NE(r["action"].toString(), "login");
}

// Each TEST_P above runs once with INDY and once with WINHTTP.
INSTANTIATE_TEST_SUITE_P(Backends, SessionOverHttp, ::testing::Values("INDY", "WINHTTP"));

} // namespace
