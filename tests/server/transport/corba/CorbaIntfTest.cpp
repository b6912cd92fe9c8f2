// TCorbaIntf against a Korvel library that records the calls it receives
// (Korvel.dll beside this test program, never registered by the tests).
#include "server/transport/corba/CorbaIntf.h"

#include "common/ClientVars.h"
#include "platform/ComObj.h"
#include "platform/IniFile.h"
#include "platform/KnownFolders.h"
#include "server/errors/NError.h"
#include "server/session/NServerMain.h"
#include "server/transport/corba/PmComObj.h"
#include "support/TestSandbox.h"

#include <gtest/gtest.h>

using namespace qub;

namespace {

// Connect looks for the library under this same path. Test 590 checks that the file it finds is
// this one.
QString recordingLibrary() {
    return program_folder() + "/Korvel.dll";
}

// The calls the recording library received since the last reset.
QStringList recorded() {
    // If the library was never loaded, nothing can have been recorded. An empty list is returned
    // instead of calling through a null module.
    void* module = find_loaded_library(recordingLibrary());
    if (!module)
        return {};
    auto calls = reinterpret_cast<const char* (*)()>(get_proc_address(module, "RecordedCalls"));
    // The library returns one record per line. Empty pieces, including any after the last newline,
    // are dropped.
    return QString::fromUtf8(calls()).split('\n', Qt::SkipEmptyParts);
}

// The flags change how the library behaves from the next call on. Value 1 makes the engine lack
// its extended interface; value 2 makes the session provider refuse a session id.
void resetRecording(int flags = 0) {
    if (void* module = find_loaded_library(recordingLibrary()))
        reinterpret_cast<void (*)(int)>(get_proc_address(module, "ResetRecording"))(flags);
}

// Keeps only the records that start with prefix, in their recorded order.
QStringList only(const QStringList& calls, const QString& prefix) {
    QStringList out;
    for (const QString& c : calls)
        if (c.startsWith(prefix))
            out.append(c);
    return out;
}

class CorbaIntfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registrations are cleared before and after each test. A class registered when one test's
        // Connect finds the library therefore cannot satisfy the next test's lookup.
        ClearComRegistrations();
        resetRecording();
    }
    void TearDown() override {
        resetRecording();
        ClearComRegistrations();
    }
    IniFile ini(const QString& corbaSection) {
        // Each call rewrites Qub2Clnt.ini in the sandbox, with the given lines under [CORBA] and
        // CR LF line ends.
        const QString file = box_.writeFile("Qub2Clnt.ini", ("[CORBA]\r\n" + corbaSection).toUtf8());
        return IniFile(file);
    }
    test::TestSandbox box_;
};

TEST_F(CorbaIntfTest, LocationsAreBuiltFromTheServerEntriesOnlyWhereEmpty) {
    struct Case {
        QString section;
        QString session, dataSet, engine;
    };
    // Every Server entry becomes "corbaloc:iiop:1.2@" + entry + "/" + service, joined with ';'.
    // For example, "h:1" gives "corbaloc:iiop:1.2@h:1/TransactEngine". An explicit key replaces
    // the built location for its service only.
    const Case cases[] = {
        {"Server=hostA:2809;hostB:2809\r\n",
         "corbaloc:iiop:1.2@hostA:2809/SessionProvider;corbaloc:iiop:1.2@hostB:2809/SessionProvider",
         "corbaloc:iiop:1.2@hostA:2809/DataSetProvider;corbaloc:iiop:1.2@hostB:2809/DataSetProvider",
         "corbaloc:iiop:1.2@hostA:2809/TransactEngine;corbaloc:iiop:1.2@hostB:2809/TransactEngine"},
        {"Server=h:1\r\nDataSetProvider=corbaloc:iiop:1.2@other:7/DS\r\n",
         "corbaloc:iiop:1.2@h:1/SessionProvider", "corbaloc:iiop:1.2@other:7/DS",
         "corbaloc:iiop:1.2@h:1/TransactEngine"},
        // Entries are not trimmed; an empty entry stays an entry.
        {"Server=h:1;\r\n", "corbaloc:iiop:1.2@h:1/SessionProvider;corbaloc:iiop:1.2@/SessionProvider",
         "corbaloc:iiop:1.2@h:1/DataSetProvider;corbaloc:iiop:1.2@/DataSetProvider",
         "corbaloc:iiop:1.2@h:1/TransactEngine;corbaloc:iiop:1.2@/TransactEngine"},
        {"SessionProvider=s\r\nDataSetProvider=d\r\nTransactEngine=t\r\nServer=h:1\r\n", "s", "d", "t"},
    };
    for (const Case& c : cases) {
        const IniFile file = ini(c.section);
        TCorbaIntf intf(&file);
        EXPECT_EQ(intf.SessionProviderLocation(), c.session) << c.section.toStdString();
        EXPECT_EQ(intf.DataSetProviderLocation(), c.dataSet) << c.section.toStdString();
        EXPECT_EQ(intf.TransactEngineLocation(), c.engine) << c.section.toStdString();
        // UseSSL is false whenever the key is absent.
        EXPECT_FALSE(intf.UseSSL());
    }
}

TEST_F(CorbaIntfTest, WithoutLocationsConstructionNamesTheIniFile) {
    // Construction fails with an empty section. It also fails when only DataSetProvider is missing
    // and there is no Server entry to build it from.
    for (const QString& section : {QString(), QStringLiteral("SessionProvider=s\r\nTransactEngine=t\r\n")}) {
        const IniFile file = ini(section);
        try {
            TCorbaIntf intf(&file);
            ADD_FAILURE() << section.toStdString();
        } catch (const ENError& e) {
            EXPECT_EQ(e.Msg(),
                      "В ini-файле '" + file.file_name() + "' не найдены параметры соединения к серверу");
        }
    }
    // Without an ini object the client ini file is named, and the keys come from the merged view.
    SetClientIniFileName(box_.path("client/Qub2Clnt.ini"));
    // With every key empty there is nothing to build from. The previous provider is kept so it can
    // be restored at the end.
    auto old = SetClientIniValueProvider([](const QString&) { return QString(); });
    try {
        TCorbaIntf intf(nullptr);
        ADD_FAILURE();
    } catch (const ENError& e) {
        EXPECT_EQ(e.Msg(), "В ini-файле '" + box_.path("client/Qub2Clnt.ini") +
                               "' не найдены параметры соединения к серверу");
    }
    // The value "tRuE" shows that UseSSL is compared without regard to case.
    SetClientIniValueProvider([](const QString& name) {
        return name == "Server"   ? QStringLiteral("x:5")
               : name == "UseSSL" ? QStringLiteral("tRuE")
                                  : QString();
    });
    TCorbaIntf intf(nullptr);
    EXPECT_EQ(intf.TransactEngineLocation(), "corbaloc:iiop:1.2@x:5/TransactEngine");
    EXPECT_TRUE(intf.UseSSL());
    SetClientIniValueProvider(old);
}

TEST_F(CorbaIntfTest, ConnectFindsTheLibraryBesideTheProgramAndBindsEachService) {
    QString file;
    // Before Connect the class is not registered. Connect must search for the library and register
    // it.
    ASSERT_FALSE(FindClassLibrary(korvel::CLASS_ORBProvider, file));
    TCorbaIntf intf("S", "D", "T");
    intf.Connect("ivanov", false);
    ASSERT_TRUE(FindClassLibrary(korvel::CLASS_ORBProvider, file));
    EXPECT_EQ(file, recordingLibrary());
    // The ORB is created and initialised first. Dataset and engine each get location, failover -1
    // and retry count 0; the session gets location and failover but no retry count.
    EXPECT_EQ(recorded(),
              (QStringList{"create orb", "orb.Initialize(1)", "create dataset", "dataset.SetLocation(D)",
                           "dataset.SetFailover(-1)", "dataset.SetRetryCount(0)", "create engine",
                           "engine.SetLocation(T)", "engine.SetFailover(-1)", "engine.SetRetryCount(0)",
                           "create session", "session.SetLocation(S)", "session.SetFailover(-1)"}));
    // A later Connect replaces all four objects.
    resetRecording();
    // A second Connect on a connected object must create and release each of the four objects.
    intf.Connect("ivanov", false);
    const QStringList again = recorded();
    for (const char* name : {"orb", "dataset", "engine", "session"}) {
        EXPECT_TRUE(again.contains(QString("create ") + name));
        EXPECT_TRUE(again.contains(QString("release ") + name));
    }
}

TEST_F(CorbaIntfTest, PasswordLoginWithSslAsksTheProviderInItsOrderAndCertificateLoginNever) {
    // The provider name is written in different case than in test 680, so class names are matched
    // without regard to case.
    const IniFile file = ini("Server=h:1\r\nUseSSL=true\r\nSSLProvider=korvel.RECORDINGCERTIFICATES\r\n");
    TCorbaIntf intf(&file);
    ASSERT_TRUE(intf.UseSSL());
    intf.Connect("ivanov", false);
    const QStringList calls = recorded();
    // The certificate provider is asked in a fixed order of methods 2, 3, 4, 1. Method 4 is the
    // only one that gets no user name.
    EXPECT_EQ(only(calls, "cert."),
              (QStringList{"cert.2(ivanov)", "cert.3(ivanov)", "cert.4()", "cert.1(ivanov)"}));
    // The provider's answers for certificate, key, password and CA reach the ORB's TLS settings 3
    // to 6. Setting 2 is fixed at -1.
    EXPECT_EQ(only(calls, "orb.ssl"),
              (QStringList{"orb.ssl2(-1)", "orb.ssl3(crt:ivanov)", "orb.ssl4(key:ivanov)",
                           "orb.ssl5(pass:ivanov)", "orb.ssl6(ca)"}));
    // The TLS settings are made before any service exists.
    EXPECT_LT(calls.indexOf("orb.ssl6(ca)"), calls.indexOf("create dataset"));

    resetRecording();
    // A certificate login (second argument true) creates no provider and makes no TLS settings.
    intf.Connect("ivanov", true);
    EXPECT_FALSE(recorded().contains("create cert"));
    EXPECT_TRUE(only(recorded(), "orb.ssl").isEmpty());
}

// The message names the class exactly as the ini wrote it.
TEST_F(CorbaIntfTest, AnUnknownCertificateProviderIsNamed) {
    const IniFile file = ini("Server=h:1\r\nUseSSL=TRUE\r\nSSLProvider=Korvel.Nobody\r\n");
    TCorbaIntf intf(&file);
    try {
        intf.Connect("ivanov", false);
        FAIL();
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.Message(), "Класс Korvel.Nobody не зарегистрирован.");
    }
}

TEST_F(CorbaIntfTest, SessionIdsReachTheServicesAsTheirLow32Bits) {
    TCorbaIntf intf("S", "D", "T");
    intf.Connect("u", false);
    resetRecording();
    // For 2^32 + 5 the low 32 bits are 5. For 5000000001, subtracting 4294967296 leaves 705032705.
    // Each call reaches session, engine and dataset in that order.
    intf.SetSessionID((qint64(1) << 32) + 5);
    intf.SetSessionID(5000000001LL);
    EXPECT_EQ(recorded(), (QStringList{"session.SetSessionID(5)", "engine.SetSessionID(5)",
                                       "dataset.SetSessionID(5)", "session.SetSessionID(705032705)",
                                       "engine.SetSessionID(705032705)", "dataset.SetSessionID(705032705)"}));
    resetRecording();
    // PrepareLogout only zeroes the engine's retry count. Disconnect zeroes the session id on all
    // three services, then releases dataset, engine, session and ORB.
    intf.PrepareLogout();
    intf.Disconnect();
    EXPECT_EQ(recorded(), (QStringList{"engine.SetRetryCount(0)", "session.SetSessionID(0)",
                                       "engine.SetSessionID(0)", "dataset.SetSessionID(0)", "release dataset",
                                       "release engine", "release session", "release orb"}));
}

TEST_F(CorbaIntfTest, ADisconnectWhoseFirstStepFailsStillTakesEveryStepAndReportsThatFailure) {
    TCorbaIntf intf("S", "D", "T");
    intf.Connect("u", false);
    // With flag 2 the first step of Disconnect fails. The remaining six steps must still run, and
    // that first failure is what gets thrown.
    resetRecording(2); // the session provider refuses a session id
    try {
        intf.Disconnect();
        FAIL() << "no error";
    } catch (const EOleException& e) {
        EXPECT_EQ(e.ErrorCode, com::E_UNEXPECTED);
    }
    EXPECT_EQ(recorded(),
              (QStringList{"session.SetSessionID(0)", "engine.SetSessionID(0)", "dataset.SetSessionID(0)",
                           "release dataset", "release engine", "release session", "release orb"}));
    // Nothing is left to release or to call.
    resetRecording();
    // A second Disconnect finds nothing to clear or release. After it, operations fail as before
    // Connect.
    intf.Disconnect();
    EXPECT_TRUE(recorded().isEmpty());
    EXPECT_THROW(intf.StartJob("<T/>"), ENError);
}

TEST_F(CorbaIntfTest, TheServerNameCheckIsOnlyTurnedOffWhenTheIniSaysFalse) {
    struct Case {
        const char* line;
        bool verify;
    };
    // Only a value of false, in any case, turns the check off. Both absence and "0" leave it on,
    // and the ORB gets setting 8 with value 0 only when the check is off.
    const Case cases[] = {{"", true},
                          {"SSLVerifyServerName=TRUE\r\n", true},
                          {"SSLVerifyServerName=false\r\n", false},
                          {"SSLVerifyServerName=0\r\n", true}};
    for (const Case& c : cases) {
        const IniFile file = ini("Server=h:1\r\nUseSSL=TRUE\r\nSSLProvider=Korvel.RecordingCertificates\r\n" +
                                 QString(c.line));
        TCorbaIntf intf(&file);
        EXPECT_EQ(intf.SSLVerifyServerName(), c.verify) << c.line;
        resetRecording();
        intf.Connect("u", false);
        EXPECT_EQ(only(recorded(), "orb.ssl8"), c.verify ? QStringList() : QStringList{"orb.ssl8(0)"})
            << c.line;
    }
}

TEST_F(CorbaIntfTest, OperationsReachTheirServicesAndFailBeforeConnectWithoutACall) {
    TCorbaIntf intf("S", "D", "T");
    EXPECT_EQ(intf.GetConnectionMode(), "CORBA");
    const std::function<void()> operations[] = {[&] { intf.ProcessJob("<T/>", false); },
                                                [&] { intf.StartJob("<T/>"); },
                                                [&] { intf.CancelJob(1); },
                                                [&] { intf.GetJobStatus(1); },
                                                [&] { intf.FetchJob(1); },
                                                [&] { intf.GetMetadata("P"); }};
    // Before Connect each operation throws ENError and calls nothing. SetSessionID and
    // PrepareLogout are silent, as the empty record then shows.
    for (const auto& op : operations)
        EXPECT_THROW(op(), ENError);
    intf.SetSessionID(7);
    intf.PrepareLogout();
    EXPECT_TRUE(recorded().isEmpty());

    intf.Connect("u", false);
    resetRecording();
    // The recording engine answers "answer:" followed by the task.
    EXPECT_EQ(intf.ProcessJob("<Задача/>", false), "answer:<Задача/>");
    // A large task goes compressed and a compressed answer comes back as text.
    const QString large = "<T>" + QString(20000, QChar(u'ж')) + "</T>";
    EXPECT_EQ(intf.ProcessJob(large, true), large);
    // The recording library answers with job 42, a fixed six-field status, "fetched:" plus the id,
    // and "meta:" plus the provider. Each call is recorded once against its own service.
    EXPECT_EQ(intf.StartJob("<Задание/>"), 42);
    EXPECT_TRUE(intf.CancelJob(42));
    EXPECT_EQ(intf.GetJobStatus(42), QVariant(QVariantList{10, 4, QStringLiteral("Сверка файлов"), 100, 40,
                                                           QStringLiteral("Шаг 4")}));
    EXPECT_EQ(intf.FetchJob(42), "fetched:42");
    EXPECT_EQ(intf.GetMetadata("ПРОВАЙДЕР"), QVariant(QStringLiteral("meta:ПРОВАЙДЕР")));
    EXPECT_EQ(recorded(),
              (QStringList{"engine.ProcessJob(<Задача/>)", "engine.ProcessJob(compressed)",
                           "engine.StartJob(<Задание/>)", "engine.CancelJob(42)", "engine.GetJobStatus(42)",
                           "engine.FetchJob(42)", "dataset.GetMetadata(ПРОВАЙДЕР)"}));
}

TEST_F(CorbaIntfTest, TheSessionReadsTheArrayStatusLikeTheTextOne) {
    auto intf = std::make_shared<TCorbaIntf>("S", "D", "T");
    intf->Connect("u", false);
    TNServer server;
    server.Init(intf);
    // The session is fed by TCorbaIntf, so the status arrives as a six-element array. It must fill
    // the same fields the text form fills; 4 of 10 done is not finished.
    const TNServerJobStatus s = server.GetJobStatus(42);
    EXPECT_EQ(s.globalWorkAmount, 10);
    EXPECT_EQ(s.globalCompletionStatus, 4);
    EXPECT_EQ(s.globalTaskName, "Сверка файлов");
    EXPECT_EQ(s.localWorkAmount, 100);
    EXPECT_EQ(s.localCompletionStatus, 40);
    EXPECT_EQ(s.localTaskName, "Шаг 4");
    EXPECT_FALSE(s.finished());
}

TEST_F(CorbaIntfTest, AnEngineWithoutTheExtendedInterfaceIsReported) {
    TCorbaIntf intf("S", "D", "T");
    intf.Connect("u", false);
    // With flag 1 the engine lacks the extended interface. ProcessJob and FetchJob each fail with
    // a message naming it, and no engine call is recorded.
    resetRecording(1);
    for (const auto& op : {std::function<void()>([&] { intf.ProcessJob("<T/>", false); }),
                           std::function<void()>([&] { intf.FetchJob(3); })}) {
        try {
            op();
            ADD_FAILURE();
        } catch (const ENError& e) {
            EXPECT_EQ(e.Msg(), "Ошибка получения интерфейса ITransactEngineEx");
        }
    }
    EXPECT_TRUE(only(recorded(), "engine.").isEmpty());
}

} // namespace
