// An update that is interrupted — killed at any file operation, ended with
// the session, or left by its server — never leaves a client file missing:
// every file has its old or its new content at every instant, the next start
// makes the folder wholly old or wholly new, and a later run completes it.
#include "e2e/E2EFixture.h"

#include <QSet>
#include <QSysInfo>
#include <csignal>
#include <cstring>
#include <iostream>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zlib.h>

using namespace qub::e2e;

namespace {

// The journal's own files: staged copies, set-aside names, the journal file
// and the run's other files in the folder (its lock files).
bool isJournalFile(const QString& name) {
    return name.endsWith(".~new") || name.endsWith(".~del") || name.startsWith(".~update-");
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
            EXPECT_TRUE(recovered == before || recovered == after)
                << "the next start left a mixed folder\nagainst the old files:\n"
                << differences(recovered, before) << "against the new files:\n"
                << differences(recovered, after) << logText().toStdString();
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

// The previous versions of replaced files are no part of what the user waits
// for: the client is started again before they are deleted. A run killed at the
// first of those deletions has started the client with every new file in place;
// the next start deletes the rest.
TEST_F(CrashSafety, TheClientIsStartedBeforeThePreviousVersionsAreDeleted) {
    const std::map<QString, QByteArray> before = {{"a.bpl", "old a"}, {"b.bpl", "old b"}, {"c.dat", "old c"}};
    const std::map<QString, QByteArray> after = {{"a.bpl", "new a"}, {"b.bpl", "new b"}, {"c.dat", "new c"}};
    for (const auto& [name, content] : after)
        writeFile(ref_ + "/" + name, content);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    resetClient(before);
    writeIni(server.url());
    const QString opsLog = box_.path("ops.log");
    QMap<QString, QString> env{{"LD_PRELOAD", QUB_KILLPOINT_LIB}, {"QUB_KILL_DIR", client_}};
    env.insert("QUB_KILL_LOG", opsLog);
    ASSERT_EQ(runUpdater({"/UPDATEMODE"}, env).exitCode, 0);
    ASSERT_TRUE(clientFiles(client_) == after) << logText().toStdString();
    // "<number> <call> <path>": the first deletion of a set-aside copy.
    int first = 0;
    for (const QByteArray& line : qub::test::readFile(opsLog).trimmed().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() >= 3 && parts[1].startsWith("unlink") && parts[2].endsWith(".~del")) {
            first = parts[0].toInt();
            break;
        }
    }
    ASSERT_GT(first, 0) << qub::test::readFile(opsLog).toStdString();
    ASSERT_TRUE(waitForProgramsToEnd());

    resetClient(before);
    forgetEarlierRuns();
    env.remove("QUB_KILL_LOG");
    env.insert("QUB_KILL_AT", QString::number(first));
    ASSERT_TRUE(runUpdater({"/UPDATEMODE"}, env).crashed);
    ASSERT_TRUE(waitFor([&] { return calls().size() >= 1; })) << "the client was not started again";
    EXPECT_TRUE(calls().value(0).endsWith("/AFTERUPDATE")) << calls().value(0).toStdString();
    EXPECT_TRUE(clientFiles(client_) == after) << "a new file not in place when the client started";
    EXPECT_EQ(journalFiles(client_, ".~del").size(), 3);
    ASSERT_TRUE(waitForProgramsToEnd());

    // Only the recovery can act.
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort()));
    runUpdater({"/UPDATEMODE"});
    EXPECT_TRUE(clientFiles(client_) == after) << logText().toStdString();
    EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
    EXPECT_EQ(journalFiles(client_, ".~update-journal"), QStringList());
}

// A power loss keeps only what was flushed: a kill cannot show it (the page
// cache outlives the process), so the order of the file-system calls of a
// real run is checked instead. Before the commit mark every staged file is
// on disk; the mark is on disk before the first staged file is put in place.
// Otherwise a power loss in the commit leaves empty or cut files in place of
// client files, and a journal that does not know the commit had begun.
TEST_F(CrashSafety, CommitFlushesStagedFilesThenItsMarkBeforeAnyRename) {
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "server");
        const QString shareFolder = box_.path(share ? "share" : "unused");
        auto before = kOld, after = newState();
        if (share) {
            after["korvel.dll"] = before["korvel.dll"] = "library";
            for (const auto& [name, content] : after)
                writeFile(shareFolder + "/" + name, content);
        } else {
            for (const auto& [name, content] : after)
                writeFile(ref_ + "/" + name, content);
        }
        RefServer server(box_, share ? "share" : "server",
                         share ? refArgs({"--attr", "client_update_type_default=1", "--attr",
                                          "client_share_folder=" + shareFolder})
                               : refArgs());
        ASSERT_TRUE(server.started());
        resetClient(before);
        writeIni(server.url());
        const QString opsLog = box_.path(share ? "share.ops" : "server.ops");
        const Outcome run = runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                          {"QUB_KILL_DIR", client_},
                                                          {"QUB_KILL_LOG", opsLog}});
        ASSERT_EQ(run.exitCode, 0);
        ASSERT_TRUE(clientFiles(client_) == after) << logText().toStdString();

        // "<number> <call> <path>", in the order the calls were made.
        struct Op {
            QString call, path;
        };
        QList<Op> ops;
        for (const QByteArray& line : qub::test::readFile(opsLog).trimmed().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            ASSERT_GE(parts.size(), 3) << line.toStdString();
            ops.append({QString::fromUtf8(parts[1]), QString::fromUtf8(line.mid(parts[0].size() + parts[1].size() + 2))});
        }
        const auto isJournal = [](const Op& op) { return op.path.contains(".~update-journal"); };
        const auto isStaged = [](const Op& op) { return op.path.endsWith(".~new"); };
        const auto isFlush = [](const Op& op) { return op.call == "fsync" || op.call == "fdatasync"; };
        std::string trace;
        for (const Op& op : ops)
            trace += (op.call + ' ' + op.path).toStdString() + '\n';

        // The first staged file put in place starts the commit's renames.
        qsizetype firstRename = -1;
        for (qsizetype i = 0; i < ops.size() && firstRename < 0; ++i)
            if (ops[i].call.startsWith("rename") && isStaged(ops[i]))
                firstRename = i;
        ASSERT_GE(firstRename, 0) << trace;
        // The commit mark: the journal's last write before it.
        qsizetype mark = -1;
        for (qsizetype i = firstRename - 1; i >= 0 && mark < 0; --i)
            if (isJournal(ops[i]) && ops[i].call == "write")
                mark = i;
        ASSERT_GE(mark, 0) << trace;
        // The mark is flushed between its write and the first rename.
        bool markFlushed = false;
        for (qsizetype i = mark + 1; i < firstRename; ++i)
            markFlushed = markFlushed || (isJournal(ops[i]) && isFlush(ops[i]));
        EXPECT_TRUE(markFlushed) << trace;
        // Every staged file is flushed after its last write and before the mark:
        // by a flush of the file itself or of its whole file system.
        std::set<QString> staged;
        for (qsizetype i = 0; i < mark; ++i)
            if (isStaged(ops[i]) && ops[i].call != "unlink" && ops[i].call != "unlinkat")
                staged.insert(ops[i].path);
        EXPECT_FALSE(staged.empty()) << trace;
        for (const QString& file : staged) {
            qsizetype lastWrite = -1;
            for (qsizetype i = 0; i < mark; ++i)
                if (ops[i].path == file && !isFlush(ops[i]))
                    lastWrite = i;
            bool flushed = false;
            for (qsizetype i = lastWrite + 1; i < mark; ++i)
                flushed = flushed || ops[i].call == "syncfs" || (ops[i].path == file && isFlush(ops[i]));
            EXPECT_TRUE(flushed) << file.toStdString() << " is not on disk before the commit mark\n" << trace;
        }
        // Nothing is written to a staged file once the commit has begun.
        for (qsizetype i = mark; i < ops.size(); ++i)
            EXPECT_FALSE(isStaged(ops[i]) && (ops[i].call == "write" || ops[i].call == "pwrite" ||
                                              ops[i].call == "copy_file_range"))
                << trace;
        if (HasFailure())
            std::cout << trace;
    }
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
    void writeIniWith(const QString& url, const QString& httpKeys, const QString& commonKeys = QString()) {
        writeFile(client_ + "/Qub2Clnt.ini",
                  QStringLiteral(
                      "[COMMON]\r\nBatchCount=1\r\n%3[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=%1\r\n%2")
                      .arg(url, httpKeys, commonKeys)
                      .toUtf8());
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

// The session ends while an answer trickles in (a byte a second, so no
// time-out of the run would end it for ten minutes): the transfer itself
// stops, with either HTTP back-end, and the run rolls back. The wait for the
// updater's end only guards against a hang.
TEST_F(BoundedRun, EndOfSessionDuringASlowDownloadStopsItAndRollsBack) {
    for (const QString lib : {"INDY", "WINHTTP"}) {
        SCOPED_TRACE(lib.toStdString());
        resetClient(kOld);
        forgetEarlierRuns();
        RefServer server(box_, "ref" + lib,
                         refArgs({"--faults", R"([{"when":{"action":"get_file"},"kind":"drip","size":1000000,)"
                                              R"("skip":1,"times":1}])"}));
        ASSERT_TRUE(server.started());
        // One request at a time, each piece alone: the trickling one is the run's own.
        writeIniWith(server.url(), "HttpLib=" + lib + "\r\nReceiveTimeout=600\r\nMinSpeedTime=600\r\n",
                     "RequestsInFlight=1\r\n");
        const Outcome o = runUpdater({"/UPDATEMODE"}, {}, [&](QProcess& updater) {
            // The trickle is recorded as it starts.
            ASSERT_TRUE(waitFor([&] { return requests(server, "answer_stream", "drip") == 1; }));
            ::kill(pid_t(updater.processId()), SIGTERM);
        });
        EXPECT_FALSE(o.crashed);
        EXPECT_EQ(o.exitCode, 3);
        expectNothingChanged();
        EXPECT_EQ(calls(), QStringList());
        EXPECT_TRUE(logText().contains("The session is ending: the update was stopped before its commit"))
            << logText().toStdString();
    }
}

// The session ends with the last file of the run in place, just before the
// commit would begin: the run checks once more before its commit mark, so it
// rolls back instead of committing an update the session no longer waits for.
TEST_F(BoundedRun, EndOfSessionJustBeforeTheCommitRollsBack) {
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const QString opsLog = box_.path("ops.log");
    runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB}, {"QUB_KILL_DIR", client_}, {"QUB_KILL_LOG", opsLog}});
    // "<number> <call> <path>": the commit begins with the flushes before its
    // mark (the journal's last write before the first staged file is put in
    // place); the signal comes with the file operation before them.
    const QList<QByteArray> ops = qub::test::readFile(opsLog).trimmed().split('\n');
    const auto call = [&](qsizetype i) { return ops[i].split(' ').value(1); };
    qsizetype firstRename = 0;
    while (firstRename < ops.size() && !(call(firstRename).startsWith("rename") && ops[firstRename].endsWith(".~new")))
        ++firstRename;
    ASSERT_LT(firstRename, ops.size());
    qsizetype mark = firstRename - 1;
    while (mark >= 0 && !(call(mark) == "write" && ops[mark].contains(".~update-journal")))
        --mark;
    qsizetype commit = mark;
    while (commit > 0 && (call(commit - 1) == "syncfs" || call(commit - 1) == "fsync" || call(commit - 1) == "fdatasync"))
        --commit;
    ASSERT_GT(commit, 0) << ops.join('\n').toStdString();
    const QByteArray lastBefore = ops[commit - 1];
    SCOPED_TRACE("the signal comes at " + lastBefore.toStdString());
    ASSERT_TRUE(waitFor([&] { return calls().size() == 1; })); // the first run's relaunch
    ASSERT_TRUE(waitForProgramsToEnd());
    resetClient(kOld);
    QFile::remove(client_ + "/Dravik.exe.calls.log");
    forgetEarlierRuns();
    const Outcome o = runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                   {"QUB_KILL_DIR", client_},
                                                   {"QUB_KILL_AT", QString::fromUtf8(lastBefore.split(' ').value(0))},
                                                   {"QUB_KILL_SIGNAL", "TERM"}});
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
        // Each piece its own request: the second one is the slow one.
        writeIni(server.url(), "BatchCount=1\r\n");
        const Outcome o = runUpdater({"/UPDATEMODE"}, {}, [&](QProcess&) {
            ASSERT_TRUE(waitFor([&] { return requests(server, c.request, c.value) >= 1; }));
            QThread::msleep(300);
            server.stop();
        });
        EXPECT_EQ(o.exitCode, 2);
        expectNothingChanged();
        EXPECT_EQ(logText().count("Попробовать восстановить?"), 1) << logText().toStdString();
        // The log tells the cause, the question and who answered it how.
        expectLogInOrder({"Потеряно соединение с сервером приложений: ", "Попробовать восстановить?",
                          "Ответ по умолчанию (нет дисплея): Нет", "Update aborted"});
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

// ---------------------------------------------------------------- damaged state

// A journal line as the updater writes it: the text and its CRC-32.
QByteArray journalLine(const QByteArray& text) {
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.constData()), uInt(text.size()));
    return text + ' ' + QByteArray::number(quint32(crc), 16).rightJustified(8, '0') + '\n';
}

const QByteArray kJournalHeader = "QUB-UPDATE-JOURNAL 2\n";

class DamagedState : public BoundedRun {
protected:
    QString journalPath() const { return client_ + "/.~update-journal"; }
    // Every file of the client folder but the run's own ones (".~update-..."), which are never read.
    std::map<QString, QByteArray> othersFiles() const {
        std::map<QString, QByteArray> files;
        QDirIterator it(client_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString relative = QDir(client_).relativeFilePath(it.next());
            if (!relative.startsWith(".~update-") && !kProgramFiles.contains(relative))
                files[relative] = qub::test::readFile(client_ + "/" + relative);
        }
        return files;
    }
    QStringList keptAside() const {
        return QDir(client_).entryList({".~update-journal.damaged-*"},
                                       QDir::AllEntries | QDir::Hidden | QDir::System);
    }
    // Whether the process stopped itself (QUB_KILL_SIGNAL=STOP) or has ended.
    static bool stoppedOrGone(qint64 pid) {
        const QByteArray stat = qub::test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            return true;
        const char state = close + 2 < stat.size() ? stat[close + 2] : 0;
        return state == 'T' || state == 't' || state == 'Z';
    }
};

// A rollback that meets a commit which had already deleted some old versions
// (a journal with both marks, as a run stopped during its rollback leaves it):
// a file whose old version is gone keeps its new one, the others go back, and
// no file is ever missing, whether the run set its files aside by second names
// or by renaming, and whether the rollback can make second names or not.
TEST_F(DamagedState, RollbackAfterTheCommitDeletedOldVersionsKeepsEveryFile) {
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());
    for (const bool runLinks : {true, false}) {
        for (const bool rollbackLinks : {true, false}) {
            SCOPED_TRACE(std::string(runLinks ? "set aside by second names" : "set aside by renaming") +
                         (rollbackLinks ? ", rollback with links" : ", rollback without links"));
            // The run, stopped at its deletion of the second old version.
            QMap<QString, QString> env{{"LD_PRELOAD", QUB_KILLPOINT_LIB}, {"QUB_KILL_DIR", client_}};
            if (!runLinks)
                env["QUB_FAIL_LINK"] = ".~del";
            const QString opsLog = box_.path(QStringLiteral("ops-%1-%2").arg(runLinks).arg(rollbackLinks));
            resetClient(kOld);
            writeIni(server.url());
            env["QUB_KILL_LOG"] = opsLog;
            ASSERT_EQ(runUpdater({"/UPDATEMODE"}, env).exitCode, 0);
            env.remove("QUB_KILL_LOG");
            const QList<QByteArray> ops = qub::test::readFile(opsLog).trimmed().split('\n');
            int deletions = 0, killAt = 0;
            for (const QByteArray& op : ops)
                if (op.contains(" unlink") && op.endsWith(".~del") && ++deletions == 2)
                    killAt = op.left(op.indexOf(' ')).toInt();
            ASSERT_GT(killAt, 0) << ops.join('\n').toStdString();
            resetClient(kOld);
            env["QUB_KILL_AT"] = QString::number(killAt);
            ASSERT_TRUE(runUpdater({"/UPDATEMODE"}, env).crashed);
            env.remove("QUB_KILL_AT");
            const auto killed = snapshot(client_);
            // One old version is gone already; the rollback begins then stops.
            ASSERT_EQ(journalFiles(client_, ".~del").size(), 1u);
            {
                QFile journal(journalPath());
                ASSERT_TRUE(journal.open(QIODevice::Append));
                journal.write(journalLine("ROLLBACK"));
            }

            // The next start, with the server out of reach: only the rollback acts.
            writeIni(unreachable);
            env.remove("QUB_FAIL_LINK");
            if (!rollbackLinks)
                env["QUB_FAIL_LINK"] = ".~";
            runUpdater({"/UPDATEMODE"}, env);
            const auto now = clientFiles(client_);
            int newOnly = 0;
            for (const auto& [name, oldContent] : kOld) {
                // Its old version, where the commit had left one: the rollback puts it back.
                const bool oldLeft = killed.count(name + ".~del") ||
                                     (killed.count(name) && killed.at(name) == oldContent);
                const auto it = now.find(name);
                ASSERT_TRUE(it != now.end()) << name.toStdString() << " is missing\n" << logText().toStdString();
                EXPECT_EQ(it->second, oldLeft ? oldContent : killed.at(name)) << name.toStdString();
                newOnly += oldLeft ? 0 : 1;
            }
            EXPECT_EQ(newOnly, 1);
            // A file new with the run goes, or keeps its new content.
            for (const auto& [name, content] : now)
                if (!kOld.count(name)) {
                    EXPECT_EQ(content, newState()[name]) << name.toStdString();
                }
            expectEachFileOldOrNew(kOld, newState(), "after the rollback");
            EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
            EXPECT_FALSE(QFile::exists(journalPath()));
            if (HasFailure())
                return;
        }
    }
}

// Whatever lies under the journal's name, each start ends, the run's own files
// are all that change, the update then goes through, and a journal that cannot
// be taken as written is kept aside once.
TEST_F(DamagedState, JournalThatCannotBeTrustedHealsInsteadOfBlocking) {
    const QByteArray trap = "the user's own file";
    struct Case {
        const char* name;
        std::function<void(const QString& path)> plant;
        // Why the journal is kept aside, as the log gives it; none: a journal
        // of an interrupted run, recovered as such.
        const char* damage;
    };
    const auto write = [](const QByteArray& content) {
        return [content](const QString& path) { writeFile(path, content); };
    };
    const Case cases[] = {
        {"garbage line", write(kJournalHeader + journalLine("C changed.bpl.~new 1 2 3") + "garbage\n"),
         "строка 3 не читается"},
        {"random bytes", write(pattern(5000, 3)), "неизвестный формат"},
        {"torn last record", write(kJournalHeader + journalLine("C changed.bpl.~new 1 2 3") + "D chan"),
         nullptr},
        {"CRLF line ends", write("QUB-UPDATE-JOURNAL 2\r\n" + journalLine("C changed.bpl.~new 1 2 3")),
         "неизвестный формат"},
        {"unknown record",
         write(kJournalHeader + journalLine("X changed.bpl.~new 1 2 3") + journalLine("COMMIT")),
         "строка 2 не читается"},
        {"NUL in a name, encoded",
         write(kJournalHeader + journalLine("C notes.txt%00x.~new 1 2 3") + journalLine("COMMIT")),
         "строка 2 не читается"},
        {"NUL in a name, raw",
         write(kJournalHeader + journalLine(QByteArray("C notes.txt\0x.~new 1 2 3", 24)) +
               journalLine("COMMIT")),
         "строка 2 не читается"},
        {"foreign version", write("QUB-UPDATE-JOURNAL 9\n" + journalLine("COMMIT")), "неизвестный формат"},
        {"record without the journal's suffix after a commit",
         write("QUB-UPDATE-JOURNAL 1\nC notes.txt\nD notes.txt\nCOMMIT\n"), "строка 2 не читается"},
        {"name out of the folder",
         write(kJournalHeader + journalLine("C ..%5Cnotes.txt.~new 1 2 3") + journalLine("COMMIT")),
         "строка 2 не читается"},
        {"C and D of files never staged or set aside",
         write(kJournalHeader + journalLine("C notes.txt.~new 1 2 3") + journalLine("D trap.txt.~del 1 2 3") +
               journalLine("COMMIT")),
         nullptr},
        {"FIFO",
         [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
         "не обычный файл"},
        {"directory", [](const QString& path) { writeFile(path + "/inside", "x"); }, "не обычный файл"},
        {"symbolic link",
         [&](const QString& path) {
             const QString outside =
                 box_.writeFile("outside-journal", kJournalHeader + journalLine("COMMIT"));
             ASSERT_TRUE(QFile::link(outside, path));
         },
         "символьная ссылка вместо файла"},
        {"1 GiB sparse file",
         [](const QString& path) {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_TRUE(f.resize(1LL << 30));
         },
         "размер 1073741824 байт"},
    };
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClient(kOld);
        writeFile(client_ + "/notes.txt", trap);
        writeFile(client_ + "/notes.txt.~new", "a staged copy nobody recorded");
        writeFile(client_ + "/trap.txt.~del", trap);
        forgetEarlierRuns();
        c.plant(journalPath());
        ASSERT_FALSE(HasFatalFailure());
        const auto before = othersFiles();

        // Only the recovery can act: the server is out of reach.
        writeIni(unreachable);
        const Outcome first = runUpdater({"/UPDATEMODE"});
        EXPECT_FALSE(first.crashed);
        EXPECT_EQ(first.exitCode, 2) << logText().toStdString(); // the server, not the journal
        EXPECT_TRUE(othersFiles() == before) << "the start changed files that are not the run's own";
        EXPECT_FALSE(QFileInfo::exists(journalPath()) || QFileInfo(journalPath()).isSymLink());
        EXPECT_EQ(keptAside().size(), c.damage ? 1 : 0) << logText().toStdString();
        EXPECT_EQ(logText().count("повреждён"), c.damage ? 1 : 0) << logText().toStdString();
        if (c.damage)
            EXPECT_TRUE(logText().contains(QStringLiteral("повреждён (%1)").arg(QString::fromUtf8(c.damage))))
                << logText().toStdString();

        // The update then proceeds; the journal kept aside is not taken up again.
        writeIni(server.url());
        const Outcome second = runUpdater({"/UPDATEMODE"});
        EXPECT_EQ(second.exitCode, 0) << logText().toStdString();
        EXPECT_EQ(keptAside().size(), c.damage ? 1 : 0);
        EXPECT_EQ(logText().count("повреждён"), c.damage ? 1 : 0);
        for (const QString& aside : keptAside()) {
            QFile::remove(client_ + "/" + aside);
            QDir(client_ + "/" + aside).removeRecursively();
        }
        auto expected = newState();
        expected["notes.txt"] = trap; // in no component: never compared
        EXPECT_TRUE(clientFiles(client_) == expected) << logText().toStdString();
        EXPECT_EQ(qub::test::readFile(client_ + "/trap.txt.~del"), trap);
        if (HasFailure())
            return;
    }
}

// Two updaters on one client folder, from different sessions (runtime folders
// and logs of their own): the first is stopped at each of its file operations
// in turn while the second starts. The second never touches the folder while
// the first holds it and ends with status 4; the first always completes.
TEST_F(DamagedState, SecondUpdaterOnTheSameFolderWaitsItsTurn) {
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const QString opsLog = box_.path("ops.log");
    const Outcome dry =
        runUpdater({"/UPDATEMODE"},
                   {{"LD_PRELOAD", QUB_KILLPOINT_LIB}, {"QUB_KILL_DIR", client_}, {"QUB_KILL_LOG", opsLog}});
    ASSERT_EQ(dry.exitCode, 0);
    // One stop per stage: the first operation of each kind on each kind of
    // file (the lock files, the journal, staged, set-aside and client files),
    // and the run's last operation.
    const QList<QByteArray> ops = qub::test::readFile(opsLog).trimmed().split('\n');
    const int points = int(ops.size());
    ASSERT_GT(points, 5);
    QList<int> stages;
    QSet<QByteArray> seen;
    for (const QByteArray& op : ops) {
        const QList<QByteArray> parts = op.split(' ');
        const QByteArray path = parts.value(2);
        const QByteArray file = path.contains(".~update-") ? path.mid(path.indexOf(".~update-"))
                                : path.endsWith(".~new")   ? QByteArray(".~new")
                                : path.endsWith(".~del")   ? QByteArray(".~del")
                                                           : QByteArray("client file");
        if (!seen.contains(parts.value(1) + ' ' + file)) {
            seen.insert(parts.value(1) + ' ' + file);
            stages.append(parts.value(0).toInt());
        }
    }
    if (!stages.contains(points))
        stages.append(points);
    const QString otherData = box_.path("session2/data");
    const QString otherLog = otherData + "/ClientUpdater/ClientLog/QubBoot.log";
    int busy = 0;
    for (const int k : stages) {
        SCOPED_TRACE(
            QStringLiteral("first updater stopped at operation %1 of %2").arg(k).arg(points).toStdString());
        resetClient(kOld);
        writeIni(server.url());
        QFile::remove(otherLog);
        int secondStatus = -1;
        bool secondTouched = false;
        const Outcome first = runUpdater({"/UPDATEMODE"},
                                         {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                          {"QUB_KILL_DIR", client_},
                                          {"QUB_KILL_AT", QString::number(k)},
                                          {"QUB_KILL_SIGNAL", "STOP"}},
                                         [&](QProcess& updater) {
                                             const qint64 pid = updater.processId();
                                             ASSERT_TRUE(waitFor([&] { return stoppedOrGone(pid); }));
                                             const auto held = snapshot(client_);
                                             QProcess second;
                                             QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
                                             e.insert("XDG_RUNTIME_DIR", box_.path("session2/run"));
                                             e.insert("XDG_DATA_HOME", otherData);
                                             QDir().mkpath(box_.path("session2/run"));
                                             second.setProcessEnvironment(e);
                                             second.setWorkingDirectory(client_);
                                             second.setProcessChannelMode(QProcess::ForwardedChannels);
                                             second.start(client_ + "/updater", {"/UPDATEMODE"});
                                             ASSERT_TRUE(second.waitForFinished(120000));
                                             secondStatus = second.exitCode();
                                             secondTouched = snapshot(client_) != held;
                                             ::kill(pid_t(pid), SIGCONT);
                                         });
        EXPECT_FALSE(first.crashed);
        EXPECT_EQ(first.exitCode, 0) << logText().toStdString();
        EXPECT_TRUE(clientFiles(client_) == newState()) << logText().toStdString();
        EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
        EXPECT_EQ(journalFiles(client_, ".~update-"), QStringList());
        const QString second = QString::fromUtf8(qub::test::readFile(otherLog));
        if (secondStatus == 4) {
            ++busy;
            EXPECT_FALSE(secondTouched);
            EXPECT_TRUE(second.contains(QStringLiteral("Обновление уже выполняется на ") +
                                        QSysInfo::machineHostName()))
                << second.toStdString();
            EXPECT_FALSE(second.contains("Не завершено прерванное обновление")) << second.toStdString();
        } else {
            // Stopped before it locked the folder (creating the lock file): the second ran whole.
            EXPECT_EQ(secondStatus, 0) << second.toStdString();
            EXPECT_LE(k, 2) << ops.value(k - 1).toStdString() << "\n" << second.toStdString();
        }
        if (HasFailure())
            return;
    }
    EXPECT_GE(busy, stages.size() - 2);
}

// The end of the session before any other step of the program: the start
// still ends in order (status 3), nothing changed.
TEST_F(DamagedState, EndOfSessionAtTheVeryStart) {
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const Outcome o = runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                   {"QUB_KILL_DIR", client_},
                                                   {"QUB_KILL_AT", "1"},
                                                   {"QUB_KILL_SIGNAL", "TERM"}});
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.exitCode, 3) << logText().toStdString();
    expectNothingChanged();
    EXPECT_EQ(journalFiles(client_, ".~update-"), QStringList());
    EXPECT_EQ(server.tasks("compare_files").size(), 0);
}

// A set-aside copy that cannot be deleted at the end of the commit: the run
// says so in its status and its log, and the next start deletes it.
TEST_F(DamagedState, SetAsideCopyThatCannotBeDeletedIsRetriedAtTheNextStart) {
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const Outcome o = runUpdater({"/UPDATEMODE"}, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                   {"QUB_KILL_DIR", client_},
                                                   {"QUB_FAIL_UNLINK", "changed.bpl.~del"}});
    EXPECT_EQ(o.exitCode, 6) << logText().toStdString();
    EXPECT_TRUE(clientFiles(client_) == newState());
    EXPECT_EQ(journalFiles(client_, ".~del"), QStringList({"changed.bpl.~del"}));
    EXPECT_TRUE(logText().contains("Не удалось удалить файл: ")) << logText().toStdString();
    EXPECT_TRUE(QFile::exists(client_ + "/.~update-pending"));

    forgetEarlierRuns();
    const Outcome next = runUpdater({"/UPDATEMODE"});
    EXPECT_EQ(next.exitCode, 0) << logText().toStdString();
    EXPECT_TRUE(clientFiles(client_) == newState());
    EXPECT_EQ(journalFiles(client_, ".~del"), QStringList());
    EXPECT_EQ(journalFiles(client_, ".~update-"), QStringList());
    EXPECT_TRUE(logText().contains("удалено 1, осталось 0")) << logText().toStdString();
}

// The client folder on a small file system of its own that fills up during
// the run: the failed run gives back the space it took, and once space is
// added the next run goes through.
TEST_F(DamagedState, FullDiskIsLeftAsItWasFound) {
    const QString mountPoint = box_.path("small");
    QDir().mkpath(mountPoint);
    qint64 programs = 0;
    for (const QString& p : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")})
        programs += QFileInfo(client_ + "/" + p).size();
    const QByteArray options = "size=" + QByteArray::number(programs + 4 * 1024 * 1024);
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, options.constData()) != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here (" << std::strerror(errno)
                     << "); the full-disk test needs root";
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{mountPoint};
    const QString original = client_;
    client_ = mountPoint;
    for (const QString& p : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")})
        ASSERT_TRUE(QFile::copy(original + "/" + p, client_ + "/" + p));
    resetClient(kOld);
    // The relaunched client's record of its starts is kept within its first block.
    writeFile(client_ + "/Dravik.exe.calls.log", "\n");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const auto freeBlocks = [&] {
        struct statvfs st {};
        ::statvfs(QFile::encodeName(client_).constData(), &st);
        return qint64(st.f_bfree);
    };
    const qint64 found = freeBlocks();
    const QString filler = client_ + "/filler.bin";
    // Another program fills the disk while the run writes its last staged
    // file, the others already staged in full.
    QStringList stagedWhenFull;
    const Outcome failed = runUpdater({"/UPDATEMODE"},
                                      {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                       {"QUB_KILL_DIR", client_},
                                       {"QUB_KILL_MATCH", "new.txt.~new"},
                                       {"QUB_KILL_AT", "1"},
                                       {"QUB_KILL_SIGNAL", "STOP"}},
                                      [&](QProcess& updater) {
                                          const qint64 pid = updater.processId();
                                          ASSERT_TRUE(waitFor([&] { return stoppedOrGone(pid); }));
                                          stagedWhenFull = journalFiles(client_, ".~new");
                                          QFile f(filler);
                                          ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                                          const QByteArray block(64 * 1024, 'f');
                                          while (f.write(block) == block.size() && f.flush()) {
                                          }
                                          f.close();
                                          ::kill(pid_t(pid), SIGCONT);
                                      });
    EXPECT_EQ(failed.exitCode, 2) << logText().toStdString();
    EXPECT_TRUE(logText().contains("Диск заполнен")) << logText().toStdString();
    EXPECT_TRUE(clientFiles(client_).at("changed.bpl") == kOld.at("changed.bpl"));
    EXPECT_FALSE(stagedWhenFull.isEmpty()) << "no staged file was complete when the disk filled up";
    EXPECT_EQ(journalFiles(client_, ".~new"), QStringList());
    QFile::remove(filler);
    EXPECT_EQ(freeBlocks(), found) << logText().toStdString();

    // Space added (the filler gone): the next run succeeds.
    forgetEarlierRuns();
    const Outcome next = runUpdater({"/UPDATEMODE"});
    EXPECT_EQ(next.exitCode, 0) << logText().toStdString();
    auto expected = newState();
    expected["Dravik.exe.calls.log"] = qub::test::readFile(client_ + "/Dravik.exe.calls.log");
    auto now = clientFiles(client_);
    now["Dravik.exe.calls.log"] = expected["Dravik.exe.calls.log"];
    EXPECT_TRUE(now == expected);
    client_ = original;
}

} // namespace
