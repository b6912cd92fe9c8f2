// An update that is interrupted — killed at any file operation, ended with
// the session, or left by its server — never leaves a client file missing:
// every file has its old or its new content at every instant, the next start
// makes the folder wholly old or wholly new, and a later run completes it.
#include "e2e/E2EFixture.h"

#include <csignal>
#include <set>

using namespace qub::e2e;

namespace {

// The journal's own files: staged copies, set-aside names, the journal file.
bool isJournalFile(const QString& name) {
    return name.endsWith(".~new") || name.endsWith(".~del") || name.endsWith(".~update-journal");
}

std::map<QString, QByteArray> clientFiles(const QString& folder) {
    auto files = snapshot(folder);
    for (auto it = files.begin(); it != files.end();)
        it = isJournalFile(it->first) ? files.erase(it) : std::next(it);
    return files;
}

QStringList journalFiles(const QString& folder, const QString& suffix) {
    QStringList out;
    for (const auto& [name, content] : snapshot(folder))
        if (name.endsWith(suffix))
            out << name;
    return out;
}

struct Outcome {
    bool crashed = false;
    int exitCode = -1;
};

class CrashSafety : public E2E {
protected:
    // Starts the updater the way the client does for an automatic run and waits for its end.
    Outcome runUpdater(const QStringList& args, const QMap<QString, QString>& env = {},
                       const std::function<void(QProcess&)>& whileRunning = {}) {
        QProcess p;
        p.setWorkingDirectory(client_);
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        p.setProcessEnvironment(e);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(client_ + "/updater", args);
        EXPECT_TRUE(p.waitForStarted(10000));
        if (whileRunning)
            whileRunning(p);
        EXPECT_TRUE(p.waitForFinished(120000)) << "the updater did not end";
        Outcome o;
        o.crashed = p.exitStatus() == QProcess::CrashExit;
        o.exitCode = p.exitCode();
        return o;
    }

    // Empties the client folder but for the programs and writes files into it.
    void resetClient(const std::map<QString, QByteArray>& files) {
        for (const QFileInfo& entry : QDir(client_).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                                  QDir::Hidden | QDir::System)) {
            if (kProgramFiles.contains(entry.fileName()))
                continue;
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
        for (const auto& [name, content] : files)
            writeFile(client_ + "/" + name, content);
        // Older than any reference file, so that a share sees every change.
        for (const auto& [name, content] : files) {
            QFile f(client_ + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            f.setFileTime(QDateTime::currentDateTime().addDays(-30), QFileDevice::FileModificationTime);
        }
    }

    // Every file has its old or its new content; one that both states have is never missing.
    void expectEachFileOldOrNew(const std::map<QString, QByteArray>& before,
                                const std::map<QString, QByteArray>& after, const QString& when) {
        const auto now = clientFiles(client_);
        std::set<QString> all;
        for (const auto* state : {&before, &after, &now})
            for (const auto& [name, content] : *state)
                all.insert(name);
        for (const QString& name : all) {
            const auto o = before.find(name), n = after.find(name), c = now.find(name);
            if (c == now.end()) {
                EXPECT_TRUE(o == before.end() || n == after.end()) << when.toStdString() << ": "
                                                                   << name.toStdString() << " is missing";
                continue;
            }
            const bool isOld = o != before.end() && o->second == c->second;
            const bool isNew = n != after.end() && n->second == c->second;
            EXPECT_TRUE(isOld || isNew) << when.toStdString() << ": " << name.toStdString()
                                        << " has neither its old nor its new content";
        }
    }

    // Kills the updater at each file operation it makes in the client folder in
    // turn; after each kill checks the folder, starts the updater once with the
    // server out of reach (only its recovery can act), checks that the folder is
    // wholly old or wholly new, then lets a run complete the update.
    void killAtEveryStep(const std::map<QString, QByteArray>& before, const std::map<QString, QByteArray>& after,
                         const QString& serverUrl) {
        const QString opsLog = box_.path("ops.log");
        resetClient(before);
        writeIni(serverUrl);
        const Outcome dry = runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                          {"QUB_KILL_DIR", client_},
                                                          {"QUB_KILL_LOG", opsLog}});
        ASSERT_EQ(dry.exitCode, 0);
        ASSERT_TRUE(clientFiles(client_) == after) << logText().toStdString();
        const QList<QByteArray> ops = qub::test::readFile(opsLog).trimmed().split('\n');
        ASSERT_GT(ops.size(), 5);
        const QString unreachable = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());

        for (int k = 1; k <= ops.size(); ++k) {
            SCOPED_TRACE("killed at " + ops[k - 1].toStdString());
            resetClient(before);
            writeIni(serverUrl);
            const Outcome killed = runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                                 {"QUB_KILL_DIR", client_},
                                                                 {"QUB_KILL_AT", QString::number(k)}});
            ASSERT_TRUE(killed.crashed);
            expectEachFileOldOrNew(before, after, "after the kill");

            writeIni(unreachable);
            runUpdater({"/UPDATEMODE"});
            const auto recovered = clientFiles(client_);
            EXPECT_TRUE(recovered == before || recovered == after) << "the next start left a mixed folder";
            EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
            EXPECT_EQ(journalFiles(client_, ".~update-journal"), QStringList());

            writeIni(serverUrl);
            const Outcome completed = runUpdater({"/UPDATEMODE"});
            EXPECT_EQ(completed.exitCode, 0);
            EXPECT_TRUE(clientFiles(client_) == after) << logText().toStdString();
            EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
            EXPECT_EQ(journalFiles(client_, ".~new"), QStringList());
            if (HasFailure())
                return;
        }
    }
};

const std::map<QString, QByteArray> kOld = {
    {"changed.bpl", "old library"},
    {"gone.bpl", "no longer in the reference"},
    {"same.dat", "the same on both sides"},
};

std::map<QString, QByteArray> newState() {
    return {
        {"changed.bpl", "new library, longer than the old one"},
        {"same.dat", "the same on both sides"},
        {"Reports/new.txt", "Отчёт, новый"},
        {"big.dat", pattern(150000, 7)},
    };
}

TEST_F(CrashSafety, ServerUpdateKilledAtEveryFileOperation) {
    for (const auto& [name, content] : newState())
        writeFile(ref_ + "/" + name, content);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    killAtEveryStep(kOld, newState(), server.url());
}

TEST_F(CrashSafety, ShareUpdateKilledAtEveryFileOperation) {
    const QString share = box_.path("share");
    auto after = newState();
    after["korvel.dll"] = "library";
    for (const auto& [name, content] : after)
        writeFile(share + "/" + name, content);
    auto before = kOld;
    before["korvel.dll"] = "library";
    RefServer server(
        box_, "ref", refArgs({"--attr", "client_update_type_default=1", "--attr", "client_share_folder=" + share}));
    ASSERT_TRUE(server.started());
    killAtEveryStep(before, after, server.url());
}

// The files of a small run, staged in the reference and the client folder.
class BoundedRun : public CrashSafety {
protected:
    void SetUp() override {
        CrashSafety::SetUp();
        for (const auto& [name, content] : newState())
            writeFile(ref_ + "/" + name, content);
        resetClient(kOld);
    }
    void writeIniWith(const QString& url, const QString& httpKeys) {
        writeFile(client_ + "/Qub2Clnt.ini",
                  QStringLiteral("[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=%1\r\n%2").arg(url, httpKeys).toUtf8());
    }
    int requests(const RefServer& server, const QString& key, const QString& value) const {
        int n = 0;
        for (const QJsonObject& r : server.records())
            n += r.value(key).toString() == value ? 1 : 0;
        return n;
    }
    // The client folder is as before the run, with nothing of the journal left but staged copies.
    void expectNothingChanged() {
        EXPECT_TRUE(clientFiles(client_) == kOld);
        EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
        EXPECT_EQ(journalFiles(client_, ".~update-journal"), QStringList());
    }
};

TEST_F(BoundedRun, EndOfSessionWhileWaitingForTheClientChangesNothing) {
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    QProcess client;
    client.start("sleep", {"60"});
    ASSERT_TRUE(client.waitForStarted());
    const Outcome o = runUpdater({"/ROOTPROCESS:" + QString::number(client.processId()), "/UPDATEMODE"}, {},
                                 [&](QProcess& updater) {
                                     ASSERT_TRUE(waitFor([&] { return logText().contains("Controller stopping..."); }));
                                     ::kill(pid_t(updater.processId()), SIGTERM);
                                 });
    client.kill();
    client.waitForFinished();
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.exitCode, 3);
    expectNothingChanged();
    EXPECT_EQ(server.tasks("compare_files").size(), 0);
    EXPECT_EQ(calls(), QStringList()); // the client is not started again
    EXPECT_TRUE(logText().contains("The session is ending: the update was stopped before its commit"))
        << logText().toStdString();
}

TEST_F(BoundedRun, EndOfSessionDuringADownloadRollsBack) {
    // The second piece of the run is slow to come; the session ends meanwhile.
    RefServer server(box_, "ref",
                     refArgs({"--faults", R"([{"when":{"action":"get_file"},"kind":"delay","delay_ms":20000,)"
                                          R"("skip":1,"times":1}])"}));
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const Outcome o = runUpdater({"/UPDATEMODE"}, {}, [&](QProcess& updater) {
        ASSERT_TRUE(waitFor([&] { return server.tasks("get_file").size() >= 1; }));
        QThread::msleep(300);
        ::kill(pid_t(updater.processId()), SIGTERM);
    });
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.exitCode, 3);
    expectNothingChanged();
    EXPECT_EQ(calls(), QStringList());
    EXPECT_TRUE(logText().contains("The session is ending: the update was stopped before its commit"))
        << logText().toStdString();
}

TEST_F(BoundedRun, EndOfSessionDuringTheCommitFinishesIt) {
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    // The signal arrives as the first staged file is put in place.
    const QString opsLog = box_.path("ops.log");
    runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB}, {"QUB_KILL_DIR", client_}, {"QUB_KILL_LOG", opsLog}});
    int firstRename = 0;
    for (const QByteArray& line : qub::test::readFile(opsLog).split('\n'))
        if (firstRename == 0 && line.contains(" rename") && line.contains(".~new"))
            firstRename = line.split(' ').value(0).toInt();
    ASSERT_GT(firstRename, 0);
    ASSERT_TRUE(waitFor([&] { return calls().size() == 1; })); // the first run's relaunch
    resetClient(kOld);
    QFile::remove(client_ + "/Dravik.exe.calls.log");
    const Outcome o = runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                   {"QUB_KILL_DIR", client_},
                                                   {"QUB_KILL_AT", QString::number(firstRename)},
                                                   {"QUB_KILL_SIGNAL", "TERM"}});
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_TRUE(clientFiles(client_) == newState());
    EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
    EXPECT_EQ(journalFiles(client_, ".~update-journal"), QStringList());
    EXPECT_EQ(calls(), QStringList());
    EXPECT_TRUE(logText().contains("The session is ending: the update is complete, the client is not started again"))
        << logText().toStdString();
}

// The server goes away in the middle of a run without a display: the question
// whether to reconnect is asked once and answered "no", the run ends with the
// folder as before, and the client is started again.
TEST_F(BoundedRun, ServerGoneMidRunIsNotRetriedWithoutEnd) {
    const struct {
        const char* when;
        const char* faults;
        QString request; // recorded field and value that show the run got that far
        QString value;
    } cases[] = {
        {"during a job poll", R"([{"when":{"action":"compare_files"},"kind":"job","polls":50}])", "method",
         "job_get_status"},
        {"during a download",
         R"([{"when":{"action":"get_file"},"kind":"delay","delay_ms":30000,"skip":1,"times":1}])", "action",
         "get_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        resetClient(kOld);
        QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + "/ClientUpdater/ClientLog/QubBoot.log");
        QFile::remove(client_ + "/Dravik.exe.calls.log");
        RefServer server(box_, QStringLiteral("ref-") + c.request, refArgs({"--faults", c.faults}));
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        const Outcome o = runUpdater({"/UPDATEMODE"}, {}, [&](QProcess&) {
            ASSERT_TRUE(waitFor([&] { return requests(server, c.request, c.value) >= 1; }));
            QThread::msleep(300);
            server.stop();
        });
        EXPECT_EQ(o.exitCode, 2);
        expectNothingChanged();
        EXPECT_EQ(logText().count("Попробовать восстановить?"), 1) << logText().toStdString();
        EXPECT_TRUE(logText().contains("Update aborted"));
        EXPECT_TRUE(waitFor([&] { return calls().size() == 1; }, 20000));
    }
}

// A server that accepts the request and then says nothing: the receive time-out
// ends the run (both HTTP back-ends), and the folder is as before.
TEST_F(BoundedRun, SilentServerEndsTheRunByTheReceiveTimeOut) {
    for (const QString lib : {"INDY", "WINHTTP"}) {
        SCOPED_TRACE(lib.toStdString());
        resetClient(kOld);
        RefServer server(box_, "ref" + lib,
                         refArgs({"--faults", R"([{"when":{"action":"get_file"},"kind":"delay","delay_ms":600000,)"
                                              R"("skip":1}])"}));
        ASSERT_TRUE(server.started());
        writeIniWith(server.url(), "HttpLib=" + lib + "\r\nReceiveTimeout=2\r\n");
        const Outcome o = runUpdater({"/UPDATEMODE"});
        EXPECT_EQ(o.exitCode, 2);
        expectNothingChanged();
        EXPECT_TRUE(logText().contains("Ошибка в процессе обновления.")) << logText().toStdString();
        EXPECT_TRUE(waitFor([&] { return calls().size() == 1; }, 20000));
        QFile::remove(client_ + "/Dravik.exe.calls.log");
    }
}

TEST_F(BoundedRun, JournalNamesFromTheServerAreRefusedBeforeAnyChange) {
    writeFile(ref_ + "/r.txt.~del", "a reference file with a journal name");
    writeFile(client_ + "/r.txt", "the client's own");
    const QString all = box_.writeFile("all.xml", "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"ALL\" REQUIRED=\"1\">"
                                                  "<ITEM><ITEM PATH=\"*.*\"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    RefServer server(box_, "ref", {"--reference", ref_, "--description", all});
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const auto before = snapshot(client_);
    const Outcome o = runUpdater({"/UPDATEMODE"});
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(logText().contains("Недопустимое имя файла в ответе сервера: r.txt.~del")) << logText().toStdString();
    EXPECT_EQ(server.tasks("get_file").size(), 0);
    EXPECT_TRUE(waitFor([&] { return calls().size() == 1; }, 20000));
}

} // namespace
