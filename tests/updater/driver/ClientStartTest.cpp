/*
 * Tests client start-up setup in DriverFixture's sandboxed registry and log folder. The areas
 * covered are instance mutex naming, choosing the registry root from the client's file version,
 * and copying an earlier version's settings forward. Further tests cover the /PREFIX and /REGNAME
 * suffixes, the INI file name, the full InitClientEnvironment, LibPath splitting and type library
 * registration. Instance locking and activation messages are checked against a separately started
 * client process, and SIGTERM handling is checked against the log. TearDown also ends instance
 * control and drops GlobalUpdaterParams, so no lock or loaded parameters carry over into the next
 * test.
 */
#include "DriverFixture.h"
#include "PeVersionFile.h"
#include "common/NSysUtils.h"
#include "platform/KnownFolders.h"
#include "platform/NamedMutex.h"
#include "server/transport/corba/PmComObj.h"
#include "settings/Updater_Params.h"
#include "updater/driver/Client_Start.h"

#include <QFile>
#include <QProcess>
#include <QWidget>
#include <csignal>

using namespace qub;
using qub::test::DriverFixture;

namespace {

class ClientStartTest : public DriverFixture {
protected:
    // This runs before DriverFixture::TearDown, so instance control and the parameters are
    // released while the sandbox registry and log folder still exist.
    void TearDown() override {
        FinalizeInstanceControl();
        GlobalUpdaterParams.reset();
        DriverFixture::TearDown();
    }
    // Writes a minimal PE file with version major.minor.5.9 at the same sandbox path each time, so
    // a test can change the client version between calls.
    QString clientExe(quint16 major, quint16 minor) {
        const QString path = sandbox_->path("client/Dravik.exe");
        EXPECT_TRUE(qub::test::writePeWithVersion(path, major, minor, 5, 9));
        return path;
    }
    // A copy of the stand-in client in the sandbox, so its call record stays there.
    QString standInClient() {
        const QString copy = sandbox_->path("standin/Dravik.exe");
        // The client program from QUB_BIN_DIR is copied once per sandbox, and later calls in the
        // same test reuse the copy. Its call record is then written inside the sandbox.
        if (!QFile::exists(copy)) {
            EXPECT_TRUE(QFile::copy(QStringLiteral(QUB_BIN_DIR "/Dravik.exe"), copy));
        }
        return copy;
    }
    // Every root that the tests expect is this path plus an optional "major.minor" and suffix,
    // ending in a backslash.
    static QString base() { return QStringLiteral("\\Software\\Velori\\ClientUpdater\\"); }
    // The Marker value shows which key a new root was copied from. The Updater subkey with
    // UpdateKind 1 shows that subkeys and their values come along.
    static void makeKey(const QString& path, const QString& value) {
        auto key = RegistryKey::open(RegHive::CurrentUser, path, true);
        key->write_string("Marker", value);
        auto sub = RegistryKey::open(RegHive::CurrentUser, path + "Updater", true);
        sub->write_dword("UpdateKind", 1);
    }
    // Distinct placeholder texts make a failed comparison show whether the key or only the value
    // was absent.
    static QString marker(const QString& path) {
        auto key = RegistryKey::open(RegHive::CurrentUser, path, false);
        if (!key)
            return "<no key>";
        auto value = key->read_value("Marker");
        return value ? value->text : "<no value>";
    }
};

} // namespace

// The product key and instance prefix are joined with an underscore, and backslashes become
// underscores: "a\\b" gives "a_b" and "Other\\Key" gives "Other_Key". With no prefix the name
// still ends in "_", unlike JoinWithUnderscore.
TEST_F(ClientStartTest, InstanceMutexNameJoinsKeyAndPrefix) {
    EXPECT_EQ(GetInstanceMutexName(), "Velori Soft Mutex: ClientUpdater_");
    SetInstancePrefix("a\\b");
    EXPECT_EQ(GetInstanceMutexName(), "Velori Soft Mutex: ClientUpdater_a_b");
    SetProductKey("Other\\Key");
    EXPECT_EQ(GetInstanceMutexName(), "Velori Soft Mutex: Other_Key_a_b");
}

// The underscore appears only when both parts are non-empty.
TEST_F(ClientStartTest, JoinWithUnderscore) {
    EXPECT_EQ(JoinWithUnderscore("", ""), "");
    EXPECT_EQ(JoinWithUnderscore("a", ""), "a");
    EXPECT_EQ(JoinWithUnderscore("", "b"), "b");
    EXPECT_EQ(JoinWithUnderscore("a", "b"), "a_b");
}

// In these cases a key of the same major version is copied, preferring the exact version and then
// the nearest lower minor. For 3.17, keys 3.16 and 3.15 are taken but 3.14 is not, and for 3.1,
// key 3.0 is taken. For 2.0, neither 1.9 (another major) nor 2.1 (newer) is taken.
TEST_F(ClientStartTest, RegistryRootCarriesSettingsForward) {
    struct Case {
        quint16 major, minor;
        QStringList existing; // keys present before, each with its own marker
        QString expectedFrom; // the key whose marker the new root gets; empty: no copy
    };
    const Case cases[] = {
        {3, 17, {"3.16", "3.15"}, "3.16"}, {3, 17, {"3.15"}, "3.15"}, {3, 17, {"3.14"}, ""},
        {3, 17, {"3.17", "3.16"}, "3.17"}, {3, 1, {"3.0"}, "3.0"},    {2, 0, {"1.9", "2.1"}, ""},
    };
    for (const Case& c : cases) {
        // The whole \\Software tree is deleted and the client values reset, so each case starts
        // without the keys or cached root of the previous one.
        registry_delete_key(RegHive::CurrentUser, "\\Software");
        ResetClientVars();
        for (const QString& k : c.existing)
            makeKey(base() + k + "\\", k);
        const QString exe = clientExe(c.major, c.minor);
        InitRegistryRoot(exe);
        // For example, 3 and 17 give base() + "3.17\\".
        const QString root = base() + QString("%1.%2\\").arg(c.major).arg(c.minor);
        SCOPED_TRACE(root.toStdString());
        EXPECT_EQ(RegistryRoot(), root);
        if (c.expectedFrom.isEmpty()) {
            // When no earlier key qualifies, no root key is created at all.
            EXPECT_FALSE(registry_key_exists(RegHive::CurrentUser, root));
        } else {
            EXPECT_EQ(marker(root), c.expectedFrom);
            // Subkeys come along, and the source stays.
            EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, root + "Updater"));
            EXPECT_EQ(marker(base() + c.expectedFrom + "\\"), c.expectedFrom);
        }
    }
}

// /PREFIX:a and /REGNAME:b give the suffix "_a_b". The copy comes from 3.16_a_b rather than the
// plain 3.16, so only keys with the same suffix are carried forward. The log name uses the prefix
// alone: QubBoot_a.log.
TEST_F(ClientStartTest, PrefixAndRegNameNameTheRootAndTheLog) {
    SetCommandLineParams({"/PREFIX:a", "/REGNAME:b"});
    makeKey(base() + "3.16_a_b\\", "prefixed");
    makeKey(base() + "3.16\\", "plain");
    InitRegistryRoot(clientExe(3, 17));
    EXPECT_EQ(RegistryRoot(), base() + "3.17_a_b\\");
    EXPECT_EQ(marker(RegistryRoot()), "prefixed");
    EXPECT_EQ(InstancePrefix(), "a");
    EXPECT_EQ(RegName(), "a_b");
    EXPECT_EQ(LogSuffix(), "a");
    EXPECT_TRUE(LogFileName().endsWith("/QubBoot_a.log")) << LogFileName().toStdString();

    SetCommandLineParams({"/REGNAME:b"});
    // ResetClientVars makes the root, prefix and log name be worked out again from the new
    // switches.
    ResetClientVars();
    InitRegistryRoot(clientExe(3, 17));
    EXPECT_EQ(RegistryRoot(), base() + "3.17_b\\");
    EXPECT_EQ(InstancePrefix(), "");
    EXPECT_TRUE(LogFileName().endsWith("/QubBoot.log"));
}

// A file without a version resource, or a missing file, leaves the root at the product key itself.
// The "_p_r" suffix is then appended directly after base()'s trailing backslash, and the test
// checks that no doubled backslash appears.
TEST_F(ClientStartTest, ClientWithoutVersionUsesTheProductKey) {
    const QString plain = sandbox_->writeFile("client/Dravik.exe", "#!/bin/sh\n");
    InitRegistryRoot(plain);
    EXPECT_EQ(RegistryRoot(), base());
    ResetClientVars();
    InitRegistryRoot(sandbox_->path("client/missing.exe"));
    EXPECT_EQ(RegistryRoot(), base());

    ResetClientVars();
    SetCommandLineParams({"/PREFIX:p", "/REGNAME:r"});
    InitRegistryRoot(plain);
    EXPECT_EQ(RegistryRoot(), base() + "_p_r\\");
    EXPECT_FALSE(RegistryRoot().contains("\\\\"));
}

// Without a switch the INI file is Qub2Clnt.ini in program_folder(). The lower-case /ini: is
// accepted, and its value is used verbatim.
TEST_F(ClientStartTest, IniFileNameFromSwitchOrBesideTheProgram) {
    InitIniFileName();
    EXPECT_EQ(ClientIniFileName(), program_folder() + "/Qub2Clnt.ini");
    ResetClientVars();
    SetCommandLineParams({"/ini:D:\\cfg\\test.ini"});
    InitIniFileName();
    EXPECT_EQ(ClientIniFileName(), "D:\\cfg\\test.ini");
    // This test program is no updater.
    EXPECT_FALSE(IsUpdaterExe());
}

// One call sets the INI name, the 4.2_env root copied from 4.1_env, the mutex name with prefix
// env, and one LibPath registration. It also loads GlobalUpdaterParams, whose UpdateKind 1 is read
// from the copied Updater subkey. The last two checks expect a dot decimal separator and no digit
// grouping afterwards.
TEST_F(ClientStartTest, InitClientEnvironmentSetsEverythingUp) {
    const QString ini = sandbox_->writeFile("cfg/test.ini", "[COMMON]\r\nLibPath=x.ocx\r\n");
    SetCommandLineParams({"/INI:" + ini, "/PREFIX:env"});
    makeKey(base() + "4.1_env\\", "older");
    int registrations = 0;
    SetTypeLibraryRegistrar([&](const QString&, const QString& mask) {
        EXPECT_EQ(mask, "x.ocx");
        ++registrations;
    });
    InitClientEnvironment(clientExe(4, 2));
    // The registrar is cleared so that no later call reaches a lambda whose captured counter has
    // gone out of scope.
    SetTypeLibraryRegistrar({});
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(ClientIniFileName(), ini);
    EXPECT_EQ(RegistryRoot(), base() + "4.2_env\\");
    EXPECT_EQ(InstanceMutexName(), "Velori Soft Mutex: ClientUpdater_env");
    ASSERT_TRUE(GlobalUpdaterParams);
    // The carried-forward kind is what the parameters load.
    EXPECT_EQ(GlobalUpdaterParams->Get_UpdateKind(), 1);
    EXPECT_EQ(QString::number(2.5), "2.5");
    EXPECT_EQ(QLocale().toString(1234567), "1234567");
}

// Semicolons and blanks both end an entry. Quotes keep a blank inside an entry and are removed.
// Surrounding blanks and empty entries are dropped.
TEST_F(ClientStartTest, LibPathIsSplitLikeEveryOtherFolderList) {
    struct Case {
        const char* libPath;
        QStringList masks;
    };
    const Case cases[] = {
        {"a.ocx;b.ocx", {"a.ocx", "b.ocx"}},
        {"  a.ocx ; b.ocx  ", {"a.ocx", "b.ocx"}},
        {"\"Program Files\\x.ocx\";y.ocx", {"Program Files\\x.ocx", "y.ocx"}},
        {"a.ocx;;b.ocx;", {"a.ocx", "b.ocx"}},
        {"a.ocx b.ocx", {"a.ocx", "b.ocx"}}, // a blank ends an entry, as in the other lists
    };
    for (const Case& c : cases) {
        const QString ini =
            sandbox_->writeFile("cfg/split.ini", QByteArray("[COMMON]\r\nLibPath=") + c.libPath + "\r\n");
        // The view of the previous round's file is dropped before the same path is read again with
        // new contents.
        ResetClientIniView();
        SetCommandLineParams({"/INI:" + ini});
        InitIniFileName();
        QStringList masks;
        SetTypeLibraryRegistrar([&](const QString&, const QString& mask) { masks.append(mask); });
        RegisterClientLibraries();
        SetTypeLibraryRegistrar({});
        EXPECT_EQ(masks, c.masks) << c.libPath;
    }
}

// With the real RegisterTypeLibs, a file holding no type library makes RegisterClientLibraries
// throw EOleSysError naming that file. FAIL marks a run that returns without the exception.
TEST_F(ClientStartTest, ALibraryOfLibPathThatIsNoTypeLibraryStopsTheRegistration) {
    const QString bad = sandbox_->writeFile("libs/bad.ocx", "no type library in here");
    const QString ini = sandbox_->writeFile("cfg/libs.ini", ("[COMMON]\r\nLibPath=" + bad + "\r\n").toUtf8());
    SetCommandLineParams({"/INI:" + ini});
    InitIniFileName();
    SetTypeLibraryRegistrar(RegisterTypeLibs);
    try {
        RegisterClientLibraries();
        FAIL() << "no error";
    } catch (const EOleSysError& e) {
        EXPECT_TRUE(e.Message().contains(bad)) << e.Message().toStdString();
    }
}

// The client process started with --hold-ms=60000 holds the instance mutex for up to a minute, and
// the lock may take a moment to appear, hence waitFor. /INSTANCE makes IsInstanceRunning answer
// false even while the lock is held. After the kill frees the lock, the answer turns false within
// waitFor's limit.
TEST_F(ClientStartTest, InstanceLockOfTheStandInClient) {
    SetCommandLineParams({"/PREFIX:lock"});
    SetInstancePrefix("lock");
    InitInstanceControl();
    EXPECT_FALSE(IsInstanceRunning());

    QProcess client;
    client.start(standInClient(), {"--hold-ms=60000", "/PREFIX:lock"});
    ASSERT_TRUE(client.waitForStarted());
    ASSERT_TRUE(waitFor([] { return NamedMutex::is_held(InstanceMutexName()); }));
    EXPECT_TRUE(IsInstanceRunning());
    // /INSTANCE makes the test answer false although the lock is held.
    SetCommandLineParams({"/PREFIX:lock", "/INSTANCE"});
    EXPECT_FALSE(IsInstanceRunning());
    SetCommandLineParams({"/PREFIX:lock"});
    // Asking never takes the lock: the client still holds it.
    EXPECT_TRUE(IsInstanceRunning());

    client.kill();
    client.waitForFinished();
    EXPECT_TRUE(waitFor([] { return !IsInstanceRunning(); }));
}

// Once InitInstanceControl is listening under InstanceMutexName, a message to that name restores
// the minimized window and answers true. A name with no listener answers false.
TEST_F(ClientStartTest, ActivationMessageBringsTheWindowBack) {
    SetInstancePrefix("act");
    InitInstanceControl();
    QWidget window;
    window.show();
    window.setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(window.isMinimized());
    ASSERT_TRUE(SendActivateMessage(InstanceMutexName()));
    EXPECT_TRUE(waitFor([&] { return !window.isMinimized(); }));
    // Nobody listens under another name.
    EXPECT_FALSE(SendActivateMessage("Velori Soft Mutex: nobody"));

    // The stand-in client sends the same message.
    FinalizeInstanceControl();
    // Instance control is set up again after Finalize, so the message sent by the client started
    // with --activate is heard. That client must exit with code 0.
    InitInstanceControl();
    window.setWindowState(Qt::WindowMinimized);
    QProcess sender;
    sender.start(standInClient(), {"--activate", "/PREFIX:act"});
    ASSERT_TRUE(sender.waitForStarted());
    EXPECT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning && !window.isMinimized(); }));
    EXPECT_EQ(sender.exitCode(), 0);
}

// The loop on SendActivateMessage confirms that the client's channel answers before
// InitInstanceControl runs, so the updater starts while the name is held. After the kill the
// message is resent on each poll until the window is restored, because the takeover may take a
// while.
TEST_F(ClientStartTest, ActivationChannelIsTakenOverWhenTheClientEnds) {
    // The client still listens while the updater starts; the updater takes over after it ends.
    QProcess client;
    client.start(standInClient(), {"--hold-ms=60000", "/PREFIX:take"});
    ASSERT_TRUE(client.waitForStarted());
    SetInstancePrefix("take");
    ASSERT_TRUE(waitFor([] { return NamedMutex::is_held(GetInstanceMutexName()); }));
    ASSERT_TRUE(waitFor([] { return SendActivateMessage(GetInstanceMutexName()); }));
    InitInstanceControl();
    client.kill();
    client.waitForFinished();

    QWidget window;
    window.show();
    window.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(waitFor([&] {
        if (window.isMinimized())
            SendActivateMessage(InstanceMutexName());
        return !window.isMinimized();
    }));
}

// The raised SIGTERM must lead, after event pumping, to TerminationRequested and exactly one
// callback. The log must show the shutdown line before the quit line, and the quit line carries
// the version set just above.
TEST_F(ClientStartTest, EndOfSessionSignalIsHandledOnTheMainThread) {
    int callbacks = 0;
    SetCommandLineParams({});
    QCoreApplication::setApplicationVersion("9.8.7.6");
    InitClientEnvironment(clientExe(3, 17), [&] { ++callbacks; });
    ::raise(SIGTERM);
    ASSERT_TRUE(waitFor([] { return TerminationRequested(); }));
    EXPECT_EQ(callbacks, 1);
    const QString log = QString::fromUtf8(qub::test::readFile(LogFileName()));
    EXPECT_TRUE(log.contains(" System shutdown signal received.\r\n")) << log.toStdString();
    EXPECT_TRUE(log.contains(" ClientUpdater Client 9.8.7.6 successfully quitted.\r\n")) << log.toStdString();
    EXPECT_LT(log.indexOf("System shutdown"), log.indexOf("successfully quitted"));
}
