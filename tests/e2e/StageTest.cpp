// The staging run (/STAGE): it prepares the next update beside the client
// files without touching them, and the update after it takes what it staged.
#include "e2e/E2EFixture.h"
#include "platform/FolderLock.h"
#include "platform/NamedMutex.h"

#include <QSet>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace qub::e2e;

namespace {

// A client file as the staging run must leave it: content, last-write time and mode.
struct FileState {
    QByteArray content;
    qint64 mtimeNs = 0;
    mode_t mode = 0;
    bool operator==(const FileState& o) const {
        return content == o.content && mtimeNs == o.mtimeNs && mode == o.mode;
    }
};

bool isRunFile(const QString& name) {
    return name.endsWith(".~new") || name.endsWith(".~del") || name.contains(".~update-");
}

class Stage : public E2E {
protected:
    // A staging run at idle priority on a busy machine may wait seconds between
    // connecting and sending its request; the server's 1 s keep-alive would end
    // such a connection unanswered and the run with it. The server here keeps
    // connections as long as a run needs them; a test of a dropped connection
    // asks for the drop with a fault.
    QStringList refArgs(const QStringList& more = {}) const {
        return E2E::refArgs(QStringList{"--keep-alive", "600"} + more);
    }

    // Every client file but the run's own, with its time and mode.
    std::map<QString, FileState> clientState() const {
        std::map<QString, FileState> out;
        for (const auto& [name, content] : snapshot(client_)) {
            if (isRunFile(name))
                continue;
            struct stat st {};
            ::stat(QFile::encodeName(client_ + "/" + name).constData(), &st);
            out[name] = {content, qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_mode};
        }
        return out;
    }
    // The staged copies: client name -> content.
    std::map<QString, QByteArray> stagedCopies() const {
        std::map<QString, QByteArray> out;
        for (const auto& [name, content] : snapshot(client_))
            if (name.endsWith(".~new"))
                out[name.chopped(5)] = content;
        return out;
    }
    QString stageLog() const {
        return QString::fromUtf8(qub::test::readFile(qEnvironmentVariable("XDG_DATA_HOME") +
                                                     "/ClientUpdater/ClientLog/QubBoot_stage.log"));
    }

    // Starts "updater /STAGE" in the client folder; whileRunning may act on it before the end is awaited.
    int runStage(const QMap<QString, QString>& env = {},
                 const std::function<void(QProcess&)>& whileRunning = {}, bool* crashed = nullptr) {
        QProcess p;
        p.setWorkingDirectory(client_);
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        p.setProcessEnvironment(e);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        // A live process as the client: a staging run never waits for it.
        p.start(client_ + "/updater", {"/STAGE", QStringLiteral("/ROOTPROCESS:%1").arg(::getpid())});
        EXPECT_TRUE(p.waitForStarted(10000));
        if (whileRunning)
            whileRunning(p);
        EXPECT_TRUE(p.waitForFinished(180000)) << "the staging run did not end";
        if (crashed)
            *crashed = p.exitStatus() == QProcess::CrashExit;
        return p.exitCode();
    }

    // The get_file requests recorded after the first `from` records, by file name.
    static QSet<QString> fetched(const RefServer& server, qsizetype from) {
        QSet<QString> out;
        const QList<QJsonObject> records = server.records();
        for (qsizetype i = from; i < records.size(); ++i)
            if (records[i].value("action").toString() == "get_file")
                out.insert(taskAttribute(records[i], "file_name"));
        return out;
    }
};

TEST_F(Stage, StagesVerifiedCopiesWithoutTouchingTheClientAndTheUpdateTakesThem) {
    writeFile(ref_ + "/changed.bpl", "new content of the library");
    writeFile(client_ + "/changed.bpl", "old");
    ASSERT_EQ(::chmod(QFile::encodeName(client_ + "/changed.bpl").constData(), 0750), 0);
    writeFile(ref_ + "/same.dat", "the same on both sides");
    writeFile(client_ + "/same.dat", "the same on both sides");
    writeFile(ref_ + "/Reports/new.txt", "Отчёт, новый");
    writeFile(client_ + "/gone.bpl", "no longer in the reference");
    writeFile(ref_ + "/big.dat", pattern(250000, 1));
    writeFile(ref_ + "/empty.dat", QByteArray());
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const auto before = clientState();

    ASSERT_EQ(runStage(), 0) << stageLog().toStdString();

    EXPECT_TRUE(clientState() == before) << "a client file changed";
    // An empty file has no checksum to verify a copy by: it is left to the update.
    std::map<QString, QByteArray> expected;
    for (const char* name : {"changed.bpl", "Reports/new.txt", "big.dat"})
        expected[name] = qub::test::readFile(ref_ + "/" + name);
    EXPECT_TRUE(stagedCopies() == expected);
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    EXPECT_FALSE(QFile::exists(client_ + "/.~update-journal"));
    EXPECT_FALSE(QFile::exists(client_ + "/.~update-lock"));
    EXPECT_FALSE(QFile::exists(client_ + "/.~update-owner"));
    // Logged in as the automatic run does, compared once, logged out.
    EXPECT_EQ(server.tasks("compare_files").size(), 1);
    EXPECT_EQ(server.count("action", "logout"), 1);
    EXPECT_FALSE(logText().contains("Updater is starting")) << "the staging run wrote the updates' log";
    EXPECT_TRUE(stageLog().contains("Staged files: 3 (")) << stageLog().toStdString();

    const qsizetype seen = server.records().size();
    runAutomaticUpdate();
    EXPECT_EQ(fetched(server, seen), QSet<QString>{"empty.dat"}) << "a staged file was fetched again";
    EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    EXPECT_FALSE(QFile::exists(client_ + "/.~update-staged"));
    EXPECT_EQ(QFileInfo(client_ + "/changed.bpl").permissions() & QFile::ExeOwner, QFile::ExeOwner);
    EXPECT_EQ(calls().value(1), relaunchLine());
}

TEST_F(Stage, SeveralRequestsInFlightStageTheSameCopies) {
    std::map<QString, QByteArray> expected;
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("f%1.dat").arg(i);
        writeFile(ref_ + "/" + name, pattern(150000 + i * 1000, i));
        writeFile(client_ + "/" + name, "old");
        expected[name] = qub::test::readFile(ref_ + "/" + name);
    }
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url(), "StageRequestsInFlight=4\r\n");
    const auto before = clientState();
    ASSERT_EQ(runStage(), 0) << stageLog().toStdString();
    EXPECT_TRUE(clientState() == before);
    EXPECT_TRUE(stagedCopies() == expected);
    // Each piece asked for once.
    EXPECT_EQ(server.tasks("get_file").size(), 12);
}

// At idle priority a pause between requests can outlast the server's keep-alive: a request whose
// kept-alive connection ends without an answer is sent once more on a new one, and logged once.
TEST_F(Stage, ARequestLostOnAKeptAliveConnectionIsSentOnceMore) {
    std::map<QString, QByteArray> expected;
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("f%1.dat").arg(i);
        writeFile(ref_ + "/" + name, pattern(20000 + i, i));
        writeFile(client_ + "/" + name, "old");
        expected[name] = qub::test::readFile(ref_ + "/" + name);
    }
    // The fault, not the keep-alive, closes the connection.
    RefServer server(box_, "ref",
                     refArgs({"--faults",
                              R"([{"when":{"action":"get_file"},"kind":"drop_close","skip":1,"times":1}])"}));
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    ASSERT_EQ(runStage(), 0) << stageLog().toStdString();
    EXPECT_TRUE(stagedCopies() == expected);
    EXPECT_EQ(stageLog().count("the request was sent again on a new connection"), 1) << stageLog().toStdString();
    const QList<QJsonObject> records = server.records();
    qsizetype lost = -1;
    for (qsizetype i = 0; i < records.size(); ++i)
        if (records[i].contains("answer_dropped"))
            lost = i;
    ASSERT_GT(lost, 0);
    ASSERT_LT(lost + 1, records.size());
    EXPECT_EQ(records[lost]["remote_port"], records[lost - 1]["remote_port"]) << "lost on the kept-alive connection";
    EXPECT_EQ(records[lost + 1]["task"], records[lost]["task"]) << "the same request sent again";
    EXPECT_NE(records[lost + 1]["remote_port"], records[lost]["remote_port"]);
}

TEST_F(Stage, FromAShareStagesReadBackCopiesAndTheUpdateTakesThem) {
    const QString share = box_.path("share");
    writeFile(share + "/korvel.dll", "library");
    writeFile(share + "/a.bpl", "from the share");
    writeFile(share + "/Reports/r.txt", "report from the share");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "not in the share");
    RefServer server(
        box_, "ref",
        refArgs({"--attr", "client_update_type_default=1", "--attr", "client_share_folder=" + share}));
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const auto before = clientState();

    ASSERT_EQ(runStage(), 0) << stageLog().toStdString();
    EXPECT_TRUE(clientState() == before);
    const std::map<QString, QByteArray> expected{{"a.bpl", "from the share"},
                                                 {"Reports/r.txt", "report from the share"}};
    EXPECT_TRUE(stagedCopies() == expected);
    EXPECT_EQ(QFileInfo(client_ + "/a.bpl.~new").lastModified(), QFileInfo(share + "/a.bpl").lastModified());
    EXPECT_FALSE(QFile::exists(client_ + "/.~update-journal"));

    runAutomaticUpdate();
    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "from the share");
    EXPECT_EQ(qub::test::readFile(client_ + "/Reports/r.txt"), "report from the share");
    EXPECT_FALSE(QFile::exists(client_ + "/gone.dat"));
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    EXPECT_FALSE(QFile::exists(client_ + "/.~update-staged"));
    EXPECT_EQ(calls().value(1), relaunchLine());
}

// The staging run reads each copy back once it has settled and keeps its
// checksum; the update takes a copy unchanged since without reading it, and
// one changed since (same size and last-write time, so only its change time
// tells) is read, found wrong and replaced, from either source. A link put
// under a staged name is never taken, even to a file of the right content.
TEST_F(Stage, AStagedCopyChangedAfterStagingIsNotTakenOnItsRecordedChecksum) {
    const QString share = box_.path("share");
    for (const bool fromShare : {false, true}) {
        SCOPED_TRACE(fromShare ? "from a share" : "from the server");
        const QString source = fromShare ? share : ref_;
        writeFile(share + "/korvel.dll", "library");
        for (const QString& dir : {ref_, share}) {
            writeFile(dir + "/kept.bpl", "the new kept library");
            writeFile(dir + "/tampered.bpl", "the new tampered library");
            writeFile(dir + "/linked.bpl", "the new linked library");
        }
        for (const char* name : {"kept.bpl", "tampered.bpl", "linked.bpl"})
            writeFile(client_ + "/" + name, "old");
        forgetEarlierRuns();
        const QStringList shareArgs = {"--attr", "client_update_type_default=1", "--attr",
                                       "client_share_folder=" + share};
        RefServer server(box_, fromShare ? "share" : "server", refArgs(fromShare ? shareArgs : QStringList()));
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        ASSERT_EQ(runStage(), 0) << stageLog().toStdString();
        EXPECT_TRUE(stageLog().contains("Staged copies read back and their checksums kept: 3"))
            << stageLog().toStdString();
        const QString linked = client_ + "/linked.bpl.~new";
        ASSERT_TRUE(QFile::rename(linked, client_ + "/linked.dat"));
        ASSERT_TRUE(QFile::link("linked.dat", linked));

        // Same length, same last-write time, other bytes.
        const QString copy = client_ + "/tampered.bpl.~new";
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &before), 0);
        {
            QFile f(copy);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_EQ(f.write("THE NEW TAMPERED LIBRARY"), before.st_size);
        }
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, 0), 0);

        const qsizetype seen = server.records().size();
        runAutomaticUpdate();
        EXPECT_EQ(qub::test::readFile(client_ + "/kept.bpl"), "the new kept library") << logText().toStdString();
        EXPECT_EQ(qub::test::readFile(client_ + "/tampered.bpl"), "the new tampered library")
            << logText().toStdString();
        EXPECT_EQ(qub::test::readFile(client_ + "/linked.bpl"), "the new linked library");
        EXPECT_FALSE(QFileInfo(client_ + "/linked.bpl").isSymLink());
        EXPECT_TRUE(logText().contains("Staged copies taken: 1 (not read again: 1)")) << logText().toStdString();
        if (!fromShare)
            EXPECT_EQ(fetched(server, seen), (QSet<QString>{"tampered.bpl", "linked.bpl"}));
        EXPECT_FALSE(stagedFilesLeft(".~new"));
        EXPECT_FALSE(stagedFilesLeft(".~del"));
        QFile::remove(client_ + "/linked.dat");
    }
}

// The description without the REPORTS mask: a file there leaves the components.
const char* const kDescriptionWithoutReports =
    "<RESOURCELIST CAPTION=\"Список ресурсов\"><RESOURCE>\r\n"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление клиентской части\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>\r\n"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"*.BPL\"/><ITEM PATH=\"*.DAT\"/></ITEM></RESOURCE>\r\n"
    "</RESOURCE></RESOURCELIST>";

TEST_F(Stage, CopiesNoLongerWantedAreReplacedOrRemovedByTheNextRunOfEitherKind) {
    for (const bool nextIsStaging : {true, false}) {
        SCOPED_TRACE(nextIsStaging ? "next run: staging" : "next run: automatic");
        for (const QString& dir : {client_, ref_})
            for (const QFileInfo& f :
                 QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot))
                if (!kProgramFiles.contains(f.fileName()))
                    f.isDir() ? (void)QDir(f.filePath()).removeRecursively()
                              : (void)QFile::remove(f.filePath());
        forgetEarlierRuns();
        writeFile(ref_ + "/a.bpl", "A1");         // the server's file changes again, same size
        writeFile(ref_ + "/e.bpl", "E1");         // changes again, another size
        writeFile(ref_ + "/b.bpl", "B1");         // no longer listed
        writeFile(ref_ + "/c.bpl", "C1");         // the client's file becomes equal
        writeFile(ref_ + "/Reports/d.txt", "D1"); // leaves the component masks
        for (const char* name : {"a.bpl", "e.bpl", "b.bpl", "c.bpl", "Reports/d.txt"})
            writeFile(client_ + "/" + name, "old");
        {
            RefServer server(box_, nextIsStaging ? "first" : "first-b", refArgs());
            ASSERT_TRUE(server.started());
            writeIni(server.url());
            ASSERT_EQ(runStage(), 0) << stageLog().toStdString();
        }
        ASSERT_EQ(stagedCopies().size(), 5u);

        writeFile(ref_ + "/a.bpl", "A2");
        writeFile(ref_ + "/e.bpl", "E2, longer");
        QFile::remove(ref_ + "/b.bpl");
        writeFile(client_ + "/c.bpl", "C1");
        const QString narrow = box_.writeFile("narrow.xml", QByteArray(kDescriptionWithoutReports));
        RefServer server(box_, nextIsStaging ? "second" : "second-b",
                         {"--reference", ref_, "--description", narrow, "--delete-extra"});
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        if (nextIsStaging) {
            ASSERT_EQ(runStage(), 0) << stageLog().toStdString();
            const std::map<QString, QByteArray> expected{{"a.bpl", "A2"}, {"e.bpl", "E2, longer"}};
            EXPECT_TRUE(stagedCopies() == expected) << stageLog().toStdString();
            for (const char* removed : {"b.bpl", "c.bpl", "d.txt", "e.bpl"})
                EXPECT_TRUE(stageLog().contains(QRegularExpression(QStringLiteral("Staged copy removed .*") +
                                                                   QString::fromLatin1(removed))))
                    << removed << "\n"
                    << stageLog().toStdString();
        } else {
            runAutomaticUpdate();
            EXPECT_FALSE(stagedFilesLeft(".~new")) << logText().toStdString();
            EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "A2");
            EXPECT_EQ(qub::test::readFile(client_ + "/e.bpl"), "E2, longer");
            EXPECT_FALSE(QFile::exists(client_ + "/b.bpl"));
            EXPECT_EQ(qub::test::readFile(client_ + "/Reports/d.txt"), "old");
        }
        EXPECT_FALSE(QFile::exists(client_ + "/.~update-staged") && !nextIsStaging);
    }
}

TEST_F(Stage, StopsAtTheFreeSpaceFloor) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    // A floor above any disk: not one byte may be staged.
    writeIni(server.url(), "StageMinFreeMB=1000000000\r\n");
    EXPECT_EQ(runStage(), 7);
    EXPECT_TRUE(stagedCopies().empty());
    EXPECT_TRUE(stageLog().contains("Staging stops before a.bpl")) << stageLog().toStdString();
    EXPECT_EQ(server.tasks("get_file").size(), 0);
}

// Staged bytes are counted once: the update after a staging run on a disk
// with room for one more copy of the change set is not refused for space.
TEST_F(Stage, TheUpdateAfterStagingCountsStagedBytesOnce) {
    const QString programs = client_;
    qint64 needed = 0;
    for (const QString& program : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")})
        needed += QFileInfo(programs + "/" + program).size();
    SmallDisk disk(box_.path("disk"), needed + 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.reason().toStdString() << ")";
    client_ = box_.path("disk");
    for (const QString& program : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")}) {
        ASSERT_TRUE(QFile::copy(programs + "/" + program, client_ + "/" + program));
        QFile::setPermissions(client_ + "/" + program, QFile::permissions(programs + "/" + program));
    }
    writeFile(client_ + "/a.dat", "old a");
    // More than half the free space: it fits once, not twice.
    writeFile(ref_ + "/a.dat", pattern(int(disk.free() * 6 / 10), 5));
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url(), "StageMinFreeMB=0\r\n");
    ASSERT_EQ(runStage(), 0) << stageLog().toStdString();
    ASSERT_EQ(stagedCopies().size(), 1u);
    runAutomaticUpdate();
    EXPECT_EQ(qub::test::readFile(client_ + "/a.dat"), qub::test::readFile(ref_ + "/a.dat"))
        << logText().toStdString();
    EXPECT_FALSE(stagedFilesLeft(".~new"));
}

TEST_F(Stage, NeverStartsWhileAnotherRunHoldsTheFolder) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    const std::vector<std::pair<const char*, std::function<std::shared_ptr<void>()>>> holders{
        {"an update holding the folder",
         [&] {
             auto lock = std::make_shared<qub::FolderLock>(client_);
             EXPECT_EQ(lock->Take(), qub::FolderLock::Result::Taken);
             return std::shared_ptr<void>(lock);
         }},
        {"another updater of the user",
         [] {
             return std::shared_ptr<void>(qub::NamedMutex::create("Velori Soft Mutex: updater").release());
         }},
    };
    for (const auto& [what, hold] : holders) {
        SCOPED_TRACE(what);
        const auto held = hold();
        EXPECT_EQ(runStage(), 4);
        EXPECT_TRUE(stagedCopies().empty());
        EXPECT_TRUE(server.records().isEmpty());
    }
}

TEST_F(Stage, AnUpdateStartedDuringStagingStopsItAndCompletes) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/z.dat", pattern(3000000, 7));
    writeFile(client_ + "/z.dat", "old z");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    // Slow enough that the staging run is still at z.dat when the update starts.
    writeIni(server.url(), "StageMaxKBps=64\r\n");
    int status = -1;
    status = runStage({}, [&](QProcess&) {
        ASSERT_TRUE(waitFor([&] { return QFileInfo(client_ + "/z.dat.~new").size() > 0; }))
            << stageLog().toStdString();
        runAutomaticUpdate();
    });
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(stageLog().contains("another run needs the client folder")) << stageLog().toStdString();
    EXPECT_TRUE(logText().contains("asked to stop")) << logText().toStdString();
    EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    EXPECT_EQ(calls().value(1), relaunchLine());
}

TEST_F(Stage, AStagingRunThatDoesNotLetGoIsEndedAndTheUpdateCompletes) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/z.dat", pattern(3000000, 7));
    writeFile(client_ + "/z.dat", "old z");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url(), "StageMaxKBps=64\r\n");
    // Stopped for good as it lets go: its owner file is gone, its lock still held.
    bool crashed = false;
    runStage(
        {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
         {"QUB_KILL_DIR", client_},
         {"QUB_KILL_MATCH", ".~update-lock"},
         {"QUB_KILL_AT", "3"},
         {"QUB_KILL_SIGNAL", "STOP"}},
        [&](QProcess&) {
            ASSERT_TRUE(waitFor([&] { return QFileInfo(client_ + "/z.dat.~new").size() > 0; }));
            runAutomaticUpdate();
        },
        &crashed);
    EXPECT_TRUE(crashed) << "the staging run was not ended";
    EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    EXPECT_EQ(calls().value(1), relaunchLine());
}

TEST_F(Stage, ARequestFromAnotherMachineStopsItAndCompleteCopiesStay) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/z.dat", pattern(3000000, 7));
    writeFile(client_ + "/z.dat", "old z");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url(), "StageMaxKBps=64\r\nStageJitterSec=1\r\n");
    const auto before = clientState();
    // The request file is all a run on another machine can leave.
    const int status = runStage({}, [&](QProcess& p) {
        ASSERT_TRUE(waitFor([&] { return QFileInfo(client_ + "/z.dat.~new").size() > 0; }));
        // Every thread of the run in the idle CPU and I/O classes.
        const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(p.processId()))
                                        .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        EXPECT_GT(threads.size(), 1);
        for (const QString& tid : threads) {
            const QByteArray stat =
                qub::test::readFile(QStringLiteral("/proc/%1/task/%2/stat").arg(p.processId()).arg(tid));
            // Field 41 (policy) counted after the command's closing parenthesis.
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            ASSERT_GT(fields.size(), 38);
            EXPECT_EQ(fields[38].toInt(), SCHED_IDLE) << "thread " << tid.toStdString();
            const long ioprio = ::syscall(SYS_ioprio_get, 1, tid.toInt());
            EXPECT_EQ(ioprio >> 13, 3) << "thread " << tid.toStdString();
        }
        writeFile(client_ + "/.~update-stop", QByteArray());
    });
    EXPECT_TRUE(
        QRegularExpression("Waiting ([0-9]+) ms before the first request").match(stageLog()).hasMatch());
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(clientState() == before);
    const std::map<QString, QByteArray> expected{{"a.bpl", "new a"}};
    EXPECT_TRUE(stagedCopies() == expected) << "the copy being made is dropped, the complete one stays";
    EXPECT_FALSE(QFile::exists(client_ + "/.~update-lock"));
    // The request was for that run: the next staging run goes on.
    QFile::remove(client_ + "/.~update-stop");
}

TEST_F(Stage, KilledAtAnyPointLeavesTheFolderUsableAndTheNextUpdateCorrect) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/Reports/b.txt", pattern(150000, 3));
    writeFile(client_ + "/gone.dat", "to be deleted");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    auto before = clientState();
    const auto reset = [&] {
        for (const auto& [name, content] : snapshot(client_))
            if (isRunFile(name))
                QFile::remove(client_ + "/" + name);
    };
    const QString opsLog = box_.path("ops.log");
    ASSERT_EQ(
        runStage({{"LD_PRELOAD", QUB_KILLPOINT_LIB}, {"QUB_KILL_DIR", client_}, {"QUB_KILL_LOG", opsLog}}),
        0);
    const QList<QByteArray> ops = qub::test::readFile(opsLog).trimmed().split('\n');
    ASSERT_GT(ops.size(), 3);
    for (int k = 1; k <= ops.size(); ++k) {
        SCOPED_TRACE("killed at " + ops[k - 1].toStdString());
        reset();
        bool crashed = false;
        const QString killedOps = box_.path(QStringLiteral("ops-%1.log").arg(k));
        runStage({{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                  {"QUB_KILL_DIR", client_},
                  {"QUB_KILL_AT", QString::number(k)},
                  {"QUB_KILL_LOG", killedOps}},
                 {}, &crashed);
        // A run that was not killed made fewer operations than the first one: which, and why.
        ASSERT_TRUE(crashed) << qub::test::readFile(killedOps).toStdString() << stageLog().right(3000).toStdString();
        EXPECT_TRUE(clientState() == before);
        forgetEarlierRuns();
        runAutomaticUpdate();
        EXPECT_EQ(names(snapshot(client_)), names(snapshot(ref_)));
        EXPECT_TRUE(snapshot(client_) == snapshot(ref_)) << logText().toStdString();
        EXPECT_FALSE(stagedFilesLeft(".~new"));
        // Back to the old state for the next kill.
        QDir(client_ + "/Reports").removeRecursively();
        writeFile(client_ + "/a.bpl", "old a");
        writeFile(client_ + "/gone.dat", "to be deleted");
        forgetEarlierRuns();
        reset();
        before = clientState();
    }
}

} // namespace
