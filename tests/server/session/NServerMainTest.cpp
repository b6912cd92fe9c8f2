/*
 * Exercises TNServer, the session object that picks a transport by the ServerMode setting, logs in
 * by password, certificate, design account or the nobody account, and closes sessions. Each test
 * registers a transport factory under a mode name that returns a ScriptedConnection, drives
 * TNServer, then checks the recorded calls and task documents for order and content. Several tests
 * swap process-wide state (registered transports, the client ini value provider, the global
 * server) and put it back before returning. The last test checks how PrefetchBatch splits one
 * batch answer into per-request parts and prepared pieces that TakePrefetchedPumping later hands
 * out.
 */
#include "SessionFixture.h"
#include "common/ClientVars.h"
#include "common/Exceptions.h"
#include "common/Utils.h"
#include "platform/CodePage.h"
#include "platform/IniFile.h"
#include "server/errors/NError.h"
#include "server/session/NServerExec.h"

#include <QDir>
#include <sstream>

namespace qub {
namespace {

using test::ScriptedConnection;
using test::SessionTest;

// Digests are compared with an independent Python digest of the ANSI-encoded bytes, so the
// Cyrillic password checks that conversion to ANSI happens before hashing; the empty password is
// pinned to a fixed literal.
TEST(EncodePasswordTest, DigestOfAnsiBytesAgainstPython) {
    EXPECT_EQ(EncodePassword(""), "ver3:D41D8CD98F00B204E9800998ECF8427E");
    for (const QString& pwd : {QStringLiteral("secret"), QStringLiteral("Пароль-1")}) {
        const QString expected = test::PythonMd5(to_ansi(pwd));
        // Requiring 32 characters stops an empty helper result from turning the next check into a
        // comparison with the bare prefix.
        ASSERT_EQ(expected.size(), 32);
        EXPECT_EQ(EncodePassword(pwd), "ver3:" + expected);
    }
}

// Registers a transport for "HTTP" that answers with scripted connections.
struct HttpRegistration {
    HttpRegistration() {
        // The factory is registered as "http" but cleared as "HTTP", and both "http" and "HTTP"
        // modes reach it, so these tests rely on mode names matching regardless of case.
        RegisterServerConnection("http", [this](const IniFile* ini) {
            ++created;
            seenIni = ini;
            return std::make_shared<ScriptedConnection>();
        });
    }
    // An empty factory removes the registration so later tests cannot reach this object after it
    // is destroyed.
    ~HttpRegistration() { RegisterServerConnection("HTTP", {}); }
    int created = 0;
    const IniFile* seenIni = nullptr;
};

// Only HTTP has a transport here; an absent key and unknown values such as "other" must fail with
// a message naming CORBA, so every non-HTTP mode is treated as CORBA.
TEST(TNServerInitTest, ServerModeChoosesTheTransport) {
    HttpRegistration http;
    struct Case {
        // A null QString means the key is not written at all, which differs from writing an empty
        // value.
        QString mode; // null: key absent
        bool http;
    };
    const Case cases[] = {
        {"http", true}, {"HTTP", true}, {"CORBA", false}, {"other", false}, {QString(), false}};
    for (const Case& c : cases) {
        IniFile ini;
        if (!c.mode.isNull())
            ini.write_string("SERVER", "ServerMode", c.mode);
        TNServer s;
        if (c.http) {
            s.Init(&ini);
            EXPECT_TRUE(s.Initialized());
            // The stored mode is upper-case even when the ini says "http".
            EXPECT_EQ(s.ConnectionMode(), "HTTP");
            EXPECT_EQ(http.seenIni, &ini);
        } else {
            try {
                s.Init(&ini);
                FAIL() << "CORBA has no transport in this build";
            } catch (const ENError& e) {
                EXPECT_TRUE(e.Msg().contains("CORBA")) << e.Msg().toStdString();
                EXPECT_TRUE(e.Msg().contains("недоступен")) << e.Msg().toStdString();
            }
            EXPECT_FALSE(s.Initialized());
        }
    }
}

// All three flags default to on: "true" in any case, an empty value or a missing key give true,
// while any other text, including "yes" and "0", gives false.
TEST(TNServerInitTest, FlagsFromIniAndFromTheClientIniView) {
    HttpRegistration http;
    struct Case {
        QString value; // null: absent
        bool expected;
    };
    const Case cases[] = {{"true", true},    {"TRUE", true}, {"", true},
                          {QString(), true}, {"yes", false}, {"0", false}};
    for (const Case& c : cases) {
        IniFile ini;
        ini.write_string("SERVER", "ServerMode", "HTTP");
        if (!c.value.isNull()) {
            ini.write_string("SERVER", "ClientCompression", c.value);
            ini.write_string("SERVER", "ServerCompression", c.value);
            ini.write_string("SERVER", "Interactive", c.value);
        }
        TNServer s;
        s.Init(&ini);
        EXPECT_EQ(s.ClientCompression(), c.expected) << c.value.toStdString();
        EXPECT_EQ(s.ServerCompression(), c.expected);
        EXPECT_EQ(s.Interactive(), c.expected);
    }

    // Without a file the keys come from the client ini view the driver installed.
    const auto old = SetClientIniValueProvider([](const QString& name) {
        if (name == "ServerMode")
            return QStringLiteral("http");
        if (name == "ClientCompression")
            return QStringLiteral("false");
        return QString();
    });
    TNServer s;
    EXPECT_EQ(TNServer::GetServerMode(nullptr), "HTTP");
    s.Init();
    // Init() without a file passes a null ini to the factory.
    EXPECT_EQ(http.seenIni, nullptr);
    EXPECT_FALSE(s.ClientCompression());
    EXPECT_TRUE(s.ServerCompression());
    SetClientIniValueProvider(old);
}

// A password login sends two tasks in order, the session-count check and then the login, inside a
// Connect ... SetSessionID bracket of transport calls.
TEST_F(SessionTest, PasswordLoginSendsTheDocumentsInOrder) {
    server->Open("ivanov", "pw", "newpw", 77, EncodeDate(2024, 3, 5));
    EXPECT_TRUE(server->GetActive());
    EXPECT_EQ(server->SessionID(), conn->nextSessionId);
    EXPECT_EQ(conn->SessionId(), conn->nextSessionId); // all 64 bits
    EXPECT_EQ(server->UserName(), "ivanov");
    EXPECT_EQ(server->Budget_ID(), 77);
    const QStringList tasks = conn->Tasks();
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_TRUE(tasks[0].startsWith("<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"ivanov\""))
        << tasks[0].toStdString();
    const XmlNode login = XMLPr::LoadRootNode(tasks[1]);
    EXPECT_EQ(VarToStr(login.attribute("action")), "login");
    EXPECT_EQ(VarToStr(login.attribute("PASSWORD")), EncodePassword("pw"));
    EXPECT_EQ(VarToStr(login.attribute("NEW_PASSWORD")), EncodePassword("newpw"));
    EXPECT_EQ(VarToStr(login.attribute("BUDGET_ID")), "77");
    // The work date is sent as year-month-day with zero padding: 2024, 3, 5 becomes "2024-03-05".
    EXPECT_EQ(VarToStr(login.attribute("CURDATE")), "2024-03-05");
    const QStringList calls = conn->Calls();
    EXPECT_EQ(calls.first(), "Connect ivanov");
    EXPECT_EQ(calls.last(), "SetSessionID");
    EXPECT_THROW(server->Open("x", "", 0, 0), Exception); // already active

    // An empty new password is not sent; an empty password is the digest of zero bytes.
    server->Close(true);
    // Close(true) keeps the transport, so the second Open reuses the same ScriptedConnection and
    // its task list grows.
    server->Open("petrov", "", 0, 0);
    const XmlNode second = XMLPr::LoadRootNode(conn->TasksWithAction("login").last());
    EXPECT_FALSE(second.hasAttribute("NEW_PASSWORD"));
    EXPECT_EQ(VarToStr(second.attribute("PASSWORD")), "ver3:D41D8CD98F00B204E9800998ECF8427E");
}

// A second OpenNoBody while the nobody session is active sends nothing.
TEST_F(SessionTest, OpenNoBodyTwiceSendsOneLogin) {
    server->OpenNoBody();
    server->OpenNoBody();
    EXPECT_EQ(conn->TasksWithAction("login").size(), 1);
    EXPECT_EQ(server->UserName(), "nobody");
    EXPECT_EQ(server->WorkDate(), Date());

    // Counting from the start: logins are nobody, ivanov, nobody (3); logouts come from Close and
    // from OpenNoBody replacing the ivanov session (2).
    server->Close(true);
    server->Open("ivanov", "pw", 0, 0);
    server->OpenNoBody();
    EXPECT_EQ(conn->TasksWithAction("logout").size(), 2);
    EXPECT_EQ(conn->TasksWithAction("login").size(), 3);
    EXPECT_EQ(server->UserName(), "nobody");
    EXPECT_TRUE(server->GetActive());
}

// A login answer with no SESSION_ID fails conversion, and the server must undo the Connect before
// the exception leaves Open.
TEST_F(SessionTest, LoginAnswerWithoutSessionIdLeavesTheSessionClosed) {
    conn->onProcessJob = [this](const QString& task) {
        if (task.contains("action=\"login\""))
            return QStringLiteral("<SESSIONPROVIDER/>");
        return conn->DefaultAnswer(task);
    };
    EXPECT_THROW(server->Open("ivanov", "pw", 0, 0), EConvertError);
    EXPECT_FALSE(server->GetActive());
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(conn->Calls().last(), "Disconnect");
    EXPECT_TRUE(server->Initialized()); // the transport stays for a later Open
}

// Three outcomes of the session check: no overwrite allowed gives an ENError with code 0;
// overwrite allowed asks a yes/no question, and No aborts with EAbort; Yes goes on with the login.
TEST_F(SessionTest, ExistingSessions) {
    conn->sessionExists = true;
    conn->canOverwrite = false;
    try {
        server->Open("ivanov", "pw", 0, 0);
        FAIL();
    } catch (const ENError& e) {
        EXPECT_EQ(
            e.Msg(),
            "Для пользователя с логином 'ivanov' уже существует открытая сессия. Вход в систему невозможен.");
        EXPECT_EQ(e.Code(), 0);
    }
    EXPECT_FALSE(server->GetActive());

    conn->canOverwrite = true;
    ui->messageBoxAnswer = mrNo;
    EXPECT_THROW(server->Open("ivanov", "pw", 0, 0), EAbort);
    ASSERT_EQ(ui->boxes.size(), 1);
    EXPECT_EQ(
        ui->boxes[0].text,
        "Для пользователя с логином 'ivanov' уже существует открытая сессия, которая будет закрыта в случае "
        "создания новой. Продолжить с закрытием старой сессии?");
    EXPECT_EQ(ui->boxes[0].flags, MB_YESNO | MB_ICONQUESTION);

    ui->messageBoxAnswer = mrYes;
    server->Open("ivanov", "pw", 0, 0);
    EXPECT_TRUE(server->GetActive());
}

// Certificate login refuses an existing session by naming the certificate serial rather than the
// login, and does so before the transport is connected.
TEST_F(SessionTest, CertificateLogin) {
    conn->sessionExists = true;
    conn->canOverwrite = false;
    try {
        server->OpenCert("u", "kp", "sp", "SN-1", "ISSUER-9", "BLOB", 5, 0);
        FAIL();
    } catch (const ENError& e) {
        EXPECT_TRUE(e.Msg().contains("'SN-1'")) << e.Msg().toStdString();
    }
    EXPECT_FALSE(conn->Connected());
    const XmlNode check = XMLPr::LoadRootNode(conn->TasksWithAction("check_sessions_count").last());
    EXPECT_EQ(VarToStr(check.attribute("CertSN")), "SN-1");
    EXPECT_EQ(VarToStr(check.attribute("CertIssuerSN")), "ISSUER-9");

    conn->sessionExists = false;
    server->OpenCert("u", "kp", "sp", "SN-1", "ISSUER-9", "BLOB", 5, 0);
    EXPECT_TRUE(server->GetActive());
    EXPECT_EQ(server->UserName(), "cert user");
    EXPECT_TRUE(conn->Calls().contains("Connect u cert"));
    // Two verify_cert tasks are counted across the refused attempt and the successful one.
    EXPECT_EQ(conn->TasksWithAction("verify_cert").size(), 2);
    const XmlNode login = XMLPr::LoadRootNode(conn->TasksWithAction("crtlogin").last());
    QStringList names;
    for (const auto& a : login.attributes())
        names << a.first;
    // The crtlogin attribute order is checked exactly, so adding or moving an attribute breaks
    // this test.
    EXPECT_EQ(names, QStringList({"action", "LOGIN", "KEYPHRASE", "SIGNEDPHRASE", "CERTSN", "CERTISSUERSN",
                                  "CERTIFICATE", "BUDGET_ID", "CURDATE", "TRUST_CODE", "zip_result"}));
}

TEST_F(SessionTest, CloseWithFailingLogout) {
    // The log directory is created inside the sandbox and set as the log target so the test can
    // read the log file back.
    QDir().mkpath(sandbox.path("log"));
    SetLogDir(sandbox.path("log"));
    server->Open("ivanov", "pw", 0, 0);
    conn->failLogout = true;
    // Close(false) only logs a failed logout; the session is still closed, the transport
    // disconnected and the interactive lock released.
    server->Close(false);
    EXPECT_FALSE(server->GetActive());
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(server->InteractiveLockCount(), 0);
    const QString log = QString::fromUtf8(test::readFile(LogFileName()));
    // The logged line holds the error text, a carriage return, then the raw server answer, and
    // must not contain the password digest.
    EXPECT_TRUE(log.contains("NServer logout error: Произошла серверная ошибка\rQUB-0042 logout refused"))
        << LogFileName().toStdString() << ":" << log.toStdString();
    EXPECT_FALSE(log.contains(EncodePassword("pw")));

    server->Open("ivanov", "pw", 0, 0);
    // Close(true) throws the logout error but only after closing, so the state checks below still
    // hold.
    EXPECT_THROW(server->Close(true), ENError);
    EXPECT_FALSE(server->GetActive());
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(server->InteractiveLockCount(), 0);
    EXPECT_EQ(server->SessionID(), conn->nextSessionId); // kept after closing
}

// A TNServer with no Init must refuse checks and tasks with plain Exception messages before any
// transport is touched.
TEST(TNServerStateTest, ChecksAndTheInteractiveLock) {
    TNServer s;
    EXPECT_FALSE(s.Initialized());
    EXPECT_EQ(s.ConnectionMode(), "");
    try {
        s.CheckInit();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Server connection is not initialized");
        EXPECT_EQ(e.className(), "Exception");
    }
    try {
        s.CheckActive();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Server connection not active");
    }
    // A task on a session without transport fails before anything is sent.
    try {
        s.GetNServerTaskIntf(1, "X", "y")->ExecStr();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Server connection is not initialized");
    }
    // The expected sequence (true, false, false after two Disables, true after two Enables) means
    // Acquire succeeds only when nothing holds the lock, and each Disable needs a matching Enable,
    // with the first Enable also releasing the earlier Acquire.
    EXPECT_TRUE(s.AcquireInteractive());
    EXPECT_FALSE(s.AcquireInteractive());
    s.EnableInteractive();
    s.DisableInteractive();
    s.DisableInteractive();
    EXPECT_FALSE(s.AcquireInteractive());
    s.EnableInteractive();
    s.EnableInteractive();
    EXPECT_TRUE(s.AcquireInteractive());
    // Before Init, Interactive is false while both compression flags are true; after Init with no
    // keys all three are true.
    EXPECT_FALSE(s.Interactive());
    EXPECT_TRUE(s.ClientCompression());
    EXPECT_TRUE(s.ServerCompression());
}

// With no client ini file, OpenForDesign builds its own settings in which the mode is CORBA and
// the CORBA server address is filled in, and it logs in with the DesignUserName and DesignPassword
// values.
TEST(TNServerDesignTest, DesignAccountIsASetting) {
    test::TestSandbox sandbox;
    SetClientIniFileName(QString());
    std::shared_ptr<ScriptedConnection> conn;
    RegisterServerConnection("CORBA", [&](const IniFile* ini) {
        EXPECT_EQ(ini->read_string("SERVER", "ServerMode"), "CORBA");
        EXPECT_EQ(ini->read_string("CORBA", "Server"), "127.0.0.1:2001");
        conn = std::make_shared<ScriptedConnection>();
        conn->mode = "CORBA";
        return conn;
    });
    const auto old = SetClientIniValueProvider([](const QString& name) {
        if (name == "DesignUserName")
            return QStringLiteral("designer");
        if (name == "DesignPassword")
            return QStringLiteral("design-pw");
        return QString();
    });
    TNServer s;
    s.OpenForDesign();
    EXPECT_TRUE(s.GetActive());
    EXPECT_EQ(s.ConnectionMode(), "CORBA");
    const XmlNode login = XMLPr::LoadRootNode(conn->TasksWithAction("login").last());
    EXPECT_EQ(VarToStr(login.attribute("LOGIN")), "designer");
    EXPECT_EQ(VarToStr(login.attribute("PASSWORD")), EncodePassword("design-pw"));
    s.Done();

    // Without a design account the start fails with a clear message.
    SetClientIniValueProvider([](const QString&) { return QString(); });
    TNServer t;
    // Missing design credentials make OpenForDesign throw ENError.
    EXPECT_THROW(t.OpenForDesign(), ENError);
    SetClientIniValueProvider(old);
    // Unregistering CORBA and resetting client variables keep this test's settings from reaching
    // later tests.
    RegisterServerConnection("CORBA", {});
    ResetClientVars();
}

// GlobalServerSwitch swaps the global server only for its scope; SetGlobalServer returns the one
// it replaced so the caller can put it back.
TEST(GlobalServerTest, ReplacedForOneRunAndPutBack) {
    TNServer& original = GlobalServer();
    TNServer update;
    {
        GlobalServerSwitch sw(&update);
        EXPECT_EQ(&GlobalServer(), &update);
    }
    EXPECT_EQ(&GlobalServer(), &original);
    TNServer* previous = SetGlobalServer(&update);
    EXPECT_EQ(previous, &original);
    SetGlobalServer(previous);
    EXPECT_EQ(&GlobalServer(), &original);
}

} // namespace
} // namespace qub

namespace qub {
namespace {

// What a test preparer made of an answer, and from what.
struct TestPiece : TPreparedAnswer {
    // Bytes decoded from the FILE element's base64.
    QByteArray data;
    // Warnings collected from the answer or element.
    QString warnings;
    // True only when the element preparer made the piece.
    bool fromElement = false;
};

// A batch answer's parts are each completed sub-task's element printed as the
// parser reads it, whether its file piece was read apart or not; the pieces
// prepared from the batch answer itself are those prepared from the parts.
TEST_F(SessionTest, BatchAnswersSplitIntoTheSubTasksAnswersWithTheirPiecesReadOnce) {
    // 3000 varied bytes give a base64 text of 4000 characters, above the 1000-byte limit for
    // reading apart.
    QByteArray bytes(3000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 11 + i / 7);
    const QByteArray b64 = bytes.toBase64();
    QByteArray lines;
    // The first part wraps the base64 at 76 characters with CRLF, the second has it unbroken; both
    // must decode to the same bytes.
    for (qsizetype i = 0; i < b64.size(); i += 76)
        lines += b64.mid(i, 76) + "\r\n";
    // The parts also carry a whitespace gap, a non-CLIENTUPDATE element, an entity in an
    // attribute, warnings, a comment and a short base64 text.
    const QByteArray subs =
        "<CLIENTUPDATE completed=\"true\" part_size=\"3000\"><FILE>" + lines + "</FILE></CLIENTUPDATE>\r\n"
        "<ignore_exception/>"
        "<CLIENTUPDATE completed=\"true\" note=\"a&amp;b\"><WARNINGS><W>Про часть</W></WARNINGS>"
        "<FILE>" + b64 + "</FILE><!-- left out --></CLIENTUPDATE>"
        "<CLIENTUPDATE completed=\"true\"><FILE>QUJD</FILE></CLIENTUPDATE>";
    // A failed sub-task carries its message in a CDATA errStr.
    const QByteArray failed =
        "<CLIENTUPDATE completed=\"false\"><errStr><![CDATA[Файл недоступен]]></errStr></CLIENTUPDATE>";
    struct Case {
        const char* what;
        QByteArray answer;
        int completed;
    };
    // Every case has three completed parts; the second also has an XML declaration and a failed
    // fourth part.
    const Case cases[] = {
        {"completed", "<TASK>" + subs + "</TASK>", 3},
        {"a failed one after them", "<?xml version=\"1.0\"?><TASK>" + subs + failed + "</TASK>", 3},
        // A stand-in's character in the answer itself: read as always.
        {"with a DEL in a value",
         "<TASK>" + QByteArray(subs).replace("part_size=", "v=\"\x7f\" part_size=") + "</TASK>", 3},
    };
    // Reparses a part's text on its own and decodes the first child of its root.
    const TAnswerPreparer fromBytes = [](const QByteArray& answer) -> TPreparedAnswerPtr {
        auto piece = std::make_shared<TestPiece>();
        const TResultMessages m = CollectResultMessagesUtf8(QByteArray(answer));
        const XmlNode file = m.Doc.documentElement().firstChild();
        piece->data = file.base64Value();
        piece->warnings = m.Warnings;
        return piece;
    };
    // Takes the base64 already collected for the FILE node from texts instead of reading it again,
    // returning nullptr when texts has nothing for that node.
    const TElementPreparer fromElement = [](const XmlNode& element, XmlBase64Texts& texts) -> TPreparedAnswerPtr {
        auto piece = std::make_shared<TestPiece>();
        const TResultMessages m = CollectResultMessagesOf(element);
        const XmlNode file = element.firstChild();
        if (!texts.take(file.raw().first_child(), piece->data))
            return nullptr;
        piece->warnings = m.Warnings;
        piece->fromElement = true;
        return piece;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parts as the parser's own reading prints them.
        QByteArray copy = c.answer;
        pugi::xml_document doc;
        // The in-place load writes into the buffer, hence the copy; pugixml's default parse drops
        // comments, so the expected text has none.
        ASSERT_TRUE(doc.load_buffer_inplace(copy.data(), size_t(copy.size())));
        QList<QByteArray> expected;
        for (pugi::xml_node sub : doc.document_element().children("CLIENTUPDATE")) {
            if (std::string_view(sub.attribute("completed").value()) != "true")
                continue;
            // Parts are expected without the completed attribute, printed raw with no indentation.
            sub.remove_attribute("completed");
            std::ostringstream out;
            sub.print(out, "", pugi::format_raw);
            expected << QByteArray::fromStdString(out.str());
        }
        ASSERT_EQ(expected.size(), c.completed);
        // Every job gets the same batch answer.
        conn->onProcessJob = [&c](const QString&) { return QString::fromUtf8(c.answer); };
        QList<XmlNode> docs;
        // One request more than the completed parts, so the last request lines up with the failed
        // part when there is one.
        for (int i = 0; i < c.completed + 1; ++i) {
            XmlNode request = XMLPr::NewRootNode("CLIENTUPDATE");
            request.setAttribute("action", "get_file");
            request.setAttribute("offset", i);
            docs << request;
        }
        const QStringList texts = server->PrefetchBatch(docs, fromBytes, fromElement);
        for (int i = 0; i < c.completed; ++i) {
            SCOPED_TRACE(i);
            QByteArray part;
            TPreparedAnswerPtr prepared;
            // Each part is taken with a limit of 10 and a pump that does nothing, and comes with
            // the piece prepared for it.
            ASSERT_TRUE(server->TakePrefetchedPumping(texts[i], part, 10, [] {}, &prepared));
            EXPECT_EQ(part, expected[i]);
            const auto* piece = dynamic_cast<TestPiece*>(prepared.get());
            ASSERT_TRUE(piece);
            // The piece must match what fromBytes makes from the part text alone, whichever
            // preparer made it.
            const TPreparedAnswerPtr reread = fromBytes(part);
            const auto* again = dynamic_cast<TestPiece*>(reread.get());
            EXPECT_EQ(piece->data, again->data);
            EXPECT_EQ(piece->warnings, again->warnings);
            // Only long base64 is read apart, and only from an answer that reads the same that way.
            EXPECT_EQ(piece->fromElement, piece->data.size() > 1000 && QByteArray(c.what) != "with a DEL in a value");
        }
        QByteArray last;
        // The extra request is answered only when the batch has a failed part, and then as
        // "error:" followed by the errStr text.
        const bool failedTaken = server->TakePrefetchedPumping(texts[c.completed], last, 10, [] {});
        EXPECT_EQ(failedTaken, c.answer.contains("completed=\"false\""));
        if (failedTaken)
            EXPECT_EQ(QString::fromUtf8(last), QString::fromUtf8("error:Файл недоступен"));
        // Prefetched leftovers are dropped so the next case starts empty.
        server->CancelPrefetch();
    }
}

} // namespace
} // namespace qub
